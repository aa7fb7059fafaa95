// The "number" of a CRL record: exact up to 2^53-1, else -1, never cut to 32 bits.
#include <gtest/gtest.h>

#include "ios/CSP/CSP_Crl.h"

namespace {

TEST(CrlNumber, ExactUpToTheLargestExactScriptNumberElseMinusOne) {
  const struct {
    const char* decimal;
    int64_t number;
  } rows[] = {
      {"0", 0},
      {"4096", 4096},
      {"2147483648", 2147483648LL},            // 2^31: past 32 bits
      {"4294967296", 4294967296LL},            // 2^32
      {"9007199254740991", 9007199254740991LL},  // 2^53-1
      {"9007199254740992", -1},                // 2^53
      {"18446744073709551616", -1},            // 2^64
      {"730750818665451459101842416358141509827966271488", -1},  // 20 octets
      {"", -1},
      {"-5", -1},
  };
  for (const auto& r : rows) EXPECT_EQ(crlNumberValue(r.decimal), r.number) << r.decimal;
}

}  // namespace
