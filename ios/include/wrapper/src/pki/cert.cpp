#include "pki/cert.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>

#include "common/excep.h"
#include "pki/dn_text.h"
#include "pki/encoded.h"
#include "utils/file_writer.h"

static const char* const kUnitPath = "ios/include/wrapper/src/pki/cert";

namespace {

const DWORD kEncoding = X509_ASN_ENCODING | PKCS_7_ASN_ENCODING;
const char kClass[] = "Certificate";

}  // namespace

Certificate::Certificate()
    : m_context(nullptr), m_toBeSigned(nullptr), m_output(nullptr), m_validFrom{}, m_validTo{},
      m_providerType(0) {
  LOGGER_FN();
}

Certificate::Certificate(PCCERT_CONTEXT context) : Certificate() {
  LOGGER_FN();
  if (context != nullptr) m_context = CertDuplicateCertificateContext(context);
}

Certificate::~Certificate() {
  LOGGER_FN();
  // The context reference is not given back here: whoever took the context out releases it.
  m_context = nullptr;
  if (m_toBeSigned != nullptr) {
    std::free(m_toBeSigned->SerialNumber.pbData);
    std::free(m_toBeSigned->Issuer.pbData);
    std::free(m_toBeSigned->Subject.pbData);
  }
  std::free(m_toBeSigned);
  if (m_output != nullptr) {
    std::free(m_output->bytes);
    std::free(m_output);
  }
}

bool Certificate::isEmpty() const {
  LOGGER_FN();
  return m_context == nullptr;
}

PCCERT_CONTEXT Certificate::getCertContext() const {
  if (m_context == nullptr) KORVANE_THROW(kClass, "Certificate context is empty");
  return m_context;
}

// Raises "Certificate is empty" under the caller's name.
#define CHECK_CONTEXT()                                                     \
  do {                                                                      \
    if (m_context == nullptr) KORVANE_THROW(kClass, "Certificate is empty"); \
  } while (0)

void Certificate::read(KorvaneHandle<std::string> path, DataFormat::DATA_FORMAT format) {
  LOGGER_FN();
  try {
    std::vector<BYTE> content;
    std::string failure = encoded::readFile(*path, &content);
    if (!failure.empty()) KORVANE_THROW(kClass, "%s", failure.c_str());
    const DWORD cb = static_cast<DWORD>(content.size());
    PCCERT_CONTEXT created;
    if (format == DataFormat::BASE64) {
      std::vector<BYTE> decoded;
      failure = encoded::fromBase64(reinterpret_cast<const char*>(content.data()), cb, CRYPT_STRING_BASE64HEADER,
                                    &decoded);
      if (!failure.empty()) KORVANE_THROW(kClass, "%s", failure.c_str());
      created = CertCreateCertificateContext(kEncoding, decoded.data(), static_cast<DWORD>(decoded.size()));
    } else {
      created = CertCreateCertificateContext(kEncoding, content.data(), cb);
    }
    m_context = created;
    if (m_context == nullptr)
      KORVANE_THROW(kClass, "CertCreateCertificateContext. Error: 0x%08x", CSP_GetLastError());
  } catch (KorvaneHandle<Exception>& e) {
    KORVANE_WRAP(kClass, e, "Error read certificate");
  }
}

void Certificate::import(KorvaneHandle<std::string> data, DataFormat::DATA_FORMAT format) {
  LOGGER_FN();
  try {
    const DWORD cb = static_cast<DWORD>(data->size());
    PCCERT_CONTEXT created;
    if (format == DataFormat::BASE64) {
      std::vector<BYTE> decoded;
      const std::string failure = encoded::fromBase64(data->c_str(), cb, CRYPT_STRING_BASE64_ANY, &decoded);
      if (!failure.empty()) KORVANE_THROW(kClass, "%s", failure.c_str());
      created = CertCreateCertificateContext(kEncoding, decoded.data(), static_cast<DWORD>(decoded.size()));
    } else {
      created = CertCreateCertificateContext(kEncoding, reinterpret_cast<const BYTE*>(data->data()), cb);
    }
    m_context = created;
    if (m_context == nullptr)
      KORVANE_THROW(kClass, "CertCreateCertificateContext. Error: 0x%08x", CSP_GetLastError());
  } catch (KorvaneHandle<Exception>& e) {
    KORVANE_WRAP(kClass, e, "Error read certificate");
  }
}

void Certificate::write(KorvaneHandle<std::string> path, DataFormat::DATA_FORMAT format) {
  LOGGER_FN();
  CHECK_CONTEXT();
  FileWriter file;
  if (!file.open(*path)) KORVANE_THROW(kClass, "fopen. Error: 0x%08x", CSP_GetLastError());
  bool written;
  if (format == DataFormat::BASE64) {
    unsigned int length = 0;
    char* text = CertBase64ToDer(CRYPT_STRING_BASE64HEADER, &length);
    written = file.write(text, length);
    std::free(text);
  } else {
    written = file.write(m_context->pbCertEncoded, m_context->cbCertEncoded);
  }
  if (!written || !file.commit()) KORVANE_THROW(kClass, "Error fwrite");
}

char* Certificate::CertBase64ToDer(unsigned int flags, unsigned int* length) {
  LOGGER_FN();
  CHECK_CONTEXT();
  DWORD size = 0;
  if (!CryptBinaryToStringA(m_context->pbCertEncoded, m_context->cbCertEncoded, flags, nullptr, &size))
    KORVANE_THROW(kClass, "CryptBinaryToString. Error: 0x%08x", CSP_GetLastError());
  char* text = static_cast<char*>(std::malloc(size ? size : 1));
  if (text == nullptr) KORVANE_THROW(kClass, "Memory allocation failed");
  if (!CryptBinaryToStringA(m_context->pbCertEncoded, m_context->cbCertEncoded, flags, text, &size)) {
    std::free(text);
    KORVANE_THROW(kClass, "CryptBinaryToString. Error: 0x%08x", CSP_GetLastError());
  }
  if (length != nullptr) *length = size;
  return text;
}

KorvaneHandle<std::string> Certificate::getCertEncoded(DataFormat::DATA_FORMAT format) {
  LOGGER_FN();
  CHECK_CONTEXT();
  if (format == DataFormat::DER)
    return new std::string(reinterpret_cast<const char*>(m_context->pbCertEncoded), m_context->cbCertEncoded);
  if (format == DataFormat::BASE64) {
    unsigned int length = 0;
    char* text = CertBase64ToDer(CRYPT_STRING_BASE64HEADER, &length);
    KorvaneHandle<std::string> out;
    try {
      out = new std::string(text, length);
    } catch (...) {
      std::free(text);
      throw;
    }
    std::free(text);
    return out;
  }
  return new std::string();
}

KorvaneHandle<Certificate> Certificate::duplicate() {
  LOGGER_FN();
  CHECK_CONTEXT();
  PCCERT_CONTEXT ref = CertDuplicateCertificateContext(m_context);
  if (ref == nullptr) KORVANE_THROW(kClass, "CertDuplicateCertificateContext. Error: 0x%08x", CSP_GetLastError());
  Certificate* copy = new Certificate();
  copy->m_context = ref;
  return copy;
}

int Certificate::compare(KorvaneHandle<Certificate> other) {
  LOGGER_FN();
  CHECK_CONTEXT();
  if (other.get() == nullptr || other->m_context == nullptr) return 1;
  return CertCompareCertificate(kEncoding, m_context->pCertInfo, other->m_context->pCertInfo) ? 0 : 1;
}

bool Certificate::equals(KorvaneHandle<Certificate> other) {
  LOGGER_FN();
  CHECK_CONTEXT();
  KorvaneHandle<std::string> mine = getThumbprint();
  KorvaneHandle<std::string> theirs = other->getThumbprint();
  return *mine == *theirs;
}

KorvaneHandle<std::string> Certificate::getThumbprint() {
  LOGGER_FN();
  CHECK_CONTEXT();
  return hash(CALG_SHA1);
}

KorvaneHandle<std::string> Certificate::hash() {
  LOGGER_FN();
  CHECK_CONTEXT();
  return hash(CALG_SHA1);
}

KorvaneHandle<std::string> Certificate::hash(unsigned int algId) {
  LOGGER_FN();
  try {
    if (m_context == nullptr || m_context->pbCertEncoded == nullptr || m_context->cbCertEncoded == 0)
      KORVANE_THROW(kClass, "Certificate is empty");
    std::string value;
    const std::string failure = encoded::hash(m_context->pbCertEncoded, m_context->cbCertEncoded, algId, &value);
    if (!failure.empty()) KORVANE_THROW(kClass, "%s", failure.c_str());
    return new std::string(value);
  } catch (KorvaneHandle<Exception>& e) {
    KORVANE_WRAP(kClass, e, "Error get Certificate hash");
  }
}

KorvaneHandle<std::string> Certificate::hash(KorvaneHandle<std::string> algName) {
  LOGGER_FN();
  return hash(encoded::algIdOfName(*algName));
}

// ---- Properties ----

int Certificate::getVersion() {
  LOGGER_FN();
  CHECK_CONTEXT();
  return static_cast<int>(m_context->pCertInfo->dwVersion) + 1;
}

KorvaneHandle<std::string> Certificate::getSerialNumber() {
  LOGGER_FN();
  CHECK_CONTEXT();
  return new std::string(Tools::serialNumberToString(&m_context->pCertInfo->SerialNumber));
}

KorvaneHandle<std::string> Certificate::getNotBefore() {
  LOGGER_FN();
  CHECK_CONTEXT();
  return Tools::FiletimeToStr(m_context->pCertInfo->NotBefore);
}

KorvaneHandle<std::string> Certificate::getNotAfter() {
  LOGGER_FN();
  CHECK_CONTEXT();
  return Tools::FiletimeToStr(m_context->pCertInfo->NotAfter);
}

std::string Certificate::nameToStr(const CERT_NAME_BLOB* blob, DWORD flags) {
  CERT_NAME_BLOB name = *blob;
  const DWORD size = CertNameToStrA(m_context->dwCertEncodingType, &name, flags, nullptr, 0);
  CSmartBuffer<char> owner;
  char* text = owner.newBuffer(size ? size : 1, true);
  CertNameToStrA(m_context->dwCertEncodingType, &name, flags, text, size);
  return Tools().convertLPTSTRtoUtf8(text, CP_UTF8);
}

KorvaneHandle<std::string> Certificate::getIssuerName() {
  LOGGER_FN();
  CHECK_CONTEXT();
  return new std::string(nameToStr(&m_context->pCertInfo->Issuer,
                                   CERT_X500_NAME_STR | CERT_NAME_STR_CRLF_FLAG | CERT_NAME_STR_NO_QUOTING_FLAG));
}

KorvaneHandle<std::string> Certificate::getSubjectName() {
  LOGGER_FN();
  CHECK_CONTEXT();
  return new std::string(nameToStr(&m_context->pCertInfo->Subject,
                                   CERT_X500_NAME_STR | CERT_NAME_STR_CRLF_FLAG | CERT_NAME_STR_NO_QUOTING_FLAG));
}

namespace {
std::string displayName(PCCERT_CONTEXT ctx, DWORD flags) {
  const DWORD size = CertGetNameStringA(ctx, CERT_NAME_SIMPLE_DISPLAY_TYPE, flags, nullptr, nullptr, 0);
  CSmartBuffer<char> owner;
  char* text = owner.newBuffer(size ? size : 1, true);
  CertGetNameStringA(ctx, CERT_NAME_SIMPLE_DISPLAY_TYPE, flags, nullptr, text, size ? size : 1);
  return Tools().convertLPTSTRtoUtf8(text, CP_UTF8);
}
}  // namespace

KorvaneHandle<std::string> Certificate::getIssuerFriendlyName() {
  LOGGER_FN();
  CHECK_CONTEXT();
  return new std::string(displayName(m_context, CERT_NAME_ISSUER_FLAG));
}

KorvaneHandle<std::string> Certificate::getSubjectFriendlyName() {
  LOGGER_FN();
  CHECK_CONTEXT();
  return new std::string(displayName(m_context, 0));
}

KorvaneHandle<std::string> Certificate::getOrganizationName() {
  LOGGER_FN();
  CHECK_CONTEXT();
  const std::string text = nameToStr(&m_context->pCertInfo->Subject, CERT_X500_NAME_STR | CERT_NAME_STR_CRLF_FLAG);
  std::string value;
  if (!dn_text::findAttribute(text, "O", "\r\n", &value)) return new std::string();
  return new std::string(value);
}

KorvaneHandle<std::string> Certificate::getPublicKeyAlgorithm() {
  LOGGER_FN();
  CHECK_CONTEXT();
  const char* oid = m_context->pCertInfo->SubjectPublicKeyInfo.Algorithm.pszObjId;
  return new std::string(oid ? oid : "");
}

KorvaneHandle<std::string> Certificate::getSignatureAlgorithm() {
  LOGGER_FN();
  CHECK_CONTEXT();
  const char* oid = m_context->pCertInfo->SignatureAlgorithm.pszObjId;
  return new std::string(oid ? oid : "");
}

KorvaneHandle<std::string> Certificate::getSignatureDigestAlgorithm() {
  LOGGER_FN();
  CHECK_CONTEXT();
  const unsigned int key = OIDToAlgId(m_context->pCertInfo->SubjectPublicKeyInfo.Algorithm.pszObjId);
  const char* digest = "1.3.14.3.2.26";
  switch (key) {
    case 0x2E23:
    case 0xAA24:
      digest = "1.2.643.2.2.9";
      break;
    case 0x2E49:
    case 0xAA46:
      digest = "1.2.643.7.1.1.2.2";
      break;
    case 0x2E3D:
    case 0xAA42:
      digest = "1.2.643.7.1.1.2.3";
      break;
    case 0x2400:
      switch (OIDToAlgId(m_context->pCertInfo->SignatureAlgorithm.pszObjId)) {
        case 0x800C: digest = "2.16.840.1.101.3.4.2.1"; break;
        case 0x800D: digest = "2.16.840.1.101.3.4.2.2"; break;
        case 0x800E: digest = "2.16.840.1.101.3.4.2.3"; break;
        default: break;
      }
      break;
    default:
      break;
  }
  return new std::string(digest);
}

unsigned int Certificate::OIDToAlgId(const char* oid) {
  LOGGER_FN();
  if (oid == nullptr) return 0;
  unsigned int alg = CertOIDToAlgId(oid);
  if (alg == 0xFFFFFFFFu) alg = 0;
  if (alg != 0) return alg;
  static const struct {
    const char* oid;
    unsigned int alg;
  } kList[] = {
      {"1.2.643.2.2.9", 0x801E},          {"1.2.643.2.2.21", 0x661E},
      {"1.2.643.2.2.19", 0x2E23},         {"1.2.643.2.2.3", 0x2E23},
      {"1.2.643.2.2.4", 0x2E23},          {"1.2.643.2.2.98", 0xAA24},
      {"1.2.643.7.1.1.1.1", 0x2E49},      {"1.2.643.7.1.1.1.2", 0x2E3D},
      {"2.16.840.1.101.3.4.2.1", 0x800C}, {"2.16.840.1.101.3.4.2.2", 0x800D},
      {"2.16.840.1.101.3.4.2.3", 0x800E},
  };
  for (const auto& e : kList) {
    if (std::strcmp(oid, e.oid) == 0) return e.alg;
  }
  return 0;
}

unsigned int Certificate::getKeyUsage() {
  LOGGER_FN();
  CHECK_CONTEXT();
  const CERT_INFO* info = m_context->pCertInfo;
  PCERT_EXTENSION ext = CertFindExtension(szOID_KEY_USAGE, info->cExtension, info->rgExtension);
  if (ext == nullptr) return 0;
  try {
    std::vector<BYTE> decoded;
    const std::string failure =
        encoded::decodeObject(X509_KEY_USAGE, ext->Value.pbData, ext->Value.cbData, 0, &decoded);
    if (!failure.empty()) KORVANE_THROW(kClass, "%s", failure.c_str());
    const unsigned char* buf = decoded.data();
    const CRYPT_BIT_BLOB* bits = reinterpret_cast<const CRYPT_BIT_BLOB*>(buf);
    if (bits->cbData == 0) return 0;
    unsigned int usage = bits->pbData[0];
    if (bits->cbData > 1 && (bits->pbData[1] & 0x80) != 0) usage |= 0x8000;
    return usage;
  } catch (KorvaneHandle<Exception>& e) {
    KORVANE_WRAP(kClass, e, "Error get Key Usage");
  }
}

std::vector<std::string> Certificate::getKeyUsageString() {
  LOGGER_FN();
  static const struct {
    unsigned int bit;
    const char* name;
  } kNames[] = {
      {0x80, "digitalSignature"}, {0x40, "nonRepudiation"}, {0x20, "keyEncipherment"},
      {0x10, "dataEncipherment"}, {0x08, "keyAgreement"},   {0x04, "keyCertSign"},
      {0x02, "cRLSign"},          {0x01, "encipherOnly"},   {0x8000, "decipherOnly"},
  };
  try {
    const unsigned int usage = getKeyUsage();
    std::vector<std::string> out;
    for (const auto& n : kNames) {
      if ((usage & n.bit) != 0) out.push_back(n.name);
    }
    return out;
  } catch (KorvaneHandle<Exception>& e) {
    KORVANE_WRAP(kClass, e, "Error get Key Usage");
  }
}

bool Certificate::isCA() {
  LOGGER_FN();
  CHECK_CONTEXT();
  const CERT_INFO* info = m_context->pCertInfo;
  PCERT_EXTENSION ext = CertFindExtension(szOID_BASIC_CONSTRAINTS2, info->cExtension, info->rgExtension);
  if (ext != nullptr) {
    std::vector<BYTE> decoded;
    const std::string failure =
        encoded::decodeObject(szOID_BASIC_CONSTRAINTS2, ext->Value.pbData, ext->Value.cbData, 0, &decoded);
    if (!failure.empty()) KORVANE_THROW(kClass, "%s", failure.c_str());
    const unsigned char* buf = decoded.data();
    return reinterpret_cast<const CERT_BASIC_CONSTRAINTS2_INFO*>(buf)->fCA != 0;
  }
  return (getKeyUsage() & CERT_KEY_CERT_SIGN_KEY_USAGE) != 0;
}

bool Certificate::isSelfSigned() {
  LOGGER_FN();
  KorvaneHandle<std::string> issuer = getIssuerName();
  KorvaneHandle<std::string> subject = getSubjectName();
  return *issuer == *subject;
}

std::vector<std::string> Certificate::accessUrls(const char* method) {
  const CERT_INFO* info = m_context->pCertInfo;
  std::vector<std::string> out;
  PCERT_EXTENSION ext = CertFindExtension(szOID_AUTHORITY_INFO_ACCESS, info->cExtension, info->rgExtension);
  if (ext == nullptr) return out;
  std::vector<BYTE> decoded;
  const std::string failure =
      encoded::decodeObject(szOID_AUTHORITY_INFO_ACCESS, ext->Value.pbData, ext->Value.cbData, 0, &decoded);
  if (!failure.empty()) KORVANE_THROW(kClass, "%s", failure.c_str());
  const unsigned char* buf = decoded.data();
  const CERT_AUTHORITY_INFO_ACCESS* aia = reinterpret_cast<const CERT_AUTHORITY_INFO_ACCESS*>(buf);
  for (DWORD i = 0; i < aia->cAccDescr; ++i) {
    const CERT_ACCESS_DESCRIPTION& d = aia->rgAccDescr[i];
    if (d.pszAccessMethod == nullptr || std::strcmp(d.pszAccessMethod, method) != 0) continue;
    if (d.AccessLocation.dwAltNameChoice != CERT_ALT_NAME_URL || d.AccessLocation.pwszURL == nullptr) continue;
    std::string url;
    for (const wchar_t* w = d.AccessLocation.pwszURL; *w != L'\0'; ++w)
      url += static_cast<char>(static_cast<unsigned int>(*w) & 0xFF);
    out.push_back(url);
  }
  return out;
}

std::vector<std::string> Certificate::getOCSPUrls() {
  LOGGER_FN();
  CHECK_CONTEXT();
  try {
    return accessUrls(szOID_PKIX_OCSP);
  } catch (KorvaneHandle<Exception>& e) {
    KORVANE_WRAP(kClass, e, "Error get OCSP urls");
  }
}

std::vector<std::string> Certificate::getCAIssuersUrls() {
  LOGGER_FN();
  CHECK_CONTEXT();
  try {
    return accessUrls(szOID_PKIX_CA_ISSUERS);
  } catch (KorvaneHandle<Exception>& e) {
    KORVANE_WRAP(kClass, e, "Error get OCSP urls");
  }
}

std::vector<std::string> Certificate::getEnhancedKeyUsage() {
  LOGGER_FN();
  CHECK_CONTEXT();
  try {
    DWORD size = 0;
    if (!CertGetEnhancedKeyUsage(m_context, 0, nullptr, &size))
      KORVANE_THROW(kClass, "CertGetEnhancedKeyUsage. Error: 0x%08x", CSP_GetLastError());
    CSmartBuffer<unsigned char> owner;
    unsigned char* buf = owner.newBuffer(size, true);
    if (!CertGetEnhancedKeyUsage(m_context, 0, reinterpret_cast<PCERT_ENHKEY_USAGE>(buf), &size))
      KORVANE_THROW(kClass, "CertGetEnhancedKeyUsage. Error: 0x%08x", CSP_GetLastError());
    const CERT_ENHKEY_USAGE* usage = reinterpret_cast<const CERT_ENHKEY_USAGE*>(buf);
    std::vector<std::string> out;
    for (DWORD i = 0; i < usage->cUsageIdentifier; ++i) out.push_back(usage->rgpszUsageIdentifier[i]);
    return out;
  } catch (KorvaneHandle<Exception>& e) {
    KORVANE_WRAP(kClass, e, "Error get Enhanced Key Usage");
  }
}

KorvaneHandle<std::string> Certificate::getSubjectKeyIdentifier() {
  LOGGER_FN();
  CHECK_CONTEXT();
  KorvaneHandle<std::string> out(new std::string());
  const CERT_INFO* info = m_context->pCertInfo;
  if (info->cExtension == 0) return out;
  PCERT_EXTENSION ext = CertFindExtension(szOID_SUBJECT_KEY_IDENTIFIER, info->cExtension, info->rgExtension);
  if (ext == nullptr) return out;
  DWORD size = 0;
  if (!CryptDecodeObjectEx(kEncoding, szOID_SUBJECT_KEY_IDENTIFIER, ext->Value.pbData, ext->Value.cbData,
                           CRYPT_DECODE_NOCOPY_FLAG, nullptr, nullptr, &size))
    KORVANE_THROW(kClass, "CryptDecodeObjectEx. Error: 0x%08x", CSP_GetLastError());
  void* buf = std::malloc(size ? size : 1);
  if (buf == nullptr) KORVANE_THROW(kClass, "Memory allocation failed");
  if (!CryptDecodeObjectEx(kEncoding, szOID_SUBJECT_KEY_IDENTIFIER, ext->Value.pbData, ext->Value.cbData,
                           CRYPT_DECODE_NOCOPY_FLAG, nullptr, buf, &size)) {
    std::free(buf);
    KORVANE_THROW(kClass, "CryptDecodeObjectEx. Error: 0x%08x", CSP_GetLastError());
  }
  const CRYPT_DATA_BLOB* blob = static_cast<const CRYPT_DATA_BLOB*>(buf);
  out->assign(reinterpret_cast<const char*>(blob->pbData), blob->cbData);
  std::free(buf);
  return out;
}
