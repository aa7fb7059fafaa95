// Writing and reading "header.key": the version 1/2 header with its MAC and the version 4 header
// signed by the container's key or carrying a digest.
#pragma once

#include <cstdint>
#include <vector>

#include "azu/support/callctx.h"
#include "kcar/records.h"
#include "kcont/types.h"

namespace kcont {

// The encoded header for the key set (version 4: VAdaKeyHeader, else GostKeyContainer).
uint32_t format_header(RZ_CALL_CTX_* ctx, KCAR_CURRENT_PARAMS* cp, const KCAR_SET_INFO& set,
                       std::vector<uint8_t>& out);

// Parses header bytes: kind 1 GostKeyContainer (tried only with try_v12), kind 2 VAdaKeyHeader; the
// offset and length of the inner SEQUENCE as stored. 0 or 0x80090016.
uint32_t parse_header_universal(bool try_v12, const uint8_t* bytes, size_t len, int* kind, size_t* content_offset,
                                size_t* content_length);
// Parses only: 0 or 0x80090016.
uint32_t check_header_correctness(bool try_v12, const uint8_t* bytes, size_t len);

// Checks and keeps a split-part record: 0 < totalParts < 65536, 0 < requiredParts <= totalParts and
// at least totalParts names; else 0x8009000B. der receives the record as given.
uint32_t unpack_auth_params_nk(const uint8_t* bytes, size_t len, std::vector<uint8_t>& der);

// Reads "header.key" of the container, checks its integrity and fields and fills out.
uint32_t read_header_info(RZ_CALL_CTX_* ctx, void* hprov, KCAR_CURRENT_PARAMS* cp, FKC_KC_READ& out);

// The key fingerprint: the first len bytes (a multiple of 4) of the public key value (the second
// half for Ed25519, the low modulus bytes, least significant first, for RSA). 87 for a bad length
// or a short key (0x80090027 for RSA).
uint32_t get_fp_from_pubkey(ALG_ID alg, const uint8_t* pub, size_t pub_len, uint8_t* out, size_t len);
// The modulus length in bits of the DER of an RSA public key: 0, 0x80090027 (no key) or 0x80090020.
uint32_t get_len_from_rsa_pubkey(const uint8_t* der, size_t len, uint32_t& bits);
// A signature key's agreement partner for key spec 1 (0x2E23 -> 0xAA24, ...).
ALG_ID exchange_alg_of(ALG_ID alg);
// True when the two keys may share a container.
bool check_keys_non_hybrid(ALG_ID first, ALG_ID second);

}  // namespace kcont
