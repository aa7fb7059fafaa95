// Wrap_Cipher: encryption of a file for several recipient certificates, decryption with a key of
// the device and the recipients held in "MY", through csp_Cipher. Success answers [null, result],
// failures [text, 0]. A required text that is null is a failure naming the argument, a null
// password counts as empty, and an element of the certificate array that is not a text fails.
#include <string>

#include "ios/CSP/Workers.h"
#include "ios/src/ModuleGuard.h"
#include "ios/src/ModuleTable.h"
#include "store/pkistore.h"

static const char* const kUnitPath = "ios/src/Wrap_Cipher";

namespace {

using jshost::MethodDescriptor;
using jshost::Responder;
using jshost::Value;
using Text = KorvaneHandle<std::string>;

const MethodDescriptor kDeclared[] = {
    {"", "encrypt:(Array)certificates inFile:(Text)inFile encFile:(Text)encFile format:(Text)format encAlgoritm:(Text)encAlgoritm checkKeyAgreement:(Boolean)checkKeyAgreement callback:(Callback)callback", false},
    {"", "decrypt:(Text)encFile format:(Text)format decFile:(Text)decFile password:(Text)password callback:(Callback)callback", false},
    {"", "getDecryptCerts:(Text)encFile format:(Text)format callback:(Callback)callback", false},
};

void encrypt(std::vector<Value> values, Responder r) {
  guarded(r, [&] {
    const Arguments a(values, r, kUnitPath);
    std::vector<certStructForEncrypt> recipients;
    for (const Text& t : a.textArray(0, "certificates")) recipients.push_back({*t});
    if (recipients.empty()) a.refuse("Certificates for encryption not downloaded.");
    Text in = a.requiredText(1, "inFile");
    Text out = a.requiredText(2, "encFile");
    Text format = a.requiredText(3, "format");
    Text cipher = a.requiredText(4, "encAlgoritm");
    answerResult(r, Value(csp_Cipher->encrypt(recipients, in, out, format, cipher, a.boolean(5))));
  });
}

void decrypt(std::vector<Value> values, Responder r) {
  guarded(r, [&] {
    const Arguments a(values, r, kUnitPath);
    Text in = a.requiredText(0, "encFile");
    Text format = a.requiredText(1, "format");
    Text out = a.requiredText(2, "decFile");
    answerResult(r, Value(csp_Cipher->decrypt(in, format, out, a.textOrEmpty(3))));
  });
}

void getDecryptCerts(std::vector<Value> values, Responder r) {
  guarded(r, [&] {
    const Arguments a(values, r, kUnitPath);
    Text in = a.requiredText(0, "encFile");
    Text format = a.requiredText(1, "format");
    // The found certificates' references are given back however the call ends.
    struct Found {
      KorvaneHandle<CertificateCollection> list;
      ~Found() {
        for (int i = 0; i < list->length(); ++i) CertFreeCertificateContext(list->items(i)->getCertContext());
      }
    } found{csp_Cipher->getDecryptCerts(in, format)};
    // "key" is the position in this answer, not among the message's recipients.
    jshost::Array answer;
    for (int i = 0; i < found.list->length(); ++i) {
      KorvaneHandle<Certificate> c = found.list->items(i);
      answer.push_back(Value(jshost::Dictionary{{"thumbprint", Value(PkiStore::bin_to_strhex(*c->hash()))},
                                                {"key", Value(i)}}));
    }
    answerResult(r, Value(answer));
  });
}

const jshost::ModuleRegistrar kRegistrar(moduleClass("Wrap_Cipher", kDeclared,
                                                     {
                                                         {"encrypt", encrypt},
                                                         {"decrypt", decrypt},
                                                         {"getDecryptCerts", getDecryptCerts},
                                                     }));

}  // namespace
