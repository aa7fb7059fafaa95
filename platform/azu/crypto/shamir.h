// Shamir's threshold sharing of a key: any k of n shares rebuild it, fewer tell nothing.
//
// A share is as long as the key. Private keys of a curve (mode-48 material) are shared over GF(q):
// f(x) = key + a_1 x + ... + a_{k-1} x^{k-1} mod q with the key as its little-endian integer, and
// share i is f(index_i), little-endian of the coordinate length, held as mode-48 material of the
// same curve. Every other key is shared byte by byte over GF(2^8) (x^8 + x^4 + x^3 + x + 1) with
// one polynomial per key byte and the index as the field element x; its shares are mode-16
// material. Indices are 1 to n (at most 255), all different. The coefficients come from the given
// generator (the system generator when none) and are wiped, like every intermediate value.
#pragma once

#include <cstddef>
#include <cstdint>

#include "azu/crypto/key_material.h"
#include "azu/crypto/params.h"
#include "azu/crypto/random.h"

// Checks a sharing: 1 <= k <= n <= 255 and 1 <= len <= 4096; for a curve set, len must be its
// coordinate length. 0 or 87.
uint32_t TestSharedSecret_1(uint32_t n, uint32_t k, LPCRYPT_PARAMS params, size_t len);

// Makes n shares of key (shares[i] for indices[i]); shares are new material the caller destroys.
// The key's algorithm and attribute word are copied to each share. On failure no share is left.
// 0, 87 (arguments, a duplicate, zero or too large index, a mode-48 key of another curve) or
// 0x80090020 (generator).
uint32_t CreateSharedSecret_1(uint32_t n, uint32_t k, LPCRYPT_PARAMS params, const KEY_MATERIAL* key,
                              const uint32_t* indices, KEY_MATERIAL** shares, azu::crypto::PRSG* gen = nullptr);

// Rebuilds the key from k shares with their indices (1 to n, all different: else 87). The shares
// must be of one length and, for a curve key, all mode-48 material of params. The key comes back
// as mode-48 material of the curve, or under the first share's rule otherwise, with the first
// share's algorithm and attribute word. 0, 87 or 0x80090020.
uint32_t PrepareSecretShared_1(uint32_t n, uint32_t k, LPCRYPT_PARAMS params, const uint32_t* indices,
                               KEY_MATERIAL* const* shares, KEY_MATERIAL** key);
