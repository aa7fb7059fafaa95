// The services of the key carrier core that the container format calls by name. The real core
// implements them; tests link a small in-memory implementation instead.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "azu/asn1/rt.h"
#include "azu/support/callctx.h"
#include "carriers/rdr.h"
#include "kcar/records.h"

// Container files on the carrier, by file number (1 to 10). Each opens, works and closes the file.
uint32_t car_file_length(RZ_CALL_CTX_* ctx, void* hprov, KCAR_CURRENT_PARAMS* cp, uint32_t file_id,
                         uint64_t* length);
uint32_t car_file_unlink(RZ_CALL_CTX_* ctx, void* hprov, KCAR_CURRENT_PARAMS* cp, uint32_t file_id);
// Reads the DER record at the start of the file (the file may be longer) into memory of the class
// (RZ_MEM_*) from rAllocMemory; 2 when the file does not exist.
uint32_t car_read_encoded_file(RZ_CALL_CTX_* ctx, void* hprov, KCAR_CURRENT_PARAMS* cp, uint32_t file_id,
                               ASN1CTXT* asn1, int mem_class, uint8_t** bytes, size_t* length);
// Reads the whole file.
uint32_t car_read_linear_file(RZ_CALL_CTX_* ctx, void* hprov, KCAR_CURRENT_PARAMS* cp, uint32_t file_id,
                              int mem_class, uint8_t** bytes, size_t* length);
// Writes the bytes from the start of the file (the file keeps any longer tail).
uint32_t car_file_write(RZ_CALL_CTX_* ctx, void* hprov, KCAR_CURRENT_PARAMS* cp, uint32_t file_id,
                        const uint8_t* bytes, size_t length);
// Makes sure the file exists with at least new_length bytes (present_length may be null).
uint32_t create_file(RZ_CALL_CTX_* ctx, void* hprov, KCAR_CURRENT_PARAMS* cp, uint32_t file_id,
                     const uint64_t* present_length, uint64_t new_length);
// Overwrites the first length bytes (null: the whole file) with fill.
uint32_t car_file_fill(RZ_CALL_CTX_* ctx, void* hprov, KCAR_CURRENT_PARAMS* cp, uint32_t file_id, uint8_t fill,
                       const uint64_t* length);

// Authentication and saved passwords.
uint32_t PerformAuth(RZ_CALL_CTX_* ctx, void* hprov, KCAR_CURRENT_PARAMS* cp, uint32_t position);
uint32_t GetMyPassword(RZ_CALL_CTX_* ctx, void* hprov, KCAR_CURRENT_PARAMS* cp, uint32_t position,
                       KCAR_SAVED_PASSWORD** out);
void DeletePassword(RZ_CALL_CTX_* ctx, KCAR_SAVED_PASSWORD* record);

// The header information of a virtual split container (a reader with support flag 3), taken
// from the split-container header of one of its parts.
uint32_t vnk_load(RZ_CALL_CTX_* ctx, void* hprov, KCAR_CURRENT_PARAMS* cp);

// Releases one capture of the reader.
void car_release_reader(KCAR_CURRENT_PARAMS* cp);

// Software elliptic-curve signatures (GOST R 34.10 with gost set, else ECDSA). The signature is
// r || s, each little-endian of the curve's coordinate length; *sig_len in the buffer size, out the
// signature length.
uint32_t create_signature_internal(RZ_CALL_CTX_* ctx, LPCRYPT_PARAMS params, void* key_ctx, const uint8_t* digest,
                                   size_t digest_len, const KEY_MATERIAL* priv, uint8_t* sig, size_t* sig_len,
                                   bool gost);
// Verifies such a signature with the public key (x || y little-endian): 0, 0x80090003 for a bad
// signature, or another status.
uint32_t check_signature_internal(RZ_CALL_CTX_* ctx, LPCRYPT_PARAMS params, const uint8_t* hash, size_t hash_len,
                                  const uint8_t* pub, size_t pub_len, const uint8_t* sig, size_t sig_len,
                                  bool gost_order);

// The header signature of a key set whose first key lives on the card (the signature form of
// create_signature_internal): the carrier signs the provider's digest of the tbsHeader; a carrier
// that hashes itself hashes the tbsHeader too, and its value must equal the provider's.
uint32_t sign_header_on_card(RZ_CALL_CTX_* ctx, KCAR_CURRENT_PARAMS* cp, const KCAR_SET_INFO& set, const uint8_t* tbs,
                             size_t tbs_len, const uint8_t* digest, size_t digest_len, uint8_t* sig, size_t* sig_len);
// The same for an RSA key on the card: PKCS #1 v1.5 over the SHA-256 digest through the card's
// private operation, big-endian of the modulus length, checked with the public key before it leaves.
uint32_t sign_rsa_header_on_card(RZ_CALL_CTX_* ctx, KCAR_CURRENT_PARAMS* cp, const KCAR_SET_INFO& set,
                                 const uint8_t* digest, size_t digest_len, std::vector<uint8_t>& sig);

// Key-set information from the carrier context (a new container: fresh keys, salt and check
// value), kept in cp->set_info until DeleteSetInfo.
uint32_t MakeSameSetInfo(RZ_CALL_CTX_* ctx, void* hprov, KCAR_CURRENT_PARAMS* cp, uint32_t header_version,
                         bool new_container);
void DeleteSetInfo(RZ_CALL_CTX_* ctx, KCAR_CURRENT_PARAMS* cp);
// Writes the container from cp->set_info by its write flags: "name.key", "header.key" and the key
// and mask files with their backup copies.
uint32_t SetContainer(RZ_CALL_CTX_* ctx, void* hprov, KCAR_CURRENT_PARAMS* cp);

// The secure-messaging session cache: the session of an identifier (the caller holds the cache's
// read side when the cache is process-wide), whether it is, and its read side.
KCAR_SM_SESSION* get_sm_from_cache_unlocked(RZ_CALL_CTX_* ctx, KCAR_CURRENT_PARAMS* cp, uint32_t session_id);
bool has_global_sm_cache(KCAR_CURRENT_PARAMS* cp, uint32_t session_id);
// 0, or a failure to take the read side.
uint32_t sm_cache_lock_shared(KCAR_CURRENT_PARAMS* cp);
void sm_cache_unlock_shared(KCAR_CURRENT_PARAMS* cp);

// The header information of a carrier that keeps the keys and has no header file, from its key
// queries and certificate files.
uint32_t read_fkc_header_info(RZ_CALL_CTX_* ctx, void* hprov, KCAR_CURRENT_PARAMS* cp, FKC_KC_READ& out);

// Forgets the saved password of the position (48 for the container password).
void DeleteMyPassword(RZ_CALL_CTX_* ctx, KCAR_CURRENT_PARAMS* cp, uint32_t position);
