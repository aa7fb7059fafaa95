// Wrap_Cert: certificate files, stores, categories, fields, chain and properties.
// No method is built yet: the table declares them all, none is offered to the script.
#include "ios/src/ModuleTable.h"

namespace {

const jshost::MethodDescriptor kDeclared[] = {
    {"", "loadFromFile:(Text)pathCert format:(Text)format callback:(Callback)callback", false},
    {"", "save:(Text)pathCert format:(Text)format callback:(Callback)callback", false},
    {"", "exportCertFromBASE64:(Text)pCertificateBase64 pathCert:(Text)pathCert format:(Text)format callback:(Callback)callback", false},
    {"", "exportCert:(Text)serialNumber pathCert:(Text)pathCert format:(Text)format category:(Text)category callback:(Callback)callback", false},
    {"", "load:(Text)serialNumber callback:(Callback)callback", false},
    {"", "saveCertToStore:(Text)inCert inFormat:(Text)inFormat inCategory:(Text)inCategory callback:(Callback)callback", false},
    {"", "checkCertCategory:(Text)pathCert inFormat:(Text)inFormat inCategory:(Text)inCategory callback:(Callback)callback", false},
    {"", "getCertCategory:(Text)pathCert inFormat:(Text)inFormat callback:(Callback)callback", false},
    {"", "deleteCertInStore:(Text)serialNumber category:(Text)category deleteCont:(Boolean)deleteCont callback:(Callback)callback", false},
    {"", "installCertBase64:(Text)pCertificateBase64 category:(Text)category dssCertInfo:(Dictionary)dssCertInfo isDss:(Boolean)isDss callback:(Callback)callback", false},
    {"", "getVersion:(Callback)callback", false},
    {"", "getSerialNumber:(Callback)callback", false},
    {"", "getNotBefore:(Callback)callback", false},
    {"", "getNotAfter:(Callback)callback", false},
    {"", "getIssuerFriendlyName:(Callback)callback", false},
    {"", "getIssuerName:(Callback)callback", false},
    {"", "getSubjectFriendlyName:(Callback)callback", false},
    {"", "getSubjectName:(Callback)callback", false},
    {"", "getThumbprint:(Callback)callback", false},
    {"", "getPublicKeyAlgorithm:(Callback)callback", false},
    {"", "getSignatureAlgorithm:(Callback)callback", false},
    {"", "getSignatureDigestAlgorithm:(Callback)callback", false},
    {"", "getOrganizationName:(Callback)callback", false},
    {"", "getKeyUsage:(Callback)callback", false},
    {"", "getSelfSigned:(Callback)callback", false},
    {"", "isCA:(Callback)callback", false},
    {"", "getChainCerts:(Text)serialNumber category:(Text)category callback:(Callback)callback", false},
    {"", "getCertProperties:(Text)pCertificateBase64 category:(Text)category callback:(Callback)callback", false},
};

const jshost::ModuleRegistrar kRegistrar(moduleClass("Wrap_Cert", kDeclared, {}));

}  // namespace
