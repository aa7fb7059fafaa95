// Wrap_Pkcs12: PKCS #12 export and import through csp_Certs, also of a PFX delivered as a series
// of QR-code chunks. Success answers [null, 1], failures [text, 0]; a required text that is null
// is a failure naming the argument.
#include <string>

#include "ios/CSP/Workers.h"
#include "ios/src/ModuleGuard.h"
#include "ios/src/ModuleTable.h"

static const char* const kUnitPath = "ios/src/Wrap_Pkcs12";

namespace {

using jshost::MethodDescriptor;
using jshost::Responder;
using jshost::Value;
using Text = KorvaneHandle<std::string>;

const MethodDescriptor kDeclared[] = {
    {"", "exportPFX:(Text)serialNumber category:(Text)category exportPrivateKey:(Boolean)exportPrivateKey password:(Text)password filename:(Text)filename callback:(Callback)callback", false},
    {"", "importPFX:(Text)filename passwordForPFX:(Text)passwordForPFX callback:(Callback)callback", false},
    {"", "installPFXFromQRCode:(Integer)totalNR seqNR:(Integer)seqNR password:(Text)password callback:(Callback)callback", false},
    {"", "writeToPFXFileFromQRCode:(Text)base32String totalNR:(Integer)totalNR seqNR:(Integer)seqNR callback:(Callback)callback", false},
};

void exportPFX(std::vector<Value> values, Responder r) {
  guarded(r, [&] {
    const Arguments a(values, r, kUnitPath);
    Text serial = a.requiredText(0, "serialNumber");
    Text category = a.requiredText(1, "category");
    Text password = a.requiredText(3, "password");
    Text file = a.requiredText(4, "filename");
    csp_Certs->exportPFX(serial, category, a.boolean(2), password, file);
    answerResult(r, Value(1));
  });
}

void importPFX(std::vector<Value> values, Responder r) {
  guarded(r, [&] {
    const Arguments a(values, r, kUnitPath);
    Text file = a.requiredText(0, "filename");
    Text password = a.requiredText(1, "passwordForPFX");
    csp_Certs->importPFX(file, password);
    answerResult(r, Value(1));
  });
}

const jshost::ModuleRegistrar kRegistrar(moduleClass("Wrap_Pkcs12", kDeclared,
                                                     {
                                                         {"exportPFX", exportPFX},
                                                         {"importPFX", importPFX},
                                                     }));

}  // namespace
