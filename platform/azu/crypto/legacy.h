// Older primitives the token library builds its card protocols on: DES and triple DES over whole
// blocks, MD5, the PKCS #12 key derivation (RFC 7292 appendix B.2) with SHA-1, and constant-time
// modular exponentiation over big-endian byte strings.
#pragma once

#include <cstdint>

#include "azu/crypto/hash.h"
#include "azu/support/secure.h"

namespace azu::crypto {

// Triple DES, E(K1) D(K2) E(K3) per block. The key is 8 bytes (single DES, run as K|K|K), 16 bytes
// (K3 = K1) or 24 bytes; parity bits are ignored. The data is whole 8-byte blocks (else
// 0x80090004) and out holds at least in.size() bytes (else 234); in and out may be the same buffer.
// A key of another length answers 87.
uint32_t des3_ecb(bool encrypt, ByteView key, ByteView in, MutableBytes out);
// CBC with an 8-byte initial value (87 for another length), no padding.
uint32_t des3_cbc(bool encrypt, ByteView key, ByteView iv, ByteView in, MutableBytes out);

// MD5 (RFC 1321) into out, which holds at least 16 bytes (else 234).
uint32_t md5(ByteView data, MutableBytes out);

// The RFC 7292 B.2 derivation with SHA-1 (u = 20, v = 64). The password is given already in BMP
// form (big-endian UTF-16 with its two-byte terminator); id is the diversifier (1 key, 2 IV, 3 MAC
// key); iterations >= 1 (else 87). Fills out entirely (1 byte or more, else 87).
uint32_t pkcs12_kdf_sha1(ByteView bmp_password, ByteView salt, uint8_t id, uint32_t iterations,
                         MutableBytes out);

// base^exponent mod modulus, computed in constant time for the exponent. All values are big-endian
// unsigned; the modulus must be odd and greater than 1 (else 87). The result is written with the
// modulus's length, leading zeros included. out is cleared on failure.
uint32_t mod_exp_ct(ByteView base, ByteView exponent, ByteView modulus, SecureBytes& out);

}  // namespace azu::crypto
