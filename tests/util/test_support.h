// Helpers shared by the test suites: temporary folders and app homes, child processes, program
// runs with their own environment, trace capture and the test PKI.
#pragma once

#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <type_traits>
#include <utility>
#include <vector>

namespace azu::test {

// A fresh folder under $TMPDIR (else /tmp), removed with everything in it on destruction.
class TempDir {
 public:
  explicit TempDir(std::string_view prefix = "azu-test");
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::string& path() const { return path_; }
  // path() + "/" + rel
  std::string file(std::string_view rel) const;

 private:
  std::string path_;
};

// A fresh app home: VELMORAGOST_HOME names a new temporary folder and the support services drop
// their cached state (support::testing::reset()). The destructor restores the previous value (or
// unsets it), resets again and removes the folder.
class TempHome {
 public:
  TempHome();
  ~TempHome();
  TempHome(const TempHome&) = delete;
  TempHome& operator=(const TempHome&) = delete;

  const std::string& path() const { return dir_.path(); }
  std::string file(std::string_view rel) const { return dir_.file(rel); }

 private:
  TempDir dir_;
  bool had_old_ = false;
  std::string old_;
};

// A fresh app home holding a copy of the enrolled template home ($AZU_PKI_DIR/home, made by
// tests/pki/enrol.sh): HDIMAGE containers e2001 (type 75), e256, e256b, ekenc (80) and e512 (81),
// password 11111111, each certificate in "MY" bound to its container. Their certificates are
// enrolled_file("<name>.crt").
class EnrolledHome : public TempHome {
 public:
  EnrolledHome();
};
// $AZU_PKI_DIR/enrolled/name
std::string enrolled_file(std::string_view name);

// Sets (or, with a null value, unsets) an environment variable for the scope.
class ScopedEnv {
 public:
  ScopedEnv(const char* name, const char* value);
  ~ScopedEnv();
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;

 private:
  std::string name_;
  bool had_old_ = false;
  std::string old_;
};

// The outcome of a child: the exit code when it exited, 128 + the signal number when a signal
// ended it. kTimedOut when it was killed for running too long.
constexpr int kTimedOut = -1;

// Runs fn in a forked child and waits for it (at most timeout; then the child is killed and the
// answer is kTimedOut). The child ends with _exit: with fn's int result, 0 when fn returns void,
// 125 when fn throws; it never returns into the test framework, so gtest assertions inside fn do
// not reach the parent: report failures through the exit code.
int run_child_impl(const std::function<int()>& fn, std::chrono::milliseconds timeout);

template <typename Fn>
int run_child(Fn&& fn, std::chrono::milliseconds timeout = std::chrono::seconds(30)) {
  if constexpr (std::is_void_v<std::invoke_result_t<Fn&>>) {
    return run_child_impl(
        [&fn]() -> int {
          fn();
          return 0;
        },
        timeout);
  } else {
    return run_child_impl([&fn]() -> int { return static_cast<int>(fn()); }, timeout);
  }
}

// How run_program starts a program. The environment is the test process's own, unless clear_env,
// then env_unset names are removed and env entries ("NAME=VALUE") added or replaced.
struct ProcessOptions {
  std::vector<std::string> env;
  std::vector<std::string> env_unset;
  bool clear_env = false;
  std::string cwd;    // empty: the current folder
  std::string input;  // written to the child's stdin, which is then closed
  std::chrono::milliseconds timeout = std::chrono::seconds(30);
};

struct ProcessResult {
  int status = 0;  // as run_child: exit code, 128 + signal, kTimedOut; 127 when exec failed
  std::string out;
  std::string err;
  bool ok() const { return status == 0; }
  // out + err, for failure messages and for texts a program prints on either stream.
  std::string output() const { return out + err; }
};

// Runs argv[0] (searched on PATH) with argv, no shell in between; stdout and stderr are captured.
// The child runs in its own process group, which is killed as a whole on timeout.
ProcessResult run_program(const std::vector<std::string>& argv, const ProcessOptions& opts = {});

// Captures the trace lines of the support services for the scope (support_trace_set_sink). With a
// non-zero mask, VELMORAGOST_TRACE is set to it for the scope (the support services re-read their
// settings, support::testing::reset()), so info and call lines can be seen too.
class TraceCapture {
 public:
  explicit TraceCapture(unsigned mask = 0);
  ~TraceCapture();
  TraceCapture(const TraceCapture&) = delete;
  TraceCapture& operator=(const TraceCapture&) = delete;

  struct Line {
    unsigned level;
    std::string text;
  };
  std::vector<Line> lines() const;
  // Lines whose text contains needle (any level, or only the given level bits).
  std::size_t count(std::string_view needle, unsigned level_mask = ~0u) const;
  bool contains(std::string_view needle, unsigned level_mask = ~0u) const {
    return count(needle, level_mask) != 0;
  }
  // Every captured text, one per line, for failure messages.
  std::string dump() const;
  void clear();

 private:
  static void sink(void* arg, unsigned level, const char* line);
  mutable std::mutex mu_;
  std::vector<Line> lines_;
  bool had_old_mask_ = false;
  std::string old_mask_;
  bool set_mask_ = false;
};

// The test PKI made by tests/pki/mkpki.sh ($AZU_PKI_DIR, set by azu_test; throws when unset).
std::string pki_dir();
// pki_dir() + "/" + name
std::string pki_file(std::string_view name);
// The source and build trees ($AZU_SOURCE_DIR, $AZU_BINARY_DIR; throw when unset).
std::string source_dir();
std::string binary_dir();
// The kcartool program of this build (for containers made by a second process).
std::string kcartool_program();
// tests/util/netns-run in the source tree.
std::string netns_run();

// Runs the openssl CLI with OPENSSL_CONF naming the PKI's gost.cnf (the GOST engine for the child
// only; the test process never gets that configuration).
ProcessResult run_openssl(const std::vector<std::string>& args, ProcessOptions opts = {});

// Writes dir/tsa.cnf: the PKI's pki.cnf with the time-stamp serial file moved into dir, so that
// parallel `openssl ts -reply -config` runs do not share one serial file. Returns its path.
std::string write_tsa_config(const std::string& dir);

// Whole-file helpers; they throw std::runtime_error with the path on failure.
std::string read_file(const std::string& path);
void write_file(const std::string& path, std::string_view data);

// Replaces config/config.ini of the current app home with text (a new file, so the registry
// reloads it).
void write_config(std::string_view text);

// Bytes of a hex text; characters other than hex digits (blanks, colons, line ends) are skipped.
std::vector<uint8_t> from_hex(std::string_view text);
// Hex text of bytes, two digits a byte.
std::string to_hex(const void* data, std::size_t size, bool upper = false);

// The bytes the process holds on its heap now (the sanitizer's count under ASan).
size_t live_heap();

// Samples the live heap on a thread of its own from construction until stop(), which answers
// how far the peak rose above the heap at construction.
class HeapPeak {
 public:
  HeapPeak();
  ~HeapPeak();
  HeapPeak(const HeapPeak&) = delete;
  HeapPeak& operator=(const HeapPeak&) = delete;
  size_t stop();

 private:
  const size_t base_;
  std::atomic<size_t> peak_;
  std::atomic<bool> stop_{false};
  std::thread sampler_;
};

// A file of size bytes that takes no room on disk (all zeros).
void make_sparse_file(const std::string& path, off_t size);

}  // namespace azu::test
