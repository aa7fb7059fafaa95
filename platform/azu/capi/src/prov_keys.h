// The provider core's key services that PKCS #12 export and import use: the Win32-style calls on
// key containers and the internal private-key transfers. Their first forms (pending_provider.cpp)
// answer E_NOTIMPL until the provider core's definitions are linked.
#pragma once

#include <cstdint>

#include "azu/capi/capi.h"
#include "azu/crypto/key_material.h"

extern "C" {
#ifndef CRYPT_NEWKEYSET
#define CRYPT_NEWKEYSET 0x00000008u
#endif
#ifndef CRYPT_DELETEKEYSET
#define CRYPT_DELETEKEYSET 0x00000010u
#endif
#ifndef CRYPT_MACHINE_KEYSET
#define CRYPT_MACHINE_KEYSET 0x00000020u
#endif
#ifndef KP_CERTIFICATE
#define KP_CERTIFICATE 26u
#endif
#ifndef PP_KEYEXCHANGE_PIN
#define PP_KEYEXCHANGE_PIN 32u
#endif

BOOL CryptGetUserKey(HCRYPTPROV hProv, DWORD dwKeySpec, HCRYPTKEY* phUserKey);
BOOL CryptSetKeyParam(HCRYPTKEY hKey, DWORD dwParam, const BYTE* pbData, DWORD dwFlags);
BOOL CryptDestroyKey(HCRYPTKEY hKey);
BOOL CryptSetProvParam(HCRYPTPROV hProv, DWORD dwParam, const BYTE* pbData, DWORD dwFlags);
BOOL CryptAcquireCertificatePrivateKey(PCCERT_CONTEXT pCert, DWORD dwFlags, void* pvParameters,
                                       HCRYPTPROV* phCryptProv, DWORD* pdwKeySpec, BOOL* pfCallerFreeProv);
}

namespace azu::capi {

// Writes key (mode-48 material of a GOST R 34.10 key, its public key attached) into the new
// container of h as key spec, the way CryptGenKey writes a generated key: CRYPT_EXPORTABLE in
// flags gives the key flag 0x1, the ALG_ID follows the provider type (0xAA24, 0xAA46, 0xAA42 for
// the exchange key), param_set and digest_set (dotted text; digest_set may be null) name the key's
// parameters, and the carrier's new-password window asks for the password. 0, or the provider's
// and carrier's statuses unchanged (a cancelled window: 0x8010006E).
DWORD prov_import_private_key(HCRYPTPROV h, DWORD spec, DWORD flags, const char* param_set,
                              const char* digest_set, const KEY_MATERIAL* key);

// Whether the key spec of h may leave the container, from the container's header alone (no PIN):
// 0 when it may, NTE_BAD_KEY_STATE when it is not exportable, NTE_NO_KEY when there is no such key,
// or the carrier's status.
DWORD prov_key_exportable(HCRYPTPROV h, DWORD spec);

// The private key of spec as mode-48 material with its public key attached (the caller destroys
// it). A private-key use: the PIN window may ask. NTE_BAD_KEY_STATE for a key that is not
// exportable, NTE_NO_KEY, or the provider's and carrier's statuses unchanged.
DWORD prov_export_private_key(HCRYPTPROV h, DWORD spec, KEY_MATERIAL** out);

}  // namespace azu::capi
