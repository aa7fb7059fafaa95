// AES-256 for the foreign keys: CBC with PKCS #7 padding, GCM, key wrap (RFC 3394) and key wrap
// with padding (RFC 5649). CTR with a 64-bit counter and CMAC are BlockCipher and Omac with
// BlockAlg::aes256 (gost2015.h).
#pragma once

#include <cstdint>

#include "azu/crypto/gost2015.h"
#include "azu/crypto/hash.h"
#include "azu/support/secure.h"

namespace azu::crypto {

// CBC, 16-byte IV. With padding the output grows to the next block (PKCS #7); without it the data
// must be whole blocks (else 0x80090004).
uint32_t aes256_cbc_encrypt(ByteView key, ByteView iv, ByteView data, Bytes& out, bool pkcs7 = true);
// A bad padding answers 0x80090005.
uint32_t aes256_cbc_decrypt(ByteView key, ByteView iv, ByteView data, SecureBytes& out, bool pkcs7 = true);

// GCM (SP 800-38D) with a 12-byte nonce and a 16-byte tag.
uint32_t aes256_gcm_encrypt(ByteView key, ByteView nonce, ByteView aad, ByteView data, Bytes& out,
                            MutableBytes tag);
// A wrong tag answers 0x80090005 and leaves out empty.
uint32_t aes256_gcm_decrypt(ByteView key, ByteView nonce, ByteView aad, ByteView data, ByteView tag,
                            SecureBytes& out);

// Key wrap: RFC 3394 (key of 16 bytes or more, a multiple of 8) and RFC 5649 (padded, any length
// 1..). The KEK is 16, 24 or 32 bytes (the foreign keys use 32). A wrong KEK or altered data
// answers 0x80090005.
uint32_t aes_key_wrap(ByteView kek, ByteView key, Bytes& out, bool padded = false);
uint32_t aes_key_unwrap(ByteView kek, ByteView wrapped, SecureBytes& key, bool padded = false);

// AES-256 CMAC into out (1..16 bytes).
uint32_t aes256_cmac(ByteView key, ByteView data, MutableBytes out);

}  // namespace azu::crypto
