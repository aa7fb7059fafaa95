// Certificate: a self-signed certificate built from a certificate request and signed with the
// request's key.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>

#include "common/excep.h"
#include "common/log.h"
#include "pki/cert.h"
#include "pki/cert_request.h"

static const char* const kUnitPath = "ios/include/wrapper/src/pki/cert";

namespace {

const DWORD kEncoding = X509_ASN_ENCODING | PKCS_7_ASN_ENCODING;
const char kClass[] = "Certificate";

}  // namespace

// Because the default constructor has finished by the time the body runs, the destructor is called
// even if the body throws. calloc leaves the fields not set here at zero, among them the serial
// number pointer that setSerialNumber frees.
Certificate::Certificate(KorvaneHandle<CertificationRequest> request) : Certificate() {
  LOGGER_FN();
  m_toBeSigned = static_cast<CERT_INFO*>(std::calloc(1, sizeof(CERT_INFO)));
  if (m_toBeSigned == nullptr) KORVANE_THROW(kClass, "Memory allocation failed");
  // Issuer and subject hold equal names, as self-signing demands, but each gets an allocation of
  // its own.
  m_toBeSigned->Issuer = request->getSubject();
  m_toBeSigned->Subject = request->getSubject();
  m_toBeSigned->dwVersion = CERT_V3;
  setNotBefore(0);
  m_validTo = m_validFrom;  // until setNotAfter
  m_toBeSigned->NotAfter = m_validTo;
  PCERT_EXTENSIONS extensions = request->getExtensions();
  m_toBeSigned->cExtension = extensions->cExtension;
  // The entries are borrowed, not copied: the request has to live, with its extensions unchanged,
  // until the certificate is signed.
  m_toBeSigned->rgExtension = extensions->rgExtension;
  m_containerName = *request->getContainerName();
  m_providerType = static_cast<int32_t>(request->getProvType());
  m_signatureAlgorithm = *request->getPubKeyAlgorithm();
}

void Certificate::setNotBefore(long time) {
  LOGGER_FN();
  if (m_toBeSigned == nullptr) KORVANE_THROW(kClass, "Certificate is not built from a request");
  // Zero stands for the current time, so the first second of 1970 cannot be set.
  Tools::TimetToFileTime(time != 0 ? static_cast<time_t>(time) : std::time(nullptr), &m_validFrom);
  m_toBeSigned->NotBefore = m_validFrom;
}

void Certificate::setNotAfter(long seconds) {
  LOGGER_FN();
  if (m_toBeSigned == nullptr) KORVANE_THROW(kClass, "Certificate is not built from a request");
  // Counts from the clock at this call, not from the start date: after setNotBefore with a later
  // date, 86400 still ends one day from now.
  Tools::TimetToFileTime(std::time(nullptr) + static_cast<time_t>(seconds), &m_validTo);
  m_toBeSigned->NotAfter = m_validTo;
}

// Reads two digits at a time: "01AB" gives 01 AB and then 00, because AB is above 0x7F, which the
// provider reads as the number 00AB01. An odd last digit makes a byte by itself, so "ABC" gives AB
// 0C. Characters that are not hexadecimal leave the byte at 0.
CRYPTOAPI_BLOB Certificate::stringToSerialNumber(std::string text) {
  LOGGER_FN();
  std::vector<BYTE> bytes;
  for (size_t at = 0; at < text.size(); at += 2) {
    unsigned int v = 0;
    std::sscanf(text.substr(at, 2).c_str(), "%02X", &v);
    bytes.push_back(static_cast<BYTE>(v & 0xFF));
  }
  // The provider reads the blob least significant byte first: a last byte of 0x80 or more would
  // make the number negative.
  if (!bytes.empty() && bytes.back() >= 0x80) bytes.push_back(0);
  CRYPTOAPI_BLOB blob{static_cast<DWORD>(bytes.size()), static_cast<BYTE*>(std::malloc(bytes.empty() ? 1 : bytes.size()))};
  if (blob.pbData == nullptr) KORVANE_THROW(kClass, "Memory allocation failed");
  if (!bytes.empty()) std::memcpy(blob.pbData, bytes.data(), bytes.size());
  return blob;
}

void Certificate::setSerialNumber(KorvaneHandle<std::string> text) {
  LOGGER_FN();
  if (m_toBeSigned == nullptr) KORVANE_THROW(kClass, "Certificate is not built from a request");
  m_serial = *text;
  // The new blob is made before the old one is freed, so a failed allocation leaves the previous
  // serial in place. On the first call the old pointer is null, which free accepts.
  CRYPTOAPI_BLOB blob = stringToSerialNumber(m_serial);
  std::free(m_toBeSigned->SerialNumber.pbData);
  m_toBeSigned->SerialNumber = blob;
}

void Certificate::sign() {
  LOGGER_FN();
  if (m_toBeSigned == nullptr) KORVANE_THROW(kClass, "Certificate is not built from a request");
  HCRYPTPROV prov = 0;
  if (!CryptAcquireContextA(&prov, m_containerName.c_str(), nullptr, static_cast<DWORD>(m_providerType), 0))
    KORVANE_THROW(kClass, "CryptAcquireContext. Error: 0x%08x", CSP_GetLastError());
  DWORD keySpec = 0;
  // Looks for a signature key first and falls back to the exchange key. The key handle only proves
  // that the key exists, so it is closed at once and the key spec is kept.
  for (DWORD spec : {AT_SIGNATURE, AT_KEYEXCHANGE}) {
    HCRYPTKEY key = 0;
    if (CryptGetUserKey(prov, spec, &key)) {
      CryptDestroyKey(key);
      keySpec = spec;
      break;
    }
  }
  if (keySpec == 0) {
    // Saved first, because releasing the context could overwrite the last error.
    const DWORD error = CSP_GetLastError();
    CryptReleaseContext(prov, 0);
    KORVANE_THROW(kClass, "CryptGetUserKey. Error: 0x%08x", error);
  }
  try {
    sign(prov, keySpec);
  } catch (...) {
    // This method opened the context, so it closes it on both paths; the overload with a provider
    // argument leaves that to its caller.
    CryptReleaseContext(prov, 0);
    throw;
  }
  CryptReleaseContext(prov, 0);
}

void Certificate::sign(unsigned long provider, unsigned int keySpec) {
  LOGGER_FN();
  if (m_toBeSigned == nullptr) KORVANE_THROW(kClass, "Certificate is not built from a request");
  const HCRYPTPROV prov = static_cast<HCRYPTPROV>(provider);
  // The previous output record goes: the new one replaces it.
  if (m_output != nullptr) {
    std::free(m_output->bytes);
    std::free(m_output);
  }
  m_output = static_cast<OutputRecord*>(std::calloc(1, sizeof(OutputRecord)));
  if (m_output == nullptr) KORVANE_THROW(kClass, "Memory allocation failed");
  CSmartBuffer<unsigned char> keyBuffer;
  DWORD n = 0;
  if (!CryptExportPublicKeyInfo(prov, keySpec, kEncoding, nullptr, &n))
    KORVANE_THROW(kClass, "CryptExportPublicKeyInfo. Error: 0x%08x", CSP_GetLastError());
  // The extra 8 bytes leave room to round the address up to a multiple of 8 for the structure.
  unsigned char* raw = keyBuffer.newBuffer(n + 8, true);
  auto* info = reinterpret_cast<CERT_PUBLIC_KEY_INFO*>((reinterpret_cast<uintptr_t>(raw) + 7) & ~uintptr_t{7});
  if (!CryptExportPublicKeyInfo(prov, keySpec, kEncoding, info, &n))
    KORVANE_THROW(kClass, "CryptExportPublicKeyInfo. Error: 0x%08x", CSP_GetLastError());
  // Copies the structure but not what it points at, so keyBuffer must live until signing is done.
  m_toBeSigned->SubjectPublicKeyInfo = *info;
  CRYPT_ALGORITHM_IDENTIFIER algorithm{const_cast<LPSTR>(m_signatureAlgorithm.c_str()), {0, nullptr}};
  // X.509 requires the algorithm inside the signed part to equal the one next to the signature, so
  // both come from the same variable. The OID text stays owned by m_signatureAlgorithm.
  m_toBeSigned->SignatureAlgorithm = algorithm;
  DWORD size = 0;
  if (!CryptSignAndEncodeCertificate(prov, keySpec, kEncoding, X509_CERT_TO_BE_SIGNED, m_toBeSigned, &algorithm,
                                     nullptr, nullptr, &size)) {
    std::printf("0x%08x", CSP_GetLastError());
    KORVANE_THROW(kClass, "CryptSignAndEncodeCertificate. Error: 0x%08x", CSP_GetLastError());
  }
  m_output->bytes = static_cast<unsigned char*>(std::malloc(size));
  if (m_output->bytes == nullptr) KORVANE_THROW(kClass, "Memory allocation failed");
  if (!CryptSignAndEncodeCertificate(prov, keySpec, kEncoding, X509_CERT_TO_BE_SIGNED, m_toBeSigned, &algorithm,
                                     nullptr, m_output->bytes, &size))
    KORVANE_THROW(kClass, "CryptSignAndEncodeCertificate. Error: 0x%08x", CSP_GetLastError());
  m_output->size = size;
  m_toBeSigned->SubjectPublicKeyInfo = CERT_PUBLIC_KEY_INFO{};  // its bytes go with this call
  // The context holds its own copy of the encoded bytes, so freeing m_output in a later sign call
  // does not affect it.
  PCCERT_CONTEXT context = CertCreateCertificateContext(kEncoding, m_output->bytes, size);
  if (context == nullptr) KORVANE_THROW(kClass, "CertCreateCertificateContext. Error: 0x%08x", CSP_GetLastError());
  m_context = context;
}
