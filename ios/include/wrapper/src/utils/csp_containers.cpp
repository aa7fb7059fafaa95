// Csp: providers, key containers and the certificates bound to them.
#include <cstdlib>
#include <cstring>

#include "common/excep.h"
#include "common/log.h"
#include "utils/container_key.h"
#include "utils/csp.h"

#if __has_include("azu/capi/capi_pfx.h")
#include "azu/capi/capi_pfx.h"
#endif

// The PKCS #12 export of the kit, when it is linked.
extern "C" BOOL PFXExportCertStoreEx(HCERTSTORE hStore, CRYPT_DATA_BLOB* pPFX, LPCWSTR szPassword, void* pvReserved,
                                     DWORD dwFlags) __attribute__((weak));

static const char* const kUnitPath = "ios/include/wrapper/src/utils/csp";

namespace {

const char kClass[] = "Csp";
const DWORD kEncoding = X509_ASN_ENCODING | PKCS_7_ASN_ENCODING;
const DWORD kUniqueNames = 0x08;
const DWORD kFullyQualified = 0x10;
const DWORD kKeyFingerprint = 107;
const size_t kWideCapacity = 1024;

// Text widened by mbstowcs into 1024 wide characters (a text that does not fit is refused).
std::wstring widen(const std::string& text) {
  std::vector<wchar_t> wide(kWideCapacity, L'\0');
  const size_t n = std::mbstowcs(wide.data(), text.c_str(), kWideCapacity);
  // mbstowcs returns -1 for a byte sequence invalid in the current locale, and the full capacity
  // when no room was left for the terminator. The longest text accepted is therefore 1023
  // characters; 1024 would come back cut off or unterminated.
  if (n == static_cast<size_t>(-1) || n >= kWideCapacity) KORVANE_THROW(kClass, "mbstowcs failed");
  return std::wstring(wide.data(), n);
}

// A provider name goes to the kit only when it holds a non-empty text.
const char* providerText(const KorvaneHandle<std::string>& name) {
  // Null makes CryptAcquireContext take the default provider of the requested type. The pointer
  // belongs to the string in the handle and is good only while that string lives unchanged.
  return !name.isEmpty() && !name->empty() ? name->c_str() : nullptr;
}

// Opens a context or raises with the provider's error code, so a caller never has to test the
// result. The caller owns the context and must release it on each way out.
HCRYPTPROV acquire(const char* container, const char* provider, DWORD type, DWORD flags) {
  HCRYPTPROV prov = 0;
  if (!CryptAcquireContextA(&prov, container, provider, type, flags))
    KORVANE_THROW(kClass, "CryptAcquireContext. Error: 0x%08x", CSP_GetLastError());
  return prov;
}

// Zero is accepted and does nothing. Because this can raise, the catch blocks call
// CryptReleaseContext directly: the exception already under way must stay the one that is
// reported.
void releaseContext(HCRYPTPROV prov) {
  if (prov != 0 && !CryptReleaseContext(prov, 0))
    KORVANE_THROW(kClass, "CryptReleaseContext. Error: 0x%08x", CSP_GetLastError());
}

// A text provider parameter (size query, then the value), without its terminator.
std::string textParam(HCRYPTPROV prov, DWORD param) {
  DWORD n = 0;
  if (!CryptGetProvParam(prov, param, nullptr, &n, 0))
    KORVANE_THROW(kClass, "CryptGetProvParam. Error: 0x%08x", CSP_GetLastError());
  // n counts the terminator: for "abc" it is 4, the string is filled with four bytes and then cut
  // to 3. strlen always finds an end, since std::string keeps a terminator of its own behind the n
  // bytes.
  std::string value(n, '\0');
  if (!CryptGetProvParam(prov, param, reinterpret_cast<BYTE*>(value.data()), &n, 0))
    KORVANE_THROW(kClass, "CryptGetProvParam. Error: 0x%08x", CSP_GetLastError());
  value.resize(std::strlen(value.c_str()));
  return value;
}

// The first text of every PP_ENUMCONTAINERS record with the flags (0x08 unique, 0x10 fully
// qualified). The buffer is sized for the flags used and grows when a record does not fit; only
// ERROR_NO_MORE_ITEMS ends the list, other failures raise or, with endSilently, end it too.
std::vector<std::string> containerNames(HCRYPTPROV prov, DWORD flags, bool endSilently) {
  DWORD size = 0;
  if (!CryptGetProvParam(prov, PP_ENUMCONTAINERS, nullptr, &size, CRYPT_FIRST | flags))
    KORVANE_THROW(kClass, "CryptGetProvParam. Error: 0x%08x", CSP_GetLastError());
  // The extra byte gives a record of the full reported size a terminating zero even if the
  // provider writes none.
  std::vector<char> buffer(size + 1, '\0');
  std::vector<std::string> names;
  // Stays CRYPT_FIRST until a record has been read. If the very first record does not fit, the
  // retry must ask for the first one again; CRYPT_NEXT would start from the wrong place.
  DWORD step = CRYPT_FIRST;
  for (;;) {
    // The call overwrites n with the length of the record, so the capacity has to be set anew on
    // each round.
    DWORD n = static_cast<DWORD>(buffer.size());
    if (!CryptGetProvParam(prov, PP_ENUMCONTAINERS, reinterpret_cast<BYTE*>(buffer.data()), &n, step | flags)) {
      const DWORD e = CSP_GetLastError();
      // Growth is required as well as the error code, otherwise a provider that reports no larger
      // size would keep the loop running forever. With a buffer of 33 bytes and a record of 40, n
      // becomes 40, the buffer 41, and the same step is repeated.
      if (e == AZU_ERROR_MORE_DATA && n > buffer.size()) {
        buffer.assign(n + 1, '\0');
        continue;  // the same record again, into the larger buffer
      }
      if (e == AZU_ERROR_NO_MORE_ITEMS || endSilently) break;
      KORVANE_THROW(kClass, "CryptGetProvParam. Error: 0x%08x", e);
    }
    if (n == 0) break;
    names.emplace_back(buffer.data());
    step = CRYPT_NEXT;
  }
  return names;
}

// Closes the container; a failing release raises.
void closeContainer(ContainerKey& k) {
  if (!k.close()) KORVANE_THROW(kClass, "CryptReleaseContext. Error: 0x%08x", CSP_GetLastError());
}

// Opens the container with its key: the signature key, else the exchange key.
void openContainerKey(ContainerKey& out, const KorvaneHandle<std::string>& containerName, int provType,
                      const KorvaneHandle<std::string>& provName) {
  if (containerName.isEmpty()) KORVANE_THROW(kClass, "container name epmty");
  if (provType == 0) KORVANE_THROW(kClass, "provider type not set");
  // The context is stored in out before the key is looked for. When neither key exists, the
  // exception leaves the context with the caller's ContainerKey, whose destructor releases it.
  out.prov = acquire(containerName->c_str(), providerText(provName), static_cast<DWORD>(provType), 0);
  // keySpec records which of the two keys answered, and installCertificateFromContainer writes it
  // into the certificate's binding. If both attempts fail, the error reported is that of the
  // exchange key, the last one tried.
  for (DWORD spec : {AT_SIGNATURE, AT_KEYEXCHANGE}) {
    if (CryptGetUserKey(out.prov, spec, &out.key)) {
      out.keySpec = spec;
      return;
    }
  }
  KORVANE_THROW(kClass, "CryptGetUserKey. Error: 0x%08x", CSP_GetLastError());
}

// Reads a binary key parameter in two calls, the first for the size and the second for the value.
// Raises if either fails, so a result means that the parameter was really read.
std::vector<uint8_t> keyParam(HCRYPTKEY key, DWORD param) {
  DWORD n = 0;
  if (!CryptGetKeyParam(key, param, nullptr, &n, 0))
    KORVANE_THROW(kClass, "CryptGetKeyParam. Error: 0x%08x", CSP_GetLastError());
  std::vector<uint8_t> value(n);
  if (!CryptGetKeyParam(key, param, value.data(), &n, 0))
    KORVANE_THROW(kClass, "CryptGetKeyParam. Error: 0x%08x", CSP_GetLastError());
  // The size query may report more than is finally written; the second call's n is the true
  // length, and fingerprint comparisons depend on it.
  value.resize(n);
  return value;
}

// Raises when the key's certificate parameter cannot be read or parsed. The new context has its
// own copy of the encoding, so der may go out of scope here; the caller must free the context.
PCCERT_CONTEXT certificateOfKey(HCRYPTKEY key) {
  std::vector<uint8_t> der = keyParam(key, KP_CERTIFICATE);
  PCCERT_CONTEXT c = CertCreateCertificateContext(X509_ASN_ENCODING, der.data(), static_cast<DWORD>(der.size()));
  if (c == nullptr) KORVANE_THROW(kClass, "CertCreateCertificateContext. Error: 0x%08x", CSP_GetLastError());
  return c;
}

// Whether the container holds the key of the fingerprint. A container that cannot be opened for
// the comparison is logged and passed over: one unrelated carrier must not hide the container.
bool sameKeyIn(const std::string& container, const std::vector<uint8_t>& fp) {
  try {
    return Csp::cmpCertAndContFP(container.c_str(), fp.data(), static_cast<unsigned int>(fp.size()));
  } catch (KorvaneHandle<Exception>& e) {
    Logger::GetLogger()->error("getContainerNameByCertificate", "container %s passed over: %s", container.c_str(),
                               e->description().c_str());
    return false;
  }
}

// Returns null on failure without raising, so callers have to check it. The flags choose the store
// location and, for pure lookups, read-only access.
HCERTSTORE openMy(DWORD flags) { return CertOpenStore(CERT_STORE_PROV_SYSTEM, kEncoding, 0, flags, L"MY"); }

}  // namespace

ContainerName::ContainerName() {
  LOGGER_FN();
  // All four handles are filled at once because enumContainers assigns through them with
  // *record->unique and the like, which needs an existing string behind each handle.
  unique = KorvaneHandle<std::string>(new std::string());
  container = KorvaneHandle<std::wstring>(new std::wstring());
  fqcnA = KorvaneHandle<std::string>(new std::string());
  fqcnW = KorvaneHandle<std::wstring>(new std::wstring());
}

std::vector<ProviderProps> Csp::enumProviders() {
  LOGGER_FN();
  try {
    std::vector<ProviderProps> list;
    for (DWORD i = 0;; ++i) {
      DWORD type = 0, n = 0;
      // A failing size query ends the list normally, whatever its error code. With two providers,
      // indexes 0 and 1 are read and the failure at index 2 returns both. Only a failure to read a
      // name whose size was already given raises.
      if (!CryptEnumProvidersA(i, nullptr, 0, &type, nullptr, &n) || n == 0) return list;
      std::vector<char> name(n, '\0');
      if (!CryptEnumProvidersA(i, nullptr, 0, &type, name.data(), &n))
        KORVANE_THROW(kClass, "CryptEnumProviders. Error: 0x%08x", CSP_GetLastError());
      list.push_back(ProviderProps{type, KorvaneHandle<std::string>(new std::string(name.data()))});
    }
  } catch (KorvaneHandle<Exception>& e) {
    KORVANE_WRAP(kClass, e, "Error enum providers");
  }
}

std::vector<KorvaneHandle<ContainerName>> Csp::enumContainers(int provType, KorvaneHandle<std::string> provName) {
  LOGGER_FN();
  try {
    std::vector<ProviderProps> providers;
    // A given type makes a list of one entry and the provider list is not consulted. With type 0
    // the provName argument is ignored, as each listed provider brings its own name.
    if (provType != 0)
      providers.push_back(ProviderProps{static_cast<unsigned int>(provType), provName});
    else
      providers = enumProviders();
    if (providers.empty()) KORVANE_THROW(kClass, "Empty providers list");
    std::vector<KorvaneHandle<ContainerName>> result;
    for (const ProviderProps& p : providers) {
      // With no container name and CRYPT_VERIFYCONTEXT the context is tied to no key container and
      // serves only to list them.
      HCRYPTPROV prov = acquire(nullptr, providerText(p.name), p.type, CRYPT_VERIFYCONTEXT);
      std::vector<std::string> names;
      try {
        // The names are gathered completely and the listing context is released before the first
        // container is opened, so the enumeration state in the provider is not disturbed by the
        // work below.
        names = containerNames(prov, kUniqueNames, false);
      } catch (...) {
        CryptReleaseContext(prov, 0);
        throw;
      }
      releaseContext(prov);
      for (const std::string& unique : names) {
        HCRYPTPROV c = 0;
        if (!CryptAcquireContextA(&c, unique.c_str(), nullptr, p.type, CRYPT_VERIFYCONTEXT)) {
          // One container that cannot be opened does not hide the others.
          Logger::GetLogger()->error(__func__, "CryptAcquireContext(%s). Error: 0x%08x", unique.c_str(),
                                     CSP_GetLastError());
          continue;
        }
        KorvaneHandle<ContainerName> record(new ContainerName());
        // Unlike a container that cannot be opened, one that opens but fails to give its names
        // ends the whole enumeration. The context is released first, then the exception goes on to
        // the outer handler.
        try {
          *record->unique = unique;
          *record->fqcnA = textParam(c, PP_FQCN);
          *record->fqcnW = widen(*record->fqcnA);
          *record->container = widen(textParam(c, PP_CONTAINER));
        } catch (...) {
          CryptReleaseContext(c, 0);
          throw;
        }
        releaseContext(c);
        result.push_back(record);
      }
    }
    return result;
  } catch (KorvaneHandle<Exception>& e) {
    KORVANE_WRAP(kClass, e, "Error enum containers");
  }
}

const wchar_t* Csp::provTypeToProvNameW(unsigned int provType) {
  static const wchar_t* const kNames[7] = {
      L"RurudaRuz GOST R 34.10-2001 Cryptographic Service Provider", nullptr, nullptr, nullptr, nullptr,
      L"RurudaRuz GOST R 34.10-2012 Cryptographic Service Provider",
      L"RurudaRuz GOST R 34.10-2012 Strong Cryptographic Service Provider"};
  // The subtraction is unsigned, so types below 75 wrap to huge values and fail the same test as
  // types above 81. Type 75 gives slot 0, 80 gives 5, 81 gives 6; 74 gives 4294967295 and so null.
  // Types 76 to 79 land on the null entries.
  const unsigned int slot = provType - 75u;
  return slot <= 6 ? kNames[slot] : nullptr;
}

unsigned int Csp::provTypeOfKeyAlgorithm(unsigned int algId) {
  LOGGER_FN();
  // Two algorithm identifiers lead to each type. Types 75, 80 and 81 have a name in
  // provTypeToProvNameW, for example 0xAA46 gives 80 and then slot 5; for 16 and 24 that lookup
  // returns null.
  switch (algId) {
    case 0x2203: case 0xAA05: return 16;
    case 0x2400: case 0xA400: return 24;
    case 0x2E23: case 0xAA24: return 75;
    case 0x2E3D: case 0xAA42: return 81;
    case 0x2E49: case 0xAA46: return 80;
    default: KORVANE_THROW(kClass, "Unsupported container key type");
  }
}

void Csp::deleteContainer(KorvaneHandle<std::string> containerName, int provType, KorvaneHandle<std::string> provName) {
  LOGGER_FN();
  try {
    if (containerName.isEmpty()) KORVANE_THROW(kClass, "container name epmty");
    if (provType == 0) KORVANE_THROW(kClass, "provider type not set");
    // With CRYPT_DELETEKEYSET the acquire call itself deletes the container. The value it returns
    // is no usable context, so it must not be passed to CryptReleaseContext.
    HCRYPTPROV prov = acquire(containerName->c_str(), providerText(provName), static_cast<DWORD>(provType),
                              CRYPT_DELETEKEYSET);
    (void)prov;
  } catch (KorvaneHandle<Exception>& e) {
    KORVANE_WRAP(kClass, e, "Error install certificate from container");
  }
}

KorvaneHandle<Certificate> Csp::getCertificateFromContainer(KorvaneHandle<std::string> containerName, int provType,
                                                            KorvaneHandle<std::string> provName) {
  LOGGER_FN();
  try {
    // Declared inside the try block so that on an exception its destructor gives back the key and
    // context before the handler runs.
    ContainerKey k;
    openContainerKey(k, containerName, provType, provName);
    PCCERT_CONTEXT c = certificateOfKey(k.key);
    KorvaneHandle<Certificate> cert(new Certificate(c));
    // The Certificate is built before this reference is given up, and the result is a duplicate of
    // it. Neither depends on the container, which is closed next.
    CertFreeCertificateContext(c);
    KorvaneHandle<Certificate> result = cert->duplicate();
    // A failing release raises here, and the caller then gets no certificate although it was read.
    closeContainer(k);
    return result;
  } catch (KorvaneHandle<Exception>& e) {
    KORVANE_WRAP(kClass, e, "Error get certificate from container");
  }
}

void Csp::installCertificateFromContainer(KorvaneHandle<std::string> containerName, int provType,
                                          KorvaneHandle<std::string> provName) {
  LOGGER_FN();
  // Both are declared outside the try block so that the handler can free whatever was reached.
  // Null means not yet obtained or already given back.
  PCCERT_CONTEXT c = nullptr;
  HCERTSTORE store = nullptr;
  try {
    ContainerKey k;
    openContainerKey(k, containerName, provType, provName);
    c = certificateOfKey(k.key);
    std::wstring wide = widen(*containerName);
    std::vector<uint8_t> alg = keyParam(k.key, KP_ALGID);
    DWORD algId = 0;
    // The minimum keeps the copy within both buffers. A value shorter than four bytes leaves the
    // rest of algId zero; an empty one leaves 0, which provTypeOfKeyAlgorithm refuses. On a
    // little-endian machine the bytes 49 2E 00 00 become 0x2E49, type 80.
    std::memcpy(&algId, alg.data(), std::min(alg.size(), sizeof algId));
    // The binding takes its provider type from the key's algorithm, not from the provType
    // argument, which only served to open the container.
    const unsigned int type = provTypeOfKeyAlgorithm(algId);
    CRYPT_KEY_PROV_INFO info{};
    // info only points to the text, so wide must live until the property has been set.
    info.pwszContainerName = wide.data();
    info.pwszProvName = const_cast<wchar_t*>(provTypeToProvNameW(type));
    info.dwProvType = type;
    info.dwKeySpec = k.keySpec;
    // The binding has to be on the context before it is added to the store: the store makes its
    // own copy with the properties present at that moment, and a later change to c would not reach
    // it.
    if (!CertSetCertificateContextProperty(c, CERT_KEY_PROV_INFO_PROP_ID, CERT_STORE_NO_CRYPT_RELEASE_FLAG, &info))
      KORVANE_THROW(kClass, "CertSetCertificateContextProperty: Code: %d", static_cast<int>(CSP_GetLastError()));
    store = openMy(CERT_SYSTEM_STORE_CURRENT_USER);
    if (store == nullptr) KORVANE_THROW(kClass, "CertOpenStore failed: Code: %d", static_cast<int>(CSP_GetLastError()));
    // An older copy of the same certificate is replaced together with its properties, so a binding
    // to another container does not survive.
    if (!CertAddCertificateContextToStore(store, c, CERT_STORE_ADD_REPLACE_EXISTING, nullptr))
      KORVANE_THROW(kClass, "CertAddCertificateContextToStore. Error: 0x%08x", CSP_GetLastError());
    CertCloseStore(store, 0);
    // Cleared as soon as it is closed, like c below: closeContainer can still raise, and the
    // handler would otherwise close the store and free the context a second time.
    store = nullptr;
    CertFreeCertificateContext(c);
    c = nullptr;
    closeContainer(k);
  } catch (KorvaneHandle<Exception>& e) {
    if (store != nullptr) CertCloseStore(store, 0);
    if (c != nullptr) CertFreeCertificateContext(c);
    KORVANE_WRAP(kClass, e, "Error install certificate from container");
  }
}

void Csp::installCertificateToContainer(KorvaneHandle<Certificate> certificate, KorvaneHandle<std::string> containerName,
                                        int provType, KorvaneHandle<std::string> provName) {
  LOGGER_FN();
  try {
    if (containerName.isEmpty()) KORVANE_THROW(kClass, "container name epmty");
    if (provType == 0) KORVANE_THROW(kClass, "provider type not set");
    if (certificate.isEmpty()) KORVANE_THROW(kClass, "cert empty");
    ContainerKey k;
    openContainerKey(k, containerName, provType, provName);
    PCCERT_CONTEXT c = createCertificateContext(certificate);
    if (c == nullptr) KORVANE_THROW(kClass, "Error createCertificateContext");
    // The call takes no length; the size of the certificate follows from its DER encoding, so the
    // pointer must lead to a complete encoded certificate.
    const BOOL ok = CryptSetKeyParam(k.key, KP_CERTIFICATE, c->pbCertEncoded, 0);
    // Saved before the context is freed, because that call may change the last error. It is looked
    // at only when ok is false.
    const DWORD error = CSP_GetLastError();
    CertFreeCertificateContext(c);
    if (!ok) KORVANE_THROW(kClass, "CryptSetKeyParam. Error: 0x%08x", error);
    closeContainer(k);
  } catch (KorvaneHandle<Exception>& e) {
    KORVANE_WRAP(kClass, e, "Error install certificate from container");
  }
}

KorvaneHandle<std::string> Csp::getContainerNameByCertificate(KorvaneHandle<Certificate> certificate,
                                                              KorvaneHandle<std::string> unused) {
  LOGGER_FN();
  (void)unused;
  PCCERT_CONTEXT c = nullptr;
  HCRYPTPROV prov = 0;
  HCRYPTKEY key = 0;
  // Cleanup for the failure path, which ignores errors of its own. It frees what is nonzero and
  // clears it, so each step below must clear a variable before or right after releasing it.
  auto release = [&] {
    if (c != nullptr) CertFreeCertificateContext(c);
    if (key != 0) CryptDestroyKey(key);
    if (prov != 0) CryptReleaseContext(prov, 0);
    c = nullptr;
    key = 0;
    prov = 0;
  };
  try {
    KorvaneHandle<std::string> result(new std::string());
    c = createCertificateContext(certificate);
    if (c == nullptr) KORVANE_THROW(kClass, "Error createCertificateContext");
    // This one context serves both to import the certificate's public key and to list the
    // containers.
    prov = acquire(nullptr, nullptr, PROV_GOST_2001_DH, CRYPT_VERIFYCONTEXT);
    if (!CryptImportPublicKeyInfo(prov, c->dwCertEncodingType, &c->pCertInfo->SubjectPublicKeyInfo, &key))
      KORVANE_THROW(kClass, "Error during CryptImportPublicKeyInfo. Error: 0x%08x", CSP_GetLastError());
    // Keys other than GOST ones have no fingerprint: no container holds them.
    DWORD n = 0;
    // Used as a test: when the fingerprint's size cannot be had, the search is skipped and the
    // empty result is returned without an exception.
    if (CryptGetKeyParam(key, kKeyFingerprint, nullptr, &n, 0)) {
      std::vector<uint8_t> fp = keyParam(key, kKeyFingerprint);
      // Enumeration ends silently on an error, so the names collected up to then are still
      // compared. The first match in the provider's order wins and the remaining containers are
      // not opened.
      for (const std::string& name : containerNames(prov, kFullyQualified, true)) {
        if (sameKeyIn(name, fp)) {
          *result = name;
          break;
        }
      }
    }
    CertFreeCertificateContext(c);
    c = nullptr;
    HCRYPTKEY k = key;
    // Cleared before the call, so that a failure is raised without the handler destroying the key
    // again. The context is still set at that point and is released by the handler; further down
    // it is handled in the same way.
    key = 0;
    if (!CryptDestroyKey(k)) KORVANE_THROW(kClass, "CryptDestroyKey. Error: 0x%08x", CSP_GetLastError());
    HCRYPTPROV p = prov;
    prov = 0;
    releaseContext(p);
    return result;
  } catch (KorvaneHandle<Exception>& e) {
    release();
    KORVANE_WRAP(kClass, e, "Error get containerName by Certificate");
  }
}

bool Csp::cmpCertAndContFP(const char* containerName, const unsigned char* fp, unsigned int fpLength) {
  LOGGER_FN();
  try {
    if (fp == nullptr) KORVANE_THROW(kClass, "pbFPCert cannot be null pointer");
    // Opened with CRYPT_VERIFYCONTEXT, since only fingerprints are read and no private key is
    // used. A container that cannot be opened raises here, and sameKeyIn turns that into a
    // mismatch.
    HCRYPTPROV prov = acquire(containerName, nullptr, PROV_GOST_2012_256, CRYPT_VERIFYCONTEXT);
    std::vector<uint8_t> value(fpLength);
    bool same = false;
    // Either key of the container may be the certificate's. A failing query, as when the container
    // has no key of that kind, only moves on to the next parameter.
    for (DWORD param : {PP_SIGNATURE_KEY_FP, PP_EXCHANGE_KEY_FP}) {
      // n goes in as the capacity and comes out as the actual length, so it is reset for each
      // query. With fpLength 32, a container reporting 20 bytes is no match even if those 20
      // agree.
      DWORD n = fpLength;
      if (CryptGetProvParam(prov, param, value.data(), &n, 0) && n == fpLength &&
          std::memcmp(value.data(), fp, fpLength) == 0) {
        same = true;
        break;
      }
    }
    releaseContext(prov);
    return same;
  } catch (KorvaneHandle<Exception>& e) {
    KORVANE_WRAP(kClass, e, "Error compare cert and container FP");
  }
}

bool Csp::findExistingCertificate(PCCERT_CONTEXT& found, HCERTSTORE store, PCCERT_CONTEXT certificate,
                                  unsigned int findFlags, unsigned int encoding) {
  LOGGER_FN();
  try {
    // Cleared before anything can raise, so a caller's cleanup sees either null or a reference it
    // owns. hasPrivateKey and isHaveExportablePrivateKey rely on this.
    found = nullptr;
    if (store == nullptr) KORVANE_THROW(kClass, "certificate store cannot be empty");
    if (certificate == nullptr) KORVANE_THROW(kClass, "certificate context cannot be empty");
    Logger::GetLogger()->write(LoggerLevel::LOGGER_LEVEL_TRACE, __func__, "CertFindCertificateInStore");
    // The search starts at the beginning of the store and matches the certificate itself, not just
    // its subject. On success found is a new reference for the caller to free.
    found = CertFindCertificateInStore(store, encoding, findFlags, CERT_FIND_EXISTING, certificate, nullptr);
    return found != nullptr;
  } catch (KorvaneHandle<Exception>& e) {
    KORVANE_WRAP(kClass, e, "Error find certificate in store. Code: %d", static_cast<int>(CSP_GetLastError()));
  }
}

bool Csp::findExistingCrl(PCCRL_CONTEXT& found, HCERTSTORE store, PCCRL_CONTEXT crl, unsigned int findFlags,
                          unsigned int encoding) {
  LOGGER_FN();
  try {
    // Same contract as in findExistingCertificate: null after any failure, otherwise a reference
    // the caller owns, here to be freed with CertFreeCRLContext.
    found = nullptr;
    if (store == nullptr) KORVANE_THROW(kClass, "certificate store cannot be empty");
    if (crl == nullptr) KORVANE_THROW(kClass, "CRL context cannot be empty");
    Logger::GetLogger()->write(LoggerLevel::LOGGER_LEVEL_TRACE, __func__, "CertFindCRLInStore");
    found = CertFindCRLInStore(store, encoding, findFlags, CRL_FIND_EXISTING, crl, nullptr);
    return found != nullptr;
  } catch (KorvaneHandle<Exception>& e) {
    KORVANE_WRAP(kClass, e, "Error find CRL in store. Code: %d", static_cast<int>(CSP_GetLastError()));
  }
}

bool Csp::hasPrivateKey(KorvaneHandle<Certificate> certificate) {
  LOGGER_FN();
  PCCERT_CONTEXT c = nullptr;
  PCCERT_CONTEXT found = nullptr;
  HCERTSTORE store = nullptr;
  try {
    // A null context is not tested here; findExistingCertificate raises for it and the handler
    // cleans up.
    c = createCertificateContext(certificate);
    store = openMy(CERT_SYSTEM_STORE_CURRENT_USER | CERT_STORE_READONLY_FLAG);
    if (store == nullptr) KORVANE_THROW(kClass, "CertOpenStore(My) failed");
    bool bound = false;
    if (findExistingCertificate(found, store, c, 0, kEncoding)) {
      DWORD n = 0;
      // Only the size is asked for, which is enough to learn that the property exists. The
      // container is not opened, so true tells of a binding and not that the key can be reached
      // now.
      bound = CertGetCertificateContextProperty(found, CERT_KEY_PROV_INFO_PROP_ID, nullptr, &n) != FALSE;
    }
    CertFreeCertificateContext(found);
    CertFreeCertificateContext(c);
    CertCloseStore(store, 0);
    return bound;
  } catch (KorvaneHandle<Exception>& e) {
    CertFreeCertificateContext(found);
    CertFreeCertificateContext(c);
    if (store != nullptr) CertCloseStore(store, 0);
    KORVANE_WRAP(kClass, e, "Error check key existing");
  }
}

bool Csp::isHaveExportablePrivateKey(KorvaneHandle<Certificate> certificate) {
  LOGGER_FN();
  HCERTSTORE my = openMy(CERT_SYSTEM_STORE_CURRENT_USER);
  // Raised before the try block, while there is nothing to release yet.
  if (my == nullptr) KORVANE_THROW(kClass, "CertOpenStore failed");
  PCCERT_CONTEXT c = nullptr;
  PCCERT_CONTEXT found = nullptr;
  HCERTSTORE memory = nullptr;
  // Does not clear what it frees, unlike the one in getContainerNameByCertificate, so it must run
  // exactly once: at the end of the try block or in the handler.
  auto release = [&] {
    CertFreeCertificateContext(found);
    CertFreeCertificateContext(c);
    if (memory != nullptr) CertCloseStore(memory, 0);
    CertCloseStore(my, 0);
  };
  try {
    c = createCertificateContext(certificate);
    if (c == nullptr) KORVANE_THROW(kClass, "Error createCertificateContext");
    // A certificate missing from "MY" raises here, whereas hasPrivateKey answers false for it.
    if (!findExistingCertificate(found, my, c, 0, kEncoding)) KORVANE_THROW(kClass, "Cannot find existing certificate");
    // The export takes in a whole store, so the certificate is put alone into a temporary one in
    // memory; other entries of "MY" then cannot affect the answer.
    memory = CertOpenStore(CERT_STORE_PROV_MEMORY, 0, 0, CERT_STORE_CREATE_NEW_FLAG, nullptr);
    if (memory == nullptr) KORVANE_THROW(kClass, "CertOpenStore failed");
    bool exportable = false;
    if (CertAddCertificateContextToStore(memory, found, CERT_STORE_ADD_NEW, nullptr)) {
      const DWORD flags = 6;  // the private keys, reporting a key that cannot be exported
      CRYPT_DATA_BLOB blob{};
      if (PFXExportCertStoreEx == nullptr) {
        CSP_SetLastError(AZU_E_NOTIMPL);  // no PKCS #12 export in this program
      } else if (PFXExportCertStoreEx(memory, &blob, nullptr, nullptr, flags)) {
        std::vector<BYTE> data(blob.cbData);
        blob.pbData = data.data();
        exportable = PFXExportCertStoreEx(memory, &blob, nullptr, nullptr, flags) != FALSE;
      }
    }
    release();
    return exportable;
  } catch (...) {
    release();
    throw;
  }
}

void* Csp::getCertificateContextProperty(PCCERT_CONTEXT context, unsigned int propId) {
  LOGGER_FN();
  try {
    DWORD n = 0;
    Logger::GetLogger()->write(LoggerLevel::LOGGER_LEVEL_TRACE, __func__, "CertGetCertificateContextProperty");
    if (!CertGetCertificateContextProperty(context, propId, nullptr, &n))
      KORVANE_THROW(kClass, "CertGetCertificateContextProperty(NULL) failed. Code: %d", static_cast<int>(CSP_GetLastError()));
    // malloc(0) may return null, which would be mistaken for lack of memory, so an empty property
    // still gets one byte. The length is not handed to the caller, who has to know the layout from
    // propId.
    void* block = std::malloc(n ? n : 1);
    if (block == nullptr) KORVANE_THROW(kClass, "Memory allocation failed");
    Logger::GetLogger()->write(LoggerLevel::LOGGER_LEVEL_TRACE, __func__, "CertGetCertificateContextProperty");
    if (!CertGetCertificateContextProperty(context, propId, block, &n)) {
      // Taken before free, which may change the last error, so that the exception reports why the
      // property could not be read.
      const DWORD error = CSP_GetLastError();
      std::free(block);
      KORVANE_THROW(kClass, "CertGetCertificateContextProperty(NULL) failed. Code: %d", static_cast<int>(error));
    }
    return block;
  } catch (KorvaneHandle<Exception>& e) {
    KORVANE_WRAP(kClass, e, "Error get certificate context property");
  }
}
