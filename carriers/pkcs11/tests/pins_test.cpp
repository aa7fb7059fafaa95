// PINs on the generic and the vendor builds: wrong and locked PINs with their tries, the PIN
// limits (255 reported as 160), an expired PIN, change and logout.
#include "rig.h"

using namespace p11test;

namespace {

struct Pins : ::testing::Test {
  Rig rig{std::string(kGostSlot) + "pin_max = 255\n"};
  TSupSysContext_* c = nullptr;
  void SetUp() override {
    ASSERT_EQ(rig.start(), 0u);
    c = rig.open();
    ASSERT_NE(c, nullptr);
  }
};

TEST_F(Pins, WrongPinsCountDownThenLock) {
  const struct {
    const char* pin;
    uint32_t status;
    uint32_t tries;
  } rows[] = {{"11111111", 0x8010006Bu, 2}, {"22222222", 0x8010006Bu, 1}, {"33333333", 0x8010006Cu, 0},
              {"12345678", 0x8010006Cu, 0}};
  for (const auto& r : rows) {
    SCOPED_TRACE(r.pin);
    uint32_t tries = 99;
    EXPECT_EQ(rdr_login_ex(c, kUser, r.pin, &tries), r.status);
    // The standard interface has no counters: the generic handler keeps the caller's value.
    EXPECT_EQ(tries, 99u);
  }
}

TEST_F(Pins, RightPinAfterAWrongOneResetsTheTries) {
  uint32_t tries = 0;
  EXPECT_EQ(rdr_login_ex(c, kUser, "11111111", &tries), 0x8010006Bu);
  EXPECT_EQ(rdr_login_ex(c, kUser, "12345678", &tries), 0u);
  EXPECT_EQ(rdr_logout(c), 0u);
  EXPECT_EQ(rdr_login_ex(c, kUser, "11111111", &tries), 0x8010006Bu);
  // Two more wrong PINs are still allowed: the right one reset the token's count.
  EXPECT_EQ(rdr_login_ex(c, kUser, "11111111", &tries), 0x8010006Bu);
  EXPECT_EQ(rdr_login_ex(c, kUser, "12345678", &tries), 0u);
}

TEST_F(Pins, LimitsAreCappedAt160) {
  uint64_t mn = 0, mx = 0;
  uint32_t kind = 0, utf8 = 0;
  ASSERT_EQ(rdr_get_password_info(c, kUser, &mn, &mx, &kind, &utf8), 0u);
  EXPECT_EQ(mx, 160u);
  EXPECT_GT(mn, 0u);
}

TEST_F(Pins, ChangeThenLoginWithTheNewPin) {
  uint32_t tries = 0;
  ASSERT_EQ(rdr_login_ex(c, kUser, "12345678", &tries), 0u);
  ASSERT_EQ(rdr_auth_change(c, kUser, "87654321x", kUser, "12345678"), 0u);
  EXPECT_EQ(rdr_logout(c), 0u);
  EXPECT_EQ(rdr_login_ex(c, kUser, "12345678", &tries), 0x8010006Bu);
  EXPECT_EQ(rdr_login_ex(c, kUser, "87654321x", &tries), 0u);
}

TEST(PinsExpired, ExpiredPinAsksForAChange) {
  Rig rig(std::string(kGostSlot) + "to_be_changed = 1\n", "pin_expired = 1\n");
  ASSERT_EQ(rig.start(), 0u);
  TSupSysContext_* c = rig.open();
  ASSERT_NE(c, nullptr);
  uint32_t tries = 0;
  EXPECT_EQ(rdr_login_ex(c, kUser, "12345678", &tries), 0x252D1420u);
}

// The Rutoken-named build: the extended list is found, and wrong PINs report their tries.
TEST(PinsVendor, RutokenBuildCountsTries) {
  Rig rig(std::string("[slot 1]\ndescription = VelmoTest Rutoken\nmodel = VT-1\nserial = 0A1B2C3D\nuser_pin = 12345678\n"
                      "so_pin = 87654321\nuser_tries = 3\ntoken_type = 65\n"));
  ASSERT_EQ(rig.start(token_lib("libp11token-rtpkcs11ecp.so")), 0u);
  TSupSysContext_* c = rig.open("VelmoTest Rutoken");
  ASSERT_NE(c, nullptr);
  uint32_t tries = 0;
  EXPECT_EQ(rdr_login_ex(c, kUser, "11111111", &tries), 0x8010006Bu);
  EXPECT_EQ(tries, 2u);
  EXPECT_EQ(rdr_login_ex(c, kUser, "12345678", &tries), 0u);
  char buf[256] = {};
  size_t len = sizeof buf;
  ASSERT_EQ(rdr_unique_get(c, &len, buf), 0u);
  EXPECT_EQ(std::string(buf).rfind("pkcs11_rutoken_ecp_sc_0a1b2c3d", 0), 0u) << buf;
}

}  // namespace
