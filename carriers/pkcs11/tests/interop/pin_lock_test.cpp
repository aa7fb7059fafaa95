// A PIN locked through the carrier is locked for pkcs11-tool too (the token's state is shared
// across processes).
#include "../rig.h"

using namespace p11test;

namespace {

TEST(PinLock, LockedForEveryProgram) {
  Rig rig;
  ASSERT_EQ(rig.start(), 0u);
  TSupSysContext_* c = rig.open();
  ASSERT_NE(c, nullptr);
  uint32_t tries = 0;
  for (const char* pin : {"11111111", "22222222"}) EXPECT_EQ(rdr_login_ex(c, kUser, pin, &tries), 0x8010006Bu);
  EXPECT_EQ(rdr_login_ex(c, kUser, "33333333", &tries), 0x8010006Cu);
  EXPECT_EQ(rdr_login_ex(c, kUser, "12345678", &tries), 0x8010006Cu);
  auto res = azu::test::run_program({"pkcs11-tool", "--module", rig.lib, "--login", "--pin", "12345678", "-O"},
                                    {{"P11TOKEN_CONFIG=" + rig.home.file("t.conf")}});
  EXPECT_FALSE(res.ok());
  EXPECT_NE(res.output().find("CKR_PIN_LOCKED"), std::string::npos) << res.output();
}

}  // namespace
