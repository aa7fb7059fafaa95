// A PKCS #10 certificate request whose key pair is made, or taken, in a key container of the
// provider kit; its extensions; and a throw-away key in a container deleted again at once.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "azu/capi/capi.h"
#include "common/smartbuffer.h"
#include "pki/cert.h"
#include "pki/exts.h"
#include "utils/tools.h"

class CertificationRequest {
 public:
  CertificationRequest();
  ~CertificationRequest();
  CertificationRequest(const CertificationRequest&) = delete;
  CertificationRequest& operator=(const CertificationRequest&) = delete;

  void setVersion(long version);
  void setExportableFlag(bool exportable);
  void setNewKeysetFlag(bool newKeyset);
  void setContainerName(KorvaneHandle<std::string> name);
  void setSerialNumber(KorvaneHandle<std::string> serial);
  // "gost2001", "gost2012-256" or "gost2012-512"; any other name changes nothing.
  void setPubKeyAlgorithm(KorvaneHandle<std::string> name);
  // X.500 text (dotted OIDs or attribute names); the RDN order is reversed in the encoding.
  void setSubject(KorvaneHandle<std::string> subject);
  // Encodes every extension; an unknown kind or a value that cannot be encoded fails and leaves
  // the request's extensions as they were.
  void setExtensions(KorvaneHandle<ExtensionCollection> extensions);

  unsigned long getVersion() const { return m_version; }
  bool getExportableFlag() const { return m_exportable != 0; }
  bool getNewKeysetFlag() const { return m_newKeyset != 0; }
  unsigned long getProvType() const { return m_provType; }
  KorvaneHandle<std::string> getContainerName() const;
  KorvaneHandle<std::string> getPubKeyAlgorithm() const;
  KorvaneHandle<std::string> getSerialNumber() const;
  PCERT_EXTENSIONS getExtensions() { return &m_extensions; }
  // A new encoding of the subject; the caller frees pbData (malloc).
  CERT_NAME_BLOB getSubject();

  void generateRequest();
  void write(KorvaneHandle<std::string> path, DataFormat::DATA_FORMAT format);
  KorvaneHandle<Certificate> toCertificate(unsigned long seconds, std::string serial);
  void generateLongTimeKeyAndRemove();
  // The provider context of the generated request (0 before), owned by the request.
  HCRYPTPROV provider() const { return m_prov; }

  void EncodeString(const std::string& text, CRYPTOAPI_BLOB* out);
  void EncodeSequence(CRYPT_SEQUENCE_OF_ANY* sequence, CRYPTOAPI_BLOB* out);
  void EncodeTimeForPrivKeyUsagePeriod(FILETIME& time, CRYPTOAPI_BLOB* out);

 private:
  // Encodes the structure into a blob whose bytes the request owns.
  void encodeOwned(LPCSTR structType, const void* info, CRYPTOAPI_BLOB* out);
  void encodeExtension(Extension& ext, CERT_EXTENSION& entry);
  void releaseKey();

  int32_t m_exportable;
  int32_t m_newKeyset;
  CSmartBuffer<unsigned char> m_subjectBuffer;
  CERT_NAME_INFO* m_subject;
  uint32_t m_version;
  uint32_t m_provType;
  CSmartBuffer<unsigned char> m_requestBuffer;
  CRYPTOAPI_BLOB m_encodedRequest;
  CSmartBuffer<unsigned char> m_valueBuffer;
  std::vector<CERT_EXTENSION> m_extensionArray;
  CERT_EXTENSIONS m_extensions;
  KorvaneHandle<ExtensionCollection> m_extensionCollection;
  std::string m_pubKeyAlgorithm;
  std::string m_containerName;
  std::string m_serialNumber;
  HCRYPTKEY m_key;
  HCRYPTPROV m_prov;
};
