// The secure arena: memory for secrets in use (key bytes, masks, entered passwords, saved-password
// entries). Its pages come from mmap, are locked when the memory-lock limit leaves room, are left
// out of core dumps and wiped in a forked child; a block is wiped when it is released. Small
// blocks come from chunks in size classes and are reused; a large block gets a mapping of its own,
// returned to the system when it is freed. Under AddressSanitizer every byte not handed out is
// poisoned, so overflows into a neighbouring block are still reported.
#include "azu/support/secure.h"
#include "azu/support/testing.h"
#include "azu/support/trace.h"
#include "internal.h"

#include <cstdint>
#include <cstring>
#include <mutex>
#include <new>
#include <utility>
#include <vector>

#include <sys/mman.h>
#include <sys/resource.h>
#include <unistd.h>

#if defined(__SANITIZE_ADDRESS__)
#define AZU_ARENA_ASAN 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define AZU_ARENA_ASAN 1
#endif
#endif

#ifdef AZU_ARENA_ASAN
#include <sanitizer/asan_interface.h>
#define ARENA_POISON(p, n) __asan_poison_memory_region((p), (n))
#define ARENA_UNPOISON(p, n) __asan_unpoison_memory_region((p), (n))
#else
#define ARENA_POISON(p, n) ((void)(p), (void)(n))
#define ARENA_UNPOISON(p, n) ((void)(p), (void)(n))
#endif

namespace {

constexpr uint32_t kMagic = 0x53414d42u;  // a block handed out
constexpr uint32_t kLarge = 0xFFFFFFFFu;  // class of a block with a mapping of its own
constexpr size_t kSmallest = 16;          // capacity of class 0; class i holds 16 << i bytes
constexpr size_t kClasses = 12;           // up to 32 KiB in chunks
constexpr size_t kChunk = 256 * 1024;     // one mapping of small blocks

// Before every block's user part; 16 bytes keep the user part 16-byte aligned.
struct alignas(16) Header {
  uint32_t magic;
  uint32_t cls;
  uint64_t size;  // bytes asked for
};
static_assert(sizeof(Header) == 16, "header layout");

size_t page_size() {
  static const size_t ps = [] {
    long p = sysconf(_SC_PAGESIZE);
    return p > 0 ? static_cast<size_t>(p) : static_cast<size_t>(4096);
  }();
  return ps;
}

size_t capacity_of(uint32_t cls) { return kSmallest << cls; }

// The smallest class that holds n bytes, or kLarge.
uint32_t class_for(size_t n) {
  for (uint32_t c = 0; c < kClasses; ++c)
    if (n <= capacity_of(c)) return c;
  return kLarge;
}

size_t large_length(size_t n) { return (sizeof(Header) + n + page_size() - 1) / page_size() * page_size(); }

struct Arena {
  std::mutex m;
  std::vector<std::pair<uintptr_t, uintptr_t>> ranges;  // every live mapping [begin, end)
  std::vector<Header*> free_list[kClasses];
  unsigned char* cur = nullptr;  // bump area of the newest chunk
  size_t left = 0;
  size_t locked = 0;      // bytes locked so far
  bool refusal_traced = false;
};

Arena& arena() {
  static Arena* a = new Arena;  // lives for the process: blocks may be freed during exit
  return *a;
}

// The memory-lock limit in bytes (no limit: SIZE_MAX).
size_t lock_limit() {
  struct rlimit rl {};
  if (getrlimit(RLIMIT_MEMLOCK, &rl) != 0) return 0;
  if (rl.rlim_cur == RLIM_INFINITY) return SIZE_MAX;
  return static_cast<size_t>(rl.rlim_cur);
}

// Maps len bytes for secrets; false in *refused when they could not be locked (not an error: the
// pages are still kept out of dumps and wiped). Called under the arena's mutex.
void* map_secure(Arena& a, size_t len, bool* refused) {
  void* p = mmap(nullptr, len, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (p == MAP_FAILED) return nullptr;
  (void)madvise(p, len, MADV_DONTDUMP);
#ifdef MADV_WIPEONFORK
  (void)madvise(p, len, MADV_WIPEONFORK);
#endif
  const size_t limit = lock_limit();
  if (a.locked <= limit && limit - a.locked >= len && mlock(p, len) == 0) {
    a.locked += len;
  } else if (!a.refusal_traced) {
    a.refusal_traced = true;
    *refused = true;
  }
  try {
    a.ranges.emplace_back(reinterpret_cast<uintptr_t>(p), reinterpret_cast<uintptr_t>(p) + len);
  } catch (const std::bad_alloc&) {
    munmap(p, len);
    return nullptr;
  }
  ARENA_POISON(p, len);
  return p;
}

void trace_refusal(size_t len, size_t locked) {
  SUPPORT_TRACE(SUPPORT_TRACE_INFO, "secure memory: %zu bytes not locked (memory-lock limit %zu, %zu locked)",
                len, lock_limit(), locked);
}

Header* take_small(Arena& a, uint32_t cls, bool* refused) {
  std::vector<Header*>& fl = a.free_list[cls];
  if (!fl.empty()) {
    Header* h = fl.back();
    fl.pop_back();
    return h;
  }
  const size_t need = sizeof(Header) + capacity_of(cls);
  if (need > a.left) {
    // What is left of the old chunk goes to the free lists of the classes it still holds.
    while (a.left >= sizeof(Header) + kSmallest) {
      uint32_t c = kClasses - 1;
      while (sizeof(Header) + capacity_of(c) > a.left) --c;
      auto* h = reinterpret_cast<Header*>(a.cur);
      ARENA_UNPOISON(h, sizeof(Header));
      h->magic = 0;
      h->cls = c;
      ARENA_POISON(h, sizeof(Header));
      try {
        a.free_list[c].push_back(h);
      } catch (const std::bad_alloc&) {
      }
      a.cur += sizeof(Header) + capacity_of(c);
      a.left -= sizeof(Header) + capacity_of(c);
    }
    void* m = map_secure(a, kChunk, refused);
    if (!m) return nullptr;
    a.cur = static_cast<unsigned char*>(m);
    a.left = kChunk;
  }
  auto* h = reinterpret_cast<Header*>(a.cur);
  a.cur += need;
  a.left -= need;
  return h;
}

void drop_range(Arena& a, uintptr_t begin) {
  for (size_t i = 0; i < a.ranges.size(); ++i) {
    if (a.ranges[i].first == begin) {
      a.ranges[i] = a.ranges.back();
      a.ranges.pop_back();
      return;
    }
  }
}

// The header of a block handed out, or null for a pointer the arena did not give (or gave back).
Header* header_of(void* p) {
  Header* h = static_cast<Header*>(p) - 1;
  ARENA_UNPOISON(h, sizeof(Header));
  if (h->magic != kMagic) {
    ARENA_POISON(h, sizeof(Header));
    return nullptr;
  }
  return h;
}

bool inside(const Arena& a, const void* p) {
  const auto x = reinterpret_cast<uintptr_t>(p);
  for (const auto& r : a.ranges)
    if (x >= r.first && x < r.second) return true;
  return false;
}

// Wipes and returns a block; counted (its asked-for size) when count is set.
void release(void* p, bool count) {
  if (!p) return;
  Arena& a = arena();
  std::unique_lock<std::mutex> lock(a.m);
  if (!inside(a, p)) return;
  Header* h = header_of(p);
  if (!h) return;  // freed twice, or wiped in a forked child: leave it alone
  const size_t size = static_cast<size_t>(h->size);
  if (h->cls == kLarge) {
    const size_t len = large_length(size);
    ARENA_UNPOISON(h, len);
    explicit_bzero(h, len);
    const bool was_locked = munlock(h, len) == 0;
    drop_range(a, reinterpret_cast<uintptr_t>(h));
    munmap(h, len);
    if (was_locked && a.locked >= len) a.locked -= len;
  } else {
    const uint32_t cls = h->cls;
    ARENA_UNPOISON(p, capacity_of(cls));
    explicit_bzero(p, capacity_of(cls));
    h->magic = 0;
    ARENA_POISON(h, sizeof(Header) + capacity_of(cls));
    try {
      a.free_list[cls].push_back(h);
    } catch (const std::bad_alloc&) {
      // The block stays wiped and unused.
    }
  }
  lock.unlock();
  if (count) support::detail::count_wiped(size);
}

}  // namespace

namespace support::detail {

void secure_free_uncounted(void* p) { release(p, false); }

}  // namespace support::detail

extern "C" {

void* support_secure_alloc(size_t n) {
  if (n > (SIZE_MAX >> 2)) return nullptr;
  Arena& a = arena();
  const uint32_t cls = class_for(n);
  bool refused = false;
  size_t locked = 0;
  Header* h = nullptr;
  {
    std::lock_guard<std::mutex> lock(a.m);
    if (cls == kLarge)
      h = static_cast<Header*>(map_secure(a, large_length(n), &refused));
    else
      h = take_small(a, cls, &refused);
    if (h) {
      ARENA_UNPOISON(h, sizeof(Header) + n);
      h->magic = kMagic;
      h->cls = cls;
      h->size = n;
    }
    locked = a.locked;
  }
  // Traced outside the lock: the trace may take secure memory itself.
  if (refused) trace_refusal(cls == kLarge ? large_length(n) : kChunk, locked);
  return h ? h + 1 : nullptr;
}

void support_secure_free(void* p) { release(p, true); }

}  // extern "C"

namespace support::testing {

bool in_secure_arena(const void* p) {
  Arena& a = arena();
  std::lock_guard<std::mutex> lock(a.m);
  return p != nullptr && inside(a, p);
}

}  // namespace support::testing
