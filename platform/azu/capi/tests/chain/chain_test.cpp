// The chain engine over the test PKI: path building, element statuses and the base policy, with
// revocation from live local OCSP responders and CRL servers on a private loopback; the signature
// check of signed blobs and the trust check of the time-stamp and OCSP clients.
#include <openssl/pem.h>
#include <openssl/x509.h>
#include "azu/capi/capi.h"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>

#include "azu/ocsp/ocsp.h"
#include "azu/status.h"
#include "azu/tsp/tsp.h"
#include "kit_certs.h"
#include "peers.h"
#include "test_support.h"

namespace {

using azu::test::pki_file;
using azu::test::read_file;
using azu::test::TempDir;
using azu::test::TempHome;
using azu::test::peers::Peer;
using Cert = azu::test::peers::PemCert;

constexpr int kOcspPort = 8888;   // AIA of the CA's certificates
constexpr int kCrlPort = 8889;    // their CDP
constexpr int kOcsp2Port = 8890;  // AIA of inter's certificates

constexpr DWORD kCheckWhole = CERT_CHAIN_CACHE_END_CERT | CERT_CHAIN_REVOCATION_ACCUMULATIVE_TIMEOUT |
                              CERT_CHAIN_REVOCATION_CHECK_CHAIN;
constexpr DWORD kCheckEndCacheOnly =
    CERT_CHAIN_CACHE_END_CERT | CERT_CHAIN_REVOCATION_CHECK_END_CERT | CERT_CHAIN_REVOCATION_CHECK_CACHE_ONLY;

void add_to_store(const wchar_t* store, const std::string& pem) {
  Cert c(pem);
  ASSERT_NE(c.ctx, nullptr) << pem;
  HCERTSTORE s = CertOpenStore(CERT_STORE_PROV_SYSTEM, 0, 0, CERT_SYSTEM_STORE_CURRENT_USER, store);
  ASSERT_NE(s, nullptr);
  EXPECT_TRUE(CertAddCertificateContextToStore(s, c.ctx, CERT_STORE_ADD_REPLACE_EXISTING, nullptr));
  CertCloseStore(s, 0);
}

// A home whose "ROOT" trusts the test CA.
struct TrustingHome {
  TempHome home;
  TrustingHome() { add_to_store(L"ROOT", pki_file("ca.crt")); }
};

struct Outcome {
  DWORD policy_error = 0xFFFFFFFF;
  LONG element = -2;
  std::vector<std::string> subjects;
  std::vector<DWORD> statuses;
  double seconds = 0;
};

Outcome chain_of(PCCERT_CONTEXT cert, DWORD flags, DWORD para_size = 80, DWORD timeout_ms = 15000,
                 HCERTSTORE extra = nullptr) {
  Outcome o;
  CERT_CHAIN_PARA para{};
  para.cbSize = para_size;
  para.dwUrlRetrievalTimeout = timeout_ms;
  PCCERT_CHAIN_CONTEXT chain = nullptr;
  const auto start = std::chrono::steady_clock::now();
  const BOOL built = CertGetCertificateChain(nullptr, cert, nullptr, extra, &para, flags, nullptr, &chain);
  o.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  EXPECT_TRUE(built) << std::hex << CSP_GetLastError();
  if (!built) return o;
  const CERT_SIMPLE_CHAIN* simple = chain->rgpChain[0];
  for (DWORD i = 0; i < simple->cElement; ++i) {
    char name[256];
    CertGetNameStringA(simple->rgpElement[i]->pCertContext, CERT_NAME_SIMPLE_DISPLAY_TYPE, 0, nullptr, name, sizeof name);
    o.subjects.push_back(name);
    o.statuses.push_back(simple->rgpElement[i]->TrustStatus.dwErrorStatus);
  }
  CERT_CHAIN_POLICY_PARA policy{16, 0, nullptr};
  CERT_CHAIN_POLICY_STATUS status{};
  status.cbSize = 24;
  EXPECT_TRUE(CertVerifyCertificateChainPolicy(CERT_CHAIN_POLICY_BASE, chain, &policy, &status));
  o.policy_error = status.dwError;
  o.element = status.lElementIndex;
  CertFreeCertificateChain(chain);
  return o;
}

std::vector<std::string> ca_ocsp() { return azu::test::peers::ocsp_responder_argv(kOcspPort, "ocsp", {"-ndays", "1"}); }

std::vector<std::string> inter_ocsp() {
  return {"openssl", "ocsp", "-index", pki_file("interCA/index.txt"), "-CA", pki_file("inter.crt"),
          "-rsigner", pki_file("inter.crt"), "-rkey", pki_file("inter.key"), "-rmd", "md_gost12_256",
          "-ndays", "1", "-port", std::to_string(kOcsp2Port), "-nrequest", "20"};
}

// The peers a row needs, started on the private loopback.
struct Peers {
  std::vector<std::unique_ptr<Peer>> running;
  std::string crl_log;
  void start(const std::vector<std::string>& argv, int port) {
    running.push_back(std::make_unique<Peer>(argv, port, std::vector<std::string>{azu::test::peers::gost_conf_env()}));
    ASSERT_TRUE(running.back()->up()) << argv[0] << " on " << port;
  }
};

TEST(Chain, PathsStatusesAndPolicyErrors) {
  AZU_IN_PRIVATE_NET();
  enum PeerSet { kNone = 0, kOcsp = 1, kCrl = 2, kOcsp2 = 4 };
  struct Row {
    const char* name;
    const char* cert;
    bool trust_ca;
    bool inter_in_ca;
    int peers;
    DWORD flags;
    DWORD policy_error;
    LONG element;
    size_t length;
  };
  const Row rows[] = {
      {"good", "user256.crt", true, false, kOcsp, kCheckWhole, 0, -1, 2},
      {"revoked via OCSP", "revoked.crt", true, false, kOcsp, kCheckWhole, AZU_CRYPT_E_REVOKED, 0, 2},
      {"revoked via CRL with OCSP down", "revoked.crt", true, false, kCrl, kCheckWhole, AZU_CRYPT_E_REVOKED, 0, 2},
      {"good via CRL with OCSP down", "user512.crt", true, false, kCrl, kCheckWhole, 0, -1, 2},
      {"no revocation source answers", "user256.crt", true, false, kNone, kCheckWhole,
       AZU_CRYPT_E_REVOCATION_OFFLINE, 0, 2},
      {"no revocation asked", "user2001.crt", true, false, kNone, CERT_CHAIN_CACHE_END_CERT, 0, -1, 2},
      {"untrusted root (the CA in CA only)", "user256.crt", false, false, kNone, 0, AZU_CERT_E_UNTRUSTEDROOT, 1, 2},
      {"signature by another key", "wrongsig.crt", true, false, kNone, 0, AZU_TRUST_E_CERT_SIGNATURE, 0, 1},
      {"expired", "expired.crt", true, false, kNone, 0, AZU_CERT_E_EXPIRED, 0, 2},
      {"issuer nowhere", "leafinter.crt", true, false, kNone, 0, AZU_CERT_E_CHAINING, 0, 1},
      {"intermediate in CA", "leafinter.crt", true, true, kNone, 0, 0, -1, 3},
      {"intermediate, whole chain", "leafinter.crt", true, true, kOcsp | kOcsp2, kCheckWhole, 0, -1, 3},
      {"intermediate, end only", "leafinter.crt", true, true, kOcsp2, (kCheckWhole & ~CERT_CHAIN_REVOCATION_CHECK_CHAIN) |
                                                                         CERT_CHAIN_REVOCATION_CHECK_END_CERT,
       0, -1, 3},
      {"intermediate unanswered, whole chain", "leafinter.crt", true, true, kOcsp2, kCheckWhole,
       AZU_CRYPT_E_REVOCATION_OFFLINE, 1, 3},
      {"the root itself", "ca.crt", true, false, kNone, kCheckWhole, 0, -1, 1},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    TempHome home;
    TempDir logs;
    add_to_store(row.trust_ca ? L"ROOT" : L"CA", pki_file("ca.crt"));
    if (row.inter_in_ca) add_to_store(L"CA", pki_file("inter.crt"));
    Peers peers;
    if (row.peers & kOcsp) peers.start(ca_ocsp(), kOcspPort);
    if (row.peers & kCrl) peers.start(azu::test::peers::crl_server_argv(kCrlPort, logs.file("crl.log")), kCrlPort);
    if (row.peers & kOcsp2) peers.start(inter_ocsp(), kOcsp2Port);
    Cert cert(pki_file(row.cert));
    ASSERT_NE(cert.ctx, nullptr);
    Outcome o = chain_of(cert.ctx, row.flags);
    EXPECT_EQ(o.policy_error, row.policy_error) << std::hex << o.policy_error;
    EXPECT_EQ(o.element, row.element);
    EXPECT_EQ(o.subjects.size(), row.length);
    EXPECT_LT(o.seconds, 10.0);
  }
}

TEST(Chain, ElementsAndTheirStatuses) {
  TrustingHome home;
  add_to_store(L"CA", pki_file("inter.crt"));
  Cert leaf(pki_file("leafinter.crt"));
  Outcome o = chain_of(leaf.ctx, 0);
  EXPECT_EQ(o.subjects, (std::vector<std::string>{"leafinter", "inter", "Azu Test CA"}));
  EXPECT_EQ(o.statuses, (std::vector<DWORD>{0, 0, 0}));

  Cert wrongsig(pki_file("wrongsig.crt"));
  o = chain_of(wrongsig.ctx, 0);
  ASSERT_EQ(o.statuses.size(), 1u);
  EXPECT_EQ(o.statuses[0], CERT_TRUST_IS_PARTIAL_CHAIN | CERT_TRUST_IS_NOT_SIGNATURE_VALID);

  Cert expired(pki_file("expired.crt"));
  o = chain_of(expired.ctx, 0);
  EXPECT_EQ(o.statuses, (std::vector<DWORD>{CERT_TRUST_IS_NOT_TIME_VALID, 0}));

  // Revocation cannot be asked of a certificate without its issuer; cache only with nothing cached.
  o = chain_of(leaf.ctx, kCheckEndCacheOnly);
  EXPECT_EQ(o.statuses[0], CERT_TRUST_REVOCATION_STATUS_UNKNOWN | CERT_TRUST_IS_OFFLINE_REVOCATION);
  EXPECT_EQ(o.policy_error, AZU_CRYPT_E_REVOCATION_OFFLINE);
}

TEST(Chain, IssuerWithoutCaFlagIsRefused) {
  TempHome home;
  TempDir dir;
  // A "CA" certificate without basicConstraints cA issues a leaf; both made here.
  auto run = [&](std::vector<std::string> args) {
    auto r = azu::test::run_openssl(args);
    ASSERT_TRUE(r.ok()) << r.output();
  };
  azu::test::write_file(dir.file("ext.cnf"),
                        "[notca]\nbasicConstraints=CA:FALSE\nkeyUsage=critical,keyCertSign,digitalSignature\n"
                        "subjectKeyIdentifier=hash\n[leaf]\nbasicConstraints=CA:FALSE\n");
  run({"genpkey", "-algorithm", "gost2012_256", "-pkeyopt", "paramset:A", "-out", dir.file("n.key")});
  run({"req", "-new", "-x509", "-key", dir.file("n.key"), "-subj", "/CN=not a ca", "-days", "30", "-config",
       pki_file("pki.cnf"), "-extensions", "v3_ca", "-out", dir.file("root.crt")});
  run({"genpkey", "-algorithm", "gost2012_256", "-pkeyopt", "paramset:A", "-out", dir.file("m.key")});
  run({"req", "-new", "-key", dir.file("m.key"), "-subj", "/CN=mid not a ca", "-config", pki_file("pki.cnf"), "-out",
       dir.file("n.csr")});
  run({"x509", "-req", "-in", dir.file("n.csr"), "-CA", dir.file("root.crt"), "-CAkey", dir.file("n.key"),
       "-set_serial", "7", "-days", "30", "-extfile", dir.file("ext.cnf"), "-extensions", "notca", "-out",
       dir.file("mid.crt")});
  run({"genpkey", "-algorithm", "gost2012_256", "-pkeyopt", "paramset:A", "-out", dir.file("l.key")});
  run({"req", "-new", "-key", dir.file("l.key"), "-subj", "/CN=leaf of not a ca", "-config", pki_file("pki.cnf"),
       "-out", dir.file("l.csr")});
  run({"x509", "-req", "-in", dir.file("l.csr"), "-CA", dir.file("mid.crt"), "-CAkey", dir.file("m.key"),
       "-set_serial", "8", "-days", "30", "-extfile", dir.file("ext.cnf"), "-extensions", "leaf", "-out",
       dir.file("leaf.crt")});
  add_to_store(L"ROOT", dir.file("root.crt"));
  add_to_store(L"CA", dir.file("mid.crt"));
  Cert leaf(dir.file("leaf.crt"));
  Outcome o = chain_of(leaf.ctx, 0);
  ASSERT_EQ(o.subjects.size(), 3u);
  EXPECT_EQ(o.statuses[1], CERT_TRUST_INVALID_BASIC_CONSTRAINTS);
  EXPECT_EQ(o.policy_error, AZU_TRUST_E_BASIC_CONSTRAINTS);
  EXPECT_EQ(o.element, 1);
}

TEST(Chain, AdditionalStoreAndBadArguments) {
  TrustingHome home;
  Cert leaf(pki_file("leafinter.crt")), inter(pki_file("inter.crt"));
  HCERTSTORE extra = CertOpenStore(CERT_STORE_PROV_MEMORY, 0, 0, CERT_STORE_CREATE_NEW_FLAG, nullptr);
  ASSERT_TRUE(CertAddCertificateContextToStore(extra, inter.ctx, CERT_STORE_ADD_NEW, nullptr));
  Outcome o = chain_of(leaf.ctx, 0, 32, 0, extra);
  EXPECT_EQ(o.subjects.size(), 3u);
  EXPECT_EQ(o.policy_error, 0u);
  CertCloseStore(extra, 0);

  CERT_CHAIN_PARA para{};
  para.cbSize = 80;
  PCCERT_CHAIN_CONTEXT chain = reinterpret_cast<PCCERT_CHAIN_CONTEXT>(1);
  EXPECT_FALSE(CertGetCertificateChain(nullptr, nullptr, nullptr, nullptr, &para, 0, nullptr, &chain));
  EXPECT_EQ(CSP_GetLastError(), AZU_E_INVALIDARG);
  EXPECT_EQ(chain, nullptr);
  EXPECT_FALSE(CertGetCertificateChain(reinterpret_cast<HCERTCHAINENGINE>(7), leaf.ctx, nullptr, nullptr, &para, 0,
                                       nullptr, &chain));
  EXPECT_FALSE(CertGetCertificateChain(nullptr, leaf.ctx, nullptr, nullptr, nullptr, 0, nullptr, &chain));
  EXPECT_TRUE(CertGetCertificateChain(HCCE_LOCAL_MACHINE, leaf.ctx, nullptr, nullptr, &para, 0, nullptr, &chain));
  CERT_CHAIN_POLICY_STATUS status{};
  status.cbSize = 24;
  EXPECT_FALSE(CertVerifyCertificateChainPolicy(reinterpret_cast<LPCSTR>(2), chain, nullptr, &status));
  EXPECT_FALSE(CertVerifyCertificateChainPolicy(CERT_CHAIN_POLICY_BASE, nullptr, nullptr, &status));
  CertFreeCertificateChain(chain);
  CertFreeCertificateChain(nullptr);
}

// The chain at a given moment: a certificate that expired is valid at a time inside its validity.
TEST(Chain, TimeOfTheQuestion) {
  TrustingHome home;
  Cert expired(pki_file("expired.crt"));
  // 2020-06-01 in FILETIME units.
  const uint64_t t = (1590969600ull + 11644473600ull) * 10000000ull;
  FILETIME at{static_cast<DWORD>(t), static_cast<DWORD>(t >> 32)};
  CERT_CHAIN_PARA para{};
  para.cbSize = 32;
  PCCERT_CHAIN_CONTEXT chain = nullptr;
  ASSERT_TRUE(CertGetCertificateChain(nullptr, expired.ctx, &at, nullptr, &para, 0, nullptr, &chain));
  // The CA itself was made after 2020: only the end certificate is inside its validity.
  EXPECT_EQ(chain->rgpChain[0]->rgpElement[0]->TrustStatus.dwErrorStatus, 0u);
  CertFreeCertificateChain(chain);
}

std::vector<uint8_t> bytes_of(PCCERT_CONTEXT c) { return {c->pbCertEncoded, c->pbCertEncoded + c->cbCertEncoded}; }

std::vector<uint8_t> der_file(const std::string& pem_or_der, bool crl) {
  std::string text = read_file(pem_or_der);
  if (text.rfind("-----", 0) != 0) return {text.begin(), text.end()};
  auto r = azu::test::run_openssl({crl ? "crl" : "x509", "-in", pem_or_der, "-outform", "DER"});
  return {r.out.begin(), r.out.end()};
}

TEST(Chain, SignatureOfSignedBlobs) {
  Cert ca(pki_file("ca.crt")), user(pki_file("user256.crt")), other(pki_file("user512.crt"));
  Cert u2001(pki_file("user2001.crt")), rsa(pki_file("rsa_sha256.crt")), rsa1(pki_file("rsa_sha1.crt"));
  std::vector<uint8_t> crl = der_file(pki_file("crl/ca.crl"), true);
  auto verify = [](const std::vector<uint8_t>& blob, PCCERT_CONTEXT key) -> DWORD {
    CSP_SetLastError(0);
    BOOL ok = CryptVerifyCertificateSignature(0, X509_ASN_ENCODING | PKCS_7_ASN_ENCODING, blob.data(),
                                              static_cast<DWORD>(blob.size()), &key->pCertInfo->SubjectPublicKeyInfo);
    return ok ? 0 : CSP_GetLastError();
  };
  std::vector<uint8_t> flipped = bytes_of(user.ctx);
  flipped[flipped.size() - 5] ^= 1;
  std::vector<uint8_t> tbs_changed = bytes_of(user.ctx);
  tbs_changed[40] ^= 1;
  const struct {
    const char* name;
    std::vector<uint8_t> blob;
    PCCERT_CONTEXT key;
    DWORD want;
  } rows[] = {
      {"certificate by its issuer", bytes_of(user.ctx), ca.ctx, 0},
      {"GOST 2001 subject", bytes_of(u2001.ctx), ca.ctx, 0},
      {"self-signed root", bytes_of(ca.ctx), ca.ctx, 0},
      {"CRL by its issuer", crl, ca.ctx, 0},
      {"RSA SHA-256", bytes_of(rsa.ctx), rsa.ctx, 0},
      {"RSA SHA-1", bytes_of(rsa1.ctx), rsa1.ctx, 0},
      {"another key", bytes_of(user.ctx), other.ctx, AZU_NTE_BAD_SIGNATURE},
      {"flipped signature", flipped, ca.ctx, AZU_NTE_BAD_SIGNATURE},
      {"changed content", tbs_changed, ca.ctx, AZU_NTE_BAD_SIGNATURE},
      {"RSA key on a GOST signature", bytes_of(user.ctx), rsa.ctx, AZU_NTE_BAD_SIGNATURE},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(verify(row.blob, row.key), row.want) << std::hex << verify(row.blob, row.key);
  }
  const std::vector<uint8_t> garbage = {0x30, 0x03, 0x02, 0x01, 0x00};
  EXPECT_NE(verify(garbage, ca.ctx), 0u);
  EXPECT_FALSE(CryptVerifyCertificateSignature(0, X509_ASN_ENCODING, nullptr, 0, &ca.ctx->pCertInfo->SubjectPublicKeyInfo));
  EXPECT_EQ(CSP_GetLastError(), AZU_E_INVALIDARG);
}

TEST(Chain, NameComparison) {
  Cert ca(pki_file("ca.crt")), user(pki_file("user256.crt")), self(pki_file("selfissued.crt"));
  EXPECT_TRUE(CertCompareCertificateName(X509_ASN_ENCODING, &user.ctx->pCertInfo->Issuer, &ca.ctx->pCertInfo->Subject));
  EXPECT_TRUE(CertCompareCertificateName(X509_ASN_ENCODING, &self.ctx->pCertInfo->Subject, &ca.ctx->pCertInfo->Subject));
  CSP_SetLastError(5);
  EXPECT_FALSE(CertCompareCertificateName(X509_ASN_ENCODING, &user.ctx->pCertInfo->Subject, &ca.ctx->pCertInfo->Subject));
  EXPECT_EQ(CSP_GetLastError(), 0u);
  EXPECT_FALSE(CertCompareCertificateName(X509_ASN_ENCODING, nullptr, &ca.ctx->pCertInfo->Subject));
  EXPECT_EQ(CSP_GetLastError(), AZU_E_INVALIDARG);
}

// The selfissued fixture has the CA's name on another key: it is no candidate issuer.
TEST(Chain, SameNameOtherKeyIsPassedOver) {
  TrustingHome home;
  add_to_store(L"ROOT", pki_file("selfissued.crt"));
  add_to_store(L"CA", pki_file("selfissued.crt"));
  Cert user(pki_file("user256.crt"));
  Outcome o = chain_of(user.ctx, 0);
  EXPECT_EQ(o.subjects.size(), 2u);
  EXPECT_EQ(o.policy_error, 0u);
}

TEST(Chain, CacheOnlyMakesNoRequestAndUsesTheUrlCache) {
  AZU_IN_PRIVATE_NET();
  TrustingHome home;
  TempDir logs;
  Cert user(pki_file("user256.crt"));
  {
    // Listeners on both addresses that log every request.
    Peers peers;
    peers.start(azu::test::peers::crl_server_argv(kCrlPort, logs.file("crl.log")), kCrlPort);
    peers.start({"python3", "-u", "-m", "http.server", "--bind", "127.0.0.1", std::to_string(kOcspPort)}, kOcspPort);
    Outcome o = chain_of(user.ctx, kCheckEndCacheOnly);
    EXPECT_EQ(o.policy_error, AZU_CRYPT_E_REVOCATION_OFFLINE);
    EXPECT_EQ(read_file(logs.file("crl.log")), "");
  }
  {
    // The CRL fetched once (OCSP down) lands in the URL cache...
    Peers peers;
    peers.start(azu::test::peers::crl_server_argv(kCrlPort, logs.file("crl2.log")), kCrlPort);
    Outcome o = chain_of(user.ctx, kCheckWhole);
    EXPECT_EQ(o.policy_error, 0u) << std::hex << o.policy_error;
    EXPECT_NE(read_file(logs.file("crl2.log")).find("GET /ca.crl"), std::string::npos);
  }
  // ... and answers later without any peer, cache only or not.
  EXPECT_EQ(chain_of(user.ctx, kCheckEndCacheOnly).policy_error, 0u);
  Cert revoked(pki_file("revoked.crt"));
  EXPECT_EQ(chain_of(revoked.ctx, kCheckEndCacheOnly).policy_error, AZU_CRYPT_E_REVOKED);
  size_t cached = 0;
  for (const auto& e : std::filesystem::directory_iterator(home.home.file("cache/crl"))) {
    cached += e.path().extension() == ".crl" ? 1 : 0;
  }
  EXPECT_EQ(cached, 1u);
}

// A responder that never answers in time: the failed URL is skipped for a minute afterwards.
TEST(Chain, FailedUrlIsNotRetriedWithinAMinute) {
  AZU_IN_PRIVATE_NET();
  TrustingHome home;
  TempDir logs;
  Peers peers;
  peers.start({azu::test::peers::tsa_shim(), "--port", std::to_string(kOcspPort), "--delay", "3", "--http-status", "503",
               "--log", logs.file("ocsp.log")},
              kOcspPort);
  peers.start(azu::test::peers::crl_server_argv(kCrlPort, logs.file("crl.log")), kCrlPort);
  Cert user(pki_file("user256.crt"));
  // Each retrieval gets 1 s: the responder's 3 s delay makes it fail, the CRL answers.
  Outcome first = chain_of(user.ctx, CERT_CHAIN_REVOCATION_CHECK_END_CERT, 80, 1000);
  EXPECT_EQ(first.policy_error, 0u) << std::hex << first.policy_error;
  EXPECT_GE(first.seconds, 0.9);
  Outcome second = chain_of(user.ctx, CERT_CHAIN_REVOCATION_CHECK_END_CERT, 80, 1000);
  EXPECT_EQ(second.policy_error, 0u);
  EXPECT_LT(second.seconds, 0.8);
}

// One budget of 15 s for all retrievals, against a CRL server that never answers and no OCSP
// listener; a record of 32 bytes does not reach the time-out field, which then reads as the
// default.
TEST(ChainSlow, OfflineWithinTheBudget) {
  AZU_IN_PRIVATE_NET();
  TrustingHome home;
  Peers peers;
  peers.start(azu::test::peers::slow_http_argv(kCrlPort, 40), kCrlPort);
  Cert user(pki_file("user256.crt"));
  Outcome o = chain_of(user.ctx, kCheckWhole, 80, 15000);
  EXPECT_EQ(o.policy_error, AZU_CRYPT_E_REVOCATION_OFFLINE) << std::hex << o.policy_error;
  EXPECT_GE(o.seconds, 14.5);
  EXPECT_LE(o.seconds, 17.0);
}

TEST(ChainSlow, ShortRecordUsesTheDefaultTimeOut) {
  AZU_IN_PRIVATE_NET();
  TrustingHome home;
  Peers peers;
  peers.start(azu::test::peers::slow_http_argv(kCrlPort, 40), kCrlPort);
  Cert user(pki_file("user256.crt"));
  Outcome o = chain_of(user.ctx, kCheckWhole, 32, 1000);
  EXPECT_EQ(o.policy_error, AZU_CRYPT_E_REVOCATION_OFFLINE);
  EXPECT_GE(o.seconds, 14.5);
  EXPECT_LE(o.seconds, 17.0);
}

// The trust check the chain engine installs for the time-stamp and OCSP clients.
TEST(Chain, TrustCheckOfTheClients) {
  TrustingHome home;
  Cert tsa(pki_file("tsa.crt")), user(pki_file("user256.crt")), ocsp(pki_file("ocsp.crt"));
  ZudaveRoz::PKI::TSP::Client::CStamp stamp;
  EXPECT_EQ(stamp.VerifyCertificate(tsa.ctx, nullptr, 0), 0);
  EXPECT_NE(stamp.VerifyCertificate(user.ctx, nullptr, 0), 0);
  EXPECT_EQ(azu::pki::check_trust(user.ctx, nullptr, false), 0u);
  TempHome untrusting;
  add_to_store(L"CA", pki_file("ca.crt"));
  EXPECT_EQ(azu::pki::check_trust(user.ctx, nullptr, false), AZU_CERT_E_UNTRUSTEDROOT);
}

}  // namespace
