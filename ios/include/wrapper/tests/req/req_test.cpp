// Request extensions as the openssl CLI reads them (in a certificate signed with a fresh GOST key
// of the kit), the refusals of what cannot be encoded, and the serial numbers of self-signed
// certificates.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "azu/asn1/objid.h"
#include "azu/capi/prov/core.h"
#include "common/excep.h"
#include "pki/cert.h"
#include "pki/cert_request.h"
#include "test_support.h"

namespace {

using Bytes = std::vector<uint8_t>;

KorvaneHandle<std::string> text(const std::string& s) { return KorvaneHandle<std::string>(new std::string(s)); }

KorvaneHandle<ExtensionCollection> collection(const std::vector<std::pair<std::string, std::string>>& items) {
  KorvaneHandle<ExtensionCollection> list(new ExtensionCollection());
  for (const auto& [name, value] : items)
    list->push(KorvaneHandle<Extension>(new Extension(KorvaneHandle<OID>(new OID(name)), text(value))));
  return list;
}

// The request's extensions in a self-signed certificate of a fresh 2012-256 key, as openssl shows them.
std::string certificate_text(CertificationRequest& r) {
  KEY_MATERIAL* key = nullptr;
  ASN1OBJID curve = azu::asn1::oid("1.2.643.2.2.36.0");
  EXPECT_EQ(0u, GenerateEllipticKeyMaterial(crypt_params_curve_by_oid(&curve), 0xAA46, &key));
  KEY_MATERIAL_INFO mi{};
  KeyMaterialGetInfo(key, &mi);
  const uint8_t* xy = nullptr;
  size_t n = 0;
  KeyMaterialPublicBytes(KeyMaterialGetPublic(key), &xy, &n);
  Bytes spki;
  EXPECT_EQ(0u, azu::capi::prov::gost_spki_der(mi.params, mi.algorithm, xy, n, spki));
  DWORD size = 0;
  azu::capi::prov::public_key_info_of_der(spki, nullptr, &size);
  std::vector<uint64_t> block((size + 7) / 8);
  auto* info = reinterpret_cast<CERT_PUBLIC_KEY_INFO*>(block.data());
  azu::capi::prov::public_key_info_of_der(spki, info, &size);

  CERT_NAME_BLOB subject = r.getSubject();
  CERT_INFO ci{};
  ci.dwVersion = CERT_V3;
  BYTE serial[] = {1};
  ci.SerialNumber = {1, serial};
  ci.SignatureAlgorithm.pszObjId = const_cast<LPSTR>("1.2.643.7.1.1.3.2");
  ci.Issuer = subject;
  ci.Subject = subject;
  Tools::TimetToFileTime(time(nullptr), &ci.NotBefore);
  Tools::TimetToFileTime(time(nullptr) + 86400, &ci.NotAfter);
  ci.SubjectPublicKeyInfo = *info;
  ci.cExtension = r.getExtensions()->cExtension;
  ci.rgExtension = r.getExtensions()->rgExtension;
  Bytes der;
  EXPECT_EQ(0u, azu::capi::prov::sign_and_encode(
                    X509_ASN_ENCODING, X509_CERT_TO_BE_SIGNED, &ci, "1.2.643.7.1.1.3.2",
                    [key](ALG_ID hash, const Bytes& digest, DWORD, Bytes& sig) {
                      return azu::capi::prov::sign_with_material(key, hash, digest.data(), digest.size(), sig);
                    },
                    der));
  std::free(subject.pbData);
  DestroyKeyMaterial(key);
  azu::test::ProcessOptions in;
  in.input = std::string(der.begin(), der.end());
  auto res = azu::test::run_openssl({"x509", "-inform", "DER", "-noout", "-text"}, in);
  EXPECT_TRUE(res.ok()) << res.err;
  return res.out;
}

TEST(Extensions, EveryKindAsOpensslReadsIt) {
  CertificationRequest r;
  r.setSubject(text("2.5.4.3=E2E User,2.5.4.10=Test Org,2.5.4.6=RU"));
  r.setExtensions(collection({{"keyUsage", "digitalSignature,keyEncipherment"},
                              {"extendedKeyUsage", "1.3.6.1.5.5.7.3.2"},
                              {"identificationKind", "0"},
                              {"subjectSignTool", "Tool A"},
                              {"issuerSignTool", "T1\\nT2\\nC1\\nC2"},
                              {"certificateTemplate", "1.2.643.100.113.1"},
                              {"subjectAltName", "dnsName=e2e.test;;dnsName=two.test"},
                              {"certificatePolicies", "1.2.643.100.113.2"},
                              {"privateKeyUsagePeriod", "31536000"}}));
  ASSERT_EQ(9u, r.getExtensions()->cExtension);
  const std::string t = certificate_text(r);
  for (const char* line : {"Subject: C = RU, O = Test Org, CN = E2E User", "X509v3 Key Usage: critical",
                           "Digital Signature, Key Encipherment", "TLS Web Client Authentication", "1.2.643.100.114:",
                           "Signing Tool of Subject:", "Tool A", "Signing Tool of Issuer:", "1.3.6.1.4.1.311.21.7:",
                           "DNS:e2e.test, DNS:two.test", "Policy: Class of Signing Tool KC1",
                           "Policy: Class of Signing Tool KC2", "X509v3 Private Key Usage Period:"})
    EXPECT_NE(std::string::npos, t.find(line)) << line << "\n" << t;
  EXPECT_EQ(std::string::npos, t.find("KC3"));
}

// What cannot be encoded is refused with its own text, and the request keeps the extensions it had.
TEST(Extensions, RefusedValuesLeaveTheRequestAsItWas) {
  struct Row {
    std::string name, value, message;
  } rows[] = {
      {"basicConstraints", "CA:true", "Unsupported extension 2.5.29.19"},
      {"issuerSignTool", "1\\n2\\n3\\n4\\n5", "issuerSignTool needs at most four parts"},
      {"subjectAltName", "dnsName=a.test;ip=10.0.0.1", "Unsupported subjectAltName entry ip=10.0.0.1"},
      {"subjectAltName", "dnsNames=a.test", "Unsupported subjectAltName entry dnsNames=a.test"},
      {"identificationKind", "4294967296", "identificationKind 4294967296 does not fit 32 bits"},
      {"certificatePolicies", "1.2.643.100.113.7",
       "Certificate policy encode error: wrong policy definition, tool class \"1.2.643.100.113.7\" is not found"},
  };
  for (const Row& row : rows) {
    CertificationRequest r;
    r.setExtensions(collection({{"keyUsage", "digitalSignature"}}));
    try {
      r.setExtensions(collection({{"extendedKeyUsage", "1.3.6.1.5.5.7.3.2"}, {row.name, row.value}}));
      ADD_FAILURE() << row.name << " was accepted";
    } catch (KorvaneHandle<Exception>& e) {
      EXPECT_NE(std::string::npos, e->description().find(row.message)) << e->description();
    }
    ASSERT_EQ(1u, r.getExtensions()->cExtension) << row.name;
    EXPECT_STREQ("2.5.29.15", r.getExtensions()->rgExtension[0].pszObjId);
  }
}

// Fewer than four signing-tool parts: the missing ones are empty UTF8Strings, so the value is DER.
TEST(Extensions, IssuerSignToolWithThreeParts) {
  CertificationRequest r;
  r.setExtensions(collection({{"issuerSignTool", "A\\nB\\nC"}}));
  const CERT_EXTENSION& e = r.getExtensions()->rgExtension[0];
  const Bytes value(e.Value.pbData, e.Value.pbData + e.Value.cbData);
  EXPECT_EQ((Bytes{0x30, 0x0B, 0x0C, 0x01, 'A', 0x0C, 0x01, 'B', 0x0C, 0x01, 'C', 0x0C, 0x00}), value);
}

TEST(SelfSigned, SerialNumberBytes) {
  struct Row {
    const char* text;
    Bytes bytes;  // least significant first, as the blob goes to the kit
  } rows[] = {
      {"0A1B2C", {0x0A, 0x1B, 0x2C}},
      {"ABC", {0xAB, 0x0C}},
      {"0A00", {0x0A, 0x00}},
      {"0A1B8C", {0x0A, 0x1B, 0x8C, 0x00}},  // stays positive
      {"FF", {0xFF, 0x00}},
  };
  for (const Row& row : rows) {
    CRYPTOAPI_BLOB b = Certificate::stringToSerialNumber(row.text);
    EXPECT_EQ(row.bytes, Bytes(b.pbData, b.pbData + b.cbData)) << row.text;
    std::free(b.pbData);
  }
}

TEST(Requests, KeyAlgorithmNames) {
  CertificationRequest r;
  r.setPubKeyAlgorithm(text("gost2012_256"));
  EXPECT_EQ(0u, r.getProvType());
  EXPECT_EQ("", *r.getPubKeyAlgorithm());
  for (auto [name, type, oid] : {std::tuple{"gost2001", 75u, "1.2.643.2.2.3"},
                                 std::tuple{"gost2012-256", 80u, "1.2.643.7.1.1.3.2"},
                                 std::tuple{"gost2012-512", 81u, "1.2.643.7.1.1.3.3"}}) {
    r.setPubKeyAlgorithm(text(name));
    EXPECT_EQ(type, r.getProvType());
    EXPECT_EQ(oid, *r.getPubKeyAlgorithm());
  }
}

}  // namespace
