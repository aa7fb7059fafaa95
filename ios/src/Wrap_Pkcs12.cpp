// Wrap_Pkcs12: PKCS #12 export and import, also from QR-code chunks.
// No method is built yet: the table declares them all, none is offered to the script.
#include "ios/src/ModuleTable.h"

namespace {

const jshost::MethodDescriptor kDeclared[] = {
    {"", "exportPFX:(Text)serialNumber category:(Text)category exportPrivateKey:(Boolean)exportPrivateKey password:(Text)password filename:(Text)filename callback:(Callback)callback", false},
    {"", "importPFX:(Text)filename passwordForPFX:(Text)passwordForPFX callback:(Callback)callback", false},
    {"", "installPFXFromQRCode:(Integer)totalNR seqNR:(Integer)seqNR password:(Text)password callback:(Callback)callback", false},
    {"", "writeToPFXFileFromQRCode:(Text)base32String totalNR:(Integer)totalNR seqNR:(Integer)seqNR callback:(Callback)callback", false},
};

const jshost::ModuleRegistrar kRegistrar(moduleClass("Wrap_Pkcs12", kDeclared, {}));

}  // namespace
