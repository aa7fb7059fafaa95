// SESPAKE logins (RFC 8133) of carrier positions of kind 3 and the secure-messaging session keys
// derived from their shared key; the verifier change and the counters check after a login.
#pragma once

#include <cstdint>

#include "azu/capi/provider_records.h"
#include "azu/crypto/params.h"
#include "azu/crypto/session_key.h"
#include "azu/support/secure.h"
#include "kcar/context.h"
#include "kcar/records.h"

// Authenticates the entry's position: a cached session of the position and password is switched
// on again; otherwise the two rounds run and the new session is cached and switched on.
// 0x8010006C a counter spent (no round), 0x8010006B wrong password, 0x8010006A a neutral shared
// point (no confirmation sent, nothing cached), 0x80090020 missing provider functions, an unknown
// parameter set or session type; restore codes go through the restore handler.
uint32_t car_authentication_sespake(RZ_CALL_CTX_* ctx, PROV_CONTEXT* prov, KCAR_CURRENT_PARAMS* cp,
                                    const KCAR_PASSWORD_ENTRY* entry);
// Writes a verifier of the new password (parameter set chosen from the carrier's list, the
// manager's preferences and bans; fresh salt and index). Without reauthenticate the restore codes
// of the positions are answered to the caller. The session of the position is dropped.
uint32_t car_change_password_sespake(RZ_CALL_CTX_* ctx, PROV_CONTEXT* prov, KCAR_CURRENT_PARAMS* cp,
                                     const KCAR_PASSWORD_ENTRY* fresh, int reauthenticate);
// After a login: counters at 3 or less are traced and, unless the handle is silent, the user is
// offered the change window (whose cancellation counts as success).
uint32_t change_sespake_password_if_necessary(RZ_CALL_CTX_* ctx, PROV_CONTEXT* prov, KCAR_CURRENT_PARAMS* cp,
                                              uint32_t code);
// The parameter set for a new verifier of the role.
uint32_t car_get_new_sespake_oid(RZ_CALL_CTX_* ctx, PROV_CONTEXT* prov, KCAR_CURRENT_PARAMS* cp, uint32_t role,
                                 LPCRYPT_PARAMS* out);
// A random index 1 to 3 (low two bits of a byte), at most tries bytes: 0x8009001D when all are
// zero, 0x80090020 when the generator fails.
uint32_t get_new_ind(RZ_CALL_CTX_* ctx, PROV_CONTEXT* prov, uint32_t tries, uint8_t* index);
// The encryption and MAC keys of types 2 and 3: KDF_TREE over HMAC-Streebog-256 with the 18-byte
// labels, a 32-byte zero seed and a 4-byte counter. Both keys must be empty on entry.
uint32_t derive_keys_material(RZ_CALL_CTX_* ctx, PROV_CONTEXT* prov, const azu::SecureBytes& K, uint32_t alg,
                              azu::crypto::SessionKey& enc, azu::crypto::SessionKey& mac);
// A key of type 1: HMAC-Streebog-256 of the 8-byte label keyed with K, in the mode (0: the
// algorithm's default), with a zero IV.
uint32_t get_one_session_key_iso(RZ_CALL_CTX_* ctx, PROV_CONTEXT* prov, uint32_t alg, uint32_t mode,
                                 const azu::SecureBytes& K, const uint8_t label[8], azu::crypto::SessionKey& out);
