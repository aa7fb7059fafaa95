// ECDSA (SEC 1 4.1) on the kit's other curves (prime192v1, secp224r1, prime256v1, secp384r1).
//
// The hash arrives in the kit's 18-word layout (the hash bytes in order, packed into little-endian
// 32-bit words) with its length in bytes; the bytes are read as a big-endian integer and cut to
// the bit length of q (SEC 1 4.1.3 step 5). The halves are big-endian of the coordinate length, as
// tokens and X9.62 carry them: first = s, second = r, so that second || first is r || s.
#pragma once

#include <cstddef>
#include <cstdint>

#include "azu/crypto/ec.h"
#include "azu/crypto/key_material.h"
#include "azu/crypto/params.h"

// Signs with the private key material (mode 48 used as is, other rules remasked on a copy) and the
// ephemeral k (little-endian, 0 < k < q, coordinate length): r = x(kP) mod q,
// s = k^-1 (e + r*d) mod q, with r*d formed as r*V*M^-1 so that d never appears. hash_len 0 takes
// the coordinate length. Answers 0, 87 (arguments, a set that is not an ECDSA curve, k out of
// range) or 0x80090020 (r or s is 0: draw a new k).
uint32_t EllipticSignECDSA(LPCRYPT_PARAMS params, const uint32_t hash[ELLIPTIC_HASH_WORDS], size_t hash_len,
                           const KEY_MATERIAL* key, const void* k, size_t k_len, uint8_t* first,
                           uint8_t* second);

// Verifies first = s, second = r (big-endian) against the public point Q: Q on the curve and not
// neutral, 0 < r, s < q, and x(u1*P + u2*Q) mod q = r. Answers 0, 87 (arguments) or 0x80090006.
uint32_t EllipticVerifyECDSA(LPCRYPT_PARAMS params, const uint32_t hash[ELLIPTIC_HASH_WORDS], size_t hash_len,
                             const ELLIPTIC_POINT* q, const uint8_t* first, const uint8_t* second);
