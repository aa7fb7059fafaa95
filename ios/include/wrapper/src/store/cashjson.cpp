#include "store/cashjson.h"

#include <json/json.h>

#include <cstdio>
#include <fstream>
#include <sstream>

#include "common/excep.h"
#include "utils/file_writer.h"

static const char* const kUnitPath = "ios/include/wrapper/src/store/cashjson";

namespace {

const char kClass[] = "CashJson";

// Member names of the item objects.
const char kFormat[] = "Format";
const char kType[] = "Type";
const char kUri[] = "URI";
const char kProvider[] = "Provider";
const char kCategory[] = "Category";
const char kHash[] = "Hash";
const char kSubjectName[] = "SubjectName";
const char kSubjectFriendlyName[] = "SubjectFriendlyName";
const char kIssuerName[] = "IssuerName";
const char kIssuerFriendlyName[] = "IssuerFriendlyName";
const char kSerial[] = "Serial";
const char kNotBefore[] = "NotBefore";
const char kNotAfter[] = "NotAfter";
const char kKey[] = "Key";
const char kOrganizationName[] = "OrganizationName";
const char kSignatureAlgorithm[] = "SignatureAlgorithm";
const char kSignatureDigestAlgorithm[] = "SignatureDigestAlgorithm";
const char kPublicKeyAlgorithm[] = "PublicKeyAlgorithm";
const char kLastUpdate[] = "LastUpdate";
const char kNextUpdate[] = "NextUpdate";
const char kAuthorityKeyid[] = "AuthorityKeyid";
const char kCrlNumber[] = "CrlNumber";
const char kEncrypted[] = "Encrypted";
const char kObjects[] = "PKIobject";

// Names are kept with every byte; the other texts end at their first NUL.
Json::Value whole(const KorvaneHandle<std::string>& text) { return Json::Value(*text); }
Json::Value upToNul(const KorvaneHandle<std::string>& text) { return Json::Value(text->c_str()); }

KorvaneHandle<std::string> member(const Json::Value& element, const char* name) {
  return KorvaneHandle<std::string>(new std::string(element.get(name, "").asString()));
}

// Parses the whole file; false when it cannot be read or does not hold a JSON object.
bool parseFile(const std::string& path, Json::Value& root, const char* function) {
  Logger::GetLogger()->write(LoggerLevel::LOGGER_LEVEL_TRACE, function, "ifstream");
  std::ifstream in(path, std::ios::binary);
  if (!in) return false;
  Logger::GetLogger()->write(LoggerLevel::LOGGER_LEVEL_TRACE, function, "Json::Reader::parse");
  Json::Reader reader;
  if (!reader.parse(in, root, false)) return false;
  return root.isObject() || root.isNull();
}

}  // namespace

CashJson::CashJson(KorvaneHandle<std::string> path) : m_path(path) {
  LOGGER_FN();
  const std::string file = *m_path;
  try {
    std::FILE* f = std::fopen(file.c_str(), "a");
    if (f == nullptr) KORVANE_THROW(kClass, "Cannot open json file");
    std::fclose(f);
    f = std::fopen(file.c_str(), "rb");
    if (f == nullptr) KORVANE_THROW(kClass, "Cannot open json file");
    const bool empty = std::fgetc(f) == EOF;
    std::fclose(f);
    if (empty) {
      FileWriter writer;
      if (!writer.open(file) || !writer.write("{}", 2) || !writer.commit())
        KORVANE_THROW(kClass, "Cannot open json file");
    }
  } catch (KorvaneHandle<Exception>& e) {
    KORVANE_WRAP(kClass, e, "Cannot create new json file");
  }
}

CashJson::~CashJson() {}

void CashJson::importJson(KorvaneHandle<PkiItem> item) {
  LOGGER_FN();
  try {
    if (item.isEmpty()) KORVANE_THROW(kClass, "Item empty");
    const PkiItem& it = *item;
    Json::Value root;
    if (!parseFile(*m_path, root, __func__)) KORVANE_THROW(kClass, "Error parse JSON");

    Json::Value object(Json::objectValue);
    object[kFormat] = upToNul(it.format);
    object[kType] = upToNul(it.type);
    object[kUri] = upToNul(it.uri);
    object[kProvider] = upToNul(it.provider);
    object[kCategory] = upToNul(it.category);
    object[kHash] = upToNul(it.hash);
    const std::string type = it.type->c_str();
    if (type == "CERTIFICATE") {
      object[kSubjectName] = whole(it.IPkiCertificate::subjectName);
      object[kSubjectFriendlyName] = whole(it.IPkiCertificate::subjectFriendlyName);
      object[kIssuerName] = whole(it.IPkiCertificate::issuerName);
      object[kIssuerFriendlyName] = whole(it.IPkiCertificate::issuerFriendlyName);
      object[kSerial] = upToNul(it.serial);
      object[kNotBefore] = upToNul(it.notBefore);
      object[kNotAfter] = upToNul(it.notAfter);
      object[kKey] = upToNul(it.IPkiCertificate::key);
      object[kOrganizationName] = whole(it.organizationName);
      object[kSignatureAlgorithm] = upToNul(it.IPkiCertificate::signatureAlgorithm);
      object[kSignatureDigestAlgorithm] = upToNul(it.IPkiCertificate::signatureDigestAlgorithm);
      object[kPublicKeyAlgorithm] = upToNul(it.publicKeyAlgorithm);
    } else if (type == "CRL") {
      object[kIssuerName] = whole(it.IPkiCrl::issuerName);
      object[kIssuerFriendlyName] = whole(it.IPkiCrl::issuerFriendlyName);
      object[kLastUpdate] = upToNul(it.lastUpdate);
      object[kNextUpdate] = upToNul(it.nextUpdate);
      object[kSignatureAlgorithm] = upToNul(it.IPkiCrl::signatureAlgorithm);
      object[kSignatureDigestAlgorithm] = upToNul(it.IPkiCrl::signatureDigestAlgorithm);
      object[kAuthorityKeyid] = upToNul(it.authorityKeyid);
      object[kCrlNumber] = upToNul(it.crlNumber);
    } else if (type == "REQUEST") {
      object[kSubjectName] = whole(it.IPkiRequest::subjectName);
      object[kSubjectFriendlyName] = whole(it.IPkiRequest::subjectFriendlyName);
      object[kKey] = upToNul(it.IPkiRequest::key);
    } else if (type == "KEY") {
      object[kEncrypted] = Json::Value(it.keyEncrypted);
    } else {
      KORVANE_THROW(kClass, "Unknown pki object type");
    }
    root[it.provider->c_str()][kObjects].append(object);

    Json::StyledWriter styled;
    const std::string text = styled.write(root);
    FileWriter writer;
    if (!writer.open(*m_path) || !writer.write(text.data(), text.size()) || !writer.commit())
      KORVANE_THROW(kClass, "Error write JSON");
  } catch (KorvaneHandle<Exception>& e) {
    KORVANE_WRAP(kClass, e, "Error import json");
  }
}

KorvaneHandle<PkiItemCollection> CashJson::exportJson() {
  LOGGER_FN();
  try {
    KorvaneHandle<PkiItemCollection> result(new PkiItemCollection());
    Json::Value parsed;
    if (!parseFile(*m_path, parsed, __func__)) KORVANE_THROW(kClass, "Parsing JSON unsuccessful");
    const Json::Value& root = parsed;
    for (const char* name : {"SYSTEM", "ZUDAVEROZ"}) {
      const Json::Value& objects = root[name][kObjects];
      if (!objects.isArray()) continue;
      for (Json::ArrayIndex i = 0; i < objects.size(); ++i) {
        const Json::Value& element = objects[i];
        // A fresh item for every element: nothing of an earlier element stays behind.
        PkiItem item;
        item.format = member(element, kFormat);
        item.type = member(element, kType);
        item.uri = member(element, kUri);
        item.provider = member(element, kProvider);
        item.category = member(element, kCategory);
        item.hash = member(element, kHash);
        const std::string type = *item.type;
        if (type == "CERTIFICATE") {
          item.IPkiCertificate::subjectName = member(element, kSubjectName);
          item.IPkiCertificate::subjectFriendlyName = member(element, kSubjectFriendlyName);
          item.IPkiCertificate::issuerName = member(element, kIssuerName);
          item.IPkiCertificate::issuerFriendlyName = member(element, kIssuerFriendlyName);
          item.serial = member(element, kSerial);
          item.notBefore = member(element, kNotBefore);
          item.notAfter = member(element, kNotAfter);
          item.IPkiCertificate::key = member(element, kKey);
          item.organizationName = member(element, kOrganizationName);
          item.IPkiCertificate::signatureAlgorithm = member(element, kSignatureAlgorithm);
          item.IPkiCertificate::signatureDigestAlgorithm = member(element, kSignatureDigestAlgorithm);
          item.publicKeyAlgorithm = member(element, kPublicKeyAlgorithm);
        } else if (type == "CRL") {
          item.IPkiCrl::issuerName = member(element, kIssuerName);
          item.IPkiCrl::issuerFriendlyName = member(element, kIssuerFriendlyName);
          item.lastUpdate = member(element, kLastUpdate);
          item.nextUpdate = member(element, kNextUpdate);
          item.IPkiCrl::signatureAlgorithm = member(element, kSignatureAlgorithm);
          item.IPkiCrl::signatureDigestAlgorithm = member(element, kSignatureDigestAlgorithm);
          item.authorityKeyid = member(element, kAuthorityKeyid);
          item.crlNumber = member(element, kCrlNumber);
        } else if (type == "REQUEST") {
          item.IPkiRequest::subjectName = member(element, kSubjectName);
          item.IPkiRequest::subjectFriendlyName = member(element, kSubjectFriendlyName);
          item.IPkiRequest::key = member(element, kKey);
        } else if (type == "KEY") {
          item.keyEncrypted = element.get(kEncrypted, false).asBool();
        } else {
          KORVANE_THROW(kClass, "Unknown pki object type");
        }
        result->push(item);
      }
    }
    return result;
  } catch (KorvaneHandle<Exception>& e) {
    KORVANE_WRAP(kClass, e, "Error export json");
  }
}
