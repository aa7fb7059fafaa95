// One X.509 certificate over the provider's certificate context: loading, writing, the encoded
// form, duplication, comparison, hashing and the descriptive getters.
//
// Reference protocol: a Certificate takes one provider reference whenever it gets a context and
// never gives it back; its destructor only forgets the pointer. Code that takes the context out
// with getCertContext releases that reference itself (CertFreeCertificateContext) and no longer
// uses the object.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "azu/capi/capi.h"
#include "common/smartbuffer.h"
#include "utils/tools.h"

class CertificationRequest;

class Certificate {
 public:
  Certificate();
  explicit Certificate(PCCERT_CONTEXT context);
  // A self-signed certificate under construction from the request: issuer and subject are the
  // request's subject, the extensions its extensions; sign makes it a certificate.
  explicit Certificate(KorvaneHandle<CertificationRequest> request);
  ~Certificate();
  Certificate(const Certificate&) = delete;
  Certificate& operator=(const Certificate&) = delete;

  bool isEmpty() const;
  PCCERT_CONTEXT getCertContext() const;

  // read uses the header form for BASE64 ("-----BEGIN"/"-----END" lines required); import takes
  // Base64 with or without them.
  void read(KorvaneHandle<std::string> path, DataFormat::DATA_FORMAT format);
  void import(KorvaneHandle<std::string> data, DataFormat::DATA_FORMAT format);
  void write(KorvaneHandle<std::string> path, DataFormat::DATA_FORMAT format);
  KorvaneHandle<std::string> getCertEncoded(DataFormat::DATA_FORMAT format);
  // Base64 text of the encoded certificate in a malloc buffer the caller frees; *length gets
  // the text length without the terminator.
  char* CertBase64ToDer(unsigned int flags, unsigned int* length);

  KorvaneHandle<Certificate> duplicate();
  // 0 when the provider reports both certificates identical (issuer and serial), else 1; an
  // empty other certificate gives 1.
  int compare(KorvaneHandle<Certificate> other);
  bool equals(KorvaneHandle<Certificate> other);
  KorvaneHandle<std::string> getThumbprint();
  KorvaneHandle<std::string> hash();
  KorvaneHandle<std::string> hash(unsigned int algId);
  KorvaneHandle<std::string> hash(KorvaneHandle<std::string> algName);

  // Properties.
  int getVersion();
  KorvaneHandle<std::string> getSerialNumber();
  KorvaneHandle<std::string> getNotBefore();
  KorvaneHandle<std::string> getNotAfter();
  KorvaneHandle<std::string> getIssuerName();
  KorvaneHandle<std::string> getSubjectName();
  KorvaneHandle<std::string> getIssuerFriendlyName();
  KorvaneHandle<std::string> getSubjectFriendlyName();
  KorvaneHandle<std::string> getOrganizationName();
  KorvaneHandle<std::string> getPublicKeyAlgorithm();
  KorvaneHandle<std::string> getSignatureAlgorithm();
  KorvaneHandle<std::string> getSignatureDigestAlgorithm();
  static unsigned int OIDToAlgId(const char* oid);
  unsigned int getKeyUsage();
  std::vector<std::string> getKeyUsageString();
  // basicConstraints decides when present; otherwise keyCertSign.
  bool isCA();
  bool isSelfSigned();
  // Every URL location of the access method, in certificate order.
  std::vector<std::string> getOCSPUrls();
  std::vector<std::string> getCAIssuersUrls();
  std::vector<std::string> getEnhancedKeyUsage();
  KorvaneHandle<std::string> getSubjectKeyIdentifier();

  // Building from a request: validity (seconds since 1970, 0 now; a duration from now), the
  // serial number from hexadecimal text (its byte pairs read back in reverse order), and the
  // signature with the container's key (opened by name, or the given context and key spec).
  void setNotBefore(long time);
  void setNotAfter(long seconds);
  void setSerialNumber(KorvaneHandle<std::string> text);
  // The bytes of the hexadecimal text in text order; a 00 byte is appended when the last one is
  // 0x80 or more, so that the serial number stays positive. pbData from malloc.
  static CRYPTOAPI_BLOB stringToSerialNumber(std::string text);
  void sign();
  void sign(unsigned long provider, unsigned int keySpec);

 private:
  struct OutputRecord {
    uint32_t size;
    unsigned char* bytes;
  };

  void checkContext(const char* function) const;
  std::string nameToStr(const CERT_NAME_BLOB* blob, DWORD flags);
  std::vector<std::string> accessUrls(const char* method);

  PCCERT_CONTEXT m_context;
  CERT_INFO* m_toBeSigned;
  OutputRecord* m_output;
  FILETIME m_validFrom;
  FILETIME m_validTo;
  std::string m_serial;
  std::string m_containerName;
  std::string m_signatureAlgorithm;
  int32_t m_providerType;
};
