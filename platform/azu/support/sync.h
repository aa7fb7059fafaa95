/* Synchronisation: named mutexes (across processes, or process-local), critical sections and
   reader/writer locks. */
#ifndef AZU_SUPPORT_SYNC_H
#define AZU_SUPPORT_SYNC_H

#include <pthread.h>
#include <stddef.h>
#include <stdint.h>

#include "azu/support/callctx.h"

#ifdef __cplusplus
extern "C" {
#endif

/* ubi_mutex_open flags */
#define UBI_MUTEX_SYSTEM 0u        /* excludes other handles, threads and processes of the home */
#define UBI_MUTEX_PROCESS_LOCAL 4u /* excludes other handles and threads of this process */

#define UBI_MUTEX_MAX_NAME 1023

typedef struct ubi_mutex ubi_mutex;
typedef ubi_mutex* ubi_mutex_t;

/* Opens a handle on the mutex of the name (1 to 1023 bytes, else 87; other flag bits 87). Each
   handle is a holder of its own: two handles on one name exclude each other. */
uint32_t ubi_mutex_open(ubi_mutex_t* h, const char* name, uint32_t flags);
/* The same with a name of len arbitrary bytes (NUL bytes included). */
uint32_t ubi_mutex_open_bytes(ubi_mutex_t* h, const void* name, size_t len, uint32_t flags);
/* Blocks until granted; 170 when this handle already holds it; 87 for a null handle. */
uint32_t ubi_mutex_lock(ubi_mutex_t h);
/* 87 when this handle does not hold it. */
uint32_t ubi_mutex_unlock(ubi_mutex_t h);
/* Releases a held lock and frees the handle (null is fine). */
uint32_t ubi_mutex_close(ubi_mutex_t h);

/* A critical section of one process. */
typedef struct support_section {
  pthread_mutex_t mutex;
  int ready;
} support_section;

/* 0; 87 for null; 0x80090020 when the mutex cannot be made. */
uint32_t support_section_init(support_section* s);
uint32_t support_section_enter(support_section* s);
uint32_t support_section_leave(support_section* s);
uint32_t support_section_done(support_section* s);

/* A reader/writer lock. kind comes from the provider context and is recorded. */
typedef struct RZC_RWLOCK_ {
  pthread_rwlock_t lock;
  int kind;
  int ready;
} RZC_RWLOCK_;

/* Non-zero when made; 0 with last error 0x80090020 (ctx may be null). */
int RZC_RWLOCK_INIT(RZ_CALL_CTX_* ctx, RZC_RWLOCK_* lock, int kind);
/* Non-zero when taken; 0 with last error 0x80090020. */
int RZC_RWLOCK_RDLOCK_impl(RZ_CALL_CTX_* ctx, RZC_RWLOCK_* lock);
int RZC_RWLOCK_WRLOCK_impl(RZ_CALL_CTX_* ctx, RZC_RWLOCK_* lock);
/* Non-zero when released. */
int RZC_RWLOCK_UNLOCK(RZ_CALL_CTX_* ctx, RZC_RWLOCK_* lock);
void RZC_RWLOCK_DESTROY(RZ_CALL_CTX_* ctx, RZC_RWLOCK_* lock);

#ifdef __cplusplus
}
#endif

#endif
