// The store facade: the items of the added store providers in one searchable list, certificates
// and CRLs for items, and add and delete requests forwarded to the provider type that serves them
// ("ZUDAVEROZ"). Also the class-level hexadecimal text of bytes.
#pragma once

#include <string>

#include "common/smartbuffer.h"
#include "pki/cert.h"
#include "pki/certs.h"
#include "pki/crl.h"
#include "store/storehelper.h"

class PkiStore {
 public:
  // The path of the store-item cache must be given; it is not used further.
  explicit PkiStore(KorvaneHandle<std::string> json);
  // Gives back the certificate contexts of listed items that the facade holds last.
  ~PkiStore();
  PkiStore(const PkiStore&) = delete;
  PkiStore& operator=(const PkiStore&) = delete;

  // Adds the provider and copies of its items (failures pass through unchanged).
  void addProvider(KorvaneHandle<Provider> provider);
  // The facade's own list, not a copy.
  KorvaneHandle<PkiItemCollection> getItems();
  KorvaneHandle<PkiItemCollection> find(KorvaneHandle<Filter> filter);
  // The first "KEY" item whose hash is the key text of the first item with the filter's hash; an
  // empty item when there is none.
  KorvaneHandle<PkiItem> findKey(KorvaneHandle<Filter> filter);
  // The listed Certificate of the first item with the same hash and provider that has one.
  KorvaneHandle<Certificate> getItemCert(KorvaneHandle<PkiItem> item);
  // The listed CRL, else the one in the item's store; an empty CRL when no item matches.
  KorvaneHandle<CRL> getItemCrl(KorvaneHandle<PkiItem> item);
  KorvaneHandle<CertificateCollection> getCerts();
  KorvaneHandle<std::string> addPkiObject(KorvaneHandle<Provider> provider, KorvaneHandle<std::string> category,
                                          KorvaneHandle<Certificate> certificate,
                                          KorvaneHandle<std::string> containerName, int provType);
  KorvaneHandle<std::string> addPkiObject(KorvaneHandle<Provider> provider, KorvaneHandle<std::string> category,
                                          KorvaneHandle<CRL> crl);
  void deletePkiObject(KorvaneHandle<Provider> provider, KorvaneHandle<std::string> category,
                       KorvaneHandle<Certificate> certificate);
  // Does nothing when the provider or the CRL handle holds no object.
  void deletePkiObject(KorvaneHandle<Provider> provider, KorvaneHandle<std::string> category,
                       KorvaneHandle<CRL> crl);

  // Lower-case hexadecimal text of n bytes into a new buffer from malloc that the caller frees.
  // Throws std::bad_alloc when the buffer cannot be had.
  static void bin_to_strhex(const unsigned char* bin, unsigned int n, char** result);
  // The same text of a byte string, as a string.
  static std::string bin_to_strhex(const std::string& bytes);

 private:
  KorvaneHandle<ProviderCollection> providerCollection;
  KorvaneHandle<PkiItemCollection> storeItemCollection;
};
