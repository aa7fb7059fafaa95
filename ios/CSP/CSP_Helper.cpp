/*
 * Wraps CryptoAPI for the certificate and container code, turning most failing provider calls into
 * Exceptions that carry the name of the function that asked. Container work goes through one
 * ContainerKey in a fixed order: acquireContainer, then takeUserKey, then keyParam on the key, and
 * closeContainer at the end. Certificate lookups start from the process-wide list and, where a
 * context is needed, go on to the matching copy in the system store. A certificate is matched to
 * its container by key fingerprint, and one table ties key algorithms to provider names and types.
 */
#include "ios/CSP/CSP_Helper.h"

#include <algorithm>
#include <cstring>
#include <functional>
#include <vector>

#include "azu/support/codepage.h"
#include "azu/capi/capi_chain.h"
#include "ios/CSP/BridgeThrow.h"
#include "ios/CSP/CSP_Csp.h"
#include "ios/CSP/StoreLists.h"
#include "ios/DSS/DSSCertInfoStore.h"
#include "store/storehelper.h"

static const char* const kUnitPath = "ios/CSP/CSP_Helper";
static const char* const kClassName = "CSP_Helper";

namespace {

constexpr DWORD kCertEncoding = X509_ASN_ENCODING | PKCS_7_ASN_ENCODING;
constexpr DWORD kGost2001Type = 75;
// Chain parameters that set only their size, so no usage is asked.
constexpr DWORD kUsageOnlyChainParaSize = 32;

// Closes without a null test, so it may be created only after the open has been checked.
struct StoreCloser {
  HCERTSTORE store;
  ~StoreCloser() { CertCloseStore(store, 0); }
};

// The first listed item of this serial number and category; fails under function's name.
KorvaneHandle<Certificate> listedCertificate(const char* function, KorvaneHandle<std::string> serialNumber,
                                             KorvaneHandle<std::string> category) {
  KorvaneHandle<PkiItemCollection> list = StoreLists::certificates();
  KorvaneHandle<Filter> filter(new Filter());
  filter->setSerial(serialNumber);
  filter->setCategory(category);
  // Read the list first: before any listing this fails with "Pointer is NULL".
  KorvaneHandle<PkiItemCollection> found = list->find(filter);
  // An absent serial number or category is refused whatever the filter found, so a search with
  // half of its criteria does not pick an arbitrary certificate.
  if (serialNumber.isEmpty() || category.isEmpty() || found->length() == 0)
    BRIDGE_THROW(function, "Not find certificate!");
  return found->items(0)->certificate;
}

// Two empty blobs are equal. Their data pointers may be null, so memcmp is not reached for them.
bool sameBlob(const CERT_NAME_BLOB& a, const CERT_NAME_BLOB& b) {
  return a.cbData == b.cbData && (a.cbData == 0 || std::memcmp(a.pbData, b.pbData, a.cbData) == 0);
}

// A wide copy of text in a buffer of capacity characters; false when nothing converts.
bool widen(const std::string& text, wchar_t* out, int capacity) {
  // The length of -1 makes the terminator part of the conversion. A text that does not fit makes
  // the call return 0, so it is refused rather than cut: a capacity of 160 leaves room for 159
  // characters and the terminator.
  return MultiByteToWideChar(0, 0, text.c_str(), -1, out, capacity) != 0;
}

// An absent text becomes an empty one, which still converts, as its terminator counts as one
// character. widen therefore accepts it.
const char* textOf(const KorvaneHandle<std::string>& text) { return text.isEmpty() ? "" : text->c_str(); }

constexpr DWORD kGost2012Type = 80;
constexpr DWORD kFullyQualifiedNames = 0x10;

// Has to be read before any other provider call, which could replace the error.
unsigned lastError() { return static_cast<unsigned>(CSP_GetLastError()); }

// The helpers that report a failing key destruction as well as a failing release.
void destroyKeyAndClose(const char* function, ContainerKey& k) {
  // The key goes first, because a key handle must not outlive the provider context it came from.
  if (!k.destroyKey()) BRIDGE_THROW(function, "CryptDestroyKey. Error: 0x%08x", lastError());
  closeContainer(function, k);
}

// Walks the provider's containers by fully qualified name until match answers true; the walk
// ends at the first enumeration call that fails. The buffer is sized for the names read.
std::string firstContainerWhere(const char* function, HCRYPTPROV prov,
                                const std::function<bool(const char*)>& match) {
  // With no buffer the provider reports the room needed for the longest name. A failure of this
  // sizing call is raised, while a later failing call in the walk just means that no container
  // matched and gives an empty text.
  DWORD longest = 0;
  if (!CryptGetProvParam(prov, PP_ENUMCONTAINERS, nullptr, &longest, CRYPT_FIRST | kFullyQualifiedNames))
    BRIDGE_THROW(function, "CryptGetProvParam. Error: 0x%08x", lastError());
  std::vector<char> name(longest + 1, '\0');
  // Asking for the first container again restarts the enumeration after the sizing call.
  for (DWORD step = CRYPT_FIRST;; step = CRYPT_NEXT) {
    // Reset in each round, because the call overwrites n with the length of the name it returned.
    DWORD n = longest;
    if (!CryptGetProvParam(prov, PP_ENUMCONTAINERS, reinterpret_cast<BYTE*>(name.data()), &n,
                           step | kFullyQualifiedNames))
      return std::string();
    // Ends the name inside the buffer whatever length is reported: with longest = 40 the buffer
    // has 41 characters and the terminator lands at index 40 at most.
    name[std::min<size_t>(n, longest)] = '\0';
    if (match(name.data())) return name.data();
  }
}

}  // namespace

void requireContainerName(const char* function, const KorvaneHandle<std::string>& name) {
  if (name.isEmpty() || name->empty()) BRIDGE_THROW(function, "container name epmty");
}

void acquireContainer(const char* function, ContainerKey& k, const char* container, DWORD type, DWORD flags) {
  // No provider name is given, so the type alone selects the provider. A null container is meant
  // for use with CRYPT_VERIFYCONTEXT, which opens a context without access to private keys.
  if (!CryptAcquireContextA(&k.prov, container, nullptr, type, flags))
    BRIDGE_THROW(function, "CryptAcquireContext. Error: 0x%08x", lastError());
}

void takeUserKey(const char* function, ContainerKey& k) {
  // The signature key wins when a container has both. If neither can be taken, the error reported
  // is that of the exchange key, the last one tried.
  for (DWORD spec : {AT_SIGNATURE, AT_KEYEXCHANGE}) {
    if (CryptGetUserKey(k.prov, spec, &k.key)) {
      k.keySpec = spec;
      return;
    }
  }
  BRIDGE_THROW(function, "CryptGetUserKey. Error: 0x%08x", lastError());
}

std::vector<BYTE> keyParam(const char* function, HCRYPTKEY key, DWORD param) {
  DWORD n = 0;
  if (!CryptGetKeyParam(key, param, nullptr, &n, 0)) BRIDGE_THROW(function, "CryptGetKeyParam. Error: 0x%08x", lastError());
  std::vector<BYTE> value(n);
  if (!CryptGetKeyParam(key, param, value.data(), &n, 0))
    BRIDGE_THROW(function, "CryptGetKeyParam. Error: 0x%08x", lastError());
  // The second call may return fewer bytes than the first announced, so the vector is cut to what
  // was really written.
  value.resize(n);
  return value;
}

void closeContainer(const char* function, ContainerKey& k) {
  if (!k.close()) BRIDGE_THROW(function, "CryptReleaseContext. Error: 0x%08x", lastError());
}

KorvaneHandle<Certificate> findCertInCSPStore_returnCert(KorvaneHandle<std::string> serialNumber,
                                                         KorvaneHandle<std::string> category) {
  // Answers from the process-wide list alone, without checking that the store still holds the
  // certificate. findCertInCSPStore does check that.
  return listedCertificate("findCertInCSPStore_returnCert", serialNumber, category);
}

PCCERT_CONTEXT findCertInCSPStore(KorvaneHandle<std::string> serialNumber, KorvaneHandle<std::string> category) {
  static const char* const kFunction = "findCertInCSPStore";
  HCERTSTORE store = CertOpenSystemStoreA(0, category.isEmpty() ? nullptr : category->c_str());
  if (store == nullptr) BRIDGE_THROW(kFunction, "CertOpenSystemStore failed.");
  // Placed before the list lookup, which can throw, so the store is closed on that path too.
  StoreCloser closer{store};
  KorvaneHandle<Certificate> listed = listedCertificate(kFunction, serialNumber, category);
  // Searches the store for the very certificate that the list gave. The context found has its own
  // reference, outlives the closed store and must be freed by the caller.
  PCCERT_CONTEXT copy = CertFindCertificateInStore(store, kCertEncoding, 0, CERT_FIND_EXISTING,
                                                   listed->getCertContext(), nullptr);
  if (copy == nullptr) BRIDGE_THROW(kFunction, "No find exiting certificates.");
  return copy;
}

bool isSelfSignedCert(PCCERT_CONTEXT context) {
  static const char* const kFunction = "isSelfSignedCert";
  // Longer names are cut to 127 characters in both buffers, so long names that differ only near
  // the end look equal here; the comparison of the encoded names still tells them apart.
  char subject[128] = {0};
  char issuer[128] = {0};
  if (context == nullptr || CertGetNameStringA(context, CERT_NAME_SIMPLE_DISPLAY_TYPE, 0, nullptr, subject, sizeof subject) == 0)
    BRIDGE_THROW(kFunction, "Error get subject name.");
  if (CertGetNameStringA(context, CERT_NAME_SIMPLE_DISPLAY_TYPE, CERT_NAME_ISSUER_FLAG, nullptr, issuer,
                         sizeof issuer) == 0)
    BRIDGE_THROW(kFunction, "Error get issuer name.");
  // Display names alone let a CA-issued certificate named like its issuer pass for self-signed.
  return std::strcmp(subject, issuer) == 0 &&
         sameBlob(context->pCertInfo->Subject, context->pCertInfo->Issuer);
}

KorvaneHandle<std::string> getContainerNameByCertificate(KorvaneHandle<Certificate> certificate) {
  static const char* const kFunction = "getContainerNameByCertificate";
  ContainerKey a;
  try {
    PCCERT_CONTEXT context = certificate->getCertContext();
    // A context without a container is enough, because only the certificate's public key is
    // imported into it.
    acquireContainer(kFunction, a, nullptr, kGost2001Type, CRYPT_VERIFYCONTEXT);
    if (!CryptImportPublicKeyInfo(a.prov, context->dwCertEncodingType, &context->pCertInfo->SubjectPublicKeyInfo,
                                  &a.key))
      BRIDGE_THROW(kFunction, "Error during CryptImportPublicKeyInfo. Error: 0x%08x", lastError());
    // The certificate itself does not carry this fingerprint. Importing its public key lets the
    // provider compute it in the form that containers report for their own keys.
    const std::vector<BYTE> fp = keyParam(kFunction, a.key, KP_KEY_FP);
    // Each enumerated container is opened in turn to compare fingerprints, so the time grows with
    // the number of containers. When none matches, the result is an empty text and not a failure,
    // which callers have to check.
    KorvaneHandle<std::string> result(new std::string(firstContainerWhere(kFunction, a.prov, [&fp](const char* name) {
      try {
        return cmpCertAndContFP(name, fp.data(), static_cast<DWORD>(fp.size()));
      } catch (KorvaneHandle<Exception>& e) {
        // One carrier that cannot be opened must not hide the container of the key.
        Logger::GetLogger()->error("getContainerNameByCertificate", "container %s passed over: %s", name,
                                   e->description().c_str());
        return false;
      }
    })));
    destroyKeyAndClose(kFunction, a);
    return result;
  } catch (KorvaneHandle<Exception>& e) {
    BRIDGE_WRAP(kFunction, e, "Error get containerName by Certificate");
  }
}

bool cmpCertAndContFP(const char* containerName, const BYTE* fingerprint, DWORD fingerprintLength) {
  static const char* const kFunction = "cmpCertAndContFP";
  ContainerKey a;
  try {
    if (fingerprint == nullptr) BRIDGE_THROW(kFunction, "pbFPCert cannot be null pointer");
    acquireContainer(kFunction, a, containerName, kGost2012Type, CRYPT_VERIFYCONTEXT);
    bool same = false;
    std::vector<BYTE> value(fingerprintLength);
    for (DWORD param : {PP_SIGNATURE_KEY_FP, PP_EXCHANGE_KEY_FP}) {
      // Set again for each parameter, because the call changes it. The buffer has just the length
      // of the wanted fingerprint.
      DWORD n = fingerprintLength;
      // A failing call only means that this key is absent or its fingerprint is longer than the
      // buffer, so the other key is tried. The length test keeps a shorter answer from being
      // compared with leftover bytes.
      if (CryptGetProvParam(a.prov, param, value.data(), &n, 0) && n >= fingerprintLength &&
          std::memcmp(value.data(), fingerprint, fingerprintLength) == 0) {
        same = true;
        break;
      }
    }
    closeContainer(kFunction, a);
    return same;
  } catch (KorvaneHandle<Exception>& e) {
    BRIDGE_WRAP(kFunction, e, "Error compare cert and container FP");
  }
}

// Answers AT_SIGNATURE (2) when the container has a signature key, else AT_KEYEXCHANGE (1).
// Opening without CRYPT_VERIFYCONTEXT is needed to reach the container's own keys.
int getKeySpec(KorvaneHandle<std::string> containerName, int provType) {
  static const char* const kFunction = "getKeySpec";
  requireContainerName(kFunction, containerName);
  ContainerKey a;
  acquireContainer(kFunction, a, containerName->c_str(), static_cast<DWORD>(provType), 0);
  takeUserKey(kFunction, a);
  // A failing destruction or release makes the whole call fail, although the key specification is
  // already known.
  destroyKeyAndClose(kFunction, a);
  return static_cast<int>(a.keySpec);
}

// The GOST R 34.10-2001 provider comes first: it stands for every other algorithm.
const KeyProvider kKeyProviders[] = {
    {"RurudaRuz GOST R 34.10-2001 KC1 CSP", kGost2001Type, "1.2.643.2.2.19", {0x2E23, 0xAA24}},
    {"RurudaRuz GOST R 34.10-2012 KC1 Strong CSP", 81, "1.2.643.7.1.1.1.2", {0x2E3D, 0xAA42}},
    {"RurudaRuz GOST R 34.10-2012 KC1 CSP", kGost2012Type, "1.2.643.7.1.1.1.1", {0x2E49, 0xAA46}},
};

// Matches the whole identifier: "1.2.643.7.1.1.1.2" gives the provider of type 81. Anything
// unknown, an empty text included, gets the first entry, so the order of the table matters.
const KeyProvider& providerOfPublicKey(const std::string& algorithm) {
  for (const KeyProvider& p : kKeyProviders)
    if (algorithm == p.publicKeyAlgorithm) return p;
  return kKeyProviders[0];
}

// Unlike providerOfPublicKey this has no default: an unknown key algorithm gives null and the
// caller must handle it. Either of an entry's two identifiers matches, so 0x2E3D and 0xAA42 both
// lead to type 81.
const KeyProvider* providerOfKeyAlgorithm(ALG_ID algId) {
  for (const KeyProvider& p : kKeyProviders)
    if (p.keyAlgIds[0] == algId || p.keyAlgIds[1] == algId) return &p;
  return nullptr;
}

// Sets both results for any algorithm; one outside the table gets the first provider and type 75
// without a sign that it was a default.
void getProvNameAndType(KorvaneHandle<Certificate> certificate, int& provType,
                        KorvaneHandle<std::string>& provName) {
  const KeyProvider& provider = providerOfPublicKey(*certificate->getPublicKeyAlgorithm());
  provType = static_cast<int>(provider.type);
  provName = KorvaneHandle<std::string>(new std::string(provider.name));
}

PCCERT_CONTEXT bindCertToPrivateKey(PCCERT_CONTEXT context, KorvaneHandle<std::string> containerName,
                                    KorvaneHandle<std::string> provName, int provType, int keySpec) {
  static const char* const kFunction = "bindCertToPrivateKey";
  wchar_t container[160] = {0};
  wchar_t provider[260] = {0};
  if (!widen(textOf(containerName), container, 160))
    BRIDGE_THROW(kFunction, "MultiByteToWideChar failed. (container name)");
  if (!widen(textOf(provName), provider, 260))
    BRIDGE_THROW(kFunction, "MultiByteToWideChar failed. (provider name)");
  // The structure points into the two local buffers. That is enough, because CryptoAPI copies the
  // property's contents into the context before the call returns.
  CRYPT_KEY_PROV_INFO info{};
  info.pwszContainerName = container;
  info.pwszProvName = provider;
  info.dwProvType = static_cast<DWORD>(provType);
  info.dwFlags = 0;
  info.cProvParam = 0;
  info.rgProvParam = nullptr;
  info.dwKeySpec = static_cast<DWORD>(keySpec);
  // A certificate that reaches "MY" without its key link would be useless for signing.
  if (!CertSetCertificateContextProperty(context, CERT_KEY_PROV_INFO_PROP_ID, 0, &info))
    BRIDGE_THROW(kFunction, "CertSetCertificateContextProperty: Code: %d", static_cast<int>(CSP_GetLastError()));
  // This is the context that was passed in, without an added reference, so it must be released
  // only once.
  return context;
}

bool isGost2001CSPAvailable() {
  static const char* const kFunction = "isGost2001CSPAvailable";
  HCRYPTPROV prov = 0;
  // Being unable to open the provider is the answer "not available" and not a failure. Only a
  // context that opened but cannot be released is raised.
  if (!CryptAcquireContextA(&prov, nullptr, nullptr, kGost2001Type, CRYPT_VERIFYCONTEXT)) return false;
  try {
    if (!CryptReleaseContext(prov, 0))
      BRIDGE_THROW(kFunction, "CryptReleaseContext. Error: 0x%08x", static_cast<unsigned>(CSP_GetLastError()));
  } catch (KorvaneHandle<Exception>& e) {
    BRIDGE_WRAP(kFunction, e, "Error check GOST 2001 provider");
  }
  return true;
}

KorvaneHandle<CertificateCollection> getChainCerts(KorvaneHandle<Certificate> certificate) {
  CERT_CHAIN_PARA para{};
  para.cbSize = kUsageOnlyChainParaSize;
  PCCERT_CHAIN_CONTEXT chain = nullptr;
  // Success only means that a chain was built. Its trust and revocation status is not examined
  // here, so the result may include certificates of a chain that does not verify.
  if (!CertGetCertificateChain(nullptr, certificate->getCertContext(), nullptr, nullptr, &para,
                               CERT_CHAIN_REVOCATION_CHECK_CHAIN | CERT_CHAIN_CACHE_END_CERT, nullptr, &chain) ||
      chain == nullptr)
    BRIDGE_THROW("getChainCerts", "Could not get build chain of certificates.");
  KorvaneHandle<CertificateCollection> result(new CertificateCollection());
  if (chain->cChain > 0) {
    // Only the first simple chain is used. CryptoAPI orders its elements from the end certificate
    // towards the root, and the collection keeps that order.
    PCCERT_SIMPLE_CHAIN simple = chain->rgpChain[0];
    for (DWORD i = 0; i < simple->cElement; ++i) {
      PCCERT_CONTEXT element = simple->rgpElement[i]->pCertContext;
      if (element != nullptr) result->push(KorvaneHandle<Certificate>(new Certificate(element)));
    }
  }
  // The element contexts belong to the chain, so it may be freed only after the loop has wrapped
  // them.
  CertFreeCertificateChain(chain);
  return result;
}

namespace {

struct AlgorithmName {
  const char* oid;
  const char* name;
  // Null for the public-key algorithms, which by themselves fix no digest.
  const char* digestName;  // for signature algorithms
};
const AlgorithmName kGostAlgorithmNames[] = {
    {"1.2.643.7.1.1.1.1", "GOST R 34.10-2012 256-bit", nullptr},
    {"1.2.643.7.1.1.1.2", "GOST R 34.10-2012 512-bit", nullptr},
    {"1.2.643.7.1.1.3.2", "GOST R 34.10-2012 with 34.11-2012 256-bit", "GOST R 34.11-2012 256-bit"},
    {"1.2.643.7.1.1.3.3", "GOST R 34.10-2012 with 34.11-2012 512-bit", "GOST R 34.11-2012 512-bit"},
};

const AlgorithmName* gostAlgorithm(const std::string& oid) {
  for (const AlgorithmName& a : kGostAlgorithmNames)
    if (oid == a.oid) return &a;
  return nullptr;
}

}  // namespace

std::string algorithmDisplayName(const std::string& oid) {
  const AlgorithmName* a = gostAlgorithm(oid);
  // An identifier outside the table is returned unchanged, so callers get a text either way.
  return a != nullptr ? a->name : oid;
}

// "1.2.643.7.1.1.3.3" gives "GOST R 34.11-2012 512-bit". A public-key identifier such as
// "1.2.643.7.1.1.1.1" is in the table but has no digest name, so digestOid is returned as for an
// unknown one.
std::string signatureDigestDisplayName(const std::string& signatureOid, const std::string& digestOid) {
  const AlgorithmName* a = gostAlgorithm(signatureOid);
  return a != nullptr && a->digestName != nullptr ? a->digestName : digestOid;
}

DataFormat::DATA_FORMAT getDataFormat(const std::string& format) {
  // The comparison is exact, so "der" in small letters is refused as unsupported.
  if (format == "DER") return DataFormat::DER;
  if (format == "BASE64") return DataFormat::BASE64;
  BRIDGE_THROW("getDataFormat", "Unsupported data format: \"%s\"", format.c_str());
}

int bindingCert(KorvaneHandle<Certificate> certificate, const jshost::Value& info) {
  DSSCertInfoModel record;
  record.storage = jshost::textForm(info.find("storage"));
  // Made by the same conversion as the listing's hash, so the listing finds this record again. An
  // empty certificate raises its failure here, before the stored records are touched.
  record.thumbprint = *objectToPKIItem(certificate)->hash;
  record.dssCertID = jshost::toInt64(info.find("dssCertID"));
  record.dssUserID = jshost::textForm(info.find("dssUserID"));
  record.dssClientUserID = jshost::textForm(info.find("dssClientUserID"));
  record.hasPin = jshost::isTrue(info.find("hasPin"));
  record.hasPrivateKey = jshost::isTrue(info.find("hasPrivateKey"));
  record.chainBuilding = jshost::isTrue(info.find("chainBuilding"));
  record.keyLocation = jshost::toInt64(info.find("keyLocation"));
  record.certFromNFC = jshost::isTrue(info.find("certFromNFC"));

  DSSCertInfoStore().changeDssCertInfo([&record](DSSCertInfoList& list) {
    auto same = std::find_if(list.begin(), list.end(),
                             [&record](const DSSCertInfoModel& m) { return m.thumbprint == record.thumbprint; });
    // The whole record is replaced, not merged: entries missing from info do not keep their
    // earlier values.
    if (same != list.end()) {
      *same = record;
    } else {
      list.push_back(record);
    }
    // Reports a change in both cases, so the list is stored even when the new record equals the
    // old one.
    return true;
  });
  return 1;
}

KorvaneHandle<Certificate> findServerCert(KorvaneHandle<CertificateCollection> chain) {
  const int64_t n = chain->length();
  // An empty chain gives a handle to an empty certificate, not an empty handle, so callers must
  // test the object.
  if (n == 0) return KorvaneHandle<Certificate>(new Certificate());
  // A single certificate is returned as it is, even a self-signed one.
  if (n == 1) return chain->items(0);
  // Looks for the certificate that issued no other in the chain, whatever the order. With a leaf
  // issued by an intermediate and that one by a root, the intermediate drops out because its
  // subject is the leaf's issuer, the root because it is self-signed, and the leaf remains.
  for (int i = 0; i < n; ++i) {
    KorvaneHandle<Certificate> candidate = chain->items(i);
    if (candidate->isSelfSigned()) continue;
    const std::string subject = *candidate->getSubjectName();
    bool issuedNone = true;
    for (int j = 0; j < n && issuedNone; ++j) issuedNone = subject != *chain->items(j)->getIssuerName();
    // A self-signed root elsewhere in the chain does not disqualify the leaf.
    if (issuedNone) return candidate;
  }
  // Reached when no candidate qualifies, for example when all the certificates are self-signed;
  // the last one then stands in as the answer.
  return chain->items(static_cast<int>(n - 1));
}
