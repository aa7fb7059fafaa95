// Key derivation of R 50.1.113-2016 (RFC 7836 §4.4, §4.5): KDF_GOSTR3411_2012_256 and KDF_TREE.
#pragma once

#include <cstdint>

#include "azu/crypto/hash.h"

namespace azu::crypto {

// KDF_GOSTR3411_2012_256(K, label, seed) = HMAC-Streebog-256(K, 01 || label || 00 || seed || 01 00).
// out must be 32 bytes (else 87).
uint32_t kdf_gostr3411_2012_256(ByteView key, ByteView label, ByteView seed, MutableBytes out);

// KDF_TREE: K(i) = HMAC(K, [i]_R || label || 00 || seed || [L]) for i = 1, 2, ..., the output being
// the first out.size() bytes of K(1) || K(2) || ...
//   prf_hash_alg: hash_alg::streebog256 (the GOST tree) or hash_alg::sha256 (the foreign variant);
//   counter_bytes R: 1 to 4, the counter big-endian in R bytes;
//   L = 8 * out.size() bits, written as its minimal big-endian bytes (512 -> 02 00, 256 -> 01 00).
// Errors: 87 for an R outside 1..4, an empty output, or more blocks than the counter can number.
uint32_t kdf_tree(uint32_t prf_hash_alg, ByteView key, ByteView label, ByteView seed,
                  unsigned counter_bytes, MutableBytes out);

// The GOST tree with HMAC-Streebog-256 (kdf_tree with hash_alg::streebog256).
uint32_t kdf_tree_gostr3411_2012_256(ByteView key, ByteView label, ByteView seed,
                                     unsigned counter_bytes, MutableBytes out);

}  // namespace azu::crypto
