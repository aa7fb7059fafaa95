// GOST R 34.10 signatures: the published examples, the engine both ways on every curve, refused
// signatures and keys, libgcrypt's signatures, keys of the test PKI.
#include <dlfcn.h>

#include <fstream>

#include <openssl/pem.h>

#include "ec_test_util.h"
#include "test_support.h"

using namespace ectest;

namespace {

struct Vector {
  const char* name;
  const ASN1OBJID* curve;
  const char* d;
  const char* e;
  const char* k;
  const char* r;
  const char* s;
  const char* qx;  // public key, or null
};

// GOST R 34.10-2012 A.1 and A.2 (RFC 7091 7.1, 7.2): numbers big-endian as published.
const Vector kVectors[] = {
    {"A1", &id_GostR3410_2001_TestParamSet,
     "7A929ADE789BB9BE10ED359DD39A72C11B60961F49397EEE1D19CE9891EC3B28",
     "2DFBC1B372D89A1188C09C52E0EEC61FCE52032AB1022E8E67ECE6672B043EE5",
     "77105C9B20BCD3122823C8CF6FCC7B956DE33814E95B7FE64FED924594DCEAB3",
     "41AA28D2F1AB148280CD9ED56FEDA41974053554A42767B83AD043FD39DC0493",
     "01456C64BA4642A1653C235A98A60249BCD6D3F746B631DF928014F6C5BF9C40",
     "7F2B49E270DB6D90D8595BEC458B50C58585BA1D4E9B788F6689DBD8E56FD80B"},
    {"A2", &id_tc26_gost_3410_2012_512_paramSetTest,
     "0BA6048AADAE241BA40936D47756D7C93091A0E8514669700EE7508E508B1020"
     "72E8123B2200A0563322DAD2827E2714A2636B7BFD18AADFC62967821FA18DD4",
     "3754F3CFACC9E0615C4F4A7C4D8DAB531B09B6F9C170C533A71D147035B0C591"
     "7184EE536593F4414339976C647C5D5A407ADEDB1D560C4FC6777D2972075B8C",
     "0359E7F4B1410FEACC570456C6801496946312120B39D019D455986E364F3658"
     "86748ED7A44B3E794434006011842286212273A6D14CF70EA3AF71BB1AE679F1",
     "2F86FA60A081091A23DD795E1E3C689EE512A3C82EE0DCC2643C78EEA8FCACD3"
     "5492558486B20F1C9EC197C90699850260C93BCBCD9C5C3317E19344E173AE36",
     "1081B394696FFE8E6585E7A9362D26B6325F56778AADBC081C0BFBE933D52FF5"
     "823CE288E8C4F362526080DF7F70CE406A6EEB1F56919CB92A9853BDE73E5B4A",
     nullptr},
};

class PublishedExample : public ::testing::TestWithParam<Vector> {};

TEST_P(PublishedExample, SignsAndVerifiesTheStandardsNumbers) {
  const Vector& v = GetParam();
  LPCRYPT_PARAMS p = curve(*v.curve);
  ASSERT_NE(p, nullptr);
  size_t len = p->curve->coord_len;
  Bytes d = le(v.d, len), e = le(v.e, len), k = le(v.k, len);
  KEY_MATERIAL* key = nullptr;
  ASSERT_EQ(CreateKeyMaterial(d.data(), len, KEY_MATERIAL_KIND_PRIVATE, KEY_MATERIAL_MASK_MUL, p, &key), AZU_OK);
  Km hold(key);
  uint32_t words[ELLIPTIC_HASH_WORDS];
  EllipticHashToWords(e.data(), e.size(), words);
  Bytes first(len), second(len);
  ASSERT_EQ(EllipticSignatureEx(p, 1, words, key, k.data(), len, first.data(), second.data()), AZU_OK);
  EXPECT_EQ(to_hex(rev(second)), to_hex(hex(v.r)));  // second = r
  EXPECT_EQ(to_hex(rev(first)), to_hex(hex(v.s)));   // first = s
  KEY_MATERIAL* pub = nullptr;
  ASSERT_EQ(public_from_private(key, &pub), AZU_OK);
  KeyMaterialSetPublic(key, pub);
  Bytes xy = public_bytes(key);
  if (v.qx) {
    EXPECT_EQ(to_hex(rev(Bytes(xy.begin(), xy.begin() + len))), to_hex(hex(v.qx)));
  }
  Pt q = public_point(p, xy);
  EXPECT_EQ(EllipticVerifySignatureEx(p, 1, words, q.get(), first.data(), second.data(), 1), AZU_OK);
}

INSTANTIATE_TEST_SUITE_P(Gost3410, PublishedExample, ::testing::ValuesIn(kVectors),
                         [](const auto& info) { return std::string(info.param.name); });

std::string curve_name(const ::testing::TestParamInfo<LPCRYPT_PARAMS>& info) {
  std::string s = info.param->oid_text;
  std::replace(s.begin(), s.end(), '.', '_');
  return s;
}

class EngineOracleCurves : public ::testing::TestWithParam<LPCRYPT_PARAMS> {};

// Ours verified by the engine and the engine's by ours, with keys made on either side.
TEST_P(EngineOracleCurves, SignaturesCrossVerify) {
  ASSERT_EQ(azu::crypto::ensure_gost_engine(), AZU_OK);
  LPCRYPT_PARAMS p = GetParam();
  size_t len = p->curve->coord_len;
  KEY_MATERIAL* key = nullptr;
  ASSERT_EQ(GenerateEllipticKeyMaterial(p, 0, &key), AZU_OK);
  Km hold(key);
  EXPECT_EQ(CheckKeyMaterial(key), AZU_OK);
  Bytes xy = public_bytes(key);
  Pkey engine_pub(make_engine_pubkey(p, xy.data(), xy.data() + len, len));
  ASSERT_TRUE(engine_pub);
  Pkey engine_priv(make_engine_pkey_from_material(key));
  ASSERT_TRUE(engine_priv);
  for (int round = 0; round < 3; ++round) {
    Bytes digest = random_bytes(p->curve->hash_len);
    Bytes ours;
    ASSERT_EQ(gost3410_sign_digest(key, digest.data(), digest.size(), ours), AZU_OK);
    EXPECT_TRUE(engine_verify(engine_pub.get(), digest, ours)) << round;
    Bytes theirs = engine_sign(engine_priv.get(), digest);
    ASSERT_EQ(theirs.size(), 2 * len);
    EXPECT_EQ(gost3410_verify_digest(p, xy.data(), xy.size(), digest.data(), digest.size(), theirs.data(), theirs.size()),
              AZU_OK);
    // the engine's key read back gives the same public key
    KEY_MATERIAL* back = nullptr;
    ASSERT_EQ(engine_pkey_to_material(engine_priv.get(), &back), AZU_OK);
    Km hold_back(back);
    EXPECT_EQ(public_bytes(back), xy);
    // the layout of the carrier core: second output first = r_LE || s_LE = reversed s||r
    uint32_t words[ELLIPTIC_HASH_WORDS];
    EllipticHashToWords(digest.data(), digest.size(), words);
    Bytes rs = rev(theirs);
    Pt q = public_point(p, xy);
    // as the carrier core does: the key point in the curve's own representation
    ASSERT_EQ(ChangeEllipticPointType(q.get(), p->curve->representation), AZU_OK);
    ASSERT_EQ(IsEllipticPoint_Common(q.get()), 1);
    EXPECT_EQ(EllipticVerifySignatureEx(p, 1, words, q.get(), rs.data() + len, rs.data(), 1), AZU_OK);
  }
}

INSTANTIATE_TEST_SUITE_P(Gost3410, EngineOracleCurves, ::testing::ValuesIn(engine_gost_curves()), curve_name);

// Refusals: a bad signature length, r = 0, s = q, s = 0, a changed digest, an off-curve key.
TEST(Gost3410, RefusesMalformedSignaturesAndKeys) {
  LPCRYPT_PARAMS p = curve(id_GostR3410_2001_ZudaveRoz_A_ParamSet);
  size_t len = p->curve->coord_len;
  KEY_MATERIAL* key = nullptr;
  ASSERT_EQ(GenerateEllipticKeyMaterial(p, CALG_GR3410_12_256, &key), AZU_OK);
  Km hold(key);
  Bytes xy = public_bytes(key);
  Bytes digest = random_bytes(32);
  Bytes sig;
  ASSERT_EQ(gost3410_sign_digest(key, digest.data(), digest.size(), sig), AZU_OK);
  auto verify = [&](const Bytes& s, const Bytes& pub) {
    return gost3410_verify_digest(p, pub.data(), pub.size(), digest.data(), digest.size(), s.data(), s.size());
  };
  ASSERT_EQ(verify(sig, xy), AZU_OK);
  Bytes q_be = hex(p->curve->q);
  struct Case {
    const char* what;
    Bytes sig;
  } cases[] = {
      {"one byte short", Bytes(sig.begin(), sig.end() - 1)},
      {"r = 0", [&] { Bytes s = sig; std::fill(s.begin() + len, s.end(), 0); return s; }()},
      {"s = 0", [&] { Bytes s = sig; std::fill(s.begin(), s.begin() + len, 0); return s; }()},
      {"s = q", [&] { Bytes s = sig; std::copy(q_be.begin(), q_be.end(), s.begin()); return s; }()},
      {"r = q", [&] { Bytes s = sig; std::copy(q_be.begin(), q_be.end(), s.begin() + len); return s; }()},
      {"flipped bit", [&] { Bytes s = sig; s[5] ^= 1; return s; }()},
  };
  for (const Case& c : cases) EXPECT_EQ(verify(c.sig, xy), AZU_NTE_BAD_SIGNATURE) << c.what;
  Bytes off = xy;
  off[len] ^= 1;  // y changed: off the curve
  EXPECT_NE(verify(sig, off), AZU_OK);
  ELLIPTIC_POINT* q = nullptr;
  ASSERT_EQ(CreateEllipticPoint_32(p, off.data(), len, off.data() + len, len, &q), AZU_OK);
  Pt hq(q);
  EXPECT_EQ(IsEllipticPoint_Common(q), 0);
  uint32_t words[ELLIPTIC_HASH_WORDS];
  EllipticHashToWords(digest.data(), digest.size(), words);
  Bytes rs = rev(sig);
  EXPECT_EQ(EllipticVerifySignatureEx(p, 1, words, q, rs.data() + len, rs.data(), 1), AZU_NTE_BAD_SIGNATURE);
  // wrong coordinate length
  ELLIPTIC_POINT* bad = nullptr;
  EXPECT_EQ(CreateEllipticPoint_32(p, xy.data(), len - 1, xy.data() + len, len, &bad), AZU_ERROR_INVALID_PARAMETER);
  EXPECT_EQ(bad, nullptr);
  // a k outside [1, q-1] is refused
  Bytes zero(len, 0), first(len), second(len);
  EXPECT_EQ(EllipticSignatureEx(p, 1, words, key, zero.data(), len, first.data(), second.data()),
            AZU_ERROR_INVALID_PARAMETER);
  Bytes kq = rev(q_be);
  EXPECT_EQ(EllipticSignatureEx(p, 1, words, key, kq.data(), len, first.data(), second.data()),
            AZU_ERROR_INVALID_PARAMETER);
}

// A key held under another rule signs the same as under the multiplicative one.
TEST(Gost3410, KeysUnderEveryMaskRuleSignAndTheEngineVerifies) {
  LPCRYPT_PARAMS p = curve(id_tc26_gost_3410_2012_512_paramSetA);
  size_t len = p->curve->coord_len;
  KEY_MATERIAL* key = nullptr;
  ASSERT_EQ(GenerateEllipticKeyMaterial(p, CALG_GR3410_12_512, &key), AZU_OK);
  Km hold(key);
  Bytes xy = public_bytes(key);
  Pkey pub(make_engine_pubkey(p, xy.data(), xy.data() + len, len, CALG_GR3410_12_512));
  ASSERT_TRUE(pub);
  for (uint32_t mode : {KEY_MATERIAL_MASK_ADD32, KEY_MATERIAL_MASK_XOR, KEY_MATERIAL_MASK_ADD8, KEY_MATERIAL_MASK_MUL}) {
    KEY_MATERIAL* copy = nullptr;
    ASSERT_EQ(DuplicateKeyMaterialAndRemask(key, nullptr, &copy), AZU_OK);
    Km hc(copy);
    ASSERT_EQ(RemaskKeyMaterialAny(copy, mode, getQ32ByCRYPT_PARAMS(p)), AZU_OK);
    Bytes digest = random_bytes(64), sig;
    ASSERT_EQ(gost3410_sign_digest(copy, digest.data(), digest.size(), sig), AZU_OK) << mode;
    EXPECT_TRUE(engine_verify(pub.get(), digest, sig)) << mode;
  }
}

// The keys of the test PKI (made by the openssl command line) sign through our code.
TEST(Gost3410, EngineOraclePkiKeysSignThroughTheKit) {
  for (const char* name : {"user2001.key", "user256.key", "user512.key"}) {
    FILE* f = fopen(azu::test::pki_file(name).c_str(), "r");
    ASSERT_NE(f, nullptr) << name;
    Pkey pk(PEM_read_PrivateKey(f, nullptr, nullptr, nullptr));
    fclose(f);
    ASSERT_TRUE(pk) << name;
    KEY_MATERIAL* key = nullptr;
    ASSERT_EQ(engine_pkey_to_material(pk.get(), &key), AZU_OK) << name;
    Km hold(key);
    KEY_MATERIAL_INFO info;
    KeyMaterialGetInfo(key, &info);
    EXPECT_EQ(info.mode, KEY_MATERIAL_MASK_MUL);
    Bytes digest = random_bytes(info.params->curve->hash_len), sig;
    ASSERT_EQ(gost3410_sign_digest(key, digest.data(), digest.size(), sig), AZU_OK);
    EXPECT_TRUE(engine_verify(pk.get(), digest, sig)) << name;
  }
}

// libgcrypt, loaded at run time, as an independent signer.
struct Gcrypt {
  void* lib = nullptr;
  const char* (*check_version)(const char*) = nullptr;
  int (*sexp_build)(void**, size_t*, const char*, ...) = nullptr;
  int (*pk_sign)(void**, void*, void*) = nullptr;
  void* (*sexp_find_token)(void*, const char*, size_t) = nullptr;
  const char* (*sexp_nth_data)(void*, int, size_t*) = nullptr;
  void (*sexp_release)(void*) = nullptr;
  Gcrypt() {
    lib = dlopen("libgcrypt.so.20", RTLD_NOW);
    if (!lib) return;
    check_version = reinterpret_cast<decltype(check_version)>(dlsym(lib, "gcry_check_version"));
    sexp_build = reinterpret_cast<decltype(sexp_build)>(dlsym(lib, "gcry_sexp_build"));
    pk_sign = reinterpret_cast<decltype(pk_sign)>(dlsym(lib, "gcry_pk_sign"));
    sexp_find_token = reinterpret_cast<decltype(sexp_find_token)>(dlsym(lib, "gcry_sexp_find_token"));
    sexp_nth_data = reinterpret_cast<decltype(sexp_nth_data)>(dlsym(lib, "gcry_sexp_nth_data"));
    sexp_release = reinterpret_cast<decltype(sexp_release)>(dlsym(lib, "gcry_sexp_release"));
    check_version(nullptr);
  }
  Bytes token(void* sexp, const char* name) {
    void* t = sexp_find_token(sexp, name, 0);
    size_t n = 0;
    const char* d = t ? sexp_nth_data(t, 1, &n) : nullptr;
    Bytes out = d ? Bytes(d, d + n) : Bytes();
    if (t) sexp_release(t);
    return out;
  }
};

Bytes left_pad(Bytes b, size_t len) {
  while (b.size() > len && b[0] == 0) b.erase(b.begin());
  b.insert(b.begin(), len - b.size(), 0);
  return b;
}

TEST(Gost3410Libgcrypt, FlagsGostSignaturesVerify) {
  Gcrypt g;
  ASSERT_NE(g.lib, nullptr) << "libgcrypt.so.20";
  for (const ASN1OBJID* oid : {&id_GostR3410_2001_ZudaveRoz_A_ParamSet, &id_tc26_gost_3410_2012_512_paramSetA}) {
    LPCRYPT_PARAMS p = curve(*oid);
    size_t len = p->curve->coord_len;
    KEY_MATERIAL* key = nullptr;
    ASSERT_EQ(GenerateEllipticKeyMaterial(p, 0, &key), AZU_OK);
    Km hold(key);
    azu::SecureBytes d;
    ASSERT_EQ(UnmaskKeyMaterial(key, d), AZU_OK);
    Bytes xy = public_bytes(key);
    Bytes q04{0x04};
    Bytes xb = rev(Bytes(xy.begin(), xy.begin() + len)), yb = rev(Bytes(xy.begin() + len, xy.end()));
    q04.insert(q04.end(), xb.begin(), xb.end());
    q04.insert(q04.end(), yb.begin(), yb.end());
    Bytes dbe = rev(Bytes(d.begin(), d.end()));
    void* skey = nullptr;
    ASSERT_EQ(g.sexp_build(&skey, nullptr, "(private-key (ecc (curve %s) (q %b) (d %b)))", p->oid_text,
                           static_cast<int>(q04.size()), q04.data(), static_cast<int>(dbe.size()), dbe.data()),
              0);
    Bytes digest = random_bytes(p->curve->hash_len);
    Bytes value = rev(digest);  // libgcrypt reads the value big-endian; the digest is little-endian
    void* data = nullptr;
    ASSERT_EQ(g.sexp_build(&data, nullptr, "(data (flags gost) (value %b))", static_cast<int>(value.size()),
                           value.data()),
              0);
    void* sig = nullptr;
    ASSERT_EQ(g.pk_sign(&sig, data, skey), 0);
    Bytes r = left_pad(g.token(sig, "r"), len), s = left_pad(g.token(sig, "s"), len);
    g.sexp_release(sig);
    g.sexp_release(data);
    g.sexp_release(skey);
    Bytes sr = s;
    sr.insert(sr.end(), r.begin(), r.end());
    EXPECT_EQ(gost3410_verify_digest(p, xy.data(), xy.size(), digest.data(), digest.size(), sr.data(), sr.size()),
              AZU_OK)
        << p->oid_text;
    sr[0] ^= 0x80;
    EXPECT_NE(gost3410_verify_digest(p, xy.data(), xy.size(), digest.data(), digest.size(), sr.data(), sr.size()),
              AZU_OK);
  }
}

}  // namespace

namespace {

// The openssl command line as the peer: `pkeyutl -verify` accepts ours, ours accepts `pkeyutl -sign`.
TEST(Gost3410EngineOracle, OpensslPkeyutlBothWays) {
  azu::test::TempDir dir("ec-pkeyutl");
  for (std::string user : {"user2001", "user256", "user512"}) {
    SCOPED_TRACE(user);
    FILE* f = fopen(azu::test::pki_file(user + ".key").c_str(), "r");
    ASSERT_NE(f, nullptr);
    Pkey pk(PEM_read_PrivateKey(f, nullptr, nullptr, nullptr));
    fclose(f);
    ASSERT_TRUE(pk);
    KEY_MATERIAL* key = nullptr;
    ASSERT_EQ(engine_pkey_to_material(pk.get(), &key), AZU_OK);
    Km hold(key);
    KEY_MATERIAL_INFO info;
    KeyMaterialGetInfo(key, &info);
    Bytes xy;
    ASSERT_EQ(engine_pkey_public(pk.get(), xy), AZU_OK);
    EXPECT_EQ(xy, public_bytes(key));
    Bytes digest = random_bytes(info.params->curve->hash_len), sig;
    ASSERT_EQ(gost3410_sign_digest(key, digest.data(), digest.size(), sig), AZU_OK);
    azu::test::write_file(dir.file("digest"), std::string(digest.begin(), digest.end()));
    azu::test::write_file(dir.file("ours.sig"), std::string(sig.begin(), sig.end()));
    auto pub = azu::test::run_openssl({"x509", "-in", azu::test::pki_file(user + ".crt"), "-pubkey", "-noout"});
    ASSERT_TRUE(pub.ok()) << pub.output();
    azu::test::write_file(dir.file("pub.pem"), pub.out);
    auto verify = azu::test::run_openssl({"pkeyutl", "-verify", "-pubin", "-inkey", dir.file("pub.pem"), "-in",
                                          dir.file("digest"), "-sigfile", dir.file("ours.sig")});
    EXPECT_TRUE(verify.ok()) << verify.output();
    auto sign = azu::test::run_openssl({"pkeyutl", "-sign", "-inkey", azu::test::pki_file(user + ".key"), "-in",
                                        dir.file("digest"), "-out", dir.file("theirs.sig")});
    ASSERT_TRUE(sign.ok()) << sign.output();
    std::string theirs = azu::test::read_file(dir.file("theirs.sig"));
    EXPECT_EQ(gost3410_verify_digest(info.params, xy.data(), xy.size(), digest.data(), digest.size(),
                                     reinterpret_cast<const uint8_t*>(theirs.data()), theirs.size()),
              AZU_OK);
    theirs[theirs.size() / 2] ^= 4;
    EXPECT_EQ(gost3410_verify_digest(info.params, xy.data(), xy.size(), digest.data(), digest.size(),
                                     reinterpret_cast<const uint8_t*>(theirs.data()), theirs.size()),
              AZU_NTE_BAD_SIGNATURE);
  }
}

}  // namespace
