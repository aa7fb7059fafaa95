#include "pki/crl.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>
#include <algorithm>

#include "common/excep.h"
#include "pki/dn_text.h"
#include "pki/encoded.h"
#include "utils/file_writer.h"

static const char* const kUnitPath = "ios/include/wrapper/src/pki/crl";

namespace {

const DWORD kEncoding = X509_ASN_ENCODING | PKCS_7_ASN_ENCODING;
const char kClass[] = "CRL";

// Decimal text of a two's-complement integer given least significant byte first.
std::string decimalOf(const BYTE* le, DWORD n) {
  if (n == 0) return "0";
  std::vector<unsigned int> be(le, le + n);
  std::reverse(be.begin(), be.end());
  const bool negative = (be[0] & 0x80) != 0;
  if (negative) {
    // Magnitude: invert and add one.
    for (auto& b : be) b = (~b) & 0xFF;
    for (size_t i = be.size(); i-- > 0;) {
      if (++be[i] <= 0xFF) break;
      be[i] = 0;
    }
  }
  std::string digits;
  bool zero = false;
  while (!zero) {
    unsigned int rem = 0;
    zero = true;
    for (auto& b : be) {
      const unsigned int cur = rem * 256 + b;
      b = cur / 10;
      rem = cur % 10;
      if (b != 0) zero = false;
    }
    digits += static_cast<char>('0' + rem);
  }
  if (negative) digits += '-';
  return std::string(digits.rbegin(), digits.rend());
}

}  // namespace

#define CHECK_CONTEXT()                                              \
  do {                                                               \
    if (m_context == nullptr) KORVANE_THROW(kClass, "CRL is empty"); \
  } while (0)

CRL::CRL() : m_context(nullptr) { LOGGER_FN(); }

CRL::CRL(PCCRL_CONTEXT context) : m_context(nullptr) {
  LOGGER_FN();
  if (context != nullptr) m_context = CertDuplicateCRLContext(context);
}

CRL::~CRL() {
  if (m_context != nullptr) {
    CertFreeCRLContext(m_context);
    m_context = nullptr;
  }
}

void CRL::replaceContext(PCCRL_CONTEXT created) {
  if (m_context != nullptr) CertFreeCRLContext(m_context);
  m_context = created;
}

void CRL::read(KorvaneHandle<std::string> path, DataFormat::DATA_FORMAT format) {
  LOGGER_FN();
  try {
    std::vector<BYTE> content;
    std::string failure = encoded::readFile(*path, &content);
    if (!failure.empty()) KORVANE_THROW(kClass, "%s", failure.c_str());
    const DWORD cb = static_cast<DWORD>(content.size());
    PCCRL_CONTEXT created;
    if (format == DataFormat::BASE64) {
      // With or without header lines: the writer below leaves them out.
      std::vector<BYTE> decoded;
      failure = encoded::fromBase64(reinterpret_cast<const char*>(content.data()), cb, CRYPT_STRING_BASE64_ANY,
                                    &decoded);
      if (!failure.empty()) KORVANE_THROW(kClass, "%s", failure.c_str());
      created = CertCreateCRLContext(kEncoding, decoded.data(), static_cast<DWORD>(decoded.size()));
    } else {
      created = CertCreateCRLContext(kEncoding, content.data(), cb);
    }
    replaceContext(created);
    if (m_context == nullptr) KORVANE_THROW(kClass, "CertCreateCRLContext. Error: 0x%08x", CSP_GetLastError());
  } catch (KorvaneHandle<Exception>& e) {
    KORVANE_WRAP(kClass, e, "Error read CRL");
  }
}

void CRL::import(KorvaneHandle<std::string> data, DataFormat::DATA_FORMAT format) {
  LOGGER_FN();
  try {
    const DWORD cb = static_cast<DWORD>(data->size());
    PCCRL_CONTEXT created;
    if (format == DataFormat::BASE64) {
      std::vector<BYTE> decoded;
      const std::string failure = encoded::fromBase64(data->c_str(), cb, CRYPT_STRING_BASE64_ANY, &decoded);
      if (!failure.empty()) KORVANE_THROW(kClass, "%s", failure.c_str());
      created = CertCreateCRLContext(kEncoding, decoded.data(), static_cast<DWORD>(decoded.size()));
    } else {
      created = CertCreateCRLContext(kEncoding, reinterpret_cast<const BYTE*>(data->data()), cb);
    }
    replaceContext(created);
    if (m_context == nullptr) KORVANE_THROW(kClass, "CertCreateCRLContext. Error: 0x%08x", CSP_GetLastError());
  } catch (KorvaneHandle<Exception>& e) {
    KORVANE_WRAP(kClass, e, "Error read CRL");
  }
}

void CRL::write(KorvaneHandle<std::string> path, DataFormat::DATA_FORMAT format) {
  LOGGER_FN();
  CHECK_CONTEXT();
  FileWriter file;
  if (!file.open(*path)) KORVANE_THROW(kClass, "fopen. Error: 0x%08x", CSP_GetLastError());
  bool written;
  if (format == DataFormat::BASE64) {
    const std::string text = Tools().binaryToLPSTR(m_context->pbCrlEncoded, m_context->cbCrlEncoded);
    written = file.write(text.data(), text.size());
  } else {
    written = file.write(m_context->pbCrlEncoded, m_context->cbCrlEncoded);
  }
  if (!written || !file.commit()) KORVANE_THROW(kClass, "Error fwrite");
}

KorvaneHandle<CRL> CRL::duplicate() {
  LOGGER_FN();
  CHECK_CONTEXT();
  PCCRL_CONTEXT ref = CertDuplicateCRLContext(m_context);
  if (ref == nullptr) KORVANE_THROW(kClass, "CertDuplicateCRLContext. Error: 0x%08x", CSP_GetLastError());
  CRL* copy = new CRL();
  copy->m_context = ref;
  return copy;
}

bool CRL::compare(KorvaneHandle<CRL> other) {
  LOGGER_FN();
  CHECK_CONTEXT();
  if (other.get() == nullptr || other->m_context == nullptr) return false;
  const CRL_CONTEXT* a = m_context;
  const CRL_CONTEXT* b = other->m_context;
  return a->cbCrlEncoded == b->cbCrlEncoded &&
         std::memcmp(a->pbCrlEncoded, b->pbCrlEncoded, a->cbCrlEncoded) == 0;
}

bool CRL::equals(KorvaneHandle<CRL> other) {
  LOGGER_FN();
  CHECK_CONTEXT();
  KorvaneHandle<std::string> mine = getThumbprint();
  KorvaneHandle<std::string> theirs = other->getThumbprint();
  return *mine == *theirs;
}

KorvaneHandle<std::string> CRL::getThumbprint() {
  LOGGER_FN();
  CHECK_CONTEXT();
  return hash(CALG_SHA1);
}

KorvaneHandle<std::string> CRL::hash() {
  LOGGER_FN();
  CHECK_CONTEXT();
  return hash(CALG_SHA1);
}

KorvaneHandle<std::string> CRL::hash(unsigned int algId) {
  LOGGER_FN();
  if (m_context == nullptr || m_context->pbCrlEncoded == nullptr || m_context->cbCrlEncoded == 0)
    KORVANE_THROW(kClass, "CRL is empty");
  try {
    std::string value;
    const std::string failure = encoded::hash(m_context->pbCrlEncoded, m_context->cbCrlEncoded, algId, &value);
    if (!failure.empty()) KORVANE_THROW(kClass, "%s", failure.c_str());
    return new std::string(value);
  } catch (KorvaneHandle<Exception>& e) {
    KORVANE_WRAP(kClass, e, "Error get CRl hash");
  }
}

KorvaneHandle<std::string> CRL::hash(KorvaneHandle<std::string> algName) {
  LOGGER_FN();
  CHECK_CONTEXT();
  return hash(encoded::algIdOfName(*algName));
}

KorvaneHandle<std::string> CRL::getCRLEncoded(DataFormat::DATA_FORMAT format) {
  LOGGER_FN();
  CHECK_CONTEXT();
  if (format == DataFormat::DER)
    return new std::string(reinterpret_cast<const char*>(m_context->pbCrlEncoded), m_context->cbCrlEncoded);
  if (format == DataFormat::BASE64)
    return new std::string(Tools().binaryToLPSTR(m_context->pbCrlEncoded, m_context->cbCrlEncoded));
  return new std::string();
}

PCCRL_CONTEXT CRL::getCrlContext() const { return m_context; }

int CRL::getVersion() {
  LOGGER_FN();
  CHECK_CONTEXT();
  const DWORD v = m_context->pCrlInfo->dwVersion;
  if (v == CRL_V1) return 1;
  if (v == CRL_V2) return 2;
  KORVANE_THROW(kClass, "Unsupported CRL version");
}

std::string CRL::issuerText() {
  CERT_NAME_BLOB name = m_context->pCrlInfo->Issuer;
  const DWORD size = CertNameToStrA(m_context->dwCertEncodingType, &name, CERT_X500_NAME_STR, nullptr, 0);
  CSmartBuffer<char> owner;
  char* text = owner.newBuffer(size ? size : 1, true);
  CertNameToStrA(m_context->dwCertEncodingType, &name, CERT_X500_NAME_STR, text, size ? size : 1);
  return std::string(text);
}

KorvaneHandle<std::string> CRL::getIssuerName() {
  LOGGER_FN();
  CHECK_CONTEXT();
  try {
    return new std::string(Tools().convertLPTSTRtoUtf8(issuerText().c_str(), CP_UTF8));
  } catch (KorvaneHandle<Exception>& e) {
    KORVANE_WRAP(kClass, e, "Error getIssuerName");
  }
}

KorvaneHandle<std::string> CRL::getIssuerFriendlyName() {
  LOGGER_FN();
  CHECK_CONTEXT();
  std::string value;
  if (!dn_text::findAttribute(issuerText(), "CN", ", ", &value)) return new std::string();
  return new std::string(Tools().convertLPTSTRtoUtf8(value.c_str(), CP_UTF8));
}

KorvaneHandle<std::string> CRL::getSignatureAlgorithm() {
  LOGGER_FN();
  CHECK_CONTEXT();
  const char* oid = m_context->pCrlInfo->SignatureAlgorithm.pszObjId;
  return new std::string(oid ? oid : "");
}

KorvaneHandle<std::string> CRL::getThisUpdate() {
  LOGGER_FN();
  CHECK_CONTEXT();
  return Tools::FiletimeToStr(m_context->pCrlInfo->ThisUpdate);
}

KorvaneHandle<std::string> CRL::getNextUpdate() {
  LOGGER_FN();
  CHECK_CONTEXT();
  return Tools::FiletimeToStr(m_context->pCrlInfo->NextUpdate);
}

KorvaneHandle<std::string> CRL::getAuthorityKeyid() {
  LOGGER_FN();
  CHECK_CONTEXT();
  const CRL_INFO* info = m_context->pCrlInfo;
  if (info->cExtension == 0) return new std::string();
  PCERT_EXTENSION ext = CertFindExtension(szOID_AUTHORITY_KEY_IDENTIFIER2, info->cExtension, info->rgExtension);
  if (ext == nullptr) return new std::string();
  std::vector<BYTE> decoded;
  const std::string failure = encoded::decodeObject(X509_AUTHORITY_KEY_ID2, ext->Value.pbData, ext->Value.cbData,
                                                    CRYPT_DECODE_NOCOPY_FLAG, &decoded);
  if (!failure.empty()) KORVANE_THROW(kClass, "%s", failure.c_str());
  const unsigned char* buf = decoded.data();
  const CERT_AUTHORITY_KEY_ID2_INFO* aki = reinterpret_cast<const CERT_AUTHORITY_KEY_ID2_INFO*>(buf);
  return new std::string(reinterpret_cast<const char*>(aki->KeyId.pbData), aki->KeyId.cbData);
}

int CRL::getCrlNumber() {
  LOGGER_FN();
  CHECK_CONTEXT();
  const CRL_INFO* info = m_context->pCrlInfo;
  if (info->cExtension == 0) return 0;
  PCERT_EXTENSION ext = CertFindExtension(szOID_CRL_NUMBER, info->cExtension, info->rgExtension);
  if (ext == nullptr) return 0;
  DWORD size = 0;
  if (!CryptDecodeObjectEx(kEncoding, szOID_CRL_NUMBER, ext->Value.pbData, ext->Value.cbData,
                           CRYPT_DECODE_NOCOPY_FLAG, nullptr, nullptr, &size))
    KORVANE_THROW(kClass, "CryptDecodeObjectEx. Error: 0x%08x", CSP_GetLastError());
  CSmartBuffer<unsigned char> owner;
  unsigned char* buf = owner.newBuffer(size < sizeof(int) ? sizeof(int) : size, true);
  if (!CryptDecodeObjectEx(kEncoding, szOID_CRL_NUMBER, ext->Value.pbData, ext->Value.cbData,
                           CRYPT_DECODE_NOCOPY_FLAG, nullptr, buf, &size))
    KORVANE_THROW(kClass, "CryptDecodeObjectEx. Error: 0x%08x", CSP_GetLastError());
  int number;
  std::memcpy(&number, buf, sizeof number);
  return number;
}

KorvaneHandle<std::string> CRL::getCrlNumberText() {
  LOGGER_FN();
  CHECK_CONTEXT();
  const CRL_INFO* info = m_context->pCrlInfo;
  if (info->cExtension == 0) return new std::string("0");
  PCERT_EXTENSION ext = CertFindExtension(szOID_CRL_NUMBER, info->cExtension, info->rgExtension);
  if (ext == nullptr) return new std::string("0");
  std::vector<BYTE> decoded;
  const std::string failure =
      encoded::decodeObject(X509_MULTI_BYTE_INTEGER, ext->Value.pbData, ext->Value.cbData, 0, &decoded);
  if (!failure.empty()) KORVANE_THROW(kClass, "%s", failure.c_str());
  const unsigned char* buf = decoded.data();
  const CRYPT_INTEGER_BLOB* blob = reinterpret_cast<const CRYPT_INTEGER_BLOB*>(buf);
  return new std::string(decimalOf(blob->pbData, blob->cbData));
}
