// The selection-window data registry: borrowing, replacing, and removal while data is borrowed.
#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <thread>

#include "azu/status.h"
#include "kcar/selection_registry.h"
#include "kcar_test.h"

namespace {

using kcartest::Env;

char* data_of(RZ_CALL_CTX_* c, const char* text) {
  auto* d = static_cast<char*>(rAllocMemory(c, std::strlen(text) + 1, RZ_MEM_GENERAL));
  std::strcpy(d, text);
  return d;
}

// A manager whose registry the case uses.
struct selection : ::testing::Test {
  Env env;
  RZ_CALL_CTX_* c = nullptr;
  void SetUp() override {
    ASSERT_NE(nullptr, env.manager());
    c = env.call();
  }
};

TEST_F(selection, BorrowReplaceAndRemove) {
  EXPECT_EQ(nullptr, acquire_pointer_fcd_cache(c, 5));
  EXPECT_EQ(AZU_NTE_FAIL, free_elem_fcd_cache(c, 5));
  ASSERT_EQ(0u, add_elem_fcd_cache(c, 5, data_of(c, "first")));
  ASSERT_EQ(0u, add_elem_fcd_cache(c, 5, data_of(c, "second")));  // an idle entry is replaced
  ASSERT_EQ(0u, add_elem_fcd_cache(c, 6, data_of(c, "other")));
  auto* d = static_cast<char*>(acquire_pointer_fcd_cache(c, 5));
  ASSERT_NE(nullptr, d);
  EXPECT_STREQ("second", d);
  char* refused = data_of(c, "third");
  EXPECT_EQ(AZU_ERROR_BUSY, add_elem_fcd_cache(c, 5, refused));  // never freed under a borrower
  rFreeMemory(c, refused);
  release_pointer_fcd_cache(c, 5);
  release_pointer_fcd_cache(c, 5);  // not below 0
  EXPECT_EQ(0u, free_elem_fcd_cache(c, 5));
  EXPECT_EQ(nullptr, acquire_pointer_fcd_cache(c, 5));
  // Entry 6 goes with the manager.
}

TEST_F(selection, RemovalWaitsForTheBorrower) {
  ASSERT_EQ(0u, add_elem_fcd_cache(c, 9, data_of(c, "window")));
  ASSERT_NE(nullptr, acquire_pointer_fcd_cache(c, 9));
  std::thread later([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(600));
    release_pointer_fcd_cache(c, 9);
  });
  EXPECT_EQ(0u, free_elem_fcd_cache(c, 9));  // given back within the waits
  later.join();
  EXPECT_EQ(nullptr, acquire_pointer_fcd_cache(c, 9));
}

TEST_F(selection, DataHeldPastTheWaitsLivesUntilItsLastRelease) {
  ASSERT_EQ(0u, add_elem_fcd_cache(c, 3, data_of(c, "still shown")));
  auto* d = static_cast<char*>(acquire_pointer_fcd_cache(c, 3));
  ASSERT_NE(nullptr, d);
  auto t0 = std::chrono::steady_clock::now();
  EXPECT_EQ(AZU_ERROR_BUSY, free_elem_fcd_cache(c, 3));
  EXPECT_GE(std::chrono::steady_clock::now() - t0, std::chrono::milliseconds(4500));
  EXPECT_STREQ("still shown", d);  // the borrower's data is intact (the sanitizer sees any free)
  EXPECT_EQ(nullptr, acquire_pointer_fcd_cache(c, 3));  // no new borrowers
  EXPECT_EQ(AZU_NTE_FAIL, free_elem_fcd_cache(c, 3));
  release_pointer_fcd_cache(c, 3);  // frees it (the leak check sees it otherwise)
  ASSERT_EQ(0u, add_elem_fcd_cache(c, 3, data_of(c, "next")));
}

}  // namespace
