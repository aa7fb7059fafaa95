// Wrap_Signer: signing, co-signing, verification and the silent PIN.
// No method is built yet: the table declares them all, none is offered to the script.
#include "ios/src/ModuleTable.h"

namespace {

const jshost::MethodDescriptor kDeclared[] = {
    {"", "sign:(Text)infilename outfilename:(Text)outfilename params:(Dictionary)params callback:(Callback)callback", false},
    {"", "coSign:(Text)nsInputFile nsSignFile:(Text)nsSignFile params:(Dictionary)params callback:(Callback)callback", false},
    {"", "unSign:(Text)infilename format:(Text)format outfilename:(Text)outfilename callback:(Callback)callback", false},
    {"", "verify:(Text)inputfilename checkfilename:(Text)checkfilename format:(Text)format callback:(Callback)callback", false},
    {"", "getSignInfo:(Text)inputfilename checkfilename:(Text)checkfilename format:(Text)format callback:(Callback)callback", false},
    {"", "isDetachedSignMessage:(Text)signFile format:(Text)format callback:(Callback)callback", false},
    {"", "setSilentPassword:(Text)serialNumber category:(Text)category password:(Text)password callback:(Callback)callback", false},
};

const jshost::ModuleRegistrar kRegistrar(moduleClass("Wrap_Signer", kDeclared, {}));

}  // namespace
