// Wrap_Cipher: encryption and decryption of files.
// No method is built yet: the table declares them all, none is offered to the script.
#include "ios/src/ModuleTable.h"

namespace {

const jshost::MethodDescriptor kDeclared[] = {
    {"", "encrypt:(Array)certificates inFile:(Text)inFile encFile:(Text)encFile format:(Text)format encAlgoritm:(Text)encAlgoritm checkKeyAgreement:(Boolean)checkKeyAgreement callback:(Callback)callback", false},
    {"", "decrypt:(Text)encFile format:(Text)format decFile:(Text)decFile password:(Text)password callback:(Callback)callback", false},
    {"", "getDecryptCerts:(Text)encFile format:(Text)format callback:(Callback)callback", false},
};

const jshost::ModuleRegistrar kRegistrar(moduleClass("Wrap_Cipher", kDeclared, {}));

}  // namespace
