// The one-minute deadline of a call, against a peer that answers after 75 s.
#include <gtest/gtest.h>

#include <chrono>

#include "ios/curl/CurlWrapper.h"
#include "../net/peer.h"

namespace {

TEST(CurlTimeout, GivesUpAfterSixtySeconds) {
  AZU_IN_PRIVATE_NET();
  azu::test::TempDir files;
  auto peer = curl_test::httpPeer(files);
  ASSERT_TRUE(peer->up());
  CurlWrapper wrapper;
  const auto t0 = std::chrono::steady_clock::now();
  const HttpReply r = wrapper.downloadFile(curl_test::url("/stall?ms=75000"), "GET", {});
  const auto s = std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() - t0).count();
  EXPECT_EQ(r.code, -1);
  EXPECT_EQ(r.body, "Timeout was reached");
  EXPECT_GE(s, 59);
  EXPECT_LE(s, 63);
}

}  // namespace
