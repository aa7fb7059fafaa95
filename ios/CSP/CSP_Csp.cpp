/*
 * Lists the certificates of the system stores for the script and moves certificates between stores
 * and key containers. A listing pass makes a dictionary for the script and an item for the
 * process-wide certificate list from the same object, and later lookups by serial number and
 * category depend on that list being filled. The container operations that open a key keep it in a
 * local ContainerKey and run inside underContainerFailure, which closes it when a step fails.
 * Deleting a certificate and deleting a container can call each other, and their boolean arguments
 * end that cycle.
 */
#include "ios/CSP/CSP_Csp.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>

#include "ios/CSP/BridgeThrow.h"
#include "ios/CSP/CSP_Helper.h"
#include "ios/CSP/CityHash64.h"
#include "ios/CSP/StoreLists.h"
#include "store/pkistore.h"
#include "store/provider_zudaveroz.h"
#include "utils/tools.h"

#if __has_include("utils/csp.h")
#include "utils/cert_context_ref.h"
#include "utils/container_key.h"
#include "utils/csp.h"
// Defined only when the chain engine's header is found at build time; chainVerifies picks its
// branch by it.
#define BRIDGE_HAS_CHAIN_ENGINE 1
#endif

static const char* const kUnitPath = "ios/CSP/CSP_Csp";
static const char* const kClassName = "CSP_Csp";

// The bound of 6 is repeated in the header's declaration, so adding a store means changing both. A
// certificate held by two of these stores is listed twice, once under each category.
const char* const kListedStores[6] = {"MY", "ADDRESSBOOK", "ROOT", "TRUST", "CA", "REQUEST"};

namespace {

constexpr DWORD kCertEncoding = X509_ASN_ENCODING | PKCS_7_ASN_ENCODING;

// Copies s into a string of its own, so the handle does not depend on how long s lives.
KorvaneHandle<std::string> text(const std::string& s) { return KorvaneHandle<std::string>(new std::string(s)); }

// The signature algorithm decides the name where it is a known one: 1.2.643.7.1.1.3.2 gives "GOST
// R 34.11-2012 256-bit". For others the certificate's own digest algorithm text is kept.
std::string listDigestName(const std::string& signatureAlgorithm, KorvaneHandle<Certificate>& certificate) {
  return signatureDigestDisplayName(signatureAlgorithm, *certificate->getSignatureDigestAlgorithm());
}

// Whether the certificate's chain builds and verifies. A build without the chain engine has
// nothing to verify a chain with, so no chain counts as built there.
bool chainVerifies(KorvaneHandle<Certificate>& certificate) {
#ifdef BRIDGE_HAS_CHAIN_ENGINE
  return Csp::verifyCertificateChain(certificate);
#else
  (void)certificate;
  return false;
#endif
}

// Asks only for the size of the property, with no buffer. Success therefore means that a key link
// is recorded on the certificate, not that the container it names exists or can be opened.
bool hasKeyProviderProperty(PCCERT_CONTEXT context) {
  DWORD size = 0;
  return CertGetCertificateContextProperty(context, CERT_KEY_PROV_INFO_PROP_ID, nullptr, &size) != 0;
}

// An absent value leaves its key out of the dictionary instead of storing an empty text.
void putText(jshost::Dictionary& d, const char* key, const std::optional<std::string>& value) {
  if (value) d[key] = jshost::Value(*value);
}

// The record's own chainBuilding is not copied here, because getCertProperties works that entry
// out afresh for each certificate.
void putRecordEntries(jshost::Dictionary& d, const DSSCertInfoModel& r) {
  putText(d, "storage", r.storage);
  d["dssCertID"] = jshost::Value(r.dssCertID);
  putText(d, "dssUserID", r.dssUserID);
  putText(d, "dssClientUserID", r.dssClientUserID);
  d["hasPin"] = jshost::Value(r.hasPin);
  d["hasPrivateKey"] = jshost::Value(r.hasPrivateKey);
  d["keyLocation"] = jshost::Value(r.keyLocation);
  d["certFromNFC"] = jshost::Value(r.certFromNFC);
}

// A key link counts only in "MY": the same certificate listed from "CA" gets hasPrivateKey false
// and keyLocation -1 even when the property is present.
void putLocalEntries(jshost::Dictionary& d, KorvaneHandle<Certificate>& certificate, const std::string& category) {
  const bool hasPrivateKey = hasKeyProviderProperty(certificate->getCertContext()) && category == "MY";
  d["storage"] = jshost::Value("LOCAL");
  d["dssCertID"] = jshost::Value(0);
  d["dssUserID"] = jshost::Value(0);
  d["dssClientUserID"] = jshost::Value(0);
  d["hasPin"] = jshost::Value(false);
  d["hasPrivateKey"] = jshost::Value(hasPrivateKey);
  d["keyLocation"] = jshost::Value(hasPrivateKey ? 0 : -1);
  d["certFromNFC"] = jshost::Value(false);
}

// Gives the provider's reference back when the listing fails before the item took the object.
struct PendingCertificate {
  KorvaneHandle<Certificate> certificate;
  // Set once the process-wide list's collection holds the item; from then on the destructor must
  // leave the context alone.
  bool kept = false;
  ~PendingCertificate() {
    if (!kept && !certificate.isEmpty() && !certificate->isEmpty())
      CertFreeCertificateContext(certificate->getCertContext());
  }
};

// Holds what one store's enumeration has open. The context goes before the store it came from.
// current is still set at destruction only when the loop was left by an exception, since a
// finished enumeration ends with null.
struct OpenStore {
  HCERTSTORE store = nullptr;
  PCCERT_CONTEXT current = nullptr;
  ~OpenStore() {
    if (current != nullptr) CertFreeCertificateContext(current);
    if (store != nullptr) CertCloseStore(store, 0);
  }
};

// ---- Key containers ----

constexpr DWORD kContainerReadType = 75;
constexpr DWORD kExistingStoreOnly = 0x4000;
constexpr size_t kWideContainerCapacity = 1024;
constexpr int kWideProviderCapacity = 260;
const char* const kContainerFailure = "Error install certificate from container";

// Runs a container operation: a failure releases the key and the context, then is raised again
// as "Error install certificate from container" under the operation's name; a failing release
// is raised instead.
template <class Body>
auto underContainerFailure(const char* function, ContainerKey& k, Body&& body) -> decltype(body()) {
  try {
    return body();
  } catch (KorvaneHandle<Exception>& e) {
    // The caller declares k outside the body so that whatever the body had opened can still be
    // reached here. Only the project's own Exception is caught; other exception types pass through
    // without the common text.
    closeContainer(function, k);
    BRIDGE_WRAP(function, e, "%s", kContainerFailure);
  }
}

// The provider name goes to the provider only when it holds a text.
const char* providerText(const KorvaneHandle<std::string>& name) {
  // With a null name CryptoAPI takes the default provider of the requested type.
  return !name.isEmpty() && !name->empty() ? name->c_str() : nullptr;
}

// Builds a context from the DER bytes stored with the key. CryptoAPI copies those bytes, so the
// vector may go when the function returns. The context belongs to no store and the caller has to
// free it.
PCCERT_CONTEXT certificateOfKey(const char* function, HCRYPTKEY key) {
  const std::vector<BYTE> der = keyParam(function, key, KP_CERTIFICATE);
  PCCERT_CONTEXT c = CertCreateCertificateContext(X509_ASN_ENCODING, der.data(), static_cast<DWORD>(der.size()));
  if (c == nullptr)
    BRIDGE_THROW(function, "CertCreateCertificateContext. Error: 0x%08x", static_cast<unsigned>(CSP_GetLastError()));
  return c;
}

// The container's key certificate, the container opened through provider type 75.
PCCERT_CONTEXT readContainerCertificate(const char* function, ContainerKey& k,
                                        const KorvaneHandle<std::string>& containerName) {
  // Checked before the open, because CryptoAPI takes a null container name as a request for the
  // default container, which would answer with some other key's certificate.
  requireContainerName(function, containerName);
  acquireContainer(function, k, containerName->c_str(), kContainerReadType, 0);
  takeUserKey(function, k);
  return certificateOfKey(function, k.key);
}

// mbstowcs into 1024 wide characters; a text that does not convert, or does not fit with its
// terminator, is refused rather than cut.
std::wstring widenContainerName(const char* function, const std::string& name) {
  // The capacity includes the terminator. A name of 1023 characters gives n = 1023 and passes; one
  // of 1024 fills the buffer, gives n = 1024 without a terminator and is refused. The conversion
  // follows the current C locale.
  std::vector<wchar_t> wide(kWideContainerCapacity, L'\0');
  const size_t n = std::mbstowcs(wide.data(), name.c_str(), kWideContainerCapacity);
  if (n == 0 || n == static_cast<size_t>(-1) || n >= kWideContainerCapacity) BRIDGE_THROW(function, "mbstowcs failed");
  return std::wstring(wide.data(), n);
}

// Picks the provider by the algorithm of the key itself. A key that reports 0x2E49, for example,
// leads to the table entry of type 80, while an algorithm outside the table is a failure and gets
// no default.
const KeyProvider& providerOfKey(const char* function, HCRYPTKEY key) {
  const std::vector<BYTE> value = keyParam(function, key, KP_ALGID);
  ALG_ID algId = 0;
  // Copies no more than an ALG_ID holds and no more than the provider returned; bytes missing from
  // a shorter answer stay zero.
  std::memcpy(&algId, value.data(), std::min(value.size(), sizeof algId));
  const KeyProvider* provider = providerOfKeyAlgorithm(algId);
  if (provider == nullptr) BRIDGE_THROW(function, "Unsupported container key type");
  return *provider;
}

// Adds (replacing a copy) to the existing system store of that name and location.
void addToSystemStore(const char* function, PCCERT_CONTEXT context, const wchar_t* store, DWORD location) {
  // With the existing-only flag a missing store makes this call fail rather than creating an empty
  // one.
  HCERTSTORE s = CertOpenStore(CERT_STORE_PROV_SYSTEM, kCertEncoding, 0, location | kExistingStoreOnly, store);
  if (s == nullptr) BRIDGE_THROW(function, "CertOpenStore failed: Code: %d", static_cast<int>(CSP_GetLastError()));
  const BOOL added = CertAddCertificateContextToStore(s, context, CERT_STORE_ADD_REPLACE_EXISTING, nullptr);
  // Saved at once, because closing the store may overwrite the last error before the result of the
  // add is reported.
  const DWORD error = CSP_GetLastError();
  CertCloseStore(s, 0);
  if (!added) BRIDGE_THROW(function, "CertAddCertificateContextToStore failed. Code: %d", static_cast<int>(error));
}

// Writing a certificate into a container: the provider type by its public-key algorithm.
DWORD containerTypeOfCertificate(PCCERT_CONTEXT context) {
  // A missing algorithm identifier becomes an empty text, which matches no table entry and so ends
  // at the default provider of type 75.
  const char* oid = context->pCertInfo->SubjectPublicKeyInfo.Algorithm.pszObjId;
  return providerOfPublicKey(oid != nullptr ? oid : "").type;
}

// Removes the first cloud-signature record of the thumbprint; stores the list only when one went.
void removeRecordOf(const std::string& thumbprint) {
  DSSCertInfoStore().changeDssCertInfo([&thumbprint](DSSCertInfoList& list) {
    // Records without a thumbprint are passed over. Removing the first match is enough for records
    // written by bindingCert, which replaces a record of the same thumbprint instead of adding a
    // second. The lambda's answer tells the store whether the list changed.
    auto it = std::find_if(list.begin(), list.end(),
                           [&thumbprint](const DSSCertInfoModel& m) { return m.thumbprint && *m.thumbprint == thumbprint; });
    if (it == list.end()) return false;
    list.erase(it);
    return true;
  });
}

// The entries of a certificate-info dictionary read from the certificate alone, for a listed
// certificate and for a container's.
void putCertificateEntries(jshost::Dictionary& d, KorvaneHandle<Certificate>& certificate) {
  d["version"] = jshost::Value(certificate->getVersion());
  d["serialNumber"] = jshost::Value(*certificate->getSerialNumber());
  d["notBefore"] = jshost::Value(*certificate->getNotBefore());
  d["notAfter"] = jshost::Value(*certificate->getNotAfter());
  d["issuerFriendlyName"] = jshost::Value(*certificate->getIssuerFriendlyName());
  d["issuerName"] = jshost::Value(*certificate->getIssuerName());
  d["subjectFriendlyName"] = jshost::Value(*certificate->getSubjectFriendlyName());
  d["subjectName"] = jshost::Value(*certificate->getSubjectName());
  d["publicKeyAlgorithm"] = jshost::Value(*certificate->getPublicKeyAlgorithm());
  d["signatureAlgorithm"] = jshost::Value(*certificate->getSignatureAlgorithm());
  d["signatureDigestAlgorithm"] = jshost::Value(*certificate->getSignatureDigestAlgorithm());
  d["organizationName"] = jshost::Value(*certificate->getOrganizationName());
  d["keyUsage"] = jshost::Value(getKeyUsageString(certificate));
  // Compares the names as texts. isSelfSignedCert, which decides about the "ROOT" store on
  // installation, also compares the encoded names.
  d["selfSigned"] = jshost::Value(*certificate->getIssuerName() == *certificate->getSubjectName());
  d["isCA"] = jshost::Value(certificate->isCA());
  d["provider"] = jshost::Value("ZUDAVEROZ");
  d["type"] = jshost::Value("CERTIFICATE");
}

}  // namespace

KorvaneHandle<PkiItem> objectToPKIItem(KorvaneHandle<Certificate> certificate) {
  // The handle and the object behind it can each be empty, so both are tested before the first
  // getter runs.
  if (certificate.isEmpty() || certificate->isEmpty()) BRIDGE_THROW("objectToPKIItem", "Certificate empty");
  KorvaneHandle<PkiItem> item(new PkiItem());
  item->setFormat(text("DER"));
  item->setType(text("CERTIFICATE"));
  item->setProvider(text("ZUDAVEROZ"));
  // This hex text is the thumbprint that the cloud-signature records are matched by, with an exact
  // comparison. Another letter case or format here would detach the records already stored from
  // their certificates.
  item->setHash(text(PkiStore::bin_to_strhex(*certificate->hash())));
  item->setSubjectName(certificate->getSubjectName());
  item->setSubjectFriendlyName(certificate->getSubjectFriendlyName());
  item->setIssuerName(certificate->getIssuerName());
  item->setIssuerFriendlyName(certificate->getIssuerFriendlyName());
  item->setSerial(certificate->getSerialNumber());
  item->setOrganizationName(certificate->getOrganizationName());
  KorvaneHandle<std::string> signatureAlgorithm = certificate->getSignatureAlgorithm();
  item->setSignatureAlgorithm(signatureAlgorithm);
  item->setSignatureDigestAlgorithm(text(listDigestName(*signatureAlgorithm, certificate)));
  item->setPublicKeyAlgorithm(certificate->getPublicKeyAlgorithm());
  item->setNotBefore(certificate->getNotBefore());
  item->setNotAfter(certificate->getNotAfter());
  item->setKey(text(""));
  return item;
}

std::string getKeyUsageString(KorvaneHandle<Certificate> certificate) {
  std::string joined;
  for (const std::string& name : certificate->getKeyUsageString()) {
    if (!joined.empty()) joined += ", ";
    joined += name;
  }
  return joined;
}

uint64_t certificateKey(KorvaneHandle<Certificate> certificate, const std::string& category) {
  // The raw hash bytes go in, not their hex form, so "MY" gives an input of 22 bytes. With the
  // category in the input, copies of a certificate in different stores normally get different
  // keys.
  return cityHash64(*certificate->hash() + category);
}

jshost::Dictionary getCertProperties(KorvaneHandle<Certificate> certificate, const std::string& category,
                                     KorvaneHandle<std::string> thumbprint, const DSSCertInfoList& records) {
  jshost::Dictionary d;
  // An absent thumbprint is treated as an empty text. Records that have no thumbprint at all still
  // do not match it.
  const std::string print = thumbprint.isEmpty() ? std::string() : *thumbprint;
  d["thumbprint"] = jshost::Value(print);
  const DSSCertInfoModel* record = nullptr;
  for (const DSSCertInfoModel& r : records) {
    if (r.thumbprint && *r.thumbprint == print) {
      record = &r;
      break;
    }
  }
  // The category is tested as well as the record: a copy in "CA" is described by its local entries
  // even when a cloud-signature record exists for its thumbprint.
  if (record != nullptr && category == "MY") {
    putRecordEntries(d, *record);
  } else {
    putLocalEntries(d, certificate, category);
  }
  // The chain is built again for each certificate described, so this step adds to the time of a
  // long listing. The entry is the number 1 or 0, not a boolean.
  d["chainBuilding"] = jshost::Value(chainVerifies(certificate) ? 1 : 0);
  d["category"] = jshost::Value(category);
  putCertificateEntries(d, certificate);
  d["x509"] = jshost::Value(*certificate->getCertEncoded(DataFormat::BASE64));
  const std::vector<std::string> ocsp = certificate->getOCSPUrls();
  d["ocspUrl"] = jshost::Value(ocsp.empty() ? std::string() : ocsp.front());
  d["key"] = jshost::Value(static_cast<unsigned long long>(certificateKey(certificate, category)));
  return d;
}

jshost::Array CSP_Csp::unloadCertsFromStore() {
  static const char* const kFunction = "-[CSP_Csp unloadCertsFromStore]";
  jshost::Array result;
  KorvaneHandle<PkiItemCollection> listed(new PkiItemCollection());
  // Read once and outside the try block: all dictionaries of a pass see the same records, and a
  // failure here leaves the process-wide list as it was.
  const DSSCertInfoList records = DSSCertInfoStore().unArchiveDssCertInfo();
  try {
    for (const char* name : kListedStores) {
      // Widening character by character is enough because the listed names are plain ASCII.
      const std::wstring wide(name, name + std::strlen(name));
      OpenStore open;
      open.store = CertOpenStore(CERT_STORE_PROV_SYSTEM, kCertEncoding, 0, CERT_SYSTEM_STORE_CURRENT_USER,
                                 wide.c_str());
      if (open.store == nullptr) BRIDGE_THROW(kFunction, "CertOpenSystemStore failed.");
      // The enumeration frees the context passed in as the previous one, so the loop must not free
      // it as well. Storing the result in open.current at once keeps exactly one context to
      // release if the body throws.
      while ((open.current = CertEnumCertificatesInStore(open.store, open.current)) != nullptr) {
        PendingCertificate pending{KorvaneHandle<Certificate>(new Certificate(open.current))};
        KorvaneHandle<PkiItem> item = objectToPKIItem(pending.certificate);
        result.push_back(jshost::Value(getCertProperties(pending.certificate, name, item->hash, records)));
        item->setCategory(text(name));
        item->certificate = pending.certificate;
        listed->push(item);
        // Comes last on purpose: if building the dictionary or pushing the item throws, pending
        // still gives the reference back.
        pending.kept = true;
      }
    }
  } catch (...) {
    StoreLists::replaceCertificates(listed);
    throw;
  }
  StoreLists::replaceCertificates(listed);
  return result;
}

PCCERT_CONTEXT CSP_Csp::getCertFromContainer(KorvaneHandle<std::string> containerName) {
  static const char* const kFunction = "-[CSP_Csp getCertFromContainer:]";
  ContainerKey k;
  return underContainerFailure(kFunction, k, [&] {
    CertContextRef read(readContainerCertificate(kFunction, k, containerName));
    closeContainer(kFunction, k);
    // Ownership passes to the caller only after the container has closed without error; until then
    // read frees the context on the way out.
    return read.release();
  });
}

jshost::Array CSP_Csp::getInfoAboutCertFromContainer(KorvaneHandle<std::string> containerName) {
  static const char* const kFunction = "-[CSP_Csp getInfoAboutCertFromContainer:]";
  ContainerKey k;
  return underContainerFailure(kFunction, k, [&] {
    const CertContextRef read(readContainerCertificate(kFunction, k, containerName));
    closeContainer(kFunction, k);
    KorvaneHandle<Certificate> c(new Certificate(read.get()));
    const CertContextRef certificateReference(*c);
    jshost::Dictionary d;
    putCertificateEntries(d, c);
    // Unlike a listed certificate's dictionary, this one has no x509, ocspUrl, key or storage
    // entries.
    d["category"] = jshost::Value("Container");
    d["thumbprint"] = jshost::Value(PkiStore::bin_to_strhex(*c->hash()));
    d["hasPrivateKey"] = jshost::Value(1);
    d["chainBuilding"] = jshost::Value(chainVerifies(c) ? 1 : 0);
    return jshost::Array{jshost::Value(std::move(d))};
  });
}

KorvaneHandle<Certificate> CSP_Csp::installCertificateFromContainer(KorvaneHandle<std::string> containerName) {
  static const char* const kFunction = "-[CSP_Csp installCertificateFromContainer:]";
  ContainerKey k;
  return underContainerFailure(kFunction, k, [&] {
    const CertContextRef read(readContainerCertificate(kFunction, k, containerName));
    // info below holds only pointers, so this text and the provider buffer must stay alive until
    // the property has been set.
    std::wstring wideName = widenContainerName(kFunction, *containerName);
    // The container was opened through type 75 whatever its key is, so the type to record has to
    // come from the key's algorithm.
    const KeyProvider& provider = providerOfKey(kFunction, k.key);
    wchar_t wideProvider[kWideProviderCapacity] = {0};
    if (MultiByteToWideChar(CP_ACP, 0, provider.name, -1, wideProvider, kWideProviderCapacity) == 0)
      BRIDGE_THROW(kFunction, "MultiByteToWideChar failed. (provider name)");
    CRYPT_KEY_PROV_INFO info{};
    info.pwszContainerName = wideName.data();
    info.pwszProvName = wideProvider;
    info.dwProvType = provider.type;
    info.dwFlags = 0;
    info.cProvParam = 0;
    info.rgProvParam = nullptr;
    info.dwKeySpec = k.keySpec;
    // Must come before the certificate is added: the store's copy takes over the properties the
    // context has at that moment, and without this one it would have no link to its key.
    if (!CertSetCertificateContextProperty(read.get(), CERT_KEY_PROV_INFO_PROP_ID, 0, &info))
      BRIDGE_THROW(kFunction, "CertSetCertificateContextProperty: Code: %d", static_cast<int>(CSP_GetLastError()));
    addToSystemStore(kFunction, read.get(), L"MY", CERT_SYSTEM_STORE_CURRENT_USER);
    // Runs after the addition to "MY", which is not undone if adding to "ROOT" fails.
    if (isSelfSignedCert(read.get()))
      addToSystemStore(kFunction, read.get(), L"ROOT", CERT_SYSTEM_STORE_LOCAL_MACHINE);
    closeContainer(kFunction, k);
    return KorvaneHandle<Certificate>(new Certificate(read.get()));
  });
}

void CSP_Csp::installCertificateToContainer(KorvaneHandle<std::string> serialNumber, KorvaneHandle<std::string> category,
                                            KorvaneHandle<std::string> containerName) {
  static const char* const kFunction = "-[CSP_Csp installCertificateToContainer:::]";
  ContainerKey k;
  underContainerFailure(kFunction, k, [&] {
    // Looked up before the container is opened, so an unknown serial number or category fails
    // without touching the container. The listed certificate must also still be present in the
    // store itself.
    const CertContextRef stored(findCertInCSPStore(serialNumber, category));
    const DWORD type = containerTypeOfCertificate(stored.get());
    requireContainerName(kFunction, containerName);
    acquireContainer(kFunction, k, containerName->c_str(), type, 0);
    takeUserKey(kFunction, k);
    // CryptSetKeyParam takes no length, so the extent of the certificate is given only by the
    // length inside its DER encoding.
    if (!CryptSetKeyParam(k.key, KP_CERTIFICATE, stored.get()->pbCertEncoded, 0))
      BRIDGE_THROW(kFunction, "CryptSetKeyParam. Error: 0x%08x", static_cast<unsigned>(CSP_GetLastError()));
    closeContainer(kFunction, k);
  });
}

bool CSP_Csp::deleteContainer(KorvaneHandle<std::string> containerName, int provType,
                              KorvaneHandle<std::string> provName, bool deleteCert) {
  static const char* const kFunction = "-[CSP_Csp deleteContainer::::]";
  ContainerKey k;
  return underContainerFailure(kFunction, k, [&] {
    requireContainerName(kFunction, containerName);
    // Both argument checks stand before the first deletion, so a bad call changes nothing.
    if (provType == 0) BRIDGE_THROW(kFunction, "provider type not set");
    // Has to precede the container's deletion, because the certificate to look for is read from
    // that container. If the container then cannot be deleted, the certificate stays deleted.
    if (deleteCert) deleteContainerCertificate(containerName);
    // With CRYPT_DELETEKEYSET the call deletes the container and yields no usable handle, so there
    // is nothing to release afterwards and k stays unopened.
    HCRYPTPROV none = 0;
    if (!CryptAcquireContextA(&none, containerName->c_str(), providerText(provName), static_cast<DWORD>(provType),
                              CRYPT_DELETEKEYSET))
      BRIDGE_THROW(kFunction, "CryptAcquireContext. Error: 0x%08x", static_cast<unsigned>(CSP_GetLastError()));
    return true;
  });
}

void CSP_Csp::deleteContainerCertificate(KorvaneHandle<std::string> containerName) {
  PCCERT_CONTEXT read = nullptr;
  try {
    read = getCertFromContainer(containerName);
  } catch (KorvaneHandle<Exception>&) {
    return;  // no certificate to delete: the container goes all the same
  }
  const CertContextRef certificate(read);
  static const char* const kCategories[] = {"MY", "ADDRESSBOOK", "CA", "ROOT"};
  for (const char* category : kCategories) {
    try {
      // deleteCert takes over the context it is given, so each attempt gets a reference of its
      // own. The false argument keeps it from calling deleteContainer again.
      deleteCert(CertDuplicateCertificateContext(certificate.get()),
                 KorvaneHandle<std::string>(new std::string(category)), false);
      // One store is enough: a certificate in both "MY" and "CA" loses only its "MY" copy here.
      return;
    } catch (KorvaneHandle<Exception>&) {
      // not in this store: the next one
    }
  }
}

PCCERT_CONTEXT CSP_Csp::getCertFromStore(PCCERT_CONTEXT context, KorvaneHandle<std::string> storeName) {
  static const char* const kFunction = "-[CSP_Csp getCertFromStore::]";
  // Takes ownership first, so the caller's context is released also when the store cannot be
  // opened.
  const CertContextRef given(context);
  const std::wstring wide = storeNameToWide(storeName.isEmpty() ? std::string() : *storeName);
  HCERTSTORE store = CertOpenStore(CERT_STORE_PROV_SYSTEM, kCertEncoding, 0, CERT_SYSTEM_STORE_CURRENT_USER, wide.c_str());
  if (store == nullptr) BRIDGE_THROW(kFunction, "CertOpenStore failed. Code: %d", static_cast<int>(CSP_GetLastError()));
  PCCERT_CONTEXT copy =
      context != nullptr ? CertFindCertificateInStore(store, kCertEncoding, 0, CERT_FIND_EXISTING, context, nullptr)
                         : nullptr;
  // The copy holds its own reference and stays usable after the store is closed.
  CertCloseStore(store, 0);
  return copy;
}

bool CSP_Csp::deleteCert(PCCERT_CONTEXT context, KorvaneHandle<std::string> category, bool deleteContainer) {
  const CertContextRef copy(getCertFromStore(context, category));
  KorvaneHandle<Certificate> certificate(new Certificate(copy.get()));
  const CertContextRef certificateReference(*certificate);
  ProviderZudaveroz::deletePkiObject(certificate, category);
  // Runs only after the store deletion succeeded, so a certificate that could not be deleted keeps
  // its record.
  removeRecordOf(*objectToPKIItem(certificate)->hash);
  if (deleteContainer) {
    // The name is empty when no container matches the key. deleteContainer then refuses it, and
    // the failure reaches the caller although certificate and record are already gone.
    KorvaneHandle<std::string> name = getContainerNameByCertificate(certificate);
    int provType = 0;
    KorvaneHandle<std::string> provName;
    getProvNameAndType(certificate, provType, provName);
    // The category's copy is gone by now, so the true argument concerns further copies: for a
    // certificate in "MY" and "ROOT" deleted from "MY", the search by the container's certificate
    // goes on to the "ROOT" copy.
    CSP_Csp().deleteContainer(name, provType, provName, true);
  }
  return true;
}
