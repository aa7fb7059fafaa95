#include <gtest/gtest.h>

#include <string>
#include <vector>

#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/rsa.h>
#include <openssl/sha.h>

#include "test_support.h"
#include "azu/crypto/eddsa.h"
#include "azu/crypto/rsa.h"
#include "azu/status.h"

using namespace azu::crypto;
using Bytes = std::vector<uint8_t>;

namespace {

Bytes hex(const std::string& h) { return azu::test::from_hex(h); }

struct Ed25519Vector {
  const char* seed;
  const char* pub;
  const char* msg;
  const char* sig;
};

// RFC 8032 7.1, tests 1 to 3.
const Ed25519Vector kRfc8032[] = {
    {"9d61b19deffd5a60ba844af492ec2cc44449c5697b326919703bac031cae7f60",
     "d75a980182b10ab7d54bfed3c964073a0ee172f3daa62325af021a68f707511a", "",
     "e5564300c360ac729086e2cc806e828a84877f1eb8e5d974d873e06522490155"
     "5fb8821590a33bacc61e39701cf9b46bd25bf5f0595bbe24655141438e7a100b"},
    {"4ccd089b28ff96da9db6c346ec114e0f5b8a319f35aba624da8cf6ed4fb8a6fb",
     "3d4017c3e843895a92b70aa74d1b7ebc9c982ccf2ec4968cc0cd55f12af4660c", "72",
     "92a009a9f0d4cab8720e820b5f642540a2b27b5416503f8fb3762223ebdb69da"
     "085ac1e43e15996e458f3613d0f11d8c387b2eaeb4302aeeb00d291612bb0c00"},
    {"c5aa8df43f9f837bedb7442f31dcb7b166d38535076f094b85ce3a2e0b4458f7",
     "fc51cd8e6218a1a38da47ed00230f0580816ed13ba3303ac5deb911548908025", "af82",
     "6291d657deec24024827e69c3abe01a30ce548a284743a445e3680d7db5ac3ac"
     "18ff9b538d16f290ae67f760984dc6594a7c15e9716ed28dc027beceea1ec40a"},
};

// The Montgomery u of an Edwards point given by its encoding: u = (1 + y) / (1 - y) mod 2^255 - 19.
Bytes montgomery_u_of(const Bytes& ed_pub) {
  Bytes be(ed_pub.rbegin(), ed_pub.rend());
  be[0] &= 0x7F;  // the sign bit of x
  BN_CTX* ctx = BN_CTX_new();
  BIGNUM *p = BN_new(), *y = BN_bin2bn(be.data(), 32, nullptr), *num = BN_new(), *den = BN_new(), *u = BN_new();
  BN_set_bit(p, 255);
  BN_sub_word(p, 19);
  BN_one(num);
  BN_mod_add(num, num, y, p, ctx);
  BN_one(den);
  BN_mod_sub(den, den, y, p, ctx);
  BN_mod_inverse(den, den, p, ctx);
  BN_mod_mul(u, num, den, p, ctx);
  Bytes out(32);
  BN_bn2lebinpad(u, out.data(), 32);
  BN_free(p), BN_free(y), BN_free(num), BN_free(den), BN_free(u);
  BN_CTX_free(ctx);
  return out;
}

}  // namespace

TEST(Ed25519, Rfc8032Vectors) {
  for (const auto& v : kRfc8032) {
    SCOPED_TRACE(v.pub);
    Bytes seed = hex(v.seed), pub = hex(v.pub), msg = hex(v.msg), sig = hex(v.sig);
    uint8_t got_pub[32], got_sig[64];
    ASSERT_EQ(EllipticEdDSAPublicKey(seed.data(), seed.size(), got_pub), AZU_OK);
    EXPECT_EQ(Bytes(got_pub, got_pub + 32), pub);
    ASSERT_EQ(EllipticSignEdDSA(seed.data(), seed.size(), msg.data(), msg.size(), got_sig), AZU_OK);
    EXPECT_EQ(Bytes(got_sig, got_sig + 64), sig);
    EXPECT_EQ(EllipticVerifyEdDSA(pub.data(), pub.size(), msg.data(), msg.size(), sig.data(), sig.size()), AZU_OK);

    // Tampering with the message, the signature (R and S halves) or the key fails.
    Bytes bad_msg = msg;
    bad_msg.push_back(0);
    EXPECT_EQ(EllipticVerifyEdDSA(pub.data(), 32, bad_msg.data(), bad_msg.size(), sig.data(), 64), AZU_NTE_BAD_SIGNATURE);
    for (size_t at : {size_t{0}, size_t{63}}) {
      Bytes bad = sig;
      bad[at] ^= 0x01;
      EXPECT_EQ(EllipticVerifyEdDSA(pub.data(), 32, msg.data(), msg.size(), bad.data(), 64), AZU_NTE_BAD_SIGNATURE);
    }
    Bytes bad_pub = pub;
    bad_pub[5] ^= 0x40;
    EXPECT_NE(EllipticVerifyEdDSA(bad_pub.data(), 32, msg.data(), msg.size(), sig.data(), 64), AZU_OK);
    EXPECT_EQ(EllipticVerifyEdDSA(pub.data(), 32, msg.data(), msg.size(), sig.data(), 63), AZU_ERROR_INVALID_PARAMETER);

    // Private parameters: the hash halves of the seed, the scalar clamped. The scalar times the base
    // point, seen through X25519 (same scalar, Montgomery u = 9), is the public key's u.
    EdDSAPrivateParams pp;
    ASSERT_EQ(EllipticEdDSAPrivateParams(seed.data(), seed.size(), pp), AZU_OK);
    uint8_t h[64];
    SHA512(seed.data(), seed.size(), h);
    EXPECT_EQ(Bytes(pp.prefix.begin(), pp.prefix.end()), Bytes(h + 32, h + 64));
    EXPECT_EQ(pp.scalar[0] & 7, 0);
    EXPECT_EQ(pp.scalar[31] & 0xC0, 0x40);
    EVP_PKEY* x = EVP_PKEY_new_raw_private_key(EVP_PKEY_X25519, nullptr, pp.scalar.data(), 32);
    ASSERT_NE(x, nullptr);
    uint8_t u[32];
    size_t ulen = 32;
    ASSERT_EQ(EVP_PKEY_get_raw_public_key(x, u, &ulen), 1);
    EVP_PKEY_free(x);
    EXPECT_EQ(Bytes(u, u + 32), montgomery_u_of(pub));
  }
  uint8_t out[32];
  EXPECT_EQ(EllipticEdDSAPublicKey(out, 31, out), AZU_ERROR_INVALID_PARAMETER);
}

// ---------------------------------------------------------------------------------------------

namespace {

struct OpenSslRsa {
  EVP_PKEY* pkey = nullptr;
  RsaPrivateKey key;
  OpenSslRsa() {
    pkey = EVP_RSA_gen(2048);
    const char* names[] = {OSSL_PKEY_PARAM_RSA_N, OSSL_PKEY_PARAM_RSA_E, OSSL_PKEY_PARAM_RSA_D,
                           OSSL_PKEY_PARAM_RSA_FACTOR1, OSSL_PKEY_PARAM_RSA_FACTOR2};
    std::vector<Bytes> v;
    for (const char* n : names) {
      BIGNUM* b = nullptr;
      EVP_PKEY_get_bn_param(pkey, n, &b);
      Bytes x(BN_num_bytes(b));
      BN_bn2bin(b, x.data());
      BN_free(b);
      v.push_back(x);
    }
    key.n = v[0], key.e = v[1];
    key.d.assign(v[2].begin(), v[2].end());  // d alone: no CRT numbers
  }
  ~OpenSslRsa() { EVP_PKEY_free(pkey); }
  Bytes sign(const EVP_MD* md, const Bytes& hash) const {
    EVP_PKEY_CTX* c = EVP_PKEY_CTX_new(pkey, nullptr);
    EVP_PKEY_sign_init(c);
    EVP_PKEY_CTX_set_rsa_padding(c, RSA_PKCS1_PADDING);
    EVP_PKEY_CTX_set_signature_md(c, md);
    size_t len = 256;
    Bytes sig(len);
    EVP_PKEY_sign(c, sig.data(), &len, hash.data(), hash.size());
    EVP_PKEY_CTX_free(c);
    sig.resize(len);
    return sig;
  }
  bool verify(const EVP_MD* md, const Bytes& hash, const Bytes& sig) const {
    EVP_PKEY_CTX* c = EVP_PKEY_CTX_new(pkey, nullptr);
    EVP_PKEY_verify_init(c);
    EVP_PKEY_CTX_set_rsa_padding(c, RSA_PKCS1_PADDING);
    EVP_PKEY_CTX_set_signature_md(c, md);
    bool ok = EVP_PKEY_verify(c, sig.data(), sig.size(), hash.data(), hash.size()) == 1;
    EVP_PKEY_CTX_free(c);
    return ok;
  }
};

const OpenSslRsa& rsa() {
  static OpenSslRsa r;
  return r;
}

}  // namespace

TEST(Rsa, Pkcs1v15SignaturesMatchOpenSslBothWays) {
  struct Case {
    uint32_t alg;
    const EVP_MD* md;
  };
  const Case cases[] = {{0x8004, EVP_sha1()}, {0x800C, EVP_sha256()}, {0x800D, EVP_sha384()}, {0x800E, EVP_sha512()}};
  const RsaPrivateKey& key = rsa().key;
  RsaPublicKey pub{key.n, key.e};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.alg);
    Bytes hash(EVP_MD_get_size(c.md));
    for (size_t i = 0; i < hash.size(); ++i) hash[i] = static_cast<uint8_t>(i * 13 + 1);
    Bytes peer = rsa().sign(c.md, hash);
    Bytes ours;
    ASSERT_EQ(RsaSignPkcs1v15(key, c.alg, hash.data(), hash.size(), ours), AZU_OK);
    EXPECT_EQ(ours, peer);  // deterministic encoding: equal to the byte
    EXPECT_TRUE(rsa().verify(c.md, hash, ours));
    EXPECT_EQ(RsaVerifyPkcs1v15(pub, c.alg, hash.data(), hash.size(), peer.data(), peer.size()), AZU_OK);

    Bytes bad = peer;
    bad[100] ^= 0x01;
    EXPECT_EQ(RsaVerifyPkcs1v15(pub, c.alg, hash.data(), hash.size(), bad.data(), bad.size()), AZU_NTE_BAD_SIGNATURE);
    Bytes other_hash = hash;
    other_hash.back() ^= 0x80;
    EXPECT_EQ(RsaVerifyPkcs1v15(pub, c.alg, other_hash.data(), other_hash.size(), peer.data(), peer.size()),
              AZU_NTE_BAD_SIGNATURE);
    EXPECT_EQ(RsaVerifyPkcs1v15(pub, c.alg, hash.data(), hash.size(), peer.data(), peer.size() - 1),
              AZU_NTE_BAD_SIGNATURE);
    EXPECT_EQ(RsaVerifyPkcs1v15(pub, c.alg, hash.data(), hash.size() - 1, peer.data(), peer.size()),
              AZU_ERROR_INVALID_PARAMETER);
  }
  // A signature of the modulus itself (not below n) is refused.
  Bytes hash(32, 7);
  EXPECT_EQ(RsaVerifyPkcs1v15(pub, 0x800C, hash.data(), 32, pub.n.data(), pub.n.size()), AZU_NTE_BAD_SIGNATURE);
}

TEST(Rsa, EmsaLayoutAndLimits) {
  Bytes hash(32, 0xAB), em;
  ASSERT_EQ(RsaEmsaPkcs1v15(0x800C, hash.data(), 32, 62, em), AZU_OK);  // 19 + 32 + 11
  EXPECT_EQ(em[0], 0x00);
  EXPECT_EQ(em[1], 0x01);
  for (size_t i = 2; i < 10; ++i) EXPECT_EQ(em[i], 0xFF);
  EXPECT_EQ(em[10], 0x00);
  EXPECT_EQ(Bytes(em.begin() + 11, em.begin() + 30), hex("3031300d060960864801650304020105000420"));
  EXPECT_EQ(Bytes(em.end() - 32, em.end()), hash);
  EXPECT_EQ(RsaEmsaPkcs1v15(0x800C, hash.data(), 32, 61, em), AZU_NTE_BAD_LEN);
  EXPECT_EQ(RsaEmsaPkcs1v15(0x8021, hash.data(), 32, 256, em), AZU_ERROR_INVALID_PARAMETER);
}

TEST(Rsa, GeneratedKeyAndRawOperations) {
  RsaPrivateKey key;
  ASSERT_EQ(RsaGenerateKey(1024, 0, key), AZU_OK);
  EXPECT_EQ(RsaModulusLength(key.n), 128u);
  EXPECT_EQ(key.e, (Bytes{0x01, 0x00, 0x01}));
  EXPECT_FALSE(key.p.empty());
  RsaPublicKey pub{key.n, key.e};
  Bytes in(128, 0x5A);
  in[0] = 0x01;
  azu::SecureBytes y;
  ASSERT_EQ(RsaPrivateRaw(key, in.data(), in.size(), y), AZU_OK);
  Bytes back;
  ASSERT_EQ(RsaPublicRaw(pub, y.data(), y.size(), back), AZU_OK);
  EXPECT_EQ(back, in);
  EXPECT_EQ(RsaPrivateRaw(key, key.n.data(), key.n.size(), y), AZU_ERROR_INVALID_PARAMETER);
  EXPECT_EQ(RsaPrivateRaw(key, in.data(), 127, y), AZU_ERROR_INVALID_PARAMETER);
  EXPECT_EQ(RsaGenerateKey(1000, 0, key), AZU_ERROR_INVALID_PARAMETER);
  EXPECT_EQ(RsaGenerateKey(1024, 4, key), AZU_ERROR_INVALID_PARAMETER);
}
