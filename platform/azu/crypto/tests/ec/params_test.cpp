// The parameter-set table against the engine and the published numbers; lookups by class, OID and
// algorithm; the key AlgorithmIdentifier against the engine's SubjectPublicKeyInfo.
#include "ec_test_util.h"

#include <openssl/objects.h>
#include <openssl/x509.h>

using namespace ectest;

namespace {

struct BnDel {
  void operator()(BIGNUM* b) const { BN_free(b); }
};
using B = std::unique_ptr<BIGNUM, BnDel>;
B bn(const char* h) {
  BIGNUM* b = nullptr;
  BN_hex2bn(&b, h);
  return B(b);
}

// Every GOST curve of the table is the engine's group of that set; the other curves are OpenSSL's.
TEST(CurveTableEngineOracle, GroupsEqualTheEngines) {
  ASSERT_EQ(azu::crypto::ensure_gost_engine(), AZU_OK);
  BN_CTX* ctx = BN_CTX_new();
  int compared = 0;
  for (LPCRYPT_PARAMS p : crypt_params_table()) {
    if (!p->curve) continue;
    SCOPED_TRACE(p->oid_text);
    ASSERT_NE(p->group, nullptr);
    EC_GROUP* theirs = nullptr;
    Pkey pk;
    if (p->kind == CRYPT_PARAMS_CURVE_OTHER) {
      // OpenSSL's built-in numbers of the named curve, as a plain prime-field group
      EC_GROUP* named = EC_GROUP_new_by_curve_name(p->engine_nid);
      ASSERT_NE(named, nullptr);
      B P(BN_new()), A(BN_new()), Bb(BN_new()), x(BN_new()), y(BN_new());
      EC_GROUP_get_curve(named, P.get(), A.get(), Bb.get(), ctx);
      EC_POINT_get_affine_coordinates(named, EC_GROUP_get0_generator(named), x.get(), y.get(), ctx);
      theirs = EC_GROUP_new_curve_GFp(P.get(), A.get(), Bb.get(), ctx);
      EC_POINT* g = EC_POINT_new(theirs);
      EC_POINT_set_affine_coordinates(theirs, g, x.get(), y.get(), ctx);
      EC_GROUP_set_generator(theirs, g, EC_GROUP_get0_order(named), EC_GROUP_get0_cofactor(named));
      EC_POINT_free(g);
      EC_GROUP_free(named);
    } else if (p->engine_name) {
      uint8_t one[64] = {1};
      pk.reset(make_engine_pkey(p, one, p->curve->coord_len));
      ASSERT_TRUE(pk);
      theirs = EC_GROUP_dup(EC_KEY_get0_group(static_cast<EC_KEY*>(EVP_PKEY_get0(pk.get()))));
    } else {
      // A.2 example curve: not an engine set; its base point must at least have order q
      EC_POINT* t = EC_POINT_new(p->group);
      EXPECT_EQ(EC_POINT_mul(p->group, t, EC_GROUP_get0_order(p->group), nullptr, nullptr, ctx), 1);
      EXPECT_TRUE(EC_POINT_is_at_infinity(p->group, t));
      EC_POINT_free(t);
      continue;
    }
    ASSERT_NE(theirs, nullptr);
    EXPECT_EQ(EC_GROUP_cmp(p->group, theirs, ctx), 0);
    EC_GROUP_free(theirs);
    ++compared;
    // Q32: q as little-endian words
    uint8_t le[64] = {};
    BN_bn2lebinpad(EC_GROUP_get0_order(p->group), le, 64);
    for (uint32_t i = 0; i < p->q32.count; ++i)
      EXPECT_EQ(p->q32.words[i], le[4 * i] | le[4 * i + 1] << 8 | le[4 * i + 2] << 16 | uint32_t(le[4 * i + 3]) << 24);
    EXPECT_EQ(p->q32.count * 4, (BN_num_bytes(EC_GROUP_get0_order(p->group)) + 3) / 4 * 4);
    EXPECT_TRUE(p->curve->coord_len == 32 || p->curve->coord_len == 64 || p->kind == CRYPT_PARAMS_CURVE_OTHER);
  }
  EXPECT_EQ(compared, 17);  // every curve but the A.2 example
  BN_CTX_free(ctx);
}

// The twisted Edwards numbers e, d give the Weierstrass a, b of the same curve:
// s = (e - d)/4, t = (e + d)/6, a = s^2 - 3t^2, b = 2t^3 - t s^2.
TEST(CurveTable, EdwardsNumbersMatchTheWeierstrassForm) {
  int edwards = 0;
  BN_CTX* ctx = BN_CTX_new();
  for (LPCRYPT_PARAMS p : crypt_params_table()) {
    if (!p->curve || !p->curve->e) continue;
    ++edwards;
    EXPECT_EQ(p->curve->representation, ELLIPTIC_FORM_EDWARDS);
    EXPECT_EQ(p->curve->cofactor, 4u);
    B P = bn(p->curve->p), e = bn(p->curve->e), d = bn(p->curve->d), s(BN_new()), t(BN_new()), x(BN_new()),
      y(BN_new()), four(BN_new()), six(BN_new());
    BN_set_word(four.get(), 4);
    BN_set_word(six.get(), 6);
    BN_mod_inverse(four.get(), four.get(), P.get(), ctx);
    BN_mod_inverse(six.get(), six.get(), P.get(), ctx);
    BN_mod_sub(s.get(), e.get(), d.get(), P.get(), ctx);
    BN_mod_mul(s.get(), s.get(), four.get(), P.get(), ctx);
    BN_mod_add(t.get(), e.get(), d.get(), P.get(), ctx);
    BN_mod_mul(t.get(), t.get(), six.get(), P.get(), ctx);
    BN_mod_sqr(x.get(), s.get(), P.get(), ctx);  // s^2
    BN_mod_sqr(y.get(), t.get(), P.get(), ctx);  // t^2
    B a(BN_new()), b(BN_new()), tmp(BN_new());
    BN_mod_sub(a.get(), x.get(), y.get(), P.get(), ctx);
    BN_mod_sub(a.get(), a.get(), y.get(), P.get(), ctx);
    BN_mod_sub(a.get(), a.get(), y.get(), P.get(), ctx);
    EXPECT_EQ(BN_cmp(a.get(), bn(p->curve->a).get()), 0) << p->oid_text;
    BN_mod_mul(tmp.get(), y.get(), t.get(), P.get(), ctx);  // t^3
    BN_mod_add(b.get(), tmp.get(), tmp.get(), P.get(), ctx);
    BN_mod_mul(tmp.get(), t.get(), x.get(), P.get(), ctx);
    BN_mod_sub(b.get(), b.get(), tmp.get(), P.get(), ctx);
    EXPECT_EQ(BN_cmp(b.get(), bn(p->curve->b).get()), 0) << p->oid_text;
  }
  EXPECT_EQ(edwards, 2);
  BN_CTX_free(ctx);
}

TEST(CryptParams, LookupByClassAndOid) {
  struct Case {
    uint32_t cls;
    const char* oid;  // null: the class default
    const char* want; // null: not found
  } cases[] = {
      {47, "1.2.643.7.1.2.1.1.3", "1.2.643.7.1.2.1.1.3"},
      {47, "1.2.643.2.2.35.1", "1.2.643.2.2.35.1"},
      {47, nullptr, "1.2.643.2.2.35.1"},
      {37, "1.2.643.7.1.2.1.1.3", nullptr},
      {37, "1.2.643.2.2.36.1", "1.2.643.2.2.36.1"},
      {36, nullptr, "1.2.643.2.2.35.1"},
      {39, nullptr, "1.2.643.7.1.2.1.2.1"},
      {39, "1.2.643.7.1.2.1.2.3", "1.2.643.7.1.2.1.2.3"},
      {39, "1.2.643.2.2.35.1", nullptr},
      {31, nullptr, "1.2.643.2.2.31.1"},
      {31, "1.2.643.7.1.2.5.1.1", "1.2.643.7.1.2.5.1.1"},
      {31, "1.2.643.7.1.1.5.2", "1.2.643.7.1.1.5.2"},
      {31, "1.2.643.7.1.1.5.1", "1.2.643.7.1.1.5.1"},
      {48, "1.2.643.7.1.1.2.2", "1.2.643.7.1.1.2.2"},
      {48, nullptr, "1.2.643.2.2.30.1"},
      {48, "1.2.643.2.2.30.2", nullptr},
      {53, "1.3.132.0.34", "1.3.132.0.34"},
      {53, nullptr, nullptr},
      {99, "1.2.643.2.2.35.1", nullptr},
  };
  for (const Case& c : cases) {
    std::optional<ASN1OBJID> oid;
    if (c.oid) oid = azu::asn1::oid(c.oid);  // a record that is not the table's own
    LPCRYPT_PARAMS p = connect_container_lpcrypt_params(nullptr, c.cls, oid ? &*oid : nullptr);
    if (!c.want) {
      EXPECT_EQ(p, nullptr) << c.cls << " " << (c.oid ? c.oid : "-");
    } else {
      ASSERT_NE(p, nullptr) << c.cls << " " << (c.oid ? c.oid : "-");
      EXPECT_STREQ(p->oid_text, c.want);
      // handles compare by pointer
      EXPECT_EQ(p, connect_container_lpcrypt_params(nullptr, c.cls, p->oid));
    }
  }
  // Q32 of a cipher set is empty, of a curve q's words
  EXPECT_EQ(getQ32ByCRYPT_PARAMS(connect_container_lpcrypt_params(nullptr, 31, nullptr))->count, 0u);
  EXPECT_EQ(getQ32ByCRYPT_PARAMS(connect_container_lpcrypt_params(nullptr, 39, nullptr))->count, 16u);
  EXPECT_EQ(getQ32ByCRYPT_PARAMS(nullptr), nullptr);
}

TEST(CryptParams, DefaultsAndAlgorithmIdentifiers) {
  auto text = [](LPCRYPT_PARAMS p) { return std::string(p ? p->oid_text : "none"); };
  EXPECT_EQ(text(get_def_hash_params_by_algid(nullptr, CALG_GR3410EL)), "1.2.643.2.2.30.1");
  EXPECT_EQ(text(get_def_hash_params_by_algid(nullptr, AZU_ALG_DH_GR3410_12_256)), "1.2.643.7.1.1.2.2");
  EXPECT_EQ(text(get_def_hash_params_by_algid(nullptr, CALG_GR3410_12_512)), "1.2.643.7.1.1.2.3");
  EXPECT_EQ(text(get_def_hash_params_by_algid(nullptr, CALG_AES_256)), "none");
  EXPECT_EQ(text(get_def_cipher_params_by_algid(nullptr, CALG_GR3410_12_256)), "1.2.643.2.2.31.1");
  EXPECT_EQ(text(get_def_cipher_params_by_algid(nullptr, AZU_ALG_G28147)), "1.2.643.2.2.31.1");
  EXPECT_EQ(text(get_def_cipher_params_by_algid(nullptr, AZU_ALG_KUZNYECHIK)), "1.2.643.7.1.1.5.2");
  EXPECT_EQ(text(get_def_cipher_params_by_algid(nullptr, AZU_ALG_MAGMA)), "1.2.643.7.1.1.5.1");
  EXPECT_EQ(text(get_def_cipher_params_by_algid(nullptr, CALG_RSA_SIGN)), "none");
  EXPECT_EQ(text(get_def_curve_params_by_algid(nullptr, CALG_GR3410_12_256)), "1.2.643.2.2.35.1");
  EXPECT_EQ(text(get_def_curve_params_by_algid(nullptr, AZU_ALG_DH_GR3410_12_512)), "1.2.643.7.1.2.1.2.1");
  // both 28147 kinds list the same sets
  LPCRYPT_PARAMS a = crypt_params_by_oid(CRYPT_PARAMS_CIPHER_28147, &id_Gost28147_89_ZudaveRoz_B_ParamSet);
  LPCRYPT_PARAMS b = crypt_params_by_oid(CRYPT_PARAMS_CIPHER_28147_EX, &id_Gost28147_89_ZudaveRoz_B_ParamSet);
  ASSERT_TRUE(a && b);
  EXPECT_NE(a, b);
  EXPECT_TRUE(crypt_params_equal(a, b));
  EXPECT_TRUE(crypt_params_is_28147(a) && crypt_params_is_28147(b));
  struct {
    const char* oid;
    ALG_ID alg;
  } algs[] = {{"1.2.643.2.2.19", CALG_GR3410EL},         {"1.2.643.2.2.98", AZU_ALG_DH_GR3410EL},
              {"1.2.643.7.1.1.1.1", CALG_GR3410_12_256}, {"1.2.643.7.1.1.1.2", CALG_GR3410_12_512},
              {"1.2.643.7.1.1.3.2", CALG_GR3410_12_256}, {"1.2.643.7.1.1.2.3", CALG_GR3411_2012_512},
              {"1.2.643.2.2.9", CALG_GR3411},            {"1.2.840.10045.2.1", CALG_ECDSA},
              {"1.3.6.1.4.1.11591.15.1", AZU_ALG_EDDSA},  {"1.2.840.113549.1.1.1", CALG_RSA_SIGN},
              {"1.2.643.7.1.1.5.1", AZU_ALG_MAGMA},      {"1.2.643.7.1.1.5.2", AZU_ALG_KUZNYECHIK},
              {"1.2.643.2.2.31.1", AZU_ALG_G28147},      {"1.2.643.7.1.2.5.1.1", AZU_ALG_G28147},
              {"1.3.14.3.2.7", CALG_DES},                {"1.2.840.113549.3.2", CALG_RC2},
              {"1.2.840.113549.3.7", CALG_3DES},         {"1.2.840.113549.3.4", CALG_RC4},
              {"1.2.3.4", 0}};
  for (const auto& c : algs) {
    ASN1OBJID o = azu::asn1::oid(c.oid);
    EXPECT_EQ(ASN1OBJID_2_AlgID(&o), c.alg) << c.oid;
  }
  EXPECT_EQ(azu::asn1::oid_to_text(*AlgID_2_SIGN_ASN1OBJID(AZU_ALG_DH_GR3410EL)), "1.2.643.2.2.3");
  EXPECT_EQ(azu::asn1::oid_to_text(*AlgID_2_SIGN_ASN1OBJID(CALG_GR3410_12_256)), "1.2.643.7.1.1.3.2");
  EXPECT_EQ(azu::asn1::oid_to_text(*AlgID_2_SIGN_ASN1OBJID(CALG_GR3411_2012_512)), "1.2.643.7.1.1.3.3");
  EXPECT_EQ(azu::asn1::oid_to_text(*AlgID_2_SIGN_ASN1OBJID(CALG_ECDH)), "1.2.840.10045.4.3.2");
  EXPECT_EQ(azu::asn1::oid_to_text(*AlgID_2_SIGN_ASN1OBJID(CALG_RSA_KEYX)), "1.2.840.113549.1.1.11");
  EXPECT_EQ(azu::asn1::oid_to_text(*AlgID_2_SIGN_ASN1OBJID(AZU_ALG_EDDSA)), "1.3.101.112");
  EXPECT_EQ(AlgID_2_SIGN_ASN1OBJID(CALG_AES_256), nullptr);
}

TEST(AlgorithmIdentifier, PublishedLayouts) {
  std::vector<uint8_t> der;
  LPCRYPT_PARAMS a = curve(id_GostR3410_2001_ZudaveRoz_A_ParamSet);
  LPCRYPT_PARAMS h94 = connect_container_lpcrypt_params(nullptr, 48, nullptr);
  LPCRYPT_PARAMS c = connect_container_lpcrypt_params(nullptr, 31, nullptr);
  ASSERT_EQ(b_2_AlgorithmIdentifier(nullptr, CALG_GR3410EL, a, h94, c, 1, der), AZU_OK);
  EXPECT_EQ(to_hex(der),
            "3025"
            "06062a8503020213"
            "301b" "06072a85030202230106072a85030202"
            "1e0106072a850302021f01");
  ASSERT_EQ(b_2_AlgorithmIdentifier(nullptr, AZU_ALG_DH_GR3410EL, a, h94, nullptr, 1, der), AZU_OK);
  EXPECT_EQ(to_hex(der), "301c06062a85030202623012" "06072a850302022301" "06072a850302021e01");
  ASSERT_EQ(b_2_AlgorithmIdentifier(nullptr, CALG_GR3410_12_512, curve(id_tc26_gost_3410_2012_512_paramSetA), nullptr,
                                    nullptr, 0, der), AZU_OK);
  EXPECT_EQ(to_hex(der), "301706082a85030701010102300b06092a85030701020102" "01");
  ASSERT_EQ(b_2_AlgorithmIdentifier(nullptr, CALG_GR3410_12_256, curve(id_tc26_gost_3410_2012_256_paramSetA), nullptr,
                                    nullptr, 0, der), AZU_OK);
  EXPECT_EQ(to_hex(der), "301706082a85030701010101300b06092a85030701020101" "01");
  // without a digestParamSet an encryptionParamSet would be read as one: it is left out too
  ASSERT_EQ(b_2_AlgorithmIdentifier(nullptr, CALG_GR3410_12_256, curve(id_tc26_gost_3410_2012_256_paramSetA), nullptr,
                                    c, 0, der), AZU_OK);
  EXPECT_EQ(to_hex(der), "301706082a85030701010101300b06092a85030701020101" "01");
  // a 2012 key on a 2001 curve: Streebog-256 digest set; with the 2001 flag the 2001 OID
  ASSERT_EQ(b_2_AlgorithmIdentifier(nullptr, CALG_GR3410_12_256, a, nullptr, nullptr, 0, der), AZU_OK);
  EXPECT_EQ(to_hex(der), "301f06082a85030701010101301306072a85030202230106082a85030701010202");
  ASSERT_EQ(b_2_AlgorithmIdentifier(nullptr, CALG_GR3410_12_256, a, h94, nullptr, 1, der), AZU_OK);
  EXPECT_EQ(to_hex(der), "301c06062a85030202133012" "06072a850302022301" "06072a850302021e01");
  EXPECT_EQ(b_2_AlgorithmIdentifier(nullptr, CALG_ECDSA, curve(prime256v1), nullptr, nullptr, 0, der), AZU_NTE_BAD_ALGID);
  EXPECT_EQ(b_2_AlgorithmIdentifier(nullptr, CALG_GR3410_12_512, a, nullptr, nullptr, 0, der),
            AZU_ERROR_INVALID_PARAMETER);
}

// Our AlgorithmIdentifier is the one in the engine's SubjectPublicKeyInfo for each curve.
TEST(AlgorithmIdentifierEngineOracle, MatchesTheEnginesPublicKeyInfo) {
  for (LPCRYPT_PARAMS p : engine_gost_curves()) {
    if (p->kind == CRYPT_PARAMS_CURVE_2001 && p->curve->rdr_id == 0) continue;  // the example set
    for (ALG_ID alg : {CALG_GR3410EL, CALG_GR3410_12_256, CALG_GR3410_12_512}) {
      bool k512 = alg == CALG_GR3410_12_512;
      if (k512 != (p->kind == CRYPT_PARAMS_CURVE_2012_512)) continue;
      if (alg == CALG_GR3410EL && p->kind != CRYPT_PARAMS_CURVE_2001) continue;
      SCOPED_TRACE(std::string(p->oid_text) + " alg " + std::to_string(alg));
      KEY_MATERIAL* key = nullptr;
      ASSERT_EQ(GenerateEllipticKeyMaterial(p, alg, &key), AZU_OK);
      Km hold(key);
      Bytes xy = public_bytes(key);
      size_t len = p->curve->coord_len;
      Pkey pk(make_engine_pubkey(p, xy.data(), xy.data() + len, len, alg));
      ASSERT_TRUE(pk);
      unsigned char* spki = nullptr;
      int n = i2d_PUBKEY(pk.get(), &spki);
      ASSERT_GT(n, 0);
      Bytes all(spki, spki + n);
      OPENSSL_free(spki);
      std::vector<uint8_t> ours;
      // the engine names tc26-256 B-D by the 2001 sets of the same curves
      LPCRYPT_PARAMS named = engine_pkey_params(pk.get());
      ASSERT_NE(named, nullptr);
      ASSERT_EQ(b_2_AlgorithmIdentifier(nullptr, alg, named, nullptr, nullptr, 0, ours), AZU_OK);
      // SPKI = 30 len (AlgorithmIdentifier) (BIT STRING)
      size_t off = all[1] & 0x80 ? 2 + (all[1] & 0x7F) : 2;
      Bytes expected = ours;
      if (k512 && p->curve->representation == ELLIPTIC_FORM_WEIERSTRASS) {
        // The engine still writes digestParamSet (Streebog-512) for 512-bit sets A and B, which
        // RFC 9215 leaves out: compare against ours with that element added.
        Bytes digest = hex("06082a85030701010203");
        expected.insert(expected.end(), digest.begin(), digest.end());
        expected[1] += 10;
        expected[2 + 10 + 1] += 10;
      }
      EXPECT_EQ(to_hex(Bytes(all.begin() + off, all.begin() + off + expected.size())), to_hex(expected));
    }
  }
}

}  // namespace
