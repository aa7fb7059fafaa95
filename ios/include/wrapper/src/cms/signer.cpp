#include "cms/signer.h"

#include <cstdlib>
#include <cstring>

#include "azu/cades/cades.h"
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

// The blobs of a CAdES value array, copied out; the array is freed.
std::vector<std::string> takeBlobs(PCADES_BLOB_ARRAY array) {
  std::vector<std::string> out;
  if (!array) return out;
  for (DWORD i = 0; i < array->cBlob; ++i)
    out.emplace_back(reinterpret_cast<const char*>(array->rgBlob[i].pbData), array->rgBlob[i].cbData);
  CadesFreeBlobArray(array);
  return out;
}

}  // namespace

KorvaneHandle<TSP> Signer::timestamp(enmStampType kind) {
  LOGGER_FN();
  checkStampKind(kind);
  KorvaneHandle<std::string> token = getAttributeValue(stampAttributeOid(kind), kind == STAMP_TYPE_CONTENT);
  if (token.isEmpty()) return KorvaneHandle<TSP>();
  return KorvaneHandle<TSP>(new TSP(token));
}

bool Signer::verifyTimestamp(enmStampType kind) {
  LOGGER_FN();
  KorvaneHandle<TSP> stamp = timestamp(kind);
  // A signer without that stamp has nothing to verify.
  if (stamp.isEmpty()) return false;
  KorvaneHandle<TSPRequest> request(new TSPRequest(stamp->DataHashAlgOID()));
  if (kind == STAMP_TYPE_CONTENT) {
    if (content.isEmpty() || content->empty()) return false;
    content->read([&](const unsigned char* p, size_t n, bool) {
      request->AddData(p, n);
      return true;
    });
  } else {
    request->AddData(getSignature());
    if (kind == STAMP_TYPE_CADES_C) {
      for (const char* oid : {szOID_aa_signatureTimeStampToken, szOID_aa_ets_certificateRefs, szOID_aa_ets_revocationRefs}) {
        KorvaneHandle<std::string> part = getAttributeValueForCadesC(oid, false);
        if (!part.isEmpty()) request->AddData(part);
      }
    }
  }
  if (*request->GetDataHash() != *stamp->DataHash()) return false;
  if (stamp->Verify() != 0) return false;
  KorvaneHandle<Certificate> tsa = stamp->TSACertificate();
  if (tsa->isEmpty()) return false;
  const bool trusted = stamp->VerifyCertificate(tsa) == 0;
  CertFreeCertificateContext(tsa->getCertContext());
  return trusted;
}

KorvaneHandle<CertificateCollection> Signer::certificateValues() {
  LOGGER_FN();
  PCADES_BLOB_ARRAY values = nullptr;
  if (!CadesMsgGetCertificateValuesEx(signerInfo, &values)) {
    Logger::GetLogger()->warn(__func__, "CadesMsgGetCertificateValuesEx. Error: 0x%08x", CSP_GetLastError());
    values = nullptr;
  }
  KorvaneHandle<CertificateCollection> out(new CertificateCollection);
  for (const std::string& der : takeBlobs(values)) {
    KorvaneHandle<Certificate> c(new Certificate());
    c->import(KorvaneHandle<std::string>(new std::string(der)), DataFormat::DER);
    out->push(c);
  }
  if (out->length() == 0) return KorvaneHandle<CertificateCollection>();
  return out;
}

KorvaneHandle<OCSP> Signer::ocspResp() {
  LOGGER_FN();
  PCADES_BLOB_ARRAY crls = nullptr;
  PCADES_BLOB_ARRAY ocsps = nullptr;
  if (!CadesMsgGetRevocationValuesEx(signerInfo, &crls, &ocsps)) {
    Logger::GetLogger()->warn(__func__, "CadesMsgGetRevocationValuesEx. Error: 0x%08x", CSP_GetLastError());
    return KorvaneHandle<OCSP>();
  }
  CadesFreeBlobArray(crls);
  std::vector<std::string> responses = takeBlobs(ocsps);
  if (responses.empty()) return KorvaneHandle<OCSP>();
  KorvaneHandle<OCSP> out(new OCSP(KorvaneHandle<std::string>(new std::string(responses.front()))));
  KorvaneHandle<CertificateCollection> values = certificateValues();
  // The values are made here for the response alone: it gives their references back.
  if (!values.isEmpty()) out->adoptSearchCerts(values);
  return out;
}

std::vector<std::string> Signer::revocationValues() {
  LOGGER_FN();
  PCADES_BLOB_ARRAY crls = nullptr;
  PCADES_BLOB_ARRAY ocsps = nullptr;
  if (!CadesMsgGetRevocationValuesEx(signerInfo, &crls, &ocsps)) {
    Logger::GetLogger()->warn(__func__, "CadesMsgGetRevocationValuesEx. Error: 0x%08x", CSP_GetLastError());
    return {};
  }
  std::vector<std::string> out = takeBlobs(crls);
  for (std::string& o : takeBlobs(ocsps)) out.push_back(std::move(o));
  return out;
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
