/* Time values of the provider: wall clock with microseconds, arithmetic on them, a monotonic
   millisecond clock. */
#ifndef AZU_SUPPORT_TIMEUTIL_H
#define AZU_SUPPORT_TIMEUTIL_H

#include <stdint.h>
#include <sys/time.h>

#ifdef __cplusplus
extern "C" {
#endif

/* The wall clock. 0, or 87 for a null tv. */
uint32_t support_gettimeofday(struct timeval* tv);
/* *t += *d, microseconds brought back into [0, 1000000). */
void support_time_add(struct timeval* t, const struct timeval* d);
/* *out = *a - *b, normalised (tv_usec in [0, 1000000)); the answer is the sign of a - b: -1, 0
   or 1. out may be null when only the sign is wanted. */
int support_time_sub(const struct timeval* a, const struct timeval* b, struct timeval* out);
/* *t = sec seconds + usec microseconds, normalised (usec may be negative or above a second). */
void support_time_set(struct timeval* t, int64_t sec, int64_t usec);
/* Milliseconds of a monotonic clock (not related to the wall clock). */
uint64_t support_ms_clock(void);

#ifdef __cplusplus
}
#endif

#endif
