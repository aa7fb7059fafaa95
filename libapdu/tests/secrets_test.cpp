// Secrets the library handles leave no unwiped copy when freed: a PIN in a command through the
// transport, and the PIN's BMP form inside the PKCS #12 key derivation.
#include <gtest/gtest.h>

#include "freed_secrets.h"
#include "libapdu/crypto.h"
#include "token_fixture.h"

using namespace apdutest;
using namespace libapdu;

namespace {

// A reader that keeps no copy of what it is sent (the kit's hosts record every command): it answers
// 6C 00 to the first command and 90 00 to the next.
int g_calls = 0;
uint32_t forgetful_send(TSupSysEContext_*, const uint8_t*, uint64_t, uint8_t* resp, uint64_t* resp_len) {
  resp[0] = g_calls++ == 0 ? 0x6C : 0x90;
  resp[1] = 0x00;
  *resp_len = 2;
  return 0;
}

}  // namespace

TEST(Secrets, APinSentThroughTheTransportIsWipedWhenFreed) {
  if (!azu::test::FreedSecretScan::available()) GTEST_SKIP() << "needs the AddressSanitizer build";
  const std::string pin = "Pin-4711-secret!";
  azu::test::FreedSecretScan scan({pin});
  scan.start();
  {
    Bytes verify = hex("0020000110");
    verify.insert(verify.end(), pin.begin(), pin.end());
    // The wrong length makes the transport send the command again with its Le corrected: a
    // second copy.
    CZudaveRozAPDUSender sender(forgetful_send, forgetful_send, nullptr, Bytes{0x3B, 0x00});
    Bytes reply;
    sender.send(verify, reply);
    EXPECT_EQ(to_hex(reply), "9000");
    EXPECT_EQ(g_calls, 2);
  }
  scan.stop();
  EXPECT_EQ(scan.hits(), 0);
}

TEST(Secrets, ThePinsBmpFormIsWipedAfterTheDerivation) {
  if (!azu::test::FreedSecretScan::available()) GTEST_SKIP() << "needs the AddressSanitizer build";
  const std::string pin = "87654321";
  std::string bmp;
  for (char c : pin) bmp += std::string{'\0', c};
  const Bytes salt(20, 0x5A);
  azu::test::FreedSecretScan scan({bmp});
  scan.start();
  uint8_t key[24];
  for (uint32_t id = 1; id <= 3; ++id)
    ASSERT_TRUE(crypto_etoken_pro_sha1(id, reinterpret_cast<const uint8_t*>(pin.data()), int(pin.size()), salt.data(),
                                       int(salt.size()), key, int(sizeof key)));
  scan.stop();
  EXPECT_EQ(scan.hits(), 0);
}
