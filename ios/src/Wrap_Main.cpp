// Wrap_Main: the certificate list, providers and containers, provider version, file copy and
// exit, and HTTP requests. Built so far: the certificate list.
#include <optional>

#include "ios/CSP/Workers.h"
#include "ios/src/ModuleGuard.h"
#include "ios/src/ModuleTable.h"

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

const jshost::ModuleRegistrar kRegistrar(moduleClass("Wrap_Main", kDeclared,
                                                     {
                                                         {"getCertificates", getCertificates},
                                                         {"getCountsOfCertsInCryptoStore", getCountsOfCertsInCryptoStore},
                                                     }));

}  // namespace
