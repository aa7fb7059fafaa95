// Named mutexes, critical sections and reader/writer locks.
#include "azu/support/sync.h"

#include <errno.h>
#include <fcntl.h>
#include <openssl/evp.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <map>
#include <new>
#include <string>

#include "azu/status.h"
#include "azu/support/home.h"
#include "azu/support/trace.h"

namespace {

// A process-local named mutex: one entry per name, shared by the handles opened on it.
struct LocalEntry {
  pthread_mutex_t mutex = PTHREAD_MUTEX_INITIALIZER;
  pthread_cond_t released = PTHREAD_COND_INITIALIZER;
  const ubi_mutex* owner = nullptr;
  size_t handles = 0;
};

using LocalMap = std::map<std::string, LocalEntry*>;

pthread_mutex_t g_local_mutex = PTHREAD_MUTEX_INITIALIZER;
LocalMap* g_local = nullptr;
pthread_once_t g_local_once = PTHREAD_ONCE_INIT;

// A forked child starts with no process-local mutexes: the copies of the parent's entries
// describe holders that do not exist in the child.
void atfork_prepare() { pthread_mutex_lock(&g_local_mutex); }
void atfork_parent() { pthread_mutex_unlock(&g_local_mutex); }
void atfork_child() {
  pthread_mutex_init(&g_local_mutex, nullptr);
  g_local = new LocalMap;  // the parent's entries are left alone: their locks may be held
}

void local_init() {
  g_local = new LocalMap;
  pthread_atfork(atfork_prepare, atfork_parent, atfork_child);
}

}  // namespace

struct ubi_mutex {
  uint32_t flags = 0;
  int fd = -1;                      // lock file, flags 0
  LocalEntry* entry = nullptr;      // flags 4
  std::string name;                 // flags 4, the key of entry
  pthread_mutex_t state = PTHREAD_MUTEX_INITIALIZER;
  bool busy = false;                // a lock through this handle is held or being waited for
  bool held = false;                // a lock through this handle is held
};

namespace {

std::string lock_file_name(const void* name, size_t len) {
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int mdlen = 0;
  if (EVP_Digest(name, len, md, &mdlen, EVP_sha256(), nullptr) != 1) return std::string();
  static const char hex[] = "0123456789abcdef";
  std::string out;
  for (unsigned int i = 0; i < mdlen; ++i) {
    out.push_back(hex[md[i] >> 4]);
    out.push_back(hex[md[i] & 15]);
  }
  return out;
}

uint32_t open_lock_file(ubi_mutex* m, const void* name, size_t len) {
  uint32_t rc = support_load_library();
  if (rc != AZU_OK) return rc;
  const char* home = support_home_dir();
  if (home == nullptr) return AZU_NTE_FAIL;
  std::string dir = std::string(home) + "/run/mutex";
  if (mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) {
    SUPPORT_TRACE(SUPPORT_TRACE_ERROR, "cannot make %s, errno %d", dir.c_str(), errno);
    return AZU_NTE_FAIL;
  }
  std::string file = lock_file_name(name, len);
  if (file.empty()) return AZU_NTE_FAIL;
  std::string path = dir + "/" + file;
  int fd;
  do {
    fd = open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) {
    SUPPORT_TRACE(SUPPORT_TRACE_ERROR, "cannot open lock file %s, errno %d", path.c_str(), errno);
    return AZU_NTE_FAIL;
  }
  m->fd = fd;
  return AZU_OK;
}

void open_local(ubi_mutex* m, const void* name, size_t len) {
  pthread_once(&g_local_once, local_init);
  m->name.assign(static_cast<const char*>(name), len);
  pthread_mutex_lock(&g_local_mutex);
  LocalEntry*& e = (*g_local)[m->name];
  if (e == nullptr) e = new LocalEntry;
  e->handles++;
  m->entry = e;
  pthread_mutex_unlock(&g_local_mutex);
}

void close_local(ubi_mutex* m) {
  pthread_mutex_lock(&g_local_mutex);
  LocalEntry* e = m->entry;
  auto it = g_local->find(m->name);
  // After a fork the handle's entry belongs to the parent's map; leave that one alone.
  if (it != g_local->end() && it->second == e && --e->handles == 0) {
    g_local->erase(it);
    pthread_mutex_destroy(&e->mutex);
    pthread_cond_destroy(&e->released);
    delete e;
  }
  pthread_mutex_unlock(&g_local_mutex);
}

}  // namespace

extern "C" uint32_t ubi_mutex_open_bytes(ubi_mutex_t* h, const void* name, size_t len,
                                         uint32_t flags) {
  if (h == nullptr || name == nullptr || len == 0 || len > UBI_MUTEX_MAX_NAME) {
    return AZU_ERROR_INVALID_PARAMETER;
  }
  if (flags != UBI_MUTEX_SYSTEM && flags != UBI_MUTEX_PROCESS_LOCAL) {
    return AZU_ERROR_INVALID_PARAMETER;
  }
  ubi_mutex* m = new (std::nothrow) ubi_mutex;
  if (m == nullptr) return AZU_NTE_NO_MEMORY;
  m->flags = flags;
  if (flags == UBI_MUTEX_PROCESS_LOCAL) {
    open_local(m, name, len);
  } else {
    uint32_t rc = open_lock_file(m, name, len);
    if (rc != AZU_OK) {
      delete m;
      return rc;
    }
  }
  *h = m;
  return AZU_OK;
}

extern "C" uint32_t ubi_mutex_open(ubi_mutex_t* h, const char* name, uint32_t flags) {
  if (name == nullptr) return AZU_ERROR_INVALID_PARAMETER;
  return ubi_mutex_open_bytes(h, name, strnlen(name, UBI_MUTEX_MAX_NAME + 1), flags);
}

extern "C" uint32_t ubi_mutex_lock(ubi_mutex_t h) {
  if (h == nullptr) return AZU_ERROR_INVALID_PARAMETER;
  pthread_mutex_lock(&h->state);
  if (h->busy) {
    pthread_mutex_unlock(&h->state);
    return AZU_ERROR_BUSY;
  }
  h->busy = true;
  pthread_mutex_unlock(&h->state);

  uint32_t rc = AZU_OK;
  if (h->flags == UBI_MUTEX_PROCESS_LOCAL) {
    LocalEntry* e = h->entry;
    pthread_mutex_lock(&e->mutex);
    while (e->owner != nullptr) pthread_cond_wait(&e->released, &e->mutex);
    e->owner = h;
    pthread_mutex_unlock(&e->mutex);
  } else {
    int r;
    do {
      r = flock(h->fd, LOCK_EX);
    } while (r != 0 && errno == EINTR);
    if (r != 0) {
      SUPPORT_TRACE(SUPPORT_TRACE_ERROR, "flock failed, errno %d", errno);
      rc = AZU_NTE_FAIL;
    }
  }
  pthread_mutex_lock(&h->state);
  if (rc == AZU_OK) {
    h->held = true;
  } else {
    h->busy = false;
  }
  pthread_mutex_unlock(&h->state);
  return rc;
}

namespace {

// Releases the lock held through h; the caller holds h->state and has checked h->held.
void release(ubi_mutex* h) {
  if (h->flags == UBI_MUTEX_PROCESS_LOCAL) {
    LocalEntry* e = h->entry;
    pthread_mutex_lock(&e->mutex);
    e->owner = nullptr;
    pthread_cond_signal(&e->released);
    pthread_mutex_unlock(&e->mutex);
  } else {
    flock(h->fd, LOCK_UN);
  }
  h->held = false;
  h->busy = false;
}

bool holds(const ubi_mutex* h) { return h->held; }

}  // namespace

extern "C" uint32_t ubi_mutex_unlock(ubi_mutex_t h) {
  if (h == nullptr) return AZU_ERROR_INVALID_PARAMETER;
  pthread_mutex_lock(&h->state);
  if (!holds(h)) {
    pthread_mutex_unlock(&h->state);
    return AZU_ERROR_INVALID_PARAMETER;
  }
  release(h);
  pthread_mutex_unlock(&h->state);
  return AZU_OK;
}

extern "C" uint32_t ubi_mutex_close(ubi_mutex_t h) {
  if (h == nullptr) return AZU_OK;
  pthread_mutex_lock(&h->state);
  if (holds(h)) release(h);
  pthread_mutex_unlock(&h->state);
  if (h->flags == UBI_MUTEX_PROCESS_LOCAL) {
    close_local(h);
  } else if (h->fd >= 0) {
    close(h->fd);
  }
  pthread_mutex_destroy(&h->state);
  delete h;
  return AZU_OK;
}

// ---- critical sections

extern "C" uint32_t support_section_init(support_section* s) {
  if (s == nullptr) return AZU_ERROR_INVALID_PARAMETER;
  if (pthread_mutex_init(&s->mutex, nullptr) != 0) {
    s->ready = 0;
    return AZU_NTE_FAIL;
  }
  s->ready = 1;
  return AZU_OK;
}

extern "C" uint32_t support_section_enter(support_section* s) {
  if (s == nullptr || !s->ready) return AZU_ERROR_INVALID_PARAMETER;
  return pthread_mutex_lock(&s->mutex) == 0 ? AZU_OK : AZU_NTE_FAIL;
}

extern "C" uint32_t support_section_leave(support_section* s) {
  if (s == nullptr || !s->ready) return AZU_ERROR_INVALID_PARAMETER;
  return pthread_mutex_unlock(&s->mutex) == 0 ? AZU_OK : AZU_NTE_FAIL;
}

extern "C" uint32_t support_section_done(support_section* s) {
  if (s == nullptr || !s->ready) return AZU_ERROR_INVALID_PARAMETER;
  s->ready = 0;
  return pthread_mutex_destroy(&s->mutex) == 0 ? AZU_OK : AZU_NTE_FAIL;
}

// ---- reader/writer locks

namespace {

int rw_fail(RZ_CALL_CTX_* ctx) {
  if (ctx != nullptr) rSetLastError(ctx, AZU_NTE_FAIL);
  return 0;
}

}  // namespace

extern "C" int RZC_RWLOCK_INIT(RZ_CALL_CTX_* ctx, RZC_RWLOCK_* lock, int kind) {
  if (lock == nullptr) return rw_fail(ctx);
  lock->ready = 0;
  lock->kind = kind;
  if (pthread_rwlock_init(&lock->lock, nullptr) != 0) return rw_fail(ctx);
  lock->ready = 1;
  return 1;
}

extern "C" int RZC_RWLOCK_RDLOCK_impl(RZ_CALL_CTX_* ctx, RZC_RWLOCK_* lock) {
  if (lock == nullptr || !lock->ready || pthread_rwlock_rdlock(&lock->lock) != 0) {
    return rw_fail(ctx);
  }
  return 1;
}

extern "C" int RZC_RWLOCK_WRLOCK_impl(RZ_CALL_CTX_* ctx, RZC_RWLOCK_* lock) {
  if (lock == nullptr || !lock->ready || pthread_rwlock_wrlock(&lock->lock) != 0) {
    return rw_fail(ctx);
  }
  return 1;
}

extern "C" int RZC_RWLOCK_UNLOCK(RZ_CALL_CTX_* ctx, RZC_RWLOCK_* lock) {
  if (lock == nullptr || !lock->ready || pthread_rwlock_unlock(&lock->lock) != 0) {
    return rw_fail(ctx);
  }
  return 1;
}

extern "C" void RZC_RWLOCK_DESTROY(RZ_CALL_CTX_* ctx, RZC_RWLOCK_* lock) {
  (void)ctx;
  if (lock == nullptr || !lock->ready) return;
  pthread_rwlock_destroy(&lock->lock);
  lock->ready = 0;
}
