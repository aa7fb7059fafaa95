// PKCS #12 export and import of the Csp services.
#include <cstdlib>
#include <cstring>
#include <cwchar>
#include <vector>

#include "common/excep.h"
#include "common/log.h"
#include "utils/cert_context_ref.h"
#include "utils/csp.h"

static const char* const kUnitPath = "ios/include/wrapper/src/utils/csp";

namespace {

const char kClass[] = "Csp";
const DWORD kEncoding = X509_ASN_ENCODING | PKCS_7_ASN_ENCODING;
const size_t kPasswordChars = 1024;
const DWORD kExportWithKey = EXPORT_PRIVATE_KEYS | REPORT_NOT_ABLE_TO_EXPORT_PRIVATE_KEY;
const DWORD kImportFlags = CRYPT_EXPORTABLE | CRYPT_USER_KEYSET | PKCS12_ALLOW_OVERWRITE_KEY;

// The password widened into a zeroed buffer of 1024 wide characters, zeroed again when it goes.
class WidePassword {
 public:
  WidePassword() : m_text(kPasswordChars, L'\0') {}
  ~WidePassword() {
    volatile wchar_t* p = m_text.data();
    for (size_t i = 0; i < m_text.size(); i++) p[i] = L'\0';
  }
  WidePassword(const WidePassword&) = delete;
  WidePassword& operator=(const WidePassword&) = delete;

  void set(const std::string& text) {
    if (text.size() >= kPasswordChars) KORVANE_THROW(kClass, "Password is too long");
    std::mbstate_t state{};
    const char* src = text.c_str();
    size_t n = std::mbsrtowcs(m_text.data(), &src, kPasswordChars, &state);
    if (n == static_cast<size_t>(-1)) KORVANE_THROW(kClass, "mbstowcs failed");
    if (src != nullptr) KORVANE_THROW(kClass, "Password is too long");
  }
  LPCWSTR get() const { return m_text.data(); }

 private:
  std::vector<wchar_t> m_text;
};

struct StoreCloser {
  HCERTSTORE s = nullptr;
  ~StoreCloser() {
    if (s) CertCloseStore(s, 0);
  }
};

HCERTSTORE openUserStore(const wchar_t* name) {
  return CertOpenStore(CERT_STORE_PROV_SYSTEM, kEncoding, 0, CERT_SYSTEM_STORE_CURRENT_USER, name);
}

// A root: a self-signed CA whose signature verifies with its own key. A self-issued intermediate
// (the same names, another key) is no root.
bool isRoot(KorvaneHandle<Certificate> cert) {
  if (!cert->isSelfSigned()) return false;
  PCCERT_CONTEXT c = cert->getCertContext();
  return CryptVerifyCertificateSignature(0, kEncoding, c->pbCertEncoded, c->cbCertEncoded,
                                         &c->pCertInfo->SubjectPublicKeyInfo) != FALSE;
}

// The store a certificate of an imported PFX goes to; null: none.
const wchar_t* placement(PCCERT_CONTEXT c) {
  DWORD cb = 0;
  if (CertGetCertificateContextProperty(c, CERT_KEY_PROV_INFO_PROP_ID, nullptr, &cb)) return L"MY";
  KorvaneHandle<Certificate> cert(new Certificate(c));
  // The object's own reference goes back here (it never gives it back itself).
  const CertContextRef release(*cert);
  if (cert->isCA()) return isRoot(cert) ? nullptr : L"CA";
  return L"AddressBook";
}

}  // namespace

KorvaneHandle<PKCS12> Csp::certToPkcs12(KorvaneHandle<Certificate> certificate, bool exportKey,
                                        KorvaneHandle<std::string> password) {
  LOGGER_FN();
  try {
    const DWORD flags = exportKey ? kExportWithKey : 0;
    WidePassword wide;
    if (!password.isEmpty()) wide.set(*password);
    StoreCloser my;
    my.s = openUserStore(L"MY");
    if (!my.s) KORVANE_THROW(kClass, "CertOpenStore failed");
    const CertContextRef context(createCertificateContext(certificate));
    if (!context.get()) KORVANE_THROW(kClass, "Error createCertificateContext");
    const CertContextRef stored(CertFindCertificateInStore(my.s, kEncoding, 0, CERT_FIND_EXISTING, context.get(), nullptr));
    if (!stored.get()) KORVANE_THROW(kClass, "Cannot find existing certificate");
    StoreCloser memory;
    memory.s = CertOpenStore(CERT_STORE_PROV_MEMORY, 0, 0, CERT_STORE_CREATE_NEW_FLAG, nullptr);
    if (!memory.s) KORVANE_THROW(kClass, "CertOpenStore failed");
    if (!CertAddCertificateContextToStore(memory.s, stored.get(), CERT_STORE_ADD_NEW, nullptr))
      KORVANE_THROW(kClass, "CertAddCertificateContextToStore. Code: %d", static_cast<int>(CSP_GetLastError()));
    CRYPT_DATA_BLOB blob{0, nullptr};
    if (!PFXExportCertStoreEx(memory.s, &blob, wide.get(), nullptr, flags))
      KORVANE_THROW(kClass, "PFXExportCertStoreEx. Code: %d", static_cast<int>(CSP_GetLastError()));
    std::vector<BYTE> bytes(blob.cbData);
    blob.pbData = bytes.data();
    if (!PFXExportCertStoreEx(memory.s, &blob, wide.get(), nullptr, flags))
      KORVANE_THROW(kClass, "PFXExportCertStoreEx. Code: %d", static_cast<int>(CSP_GetLastError()));
    return KorvaneHandle<PKCS12>(new PKCS12(blob));
  } catch (KorvaneHandle<Exception>& e) {
    KORVANE_WRAP(kClass, e, "Error create pkcs12 by certificate");
  }
}

void Csp::importPkcs12(KorvaneHandle<PKCS12> pfx, KorvaneHandle<std::string> password) {
  LOGGER_FN();
  const std::string& text = *password;  // an empty handle raises "Pointer is NULL" unchanged
  try {
    WidePassword wide;
    if (!text.empty()) wide.set(text);
    CRYPT_DATA_BLOB blob = pfx->getPkcs12Context();
    StoreCloser imported;
    imported.s = PFXImportCertStore(&blob, wide.get(), kImportFlags);
    // Nothing may touch the provider between the failed call and the exception: the caller
    // reads its last error.
    if (!imported.s) KORVANE_THROW(kClass, "PFXImportCertStore failed. Code: %d", static_cast<int>(CSP_GetLastError()));
    for (PCCERT_CONTEXT c = CertEnumCertificatesInStore(imported.s, nullptr); c;
         c = CertEnumCertificatesInStore(imported.s, c)) {
      const wchar_t* name = placement(c);
      if (!name) continue;
      StoreCloser target;
      target.s = openUserStore(name);
      if (!target.s) {
        CertFreeCertificateContext(c);
        KORVANE_THROW(kClass, "CertOpenStore failed: Code: %d", static_cast<int>(CSP_GetLastError()));
      }
      if (!CertAddCertificateContextToStore(target.s, c, CERT_STORE_ADD_REPLACE_EXISTING, nullptr)) {
        const DWORD err = CSP_GetLastError();
        CertFreeCertificateContext(c);
        KORVANE_THROW(kClass, "CertAddCertificateContextToStore failed. Code: %d", static_cast<int>(err));
      }
    }
  } catch (KorvaneHandle<Exception>& e) {
    KORVANE_WRAP(kClass, e, "Error import pfx");
  }
}
