// The token library's crypto functions against values computed outside the library: Python's
// hashlib and the cryptography package for the compositions (padding, retail MAC, bit packing),
// the openssl CLI's PKCS12KDF for the derivations, OpenSSL's own curves for the NIST parameters.
#include "libapdu/crypto.h"

#include <gtest/gtest.h>
#include <openssl/bn.h>
#include <openssl/ec.h>
#include <openssl/obj_mac.h>

#include <string>

#include "libapdu/exception.h"
#include "test_support.h"

using namespace libapdu;

namespace {

Bytes hex(const std::string& t) {
  auto v = azu::test::from_hex(t);
  return Bytes(v.begin(), v.end());
}
std::string to_hex(const Bytes& b) { return azu::test::to_hex(b.data(), b.size()); }
std::string to_hex(const uint8_t* p, size_t n) { return azu::test::to_hex(p, n); }
Bytes text(const std::string& s) { return Bytes(s.begin(), s.end()); }

// The three 8-byte parts K1, K2 and K3 all differ, so a function that mixes them up produces
// another result.
const Bytes kKey24 = hex("0102030405060708090a0b0c0d0e0f101112131415161718");
const Bytes kKey16 = hex("1112131415161718191a1b1c1d1e1f20");
const Bytes kMessage = text("The quick brown fox jumps");  // 25 bytes: a partial last block
const std::string kPin = "1234567890";
const Bytes kSalt = hex("0102030405060708090a0b0c0d0e0f1011121314");

const uint8_t* pin() { return reinterpret_cast<const uint8_t*>(kPin.data()); }

}  // namespace

// The three MAC functions get the same key and message and must give three different values, so
// one standing in for another would be noticed. crypto_sm_mac_pro is tried with both key lengths.
TEST(TokenCrypto, SecureMessagingMacsAndCipher) {
  Bytes mac;
  ASSERT_TRUE(crypto_sm_mac(kKey24, kMessage, mac));
  EXPECT_EQ(to_hex(mac), "05fd1e55013cbe4c");
  ASSERT_TRUE(crypto_sm_mac_vuraro(kKey24, kMessage, mac));
  EXPECT_EQ(to_hex(mac), "3d228ba883f236e2");
  ASSERT_TRUE(crypto_sm_mac_pro(kKey24, kMessage, mac));
  EXPECT_EQ(to_hex(mac), "71f26024210a8719");
  ASSERT_TRUE(crypto_sm_mac_pro(kKey16, kMessage, mac));
  EXPECT_EQ(to_hex(mac), "9b8a70ef3138946e");

  uint8_t out[8] = {};
  ASSERT_TRUE(crypto_etoken_des3_mac(kMessage.data(), int(kMessage.size()), kKey24.data(), 24, out, 8));
  EXPECT_EQ(to_hex(out, 8), "34ea79540e0d4d44");

  Bytes enc, iv = hex("0102030405060708");
  ASSERT_TRUE(crypto_sm_enc(kKey16, kMessage, enc, iv));
  // The 25 message bytes are padded to the next multiple of 8, which makes 32 bytes, or 64 hex
  // digits. Decryption must strip exactly those seven bytes again.
  EXPECT_EQ(to_hex(enc), "de5406008c2dc3f71cce8bd92c8df4fdc267747293ab445154e287097e52489e");
  Bytes back;
  ASSERT_TRUE(crypto_sm_dec(kKey16, enc, back, iv));
  EXPECT_EQ(back, kMessage);
}

TEST(TokenCrypto, EmptyDataAndBlockEdges) {
  Bytes mac, block;
  // The full MAC of nothing is the encryption of the padding block alone.
  ASSERT_TRUE(crypto_sm_mac(kKey24, {}, mac));
  // The padding block is 80 followed by seven zeros, which is what an empty message becomes before
  // encryption.
  uint8_t pad[8] = {0x80}, enc[8];
  ASSERT_TRUE(crypto_etoken_des3_enc(pad, 8, kKey24.data(), 24, enc, 8));
  EXPECT_EQ(to_hex(mac), to_hex(enc, 8));
  // The method 1 retail MAC of nothing takes the zero block through D(K2), E(K3).
  ASSERT_TRUE(crypto_sm_mac_pro(kKey24, {}, mac));
  EXPECT_EQ(mac.size(), 8u);
  // Starts with a nonzero byte, so the all-zero result proves that the function wrote its output
  // and did not just return true.
  uint8_t zero_mac[8] = {1};
  ASSERT_TRUE(crypto_etoken_des3_mac(nullptr, 0, kKey24.data(), 24, zero_mac, 8));
  EXPECT_EQ(to_hex(zero_mac, 8), "0000000000000000");

  for (size_t len : {0, 7, 8, 9, 16}) {
    Bytes data(len, 0x5A), c, p;
    ASSERT_TRUE(crypto_sm_enc(kKey24, data, c, {}));
    // Padding always adds at least one byte, so whole blocks grow by a full one: 7 bytes give 8, 8
    // give 16 and 16 give 24.
    EXPECT_EQ(c.size(), 8 * (len / 8 + 1)) << len;
    ASSERT_TRUE(crypto_sm_dec(kKey24, c, p, {})) << len;
    EXPECT_EQ(p, data);
  }
  // A 16-byte key is the 24-byte key K1 K2 K1.
  Bytes k24 = kKey16;
  // Appending the first 8 bytes again builds the long form by hand; both forms must then lead to
  // the same MAC.
  k24.insert(k24.end(), kKey16.begin(), kKey16.begin() + 8);
  Bytes m16, m24;
  ASSERT_TRUE(crypto_sm_mac(kKey16, kMessage, m16));
  ASSERT_TRUE(crypto_sm_mac(k24, kMessage, m24));
  EXPECT_EQ(m16, m24);
}

TEST(TokenCrypto, RefusedInputsProduceNothing) {
  // The old content shows how failures treat the output: refused encryption and MAC calls leave it
  // alone, while failed decryption empties it.
  Bytes out = text("stale"), iv7(7);
  EXPECT_FALSE(crypto_sm_enc(Bytes(12), kMessage, out, {}));
  EXPECT_FALSE(crypto_sm_enc(kKey16, kMessage, out, iv7));
  EXPECT_FALSE(crypto_sm_mac(Bytes(8), kMessage, out));
  EXPECT_EQ(out, text("stale"));
  // Decryption: not whole blocks, or no 80 in the last block: false and nothing left.
  Bytes c;
  ASSERT_TRUE(crypto_sm_enc(kKey16, kMessage, c, {}));
  // Dropping one byte leaves 31 of 32, which is no multiple of the block size.
  EXPECT_FALSE(crypto_sm_dec(kKey16, Bytes(c.begin(), c.end() - 1), out, {}));
  EXPECT_TRUE(out.empty());
  // The encryption of a zero block decrypts to zeros alone: no 80 to find.
  uint8_t zblock[8] = {}, e1[8];
  // This function adds no padding, so eight zero bytes become one block that is well formed in
  // length but has no padding mark inside.
  ASSERT_TRUE(crypto_etoken_des3cbc_enc(zblock, 8, kKey16.data(), 16, e1, 8));
  EXPECT_FALSE(crypto_sm_dec(kKey16, Bytes(e1, e1 + 8), out, {}));
  EXPECT_TRUE(out.empty());

  uint8_t o[24];
  // The fill pattern is checked after all the calls below: any of them that wrote before refusing
  // would change it.
  std::fill(std::begin(o), std::end(o), 0xEE);
  // Each call breaks one rule: output of 23 instead of 24, salt of 19 instead of 20, a negative
  // length, a 16-byte key where 24 is needed, a 24-byte key where 16 is needed, zero rounds, and
  // output of 15 instead of 16.
  EXPECT_FALSE(crypto_etoken_md5_24(pin(), int(kPin.size()), nullptr, 0, o, 23));
  EXPECT_FALSE(crypto_etoken_pro_sha1(1, pin(), int(kPin.size()), kSalt.data(), 19, o, 24));
  EXPECT_FALSE(crypto_etoken_des3_mac(kMessage.data(), -1, kKey24.data(), 24, o, 8));
  EXPECT_FALSE(crypto_etoken_des3_enc(zblock, 8, kKey16.data(), 16, o, 8));
  EXPECT_FALSE(crypto_etoken_des3cbc_enc(zblock, 8, kKey24.data(), 24, o, 8));
  EXPECT_FALSE(crypto_etoken_md5_iterated(pin(), 4, o, 16, 0));
  EXPECT_FALSE(crypto_etoken_md5_iterated(pin(), 4, o, 15, 1));
  for (uint8_t b : o) EXPECT_EQ(b, 0xEE);
}

TEST(TokenCrypto, PinTransforms) {
  uint8_t key[24];
  ASSERT_TRUE(crypto_etoken_md5_24(pin(), int(kPin.size()), nullptr, 0, key, 24));
  EXPECT_EQ(to_hex(key, 24), "1d6a4f7a652e18203e3d3b0c70451022107f7420216e611b");
  // The top bit of every key byte is cleared, so each stays at or below 0x7F.
  for (uint8_t b : key) EXPECT_EQ(b & 0x80, 0);
  uint8_t other[24];
  const uint8_t junk[3] = {9, 9, 9};
  ASSERT_TRUE(crypto_etoken_md5_24(pin(), int(kPin.size()), junk, 3, other, 24));  // ignored arguments
  EXPECT_EQ(to_hex(other, 24), to_hex(key, 24));

  uint8_t d32[32];
  ASSERT_TRUE(crypto_etoken_md5_32(pin(), int(kPin.size()), nullptr, 0, d32, 32));
  EXPECT_EQ(to_hex(d32, 32), "e807f1fcf82d132f9bb018ca6738a19f754d1717fdfe33352b9ff334a5b94a9f");
  uint8_t once[16];
  ASSERT_TRUE(crypto_etoken_md5_iterated(pin(), int(kPin.size()), once, 16, 1));
  // The 32-byte digest is made of two halves: the first equals one MD5 round over the PIN and the
  // second equals two rounds.
  EXPECT_EQ(to_hex(once, 16), to_hex(d32, 16));
  ASSERT_TRUE(crypto_etoken_md5_iterated(pin(), int(kPin.size()), once, 16, 2));
  EXPECT_EQ(to_hex(once, 16), to_hex(d32 + 16, 16));

  struct Case { uint32_t id; const char* key; } cases[] = {
      {1, "0c58c6dedd7e38f0e4c4d5b46a5a5d5f28cab79108b5a9cf"},
      {0x102, "cb640d399acdb5814ba7110b464651300ac3974fa74786e6"},  // only the low byte counts
      {3, "d16fb2967cd423a710f4bde10f471a0817e9014f56e289fd"}};
  for (const auto& c : cases) {
    // Both derivations are held to the same expected key, so a change to either one alone breaks
    // the test. The id selects what is derived: the same PIN and salt give unrelated keys for 1, 2
    // and 3.
    uint8_t pro[24], java[24];
    ASSERT_TRUE(crypto_etoken_pro_sha1(c.id, pin(), int(kPin.size()), kSalt.data(), 20, pro, 24));
    ASSERT_TRUE(crypto_etoken_java_sha1(c.id, pin(), int(kPin.size()), kSalt.data(), 20, java, 24));
    EXPECT_EQ(to_hex(pro, 24), c.key) << c.id;
    EXPECT_EQ(to_hex(java, 24), c.key) << c.id;
  }
  // An empty PIN still derives, from the BMP terminator alone.
  ASSERT_TRUE(crypto_etoken_pro_sha1(1, nullptr, 0, kSalt.data(), 20, key, 24));
  EXPECT_EQ(to_hex(key, 24), "b4ea66eea9935b16e998b78ad78508d6b502b0052d01c06f");
}

TEST(TokenCrypto, ChallengeAnswersWriteNoMoreThanTheirOutput) {
  Bytes challenge = hex("a0a1a2a3a4a5a6a7a8a9aaabacadaeafb0b1b2b3b4b5b6b7");
  uint8_t out[24];
  ASSERT_TRUE(crypto_vuraro_response(pin(), int(kPin.size()), challenge.data(), 24, out, 24));
  EXPECT_EQ(to_hex(out, 24), "4360cac1b67e1b356e512bf6405ee0e5bc50b1a98e72d8f8");
  uint8_t o16[16];
  // A 16-byte challenge gives the first 16 bytes of the 24-byte answer, so a block's answer does
  // not depend on the blocks after it.
  ASSERT_TRUE(crypto_vuraro_response(pin(), int(kPin.size()), challenge.data(), 16, o16, 16));
  EXPECT_EQ(to_hex(o16, 16), to_hex(out, 16));

  // A short output or an empty PIN: nothing written, false.
  uint8_t guarded[24];
  std::fill(std::begin(guarded), std::end(guarded), 0xEE);
  // The output must hold the whole answer: 24 challenge bytes do not fit into 16, nor 16 into 8 in
  // the last call. The middle call has room enough and fails on the empty PIN alone.
  EXPECT_FALSE(crypto_vuraro_response(pin(), int(kPin.size()), challenge.data(), 24, guarded, 16));
  EXPECT_FALSE(crypto_vuraro_response(pin(), 0, challenge.data(), 16, guarded, 24));
  EXPECT_FALSE(crypto_external_authenticate(kKey24.data(), 24, challenge.data(), 16, guarded, 8));
  for (uint8_t b : guarded) EXPECT_EQ(b, 0xEE);

  uint8_t ea[8], one[8];
  // For a single block the answer is the plain triple DES encryption of the challenge, so the two
  // functions must agree.
  ASSERT_TRUE(crypto_external_authenticate(kKey24.data(), 24, challenge.data(), 8, ea, 8));
  ASSERT_TRUE(crypto_etoken_des3_enc(challenge.data(), 8, kKey24.data(), 24, one, 8));
  EXPECT_EQ(to_hex(ea, 8), to_hex(one, 8));
}

TEST(TokenCrypto, RandomFillsExactlyTheBuffer) {
  // One guard byte stands on each side of the 32 random ones, at index 0 and 33; a write outside
  // the range would almost surely change one.
  uint8_t buf[34] = {};
  EXPECT_TRUE(crypto_random(buf + 1, 32));
  EXPECT_EQ(buf[0], 0);
  EXPECT_EQ(buf[33], 0);
  // 32 random bytes are all zero with a chance of 1 in 2^256, so this fails in practice only if
  // nothing was written.
  EXPECT_NE(to_hex(buf + 1, 32), std::string(64, '0'));
  // A null buffer and a negative length count as nothing to do and report success.
  EXPECT_TRUE(crypto_random(nullptr, 8));
  EXPECT_TRUE(crypto_random(buf, -1));
}

TEST(TokenCrypto, NistParametersEqualOpenSslsCurves) {
  // Lengths are in bytes, rounded up: 521 bits need 66, because 65 bytes hold only 520.
  struct Case { size_t len; int nid; } cases[] = {
      {32, NID_X9_62_prime256v1}, {48, NID_secp384r1}, {66, NID_secp521r1}};
  for (const auto& c : cases) {
    Bytes a, b, p, g, h, n;
    crypto_get_ECC_key_data(c.len, a, b, p, g, h, n);
    EC_GROUP* grp = EC_GROUP_new_by_curve_name(c.nid);
    BIGNUM *bp = BN_new(), *ba = BN_new(), *bb = BN_new();
    ASSERT_EQ(EC_GROUP_get_curve(grp, bp, ba, bb, nullptr), 1);
    // Pads with zeros on the left to the full field length. A plain conversion would drop leading
    // zero bytes and the comparison of sizes would fail.
    auto padded = [&](const BIGNUM* x) {
      Bytes v(c.len);
      BN_bn2binpad(x, v.data(), int(v.size()));
      return v;
    };
    EXPECT_EQ(p, padded(bp)) << c.len;
    EXPECT_EQ(a, padded(ba)) << c.len;
    EXPECT_EQ(b, padded(bb)) << c.len;
    EXPECT_EQ(n, padded(EC_GROUP_get0_order(grp))) << c.len;
    // An uncompressed point is the byte 04 followed by both coordinates, so the 32-byte curve
    // needs 65 bytes.
    Bytes gen(2 * c.len + 1);
    EC_POINT_point2oct(grp, EC_GROUP_get0_generator(grp), POINT_CONVERSION_UNCOMPRESSED, gen.data(), gen.size(),
                       nullptr);
    EXPECT_EQ(g, gen) << c.len;
    EXPECT_EQ(to_hex(h), "01");
    // Only the numbers created here are freed. The order and the generator are borrowed from the
    // group and go away with it, so the group must outlive their use above.
    BN_free(bp);
    BN_free(ba);
    BN_free(bb);
    EC_GROUP_free(grp);
  }
  Bytes a = text("kept"), b, p, g, h, n;
  // No curve has a 40-byte field here, so the call changes none of its outputs: the filled one
  // keeps its text and the others stay empty.
  crypto_get_ECC_key_data(40, a, b, p, g, h, n);
  EXPECT_EQ(a, text("kept"));
  EXPECT_TRUE(b.empty() && p.empty() && g.empty() && h.empty() && n.empty());
}

TEST(TokenException, CarriesAllThirtyTwoBitsAndAReadableText) {
  try {
    // ExternalRaise must not return; if it did, FAIL would report it.
    ExternalRaise(0x6281);
    FAIL();
  } catch (const CAException& e) {
    EXPECT_EQ(e.code, 0x6281u);
    // The number is padded to eight hex digits, so a short status such as 0x6281 gets four leading
    // zeros.
    EXPECT_STREQ(e.what(), "token library status 0x00006281");
  }
  // This value needs more than 16 bits, so a code stored in a 16-bit field would come back as
  // 0x1305.
  CAException transport(0x252D1305);
  EXPECT_EQ(transport.code, 0x252D1305u);
  EXPECT_STREQ(transport.what(), "token library status 0x252D1305");
}
