// The reply of getRequest made text: a 403's bytes and replies that are not text as Base64, text
// as it is, and an issued certificate (a 2xx reply of exactly one DER certificate) installed next
// to its key or into "CA" or "ADDRESSBOOK". A self-signed certificate is never installed: its
// bytes go back to the script, which may install it with the user's consent.
#include "ios/curl/IssuedCertificate.h"

#include "ios/CSP/BridgeThrow.h"
#include "ios/CSP/CSP_Csp.h"
#include "ios/CSP/CSP_Helper.h"
#include "ios/curl/HttpRules.h"
#include "utils/cert_context_ref.h"
#include "utils/csp.h"

static const char* const kUnitPath = "ios/curl/CurlWrapper";

namespace {

constexpr const char* kClassName = "CSP_Cert";
constexpr const char* kFunction = "-[CurlWrapper getRequest::::::::]";
constexpr DWORD kEncoding = X509_ASN_ENCODING | PKCS_7_ASN_ENCODING;

// The length of the DER element at the start of bytes (0 when it is none).
size_t derLength(const std::string& bytes) {
  if (bytes.size() < 2) return 0;
  const auto first = static_cast<unsigned char>(bytes[1]);
  if (first < 0x80) return 2 + first;
  const size_t count = first & 0x7F;
  if (count == 0 || count > 4 || bytes.size() < 2 + count) return 0;
  size_t n = 0;
  for (size_t i = 0; i < count; ++i) n = (n << 8) | static_cast<unsigned char>(bytes[2 + i]);
  return 2 + count + n;
}

void addToStore(PCCERT_CONTEXT context, const wchar_t* name) {
  HCERTSTORE s = CertOpenStore(CERT_STORE_PROV_SYSTEM, kEncoding, 0, CERT_SYSTEM_STORE_CURRENT_USER, name);
  const BOOL added = s != nullptr && CertAddCertificateContextToStore(s, context, CERT_STORE_ADD_REPLACE_EXISTING, nullptr);
  const DWORD error = CSP_GetLastError();
  CertCloseStore(s, 0);
  if (!added) BRIDGE_THROW(kFunction, "CertAddCertificateContextToStore failed: Code: %d", static_cast<int>(error));
}

// Into the container that holds its key, bound to that key, and into "MY".
void installWithKey(KorvaneHandle<Certificate> certificate, KorvaneHandle<std::string> container) {
  int provType = 0;
  KorvaneHandle<std::string> provName;
  getProvNameAndType(certificate, provType, provName);
  const int keySpec = getKeySpec(container, provType);
  Csp::installCertificateToContainer(certificate, container, provType, provName);
  PCCERT_CONTEXT bound = bindCertToPrivateKey(certificate->getCertContext(), container, provName, provType, keySpec);
  addToStore(bound, L"MY");
}

}  // namespace

std::string issuedReplyText(long status, const std::string& bytes) {
  if (status == 403) return http_rules::base64Line(bytes);
  if (http_rules::isStrictUtf8(bytes)) return bytes;
  if (status < 200 || status > 299) return http_rules::base64Line(bytes);

  KorvaneHandle<Certificate> certificate(new Certificate());
  if (derLength(bytes) != bytes.size()) BRIDGE_THROW(kFunction, "The reply is not one certificate");
  certificate->import(KorvaneHandle<std::string>(new std::string(http_rules::base64Line(bytes))), DataFormat::BASE64);
  const CertContextRef reference(*certificate);
  KorvaneHandle<std::string> container = getContainerNameByCertificate(certificate);
  PCCERT_CONTEXT context = certificate->getCertContext();
  if (!container.isEmpty() && !container->empty()) {
    installWithKey(certificate, container);
  } else if (isSelfSignedCert(context)) {
    return http_rules::base64Line(bytes);
  } else {
    addToStore(context, certificate->isCA() ? L"CA" : L"ADDRESSBOOK");
  }
  return *objectToPKIItem(certificate)->hash;
}
