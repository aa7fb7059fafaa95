/* The trace: one line per event,
   "YYYY-MM-DD HH:MM:SS.mmm pid:tid LEVEL func(#line): text".
   Levels on by default: error and warning, to stderr. VELMORAGOST_TRACE=<mask> and
   VELMORAGOST_TRACE_FILE=<path> override. Secrets are never traced. */
#ifndef AZU_SUPPORT_TRACE_H
#define AZU_SUPPORT_TRACE_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#define SUPPORT_TRACE_ERROR 0x01u
#define SUPPORT_TRACE_WARNING 0x02u
#define SUPPORT_TRACE_INFO 0x04u
#define SUPPORT_TRACE_CALL 0x08u /* "res: 0x%x" lines */

/* Non-zero when the level is on (trace_ctx may be null). */
int support_print_is(void* trace_ctx, unsigned level);

/* Writes one line when the level is on. */
void dbtrace_print(unsigned level, const char* func, int line, const char* fmt, ...)
    __attribute__((format(printf, 4, 5)));

/* Receives every line written (without the final newline) instead of the trace file or stderr.
   fn null restores the normal output. */
typedef void (*support_trace_sink_fn)(void* arg, unsigned level, const char* line);
void support_trace_set_sink(support_trace_sink_fn fn, void* arg);

#define SUPPORT_TRACE(level, ...) \
  do { \
    if (support_print_is(0, (level))) dbtrace_print((level), __func__, __LINE__, __VA_ARGS__); \
  } while (0)

#ifdef __cplusplus
}
#endif

#endif
