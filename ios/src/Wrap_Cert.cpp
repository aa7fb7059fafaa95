// Wrap_Cert: certificate files, stores and categories, the fields of the current certificate, a
// stored certificate's chain and a certificate's properties, through csp_Cert. Success answers
// [null, result], failures [text, 0]; a required text that is null is a failure naming the
// argument, a null cloud-signature dictionary counts as an empty one.
#include <functional>
#include <string>

#include "ios/CSP/CSP_Csp.h"
#include "ios/CSP/CSP_Helper.h"
#include "ios/CSP/Workers.h"
#include "ios/DSS/DSSCertInfoStore.h"
#include "ios/src/ModuleGuard.h"
#include "ios/src/ModuleTable.h"
#include "store/pkistore.h"
#include "utils/cert_context_ref.h"

static const char* const kUnitPath = "ios/src/Wrap_Cert";

namespace {

using jshost::MethodDescriptor;
using jshost::Responder;
using jshost::Value;
using Text = KorvaneHandle<std::string>;

// The argument order here fixes the indexes the handlers read, counted from 0 without the
// callback: in deleteCertInStore, serialNumber is 0, category 1 and deleteCont 2. Changing a
// declaration means changing its handler as well.
const MethodDescriptor kDeclared[] = {
    {"", "loadFromFile:(Text)pathCert format:(Text)format callback:(Callback)callback", false},
    {"", "save:(Text)pathCert format:(Text)format callback:(Callback)callback", false},
    {"", "exportCertFromBASE64:(Text)pCertificateBase64 pathCert:(Text)pathCert format:(Text)format callback:(Callback)callback", false},
    {"", "exportCert:(Text)serialNumber pathCert:(Text)pathCert format:(Text)format category:(Text)category callback:(Callback)callback", false},
    {"", "load:(Text)serialNumber callback:(Callback)callback", false},
    {"", "saveCertToStore:(Text)inCert inFormat:(Text)inFormat inCategory:(Text)inCategory callback:(Callback)callback", false},
    {"", "checkCertCategory:(Text)pathCert inFormat:(Text)inFormat inCategory:(Text)inCategory callback:(Callback)callback", false},
    {"", "getCertCategory:(Text)pathCert inFormat:(Text)inFormat callback:(Callback)callback", false},
    {"", "deleteCertInStore:(Text)serialNumber category:(Text)category deleteCont:(Boolean)deleteCont callback:(Callback)callback", false},
    {"", "installCertBase64:(Text)pCertificateBase64 category:(Text)category dssCertInfo:(Dictionary)dssCertInfo isDss:(Boolean)isDss callback:(Callback)callback", false},
    {"", "getVersion:(Callback)callback", false},
    {"", "getSerialNumber:(Callback)callback", false},
    {"", "getNotBefore:(Callback)callback", false},
    {"", "getNotAfter:(Callback)callback", false},
    {"", "getIssuerFriendlyName:(Callback)callback", false},
    {"", "getIssuerName:(Callback)callback", false},
    {"", "getSubjectFriendlyName:(Callback)callback", false},
    {"", "getSubjectName:(Callback)callback", false},
    {"", "getThumbprint:(Callback)callback", false},
    {"", "getPublicKeyAlgorithm:(Callback)callback", false},
    {"", "getSignatureAlgorithm:(Callback)callback", false},
    {"", "getSignatureDigestAlgorithm:(Callback)callback", false},
    {"", "getOrganizationName:(Callback)callback", false},
    {"", "getKeyUsage:(Callback)callback", false},
    {"", "getSelfSigned:(Callback)callback", false},
    {"", "isCA:(Callback)callback", false},
    {"", "getChainCerts:(Text)serialNumber category:(Text)category callback:(Callback)callback", false},
    {"", "getCertProperties:(Text)pCertificateBase64 category:(Text)category callback:(Callback)callback", false},
};

Text text(const std::string& s) { return Text(new std::string(s)); }

// Dereferences the handle, so the format must come from requiredText(), which has already refused
// a null.
DataFormat::DATA_FORMAT formatOf(const Text& format) { return getDataFormat(*format); }

// A Base64 certificate of the script's in a new certificate; the caller gives its reference back.
KorvaneHandle<Certificate> importBase64(const Text& base64) {
  KorvaneHandle<Certificate> c(new Certificate());
  c->import(base64, DataFormat::BASE64);
  return c;
}

// The certificate-info dictionary of a certificate that is in no listing.
Value propertiesOf(KorvaneHandle<Certificate> certificate, const std::string& category) {
  // The saved records are unarchived anew at each call; nothing is cached here, so the answer
  // reflects what is stored at that moment.
  const DSSCertInfoList records = DSSCertInfoStore().unArchiveDssCertInfo();
  return Value(getCertProperties(certificate, category, objectToPKIItem(certificate)->hash, records));
}

// ---- Files, stores and categories ----

void loadFromFile(std::vector<Value> values, Responder r) {
  // The body captures values and r by reference. That holds because guarded() runs it before
  // returning, and the other handlers rely on the same; a body kept for later would need copies.
  guarded(r, [&] {
    const Arguments a(values, r, kUnitPath);
    // Arguments are read before csp_Cert is touched, so a null one is refused with nothing loaded
    // or changed. The name given here is the one the script sees in the message.
    Text path = a.requiredText(0, "pathCert");
    Text format = a.requiredText(1, "format");
    KorvaneHandle<Certificate> current = csp_Cert->loadFromFile(path, format);
    // The category is asked for with the path and format again and not taken from the loaded
    // handle. If this call throws, the script gets a failure although the load has gone through.
    const Text category = csp_Cert->getCertCategory(path, format);
    answerResult(r, propertiesOf(current, *category));
  });
}

void save(std::vector<Value> values, Responder r) {
  guarded(r, [&] {
    const Arguments a(values, r, kUnitPath);
    Text path = a.requiredText(0, "pathCert");
    Text format = a.requiredText(1, "format");
    // No certificate is passed: which one is written depends on the state csp_Cert holds from
    // earlier calls.
    answerResult(r, Value(csp_Cert->save(path, format)));
  });
}

void exportCertFromBASE64(std::vector<Value> values, Responder r) {
  guarded(r, [&] {
    const Arguments a(values, r, kUnitPath);
    Text base64 = a.requiredText(0, "pCertificateBase64");
    Text path = a.requiredText(1, "pathCert");
    Text format = a.requiredText(2, "format");
    KorvaneHandle<Certificate> c = importBase64(base64);
    // Gives the context reference back at the end of the scope, also when the export throws. It is
    // declared after c and so destroyed before it, while the certificate still exists.
    const CertContextRef own(*c);
    answerResult(r, Value(csp_Cert->exportCertFromBASE64(c, path, format)));
  });
}

void exportCert(std::vector<Value> values, Responder r) {
  guarded(r, [&] {
    const Arguments a(values, r, kUnitPath);
    Text serial = a.requiredText(0, "serialNumber");
    Text path = a.requiredText(1, "pathCert");
    Text format = a.requiredText(2, "format");
    Text category = a.requiredText(3, "category");
    answerResult(r, Value(csp_Cert->exportCert(serial, path, format, category)));
  });
}

void load(std::vector<Value> values, Responder r) {
  guarded(r, [&] {
    const Arguments a(values, r, kUnitPath);
    // requiredText() is evaluated first, so a null serial number is refused before load() is
    // entered.
    answerResult(r, Value(csp_Cert->load(a.requiredText(0, "serialNumber"))));
  });
}

void saveCertToStore(std::vector<Value> values, Responder r) {
  guarded(r, [&] {
    const Arguments a(values, r, kUnitPath);
    Text path = a.requiredText(0, "inCert");
    Text format = a.requiredText(1, "inFormat");
    Text category = a.requiredText(2, "inCategory");
    KorvaneHandle<Certificate> c(new Certificate());
    c->read(path, formatOf(format));
    // Placed after read(), since a new certificate has no context to give back until it has been
    // read.
    const CertContextRef own(*c);
    // A self-signed certificate the script files as "CA" goes to "ROOT".
    const Text target = c->isSelfSigned() && *category == "CA" ? text("ROOT") : category;
    // Only a self-signed certificate with exactly "CA" is redirected: with "MY", or with "ca" in
    // small letters, it goes to the category the script named.
    answerResult(r, Value(csp_Cert->saveCert(c, target)));
  });
}

void checkCertCategory(std::vector<Value> values, Responder r) {
  guarded(r, [&] {
    const Arguments a(values, r, kUnitPath);
    Text path = a.requiredText(0, "pathCert");
    Text format = a.requiredText(1, "inFormat");
    Text category = a.requiredText(2, "inCategory");
    answerResult(r, Value(csp_Cert->checkCertCategory(path, format, category)));
  });
}

void getCertCategory(std::vector<Value> values, Responder r) {
  guarded(r, [&] {
    const Arguments a(values, r, kUnitPath);
    Text path = a.requiredText(0, "pathCert");
    Text format = a.requiredText(1, "inFormat");
    // The dereference raises if csp_Cert returns an empty handle, and guarded() then answers with
    // a failure instead of a null result.
    answerResult(r, Value(*csp_Cert->getCertCategory(path, format)));
  });
}

void deleteCertInStore(std::vector<Value> values, Responder r) {
  guarded(r, [&] {
    const Arguments a(values, r, kUnitPath);
    Text serial = a.requiredText(0, "serialNumber");
    Text category = a.requiredText(1, "category");
    answerResult(r, Value(csp_Cert->deleteCertInStore(serial, category, a.boolean(2))));
  });
}

void installCertBase64(std::vector<Value> values, Responder r) {
  guarded(r, [&] {
    const Arguments a(values, r, kUnitPath);
    Text base64 = a.requiredText(0, "pCertificateBase64");
    Text category = a.requiredText(1, "category");
    // Read whether or not isDss is set. Null becomes an empty dictionary here, while a value of
    // another type is passed on as it is.
    const Value dssCertInfo = a.dictionary(2);
    KorvaneHandle<Certificate> c = importBase64(base64);
    const CertContextRef own(*c);
    csp_Cert->saveCert(c, category);
    // Comes after the save, so when saveCert() throws no info is bound. With isDss false the
    // dictionary is ignored.
    if (a.boolean(3)) bindingCert(c, dssCertInfo);
    // Reached only when no step above threw, so a fixed 1 is enough to report success.
    answerResult(r, Value(1));
  });
}

// ---- Fields of the current certificate ----

using FieldRead = std::function<Value(Certificate&)>;

// An empty handle raises at the dereference, so a field without a text is answered as a failure
// and not as null.
Value textOf(const Text& t) { return Value(*t); }

// The sixteen field queries: script name and how the field is read.
const std::pair<const char*, FieldRead> kFieldQueries[] = {
    {"getVersion", [](Certificate& c) { return Value(c.getVersion()); }},
    {"getSerialNumber", [](Certificate& c) { return textOf(c.getSerialNumber()); }},
    {"getNotBefore", [](Certificate& c) { return textOf(c.getNotBefore()); }},
    {"getNotAfter", [](Certificate& c) { return textOf(c.getNotAfter()); }},
    {"getIssuerFriendlyName", [](Certificate& c) { return textOf(c.getIssuerFriendlyName()); }},
    {"getIssuerName", [](Certificate& c) { return textOf(c.getIssuerName()); }},
    {"getSubjectFriendlyName", [](Certificate& c) { return textOf(c.getSubjectFriendlyName()); }},
    {"getSubjectName", [](Certificate& c) { return textOf(c.getSubjectName()); }},
    {"getThumbprint", [](Certificate& c) { return Value(PkiStore::bin_to_strhex(*c.hash())); }},
    {"getPublicKeyAlgorithm", [](Certificate& c) { return textOf(c.getPublicKeyAlgorithm()); }},
    {"getSignatureAlgorithm", [](Certificate& c) { return textOf(c.getSignatureAlgorithm()); }},
    {"getSignatureDigestAlgorithm", [](Certificate& c) { return textOf(c.getSignatureDigestAlgorithm()); }},
    {"getOrganizationName", [](Certificate& c) { return textOf(c.getOrganizationName()); }},
    {"getKeyUsage", [](Certificate& c) { return Value(c.getKeyUsage()); }},
    {"getSelfSigned", [](Certificate& c) { return Value(c.isSelfSigned() ? 1 : 0); }},
    {"isCA", [](Certificate& c) { return Value(c.isCA() ? 1 : 0); }},
};

// Builds the handler for one field query. The reader is copied into it, but method is kept as a
// bare pointer, so it must be a string that lives as long as the handler; the literals in
// kFieldQueries do.
jshost::Handler fieldQuery(const char* method, FieldRead read) {
  return [method, read](std::vector<Value>, Responder r) {
    // The certificate is looked up at each call, so the answer belongs to the one loaded at that
    // time and not to one known at registration. The script's arguments are ignored.
    guarded(r, [&] { answerResult(r, read(*csp_Cert->loadedCertificate(method))); });
  };
}

// ---- Chain and properties ----

Value chainElement(const chainCertStruct& record) {
  // A reference into the record, so the record must stay alive until the dictionary is built.
  Certificate& c = *record.certificate;
  // Read once because it is used twice: for its own display name and, together with the digest
  // algorithm, to work out the digest's display name.
  const std::string signatureAlgorithm = *c.getSignatureAlgorithm();
  // The forms differ from the single field queries: selfSigned and isCA are booleans here but 1 or
  // 0 there, and the three algorithm fields hold display names where the queries give the
  // certificate's own texts.
  jshost::Dictionary d{
      {"version", Value(c.getVersion())},
      {"serialNumber", textOf(c.getSerialNumber())},
      {"notBefore", textOf(c.getNotBefore())},
      {"notAfter", textOf(c.getNotAfter())},
      {"issuerFriendlyName", textOf(c.getIssuerFriendlyName())},
      {"issuerName", textOf(c.getIssuerName())},
      {"subjectFriendlyName", textOf(c.getSubjectFriendlyName())},
      {"subjectName", textOf(c.getSubjectName())},
      {"thumbprint", Value(PkiStore::bin_to_strhex(*c.hash()))},
      {"publicKeyAlgorithm", Value(algorithmDisplayName(*c.getPublicKeyAlgorithm()))},
      {"signatureAlgorithm", Value(algorithmDisplayName(signatureAlgorithm))},
      {"signatureDigestAlgorithm",
       Value(signatureDigestDisplayName(signatureAlgorithm, *c.getSignatureDigestAlgorithm()))},
      {"organizationName", textOf(c.getOrganizationName())},
      {"keyUsage", Value(c.getKeyUsage())},
      {"selfSigned", Value(c.isSelfSigned())},
      {"isCA", Value(c.isCA())},
      {"provider", Value("ZUDAVEROZ")},
      {"type", Value("CERTIFICATE")},
      {"errorCode", Value(static_cast<unsigned>(record.errorCode))},
      {"chainBuilding", Value(static_cast<int>(record.chainBuilding))},
  };
  return Value(std::move(d));
}

void getChainCerts(std::vector<Value> values, Responder r) {
  guarded(r, [&] {
    const Arguments a(values, r, kUnitPath);
    Text serial = a.requiredText(0, "serialNumber");
    Text category = a.requiredText(1, "category");
    // Kept in a local for the whole loop, since the elements are read from it by reference.
    const ChainRecords chain = csp_Cert->getChainCerts(serial, category);
    jshost::Array elements;
    // The order of the chain is kept, and an empty chain gives an empty array. A record's error
    // code becomes part of its element; it does not turn the call into a failure.
    for (const chainCertStruct& record : chain.elements) elements.push_back(chainElement(record));
    answerResult(r, Value(std::move(elements)));
  });
}

void getCertProperties(std::vector<Value> values, Responder r) {
  guarded(r, [&] {
    const Arguments a(values, r, kUnitPath);
    Text base64 = a.requiredText(0, "pCertificateBase64");
    Text category = a.requiredText(1, "category");
    KorvaneHandle<Certificate> c = importBase64(base64);
    const CertContextRef own(*c);
    // The category is the script's own word, put into the answer without looking it up, whereas
    // loadFromFile() asks csp_Cert for it.
    answerResult(r, propertiesOf(c, *category));
  });
}

// Pairs script names with handlers: twelve functions from above and the sixteen field queries,
// which together cover the 28 declarations. A key must equal the declared script name exactly, or
// that method stays hidden from the script.
std::map<std::string, jshost::Handler> handlers() {
  std::map<std::string, jshost::Handler> h{
      {"loadFromFile", loadFromFile},
      {"save", save},
      {"exportCertFromBASE64", exportCertFromBASE64},
      {"exportCert", exportCert},
      {"load", load},
      {"saveCertToStore", saveCertToStore},
      {"checkCertCategory", checkCertCategory},
      {"getCertCategory", getCertCategory},
      {"deleteCertInStore", deleteCertInStore},
      {"installCertBase64", installCertBase64},
      {"getChainCerts", getChainCerts},
      {"getCertProperties", getCertProperties},
  };
  // Assignment by key replaces an existing entry, so a field query named like one of the functions
  // above would take its place.
  for (const auto& [name, read] : kFieldQueries) h[name] = fieldQuery(name, read);
  return h;
}

// Runs during static initialization and reads kDeclared and kFieldQueries, so it must stay below
// both in this file: objects of one unit are initialized in the order they are defined. No failure
// tail is given, so the default 0 applies to the whole module and yields [text, 0]. The methods
// point into kDeclared, which lives as long as the program.
const jshost::ModuleRegistrar kRegistrar(moduleClass("Wrap_Cert", kDeclared, handlers()));

}  // namespace
