#include "cms/signer.h"

#include <cstdlib>
#include <cstring>

#include "common/excep.h"
#include "utils/asn1_utils.h"
#include "utils/tools.h"

static const char* const kUnitPath = "ios/include/wrapper/src/cms/signer";

Signer::Signer(unsigned int idx, CMSG_SIGNER_INFO* info, unsigned int, enmCadesType type)
    : index(idx), signerInfo(info), cades(type != CADES_TYPE_CMS), cadesType(type) {}

Signer::~Signer() {
  std::free(signerInfo);
  // The certificate's reference is the Signer's own (made by setCertificate): given back by the
  // last holder.
  if (!certificate.isEmpty() && certificate.useCount() == 1 && !certificate->isEmpty())
    CertFreeCertificateContext(certificate->getCertContext());
}

void Signer::setCertificate(KorvaneHandle<Certificate> cert) {
  LOGGER_FN();
  if (cert.isEmpty()) KORVANE_THROW("Signer", "Certificate is empty");
  if (!certificate.isEmpty() && certificate.useCount() == 1 && !certificate->isEmpty())
    CertFreeCertificateContext(certificate->getCertContext());
  certificate = cert->duplicate();
}

KorvaneHandle<Certificate> Signer::getCertificate() {
  LOGGER_FN();
  if (certificate.isEmpty()) return KorvaneHandle<Certificate>(new Certificate());
  return certificate->duplicate();
}

const CMSG_SIGNER_INFO& Signer::info(const char* function) const {
  (void)function;
  if (!signerInfo) KORVANE_THROW("Signer", "SignerInfo is empty");
  return *signerInfo;
}

const CRYPT_ATTRIBUTE* Signer::findAttribute(const std::string& oid, bool fromSigned) const {
  if (!signerInfo) return nullptr;
  const CRYPT_ATTRIBUTES& attrs = fromSigned ? signerInfo->AuthAttrs : signerInfo->UnauthAttrs;
  for (DWORD i = 0; i < attrs.cAttr; ++i)
    if (attrs.rgAttr[i].pszObjId && oid == attrs.rgAttr[i].pszObjId && attrs.rgAttr[i].cValue > 0)
      return &attrs.rgAttr[i];
  return nullptr;
}

KorvaneHandle<std::string> Signer::getSigningTime() {
  LOGGER_FN();
  const CRYPT_ATTRIBUTE* a = findAttribute(szOID_RSA_signingTime, true);
  if (!a) return KorvaneHandle<std::string>(new std::string());
  FILETIME ft{};
  DWORD cb = sizeof ft;
  if (!CryptDecodeObject(X509_ASN_ENCODING | PKCS_7_ASN_ENCODING, szOID_RSA_signingTime, a->rgValue[0].pbData,
                         a->rgValue[0].cbData, 0, &ft, &cb))
    return KorvaneHandle<std::string>(new std::string());
  return Tools::FiletimeToStr(ft);
}

KorvaneHandle<std::string> Signer::getAttributeValue(const std::string& oid, bool fromSigned) {
  LOGGER_FN();
  const CRYPT_ATTRIBUTE* a = findAttribute(oid, fromSigned);
  if (!a) return KorvaneHandle<std::string>();
  return KorvaneHandle<std::string>(
      new std::string(reinterpret_cast<const char*>(a->rgValue[0].pbData), a->rgValue[0].cbData));
}

KorvaneHandle<std::string> Signer::getAttributeValueForCadesC(const std::string& oid, bool fromSigned) {
  LOGGER_FN();
  const CRYPT_ATTRIBUTE* a = findAttribute(oid, fromSigned);
  if (!a) return KorvaneHandle<std::string>();
  DWORD cb = 0;
  if (!CryptEncodeObjectEx(X509_ASN_ENCODING | PKCS_7_ASN_ENCODING, PKCS_ATTRIBUTE, a, 0, nullptr, nullptr, &cb))
    KORVANE_THROW("Signer", "CryptEncodeObjectEx. Error: 0x%08x", CSP_GetLastError());
  std::vector<unsigned char> der(cb, 0);
  if (!CryptEncodeObjectEx(X509_ASN_ENCODING | PKCS_7_ASN_ENCODING, PKCS_ATTRIBUTE, a, 0, nullptr, der.data(), &cb))
    KORVANE_THROW("Signer", "CryptEncodeObjectEx. Error: 0x%08x", CSP_GetLastError());
  der.resize(cb);
  const unsigned char* body = nullptr;
  unsigned long bodyLen = 0;
  AsnUtils::parseHeader(der.data(), der.size(), &body, &bodyLen, nullptr);
  return KorvaneHandle<std::string>(new std::string(reinterpret_cast<const char*>(body), bodyLen));
}

namespace {
void checkStampKind(enmStampType kind) {
  if (kind != STAMP_TYPE_CONTENT && kind != STAMP_TYPE_SIGNATURE && kind != STAMP_TYPE_CADES_C)
    KORVANE_THROW_CODE(static_cast<int32_t>(kind), "Signer", KorvaneHandle<Exception>(), "Unknown time stamp type");
}
}  // namespace

// Time stamps and CAdES values come with the time-stamp and CAdES issue.
KorvaneHandle<TSP> Signer::timestamp(enmStampType kind) {
  LOGGER_FN();
  checkStampKind(kind);
  KORVANE_THROW("Signer", "Not built yet: timestamp");
}

bool Signer::verifyTimestamp(enmStampType kind) {
  LOGGER_FN();
  checkStampKind(kind);
  KORVANE_THROW("Signer", "Not built yet: verifyTimestamp");
}

KorvaneHandle<OCSP> Signer::ocspResp() {
  LOGGER_FN();
  KORVANE_THROW("Signer", "Not built yet: ocspResp");
}

KorvaneHandle<CertificateCollection> Signer::certificateValues() {
  LOGGER_FN();
  KORVANE_THROW("Signer", "Not built yet: certificateValues");
}

std::vector<std::string> Signer::revocationValues() {
  LOGGER_FN();
  KORVANE_THROW("Signer", "Not built yet: revocationValues");
}

KorvaneHandle<std::string> Signer::getSignatureAlgorithm() {
  LOGGER_FN();
  const CMSG_SIGNER_INFO& s = info(__func__);
  ALG_ID pair[2] = {CertOIDToAlgId(s.HashAlgorithm.pszObjId), CertOIDToAlgId(s.HashEncryptionAlgorithm.pszObjId)};
  PCCRYPT_OID_INFO found = CryptFindOIDInfo(CRYPT_OID_INFO_SIGN_KEY, pair, CRYPT_SIGN_ALG_OID_GROUP_ID);
  return KorvaneHandle<std::string>(new std::string(found && found->pszOID ? found->pszOID : ""));
}

KorvaneHandle<std::string> Signer::getDigestAlgorithm() {
  LOGGER_FN();
  const CMSG_SIGNER_INFO& s = info(__func__);
  return KorvaneHandle<std::string>(new std::string(s.HashAlgorithm.pszObjId ? s.HashAlgorithm.pszObjId : ""));
}

KorvaneHandle<std::string> Signer::getIssuerName() {
  LOGGER_FN();
  const CMSG_SIGNER_INFO& s = info(__func__);
  CERT_NAME_BLOB issuer = s.Issuer;
  DWORD n = CertNameToStrA(X509_ASN_ENCODING | PKCS_7_ASN_ENCODING, &issuer, CERT_X500_NAME_STR, nullptr, 0);
  CSmartBuffer<char> buffers;
  char* text = buffers.newBuffer(n ? n : 1, true);
  CertNameToStrA(X509_ASN_ENCODING | PKCS_7_ASN_ENCODING, &issuer, CERT_X500_NAME_STR, text, n);
  Tools tools;
  return KorvaneHandle<std::string>(new std::string(tools.convertLPTSTRtoUtf8(text, 65001)));
}

KorvaneHandle<std::string> Signer::getSerialNumber() {
  LOGGER_FN();
  const CMSG_SIGNER_INFO& s = info(__func__);
  return KorvaneHandle<std::string>(new std::string(Tools::serialNumberToString(&s.SerialNumber)));
}

KorvaneHandle<std::string> Signer::getSignature() {
  LOGGER_FN();
  const CMSG_SIGNER_INFO& s = info(__func__);
  return KorvaneHandle<std::string>(
      new std::string(reinterpret_cast<const char*>(s.EncryptedHash.pbData), s.EncryptedHash.cbData));
}
