// One deadline per call over every redirect hop, shortened by the test setting.
#include <gtest/gtest.h>

#include <chrono>

#include "ios/curl/CurlWrapper.h"
#include "peer.h"

namespace {

TEST(CurlDeadline, CoversEveryHop) {
  AZU_IN_PRIVATE_NET();
  azu::test::ScopedEnv knob("VELMORAGOST_HTTP_TIMEOUT_MS", "2000");
  azu::test::TempDir files;
  auto peer = curl_test::httpPeer(files);
  ASSERT_TRUE(peer->up());
  CurlWrapper wrapper;
  EXPECT_EQ(CurlWrapper::deadlineMs(), 2000);
  // Three hops of a second each (/redirect to /redirect to /stall): the call's two seconds end
  // inside the third.
  const std::string first = "/redirect?ms=1000&to=%2Fredirect%3Fms%3D1000%26to%3D%252Fstall%253Fms%253D1000";
  const auto t0 = std::chrono::steady_clock::now();
  const HttpReply r = wrapper.downloadFile(curl_test::url(first), "GET", {});
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - t0).count();
  EXPECT_EQ(r.code, -1);
  EXPECT_EQ(r.body, "Timeout was reached");
  EXPECT_GE(ms, 1900);
  EXPECT_LT(ms, 2900);
  // Two hops fit.
  const HttpReply fits = wrapper.downloadFile(curl_test::url("/redirect?ms=500&to=%2Fstall%3Fms%3D500"), "GET", {});
  EXPECT_EQ(fits.code, 200);
  EXPECT_EQ(fits.body, "stalled");
}

}  // namespace
