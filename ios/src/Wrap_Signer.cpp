// Wrap_Signer: signing, co-signing, the content of attached signatures, verification with its
// per-signer report, the detached test and the silent PIN, through csp_Signer. Success answers
// [null, result]; failures [text, 0], or [text, null] for verify, getSignInfo and
// isDetachedSignMessage. A required text that is null is a failure naming the argument; the
// content name of verify and getSignInfo may be null for an attached signature.
#include <string>

#include "ios/CSP/Workers.h"
#include "ios/DSS/DSSCertInfoStore.h"
#include "ios/src/ModuleGuard.h"
#include "ios/src/ModuleTable.h"

static const char* const kUnitPath = "ios/src/Wrap_Signer";

namespace {

using jshost::MethodDescriptor;
using jshost::Responder;
using jshost::Value;
using Text = KorvaneHandle<std::string>;

// The labels give the argument positions that the handlers use as indexes. The same kind of file
// sits at different places: the signature is argument 0 for unSign and isDetachedSignMessage, but
// argument 1 for coSign, verify and getSignInfo.
const MethodDescriptor kDeclared[] = {
    {"", "sign:(Text)infilename outfilename:(Text)outfilename params:(Dictionary)params callback:(Callback)callback", false},
    {"", "coSign:(Text)nsInputFile nsSignFile:(Text)nsSignFile params:(Dictionary)params callback:(Callback)callback", false},
    {"", "unSign:(Text)infilename format:(Text)format outfilename:(Text)outfilename callback:(Callback)callback", false},
    {"", "verify:(Text)inputfilename checkfilename:(Text)checkfilename format:(Text)format callback:(Callback)callback", false},
    {"", "getSignInfo:(Text)inputfilename checkfilename:(Text)checkfilename format:(Text)format callback:(Callback)callback", false},
    {"", "isDetachedSignMessage:(Text)signFile format:(Text)format callback:(Callback)callback", false},
    {"", "setSilentPassword:(Text)serialNumber category:(Text)category password:(Text)password callback:(Callback)callback", false},
};

// Both file names are checked before the worker starts. The params dictionary goes to csp_Signer
// as it came, with no key looked at here, and the worker's own result becomes the answer.
void sign(std::vector<Value> values, Responder r) {
  guarded(r, [&] {
    const Arguments a(values, r, kUnitPath);
    Text in = a.requiredText(0, "infilename");
    Text out = a.requiredText(1, "outfilename");
    answerResult(r, Value(csp_Signer->signMessage(in, out, a.dictionary(2))));
  });
}

// Differs from sign in taking no output name: the worker gets the input file, the signature file
// and the params dictionary, and its result is the answer.
void coSign(std::vector<Value> values, Responder r) {
  guarded(r, [&] {
    const Arguments a(values, r, kUnitPath);
    Text in = a.requiredText(0, "nsInputFile");
    Text signature = a.requiredText(1, "nsSignFile");
    answerResult(r, Value(csp_Signer->cosignMessage(in, signature, a.dictionary(2))));
  });
}

// Asks the worker first whether the signature is detached and calls deCosignMessage only when it
// is not, since a detached signature carries no content to write out.
void unSign(std::vector<Value> values, Responder r) {
  guarded(r, [&] {
    const Arguments a(values, r, kUnitPath);
    Text signature = a.requiredText(0, "infilename");
    Text format = a.requiredText(1, "format");
    Text out = a.requiredText(2, "outfilename");
    if (csp_Signer->isDetachedSignMessage(signature, format)) {
      // Sent straight to the callback because answerResult would put null in the first place,
      // which the script reads as success. The text goes first and 0 second, like the other
      // failures of this method, and the return keeps a second answer from following.
      r.callback({Value("Error. The input file is a detached signature."), Value(0)});
      return;
    }
    answerResult(r, Value(csp_Signer->deCosignMessage(signature, format, out)));
  });
}

// Only the signature and the format are required. The content name is read with optionalText, so a
// null one reaches the worker instead of failing the call by name.
void verify(std::vector<Value> values, Responder r) {
  guarded(r, [&] {
    const Arguments a(values, r, kUnitPath);
    Text content = a.optionalText(0);
    Text signature = a.requiredText(1, "checkfilename");
    Text format = a.requiredText(2, "format");
    answerResult(r, Value(csp_Signer->verifyCosignedMessage(content, signature, format)));
  });
}

// Builds its answer from two sources: the worker's report for each signer and the archived
// certificate records, which signInfoDictionaries turns into one script value.
void getSignInfo(std::vector<Value> values, Responder r) {
  guarded(r, [&] {
    const Arguments a(values, r, kUnitPath);
    Text content = a.optionalText(0);
    Text signature = a.requiredText(1, "checkfilename");
    Text format = a.requiredText(2, "format");
    // The list is owned here and must live until the dictionaries are built from it two lines
    // below.
    std::unique_ptr<SignInfoList> reports = csp_Signer->getSignInfo(content, signature, format);
    // Loaded anew on each call, so records archived since the last call are taken into account.
    // The list is held by value and outlives the temporary store.
    const DSSCertInfoList records = DSSCertInfoStore().unArchiveDssCertInfo();
    answerResult(r, Value(signInfoDictionaries(*reports, records)));
  });
}

// Makes the same worker test that unSign relies on and turns the truth value into 1 or 0, so the
// script gets a number.
void isDetachedSignMessage(std::vector<Value> values, Responder r) {
  guarded(r, [&] {
    const Arguments a(values, r, kUnitPath);
    Text signature = a.requiredText(0, "signFile");
    Text format = a.requiredText(1, "format");
    answerResult(r, Value(csp_Signer->isDetachedSignMessage(signature, format) ? 1 : 0));
  });
}

// Serial number and category are required, but the password is read with textOrEmpty, so a null
// one is not refused by name and the call still reaches the worker.
void setSilentPassword(std::vector<Value> values, Responder r) {
  guarded(r, [&] {
    const Arguments a(values, r, kUnitPath);
    Text serial = a.requiredText(0, "serialNumber");
    Text category = a.requiredText(1, "category");
    answerResult(r, Value(csp_Signer->setSilentPassword(serial, category, a.textOrEmpty(2))));
  });
}

// Value(0) is the second element of a failure unless the last list names the method: a failed sign
// answers [text, 0], a failed verify [text, null]. A new method whose failures should end in null
// must be added to that list as well as to the handlers.
const jshost::ModuleRegistrar kRegistrar(moduleClass("Wrap_Signer", kDeclared,
                                                     {
                                                         {"sign", sign},
                                                         {"coSign", coSign},
                                                         {"unSign", unSign},
                                                         {"verify", verify},
                                                         {"getSignInfo", getSignInfo},
                                                         {"isDetachedSignMessage", isDetachedSignMessage},
                                                         {"setSilentPassword", setSilentPassword},
                                                     },
                                                     Value(0),
                                                     {
                                                         {"verify", Value()},
                                                         {"getSignInfo", Value()},
                                                         {"isDetachedSignMessage", Value()},
                                                     }));

}  // namespace
