/* PKCS #12 (PFX) files of the provider kit: export of a certificate store with the keys of its
   certificates, import into new key containers and a memory store.

   The conventions of capi.h hold: FALSE/NULL with CSP_GetLastError(). Passwords are wide text,
   given to the PKCS #12 derivations as UTF-8; NULL means "".

   Export (PFXExportCertStoreEx) writes what the openssl CLI with the GOST engine writes with
   `pkcs12 -export -keypbe gost89 -certpbe gost89 -macalg md_gost12_512`: the certificates in an
   encrypted safe, the keys as shrouded key bags in a data safe, both under PBES2 (PBKDF2 with
   HMAC-Streebog-512, a 16-byte salt, 2048 iterations; GOST 28147-89 CFB under the Z set), and a
   Streebog-512 MAC (2048 iterations). localKeyId is the certificate's SHA-1 thumbprint.
   - pPFX->pbData NULL asks the size (every check that needs no PIN is made, no key is read);
     a filled call with a short buffer answers ERROR_MORE_DATA with the size.
   - EXPORT_PRIVATE_KEYS adds the container key of each certificate that has key-provider
     information. With REPORT_NOT_ABLE_TO_EXPORT_PRIVATE_KEY a key that is not exportable, missing
     or not the certificate's fails the call with NTE_BAD_KEY_STATE, and a store without any key
     with NTE_NO_KEY; without it such keys are left out.
   - Other flag bits: NTE_BAD_FLAGS.

   Import (PFXImportCertStore) answers a memory store of every certificate of the file, in file
   order. Each GOST key goes into a new container "\\.\HDIMAGE\pfx-<16 hex digits>" (exchange key,
   its password asked by the carrier's new-password window) together with its certificate, which
   then carries key-provider information {container, provider name, type, 0, spec 1}. An existing
   container is never overwritten.
   - Flags: 0 or any of CRYPT_EXPORTABLE, CRYPT_USER_KEYSET, PKCS12_ALLOW_OVERWRITE_KEY; others
     NTE_BAD_FLAGS.
   - A wrong password (the MAC, or a bag that does not decrypt): ERROR_INVALID_PASSWORD (86).
     Bytes that are no PFX: NTE_BAD_DATA. A PBE scheme, MAC or key algorithm the kit does not
     take: NTE_BAD_ALGID. Provider and carrier statuses (a cancelled window: 0x8010006E) pass
     unchanged. On failure every container made is deleted again. */
#ifndef AZU_CAPI_CAPI_PFX_H
#define AZU_CAPI_CAPI_PFX_H

#include "azu/capi/capi.h"

#ifdef __cplusplus
extern "C" {
#endif

#define EXPORT_PRIVATE_KEYS 0x0004u
#define REPORT_NOT_ABLE_TO_EXPORT_PRIVATE_KEY 0x0002u
#define REPORT_NO_PRIVATE_KEY 0x0001u

#ifndef CRYPT_EXPORTABLE
#define CRYPT_EXPORTABLE 0x00000001u
#endif
#ifndef CRYPT_USER_KEYSET
#define CRYPT_USER_KEYSET 0x00001000u
#endif
#define PKCS12_ALLOW_OVERWRITE_KEY 0x00004000u

#ifndef ERROR_INVALID_PASSWORD
#define ERROR_INVALID_PASSWORD 86u
#endif
#ifndef NTE_BAD_KEY_STATE
#define NTE_BAD_KEY_STATE AZU_NTE_BAD_KEY_STATE
#endif
#ifndef NTE_NO_KEY
#define NTE_NO_KEY AZU_NTE_NO_KEY
#endif
#ifndef NTE_BAD_DATA
#define NTE_BAD_DATA AZU_NTE_BAD_DATA
#endif

BOOL PFXExportCertStoreEx(HCERTSTORE hStore, CRYPT_DATA_BLOB* pPFX, LPCWSTR szPassword, void* pvReserved,
                          DWORD dwFlags);
HCERTSTORE PFXImportCertStore(CRYPT_DATA_BLOB* pPFX, LPCWSTR szPassword, DWORD dwFlags);

#ifdef __cplusplus
}
#endif

#endif
