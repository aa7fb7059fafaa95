// Container keys through the provider core and the real key carrier core on HDIMAGE: generation,
// the public key and its fingerprints, certificate signing checked by openssl, the certificate
// kept with the key and the key of a bound certificate. They need the carrier core's key sets;
// without them (the first forms answer NTE_NOT_SUPPORTED) they are skipped.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "azu/capi/prov/core.h"
#include "../kit_util.h"

namespace {

using kit::Bytes;

struct KeyHome : ::testing::Test {
  azu::test::TempHome home;
  azu::test::ScopedEnv backend{"RZUI_BACKEND", "script"};
  azu::test::TempDir scripts;
  // The new-password window of each new container, answered with no password.
  azu::test::ScopedEnv script{"RZUI_SCRIPT", new_container_script().c_str()};
  std::string new_container_script() {
    std::string lines;
    for (int i = 0; i < 8; i++) lines += "two ok \"\" \"\"\n";
    azu::test::write_file(scripts.file("script"), lines);
    return scripts.file("script");
  }
  HCRYPTPROV h = 0;
  HCRYPTKEY k = 0;
  ~KeyHome() override { release(); }
  void release() {
    if (k) CryptDestroyKey(k);
    if (h) CryptReleaseContext(h, 0);
    k = 0;
    h = 0;
  }
  // A new container of the type with an exchange key, after giving back the key and context held
  // before; false (and the test skipped) without key sets.
  bool make(const char* name, DWORD type) {
    release();
    EXPECT_TRUE(CryptAcquireContextA(&h, name, nullptr, type, CRYPT_NEWKEYSET)) << std::hex << CSP_GetLastError();
    if (CryptGenKey(h, AT_KEYEXCHANGE, 0, &k)) return true;
    EXPECT_EQ(static_cast<DWORD>(AZU_NTE_NOT_SUPPORTED), CSP_GetLastError());
    return false;
  }
};

Bytes exported(HCRYPTPROV h, DWORD spec, std::vector<uint64_t>& block) {
  DWORD n = 0;
  EXPECT_TRUE(CryptExportPublicKeyInfo(h, spec, X509_ASN_ENCODING, nullptr, &n)) << std::hex << CSP_GetLastError();
  block.assign((n + 7) / 8, 0);
  EXPECT_TRUE(CryptExportPublicKeyInfo(h, spec, X509_ASN_ENCODING, reinterpret_cast<CERT_PUBLIC_KEY_INFO*>(block.data()), &n));
  const auto* info = reinterpret_cast<CERT_PUBLIC_KEY_INFO*>(block.data());
  return Bytes(info->PublicKey.pbData, info->PublicKey.pbData + info->PublicKey.cbData);
}

Bytes fingerprint(HCRYPTPROV h, DWORD param) {
  Bytes fp(8);
  DWORD n = 8;
  if (!CryptGetProvParam(h, param, fp.data(), &n, 0)) return {};
  return fp;
}

TEST_F(KeyHome, KeysSignCertificatesAndKeepThem) {
  struct Type {
    DWORD type;
    ALG_ID alg;
    const char* sig_oid;
  } types[] = {{75, 0xAA24, "1.2.643.2.2.3"}, {80, 0xAA46, "1.2.643.7.1.1.3.2"}, {81, 0xAA42, "1.2.643.7.1.1.3.3"}};
  for (const Type& t : types) {
    const std::string name = "\\\\.\\HDIMAGE\\keys" + std::to_string(t.type);
    if (!make(name.c_str(), t.type)) GTEST_SKIP() << "no key sets in this build";
    ALG_ID alg = 0;
    DWORD n = sizeof alg;
    ASSERT_TRUE(CryptGetKeyParam(k, KP_ALGID, reinterpret_cast<BYTE*>(&alg), &n, 0));
    EXPECT_EQ(t.alg, alg);

    // The public key and the self-signed certificate over it, as openssl checks them.
    std::vector<uint64_t> block;
    exported(h, AT_KEYEXCHANGE, block);
    const auto* info = reinterpret_cast<CERT_PUBLIC_KEY_INFO*>(block.data());
    DWORD nameLen = 0;
    ASSERT_TRUE(CertStrToNameW(X509_ASN_ENCODING, L"CN=Key Test", CERT_X500_NAME_STR, nullptr, nullptr, &nameLen, nullptr));
    Bytes subject(nameLen);
    ASSERT_TRUE(CertStrToNameW(X509_ASN_ENCODING, L"CN=Key Test", CERT_X500_NAME_STR, nullptr, subject.data(), &nameLen, nullptr));
    CERT_INFO ci{};
    ci.dwVersion = CERT_V3;
    BYTE serial[] = {7};
    ci.SerialNumber = {1, serial};
    ci.SignatureAlgorithm.pszObjId = const_cast<LPSTR>(t.sig_oid);
    ci.Issuer = ci.Subject = {nameLen, subject.data()};
    const uint64_t now = kit::ft_of_unix(time(nullptr));
    ci.NotBefore = kit::ft_of(now);
    ci.NotAfter = kit::ft_of(now + 86400ull * 10000000ull);
    ci.SubjectPublicKeyInfo = *info;
    CRYPT_ALGORITHM_IDENTIFIER sig{const_cast<LPSTR>(t.sig_oid), {0, nullptr}};
    DWORD size = 0;
    ASSERT_TRUE(CryptSignAndEncodeCertificate(h, AT_KEYEXCHANGE, X509_ASN_ENCODING, X509_CERT_TO_BE_SIGNED, &ci, &sig,
                                              nullptr, nullptr, &size));
    Bytes cert(size);
    ASSERT_TRUE(CryptSignAndEncodeCertificate(h, AT_KEYEXCHANGE, X509_ASN_ENCODING, X509_CERT_TO_BE_SIGNED, &ci, &sig,
                                              nullptr, cert.data(), &size))
        << std::hex << CSP_GetLastError();
    EXPECT_EQ(cert.size(), size);
    azu::test::TempDir d;
    azu::test::write_file(d.file("c.der"), std::string(cert.begin(), cert.end()));
    auto pem = azu::test::run_openssl({"x509", "-inform", "DER", "-in", d.file("c.der"), "-out", d.file("c.pem")});
    ASSERT_TRUE(pem.ok()) << pem.err;
    auto v = azu::test::run_openssl({"verify", "-check_ss_sig", "-CAfile", d.file("c.pem"), d.file("c.pem")});
    EXPECT_NE(std::string::npos, v.out.find("c.pem: OK")) << t.type << v.out << v.err;

    // The certificate's key has the container's exchange fingerprint (212), not a signature one.
    kit::Cert c(CertCreateCertificateContext(X509_ASN_ENCODING, cert.data(), size));
    HCRYPTPROV verify = 0;
    ASSERT_TRUE(CryptAcquireContextA(&verify, nullptr, nullptr, t.type, CRYPT_VERIFYCONTEXT));
    HCRYPTKEY imported = 0;
    ASSERT_TRUE(CryptImportPublicKeyInfo(verify, X509_ASN_ENCODING, &c->pCertInfo->SubjectPublicKeyInfo, &imported));
    Bytes kp(8);
    n = 8;
    ASSERT_TRUE(CryptGetKeyParam(imported, KP_KEY_FP, kp.data(), &n, 0));
    CryptDestroyKey(imported);
    CryptReleaseContext(verify, 0);
    HCRYPTPROV other = 0;
    ASSERT_TRUE(CryptAcquireContextA(&other, name.c_str(), nullptr, t.type, CRYPT_VERIFYCONTEXT));
    EXPECT_EQ(kit::hex(kp), kit::hex(fingerprint(other, PP_EXCHANGE_KEY_FP)));
    EXPECT_TRUE(fingerprint(other, PP_SIGNATURE_KEY_FP).empty());
    CryptReleaseContext(other, 0);

    // Kept with the key, read back; a certificate of another key is refused.
    ASSERT_TRUE(CryptSetKeyParam(k, KP_CERTIFICATE, cert.data(), 0)) << std::hex << CSP_GetLastError();
    n = 0;
    ASSERT_TRUE(CryptGetKeyParam(k, KP_CERTIFICATE, nullptr, &n, 0));
    Bytes back(n);
    ASSERT_TRUE(CryptGetKeyParam(k, KP_CERTIFICATE, back.data(), &n, 0));
    EXPECT_EQ(kit::hex(cert), kit::hex(back));
    const Bytes& foreign = kit::der("user256.crt");
    EXPECT_FALSE(CryptSetKeyParam(k, KP_CERTIFICATE, foreign.data(), 0));
    EXPECT_EQ(static_cast<DWORD>(AZU_NTE_BAD_DATA), CSP_GetLastError());
  }
}

// A signature hash of another key size: refused before anything is signed.
TEST_F(KeyHome, SignatureAlgorithmMustSuitTheKey) {
  if (!make("\\\\.\\HDIMAGE\\mismatch", 80)) GTEST_SKIP() << "no key sets in this build";
  std::vector<uint64_t> block;
  exported(h, AT_KEYEXCHANGE, block);
  BYTE serial[] = {1};
  Bytes name = kit::unhex("300F310D300B06035504030C0474657374");
  CERT_INFO ci{};
  ci.dwVersion = CERT_V3;
  ci.SerialNumber = {1, serial};
  ci.Issuer = ci.Subject = {static_cast<DWORD>(name.size()), name.data()};
  ci.SubjectPublicKeyInfo = *reinterpret_cast<CERT_PUBLIC_KEY_INFO*>(block.data());
  for (const char* oid : {"1.2.643.2.2.3", "1.2.643.7.1.1.3.3"}) {
    ci.SignatureAlgorithm.pszObjId = const_cast<LPSTR>(oid);
    CRYPT_ALGORITHM_IDENTIFIER sig{const_cast<LPSTR>(oid), {0, nullptr}};
    Bytes out(4096);
    DWORD size = static_cast<DWORD>(out.size());
    EXPECT_FALSE(CryptSignAndEncodeCertificate(h, AT_KEYEXCHANGE, X509_ASN_ENCODING, X509_CERT_TO_BE_SIGNED, &ci, &sig,
                                               nullptr, out.data(), &size));
    EXPECT_EQ(static_cast<DWORD>(AZU_NTE_BAD_ALGID), CSP_GetLastError()) << oid;
  }
}

// A certificate bound to its container under the provider names the application binds with
// reaches the container's key; such a name of another type is refused.
TEST_F(KeyHome, BindingNamesReachTheContainerKey) {
  const struct {
    DWORD type;
    const char* name;
  } bindings[] = {{75, "RurudaRuz GOST R 34.10-2001 KC1 CSP"},
                  {80, "RurudaRuz GOST R 34.10-2012 KC1 CSP"},
                  {81, "RurudaRuz GOST R 34.10-2012 KC1 Strong CSP"}};
  for (size_t i = 0; i < 3; ++i) {
    const auto& b = bindings[i];
    const std::string container = "\\\\.\\HDIMAGE\\bind" + std::to_string(b.type);
    if (!make(container.c_str(), b.type)) GTEST_SKIP() << "no key sets in this build";
    kit::Cert c = kit::cert("user256.crt");
    std::wstring wideContainer(container.begin(), container.end());
    std::wstring wideName(b.name, b.name + std::strlen(b.name));
    CRYPT_KEY_PROV_INFO info{};
    info.pwszContainerName = wideContainer.data();
    info.pwszProvName = wideName.data();
    info.dwProvType = b.type;
    info.dwKeySpec = AT_KEYEXCHANGE;
    ASSERT_TRUE(CertSetCertificateContextProperty(c.get(), CERT_KEY_PROV_INFO_PROP_ID, 0, &info));
    HCRYPTPROV key = 0;
    DWORD spec = 0;
    BOOL callerFrees = FALSE;
    EXPECT_TRUE(CryptAcquireCertificatePrivateKey(c.get(), 0, nullptr, &key, &spec, &callerFrees))
        << b.name << std::hex << " 0x" << CSP_GetLastError();
    EXPECT_EQ(static_cast<DWORD>(AT_KEYEXCHANGE), spec);
    if (key != 0 && callerFrees) CryptReleaseContext(key, 0);

    HCRYPTPROV other = 0;
    EXPECT_FALSE(CryptAcquireContextA(&other, container.c_str(), bindings[(i + 1) % 3].name, b.type, CRYPT_VERIFYCONTEXT));
    EXPECT_EQ(static_cast<DWORD>(AZU_NTE_PROV_TYPE_NO_MATCH), CSP_GetLastError()) << b.name;
  }
}

}  // namespace

// Parameter 108 with a split type takes {u16 n, u16 k, n handles}: the handles' containers become
// the parts of a 2-of-2 split, after which the container reports its split information and still
// gives its key; part counts and handles that cannot serve are refused before anything happens.
TEST_F(KeyHome, ChangePinSplitRecordTakesPartHandles) {
  if (!make("\\\\.\\HDIMAGE\\split-main", 80)) GTEST_SKIP();
  std::vector<uint64_t> block;
  const Bytes before = exported(h, AT_KEYEXCHANGE, block);
  HCRYPTPROV parts[2] = {};
  for (int i = 0; i < 2; ++i)
    ASSERT_TRUE(CryptAcquireContextA(&parts[i], ("\\\\.\\HDIMAGE\\split-part" + std::to_string(i)).c_str(), nullptr, 80,
                                     CRYPT_NEWKEYSET))
        << std::hex << CSP_GetLastError();
  struct Case {
    uint8_t type;
    uint16_t n, k;
    bool null_handle;
    DWORD status;
  };
  for (const Case& t : {Case{2, 2, 3, false, AZU_SCARD_W_WRONG_CHV}, Case{2, 0, 0, false, AZU_SCARD_W_WRONG_CHV},
                        Case{9, 17, 2, false, AZU_SCARD_W_WRONG_CHV}, Case{2, 2, 2, true, AZU_NTE_BAD_FLAGS},
                        Case{2, 2, 2, false, 0}}) {
    SCOPED_TRACE(testing::Message() << "type " << int(t.type) << " n " << t.n << " k " << t.k);
    std::vector<uint8_t> rec(4 + 17 * sizeof(HCRYPTPROV), 0);
    std::memcpy(rec.data(), &t.n, 2);
    std::memcpy(rec.data() + 2, &t.k, 2);
    for (int i = 0; i < 2 && !t.null_handle; ++i) std::memcpy(rec.data() + 4 + i * sizeof(HCRYPTPROV), &parts[i], sizeof(HCRYPTPROV));
    struct {
      uint8_t type;
      const char* text;
    } pin{t.type, reinterpret_cast<const char*>(rec.data())};
    CSP_SetLastError(0);
    const BOOL ok = CryptSetProvParam(h, 108, reinterpret_cast<const BYTE*>(&pin), 0);
    EXPECT_EQ(t.status == 0, ok != 0);
    if (t.status != 0) EXPECT_EQ(t.status, CSP_GetLastError());
  }
  for (HCRYPTPROV p : parts) CryptReleaseContext(p, 0);
  uint8_t info[512] = {};
  DWORD n = sizeof info;
  ASSERT_TRUE(CryptGetProvParam(h, 120, info, &n, 0)) << std::hex << CSP_GetLastError();
  EXPECT_EQ(2, info[0]);
  EXPECT_EQ(2, info[4]);
  EXPECT_EQ(2, info[6]);
  release();
  ASSERT_TRUE(CryptAcquireContextA(&h, "\\\\.\\HDIMAGE\\split-main", nullptr, 80, 0)) << std::hex << CSP_GetLastError();
  EXPECT_EQ(before, exported(h, AT_KEYEXCHANGE, block));
}
