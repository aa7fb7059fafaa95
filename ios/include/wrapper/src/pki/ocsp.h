// One OCSP response over the kit's OCSP client: asked of a responder about a certificate, or
// loaded from its encoded form (as CAdES revocation values carry it), with the certificates among
// which its responder is searched.
#pragma once

#include <cstdint>
#include <string>

#include "azu/ocsp/ocsp.h"
#include "common/smartbuffer.h"
#include "pki/cert.h"
#include "pki/certs.h"
#include "utils/connection_settings.h"

class OCSP {
 public:
  // Asks the responder of the settings (else the certificate's first OCSP URL) about the
  // certificate; a failed exchange throws with the HTTP status as code.
  OCSP(KorvaneHandle<Certificate> certificate, KorvaneHandle<ConnectionSettings> settings);
  // Imports an OCSPResponse or a BasicOCSPResponse; the kit's exception passes when it cannot.
  explicit OCSP(KorvaneHandle<std::string> encoded);
  // Gives back the references of adopted search certificates.
  ~OCSP();
  OCSP(const OCSP&) = delete;
  OCSP& operator=(const OCSP&) = delete;

  // The encoded response; an empty string (logged) on failure.
  KorvaneHandle<std::string> Export();
  // The kit's verification with the responder certificate found by OcspCert (the given one first);
  // 0 when the response verifies, else the kit's value (logged as a warning).
  uint32_t Verify(KorvaneHandle<Certificate> certificate);
  // The responder certificate among certs, searchCerts and the response's own certificates; an
  // empty handle when none is found.
  KorvaneHandle<Certificate> OcspCert(KorvaneHandle<CertificateCollection> certs);
  uint32_t VerifyCertificate(KorvaneHandle<Certificate> certificate);

  uint32_t RespStatus();
  KorvaneHandle<std::string> SignatureAlgorithmOid();
  KorvaneHandle<CertificateCollection> Certificates();
  KorvaneHandle<std::string> ProducedAt();
  unsigned int RespNumber();
  unsigned int RespIndexByCert(KorvaneHandle<Certificate> certificate, KorvaneHandle<Certificate> issuer);
  uint32_t Status(unsigned int index);
  KorvaneHandle<std::string> RevTime(unsigned int index);
  int32_t RevReason(unsigned int index);
  KorvaneHandle<std::string> ThisUpdate(unsigned int index);
  KorvaneHandle<std::string> NextUpdate(unsigned int index);
  void setSearchCerts(KorvaneHandle<CertificateCollection> certs);
  // As setSearchCerts, for certificates whose context references nobody else holds: the OCSP
  // object gives them back when it is destroyed.
  void adoptSearchCerts(KorvaneHandle<CertificateCollection> certs);

 private:
  ZudaveRoz::PKI::OCSP::Client::CResponse response;
  KorvaneHandle<CertificateCollection> searchCerts;
  KorvaneHandle<CertificateCollection> adopted;
};
