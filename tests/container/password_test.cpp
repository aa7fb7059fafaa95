// Password units, the iterated and PBKDF2 derivations, protection sets and check values, with the
// openssl CLI (GOST engine, and the gostprov provider as an oracle only) as the reference.
#include <cstdlib>
#include <cstring>
#include <fstream>

#include "azu/crypto/hash.h"
#include "carriers/container/src/fixed_values.h"
#include "helpers.h"
#include "kcont/format.h"
#include "kcont/password.h"
#include "test_support.h"

namespace {

using namespace ctest;
using namespace kcont;
using azu::SecureBytes;

std::string hexs(const SecureBytes& b) { return to_hex(b.data(), b.size()); }
std::string plain_hex(const uint8_t* p, size_t n) {
  std::string s = to_hex(p, n), out;
  for (char c : s)
    if (c != ' ') out += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}
std::string strip(std::string s) {
  std::string out;
  for (char c : s)
    if (std::isxdigit(static_cast<unsigned char>(c))) out += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

azu::test::ProcessResult run(const std::vector<std::string>& argv) {
  azu::test::ProcessOptions o;
  o.timeout = std::chrono::seconds(50);
  return azu::test::run_program(argv, o);
}

Bytes units_of(const char* text, uint32_t form, uint32_t* status = nullptr) {
  SecureBytes u;
  bool absent = false;
  uint32_t st = password_units(text, form, u, absent);
  if (status) *status = st;
  return Bytes(u.begin(), u.end());
}

TEST(ContainerPassword, FixedValuesAreTheirLabelsDigests) {
  Bytes d;
  ASSERT_EQ(azu::crypto::hash_data(azu::crypto::hash_alg::streebog256,
                                    azu::crypto::ByteView(reinterpret_cast<const uint8_t*>(kHeaderMacKeyLabel),
                                                          std::strlen(kHeaderMacKeyLabel)), d), 0u);
  EXPECT_EQ(to_hex(d), to_hex(kHeaderMacKey, 32));
  ASSERT_EQ(azu::crypto::hash_data(azu::crypto::hash_alg::streebog256,
                                    azu::crypto::ByteView(reinterpret_cast<const uint8_t*>(kCheckSaltExtensionLabel),
                                                          std::strlen(kCheckSaltExtensionLabel)), d), 0u);
  EXPECT_EQ(to_hex(d.data(), 16), to_hex(kCheckSaltExtension, 16));
  // The same digests from the openssl CLI.
  azu::test::TempDir dir("kcont-fixed");
  std::ofstream(dir.file("l")) << kHeaderMacKeyLabel;
  auto r = run({"openssl", "dgst", "-engine", "gost", "-md_gost12_256", "-r", dir.file("l")});
  ASSERT_TRUE(r.ok()) << r.output();
  EXPECT_EQ(r.out.substr(0, 64), plain_hex(kHeaderMacKey, 32));
}

TEST(ContainerPassword, TextForms) {
  const uint32_t forms[] = {1, 2, 4, 8, 16, 32};
  // ASCII gives the same units in every form.
  Bytes ascii = units_of("pw-1", 2);
  EXPECT_EQ(to_hex(ascii), "70 00 00 00 77 00 00 00 2D 00 00 00 31 00 00 00");
  for (uint32_t f : forms) EXPECT_EQ(units_of("pw-1", f), ascii) << f;

  // A Cyrillic letter in UTF-8 (D0 96, U+0416).
  EXPECT_EQ(to_hex(units_of("\xD0\x96", 2)), "D0 00 00 00 96 00 00 00");
  EXPECT_EQ(to_hex(units_of("\xD0\x96", 4)), "D0 00 00 00 96 00 00 00");
  EXPECT_EQ(to_hex(units_of("\xD0\x96", 1)), "20 04 00 00 13 20 00 00");  // read as 1251: U+0420 U+2013
  EXPECT_EQ(to_hex(units_of("\xD0\x96", 16)), "C6 00 00 00");
  EXPECT_EQ(to_hex(units_of("\xD0\x96", 32)), "16 04 00 00");

  // Form 16 ends at the first character the code page lacks (U+2713); a non-BMP character ends
  // the text in the code-page forms and cannot be read as Windows-1251 (its bytes hold 0x98).
  EXPECT_EQ(to_hex(units_of("ab\xD0\x96\xE2\x9C\x93" "c", 16)), "61 00 00 00 62 00 00 00 C6 00 00 00");
  EXPECT_EQ(to_hex(units_of("ab\xF0\x9F\x98\x80", 32)), "61 00 00 00 62 00 00 00");
  uint32_t st = 0;
  units_of("ab\xF0\x9F\x98\x80", 1, &st);
  EXPECT_EQ(st, kErrWrongPassword);
  units_of("\xE2\x9C\x93", 16, &st);  // nothing left after conversion
  EXPECT_EQ(st, kErrWrongPassword);

  // 160 bytes are taken, 161 are refused; an unknown form is an internal error.
  std::string p160(160, 'a'), p161(161, 'a');
  for (uint32_t f : forms) {
    units_of(p160.c_str(), f, &st);
    EXPECT_EQ(st, 0u) << f;
    units_of(p161.c_str(), f, &st);
    EXPECT_EQ(st, kErrWrongPassword) << f;
  }
  units_of("pw", 3, &st);
  EXPECT_EQ(st, kErrInternal);
  // No text and an empty text are absent.
  SecureBytes u;
  bool absent = false;
  EXPECT_EQ(password_units("", 2, u, absent), 0u);
  EXPECT_TRUE(absent);
}

TEST(ContainerPassword, IteratedSchemeMatchesShellReference) {
  LPCRYPT_PARAMS s256 = crypt_params_default(CRYPT_PARAMS_STREEBOG_256);
  LPCRYPT_PARAMS s512 = crypt_params_default(CRYPT_PARAMS_STREEBOG_512);
  ASSERT_NE(s256, nullptr);
  ASSERT_NE(s512, nullptr);
  Bytes salt = hex("01 02 03 04 05 06 07 08");
  const std::string ref = std::string(std::getenv("AZU_SOURCE_DIR")) + "/tests/container/iterated-ref.py";

  // No password: 2 rounds over no units; the 512-bit hash set selects the same 256-bit scheme.
  SecureBytes key, key512, empty_key;
  ASSERT_EQ(EvaluateTxtPassWord(nullptr, 2, salt, s256, key), 0u);
  ASSERT_EQ(EvaluateTxtPassWord(nullptr, 2, salt, s512, key512), 0u);
  ASSERT_EQ(EvaluateTxtPassWord("", 2, salt, s256, empty_key), 0u);
  EXPECT_EQ(hexs(key), hexs(key512));
  EXPECT_EQ(hexs(key), hexs(empty_key));
  auto r = run({"/usr/bin/python3", ref, "0102030405060708", "", "2"});
  ASSERT_TRUE(r.ok()) << r.output();
  EXPECT_EQ(strip(r.out), plain_hex(key.data(), key.size()));

  // A password through the same formula (3 rounds keep the reference quick).
  Bytes units = units_of("pw-1", 2);
  SecureBytes k3;
  ASSERT_EQ(iterated_derive(units, salt, s256, 3, k3), 0u);
  r = run({"/usr/bin/python3", ref, "0102030405060708", plain_hex(units.data(), units.size()), "3"});
  ASSERT_TRUE(r.ok()) << r.output();
  EXPECT_EQ(strip(r.out), plain_hex(k3.data(), k3.size()));
  // The password derivation runs 2000 rounds: different from the 3-round value.
  SecureBytes k2000;
  ASSERT_EQ(EvaluateTxtPassWord("pw-1", 2, salt, s256, k2000), 0u);
  EXPECT_NE(hexs(k2000), hexs(k3));

  // GOST R 34.11-94 serves the other hash sets.
  SecureBytes k94;
  ASSERT_EQ(EvaluateTxtPassWord(nullptr, 2, salt, crypt_params_default(CRYPT_PARAMS_HASH_94), k94), 0u);
  EXPECT_EQ(k94.size(), 32u);
  EXPECT_NE(hexs(k94), hexs(key));
}

TEST(ContainerPassword, Pbkdf2MatchesOpenssl) {
  Bytes salt = hex("01 02 03 04 05 06 07 08");
  SecureBytes k;
  // No password: PBKDF2-HMAC-SHA-256 over one zero byte, 2 iterations.
  ASSERT_EQ(EvaluatePBKDF2TxtPassWord(nullptr, 2, salt, CALG_AES_256, k), 0u);
  auto r = run({"openssl", "kdf", "-keylen", "32", "-kdfopt", "digest:SHA256", "-kdfopt", "hexpass:00", "-kdfopt",
                "hexsalt:0102030405060708", "-kdfopt", "iter:2", "PBKDF2"});
  ASSERT_TRUE(r.ok()) << r.output();
  EXPECT_EQ(strip(r.out), plain_hex(k.data(), k.size()));
  // A password with HMAC-Streebog-512 (0x6622, 64 bytes), 2000 iterations.
  ASSERT_EQ(EvaluatePBKDF2TxtPassWord("pw-1", 2, salt, AZU_ALG_SECRET_512, k), 0u);
  ASSERT_EQ(k.size(), 64u);
  r = run({"openssl", "kdf", "-provider", "gostprov", "-provider", "default", "-keylen", "64", "-kdfopt",
           "digest:md_gost12_512", "-kdfopt", "hexpass:70000000770000002d00000031000000", "-kdfopt",
           "hexsalt:0102030405060708", "-kdfopt", "iter:2000", "PBKDF2"});
  ASSERT_TRUE(r.ok()) << r.output();
  EXPECT_EQ(strip(r.out), plain_hex(k.data(), k.size()));
  // A salt of 7 bytes is refused.
  EXPECT_EQ(EvaluatePBKDF2TxtPassWord("pw-1", 2, Bytes(7, 1), AZU_ALG_KUZNYECHIK, k), kErrInvalidParameter);
}

TEST(ContainerPassword, ProtectionSets) {
  KCAR_PROTECTION_PARAMS p;
  struct Case { void (*make)(KCAR_PROTECTION_PARAMS&); const char* oid; uint32_t len; bool cipher; } fixed[] = {
      {make_russian_pbkdf2_protection_params, "1.2.643.2.2.40.1.1.1", 16, true},
      {make_foreign_pbkdf2_protection_params, "1.2.643.2.2.40.1.1.2", 16, false},
      {make_gost_force_protection_params, "1.2.643.7.1.1.5.2", 16, true},
  };
  for (const auto& c : fixed) {
    c.make(p);
    EXPECT_EQ(azu::asn1::oid_to_text(*p.algorithm), c.oid);
    EXPECT_EQ(p.check_len, c.len);
    EXPECT_EQ(p.cipher_params != nullptr, c.cipher);
  }
  LPCRYPT_PARAMS kuz = crypt_params_default(CRYPT_PARAMS_KUZNYECHIK);
  LPCRYPT_PARAMS magma = crypt_params_default(CRYPT_PARAMS_MAGMA);
  LPCRYPT_PARAMS g89 = crypt_params_default(CRYPT_PARAMS_CIPHER_28147);
  LPCRYPT_PARAMS hash = crypt_params_default(CRYPT_PARAMS_STREEBOG_256);
  struct Row { ALG_ID alg; LPCRYPT_PARAMS key_set; LPCRYPT_PARAMS cont_set; const char* oid; uint32_t len; } rows[] = {
      {CALG_GR3410_12_256, nullptr, kuz, "1.2.643.7.1.1.5.2", 16},
      {CALG_GR3410_12_256, nullptr, magma, "1.2.643.7.1.1.5.1", 8},
      {CALG_GR3410_12_256, nullptr, g89, "1.2.643.2.2.22", 4},
      {AZU_ALG_MAGMA, magma, g89, "1.2.643.7.1.1.5.1", 8},  // a secret key's own set decides
      {CALG_ECDSA, nullptr, g89, "2.16.840.1.101.3.4.1.47", 4},
  };
  for (const auto& r : rows) {
    make_protection_params(r.alg, r.key_set, r.cont_set, hash, p);
    EXPECT_EQ(azu::asn1::oid_to_text(*p.algorithm), r.oid) << r.alg;
    EXPECT_EQ(p.check_len, r.len);
    EXPECT_EQ(p.hash_params, hash);
  }
  // Which set a key set takes.
  choose_protection_params(4, KCAR_PROTECTION_PASSWORD, true, false, CALG_GR3410_12_256, nullptr, g89, hash, p);
  EXPECT_EQ(*p.algorithm, oid::auth_password_pbkdf2_russian);
  choose_protection_params(4, KCAR_PROTECTION_PASSWORD, true, false, CALG_ECDSA, nullptr, g89, hash, p);
  EXPECT_EQ(*p.algorithm, oid::auth_password_pbkdf2_foreign);
  choose_protection_params(4, KCAR_PROTECTION_PASSWORD, true, true, CALG_GR3410_12_256, nullptr, g89, hash, p);
  EXPECT_EQ(*p.algorithm, oid::gost28147_mac);  // support flag 0
  choose_protection_params(2, KCAR_PROTECTION_PASSWORD, true, false, CALG_GR3410_12_256, nullptr, g89, hash, p);
  EXPECT_EQ(*p.algorithm, oid::gost28147_mac);
  choose_protection_params(2, KCAR_PROTECTION_OTHER, false, false, AZU_ALG_GOST_GENERIC_SECRET, nullptr, g89, hash, p);
  EXPECT_EQ(*p.algorithm, oid::auth_password_pbkdf2_russian);
}

TEST(ContainerPassword, RussianCheckValueMatchesOpenssl) {
  KCAR_PROTECTION_PARAMS p;
  make_russian_pbkdf2_protection_params(p);
  Bytes salt = hex("A1 A2 A3 A4 A5 A6 A7 A8");
  Bytes mac;
  ASSERT_EQ(get_passwd_universal_mac(true, salt, p, "pw-1", 2, mac), 0u);
  ASSERT_EQ(mac.size(), 16u);
  std::string ext = plain_hex(kCheckSaltExtension, 16);
  auto r = run({"openssl", "kdf", "-provider", "gostprov", "-provider", "default", "-keylen", "32", "-kdfopt",
                "digest:md_gost12_256", "-kdfopt", "hexpass:70000000770000002d00000031000000", "-kdfopt",
                "hexsalt:a1a2a3a4a5a6a7a8" + ext, "-kdfopt", "iter:2000", "PBKDF2"});
  ASSERT_TRUE(r.ok()) << r.output();
  azu::test::TempDir dir("kcont-check");
  std::ofstream(dir.file("z16"), std::ios::binary).write(std::string(16, '\0').data(), 16);
  auto m = run({"openssl", "mac", "-provider", "gostprov", "-provider", "default", "-macopt", "hexkey:" + strip(r.out),
                "-macopt", "size:16", "-in", dir.file("z16"), "kuznyechik-mac"});
  ASSERT_TRUE(m.ok()) << m.output();
  EXPECT_EQ(strip(m.out), plain_hex(mac.data(), mac.size()));

  // A 24-byte salt takes nothing of the extension; 25 bytes and 7 bytes fail.
  Bytes s24(24, 0x11), mac24;
  EXPECT_EQ(get_passwd_universal_mac(true, s24, p, "pw-1", 2, mac24), 0u);
  EXPECT_NE(get_passwd_universal_mac(true, Bytes(25, 0x11), p, "pw-1", 2, mac24), 0u);
  EXPECT_NE(get_passwd_universal_mac(true, Bytes(7, 0x11), p, "pw-1", 2, mac24), 0u);
  EXPECT_NE(get_passwd_universal_mac(true, salt, p, nullptr, 2, mac24), 0u);
}

TEST(ContainerPassword, CheckingTriesTheFormsInOrder) {
  KCAR_PROTECTION_PARAMS p;
  make_russian_pbkdf2_protection_params(p);
  Bytes salt = hex("01 02 03 04 05 06 07 08");
  struct Case { const char* text; uint32_t stored_form; uint32_t matched; } cases[] = {
      {"pw-1", 2, 2},           // ASCII: the first form tried
      {"\xD0\x96\xD1\x83", 32, 32},  // stored in form 32: five mismatches first
      {"\xD0\x96\xD1\x83", 1, 1},
  };
  for (const auto& c : cases) {
    Bytes stored;
    ASSERT_EQ(get_passwd_universal_mac(true, salt, p, c.text, c.stored_form, stored), 0u);
    std::string t = c.text;
    KCAR_SAVED_PASSWORD pw{t.data(), 0};
    EXPECT_EQ(check_passwd_universal_mac(true, p, salt, pw, stored), 0u);
    EXPECT_EQ(pw.text_form, c.matched);
  }
  Bytes stored;
  ASSERT_EQ(get_passwd_universal_mac(true, salt, p, "pw-1", 2, stored), 0u);
  std::string wrong = "wrong";
  KCAR_SAVED_PASSWORD pw{wrong.data(), 0};
  EXPECT_EQ(check_passwd_universal_mac(true, p, salt, pw, stored), kErrWrongPassword);
  EXPECT_EQ(pw.text_form, 0u);
}

TEST(ContainerPassword, GostAndForeignCheckValueLengths) {
  Bytes salt = hex("01 02 03 04 05 06 07 08");
  LPCRYPT_PARAMS hash = crypt_params_default(CRYPT_PARAMS_STREEBOG_256);
  struct Case { LPCRYPT_PARAMS set; size_t len; } cases[] = {
      {crypt_params_default(CRYPT_PARAMS_CIPHER_28147), 4},
      {crypt_params_default(CRYPT_PARAMS_MAGMA), 8},
      {crypt_params_default(CRYPT_PARAMS_KUZNYECHIK), 16},
  };
  for (const auto& c : cases) {
    KCAR_PROTECTION_PARAMS p;
    make_protection_params(CALG_GR3410_12_256, nullptr, c.set, hash, p);
    Bytes mac;
    ASSERT_EQ(get_passwd_universal_mac(true, salt, p, "pw-1", 2, mac), 0u);
    EXPECT_EQ(mac.size(), c.len);
    std::string t = "pw-1";
    KCAR_SAVED_PASSWORD pw{t.data(), 0};
    EXPECT_EQ(check_passwd_universal_mac(true, p, salt, pw, mac), 0u);
  }
  // A foreign key under a non-PBKDF2 set: 4 bytes over the raw text; salt and text required.
  KCAR_PROTECTION_PARAMS f;
  make_protection_params(CALG_ECDSA, nullptr, nullptr, nullptr, f);
  Bytes mac;
  ASSERT_EQ(get_passwd_universal_mac(false, salt, f, "pw-1", 2, mac), 0u);
  EXPECT_EQ(mac.size(), 4u);
  EXPECT_NE(get_passwd_cmac(salt, "", mac), 0u);
  EXPECT_NE(get_passwd_cmac({}, "pw-1", mac), 0u);
}

TEST(ContainerPassword, HeaderMacMatchesOpenssl) {
  Bytes data = hex("30 03 02 01 05");
  uint8_t mac[4];
  ASSERT_EQ(get_content_imito_1_2(crypt_params_default(CRYPT_PARAMS_CIPHER_28147), data, mac), 0u);
  azu::test::TempDir dir("kcont-hmac");
  std::ofstream(dir.file("d"), std::ios::binary).write(reinterpret_cast<const char*>(data.data()), 5);
  auto r = run({"openssl", "dgst", "-engine", "gost", "-mac", "gost-mac", "-macopt",
                "hexkey:" + plain_hex(kHeaderMacKey, 32), dir.file("d")});
  ASSERT_TRUE(r.ok()) << r.output();
  EXPECT_NE(r.out.find(plain_hex(mac, 4)), std::string::npos) << r.out;
  EXPECT_EQ(get_content_imito_1_2(nullptr, {}, mac), kErrInvalidParameter);
}

}  // namespace
