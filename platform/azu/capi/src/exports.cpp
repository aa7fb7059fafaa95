// The certificate functions that modules bind by name from "vuzovud20.so": the kit is linked into
// the program, so the library name answers the program and each function is registered by name.
#include "azu/support/loader.h"
#include "internal.h"

extern "C" {

// Named by the link option of azu_capi, so that these registrations are always linked.
int azu_capi_exports_installed = 1;

__attribute__((constructor)) static void azu_capi_register_library(void) {
  support_register_linked_library("vuzovud20.so");
}

}  // extern "C"

AZU_EXPORT_SYMBOL(CryptEncodeObject, CryptEncodeObject)
AZU_EXPORT_SYMBOL(CryptDecodeObject, CryptDecodeObject)
AZU_EXPORT_SYMBOL(CertOpenStore, CertOpenStore)
AZU_EXPORT_SYMBOL(CertCloseStore, CertCloseStore)
AZU_EXPORT_SYMBOL(CertSaveStore, CertSaveStore)
AZU_EXPORT_SYMBOL(CertEnumCertificatesInStore, CertEnumCertificatesInStore)
AZU_EXPORT_SYMBOL(CertAddCertificateContextToStore, CertAddCertificateContextToStore)
AZU_EXPORT_SYMBOL(CertAddEncodedCertificateToStore, CertAddEncodedCertificateToStore)
AZU_EXPORT_SYMBOL(CertDuplicateCertificateContext, CertDuplicateCertificateContext)
AZU_EXPORT_SYMBOL(CertGetCertificateContextProperty, CertGetCertificateContextProperty)
AZU_EXPORT_SYMBOL(CertSetCertificateContextProperty, CertSetCertificateContextProperty)
AZU_EXPORT_SYMBOL(CertCreateCertificateContext, CertCreateCertificateContext)
AZU_EXPORT_SYMBOL(CertFreeCertificateContext, CertFreeCertificateContext)
AZU_EXPORT_SYMBOL(CSP_GetLastError, CSP_GetLastError)
