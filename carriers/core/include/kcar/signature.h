// Software signatures (create_signature_internal and check_signature_internal are declared in
// kcar/services.h): the form of the check that names the key check and the reversed-hash retry.
#pragma once

#include <cstddef>
#include <cstdint>

#include "azu/crypto/params.h"
#include "azu/support/callctx.h"

// As check_signature_internal; key_check asks the GOST verification to check the key as well;
// reversed_hash_retry lets an ECDSA check try the hash's bytes reversed after a failure (for
// signatures made on cards only).
uint32_t check_signature_internal_ex(RZ_CALL_CTX_* ctx, LPCRYPT_PARAMS params, const uint8_t* hash, size_t hash_len,
                                     const uint8_t* pub, size_t pub_len, const uint8_t* sig, size_t sig_len,
                                     bool key_check, bool reversed_hash_retry);
