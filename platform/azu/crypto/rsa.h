// RSA of the provider kit: key generation, the raw private operation (blinded), the PKCS #1 v1.5
// signature encoding (EMSA-PKCS1-v1_5, RFC 8017 9.2) and verification. Numbers are big-endian
// octet strings (RFC 8017 I2OSP); the provider's little-endian form is the byte reversal.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "azu/support/secure.h"

namespace azu::crypto {

struct RsaPublicKey {
  std::vector<uint8_t> n;
  std::vector<uint8_t> e;
};

// All private numbers in wiping buffers; p, q and the CRT values may be empty (d alone).
struct RsaPrivateKey {
  std::vector<uint8_t> n;
  std::vector<uint8_t> e;
  azu::SecureBytes d, p, q, dp, dq, qinv;
};

// A new key of bits (1024 to 16384, a multiple of 8) with public exponent e (odd, >= 3; 65537
// when 0). 0, 87 or 0x80090020.
uint32_t RsaGenerateKey(unsigned bits, uint32_t e, RsaPrivateKey& out);

// Modulus length in bytes (0 for an empty modulus).
size_t RsaModulusLength(const std::vector<uint8_t>& n);

// out = in^d mod n for an input block of the modulus length (in < n), computed with blinding.
// out receives the modulus length. 0, 87 (bad lengths, in >= n) or 0x80090020.
uint32_t RsaPrivateRaw(const RsaPrivateKey& key, const uint8_t* in, size_t in_len, azu::SecureBytes& out);

// out = in^e mod n (the raw public operation; in < n). 0, 87 or 0x80090020.
uint32_t RsaPublicRaw(const RsaPublicKey& key, const uint8_t* in, size_t in_len, std::vector<uint8_t>& out);

// EMSA-PKCS1-v1_5: 00 01 FF..FF 00 || DigestInfo(hash) of em_len bytes. hash_alg is SHA-1 0x8004,
// SHA-256 0x800C, SHA-384 0x800D or SHA-512 0x800E and the hash must have its length (else 87);
// an em_len too short for the DigestInfo and 11 bytes answers 0x80090004.
uint32_t RsaEmsaPkcs1v15(uint32_t hash_alg, const uint8_t* hash, size_t hash_len, size_t em_len,
                         std::vector<uint8_t>& em);

// A PKCS #1 v1.5 signature of a hash (modulus length). 0, 87, 0x80090004 or 0x80090020.
uint32_t RsaSignPkcs1v15(const RsaPrivateKey& key, uint32_t hash_alg, const uint8_t* hash, size_t hash_len,
                         std::vector<uint8_t>& sig);

// Verifies a PKCS #1 v1.5 signature of a hash: the signature must have the modulus length and
// be below n, and its public transform must equal the encoding. 0, 87 or 0x80090006.
uint32_t RsaVerifyPkcs1v15(const RsaPublicKey& key, uint32_t hash_alg, const uint8_t* hash, size_t hash_len,
                           const uint8_t* sig, size_t sig_len);

}  // namespace azu::crypto
