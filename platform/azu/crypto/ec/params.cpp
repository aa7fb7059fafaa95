// The parameter-set table of the kit and the identifier mappings.
#include "azu/crypto/params.h"

#include <cstring>
#include <deque>
#include <mutex>
#include <unordered_map>

#include <openssl/objects.h>

#include "azu/asn1/der.h"
#include "azu/asn1/gost.h"
#include "azu/asn1/x509.h"
#include "azu/crypto/ec/internal.h"
#include "azu/crypto/engine.h"
#include "azu/crypto/oids.h"
#include "azu/status.h"

namespace azu::crypto::ec {
namespace {

// Published curve parameters: RFC 4357 11.4 (2001 sets), RFC 7836 / TC26 (2012 sets), SEC 2 /
// X9.62 (the other curves).
const char kP_A[] = "FFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFD97";
const CURVE_PARAMS kCurveA = {
    kP_A, "FFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFD94", "A6",
    "FFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFF6C611070995AD10045841B09B761B893", 1, "1",
    "8D91E471E0989CDA27DF505A453F2B7635294F2DDF23E3B122ACC99C9E9F1E14", nullptr, nullptr,
    32, 32, ELLIPTIC_FORM_WEIERSTRASS, 1, 2};
const CURVE_PARAMS kCurveB = {
    "8000000000000000000000000000000000000000000000000000000000000C99",
    "8000000000000000000000000000000000000000000000000000000000000C96",
    "3E1AF419A269A5F866A7D3C25C3DF80AE979259373FF2B182F49D4CE7E1BBC8B",
    "800000000000000000000000000000015F700CFFF1A624E5E497161BCC8A198F", 1, "1",
    "3FA8124359F96680B83D1C3EB2C070E5C545C9858D03ECFB744BF8D717717EFC", nullptr, nullptr,
    32, 32, ELLIPTIC_FORM_WEIERSTRASS, 1, 1};
const CURVE_PARAMS kCurveC = {
    "9B9F605F5A858107AB1EC85E6B41C8AACF846E86789051D37998F7B9022D759B",
    "9B9F605F5A858107AB1EC85E6B41C8AACF846E86789051D37998F7B9022D7598", "805A",
    "9B9F605F5A858107AB1EC85E6B41C8AA582CA3511EDDFB74F02F3A6598980BB9", 1, "0",
    "41ECE55743711A8C3CBF3783CD08C0EE4D4DC440D4641A8F366E550DFDB3BB67", nullptr, nullptr,
    32, 32, ELLIPTIC_FORM_WEIERSTRASS, 1, 3};
const CURVE_PARAMS kCurveTc256A = {
    kP_A, "C2173F1513981673AF4892C23035A27CE25E2013BF95AA33B22C656F277E7335",
    "295F9BAE7428ED9CCC20E7C359A9D41A22FCCD9108E17BF7BA9337A6F8AE9513",
    "400000000000000000000000000000000FD8CDDFC87B6635C115AF556C360C67", 4,
    "91E38443A5E82C0D880923425712B2BB658B9196932E02C78B2582FE742DAA28",
    "32879423AB1A0375895786C4BB46E9565FDE0B5344766740AF268ADB32322E5C", "1",
    "0605F6B7C183FA81578BC39CFAD518132B9DF62897009AF7E522C32D6DC7BFFB",
    32, 32, ELLIPTIC_FORM_EDWARDS, 1, 4};
const char kP_512A[] =
    "FFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFF"
    "FFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFDC7";
const CURVE_PARAMS kCurve512A = {
    kP_512A,
    "FFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFF"
    "FFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFDC4",
    "E8C2505DEDFC86DDC1BD0B2B6667F1DA34B82574761CB0E879BD081CFD0B6265"
    "EE3CB090F30D27614CB4574010DA90DD862EF9D4EBEE4761503190785A71C760",
    "FFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFF"
    "27E69532F48D89116FF22B8D4E0560609B4B38ABFAD2B85DCACDB1411F10B275",
    1, "3",
    "7503CFE87A836AE3A61B8816E25450E6CE5E1C93ACF1ABC1778064FDCBEFA921"
    "DF1626BE4FD036E93D75E6A50E3A41E98028FE5FC235F5B889A589CB5215F2A4",
    nullptr, nullptr, 64, 64, ELLIPTIC_FORM_WEIERSTRASS, 1, 9};
const CURVE_PARAMS kCurve512B = {
    "8000000000000000000000000000000000000000000000000000000000000000"
    "000000000000000000000000000000000000000000000000000000000000006F",
    "8000000000000000000000000000000000000000000000000000000000000000"
    "000000000000000000000000000000000000000000000000000000000000006C",
    "687D1B459DC841457E3E06CF6F5E2517B97C7D614AF138BCBF85DC806C4B289F"
    "3E965D2DB1416D217F8B276FAD1AB69C50F78BEE1FA3106EFB8CCBC7C5140116",
    "8000000000000000000000000000000000000000000000000000000000000001"
    "49A1EC142565A545ACFDB77BD9D40CFA8B996712101BEA0EC6346C54374F25BD",
    1, "2",
    "1A8F7EDA389B094C2C071E3647A8940F3C123B697578C213BE6DD9E6C8EC7335"
    "DCB228FD1EDF4A39152CBCAAF8C0398828041055F94CEEEC7E21340780FE41BD",
    nullptr, nullptr, 64, 64, ELLIPTIC_FORM_WEIERSTRASS, 1, 10};
const CURVE_PARAMS kCurve512C = {
    kP_512A,
    "DC9203E514A721875485A529D2C722FB187BC8980EB866644DE41C68E1430645"
    "46E861C0E2C9EDD92ADE71F46FCF50FF2AD97F951FDA9F2A2EB6546F39689BD3",
    "B4C4EE28CEBC6C2C8AC12952CF37F16AC7EFB6A9F69F4B57FFDA2E4F0DE5ADE0"
    "38CBC2FFF719D2C18DE0284B8BFEF3B52B8CC7A5F5BF0A3C8D2319A5312557E1",
    "3FFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFF"
    "C98CDBA46506AB004C33A9FF5147502CC8EDA9E7A769A12694623CEF47F023ED",
    4,
    "E2E31EDFC23DE7BDEBE241CE593EF5DE2295B7A9CBAEF021D385F7074CEA043A"
    "A27272A7AE602BF2A7B9033DB9ED3610C6FB85487EAE97AAC5BC7928C1950148",
    "F5CE40D95B5EB899ABBCCFF5911CB8577939804D6527378B8C108C3D2090FF9B"
    "E18E2D33E3021ED2EF32D85822423B6304F726AA854BAE07D0396E9A9ADDC40F",
    "1",
    "9E4F5D8C017D8D9F13A5CF3CDF5BFE4DAB402D54198E31EBDE28A0621050439C"
    "A6B39E0A515C06B304E2CE43E79E369E91A0CFC2BC2A22B4CA302DBB33EE7550",
    64, 64, ELLIPTIC_FORM_EDWARDS, 1, 11};
// The example curves of GOST R 34.10-2012 A.1 (the 2001 test set) and A.2.
const CURVE_PARAMS kCurveTest256 = {
    "8000000000000000000000000000000000000000000000000000000000000431", "7",
    "5FBFF498AA938CE739B8E022FBAFEF40563F6E6A3472FC2A514C0CE9DAE23B7E",
    "8000000000000000000000000000000150FE8A1892976154C59CFC193ACCF5B3", 1, "2",
    "08E2A8A0E65147D4BD6316030E16D19C85C97F0A9CA267122B96ABBCEA7E8FC8", nullptr, nullptr,
    32, 32, ELLIPTIC_FORM_WEIERSTRASS, 1, 0};
const CURVE_PARAMS kCurveTest512 = {
    "4531ACD1FE0023C7550D267B6B2FEE80922B14B2FFB90F04D4EB7C09B5D2D15D"
    "F1D852741AF4704A0458047E80E4546D35B8336FAC224DD81664BBF528BE6373",
    "7",
    "1CFF0806A31116DA29D8CFA54E57EB748BC5F377E49400FDD788B649ECA1AC43"
    "61834013B2AD7322480A89CA58E0CF74BC9E540C2ADD6897FAD0A3084F302ADC",
    "4531ACD1FE0023C7550D267B6B2FEE80922B14B2FFB90F04D4EB7C09B5D2D15D"
    "A82F2D7ECB1DBAC719905C5EECC423F1D86E25EDBE23C595D644AAF187E6E6DF",
    1,
    "24D19CC64572EE30F396BF6EBBFD7A6C5213B3B3D7057CC825F91093A68CD762"
    "FD60611262CD838DC6B60AA7EEE804E28BC849977FAC33B4B530F1B120248A9A",
    "2BB312A43BD2CE6E0D020613C857ACDDCFBF061E91E5F2C3F32447C259F39B2C"
    "83AB156D77F1496BF7EB3351E1EE4E43DC1A18B91B24640B6DBB92CB1ADD371E",
    nullptr, nullptr, 64, 64, ELLIPTIC_FORM_WEIERSTRASS, 1, 0};
const CURVE_PARAMS kP192 = {
    "FFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFEFFFFFFFFFFFFFFFF", "FFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFEFFFFFFFFFFFFFFFC",
    "64210519E59C80E70FA7E9AB72243049FEB8DEECC146B9B1", "FFFFFFFFFFFFFFFFFFFFFFFF99DEF836146BC9B1B4D22831", 1,
    "188DA80EB03090F67CBF20EB43A18800F4FF0AFD82FF1012", "07192B95FFC8DA78631011ED6B24CDD573F977A11E794811",
    nullptr, nullptr, 24, 24, ELLIPTIC_FORM_WEIERSTRASS, 1, 12};
const CURVE_PARAMS kP224 = {
    "FFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFF000000000000000000000001",
    "FFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFEFFFFFFFFFFFFFFFFFFFFFFFE",
    "B4050A850C04B3ABF54132565044B0B7D7BFD8BA270B39432355FFB4",
    "FFFFFFFFFFFFFFFFFFFFFFFFFFFF16A2E0B8F03E13DD29455C5C2A3D", 1,
    "B70E0CBD6BB4BF7F321390B94A03C1D356C21122343280D6115C1D21",
    "BD376388B5F723FB4C22DFE6CD4375A05A07476444D5819985007E34",
    nullptr, nullptr, 28, 28, ELLIPTIC_FORM_WEIERSTRASS, 1, 13};
const CURVE_PARAMS kP256 = {
    "FFFFFFFF00000001000000000000000000000000FFFFFFFFFFFFFFFFFFFFFFFF",
    "FFFFFFFF00000001000000000000000000000000FFFFFFFFFFFFFFFFFFFFFFFC",
    "5AC635D8AA3A93E7B3EBBD55769886BC651D06B0CC53B0F63BCE3C3E27D2604B",
    "FFFFFFFF00000000FFFFFFFFFFFFFFFFBCE6FAADA7179E84F3B9CAC2FC632551", 1,
    "6B17D1F2E12C4247F8BCE6E563A440F277037D812DEB33A0F4A13945D898C296",
    "4FE342E2FE1A7F9B8EE7EB4A7C0F9E162BCE33576B315ECECBB6406837BF51F5",
    nullptr, nullptr, 32, 32, ELLIPTIC_FORM_WEIERSTRASS, 1, 14};
const CURVE_PARAMS kP384 = {
    "FFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFEFFFFFFFF0000000000000000FFFFFFFF",
    "FFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFEFFFFFFFF0000000000000000FFFFFFFC",
    "B3312FA7E23EE7E4988E056BE3F82D19181D9C6EFE8141120314088F5013875AC656398D8A2ED19D2A85C8EDD3EC2AEF",
    "FFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFC7634D81F4372DDF581A0DB248B0A77AECEC196ACCC52973", 1,
    "AA87CA22BE8B05378EB1C71EF320AD746E1D3B628BA79B9859F741E082542A385502F25DBF55296C3A545E3872760AB7",
    "3617DE4A96262C6F5D9E98BF9292DC29F8F41DBD289A147CE9DA3113B5F0B8C00A60B1CE1D7E819D7A431D7C90EA0E5F",
    nullptr, nullptr, 48, 48, ELLIPTIC_FORM_WEIERSTRASS, 1, 15};

// A curve with the rdr_id of another row (the same curve under a second OID).
CURVE_PARAMS with_rdr(const CURVE_PARAMS& c, uint32_t rdr) {
  CURVE_PARAMS r = c;
  r.rdr_id = rdr;
  return r;
}

struct Table {
  std::deque<CRYPT_PARAMS> rows;
  std::deque<CURVE_PARAMS> curves;
  std::deque<Bn> numbers;
  std::unordered_map<const CRYPT_PARAMS*, CurveMath> math;
  std::vector<const CRYPT_PARAMS*> list;

  const BIGNUM* keep(Bn b) {
    numbers.push_back(std::move(b));
    return numbers.back().get();
  }

  void add(CRYPT_PARAMS_KIND kind, const ASN1OBJID& oid, const char* text, const char* engine,
           const char* engine_oid, bool def, const CURVE_PARAMS* curve = nullptr) {
    CRYPT_PARAMS r{};
    r.kind = kind;
    r.oid = &oid;
    r.oid_text = text;
    r.engine_name = engine;
    r.engine_nid = engine_oid ? OBJ_txt2nid(engine_oid) : 0;
    if (r.engine_nid == NID_undef) r.engine_nid = 0;
    r.is_default = def;
    if (curve) {
      curves.push_back(*curve);
      r.curve = &curves.back();
    }
    rows.push_back(r);
    CRYPT_PARAMS& row = rows.back();
    if (row.curve) build_curve(row);
    list.push_back(&row);
  }

  void build_curve(CRYPT_PARAMS& row) {
    const CURVE_PARAMS& c = *row.curve;
    CurveMath m;
    m.p = keep(bn_from_hex(c.p));
    m.a = keep(bn_from_hex(c.a));
    m.b = keep(bn_from_hex(c.b));
    m.q = keep(bn_from_hex(c.q));
    BnCtx ctx(BN_CTX_new());
    EC_GROUP* g = EC_GROUP_new_curve_GFp(m.p, m.a, m.b, ctx.get());
    Bn x = bn_from_hex(c.x), y = bn_from_hex(c.y), h(BN_new());
    BN_set_word(h.get(), c.cofactor);
    EC_POINT* gen = EC_POINT_new(g);
    EC_POINT_set_affine_coordinates(g, gen, x.get(), y.get(), ctx.get());
    EC_GROUP_set_generator(g, gen, m.q, h.get());
    EC_POINT_free(gen);
    row.group = g;
    // q as little-endian words
    size_t qbytes = BN_num_bytes(m.q);
    row.q32.count = static_cast<uint32_t>((qbytes + 3) / 4);
    uint8_t le[64] = {};
    BN_bn2lebinpad(m.q, le, 64);
    for (uint32_t i = 0; i < row.q32.count; ++i)
      row.q32.words[i] = le[4 * i] | (le[4 * i + 1] << 8) | (le[4 * i + 2] << 16) | (uint32_t(le[4 * i + 3]) << 24);
    if (c.e) {
      m.e = keep(bn_from_hex(c.e));
      m.d = keep(bn_from_hex(c.d));
      Bn s(BN_new()), t(BN_new()), tmp(BN_new()), inv(BN_new());
      BN_mod_sub(tmp.get(), m.e, m.d, m.p, ctx.get());
      BN_set_word(inv.get(), 4);
      BN_mod_inverse(inv.get(), inv.get(), m.p, ctx.get());
      BN_mod_mul(s.get(), tmp.get(), inv.get(), m.p, ctx.get());
      BN_mod_add(tmp.get(), m.e, m.d, m.p, ctx.get());
      BN_set_word(inv.get(), 6);
      BN_mod_inverse(inv.get(), inv.get(), m.p, ctx.get());
      BN_mod_mul(t.get(), tmp.get(), inv.get(), m.p, ctx.get());
      m.s = keep(std::move(s));
      m.t = keep(std::move(t));
    }
    math[&row] = m;
  }

  ~Table() {
    for (CRYPT_PARAMS& r : rows) EC_GROUP_free(const_cast<EC_GROUP*>(r.group));
  }

  Table() {
    ensure_gost_engine();  // the engine registers the GOST object names
    add(CRYPT_PARAMS_HASH_94, id_GostR3411_94_ZudaveRozParamSet, "1.2.643.2.2.30.1", "md_gost94",
        "1.2.643.2.2.30.1", true);
    for (CRYPT_PARAMS_KIND k : {CRYPT_PARAMS_CIPHER_28147, CRYPT_PARAMS_CIPHER_28147_EX}) {
      add(k, id_Gost28147_89_TestParamSet, "1.2.643.2.2.31.0", "1.2.643.2.2.31.0", "1.2.643.2.2.31.0", false);
      add(k, id_Gost28147_89_ZudaveRoz_A_ParamSet, "1.2.643.2.2.31.1", "1.2.643.2.2.31.1", "1.2.643.2.2.31.1", true);
      add(k, id_Gost28147_89_ZudaveRoz_B_ParamSet, "1.2.643.2.2.31.2", "1.2.643.2.2.31.2", "1.2.643.2.2.31.2", false);
      add(k, id_Gost28147_89_ZudaveRoz_C_ParamSet, "1.2.643.2.2.31.3", "1.2.643.2.2.31.3", "1.2.643.2.2.31.3", false);
      add(k, id_Gost28147_89_ZudaveRoz_D_ParamSet, "1.2.643.2.2.31.4", "1.2.643.2.2.31.4", "1.2.643.2.2.31.4", false);
      add(k, id_tc26_gost_28147_paramSetISO, "1.2.643.7.1.2.5.1.1", "1.2.643.7.1.2.5.1.1", "1.2.643.7.1.2.5.1.1", false);
    }
    add(CRYPT_PARAMS_STREEBOG_256, id_tc26_gost3411_2012_256, "1.2.643.7.1.1.2.2", "md_gost12_256",
        "1.2.643.7.1.1.2.2", true);
    add(CRYPT_PARAMS_STREEBOG_512, id_tc26_gost3411_2012_512, "1.2.643.7.1.1.2.3", "md_gost12_512",
        "1.2.643.7.1.1.2.3", true);
    add(CRYPT_PARAMS_KUZNYECHIK, id_tc26_cipher_gost_3412_2015_K, "1.2.643.7.1.1.5.2", "kuznyechik", nullptr, true);
    add(CRYPT_PARAMS_MAGMA, id_tc26_cipher_gost_3412_2015_M, "1.2.643.7.1.1.5.1", "magma", nullptr, true);

    static const CURVE_PARAMS xa = with_rdr(kCurveA, 2), xb = with_rdr(kCurveC, 3);
    static const CURVE_PARAMS tb = with_rdr(kCurveA, 2), tc = with_rdr(kCurveB, 1), td = with_rdr(kCurveC, 3);
    add(CRYPT_PARAMS_CURVE_2001, id_GostR3410_2001_ZudaveRoz_A_ParamSet, "1.2.643.2.2.35.1", "A", "1.2.643.2.2.35.1", true, &kCurveA);
    add(CRYPT_PARAMS_CURVE_2001, id_GostR3410_2001_ZudaveRoz_B_ParamSet, "1.2.643.2.2.35.2", "B", "1.2.643.2.2.35.2", false, &kCurveB);
    add(CRYPT_PARAMS_CURVE_2001, id_GostR3410_2001_ZudaveRoz_C_ParamSet, "1.2.643.2.2.35.3", "C", "1.2.643.2.2.35.3", false, &kCurveC);
    add(CRYPT_PARAMS_CURVE_2001, id_GostR3410_2001_ZudaveRoz_XchA_ParamSet, "1.2.643.2.2.36.0", "XA", "1.2.643.2.2.36.0", false, &xa);
    add(CRYPT_PARAMS_CURVE_2001, id_GostR3410_2001_ZudaveRoz_XchB_ParamSet, "1.2.643.2.2.36.1", "XB", "1.2.643.2.2.36.1", false, &xb);
    // The engine takes tc26-256 B, C, D only as the 2001 sets of the same curves.
    add(CRYPT_PARAMS_CURVE_2012_256, id_tc26_gost_3410_2012_256_paramSetA, "1.2.643.7.1.2.1.1.1", "TCA", "1.2.643.7.1.2.1.1.1", false, &kCurveTc256A);
    add(CRYPT_PARAMS_CURVE_2012_256, id_tc26_gost_3410_2012_256_paramSetB, "1.2.643.7.1.2.1.1.2", "A", "1.2.643.2.2.35.1", false, &tb);
    add(CRYPT_PARAMS_CURVE_2012_256, id_tc26_gost_3410_2012_256_paramSetC, "1.2.643.7.1.2.1.1.3", "B", "1.2.643.2.2.35.2", false, &tc);
    add(CRYPT_PARAMS_CURVE_2012_256, id_tc26_gost_3410_2012_256_paramSetD, "1.2.643.7.1.2.1.1.4", "C", "1.2.643.2.2.35.3", false, &td);
    add(CRYPT_PARAMS_CURVE_2012_512, id_tc26_gost_3410_2012_512_paramSetA, "1.2.643.7.1.2.1.2.1", "A", "1.2.643.7.1.2.1.2.1", true, &kCurve512A);
    add(CRYPT_PARAMS_CURVE_2012_512, id_tc26_gost_3410_2012_512_paramSetB, "1.2.643.7.1.2.1.2.2", "B", "1.2.643.7.1.2.1.2.2", false, &kCurve512B);
    add(CRYPT_PARAMS_CURVE_2012_512, id_tc26_gost_3410_2012_512_paramSetC, "1.2.643.7.1.2.1.2.3", "C", "1.2.643.7.1.2.1.2.3", false, &kCurve512C);
    add(CRYPT_PARAMS_CURVE_2001, id_GostR3410_2001_TestParamSet, "1.2.643.2.2.35.0", "0", "1.2.643.2.2.35.0", false, &kCurveTest256);
    add(CRYPT_PARAMS_CURVE_2012_512, id_tc26_gost_3410_2012_512_paramSetTest, "1.2.643.7.1.2.1.2.0", nullptr, nullptr, false, &kCurveTest512);
    add(CRYPT_PARAMS_CURVE_OTHER, prime192v1, "1.2.840.10045.3.1.1", "prime192v1", "1.2.840.10045.3.1.1", false, &kP192);
    add(CRYPT_PARAMS_CURVE_OTHER, secp224r1, "1.3.132.0.33", "secp224r1", "1.3.132.0.33", false, &kP224);
    add(CRYPT_PARAMS_CURVE_OTHER, prime256v1, "1.2.840.10045.3.1.7", "prime256v1", "1.2.840.10045.3.1.7", false, &kP256);
    add(CRYPT_PARAMS_CURVE_OTHER, secp384r1, "1.3.132.0.34", "secp384r1", "1.3.132.0.34", false, &kP384);
  }
};

Table& table() {
  static Table t;
  return t;
}

bool oid_eq(const ASN1OBJID* a, const ASN1OBJID* b) { return a && b && asn1_objid_equal(a, b); }

bool kind_in_class(CRYPT_PARAMS_KIND k, uint32_t cls) {
  switch (cls) {
    case CRYPT_PARAMS_CLASS_CIPHER:
      return k == CRYPT_PARAMS_CIPHER_28147 || k == CRYPT_PARAMS_KUZNYECHIK || k == CRYPT_PARAMS_MAGMA;
    case CRYPT_PARAMS_CLASS_PLACEHOLDER:
    case CRYPT_PARAMS_CLASS_CURVE_2001:
      return k == CRYPT_PARAMS_CURVE_2001;
    case CRYPT_PARAMS_CLASS_CURVE_256:
      return k == CRYPT_PARAMS_CURVE_2001 || k == CRYPT_PARAMS_CURVE_2012_256;
    case CRYPT_PARAMS_CLASS_CURVE_512:
      return k == CRYPT_PARAMS_CURVE_2012_512;
    case CRYPT_PARAMS_CLASS_HASH:
      return k == CRYPT_PARAMS_HASH_94 || k == CRYPT_PARAMS_STREEBOG_256 || k == CRYPT_PARAMS_STREEBOG_512;
    case CRYPT_PARAMS_CLASS_CURVE_OTHER:
      return k == CRYPT_PARAMS_CURVE_OTHER;
    default:
      return false;
  }
}

CRYPT_PARAMS_KIND class_default_kind(uint32_t cls) {
  switch (cls) {
    case CRYPT_PARAMS_CLASS_CIPHER: return CRYPT_PARAMS_CIPHER_28147;
    case CRYPT_PARAMS_CLASS_PLACEHOLDER:
    case CRYPT_PARAMS_CLASS_CURVE_2001:
    case CRYPT_PARAMS_CLASS_CURVE_256: return CRYPT_PARAMS_CURVE_2001;
    case CRYPT_PARAMS_CLASS_CURVE_512: return CRYPT_PARAMS_CURVE_2012_512;
    case CRYPT_PARAMS_CLASS_HASH: return CRYPT_PARAMS_HASH_94;
    default: return CRYPT_PARAMS_CURVE_OTHER;  // no default
  }
}

bool is_gost_key(ALG_ID a) {
  switch (a) {
    case CALG_GR3410EL: case AZU_ALG_DH_GR3410EL: case CALG_GR3410_12_256: case AZU_ALG_DH_GR3410_12_256:
    case CALG_GR3410_12_512: case AZU_ALG_DH_GR3410_12_512:
      return true;
    default:
      return false;
  }
}

}  // namespace

Bn bn_from_hex(const char* hex) {
  BIGNUM* b = nullptr;
  BN_hex2bn(&b, hex);
  return Bn(b);
}

const CurveMath* curve_math(LPCRYPT_PARAMS params) {
  if (!params || !params->curve) return nullptr;
  auto& m = table().math;
  auto it = m.find(params);
  if (it != m.end()) return &it->second;
  // A set that is not the table's own (a caller's copy): find the row by OID.
  LPCRYPT_PARAMS row = crypt_params_curve_by_oid(params->oid);
  if (!row) return nullptr;
  it = m.find(row);
  return it == m.end() ? nullptr : &it->second;
}

size_t order_len(LPCRYPT_PARAMS params) {
  const CurveMath* m = curve_math(params);
  return m ? static_cast<size_t>(BN_num_bytes(m->q)) : 0;
}

}  // namespace azu::crypto::ec

using namespace azu::crypto::ec;

const std::vector<const CRYPT_PARAMS*>& crypt_params_table() { return table().list; }

LPCRYPT_PARAMS connect_container_lpcrypt_params(const void*, uint32_t cls, const ASN1OBJID* oid) {
  const auto& list = table().list;
  if (!oid) {
    CRYPT_PARAMS_KIND k = class_default_kind(cls);
    if (!kind_in_class(k, cls)) return nullptr;
    for (const CRYPT_PARAMS* p : list)
      if (p->kind == k && p->is_default) return p;
    return nullptr;
  }
  for (const CRYPT_PARAMS* p : list)
    if (kind_in_class(p->kind, cls) && oid_eq(p->oid, oid)) return p;
  return nullptr;
}

LPCRYPT_PARAMS crypt_params_by_oid(CRYPT_PARAMS_KIND kind, const ASN1OBJID* oid) {
  for (const CRYPT_PARAMS* p : table().list)
    if (p->kind == kind && oid_eq(p->oid, oid)) return p;
  return nullptr;
}

LPCRYPT_PARAMS crypt_params_curve_by_oid(const ASN1OBJID* oid) {
  for (const CRYPT_PARAMS* p : table().list)
    if (p->curve && oid_eq(p->oid, oid)) return p;
  return nullptr;
}

LPCRYPT_PARAMS crypt_params_default(CRYPT_PARAMS_KIND kind) {
  if (kind == CRYPT_PARAMS_CURVE_2012_256) kind = CRYPT_PARAMS_CURVE_2001;
  for (const CRYPT_PARAMS* p : table().list)
    if (p->kind == kind && p->is_default) return p;
  return nullptr;
}

bool crypt_params_is_curve(LPCRYPT_PARAMS p) { return p && p->curve != nullptr; }

bool crypt_params_is_28147(LPCRYPT_PARAMS p) {
  return p && (p->kind == CRYPT_PARAMS_CIPHER_28147 || p->kind == CRYPT_PARAMS_CIPHER_28147_EX);
}

bool crypt_params_equal(LPCRYPT_PARAMS a, LPCRYPT_PARAMS b) {
  if (a == b) return true;
  if (!a || !b) return false;
  bool same_family = a->kind == b->kind || (crypt_params_is_28147(a) && crypt_params_is_28147(b)) ||
                     (a->curve && b->curve);
  return same_family && oid_eq(a->oid, b->oid);
}

LPCRYPT_PARAMS get_def_cipher_params_by_algid(const void*, ALG_ID alg) {
  if (is_gost_key(alg) || alg == AZU_ALG_G28147 || alg == AZU_ALG_GOST_GENERIC_SECRET)
    return crypt_params_default(CRYPT_PARAMS_CIPHER_28147);
  if (alg == AZU_ALG_KUZNYECHIK) return crypt_params_default(CRYPT_PARAMS_KUZNYECHIK);
  if (alg == AZU_ALG_MAGMA) return crypt_params_default(CRYPT_PARAMS_MAGMA);
  return nullptr;
}

LPCRYPT_PARAMS get_def_hash_params_by_algid(const void*, ALG_ID alg) {
  switch (alg) {
    case CALG_GR3410EL: case AZU_ALG_DH_GR3410EL: case CALG_GR3411:
      return crypt_params_default(CRYPT_PARAMS_HASH_94);
    case CALG_GR3410_12_256: case AZU_ALG_DH_GR3410_12_256: case CALG_GR3411_2012_256:
      return crypt_params_default(CRYPT_PARAMS_STREEBOG_256);
    case CALG_GR3410_12_512: case AZU_ALG_DH_GR3410_12_512: case CALG_GR3411_2012_512:
      return crypt_params_default(CRYPT_PARAMS_STREEBOG_512);
    default:
      return nullptr;
  }
}

LPCRYPT_PARAMS get_def_curve_params_by_algid(const void*, ALG_ID alg) {
  switch (alg) {
    case CALG_GR3410EL: case AZU_ALG_DH_GR3410EL: case CALG_GR3410_12_256: case AZU_ALG_DH_GR3410_12_256:
      return crypt_params_default(CRYPT_PARAMS_CURVE_2001);
    case CALG_GR3410_12_512: case AZU_ALG_DH_GR3410_12_512:
      return crypt_params_default(CRYPT_PARAMS_CURVE_2012_512);
    default:
      return nullptr;
  }
}

const Q32* getQ32ByCRYPT_PARAMS(LPCRYPT_PARAMS p) {
  static const Q32 empty{};
  if (!p) return nullptr;
  if (!p->curve) return &empty;
  if (p->q32.count) return &p->q32;
  LPCRYPT_PARAMS row = crypt_params_curve_by_oid(p->oid);
  return row ? &row->q32 : &empty;
}

ALG_ID ASN1OBJID_2_AlgID(const ASN1OBJID* oid) {
  static const struct {
    const ASN1OBJID* oid;
    ALG_ID alg;
  } map[] = {
      {&id_GostR3410_2001, CALG_GR3410EL},
      {&id_GostR3410_2001DH, AZU_ALG_DH_GR3410EL},
      {&id_GostR3411_94_with_GostR3410_2001, CALG_GR3410EL},
      {&id_tc26_gost3410_2012_256, CALG_GR3410_12_256},
      {&id_tc26_gost3410_2012_512, CALG_GR3410_12_512},
      {&id_tc26_signwithdigest_gost3410_2012_256, CALG_GR3410_12_256},
      {&id_tc26_signwithdigest_gost3410_2012_512, CALG_GR3410_12_512},
      {&id_tc26_agreement_gost3410_2012_256, AZU_ALG_DH_GR3410_12_256},
      {&id_tc26_agreement_gost3410_2012_512, AZU_ALG_DH_GR3410_12_512},
      {&id_rsaEncryption, CALG_RSA_SIGN},
      {&id_ecPublicKey, CALG_ECDSA},
      {&id_Ed25519, AZU_ALG_EDDSA},
      {&id_Curve25519, AZU_ALG_EDDSA},
      {&id_GostR3411_94, CALG_GR3411},
      {&id_tc26_gost3411_2012_256, CALG_GR3411_2012_256},
      {&id_tc26_gost3411_2012_512, CALG_GR3411_2012_512},
      {&id_sha1, CALG_SHA1},
      {&id_Gost28147_89, AZU_ALG_G28147},
      {&id_Gost28147_89_MAC, AZU_ALG_G28147_MAC},
      {&id_tc26_cipher_gost_3412_2015_M, AZU_ALG_MAGMA},
      {&id_tc26_cipher_gost_3412_2015_K, AZU_ALG_KUZNYECHIK},
      {&id_aes128_CBC, CALG_AES_128},
      {&id_aes192_CBC, CALG_AES_192},
      {&id_aes256_CBC, CALG_AES_256},
      {&desCBC, CALG_DES},
      {&rc2_cbc, CALG_RC2},
      {&des_ede3_cbc, CALG_3DES},
      {&rc4, CALG_RC4},
  };
  if (!oid) return 0;
  for (const auto& m : map)
    if (oid_eq(m.oid, oid)) return m.alg;
  // A GOST 28147-89 key names its own parameter set.
  if (crypt_params_by_oid(CRYPT_PARAMS_CIPHER_28147, oid)) return AZU_ALG_G28147;
  return 0;
}

const ASN1OBJID* AlgID_2_SIGN_ASN1OBJID(ALG_ID alg) {
  switch (alg) {
    case CALG_GR3410EL: case AZU_ALG_DH_GR3410EL: case CALG_GR3411:
      return &id_GostR3411_94_with_GostR3410_2001;
    case CALG_GR3410_12_256: case AZU_ALG_DH_GR3410_12_256: case CALG_GR3411_2012_256:
      return &id_tc26_signwithdigest_gost3410_2012_256;
    case CALG_GR3410_12_512: case AZU_ALG_DH_GR3410_12_512: case CALG_GR3411_2012_512:
      return &id_tc26_signwithdigest_gost3410_2012_512;
    case CALG_ECDSA: case CALG_ECDH:
      return &ecdsa_with_SHA256;
    case CALG_RSA_SIGN: case CALG_RSA_KEYX:
      return &sha256WithRSAEncryption;
    case AZU_ALG_EDDSA:
      return &id_Ed25519;
    default:
      return nullptr;
  }
}

uint32_t b_2_AlgorithmIdentifier(const void* prov, ALG_ID alg, LPCRYPT_PARAMS pub, LPCRYPT_PARAMS hash,
                                 LPCRYPT_PARAMS cipher, int is_2001, std::vector<uint8_t>& out) {
  out.clear();
  if (!is_gost_key(alg)) return AZU_NTE_BAD_ALGID;
  if (!pub || !pub->curve || pub->kind == CRYPT_PARAMS_CURVE_OTHER) return AZU_ERROR_INVALID_PARAMETER;
  bool exchange = alg == AZU_ALG_DH_GR3410EL || alg == AZU_ALG_DH_GR3410_12_256 || alg == AZU_ALG_DH_GR3410_12_512;
  bool k512 = alg == CALG_GR3410_12_512 || alg == AZU_ALG_DH_GR3410_12_512;
  if (k512 != (pub->kind == CRYPT_PARAMS_CURVE_2012_512)) return AZU_ERROR_INVALID_PARAMETER;
  const ASN1OBJID* key_oid;
  bool old = alg == CALG_GR3410EL || alg == AZU_ALG_DH_GR3410EL || (is_2001 && !k512);
  if (old)
    key_oid = exchange ? &id_GostR3410_2001DH : &id_GostR3410_2001;
  else
    key_oid = k512 ? &id_tc26_gost3410_2012_512 : &id_tc26_gost3410_2012_256;
  if (!hash) hash = old ? crypt_params_default(CRYPT_PARAMS_HASH_94) : get_def_hash_params_by_algid(prov, alg);
  // RFC 9215: no digestParamSet for tc26-256-A and the 512-bit curves; an encryptionParamSet
  // follows a digestParamSet only (both are OPTIONAL OIDs in one SEQUENCE).
  bool with_digest = !(k512 || oid_eq(pub->oid, &id_tc26_gost_3410_2012_256_paramSetA));
  ASN1GostR3410_PublicKeyParameters kp{};
  kp.publicKeyParamSet = *pub->oid;
  if (with_digest) {
    if (!hash || !(hash->kind == CRYPT_PARAMS_HASH_94 || hash->kind == CRYPT_PARAMS_STREEBOG_256 ||
                   hash->kind == CRYPT_PARAMS_STREEBOG_512))
      return AZU_ERROR_INVALID_PARAMETER;
    kp.present |= ASN1_GOSTKEY_DIGEST;
    kp.digestParamSet = *hash->oid;
    if (cipher) {
      if (!crypt_params_is_28147(cipher)) return AZU_ERROR_INVALID_PARAMETER;
      kp.present |= ASN1_GOSTKEY_ENCRYPTION;
      kp.encryptionParamSet = *cipher->oid;
    }
  } else if (cipher && !crypt_params_is_28147(cipher)) {
    return AZU_ERROR_INVALID_PARAMETER;
  }
  azu::asn1::Writer pw;
  if (azu::asn1::enc_GostR3410_PublicKeyParameters(pw, kp) < 0) return AZU_ERROR_INVALID_PARAMETER;
  std::vector<uint8_t> params = pw.bytes();
  ASN1AlgorithmIdentifier ai{};
  ai.present = ASN1_ALGID_PARAMETERS;
  ai.algorithm = *key_oid;
  ai.parameters.numocts = static_cast<uint32_t>(params.size());
  ai.parameters.data = params.data();
  azu::asn1::Writer aw;
  if (azu::asn1::enc_AlgorithmIdentifier(aw, ai) < 0) return AZU_ERROR_INVALID_PARAMETER;
  out = aw.bytes();
  return AZU_OK;
}
