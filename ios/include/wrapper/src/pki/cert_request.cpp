/*
 * Collects subject, extensions and key parameters through setters, then has the provider sign them
 * into an encoded request. generateRequest does the key work: it opens or creates the container,
 * signs, and keeps the encoded bytes together with the key and provider handles. write and
 * toCertificate call it when m_key is still 0, so values set after a generation reach the stored
 * request only through another generateRequest call. The extension entries and the subject
 * structure hold pointers into buffers owned by the object. Subject and key algorithm have to be
 * set before generation.
 */
#include "pki/cert_request.h"

#include <climits>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <random>

#include "common/excep.h"
#include "common/log.h"

static const char* const kUnitPath = "ios/include/wrapper/src/pki/cert_request";

namespace {

const char kClass[] = "CertificationRequest";
const DWORD kEncoding = X509_ASN_ENCODING | PKCS_7_ASN_ENCODING;
// With the no-plus flag a '+' in the subject stays part of the value instead of starting a second
// attribute in the same RDN.
const DWORD kSubjectStrType = CERT_X500_NAME_STR | CERT_NAME_STR_REVERSE_FLAG | CERT_NAME_STR_NO_PLUS_FLAG;
const char kExtensionsAttribute[] = "1.3.6.1.4.1.311.2.1.14";
// The Windows code ERROR_NO_UNICODE_TRANSLATION, which MultiByteToWideChar reports for invalid
// bytes under MB_ERR_INVALID_CHARS. toWide takes it as the sign that the text is not UTF-8.
const int kNoUnicodeTranslation = 1113;
// The order matters: the certificate policies extension lists the classes from the first entry up
// to the requested one.
const char* const kToolClasses[] = {"1.2.643.100.113.1", "1.2.643.100.113.2", "1.2.643.100.113.3",
                                    "1.2.643.100.113.4", "1.2.643.100.113.5", "1.2.643.100.113.6"};

// Ties a public algorithm name to the provider type that opens the container and to the OID of the
// signature algorithm, so that both always change together. The OID names the signature with its
// digest, not the bare public key algorithm.
struct KeyAlgorithm {
  const char* name;
  uint32_t provType;
  const char* signatureOid;
};
const KeyAlgorithm kKeyAlgorithms[] = {
    {"gost2001", PROV_GOST_2001_DH, "1.2.643.2.2.3"},
    {"gost2012-256", PROV_GOST_2012_256, "1.2.643.7.1.1.3.2"},
    {"gost2012-512", PROV_GOST_2012_512, "1.2.643.7.1.1.3.3"},
};

// The extensions the request knows, with the texts the entries point at.
const char kKeyUsage[] = "2.5.29.15";
const char kExtKeyUsage[] = "2.5.29.37";
const char kIdentificationKind[] = "1.2.643.100.114";
const char kSubjectSignTool[] = "1.2.643.100.111";
const char kIssuerSignTool[] = "1.2.643.100.112";
const char kCertificateTemplate[] = "1.3.6.1.4.1.311.21.7";
const char kSubjectAltName[] = "2.5.29.17";
const char kCertificatePolicies[] = "2.5.29.32";
const char kPrivateKeyUsagePeriod[] = "2.5.29.16";

// Text as wide characters: UTF-8, else (when the text is not UTF-8) the system code page.
std::wstring toWide(const std::string& text) {
  if (text.empty()) return std::wstring();
  uint32_t codePage = CP_UTF8;
  int count = MultiByteToWideChar(codePage, MB_ERR_INVALID_CHARS, text.c_str(), -1, nullptr, 0);
  // Only invalid UTF-8 leads to the second attempt; a failure for another reason keeps count at 0
  // and throws below.
  if (count == 0 && static_cast<int>(CSP_GetLastError()) == kNoUnicodeTranslation) {
    codePage = CP_ACP;
    count = MultiByteToWideChar(codePage, MB_ERR_INVALID_CHARS, text.c_str(), -1, nullptr, 0);
  }
  if (count == 0) KORVANE_THROW(kClass, "MultiByteToWideChar() failed, Error: 0x%08x", CSP_GetLastError());
  std::wstring wide(static_cast<size_t>(count), L'\0');
  if (MultiByteToWideChar(codePage, 0, text.c_str(), -1, wide.data(), count) == 0)
    KORVANE_THROW(kClass, "MultiByteToWideChar() failed, Error: 0x%08x", CSP_GetLastError());
  // The length -1 makes the count include the terminator: "abc" gives 4 characters, cut back to 3
  // here so that size() matches the text.
  wide.resize(std::wcslen(wide.c_str()));
  return wide;
}

// Keeps empty parts: "a;;b" split at ";" gives "a", "" and "b", and an empty text gives one empty
// part. The separator must not be empty, or the search would find the same position forever.
std::vector<std::string> split(const std::string& text, const std::string& separator) {
  std::vector<std::string> parts;
  size_t from = 0;
  for (size_t at; (at = text.find(separator, from)) != std::string::npos; from = at + separator.size())
    parts.push_back(text.substr(from, at - from));
  parts.push_back(text.substr(from));
  return parts;
}

// Eight random decimal digits from the provider's random generator.
void randomDigits(HCRYPTPROV prov, char out[9]) {
  size_t have = 0;
  while (have < 8) {
    BYTE b[16];
    if (!CryptGenRandom(prov, sizeof b, b)) KORVANE_THROW(kClass, "CryptGenRandom. Error: 0x%08x", CSP_GetLastError());
    // Bytes from 250 to 255 are dropped because 250 is the largest multiple of 10 in a byte;
    // taking them would favour the digits 0 to 5. A byte of 237 gives '7'. If 16 bytes yield fewer
    // than eight digits, the outer loop draws again.
    for (BYTE v : b)
      if (v < 250 && have < 8) out[have++] = static_cast<char>('0' + v % 10);
    std::memset(b, 0, sizeof b);
  }
  out[8] = '\0';
}

}  // namespace

// By default a new container with a non-exportable key is made. A zero m_key marks a request that
// has not been generated yet, which write and toCertificate test.
CertificationRequest::CertificationRequest()
    : m_exportable(0), m_newKeyset(1), m_subject(nullptr), m_version(2), m_provType(0), m_encodedRequest{0, nullptr},
      m_extensions{0, nullptr}, m_extensionCollection(new ExtensionCollection()), m_key(0), m_prov(0) {
  LOGGER_FN();
}

// Closes the handles only; the key container itself stays in the provider's store.
CertificationRequest::~CertificationRequest() {
  LOGGER_FN();
  releaseKey();
}

// The key handle belongs to the provider context, so it is destroyed first. Zeroing both makes a
// second call harmless and puts the request back into the not-generated state.
void CertificationRequest::releaseKey() {
  if (m_key != 0) CryptDestroyKey(m_key);
  if (m_prov != 0) CryptReleaseContext(m_prov, 0);
  m_key = 0;
  m_prov = 0;
}

void CertificationRequest::setVersion(long version) { m_version = static_cast<uint32_t>(version); }
void CertificationRequest::setExportableFlag(bool exportable) { m_exportable = exportable ? 1 : 0; }
void CertificationRequest::setNewKeysetFlag(bool newKeyset) { m_newKeyset = newKeyset ? 1 : 0; }
void CertificationRequest::setContainerName(KorvaneHandle<std::string> name) { m_containerName = *name; }
void CertificationRequest::setSerialNumber(KorvaneHandle<std::string> serial) { m_serialNumber = *serial; }

// Must run with a known name before a key is made, since m_provType starts at 0 and selects the
// provider. "gost2012-256", for example, sets PROV_GOST_2012_256 and the OID 1.2.643.7.1.1.3.2.
void CertificationRequest::setPubKeyAlgorithm(KorvaneHandle<std::string> name) {
  for (const KeyAlgorithm& a : kKeyAlgorithms) {
    if (*name != a.name) continue;
    m_provType = a.provType;
    m_pubKeyAlgorithm = a.signatureOid;
  }
}

KorvaneHandle<std::string> CertificationRequest::getContainerName() const {
  return KorvaneHandle<std::string>(new std::string(m_containerName));
}
KorvaneHandle<std::string> CertificationRequest::getPubKeyAlgorithm() const {
  return KorvaneHandle<std::string>(new std::string(m_pubKeyAlgorithm));
}
KorvaneHandle<std::string> CertificationRequest::getSerialNumber() const {
  return KorvaneHandle<std::string>(new std::string(m_serialNumber));
}

void CertificationRequest::setSubject(KorvaneHandle<std::string> subject) {
  LOGGER_FN();
  try {
    if (subject.isEmpty()) KORVANE_THROW(kClass, "Parameter 1 can not be NULL");
    std::string text = *subject;
    // One leading comma is dropped, so ",CN=A" is read as "CN=A".
    if (!text.empty() && text[0] == ',') text.erase(0, 1);
    const std::wstring wide = toWide(text);
    DWORD n = 0;
    if (!CertStrToNameW(kEncoding, wide.c_str(), kSubjectStrType, nullptr, nullptr, &n, nullptr))
      KORVANE_THROW(kClass, "CertStrToNameW. Error: 0x%08x", CSP_GetLastError());
    std::vector<BYTE> encoded(n);
    if (!CertStrToNameW(kEncoding, wide.c_str(), kSubjectStrType, nullptr, encoded.data(), &n, nullptr))
      KORVANE_THROW(kClass, "CertStrToNameW. Error: 0x%08x", CSP_GetLastError());
    // The encoded name is decoded again to get a CERT_NAME_INFO, which getSubject can encode
    // afresh for each caller. The decoded structure points at strings inside its own block, so
    // that block has to live as long as m_subject is used.
    DWORD size = 0;
    if (!CryptDecodeObjectEx(kEncoding, X509_NAME, encoded.data(), n, 0, nullptr, nullptr, &size))
      KORVANE_THROW(kClass, "CryptDecodeObjectEx. Error: 0x%08x", CSP_GetLastError());
    // The 8 spare bytes pay for rounding the address up to a multiple of 8, which moves it by at
    // most 7. An address ending in 3 moves by 5: (3 + 7) & ~7 is 8.
    unsigned char* block = m_subjectBuffer.newBuffer(size + 8, true);
    auto* aligned = reinterpret_cast<unsigned char*>((reinterpret_cast<uintptr_t>(block) + 7) & ~uintptr_t{7});
    if (!CryptDecodeObjectEx(kEncoding, X509_NAME, encoded.data(), n, 0, nullptr, aligned, &size))
      KORVANE_THROW(kClass, "CryptDecodeObjectEx. Error: 0x%08x", CSP_GetLastError());
    m_subject = reinterpret_cast<CERT_NAME_INFO*>(aligned);
  } catch (KorvaneHandle<Exception>& e) {
    KORVANE_WRAP(kClass, e, "Error set subject to X509_REQ_info");
  }
}

CERT_NAME_BLOB CertificationRequest::getSubject() {
  LOGGER_FN();
  CERT_NAME_BLOB out{0, nullptr};
  if (!CryptEncodeObject(kEncoding, X509_NAME, m_subject, nullptr, &out.cbData))
    KORVANE_THROW(kClass, "CryptEncodeObject. Error: 0x%08x", CSP_GetLastError());
  // At least one byte is requested, so that a null result can only mean that the allocation
  // failed.
  out.pbData = static_cast<BYTE*>(std::malloc(out.cbData ? out.cbData : 1));
  if (out.pbData == nullptr) KORVANE_THROW(kClass, "Memory allocation failed");
  if (!CryptEncodeObject(kEncoding, X509_NAME, m_subject, out.pbData, &out.cbData)) {
    std::free(out.pbData);
    KORVANE_THROW(kClass, "CryptEncodeObject. Error: 0x%08x", CSP_GetLastError());
  }
  return out;
}

// Asks the provider for the size first, then encodes into a block from m_valueBuffer. The second
// call may lower n, so the length is taken after it. out is written only on success.
void CertificationRequest::encodeOwned(LPCSTR structType, const void* info, CRYPTOAPI_BLOB* out) {
  DWORD n = 0;
  if (!CryptEncodeObject(kEncoding, structType, info, nullptr, &n))
    KORVANE_THROW(kClass, "CryptEncodeObject. Error: 0x%08x", CSP_GetLastError());
  BYTE* bytes = m_valueBuffer.newBuffer(n, true);
  if (!CryptEncodeObject(kEncoding, structType, info, bytes, &n))
    KORVANE_THROW(kClass, "CryptEncodeObject. Error: 0x%08x", CSP_GetLastError());
  out->cbData = n;
  out->pbData = bytes;
}

// Encodes the text as a DER UTF8String. For CERT_RDN_UTF8_STRING the provider expects wide
// characters and converts them itself, hence the detour through toWide.
void CertificationRequest::EncodeString(const std::string& text, CRYPTOAPI_BLOB* out) {
  LOGGER_FN();
  std::wstring wide = toWide(text);
  CERT_NAME_VALUE value{};
  value.dwValueType = CERT_RDN_UTF8_STRING;
  // The length is in bytes, not characters: with a 4-byte wchar_t, "abc" counts 12.
  value.Value.cbData = static_cast<DWORD>(wide.size() * sizeof(wchar_t));
  value.Value.pbData = reinterpret_cast<BYTE*>(wide.data());
  DWORD n = 0;
  if (!CryptEncodeObjectEx(kEncoding, X509_NAME_VALUE, &value, 0, nullptr, nullptr, &n))
    KORVANE_THROW(kClass, "CryptEncodeObjectEx. Error: 0x%08x", CSP_GetLastError());
  BYTE* bytes = m_valueBuffer.newBuffer(n, true);
  if (!CryptEncodeObjectEx(kEncoding, X509_NAME_VALUE, &value, 0, nullptr, bytes, &n))
    KORVANE_THROW(kClass, "CryptEncodeObjectEx. Error: 0x%08x", CSP_GetLastError());
  out->cbData = n;
  out->pbData = bytes;
}

// The elements must already be complete DER values; they are placed one after the other behind a
// SEQUENCE header.
void CertificationRequest::EncodeSequence(CRYPT_SEQUENCE_OF_ANY* sequence, CRYPTOAPI_BLOB* out) {
  LOGGER_FN();
  encodeOwned(X509_SEQUENCE_OF_ANY, sequence, out);
}

// Gives the time with a four-digit year, as a private key usage period requires. The provider's
// time encoding picks UTCTime for years up to 2049, so that form has to be widened. The time must
// not lie before 2000, because the century is fixed.
void CertificationRequest::EncodeTimeForPrivKeyUsagePeriod(FILETIME& time, CRYPTOAPI_BLOB* out) {
  LOGGER_FN();
  DWORD n = 0;
  if (!CryptEncodeObject(kEncoding, X509_CHOICE_OF_TIME, &time, nullptr, &n))
    KORVANE_THROW(kClass, "CryptEncodeObject. Error: 0x%08x", CSP_GetLastError());
  std::vector<BYTE> encoded(n);
  if (!CryptEncodeObject(kEncoding, X509_CHOICE_OF_TIME, &time, encoded.data(), &n))
    KORVANE_THROW(kClass, "CryptEncodeObject. Error: 0x%08x", CSP_GetLastError());
  // Tag and length take 2 bytes: a UTCTime such as "250101000000Z" has 13 characters and makes 15
  // bytes, a GeneralizedTime has 15 and makes 17.
  if (n < 17) {
    // A UTCTime becomes a GeneralizedTime body with the century 20.
    BYTE* bytes = m_valueBuffer.newBuffer(n + 2, true);
    // The UTCTime tag is carried over unchanged; encodeExtension replaces it with a context tag.
    // The length goes from 13 to 15, and "250101000000Z" becomes "20250101000000Z".
    bytes[0] = encoded[0];
    bytes[1] = static_cast<BYTE>(encoded[1] + 2);
    bytes[2] = '2';
    bytes[3] = '0';
    std::memcpy(bytes + 4, encoded.data() + 2, encoded[1]);
    out->cbData = n + 2;
    out->pbData = bytes;
  } else {
    BYTE* bytes = m_valueBuffer.newBuffer(n, true);
    std::memcpy(bytes, encoded.data(), n);
    out->cbData = n;
    out->pbData = bytes;
  }
}

// Chooses the encoding by OID and fills the entry's OID, critical flag and value. pszObjId is set
// to the file's constants rather than to the local oid, because the entry outlives this call.
// Errors are thrown, and setExtensions then discards the half-built list.
void CertificationRequest::encodeExtension(Extension& ext, CERT_EXTENSION& entry) {
  const std::string oid = *ext.getOID().getValue();
  entry.fCritical = ext.getCritical() ? TRUE : FALSE;
  if (oid == kKeyUsage) {
    entry.pszObjId = const_cast<LPSTR>(kKeyUsage);
    const unsigned int v = ext.getKeyUsage();
    // The low byte is the first octet of the bit string and the high byte the second. 0xC0 gives
    // the single byte C0; 0x80C0 gives C0 80 with a length of 2.
    BYTE bits[2] = {static_cast<BYTE>(v & 0xFF), static_cast<BYTE>((v >> 8) & 0xFF)};
    CRYPT_BIT_BLOB blob{v > 0xFF ? 2u : 1u, bits, 0};
    encodeOwned(X509_KEY_USAGE, &blob, &entry.Value);
  } else if (oid == kExtKeyUsage) {
    entry.pszObjId = const_cast<LPSTR>(kExtKeyUsage);
    std::vector<std::string> usages = ext.getVectExtKeyUsage();
    // These are pointers into the strings of usages, which therefore has to stay unchanged until
    // the encoding is done.
    std::vector<LPSTR> texts;
    for (std::string& u : usages) texts.push_back(u.data());
    CTL_USAGE usage{static_cast<DWORD>(texts.size()), texts.data()};
    encodeOwned(X509_ENHANCED_KEY_USAGE, &usage, &entry.Value);
  } else if (oid == kIdentificationKind) {
    entry.pszObjId = const_cast<LPSTR>(kIdentificationKind);
    const int64_t v = ext.getIntValue();
    // X509_INTEGER reads a 32-bit int, so a larger value would be cut silently by the cast below.
    if (v < INT32_MIN || v > INT32_MAX)
      KORVANE_THROW(kClass, "identificationKind %lld does not fit 32 bits", static_cast<long long>(v));
    int value = static_cast<int>(v);
    encodeOwned(X509_INTEGER, &value, &entry.Value);
  } else if (oid == kSubjectSignTool) {
    entry.pszObjId = const_cast<LPSTR>(kSubjectSignTool);
    EncodeString(ext.getStrValue(), &entry.Value);
  } else if (oid == kIssuerSignTool) {
    entry.pszObjId = const_cast<LPSTR>(kIssuerSignTool);
    // The separator is the two characters backslash and n, not a line feed. A text with one
    // separator gives two parts, and the resize below adds two empty ones.
    std::vector<std::string> parts = split(ext.getStrValue(), "\\n");
    if (parts.size() > 4) KORVANE_THROW(kClass, "issuerSignTool needs at most four parts");
    parts.resize(4);  // missing parts are empty texts
    CRYPT_DER_BLOB elements[4];
    // Each part becomes a DER string of its own first, since EncodeSequence joins finished values.
    for (size_t k = 0; k < 4; ++k) EncodeString(parts[k], &elements[k]);
    CRYPT_SEQUENCE_OF_ANY sequence{4, elements};
    EncodeSequence(&sequence, &entry.Value);
  } else if (oid == kCertificateTemplate) {
    entry.pszObjId = const_cast<LPSTR>(kCertificateTemplate);
    std::string templateOid = ext.getStrValue();
    CERT_TEMPLATE_EXT t{templateOid.data(), 0, FALSE, 0};
    encodeOwned(X509_CERTIFICATE_TEMPLATE, &t, &entry.Value);
  } else if (oid == kSubjectAltName) {
    entry.pszObjId = const_cast<LPSTR>(kSubjectAltName);
    std::vector<std::wstring> names;
    // The text is a list such as "dnsName=a;dnsName=b;". Empty pieces, like the one after the last
    // semicolon, are skipped; a different name before '=' throws.
    for (const std::string& part : split(ext.getStrValue(), ";")) {
      if (part.empty()) continue;
      const size_t eq = part.find('=');
      if (eq == std::string::npos || part.substr(0, eq) != "dnsName")
        KORVANE_THROW(kClass, "Unsupported subjectAltName entry %s", part.c_str());
      names.push_back(toWide(part.substr(eq + 1)));
    }
    // The entries are built after names is complete: growing the vector could move short strings
    // and leave pwszDNSName pointing at old storage.
    std::vector<CERT_ALT_NAME_ENTRY> entries(names.size());
    for (size_t k = 0; k < names.size(); ++k) {
      entries[k].dwAltNameChoice = CERT_ALT_NAME_DNS_NAME;
      entries[k].pwszDNSName = names[k].data();
    }
    CERT_ALT_NAME_INFO info{static_cast<DWORD>(entries.size()), entries.data()};
    encodeOwned(X509_ALTERNATE_NAME, &info, &entry.Value);
  } else if (oid == kCertificatePolicies) {
    entry.pszObjId = const_cast<LPSTR>(kCertificatePolicies);
    const std::string wanted = ext.getStrValue();
    std::vector<CERT_POLICY_INFO> policies;
    bool found = false;
    // Collects the classes cumulatively: asking for the third puts the first, second and third
    // into the extension. Without a match the loop runs to the end and the list is dropped by the
    // throw below.
    for (const char* toolClass : kToolClasses) {
      policies.push_back(CERT_POLICY_INFO{const_cast<LPSTR>(toolClass), 0, nullptr});
      if (wanted == toolClass) {
        found = true;
        break;
      }
    }
    if (!found)
      KORVANE_THROW(kClass, "Certificate policy encode error: wrong policy definition, tool class \"%s\" is not found",
                    wanted.c_str());
    CERT_POLICIES_INFO info{static_cast<DWORD>(policies.size()), policies.data()};
    encodeOwned(X509_CERT_POLICIES, &info, &entry.Value);
  } else if (oid == kPrivateKeyUsagePeriod) {
    entry.pszObjId = const_cast<LPSTR>(kPrivateKeyUsagePeriod);
    // The period starts now and lasts getIntValue() seconds; 31536000 gives 365 days. Both ends
    // come from the same clock reading, so the length is exact.
    const time_t now = std::time(nullptr);
    FILETIME from{}, to{};
    Tools::TimetToFileTime(now, &from);
    Tools::TimetToFileTime(now + static_cast<time_t>(ext.getIntValue()), &to);
    CRYPT_DER_BLOB times[2];
    EncodeTimeForPrivKeyUsagePeriod(from, &times[0]);
    EncodeTimeForPrivKeyUsagePeriod(to, &times[1]);
    // The two times are told apart by the implicit context tags [0] for the start and [1] for the
    // end, which replace the time tag while length and body stay. With 17 bytes each the sequence
    // body is 34 bytes long.
    times[0].pbData[0] = 0x80;
    times[1].pbData[0] = 0x81;
    CRYPT_SEQUENCE_OF_ANY sequence{2, times};
    EncodeSequence(&sequence, &entry.Value);
  } else {
    KORVANE_THROW(kClass, "Unsupported extension %s", oid.c_str());
  }
}

void CertificationRequest::setExtensions(KorvaneHandle<ExtensionCollection> extensions) {
  LOGGER_FN();
  // The entries are committed only when every one of them is encoded.
  std::vector<CERT_EXTENSION> entries(static_cast<size_t>(extensions->length()));
  for (size_t i = 0; i < entries.size(); ++i) {
    entries[i] = CERT_EXTENSION{};
    encodeExtension(*extensions->items(static_cast<int>(i)), entries[i]);
  }
  m_extensionCollection = extensions;
  // After the swap the old entries are freed on return, so an rgExtension pointer taken earlier
  // through getExtensions no longer holds. An empty collection clears the list, and
  // generateRequest then leaves out the attribute.
  m_extensionArray.swap(entries);
  m_extensions.cExtension = static_cast<DWORD>(m_extensionArray.size());
  m_extensions.rgExtension = m_extensionArray.empty() ? nullptr : m_extensionArray.data();
}

// Works on local handles and stores them in the members only after signing has succeeded, so a
// failed call leaves m_key and m_prov as they were. With the new-keyset flag set, the container
// must not exist yet: a second call under the same name fails unless the flag is turned off first.
void CertificationRequest::generateRequest() {
  LOGGER_FN();
  HCRYPTPROV prov = 0;
  HCRYPTKEY key = 0;
  CERT_NAME_BLOB subject{0, nullptr};
  // What this call acquired goes back when it fails; the container stays.
  auto release = [&] {
    if (key != 0) CryptDestroyKey(key);
    if (prov != 0) CryptReleaseContext(prov, 0);
    std::free(subject.pbData);
    key = 0;
    prov = 0;
    subject.pbData = nullptr;
  };
  try {
    CRYPTOAPI_BLOB extensionsValue{0, nullptr};
    std::vector<BYTE> extensionsBytes;
    // The attribute keeps the address of extensionsValue, so filling that blob below is enough.
    // Both it and extensionsBytes have to live until the request is signed.
    CRYPT_ATTRIBUTE attribute{const_cast<LPSTR>(kExtensionsAttribute), 1, &extensionsValue};
    CERT_REQUEST_INFO info{};
    if (m_extensions.cExtension > 0) {
      DWORD n = 0;
      if (!CryptEncodeObject(kEncoding, X509_EXTENSIONS, &m_extensions, nullptr, &n))
        KORVANE_THROW(kClass, "CryptEncodeObject. Error: 0x%08x", CSP_GetLastError());
      extensionsBytes.resize(n);
      if (!CryptEncodeObject(kEncoding, X509_EXTENSIONS, &m_extensions, extensionsBytes.data(), &n))
        KORVANE_THROW(kClass, "CryptEncodeObject. Error: 0x%08x", CSP_GetLastError());
      extensionsValue = {n, extensionsBytes.data()};
      info.cAttribute = 1;
      info.rgAttribute = &attribute;
    }
    info.dwVersion = m_version;
    // Stored in the outer variable so that release can free it; info.Subject merely shares the
    // pointer.
    subject = getSubject();
    info.Subject = subject;
    if (!CryptAcquireContextA(&prov, m_containerName.c_str(), nullptr, m_provType, m_newKeyset ? CRYPT_NEWKEYSET : 0)) {
      // Makes sure that release does not close a handle that was not obtained.
      prov = 0;
      KORVANE_THROW(kClass, "CryptAcquireContext. Error: 0x%08x", CSP_GetLastError());
    }
    // The exportable flag counts only here, when a key is generated; an existing key keeps the
    // permission it was made with.
    if (m_newKeyset) {
      if (!CryptGenKey(prov, AT_KEYEXCHANGE, m_exportable ? CRYPT_EXPORTABLE : 0, &key)) {
        key = 0;
        KORVANE_THROW(kClass, "CryptGenKey. Error: 0x%08x", CSP_GetLastError());
      }
    } else if (!CryptGetUserKey(prov, AT_KEYEXCHANGE, &key)) {
      key = 0;
      KORVANE_THROW(kClass, "CryptGetUserKey. Error: 0x%08x", CSP_GetLastError());
    }
    DWORD n = 0;
    if (!CryptExportPublicKeyInfo(prov, AT_KEYEXCHANGE, kEncoding, nullptr, &n))
      KORVANE_THROW(kClass, "CryptExportPublicKeyInfo. Error: 0x%08x", CSP_GetLastError());
    // 64-bit elements give the structure the alignment it needs. The size is rounded up: 101 bytes
    // take 13 elements, or 104 bytes.
    std::vector<uint64_t> keyInfo((n + 7) / 8);
    if (!CryptExportPublicKeyInfo(prov, AT_KEYEXCHANGE, kEncoding, reinterpret_cast<CERT_PUBLIC_KEY_INFO*>(keyInfo.data()), &n))
      KORVANE_THROW(kClass, "CryptExportPublicKeyInfo. Error: 0x%08x", CSP_GetLastError());
    // A shallow copy: its pointers lead into keyInfo, which must stay alive until both signing
    // calls are done.
    info.SubjectPublicKeyInfo = *reinterpret_cast<CERT_PUBLIC_KEY_INFO*>(keyInfo.data());
    CRYPT_ALGORITHM_IDENTIFIER signature{const_cast<LPSTR>(m_pubKeyAlgorithm.c_str()), {0, nullptr}};
    DWORD size = 0;
    if (!CryptSignAndEncodeCertificate(prov, AT_KEYEXCHANGE, kEncoding, X509_CERT_REQUEST_TO_BE_SIGNED, &info, &signature,
                                       nullptr, nullptr, &size))
      KORVANE_THROW(kClass, "CryptSignAndEncodeCertificate. Error: 0x%08x", CSP_GetLastError());
    BYTE* bytes = m_requestBuffer.newBuffer(size, true);
    if (!CryptSignAndEncodeCertificate(prov, AT_KEYEXCHANGE, kEncoding, X509_CERT_REQUEST_TO_BE_SIGNED, &info, &signature,
                                       nullptr, bytes, &size))
      KORVANE_THROW(kClass, "CryptSignAndEncodeCertificate. Error: 0x%08x", CSP_GetLastError());
    m_encodedRequest = {size, bytes};
    std::free(subject.pbData);
    subject.pbData = nullptr;
    // The handles of an earlier generation are closed only now, when nothing after this point can
    // fail.
    releaseKey();
    m_key = key;
    m_prov = prov;
  } catch (KorvaneHandle<Exception>& e) {
    release();
    KORVANE_WRAP(kClass, e, "Error generate request");
  }
}

void CertificationRequest::write(KorvaneHandle<std::string> path, DataFormat::DATA_FORMAT format) {
  LOGGER_FN();
  // Signs only on first use; later calls write the same stored bytes again.
  if (m_key == 0) generateRequest();
  Tools::writeBlobToFile(m_encodedRequest, path, format, 3);
}

// Issues a self-signed certificate with the request's key, valid for the given number of seconds
// from now. An empty serial is replaced by a random one.
KorvaneHandle<Certificate> CertificationRequest::toCertificate(unsigned long seconds, std::string serial) {
  LOGGER_FN();
  if (m_key == 0) generateRequest();
  KorvaneHandle<Certificate> cert;
  try {
    // The Certificate constructor takes a handle, but this object belongs to the caller. The
    // handle is therefore emptied on the success path and on the failure path before it goes out
    // of scope.
    KorvaneHandle<CertificationRequest> self(this);
    try {
      cert = KorvaneHandle<Certificate>(new Certificate(self));
    } catch (...) {
      self.attach(nullptr);
      throw;
    }
    self.attach(nullptr);
  } catch (KorvaneHandle<Exception>& e) {
    Logger::GetLogger()->error(__func__, "Exception catched: %s", e->description().c_str());
    KORVANE_THROW(kClass, "Certificate creation error");
  } catch (...) {
    Logger::GetLogger()->error(__func__, "Unknown exception catched");
    KORVANE_THROW(kClass, "Certificate creation error");
  }
  // From here on errors reach the caller unchanged, not as "Certificate creation error".
  cert->setNotAfter(static_cast<long>(seconds));
  if (serial.empty()) {
    std::random_device device;
    std::minstd_rand engine(static_cast<std::minstd_rand::result_type>(device() % 2147483647u) ?: 1u);
    std::uniform_int_distribution<unsigned> draw(0, 0xFFFF);
    char text[17];
    // Four 16-bit draws make 16 hexadecimal digits, or 8 serial bytes; the buffer has one more
    // place for the terminator.
    std::snprintf(text, sizeof text, "%04X%04X%04X%04X", draw(engine), draw(engine), draw(engine), draw(engine));
    serial = text;
  }
  cert->setSerialNumber(KorvaneHandle<std::string>(new std::string(serial)));
  // The certificate borrows the provider context for signing; the request goes on owning it.
  cert->sign(m_prov, AT_KEYEXCHANGE);
  return cert;
}

// Creates a container with a random PIN and a key, then closes and deletes it. m_key, m_prov and
// the encoded request are not touched.
void CertificationRequest::generateLongTimeKeyAndRemove() {
  LOGGER_FN();
  HCRYPTPROV prov = 0;
  HCRYPTKEY key = 0;
  bool written = false;
  char pin[9] = {};
  // Gives back what is held; a container this call wrote is deleted, with the request's type.
  auto cleanUp = [&]() -> bool {
    std::memset(pin, 0, sizeof pin);
    if (key != 0) CryptDestroyKey(key);
    if (prov != 0) CryptReleaseContext(prov, 0);
    key = 0;
    prov = 0;
    if (!written) return true;
    // Cleared before the deletion is tried, so that the second cleanUp in the catch block does not
    // try again after a failure. CRYPT_DELETEKEYSET yields no handle to release.
    written = false;
    HCRYPTPROV deleted = 0;
    return CryptAcquireContextA(&deleted, m_containerName.c_str(), nullptr, m_provType, CRYPT_DELETEKEYSET) != FALSE;
  };
  try {
    // The encoding is thrown away at once; the call has the effect that a subject that cannot be
    // encoded fails before a container is created.
    CERT_NAME_BLOB subject = getSubject();
    std::free(subject.pbData);
    if (!CryptAcquireContextA(&prov, m_containerName.c_str(), nullptr, m_provType, CRYPT_NEWKEYSET)) {
      prov = 0;
      KORVANE_THROW(kClass, "CryptAcquireContext. Error: 0x%08x", CSP_GetLastError());
    }
    randomDigits(prov, pin);
    if (!CryptSetProvParam(prov, PP_KEYEXCHANGE_PIN, reinterpret_cast<const BYTE*>(pin), 0))
      KORVANE_THROW(kClass, "CryptSetProvParam. Error: 0x%08x", CSP_GetLastError());
    if (!CryptGenKey(prov, AT_KEYEXCHANGE, 0, &key)) {
      key = 0;
      KORVANE_THROW(kClass, "CryptGenKey. Error: 0x%08x", CSP_GetLastError());
    }
    // From here cleanUp also deletes the container. Its handles are closed before that.
    written = true;
    if (!cleanUp()) KORVANE_THROW(kClass, "CryptAcquireContext. Error: 0x%08x", CSP_GetLastError());
  } catch (KorvaneHandle<Exception>& e) {
    if (!cleanUp()) Logger::GetLogger()->error(__func__, "CryptAcquireContext. Error: 0x%08x", CSP_GetLastError());
    KORVANE_WRAP(kClass, e, "Error generate request");
  }
}
