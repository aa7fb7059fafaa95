#include "store/storehelper.h"

#include <cstring>

#include "common/log.h"

namespace {

KorvaneHandle<std::string> emptyText() { return KorvaneHandle<std::string>(new std::string()); }

// Texts compare as NUL-terminated strings.
bool same(const KorvaneHandle<std::string>& a, const KorvaneHandle<std::string>& b) {
  return std::strcmp(a->c_str(), b->c_str()) == 0;
}

bool anyOf(const KorvaneHandle<std::string>& value, const std::vector<KorvaneHandle<std::string>>& list) {
  for (const auto& accepted : list) {
    if (same(value, accepted)) return true;
  }
  return false;
}

}  // namespace

IPkiCertificate::IPkiCertificate()
    : subjectName(emptyText()), subjectFriendlyName(emptyText()), issuerName(emptyText()),
      issuerFriendlyName(emptyText()), notBefore(emptyText()), notAfter(emptyText()),
      serial(emptyText()), key(emptyText()), organizationName(emptyText()),
      signatureAlgorithm(emptyText()), signatureDigestAlgorithm(emptyText()),
      publicKeyAlgorithm(emptyText()) {}
IPkiCertificate::~IPkiCertificate() {}

IPkiCrl::IPkiCrl()
    : issuerName(emptyText()), issuerFriendlyName(emptyText()), lastUpdate(emptyText()),
      nextUpdate(emptyText()), signatureAlgorithm(emptyText()),
      signatureDigestAlgorithm(emptyText()), authorityKeyid(emptyText()), crlNumber(emptyText()) {}
IPkiCrl::~IPkiCrl() {}

IPkiKey::IPkiKey() : keyEncrypted(false) {}
IPkiKey::~IPkiKey() {}

IPkiRequest::IPkiRequest() : subjectName(emptyText()), subjectFriendlyName(emptyText()), key(emptyText()) {}
IPkiRequest::~IPkiRequest() {}

PkiItem::PkiItem()
    : format(emptyText()), type(emptyText()), uri(emptyText()), provider(emptyText()),
      category(emptyText()), hash(emptyText()) {
  LOGGER_FN();
}
PkiItem::~PkiItem() {}

void PkiItem::setFormat(KorvaneHandle<std::string> value) {
  LOGGER_FN();
  format = value;
}
void PkiItem::setType(KorvaneHandle<std::string> value) {
  LOGGER_FN();
  type = value;
}
void PkiItem::setURI(KorvaneHandle<std::string> value) {
  LOGGER_FN();
  uri = value;
}
void PkiItem::setProvider(KorvaneHandle<std::string> value) {
  LOGGER_FN();
  provider = value;
}
void PkiItem::setCategory(KorvaneHandle<std::string> value) {
  LOGGER_FN();
  category = value;
}
void PkiItem::setHash(KorvaneHandle<std::string> value) {
  LOGGER_FN();
  hash = value;
}
void PkiItem::setSubjectName(KorvaneHandle<std::string> value) {
  LOGGER_FN();
  IPkiCertificate::subjectName = value;
  IPkiRequest::subjectName = value;
}
void PkiItem::setSubjectFriendlyName(KorvaneHandle<std::string> value) {
  LOGGER_FN();
  IPkiCertificate::subjectFriendlyName = value;
  IPkiRequest::subjectFriendlyName = value;
}
void PkiItem::setIssuerName(KorvaneHandle<std::string> value) {
  LOGGER_FN();
  IPkiCertificate::issuerName = value;
  IPkiCrl::issuerName = value;
}
void PkiItem::setIssuerFriendlyName(KorvaneHandle<std::string> value) {
  LOGGER_FN();
  IPkiCertificate::issuerFriendlyName = value;
  IPkiCrl::issuerFriendlyName = value;
}
void PkiItem::setKey(KorvaneHandle<std::string> value) {
  LOGGER_FN();
  IPkiCertificate::key = value;
  IPkiRequest::key = value;
}
void PkiItem::setSignatureAlgorithm(KorvaneHandle<std::string> value) {
  LOGGER_FN();
  IPkiCertificate::signatureAlgorithm = value;
  IPkiCrl::signatureAlgorithm = value;
}
void PkiItem::setSignatureDigestAlgorithm(KorvaneHandle<std::string> value) {
  LOGGER_FN();
  IPkiCertificate::signatureDigestAlgorithm = value;
  IPkiCrl::signatureDigestAlgorithm = value;
}
void PkiItem::setSerial(KorvaneHandle<std::string> value) {
  LOGGER_FN();
  serial = value;
}
void PkiItem::setNotBefore(KorvaneHandle<std::string> value) {
  LOGGER_FN();
  notBefore = value;
}
void PkiItem::setNotAfter(KorvaneHandle<std::string> value) {
  LOGGER_FN();
  notAfter = value;
}
void PkiItem::setOrganizationName(KorvaneHandle<std::string> value) {
  LOGGER_FN();
  organizationName = value;
}
void PkiItem::setPublicKeyAlgorithm(KorvaneHandle<std::string> value) {
  LOGGER_FN();
  publicKeyAlgorithm = value;
}
void PkiItem::setLastUpdate(KorvaneHandle<std::string> value) {
  LOGGER_FN();
  lastUpdate = value;
}
void PkiItem::setNextUpdate(KorvaneHandle<std::string> value) {
  LOGGER_FN();
  nextUpdate = value;
}
void PkiItem::setAuthorityKeyid(KorvaneHandle<std::string> value) {
  LOGGER_FN();
  authorityKeyid = value;
}
void PkiItem::setCrlNumber(KorvaneHandle<std::string> value) {
  LOGGER_FN();
  crlNumber = value;
}
void PkiItem::setKeyEncypted(bool value) {
  LOGGER_FN();
  keyEncrypted = value;
}

Filter::Filter() : isValid(true) { LOGGER_FN(); }
Filter::~Filter() {}

void Filter::setType(KorvaneHandle<std::string> value) {
  LOGGER_FN();
  types.push_back(value);
}
void Filter::setProvider(KorvaneHandle<std::string> value) {
  LOGGER_FN();
  providers.push_back(value);
}
void Filter::setCategory(KorvaneHandle<std::string> value) {
  LOGGER_FN();
  categories.push_back(value);
}
void Filter::setHash(KorvaneHandle<std::string> value) {
  LOGGER_FN();
  hash = value;
}
void Filter::setSubjectName(KorvaneHandle<std::string> value) {
  LOGGER_FN();
  subjectName = value;
}
void Filter::setSubjectFriendlyName(KorvaneHandle<std::string> value) {
  LOGGER_FN();
  subjectFriendlyName = value;
}
void Filter::setIssuerName(KorvaneHandle<std::string> value) {
  LOGGER_FN();
  issuerName = value;
}
void Filter::setIssuerFriendlyName(KorvaneHandle<std::string> value) {
  LOGGER_FN();
  issuerFriendlyName = value;
}
void Filter::setSerial(KorvaneHandle<std::string> value) {
  LOGGER_FN();
  serial = value;
}
void Filter::setIsValid(bool value) {
  LOGGER_FN();
  isValid = value;
}

PkiItemCollection::PkiItemCollection() { LOGGER_FN(); }
PkiItemCollection::~PkiItemCollection() { LOGGER_FN(); }

void PkiItemCollection::push(KorvaneHandle<PkiItem> item) {
  LOGGER_FN();
  items_.push_back(*item);
}

void PkiItemCollection::push(PkiItem& item) {
  LOGGER_FN();
  items_.push_back(item);
}

int PkiItemCollection::length() {
  LOGGER_FN();
  return static_cast<int>(items_.size());
}

KorvaneHandle<PkiItem> PkiItemCollection::items(int index) {
  LOGGER_FN();
  // A negative index becomes a huge one, which the bounds check refuses as well.
  return KorvaneHandle<PkiItem>(new PkiItem(items_.at(static_cast<size_t>(index))));
}

KorvaneHandle<PkiItemCollection> PkiItemCollection::find(KorvaneHandle<Filter> filter) {
  LOGGER_FN();
  KorvaneHandle<PkiItemCollection> result(new PkiItemCollection());
  const int n = length();
  for (int i = 0; i < n; ++i) {
    const PkiItem& item = items_.at(static_cast<size_t>(i));
    const Filter& f = *filter;
    if (!f.types.empty() && !anyOf(item.type, f.types)) continue;
    if (!f.providers.empty() && !anyOf(item.provider, f.providers)) continue;
    if (!f.categories.empty() && !anyOf(item.category, f.categories)) continue;
    if (!f.hash.isEmpty() && !same(item.hash, f.hash)) continue;
    if (!f.subjectName.isEmpty() && !same(item.IPkiCertificate::subjectName, f.subjectName) &&
        !same(item.IPkiRequest::subjectName, f.subjectName))
      continue;
    if (!f.subjectFriendlyName.isEmpty() &&
        !same(item.IPkiCertificate::subjectFriendlyName, f.subjectFriendlyName) &&
        !same(item.IPkiRequest::subjectFriendlyName, f.subjectFriendlyName))
      continue;
    if (!f.issuerName.isEmpty() && !same(item.IPkiCertificate::issuerName, f.issuerName) &&
        !same(item.IPkiCrl::issuerName, f.issuerName))
      continue;
    if (!f.issuerFriendlyName.isEmpty() &&
        !same(item.IPkiCertificate::issuerFriendlyName, f.issuerFriendlyName) &&
        !same(item.IPkiCrl::issuerFriendlyName, f.issuerFriendlyName))
      continue;
    if (!f.serial.isEmpty() && !same(item.serial, f.serial)) continue;
    result->items_.push_back(item);
  }
  return result;
}

void releaseSoleCertificates(const KorvaneHandle<PkiItemCollection>& list) {
  if (list.isEmpty() || list.useCount() != 1) return;
  for (PkiItem& item : list->items_) {
    if (item.certificate.isEmpty() || item.certificate.useCount() != 1) continue;
    if (item.certificate->isEmpty()) continue;
    CertFreeCertificateContext(item.certificate->getCertContext());
    item.certificate = KorvaneHandle<Certificate>();
  }
}

Provider::Provider() {}
Provider::~Provider() {}

KorvaneHandle<PkiItemCollection> Provider::getProviderItemCollection() {
  LOGGER_FN();
  return providerItemCollection;
}

ProviderCollection::ProviderCollection() { LOGGER_FN(); }
ProviderCollection::~ProviderCollection() { LOGGER_FN(); }

void ProviderCollection::push(KorvaneHandle<Provider> provider) {
  LOGGER_FN();
  items_.push_back(provider);
}

int ProviderCollection::length() {
  LOGGER_FN();
  return static_cast<int>(items_.size());
}

KorvaneHandle<Provider> ProviderCollection::items(int index) {
  LOGGER_FN();
  return items_.at(static_cast<size_t>(index));
}
