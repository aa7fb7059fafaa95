// Chains, CRL verification, time stamps and OCSP responses of the object model, against the test PKI
// and local peers (the TSA shim, openssl ocsp, a CRL server) on a private loopback.
#include <gtest/gtest.h>

#include <regex>
#include <string>
#include <vector>

#include "peers.h"
#include "pki/ocsp.h"
#include "pki/tsp.h"
#include "test_support.h"
#include "utils/connection_settings.h"
#include "utils/csp.h"
#include "wrapper_test_util.h"

namespace {

using wrapper_test::failure;
using azu::test::pki_file;
using azu::test::TempDir;
using azu::test::TempHome;
using azu::test::peers::Peer;
using wrapper_test::HeldCert;
using wrapper_test::messages;

constexpr int kOcspPort = 8888;
constexpr int kCrlPort = 8889;
constexpr int kTsaPort = 18318;
constexpr int kOtherPort = 18319;
constexpr const char* kStreebog256 = "1.2.643.7.1.1.2.2";

std::string pem(const char* name) { return pki_file(name); }

void addToStore(const wchar_t* store, const std::string& path, bool crl = false) {
  HCERTSTORE s = CertOpenStore(CERT_STORE_PROV_SYSTEM, 0, 0, CERT_SYSTEM_STORE_CURRENT_USER, store);
  ASSERT_NE(s, nullptr);
  if (crl) {
    KorvaneHandle<CRL> c(new CRL());
    c->read(new std::string(path), DataFormat::BASE64);
    EXPECT_TRUE(CertAddCRLContextToStore(s, c->getCrlContext(), CERT_STORE_ADD_REPLACE_EXISTING, nullptr));
  } else {
    HeldCert c(path, DataFormat::BASE64);
    EXPECT_TRUE(CertAddCertificateContextToStore(s, c->getCertContext(), CERT_STORE_ADD_REPLACE_EXISTING, nullptr));
  }
  CertCloseStore(s, 0);
}

// The subjects of a chain; every certificate's reference is given back.
std::vector<std::string> subjects(KorvaneHandle<CertificateCollection> chain, const KorvaneHandle<Certificate>& given) {
  std::vector<std::string> out;
  for (int i = 0; i < chain->length(); ++i) {
    KorvaneHandle<Certificate> c = chain->items(i);
    out.push_back(*c->getSubjectFriendlyName());
    if (c.get() != given.get()) CertFreeCertificateContext(c->getCertContext());
  }
  return out;
}

KorvaneHandle<CRL> crlFile(const std::string& path) {
  KorvaneHandle<CRL> c(new CRL());
  c->read(new std::string(path), DataFormat::BASE64);
  return c;
}

// A CRL signed by a self-signed certificate made here with the given key usage (the certificate
// is written to dir/issuer.crt, the CRL to dir/issuer.crl).
void makeSelfSignedCrlIssuer(const TempDir& dir, const std::string& keyUsage, int crlSeconds = 0) {
  auto run = [](const std::vector<std::string>& args) {
    auto r = azu::test::run_openssl(args);
    ASSERT_TRUE(r.ok()) << r.output();
  };
  azu::test::write_file(dir.file("db.txt"), "");
  azu::test::write_file(dir.file("crlnumber"), "01\n");
  azu::test::write_file(dir.file("ca.cnf"),
                        "[ca]\ndefault_ca=c\n[c]\ndatabase=" + dir.file("db.txt") + "\ncrlnumber=" + dir.file("crlnumber") +
                            "\ncertificate=" + dir.file("issuer.crt") + "\nprivate_key=" + dir.file("issuer.key") +
                            "\ndefault_md=md_gost12_256\ndefault_crl_days=30\n[e]\nbasicConstraints=critical,CA:TRUE\n"
                            "keyUsage=critical," + keyUsage + "\n[req]\ndistinguished_name=dn\n[dn]\n");
  run({"genpkey", "-algorithm", "gost2012_256", "-pkeyopt", "paramset:A", "-out", dir.file("issuer.key")});
  run({"req", "-new", "-x509", "-config", dir.file("ca.cnf"), "-key", dir.file("issuer.key"), "-subj",
       "/CN=crl issuer " + keyUsage, "-days", "30", "-extensions", "e", "-out", dir.file("issuer.crt")});
  std::vector<std::string> gen = {"ca", "-batch", "-config", dir.file("ca.cnf"), "-gencrl", "-out", dir.file("issuer.crl")};
  if (crlSeconds) {
    gen.push_back("-crlsec");
    gen.push_back(std::to_string(crlSeconds));
  }
  run(gen);
}

// ---- Chains and CRL verification ----

TEST(CspChain, BuildChainGivesWhatTheEngineFinds) {
  TempHome home;
  addToStore(L"ROOT", pem("ca.crt"));
  HeldCert root(pem("ca.crt"), DataFormat::BASE64), leaf(pem("leafinter.crt"), DataFormat::BASE64);
  EXPECT_EQ(subjects(Csp::buildChain(root.c), root.c), (std::vector<std::string>{"Azu Test CA"}));
  // The issuer in no store: the end certificate alone.
  EXPECT_EQ(subjects(Csp::buildChain(leaf.c), leaf.c), (std::vector<std::string>{"leafinter"}));
  addToStore(L"CA", pem("inter.crt"));
  EXPECT_EQ(subjects(Csp::buildChain(leaf.c), leaf.c), (std::vector<std::string>{"leafinter", "inter", "Azu Test CA"}));
  // An empty certificate is refused under the layer text.
  KorvaneHandle<Certificate> empty(new Certificate());
  EXPECT_EQ(messages(failure([&] { Csp::buildChain(empty); })).front(),
            "buildChain Error build chain (certificate collection)");
}

TEST(CspChain, VerifyCertificateChainWithRevocation) {
  AZU_IN_PRIVATE_NET();
  TempHome home;
  addToStore(L"ROOT", pem("ca.crt"));
  Peer ocsp(azu::test::peers::ocsp_responder_argv(kOcspPort, "ocsp", {"-ndays", "1"}), kOcspPort,
            {azu::test::peers::gost_conf_env()});
  ASSERT_TRUE(ocsp.up());
  HeldCert user(pem("user256.crt"), DataFormat::BASE64), revoked(pem("revoked.crt"), DataFormat::BASE64);
  EXPECT_TRUE(Csp::verifyCertificateChain(user.c));
  EXPECT_FALSE(Csp::verifyCertificateChain(revoked.c));
  // A root that is not accepted.
  TempHome other;
  addToStore(L"CA", pem("ca.crt"));
  EXPECT_FALSE(Csp::verifyCertificateChain(user.c));
}

TEST(CspChain, VerifyCrlSearchesRootThenCa) {
  AZU_IN_PRIVATE_NET();
  TempHome home;
  TempDir logs;
  addToStore(L"ROOT", pem("ca.crt"));
  // The CA's name on another key in ROOT is passed over; the CA itself follows.
  addToStore(L"ROOT", pem("selfissued.crt"));
  Peer crls(azu::test::peers::crl_server_argv(kCrlPort, logs.file("crl.log")), kCrlPort);
  ASSERT_TRUE(crls.up());
  EXPECT_TRUE(Csp::verifyCRL(crlFile(pem("ca.crl"))));
  // inter's CRL: its issuer is in "CA" only, and inter's chain verifies (revocation by the CA's CRL).
  EXPECT_FALSE(Csp::verifyCRL(crlFile(pem("inter.crl"))));
  addToStore(L"CA", pem("inter.crt"));
  EXPECT_TRUE(Csp::verifyCRL(crlFile(pem("inter.crl"))));
  // Without the CA anywhere, no candidate's chain verifies.
  TempHome bare;
  addToStore(L"CA", pem("inter.crt"));
  EXPECT_FALSE(Csp::verifyCRL(crlFile(pem("inter.crl"))));
}

TEST(CspChain, VerifyCrlNeedsCrlSignAndCurrency) {
  TempHome home;
  const struct {
    const char* usage;
    int crlSeconds;
    bool want;
  } rows[] = {
      {"keyCertSign,cRLSign", 0, true},
      // A certificate that names itself as the CRL's issuer and whose key signed it, but may not sign CRLs.
      {"keyCertSign,digitalSignature", 0, false},
      // Next update already passed.
      {"keyCertSign,cRLSign", 1, false},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(std::string(row.usage) + (row.crlSeconds ? " (expired)" : ""));
    TempDir dir;
    makeSelfSignedCrlIssuer(dir, row.usage, row.crlSeconds);
    addToStore(L"ROOT", dir.file("issuer.crt"));
    if (row.crlSeconds) sleep(static_cast<unsigned>(row.crlSeconds) + 1);
    EXPECT_EQ(Csp::verifyCRL(crlFile(dir.file("issuer.crl"))), row.want);
  }
  KorvaneHandle<CRL> empty(new CRL());
  EXPECT_EQ(messages(failure([&] { Csp::verifyCRL(empty); })).front(), "verifyCRL Error verify CRL");
}

// ---- Time stamps ----

KorvaneHandle<ConnectionSettings> settingsFor(const std::string& address) {
  KorvaneHandle<ConnectionSettings> s(new ConnectionSettings());
  s->SetAddress(address);
  return s;
}

KorvaneHandle<TSPRequest> requestOf(const std::string& data) {
  KorvaneHandle<TSPRequest> r(new TSPRequest(kStreebog256));
  std::string copy = data;
  r->AddData(copy);
  return r;
}

std::string tsaUrl(int port) { return "http://127.0.0.1:" + std::to_string(port) + "/"; }

std::vector<std::string> shim(int port, const std::string& config, const std::vector<std::string>& extra = {}) {
  std::vector<std::string> argv = {azu::test::peers::tsa_shim(), "--port", std::to_string(port), "--config", config,
                                   "--section", "tsa"};
  argv.insert(argv.end(), extra.begin(), extra.end());
  return argv;
}

TEST(Tsp, MissingPiecesFailBeforeAnyNetwork) {
  TempHome home;
  int32_t code = -1;
  std::string d = failure([&] { TSP t(KorvaneHandle<TSPRequest>(), settingsFor(tsaUrl(kTsaPort))); }, &code);
  EXPECT_EQ(code, 1);
  EXPECT_EQ(messages(d).front(), "TSP TSP Request not specified");
  d = failure([&] { TSP t(requestOf("abc"), KorvaneHandle<ConnectionSettings>()); }, &code);
  EXPECT_EQ(code, 2);
  EXPECT_EQ(messages(d).front(), "TSP TSP Address not specified (empty connection settings)");
  d = failure([&] { TSP t(requestOf("abc"), settingsFor("")); }, &code);
  EXPECT_EQ(code, 3);
  EXPECT_EQ(messages(d).front(), "TSP TSP Address not specified");
}

TEST(Tsp, GrantedRefusedAndFailedExchanges) {
  AZU_IN_PRIVATE_NET();
  TempHome home;
  TempDir dir;
  const std::string config = azu::test::peers::write_private_tsa_config(dir.path());
  Peer tsa(shim(kTsaPort, config), kTsaPort, {azu::test::peers::gost_conf_env()});
  ASSERT_TRUE(tsa.up());
  Peer failing({azu::test::peers::tsa_shim(), "--port", std::to_string(kOtherPort), "--http-status", "500"}, kOtherPort);
  ASSERT_TRUE(failing.up());
  addToStore(L"ROOT", pem("ca.crt"));

  TSP stamp(requestOf("data to stamp"), settingsFor(tsaUrl(kTsaPort)));
  EXPECT_EQ(stamp.Status(), 0u);
  EXPECT_EQ(stamp.FailInfo(), 0u);
  EXPECT_TRUE(std::regex_match(stamp.Time(), std::regex(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{3}Z)"))) << stamp.Time();
  EXPECT_EQ(stamp.Accuracy(), 1500);
  EXPECT_EQ(stamp.PolicyID(), "1.2.3.4.1");
  EXPECT_EQ(stamp.DataHashAlgOID(), kStreebog256);
  EXPECT_FALSE(stamp.SerialNumber()->empty());
  EXPECT_TRUE(stamp.Ordering());
  EXPECT_TRUE(stamp.HasNonce());
  EXPECT_EQ(stamp.Verify(), 0u);
  HeldCert tsaCert(stamp.TSACertificate());
  EXPECT_EQ(*tsaCert->getSubjectFriendlyName(), "tsa");
  EXPECT_EQ(stamp.VerifyCertificate(tsaCert.c), 0u);
  HeldCert user(pem("user256.crt"), DataFormat::BASE64);
  EXPECT_NE(stamp.VerifyCertificate(user.c), 0u);
  // Export gives the token, which imports back to the same bytes.
  KorvaneHandle<std::string> token = stamp.Export();
  TSP again(token);
  EXPECT_EQ(*again.Export(), *token);
  EXPECT_EQ(again.Time(), stamp.Time());

  // A refusal is no failure here.
  Peer strict({azu::test::peers::tsa_shim(), "--port", "18320", "--config", config, "--section", "tsa_strict"}, 18320,
              {azu::test::peers::gost_conf_env()});
  ASSERT_TRUE(strict.up());
  TSP refused(requestOf("data to stamp"), settingsFor(tsaUrl(18320)));
  EXPECT_EQ(refused.Status(), 2u);
  EXPECT_EQ(refused.FailInfo(), 1u);

  // Failed exchanges: the code is the HTTP status, the text the kit's HRESULT.
  int32_t code = -1;
  std::string d = failure([&] { TSP t(requestOf("x"), settingsFor(tsaUrl(kOtherPort))); }, &code);
  EXPECT_EQ(code, 500);
  EXPECT_EQ(messages(d).front(), "TSP TSP::TSP() Error sending request. HRESULT: 0x801901F4");
  d = failure([&] { TSP t(requestOf("x"), settingsFor(tsaUrl(18399))); }, &code);
  EXPECT_EQ(code, 0);
  EXPECT_EQ(messages(d).front(), "TSP TSP::TSP() Error sending request. HRESULT: 0x80072EFD");
}

// A token made by openssl ts; the stamp then emptied as one that never received a token.
TEST(Tsp, EmptyStampReadsAsStatusZero) {
  TempHome home;
  TempDir dir;
  azu::test::write_file(dir.file("data"), "abc");
  auto r = azu::test::run_openssl({"ts", "-query", "-data", dir.file("data"), "-sha256", "-cert", "-out", dir.file("q")});
  ASSERT_TRUE(r.ok()) << r.output();
  r = azu::test::run_openssl({"ts", "-reply", "-config", azu::test::peers::write_private_tsa_config(dir.path()),
                              "-section", "tsa", "-queryfile",
                              dir.file("q"), "-token_out", "-out", dir.file("t")});
  ASSERT_TRUE(r.ok()) << r.output();
  TSP stamp(KorvaneHandle<std::string>(new std::string(azu::test::read_file(dir.file("t")))));
  EXPECT_EQ(stamp.DataHashAlgOID(), "2.16.840.1.101.3.4.2.1");
  EXPECT_EQ(*stamp.Export(), azu::test::read_file(dir.file("t")));
  stamp.stamp = ZudaveRoz::PKI::TSP::Client::CStamp();
  EXPECT_EQ(stamp.Status(), 0u);
  EXPECT_EQ(stamp.FailInfo(), 0u);
  EXPECT_EQ(stamp.StatusString(), L"");
  EXPECT_EQ(stamp.Verify(), 0xFFFFFFFFu);
  EXPECT_EQ(*stamp.Export(), "");
  // The field getters let the kit's exception pass.
  EXPECT_THROW(stamp.Time(), ZudaveRoz::PKI::HResultException);
}

// ---- OCSP ----

std::string ocspUrl(int port) { return "http://127.0.0.1:" + std::to_string(port) + "/ocsp"; }

TEST(Ocsp, AskingAResponder) {
  AZU_IN_PRIVATE_NET();
  TempHome home;
  addToStore(L"CA", pem("ca.crt"));  // for the issuer lookup of the request
  Peer other(azu::test::peers::ocsp_responder_argv(kOtherPort, "ocsp", {"-ndays", "1"}), kOtherPort,
             {azu::test::peers::gost_conf_env()});
  ASSERT_TRUE(other.up());
  HeldCert user(pem("user256.crt"), DataFormat::BASE64), revoked(pem("revoked.crt"), DataFormat::BASE64);
  HeldCert tsa(pem("tsa.crt"), DataFormat::BASE64);
  // The settings' address wins over the certificate's (whose responder is not running).
  OCSP good(user.c, settingsFor(ocspUrl(kOtherPort)));
  EXPECT_EQ(good.RespStatus(), 0u);
  EXPECT_EQ(good.RespNumber(), 1u);
  EXPECT_EQ(good.Status(0), 0u);
  EXPECT_EQ(good.RevReason(0), -1);
  EXPECT_EQ(*good.RevTime(0), "");
  EXPECT_FALSE(good.NextUpdate(0)->empty());
  EXPECT_EQ(good.Verify(KorvaneHandle<Certificate>()), 0u);
  HeldCert responder(good.OcspCert(KorvaneHandle<CertificateCollection>()));
  EXPECT_EQ(*responder->getSubjectFriendlyName(), "ocsp");
  EXPECT_EQ(good.RespIndexByCert(user.c, KorvaneHandle<Certificate>()), 0u);
  EXPECT_EQ(messages(failure([&] { good.RespIndexByCert(KorvaneHandle<Certificate>(), user.c); })).front(),
            "RespIndexByCert Certificate must be specified");

  OCSP bad(revoked.c, settingsFor(ocspUrl(kOtherPort)));
  EXPECT_EQ(bad.Status(0), 1u);
  EXPECT_EQ(bad.RevReason(0), 1);  // keyCompromise
  EXPECT_FALSE(bad.RevTime(0)->empty());

  // Without settings the certificate's own address is asked: nothing listens there.
  int32_t code = -1;
  std::string d = failure([&] { OCSP o(user.c, KorvaneHandle<ConnectionSettings>()); }, &code);
  EXPECT_EQ(messages(d).front(), "OCSP OCSP::OCSP() Error sending request. HRESULT: 0x80072EFD");
  EXPECT_EQ(code, 0);
  // Neither settings nor a URL in the certificate: the kit refuses the request without address.
  d = failure([&] { OCSP o(tsa.c, settingsFor("")); }, &code);
  EXPECT_EQ(messages(d).front(), "OCSP OCSP::OCSP() Error sending request. HRESULT: 0x80070057");
  {
    Peer own(azu::test::peers::ocsp_responder_argv(kOcspPort, "ocsp"), kOcspPort, {azu::test::peers::gost_conf_env()});
    ASSERT_TRUE(own.up());
    OCSP viaAia(user.c, KorvaneHandle<ConnectionSettings>());
    EXPECT_EQ(viaAia.Status(0), 0u);
    EXPECT_EQ(*viaAia.NextUpdate(0), "");  // the responder gave none
  }
}

// A response without the responder's certificate, imported as a bare BasicOCSPResponse: the responder
// comes from searchCerts or the given certificate.
TEST(Ocsp, ResponderFromSearchCertificates) {
  AZU_IN_PRIVATE_NET();
  TempHome home;
  TempDir dir;
  Peer responder(azu::test::peers::ocsp_responder_argv(kOcspPort, "ocsp", {"-resp_no_certs"}), kOcspPort,
                 {azu::test::peers::gost_conf_env()});
  ASSERT_TRUE(responder.up());
  auto r = azu::test::run_openssl({"ocsp", "-issuer", pem("ca.crt"), "-cert", pem("user256.crt"), "-url",
                                   ocspUrl(kOcspPort), "-noverify", "-respout", dir.file("resp.der")});
  ASSERT_TRUE(r.ok()) << r.output();
  // The BasicOCSPResponse inside: the OCTET STRING of responseBytes, at offset 26 (long-form lengths).
  r = azu::test::run_openssl({"asn1parse", "-inform", "DER", "-in", dir.file("resp.der"), "-strparse", "26", "-noout",
                              "-out", dir.file("basic.der")});
  ASSERT_TRUE(r.ok()) << r.output();
  OCSP bare(KorvaneHandle<std::string>(new std::string(azu::test::read_file(dir.file("basic.der")))));
  EXPECT_EQ(bare.RespStatus(), 0u);
  EXPECT_EQ(*bare.Export(), azu::test::read_file(dir.file("basic.der")));
  EXPECT_TRUE(bare.OcspCert(KorvaneHandle<CertificateCollection>()).isEmpty());
  EXPECT_NE(bare.Verify(KorvaneHandle<Certificate>()), 0u);
  KorvaneHandle<Certificate> ocspCert(new Certificate());
  ocspCert->read(new std::string(pem("ocsp.crt")), DataFormat::BASE64);
  KorvaneHandle<CertificateCollection> search(new CertificateCollection());
  search->push(ocspCert);
  bare.setSearchCerts(search);
  HeldCert found(bare.OcspCert(KorvaneHandle<CertificateCollection>()));
  EXPECT_EQ(*found->getSubjectFriendlyName(), "ocsp");
  // The delegated responder's issuer is looked up in the stores.
  addToStore(L"CA", pem("ca.crt"));
  EXPECT_EQ(bare.Verify(KorvaneHandle<Certificate>()), 0u);
  HeldCert given(pem("ocsp.crt"), DataFormat::BASE64);
  OCSP fresh(KorvaneHandle<std::string>(new std::string(azu::test::read_file(dir.file("basic.der")))));
  EXPECT_EQ(fresh.Verify(given.c), 0u);
  CertFreeCertificateContext(ocspCert->getCertContext());
}

}  // namespace
