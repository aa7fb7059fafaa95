// Certificate and request signatures of GOST keys as the openssl CLI checks them, and the
// recipient key agreement of two keys.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "azu/asn1/objid.h"
#include "azu/capi/prov/core.h"
#include "../kit_util.h"
#include "azu/crypto/ec.h"

namespace {

using kit::Bytes;
using namespace azu::capi;
using namespace azu::capi::prov;

// Owns one key for the length of a scope, so a failed ASSERT that leaves the test early still
// releases it. Pass it by reference, as generate takes it: a copy would hold the same pointer and
// destroy it a second time.
struct Material {
  KEY_MATERIAL* m = nullptr;
  ~Material() { DestroyKeyMaterial(m); }
};

// The signature OID has to suit the key algorithm of the same row, because sign_and_encode is
// given the OID while the signer works with the key. The label only goes into failure messages.
struct KeyCase {
  const char* what;
  const char* curve;
  ALG_ID alg;
  const char* sig_oid;
};
// Order matters: HashMustSuitTheKey takes row 1, and the last part of the KeyAgreement test takes
// rows 0 and 2.
const KeyCase kKeys[] = {
    {"2001", "1.2.643.2.2.35.1", 0x2E23, "1.2.643.2.2.3"},
    {"2012-256 exchange", "1.2.643.2.2.36.0", 0xAA46, "1.2.643.7.1.1.3.2"},
    {"2012-512", "1.2.643.7.1.2.1.2.1", 0xAA42, "1.2.643.7.1.1.3.3"},
};

// gtest allows ASSERT_EQ only in functions that return void, hence the out parameter. A failure
// here returns to the calling test, not out of it.
void generate(const KeyCase& k, Material& out) {
  ASN1OBJID oid = azu::asn1::oid(k.curve);
  ASSERT_EQ(0u, GenerateEllipticKeyMaterial(crypt_params_curve_by_oid(&oid), k.alg, &out.m));
}

// Joins the curve parameters and algorithm from the key's info with its raw public bytes, since
// the DER form needs both.
Bytes spki_of(const KEY_MATERIAL* key) {
  KEY_MATERIAL_INFO mi{};
  EXPECT_EQ(0u, KeyMaterialGetInfo(key, &mi));
  const uint8_t* xy = nullptr;
  size_t n = 0;
  EXPECT_EQ(0u, KeyMaterialPublicBytes(KeyMaterialGetPublic(key), &xy, &n));
  Bytes der;
  EXPECT_EQ(0u, gost_spki_der(mi.params, mi.algorithm, xy, n, der));
  return der;
}

// The first call has no output buffer and only reports the size. The second fills the buffer, and
// the final resize keeps just the bytes it reports as written.
Bytes name_of(const wchar_t* text) {
  DWORD n = 0;
  EXPECT_TRUE(CertStrToNameW(X509_ASN_ENCODING, text, CERT_X500_NAME_STR, nullptr, nullptr, &n, nullptr));
  Bytes out(n);
  EXPECT_TRUE(CertStrToNameW(X509_ASN_ENCODING, text, CERT_X500_NAME_STR, nullptr, out.data(), &n, nullptr));
  out.resize(n);
  return out;
}

// The lambda captures the bare pointer, so the key must outlive the signer. The hash algorithm
// comes in from sign_and_encode and is passed on unchanged, which leaves sign_with_material to
// judge whether it suits the key.
TbsSigner signer_of(const KEY_MATERIAL* key) {
  return [key](ALG_ID hash, const Bytes& digest, DWORD, Bytes& sig) {
    return sign_with_material(key, hash, digest.data(), digest.size(), sig);
  };
}

// The argument named what is the openssl subcommand, such as x509. The output is captured before
// the temporary folder goes away on return.
std::string pem(const Bytes& der, const char* what) {
  azu::test::TempDir d;
  azu::test::write_file(d.file("in.der"), std::string(der.begin(), der.end()));
  auto r = azu::test::run_openssl({what, "-inform", "DER", "-in", d.file("in.der")});
  return r.out;
}

TEST(Signatures, RequestsAndSelfSignedCertificatesVerifyWithOpenssl) {
  for (const KeyCase& k : kKeys) {
    Material key;
    generate(k, key);
    Bytes spki = spki_of(key.m);
    DWORD n = 0;
    ASSERT_TRUE(public_key_info_of_der(spki, nullptr, &n));
    // The size is rounded up to whole 64-bit words, so 100 bytes would take 13 words. Words rather
    // than bytes give the structure and the pointers in it the alignment they need. The block must
    // stay alive while info is used.
    std::vector<uint64_t> block((n + 7) / 8);
    auto* info = reinterpret_cast<CERT_PUBLIC_KEY_INFO*>(block.data());
    ASSERT_TRUE(public_key_info_of_der(spki, info, &n));
    Bytes subject = name_of(L"CN=Signer, O=Test Org, C=RU");

    CERT_REQUEST_INFO req{};
    req.dwVersion = CERT_REQUEST_V1;
    // The blob points into subject and copies nothing, so subject has to outlive both req and ci.
    req.Subject = {static_cast<DWORD>(subject.size()), subject.data()};
    req.SubjectPublicKeyInfo = *info;
    Bytes csr;
    ASSERT_EQ(0u, sign_and_encode(X509_ASN_ENCODING, X509_CERT_REQUEST_TO_BE_SIGNED, &req, k.sig_oid,
                                  signer_of(key.m), csr))
        << k.what;
    azu::test::TempDir d;
    azu::test::write_file(d.file("req.der"), std::string(csr.begin(), csr.end()));
    auto v = azu::test::run_openssl({"req", "-inform", "DER", "-in", d.file("req.der"), "-verify", "-noout"});
    // Both output streams are searched, so the check does not depend on which one openssl writes
    // its verdict to.
    EXPECT_NE(std::string::npos, (v.out + v.err).find("verify OK")) << k.what << ": " << v.err;

    CERT_INFO ci{};
    ci.dwVersion = CERT_V3;
    // CryptoAPI keeps serial numbers with the low byte first, so these bytes stand for 0x0A1B2C.
    BYTE serial[] = {0x2C, 0x1B, 0x0A};
    ci.SerialNumber = {sizeof(serial), serial};
    // X.509 requires the algorithm named inside the signed part to equal the one beside the
    // signature, so the same OID goes here and into sign_and_encode.
    ci.SignatureAlgorithm.pszObjId = const_cast<LPSTR>(k.sig_oid);
    ci.Issuer = req.Subject;
    ci.Subject = req.Subject;
    const uint64_t now = kit::ft_of_unix(time(nullptr));
    ci.NotBefore = kit::ft_of(now);
    // File times count 100-nanosecond steps, ten million to the second, so this adds 86400
    // seconds, or one day.
    ci.NotAfter = kit::ft_of(now + 86400ull * 10000000ull);
    ci.SubjectPublicKeyInfo = *info;
    Bytes cert;
    ASSERT_EQ(0u, sign_and_encode(X509_ASN_ENCODING, X509_CERT_TO_BE_SIGNED, &ci, k.sig_oid, signer_of(key.m), cert));
    // The -CAfile option reads PEM, so the DER certificate is converted first.
    azu::test::write_file(d.file("self.pem"), pem(cert, "x509"));
    // The certificate serves as its own trust anchor. Without -check_ss_sig openssl would not
    // check the signature of a self-signed root, and a bad signature could pass.
    auto c = azu::test::run_openssl({"verify", "-check_ss_sig", "-CAfile", d.file("self.pem"), d.file("self.pem")});
    EXPECT_NE(std::string::npos, c.out.find("self.pem: OK")) << k.what << ": " << c.out << c.err;
  }
}

TEST(Signatures, HashMustSuitTheKey) {
  Material key;
  generate(kKeys[1], key);
  // Both hashes below produce 32 bytes, so the digest length fits either way and only the
  // algorithm decides the result.
  Bytes digest(32, 1), sig;
  EXPECT_EQ(static_cast<DWORD>(AZU_NTE_BAD_ALGID), sign_with_material(key.m, CALG_GR3411, digest.data(), 32, sig));
  EXPECT_EQ(0u, sign_with_material(key.m, CALG_GR3411_2012_256, digest.data(), 32, sig));
  // A signature holds two numbers of the key's size: 2 * 32 bytes for a 256-bit key.
  EXPECT_EQ(64u, sig.size());
  // A signature OID of another key size: refused before anything is signed.
  CERT_REQUEST_INFO req{};
  Bytes out;
  // The callback below reports success, so the expected error can only come from sign_and_encode
  // itself, and the flag shows whether the signer was reached.
  bool signed_any = false;
  EXPECT_EQ(static_cast<DWORD>(AZU_NTE_BAD_ALGID),
            sign_and_encode(X509_ASN_ENCODING, X509_CERT_REQUEST_TO_BE_SIGNED, &req, "1.2.840.113549.1.1.11",
                            [&](ALG_ID, const Bytes&, DWORD, Bytes&) {
                              signed_any = true;
                              return DWORD{0};
                            },
                            out));
  EXPECT_FALSE(signed_any);
}

TEST(KeyAgreement, BothSidesAgreeAndWrongPairsAreRefused) {
  for (const KeyCase& k : kKeys) {
    Material a, b;
    generate(k, a);
    generate(k, b);
    // Builds a point from the public half of a key. The bytes are x followed by y, so a 256-bit
    // key gives n = 64 and two halves of 32. The caller destroys the point.
    auto point_of = [](const KEY_MATERIAL* m) {
      KEY_MATERIAL_INFO mi{};
      KeyMaterialGetInfo(m, &mi);
      const uint8_t* xy = nullptr;
      size_t n = 0;
      KeyMaterialPublicBytes(KeyMaterialGetPublic(m), &xy, &n);
      ELLIPTIC_POINT* p = nullptr;
      CreateEllipticPoint_32(mi.params, xy, n / 2, xy + n / 2, n / 2, &p);
      return p;
    };
    ELLIPTIC_POINT* pa = point_of(a.m);
    ELLIPTIC_POINT* pb = point_of(b.m);
    const uint8_t ukm[8] = {1, 2, 3, 4, 5, 6, 7, 8};
    // Both 2012 key sizes use the 256-bit agreement, so the 512-bit row runs through vko2012_256
    // as well.
    const RecipientAgreement kind = k.alg == 0x2E23 ? RecipientAgreement::vko2001 : RecipientAgreement::vko2012_256;
    azu::SecureBytes ab, ba;
    // Each side uses its own private key with the other's point and the same ukm. Equal results
    // show that the two directions meet.
    EXPECT_EQ(0u, agree_with_material(a.m, pb, ukm, sizeof(ukm), kind, ab)) << k.what;
    EXPECT_EQ(0u, agree_with_material(b.m, pa, ukm, sizeof(ukm), kind, ba)) << k.what;
    EXPECT_EQ(kit::hex(ab.data(), ab.size()), kit::hex(ba.data(), ba.size())) << k.what;
    // 512-bit agreement with a 256-bit key, 2001 agreement with a 2012 key.
    const RecipientAgreement wrong = k.alg == 0x2E23 ? RecipientAgreement::vko2012_256 : k.alg == 0xAA46
                                                                                            ? RecipientAgreement::vko2012_512
                                                                                            : RecipientAgreement::vko2001;
    azu::SecureBytes x;
    // The point is from the right curve, so only the kind of agreement is wrong and the error
    // blames the key. The 2001 row tries vko2012_256 here.
    EXPECT_EQ(static_cast<DWORD>(AZU_NTE_BAD_KEY), agree_with_material(a.m, pb, ukm, sizeof(ukm), wrong, x)) << k.what;
    DestroyEllipticPoint(pa);
    DestroyEllipticPoint(pb);
  }
  // A point of another curve.
  Material a, b;
  // Here the kind suits key a and only the point is foreign, so the error is about the data and
  // not the key.
  generate(kKeys[0], a);
  generate(kKeys[2], b);
  KEY_MATERIAL_INFO mi{};
  KeyMaterialGetInfo(b.m, &mi);
  const uint8_t* xy = nullptr;
  size_t n = 0;
  KeyMaterialPublicBytes(KeyMaterialGetPublic(b.m), &xy, &n);
  ELLIPTIC_POINT* p = nullptr;
  ASSERT_EQ(0u, CreateEllipticPoint_32(mi.params, xy, n / 2, xy + n / 2, n / 2, &p));
  const uint8_t ukm[8] = {1};
  azu::SecureBytes x;
  EXPECT_EQ(static_cast<DWORD>(AZU_NTE_BAD_DATA),
            agree_with_material(a.m, p, ukm, sizeof(ukm), RecipientAgreement::vko2001, x));
  DestroyEllipticPoint(p);
}

}  // namespace
