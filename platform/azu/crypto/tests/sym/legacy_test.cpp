#include "azu/crypto/legacy.h"
#include "azu/status.h"
#include "sym_test_util.h"

using namespace azu::crypto;
using namespace symtest;
using azu::SecureBytes;

namespace {

Bytes ecb(bool enc, const Bytes& key, const Bytes& in) {
  Bytes out(in.size());
  EXPECT_EQ(des3_ecb(enc, key, in, out), 0u);
  return out;
}

Bytes cbc(bool enc, const Bytes& key, const Bytes& iv, const Bytes& in) {
  Bytes out(in.size());
  EXPECT_EQ(des3_cbc(enc, key, iv, in, out), 0u);
  return out;
}

// The same operation through libgcrypt, the independent oracle.
Bytes gcrypt_3des(int mode, const Bytes& key24, const Bytes& iv, const Bytes& in) {
  init_gcrypt();
  gcry_cipher_hd_t h;
  EXPECT_EQ(gcry_cipher_open(&h, GCRY_CIPHER_3DES, mode, 0), 0u);
  EXPECT_EQ(gcry_cipher_setkey(h, key24.data(), key24.size()), 0u);
  if (!iv.empty()) {
    EXPECT_EQ(gcry_cipher_setiv(h, iv.data(), iv.size()), 0u);
  }
  Bytes out(in.size());
  EXPECT_EQ(gcry_cipher_encrypt(h, out.data(), out.size(), in.data(), in.size()), 0u);
  gcry_cipher_close(h);
  return out;
}

}  // namespace

// FIPS 81 appendix B (ECB) and C (CBC), single DES as K|K|K and as a 24-byte key of three equal
// parts.
TEST(LegacyDes, Fips81Vectors) {
  Bytes k = hex("0123456789abcdef");
  EXPECT_EQ(to_hex(ecb(true, k, str("Now is t"))), "3fa40e8a984d4815");
  Bytes kkk = hex("0123456789abcdef0123456789abcdef0123456789abcdef");
  Bytes iv = hex("1234567890abcdef");
  Bytes ct = cbc(true, kkk, iv, str("Now is the time for all "));
  EXPECT_EQ(to_hex(ct), "e5c7cdde872bf27c43e934008c389c0f683788499a7c05f6");
  EXPECT_EQ(cbc(false, k, iv, ct), str("Now is the time for all "));
}

TEST(LegacyDes, TripleDesAgreesWithTheOracleAndTwoKeyFormIsK1K2K1) {
  std::mt19937 rng(5);
  for (size_t blocks : {1, 2, 7}) {
    Bytes k16 = random_bytes(rng, 16), k24 = random_bytes(rng, 24), iv = random_bytes(rng, 8);
    Bytes data = random_bytes(rng, blocks * 8);
    Bytes k16as24 = k16;
    k16as24.insert(k16as24.end(), k16.begin(), k16.begin() + 8);
    EXPECT_EQ(ecb(true, k24, data), gcrypt_3des(GCRY_CIPHER_MODE_ECB, k24, {}, data));
    EXPECT_EQ(cbc(true, k24, iv, data), gcrypt_3des(GCRY_CIPHER_MODE_CBC, k24, iv, data));
    EXPECT_EQ(ecb(true, k16, data), ecb(true, k16as24, data));
    EXPECT_EQ(ecb(false, k24, ecb(true, k24, data)), data);
    EXPECT_EQ(cbc(false, k16, iv, cbc(true, k16, iv, data)), data);
  }
}

TEST(LegacyDes, BadArgumentsAreRefused) {
  Bytes out(16);
  EXPECT_EQ(des3_ecb(true, Bytes(12), Bytes(8), out), AZU_ERROR_INVALID_PARAMETER);
  EXPECT_EQ(des3_ecb(true, Bytes(16), Bytes(9), out), AZU_NTE_BAD_LEN);
  EXPECT_EQ(des3_ecb(true, Bytes(16), Bytes(24), out), AZU_ERROR_MORE_DATA);
  EXPECT_EQ(des3_cbc(true, Bytes(16), Bytes(7), Bytes(8), out), AZU_ERROR_INVALID_PARAMETER);
  EXPECT_EQ(des3_ecb(true, Bytes(24), Bytes(), out), 0u);
}

// RFC 1321 appendix A.5.
TEST(LegacyMd5, Rfc1321Suite) {
  struct Case { const char* in; const char* md; } cases[] = {
      {"", "d41d8cd98f00b204e9800998ecf8427e"},
      {"a", "0cc175b9c0f1b6a831c399e269772661"},
      {"abc", "900150983cd24fb0d6963f7d28e17f72"},
      {"message digest", "f96b697d7cb7938d525a2f31aaf161d0"},
      {"abcdefghijklmnopqrstuvwxyz", "c3fcd3d76192e4007dfb496cca67e13b"},
      {"ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789", "d174ab98d277d9f5a5611c2c9f419d9f"},
      {"12345678901234567890123456789012345678901234567890123456789012345678901234567890",
       "57edf4a22be3c955ac49da2e2107b67a"}};
  for (const auto& c : cases) {
    Bytes out(16);
    ASSERT_EQ(md5(str(c.in), out), 0u);
    EXPECT_EQ(to_hex(out), c.md) << c.in;
  }
  Bytes short_out(15);
  EXPECT_EQ(md5(str("a"), short_out), AZU_ERROR_MORE_DATA);
}

// The published PKCS #12 derivation vectors ("smeg" and "queeg", BMP with terminator).
TEST(LegacyPkcs12Kdf, PublishedVectors) {
  struct Case { const char* pass; const char* salt; uint8_t id; uint32_t iter; const char* out; } cases[] = {
      {"0073006d006500670000", "0a58cf64530d823f", 1, 1, "8aaae6297b6cb04642ab5b077851284eb7128f1a2a7fbca3"},
      {"0073006d006500670000", "0a58cf64530d823f", 2, 1, "79993dfe048d3b76"},
      {"0073006d006500670000", "3d83c0e4546ac140", 3, 1, "8d967d88f6caa9d714800ab3d48051d63f73a312"},
      {"007100750065006500670000", "05dec959acff72f7", 1, 1000, "ed2034e36328830ff09df1e1a07dd357185dac0d4f9eb3d4"},
      {"007100750065006500670000", "05dec959acff72f7", 2, 1000, "11dedad7758d4860"}};
  for (const auto& c : cases) {
    Bytes out(std::string(c.out).size() / 2);
    ASSERT_EQ(pkcs12_kdf_sha1(hex(c.pass), hex(c.salt), c.id, c.iter, out), 0u);
    EXPECT_EQ(to_hex(out), c.out) << c.pass << " id " << int(c.id);
  }
  Bytes out(24);
  EXPECT_EQ(pkcs12_kdf_sha1(hex("0000"), Bytes(20), 1, 0, out), AZU_ERROR_INVALID_PARAMETER);
  MutableBytes none;
  EXPECT_EQ(pkcs12_kdf_sha1(hex("0000"), Bytes(20), 1, 1, none), AZU_ERROR_INVALID_PARAMETER);
}

// Values computed with Python's pow(), independent of OpenSSL.
TEST(LegacyModExp, MatchesAnIndependentComputation) {
  SecureBytes r;
  ASSERT_EQ(mod_exp_ct(hex("04"), hex("0d"), hex("01f1"), r), 0u);
  EXPECT_EQ(to_hex(r), "01bd");  // 4^13 mod 497 = 445, at the modulus's length
  Bytes p = hex(
      "d0b8599c39263059f28c105d1fb17c2390c192cfd3ac94af0f21ddb66cad4a268d116ece1738f7d93d9c172411e20b8f6b0d549b"
      "6f03675a1600a35a099950d836f675cc81e74ef5e8e25d940ed904759531985d5d9dc9f81818e811892f902bd23f0824128b2f33"
      "0c5c7fd0a6a3a4506513270e269e0d37f2a74de452e6b439");
  // The base is longer than the modulus: it is reduced first.
  Bytes b = hex(
      "0101b64ce4228c38fb2918f135d25f557203301850c5a38fd547923a736994e3bf911a61dbe22e44158bae97ba94d0eda82f8f6d0"
      "5584ef8aa38922766581e27a1c08a6a63ec24ede6a46b4cb2424a23d5962217beaddbc496cb8e81973e0becd7b03898d190f9ebd"
      "acc0cb1e29c658cda1495e60af593bd04cf0fd630f1f29d0da9953f48f1a09f76b5");
  ASSERT_EQ(mod_exp_ct(b, hex("7f15052434b9b5df9e7769b10f4205b4907a70c3"), p, r), 0u);
  EXPECT_EQ(to_hex(r),
            "af64e2c0d96eae7a6dac0796ce5b3d9b82b17b7e5230dd09ced370b37e0a0c536ff6bf6176b0534bc308fbd0e94449d6f4"
            "447f79fffb1ee28997da36bd02751d55186be2037edd167f2f5f7279d542a5c169ec6cee90c6175fcf0818d99e531cd1bc66"
            "92528680a34bcaa6f259ccbac2e66ddd714341df20defe6f5a3bf630ae");
  EXPECT_EQ(mod_exp_ct(hex("02"), hex("03"), hex("10"), r), AZU_ERROR_INVALID_PARAMETER);  // even modulus
  EXPECT_TRUE(r.empty());
  EXPECT_EQ(mod_exp_ct(hex("02"), hex("03"), hex("01"), r), AZU_ERROR_INVALID_PARAMETER);
}
