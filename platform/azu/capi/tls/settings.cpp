// The TLS set-up of the kit's requests: "ROOT" as trust beside libcurl's bundle, and a client
// certificate with its intermediates and key object. Linking this library hands it to the
// time-stamp and OCSP clients.
// OpenSSL first: the kit's headers name some of its identifiers as macros.
#include <openssl/evp.h>

#include "azu/capi/capi_tls.h"

#include <memory>

#include "azu/crypto/engine.h"
#include "azu/support/trace.h"
#include "azu/tsp/pki_client.h"

namespace azu::capi {

namespace {

using Der = std::vector<uint8_t>;

Der der_of(PCCERT_CONTEXT c) { return Der(c->pbCertEncoded, c->pbCertEncoded + c->cbCertEncoded); }

std::vector<Der> root_certificates() {
  pki::CertificateSet roots;
  pki::add_system_store(roots, L"ROOT");
  std::vector<Der> out;
  for (PCCERT_CONTEXT c : roots.items()) out.push_back(der_of(c));
  return out;
}

bool self_signed(PCCERT_CONTEXT c) {
  const CERT_INFO* i = c->pCertInfo;
  return i && CertCompareCertificateName(X509_ASN_ENCODING, const_cast<PCERT_NAME_BLOB>(&i->Issuer),
                                         const_cast<PCERT_NAME_BLOB>(&i->Subject));
}

// The certificates between the client certificate and its root, as the chain engine finds them
// (no revocation checks).
std::vector<Der> intermediates_of(PCCERT_CONTEXT client) {
  std::vector<Der> out;
  CERT_CHAIN_PARA para{};
  para.cbSize = sizeof para;
  PCCERT_CHAIN_CONTEXT chain = nullptr;
  if (!CertGetCertificateChain(HCCE_CURRENT_USER, client, nullptr, nullptr, &para, 0, nullptr, &chain)) return out;
  if (chain->cChain > 0) {
    const CERT_SIMPLE_CHAIN* simple = chain->rgpChain[0];
    for (DWORD i = 1; i < simple->cElement; ++i) {
      PCCERT_CONTEXT c = simple->rgpElement[i]->pCertContext;
      if (!self_signed(c)) out.push_back(der_of(c));
    }
  }
  CertFreeCertificateChain(chain);
  return out;
}

bool has_key_property(PCCERT_CONTEXT c) {
  DWORD n = 0;
  return CertGetCertificateContextProperty(c, CERT_KEY_PROV_INFO_PROP_ID, nullptr, &n) != FALSE;
}

// Why the client certificate's key cannot be served, traced once; the handshake then fails.
std::function<uint32_t()> refused(DWORD e) {
  SUPPORT_TRACE(SUPPORT_TRACE_ERROR, "No TLS client key for the certificate: 0x%08x", e);
  return [e] { return static_cast<uint32_t>(e); };
}

void set_client(http::Tls& tls, PCCERT_CONTEXT client) {
  tls.client_cert = der_of(client);
  tls.tls12_only = true;  // every key the object serves is a GOST key
  if (!has_key_property(client)) {
    tls.key_status = refused(AZU_CRYPT_E_NO_KEY_PROPERTY);
    return;
  }
  EVP_PKEY* key = nullptr;
  if (!AzuTlsClientKey(client, &key)) {
    tls.key_status = refused(CSP_GetLastError());
    return;
  }
  tls.client_chain = intermediates_of(client);
  tls.adopt_client_key(key);
  tls.key_status = [key] { return static_cast<uint32_t>(AzuTlsClientKeyStatus(key)); };
}

}  // namespace

http::Tls tls_settings(PCCERT_CONTEXT client) {
  // The GOST suites, keys and certificate signatures come from the engine.
  if (const uint32_t e = crypto::ensure_gost_engine()) {
    SUPPORT_TRACE(SUPPORT_TRACE_ERROR, "No GOST engine for TLS: 0x%08x", e);
  }
  http::Tls tls;
  tls.trust = root_certificates();
  if (client != nullptr) set_client(tls, client);
  return tls;
}

namespace {
const bool g_installed = (pki::set_tls_source(&tls_settings), true);
}  // namespace

}  // namespace azu::capi

extern "C" {
// Referenced by the link options of azu_tls, so that every program linking it gives the kit's
// clients their TLS set-up.
extern const int azu_tls_installed;
const int azu_tls_installed = 1;
}
