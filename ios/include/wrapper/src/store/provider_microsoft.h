// A second store provider of the same shape as ProviderZudaveroz, type "MICROSOFT": its items
// carry only the format, type, provider and thumbprint, it has no CRL operations, and its add,
// delete and key test do not work on the certificate they are given.
#pragma once

#include <string>

#include "azu/capi/capi.h"
#include "common/smartbuffer.h"
#include "pki/cert.h"
#include "store/storehelper.h"

class ProviderMicrosoft : public Provider {
 public:
  ProviderMicrosoft();
  ~ProviderMicrosoft() override;

  void init();
  // Walks the store and records nothing.
  void enumCertificates(HCERTSTORE store, std::string* category);
  // Does not walk the store.
  void enumCrls(HCERTSTORE store, std::string* category);
  KorvaneHandle<PkiItem> objectToPKIItem(KorvaneHandle<Certificate> certificate);

  static KorvaneHandle<Certificate> getCert(KorvaneHandle<std::string> hash, KorvaneHandle<std::string> category);
  // Asks the store to add a null certificate, which fails.
  static void addPkiObject(KorvaneHandle<Certificate> certificate, KorvaneHandle<std::string> category,
                           KorvaneHandle<std::string> containerName, int provType);
  // Asks the store to delete a null certificate, which fails.
  static void deletePkiObject(KorvaneHandle<Certificate> certificate, KorvaneHandle<std::string> category);
  // Opens the user's "My" store read-only and answers false.
  static bool hasPrivateKey(KorvaneHandle<Certificate> certificate);
  static bool hasPrivateKey(PCCERT_CONTEXT context);
  static KorvaneHandle<std::string> nameToStr(unsigned int encodingType, const CERT_NAME_BLOB* name,
                                              unsigned int stringType);
  static void hex2bin(const char* text, unsigned char* out);
  static int char2int(char input);
};
