#include "azu/crypto/aes.h"
#include "azu/status.h"
#include "sym_test_util.h"

using namespace azu::crypto;
using namespace symtest;
using azu::SecureBytes;

namespace {
const Bytes kKey = hex("603deb1015ca71be2b73aef0857d77811f352c073b6108d72d9810a30914dff4");
const Bytes kPlain = hex("6bc1bee22e409f96e93d7e117393172aae2d8a571e03ac9c9eb76fac45af8e51"
                         "30c81c46a35ce411e5fbc1191a0a52eff69f2445df4f9b17ad2b417be66c3710");
}  // namespace

// SP 800-38A F.2.5 and SP 800-38B D.3.
TEST(Aes256, CbcAndCmacVectors) {
  Bytes iv = hex("000102030405060708090a0b0c0d0e0f"), ct;
  ASSERT_EQ(aes256_cbc_encrypt(kKey, iv, kPlain, ct, false), 0u);
  EXPECT_EQ(to_hex(ct),
            "f58c4c04d6e5f1ba779eabfb5f7bfbd69cfc4e967edb808d679f777bc6702c7d39f23369a9d9bacfa530e26304231461"
            "b2eb05e2c39be9fcda6c19078c6a9d1b");
  struct Case { size_t len; const char* mac; } cases[] = {
      {0, "028962f61b7bf89efc6b551f4667d983"}, {16, "28a7023f452e8f82bd4bf28d8c37c35c"},
      {40, "aaf3d8f1de5640c232f5b169b9c911e6"}, {64, "e1992190549f6ed5696a2c056c315410"}};
  for (const auto& c : cases) {
    Bytes mac(16);
    ASSERT_EQ(aes256_cmac(kKey, ByteView(kPlain).subspan(0, c.len), MutableBytes(mac)), 0u);
    EXPECT_EQ(to_hex(mac), c.mac) << c.len;
  }
}

TEST(Aes256, CbcPaddingRoundTripAndBadPadding) {
  Bytes iv(16, 7);
  for (size_t len : {0, 1, 15, 16, 17, 65}) {
    Bytes pt(len, 0x3c), ct;
    ASSERT_EQ(aes256_cbc_encrypt(kKey, iv, pt, ct), 0u);
    EXPECT_EQ(ct.size(), (len / 16 + 1) * 16);
    SecureBytes back;
    ASSERT_EQ(aes256_cbc_decrypt(kKey, iv, ct, back), 0u);
    EXPECT_EQ(Bytes(back.begin(), back.end()), pt);
  }
  Bytes ct;
  ASSERT_EQ(aes256_cbc_encrypt(kKey, iv, Bytes(5, 1), ct), 0u);
  Bytes other = kKey;
  other[3] ^= 1;
  SecureBytes back;
  // A wrong key almost always breaks the padding; this key and data do.
  EXPECT_EQ(aes256_cbc_decrypt(other, iv, ct, back), AZU_NTE_BAD_DATA);
  EXPECT_EQ(aes256_cbc_decrypt(kKey, iv, Bytes(15), back), AZU_NTE_BAD_LEN);
}

// SP 800-38D (GCM test cases 15 and 16, AES-256); a wrong tag is refused.
TEST(Aes256, GcmVectorsAndWrongTag) {
  Bytes key = hex("feffe9928665731c6d6a8f9467308308feffe9928665731c6d6a8f9467308308");
  Bytes nonce = hex("cafebabefacedbaddecaf888");
  Bytes p = hex("d9313225f88406e5a55909c5aff5269a86a7a9531534f7da2e4c303d8a318a721c3c0c95956809532fcf0e2449a6b525"
                "b16aedf5aa0de657ba637b391aafd255");
  Bytes aad = hex("feedfacedeadbeeffeedfacedeadbeefabaddad2");
  struct Case { Bytes pt, aad; const char* ct; const char* tag; } cases[] = {
      {p, {},
       "522dc1f099567d07f47f37a32a84427d643a8cdcbfe5c0c97598a2bd2555d1aa8cb08e48590dbb3da7b08b1056828838"
       "c5f61e6393ba7a0abcc9f662898015ad", "b094dac5d93471bdec1a502270e3cc6c"},
      {Bytes(p.begin(), p.begin() + 60), aad,
       "522dc1f099567d07f47f37a32a84427d643a8cdcbfe5c0c97598a2bd2555d1aa8cb08e48590dbb3da7b08b1056828838"
       "c5f61e6393ba7a0abcc9f662", "76fc6ece0f4e1768cddf8853bb2d551b"},
  };
  for (const auto& c : cases) {
    Bytes ct, tag(16);
    ASSERT_EQ(aes256_gcm_encrypt(key, nonce, c.aad, c.pt, ct, MutableBytes(tag)), 0u);
    EXPECT_EQ(to_hex(ct), c.ct);
    EXPECT_EQ(to_hex(tag), c.tag);
    SecureBytes back;
    ASSERT_EQ(aes256_gcm_decrypt(key, nonce, c.aad, ct, tag, back), 0u);
    EXPECT_EQ(Bytes(back.begin(), back.end()), c.pt);
    tag[15] ^= 1;
    EXPECT_EQ(aes256_gcm_decrypt(key, nonce, c.aad, ct, tag, back), AZU_NTE_BAD_DATA);
    EXPECT_TRUE(back.empty());
  }
  Bytes ct, tag(16);
  EXPECT_EQ(aes256_gcm_encrypt(key, Bytes(16), {}, p, ct, MutableBytes(tag)), 87u);
}

// RFC 3394 §4.6 and RFC 5649 §6; a wrong KEK or altered data is refused.
TEST(Aes256, KeyWrapVectorsAndWrongKek) {
  Bytes kek = hex("000102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f");
  Bytes key = hex("00112233445566778899aabbccddeeff000102030405060708090a0b0c0d0e0f");
  Bytes w;
  ASSERT_EQ(aes_key_wrap(kek, key, w), 0u);
  EXPECT_EQ(to_hex(w), "28c9f404c4b810f4cbccb35cfb87f8263f5786e2d80ed326cbc7f0e71a99f43bfb988b9b7a02dd21");
  SecureBytes back;
  ASSERT_EQ(aes_key_unwrap(kek, w, back), 0u);
  EXPECT_EQ(Bytes(back.begin(), back.end()), key);
  Bytes bad_kek = kek;
  bad_kek[0] ^= 1;
  EXPECT_EQ(aes_key_unwrap(bad_kek, w, back), AZU_NTE_BAD_DATA);
  w[20] ^= 1;
  EXPECT_EQ(aes_key_unwrap(kek, w, back), AZU_NTE_BAD_DATA);

  Bytes kek192 = hex("5840df6e29b02af1ab493b705bf16ea1ae8338f4dcc176a8");
  struct Case { const char* key; const char* wrapped; } cases[] = {
      {"c37b7e6492584340bed12207808941155068f738", "138bdeaa9b8fa7fc61f97742e72248ee5ae6ae5360d1ae6a5f54f373fa543b6a"},
      {"466f7250617369", "afbeb0f07dfbf5419200f2ccb50bb24f"},
  };
  for (const auto& c : cases) {
    Bytes out;
    ASSERT_EQ(aes_key_wrap(kek192, hex(c.key), out, true), 0u);
    EXPECT_EQ(to_hex(out), c.wrapped);
    ASSERT_EQ(aes_key_unwrap(kek192, out, back, true), 0u);
    EXPECT_EQ(to_hex(Bytes(back.begin(), back.end())), c.key);
    out[3] ^= 0x10;
    EXPECT_EQ(aes_key_unwrap(kek192, out, back, true), AZU_NTE_BAD_DATA);
  }
  Bytes out;
  EXPECT_EQ(aes_key_wrap(kek, Bytes(12), out), 87u);
}
