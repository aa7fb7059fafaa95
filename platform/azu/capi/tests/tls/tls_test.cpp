// The kit's TLS set-up against local HTTPS peers on a private loopback (the time-stamp shim over
// TLS and `openssl s_server`), in a copy of the enrolled home: trust from "ROOT", the host name,
// the TLS 1.2 cap, client certificates whose keys stay in their containers (2001, 2012-256,
// 2012-512) and sign through the key object, a cancelled PIN window, and the time-stamp client
// over https with a client certificate.
#include <openssl/evp.h>
#include <openssl/x509.h>
// OpenSSL first: the kit's headers name some of its identifiers as macros.
#include "azu/capi/capi_tls.h"

#include <gtest/gtest.h>

#include <memory>

#include "azu/tsp/tsp.h"
#include "kit_certs.h"
#include "peers.h"
#include "signer_keys/signer_keys.h"
#include "test_support.h"
#include "ui/backend.h"

namespace {

using azu::capi::tls_settings;
using azu::http::perform;
using azu::http::Request;
using azu::http::Response;
using azu::test::enrolled_file;
using azu::test::pki_file;
using azu::test::TempDir;
using azu::test::peers::gost_conf_env;
using azu::test::peers::hr_of;
using azu::test::peers::Peer;
using azu::testdoubles::SignerKeys;

constexpr int kPort = 18443;

// The "MY" copy of an enrolled certificate (bound to its container), freed with the holder.
struct MyCert {
  explicit MyCert(const std::string& pem) {
    azu::test::peers::PemCert wanted(pem);
    HCERTSTORE my = CertOpenStore(CERT_STORE_PROV_SYSTEM, 0, 0, CERT_SYSTEM_STORE_CURRENT_USER, L"MY");
    if (my && wanted.ctx) {
      ctx = CertFindCertificateInStore(my, X509_ASN_ENCODING | PKCS_7_ASN_ENCODING, 0, CERT_FIND_EXISTING,
                                       wanted.ctx, nullptr);
    }
    CertCloseStore(my, 0);
  }
  ~MyCert() { CertFreeCertificateContext(ctx); }
  MyCert(const MyCert&) = delete;
  MyCert& operator=(const MyCert&) = delete;
  PCCERT_CONTEXT ctx = nullptr;
};

// PIN windows answered by a script for the scope: n times "11111111", then Cancel.
class Pins {
 public:
  explicit Pins(int n) : script_("RZUI_SCRIPT", path(n).c_str()) { ui::testing::resetBackend(); }
  ~Pins() { ui::testing::resetBackend(); }

 private:
  std::string path(int n) {
    std::string text;
    for (int i = 0; i < n; ++i) text += "pin ok \"11111111\"\n";
    azu::test::write_file(dir_.file("pins"), text);
    return dir_.file("pins");
  }
  TempDir dir_;
  azu::test::ScopedEnv backend_{"RZUI_BACKEND", "script"};
  azu::test::ScopedEnv script_;
};

// The home's "ROOT" emptied.
void empty_root() {
  HCERTSTORE root = CertOpenStore(CERT_STORE_PROV_SYSTEM, 0, 0, CERT_SYSTEM_STORE_CURRENT_USER, L"ROOT");
  ASSERT_NE(root, nullptr);
  PCCERT_CONTEXT c = nullptr;
  while ((c = CertEnumCertificatesInStore(root, nullptr)) != nullptr) ASSERT_TRUE(CertDeleteCertificateFromStore(c));
  CertCloseStore(root, 0);
}

struct Answer {
  uint32_t hr;
  std::string body;
};

Answer get(const std::string& url, azu::http::Tls tls) {
  Request r;
  r.url = url;
  r.post = false;
  r.timeout_ms = 20000;
  r.tls = std::move(tls);
  Response resp;
  const uint32_t hr = perform(r, resp);
  return {hr, std::string(resp.body.begin(), resp.body.end())};
}

std::string local(int port = kPort, const char* host = "127.0.0.1") {
  return std::string("https://") + host + ":" + std::to_string(port) + "/";
}

// The time-stamp shim over TLS with the GOST server certificate; with client_ca it requires a client
// certificate issued under it.
std::unique_ptr<Peer> tls_shim(const std::string& cert, bool client_ca, std::vector<std::string> extra = {}) {
  std::vector<std::string> argv = {azu::test::peers::tsa_shim(), "--port", std::to_string(kPort), "--max-requests",
                                   "10", "--tls", pki_file(cert + ".crt"), pki_file(cert + ".key")};
  if (client_ca) argv.insert(argv.end(), {"--client-ca", pki_file("ca.crt")});
  argv.insert(argv.end(), extra.begin(), extra.end());
  return std::make_unique<Peer>(argv, kPort, std::vector<std::string>{gost_conf_env()});
}

// openssl s_server -www, requiring a client certificate under the CA (it answers a page that names
// the protocol, the suite and the client certificate).
std::unique_ptr<Peer> s_server(const std::string& cert) {
  return std::make_unique<Peer>(
      std::vector<std::string>{"openssl", "s_server", "-quiet", "-accept", "127.0.0.1:" + std::to_string(kPort), "-cert",
                               pki_file(cert + ".crt"), "-key", pki_file(cert + ".key"), "-CAfile", pki_file("ca.crt"),
                               "-Verify", "1", "-www", "-naccept", "10"},
      kPort, std::vector<std::string>{gost_conf_env()});
}

bool has(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

TEST(Tls, TrustComesFromRootAndTheHostNameIsChecked) {
  AZU_IN_PRIVATE_NET();
  azu::test::EnrolledHome home;
  {
    auto peer = tls_shim("server", false);
    ASSERT_TRUE(peer->up());
    EXPECT_EQ(get(local(), tls_settings(nullptr)).hr, 0u);
    // libcurl's bundle alone does not know the test CA.
    EXPECT_EQ(get(local(), azu::http::Tls{}).hr, AZU_WININET_E_SECURE_FAILURE);
    // A trust certificate that is no certificate refuses the set-up.
    azu::http::Tls bad = tls_settings(nullptr);
    bad.trust.push_back({0x30, 0x00});
    EXPECT_EQ(get(local(), bad).hr, AZU_WININET_E_SECURE_FAILURE);
  }
  {
    // The TSA certificate names no host: a trusted chain for the wrong name.
    auto peer = tls_shim("tsa", false);
    ASSERT_TRUE(peer->up());
    EXPECT_EQ(get(local(), tls_settings(nullptr)).hr, AZU_WININET_E_SECURE_FAILURE);
  }
  auto peer = tls_shim("server", false);
  ASSERT_TRUE(peer->up());
  empty_root();
  EXPECT_EQ(get(local(), tls_settings(nullptr)).hr, AZU_WININET_E_SECURE_FAILURE);
}

TEST(Tls, ClientKeysSignInTheirContainers) {
  AZU_IN_PRIVATE_NET();
  azu::test::EnrolledHome home;
  Pins pins(12);
  SignerKeys signatures;
  struct Row {
    const char* server;
    const char* client;
    const char* suite;
  };
  const Row rows[] = {
      {"server", "e256", "Cipher is GOST2012-"},
      {"server", "e512", "Cipher is GOST2012-"},
      {"server", "e2001", "Cipher is GOST2012-"},
      {"server-rsa", "e256", "New, TLSv1.2, Cipher is ECDHE-RSA-"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(std::string(row.server) + " " + row.client);
    auto peer = s_server(row.server);
    ASSERT_TRUE(peer->up());
    MyCert client(enrolled_file(std::string(row.client) + ".crt"));
    ASSERT_NE(client.ctx, nullptr);
    const int before = signatures.calls();
    azu::http::Tls tls = tls_settings(client.ctx);
    EXPECT_TRUE(tls.tls12_only);
    const Answer a = get(local(), tls);
    EXPECT_EQ(a.hr, 0u) << a.body;
    EXPECT_TRUE(has(a.body, row.suite)) << a.body;
    EXPECT_TRUE(has(a.body, "Client certificate")) << a.body;
    // One signature per handshake, made by the container.
    EXPECT_EQ(signatures.calls() - before, 1);
  }
}

TEST(Tls, TheCapAndTheServersThatAskForNoCertificate) {
  AZU_IN_PRIVATE_NET();
  azu::test::EnrolledHome home;
  // Every PIN window would be cancelled.
  Pins pins(0);
  SignerKeys signatures;
  {
    // An RSA server offers TLS 1.3; the cap holds the handshake at 1.2.
    auto peer = std::make_unique<Peer>(
        std::vector<std::string>{"openssl", "s_server", "-quiet", "-accept", "127.0.0.1:" + std::to_string(kPort),
                                 "-cert", pki_file("server-rsa.crt"), "-key", pki_file("server-rsa.key"), "-www",
                                 "-naccept", "4"},
        kPort, std::vector<std::string>{gost_conf_env()});
    ASSERT_TRUE(peer->up());
    azu::http::Tls tls = tls_settings(nullptr);
    EXPECT_FALSE(tls.tls12_only);
    const Answer open = get(local(), tls);
    EXPECT_EQ(open.hr, 0u);
    EXPECT_TRUE(has(open.body, "New, TLSv1.3")) << open.body;
    tls.tls12_only = true;
    const Answer capped = get(local(), tls);
    EXPECT_EQ(capped.hr, 0u);
    EXPECT_TRUE(has(capped.body, "New, TLSv1.2")) << capped.body;
  }
  // A server that asks for no client certificate: no signature, no PIN window.
  auto peer = tls_shim("server", false);
  ASSERT_TRUE(peer->up());
  MyCert client(enrolled_file("e256.crt"));
  EXPECT_EQ(get(local(), tls_settings(client.ctx)).hr, 0u);
  EXPECT_EQ(signatures.calls(), 0);
}

TEST(Tls, RefusedClientKeys) {
  AZU_IN_PRIVATE_NET();
  azu::test::EnrolledHome home;
  Pins pins(0);
  auto peer = tls_shim("server", true);
  ASSERT_TRUE(peer->up());
  // No client certificate: the peer ends the handshake.
  EXPECT_EQ(get(local(), tls_settings(nullptr)).hr, AZU_WININET_E_SECURE_FAILURE);
  // The PIN window cancelled: the carrier's status, kept by the key object.
  MyCert client(enrolled_file("e256.crt"));
  azu::http::Tls tls = tls_settings(client.ctx);
  EXPECT_EQ(get(local(), tls).hr, 0x8010006Eu);
  EXPECT_EQ(AzuTlsClientKeyStatus(tls.client_key), 0x8010006Eu);
  // A certificate bound to no container has no key to offer.
  azu::test::peers::PemCert unbound(pki_file("user256.crt"));
  azu::http::Tls none = tls_settings(unbound.ctx);
  EXPECT_EQ(none.client_key, nullptr);
  EXPECT_EQ(get(local(), none).hr, AZU_CRYPT_E_NO_KEY_PROPERTY);
}

TEST(Tls, TheKeyObjectSignsOnlyWhenAskedForBytes) {
  azu::test::EnrolledHome home;
  Pins pins(2);
  SignerKeys signatures;
  MyCert client(enrolled_file("e256.crt"));
  ASSERT_NE(client.ctx, nullptr);
  EVP_PKEY* key = nullptr;
  ASSERT_TRUE(AzuTlsClientKey(client.ctx, &key));
  EXPECT_EQ(EVP_PKEY_get_id(key), NID_id_GostR3410_2012_256);
  EXPECT_EQ(AzuTlsClientKeyStatus(key), 0u);

  unsigned char digest[32];
  for (unsigned i = 0; i < sizeof digest; ++i) digest[i] = static_cast<unsigned char>(i * 13 + 1);
  EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new(key, nullptr);
  ASSERT_NE(ctx, nullptr);
  ASSERT_EQ(EVP_PKEY_sign_init(ctx), 1);
  size_t n = 0;
  ASSERT_EQ(EVP_PKEY_sign(ctx, nullptr, &n, digest, sizeof digest), 1);
  EXPECT_EQ(n, 64u);
  EXPECT_EQ(signatures.calls(), 0);
  std::vector<unsigned char> sig(n);
  ASSERT_EQ(EVP_PKEY_sign(ctx, sig.data(), &n, digest, sizeof digest), 1);
  EXPECT_EQ(signatures.calls(), 1);
  EVP_PKEY_CTX_free(ctx);

  // The signature verifies under the certificate's public key with the GOST engine's own methods.
  const unsigned char* p = client.ctx->pbCertEncoded;
  X509* x = d2i_X509(nullptr, &p, static_cast<long>(client.ctx->cbCertEncoded));
  EVP_PKEY* pub = X509_get_pubkey(x);
  EVP_PKEY_CTX* vctx = EVP_PKEY_CTX_new(pub, nullptr);
  ASSERT_EQ(EVP_PKEY_verify_init(vctx), 1);
  EXPECT_EQ(EVP_PKEY_verify(vctx, sig.data(), n, digest, sizeof digest), 1);
  EVP_PKEY_CTX_free(vctx);
  EVP_PKEY_free(pub);
  X509_free(x);
  // Freed with its certificate reference (the sanitizer sees a leak otherwise).
  EVP_PKEY_free(key);

  // Keys of other types are not served.
  azu::test::peers::PemCert rsa(pki_file("rsa.crt"));
  EVP_PKEY* none = nullptr;
  EXPECT_FALSE(AzuTlsClientKey(rsa.ctx, &none));
  EXPECT_EQ(CSP_GetLastError(), AZU_NTE_NOT_SUPPORTED);
  EXPECT_EQ(none, nullptr);
  EXPECT_EQ(AzuTlsClientKeyStatus(nullptr), AZU_NTE_BAD_KEY);
}

TEST(Tls, TimeStampOverHttpsWithAClientCertificate) {
  AZU_IN_PRIVATE_NET();
  azu::test::EnrolledHome home;
  Pins pins(2);
  TempDir dir;
  const std::string config = azu::test::peers::write_tsa_peer_config(dir.path());
  auto peer = tls_shim("server", true, {"--config", config, "--section", "tsa_config"});
  ASSERT_TRUE(peer->up());
  const std::string data = "data to be stamped over TLS";
  auto request = [&] {
    ZudaveRoz::PKI::TSP::Client::CRequest r;
    r.put_DataHashAlg("1.2.643.7.1.1.2.2");
    r.AddData(reinterpret_cast<const BYTE*>(data.data()), static_cast<DWORD>(data.size()));
    r.put_TSAAddress((L"https://127.0.0.1:" + std::to_wstring(kPort) + L"/").c_str());
    return r;
  };
  // Without a client certificate the peer ends the handshake.
  auto plain = request();
  EXPECT_EQ(hr_of([&] { plain.Send(true); }), AZU_WININET_E_SECURE_FAILURE);

  MyCert client(enrolled_file("e256.crt"));
  auto req = request();
  req.put_ClientCertificate(client.ctx);
  ZudaveRoz::PKI::TSP::Client::CStamp stamp = req.Send(true);
  EXPECT_EQ(req.get_HTTPStatus(), 200);
  DWORD cb = 0;
  stamp.Export(nullptr, &cb);
  std::string token(cb, '\0');
  stamp.Export(reinterpret_cast<BYTE*>(token.data()), &cb);
  azu::test::write_file(dir.file("t.tst"), token);
  azu::test::write_file(dir.file("data"), data);
  auto v = azu::test::run_openssl({"ts", "-verify", "-data", dir.file("data"), "-in", dir.file("t.tst"), "-token_in",
                                   "-CAfile", pki_file("ca.crt"), "-untrusted", pki_file("tsa.crt")});
  EXPECT_TRUE(has(v.output(), "Verification: OK")) << v.output();
}

}  // namespace
