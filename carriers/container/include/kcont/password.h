// Password-derived keys, protection parameter sets and password check values of the containers.
#pragma once

#include <cstdint>

#include "azu/crypto/hash.h"
#include "azu/support/secure.h"
#include "kcar/records.h"
#include "kcont/types.h"

namespace kcont {

using azu::crypto::ByteView;

// The order in which text forms are tried against a stored check value.
inline constexpr uint32_t kEncodingIndexes[6] = {2, 4, 1, 8, 16, 32};
inline constexpr size_t kMaxPasswordBytes = 160;

// The password as 32-bit little-endian units. A null or empty text is absent: no units and
// absent set. 0x8010006B for a text over 160 bytes, one empty after conversion or not
// convertible; 0x80090020 for an unknown form.
uint32_t password_units(const char* text, uint32_t form, azu::SecureBytes& units, bool& absent);

// The iterated scheme (2000 rounds, 2 without a password): GOST R 34.11-2012 256-bit when the
// hash set is one of the Streebog sets, else GOST R 34.11-94 with that set. 32 bytes.
uint32_t EvaluateTxtPassWord(const char* text, uint32_t form, ByteView salt, LPCRYPT_PARAMS hash_set,
                             azu::SecureBytes& key);
// PBKDF2 (2000 iterations, 2 over one zero byte without a password); the PRF follows the cipher
// algorithm: 0x6622 HMAC-Streebog-512 (64 bytes), 0x6631 HMAC-Streebog-256, others HMAC-SHA-256.
// A salt under 8 bytes: 87.
uint32_t EvaluatePBKDF2TxtPassWord(const char* text, uint32_t form, ByteView salt, ALG_ID cipher_alg,
                                   azu::SecureBytes& key);
// The raw schemes over unit bytes (absent: none).
uint32_t EvaluatePassWord(ByteView units, bool absent, ByteView salt, LPCRYPT_PARAMS hash_set,
                          azu::SecureBytes& key);
// The iterated scheme with a given number of rounds (the derivations above use 2000, or 2).
uint32_t iterated_derive(ByteView units, ByteView salt, LPCRYPT_PARAMS hash_set, uint32_t rounds,
                         azu::SecureBytes& key);
uint32_t EvaluatePBKDF2Password(ByteView units, bool absent, ByteView salt, ALG_ID cipher_alg,
                                azu::SecureBytes& key);

// Protection parameter sets.
bool is_foreign_alg(ALG_ID alg);
bool is_secret_alg(ALG_ID alg);
void make_russian_pbkdf2_protection_params(KCAR_PROTECTION_PARAMS& out);
void make_foreign_pbkdf2_protection_params(KCAR_PROTECTION_PARAMS& out);
void make_gost_force_protection_params(KCAR_PROTECTION_PARAMS& out);
void make_pbkdf2_protection_params(ALG_ID key_alg, KCAR_PROTECTION_PARAMS& out);
void make_protection_params(ALG_ID key_alg, LPCRYPT_PARAMS key_cipher, LPCRYPT_PARAMS container_cipher,
                            LPCRYPT_PARAMS container_hash, KCAR_PROTECTION_PARAMS& out);
bool is_pbkdf2_protection(const KCAR_PROTECTION_PARAMS& p);
// The set a new or rewritten key set takes: PBKDF2 for a version 4 password key set on a
// software-password position when the reader does not report support flag 0, and for a GOST generic
// secret; make_protection_params otherwise.
void choose_protection_params(uint32_t header_version, uint32_t protection_kind, bool soft_password_position,
                              bool support_flag0, ALG_ID key_alg, LPCRYPT_PARAMS key_cipher,
                              LPCRYPT_PARAMS container_cipher, LPCRYPT_PARAMS container_hash,
                              KCAR_PROTECTION_PARAMS& out);

// The MAC with a container key: GOST 28147-89 (0x661E, 4 bytes, S-box of the cipher set), Magma
// (0x6630, 8) or Kuznyechik (0x6631, 16) over data then data2. out gets the full value.
uint32_t get_imito_4(ByteView key, ALG_ID cipher_alg, LPCRYPT_PARAMS cipher_params, ByteView data, ByteView data2,
                     azu::crypto::Bytes& out);
// The cipher that follows the kind of a protection cipher set.
ALG_ID cipher_of_set(LPCRYPT_PARAMS set);

// The password check value (protection.check_len bytes into out). text null: no text given.
uint32_t get_passwd_universal_mac(bool gost_key, ByteView salt, const KCAR_PROTECTION_PARAMS& protection,
                                  const char* text, uint32_t form, azu::crypto::Bytes& out);
// The foreign-key check value under a non-PBKDF2 set (4 bytes).
uint32_t get_passwd_cmac(ByteView salt, const char* text, azu::crypto::Bytes& out);
// Checks a password against a stored value, recording the matching form in the record: 0 or
// 0x8010006B (or the failure of the foreign-key computation).
uint32_t check_passwd_universal_mac(bool gost_key, const KCAR_PROTECTION_PARAMS& protection, ByteView salt,
                                    KCAR_SAVED_PASSWORD& password, ByteView stored);

// The version 1/2 header MAC: GOST 28147-89 under the fixed key with the given S-box set over data.
uint32_t get_content_imito_1_2(LPCRYPT_PARAMS cipher_params, ByteView data, uint8_t out[4]);

}  // namespace kcont
