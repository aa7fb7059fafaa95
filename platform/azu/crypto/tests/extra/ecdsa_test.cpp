#include "azu/crypto/ecdsa.h"

#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include <openssl/bn.h>
#include <openssl/ec.h>
#include <openssl/ecdsa.h>
#include <openssl/obj_mac.h>
#include <openssl/rand.h>

#include "azu/crypto/oids.h"
#include "azu/crypto/random.h"
#include "azu/status.h"

// EC_KEY and ECDSA_do_* are deprecated in OpenSSL 3 but are the plain oracle for raw signatures.
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"

using Bytes = std::vector<uint8_t>;

namespace {

struct Curve {
  const ASN1OBJID* oid;
  int nid;
  size_t hash_len;
};

const Curve kCurves[] = {{&prime192v1, NID_X9_62_prime192v1, 24},
                         {&secp224r1, NID_secp224r1, 28},
                         {&prime256v1, NID_X9_62_prime256v1, 32},
                         {&secp384r1, NID_secp384r1, 48}};

Bytes reversed(const uint8_t* p, size_t n) { return Bytes(std::reverse_iterator<const uint8_t*>(p + n), std::reverse_iterator<const uint8_t*>(p)); }

// The public key of kit material as an OpenSSL EC_KEY of the named curve.
EC_KEY* oracle_key(int nid, const KEY_MATERIAL* key, size_t len) {
  const uint8_t* xy = nullptr;
  size_t n = 0;
  if (KeyMaterialPublicBytes(KeyMaterialGetPublic(key), &xy, &n) != AZU_OK || n != 2 * len) return nullptr;
  EC_KEY* ec = EC_KEY_new_by_curve_name(nid);
  BIGNUM* x = BN_lebin2bn(xy, static_cast<int>(len), nullptr);
  BIGNUM* y = BN_lebin2bn(xy + len, static_cast<int>(len), nullptr);
  if (EC_KEY_set_public_key_affine_coordinates(ec, x, y) != 1) {
    EC_KEY_free(ec);
    ec = nullptr;
  }
  BN_free(x);
  BN_free(y);
  return ec;
}

ELLIPTIC_POINT* kit_point(LPCRYPT_PARAMS params, const KEY_MATERIAL* key) {
  const uint8_t* xy = nullptr;
  size_t n = 0;
  KeyMaterialPublicBytes(KeyMaterialGetPublic(key), &xy, &n);
  ELLIPTIC_POINT* p = nullptr;
  CreateEllipticPoint_32(params, xy, n / 2, xy + n / 2, n / 2, &p);
  return p;
}

}  // namespace

// Ours signs, OpenSSL's ECDSA_do_verify accepts; OpenSSL's ECDSA_do_sign verifies in ours.
TEST(Ecdsa, SignaturesCheckedByEcdsaDoVerifyOnEveryCurve) {
  for (const Curve& c : kCurves) {
    LPCRYPT_PARAMS params = crypt_params_curve_by_oid(c.oid);
    ASSERT_NE(params, nullptr);
    SCOPED_TRACE(params->oid_text);
    const size_t len = params->curve->coord_len;
    KEY_MATERIAL* key = nullptr;
    ASSERT_EQ(GenerateEllipticKeyMaterial(params, CALG_ECDSA, &key), AZU_OK);
    EC_KEY* ec = oracle_key(c.nid, key, len);
    ASSERT_NE(ec, nullptr);
    ELLIPTIC_POINT* Q = kit_point(params, key);
    ASSERT_NE(Q, nullptr);

    std::vector<uint8_t> qle(len);
    const Q32* q32 = getQ32ByCRYPT_PARAMS(params);
    for (size_t i = 0; i < len; ++i) qle[i] = static_cast<uint8_t>(q32->words[i / 4] >> (8 * (i % 4)));

    // Hashes of the curve's length, a shorter one and a longer one (cut to the bits of q).
    for (size_t hl : {c.hash_len, size_t{20}, size_t{64}}) {
      SCOPED_TRACE(hl);
      Bytes hash(hl);
      RAND_bytes(hash.data(), static_cast<int>(hl));
      uint32_t words[ELLIPTIC_HASH_WORDS];
      EllipticHashToWords(hash.data(), hash.size(), words);
      Bytes k(len), s(len), r(len);
      ASSERT_EQ(azu::crypto::CreateUserKeyData(nullptr, qle.data(), len, k.data()), AZU_OK);
      ASSERT_EQ(EllipticSignECDSA(params, words, hl, key, k.data(), k.size(), s.data(), r.data()), AZU_OK);

      ECDSA_SIG* sig = ECDSA_SIG_new();
      ECDSA_SIG_set0(sig, BN_bin2bn(r.data(), static_cast<int>(len), nullptr), BN_bin2bn(s.data(), static_cast<int>(len), nullptr));
      EXPECT_EQ(ECDSA_do_verify(hash.data(), static_cast<int>(hl), sig, ec), 1);
      ECDSA_SIG_free(sig);
      EXPECT_EQ(EllipticVerifyECDSA(params, words, hl, Q, s.data(), r.data()), AZU_OK);

      // The peer's signature in ours.
      EC_KEY* own = EC_KEY_new_by_curve_name(c.nid);
      ASSERT_EQ(EC_KEY_generate_key(own), 1);
      ECDSA_SIG* peer = ECDSA_do_sign(hash.data(), static_cast<int>(hl), own);
      ASSERT_NE(peer, nullptr);
      Bytes pr(len), ps(len), px(len), py(len);
      BN_bn2binpad(ECDSA_SIG_get0_r(peer), pr.data(), static_cast<int>(len));
      BN_bn2binpad(ECDSA_SIG_get0_s(peer), ps.data(), static_cast<int>(len));
      BIGNUM *bx = BN_new(), *by = BN_new();
      EC_POINT_get_affine_coordinates(EC_KEY_get0_group(own), EC_KEY_get0_public_key(own), bx, by, nullptr);
      BN_bn2lebinpad(bx, px.data(), static_cast<int>(len));
      BN_bn2lebinpad(by, py.data(), static_cast<int>(len));
      ELLIPTIC_POINT* peer_q = nullptr;
      ASSERT_EQ(CreateEllipticPoint_32(params, px.data(), len, py.data(), len, &peer_q), AZU_OK);
      EXPECT_EQ(EllipticVerifyECDSA(params, words, hl, peer_q, ps.data(), pr.data()), AZU_OK);
      Bytes bad = ps;
      bad[len - 1] ^= 1;
      EXPECT_EQ(EllipticVerifyECDSA(params, words, hl, peer_q, bad.data(), pr.data()), AZU_NTE_BAD_SIGNATURE);
      EXPECT_EQ(EllipticVerifyECDSA(params, words, hl, Q, ps.data(), pr.data()), AZU_NTE_BAD_SIGNATURE);
      DestroyEllipticPoint(peer_q);
      BN_free(bx), BN_free(by);
      ECDSA_SIG_free(peer);
      EC_KEY_free(own);
    }
    DestroyEllipticPoint(Q);
    EC_KEY_free(ec);
    DestroyKeyMaterial(key);
  }
}

TEST(Ecdsa, RefusesOutOfRangeHalvesOffCurveKeysAndBadK) {
  LPCRYPT_PARAMS params = crypt_params_curve_by_oid(&prime256v1);
  ASSERT_NE(params, nullptr);
  const size_t len = 32;
  KEY_MATERIAL* key = nullptr;
  ASSERT_EQ(GenerateEllipticKeyMaterial(params, CALG_ECDSA, &key), AZU_OK);
  ELLIPTIC_POINT* Q = kit_point(params, key);
  Bytes hash(32, 0x42), k(len, 0), s(len), r(len);
  uint32_t words[ELLIPTIC_HASH_WORDS];
  EllipticHashToWords(hash.data(), hash.size(), words);
  // k = 0 and k = q are refused.
  EXPECT_EQ(EllipticSignECDSA(params, words, 32, key, k.data(), len, s.data(), r.data()), AZU_ERROR_INVALID_PARAMETER);
  Bytes q_be(len);
  const Q32* q32 = getQ32ByCRYPT_PARAMS(params);
  for (size_t i = 0; i < len; ++i) q_be[len - 1 - i] = static_cast<uint8_t>(q32->words[i / 4] >> (8 * (i % 4)));
  Bytes q_le = reversed(q_be.data(), len);
  EXPECT_EQ(EllipticSignECDSA(params, words, 32, key, q_le.data(), len, s.data(), r.data()), AZU_ERROR_INVALID_PARAMETER);

  // A key under another rule (XOR) is remasked on a copy and signs the same way.
  KEY_MATERIAL* xored = nullptr;
  ASSERT_EQ(DuplicateKeyMaterialAndRemask(key, nullptr, &xored), AZU_OK);
  ASSERT_EQ(RemaskKeyMaterialAny(xored, KEY_MATERIAL_MASK_XOR, nullptr), AZU_OK);
  k.assign(len, 0x11);
  ASSERT_EQ(EllipticSignECDSA(params, words, 32, xored, k.data(), len, s.data(), r.data()), AZU_OK);
  Bytes s2(len), r2(len);
  ASSERT_EQ(EllipticSignECDSA(params, words, 32, key, k.data(), len, s2.data(), r2.data()), AZU_OK);
  EXPECT_EQ(s, s2);
  EXPECT_EQ(r, r2);
  EXPECT_EQ(EllipticVerifyECDSA(params, words, 32, Q, s.data(), r.data()), AZU_OK);

  Bytes zero(len, 0);
  EXPECT_EQ(EllipticVerifyECDSA(params, words, 32, Q, s.data(), zero.data()), AZU_NTE_BAD_SIGNATURE);
  EXPECT_EQ(EllipticVerifyECDSA(params, words, 32, Q, q_be.data(), r.data()), AZU_NTE_BAD_SIGNATURE);
  // An off-curve key (y + 1).
  const uint8_t* xy = nullptr;
  size_t n = 0;
  KeyMaterialPublicBytes(KeyMaterialGetPublic(key), &xy, &n);
  Bytes y(xy + len, xy + 2 * len);
  y[0] ^= 1;
  ELLIPTIC_POINT* off = nullptr;
  ASSERT_EQ(CreateEllipticPoint_32(params, xy, len, y.data(), len, &off), AZU_OK);
  EXPECT_EQ(EllipticVerifyECDSA(params, words, 32, off, s.data(), r.data()), AZU_NTE_BAD_SIGNATURE);
  // Not an ECDSA curve.
  LPCRYPT_PARAMS gost = crypt_params_curve_by_oid(&id_GostR3410_2001_ZudaveRoz_A_ParamSet);
  EXPECT_EQ(EllipticVerifyECDSA(gost, words, 32, Q, s.data(), r.data()), AZU_ERROR_INVALID_PARAMETER);
  DestroyEllipticPoint(off);
  DestroyEllipticPoint(Q);
  DestroyKeyMaterial(xored);
  DestroyKeyMaterial(key);
}
