// The certificate-list worker (csp_Store): lists the current user's system stores into the
// process-wide certificate list and describes each certificate to the script. Also the store
// item and the certificate-info dictionary that other modules build their records from.
// Failures are Exceptions of the unit ios/CSP/CSP_Csp.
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
};
