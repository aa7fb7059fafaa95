#include "azu/crypto/sespake.h"

#include <gtest/gtest.h>

#include <algorithm>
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
  uint32_t form = ELLIPTIC_FORM_WEIERSTRASS;  // the encoding of the round (the curve's own form when not 0)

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
    if (form != ELLIPTIC_FORM_WEIERSTRASS) {  // the kit's published map back to Weierstrass
      ELLIPTIC_POINT* e = nullptr;
      if (convert_rdr_to_point(params, form, in, &e) != AZU_OK || ChangeEllipticPointType(e, 0) != AZU_OK) return 0x8010006B;
      GetEllipticPointCoordinates(e, ELLIPTIC_FORM_WEIERSTRASS, x.data(), y.data());
      DestroyEllipticPoint(e);
    }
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
    if (form != ELLIPTIC_FORM_WEIERSTRASS) {
      ELLIPTIC_POINT* e = nullptr;
      CreateEllipticPoint_32(params, ux.data(), len, uy.data(), len, &e);
      uint32_t st = ChangeEllipticPointType(e, form);
      if (st == AZU_OK) st = convert_point_to_rdr(e, form, out, nullptr);
      DestroyEllipticPoint(e);
      if (st != AZU_OK) return st;
    }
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

// Carriers with the curve-form flag exchange points in the twisted Edwards form.
TEST(Sespake, EdwardsFormRoundAgrees) {
  const Bytes salt(16, 0x33);
  for (const ASN1OBJID* oid : {&id_tc26_gost_3410_2012_256_paramSetA, &id_tc26_gost_3410_2012_512_paramSetC}) {
    LPCRYPT_PARAMS p = crypt_params_curve_by_oid(oid);
    SCOPED_TRACE(p->oid_text);
    SoftwareB b(p, "pin", salt, 1);
    b.form = ELLIPTIC_FORM_EDWARDS;
    ExchangeA a;
    ASSERT_EQ(create_Qpw("pin", 3, 0, p, salt.data(), salt.size(), 1, &a.qpw), AZU_OK);
    ASSERT_EQ(create_alpha(nullptr, p, &a.alpha), AZU_OK);
    ASSERT_EQ(create_u1(p, a.alpha, a.qpw, &a.u1), AZU_OK);
    ASSERT_EQ(perform_step1_sespake(a.u1, ELLIPTIC_FORM_EDWARDS, &SoftwareB::round, &b, &a.u2), AZU_OK);
    EXPECT_EQ(EllipticPointForm(a.u2), ELLIPTIC_FORM_WEIERSTRASS);
    azu::SecureBytes K;
    int neutral = -1;
    ASSERT_EQ(make_sespake_key(p, 1, a.qpw, a.u2, a.alpha, K, &neutral), AZU_OK);
    EXPECT_EQ(Bytes(K.begin(), K.end()), b.K);
  }
  // A curve without an Edwards form cannot use it.
  LPCRYPT_PARAMS w = crypt_params_curve_by_oid(&id_GostR3410_2001_ZudaveRoz_A_ParamSet);
  SoftwareB b(w, "pin", salt, 1);
  ExchangeA a;
  ASSERT_EQ(create_Qpw("pin", 3, 0, w, salt.data(), salt.size(), 1, &a.qpw), AZU_OK);
  ASSERT_EQ(create_alpha(nullptr, w, &a.alpha), AZU_OK);
  ASSERT_EQ(create_u1(w, a.alpha, a.qpw, &a.u1), AZU_OK);
  EXPECT_NE(perform_step1_sespake(a.u1, ELLIPTIC_FORM_EDWARDS, &SoftwareB::round, &b, &a.u2), AZU_OK);
  EXPECT_EQ(perform_step1_sespake(a.u1, 7, &SoftwareB::round, &b, &a.u2), AZU_ERROR_NOT_SUPPORTED);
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

namespace {

// RFC 8133 appendix B: for each curve, Q_PW of the example (PW "123456", the salt below, index 1)
// and the products alpha*P and beta*P of the example's alpha and beta. Big-endian hexadecimal,
// Weierstrass coordinates.
struct Rfc8133Example {
  const ASN1OBJID* oid;
  const char *qpw_x, *qpw_y, *alpha, *ap_x, *ap_y, *beta, *bp_x, *bp_y;
};

const Rfc8133Example kExamples[] = {
    {&id_GostR3410_2001_ZudaveRoz_A_ParamSet,
     "59495655D1E7C7424C622485F575CCF121F3122D274101E8AB734CC9C9A9B45E",
     "48D1C311D33C9B701F3B03618562A4A07A044E3AF31E3999E67B487778B53C62",
     "1F2538097D5A031FA68BBB43C84D12B3DE47B7061C0D5E24993E0C873CDBA6B3",
     "BBC77CF42DC1E62D06227935379B4AA4D14FEA4F565DDF4CB4FA4D31579F9676",
     "8E16604A4AFDF28246684D4996274781F6CB80ABBBA1414C1513EC988509DABF",
     "DC497D9EF6324912FD367840EE509A2032AEDB1C0A890D133B45F596FCCBD45D",
     "6097341C1BE388E83E7CA2DF47FAB86E2271FD942E5B7B2EB2409E49F742BC29",
     "C81AA48BDB4CA6FA0EF18B9788AE25FE30857AA681B3942217F9FED151BAB7D0"},
    {&id_GostR3410_2001_ZudaveRoz_B_ParamSet,
     "6DC2AE26BC691FCA5A73D9C452790D15E34BA5404D92955B914C8D2662ABB985",
     "3B02AAA9DD65AE30C335CED12F3154BBAC059F66B088306747453EDF6E5DB077",
     "499D72B90299CAB0DA1F8BE19D9122F622A13B32B730C46BD0664044F2144FAD",
     "61D6F916DB717222D74877F179F7EBEF7CD4D24D8C1F523C048E34A1DF30F8DD",
     "3EC48863049CFCFE662904082E78503F4973A4E105E2F1B18C69A5E7FB209000",
     "0F69FF614957EF83668EDC2D7ED614BE76F7B253DB23C5CC9C52BF7DF8F4669D",
     "33BC6F7E9C0BA10CFB2B72546C327171295508EA97F8C8BA9F890F2478AB4D6C",
     "75D57B396C396F492F057E9222CCC686437A2AAD464E452EF426FC8EEED1A4A6"},
    {&id_GostR3410_2001_ZudaveRoz_C_ParamSet,
     "945821DAF91E158B839939630655A3B21FF3E146D27041E86C05650EB3B46B59",
     "3A0C2816AC97421FA0E879605F17F0C9C3EB734CFF196937F6284438D70BDC48",
     "3A54AC3F19AD9D0B1EAC8ACDCEA70E581F1DAC33D13FEAFD81E762378639C1A8",
     "96B7F09C94D297C257A7DA48364C0076E59E48D221CBA604AE111CA3933B446A",
     "54E4953D86B77ECCEB578500931E822300F7E091F79592CA202A020D762C34A6",
     "448781782BF7C0E52A1DD9E6758FD3482D90D3CFCCF42232CF357E59A4D49FD4",
     "4B9C0AB55A938121F282F48A2CC4396EB16E7E0068B495B0C1DD4667786A3EB7",
     "223460AA8E09383E9DF9844C5A0F2766484738E5B30128A171B69A77D9509B96"},
    {&id_tc26_gost_3410_2012_512_paramSetA,
     "0C0AB53D0E0A9C607CAD758F558915A0A7DC5DC87B45E9A58FDDF30EC3385960283E030CD322D9E46B070637785FD49D2CD711F46807A24C40AF9A42C8E2D740",
     "DF93A8012B86D3A3D4F8A4D487DA15FC739EB31B20B3B0E8C8C032AAF8072C6337CF7D5B404719E5B4407C41D9A3216A08CA69C271484E9ED72B8AAA52E28B8B",
     "3CE54325DB52FE798824AEAD11BB16FA766857D04A4AF7D468672F16D90E7396046A46F815693E85B1CE5464DA9270181F82333B0715057BBE8D61D400505F0E",
     "B93093EB0FCC463239B7DF276E09E592FCFC9B635504EA4531655D76A0A3078E2B4E51CFE2FA400CC5DE9FBE369DB204B3E8ED7EDD85EE5CCA654C1AED70E396",
     "809770B8D910EA30BD2FA89736E91DC31815D2D9B31128077EEDC371E9F69466F497DC64DD5B1FADC587F860EE256109138C4A9CD96B628E65A8F590520FC882",
     "B5C286A79AA8E97EC0E19BC1959A1D15F12F8C97870BA9D68CC12811A56A3BB11440610825796A49D468CDC9C2D02D76598A27973D5960C5F50BCE28D8D345F4",
     "238B38644E440452A99FA6B93D9FD7DA0CB83C32D3C1E3CFE5DF5C3EB0F9DB91E588DAEDC849EA2FB867AE855A21B4077353C0794716A6480995113D8C20C7AF",
     "B2273D5734C1897F8D15A7008B862938C8C74CA7E877423D95243EB7EBD02FD2C456CF9FC956F078A59AA86F19DD1075E5167E4ED35208718EA93161C530ED14"},
    {&id_tc26_gost_3410_2012_512_paramSetB,
     "7D03E65B8050D1E12CBB601A17B9273B0E728F5021CD47C8A4DD822E4627BA5F9C696286A2CDDA9A065509866B4DEDEDC4A118409604AD549F87A60AFA621161",
     "16037DAD45421EC50B00D50BDC6AC3B85348BC1D3A2F85DB27C3373580FEF87C2C743B7ED30F22BE22958044E716F93A61CA3213A361A2797A16A3AE62957377",
     "715E893FA639BF341296E0623E6D29DADF26B163C278767A7982A989462A3863FE12AEF8BD403D59C4DC4720570D4163DB0805C7C10C4E818F9CB785B04B9997",
     "10C479EA1C04D3C2C02B0576A9C42D96226FF033C1191436777F66916030D87D02FB93738ED7669D07619FFCE7C1F3C4DB5E5DF49E2186D6FA1E2EB5767602B9",
     "039F6044191404E707F26D59D979136A831CCE43E1C5F0600D1DDF8F39D0CA3D52FBD943BF04DDCED1AA2CE8F5EBD7487ACDEF239C07D015084D796784F35436",
     "30FA8C2B4146C2DBBE82BED04D7378877E8C06753BD0A0FF71EBF2BEFE8DA8F3DC0836468E2CE7C5C961281B6505140F8407413F03C2CB1D201EA1286CE30E6D",
     "34C0149E7BB91AE377B02573FCC48AF7BFB7B16DEB8F9CE870F384688E3241A3A868588CC0EF4364CCA67D17E3260CD82485C202ADC76F895D5DF673B1788E67",
     "608E944929BD643569ED5189DB871453F13333A1EAF82B2FE1BE8100E775F13DD9925BD317B63BFAF05024D4A738852332B64501195C1B2EF789E34F23DDAFC5"},
    {&id_tc26_gost_3410_2012_256_paramSetA,
     "DBF99827078956812FA48C6E695DF589DEF1D18A2D4D35A96D75BF6854237629",
     "9FDDD48BFBC57BEE1DA0CFF282884F284D471B388893C48F5ECB02FC18D67589",
     "147B72F6684FB8FD1B418A899F7DBECAF5FCE60B13685BAA95328654A7F0707F",
     "33FBAC14EAE538275A769417829C431BD9FA622B6F02427EF55BD60EE6BC2888",
     "22F2EBCF960A82E6CDB4042D3DDDA511B2FBA925383C2273D952EA2D406EAE46",
     "30D5CFADAA0E31B405E6734C03EC4C5DF0F02F4BA25C9A3B320EE6453567B4CB",
     "2B2D89FAB735433970564F2F28CFA1B57D640CB902BC6334A538F44155022CB2",
     "10EF6A82EEF1E70F942AA81D6B4CE5DEC0DDB9447512962874870E6F2849A96F"},
    {&id_tc26_gost_3410_2012_512_paramSetC,
     "0185AE6271A81BB7F236A955F7CAA26FB63849813C0287D96C83A15AE6B6A86467AB13B6D88CE8CD7DC2E5B97FF5F28FAC2C108F2A3CF3DB5515C9E6D7D210E8",
     "ED0220F92EF771A71C64ECC77986DB7C03D37B3E2AB3E83F32CE5E074A762EC08253C9E2102B87532661275C4B1D16D2789CDABC58ACFDF7318DE70AB64F09B8",
     "332F930421D14CFE260042159F18E49FD5A54167E94108AD80B1DE60B13DE7999A34D611E63F3F870E5110247DF8EC7466E648ACF385E52CCB889ABF491EDFF0",
     "561655966D52952E805574F4281F1ED3A2D498932B00CBA9DECB42837F09835BFFBFE2D84D6B6B242FE7B57F92E1A6F2413E12DDD6383E4437E13D72693469AD",
     "F6B18328B2715BD7F4178615273A36135BC0BF62F7D8BB9F080164AD36470AD03660F51806C64C6691BADEF30F793720F8E3FEAED631D6A54A4C372DCBF80E82",
     "38481771E7D054F96212686B613881880BD8A6C89DDBC656178F014D2C093432A033EE10415F13A160D44C2AD61E6E2E05A7F7EC286BCEA3EA4D4D53F8634FA2",
     "B7C5818687083433BC1AFF61CB5CA79E38232025E0C1F123B8651E62173CE6873F3E6FFE7281C2E45F4F524F66B0C263616ED08FD210AC4355CA3292B51D71C3",
     "497F14205DBDC89BDDAF50520ED3B1429AD30777310186BE5E68070F016A44E0C766DB08E8AC23FBDFDE6D675AA4DF591EB18BA0D348DF7AA40973A2F1DCFA55"},
};

// The example's password hash F(PW, salt, 2000) (64 bytes; the 256-bit curves use the first 32).
const char kExampleF[] =
    "BD04673F7149B18E98155BD1E2724E71D0099AA25174F792D3326C6F181270671C6213E3930EFDDA26451792C6208122"
    "EE60D200520D695DFD9F5F0FD5ABA702";
const uint8_t kExampleSalt[16] = {0x29, 0x23, 0xbe, 0x84, 0xe1, 0x6c, 0xd6, 0xae,
                                  0x52, 0x90, 0x49, 0xf1, 0xf1, 0xbb, 0xe9, 0xeb};

Bytes hex_be(const char* h) {
  Bytes b;
  for (size_t i = 0; h[i] && h[i + 1]; i += 2) b.push_back(static_cast<uint8_t>(std::stoi(std::string(h + i, 2), nullptr, 16)));
  return b;
}
Bytes le_of(const char* h) {
  Bytes b = hex_be(h);
  std::reverse(b.begin(), b.end());
  return b;
}

ELLIPTIC_POINT* point_of(LPCRYPT_PARAMS p, const char* x, const char* y) {
  Bytes bx = le_of(x), by = le_of(y);
  ELLIPTIC_POINT* r = nullptr;
  EXPECT_EQ(CreateEllipticPoint_32(p, bx.data(), bx.size(), by.data(), by.size(), &r), AZU_OK);
  return r;
}

}  // namespace

// The example of RFC 8133: the password hash, Q_PW from the password, and u1 = alpha*P - Q_PW with
// the example's alpha on every curve; B's u2 = beta*P + Q_PW with its beta then gives both sides
// the same key.
TEST(Sespake, Rfc8133ExampleOnEveryCurve) {
  ASSERT_EQ(azu::crypto::ensure_gost_engine(), AZU_OK);
  Bytes f(64);
  ASSERT_EQ(PKCS5_PBKDF2_HMAC("123456", 6, kExampleSalt, 16, 2000, EVP_get_digestbyname("md_gost12_512"), 64, f.data()), 1);
  EXPECT_EQ(f, hex_be(kExampleF));
  for (const Rfc8133Example& e : kExamples) {
    LPCRYPT_PARAMS p = crypt_params_curve_by_oid(e.oid);
    ASSERT_NE(p, nullptr);
    SCOPED_TRACE(p->oid_text);
    ExchangeA a;
    ASSERT_EQ(create_Qpw("123456", 6, 0, p, kExampleSalt, 16, 1, &a.qpw), AZU_OK);
    ELLIPTIC_POINT* want_qpw = point_of(p, e.qpw_x, e.qpw_y);
    EXPECT_EQ(EllipticPointsEqual(a.qpw, want_qpw), 1);

    Bytes alpha = le_of(e.alpha);
    ASSERT_EQ(CreateKeyMaterial(alpha.data(), alpha.size(), KEY_MATERIAL_KIND_PRIVATE, KEY_MATERIAL_MASK_MUL, p, &a.alpha),
              AZU_OK);
    ASSERT_EQ(create_u1(p, a.alpha, a.qpw, &a.u1), AZU_OK);
    ELLIPTIC_POINT *ap = point_of(p, e.ap_x, e.ap_y), *sum = nullptr;
    ASSERT_EQ(EllipticPointAdd(a.u1, a.qpw, &sum), AZU_OK);
    EXPECT_EQ(EllipticPointsEqual(sum, ap), 1);

    // B's u2 from the example's beta; the keys agree.
    ELLIPTIC_POINT *bp = point_of(p, e.bp_x, e.bp_y), *bp2 = nullptr;
    Bytes beta = le_of(e.beta);
    ASSERT_EQ(EllipticPointMul(p, nullptr, beta.data(), beta.size(), &bp2), AZU_OK);
    EXPECT_EQ(EllipticPointsEqual(bp, bp2), 1);
    ASSERT_EQ(EllipticPointAdd(bp, want_qpw, &a.u2), AZU_OK);
    azu::SecureBytes K;
    int neutral = -1;
    ASSERT_EQ(make_sespake_key(p, 1, a.qpw, a.u2, a.alpha, K, &neutral), AZU_OK);
    // K_B = H((m/q * beta mod q) * (u1 + Q_PW)) computed by the kit's point arithmetic.
    uint8_t c = static_cast<uint8_t>(p->curve->cofactor);
    ELLIPTIC_POINT *qb = nullptr, *t = nullptr, *z = nullptr;
    ASSERT_EQ(EllipticPointAdd(a.u1, want_qpw, &qb), AZU_OK);
    ASSERT_EQ(EllipticPointMul(p, qb, beta.data(), beta.size(), &t), AZU_OK);
    ASSERT_EQ(EllipticPointMul(p, t, &c, 1, &z), AZU_OK);
    const size_t len = p->curve->coord_len;
    Bytes xy(2 * len);
    GetEllipticPointCoordinates(z, ELLIPTIC_FORM_WEIERSTRASS, xy.data(), xy.data() + len);
    EXPECT_EQ(Bytes(K.begin(), K.end()), digest("md_gost12_256", xy));
    for (ELLIPTIC_POINT* x : {want_qpw, ap, sum, bp, bp2, qb, t, z}) DestroyEllipticPoint(x);
  }
}
