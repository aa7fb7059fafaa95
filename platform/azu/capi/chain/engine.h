// Inner pieces of the chain engine: certificates with their parsed extensions, the candidate set,
// the retrieval budget and the revocation sources.
#pragma once

#include <openssl/x509.h>
#include <openssl/x509v3.h>
// OpenSSL first: the kit header defines structure-type names that OpenSSL uses as types.
#include "azu/capi/capi.h"

#include <chrono>
#include <memory>
#include <string>
#include <vector>

namespace azu::chain {

// A certificate held by reference, with its OpenSSL form for the extensions.
struct Cert {
  PCCERT_CONTEXT ctx = nullptr;
  X509* x = nullptr;
  bool in_root = false;

  explicit Cert(PCCERT_CONTEXT c);  // takes over the reference
  ~Cert();
  Cert(const Cert&) = delete;
  Cert& operator=(const Cert&) = delete;

  bool same(const Cert& o) const;
  bool self_signed() const;
  bool is_ca() const;                 // basicConstraints cA, keyCertSign when key usage is given
  bool may_sign_crls() const;         // cRLSign when key usage is given
  std::vector<std::string> urls(bool ocsp) const;  // AIA OCSP or CDP http(s) addresses
};
using CertPtr = std::shared_ptr<Cert>;

// issuer's key verifies subject's signature (the kit's CryptVerifyCertificateSignature).
bool signed_by(PCCERT_CONTEXT subject, PCCERT_CONTEXT issuer);
// Subject name of issuer equals the issuer name of subject, and the key identifiers agree when
// both are present.
bool names_issuer(const Cert& subject, const Cert& issuer);

// The time left for retrievals: one budget for all (accumulative) or the same time-out for each.
class Budget {
 public:
  Budget(uint32_t timeout_ms, bool accumulative);
  // The time-out for the next retrieval; 0 when the budget is spent.
  uint32_t next() const;

 private:
  uint32_t timeout_ms_;
  bool accumulative_;
  std::chrono::steady_clock::time_point deadline_;
};

enum class Revocation { Good, Revoked, Unknown };

struct RevocationResult {
  Revocation status = Revocation::Unknown;
  bool offline = false;  // a network source was there but gave no answer
};

// The revocation status of cert issued by issuer from the sources in order: CRLs of the stores
// and the URL cache, then (unless cache_only) OCSP through AIA and the CDP CRLs.
RevocationResult check_revocation(const Cert& cert, const Cert& issuer, bool cache_only, Budget& budget);

// A current CRL of issuer that covers cert: from the stores or the URL cache, else fetched from
// cert's distribution points (and cached). Null when none; the caller frees it.
PCCRL_CONTEXT current_crl(const Cert& cert, const Cert& issuer, Budget& budget);

// The URL cache file of a CRL address.
std::string crl_cache_path(const std::string& url);

// The failed-URL memory: a URL that failed is skipped for 60 s.
bool recently_failed(const std::string& url);
void note_failure(const std::string& url);

}  // namespace azu::chain
