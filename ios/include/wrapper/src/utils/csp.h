// The service class through which the system asks the provider kit about certificates: their
// contexts, chains and the trust in them, and the verification of CRLs. No state; every operation
// opens what it needs and gives it back before it returns.
#pragma once

#include "azu/capi/capi.h"
#include "common/smartbuffer.h"
#include "pki/cert.h"
#include "pki/certs.h"
#include "pki/crl.h"

class Csp {
 public:
  // A context reference of the caller's own (freed with CertFreeCertificateContext).
  static PCCERT_CONTEXT createCertificateContext(KorvaneHandle<Certificate> certificate);

  // The certificate's chain, end certificate first, as far as the engine builds it (revocation of
  // the end certificate from cached data only). A chain the engine cannot give yields the
  // certificate alone; the chain's status is not consulted.
  static KorvaneHandle<CertificateCollection> buildChain(KorvaneHandle<Certificate> certificate);
  // True when the base policy accepts the chain, revocation of every element checked with 15 s
  // for all retrievals together.
  static bool verifyCertificateChain(KorvaneHandle<Certificate> certificate);
  // True when the CRL is current and signed by a certificate of "ROOT" or then "CA" (named as its
  // issuer, allowed to sign CRLs) whose own chain verifies.
  static bool verifyCRL(KorvaneHandle<CRL> crl);
};
