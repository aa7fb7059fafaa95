// Points in both forms, the carrier encoding, and VKO against the engine's derive.
#include "ec_test_util.h"

using namespace ectest;

namespace {

Bytes left_pad_hex(const char* h, size_t len) {
  Bytes b = hex(std::string(strlen(h) % 2 ? "0" : "") + h);
  b.insert(b.begin(), len - b.size(), 0);
  return b;
}

struct EdwardsBase {
  const ASN1OBJID* curve;
  const char* u;
  const char* v;
};
// The published twisted Edwards base points (TC26).
const EdwardsBase kEdwards[] = {
    {&id_tc26_gost_3410_2012_256_paramSetA, "0D",
     "60CA1E32AA475B348488C38FAB07649CE7EF8DBE87F22E81F92B2592DBA300E7"},
    {&id_tc26_gost_3410_2012_512_paramSetC, "12",
     "469AF79D1FB1F5E16B99592B77A01E2A0FDFB0D01794368D9A56117F7B386695"
     "22DD4B650CF789EEBF068C5D139732F0905622C04B2BAAE7600303EE73001A3D"},
};

TEST(EllipticPoint, EdwardsFormRoundTrips) {
  for (const EdwardsBase& eb : kEdwards) {
    LPCRYPT_PARAMS p = curve(*eb.curve);
    SCOPED_TRACE(p->oid_text);
    size_t len = p->curve->coord_len;
    ELLIPTIC_POINT* g = nullptr;
    ASSERT_EQ(CreateEllipticBasePoint(p, &g), AZU_OK);
    Pt hg(g);
    ELLIPTIC_POINT* e = nullptr;
    ASSERT_EQ(DuplicateEllipticPoint(g, &e), AZU_OK);
    Pt he(e);
    ASSERT_EQ(ChangeEllipticPointType(e, p->curve->representation), AZU_OK);
    EXPECT_EQ(IsEllipticPoint_Common(e), 1);
    Bytes u(len), v(len);
    ASSERT_EQ(GetEllipticPointCoordinates(e, ELLIPTIC_FORM_EDWARDS, u.data(), v.data()), AZU_OK);
    EXPECT_EQ(to_hex(u), to_hex(le(eb.u, len)));
    EXPECT_EQ(to_hex(v), to_hex(le(eb.v, len)));
    // a point made from the Edwards coordinates is the same group element
    ELLIPTIC_POINT* made = nullptr;
    ASSERT_EQ(CreateEllipticPoint_32(p, u.data(), len, v.data(), len, &made, ELLIPTIC_FORM_EDWARDS_EXT), AZU_OK);
    Pt hm(made);
    EXPECT_EQ(EllipticPointsEqual(made, g), 1);
    ASSERT_EQ(NormalizeElPointToWeierstrass(made), AZU_OK);
    EXPECT_EQ(EllipticPointForm(made), ELLIPTIC_FORM_WEIERSTRASS);
    EXPECT_EQ(IsEllipticPoint_Common(made), 1);
    EXPECT_EQ(NormalizeElPoint(made), AZU_OK);
    // k*P for a few k: the Edwards image lies on the Edwards curve and maps back
    for (uint8_t k : {2, 3, 77}) {
      ELLIPTIC_POINT* kp = nullptr;
      ASSERT_EQ(EllipticPointMul(p, nullptr, &k, 1, &kp), AZU_OK);
      Pt hk(kp);
      ELLIPTIC_POINT* copy = nullptr;
      ASSERT_EQ(DuplicateEllipticPoint(kp, &copy), AZU_OK);
      Pt hc(copy);
      ASSERT_EQ(ChangeEllipticPointType(copy, ELLIPTIC_FORM_EDWARDS), AZU_OK);
      EXPECT_EQ(IsEllipticPoint_Common(copy), 1);
      ASSERT_EQ(ChangeEllipticPointType(copy, ELLIPTIC_FORM_WEIERSTRASS), AZU_OK);
      EXPECT_EQ(EllipticPointsEqual(copy, kp), 1);
    }
    // the neutral point is (0, 1) in the Edwards form
    Bytes zero(len, 0), one(len, 0);
    one[0] = 1;
    ELLIPTIC_POINT* o = nullptr;
    ASSERT_EQ(CreateEllipticPoint_32(p, zero.data(), len, one.data(), len, &o, ELLIPTIC_FORM_EDWARDS), AZU_OK);
    Pt ho(o);
    EXPECT_EQ(IsEllipticPoint_Common(o), 0);
    ASSERT_EQ(ChangeEllipticPointType(o, ELLIPTIC_FORM_WEIERSTRASS), AZU_OK);
    EXPECT_EQ(EllipticPointIsNeutral(o), 1);
    // an Edwards point off the curve stays refused after conversion attempts
    Bytes v2 = v;
    v2[0] ^= 1;
    ELLIPTIC_POINT* off = nullptr;
    ASSERT_EQ(CreateEllipticPoint_32(p, u.data(), len, v2.data(), len, &off, ELLIPTIC_FORM_EDWARDS), AZU_OK);
    Pt hoff(off);
    EXPECT_EQ(IsEllipticPoint_Common(off), 0);
    if (ChangeEllipticPointType(off, ELLIPTIC_FORM_WEIERSTRASS) == AZU_OK) {
      EXPECT_EQ(IsEllipticPoint_Common(off), 0);
    }
  }
}

TEST(EllipticPoint, FormsOutsideTheCurveAreRefused) {
  LPCRYPT_PARAMS a = curve(id_GostR3410_2001_ZudaveRoz_A_ParamSet);
  ELLIPTIC_POINT* g = nullptr;
  ASSERT_EQ(CreateEllipticBasePoint(a, &g), AZU_OK);
  Pt hg(g);
  EXPECT_EQ(ChangeEllipticPointType(g, 1), AZU_ERROR_NOT_SUPPORTED);
  EXPECT_EQ(ChangeEllipticPointType(g, ELLIPTIC_FORM_EDWARDS), AZU_ERROR_NOT_SUPPORTED);  // no Edwards form
  EXPECT_EQ(NormalizeElPointToWeierstrass(g), AZU_ERROR_NOT_SUPPORTED);
  EXPECT_EQ(EllipticPointForm(g), ELLIPTIC_FORM_WEIERSTRASS);
  LPCRYPT_PARAMS e = curve(id_tc26_gost_3410_2012_256_paramSetA);
  ELLIPTIC_POINT* ge = nullptr;
  ASSERT_EQ(CreateEllipticBasePoint(e, &ge), AZU_OK);
  Pt hge(ge);
  ASSERT_EQ(ChangeEllipticPointType(ge, ELLIPTIC_FORM_EDWARDS), AZU_OK);
  EXPECT_EQ(NormalizeElPoint(ge), AZU_ERROR_NOT_SUPPORTED);
  EXPECT_EQ(ChangeEllipticPointType(ge, 7), AZU_ERROR_NOT_SUPPORTED);
  EXPECT_EQ(IsEllipticPoint_Common(nullptr), 0);
}

TEST(EllipticPoint, CarrierEncodingIsBigEndianHalves) {
  for (LPCRYPT_PARAMS p : {curve(id_GostR3410_2001_ZudaveRoz_B_ParamSet), curve(id_tc26_gost_3410_2012_512_paramSetC)}) {
    size_t len = p->curve->coord_len;
    ELLIPTIC_POINT* g = nullptr;
    ASSERT_EQ(CreateEllipticBasePoint(p, &g), AZU_OK);
    Pt hg(g);
    uint8_t rdr[128];
    uint32_t clen = 0;
    ASSERT_EQ(convert_point_to_rdr(g, ELLIPTIC_FORM_WEIERSTRASS, rdr, &clen), AZU_OK);
    EXPECT_EQ(clen, len);
    EXPECT_EQ(to_hex(rdr, len), to_hex(left_pad_hex(p->curve->x, len)));
    EXPECT_EQ(to_hex(rdr + 64, len), to_hex(left_pad_hex(p->curve->y, len)));
    for (size_t i = len; i < 64; ++i) EXPECT_EQ(rdr[i] | rdr[64 + i], 0);
    ELLIPTIC_POINT* back = nullptr;
    ASSERT_EQ(convert_rdr_to_point(p, ELLIPTIC_FORM_WEIERSTRASS, rdr, &back), AZU_OK);
    Pt hb(back);
    EXPECT_EQ(EllipticPointsEqual(back, g), 1);
    if (p->curve->representation == ELLIPTIC_FORM_EDWARDS) {
      ASSERT_EQ(convert_point_to_rdr(g, ELLIPTIC_FORM_EDWARDS, rdr, nullptr), AZU_OK);
      EXPECT_EQ(rdr[len - 1], 0x12);  // u = 0x12
      ELLIPTIC_POINT* eb = nullptr;
      ASSERT_EQ(convert_rdr_to_point(p, ELLIPTIC_FORM_EDWARDS, rdr, &eb), AZU_OK);
      Pt heb(eb);
      EXPECT_EQ(EllipticPointsEqual(eb, g), 1);
    }
    ELLIPTIC_POINT* o = nullptr;
    ASSERT_EQ(CreateEllipticNeutralPoint(p, &o), AZU_OK);
    Pt ho(o);
    EXPECT_EQ(convert_point_to_rdr(o, ELLIPTIC_FORM_WEIERSTRASS, rdr, nullptr), AZU_NTE_BAD_DATA);
  }
}

// The engine's derive with the UKM and, always, the VKO digest set.
Bytes engine_vko(EVP_PKEY* mine, EVP_PKEY* peer, const Bytes& ukm, int digest_nid) {
  EVP_PKEY_CTX* c = EVP_PKEY_CTX_new(mine, nullptr);
  Bytes out(64);
  size_t n = out.size();
  bool ok = c && EVP_PKEY_derive_init(c) == 1 && EVP_PKEY_derive_set_peer(c, peer) == 1 &&
            EVP_PKEY_CTX_ctrl(c, -1, -1, EVP_PKEY_CTRL_SET_IV, static_cast<int>(ukm.size()),
                              const_cast<uint8_t*>(ukm.data())) > 0 &&
            (digest_nid == 0 || EVP_PKEY_CTX_ctrl(c, -1, -1, EVP_PKEY_ALG_CTRL + 11, digest_nid, nullptr) > 0) &&
            EVP_PKEY_derive(c, out.data(), &n) == 1;
  EVP_PKEY_CTX_free(c);
  if (!ok) return {};
  out.resize(n);
  return out;
}

TEST(VkoEngineOracle, AgreesWithTheEngineDerive) {
  ASSERT_EQ(azu::crypto::ensure_gost_engine(), AZU_OK);
  struct Case {
    const ASN1OBJID* curve;
    ALG_ID key_alg;
    ALG_ID hash;  // 0: VKO 2001
    size_t ukm_len;
  } cases[] = {
      {&id_GostR3410_2001_ZudaveRoz_A_ParamSet, CALG_GR3410EL, 0, 8},
      {&id_GostR3410_2001_ZudaveRoz_XchB_ParamSet, CALG_GR3410EL, 0, 8},
      {&id_GostR3410_2001_ZudaveRoz_A_ParamSet, CALG_GR3410_12_256, CALG_GR3411_2012_256, 8},
      {&id_tc26_gost_3410_2012_256_paramSetA, CALG_GR3410_12_256, CALG_GR3411_2012_256, 32},
      {&id_tc26_gost_3410_2012_256_paramSetA, CALG_GR3410_12_256, CALG_GR3411_2012_512, 8},
      {&id_tc26_gost_3410_2012_512_paramSetA, CALG_GR3410_12_512, CALG_GR3411_2012_512, 8},
      {&id_tc26_gost_3410_2012_512_paramSetC, CALG_GR3410_12_512, CALG_GR3411_2012_256, 32},
      {&id_tc26_gost_3410_2012_512_paramSetB, CALG_GR3410_12_512, CALG_GR3411_2012_512, 16},
  };
  for (const Case& c : cases) {
    LPCRYPT_PARAMS p = curve(*c.curve);
    SCOPED_TRACE(std::string(p->oid_text) + " hash " + std::to_string(c.hash) + " ukm " + std::to_string(c.ukm_len));
    size_t len = p->curve->coord_len;
    KEY_MATERIAL *a = nullptr, *b = nullptr;
    ASSERT_EQ(GenerateEllipticKeyMaterial(p, c.key_alg, &a), AZU_OK);
    Km ha(a);
    ASSERT_EQ(GenerateEllipticKeyMaterial(p, c.key_alg, &b), AZU_OK);
    Km hb(b);
    Bytes ukm = random_bytes(c.ukm_len);
    Bytes bxy = public_bytes(b), axy = public_bytes(a);
    Pt bq = public_point(p, bxy), aq = public_point(p, axy);
    azu::SecureBytes ours, theirs_side;
    if (c.hash == 0) {
      ASSERT_EQ(vko_gost3410_2001(a, bq.get(), ukm.data(), ukm.size(), ours), AZU_OK);
      ASSERT_EQ(vko_gost3410_2001(b, aq.get(), ukm.data(), ukm.size(), theirs_side), AZU_OK);
    } else {
      ASSERT_EQ(vko_gost3410_2012(a, bq.get(), ukm.data(), ukm.size(), c.hash, ours), AZU_OK);
      ASSERT_EQ(vko_gost3410_2012(b, aq.get(), ukm.data(), ukm.size(), c.hash, theirs_side), AZU_OK);
    }
    EXPECT_EQ(ours, theirs_side);
    EXPECT_EQ(ours.size(), c.hash == CALG_GR3411_2012_512 ? 64u : 32u);
    Pkey engine_a(make_engine_pkey_from_material(a));
    Pkey engine_b(make_engine_pubkey(p, bxy.data(), bxy.data() + len, len, c.key_alg));
    ASSERT_TRUE(engine_a && engine_b);
    int nid = c.hash == CALG_GR3411_2012_256 ? NID_id_GostR3411_2012_256
              : c.hash == CALG_GR3411_2012_512 ? NID_id_GostR3411_2012_512 : 0;
    Bytes engine = engine_vko(engine_a.get(), engine_b.get(), ukm, nid);
    EXPECT_EQ(to_hex(engine), to_hex(ours));
  }
}

TEST(Vko, RefusesMissingUkmAndOffCurvePeers) {
  LPCRYPT_PARAMS p = curve(id_tc26_gost_3410_2012_256_paramSetA);
  KEY_MATERIAL* a = nullptr;
  ASSERT_EQ(GenerateEllipticKeyMaterial(p, CALG_GR3410_12_256, &a), AZU_OK);
  Km ha(a);
  Bytes xy = public_bytes(a);
  Pt q = public_point(p, xy);
  azu::SecureBytes out;
  EXPECT_EQ(vko_gost3410_2012(a, q.get(), nullptr, 0, CALG_GR3411_2012_256, out), AZU_ERROR_INVALID_PARAMETER);
  // UKM 0 counts as 1
  Bytes zero(8, 0), one(8, 0);
  one[0] = 1;
  azu::SecureBytes k0, k1;
  ASSERT_EQ(vko_gost3410_2012(a, q.get(), zero.data(), 8, CALG_GR3411_2012_256, k0), AZU_OK);
  ASSERT_EQ(vko_gost3410_2012(a, q.get(), one.data(), 8, CALG_GR3411_2012_256, k1), AZU_OK);
  EXPECT_EQ(k0, k1);
  Bytes off = xy;
  off[0] ^= 1;
  Pt bad = public_point(p, off);
  EXPECT_EQ(vko_gost3410_2012(a, bad.get(), one.data(), 8, CALG_GR3411_2012_256, out), AZU_NTE_BAD_DATA);
  EXPECT_TRUE(out.empty());
}

}  // namespace
