// What the kit's time-stamp and OCSP suites share: certificates read from PEM files as kit
// contexts, and the HRESULT a call fails with.
#pragma once

#include <openssl/pem.h>
#include <openssl/x509.h>
// OpenSSL first: the kit header defines structure-type names that OpenSSL uses as types.
#include "azu/tsp/pki_client.h"

#include <cstdint>
#include <cstdio>
#include <string>

namespace azu::test::peers {

// The first certificate of a PEM file as a kit context (the caller frees it); null on error.
inline PCCERT_CONTEXT load_pem_cert(const std::string& path) {
  FILE* f = fopen(path.c_str(), "r");
  if (!f) return nullptr;
  X509* x = PEM_read_X509(f, nullptr, nullptr, nullptr);
  fclose(f);
  PCCERT_CONTEXT c = x ? azu::pki::from_x509(x) : nullptr;
  X509_free(x);
  return c;
}

// A certificate from a PEM file, freed with the holder.
struct PemCert {
  explicit PemCert(const std::string& path) : ctx(load_pem_cert(path)) {}
  ~PemCert() { CertFreeCertificateContext(ctx); }
  PemCert(const PemCert&) = delete;
  PemCert& operator=(const PemCert&) = delete;
  PCCERT_CONTEXT ctx;
};

// The HRESULT fn fails with (0 when it returns).
template <class Fn>
uint32_t hr_of(Fn&& fn) {
  try {
    fn();
  } catch (const ZudaveRoz::PKI::HResultException& e) {
    return static_cast<uint32_t>(e.code());
  }
  return 0;
}

}  // namespace azu::test::peers
