// Wrap_Crl: the CRL list and CRL files in the stores.
// No method is built yet: the table declares them all, none is offered to the script.
#include "ios/src/ModuleTable.h"

namespace {

const jshost::MethodDescriptor kDeclared[] = {
    {"", "getCrls:(Callback)callback", false},
    {"", "saveCrlToStore:(Text)path format:(Text)format category:(Text)category callback:(Callback)callback", false},
    {"", "deleteCrlFromStore:(Text)hash category:(Text)category callback:(Callback)callback", false},
};

const jshost::ModuleRegistrar kRegistrar(moduleClass("Wrap_Crl", kDeclared, {}));

}  // namespace
