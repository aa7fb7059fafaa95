// First forms of the provider core's key services used by PKCS #12 export and import and by the
// decryption of the wrapper. Each is weak, so the provider core's definition takes its place as
// soon as it is linked; until then they answer E_NOTIMPL and change nothing.
#include "prov_keys.h"

namespace {
BOOL not_yet() {
  CSP_SetLastError(AZU_E_NOTIMPL);
  return FALSE;
}
}  // namespace

extern "C" {
__attribute__((weak)) BOOL CryptGetUserKey(HCRYPTPROV, DWORD, HCRYPTKEY* phUserKey) {
  if (phUserKey != nullptr) *phUserKey = 0;
  return not_yet();
}
__attribute__((weak)) BOOL CryptSetKeyParam(HCRYPTKEY, DWORD, const BYTE*, DWORD) { return not_yet(); }
__attribute__((weak)) BOOL CryptDestroyKey(HCRYPTKEY) { return TRUE; }
__attribute__((weak)) BOOL CryptSetProvParam(HCRYPTPROV, DWORD, const BYTE*, DWORD) { return not_yet(); }
__attribute__((weak)) BOOL CryptAcquireCertificatePrivateKey(PCCERT_CONTEXT, DWORD, void*, HCRYPTPROV* phCryptProv,
                                                             DWORD*, BOOL*) {
  if (phCryptProv != nullptr) *phCryptProv = 0;
  return not_yet();
}
}

namespace azu::capi {
__attribute__((weak)) DWORD prov_import_private_key(HCRYPTPROV, DWORD, DWORD, const char*, const char*,
                                                    const KEY_MATERIAL*) {
  return AZU_E_NOTIMPL;
}
__attribute__((weak)) DWORD prov_key_exportable(HCRYPTPROV, DWORD) { return AZU_E_NOTIMPL; }
__attribute__((weak)) DWORD prov_export_private_key(HCRYPTPROV, DWORD, KEY_MATERIAL** out) {
  if (out != nullptr) *out = nullptr;
  return AZU_E_NOTIMPL;
}
}  // namespace azu::capi
