// Call contexts: zero-filled blocks, wiping of key and mask blocks, the arena, the last error;
// SecureBytes.
#include "azu/status.h"
#include "azu/support/callctx.h"
#include "azu/support/secure.h"
#include "azu/support/testing.h"
#include "azu/support/trace.h"
#include "test_support.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>
#include <cstring>
#include <thread>
#include <vector>

#include <sys/resource.h>
#if defined(__SANITIZE_ADDRESS__)
#include <sanitizer/asan_interface.h>
#endif

namespace {

bool all_zero(const void* p, size_t n) {
  const volatile unsigned char* b = static_cast<const volatile unsigned char*>(p);
  for (size_t i = 0; i < n; ++i)
    if (b[i]) return false;
  return true;
}

}  // namespace

TEST(CallCtx, BlocksAreZeroFilledAndKeyClassesWipedExactly) {
  RZ_CALL_CTX_* ctx = rCreateCallCtx(nullptr);
  ASSERT_NE(ctx, nullptr);
  struct Row {
    int mem_class;
    size_t size;
    bool wiped;
  };
  const Row rows[] = {{RZ_MEM_GENERAL, 100, false}, {RZ_MEM_KEY, 32, true}, {RZ_MEM_MASK, 37, true},
                      {RZ_MEM_KEY, 70000, true},     {RZ_MEM_MASK, 0, true}};
  for (const Row& r : rows) {
    SCOPED_TRACE("class " + std::to_string(r.mem_class) + " size " + std::to_string(r.size));
    // Twice: the second block may reuse the first one's memory and must still come zeroed.
    for (int round = 0; round < 2; ++round) {
      auto* p = static_cast<unsigned char*>(rAllocMemory(ctx, r.size, r.mem_class));
      ASSERT_NE(p, nullptr);
      EXPECT_EQ(reinterpret_cast<uintptr_t>(p) % 16, 0u);
      EXPECT_TRUE(all_zero(p, r.size));
      std::memset(p, 0xA5, r.size);
      // Key and mask blocks lie in the secure arena, every other class outside it.
      EXPECT_EQ(support::testing::in_secure_arena(p), r.wiped);
      size_t before = support::testing::wiped_bytes();
      rFreeMemory(ctx, p);
      EXPECT_EQ(support::testing::wiped_bytes() - before, r.wiped ? r.size : 0u);
    }
  }
  rFreeMemory(ctx, nullptr);
  rDestroyCallCtx(ctx);
}

TEST(CallCtx, LastErrorAndAllocationFailure) {
  RZ_CALL_CTX_ ctx;
  rInitCallCtx(&ctx, reinterpret_cast<void*>(0x1234), nullptr, 0);
  EXPECT_EQ(ctx.provider, reinterpret_cast<void*>(0x1234));
  EXPECT_EQ(rGetLastError(&ctx), AZU_NTE_FAIL) << "nothing set yet";
  rSetLastError(&ctx, 0);
  EXPECT_EQ(rGetLastError(&ctx), 0u) << "a set 0 is not 'nothing set'";
  rSetLastError(&ctx, AZU_ERROR_MORE_DATA);
  EXPECT_EQ(rGetLastError(&ctx), AZU_ERROR_MORE_DATA);
  EXPECT_EQ(rAllocMemory(&ctx, SIZE_MAX - 8, RZ_MEM_GENERAL), nullptr);
  EXPECT_EQ(rGetLastError(&ctx), AZU_NTE_NO_MEMORY);
  rSetLastError(&ctx, 0);
  EXPECT_EQ(rAllocMemory(&ctx, SIZE_MAX / 2, RZ_MEM_KEY), nullptr);
  EXPECT_EQ(rGetLastError(&ctx), AZU_NTE_NO_MEMORY);
  rDoneCallCtx(&ctx);
}

// A caller's arena serves ordinary blocks; rDoneCallCtx zeroes all of it. Blocks that do not fit
// come from the heap.
TEST(CallCtx, ArenaServesBlocksAndIsZeroedWhenDone) {
  alignas(16) unsigned char arena[16352];
  std::memset(arena, 0xCC, sizeof arena);
  RZ_CALL_CTX_ ctx;
  rInitCallCtx(&ctx, nullptr, arena, sizeof arena);
  auto* a = static_cast<unsigned char*>(rAllocMemory(&ctx, 200, RZ_MEM_GENERAL));
  auto* b = static_cast<unsigned char*>(rAllocMemory(&ctx, 300, RZ_MEM_GENERAL));
  auto* big = static_cast<unsigned char*>(rAllocMemory(&ctx, 20000, RZ_MEM_GENERAL));
  auto* key = static_cast<unsigned char*>(rAllocMemory(&ctx, 32, RZ_MEM_KEY));
  ASSERT_TRUE(a && b && big && key);
  EXPECT_TRUE(a >= arena && a + 200 <= arena + sizeof arena);
  EXPECT_TRUE(b >= arena && b + 300 <= arena + sizeof arena);
  EXPECT_FALSE(big >= arena && big < arena + sizeof arena);
  EXPECT_FALSE(key >= arena && key < arena + sizeof arena) << "key values never sit in the arena";
  EXPECT_TRUE(all_zero(a, 200) && all_zero(b, 300) && all_zero(big, 20000));
  std::memset(a, 0x11, 200);
  std::memset(b, 0x22, 300);
  rFreeMemory(&ctx, b);
  EXPECT_TRUE(all_zero(b, 300)) << "a freed arena block is cleared";
  auto* c = static_cast<unsigned char*>(rAllocMemory(&ctx, 64, RZ_MEM_GENERAL));
  ASSERT_NE(c, nullptr);
  EXPECT_TRUE(all_zero(c, 64));
  std::memset(c, 0x33, 64);
  rFreeMemory(&ctx, big);
  rFreeMemory(&ctx, key);
  rDoneCallCtx(&ctx);
  EXPECT_TRUE(all_zero(arena, sizeof arena));
}

// The secure arena: small blocks from shared chunks, large ones in mappings of their own, both
// zero-filled when handed out (a reused block too) and wiped when given back; a block from many
// threads at once never goes to two holders.
TEST(SecureArena, BlocksComeZeroedAndAreWipedOnRelease) {
  for (size_t n : {size_t(0), size_t(1), size_t(33), size_t(4096), size_t(40000), size_t(3u << 20)}) {
    SCOPED_TRACE("size " + std::to_string(n));
    for (int round = 0; round < 2; ++round) {
      auto* p = static_cast<unsigned char*>(support_secure_alloc(n));
      ASSERT_NE(p, nullptr);
      EXPECT_EQ(reinterpret_cast<uintptr_t>(p) % 16, 0u);
      EXPECT_TRUE(support::testing::in_secure_arena(p));
      EXPECT_TRUE(all_zero(p, n));
      std::memset(p, 0x5C, n);
      size_t before = support::testing::wiped_bytes();
      support_secure_free(p);
      EXPECT_EQ(support::testing::wiped_bytes() - before, n);
    }
  }
  int on_stack = 0;
  std::vector<unsigned char> on_heap(16);
  EXPECT_FALSE(support::testing::in_secure_arena(&on_stack));
  EXPECT_FALSE(support::testing::in_secure_arena(on_heap.data()));
  EXPECT_FALSE(support::testing::in_secure_arena(nullptr));
  support_secure_free(nullptr);
}

#if defined(__SANITIZE_ADDRESS__)
// An overflow out of a block reaches poisoned bytes, whose use the sanitizer reports.
TEST(SecureArena, BytesNotHandedOutArePoisoned) {
  for (size_t n : {size_t(5), size_t(16), size_t(100), size_t(40000)}) {
    auto* p = static_cast<unsigned char*>(support_secure_alloc(n));
    ASSERT_NE(p, nullptr);
    EXPECT_EQ(__asan_region_is_poisoned(p, n), nullptr) << n;
    EXPECT_TRUE(__asan_address_is_poisoned(p + n)) << n;
    support_secure_free(p);
    // A small block stays in its chunk, poisoned; a large one's mapping is gone.
    if (n < 32768) EXPECT_TRUE(__asan_address_is_poisoned(p)) << "a released block is poisoned too";
  }
}
#endif

// Past the memory-lock limit the pages are still handed out (unlocked, still out of dumps); the
// refusal is traced once per process.
TEST(SecureArena, PagesPastTheLockLimitAreHandedOutAndTheRefusalTracedOnce) {
  struct rlimit old {};
  ASSERT_EQ(getrlimit(RLIMIT_MEMLOCK, &old), 0);
  struct rlimit none = old;
  none.rlim_cur = 0;
  ASSERT_EQ(setrlimit(RLIMIT_MEMLOCK, &none), 0);
  azu::test::TraceCapture trace(SUPPORT_TRACE_INFO | SUPPORT_TRACE_WARNING | SUPPORT_TRACE_ERROR);
  std::vector<void*> blocks;
  for (int i = 0; i < 3; ++i) {
    void* p = support_secure_alloc(100000);
    ASSERT_NE(p, nullptr);
    std::memset(p, 0x7E, 100000);
    EXPECT_TRUE(support::testing::in_secure_arena(p));
    blocks.push_back(p);
  }
  for (void* p : blocks) support_secure_free(p);
  setrlimit(RLIMIT_MEMLOCK, &old);
  EXPECT_EQ(trace.count("not locked"), 1u) << trace.dump();
}

TEST(SecureArena, ThreadsNeverShareABlock) {
  std::vector<std::thread> threads;
  std::atomic<int> clashes{0};
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([t, &clashes] {
      for (int i = 0; i < 2000; ++i) {
        const size_t n = 1 + static_cast<size_t>((i * 37 + t) % 700);
        auto* p = static_cast<unsigned char*>(support_secure_alloc(n));
        if (p == nullptr || !all_zero(p, n)) {
          clashes.fetch_add(1);
          continue;
        }
        std::memset(p, 0x40 + t, n);
        for (size_t k = 0; k < n; ++k)
          if (p[k] != 0x40 + t) {
            clashes.fetch_add(1);
            break;
          }
        support_secure_free(p);
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(clashes.load(), 0);
}

TEST(CallCtx, SecureBytesWipeEveryBufferTheyRelease) {
  size_t before = support::testing::wiped_bytes();
  size_t released = 0;
  {
    azu::SecureBytes k(16, 0x5A);
    EXPECT_TRUE(support::testing::in_secure_arena(k.data()));
    size_t cap = k.capacity();
    k.resize(1000, 0x5B);  // reallocation: the old buffer is wiped
    released += cap;
    released += k.capacity();
  }
  EXPECT_EQ(support::testing::wiped_bytes() - before, released);
}
