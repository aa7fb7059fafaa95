// One signer of a signed message, independent of the message it came from: its signer info (the
// kit's flat record, owned), its certificate, the message content (shared with the SignedData) and
// its CAdES type.
#pragma once

#include <string>
#include <vector>

#include "azu/capi/capi_msg.h"
#include "cms/byte_store.h"
#include "cms/sign_params.h"
#include "common/smartbuffer.h"
#include "pki/cert.h"
#include "pki/certs.h"
#include "pki/ocsp.h"
#include "pki/tsp.h"

class Signer {
 public:
  Signer() = default;
  // Takes ownership of info (a malloc'ed flat record of size bytes).
  Signer(unsigned int index, CMSG_SIGNER_INFO* info, unsigned int size, enmCadesType type);
  ~Signer();
  Signer(const Signer&) = delete;
  Signer& operator=(const Signer&) = delete;

  void setCertificate(KorvaneHandle<Certificate> cert);
  KorvaneHandle<Certificate> getCertificate();
  void setContent(KorvaneHandle<ByteStore> data) { content = data; }
  void setIndex(unsigned int value) { index = value; }
  unsigned int getIndex() const { return index; }
  bool isCades() const { return cades; }
  enmCadesType getCadesType() const { return cadesType; }

  KorvaneHandle<std::string> getSigningTime();
  KorvaneHandle<std::string> getAttributeValue(const std::string& oid, bool fromSigned);
  KorvaneHandle<std::string> getAttributeValueForCadesC(const std::string& oid, bool fromSigned);
  KorvaneHandle<TSP> timestamp(enmStampType kind);
  bool verifyTimestamp(enmStampType kind);
  KorvaneHandle<OCSP> ocspResp();
  KorvaneHandle<CertificateCollection> certificateValues();
  std::vector<std::string> revocationValues();

  KorvaneHandle<std::string> getSignatureAlgorithm();
  KorvaneHandle<std::string> getDigestAlgorithm();
  KorvaneHandle<std::string> getIssuerName();
  KorvaneHandle<std::string> getSerialNumber();
  // The signature value (EncryptedHash).
  KorvaneHandle<std::string> getSignature();

 private:
  const CMSG_SIGNER_INFO& info(const char* function) const;
  const CRYPT_ATTRIBUTE* findAttribute(const std::string& oid, bool fromSigned) const;

  unsigned int index = 0;
  CMSG_SIGNER_INFO* signerInfo = nullptr;
  KorvaneHandle<Certificate> certificate;
  KorvaneHandle<ByteStore> content;
  bool cades = false;
  enmCadesType cadesType = CADES_TYPE_CMS;
};
