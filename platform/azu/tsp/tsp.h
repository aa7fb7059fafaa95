// The kit's RFC 3161 time-stamp client: a request (what to stamp and how, where to send it) and a
// stamp (the TSA's answer: a token, or a refusal kept whole). Failures throw
// ZudaveRoz::PKI::HResultException.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "azu/crypto/hash.h"
#include "azu/tsp/pki_client.h"

namespace ZudaveRoz::PKI::TSP::Client {

class CStamp;

class CRequest {
 public:
  CRequest();
  CRequest(const CRequest& other);
  CRequest& operator=(const CRequest& other);
  ~CRequest();

  // The imprint's hash algorithm (OID text): GOST R 34.11-2012 256/512, GOST R 34.11-94, SHA-1,
  // SHA-256/384/512. Restarts the data hash.
  void put_DataHashAlg(const char* oid);
  std::string get_DataHashAlgOID() const;
  // Hashes data piece by piece with the algorithm; the value is taken at Send or get_DataHash.
  void AddData(const BYTE* pb, DWORD cb);
  // A ready hash instead of data.
  void put_DataHash(const BYTE* pb, DWORD cb);
  void get_DataHash(BYTE* pb, DWORD* pcb);
  void put_CertReq(bool v) { cert_req_ = v; }
  bool get_CertReq() const { return cert_req_; }
  void put_UseNonce(bool v) { use_nonce_ = v; }
  bool get_UseNonce() const { return use_nonce_; }
  void put_PolicyID(const char* oid) { policy_ = oid ? oid : ""; }
  std::string get_PolicyID() const { return policy_; }

  void put_TSAAddress(LPCWSTR v) { conn_.address = v ? v : L""; }
  void put_TSAAuthType(DWORD v) { conn_.auth_type = v; }
  void put_TSAUserName(LPCWSTR v) { conn_.user = v ? v : L""; }
  void put_TSAPassword(LPCWSTR v) { conn_.password = azu::pki::wide_secret(v); }
  void put_ProxyAddress(LPCWSTR v) { conn_.proxy_address = v ? v : L""; }
  void put_ProxyAuthType(DWORD v) { conn_.proxy_auth_type = v; }
  void put_ProxyUserName(LPCWSTR v) { conn_.proxy_user = v ? v : L""; }
  void put_ProxyPassword(LPCWSTR v) { conn_.proxy_password = azu::pki::wide_secret(v); }
  // Presented over https (through the TLS set-up of azu_tls, capi_tls.h); plain http goes without
  // it.
  void put_ClientCertificate(PCCERT_CONTEXT cert);

  // Sends the request and reads the answer. A refusal (status 2 and up) gives a stamp that holds the
  // whole response. A granted answer must carry a token whose imprint (algorithm and bytes) is the
  // request's and whose nonce echoes the request's: else CRYPT_E_HASH_VALUE / NTE_BAD_DATA. With
  // verify the token's signature is checked too (CStamp::Verify, its failure thrown).
  CStamp Send(bool verify);
  // The HTTP status of the last exchange (0 when none came).
  long get_HTTPStatus() const { return http_status_; }

  // The encoded TimeStampReq that Send would post now (with a fresh nonce).
  std::vector<uint8_t> Encode(std::vector<uint8_t>* nonce_out = nullptr);

 private:
  std::vector<uint8_t> hash_value();

  std::string hash_oid_;
  uint32_t hash_alg_ = 0;
  azu::crypto::Hash hash_;      // running hash of AddData
  std::vector<uint8_t> data_hash_;
  bool have_hash_ = false;      // data_hash_ holds the value
  bool cert_req_ = true;
  bool use_nonce_ = true;
  std::string policy_;
  azu::pki::Connection conn_;
  long http_status_ = 0;
};

class CStamp {
 public:
  CStamp() = default;

  // A token (ContentInfo with SignedData over TSTInfo), or a whole TimeStampResp. pRequest is not used.
  void Import(const BYTE* pb, DWORD cb, const CRequest* pRequest);
  // The token; a refused stamp gives the whole response. Two-call.
  void Export(BYTE* pb, DWORD* pcb) const;

  DWORD get_Status() const;        // PKIStatus 0..5
  DWORD get_FailInfo() const;      // named bit n as 1 << n
  std::wstring get_StatusString() const;
  std::string get_DataHashAlgOID() const;
  void get_DataHash(BYTE* pb, DWORD* pcb) const;
  std::string get_PolicyID() const;
  void get_SerialNumber(BYTE* pb, DWORD* pcb) const;  // big-endian INTEGER contents
  SYSTEMTIME get_Time() const;                         // UTC with milliseconds
  int64_t get_Accuracy() const;                        // milliseconds; 0 when absent
  bool get_Ordering() const;
  bool get_HasNonce() const;
  std::vector<uint8_t> get_Nonce() const;              // INTEGER contents; empty when absent
  std::wstring get_TsaName() const;
  void get_TsaNameBlob(BYTE* pb, DWORD* pcb) const;    // DER GeneralName
  // A memory store of the token's certificates; the caller closes it.
  HCERTSTORE get_Certificates() const;
  // The TSA's certificate: the token's signer identifier and its ESS signing-certificate(-v2)
  // binding, searched in the token's certificates, then in extra. Null when none; caller frees.
  PCCERT_CONTEXT get_TSACertificate(HCERTSTORE extra) const;
  // 0 when the token's signature verifies with cert (null: get_TSACertificate(null)) and the ESS
  // binding names that certificate; else the failure's HRESULT.
  HRESULT Verify(PCCERT_CONTEXT cert, const void* reserved) const;
  // 0 when cert has the critical timeStamping usage and the chain engine trusts it (no revocation).
  HRESULT VerifyCertificate(PCCERT_CONTEXT cert, HCERTSTORE extra, DWORD flags) const;

 private:
  friend class CRequest;
  void need_token() const;
  void need_response() const;
  void parse_token();
  void parse_response(const std::vector<uint8_t>& resp);
  azu::pki::CertificateSet token_certificates() const;

  bool has_response_ = false;
  std::vector<uint8_t> response_;  // the whole TimeStampResp when one was received
  DWORD status_ = 0;
  DWORD fail_info_ = 0;
  std::wstring status_string_;

  bool has_token_ = false;
  std::vector<uint8_t> token_;
  std::string hash_oid_;
  std::vector<uint8_t> hash_;
  std::string policy_;
  std::vector<uint8_t> serial_;
  SYSTEMTIME time_{};
  int64_t accuracy_ms_ = 0;
  bool ordering_ = false;
  std::vector<uint8_t> nonce_;
  bool has_nonce_ = false;
  std::wstring tsa_name_;
  std::vector<uint8_t> tsa_name_der_;
};

}  // namespace ZudaveRoz::PKI::TSP::Client
