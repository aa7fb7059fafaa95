// Time-stamp requests and tokens over the kit's time-stamp client: what is to be stamped and how,
// and one token, received from a TSA or loaded from its encoded form.
#pragma once

#include <cstdint>
#include <string>

#include "azu/tsp/tsp.h"
#include "common/smartbuffer.h"
#include "pki/cert.h"
#include "pki/certs.h"
#include "utils/connection_settings.h"

class TSPRequest {
 public:
  // The imprint's hash algorithm (OID text); the TSA is asked for its certificate.
  explicit TSPRequest(const std::string& hashAlgOid);
  // As above, with the whole file hashed.
  TSPRequest(const std::string& hashAlgOid, const std::string& fileName);
  ~TSPRequest() = default;
  TSPRequest(const TSPRequest&) = delete;
  TSPRequest& operator=(const TSPRequest&) = delete;

  // Hashed by the kit with the request's algorithm; may be called piece by piece.
  void AddData(KorvaneHandle<std::string> data);
  void AddData(std::string& data);
  void AddData(const unsigned char* data, size_t size);
  bool GetCertReq() const;
  void SetCertReq(bool value);
  bool GetNonce() const;
  void SetNonce(bool value);
  std::string GetPolicyId() const;
  void SetPolicyId(const std::string& oid);
  std::string GetHashAlgOid() const;
  void SetHashAlgOid(const std::string& oid);
  KorvaneHandle<std::string> GetDataHash();
  void SetDataHash(KorvaneHandle<std::string> hash);

  ZudaveRoz::PKI::TSP::Client::CRequest request;
};

class TSP {
 public:
  // Sends a copy of the request to the TSA of the settings. Codes: 1 no request, 2 no settings,
  // 3 no address, else the HTTP status of a failed exchange.
  TSP(KorvaneHandle<TSPRequest> request, KorvaneHandle<ConnectionSettings> settings);
  // Imports an encoded token; the kit's exception passes when it cannot be decoded.
  explicit TSP(KorvaneHandle<std::string> token);
  ~TSP() = default;
  TSP(const TSP&) = delete;
  TSP& operator=(const TSP&) = delete;

  // The encoded token; an empty string (logged) when the kit cannot give one.
  KorvaneHandle<std::string> Export();
  KorvaneHandle<CertificateCollection> Certificates();
  KorvaneHandle<Certificate> TSACertificate();
  // 0 when the token's signature is valid, else the kit's value; 0xFFFFFFFF when the kit throws.
  uint32_t Verify();
  uint32_t VerifyCertificate(KorvaneHandle<Certificate> certificate);

  // 0 when no token was received (nothing logged).
  unsigned int Status();
  unsigned int FailInfo();
  std::wstring StatusString();
  std::string DataHashAlgOID();
  KorvaneHandle<std::string> DataHash();
  std::string PolicyID();
  KorvaneHandle<std::string> SerialNumber();
  std::string Time();
  int64_t Accuracy();
  bool Ordering();
  bool HasNonce();
  std::wstring TsaName();
  KorvaneHandle<std::string> TsaNameBlob();

  ZudaveRoz::PKI::TSP::Client::CStamp stamp;
};
