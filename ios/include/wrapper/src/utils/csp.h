// The service class through which the system asks the provider kit about certificates: their
// contexts, chains and the trust in them, and the verification of CRLs. No state; every operation
// opens what it needs and gives it back before it returns.
#pragma once

#include "azu/capi/capi.h"
#include "common/smartbuffer.h"
#include "pki/cert.h"
#include "pki/certs.h"
#include "pki/crl.h"
#include "pki/pkcs12.h"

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

  // PKCS #12 (csp_pkcs12.cpp). The certificate's stored copy in "MY" (with its key when asked)
  // as a PFX under the password (empty handle: no password).
  static KorvaneHandle<PKCS12> certToPkcs12(KorvaneHandle<Certificate> certificate, bool exportKey,
                                            KorvaneHandle<std::string> password);
  // Imports the PFX (keys into new containers) and places each certificate: one with a key in
  // "MY", a CA that is not a root in "CA", a root nowhere, any other in "AddressBook". After a
  // failed import the provider's last error is still that of PFXImportCertStore.
  static void importPkcs12(KorvaneHandle<PKCS12> pfx, KorvaneHandle<std::string> password);
};
