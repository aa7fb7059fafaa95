#include "store/provider_zudaveroz.h"

#include "utils/csp.h"

#include <cstdlib>
#include <cstring>

#include "common/excep.h"
#include "store/pkistore.h"
#include "store/system_stores.h"

static const char* const kUnitPath = "ios/include/wrapper/src/store/provider_zudaveroz";

namespace {

const char kClass[] = "ProviderZudaveroz";
const DWORD kEncoding = X509_ASN_ENCODING | PKCS_7_ASN_ENCODING;

KorvaneHandle<std::string> text(const std::string& s) { return KorvaneHandle<std::string>(new std::string(s)); }

using store_internal::openSystemStore;

// A new DER item of this provider: its type and the object's thumbprint in hex.
KorvaneHandle<PkiItem> newItem(const char* type, const std::string& thumbprint) {
  KorvaneHandle<PkiItem> item(new PkiItem());
  item->format = text("DER");
  item->type = text(type);
  item->provider = text("ZUDAVEROZ");
  item->hash = text(PkiStore::bin_to_strhex(thumbprint));
  return item;
}

// A provider reference of the operation's own to the certificate's context.
PCCERT_CONTEXT ownReference(const KorvaneHandle<Certificate>& certificate) {
  KorvaneHandle<Certificate> copy = certificate->duplicate();
  return copy->getCertContext();
}

// The store's own copy of the certificate (same encoded bytes), or null.
PCCERT_CONTEXT findExisting(HCERTSTORE store, PCCERT_CONTEXT context) {
  Logger::GetLogger()->write(LoggerLevel::LOGGER_LEVEL_TRACE, __func__, "CertFindCertificateInStore");
  return CertFindCertificateInStore(store, kEncoding, 0, CERT_FIND_EXISTING, context, nullptr);
}

PCCRL_CONTEXT findExisting(HCERTSTORE store, PCCRL_CONTEXT context) {
  Logger::GetLogger()->write(LoggerLevel::LOGGER_LEVEL_TRACE, __func__, "CertFindCRLInStore");
  return CertFindCRLInStore(store, kEncoding, 0, CRL_FIND_EXISTING, context, nullptr);
}

}  // namespace

std::wstring storeNameToWide(const std::string& name) {
  std::wstring wide;
  wide.reserve(name.size());
  for (unsigned char c : name) wide.push_back(static_cast<wchar_t>(c));
  return wide;
}

ProviderZudaveroz::ProviderZudaveroz() {
  LOGGER_FN();
  try {
    type = text("ZUDAVEROZ");
    providerItemCollection = KorvaneHandle<PkiItemCollection>(new PkiItemCollection());
    init();
  } catch (KorvaneHandle<Exception>& e) {
    releaseSoleCertificates(providerItemCollection);
    KORVANE_WRAP(kClass, e, "Cannot be constructed ProviderZudaveroz");
  }
}

ProviderZudaveroz::~ProviderZudaveroz() {
  LOGGER_FN();
  releaseSoleCertificates(providerItemCollection);
}

void ProviderZudaveroz::init() {
  LOGGER_FN();
  try {
    store_internal::visitSystemStores(__func__, [this](HCERTSTORE store, std::string* category) {
      enumCertificates(store, category);
      enumCrls(store, category);
    });
  } catch (KorvaneHandle<Exception>& e) {
    KORVANE_WRAP(kClass, e, "Error init ZudaveROZ provider");
  }
}

void ProviderZudaveroz::enumCertificates(HCERTSTORE store, std::string* category) {
  LOGGER_FN();
  PCCERT_CONTEXT context = nullptr;
  try {
    if (store == nullptr) KORVANE_THROW(kClass, "Certificate store not opened");
    while ((context = CertEnumCertificatesInStore(store, context)) != nullptr) {
      KorvaneHandle<Certificate> certificate(new Certificate(context));
      KorvaneHandle<PkiItem> item;
      try {
        item = objectToPKIItem(certificate);
      } catch (...) {
        CertFreeCertificateContext(certificate->getCertContext());
        throw;
      }
      item->category = text(*category);
      item->certificate = certificate;
      item->IPkiCertificate::key = text(hasPrivateKey(context) ? "1" : "");
      providerItemCollection->push(item);
    }
  } catch (KorvaneHandle<Exception>& e) {
    if (context != nullptr) CertFreeCertificateContext(context);
    KORVANE_WRAP(kClass, e, "Error enum certificates in store");
  }
}

void ProviderZudaveroz::enumCrls(HCERTSTORE store, std::string* category) {
  LOGGER_FN();
  PCCRL_CONTEXT context = nullptr;
  try {
    if (store == nullptr) KORVANE_THROW(kClass, "Certificate store not opened");
    while ((context = CertEnumCRLsInStore(store, context)) != nullptr) {
      KorvaneHandle<CRL> crl(new CRL(context));
      KorvaneHandle<PkiItem> item = objectToPKIItem(crl);
      item->category = text(*category);
      item->crl = crl;
      providerItemCollection->push(item);
    }
  } catch (KorvaneHandle<Exception>& e) {
    if (context != nullptr) CertFreeCRLContext(context);
    KORVANE_WRAP(kClass, e, "Error enum CRLs in store");
  }
}

KorvaneHandle<PkiItem> ProviderZudaveroz::objectToPKIItem(KorvaneHandle<Certificate> certificate) {
  LOGGER_FN();
  try {
    if (certificate.isEmpty()) KORVANE_THROW(kClass, "Certificate empty");
    KorvaneHandle<PkiItem> item = newItem("CERTIFICATE", *certificate->getThumbprint());
    item->IPkiCertificate::subjectName = certificate->getSubjectName();
    item->IPkiCertificate::subjectFriendlyName = certificate->getSubjectFriendlyName();
    item->IPkiCertificate::issuerName = certificate->getIssuerName();
    item->IPkiCertificate::issuerFriendlyName = certificate->getIssuerFriendlyName();
    item->serial = certificate->getSerialNumber();
    item->organizationName = certificate->getOrganizationName();
    item->IPkiCertificate::signatureAlgorithm = certificate->getSignatureAlgorithm();
    item->IPkiCertificate::signatureDigestAlgorithm = certificate->getSignatureDigestAlgorithm();
    item->publicKeyAlgorithm = certificate->getPublicKeyAlgorithm();
    item->notBefore = certificate->getNotBefore();
    item->notAfter = certificate->getNotAfter();
    return item;
  } catch (KorvaneHandle<Exception>& e) {
    KORVANE_WRAP(kClass, e, "Error create PkiItem from certificate");
  }
}

KorvaneHandle<PkiItem> ProviderZudaveroz::objectToPKIItem(KorvaneHandle<CRL> crl) {
  LOGGER_FN();
  try {
    if (crl.isEmpty()) KORVANE_THROW(kClass, "CRL empty");
    KorvaneHandle<PkiItem> item = newItem("CRL", *crl->getThumbprint());
    item->IPkiCrl::issuerName = crl->getIssuerName();
    item->IPkiCrl::issuerFriendlyName = crl->getIssuerFriendlyName();
    item->lastUpdate = crl->getThisUpdate();
    item->nextUpdate = crl->getNextUpdate();
    item->IPkiCrl::signatureAlgorithm = crl->getSignatureAlgorithm();
    item->authorityKeyid = text(PkiStore::bin_to_strhex(*crl->getAuthorityKeyid()));
    // The decimal text of the whole number: numbers beyond 32 bits are common.
    item->crlNumber = crl->getCrlNumberText();
    return item;
  } catch (KorvaneHandle<Exception>& e) {
    KORVANE_WRAP(kClass, e, "Error create PkiItem from crl");
  }
}

KorvaneHandle<Certificate> ProviderZudaveroz::getCert(KorvaneHandle<std::string> hash,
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
    KorvaneHandle<Certificate> held(new Certificate(found));
    KorvaneHandle<Certificate> result = held->duplicate();
    // The intermediate object is held here last.
    CertFreeCertificateContext(held->getCertContext());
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

KorvaneHandle<CRL> ProviderZudaveroz::getCRL(KorvaneHandle<std::string> hash, KorvaneHandle<std::string> category) {
  LOGGER_FN();
  HCERTSTORE store = nullptr;
  PCCRL_CONTEXT context = nullptr;
  try {
    store = openSystemStore(*category, CERT_SYSTEM_STORE_CURRENT_USER);
    if (store == nullptr) KORVANE_THROW(kClass, "Error open store");
    while ((context = CertEnumCRLsInStore(store, context)) != nullptr) {
      KorvaneHandle<CRL> candidate = KorvaneHandle<CRL>(new CRL(context))->duplicate();
      if (std::strcmp(PkiStore::bin_to_strhex(*candidate->getThumbprint()).c_str(), hash->c_str()) == 0) {
        CertFreeCRLContext(context);
        CertCloseStore(store, 0);
        return candidate;
      }
    }
    KORVANE_THROW(kClass, "Cannot find CRL in store");
  } catch (KorvaneHandle<Exception>& e) {
    if (context != nullptr) CertFreeCRLContext(context);
    if (store != nullptr) CertCloseStore(store, 0);
    KORVANE_WRAP(kClass, e, "Error get CRL");
  }
}

void ProviderZudaveroz::addPkiObject(KorvaneHandle<Certificate> certificate, KorvaneHandle<std::string> category,
                                     KorvaneHandle<std::string> containerName, int provType) {
  LOGGER_FN();
  PCCERT_CONTEXT own = nullptr;
  HCRYPTPROV prov = 0;
  HCRYPTKEY key = 0;
  HCERTSTORE store = nullptr;
  // Gives back what is held, in the order own reference, key, store, provider context. Only a
  // context that was acquired is released.
  auto release = [&]() -> bool {
    if (own != nullptr) CertFreeCertificateContext(own);
    own = nullptr;
    if (key != 0) CryptDestroyKey(key);
    key = 0;
    if (store != nullptr) CertCloseStore(store, 0);
    store = nullptr;
    bool ok = true;
    if (prov != 0) ok = CryptReleaseContext(prov, 0) != FALSE;
    prov = 0;
    return ok;
  };
  try {
    own = ownReference(certificate);
    if (provType != 0 && !containerName.isEmpty()) {
      if (!CryptAcquireContextA(&prov, containerName->c_str(), nullptr, static_cast<DWORD>(provType), 0)) {
        prov = 0;
        KORVANE_THROW(kClass, "CryptAcquireContext. Error: 0x%08x", CSP_GetLastError());
      }
      DWORD keySpec = AT_SIGNATURE;
      if (!CryptGetUserKey(prov, keySpec, &key)) {
        keySpec = AT_KEYEXCHANGE;
        if (!CryptGetUserKey(prov, keySpec, &key)) {
          key = 0;
          KORVANE_THROW(kClass, "CryptGetUserKey. Error: 0x%08x", CSP_GetLastError());
        }
      }
      wchar_t wide[1024];
      if (std::mbstowcs(wide, containerName->c_str(), 1024) >= 1024) KORVANE_THROW(kClass, "mbstowcs failed");
      DWORD algId = 0;
      DWORD size = sizeof algId;
      if (!CryptGetKeyParam(key, KP_ALGID, reinterpret_cast<BYTE*>(&algId), &size, 0))
        KORVANE_THROW(kClass, "CryptGetKeyParam. Error: 0x%08x", CSP_GetLastError());
      const DWORD mapped = Csp::provTypeOfKeyAlgorithm(algId);
      CRYPT_KEY_PROV_INFO info;
      std::memset(&info, 0, sizeof info);
      info.pwszContainerName = wide;
      info.pwszProvName = const_cast<wchar_t*>(Csp::provTypeToProvNameW(mapped));
      info.dwProvType = mapped;
      info.dwKeySpec = keySpec;
      if (!CertSetCertificateContextProperty(own, CERT_KEY_PROV_INFO_PROP_ID, CERT_STORE_NO_CRYPT_RELEASE_FLAG, &info))
        KORVANE_THROW(kClass, "CertSetCertificateContextProperty: Code: %d", static_cast<int>(CSP_GetLastError()));
    }
    store = openSystemStore(*category, CERT_SYSTEM_STORE_CURRENT_USER);
    if (store == nullptr)
      KORVANE_THROW(kClass, "CertOpenStore failed: %s Code: %d", category->c_str(), static_cast<int>(CSP_GetLastError()));
    if (!CertAddCertificateContextToStore(store, own, CERT_STORE_ADD_REPLACE_EXISTING, nullptr))
      KORVANE_THROW(kClass, "CertAddCertificateContextToStore failed. Code: %d", static_cast<int>(CSP_GetLastError()));
    if (!release()) KORVANE_THROW(kClass, "CryptReleaseContext. Error: 0x%08x", CSP_GetLastError());
  } catch (KorvaneHandle<Exception>& e) {
    // A failing release is logged; the caller sees the cause of the failure.
    if (!release()) Logger::GetLogger()->error(__func__, "CryptReleaseContext. Error: 0x%08x", CSP_GetLastError());
    KORVANE_WRAP(kClass, e, "Error add certificate to store");
  } catch (...) {
    release();
    throw;
  }
}

void ProviderZudaveroz::addPkiObject(KorvaneHandle<CRL> crl, KorvaneHandle<std::string> category) {
  LOGGER_FN();
  PCCRL_CONTEXT own = nullptr;
  HCERTSTORE store = nullptr;
  try {
    own = CertDuplicateCRLContext(crl->getCrlContext());
    store = openSystemStore(*category, CERT_SYSTEM_STORE_CURRENT_USER);
    if (store == nullptr)
      KORVANE_THROW(kClass, "CertOpenStore failed: %s Code: %d", category->c_str(), static_cast<int>(CSP_GetLastError()));
    if (!CertAddCRLContextToStore(store, own, CERT_STORE_ADD_REPLACE_EXISTING, nullptr))
      KORVANE_THROW(kClass, "CertAddCertificateContextToStore failed. Code: %d", static_cast<int>(CSP_GetLastError()));
    CertCloseStore(store, 0);
    if (own != nullptr) CertFreeCRLContext(own);
  } catch (KorvaneHandle<Exception>& e) {
    if (store != nullptr) CertCloseStore(store, 0);
    if (own != nullptr) CertFreeCRLContext(own);
    KORVANE_WRAP(kClass, e, "Error add certificate to store");
  }
}

void ProviderZudaveroz::deletePkiObject(KorvaneHandle<Certificate> certificate, KorvaneHandle<std::string> category) {
  LOGGER_FN();
  PCCERT_CONTEXT own = nullptr;
  PCCERT_CONTEXT found = nullptr;
  HCERTSTORE store = nullptr;
  try {
    own = ownReference(certificate);
    const DWORD location = category->find("ROOT") != std::string::npos ? CERT_SYSTEM_STORE_LOCAL_MACHINE
                                                                       : CERT_SYSTEM_STORE_CURRENT_USER;
    store = openSystemStore(*category, location);
    if (store == nullptr)
      KORVANE_THROW(kClass, "CertOpenStore failed: %s Code: %d", category->c_str(), static_cast<int>(CSP_GetLastError()));
    found = findExisting(store, own);
    if (found == nullptr) KORVANE_THROW(kClass, "Cannot find existing certificate");
    PCCERT_CONTEXT doomed = CertDuplicateCertificateContext(found);
    // The delete gives up the reference it is passed, whether it succeeds or not.
    if (!CertDeleteCertificateFromStore(doomed))
      KORVANE_THROW(kClass, "CertDeleteCertificateFromStore failed: Code: %d", static_cast<int>(CSP_GetLastError()));
    CertFreeCertificateContext(own);
    own = nullptr;
    CertFreeCertificateContext(found);
    found = nullptr;
    CertCloseStore(store, 0);
  } catch (KorvaneHandle<Exception>& e) {
    if (own != nullptr) CertFreeCertificateContext(own);
    if (found != nullptr) CertFreeCertificateContext(found);
    if (store != nullptr) CertCloseStore(store, 0);
    KORVANE_WRAP(kClass, e, "Error add certificate to store");
  }
}

void ProviderZudaveroz::deletePkiObject(KorvaneHandle<CRL> crl, KorvaneHandle<std::string> category) {
  LOGGER_FN();
  PCCRL_CONTEXT own = nullptr;
  PCCRL_CONTEXT found = nullptr;
  HCERTSTORE store = nullptr;
  try {
    own = CertDuplicateCRLContext(crl->getCrlContext());
    store = openSystemStore(*category, CERT_SYSTEM_STORE_CURRENT_USER);
    if (store == nullptr)
      KORVANE_THROW(kClass, "CertOpenStore failed: %s Code: %d", category->c_str(), static_cast<int>(CSP_GetLastError()));
    found = own != nullptr ? findExisting(store, own) : nullptr;
    if (found == nullptr) KORVANE_THROW(kClass, "Cannot find existing certificate");
    PCCRL_CONTEXT doomed = CertDuplicateCRLContext(found);
    if (!CertDeleteCRLFromStore(doomed))
      KORVANE_THROW(kClass, "CertDeleteCRLFromStore failed: Code: %d", static_cast<int>(CSP_GetLastError()));
    CertFreeCRLContext(own);
    own = nullptr;
    CertFreeCRLContext(found);
    found = nullptr;
    CertCloseStore(store, 0);
  } catch (KorvaneHandle<Exception>& e) {
    if (own != nullptr) CertFreeCRLContext(own);
    if (found != nullptr) CertFreeCRLContext(found);
    if (store != nullptr) CertCloseStore(store, 0);
    KORVANE_WRAP(kClass, e, "Error delete CRL");
  }
}

bool ProviderZudaveroz::hasPrivateKey(KorvaneHandle<Certificate> certificate) {
  LOGGER_FN();
  PCCERT_CONTEXT own = nullptr;
  HCERTSTORE store = nullptr;
  try {
    own = ownReference(certificate);
    store = openSystemStore("My", CERT_SYSTEM_STORE_CURRENT_USER | CERT_STORE_READONLY_FLAG);
    if (store == nullptr) KORVANE_THROW(kClass, "CertOpenStore(My) failed");
    bool result = false;
    PCCERT_CONTEXT found = findExisting(store, own);
    if (found != nullptr) {
      result = hasPrivateKey(found);
      CertFreeCertificateContext(found);
    }
    CertFreeCertificateContext(own);
    CertCloseStore(store, 0);
    return result;
  } catch (KorvaneHandle<Exception>& e) {
    if (own != nullptr) CertFreeCertificateContext(own);
    if (store != nullptr) CertCloseStore(store, 0);
    KORVANE_WRAP(kClass, e, "Error check key existing");
  }
}

bool ProviderZudaveroz::hasPrivateKey(PCCERT_CONTEXT context) {
  LOGGER_FN();
  DWORD size = 0;
  return CertGetCertificateContextProperty(context, CERT_KEY_PROV_INFO_PROP_ID, nullptr, &size) != FALSE;
}

void ProviderZudaveroz::hex2bin(const char* text, unsigned char* out) {
  LOGGER_FN();
  while (text[0] != '\0' && text[1] != '\0') {
    *out++ = static_cast<unsigned char>(char2int(text[0]) * 16 + char2int(text[1]));
    text += 2;
  }
}

int ProviderZudaveroz::char2int(char input) {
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
