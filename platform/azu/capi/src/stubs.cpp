// Entry points whose bodies are not written yet: they fail with NTE_FAIL.
#include "azu/capi/capi.h"

namespace {
BOOL fail_bool() { CSP_SetLastError(AZU_NTE_FAIL); return FALSE; }
}

extern "C" {

BOOL CryptBinaryToStringA(const BYTE*, DWORD, DWORD, LPSTR, DWORD*) { return fail_bool(); }
BOOL CryptStringToBinaryA(LPCSTR, DWORD, DWORD, BYTE*, DWORD*, DWORD*, DWORD*) { return fail_bool(); }
ALG_ID CertOIDToAlgId(LPCSTR) { return 0; }
BOOL CryptAcquireContextA(HCRYPTPROV*, LPCSTR, LPCSTR, DWORD, DWORD) { return fail_bool(); }
BOOL CryptReleaseContext(HCRYPTPROV, DWORD) { return fail_bool(); }
BOOL CryptCreateHash(HCRYPTPROV, ALG_ID, HCRYPTKEY, DWORD, HCRYPTHASH*) { return fail_bool(); }
BOOL CryptHashData(HCRYPTHASH, const BYTE*, DWORD, DWORD) { return fail_bool(); }
BOOL CryptGetHashParam(HCRYPTHASH, DWORD, BYTE*, DWORD*, DWORD) { return fail_bool(); }
BOOL CryptDestroyHash(HCRYPTHASH) { return fail_bool(); }

}  // extern "C"
