// The current user's system stores as both store providers read them.
#pragma once

#include <string>

#include "common/excep.h"
#include "store/provider_zudaveroz.h"

namespace store_internal {

// The system stores a provider lists, in order.
inline const char* const kSystemStores[] = {"MY", "AddressBook", "ROOT", "TRUST", "CA", "Request"};

inline HCERTSTORE openSystemStore(const std::string& name, DWORD flags) {
  const std::wstring wide = storeNameToWide(name);
  return CertOpenStore(CERT_STORE_PROV_SYSTEM, X509_ASN_ENCODING | PKCS_7_ASN_ENCODING, 0, flags, wide.c_str());
}

// Opens each of the current user's system stores and calls visit(store, &category) with the
// store's name as the category; a store that does not open is logged under fn and skipped. The
// store is closed after visit, also when visit throws (the exception goes on unchanged).
template <class Visit>
void visitSystemStores(const char* fn, Visit&& visit) {
  for (const char* name : kSystemStores) {
    HCERTSTORE store = openSystemStore(name, CERT_SYSTEM_STORE_CURRENT_USER);
    if (store == nullptr) {
      Logger::GetLogger()->error(fn, "error open store");
      continue;
    }
    try {
      std::string category = name;
      visit(store, &category);
      CertCloseStore(store, 0);
    } catch (KorvaneHandle<Exception>&) {
      CertCloseStore(store, 0);
      throw;
    }
  }
}

}  // namespace store_internal
