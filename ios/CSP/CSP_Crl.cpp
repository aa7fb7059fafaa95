/*
 * Lists the revocation lists of the user's stores for the script, and adds or deletes single ones.
 * A listing produces two things in step: the records the script gets, and the PkiItem collection
 * handed to StoreLists. Deletion depends on that shared collection, since it finds the CRL there
 * by hash before it touches a store, so a listing has to come first. Saving works from a file and
 * leaves the collection as it was.
 */
#include "ios/CSP/CSP_Crl.h"

#include <cstring>

#include "ios/CSP/BridgeThrow.h"
#include "ios/CSP/CSP_Csp.h"
#include "ios/CSP/CSP_Helper.h"
#include "ios/CSP/StoreLists.h"
#include "store/pkistore.h"
#include "utils/csp.h"

static const char* const kUnitPath = "ios/CSP/CSP_Crl";
static const char* const kClassName = "CSP_Crl";

namespace {

using Text = KorvaneHandle<std::string>;

constexpr DWORD kCertEncoding = X509_ASN_ENCODING | PKCS_7_ASN_ENCODING;
// 2^53 - 1, that is 9007199254740991: above it a double no longer tells neighbouring integers
// apart.
constexpr int64_t kLargestExactNumber = (int64_t{1} << 53) - 1;

Text text(const std::string& s) { return Text(new std::string(s)); }

// Widens byte by byte, which is right only for ASCII store names.
std::wstring wide(const std::string& name) { return std::wstring(name.begin(), name.end()); }

// Answers null on failure; each caller tests for it and throws under its own function name.
HCERTSTORE openUserStore(const std::string& name) {
  return CertOpenStore(CERT_STORE_PROV_SYSTEM, kCertEncoding, 0, CERT_SYSTEM_STORE_CURRENT_USER, wide(name).c_str());
}

// Declared ahead of any context reference taken from the store, so that the store is closed after
// the reference is given back.
struct StoreHandle {
  HCERTSTORE store = nullptr;
  ~StoreHandle() {
    if (store != nullptr) CertCloseStore(store, 0);
  }
};

struct CrlContextRef {
  PCCRL_CONTEXT context = nullptr;
  ~CrlContextRef() {
    if (context != nullptr) CertFreeCRLContext(context);
  }
};

// item.crl must already be set, as the status is computed from it. The value under "hash" is what
// deleteCrlFromStore looks for.
jshost::Dictionary crlRecord(const PkiItem& item, CRL& crl, const std::string& category, int64_t key) {
  return jshost::Dictionary{
      {"issuerName", jshost::Value(*crl.getIssuerName())},
      {"issuerFriendlyName", jshost::Value(*crl.getIssuerFriendlyName())},
      {"thisUpdate", jshost::Value(*crl.getThisUpdate())},
      {"nextUpdate", jshost::Value(*crl.getNextUpdate())},
      {"signatureAlgorithm", jshost::Value(*crl.getSignatureAlgorithm())},
      {"thumbprint", jshost::Value(*item.hash)},
      {"number", jshost::Value(crlNumberValue(*item.crlNumber))},
      {"version", jshost::Value(crl.getVersion())},
      {"hash", jshost::Value(*item.hash)},
      {"category", jshost::Value(category)},
      {"status", jshost::Value(Csp::verifyCRL(item.crl))},
      {"crlAuthorityKeyID", jshost::Value(*item.authorityKeyid)},
      {"key", jshost::Value(key)},
  };
}

}  // namespace

// Answers -1 for an empty text, for any character that is not a digit, a sign included, and for a
// number above the limit; "007" gives 7.
int64_t crlNumberValue(const std::string& decimal) {
  if (decimal.empty()) return -1;
  int64_t value = 0;
  for (char c : decimal) {
    if (c < '0' || c > '9') return -1;
    // Tested before multiplying, so value never overflows. With value 900719925474099, a next
    // digit 1 passes (limit 900719925474099) and gives 9007199254740991, while a 2 lowers the
    // limit to 900719925474098 and ends in -1.
    if (value > (kLargestExactNumber - (c - '0')) / 10) return -1;
    value = value * 10 + (c - '0');
  }
  return value;
}

// Leaves category and crl unset; the listing fills them in. A CRL without an authority key
// identifier gets an empty text there.
KorvaneHandle<PkiItem> objectToPKIItem(KorvaneHandle<CRL> crl) {
  if (crl.isEmpty() || crl->getCrlContext() == nullptr) BRIDGE_THROW("objectToPKIItem", "CRL empty");
  KorvaneHandle<PkiItem> item(new PkiItem());
  item->setFormat(text("DER"));
  item->setType(text("CRL"));
  item->setProvider(text("ZUDAVEROZ"));
  item->setIssuerName(crl->getIssuerName());
  item->setIssuerFriendlyName(crl->getIssuerFriendlyName());
  item->setLastUpdate(crl->getThisUpdate());
  item->setNextUpdate(crl->getNextUpdate());
  item->setSignatureAlgorithm(crl->getSignatureAlgorithm());
  // Any CRL number reads as text; the 32-bit getter refuses large ones.
  item->setCrlNumber(crl->getCrlNumberText());
  item->setHash(text(PkiStore::bin_to_strhex(*crl->getThumbprint())));
  Text authorityKeyId = crl->getAuthorityKeyid();
  item->setAuthorityKeyid(text(authorityKeyId.isEmpty() ? std::string() : PkiStore::bin_to_strhex(*authorityKeyId)));
  return item;
}

jshost::Array CSP_Crl::unloadCrlsFromStore() {
  static const char* const kFunction = "-[CSP_Crl unloadCrlsFromStore]";
  jshost::Array records;
  KorvaneHandle<PkiItemCollection> listed(new PkiItemCollection());
  try {
    // Counts on across all stores, so a key is unique within one listing.
    int64_t key = 1;
    for (const char* name : kListedStores) {
      StoreHandle s;
      s.store = openUserStore(name);
      if (s.store == nullptr) BRIDGE_THROW(kFunction, "CertOpenSystemStore failed.");
      // Each step frees the context passed to it, so the body must not free c unless it leaves the
      // loop early.
      for (PCCRL_CONTEXT c = CertEnumCRLsInStore(s.store, nullptr); c != nullptr; c = CertEnumCRLsInStore(s.store, c)) {
        try {
          KorvaneHandle<CRL> crl(new CRL(c));
          KorvaneHandle<PkiItem> item = objectToPKIItem(crl);
          item->setCategory(text(name));
          item->crl = crl;
          records.push_back(jshost::Value(crlRecord(*item, *crl, name, key)));
          listed->push(item);
          ++key;
        } catch (...) {
          // The walk's own reference, which the next step would have given back.
          CertFreeCRLContext(c);
          throw;
        }
      }
    }
  } catch (...) {
    // A failed listing still replaces the shared one with the items gathered so far, while the
    // script gets the exception and no records.
    StoreLists::replaceCrls(listed);
    throw;
  }
  StoreLists::replaceCrls(listed);
  return records;
}

int CSP_Crl::saveCrlToStore(Text path, Text format, Text category) {
  static const char* const kFunction = "-[CSP_Crl saveCrlToStore:::]";
  const DataFormat::DATA_FORMAT f = getDataFormat(*format);
  KorvaneHandle<CRL> crl(new CRL());
  // Read before the store is opened, so an unreadable file ends the call with the store untouched.
  crl->read(path, f);
  StoreHandle s;
  s.store = openUserStore(*category);
  if (s.store == nullptr) BRIDGE_THROW(kFunction, "CertOpenStore failed.");
  if (!CertAddCRLContextToStore(s.store, crl->getCrlContext(), CERT_STORE_ADD_REPLACE_EXISTING, nullptr))
    BRIDGE_THROW(kFunction, "CertAddCRLContextToStore failed.");
  return 1;
}

int CSP_Crl::deleteCrlFromStore(Text hash, Text category) {
  static const char* const kFunction = "-[CSP_Crl deleteCrlFromStore::]";
  // The category plays no part in this search; it only picks the store to delete from, which
  // matters when several stores hold the same CRL.
  KorvaneHandle<PkiItemCollection> list = StoreLists::crls();
  KorvaneHandle<Filter> filter(new Filter());
  filter->setHash(hash);
  // Before any listing this fails with "Pointer is NULL".
  KorvaneHandle<PkiItemCollection> found = list->find(filter);
  if (found->length() == 0) BRIDGE_THROW(kFunction, "Not find crl!");
  KorvaneHandle<CRL> listedCrl = found->items(0)->crl;
  StoreHandle s;
  s.store = openUserStore(*category);
  if (s.store == nullptr) BRIDGE_THROW(kFunction, "CertOpenStore failed.");
  CrlContextRef existing;
  // The listed context belongs to the earlier listing, so the matching copy in the store just
  // opened has to be found; that copy is the one to delete.
  existing.context = CertFindCRLInStore(s.store, kCertEncoding, 0, CRL_FIND_EXISTING, listedCrl->getCrlContext(), nullptr);
  if (existing.context == nullptr) BRIDGE_THROW(kFunction, "Cannot find existing crl.");
  // CertDeleteCRLFromStore frees the context it is given even when it fails. It therefore gets a
  // duplicate, and existing keeps the reference its destructor frees.
  if (!CertDeleteCRLFromStore(CertDuplicateCRLContext(existing.context)))
    BRIDGE_THROW(kFunction, "CertDeleteCRLFromStore failed.");
  return 1;
}
