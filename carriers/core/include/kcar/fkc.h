// Keys that live on the carrier: the carrier calls for them (each one reader-layer operation in the
// restore pattern, values reversed between the provider's little-endian and the carriers'
// big-endian order exactly once), and the entry points of the provider core that generate, import
// and use such keys. The carrier's hash (car_hash_*) is declared in keyset.h.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "azu/capi/provider_records.h"
#include "azu/crypto/key_material.h"
#include "azu/crypto/params.h"
#include "azu/support/callctx.h"
#include "carriers/rsa_record.h"
#include "kcar/records.h"

// Carrier options of keys on the card.
#define KCAR_FKC_OPTION_IMPORT 0x0004u
#define KCAR_FKC_OPTION_AGREE_MODE 0x0060u
#define KCAR_FKC_OPTION_INFO_BACK 0x0100u
#define KCAR_FKC_OPTION_AGREE_2001 0x0200u
#define KCAR_FKC_OPTION_AGREE_2012 0x0400u
#define KCAR_FKC_OPTION_WEAK_RNG 0x0800u
#define KCAR_FKC_OPTION_TWO_STEP 0x1000u
#define KCAR_FKC_OPTION_INFO_KEYS 0x2000u
#define KCAR_FKC_OPTION_AGREE_OTHER 0x4000u

// The key kind a carrier is told for an algorithm identifier (1-3 GOST R 34.10, 4 ECDSA/ECDH,
// 5 RSA), or 0.
uint32_t kcar_card_key_kind(ALG_ID alg);
// The carrier keeps the keys (capability bit 3) / has no header file either.
bool kcar_keys_on_card(const KCAR_CURRENT_PARAMS* cp);

// ---- Carrier calls ----
uint32_t car_get_container_level(RZ_CALL_CTX_* ctx, PROV_CONTEXT* prov, KCAR_CURRENT_PARAMS* cp, uint32_t* level);
uint32_t car_userkey_elliptic_curve_id_list(RZ_CALL_CTX_* ctx, PROV_CONTEXT* prov, KCAR_CURRENT_PARAMS* cp,
                                            uint32_t* list, size_t* count);
uint32_t car_userkey_oids_list(RZ_CALL_CTX_* ctx, PROV_CONTEXT* prov, KCAR_CURRENT_PARAMS* cp, void* record);
// The curves the carrier offers for new keys: its OID texts in its order, or (when it has no OID
// list, 50) its curve identifiers; exactly one of the two comes back filled.
uint32_t car_userkey_offered(RZ_CALL_CTX_* ctx, PROV_CONTEXT* prov, KCAR_CURRENT_PARAMS* cp,
                             std::vector<std::string>& texts, std::vector<uint32_t>& ids);
// A container parameter of the carrier (type, data, length) and the hardware store flags.
uint32_t car_set_container_param(RZ_CALL_CTX_* ctx, PROV_CONTEXT* prov, KCAR_CURRENT_PARAMS* cp, uint32_t type,
                                 const uint8_t* data, uint32_t length);
uint32_t car_get_hardware_store_flags(RZ_CALL_CTX_* ctx, PROV_CONTEXT* prov, KCAR_CURRENT_PARAMS* cp, uint32_t* flags);
uint32_t car_set_hardware_store_flags(RZ_CALL_CTX_* ctx, PROV_CONTEXT* prov, KCAR_CURRENT_PARAMS* cp, uint32_t flags);
// Key generation: the point comes back big-endian, X at 0 and Y at 64 (128 bytes).
uint32_t car_simple_key_gen(RZ_CALL_CTX_* ctx, PROV_CONTEXT* prov, KCAR_CURRENT_PARAMS* cp, uint32_t key_spec, ALG_ID alg,
                            uint32_t permissions, uint32_t curve_id, const char* oid_text, uint32_t rsa_bytes,
                            const uint8_t* seed, uint32_t seed_len, uint32_t key_flags, uint32_t* slot,
                            uint8_t* pubkey);
// Key import of a mask-mode-0 private key (value V and mask M, each little-endian of the curve's
// length) and its public key (x || y little-endian).
uint32_t car_simple_key_set(RZ_CALL_CTX_* ctx, PROV_CONTEXT* prov, KCAR_CURRENT_PARAMS* cp, uint32_t key_spec, ALG_ID alg,
                            uint32_t permissions, const uint8_t* value, const uint8_t* mask, size_t len,
                            const uint8_t* pub_le, uint32_t curve_id, const char* oid_text, uint32_t key_flags,
                            uint32_t* slot);
uint32_t car_get_public_key(RZ_CALL_CTX_* ctx, PROV_CONTEXT* prov, KCAR_CURRENT_PARAMS* cp, uint32_t key_spec,
                            uint8_t* point);
// RSA card keys: the lengths the carrier offers in bits (smallest, largest, step; 0x80090020 when
// the carrier cannot say), the public key as the 1032-byte record {exponent, modulus length,
// modulus least significant byte first}, and the private operation on a big-endian block of the
// modulus length with the key's algorithm and the caller's value (no reversal; the reader layer
// checks the output length).
constexpr size_t KCAR_RSA_RECORD = carriers::kRsaPublicRecordSize;
uint32_t car_userkey_rsa_len_range(RZ_CALL_CTX_* ctx, PROV_CONTEXT* prov, KCAR_CURRENT_PARAMS* cp, uint32_t range[3]);
uint32_t car_get_rsa_public_key(RZ_CALL_CTX_* ctx, PROV_CONTEXT* prov, KCAR_CURRENT_PARAMS* cp, uint32_t key_spec,
                                uint8_t* record);
uint32_t car_rsa_exptmod(RZ_CALL_CTX_* ctx, PROV_CONTEXT* prov, KCAR_CURRENT_PARAMS* cp, uint32_t slot, ALG_ID alg,
                         void* hash, uint32_t value, const uint8_t* in, uint8_t* out, size_t len);

uint32_t car_get_key_algid(RZ_CALL_CTX_* ctx, PROV_CONTEXT* prov, KCAR_CURRENT_PARAMS* cp, uint32_t key_spec,
                           ALG_ID* alg);
uint32_t car_get_public_key_param(RZ_CALL_CTX_* ctx, PROV_CONTEXT* prov, KCAR_CURRENT_PARAMS* cp, uint32_t key_spec,
                                  uint32_t* alg, uint32_t* paramset);
uint32_t car_get_able_dh(RZ_CALL_CTX_* ctx, PROV_CONTEXT* prov, KCAR_CURRENT_PARAMS* cp, uint32_t key_spec,
                         uint32_t* able);
uint32_t car_get_public_key_oid(RZ_CALL_CTX_* ctx, PROV_CONTEXT* prov, KCAR_CURRENT_PARAMS* cp, uint32_t key_spec,
                                const ASN1OBJID** oid);
uint32_t car_get_key_permissions(RZ_CALL_CTX_* ctx, PROV_CONTEXT* prov, KCAR_CURRENT_PARAMS* cp, uint32_t key_spec,
                                 uint32_t* permissions);
uint32_t car_set_2001(RZ_CALL_CTX_* ctx, PROV_CONTEXT* prov, KCAR_CURRENT_PARAMS* cp);
// Random bytes of the carrier: *len in the wanted length (a null buffer asks the largest block), out
// the delivered length; 50 when the carrier delivers nothing.
uint32_t car_get_random(RZ_CALL_CTX_* ctx, PROV_CONTEXT* prov, KCAR_CURRENT_PARAMS* cp, size_t* len, uint8_t* buf);
// A signature of the provider's hash value by the key: GOST r || s little-endian, ECDSA r || s
// big-endian, sig_len halves of the expected length.
uint32_t car_signature_simple(RZ_CALL_CTX_* ctx, PROV_CONTEXT* prov, KCAR_CURRENT_PARAMS* cp, uint32_t slot,
                              uint32_t key_spec, ALG_ID alg, void* hash, const uint8_t* value, size_t value_len,
                              uint8_t* sig, size_t sig_len);
// The key data of a two-step signature: three 72-byte parts (key-material memory), freed by the
// caller with rFreeMemory.
struct KCAR_KEY_DATA {
  uint8_t parts[3][72];
};
// The two-step signature (carrier option 0x1000): step 1 under a fresh transaction identifier
// answers A, B and C, step 2 with the key data's value answers D. The signature is A and B as
// car_signature_simple gives it; D and C go to the key data's second and third parts.
uint32_t car_weak_signature_simple(RZ_CALL_CTX_* ctx, PROV_CONTEXT* prov, KCAR_CURRENT_PARAMS* cp, LPCRYPT_PARAMS params,
                                   uint32_t slot, uint32_t key_spec, ALG_ID alg, void* hash, const uint8_t* value,
                                   size_t value_len, uint8_t* sig, size_t sig_len, KCAR_KEY_DATA** key_data);
// Key agreement: the point and the UKM already big-endian; the mask as many bytes as the result.
uint32_t car_agreement_simple(RZ_CALL_CTX_* ctx, PROV_CONTEXT* prov, KCAR_CURRENT_PARAMS* cp, uint32_t slot,
                              const uint8_t* point, size_t coord_len, const uint8_t* ukm, size_t ukm_len,
                              const uint8_t* mask, uint8_t* out, size_t* out_len);

// ---- Entry points of the provider core (the operation mutex is taken inside) ----
// Generates (priv null) or imports a key on the carrier; the public material is the caller's.
uint32_t kcar_fkc_create_user_key(RZ_CALL_CTX_* ctx, CONTAINER_HANDLE* handle, const KEY_MATERIAL* priv,
                                  uint32_t key_flags, LPCRYPT_PARAMS params, ALG_ID alg, uint32_t key_spec,
                                  LPCRYPT_PARAMS cipher_params, const uint8_t* seed, uint32_t seed_len,
                                  KEY_MATERIAL** pub);
// A signature by the card key that key_spec names (signature or exchange); null sig asks the length (TRUE, or FALSE with the last error).
int kcar_create_full_fkc_signature(RZ_CALL_CTX_* ctx, CONTAINER_HANDLE* handle, const uint8_t* hash, size_t hash_len,
                                   ALG_ID hash_alg, void* carrier_hash, uint32_t key_spec, uint8_t* sig,
                                   size_t* sig_len);
// The RSA private operation of the card key that key_spec names, on a big-endian block of the modulus length
// (len), with the carrier hash and the caller's value passed on; the answer is checked by the
// provider context's RSA completion (87 when it has none) before it counts. TRUE, or FALSE with the
// last error. do_rsa_exptmod is the step for a held carrier context and a given slot.
int kcar_fkc_rsa_exptmod(RZ_CALL_CTX_* ctx, CONTAINER_HANDLE* handle, uint32_t key_spec, void* carrier_hash,
                         uint32_t value, const uint8_t* in, uint8_t* out, size_t len);
uint32_t do_rsa_exptmod(RZ_CALL_CTX_* ctx, PROV_CONTEXT* prov, KCAR_CURRENT_PARAMS* cp, uint32_t slot,
                        const KCAR_KEY_INFO& key, void* carrier_hash, uint32_t value, const uint8_t* in, uint8_t* out,
                        size_t len);
// The public material of an RSA card key from the carrier's 1032-byte record.
uint32_t rsa_public_of_record(RZ_CALL_CTX_* ctx, const uint8_t* record, ALG_ID alg, KEY_MATERIAL** pub);
// The signature step for a held carrier context; verified with the public key before it is copied out.
uint32_t generate_elliptic_signature(RZ_CALL_CTX_* ctx, PROV_CONTEXT* prov, KCAR_CURRENT_PARAMS* cp, uint32_t slot,
                                     LPCRYPT_PARAMS params, bool exact, const KEY_MATERIAL* pub, void* carrier_hash,
                                     const uint8_t* hash, size_t hash_len, uint8_t* sig, size_t* sig_len);
// Key agreement with the peer's public key blob; the result is the agreed key plus the mask (32-bit
// words modulo 2^32). A UKM over 16 bytes answers 87 before any carrier call.
uint32_t kcar_perform_dh(RZ_CALL_CTX_* ctx, CONTAINER_HANDLE* handle, uint32_t key_spec, const uint8_t* ukm,
                         size_t ukm_len, const uint8_t* blob, uint32_t blob_len, size_t result_len, const uint8_t* mask,
                         uint8_t* out);
// The public material and parameter set of the card key (TRUE, or FALSE with the last error).
int kcar_get_public_key(RZ_CALL_CTX_* ctx, CONTAINER_HANDLE* handle, uint32_t key_spec, KEY_MATERIAL** pub,
                        LPCRYPT_PARAMS* params);
// The agreement mode: 0 none, 1 with a zero mask, 2 with a random mask (TRUE, or FALSE with the last error).
int kcar_is_able_dh(RZ_CALL_CTX_* ctx, CONTAINER_HANDLE* handle, uint32_t key_spec, uint32_t* mode);
uint32_t kcar_is_able_set_key(RZ_CALL_CTX_* ctx, CONTAINER_HANDLE* handle, uint32_t* flag);
uint32_t kcar_is_bad_rng(RZ_CALL_CTX_* ctx, CONTAINER_HANDLE* handle, uint32_t* flag);
// The curve is offered by the carrier (its OID list, else its curve identifiers).
uint32_t car_userkey_oid_satisfies(RZ_CALL_CTX_* ctx, PROV_CONTEXT* prov, KCAR_CURRENT_PARAMS* cp, const ASN1OBJID* oid,
                                   uint32_t* ok);
// The statistical test of random bytes (N at most 2048, a multiple of 128): 1 when they pass.
int isGoodRandom(const uint8_t* buf, size_t len);
// Tests the carrier's generator on 2048-byte samples, up to three times; 0x8009001D when all fail.
uint32_t check_card_rng(RZ_CALL_CTX_* ctx, PROV_CONTEXT* prov, KCAR_CURRENT_PARAMS* cp);
