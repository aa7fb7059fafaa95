// Key and mask files: writing the key records under fresh masks (GOST and new formats) and loading
// them back with every check.
#pragma once

#include <cstdint>
#include <vector>

#include "azu/crypto/hash.h"
#include "azu/crypto/rsa.h"
#include "azu/support/callctx.h"
#include "azu/support/secure.h"
#include "kcar/records.h"
#include "kcont/types.h"

namespace kcont {

enum class KeyFormat { none = 0, vada = 1, gost = 2, foreign = 3 };

// The format format_master writes for the key set on this carrier.
KeyFormat choose_key_format(KCAR_CURRENT_PARAMS* cp, const KCAR_SET_INFO& set);

// Encodes the key record ("primary.key") and the mask record ("masks.key") of the key set with fresh
// masks. password: the saved password or null (no password).
uint32_t format_master(RZ_CALL_CTX_* ctx, KCAR_CURRENT_PARAMS* cp, const KCAR_SET_INFO& set,
                       const KCAR_SAVED_PASSWORD* password, std::vector<uint8_t>& key_record,
                       std::vector<uint8_t>& mask_record);

// Loads the keys of the primary files (2, 1) or of the backup copies (5, 4) into cp->keys (marked
// as loaded copies). 0 or a status; a failed load leaves cp->keys as they were.
uint32_t load_master(RZ_CALL_CTX_* ctx, void* hprov, KCAR_CURRENT_PARAMS* cp, bool second_copy);

// Only the random state of the mask file (a split part): the GOST format's (its MAC checked) or the
// foreign format's (its CMAC checked) seeds the context's generator. 0 or a status.
uint32_t load_random(RZ_CALL_CTX_* ctx, void* hprov, KCAR_CURRENT_PARAMS* cp, bool second_copy);
uint32_t load_foreign_random(RZ_CALL_CTX_* ctx, void* hprov, KCAR_CURRENT_PARAMS* cp, bool second_copy);

// Seeds the context's generator with Streebog-256 of seed (at least 44 bytes, else 87).
uint32_t init_prsg_in_carrier(KCAR_CURRENT_PARAMS* cp, azu::crypto::ByteView seed);

// One protection layer of the new format under a password (PBKDF2, KExp15 with Kuznyechik or
// AES-256-GCM): the DER of the transport record. salt_buffer: the mask M (at least 44 bytes).
uint32_t encrypt_key_data(const KCAR_PROTECTION_PARAMS& protection, azu::crypto::ByteView salt_buffer,
                          const char* password, uint32_t form, azu::crypto::ByteView data, azu::SecureBytes& out);
uint32_t decrypt_key_data(const KCAR_PROTECTION_PARAMS& protection, azu::crypto::ByteView salt_buffer,
                          const char* password, uint32_t form, azu::crypto::ByteView blob, azu::SecureBytes& out);

// The export key of a protecting container's layer: K0 = the first 32 bytes of HMAC-Streebog-512
// (HMAC-SHA-512 for a foreign key) of the 64-byte seed under the container's raw key, then the KDF
// tree: "level1" with the counter masked by 0x3FFE000, "level2" with it masked by 0x1FFF, and
// "export" with the first 8 bytes of the salt buffer; 64 bytes (GOST) or 32 (foreign).
uint32_t make_enc2_encryption_key(azu::crypto::ByteView container_key, bool foreign, azu::crypto::ByteView seed,
                                  uint32_t counter_minus_one, azu::crypto::ByteView salt_buffer, azu::SecureBytes& out);
// One layer under a protecting container's key (its raw private key bytes): KExp15 with IV
// M[8..15] or AES-GCM with nonce M[8..19].
uint32_t encrypt_key_data_container(azu::crypto::ByteView container_key, bool foreign, azu::crypto::ByteView seed,
                                    uint32_t counter_minus_one, azu::crypto::ByteView salt_buffer,
                                    azu::crypto::ByteView data, azu::SecureBytes& out);
uint32_t decrypt_key_data_container(azu::crypto::ByteView container_key, bool foreign, azu::crypto::ByteView seed,
                                    uint32_t counter_minus_one, azu::crypto::ByteView salt_buffer,
                                    azu::crypto::ByteView blob, azu::SecureBytes& out);

// The MAC of the new-format records: Kuznyechik OMAC (russian set) or AES-256 CMAC (foreign set),
// 16 bytes, under the 32-byte key over data then data2. 87 for another set.
uint32_t make_new_universal_cmac(const KCAR_PROTECTION_PARAMS& protection, azu::crypto::ByteView key,
                                 azu::crypto::ByteView data, azu::crypto::ByteView data2, const ASN1OBJID*& mac_alg,
                                 uint8_t out[16]);

// The public key of a private key: an Ed25519 key's encoded point (32 bytes), an RSA key's DER
// public key, for the curve keys the point x || y little-endian. 0 or 0x80090020.
uint32_t get_public_material_from_private(ALG_ID alg, const KEY_MATERIAL* priv, KEY_MATERIAL** pub);

// RSA keys: the material of a key (the DER of a PKCS #15 RSA private key under the XOR rule), its
// numbers back from it (the modulus, both exponents required), its public key material (the DER of
// the RSA public key) and that decoded. 0 or 0x8009000B / 0x80090020.
uint32_t rsa_key_material(const azu::crypto::RsaPrivateKey& key, KEY_MATERIAL** out);
uint32_t rsa_private_of(const KEY_MATERIAL* priv, azu::crypto::RsaPrivateKey& out);
uint32_t rsa_public_material(const KEY_MATERIAL* priv, KEY_MATERIAL** pub);
uint32_t rsa_public_of(azu::crypto::ByteView der, azu::crypto::RsaPublicKey& out);
// The DER RSA public key (RFC 8017) of a carrier's key: the modulus least significant byte first,
// as carriers answer it in their 1032-byte record (Carrier_DecodeAsn1blob gives the same form),
// and the public exponent. The bytes are the caller's (rFreeMemory). 87 for a missing or empty
// argument, 0x8009000E for memory, 0x80090020 when the key cannot be encoded.
uint32_t rsa_pubkey_to_asn1_blob(RZ_CALL_CTX_* ctx, const uint8_t* modulus, size_t modulus_len, uint32_t exponent,
                                 size_t* out_len, uint8_t** out);

// Destroys the loaded copies of both slots.
void clear_unmasked_keys_info(KCAR_CURRENT_PARAMS* cp);

}  // namespace kcont
