#include "ios/CSP/CSP_Csp.h"

#include <cstdlib>
#include <cstring>

#include "ios/CSP/BridgeThrow.h"
#include "ios/CSP/CityHash64.h"
#include "ios/CSP/StoreLists.h"
#include "store/pkistore.h"
#include "utils/tools.h"

#if __has_include("utils/csp.h")
#include "utils/csp.h"
#define BRIDGE_HAS_CHAIN_ENGINE 1
#endif

static const char* const kUnitPath = "ios/CSP/CSP_Csp";
static const char* const kClassName = "CSP_Csp";

const char* const kListedStores[6] = {"MY", "ADDRESSBOOK", "ROOT", "TRUST", "CA", "REQUEST"};

namespace {

constexpr DWORD kCertEncoding = X509_ASN_ENCODING | PKCS_7_ASN_ENCODING;

KorvaneHandle<std::string> text(const std::string& s) { return KorvaneHandle<std::string>(new std::string(s)); }

std::string listDigestName(const std::string& signatureAlgorithm, KorvaneHandle<Certificate>& certificate) {
  if (signatureAlgorithm == "1.2.643.7.1.1.3.3") return "GOST R 34.11-2012 512-bit";
  if (signatureAlgorithm == "1.2.643.7.1.1.3.2") return "GOST R 34.11-2012 256-bit";
  return *certificate->getSignatureDigestAlgorithm();
}

// Whether the certificate's chain builds and verifies. A build without the chain engine has
// nothing to verify a chain with, so no chain counts as built there.
bool chainVerifies(KorvaneHandle<Certificate>& certificate) {
#ifdef BRIDGE_HAS_CHAIN_ENGINE
  return Csp::verifyCertificateChain(certificate);
#else
  (void)certificate;
  return false;
#endif
}

bool hasKeyProviderProperty(PCCERT_CONTEXT context) {
  DWORD size = 0;
  return CertGetCertificateContextProperty(context, CERT_KEY_PROV_INFO_PROP_ID, nullptr, &size) != 0;
}

void putText(jshost::Dictionary& d, const char* key, const std::optional<std::string>& value) {
  if (value) d[key] = jshost::Value(*value);
}

void putRecordEntries(jshost::Dictionary& d, const DSSCertInfoModel& r) {
  putText(d, "storage", r.storage);
  d["dssCertID"] = jshost::Value(r.dssCertID);
  putText(d, "dssUserID", r.dssUserID);
  putText(d, "dssClientUserID", r.dssClientUserID);
  d["hasPin"] = jshost::Value(r.hasPin);
  d["hasPrivateKey"] = jshost::Value(r.hasPrivateKey);
  d["keyLocation"] = jshost::Value(r.keyLocation);
  d["certFromNFC"] = jshost::Value(r.certFromNFC);
}

void putLocalEntries(jshost::Dictionary& d, KorvaneHandle<Certificate>& certificate, const std::string& category) {
  const bool hasPrivateKey = hasKeyProviderProperty(certificate->getCertContext()) && category == "MY";
  d["storage"] = jshost::Value("LOCAL");
  d["dssCertID"] = jshost::Value(0);
  d["dssUserID"] = jshost::Value(0);
  d["dssClientUserID"] = jshost::Value(0);
  d["hasPin"] = jshost::Value(false);
  d["hasPrivateKey"] = jshost::Value(hasPrivateKey);
  d["keyLocation"] = jshost::Value(hasPrivateKey ? 0 : -1);
  d["certFromNFC"] = jshost::Value(false);
}

// Gives the provider's reference back when the listing fails before the item took the object.
struct PendingCertificate {
  KorvaneHandle<Certificate> certificate;
  bool kept = false;
  ~PendingCertificate() {
    if (!kept && !certificate.isEmpty() && !certificate->isEmpty())
      CertFreeCertificateContext(certificate->getCertContext());
  }
};

struct OpenStore {
  HCERTSTORE store = nullptr;
  PCCERT_CONTEXT current = nullptr;
  ~OpenStore() {
    if (current != nullptr) CertFreeCertificateContext(current);
    if (store != nullptr) CertCloseStore(store, 0);
  }
};

}  // namespace

KorvaneHandle<PkiItem> objectToPKIItem(KorvaneHandle<Certificate> certificate) {
  if (certificate.isEmpty() || certificate->isEmpty()) BRIDGE_THROW("objectToPKIItem", "Certificate empty");
  KorvaneHandle<PkiItem> item(new PkiItem());
  item->setFormat(text("DER"));
  item->setType(text("CERTIFICATE"));
  item->setProvider(text("ZUDAVEROZ"));
  item->setHash(text(PkiStore::bin_to_strhex(*certificate->hash())));
  item->setSubjectName(certificate->getSubjectName());
  item->setSubjectFriendlyName(certificate->getSubjectFriendlyName());
  item->setIssuerName(certificate->getIssuerName());
  item->setIssuerFriendlyName(certificate->getIssuerFriendlyName());
  item->setSerial(certificate->getSerialNumber());
  item->setOrganizationName(certificate->getOrganizationName());
  KorvaneHandle<std::string> signatureAlgorithm = certificate->getSignatureAlgorithm();
  item->setSignatureAlgorithm(signatureAlgorithm);
  item->setSignatureDigestAlgorithm(text(listDigestName(*signatureAlgorithm, certificate)));
  item->setPublicKeyAlgorithm(certificate->getPublicKeyAlgorithm());
  item->setNotBefore(certificate->getNotBefore());
  item->setNotAfter(certificate->getNotAfter());
  item->setKey(text(""));
  return item;
}

std::string getKeyUsageString(KorvaneHandle<Certificate> certificate) {
  std::string joined;
  for (const std::string& name : certificate->getKeyUsageString()) {
    if (!joined.empty()) joined += ", ";
    joined += name;
  }
  return joined;
}

uint64_t certificateKey(KorvaneHandle<Certificate> certificate, const std::string& category) {
  return cityHash64(*certificate->hash() + category);
}

jshost::Dictionary getCertProperties(KorvaneHandle<Certificate> certificate, const std::string& category,
                                     KorvaneHandle<std::string> thumbprint, const DSSCertInfoList& records) {
  jshost::Dictionary d;
  const std::string print = thumbprint.isEmpty() ? std::string() : *thumbprint;
  d["thumbprint"] = jshost::Value(print);
  const DSSCertInfoModel* record = nullptr;
  for (const DSSCertInfoModel& r : records) {
    if (r.thumbprint && *r.thumbprint == print) {
      record = &r;
      break;
    }
  }
  if (record != nullptr && category == "MY") {
    putRecordEntries(d, *record);
  } else {
    putLocalEntries(d, certificate, category);
  }
  d["chainBuilding"] = jshost::Value(chainVerifies(certificate) ? 1 : 0);
  d["category"] = jshost::Value(category);
  d["version"] = jshost::Value(certificate->getVersion());
  d["serialNumber"] = jshost::Value(*certificate->getSerialNumber());
  d["notBefore"] = jshost::Value(*certificate->getNotBefore());
  d["notAfter"] = jshost::Value(*certificate->getNotAfter());
  d["issuerFriendlyName"] = jshost::Value(*certificate->getIssuerFriendlyName());
  d["issuerName"] = jshost::Value(*certificate->getIssuerName());
  d["subjectFriendlyName"] = jshost::Value(*certificate->getSubjectFriendlyName());
  d["subjectName"] = jshost::Value(*certificate->getSubjectName());
  d["x509"] = jshost::Value(*certificate->getCertEncoded(DataFormat::BASE64));
  d["publicKeyAlgorithm"] = jshost::Value(*certificate->getPublicKeyAlgorithm());
  d["signatureAlgorithm"] = jshost::Value(*certificate->getSignatureAlgorithm());
  d["signatureDigestAlgorithm"] = jshost::Value(*certificate->getSignatureDigestAlgorithm());
  d["organizationName"] = jshost::Value(*certificate->getOrganizationName());
  const std::vector<std::string> ocsp = certificate->getOCSPUrls();
  d["ocspUrl"] = jshost::Value(ocsp.empty() ? std::string() : ocsp.front());
  d["keyUsage"] = jshost::Value(getKeyUsageString(certificate));
  d["selfSigned"] = jshost::Value(*certificate->getIssuerName() == *certificate->getSubjectName());
  d["isCA"] = jshost::Value((certificate->getKeyUsage() & 0x04u) != 0);
  d["provider"] = jshost::Value("ZUDAVEROZ");
  d["type"] = jshost::Value("CERTIFICATE");
  d["key"] = jshost::Value(static_cast<unsigned long long>(certificateKey(certificate, category)));
  return d;
}

jshost::Array CSP_Csp::unloadCertsFromStore() {
  static const char* const kFunction = "-[CSP_Csp unloadCertsFromStore]";
  jshost::Array result;
  KorvaneHandle<PkiItemCollection> listed(new PkiItemCollection());
  const DSSCertInfoList records = DSSCertInfoStore().unArchiveDssCertInfo();
  try {
    for (const char* name : kListedStores) {
      const std::wstring wide(name, name + std::strlen(name));
      OpenStore open;
      open.store = CertOpenStore(CERT_STORE_PROV_SYSTEM, kCertEncoding, 0, CERT_SYSTEM_STORE_CURRENT_USER,
                                 wide.c_str());
      if (open.store == nullptr) BRIDGE_THROW(kFunction, "CertOpenSystemStore failed.");
      while ((open.current = CertEnumCertificatesInStore(open.store, open.current)) != nullptr) {
        PendingCertificate pending{KorvaneHandle<Certificate>(new Certificate(open.current))};
        KorvaneHandle<PkiItem> item = objectToPKIItem(pending.certificate);
        result.push_back(jshost::Value(getCertProperties(pending.certificate, name, item->hash, records)));
        item->setCategory(text(name));
        item->certificate = pending.certificate;
        listed->push(item);
        pending.kept = true;
      }
    }
  } catch (...) {
    StoreLists::replaceCertificates(listed);
    throw;
  }
  StoreLists::replaceCertificates(listed);
  return result;
}
