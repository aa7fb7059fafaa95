// Wrap_Crl: the CRL list and CRL files in the stores, through csp_Crl. Success answers
// [null, result], failures [text, 0]; a required text that is null is a failure naming the
// argument.
#include <string>

#include "ios/CSP/Workers.h"
#include "ios/src/ModuleGuard.h"
#include "ios/src/ModuleTable.h"

static const char* const kUnitPath = "ios/src/Wrap_Crl";

namespace {

using jshost::MethodDescriptor;
using jshost::Responder;
using jshost::Value;
using Text = KorvaneHandle<std::string>;

const MethodDescriptor kDeclared[] = {
    {"", "getCrls:(Callback)callback", false},
    {"", "saveCrlToStore:(Text)path format:(Text)format category:(Text)category callback:(Callback)callback", false},
    {"", "deleteCrlFromStore:(Text)hash category:(Text)category callback:(Callback)callback", false},
};

// The records of the last listing; emptied when a listing starts. Touched only on this module's
// queue.
jshost::Array listCrls;

void getCrls(std::vector<Value>, Responder r) {
  guarded(r, [&] {
    listCrls.clear();
    jshost::Array listed = csp_Crl->unloadCrlsFromStore();
    listCrls.insert(listCrls.end(), listed.begin(), listed.end());
    answerResult(r, Value(listCrls));
  });
}

void saveCrlToStore(std::vector<Value> values, Responder r) {
  guarded(r, [&] {
    const Arguments a(values, r, kUnitPath);
    Text path = a.requiredText(0, "path");
    Text format = a.requiredText(1, "format");
    Text category = a.requiredText(2, "category");
    answerResult(r, Value(csp_Crl->saveCrlToStore(path, format, category)));
  });
}

void deleteCrlFromStore(std::vector<Value> values, Responder r) {
  guarded(r, [&] {
    const Arguments a(values, r, kUnitPath);
    Text hash = a.requiredText(0, "hash");
    Text category = a.requiredText(1, "category");
    answerResult(r, Value(csp_Crl->deleteCrlFromStore(hash, category)));
  });
}

const jshost::ModuleRegistrar kRegistrar(moduleClass("Wrap_Crl", kDeclared,
                                                     {
                                                         {"getCrls", getCrls},
                                                         {"saveCrlToStore", saveCrlToStore},
                                                         {"deleteCrlFromStore", deleteCrlFromStore},
                                                     }));

}  // namespace
