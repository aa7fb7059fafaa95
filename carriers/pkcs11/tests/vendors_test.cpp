// The first maker's applets on the test token's vendor build: the connection reports them, the
// selected applet's identifier is in the unique name, keys made there are kept in that applet and
// named by a 20-byte identifier starting with 0x04, and the other applet does not list them.
#include "rig.h"

using namespace p11test;

namespace {

TEST(RutokenApplets, SelectionUniqueNameAndKeysOfTheApplet) {
  Rig rig("[slot 1]\ndescription = VelmoTest Rutoken\nmodel = VT-1\nserial = 0A1B2C3D\nuser_pin = 12345678\n"
          "so_pin = 87654321\nuser_tries = 3\ntoken_type = 65\napplets = 16,32\n");
  ASSERT_EQ(rig.start(token_lib("libp11token-rtpkcs11ecp.so")), 0u);
  TSupSysContext_* c = nullptr;
  ASSERT_EQ(supsys_parse_internal_name(rig.list, "VelmoTest Rutoken", &c), 0u);
  rig.held.push_back(c);
  ASSERT_EQ(rdr_lock(c, nullptr), 0u);
  uint32_t applets = 0;
  ASSERT_EQ(rdr_connect_carrier(c, &applets), 0u);
  EXPECT_EQ(applets, 2u);
  ASSERT_EQ(rdr_select_applet(c, 1), 0u);
  char buf[256] = {};
  size_t len = sizeof buf;
  ASSERT_EQ(rdr_unique_get(c, &len, buf), 0u);
  EXPECT_STREQ(buf, "pkcs11_rutoken_ecp_sc_32_0a1b2c3d");
  uint32_t tries = 0;
  ASSERT_EQ(rdr_login_ex(c, kUser, "12345678", &tries), 0u);
  unsigned char point[128];
  ASSERT_EQ(make_key(c, "k1", 0x2E49, "1.2.643.7.1.2.1.1.1", point), 0u);
  ASSERT_EQ(rdr_folder_close(c), 0u);
  EXPECT_EQ(folder_names(c), std::vector<std::string>{"k1"});
  // The token is on applet 32 now: the test's own session sees the key there.
  CK_OBJECT_CLASS pub = CKO_PUBLIC_KEY;
  auto keys = rig.handles(1, {{CKA_CLASS, &pub, sizeof pub}, {CKA_LABEL, (void*)"k1", 2}});
  ASSERT_EQ(keys.size(), 1u);
  CK_FUNCTION_LIST* f = rig.functions();
  CK_SESSION_HANDLE own = 0;
  ASSERT_EQ(f->C_OpenSession(1, CKF_SERIAL_SESSION, nullptr, nullptr, &own), CKR_OK);
  unsigned char id[64] = {};
  CK_ATTRIBUTE a = {CKA_ID, id, sizeof id};
  ASSERT_EQ(f->C_GetAttributeValue(own, keys[0], &a, 1), CKR_OK);
  f->C_CloseSession(own);
  EXPECT_EQ(a.ulValueLen, 20u);
  EXPECT_EQ(id[0], 0x04);
  // Applet 16 does not hold it.
  ASSERT_EQ(rdr_select_applet(c, 0), 0u);
  EXPECT_TRUE(folder_names(c).empty());
  ASSERT_EQ(rdr_select_applet(c, 1), 0u);
  EXPECT_EQ(folder_names(c), std::vector<std::string>{"k1"});
}

}  // namespace
