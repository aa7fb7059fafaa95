// The token library's cryptographic functions: PIN-to-key transforms, challenge answers, and the
// cryptograms and MACs of the families' secure messaging. They keep no state between calls.
//
// Every function answers whether it produced its result. A wrong fixed length, a null input with a
// non-zero length, a negative length or an output too short for the result writes nothing and
// answers false; callers raise status::malformed on false. Triple-DES keys are 16 bytes (K3 = K1)
// or 24 bytes.
#pragma once

#include <cstddef>
#include <cstdint>

#include "libapdu/bytes.h"

namespace libapdu {

// 24-byte key from the PIN by MD5 (the third and fourth arguments are ignored).
bool crypto_etoken_md5_24(const uint8_t* pin, int pinLen, const uint8_t* unused, int unusedLen, uint8_t* out,
                          int outLen);
// 24-byte key by the PKCS #12 derivation (SHA-1, 999 iterations, the PIN widened to BMP), with the
// low byte of id as diversifier; salt of 20 bytes, output of 24. The two are one function.
bool crypto_etoken_pro_sha1(uint32_t id, const uint8_t* pin, int pinLen, const uint8_t* salt, int saltLen,
                            uint8_t* out, int outLen);
bool crypto_etoken_java_sha1(uint32_t id, const uint8_t* pin, int pinLen, const uint8_t* salt, int saltLen,
                             uint8_t* out, int outLen);
// Full triple-DES CBC-MAC, zero IV, zero padding of a partial last block; 24-byte key, 8-byte output.
bool crypto_etoken_des3_mac(const uint8_t* data, int len, const uint8_t* key, int keyLen, uint8_t* out,
                            int outLen);
// One block (the first 8 input bytes): triple-DES CBC with a zero IV under a 16-byte key.
bool crypto_etoken_des3cbc_enc(const uint8_t* in, int inLen, const uint8_t* key, int keyLen, uint8_t* out,
                               int outLen);
// One block: triple-DES ECB under a 24-byte key.
bool crypto_etoken_des3_enc(const uint8_t* in, int inLen, const uint8_t* key, int keyLen, uint8_t* out,
                            int outLen);
// The challenge's whole blocks encrypted (CBC, zero IV) under the first 16 bytes of SHA-1 of the PIN.
// An empty PIN does nothing (false).
bool crypto_vuraro_response(const uint8_t* pin, int pinLen, const uint8_t* challenge, int challengeLen,
                            uint8_t* out, int outLen);
// The data (whole blocks) encrypted with triple-DES CBC, zero IV, no padding.
bool crypto_external_authenticate(const uint8_t* key, int keyLen, const uint8_t* data, int len, uint8_t* out,
                                  int outLen);
// len random bytes from the system generator; a null buffer or a length of 0 or less does nothing.
// A failing generator raises CAException status::generator_failed.
bool crypto_random(uint8_t* buf, int len);

// Secure messaging: CBC encryption of the method-2-padded data (IV empty for zero, or 8 bytes).
bool crypto_sm_enc(const Bytes& key, const Bytes& data, Bytes& out, const Bytes& iv);
bool crypto_sm_enc_vuraro(const Bytes& key, const Bytes& data, Bytes& out, const Bytes& iv);
// CBC decryption with the method 2 padding removed. Data that is not whole blocks, or a last block
// without the padding, answers false with out emptied.
bool crypto_sm_dec(const Bytes& key, const Bytes& data, Bytes& out, const Bytes& iv);
// 8-byte MACs: full triple-DES CBC-MAC with method 2 padding; retail MAC with method 2; retail MAC
// with method 1.
bool crypto_sm_mac(const Bytes& key, const Bytes& data, Bytes& out);
bool crypto_sm_mac_vuraro(const Bytes& key, const Bytes& data, Bytes& out);
bool crypto_sm_mac_pro(const Bytes& key, const Bytes& data, Bytes& out);

// MD5 applied count (>= 1) times; 16-byte output.
bool crypto_etoken_md5_iterated(const uint8_t* data, int len, uint8_t* out, int outLen, int count);
// MD5 of the PIN followed by the MD5 of that digest; 32-byte output.
bool crypto_etoken_md5_32(const uint8_t* pin, int pinLen, const uint8_t* unused, int unusedLen, uint8_t* out,
                          int outLen);
// SHA-1 of a 24-byte PKCS #12 derivation with the caller's identifier and iterations; 20 bytes out.
bool crypto_etoken_java_hash_SHA1(const uint8_t* pin, int pinLen, const uint8_t* salt, int saltLen, uint32_t id,
                                  int iterations, uint8_t* out);

// Appends the NIST P-256, P-384 or P-521 domain parameters (keyLen 32, 48 or 66) at full field
// length: a, b, p, G uncompressed, h = 01, n. Any other length changes nothing.
void crypto_get_ECC_key_data(size_t keyLen, Bytes& a, Bytes& b, Bytes& p, Bytes& G, Bytes& h, Bytes& n);

}  // namespace libapdu
