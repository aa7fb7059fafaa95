/* Private-key entry points of the provider core that signing calls. The provider core declares
   and defines them; until it is linked, src/pending_provider.cpp answers E_NOTIMPL for both. */
#ifndef AZU_CAPI_PENDING_PROVIDER_H
#define AZU_CAPI_PENDING_PROVIDER_H

#include "azu/capi/capi.h"

#ifdef __cplusplus
extern "C" {
#endif

#ifndef PP_KEYEXCHANGE_PIN
#define PP_KEYEXCHANGE_PIN 32u
#endif

BOOL CryptSetProvParam(HCRYPTPROV hProv, DWORD dwParam, const BYTE* pbData, DWORD dwFlags);
BOOL CryptAcquireCertificatePrivateKey(PCCERT_CONTEXT pCert, DWORD dwFlags, void* pvParameters, HCRYPTPROV* phCryptProv,
                                       DWORD* pdwKeySpec, BOOL* pfCallerFreeProv);

#ifdef __cplusplus
}
#endif

#endif
