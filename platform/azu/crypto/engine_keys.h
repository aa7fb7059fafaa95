// Keys of the kit as engine keys and back (X.509/CMS and differential tests).
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "azu/crypto/key_material.h"
#include "azu/crypto/params.h"

typedef struct evp_pkey_st EVP_PKEY;

// An engine private key (with its public key) from a little-endian scalar of the set. alg picks
// the engine key type (0x2E23/0xAA24 2001, 0x2E49/0xAA46 2012-256, 0x2E3D/0xAA42 2012-512; 0: by
// the curve, 2012); other curves give an OpenSSL EC key. Null on failure.
EVP_PKEY* make_engine_pkey(LPCRYPT_PARAMS params, const uint8_t* scalar_le, size_t len, ALG_ID alg = 0);
// The same from masked material (its set and algorithm).
EVP_PKEY* make_engine_pkey_from_material(const KEY_MATERIAL* key);
// An engine public key from x, y (little-endian, coordinate length each).
EVP_PKEY* make_engine_pubkey(LPCRYPT_PARAMS params, const uint8_t* x_le, const uint8_t* y_le, size_t len,
                             ALG_ID alg = 0);
// The private key of an engine key as mode-48 material (its set found by the engine's paramset),
// with the public key attached. 0, 87, 0x80090008 (not a GOST/EC key), 0x80090005 (unknown curve).
uint32_t engine_pkey_to_material(EVP_PKEY* pkey, KEY_MATERIAL** out);
// The set of an engine key's curve, or null.
LPCRYPT_PARAMS engine_pkey_params(EVP_PKEY* pkey);
// The public key of an engine key as x LE || y LE.
uint32_t engine_pkey_public(EVP_PKEY* pkey, std::vector<uint8_t>& xy_le);
