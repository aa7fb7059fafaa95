// The CRL worker (csp_Crl): lists the CRLs of the six listed stores into the process-wide CRL
// list with one record per CRL, adds a CRL file to a store and deletes a listed CRL from one.
// No state of its own. Failures are Exceptions of the unit ios/CSP/CSP_Crl.
#pragma once

#include <cstdint>
#include <string>

#include "common/smartbuffer.h"
#include "jshost/value.h"
#include "pki/crl.h"
#include "store/storehelper.h"

// The store item of a CRL: format, type, provider, names, updates, signature algorithm, CRL
// number (its decimal text, of any size), hash and authority key identifier. "CRL empty" for a
// handle that holds no CRL.
KorvaneHandle<PkiItem> objectToPKIItem(KorvaneHandle<CRL> crl);

// The record's "number" of a CRL number's decimal text: the number when it is at most 2^53-1
// (exact in a script number), else -1.
int64_t crlNumberValue(const std::string& decimal);

class CSP_Crl {
 public:
  // Touches neither the provider nor a file.
  CSP_Crl() = default;

  // The records of every CRL of "MY", "ADDRESSBOOK", "ROOT", "TRUST", "CA", "REQUEST", in that
  // order, "key" counted from 1 across them. The CRL list is replaced by the items read, also by
  // those read before a failure.
  jshost::Array unloadCrlsFromStore();
  // Adds the CRL file to the category's store, replacing an equal CRL. Answers 1.
  int saveCrlToStore(KorvaneHandle<std::string> path, KorvaneHandle<std::string> format,
                     KorvaneHandle<std::string> category);
  // Deletes the category's copy of the listed CRL with exactly this hash. Answers 1.
  int deleteCrlFromStore(KorvaneHandle<std::string> hash, KorvaneHandle<std::string> category);
};
