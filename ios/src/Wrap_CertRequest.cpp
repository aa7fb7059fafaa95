// Wrap_CertRequest: self-signed certificates in new containers, certificate requests and
// throw-away keys, through csp_CertRequest. Success answers [null, 1], every failure
// [text, null]; a required text that is null and an extended-key-usage array of fewer than four
// elements are failures naming the argument.
#include <cstddef>
#include <string>

#include "ios/CSP/Workers.h"
#include "ios/src/ModuleGuard.h"
#include "ios/src/ModuleTable.h"

// Makes certificate request work callable from the script host. Each handler wraps its body in
// guarded, builds an Arguments reader through argumentsOf, takes the values by position, hands
// them to csp_CertRequest and ends with answerDone. The positions are those of the parameters in
// kDeclared, so the table, the index numbers and the argument names in the handlers have to change
// together. The handlers keep no state between calls.
static const char* const kUnitPath = "ios/src/Wrap_CertRequest";
static const char* const kClassName = "Wrap_CertRequest";

namespace {

using jshost::MethodDescriptor;
using jshost::Responder;
using jshost::Value;
using Text = KorvaneHandle<std::string>;

// Parameter order here fixes the indexes used below: in the first two entries nsKeyUsage is 2, the
// usage array 3, the exportable flag 4 and the subject 5. From 6 on they differ: the first has the
// serial there, the second the path of the request.
const MethodDescriptor kDeclared[] = {
    {"", "genSelfSignedCertWithoutRequest:(Text)nsAlgorithm nsContName:(Text)nsContName nsKeyUsage:(Integer)nsKeyUsage nsArrayextKeyUsage:(Array)nsArrayextKeyUsage exportableKey:(Boolean)exportableKey nsSubjectName:(Text)nsSubjectName nsrandomSerial:(Text)nsrandomSerial nsKeyAgreement:(Boolean)nsKeyAgreement nsIdentificationKind:(Text)nsIdentificationKind nsSubjectSignTool:(Text)nsSubjectSignTool nsCertificatePolicies:(Text)nsCertificatePolicies callback:(Callback)callback", false},
    {"", "getRequest:(Text)nsAlgorithm nsContainerName:(Text)nsContainerName nsKeyUsage:(Integer)nsKeyUsage nsArrayextKeyUsage:(Array)nsArrayextKeyUsage exportableKey:(Boolean)exportableKey nsSubjectName:(Text)nsSubjectName nsPathCsr:(Text)nsPathCsr nsIdentificationKind:(Text)nsIdentificationKind nsSubjectSignTool:(Text)nsSubjectSignTool nsCertificatePolicies:(Text)nsCertificatePolicies nsSelectedTemplete:(Text)nsSelectedTemplete callback:(Callback)callback", false},
    {"", "generateLongTimeKeyAndRemove:(Text)nsContainerName callback:(Callback)callback", false},
};

// The first four elements of the array, each a Boolean or a number.
extKeyUsageStructure extKeyUsageArgument(const Arguments& a, size_t at, const char* name,
                                         Arguments::Where where = Arguments::Where::current()) {
  const Value& v = a.value(at);
  // A value that is no array, null included, counts as zero elements and so ends in the same
  // refusal, with "has 0" in its text.
  const size_t count = v.isArray() ? v.asArray().size() : 0;
  // Elements past the fourth are ignored. The indexing below relies on refuse not returning.
  if (count < 4)
    a.refuse("Argument " + std::string(name) + " needs four elements, has " + std::to_string(count), where);
  // A number counts as true when it is not zero, so [true, 0, 2, 0.0] gives true, false, true,
  // false.
  auto flag = [&](size_t index) {
    const Value& e = v.asArray()[index];
    if (e.isBool()) return e.asBool();
    if (e.isInt()) return e.asInt() != 0;
    if (e.isUInt()) return e.asUInt() != 0;
    if (e.isDouble()) return e.asDouble() != 0;
    a.refuse("Element " + std::to_string(index) + " of argument " + name + " is not a Boolean", where);
  };
  // Braces evaluate left to right, so with several bad elements the lowest index is the one
  // reported.
  return {flag(0), flag(1), flag(2), flag(3)};
}

// The request module's own function names carry no argument colons.
Arguments argumentsOf(const std::vector<Value>& values, const char* method) {
  // For getRequest the label becomes "-[Wrap_CertRequest getRequest]".
  return Arguments(values, std::string("-[") + kClassName + " " + method + "]", kUnitPath, kClassName);
}

// The worker answers true whenever it returns.
void answerDone(const Responder& r) { answerResult(r, Value(1)); }

void genSelfSignedCertWithoutRequest(std::vector<Value> values, Responder r) {
  // The lambda captures values and r by reference, so guarded has to run it before the handler
  // returns.
  guarded(r, [&] {
    const Arguments a = argumentsOf(values, "genSelfSignedCertWithoutRequest");
    Text algorithm = a.requiredText(0, "nsAlgorithm");
    Text container = a.requiredText(1, "nsContName");
    extKeyUsageStructure extKeyUsage = extKeyUsageArgument(a, 3, "nsArrayextKeyUsage");
    Text subject = a.requiredText(5, "nsSubjectName");
    Text serial = a.requiredText(6, "nsrandomSerial");
    // The remaining arguments are read inside the call expression: a refusal there still comes
    // before the worker starts, but which of several bad ones is reported first is left to the
    // compiler.
    csp_CertRequest->createSelfSignedCertificateCSP(algorithm, container, a.integer(2), extKeyUsage, a.boolean(4),
                                                    subject, serial, a.boolean(7), a.optionalText(8),
                                                    a.optionalText(9), a.optionalText(10));
    answerDone(r);
  });
}

// With no key agreement flag in this signature, the optional texts sit one place lower than in
// genSelfSignedCertWithoutRequest: 7 to 9 instead of 8 to 10. Position 10 is the template, read
// with optionalNonEmptyText rather than optionalText.
void getRequest(std::vector<Value> values, Responder r) {
  guarded(r, [&] {
    const Arguments a = argumentsOf(values, "getRequest");
    Text algorithm = a.requiredText(0, "nsAlgorithm");
    Text container = a.requiredText(1, "nsContainerName");
    extKeyUsageStructure extKeyUsage = extKeyUsageArgument(a, 3, "nsArrayextKeyUsage");
    Text subject = a.requiredText(5, "nsSubjectName");
    Text path = a.requiredText(6, "nsPathCsr");
    csp_CertRequest->createRequestCSP(algorithm, container, a.integer(2), extKeyUsage, a.boolean(4), subject, path,
                                      a.optionalText(7), a.optionalText(8), a.optionalText(9),
                                      a.optionalNonEmptyText(10));
    answerDone(r);
  });
}

void generateLongTimeKeyAndRemove(std::vector<Value> values, Responder r) {
  guarded(r, [&] {
    const Arguments a = argumentsOf(values, "generateLongTimeKeyAndRemove");
    // The name is checked while the call's argument is evaluated, so a null name never reaches the
    // worker.
    csp_CertRequest->generateLongTimeKeyAndRemove(a.requiredText(0, "nsContainerName"));
    answerDone(r);
  });
}

// Failures answer [text, null], also those the host finds in the arguments.
const jshost::ModuleRegistrar kRegistrar(moduleClass(
    "Wrap_CertRequest", kDeclared,
    {
        {"genSelfSignedCertWithoutRequest", genSelfSignedCertWithoutRequest},
        {"getRequest", getRequest},
        {"generateLongTimeKeyAndRemove", generateLongTimeKeyAndRemove},
    },
    jshost::Value()));

}  // namespace
