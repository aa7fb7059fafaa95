// The certificate-list and container worker (csp_Store): lists the current user's system stores
// into the process-wide certificate list and describes each certificate to the script; reads,
// installs and writes the certificates of key containers and deletes containers; finds and
// deletes a certificate's copy in a store. Also the store item and the certificate-info
// dictionary that other modules build their records from. Failures are Exceptions of the unit
// ios/CSP/CSP_Csp.
#pragma once

#include <string>

#include "common/smartbuffer.h"
#include "ios/DSS/DSSCertInfoStore.h"
#include "jshost/value.h"
#include "pki/cert.h"
#include "store/storehelper.h"

// The listed stores, in listing order; each name is also the category of its certificates.
extern const char* const kListedStores[6];

// The store item of a certificate: format, type, provider, hash, names, serial, algorithms,
// validity and an empty key. "Certificate empty" for a handle that holds no certificate.
KorvaneHandle<PkiItem> objectToPKIItem(KorvaneHandle<Certificate> certificate);

// The 31-entry certificate-info dictionary. The first record of the list with exactly this
// thumbprint fills the record entries, but only for the category "MY".
jshost::Dictionary getCertProperties(KorvaneHandle<Certificate> certificate, const std::string& category,
                                     KorvaneHandle<std::string> thumbprint, const DSSCertInfoList& records);

// The key-usage names joined with ", "; empty without key usage.
std::string getKeyUsageString(KorvaneHandle<Certificate> certificate);

// The `key` of a listed certificate: the 64-bit string hash of its 20 SHA-1 bytes followed by
// the category.
uint64_t certificateKey(KorvaneHandle<Certificate> certificate, const std::string& category);

class CSP_Csp {
 public:
  // Lists every certificate of the listed stores. The certificate list is replaced by the items
  // read, also by those read before a failure.
  jshost::Array unloadCertsFromStore();

  // The container operations fail with "Error install certificate from container" under their
  // own function name, the cause as inner exception; an absent or empty container name with
  // "container name epmty".

  // The certificate of the container's key (signature key, else exchange key), opened through
  // provider type 75; the caller owns the context.
  PCCERT_CONTEXT getCertFromContainer(KorvaneHandle<std::string> containerName);
  // One container certificate dictionary (category "Container", hasPrivateKey 1).
  jshost::Array getInfoAboutCertFromContainer(KorvaneHandle<std::string> containerName);
  // Binds the container's certificate to its key (provider by the key's algorithm) and adds it
  // to the current user's "MY", a self-signed one also to the local machine's "ROOT".
  KorvaneHandle<Certificate> installCertificateFromContainer(KorvaneHandle<std::string> containerName);
  // Writes the listed certificate (serial number, category) to the container's key.
  void installCertificateToContainer(KorvaneHandle<std::string> serialNumber, KorvaneHandle<std::string> category,
                                     KorvaneHandle<std::string> containerName);
  // Deletes the container; with deleteCert first its certificate from the first of "MY",
  // "ADDRESSBOOK", "CA", "ROOT" that holds it. "provider type not set" for type 0.
  bool deleteContainer(KorvaneHandle<std::string> containerName, int provType, KorvaneHandle<std::string> provName,
                       bool deleteCert);

  // The named store's copy of the certificate, or null; takes over context and releases it.
  PCCERT_CONTEXT getCertFromStore(PCCERT_CONTEXT context, KorvaneHandle<std::string> storeName);
  // Deletes the category's copy of the certificate and its cloud-signature record, and with
  // deleteContainer its key container. Takes over context; every failure is passed on, and what
  // was done before it stays done.
  bool deleteCert(PCCERT_CONTEXT context, KorvaneHandle<std::string> category, bool deleteContainer);

 private:
  // Deletes the container's certificate from the first store that holds it; a container without
  // a readable certificate, or a certificate in none of the stores, is passed over.
  void deleteContainerCertificate(KorvaneHandle<std::string> containerName);
};
