// Ed25519 (RFC 8032) over OpenSSL's raw keys: private parameters, public key, signing, verifying.
#pragma once

#include <cstddef>
#include <cstdint>

#include "azu/support/secure.h"

namespace azu::crypto {

constexpr size_t ED25519_SEED_LEN = 32;
constexpr size_t ED25519_PUBLIC_LEN = 32;
constexpr size_t ED25519_SIGNATURE_LEN = 64;

// The private parameters of a 32-byte seed (RFC 8032 5.1.5): h = SHA-512(seed); the scalar s is
// the first half clamped (little-endian), the prefix the second half.
struct EdDSAPrivateParams {
  azu::SecureBytes scalar;  // 32 bytes
  azu::SecureBytes prefix;  // 32 bytes
};

// 0, 87 (null or a seed of another length) or 0x80090020.
uint32_t EllipticEdDSAPrivateParams(const uint8_t* seed, size_t seed_len, EdDSAPrivateParams& out);

// The encoded public key A = s*B (32 bytes) of a seed. 0, 87 or 0x80090020.
uint32_t EllipticEdDSAPublicKey(const uint8_t* seed, size_t seed_len, uint8_t pub[ED25519_PUBLIC_LEN]);

// Signs msg (PureEdDSA, no prehash). 0, 87 or 0x80090020.
uint32_t EllipticSignEdDSA(const uint8_t* seed, size_t seed_len, const void* msg, size_t msg_len,
                           uint8_t sig[ED25519_SIGNATURE_LEN]);

// Verifies a signature of msg under the encoded public key. 0, 87 (null arguments or wrong
// lengths) or 0x80090003 (bad signature or public key).
uint32_t EllipticVerifyEdDSA(const uint8_t* pub, size_t pub_len, const void* msg, size_t msg_len,
                             const uint8_t* sig, size_t sig_len);

}  // namespace azu::crypto
