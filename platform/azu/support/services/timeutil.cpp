// Provider time values.
#include "azu/support/timeutil.h"

#include <time.h>

#include <atomic>

#include "azu/status.h"
#include "azu/support/testing.h"

namespace {

constexpr int64_t kMicro = 1000000;

void normalise(struct timeval* t, int64_t sec, int64_t usec) {
  sec += usec / kMicro;
  usec %= kMicro;
  if (usec < 0) {
    usec += kMicro;
    sec -= 1;
  }
  t->tv_sec = static_cast<time_t>(sec);
  t->tv_usec = static_cast<suseconds_t>(usec);
}

}  // namespace

namespace {
std::atomic<int64_t> g_fixed_clock{-1};  // seconds since the epoch, -1: the real clock
}  // namespace

namespace support::testing {
void set_wall_clock(long long seconds) { g_fixed_clock = seconds; }
}  // namespace support::testing

extern "C" uint32_t support_gettimeofday(struct timeval* tv) {
  if (tv == nullptr) return AZU_ERROR_INVALID_PARAMETER;
  if (const int64_t fixed = g_fixed_clock; fixed >= 0) {
    tv->tv_sec = static_cast<time_t>(fixed);
    tv->tv_usec = 0;
    return AZU_OK;
  }
  struct timespec ts;
  clock_gettime(CLOCK_REALTIME, &ts);
  tv->tv_sec = ts.tv_sec;
  tv->tv_usec = static_cast<suseconds_t>(ts.tv_nsec / 1000);
  return AZU_OK;
}

extern "C" void support_time_add(struct timeval* t, const struct timeval* d) {
  if (t == nullptr || d == nullptr) return;
  normalise(t, static_cast<int64_t>(t->tv_sec) + d->tv_sec,
            static_cast<int64_t>(t->tv_usec) + d->tv_usec);
}

extern "C" int support_time_sub(const struct timeval* a, const struct timeval* b,
                                struct timeval* out) {
  if (a == nullptr || b == nullptr) return 0;
  int64_t us = (static_cast<int64_t>(a->tv_sec) - b->tv_sec) * kMicro +
               (static_cast<int64_t>(a->tv_usec) - b->tv_usec);
  if (out != nullptr) normalise(out, 0, us);
  return us < 0 ? -1 : (us > 0 ? 1 : 0);
}

extern "C" void support_time_set(struct timeval* t, int64_t sec, int64_t usec) {
  if (t == nullptr) return;
  normalise(t, sec, usec);
}

extern "C" uint64_t support_ms_clock(void) {
  struct timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<uint64_t>(ts.tv_sec) * 1000u + static_cast<uint64_t>(ts.tv_nsec) / 1000000u;
}
