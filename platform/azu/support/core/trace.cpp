// The trace: level mask and destination from the environment, one write per line.
#include "azu/support/trace.h"
#include "internal.h"

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <mutex>
#include <string>

#include <fcntl.h>
#include <sys/time.h>
#include <unistd.h>

namespace {

constexpr unsigned kDefaultMask = SUPPORT_TRACE_ERROR | SUPPORT_TRACE_WARNING;

std::mutex g_mutex;
bool g_loaded = false;
unsigned g_mask = kDefaultMask;
int g_fd = -1;  // trace file, -1: stderr
support_trace_sink_fn g_sink = nullptr;
void* g_sink_arg = nullptr;

void load_locked() {
  if (g_loaded) return;
  g_loaded = true;
  g_mask = kDefaultMask;
  if (const char* m = std::getenv("VELMORAGOST_TRACE"); m && *m) {
    char* end = nullptr;
    errno = 0;
    unsigned long v = std::strtoul(m, &end, 0);
    if (errno == 0 && end && *end == '\0') g_mask = static_cast<unsigned>(v);
  }
  if (const char* f = std::getenv("VELMORAGOST_TRACE_FILE"); f && *f)
    g_fd = ::open(f, O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
}

const char* level_name(unsigned level) {
  if (level & SUPPORT_TRACE_ERROR) return "ERROR";
  if (level & SUPPORT_TRACE_WARNING) return "WARNING";
  if (level & SUPPORT_TRACE_INFO) return "INFO";
  if (level & SUPPORT_TRACE_CALL) return "CALL";
  return "TRACE";
}

}  // namespace

namespace support::detail {
void trace_reset() {
  std::lock_guard<std::mutex> lock(g_mutex);
  if (g_fd >= 0) ::close(g_fd);
  g_fd = -1;
  g_loaded = false;
}
}  // namespace support::detail

extern "C" {

int support_print_is(void*, unsigned level) {
  std::lock_guard<std::mutex> lock(g_mutex);
  load_locked();
  return (g_mask & level) != 0;
}

void dbtrace_print(unsigned level, const char* func, int line, const char* fmt, ...) {
  if (!support_print_is(nullptr, level) || !fmt) return;

  va_list ap;
  va_start(ap, fmt);
  va_list ap2;
  va_copy(ap2, ap);
  int n = std::vsnprintf(nullptr, 0, fmt, ap);
  va_end(ap);
  std::string text;
  if (n > 0) {
    text.resize(static_cast<size_t>(n) + 1);
    std::vsnprintf(text.data(), text.size(), fmt, ap2);
    text.resize(static_cast<size_t>(n));
  }
  va_end(ap2);
  while (!text.empty() && text.back() == '\n') text.pop_back();

  struct timeval tv;
  gettimeofday(&tv, nullptr);
  struct tm tm;
  localtime_r(&tv.tv_sec, &tm);
  char stamp[64];
  std::snprintf(stamp, sizeof stamp, "%04d-%02d-%02d %02d:%02d:%02d.%03d", tm.tm_year + 1900,
                tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec,
                static_cast<int>(tv.tv_usec / 1000));
  std::string out = std::string(stamp) + " " + std::to_string(getpid()) + ":" +
                    std::to_string(static_cast<long>(gettid())) + " " + level_name(level) + " " +
                    (func ? func : "?") + "(#" + std::to_string(line) + "): " + text;

  std::unique_lock<std::mutex> lock(g_mutex);
  if (g_sink) {
    support_trace_sink_fn fn = g_sink;
    void* arg = g_sink_arg;
    lock.unlock();
    fn(arg, level, out.c_str());
    return;
  }
  out += '\n';
  int fd = g_fd >= 0 ? g_fd : STDERR_FILENO;
  const char* p = out.data();
  size_t left = out.size();
  while (left > 0) {
    ssize_t w = ::write(fd, p, left);
    if (w < 0 && errno == EINTR) continue;
    if (w <= 0) break;
    p += w;
    left -= static_cast<size_t>(w);
  }
}

void support_trace_set_sink(support_trace_sink_fn fn, void* arg) {
  std::lock_guard<std::mutex> lock(g_mutex);
  g_sink = fn;
  g_sink_arg = arg;
}

}  // extern "C"
