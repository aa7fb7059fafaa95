// Wrap_CertRequest: certificate requests, self-signed certificates and long-term keys (failures answer [text, null]).
// No method is built yet: the table declares them all, none is offered to the script.
#include "ios/src/ModuleTable.h"

namespace {

const jshost::MethodDescriptor kDeclared[] = {
    {"", "genSelfSignedCertWithoutRequest:(Text)nsAlgorithm nsContName:(Text)nsContName nsKeyUsage:(Integer)nsKeyUsage nsArrayextKeyUsage:(Array)nsArrayextKeyUsage exportableKey:(Boolean)exportableKey nsSubjectName:(Text)nsSubjectName nsrandomSerial:(Text)nsrandomSerial nsKeyAgreement:(Boolean)nsKeyAgreement nsIdentificationKind:(Text)nsIdentificationKind nsSubjectSignTool:(Text)nsSubjectSignTool nsCertificatePolicies:(Text)nsCertificatePolicies callback:(Callback)callback", false},
    {"", "getRequest:(Text)nsAlgorithm nsContainerName:(Text)nsContainerName nsKeyUsage:(Integer)nsKeyUsage nsArrayextKeyUsage:(Array)nsArrayextKeyUsage exportableKey:(Boolean)exportableKey nsSubjectName:(Text)nsSubjectName nsPathCsr:(Text)nsPathCsr nsIdentificationKind:(Text)nsIdentificationKind nsSubjectSignTool:(Text)nsSubjectSignTool nsCertificatePolicies:(Text)nsCertificatePolicies nsSelectedTemplete:(Text)nsSelectedTemplete callback:(Callback)callback", false},
    {"", "generateLongTimeKeyAndRemove:(Text)nsContainerName callback:(Callback)callback", false},
};

const jshost::ModuleRegistrar kRegistrar(moduleClass("Wrap_CertRequest", kDeclared, {}, jshost::Value()));

}  // namespace
