/*
 * Reads, writes, installs, classifies and deletes certificates through the CSP's certificate
 * stores and key containers, and builds their chains. One current certificate is kept in cert,
 * with certOwnsContext_ telling whether its context reference must be given back here;
 * replaceCurrent changes the two together. Methods that take a serial number and a category look
 * the certificate up in that store and leave the current one alone, while load searches the list
 * of an earlier listing. Failures detected here are logged and thrown through BRIDGE_THROW.
 */
#include "ios/CSP/CSP_Cert.h"

#include <string>

#include "azu/capi/capi_chain.h"
#include "ios/CSP/BridgeThrow.h"
#include "ios/CSP/CSP_Csp.h"
#include "ios/CSP/CSP_Helper.h"
#include "ios/CSP/StoreLists.h"
#include "store/storehelper.h"
#include "utils/cert_context_ref.h"
#include "utils/csp.h"

// BRIDGE_THROW expands to these two names, so they have to be defined before its first use in the
// unit.
static const char* const kUnitPath = "ios/CSP/CSP_Cert";
static const char* const kClassName = "CSP_Cert";

namespace {

using Text = KorvaneHandle<std::string>;

constexpr DWORD kCertEncoding = X509_ASN_ENCODING | PKCS_7_ASN_ENCODING;
// With the open-existing flag an unknown category fails to open instead of creating a new store
// under that name.
constexpr DWORD kExistingUserStore = CERT_SYSTEM_STORE_CURRENT_USER | CERT_STORE_OPEN_EXISTING_FLAG;
// The size of CERT_CHAIN_PARA up to the end of RequestedUsage with 64-bit pointers: 4 bytes of
// cbSize, 4 of padding and 24 of usage. Passed as cbSize, it tells the chain call that the later
// fields are absent.
constexpr DWORD kUsageOnlyChainParaSize = 32;

Text text(const std::string& s) { return Text(new std::string(s)); }

// A certificate file in a new certificate; the caller gives its reference back (CertContextRef).
KorvaneHandle<Certificate> readCertificate(const Text& path, DataFormat::DATA_FORMAT format) {
  KorvaneHandle<Certificate> c(new Certificate());
  c->read(path, format);
  return c;
}

// The fully qualified name of the container that holds the certificate's key, or "". A failing
// search counts as none.
std::string containerOf(KorvaneHandle<Certificate> certificate) {
  // Callers only need to know whether there is a key, so a bridge exception is logged and becomes
  // "". Exceptions of other types still get through.
  try {
    Text name = Csp::getContainerNameByCertificate(certificate, text(""));
    return name.isEmpty() ? std::string() : *name;
  } catch (KorvaneHandle<Exception>& e) {
    Logger::GetLogger()->warn("containerOf", "container search failed, taken as no container: %s",
                              e.isEmpty() ? "" : e->description().c_str());
    return std::string();
  }
}

// Widens byte by byte, which suits ASCII store names such as MY or ROOT.
std::wstring wide(const std::string& name) { return std::wstring(name.begin(), name.end()); }

// Closes the store on every way out, including the throw in saveCert.
struct StoreHandle {
  HCERTSTORE store = nullptr;
  ~StoreHandle() {
    if (store != nullptr) CertCloseStore(store, 0);
  }
};

}  // namespace

// The new certificate and its flag are in place before the old reference is given back, so cert
// never points to a certificate whose context has already been released.
void CSP_Cert::replaceCurrent(KorvaneHandle<Certificate> next, bool ownsContext) {
  KorvaneHandle<Certificate> previous = cert;
  const bool previousOwned = certOwnsContext_;
  cert = next;
  certOwnsContext_ = ownsContext;
  if (previousOwned && !previous.isEmpty() && !previous->isEmpty()) {
    // Its destructor, at the end of this block, gives the reference back.
    const CertContextRef given(*previous);
  }
}

int CSP_Cert::load(Text serialNumber) {
  static const char* const kFunction = "-[CSP_Cert load:]";
  KorvaneHandle<PkiItemCollection> list = StoreLists::certificates();
  KorvaneHandle<Filter> filter(new Filter());
  filter->setSerial(serialNumber);
  // Before any listing this fails with "Pointer is NULL".
  KorvaneHandle<PkiItemCollection> found = list->find(filter);
  // A missing serial number and a search without a match end in the same error. When several items
  // match, the first one is taken.
  if (serialNumber.isEmpty() || found->length() == 0) BRIDGE_THROW(kFunction, "Not find certificate!");
  // The list item's own object: the list gives back only references nothing else holds.
  replaceCurrent(found->items(0)->certificate, false);
  return 1;
}

KorvaneHandle<Certificate> CSP_Cert::loadFromFile(Text path, Text format) {
  const DataFormat::DATA_FORMAT f = getDataFormat(*format);
  // The new object becomes current before it is read, so after a failed read the earlier
  // certificate is no longer the current one. The format is worked out first, while the earlier
  // one is still in place.
  replaceCurrent(KorvaneHandle<Certificate>(new Certificate()), true);
  cert->read(path, f);
  return cert;
}

int CSP_Cert::save(Text path, Text format) {
  const DataFormat::DATA_FORMAT f = getDataFormat(*format);
  if (cert.isEmpty()) BRIDGE_THROW("-[CSP_Cert save:::]", "Certificate not loaded.");
  cert->write(path, f);
  return 1;
}

int CSP_Cert::exportCert(Text serialNumber, Text path, Text format, Text category) {
  const DataFormat::DATA_FORMAT f = getDataFormat(*format);
  const CertContextRef storeCopy(findCertInCSPStore(serialNumber, category));
  KorvaneHandle<Certificate> c(new Certificate(storeCopy.get()));
  // Two references are held here, the one from the store search and the one of the new
  // Certificate. Both are given back on return, and also when write throws.
  const CertContextRef own(*c);
  c->write(path, f);
  return 1;
}

int CSP_Cert::exportCertFromBASE64(KorvaneHandle<Certificate> certificate, Text path, Text format) {
  const DataFormat::DATA_FORMAT f = getDataFormat(*format);
  if (certificate.isEmpty()) BRIDGE_THROW("-[CSP_Cert exportCertFromBASE64:::]", "Certificate not loaded.");
  certificate->write(path, f);
  return 1;
}

int CSP_Cert::saveCert(KorvaneHandle<Certificate> certificate, Text category) {
  static const char* const kFunction = "-[CSP_Cert saveCert::]";
  PCCERT_CONTEXT context = certificate->getCertContext();
  // Only the personal store ties a certificate to a key. If a container is found, the certificate
  // is first installed in it and then bound to the key; without one it is added to MY as it is.
  if (*category == "MY") {
    const std::string container = containerOf(certificate);
    if (!container.empty()) {
      int provType = 0;
      Text provName;
      getProvNameAndType(certificate, provType, provName);
      // Needs the provType that getProvNameAndType has just filled in, so the order of these two
      // calls matters.
      const int keySpec = getKeySpec(text(container), provType);
      Csp::installCertificateToContainer(certificate, text(container), provType, provName);
      // From here on, the context added to the store is the one that carries the link to the
      // private key.
      context = bindCertToPrivateKey(context, text(container), provName, provType, keySpec);
    }
  }
  StoreHandle s;
  s.store = CertOpenStore(CERT_STORE_PROV_SYSTEM, kCertEncoding, 0, kExistingUserStore, wide(*category).c_str());
  // A store that does not exist is not made: the add is refused with the open's code.
  if (s.store == nullptr || !CertAddCertificateContextToStore(s.store, context, CERT_STORE_ADD_REPLACE_EXISTING, nullptr))
    BRIDGE_THROW(kFunction, "CertAddCertificateContextToStore failed: Code: %d", static_cast<int>(CSP_GetLastError()));
  return 1;
}

KorvaneHandle<std::string> CSP_Cert::getCertCategory(Text path, Text format) {
  KorvaneHandle<Certificate> c = readCertificate(path, getDataFormat(*format));
  const CertContextRef own(*c);
  // The key is asked about first, so a self-signed CA with a container here is MY and not ROOT. A
  // self-signed certificate that is neither a CA nor has a container ends up in ADDRESSBOOK.
  if (!containerOf(c).empty()) return text("MY");
  if (c->isCA()) return text(c->isSelfSigned() ? "ROOT" : "CA");
  return text("ADDRESSBOOK");
}

int CSP_Cert::checkCertCategory(Text path, Text format, Text category) {
  KorvaneHandle<Certificate> c = readCertificate(path, getDataFormat(*format));
  const CertContextRef own(*c);
  const bool inContainer = !containerOf(c).empty();
  const std::string& asked = *category;
  // Looser than getCertCategory, since categories may overlap: a self-signed CA passes for both CA
  // and ROOT, ROOT does not ask for a CA, and ADDRESSBOOK takes any certificate. An unknown
  // category gives 0.
  if (asked == "MY") return inContainer ? 1 : 0;
  if (asked == "CA") return c->isCA() ? 1 : 0;
  if (asked == "ROOT") return c->isSelfSigned() ? 1 : 0;
  return asked == "ADDRESSBOOK" ? 1 : 0;
}

int CSP_Cert::deleteCertInStore(Text serialNumber, Text category, bool deleteCont) {
  PCCERT_CONTEXT storeCopy = findCertInCSPStore(serialNumber, category);
  // The context is handed to deleteCert as a raw pointer, without the CertContextRef used in
  // exportCert, so this method does not release it itself.
  return CSP_Csp().deleteCert(storeCopy, category, deleteCont) ? 1 : 0;
}

KorvaneHandle<Certificate> CSP_Cert::loadedCertificate(const std::string& method) const {
  if (cert.isEmpty()) {
    // The method is given in selector form: "save:::" is reported as "-[CSP_Cert save:::]".
    const std::string function = "-[CSP_Cert " + method + "]";
    BRIDGE_THROW(function.c_str(), "Certificate not loaded!");
  }
  return cert;
}

// Each record holds its own reference to its certificate's context, given back here. A certificate
// taken from the records must not be used after they are gone.
ChainRecords::~ChainRecords() {
  for (const chainCertStruct& r : elements)
    if (!r.certificate.isEmpty()) {
      const CertContextRef given(*r.certificate);
    }
}

ChainRecords CSP_Cert::getChainCerts(Text serialNumber, Text category) {
  static const char* const kFunction = "-[CSP_Cert getChainCerts::]";
  const CertContextRef storeCopy(findCertInCSPStore(serialNumber, category));
  CERT_CHAIN_PARA para{};
  para.cbSize = kUsageOnlyChainParaSize;
  PCCERT_CHAIN_CONTEXT chain = nullptr;
  // The null engine and time mean the default engine and the present moment. Success only says
  // that a chain was built; what is wrong with it is in the trust status of its elements.
  if (!CertGetCertificateChain(nullptr, storeCopy.get(), nullptr, nullptr, &para,
                               CERT_CHAIN_REVOCATION_CHECK_CHAIN | CERT_CHAIN_CACHE_END_CERT, nullptr, &chain) ||
      chain == nullptr)
    BRIDGE_THROW(kFunction, "Could not get build chain of certificates.");
  ChainRecords records;
  try {
    if (chain->cChain > 0) {
      PCCERT_SIMPLE_CHAIN simple = chain->rgpChain[0];
      // Elements run from the certificate asked about, at 0, up towards the root, and the records
      // keep that order. Only the first simple chain is read.
      for (DWORD i = 0; i < simple->cElement; ++i) {
        const CERT_CHAIN_ELEMENT& element = *simple->rgpElement[i];
        chainCertStruct r;
        r.errorCode = element.TrustStatus.dwErrorStatus;
        r.certificate = KorvaneHandle<Certificate>(new Certificate(element.pCertContext));
        // Stored before the verification, which may throw: the destructor of records then gives
        // this reference back too. The result is written into the stored copy afterwards, since r
        // is a separate object.
        records.elements.push_back(r);
        r.chainBuilding = Csp::verifyCertificateChain(r.certificate) ? 1 : 0;
        records.elements.back().chainBuilding = r.chainBuilding;
      }
    }
  } catch (...) {
    // The chain context has no owner object, so it is freed by hand here and again on the normal
    // path below.
    CertFreeCertificateChain(chain);
    throw;
  }
  CertFreeCertificateChain(chain);
  return records;
}
