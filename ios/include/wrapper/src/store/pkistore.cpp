#include "store/pkistore.h"

#include <cstdlib>
#include <cstring>
#include <new>

#include "common/excep.h"
#include "store/provider_zudaveroz.h"

static const char* const kUnitPath = "ios/include/wrapper/src/store/pkistore";

namespace {

const char kClass[] = "PkiStore";

bool same(const KorvaneHandle<std::string>& a, const KorvaneHandle<std::string>& b) {
  return std::strcmp(a->c_str(), b->c_str()) == 0;
}

bool isZudaveroz(const KorvaneHandle<Provider>& provider) { return std::strcmp(provider->type->c_str(), "ZUDAVEROZ") == 0; }

}  // namespace

PkiStore::PkiStore(KorvaneHandle<std::string> json) : providerCollection(), storeItemCollection() {
  LOGGER_FN();
  try {
    if (json.isEmpty()) KORVANE_THROW(kClass, "json empty");
    providerCollection = KorvaneHandle<ProviderCollection>(new ProviderCollection());
    storeItemCollection = KorvaneHandle<PkiItemCollection>(new PkiItemCollection());
  } catch (KorvaneHandle<Exception>& e) {
    KORVANE_WRAP(kClass, e, "Cannot be constructed PkiStore(KorvaneHandle<std::string> json)");
  }
}

PkiStore::~PkiStore() { releaseSoleCertificates(storeItemCollection); }

void PkiStore::addProvider(KorvaneHandle<Provider> provider) {
  LOGGER_FN();
  providerCollection->push(provider);
  KorvaneHandle<PkiItemCollection> items = provider->getProviderItemCollection();
  for (int i = 0; i < items->length(); ++i) storeItemCollection->push(items->items(i));
}

KorvaneHandle<PkiItemCollection> PkiStore::getItems() {
  LOGGER_FN();
  return storeItemCollection;
}

KorvaneHandle<PkiItemCollection> PkiStore::find(KorvaneHandle<Filter> filter) {
  LOGGER_FN();
  try {
    if (storeItemCollection.isEmpty()) KORVANE_THROW(kClass, "Store no have pki elements");
    return storeItemCollection->find(filter);
  } catch (KorvaneHandle<Exception>& e) {
    KORVANE_WRAP(kClass, e, "Error search object");
  }
}

KorvaneHandle<PkiItem> PkiStore::findKey(KorvaneHandle<Filter> filter) {
  LOGGER_FN();
  try {
    if (filter->hash.isEmpty()) KORVANE_THROW(kClass, "Need hash certificate\\request for search key");
    if (storeItemCollection.isEmpty()) KORVANE_THROW(kClass, "Store no have pki elements");
    KorvaneHandle<PkiItem> result(new PkiItem());
    const std::vector<PkiItem>& items = storeItemCollection->items_;
    for (const PkiItem& item : items) {
      if (!same(item.hash, filter->hash)) continue;
      KorvaneHandle<std::string> key;
      if (!item.IPkiCertificate::key.isEmpty())
        key = item.IPkiCertificate::key;
      else if (!item.IPkiRequest::key.isEmpty())
        key = item.IPkiRequest::key;
      else
        KORVANE_THROW(kClass, "Object no have key");
      for (const PkiItem& candidate : items) {
        if (std::strcmp(candidate.type->c_str(), "KEY") == 0 && same(candidate.hash, key)) {
          result = KorvaneHandle<PkiItem>(new PkiItem(candidate));
          break;
        }
      }
      break;
    }
    return result;
  } catch (KorvaneHandle<Exception>& e) {
    KORVANE_WRAP(kClass, e, "Error search key");
  }
}

KorvaneHandle<Certificate> PkiStore::getItemCert(KorvaneHandle<PkiItem> item) {
  LOGGER_FN();
  try {
    if (storeItemCollection.isEmpty()) KORVANE_THROW(kClass, "Store no have pki elements");
    KorvaneHandle<Certificate> result;
    const bool system = std::strcmp(item->provider->c_str(), "SYSTEM") == 0;
    if (!system) {
      if (std::strcmp(item->provider->c_str(), "ZUDAVEROZ") != 0) KORVANE_THROW(kClass, "Provider type unsoported");
      for (const PkiItem& listed : storeItemCollection->items_) {
        if (same(listed.hash, item->hash) && same(listed.provider, item->provider) && !listed.certificate.isEmpty()) {
          result = listed.certificate;
          break;
        }
      }
    }
    if (result.isEmpty()) KORVANE_THROW(kClass, "Error get certificate");
    return result;
  } catch (KorvaneHandle<Exception>& e) {
    KORVANE_WRAP(kClass, e, "Error get cert from store");
  }
}

KorvaneHandle<CRL> PkiStore::getItemCrl(KorvaneHandle<PkiItem> item) {
  LOGGER_FN();
  try {
    KorvaneHandle<CRL> result(new CRL());
    if (std::strcmp(item->provider->c_str(), "ZUDAVEROZ") != 0) KORVANE_THROW(kClass, "Provider type unsoported");
    for (const PkiItem& listed : storeItemCollection->items_) {
      if (same(listed.hash, item->hash) && same(listed.provider, item->provider)) {
        result = !listed.crl.isEmpty() ? listed.crl : ProviderZudaveroz::getCRL(item->hash, item->category);
        break;
      }
    }
    return result;
  } catch (KorvaneHandle<Exception>& e) {
    KORVANE_WRAP(kClass, e, "Error get crl from store");
  }
}

KorvaneHandle<CertificateCollection> PkiStore::getCerts() {
  LOGGER_FN();
  try {
    KorvaneHandle<CertificateCollection> result(new CertificateCollection());
    if (providerCollection->length() == 0) KORVANE_THROW(kClass, "Collection providers empty");
    for (int p = 0; p < providerCollection->length(); ++p) {
      KorvaneHandle<PkiItemCollection> items = providerCollection->items(p)->getProviderItemCollection();
      for (int i = 0; i < items->length(); ++i) {
        KorvaneHandle<PkiItem> item = items->items(i);
        if (std::strcmp(item->type->c_str(), "CERTIFICATE") != 0) continue;
        result->push(getItemCert(item));
      }
    }
    return result;
  } catch (KorvaneHandle<Exception>& e) {
    KORVANE_WRAP(kClass, e, "Error get certs from store");
  }
}

KorvaneHandle<std::string> PkiStore::addPkiObject(KorvaneHandle<Provider> provider, KorvaneHandle<std::string> category,
                                                  KorvaneHandle<Certificate> certificate,
                                                  KorvaneHandle<std::string> containerName, int provType) {
  LOGGER_FN();
  try {
    if (!isZudaveroz(provider)) KORVANE_THROW(kClass, "Provider type unsoported");
    ProviderZudaveroz::addPkiObject(certificate, category, containerName, provType);
    return KorvaneHandle<std::string>(new std::string());
  } catch (KorvaneHandle<Exception>& e) {
    KORVANE_WRAP(kClass, e, "Error add certificate to store");
  }
}

KorvaneHandle<std::string> PkiStore::addPkiObject(KorvaneHandle<Provider> provider, KorvaneHandle<std::string> category,
                                                  KorvaneHandle<CRL> crl) {
  LOGGER_FN();
  try {
    if (!isZudaveroz(provider)) KORVANE_THROW(kClass, "Provider type unsoported");
    ProviderZudaveroz::addPkiObject(crl, category);
    return KorvaneHandle<std::string>(new std::string());
  } catch (KorvaneHandle<Exception>& e) {
    KORVANE_WRAP(kClass, e, "Error add crl to store");
  }
}

void PkiStore::deletePkiObject(KorvaneHandle<Provider> provider, KorvaneHandle<std::string> category,
                               KorvaneHandle<Certificate> certificate) {
  LOGGER_FN();
  try {
    if (!isZudaveroz(provider)) KORVANE_THROW(kClass, "Provider type unsoported");
    ProviderZudaveroz::deletePkiObject(certificate, category);
  } catch (KorvaneHandle<Exception>& e) {
    KORVANE_WRAP(kClass, e, "Error delete certificate from store");
  }
}

void PkiStore::deletePkiObject(KorvaneHandle<Provider> provider, KorvaneHandle<std::string> category,
                               KorvaneHandle<CRL> crl) {
  LOGGER_FN();
  if (provider.isEmpty() || crl.isEmpty()) return;
  try {
    if (!isZudaveroz(provider)) KORVANE_THROW(kClass, "Provider type unsoported");
    ProviderZudaveroz::deletePkiObject(crl, category);
  } catch (KorvaneHandle<Exception>& e) {
    KORVANE_WRAP(kClass, e, "Error delete certificate from store");
  }
}

void PkiStore::bin_to_strhex(const unsigned char* bin, unsigned int n, char** result) {
  static const char kDigits[] = "0123456789abcdef";
  // The size is computed in size_t: 2n + 1 in 32 bits would wrap for n from 2^31 up.
  const size_t len = 2 * static_cast<size_t>(n);
  char* text = static_cast<char*>(std::malloc(len + 1));
  if (text == nullptr) throw std::bad_alloc();
  *result = text;
  text[len] = '\0';
  for (unsigned int i = 0; i < n; ++i) {
    text[2 * static_cast<size_t>(i)] = kDigits[bin[i] >> 4];
    text[2 * static_cast<size_t>(i) + 1] = kDigits[bin[i] & 0x0F];
  }
}

std::string PkiStore::bin_to_strhex(const std::string& bytes) {
  char* text = nullptr;
  bin_to_strhex(reinterpret_cast<const unsigned char*>(bytes.data()), static_cast<unsigned int>(bytes.size()), &text);
  std::string out(text);
  std::free(text);
  return out;
}
