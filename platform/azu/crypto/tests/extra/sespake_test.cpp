#include "azu/crypto/sespake.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include <openssl/bn.h>
#include <openssl/ec.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/rand.h>

#include "azu/crypto/engine.h"
#include "azu/crypto/oids.h"
#include "azu/status.h"

#pragma GCC diagnostic ignored "-Wdeprecated-declarations"

using Bytes = std::vector<uint8_t>;

namespace {

struct BnCtx {
  BN_CTX* c = BN_CTX_new();
  ~BnCtx() { BN_CTX_free(c); }
};

Bytes digest(const char* name, const Bytes& data) {
  const EVP_MD* md = EVP_get_digestbyname(name);
  Bytes out(EVP_MD_get_size(md));
  unsigned len = 0;
  EVP_Digest(data.data(), data.size(), out.data(), &len, md, nullptr);
  return out;
}

// The carrier side (B) of RFC 8133 in plain OpenSSL arithmetic over the curve's group.
struct SoftwareB {
  LPCRYPT_PARAMS params;
  const EC_GROUP* g;
  size_t len;
  BnCtx ctx;
  BIGNUM* q = BN_new();
  EC_POINT* qpw = nullptr;
  EC_POINT* u1 = nullptr;
  EC_POINT* u2 = nullptr;
  Bytes K;
  enum Mode { kHonest, kNeutral, kSmallOrder, kOffCurve } mode = kHonest;

  SoftwareB(LPCRYPT_PARAMS p, const std::string& password, const Bytes& salt, uint32_t ind) : params(p), g(p->group), len(p->curve->coord_len) {
    EC_GROUP_get_order(g, q, ctx.c);
    ELLIPTIC_POINT* qind = nullptr;
    EXPECT_EQ(sespake_point_Qind(p, ind, &qind), AZU_OK);
    Bytes x(len), y(len);
    GetEllipticPointCoordinates(qind, ELLIPTIC_FORM_WEIERSTRASS, x.data(), y.data());
    DestroyEllipticPoint(qind);
    EC_POINT* Q = point(x, y);
    Bytes f(64);
    PKCS5_PBKDF2_HMAC(password.data(), static_cast<int>(password.size()), salt.data(), static_cast<int>(salt.size()), 2000,
                      EVP_get_digestbyname("md_gost12_512"), 64, f.data());
    BIGNUM* fi = BN_lebin2bn(f.data(), static_cast<int>(len), nullptr);
    qpw = EC_POINT_new(g);
    EC_POINT_mul(g, qpw, nullptr, Q, fi, ctx.c);
    BN_free(fi);
    EC_POINT_free(Q);
  }
  ~SoftwareB() {
    BN_free(q);
    EC_POINT_free(qpw);
    EC_POINT_free(u1);
    EC_POINT_free(u2);
  }
  EC_POINT* point(const Bytes& x_le, const Bytes& y_le) {
    BIGNUM* x = BN_lebin2bn(x_le.data(), static_cast<int>(len), nullptr);
    BIGNUM* y = BN_lebin2bn(y_le.data(), static_cast<int>(len), nullptr);
    EC_POINT* p = EC_POINT_new(g);
    EC_POINT_set_affine_coordinates(g, p, x, y, ctx.c);
    BN_free(x), BN_free(y);
    return p;
  }
  void coords(const EC_POINT* p, Bytes& x, Bytes& y) {
    BIGNUM *bx = BN_new(), *by = BN_new();
    EC_POINT_get_affine_coordinates(g, p, bx, by, ctx.c);
    x.assign(len, 0), y.assign(len, 0);
    BN_bn2lebinpad(bx, x.data(), static_cast<int>(len));
    BN_bn2lebinpad(by, y.data(), static_cast<int>(len));
    BN_free(bx), BN_free(by);
  }
  // A point of small order (a multiple of q of some curve point), for the cofactor curves.
  EC_POINT* small_order_point() {
    EC_POINT* r = EC_POINT_new(g);
    EC_POINT* t = EC_POINT_new(g);
    BIGNUM* x = BN_new();
    for (unsigned w = 1; w < 1000; ++w) {
      BN_set_word(x, w);
      if (EC_POINT_set_compressed_coordinates(g, r, x, 0, ctx.c) != 1) continue;
      EC_POINT_mul(g, t, nullptr, r, q, ctx.c);
      if (!EC_POINT_is_at_infinity(g, t)) break;
    }
    BN_free(x);
    EC_POINT_free(r);
    return t;
  }
  // The round: u1 arrives in the carrier encoding of form 0 (big-endian halves of 64 bytes).
  uint32_t answer(const uint8_t in[128], uint8_t out[128]) {
    Bytes x(in, in + len), y(in + 64, in + 64 + len);
    std::reverse(x.begin(), x.end());
    std::reverse(y.begin(), y.end());
    u1 = point(x, y);
    if (!EC_POINT_is_on_curve(g, u1, ctx.c)) return 0x8010006B;
    BIGNUM* beta = BN_new();
    BN_rand_range(beta, q);
    if (BN_is_zero(beta)) BN_one(beta);
    u2 = EC_POINT_new(g);
    EC_POINT_mul(g, u2, beta, nullptr, nullptr, ctx.c);
    EC_POINT_add(g, u2, u2, qpw, ctx.c);
    if (mode == kNeutral) EC_POINT_copy(u2, qpw);
    if (mode == kSmallOrder) {
      EC_POINT* t = small_order_point();
      EC_POINT_add(g, u2, qpw, t, ctx.c);
      EC_POINT_free(t);
    }
    // K_B = H((c * beta mod q) * (u1 + Q_PW))
    EC_POINT* qb = EC_POINT_new(g);
    EC_POINT_add(g, qb, u1, qpw, ctx.c);
    BIGNUM* cb = BN_new();
    BN_set_word(cb, params->curve->cofactor);
    BN_mod_mul(cb, cb, beta, q, ctx.c);
    EC_POINT_mul(g, qb, nullptr, qb, cb, ctx.c);
    Bytes kx, ky;
    coords(qb, kx, ky);
    kx.insert(kx.end(), ky.begin(), ky.end());
    K = digest("md_gost12_256", kx);
    BN_free(cb), BN_free(beta);
    EC_POINT_free(qb);
    Bytes ux, uy;
    coords(u2, ux, uy);
    if (mode == kOffCurve) uy[0] ^= 1;
    std::memset(out, 0, 128);
    for (size_t i = 0; i < len; ++i) out[i] = ux[len - 1 - i], out[64 + i] = uy[len - 1 - i];
    return 0;
  }
  Bytes mac(uint8_t step, uint8_t ind, const Bytes& salt) {
    Bytes m{step, ind};
    m.insert(m.end(), salt.begin(), salt.end());
    for (EC_POINT* p : {u1, u2}) {
      Bytes x, y;
      coords(p, x, y);
      m.insert(m.end(), x.begin(), x.end());
      m.insert(m.end(), y.begin(), y.end());
    }
    Bytes out(32);
    unsigned n = 32;
    HMAC(EVP_get_digestbyname("md_gost12_256"), K.data(), static_cast<int>(K.size()), m.data(), m.size(), out.data(), &n);
    return out;
  }
  static uint32_t round(void* user, const uint8_t u1_rdr[128], uint32_t, uint8_t u2_rdr[128]) {
    return static_cast<SoftwareB*>(user)->answer(u1_rdr, u2_rdr);
  }
};

const ASN1OBJID* const kCurves[] = {&id_GostR3410_2001_ZudaveRoz_A_ParamSet, &id_GostR3410_2001_ZudaveRoz_B_ParamSet,
                                    &id_GostR3410_2001_ZudaveRoz_C_ParamSet,  &id_tc26_gost_3410_2012_256_paramSetA,
                                    &id_tc26_gost_3410_2012_512_paramSetA,    &id_tc26_gost_3410_2012_512_paramSetB,
                                    &id_tc26_gost_3410_2012_512_paramSetC};

struct ExchangeA {
  ELLIPTIC_POINT *qpw = nullptr, *u1 = nullptr, *u2 = nullptr;
  KEY_MATERIAL* alpha = nullptr;
  ~ExchangeA() {
    DestroyEllipticPoint(qpw), DestroyEllipticPoint(u1), DestroyEllipticPoint(u2);
    DestroyKeyMaterial(alpha);
  }
};

}  // namespace

// The published points Q_1 lie on their curves in the subgroup of order q.
TEST(Sespake, Rfc8133PointsLieInTheSubgroup) {
  for (const ASN1OBJID* oid : kCurves) {
    LPCRYPT_PARAMS p = crypt_params_curve_by_oid(oid);
    ASSERT_NE(p, nullptr);
    SCOPED_TRACE(p->oid_text);
    ELLIPTIC_POINT* q = nullptr;
    ASSERT_EQ(sespake_point_Qind(p, 1, &q), AZU_OK);
    EXPECT_EQ(IsEllipticPoint_Common(q), 1);
    EXPECT_EQ(EllipticPointInSubgroup(q), 1);
    DestroyEllipticPoint(q);
    EXPECT_EQ(sespake_point_Qind(p, 0, &q), AZU_ERROR_INVALID_PARAMETER);
  }
}

// The whole exchange against a software B side: both sides get the same K, and B's MAC_A and
// MAC_B equal ours; a wrong password gives another K.
TEST(Sespake, ExchangeWithSoftwareCarrierAgreesOnEveryCurve) {
  ASSERT_EQ(azu::crypto::ensure_gost_engine(), AZU_OK);
  const Bytes salt = {0x29, 0x23, 0xbe, 0x84, 0xe1, 0x6c, 0xd6, 0xae, 0x52, 0x90, 0x49, 0xf1, 0xf1, 0xbb, 0xe9, 0xeb};
  for (const ASN1OBJID* oid : kCurves) {
    LPCRYPT_PARAMS p = crypt_params_curve_by_oid(oid);
    SCOPED_TRACE(p->oid_text);
    for (const char* b_password : {"123456", "654321"}) {
      SoftwareB b(p, b_password, salt, 1);
      ExchangeA a;
      ASSERT_EQ(create_Qpw("123456", 6, 0, p, salt.data(), salt.size(), 1, &a.qpw), AZU_OK);
      ASSERT_EQ(create_alpha(nullptr, p, &a.alpha), AZU_OK);
      ASSERT_EQ(create_u1(p, a.alpha, a.qpw, &a.u1), AZU_OK);
      ASSERT_EQ(perform_step1_sespake(a.u1, ELLIPTIC_FORM_WEIERSTRASS, &SoftwareB::round, &b, &a.u2), AZU_OK);
      azu::SecureBytes K;
      int neutral = -1;
      ASSERT_EQ(make_sespake_key(p, 1, a.qpw, a.u2, a.alpha, K, &neutral), AZU_OK);
      EXPECT_EQ(neutral, 0);
      ASSERT_EQ(K.size(), 32u);
      const bool same = std::string(b_password) == "123456";
      EXPECT_EQ(Bytes(K.begin(), K.end()) == b.K, same);
      uint8_t mac_a[32], mac_b[32];
      const uint32_t len = p->curve->coord_len;
      ASSERT_EQ(compute_sespake_hmac(1, K, 1, salt.data(), salt.size(), a.u1, a.u2, len, mac_a), AZU_OK);
      ASSERT_EQ(compute_sespake_hmac(2, K, 1, salt.data(), salt.size(), a.u1, a.u2, len, mac_b), AZU_OK);
      Bytes b_mac_a = b.mac(1, 1, salt), b_mac_b = b.mac(2, 1, salt);
      EXPECT_EQ(CmpMemory(mac_a, b_mac_a.data(), 32) == 0, same);
      EXPECT_EQ(CmpMemory(mac_b, b_mac_b.data(), 32) == 0, same);
      EXPECT_NE(CmpMemory(mac_a, mac_b, 32), 0);
    }
  }
}

// A neutral Q_A (u2 = Q_PW, or on the cofactor curves Q_PW plus a point of small order) is
// reported and gives no key, so no confirmation can be sent; an off-curve u2 is refused.
TEST(Sespake, NeutralSharedPointYieldsNoKey) {
  const Bytes salt(16, 0x5A);
  struct Case {
    const ASN1OBJID* oid;
    SoftwareB::Mode mode;
  };
  const Case cases[] = {{&id_GostR3410_2001_ZudaveRoz_A_ParamSet, SoftwareB::kNeutral},
                        {&id_tc26_gost_3410_2012_256_paramSetA, SoftwareB::kNeutral},
                        {&id_tc26_gost_3410_2012_256_paramSetA, SoftwareB::kSmallOrder},
                        {&id_tc26_gost_3410_2012_512_paramSetC, SoftwareB::kSmallOrder}};
  for (const Case& c : cases) {
    LPCRYPT_PARAMS p = crypt_params_curve_by_oid(c.oid);
    SCOPED_TRACE(testing::Message() << p->oid_text << " mode " << c.mode);
    SoftwareB b(p, "pw", salt, 1);
    b.mode = c.mode;
    ExchangeA a;
    ASSERT_EQ(create_Qpw("pw", 2, 0, p, salt.data(), salt.size(), 1, &a.qpw), AZU_OK);
    ASSERT_EQ(create_alpha(nullptr, p, &a.alpha), AZU_OK);
    ASSERT_EQ(create_u1(p, a.alpha, a.qpw, &a.u1), AZU_OK);
    uint32_t st = perform_step1_sespake(a.u1, ELLIPTIC_FORM_WEIERSTRASS, &SoftwareB::round, &b, &a.u2);
    ASSERT_EQ(st, AZU_OK);
    azu::SecureBytes K(5, 1);
    int neutral = 0;
    EXPECT_EQ(make_sespake_key(p, 1, a.qpw, a.u2, a.alpha, K, &neutral), AZU_NTE_BAD_DATA);
    EXPECT_EQ(neutral, 1);
    EXPECT_TRUE(K.empty());
    uint8_t mac[32];
    EXPECT_EQ(compute_sespake_hmac(1, K, 1, salt.data(), salt.size(), a.u1, a.u2, p->curve->coord_len, mac),
              AZU_ERROR_INVALID_PARAMETER);
  }
  LPCRYPT_PARAMS p = crypt_params_curve_by_oid(&id_GostR3410_2001_ZudaveRoz_A_ParamSet);
  SoftwareB b(p, "pw", salt, 1);
  b.mode = SoftwareB::kOffCurve;
  ExchangeA a;
  ASSERT_EQ(create_Qpw("pw", 2, 0, p, salt.data(), salt.size(), 1, &a.qpw), AZU_OK);
  ASSERT_EQ(create_alpha(nullptr, p, &a.alpha), AZU_OK);
  ASSERT_EQ(create_u1(p, a.alpha, a.qpw, &a.u1), AZU_OK);
  EXPECT_EQ(perform_step1_sespake(a.u1, ELLIPTIC_FORM_WEIERSTRASS, &SoftwareB::round, &b, &a.u2), AZU_NTE_BAD_DATA);
  EXPECT_EQ(a.u2, nullptr);
}

TEST(Sespake, PrehashIsStreebogOfThePassword) {
  LPCRYPT_PARAMS p = crypt_params_curve_by_oid(&id_tc26_gost_3410_2012_256_paramSetA);
  const Bytes salt(16, 1);
  const std::string pw = "correct horse";
  Bytes h = digest("md_gost12_256", Bytes(pw.begin(), pw.end()));
  ELLIPTIC_POINT *a = nullptr, *b = nullptr, *c = nullptr;
  ASSERT_EQ(create_Qpw(pw.data(), pw.size(), 1, p, salt.data(), salt.size(), 1, &a), AZU_OK);
  ASSERT_EQ(create_Qpw(h.data(), h.size(), 0, p, salt.data(), salt.size(), 1, &b), AZU_OK);
  ASSERT_EQ(create_Qpw(pw.data(), pw.size(), 0, p, salt.data(), salt.size(), 1, &c), AZU_OK);
  EXPECT_EQ(EllipticPointsEqual(a, b), 1);
  EXPECT_EQ(EllipticPointsEqual(a, c), 0);
  DestroyEllipticPoint(a), DestroyEllipticPoint(b), DestroyEllipticPoint(c);
  EXPECT_EQ(CmpMemory("abc", "abd", 3), 1);
  EXPECT_EQ(CmpMemory("abc", "abc", 3), 0);
}
