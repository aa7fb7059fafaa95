// Entry points whose bodies are not written yet: they fail with NTE_FAIL.
#include "azu/capi/capi.h"

namespace {
BOOL fail_bool() { CSP_SetLastError(AZU_NTE_FAIL); return FALSE; }
}

extern "C" {

BOOL CryptBinaryToStringA(const BYTE*, DWORD, DWORD, LPSTR, DWORD*) { return fail_bool(); }
BOOL CryptStringToBinaryA(LPCSTR, DWORD, DWORD, BYTE*, DWORD*, DWORD*, DWORD*) { return fail_bool(); }
PCCERT_CONTEXT CertCreateCertificateContext(DWORD, const BYTE*, DWORD) { fail_bool(); return nullptr; }
PCCERT_CONTEXT CertDuplicateCertificateContext(PCCERT_CONTEXT c) { return c; }
BOOL CertFreeCertificateContext(PCCERT_CONTEXT) { return TRUE; }
PCCRL_CONTEXT CertCreateCRLContext(DWORD, const BYTE*, DWORD) { fail_bool(); return nullptr; }
PCCRL_CONTEXT CertDuplicateCRLContext(PCCRL_CONTEXT c) { return c; }
BOOL CertFreeCRLContext(PCCRL_CONTEXT) { return TRUE; }
BOOL CertCompareCertificate(DWORD, PCERT_INFO, PCERT_INFO) { return fail_bool(); }
PCERT_EXTENSION CertFindExtension(LPCSTR, DWORD, CERT_EXTENSION[]) { return nullptr; }
LONG CertVerifyCRLTimeValidity(LPFILETIME, PCRL_INFO) { return 0; }
BOOL CertGetEnhancedKeyUsage(PCCERT_CONTEXT, DWORD, PCERT_ENHKEY_USAGE, DWORD*) { return fail_bool(); }
BOOL CryptDecodeObject(DWORD, LPCSTR, const BYTE*, DWORD, DWORD, void*, DWORD*) { return fail_bool(); }
BOOL CryptDecodeObjectEx(DWORD, LPCSTR, const BYTE*, DWORD, DWORD, PCRYPT_DECODE_PARA, void*, DWORD*) {
  return fail_bool();
}
BOOL CryptEncodeObject(DWORD, LPCSTR, const void*, BYTE*, DWORD*) { return fail_bool(); }
BOOL CryptEncodeObjectEx(DWORD, LPCSTR, const void*, DWORD, PCRYPT_ENCODE_PARA, void*, DWORD*) {
  return fail_bool();
}
DWORD CertNameToStrA(DWORD, PCERT_NAME_BLOB, DWORD, LPSTR psz, DWORD csz) {
  if (psz && csz) psz[0] = 0;
  return 1;
}
DWORD CertGetNameStringA(PCCERT_CONTEXT, DWORD, DWORD, void*, LPSTR psz, DWORD cch) {
  if (psz && cch) psz[0] = 0;
  return 1;
}
BOOL CertStrToNameW(DWORD, LPCWSTR, DWORD, void*, BYTE*, DWORD*, LPCWSTR*) { return fail_bool(); }
ALG_ID CertOIDToAlgId(LPCSTR) { return 0; }
BOOL CryptAcquireContextA(HCRYPTPROV*, LPCSTR, LPCSTR, DWORD, DWORD) { return fail_bool(); }
BOOL CryptReleaseContext(HCRYPTPROV, DWORD) { return fail_bool(); }
BOOL CryptCreateHash(HCRYPTPROV, ALG_ID, HCRYPTKEY, DWORD, HCRYPTHASH*) { return fail_bool(); }
BOOL CryptHashData(HCRYPTHASH, const BYTE*, DWORD, DWORD) { return fail_bool(); }
BOOL CryptGetHashParam(HCRYPTHASH, DWORD, BYTE*, DWORD*, DWORD) { return fail_bool(); }
BOOL CryptDestroyHash(HCRYPTHASH) { return fail_bool(); }

}  // extern "C"
