#include "store/provider_microsoft.h"

#include <cstdlib>
#include <cstring>

#include "common/excep.h"
#include "store/pkistore.h"
#include "store/system_stores.h"
#include "store/provider_zudaveroz.h"

static const char* const kUnitPath = "ios/include/wrapper/src/store/provider_microsoft";

namespace {

const char kClass[] = "ProviderMicrosoft";
const DWORD kEncoding = X509_ASN_ENCODING | PKCS_7_ASN_ENCODING;

KorvaneHandle<std::string> text(const std::string& s) { return KorvaneHandle<std::string>(new std::string(s)); }

using store_internal::openSystemStore;

}  // namespace

ProviderMicrosoft::ProviderMicrosoft() {
  LOGGER_FN();
  try {
    type = text("MICROSOFT");
    providerItemCollection = KorvaneHandle<PkiItemCollection>(new PkiItemCollection());
    init();
  } catch (KorvaneHandle<Exception>& e) {
    KORVANE_WRAP(kClass, e, "Cannot be constructed ProviderMicrosoft");
  }
}

ProviderMicrosoft::~ProviderMicrosoft() {
  LOGGER_FN();
  releaseSoleCertificates(providerItemCollection);
}

void ProviderMicrosoft::init() {
  LOGGER_FN();
  try {
    store_internal::visitSystemStores(__func__, [this](HCERTSTORE store, std::string* category) {
      enumCertificates(store, category);
      enumCrls(store, category);
    });
  } catch (KorvaneHandle<Exception>& e) {
    KORVANE_WRAP(kClass, e, "Error init microsoft provider");
  }
}

void ProviderMicrosoft::enumCertificates(HCERTSTORE store, std::string* category) {
  LOGGER_FN();
  (void)category;
  try {
    if (store == nullptr) KORVANE_THROW(kClass, "Certificate store not opened");
    PCCERT_CONTEXT context = nullptr;
    while ((context = CertEnumCertificatesInStore(store, context)) != nullptr) {
    }
  } catch (KorvaneHandle<Exception>& e) {
    KORVANE_WRAP(kClass, e, "Error enum certificates in store");
  }
}

void ProviderMicrosoft::enumCrls(HCERTSTORE store, std::string* category) {
  LOGGER_FN();
  (void)category;
  try {
    if (store == nullptr) KORVANE_THROW(kClass, "Certificate store not opened");
  } catch (KorvaneHandle<Exception>& e) {
    KORVANE_WRAP(kClass, e, "Error enum CRLs in store");
  }
}

KorvaneHandle<PkiItem> ProviderMicrosoft::objectToPKIItem(KorvaneHandle<Certificate> certificate) {
  LOGGER_FN();
  try {
    if (certificate.isEmpty()) KORVANE_THROW(kClass, "Certificate empty");
    KorvaneHandle<PkiItem> item(new PkiItem());
    item->format = text("DER");
    item->type = text("CERTIFICATE");
    item->provider = text("MICROSOFT");
    const std::string thumbprint = *certificate->getThumbprint();
    char* hex = nullptr;
    PkiStore::bin_to_strhex(reinterpret_cast<const unsigned char*>(thumbprint.data()),
                            static_cast<unsigned int>(thumbprint.size()), &hex);
    item->hash = text(hex);
    std::free(hex);
    return item;
  } catch (KorvaneHandle<Exception>& e) {
    KORVANE_WRAP(kClass, e, "Error create PkiItem from certificate");
  }
}

KorvaneHandle<Certificate> ProviderMicrosoft::getCert(KorvaneHandle<std::string> hash,
                                                      KorvaneHandle<std::string> category) {
  LOGGER_FN();
  HCERTSTORE store = nullptr;
  PCCERT_CONTEXT found = nullptr;
  try {
    unsigned char bytes[20] = {0};
    char digits[41] = {0};
    std::strncpy(digits, hash->c_str(), 40);
    hex2bin(digits, bytes);
    store = openSystemStore(*category, CERT_SYSTEM_STORE_CURRENT_USER);
    if (store == nullptr) KORVANE_THROW(kClass, "Error open store");
    CRYPT_HASH_BLOB blob;
    blob.cbData = sizeof bytes;
    blob.pbData = bytes;
    found = CertFindCertificateInStore(store, kEncoding, 0, CERT_FIND_SHA1_HASH, &blob, nullptr);
    if (found == nullptr) KORVANE_THROW(kClass, "Cannot find certificate in store");
    KorvaneHandle<Certificate> result(new Certificate(found));
    CertFreeCertificateContext(found);
    found = nullptr;
    CertCloseStore(store, 0);
    return result;
  } catch (KorvaneHandle<Exception>& e) {
    if (found != nullptr) CertFreeCertificateContext(found);
    if (store != nullptr) CertCloseStore(store, 0);
    KORVANE_WRAP(kClass, e, "Error get certificate");
  }
}

void ProviderMicrosoft::addPkiObject(KorvaneHandle<Certificate> certificate, KorvaneHandle<std::string> category,
                                     KorvaneHandle<std::string> containerName, int provType) {
  LOGGER_FN();
  (void)certificate;
  (void)containerName;
  (void)provType;
  HCERTSTORE store = nullptr;
  try {
    store = openSystemStore(*category, CERT_SYSTEM_STORE_CURRENT_USER);
    if (store == nullptr)
      KORVANE_THROW(kClass, "CertOpenStore failed: %s Code: %d", category->c_str(), static_cast<int>(CSP_GetLastError()));
    if (!CertAddCertificateContextToStore(store, nullptr, CERT_STORE_ADD_REPLACE_EXISTING, nullptr))
      KORVANE_THROW(kClass, "CertAddCertificateContextToStore failed. Code: %d", static_cast<int>(CSP_GetLastError()));
    CertCloseStore(store, 0);
  } catch (KorvaneHandle<Exception>& e) {
    if (store != nullptr) CertCloseStore(store, 0);
    KORVANE_WRAP(kClass, e, "Error add certificate to store");
  }
}

void ProviderMicrosoft::deletePkiObject(KorvaneHandle<Certificate> certificate, KorvaneHandle<std::string> category) {
  LOGGER_FN();
  (void)certificate;
  HCERTSTORE store = nullptr;
  try {
    store = openSystemStore(*category, CERT_SYSTEM_STORE_CURRENT_USER);
    if (store == nullptr)
      KORVANE_THROW(kClass, "CertOpenStore failed: %s Code: %d", category->c_str(), static_cast<int>(CSP_GetLastError()));
    if (!CertDeleteCertificateFromStore(nullptr))
      KORVANE_THROW(kClass, "CertDeleteCertificateFromStore failed: Code: %d", static_cast<int>(CSP_GetLastError()));
    CertCloseStore(store, 0);
  } catch (KorvaneHandle<Exception>& e) {
    if (store != nullptr) CertCloseStore(store, 0);
    KORVANE_WRAP(kClass, e, "Error add certificate to store");
  }
}

bool ProviderMicrosoft::hasPrivateKey(KorvaneHandle<Certificate> certificate) {
  LOGGER_FN();
  (void)certificate;
  try {
    HCERTSTORE store = openSystemStore("My", CERT_SYSTEM_STORE_CURRENT_USER | CERT_STORE_READONLY_FLAG);
    if (store == nullptr) KORVANE_THROW(kClass, "CertOpenStore(My) failed");
    CertCloseStore(store, 0);
    return false;
  } catch (KorvaneHandle<Exception>& e) {
    KORVANE_WRAP(kClass, e, "Error check key existing");
  }
}

bool ProviderMicrosoft::hasPrivateKey(PCCERT_CONTEXT context) {
  LOGGER_FN();
  DWORD size = 0;
  return CertGetCertificateContextProperty(context, CERT_KEY_PROV_INFO_PROP_ID, nullptr, &size) != FALSE;
}

KorvaneHandle<std::string> ProviderMicrosoft::nameToStr(unsigned int encodingType, const CERT_NAME_BLOB* name,
                                                        unsigned int stringType) {
  LOGGER_FN();
  char* buffer = nullptr;
  try {
    PCERT_NAME_BLOB blob = const_cast<PCERT_NAME_BLOB>(name);
    const DWORD size = CertNameToStrA(encodingType, blob, stringType, nullptr, 0);
    if (size == 0) KORVANE_THROW(kClass, "CertNameToStr. Code: %d", static_cast<int>(CSP_GetLastError()));
    buffer = static_cast<char*>(std::malloc(size));
    if (buffer == nullptr) KORVANE_THROW(kClass, "Memory allocation failed");
    buffer[0] = '\0';
    CertNameToStrA(encodingType, blob, stringType, buffer, size);
    buffer[size - 1] = '\0';
    KorvaneHandle<std::string> result(new std::string(buffer));
    std::free(buffer);
    return result;
  } catch (KorvaneHandle<Exception>& e) {
    std::free(buffer);
    KORVANE_WRAP(kClass, e, "Error convert name to string");
  }
}

void ProviderMicrosoft::hex2bin(const char* text, unsigned char* out) {
  LOGGER_FN();
  while (text[0] != '\0' && text[1] != '\0') {
    *out++ = static_cast<unsigned char>(char2int(text[0]) * 16 + char2int(text[1]));
    text += 2;
  }
}

int ProviderMicrosoft::char2int(char input) {
  LOGGER_FN();
  try {
    if (input >= '0' && input <= '9') return input - '0';
    if (input >= 'A' && input <= 'F') return input - 'A' + 10;
    if (input >= 'a' && input <= 'f') return input - 'a' + 10;
    KORVANE_THROW(kClass, "Invalid input string");
  } catch (KorvaneHandle<Exception>& e) {
    KORVANE_WRAP(kClass, e, "Error char to int");
  }
}
