// Wrap_Main: the certificate list, providers and containers, provider version, iCloud move, file
// copy and exit, and HTTP requests. Built so far: all but the HTTP requests. The version methods
// answer failures as [text, null], loadToICloud its missing container as
// ["iCloud container not available.", null], exitApp never answers; the rest fail as [text, 0].
#include <cstdint>
#include <cstdio>
#include <optional>
#include <stdexcept>

#include "foundation/files.h"
#include "foundation/folders.h"
#include "ios/CSP/CSP_Helper.h"
#include "ios/CSP/CSP_Version.h"
#include "ios/CSP/Workers.h"
#include "ios/src/ModuleGuard.h"
#include "ios/src/ModuleTable.h"
#include "jshost/host.h"
#include "utils/cert_context_ref.h"
#include "utils/csp.h"

static const char* const kUnitPath = "ios/src/Wrap_Main";

namespace {

using jshost::MethodDescriptor;
using jshost::Responder;
using jshost::Value;

const MethodDescriptor kDeclared[] = {
    {"", "getCertificates:(Callback)callback", false},
    {"", "getCountsOfCertsInCryptoStore:(Callback)callback", false},
    {"", "getProviders:(Callback)callback", false},
    {"", "getContainers:(Integer)nsType nsName:(Text)nsName callback:(Callback)callback", false},
    {"", "deleteContainer:(Text)nsContName nsType:(Integer)nsType nsProvName:(Text)nsProvName deleteCert:(Boolean)deleteCert callback:(Callback)callback", false},
    {"", "getCertInfoFromContainer:(Text)nsContName callback:(Callback)callback", false},
    {"", "installCertFromContainer:(Text)nsContName certInfo:(Dictionary)certInfo callback:(Callback)callback", false},
    {"", "installCertToCont:(Text)serialNumber category:(Text)category nsContName:(Text)nsContName callback:(Callback)callback", false},
    {"", "getCSPVersion:(Callback)callback", false},
    {"", "getCSPCoreVersion:(Callback)callback", false},
    {"", "loadToICloud:(Text)nsUrl callback:(Callback)callback", false},
    {"", "copyFile:(URL)nsUrl targetUrl:(URL)targetUrl callback:(Callback)callback", false},
    {"", "exitApp", false},
    {"", "getRequest:(Text)nsUrl nsMetod:(Text)nsMetod nsLogin:(Text)nsLogin nsPassword:(Text)nsPassword nsRequest:(Text)nsRequest callback:(Callback)callback", false},
    {"", "getRequestWithCert:(Text)nsUrl nsMetod:(Text)nsMetod nsThumbprint:(Text)nsThumbprint nsRequest:(Text)nsRequest callback:(Callback)callback", false},
    {"", "requestOnCert:(Text)nsUrl nsMetod:(Text)nsMetod nsPostFields:(Text)nsPostFields headerFields:(Array)headerFields isLoadFile:(Boolean)isLoadFile callback:(Callback)callback", false},
    {"", "downloadFile:(Text)nsUrl nsMetod:(Text)nsMetod headerFields:(Array)headerFields path:(Text)path format:(Text)format callback:(Callback)callback", false},
    {"", "loadFile:(Text)nsUrl nsMetod:(Text)nsMetod headerFields:(Array)headerFields path:(Text)path callback:(Callback)callback", false},
    {"", "getServerCert:(Text)nsUrl nsMetod:(Text)nsMetod callback:(Callback)callback", false},
};

// The dictionaries of the last listing; absent until the first. Touched only on this module's
// queue.
std::optional<jshost::Array> listCerts;

void getCertificates(std::vector<Value>, Responder r) {
  guarded(r, [&] {
    listCerts = jshost::Array();
    jshost::Array listed = csp_Store->unloadCertsFromStore();
    listCerts->insert(listCerts->end(), listed.begin(), listed.end());
    answerResult(r, Value(*listCerts));
  });
}

void getCountsOfCertsInCryptoStore(std::vector<Value>, Responder r) {
  guarded(r, [&] { r.callback({Value(static_cast<int64_t>(listCerts ? listCerts->size() : 0))}); });
}

// ---- Providers and containers ----

// A provider type argument; a number no provider type can be is refused rather than cut down to
// some other type.
int providerTypeArgument(const Value& v, const Responder& r, const char* argument) {
  const int64_t type = v.asInt();
  if (type < 0 || type > INT32_MAX)
    throw std::out_of_range(r.name() + ": argument " + argument + " (Integer): not a provider type");
  return static_cast<int>(type);
}

std::string utf8Of(const std::wstring& wide) {
  const int n = WideCharToMultiByte(CP_UTF8, 0, wide.c_str(), -1, nullptr, 0, nullptr, nullptr);
  if (n <= 0) return std::string();
  std::string out(static_cast<size_t>(n), '\0');
  WideCharToMultiByte(CP_UTF8, 0, wide.c_str(), -1, out.data(), n, nullptr, nullptr);
  out.resize(static_cast<size_t>(n - 1));
  return out;
}

// Whether the container's certificate can be read; a failure only answers no.
bool containerHasCertificate(const KorvaneHandle<std::string>& unique) {
  try {
    CertFreeCertificateContext(csp_Store->getCertFromContainer(unique));
    return true;
  } catch (...) {
    return false;
  }
}

void getProviders(std::vector<Value>, Responder r) {
  guarded(r, [&] {
    jshost::Array list;
    for (const ProviderProps& p : Csp::enumProviders())
      list.push_back(Value(jshost::Dictionary{{"type", Value(static_cast<int64_t>(p.type))}, {"name", Value(*p.name)}}));
    answerResult(r, Value(std::move(list)));
  });
}

void getContainers(std::vector<Value> a, Responder r) {
  guarded(r, [&] {
    const int type = providerTypeArgument(a[0], r, "nsType");
    jshost::Array list;
    for (const KorvaneHandle<ContainerName>& c : Csp::enumContainers(type, textArgument(a[1]))) {
      jshost::Dictionary entry{
          {"container", Value(utf8Of(*c->container))},
          {"fqcnA", Value(*c->fqcnA)},
          {"fqcnW", Value(utf8Of(*c->fqcnW))},
          {"unique", Value(*c->unique)},
          {"isHaveCert", Value(static_cast<unsigned>(containerHasCertificate(c->unique) ? 1 : 0))},
          {"key", Value(static_cast<int64_t>(list.size()))},
      };
      list.push_back(Value(std::move(entry)));
    }
    answerResult(r, Value(std::move(list)));
  });
}

void deleteContainer(std::vector<Value> a, Responder r) {
  guarded(r, [&] {
    const int type = providerTypeArgument(a[1], r, "nsType");
    csp_Store->deleteContainer(textArgument(a[0]), type, textArgument(a[2]), a[3].asBool());
    answerResult(r, Value(1));
  });
}

void getCertInfoFromContainer(std::vector<Value> a, Responder r) {
  guarded(r, [&] { answerResult(r, Value(csp_Store->getInfoAboutCertFromContainer(textArgument(a[0])))); });
}

void installCertFromContainer(std::vector<Value> a, Responder r) {
  guarded(r, [&] {
    KorvaneHandle<Certificate> installed = csp_Store->installCertificateFromContainer(textArgument(a[0]));
    // The installed certificate's reference is this call's to give back.
    const CertContextRef installedReference(*installed);
    bindingCert(installed, a[1]);
    answerResult(r, Value(1));
  });
}

void installCertToCont(std::vector<Value> a, Responder r) {
  guarded(r, [&] {
    csp_Store->installCertificateToContainer(textArgument(a[0]), textArgument(a[1]), textArgument(a[2]));
    answerResult(r, Value(1));
  });
}

// ---- Provider version, iCloud, file copy and exit ----

void getCSPVersion(std::vector<Value>, Responder r) {
  guarded(r, [&] {
    answerResult(r, Value(*CSP_Version::getRIRURVersion() + "." + *CSP_Version::getRIRURVersionPKZI()));
  });
}

void getCSPCoreVersion(std::vector<Value>, Responder r) {
  guarded(r, [&] {
    const std::string version = *CSP_Version::getRIRURVersion() + "." + *CSP_Version::getRIRURVersionSKZI();
    answerResult(r, Value(version + " " + *CSP_Version::getRIRURSecurityLvl()));
  });
}

void loadToICloud(std::vector<Value> values, Responder r) {
  guarded(r, [&] {
    const Arguments a(values, r, kUnitPath);
    const std::string file = *a.requiredText(0, "nsUrl");
    const std::optional<std::string> container = foundation::ubiquityContainerDir();
    if (!container) {
      r.callback({Value("iCloud container not available."), Value()});
      return;
    }
    const std::string documents = *container + "/Documents";
    foundation::makeFolders(documents);  // a failure shows in the move
    answerResult(r, Value(foundation::moveToUbiquity(file, documents) ? 1 : 0));
  });
}

std::string pathArgument(const Arguments& a, size_t at, const char* name) {
  const std::string url = *a.requiredText(at, name);
  const std::optional<std::string> path = foundation::pathOfFileUrl(url);
  if (!path) throw std::runtime_error(url + ": not a file URL");
  return *path;
}

void copyFile(std::vector<Value> values, Responder r) {
  guarded(r, [&] {
    const Arguments a(values, r, kUnitPath);
    const std::string from = pathArgument(a, 0, "nsUrl");
    const std::string to = pathArgument(a, 1, "targetUrl");
    std::fprintf(stderr, "Copy from %s to %s\n", from.c_str(), to.c_str());
    try {
      foundation::copyItem(from, to);
    } catch (const std::runtime_error& e) {
      std::fprintf(stderr, "Files app error: %s\n", e.what());
      throw;
    }
    answerResult(r, Value(1));
  });
}

// Ends the process at once: no answer, no static destructors, no queue joined, so no other
// module's queue meets released store lists.
void exitApp(std::vector<Value>, Responder) { jshost::exitNow(0); }

const jshost::ModuleRegistrar kRegistrar(moduleClass("Wrap_Main", kDeclared,
                                                     {
                                                         {"getCertificates", getCertificates},
                                                         {"getCountsOfCertsInCryptoStore", getCountsOfCertsInCryptoStore},
                                                         {"getProviders", getProviders},
                                                         {"getContainers", getContainers},
                                                         {"deleteContainer", deleteContainer},
                                                         {"getCertInfoFromContainer", getCertInfoFromContainer},
                                                         {"installCertFromContainer", installCertFromContainer},
                                                         {"installCertToCont", installCertToCont},
                                                         {"getCSPVersion", getCSPVersion},
                                                         {"getCSPCoreVersion", getCSPCoreVersion},
                                                         {"loadToICloud", loadToICloud},
                                                         {"copyFile", copyFile},
                                                         {"exitApp", exitApp},
                                                     },
                                                     Value(0),
                                                     {{"getCSPVersion", Value()}, {"getCSPCoreVersion", Value()}}));

}  // namespace
