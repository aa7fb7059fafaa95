// The lock-rank checker of the test build.
#include <gtest/gtest.h>

#include "kcar/lockrank.h"

namespace {

TEST(lockrank, InOrderPassesAndDepthReturnsToZero) {
  ASSERT_TRUE(kcar_lock_ranks_enabled());
  {
    kcar::RankHeld cache(KCAR_RANK_CACHE, "cache");
    kcar::RankHeld user(KCAR_RANK_USER_RECORD, "user record");
    kcar::RankHeld op(KCAR_RANK_OPERATION, "operation");
    kcar::RankHeld op2(KCAR_RANK_OPERATION, "operation of a victim");
    kcar::RankHeld reader(KCAR_RANK_READER, "reader");
    EXPECT_EQ(5, kcar_lock_rank_depth());
  }
  EXPECT_EQ(0, kcar_lock_rank_depth());
  // Rank 1 is not tracked.
  kcar::RankHeld r1(KCAR_RANK_PROVIDER_READER, "provider reader");
  EXPECT_EQ(0, kcar_lock_rank_depth());
}

TEST(lockrank, LowerRankUnderHigherAbortsNamingBoth) {
  EXPECT_DEATH(
      {
        kcar::RankHeld reader(KCAR_RANK_READER, "rdr_lock");
        kcar::RankHeld cache(KCAR_RANK_CACHE, "context cache");
      },
      "context cache.*rank 2.*rdr_lock.*rank 7");
}

}  // namespace
