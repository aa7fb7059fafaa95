// The private-key transfers of PKCS #12 import and export over the container key.
#pragma once

#include "core.h"

namespace azu::capi::prov {

// Writes key (mode-48 material of a GOST R 34.10 key, its public key attached; a copy is taken)
// into the new container of h as key spec, the way CryptGenKey writes a generated key:
// CRYPT_EXPORTABLE in flags gives the key flag 0x1, the ALG_ID follows the provider type (0xAA24,
// 0xAA46, 0xAA42 for the exchange key), and the carrier's new-password window asks for the
// password. 0, or the provider's and carrier's statuses (a cancelled window: 0x8010006E).
DWORD prov_import_private_key(HCRYPTPROV h, DWORD spec, DWORD flags, const KEY_MATERIAL* key);

// Whether the key spec of h may leave the container, from the container's header alone (no PIN):
// 0 when it may, NTE_BAD_KEY_STATE when it is not exportable, NTE_NO_KEY when there is no such key,
// or the carrier's status.
DWORD prov_key_exportable(HCRYPTPROV h, DWORD spec);

// The private key of spec as mode-48 material with its public key attached (the caller destroys
// it). A private-key use: the carrier is checked and the PIN window may ask. NTE_BAD_KEY_STATE for
// a key that is not exportable, NTE_NO_KEY, or the provider's and carrier's statuses.
DWORD prov_export_private_key(HCRYPTPROV h, DWORD spec, KEY_MATERIAL** out);

}  // namespace azu::capi::prov
