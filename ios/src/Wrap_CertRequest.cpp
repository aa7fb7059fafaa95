// Wrap_CertRequest: self-signed certificates in new containers, certificate requests and
// throw-away keys, through csp_CertRequest. Success answers [null, 1], every failure
// [text, null]; a required text that is null and an extended-key-usage array of fewer than four
// elements are failures naming the argument.
#include <cstddef>
#include <string>

#include "ios/CSP/BridgeThrow.h"
#include "ios/CSP/Workers.h"
#include "ios/src/ModuleGuard.h"
#include "ios/src/ModuleTable.h"

static const char* const kUnitPath = "ios/src/Wrap_CertRequest";
static const char* const kClassName = "Wrap_CertRequest";

namespace {

using jshost::MethodDescriptor;
using jshost::Responder;
using jshost::Value;
using Text = KorvaneHandle<std::string>;

const MethodDescriptor kDeclared[] = {
    {"", "genSelfSignedCertWithoutRequest:(Text)nsAlgorithm nsContName:(Text)nsContName nsKeyUsage:(Integer)nsKeyUsage nsArrayextKeyUsage:(Array)nsArrayextKeyUsage exportableKey:(Boolean)exportableKey nsSubjectName:(Text)nsSubjectName nsrandomSerial:(Text)nsrandomSerial nsKeyAgreement:(Boolean)nsKeyAgreement nsIdentificationKind:(Text)nsIdentificationKind nsSubjectSignTool:(Text)nsSubjectSignTool nsCertificatePolicies:(Text)nsCertificatePolicies callback:(Callback)callback", false},
    {"", "getRequest:(Text)nsAlgorithm nsContainerName:(Text)nsContainerName nsKeyUsage:(Integer)nsKeyUsage nsArrayextKeyUsage:(Array)nsArrayextKeyUsage exportableKey:(Boolean)exportableKey nsSubjectName:(Text)nsSubjectName nsPathCsr:(Text)nsPathCsr nsIdentificationKind:(Text)nsIdentificationKind nsSubjectSignTool:(Text)nsSubjectSignTool nsCertificatePolicies:(Text)nsCertificatePolicies nsSelectedTemplete:(Text)nsSelectedTemplete callback:(Callback)callback", false},
    {"", "generateLongTimeKeyAndRemove:(Text)nsContainerName callback:(Callback)callback", false},
};

// The arguments of one call, read with the call's function name for the failures.
class Arguments {
 public:
  Arguments(const std::vector<Value>& values, const char* function) : values_(values), function_(function) {}

  // A text the script may leave out: an empty handle for null.
  Text optionalText(size_t at) const { return textArgument(values_.at(at)); }
  // An empty text counts as left out.
  Text optionalNonEmptyText(size_t at) const {
    Text t = optionalText(at);
    return !t.isEmpty() && t->empty() ? Text() : t;
  }
  Text requiredText(size_t at, const char* name) const {
    Text t = optionalText(at);
    if (t.isEmpty()) BRIDGE_THROW(function_, "Argument %s can not be NULL", name);
    return t;
  }
  long integer(size_t at) const { return static_cast<long>(values_.at(at).asInt()); }
  bool boolean(size_t at) const { return values_.at(at).asBool(); }

  // The first four elements of the array, each a Boolean or a number.
  extKeyUsageStructure extKeyUsage(size_t at, const char* name) const {
    const Value& v = values_.at(at);
    const size_t count = v.isArray() ? v.asArray().size() : 0;
    if (count < 4) BRIDGE_THROW(function_, "Argument %s needs four elements, has %zu", name, count);
    const jshost::Array& a = v.asArray();
    return {flag(a[0], name, 0), flag(a[1], name, 1), flag(a[2], name, 2), flag(a[3], name, 3)};
  }

 private:
  bool flag(const Value& e, const char* name, size_t index) const {
    if (e.isBool()) return e.asBool();
    if (e.isInt()) return e.asInt() != 0;
    if (e.isUInt()) return e.asUInt() != 0;
    if (e.isDouble()) return e.asDouble() != 0;
    BRIDGE_THROW(function_, "Element %zu of argument %s is not a Boolean", index, name);
  }

  const std::vector<Value>& values_;
  const char* function_;
};

// The worker answers true whenever it returns.
void answerDone(const Responder& r) { answerResult(r, Value(1)); }

void genSelfSignedCertWithoutRequest(std::vector<Value> values, Responder r) {
  guarded(r, [&] {
    const Arguments a(values, "-[Wrap_CertRequest genSelfSignedCertWithoutRequest]");
    Text algorithm = a.requiredText(0, "nsAlgorithm");
    Text container = a.requiredText(1, "nsContName");
    extKeyUsageStructure extKeyUsage = a.extKeyUsage(3, "nsArrayextKeyUsage");
    Text subject = a.requiredText(5, "nsSubjectName");
    Text serial = a.requiredText(6, "nsrandomSerial");
    csp_CertRequest->createSelfSignedCertificateCSP(algorithm, container, a.integer(2), extKeyUsage, a.boolean(4),
                                                    subject, serial, a.boolean(7), a.optionalText(8),
                                                    a.optionalText(9), a.optionalText(10));
    answerDone(r);
  });
}

void getRequest(std::vector<Value> values, Responder r) {
  guarded(r, [&] {
    const Arguments a(values, "-[Wrap_CertRequest getRequest]");
    Text algorithm = a.requiredText(0, "nsAlgorithm");
    Text container = a.requiredText(1, "nsContainerName");
    extKeyUsageStructure extKeyUsage = a.extKeyUsage(3, "nsArrayextKeyUsage");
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
    const Arguments a(values, "-[Wrap_CertRequest generateLongTimeKeyAndRemove]");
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
