// SoftHSM2 as the peer of the generic road: a token of its own in the case's folder
// (SOFTHSM2_CONF), keys made by pkcs11-tool, ECDSA through the reader layer checked by OpenSSL,
// the uninitialised second slot, P-384 refused, free memory unavailable and RSA without the
// setting.
#include <openssl/bn.h>
#include <openssl/ecdsa.h>
#include <openssl/sha.h>

#include "../rig.h"

using namespace p11test;
using azu::test::run_program;

namespace {

std::string softhsm_lib() {
  auto r = run_program({"sh", "-c", "dpkg -L libsofthsm2 | grep '/libsofthsm2\\.so$' | head -n 1"});
  std::string s = r.out;
  while (!s.empty() && (s.back() == '\n' || s.back() == ' ')) s.pop_back();
  return s;
}

struct SoftHsm : ::testing::Test {
  Rig rig{""};
  azu::test::TempDir dir{"p11-softhsm"};
  std::unique_ptr<azu::test::ScopedEnv> conf;
  std::string so, reader;

  void SetUp() override {
    so = softhsm_lib();
    ASSERT_FALSE(so.empty()) << "libsofthsm2 not installed";
    run_program({"mkdir", "-p", dir.file("tokens")});
    azu::test::write_file(dir.file("softhsm2.conf"), "directories.tokendir = " + dir.file("tokens") + "\n");
    conf = std::make_unique<azu::test::ScopedEnv>("SOFTHSM2_CONF", dir.file("softhsm2.conf").c_str());
    auto r = run_program({"softhsm2-util", "--init-token", "--free", "--label", "velmo", "--so-pin", "87654321", "--pin",
                          "12345678"});
    ASSERT_TRUE(r.ok()) << r.output();
    r = run_program({"sh", "-c", "pkcs11-tool --module '" + so + "' -L | sed -n 's/^Slot 0 ([^)]*): //p'"});
    reader = r.out.substr(0, r.out.find('\n'));
    ASSERT_FALSE(reader.empty()) << r.output();
  }
  void keypair(const std::string& type, const std::string& id, const std::string& label) {
    auto r = run_program({"pkcs11-tool", "--module", so, "--login", "--pin", "12345678", "--keypairgen", "--key-type", type,
                          "--id", id, "--label", label});
    ASSERT_TRUE(r.ok()) << r.output();
  }
  TSupSysContext_* open_logged_in(const std::string& extra = "") {
    EXPECT_EQ(rig.start(so, extra), 0u);
    TSupSysContext_* c = rig.open(reader);
    if (c == nullptr) return nullptr;
    uint32_t tries = 0;
    EXPECT_EQ(rdr_login_ex(c, kUser, "12345678", &tries), 0u);
    return c;
  }
};

// ECDSA P-256: the hash and the halves cross unchanged; OpenSSL verifies r, s against the point the
// reader reports.
TEST_F(SoftHsm, EcdsaSignatureVerifiesWithOpenSsl) {
  keypair("EC:prime256v1", "01ab", "ecdsa road");
  TSupSysContext_* c = open_logged_in();
  ASSERT_NE(c, nullptr);
  TRdrFolderEnum* e = nullptr;
  size_t longest = 0;
  ASSERT_EQ(rdr_folder_enum_open(c, &e, &longest, nullptr, 0), 0u);
  std::string b(longest + 1, '\0');
  std::vector<std::string> names;
  while (rdr_folder_enum_next(e, b.data()) == 0) names.emplace_back(b.c_str());
  rdr_folder_enum_close(e);
  EXPECT_EQ(names, std::vector<std::string>{"ecdsa road"});
  ASSERT_EQ(rdr_folder_open(c, 0, "ecdsa road"), 0u);
  unsigned char point[128] = {};
  ASSERT_EQ(rdr_crypt_get_public_key(c, 2, point), 0u);
  const Bytes msg = random_bytes(5000);
  Bytes h(32);
  SHA256(msg.data(), msg.size(), h.data());
  Bytes r(64), s(64);
  uint64_t rl = 0, sl = 0;
  ASSERT_EQ(rdr_crypt_signature(c, 2, 0, nullptr, h.data(), h.size(), r.data(), &rl, s.data(), &sl), 0u);
  ASSERT_EQ(rl, 32u);
  ASSERT_EQ(sl, 32u);
  EC_KEY* k = EC_KEY_new_by_curve_name(NID_X9_62_prime256v1);
  BIGNUM* x = BN_bin2bn(point, 32, nullptr);
  BIGNUM* y = BN_bin2bn(point + 64, 32, nullptr);
  ASSERT_EQ(EC_KEY_set_public_key_affine_coordinates(k, x, y), 1);
  ECDSA_SIG* sig = ECDSA_SIG_new();
  ECDSA_SIG_set0(sig, BN_bin2bn(r.data(), 32, nullptr), BN_bin2bn(s.data(), 32, nullptr));
  EXPECT_EQ(ECDSA_do_verify(h.data(), 32, sig, k), 1);
  h[0] ^= 1;
  EXPECT_EQ(ECDSA_do_verify(h.data(), 32, sig, k), 0);
  ECDSA_SIG_free(sig);
  BN_free(x);
  BN_free(y);
  EC_KEY_free(k);
  // EC keys are not offered for agreement, and agreement is refused before any call.
  uint32_t able = 9;
  EXPECT_EQ(rdr_crypt_get_able_dh(c, 2, &able), 0u);
  EXPECT_EQ(able, 0u);
  unsigned char out[32];
  uint64_t out_len = 32;
  EXPECT_EQ(rdr_crypt_agreement(c, 2, 0, point, 32, nullptr, 0, nullptr, 0, out, &out_len), 0x80100022u);
}

// A P-384 key is not a container key the carrier can use.
TEST_F(SoftHsm, P384IsRefused) {
  keypair("EC:secp384r1", "02", "p384");
  TSupSysContext_* c = open_logged_in();
  ASSERT_NE(c, nullptr);
  uint32_t st = rdr_folder_open(c, 0, "p384");
  unsigned char point[128];
  if (st == 0) st = rdr_crypt_get_public_key(c, 2, point);
  EXPECT_EQ(st, 0x80090003u);
}

// SoftHSM2 reports its free memory as CK_UNAVAILABLE_INFORMATION (fault 11): not supported.
TEST_F(SoftHsm, FreeMemoryUnavailable) {
  TSupSysContext_* c = open_logged_in();
  ASSERT_NE(c, nullptr);
  uint64_t size = 0;
  EXPECT_EQ(rdr_get_free_space(c, &size), 50u);
}

// The second slot is always there and uninitialised: present but unavailable.
TEST_F(SoftHsm, SecondSlotIsUnavailable) {
  ASSERT_EQ(rig.start(so), 0u);
  auto r = run_program({"sh", "-c", "pkcs11-tool --module '" + so + "' -L | sed -n 's/^Slot 1 ([^)]*): //p'"});
  const std::string second = r.out.substr(0, r.out.find('\n'));
  ASSERT_FALSE(second.empty()) << r.output();
  TSupSysContext_* c = nullptr;
  ASSERT_EQ(supsys_parse_internal_name(rig.list, second.c_str(), &c), 0u) << second;
  rig.held.push_back(c);
  ASSERT_EQ(rdr_lock(c, nullptr), 0u);
  uint32_t applets = 0;
  uint32_t st = rdr_connect_carrier(c, &applets);
  if (st == 0) st = rdr_select_applet(c, 0);
  EXPECT_EQ(st, 0x80100017u);
}

// ECDSA on an ECDSA-only token (fault 8): a wrong PIN answers the PIN status and a second login
// is accepted.
TEST_F(SoftHsm, WrongPinAndLoginTwice) {
  ASSERT_EQ(rig.start(so), 0u);
  TSupSysContext_* c = rig.open(reader);
  ASSERT_NE(c, nullptr);
  uint32_t tries = 0;
  EXPECT_EQ(rdr_login_ex(c, kUser, "00000000", &tries), 0x8010006Bu);
  EXPECT_EQ(rdr_login_ex(c, kUser, "12345678", &tries), 0u);
  EXPECT_EQ(rdr_login_ex(c, kUser, "12345678", &tries), 0u);
}

// RSA without AllowRsaUsage: refused, and no PKCS #11 call for it.
TEST_F(SoftHsm, RsaRefusedWithoutTheSetting) {
  keypair("rsa:2048", "03", "rsa");
  TSupSysContext_* c = open_logged_in();
  ASSERT_NE(c, nullptr);
  uint32_t st = rdr_folder_open(c, 0, "rsa");
  unsigned char buf[2048];
  if (st == 0) st = rdr_crypt_get_rsa_public_key(c, 1, buf);
  EXPECT_EQ(st, 0x80090010u);
}

}  // namespace
