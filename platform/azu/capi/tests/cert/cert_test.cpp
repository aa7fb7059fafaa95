// Certificate and CRL contexts: the flat records against the openssl CLI, malformed input,
// references, comparisons, time validity, extended key usage and concurrent use.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <sstream>
#include <thread>

#include "azu/capi/capi.h"
#include "azu/capi/tests/kit_util.h"

namespace {

using kit::Bytes;
constexpr DWORD kEnc = X509_ASN_ENCODING | PKCS_7_ASN_ENCODING;

std::string pem(const std::string& name) { return azu::test::pki_file(name); }

bool inside(const void* p, size_t n, const BYTE* base, size_t size) {
  auto* q = static_cast<const BYTE*>(p);
  return q >= base && q + n <= base + size;
}

struct CertRow {
  const char* file;
  const char* sig_oid;
  const char* key_oid;
};

TEST(CertInfo, FieldsAgreeWithOpenssl) {
  const CertRow rows[] = {
      {"user2001.crt", "1.2.643.7.1.1.3.2", "1.2.643.2.2.19"},
      {"user256.crt", "1.2.643.7.1.1.3.2", "1.2.643.7.1.1.1.1"},
      {"user512.crt", "1.2.643.7.1.1.3.2", "1.2.643.7.1.1.1.2"},
      {"rsa_sha256.crt", "1.2.840.113549.1.1.11", "1.2.840.113549.1.1.1"},
      {"rsa_sha1.crt", "1.2.840.113549.1.1.5", "1.2.840.113549.1.1.1"},
      {"ca.crt", "1.2.643.7.1.1.3.2", "1.2.643.7.1.1.1.1"},
      {"topbit.crt", "1.2.643.7.1.1.3.2", "1.2.643.7.1.1.1.1"},
      {"v1.crt", "1.2.643.7.1.1.3.2", "1.2.643.7.1.1.1.1"},
      {"multirdn.crt", "1.2.643.7.1.1.3.2", "1.2.643.7.1.1.1.1"},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.file);
    const Bytes& d = kit::der(r.file);
    kit::Cert c = kit::cert(r.file);
    ASSERT_TRUE(c) << std::hex << CSP_GetLastError();
    const CERT_INFO* ci = c->pCertInfo;
    EXPECT_EQ(c->dwCertEncodingType, kEnc);
    ASSERT_EQ(c->cbCertEncoded, d.size());
    EXPECT_TRUE(std::equal(d.begin(), d.end(), c->pbCertEncoded));
    EXPECT_EQ(c->hCertStore, nullptr);

    std::string text = kit::openssl_line({"x509", "-in", pem(r.file), "-noout", "-text"});
    std::string ver = "Version: " + std::to_string(ci->dwVersion + 1) + " ";
    EXPECT_NE(text.find(ver), std::string::npos) << ver;

    // Serial: least significant byte first; reversed back it is openssl's serial (a sign byte
    // that DER needs stays in the blob).
    Bytes serial(ci->SerialNumber.pbData, ci->SerialNumber.pbData + ci->SerialNumber.cbData);
    std::reverse(serial.begin(), serial.end());
    std::string shown = kit::openssl_line({"x509", "-in", pem(r.file), "-noout", "-serial"}, "serial=");
    std::string ours = kit::hex(serial);
    if (serial.size() > 1 && serial[0] == 0) {
      EXPECT_GE(serial[1], 0x80);  // kept only where the top bit needs it
      ours = ours.substr(2);
    }
    EXPECT_EQ(ours, shown);

    EXPECT_STREQ(ci->SignatureAlgorithm.pszObjId, r.sig_oid);
    EXPECT_STREQ(ci->SubjectPublicKeyInfo.Algorithm.pszObjId, r.key_oid);

    // Times.
    std::string nb = kit::openssl_line({"x509", "-in", pem(r.file), "-noout", "-startdate"}, "notBefore=");
    std::string na = kit::openssl_line({"x509", "-in", pem(r.file), "-noout", "-enddate"}, "notAfter=");
    EXPECT_EQ(kit::ft64(ci->NotBefore), kit::ft_of_unix(kit::openssl_date(nb)));
    EXPECT_EQ(kit::ft64(ci->NotAfter), kit::ft_of_unix(kit::openssl_date(na)));

    // Names are the raw encodings inside the certificate's private copy.
    EXPECT_TRUE(inside(ci->Issuer.pbData, ci->Issuer.cbData, c->pbCertEncoded, c->cbCertEncoded));
    EXPECT_TRUE(inside(ci->Subject.pbData, ci->Subject.cbData, c->pbCertEncoded, c->cbCertEncoded));
    EXPECT_EQ(ci->Issuer.pbData[0], 0x30);

    // The public key bits end the SubjectPublicKeyInfo that openssl exports.
    auto pk = azu::test::run_openssl({"x509", "-in", pem(r.file), "-noout", "-pubkey"});
    ASSERT_TRUE(pk.ok()) << pk.err;
    azu::test::ProcessOptions o;
    o.input = pk.out;
    auto spki = azu::test::run_openssl({"pkey", "-pubin", "-outform", "DER"}, o);
    ASSERT_TRUE(spki.ok()) << spki.err;
    const auto& key = ci->SubjectPublicKeyInfo.PublicKey;
    ASSERT_GT(key.cbData, 0u);
    ASSERT_GE(spki.out.size(), key.cbData);
    EXPECT_EQ(spki.out.substr(spki.out.size() - key.cbData), std::string(reinterpret_cast<char*>(key.pbData), key.cbData));
    EXPECT_EQ(key.cUnusedBits, 0u);

    // Extensions: as many as openssl lists, each with its raw value.
    // (openssl prints each extension's name indented by 12 and ended by ':' or ': critical'.)
    size_t listed = 0;
    std::istringstream lines(text);
    for (std::string l; std::getline(lines, l);) {
      while (!l.empty() && l.back() == ' ') l.pop_back();
      bool named = l.size() > 13 && l.compare(0, 12, std::string(12, ' ')) == 0 && l[12] != ' ';
      if (named && (l.back() == ':' || l.ends_with(": critical"))) ++listed;
    }
    EXPECT_EQ(ci->cExtension, listed);
    for (DWORD i = 0; i < ci->cExtension; ++i)
      EXPECT_TRUE(inside(ci->rgExtension[i].Value.pbData, ci->rgExtension[i].Value.cbData, c->pbCertEncoded, c->cbCertEncoded));
  }
}

TEST(CertInfo, SignByteKeptAndVersionOneHasNoExtensions) {
  kit::Cert top = kit::cert("topbit.crt");
  ASSERT_TRUE(top);
  const auto& s = top->pCertInfo->SerialNumber;
  EXPECT_EQ(kit::hex(s.pbData, s.cbData), "0201" "0DF0AD8B00");
  kit::Cert v1 = kit::cert("v1.crt");
  ASSERT_TRUE(v1);
  EXPECT_EQ(v1->pCertInfo->dwVersion, CERT_V1);
  EXPECT_EQ(v1->pCertInfo->cExtension, 0u);
  kit::Cert u = kit::cert("user256.crt");
  const CERT_EXTENSION* ku = kit::ext(u->pCertInfo, "2.5.29.15");
  ASSERT_NE(ku, nullptr);
  EXPECT_TRUE(ku->fCritical);
  EXPECT_EQ(kit::ext(u->pCertInfo, "1.2.3.4"), nullptr);
  EXPECT_EQ(kit::ext(kit::cert("noku.crt")->pCertInfo, "2.5.29.15"), nullptr);
}

TEST(CertContext, MalformedInputFailsWithAnAsn1Code) {
  const Bytes& good = kit::der("user256.crt");
  Bytes trailing = good;
  trailing.push_back(0);
  Bytes truncated(good.begin(), good.end() - 1);
  // The outer length in indefinite form, closed by an end-of-contents marker.
  ASSERT_EQ(good[0], 0x30);
  ASSERT_EQ(good[1], 0x82);
  Bytes indefinite = {0x30, 0x80};
  indefinite.insert(indefinite.end(), good.begin() + 4, good.end());
  indefinite.push_back(0);
  indefinite.push_back(0);
  auto pemtext = azu::test::read_file(pem("user256.crt"));
  Bytes junk(100);
  for (size_t i = 0; i < junk.size(); ++i) junk[i] = static_cast<uint8_t>(i * 131 + 7);
  const Bytes crl = kit::der("ca.crl");
  // Its version [0] (A0 03 02 01 02 at 8) in primitive form; its signature parameters, NULL (05 00
  // at 29), made an empty INTEGER.
  ASSERT_EQ(good[8], 0xA0);
  ASSERT_EQ(good[29], 0x05);
  Bytes primitive_version = good, empty_integer_parameters = good;
  primitive_version[8] = 0x80;
  empty_integer_parameters[29] = 0x02;
  struct Row {
    const char* what;
    Bytes in;
  } rows[] = {{"trailing byte", trailing}, {"truncated", truncated}, {"indefinite", indefinite},
              {"Base64 text", kit::bytes_of(pemtext)}, {"junk", junk}, {"a CRL", crl}, {"empty sequence", {0x30, 0x00}},
              {"primitive version", primitive_version}, {"empty INTEGER parameters", empty_integer_parameters}};
  for (const auto& r : rows) {
    SCOPED_TRACE(r.what);
    CSP_SetLastError(0);
    EXPECT_EQ(CertCreateCertificateContext(kEnc, r.in.data(), static_cast<DWORD>(r.in.size())), nullptr);
    EXPECT_EQ(CSP_GetLastError() & 0xFFFFF000u, 0x80093000u) << std::hex << CSP_GetLastError();
  }
  // The same for CRLs.
  Bytes crl_trailing = crl, crl_short(crl.begin(), crl.end() - 1), crl_wrong_version = crl;
  crl_trailing.push_back(0);
  // Its version INTEGER 02 01 01 (right after the two headers) becomes 02 01 05.
  size_t at = 4 + ((crl[5] & 0x80) ? 2 + (crl[5] & 0x7F) : 2);
  ASSERT_EQ(crl_wrong_version[at], 0x02);
  ASSERT_EQ(crl_wrong_version[at + 2], 0x01);
  crl_wrong_version[at + 2] = 0x05;
  for (const Bytes* in : {&crl_trailing, &crl_short, &crl_wrong_version}) {
    CSP_SetLastError(0);
    EXPECT_EQ(CertCreateCRLContext(kEnc, in->data(), static_cast<DWORD>(in->size())), nullptr);
    EXPECT_EQ(CSP_GetLastError() & 0xFFFFF000u, 0x80093000u) << std::hex << CSP_GetLastError();
  }
  EXPECT_EQ(CertCreateCertificateContext(kEnc, nullptr, 10), nullptr);
  EXPECT_EQ(CertCreateCRLContext(kEnc, good.data(), static_cast<DWORD>(good.size())), nullptr);
  EXPECT_EQ(CSP_GetLastError() & 0xFFFFF000u, 0x80093000u);
  // Encoding types 0, 1 and 0x10001 are all accepted.
  for (DWORD enc : {0u, 1u, 0x10001u}) {
    kit::Cert c(CertCreateCertificateContext(enc, good.data(), static_cast<DWORD>(good.size())));
    EXPECT_TRUE(c) << enc;
  }
}

TEST(CertContext, PrivateCopyReferencesAndNullSafety) {
  Bytes d = kit::der("user256.crt");
  PCCERT_CONTEXT c = CertCreateCertificateContext(kEnc, d.data(), static_cast<DWORD>(d.size()));
  ASSERT_NE(c, nullptr);
  EXPECT_NE(c->pbCertEncoded, d.data());
  std::string subject_before(reinterpret_cast<char*>(c->pCertInfo->Subject.pbData), c->pCertInfo->Subject.cbData);
  std::fill(d.begin(), d.end(), 0xEE);  // the caller's buffer may go away
  EXPECT_EQ(std::string(reinterpret_cast<char*>(c->pCertInfo->Subject.pbData), c->pCertInfo->Subject.cbData), subject_before);

  EXPECT_EQ(CertDuplicateCertificateContext(c), c);
  EXPECT_EQ(CertDuplicateCertificateContext(c), c);
  EXPECT_TRUE(CertFreeCertificateContext(c));
  EXPECT_TRUE(CertFreeCertificateContext(c));
  EXPECT_EQ(c->pCertInfo->Subject.cbData, subject_before.size());  // one reference left
  EXPECT_TRUE(CertFreeCertificateContext(c));
  EXPECT_TRUE(CertFreeCertificateContext(nullptr));
  EXPECT_TRUE(CertFreeCRLContext(nullptr));
  EXPECT_EQ(CertDuplicateCertificateContext(nullptr), nullptr);

  CSP_SetLastError(0);
  EXPECT_FALSE(CertCompareCertificate(kEnc, nullptr, nullptr));
  EXPECT_EQ(CSP_GetLastError(), 0x80070057u);
  DWORD cb = 0;
  EXPECT_FALSE(CertGetEnhancedKeyUsage(nullptr, 0, nullptr, &cb));
  EXPECT_EQ(CSP_GetLastError(), 0x80070057u);
}

TEST(CertCompare, IssuerAndSerialOnly) {
  kit::Cert a = kit::cert("user256.crt"), b = kit::cert("user256.crt"), other = kit::cert("user512.crt");
  kit::Cert ca = kit::cert("ca.crt"), self = kit::cert("selfissued.crt");
  EXPECT_TRUE(CertCompareCertificate(kEnc, a->pCertInfo, b->pCertInfo));
  EXPECT_FALSE(CertCompareCertificate(kEnc, a->pCertInfo, other->pCertInfo));
  // Same issuer name, another serial.
  EXPECT_FALSE(CertCompareCertificate(kEnc, ca->pCertInfo, self->pCertInfo));
  // A record with only the issuer and serial filled, as signer lookups pass it.
  CERT_INFO id{};
  id.Issuer = a->pCertInfo->Issuer;
  id.SerialNumber = a->pCertInfo->SerialNumber;
  id.cExtension = 12345;  // never read
  EXPECT_TRUE(CertCompareCertificate(kEnc, &id, a->pCertInfo));
  EXPECT_TRUE(CertCompareCertificate(kEnc, a->pCertInfo, &id));
  Bytes serial(id.SerialNumber.pbData, id.SerialNumber.pbData + id.SerialNumber.cbData);
  serial[0] ^= 1;
  id.SerialNumber.pbData = serial.data();
  EXPECT_FALSE(CertCompareCertificate(kEnc, &id, a->pCertInfo));
}

TEST(EnhancedKeyUsage, FromTheExtensionOrEmpty) {
  kit::Cert u = kit::cert("user256.crt");
  DWORD cb = 0;
  ASSERT_TRUE(CertGetEnhancedKeyUsage(u.get(), 0, nullptr, &cb));
  Bytes buf(cb);
  DWORD small = cb - 1;
  EXPECT_FALSE(CertGetEnhancedKeyUsage(u.get(), 0, reinterpret_cast<PCERT_ENHKEY_USAGE>(buf.data()), &small));
  EXPECT_EQ(CSP_GetLastError(), 234u);
  EXPECT_EQ(small, cb);
  ASSERT_TRUE(CertGetEnhancedKeyUsage(u.get(), 0, reinterpret_cast<PCERT_ENHKEY_USAGE>(buf.data()), &cb));
  auto* eku = reinterpret_cast<PCERT_ENHKEY_USAGE>(buf.data());
  ASSERT_EQ(eku->cUsageIdentifier, 2u);
  EXPECT_STREQ(eku->rgpszUsageIdentifier[0], "1.3.6.1.5.5.7.3.2");
  EXPECT_STREQ(eku->rgpszUsageIdentifier[1], "1.3.6.1.5.5.7.3.4");

  kit::Cert ca = kit::cert("ca.crt");
  cb = 0;
  ASSERT_TRUE(CertGetEnhancedKeyUsage(ca.get(), 0, nullptr, &cb));
  Bytes none(cb);
  ASSERT_TRUE(CertGetEnhancedKeyUsage(ca.get(), 0, reinterpret_cast<PCERT_ENHKEY_USAGE>(none.data()), &cb));
  EXPECT_EQ(reinterpret_cast<PCERT_ENHKEY_USAGE>(none.data())->cUsageIdentifier, 0u);
}

TEST(CrlInfo, FieldsAgreeWithOpenssl) {
  for (const char* f : {"ca.crl", "bignum.crl", "nonext.crl"}) {
    SCOPED_TRACE(f);
    kit::Crl c = kit::crl(f);
    ASSERT_TRUE(c) << std::hex << CSP_GetLastError();
    const CRL_INFO* ci = c->pCrlInfo;
    EXPECT_EQ(ci->dwVersion, CRL_V2);
    EXPECT_STREQ(ci->SignatureAlgorithm.pszObjId, "1.2.643.7.1.1.3.2");
    const Bytes& d = kit::der(f);
    ASSERT_EQ(c->cbCrlEncoded, d.size());
    EXPECT_TRUE(inside(ci->Issuer.pbData, ci->Issuer.cbData, c->pbCrlEncoded, c->cbCrlEncoded));
    kit::Cert ca = kit::cert("ca.crt");
    EXPECT_EQ(kit::hex(ci->Issuer.pbData, ci->Issuer.cbData),
              kit::hex(ca->pCertInfo->Subject.pbData, ca->pCertInfo->Subject.cbData));
    std::string last = kit::openssl_line({"crl", "-in", pem(f), "-noout", "-lastupdate"}, "lastUpdate=");
    EXPECT_EQ(kit::ft64(ci->ThisUpdate), kit::ft_of_unix(kit::openssl_date(last)));
    std::string next = kit::openssl_line({"crl", "-in", pem(f), "-noout", "-nextupdate"}, "nextUpdate=");
    if (next == "NONE")
      EXPECT_EQ(kit::ft64(ci->NextUpdate), 0u);
    else
      EXPECT_EQ(kit::ft64(ci->NextUpdate), kit::ft_of_unix(kit::openssl_date(next)));
    EXPECT_NE(CertFindExtension("2.5.29.35", ci->cExtension, ci->rgExtension), nullptr);
    EXPECT_NE(CertFindExtension("2.5.29.20", ci->cExtension, ci->rgExtension), nullptr);
  }
  // ca.crl revokes one certificate: revoked.crt, for keyCompromise.
  kit::Crl c = kit::crl("ca.crl");
  kit::Cert revoked = kit::cert("revoked.crt");
  ASSERT_EQ(c->pCrlInfo->cCRLEntry, 1u);
  const CRL_ENTRY& e = c->pCrlInfo->rgCRLEntry[0];
  EXPECT_EQ(kit::hex(e.SerialNumber.pbData, e.SerialNumber.cbData),
            kit::hex(revoked->pCertInfo->SerialNumber.pbData, revoked->pCertInfo->SerialNumber.cbData));
  EXPECT_NE(CertFindExtension("2.5.29.21", e.cExtension, e.rgExtension), nullptr);
  EXPECT_GE(kit::ft64(e.RevocationDate), kit::ft64(revoked->pCertInfo->NotBefore));
}

TEST(CrlTime, ValidityAroundThisAndNextUpdate) {
  kit::Crl c = kit::crl("ca.crl");
  kit::Crl nonext = kit::crl("nonext.crl");
  ASSERT_TRUE(c && nonext);
  PCRL_INFO ci = c->pCrlInfo;
  uint64_t t0 = kit::ft64(ci->ThisUpdate), t1 = kit::ft64(ci->NextUpdate);
  struct Row {
    uint64_t when;
    LONG expect;
  } rows[] = {{t0 - 1, -1}, {t0, 0}, {(t0 + t1) / 2, 0}, {t1, 0}, {t1 + 1, 1}};
  for (const auto& r : rows) {
    FILETIME f = kit::ft_of(r.when);
    EXPECT_EQ(CertVerifyCRLTimeValidity(&f, ci), r.expect) << r.when;
  }
  EXPECT_EQ(CertVerifyCRLTimeValidity(nullptr, ci), 0);  // now
  FILETIME far = kit::ft_of(kit::ft_of_unix(4102444800LL));
  EXPECT_EQ(CertVerifyCRLTimeValidity(&far, nonext->pCrlInfo), 0);  // no nextUpdate: never stale
  EXPECT_EQ(CertVerifyCRLTimeValidity(nullptr, nonext->pCrlInfo), 0);
}

TEST(Threads, EightThreadsCreateDuplicateFreeAndKeepTheirOwnLastError) {
  const Bytes& d = kit::der("user256.crt");
  const Bytes& cd = kit::der("ca.crl");
  PCCERT_CONTEXT shared = CertCreateCertificateContext(kEnc, d.data(), static_cast<DWORD>(d.size()));
  PCCRL_CONTEXT shared_crl = CertCreateCRLContext(kEnc, cd.data(), static_cast<DWORD>(cd.size()));
  ASSERT_TRUE(shared && shared_crl);
  std::atomic<int> failures{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&, t] {
      Bytes bad(d.begin(), d.end() - 3);
      for (int i = 0; i < 300; ++i) {
        CSP_SetLastError(0x1000u + static_cast<DWORD>(t));
        PCCERT_CONTEXT own = CertCreateCertificateContext(kEnc, d.data(), static_cast<DWORD>(d.size()));
        PCCERT_CONTEXT dup = CertDuplicateCertificateContext(shared);
        PCCRL_CONTEXT crl = CertDuplicateCRLContext(shared_crl);
        if (!own || dup != shared || crl != shared_crl) ++failures;
        if (!CertCompareCertificate(kEnc, own->pCertInfo, dup->pCertInfo)) ++failures;
        if (CSP_GetLastError() != 0x1000u + static_cast<DWORD>(t)) ++failures;  // successes keep it
        CertFreeCertificateContext(own);
        CertFreeCertificateContext(dup);
        CertFreeCRLContext(crl);
        if (i % 10 == 0) {
          if (CertCreateCertificateContext(kEnc, bad.data(), static_cast<DWORD>(bad.size())) != nullptr) ++failures;
          if ((CSP_GetLastError() & 0xFFFFF000u) != 0x80093000u) ++failures;
        }
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(failures.load(), 0);
  // Exactly the one reference of the test is left on each.
  EXPECT_EQ(shared->cbCertEncoded, d.size());
  EXPECT_TRUE(CertFreeCertificateContext(shared));
  EXPECT_TRUE(CertFreeCRLContext(shared_crl));
}

}  // namespace
