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

// ---- the other makers' builds (each row a process of its own: a library is bound once) ----

struct VendorPinRow {
  const char* name;
  const char* library;
  const char* slot_extra;
  uint32_t role;
  const char* pin;
  uint32_t status;
  uint32_t tries;           // after the login (99: the caller's value kept)
  const char* login_detail;  // what the token's log shows of the login
};

const VendorPinRow kVendorPinRows[] = {
    {"esmartWrongUserPin", "libp11token-isbc_pkcs11_main.so", "", kUser, "11111111", 0x8010006Bu, 2, "user=0x1"},
    {"esmartRightUserPin", "libp11token-isbc_pkcs11_main.so", "", kUser, "12345678", 0, 99, "user=0x1"},
    {"jacartaAdministratorIsTheVendorType", "libp11token-jcpkcs11-2.so", "jacarta = 1\n", kAdmin, "87654321", 0, 99,
     "user=0x80000001"},
    {"jacartaWrongUserPin", "libp11token-jcpkcs11-2.so", "jacarta = 1\n", kUser, "11111111", 0x8010006Bu, 2,
     "user=0x1"},
    {"genericWrongAdministratorPin", "libp11token.so", "", kAdmin, "00000000", 0x8010006Bu, 99, "user=0x0"},
};

void PrintTo(const VendorPinRow& r, std::ostream* os) { *os << r.name; }
struct VendorPins : ::testing::TestWithParam<VendorPinRow> {};

TEST_P(VendorPins, LoginStatusTriesAndUserType) {
  const VendorPinRow& row = GetParam();
  Rig rig(std::string(kGostSlot) + row.slot_extra);
  ASSERT_EQ(rig.start(token_lib(row.library)), 0u);
  TSupSysContext_* c = rig.open();
  ASSERT_NE(c, nullptr);
  uint32_t tries = 99;
  EXPECT_EQ(rdr_login_ex(c, row.role, row.pin, &tries), row.status);
  EXPECT_EQ(tries, row.tries);
  bool seen = false;
  for (const std::string& l : rig.log())
    if (l.rfind("C_Login ", 0) == 0) {
      seen = true;
      EXPECT_NE(l.find(row.login_detail), std::string::npos) << l;
      EXPECT_EQ(l.find(row.pin), std::string::npos) << "no PIN text in the log";
    }
  EXPECT_TRUE(seen);
}

INSTANTIATE_TEST_SUITE_P(P11, VendorPins, ::testing::ValuesIn(kVendorPinRows),
                         [](const auto& i) { return std::string(i.param.name); });

}  // namespace
