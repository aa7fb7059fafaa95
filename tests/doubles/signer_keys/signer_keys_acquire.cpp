// Stand-ins of the provider core's private-key entry points for suites that sign through the
// object model before the provider core is linked: a certificate registered with SignerKeys::add
// answers its key's handle (the double keeps it: the caller does not release it), and a PIN set on
// such a handle is recorded. Any other certificate has no key.
#include "azu/capi/pending_provider.h"
#include "signer_keys.h"

extern "C" {

BOOL CryptAcquireCertificatePrivateKey(PCCERT_CONTEXT cert, DWORD, void*, HCRYPTPROV* prov, DWORD* spec,
                                       BOOL* caller_free) {
  if (!cert || !prov) {
    CSP_SetLastError(AZU_E_INVALIDARG);
    return FALSE;
  }
  HCRYPTPROV h = azu::testdoubles::SignerKeys::handle_of(
      std::string(reinterpret_cast<const char*>(cert->pbCertEncoded), cert->cbCertEncoded));
  *prov = h;
  if (spec) *spec = 1;
  if (caller_free) *caller_free = FALSE;
  if (!h) {
    CSP_SetLastError(0x8009200Au);  // CRYPT_E_NO_KEY_PROPERTY
    return FALSE;
  }
  return TRUE;
}

BOOL CryptSetProvParam(HCRYPTPROV prov, DWORD param, const BYTE* data, DWORD) {
  if (param != PP_KEYEXCHANGE_PIN || !prov) {
    CSP_SetLastError(AZU_E_INVALIDARG);
    return FALSE;
  }
  azu::testdoubles::SignerKeys::set_pin(prov, data ? reinterpret_cast<const char*>(data) : "");
  return TRUE;
}

}  // extern "C"
