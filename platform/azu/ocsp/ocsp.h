// The kit's RFC 6960 OCSP client: a request about certificates (with a nonce) and a response,
// received or imported (an OCSPResponse, or a bare BasicOCSPResponse as CAdES revocation values
// carry it). Failures throw ZudaveRoz::PKI::HResultException.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "azu/tsp/pki_client.h"

namespace ZudaveRoz::PKI::OCSP::Client {

class CResponse;

class CRequest {
 public:
  CRequest() = default;

  void put_OCSPAddress(LPCWSTR v) { conn_.address = v ? v : L""; }
  void put_OCSPAuthType(DWORD v) { conn_.auth_type = v; }
  void put_OCSPUserName(LPCWSTR v) { conn_.user = v ? v : L""; }
  void put_OCSPPassword(LPCWSTR v) { conn_.password = azu::pki::wide_secret(v); }
  void put_ProxyAddress(LPCWSTR v) { conn_.proxy_address = v ? v : L""; }
  void put_ProxyAuthType(DWORD v) { conn_.proxy_auth_type = v; }
  void put_ProxyUserName(LPCWSTR v) { conn_.proxy_user = v ? v : L""; }
  void put_ProxyPassword(LPCWSTR v) { conn_.proxy_password = azu::pki::wide_secret(v); }
  // Presented over https (through the TLS set-up of azu_tls, capi_tls.h); plain http goes without
  // it.
  void put_ClientCertificate(PCCERT_CONTEXT cert);
  // The time-out of the exchange in milliseconds (0: the transport's configured one); the chain
  // engine passes what is left of its budget.
  void put_TimeoutMs(DWORD ms) { conn_.timeout_ms = ms; }

  // Adds the certificate identifier of cert. A null issuer is looked up in "CA", "ROOT" and "MY":
  // subject equal to cert's issuer, key identifiers matching when both are present, cert's
  // signature verified with its key. hash_oid null: SHA-1. CRYPT_E_NOT_FOUND without an issuer.
  void put_SRCertIDFromCert(PCCERT_CONTEXT cert, PCCERT_CONTEXT issuer, DWORD flags, const char* hash_oid);

  // Whether the request carries a fresh nonce (the default). A response kept as evidence inside a
  // signature goes without one: whoever checks it later holds a request of their own, whose nonce it
  // could never match; its freshness is its production time against the signature's time stamp.
  void put_UseNonce(bool v) { use_nonce_ = v; }

  // Posts the request (with a fresh nonce unless turned off). A nonce that comes back different
  // throws NTE_BAD_DATA; a response without one is accepted. With verify, CResponse::Verify must
  // pass too.
  CResponse Send(bool verify);
  long get_HTTPStatus() const { return http_status_; }

  // The encoded OCSPRequest that Send would post now; nonce_out gets its nonce.
  std::vector<uint8_t> Encode(std::vector<uint8_t>* nonce_out = nullptr) const;

 private:
  std::vector<std::vector<uint8_t>> cert_ids_;  // DER CertIDs
  azu::pki::CertificateSet issuers_;            // the issuers of those certificates
  azu::pki::Connection conn_;
  long http_status_ = 0;
  bool use_nonce_ = true;
};

class CResponse {
 public:
  CResponse() = default;

  // An OCSPResponse, or a bare BasicOCSPResponse (counted as status 0). pRequest is not used.
  void Import(const BYTE* pb, DWORD cb, const CRequest* pRequest);
  // The form imported or received. Two-call.
  void Export(BYTE* pb, DWORD* pcb) const;

  DWORD get_Status() const;  // OCSPResponseStatus
  std::string get_SignatureAlgorithmOid() const;
  HCERTSTORE get_Certificates() const;  // a memory store; the caller closes it
  SYSTEMTIME get_ProducedAt() const;
  DWORD get_SRNumber() const;
  // The single response about cert (issuer may be null); CRYPT_E_NOT_FOUND when none.
  DWORD get_SRIndexByCert(PCCERT_CONTEXT cert, PCCERT_CONTEXT issuer) const;
  DWORD get_SRStatus(DWORD i) const;  // 0 good, 1 revoked, 2 unknown
  // Absent times answer false and leave the output as it was.
  bool get_SRRevTime(DWORD i, SYSTEMTIME* st) const;
  bool get_SRThisUpdate(DWORD i, SYSTEMTIME* st) const;
  bool get_SRNextUpdate(DWORD i, SYSTEMTIME* st) const;
  LONG get_SRRevReason(DWORD i) const;  // CRLReason, -1 when absent

  // The responder named by the ResponderID (byName, or byKey: SHA-1 of the key's BIT STRING), in the
  // response's certificates, then in extra. Null when none; the caller frees it.
  PCCERT_CONTEXT get_OCSPCertificate(HCERTSTORE extra) const;
  // 0 only when the signature verifies with responder (null: get_OCSPCertificate(null)) and the
  // responder may answer for every single response: their issuer itself, or a certificate issued
  // by that issuer with the OCSPSigning usage. The issuer is looked for among the request's issuers
  // (for a received response), the response's certificates and "CA", "ROOT", "MY". Else the
  // failure's HRESULT.
  HRESULT Verify(PCCERT_CONTEXT responder, const void* reserved) const;
  // Verify's authorisation of cert for this response, then the chain engine's trust in cert.
  HRESULT VerifyCertificate(PCCERT_CONTEXT cert, DWORD flags, HCERTSTORE extra) const;

 private:
  friend class CRequest;
  void need_basic() const;
  HRESULT authorised(PCCERT_CONTEXT responder) const;

  std::vector<uint8_t> der_;  // as imported or received
  bool bare_ = false;
  bool has_ = false;
  DWORD status_ = 0;
  std::vector<uint8_t> basic_;  // the BasicOCSPResponse, when there is one
  azu::pki::CertificateSet known_issuers_;  // from the request that received it
};

}  // namespace ZudaveRoz::PKI::OCSP::Client
