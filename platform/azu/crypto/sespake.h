// SESPAKE (RFC 8133) computations of the host side (A): Q_PW, alpha, u1, the carrier round, the
// shared key K and the confirmation HMACs. Points are the kit's ELLIPTIC_POINT; scalars and
// coordinates are little-endian of the curve's coordinate length.
#pragma once

#include <cstddef>
#include <cstdint>

#include "azu/crypto/ec.h"
#include "azu/crypto/key_material.h"
#include "azu/crypto/params.h"
#include "azu/crypto/random.h"
#include "azu/support/secure.h"

// The PBKDF2 iteration count of RFC 8133 for Q_PW.
#define SESPAKE_PBKDF2_ITERATIONS 2000u

// The point Q_ind of a curve (Weierstrass form). Known: index 1 on the curves of RFC 8133 (the
// 2001 sets A, B, C with their 2012 256-bit and exchange synonyms, tc26-256-A, tc26-512-A/B/C).
// 0, 87 (unknown curve or index) or 0x8009000E.
uint32_t sespake_point_Qind(LPCRYPT_PARAMS params, uint32_t ind, ELLIPTIC_POINT** out);

// Q_PW = int(F(PW, salt, 2000)) * Q_ind: F is PBKDF2 with HMAC-Streebog-512 and 64 output bytes,
// int() reads its first coordinate-length bytes as a little-endian number. With prehash the
// password is first hashed with Streebog-256. 0, 87 or 0x80090020.
uint32_t create_Qpw(const void* password, size_t password_len, int prehash, LPCRYPT_PARAMS params,
                    const uint8_t* salt, size_t salt_len, uint32_t ind, ELLIPTIC_POINT** qpw);

// alpha uniform in [1, q-1] from the generator (the system one when null), as mode-48 material.
uint32_t create_alpha(azu::crypto::PRSG* gen, LPCRYPT_PARAMS params, KEY_MATERIAL** alpha);

// u1 = alpha * P - Q_PW (form 0).
uint32_t create_u1(LPCRYPT_PARAMS params, const KEY_MATERIAL* alpha, const ELLIPTIC_POINT* qpw,
                   ELLIPTIC_POINT** u1);

// The carrier's first round: gets u1 in the carrier encoding (128 bytes, see convert_point_to_rdr)
// and answers u2 in the same encoding and form. Its status is passed on.
typedef uint32_t (*sespake_round_fn)(void* user, const uint8_t u1_rdr[128], uint32_t coord_len,
                                     uint8_t u2_rdr[128]);

// Sends u1 in the form (0, or the curve's Edwards form 2/3) through the round and reads u2 back,
// which must lie on the curve and not be the neutral point (else 0x80090005). u2 is returned in
// form 0. 0, 50 (form), 87, 0x80090005 or the round's status.
uint32_t perform_step1_sespake(const ELLIPTIC_POINT* u1, uint32_t form, sespake_round_fn round, void* user,
                               ELLIPTIC_POINT** u2);

// The shared key of A: Q_A = u2 - Q_PW; when (m/q) * Q_A is the neutral point (m/q the cofactor)
// *neutral is set, K stays empty and 0x80090005 is answered, so that no confirmation is sent.
// Otherwise K = Streebog-256(x || y) of (c * alpha mod q) * Q_A, with c the cofactor when
// cofactor is set and 1 otherwise (32 bytes). 0, 87, 0x80090005 or 0x80090020.
uint32_t make_sespake_key(LPCRYPT_PARAMS params, int cofactor, const ELLIPTIC_POINT* qpw, const ELLIPTIC_POINT* u2,
                          const KEY_MATERIAL* alpha, azu::SecureBytes& K, int* neutral);

// MAC_A (step 1) or MAC_B (step 2): HMAC-Streebog-256 keyed with K over
// step || ind || salt || u1.x || u1.y || u2.x || u2.y (coordinates of coord_len bytes, form 0,
// little-endian; the identities and data of RFC 8133 are empty). 0 or 87.
uint32_t compute_sespake_hmac(uint32_t step, const azu::SecureBytes& K, uint32_t ind, const uint8_t* salt,
                              size_t salt_len, const ELLIPTIC_POINT* u1, const ELLIPTIC_POINT* u2,
                              uint32_t coord_len, uint8_t out[32]);

// Compares in constant time: 0 when equal.
int CmpMemory(const void* a, const void* b, size_t len);
