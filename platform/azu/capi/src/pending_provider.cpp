// First forms of the provider core's private-key entry points: weak, so the provider core's
// definitions replace them when linked. Without it no key can be reached.
#include "azu/capi/pending_provider.h"
#include "internal.h"

extern "C" {

__attribute__((weak)) BOOL CryptSetProvParam(HCRYPTPROV, DWORD, const BYTE*, DWORD) {
  return azu::capi::fail(AZU_E_NOTIMPL);
}

__attribute__((weak)) BOOL CryptAcquireCertificatePrivateKey(PCCERT_CONTEXT, DWORD, void*, HCRYPTPROV* prov,
                                                             DWORD* spec, BOOL* caller_free) {
  if (prov) *prov = 0;
  if (spec) *spec = 0;
  if (caller_free) *caller_free = FALSE;
  return azu::capi::fail(AZU_E_NOTIMPL);
}

}  // extern "C"
