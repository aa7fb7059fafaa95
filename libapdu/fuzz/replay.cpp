// The fuzz replay of the CI build: every entry point over its seed corpus, then its share of a fixed
// number of deterministic mutations of the seeds (shared evenly among the entry points run) (a fixed seed for the generator). A fault stops the
// program as it would stop libFuzzer; the input that caused it is written to <work>/<target>.crash
// on the way out (a sanitizer report or a fatal signal).
//   apdu_fuzz_replay CORPUS_DIR WORK_DIR [MUTATIONS] [TARGET...]
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <random>
#include <string>
#include <vector>

#include "fuzz_targets.h"

#if defined(__has_include)
#if __has_include(<sanitizer/common_interface_defs.h>)
#include <sanitizer/common_interface_defs.h>
#define APDU_FUZZ_HAS_SANITIZER_API 1
#endif
#endif

namespace fs = std::filesystem;
using Input = std::vector<uint8_t>;

namespace {

std::vector<Input> seeds_of(const fs::path& dir) {
  std::vector<fs::path> files;
  if (fs::is_directory(dir))
    for (const auto& e : fs::directory_iterator(dir))
      if (e.is_regular_file()) files.push_back(e.path());
  std::sort(files.begin(), files.end());
  std::vector<Input> seeds;
  for (const auto& f : files) {
    std::ifstream in(f, std::ios::binary);
    seeds.emplace_back(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  }
  if (seeds.empty()) seeds.emplace_back();
  return seeds;
}

// The bytes that steer card answers and length fields most often.
constexpr uint8_t kInteresting[] = {0x00, 0x01, 0x02, 0x08, 0x10, 0x20, 0x61, 0x62, 0x6C, 0x6D, 0x7F,
                                    0x80, 0x81, 0x82, 0x90, 0xE8, 0xEF, 0xF0, 0xFE, 0xFF};

void mutate(Input& x, std::mt19937& rng) {
  const int rounds = 1 + int(rng() % 4);
  for (int r = 0; r < rounds; ++r) {
    const size_t at = x.empty() ? 0 : rng() % x.size();
    switch (rng() % 7) {
      case 0:
        if (!x.empty()) x[at] ^= uint8_t(1u << (rng() % 8));
        break;
      case 1:
        if (!x.empty()) x[at] = kInteresting[rng() % std::size(kInteresting)];
        break;
      case 2:
        if (!x.empty()) x[at] = uint8_t(rng());
        break;
      case 3: x.insert(x.begin() + long(at), uint8_t(rng())); break;
      case 4:
        if (!x.empty()) x.erase(x.begin() + long(at), x.begin() + long(std::min(x.size(), at + 1 + rng() % 8)));
        break;
      case 5:
        if (!x.empty()) x.resize(at);
        break;
      default:
        if (!x.empty() && x.size() < 4096) {
          const size_t n = std::min<size_t>(x.size() - at, 1 + rng() % 32);
          const Input chunk(x.begin() + long(at), x.begin() + long(at + n));
          x.insert(x.begin() + long(rng() % (x.size() + 1)), chunk.begin(), chunk.end());
        }
        break;
    }
  }
}

// The run under way, for the way out: only async-signal-safe calls there.
const Input* current = nullptr;
char crash_path[4096];

void keep_current_input() {
  if (current == nullptr || crash_path[0] == 0) return;
  const int fd = ::open(crash_path, O_WRONLY | O_CREAT | O_TRUNC, 0644);
  if (fd < 0) return;
  if (::write(fd, current->data(), current->size()) < 0) {
  }
  ::close(fd);
  current = nullptr;
}

void on_fatal_signal(int sig) {
  keep_current_input();
  std::signal(sig, SIG_DFL);
  std::raise(sig);
}

void run(const apdufuzz::Target& t, const Input& x) {
  current = &x;
  t.run(x.data(), x.size());
  current = nullptr;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) {
    std::fprintf(stderr, "usage: %s CORPUS_DIR WORK_DIR [MUTATIONS] [TARGET...]\n", argv[0]);
    return 2;
  }
  const fs::path corpus = argv[1], work = argv[2];
  const long total = argc > 3 ? std::atol(argv[3]) : 20000;
  const std::vector<std::string> only(argv + std::min(argc, 4), argv + argc);
  const long mutations = total / long(only.empty() ? std::size(apdufuzz::kTargets) : only.size());
  fs::create_directories(work);
  for (int sig : {SIGSEGV, SIGBUS, SIGILL, SIGFPE, SIGABRT}) std::signal(sig, on_fatal_signal);
#ifdef APDU_FUZZ_HAS_SANITIZER_API
  __sanitizer_set_death_callback(keep_current_input);
#endif
  for (size_t i = 0; i < std::size(apdufuzz::kTargets); ++i) {
    const auto& t = apdufuzz::kTargets[i];
    if (!only.empty() && std::find(only.begin(), only.end(), t.name) == only.end()) continue;
    const auto seeds = seeds_of(corpus / t.name);
    const std::string crash = (work / (std::string(t.name) + ".crash")).string();
    crash_path[crash.copy(crash_path, sizeof crash_path - 1)] = 0;
    for (const auto& s : seeds) run(t, s);
    std::mt19937 rng(0x5EED0000u + uint32_t(i));
    for (long m = 0; m < mutations; ++m) {
      Input x = seeds[size_t(m) % seeds.size()];
      mutate(x, rng);
      run(t, x);
    }
    std::printf("%s: %zu seeds, %ld mutations\n", t.name, seeds.size(), mutations);
  }
  return 0;
}
