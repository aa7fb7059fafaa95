// The request worker's unit helper that nothing calls yet: a time some days from now as a
// FILETIME. (The worker's requests, certificates and throw-away keys are checked through the
// script module: tests/js/request.test.js and tests/e2e/request_interop.sh.)
#include <gtest/gtest.h>

#include <ctime>

#include "ios/CSP/CSP_CertRequest.h"

namespace {

TEST(RequestWorker, FileTimeOfDaysFromNow) {
  const auto value = [](const FILETIME& t) { return (uint64_t{t.dwHighDateTime} << 32) | t.dwLowDateTime; };
  const uint64_t now = value(getfiletime(0)), later = value(getfiletime(365)), earlier = value(getfiletime(-1));
  // 1970-01-01 is 116444736000000000 units of 100 ns after 1601-01-01.
  EXPECT_NEAR(static_cast<double>(now - 116444736000000000ULL) / 1e7, static_cast<double>(std::time(nullptr)), 2.0);
  EXPECT_NEAR(static_cast<double>(later - now) / 1e7, 365.0 * 86400, 2.0);
  EXPECT_NEAR(static_cast<double>(now - earlier) / 1e7, 86400, 2.0);
}

}  // namespace
