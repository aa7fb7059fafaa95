// The provider of the kit's own certificate stores: lists the certificates and CRLs of the six
// system stores of the current user as store items, and adds, finds and deletes objects in those
// stores (class-level operations that need no provider object).
#pragma once

#include <string>

#include "azu/capi/capi.h"
#include "common/smartbuffer.h"
#include "pki/cert.h"
#include "pki/crl.h"
#include "store/storehelper.h"

class ProviderZudaveroz : public Provider {
 public:
  // Lists "MY", "AddressBook", "ROOT", "TRUST", "CA" and "Request", certificates before CRLs in
  // each; a store that does not open is skipped.
  ProviderZudaveroz();
  // Gives back the certificate contexts of the listed items when this provider holds them last.
  ~ProviderZudaveroz() override;

  void init();
  void enumCertificates(HCERTSTORE store, std::string* category);
  void enumCrls(HCERTSTORE store, std::string* category);
  KorvaneHandle<PkiItem> objectToPKIItem(KorvaneHandle<Certificate> certificate);
  KorvaneHandle<PkiItem> objectToPKIItem(KorvaneHandle<CRL> crl);

  // By SHA-1 thumbprint (hexadecimal, either case; the first 40 digits count).
  static KorvaneHandle<Certificate> getCert(KorvaneHandle<std::string> hash, KorvaneHandle<std::string> category);
  // By thumbprint as lower-case hexadecimal text.
  static KorvaneHandle<CRL> getCRL(KorvaneHandle<std::string> hash, KorvaneHandle<std::string> category);
  // Adds or replaces the certificate in the current user's store of that name; with a provider
  // type other than 0 and a container name, binds it first to that container's key.
  static void addPkiObject(KorvaneHandle<Certificate> certificate, KorvaneHandle<std::string> category,
                           KorvaneHandle<std::string> containerName, int provType);
  static void addPkiObject(KorvaneHandle<CRL> crl, KorvaneHandle<std::string> category);
  // A category with "ROOT" in it names the machine's store (the same stores as the user's).
  static void deletePkiObject(KorvaneHandle<Certificate> certificate, KorvaneHandle<std::string> category);
  static void deletePkiObject(KorvaneHandle<CRL> crl, KorvaneHandle<std::string> category);
  // Whether the copy in the user's "My" store is bound to a key container.
  static bool hasPrivateKey(KorvaneHandle<Certificate> certificate);
  // Whether the context carries the key-provider property.
  static bool hasPrivateKey(PCCERT_CONTEXT context);
  // Pairs of digits to bytes, up to the first NUL of either digit of a pair.
  static void hex2bin(const char* text, unsigned char* out);
  static int char2int(char input);
};

// The wide store name the kit takes: every byte of the text widened to one character.
std::wstring storeNameToWide(const std::string& name);
