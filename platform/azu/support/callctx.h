/* Call contexts: memory in classes, the last error of boolean operations, the trace context. */
#ifndef AZU_SUPPORT_CALLCTX_H
#define AZU_SUPPORT_CALLCTX_H

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* Memory classes */
#define RZ_MEM_GENERAL 3 /* ordinary memory */
#define RZ_MEM_KEY 4     /* key values: locked pool, wiped when freed */
#define RZ_MEM_MASK 5    /* masks: locked pool, wiped when freed */

typedef struct RZ_CALL_CTX_ {
  void* provider;          /* the provider context the call runs for */
  void* trace_ctx;         /* trace context (support_print_is) */
  void* rng;               /* random generator, filled by the provider when it has one */
  uint32_t last_error;     /* rSetLastError */
  int last_error_set;      /* non-zero once rSetLastError was called */
  unsigned char* arena;    /* optional caller arena for ordinary blocks */
  size_t arena_size;
  size_t arena_used;
  int on_heap;             /* made by rCreateCallCtx */
} RZ_CALL_CTX_;

typedef RZ_CALL_CTX_* pRZ_CALL_CTX;

/* Fills a caller's context; arena may be null (size 0). */
void rInitCallCtx(RZ_CALL_CTX_* ctx, void* provider, void* arena, size_t size);
/* Ends a context made by rInitCallCtx: zeroes the arena. */
void rDoneCallCtx(RZ_CALL_CTX_* ctx);
/* Heap forms; null with no memory. */
RZ_CALL_CTX_* rCreateCallCtx(void* provider);
void rDestroyCallCtx(RZ_CALL_CTX_* ctx);

/* A zero-filled block of the class, or null with last error 0x8009000E. */
void* rAllocMemory(RZ_CALL_CTX_* ctx, size_t size, int mem_class);
/* Frees a block of rAllocMemory (null is fine); classes 4 and 5 are wiped first. */
void rFreeMemory(RZ_CALL_CTX_* ctx, void* p);

void rSetLastError(RZ_CALL_CTX_* ctx, uint32_t err);
/* The last error set on the context, 0x80090020 when none was set. */
uint32_t rGetLastError(RZ_CALL_CTX_* ctx);

#ifdef __cplusplus
}
#endif

#endif
