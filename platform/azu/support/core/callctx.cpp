// Call contexts: blocks in classes (key values and masks from the secure arena, wiped on free),
// the caller's arena, and the last error of boolean operations.
#include "azu/status.h"
#include "azu/support/callctx.h"
#include "azu/support/secure.h"
#include "internal.h"

#include <cstdlib>
#include <cstring>
#include <new>


namespace {

constexpr uint32_t kMagic = 0x525a4d42u;  // block header mark
enum Source : uint32_t { kHeap = 1, kArena = 2, kPool = 3 };

// Every block starts after this header; 32 bytes keep the user part 16-byte aligned.
struct alignas(16) Header {
  size_t size;      // bytes asked for: the exact wipe
  size_t capacity;  // usable bytes behind the header (pool blocks)
  uint32_t magic;
  uint32_t source;
  int32_t mem_class;
  uint32_t pad;
};
static_assert(sizeof(Header) == 32, "header layout");

constexpr size_t round16(size_t n) { return (n + 15) & ~static_cast<size_t>(15); }

// Classes 4 and 5 come from the secure arena (see secure.h), header included.
void* pool_alloc(size_t size) {
  size_t cap = round16(size ? size : 1);
  auto* h = static_cast<Header*>(support_secure_alloc(sizeof(Header) + cap));
  if (h == nullptr) return nullptr;
  h->size = size;
  h->capacity = cap;
  h->magic = kMagic;
  h->source = kPool;
  return h + 1;
}

void fail(RZ_CALL_CTX_* ctx) {
  if (ctx) rSetLastError(ctx, AZU_NTE_NO_MEMORY);
}

// Marks a zeroed block of an arena or the heap as handed out and answers its user part.
void* stamp(Header* h, size_t size, size_t cap, Source source, int32_t mem_class) {
  h->size = size;
  h->capacity = cap;
  h->magic = kMagic;
  h->source = source;
  h->mem_class = mem_class;
  return h + 1;
}

}  // namespace

extern "C" {

void rInitCallCtx(RZ_CALL_CTX_* ctx, void* provider, void* arena, size_t size) {
  if (!ctx) return;
  std::memset(ctx, 0, sizeof *ctx);
  ctx->provider = provider;
  if (arena && size) {
    // Keep the arena's blocks aligned like the heap's.
    uintptr_t a = reinterpret_cast<uintptr_t>(arena);
    uintptr_t aligned = (a + 15) & ~static_cast<uintptr_t>(15);
    size_t skip = aligned - a;
    if (size > skip) {
      ctx->arena = static_cast<unsigned char*>(arena);
      ctx->arena_size = size;
      ctx->arena_used = skip;
    }
  }
}

void rDoneCallCtx(RZ_CALL_CTX_* ctx) {
  if (!ctx) return;
  if (ctx->arena && ctx->arena_size) explicit_bzero(ctx->arena, ctx->arena_size);
  ctx->arena_used = 0;
}

RZ_CALL_CTX_* rCreateCallCtx(void* provider) {
  auto* ctx = static_cast<RZ_CALL_CTX_*>(std::calloc(1, sizeof(RZ_CALL_CTX_)));
  if (!ctx) return nullptr;
  rInitCallCtx(ctx, provider, nullptr, 0);
  ctx->on_heap = 1;
  return ctx;
}

void rDestroyCallCtx(RZ_CALL_CTX_* ctx) {
  if (!ctx) return;
  rDoneCallCtx(ctx);
  if (ctx->on_heap) std::free(ctx);
}

void* rAllocMemory(RZ_CALL_CTX_* ctx, size_t size, int mem_class) {
  if (size > (SIZE_MAX >> 2)) {
    fail(ctx);
    return nullptr;
  }
  if (mem_class == RZ_MEM_KEY || mem_class == RZ_MEM_MASK) {
    void* p = pool_alloc(size);
    if (!p) {
      fail(ctx);
      return nullptr;
    }
    static_cast<Header*>(p)[-1].mem_class = mem_class;
    return p;
  }
  size_t cap = round16(size ? size : 1);
  if (ctx && ctx->arena && ctx->arena_used <= ctx->arena_size &&
      ctx->arena_size - ctx->arena_used >= sizeof(Header) + cap) {
    Header* h = reinterpret_cast<Header*>(ctx->arena + ctx->arena_used);
    ctx->arena_used += sizeof(Header) + cap;
    std::memset(h, 0, sizeof(Header) + cap);
    return stamp(h, size, cap, kArena, mem_class);
  }
  void* m = std::calloc(1, sizeof(Header) + cap);
  if (!m) {
    fail(ctx);
    return nullptr;
  }
  return stamp(static_cast<Header*>(m), size, cap, kHeap, mem_class);
}

void rFreeMemory(RZ_CALL_CTX_* ctx, void* p) {
  if (!p) return;
  Header* h = static_cast<Header*>(p) - 1;
  if (h->magic != kMagic) return;  // not ours, or freed twice: leave it alone
  switch (h->source) {
    case kPool:
      support_secure_wipe(p, h->size);
      h->magic = 0;
      support::detail::secure_free_uncounted(h);
      break;
    case kArena: {
      h->magic = 0;
      unsigned char* end = reinterpret_cast<unsigned char*>(p) + h->capacity;
      explicit_bzero(p, h->capacity);
      if (ctx && ctx->arena && end == ctx->arena + ctx->arena_used)
        ctx->arena_used = static_cast<size_t>(reinterpret_cast<unsigned char*>(h) - ctx->arena);
      break;
    }
    case kHeap:
      h->magic = 0;
      std::free(h);
      break;
    default:
      break;
  }
}

void rSetLastError(RZ_CALL_CTX_* ctx, uint32_t err) {
  if (!ctx) return;
  ctx->last_error = err;
  ctx->last_error_set = 1;
}

uint32_t rGetLastError(RZ_CALL_CTX_* ctx) {
  if (!ctx || !ctx->last_error_set) return AZU_NTE_FAIL;
  return ctx->last_error;
}

}  // extern "C"
