// The carrier-core entry points the provider core calls for keys, certificates, signatures and
// PINs. The key-set and authentication parts of this core declare them in their own headers;
// until those are there, the declarations below stand in for them (with the weak first forms of
// src/pending_services.cpp behind them).
#pragma once

#include <cstdint>

#include "azu/capi/provider_records.h"
#include "azu/crypto/key_material.h"
#include "azu/crypto/params.h"
#include "azu/support/callctx.h"
#include "kcar/records.h"

#if __has_include("kcar/keyset.h")
#include "kcar/keyset.h"
#else
// Writes a new or replaced key of the handle's container (its new-password window asks when no
// PIN was given). TRUE, or FALSE with the reason in the last error.
int kcar_set_material(RZ_CALL_CTX_* ctx, CONTAINER_HANDLE* handle, KCAR_CURRENT_PARAMS* cp, const KEY_MATERIAL* priv,
                      uint32_t key_flags, LPCRYPT_PARAMS params, ALG_ID alg, uint32_t key_spec,
                      LPCRYPT_PARAMS cipher_params, const void* extensions, uint64_t word64);
// Copies of the key's private material (remasked for use) and of its public material (when asked).
int kcar_get_material_with_public(RZ_CALL_CTX_* ctx, CONTAINER_HANDLE* handle, KCAR_CURRENT_PARAMS* cp,
                                  KEY_MATERIAL** priv, KEY_MATERIAL** pub, uint32_t key_spec);
// The certificate kept with the key: stored (after the fingerprint test), read ((length, buffer)).
int kcar_set_certificate(RZ_CALL_CTX_* ctx, CONTAINER_HANDLE* handle, void* key_object, uint32_t length,
                         const uint8_t* certificate, uint32_t key_spec);
int kcar_get_certificate(RZ_CALL_CTX_* ctx, CONTAINER_HANDLE* handle, uint32_t* length, uint8_t* buffer,
                         uint32_t key_spec);
// Confirms a signature of the hash value before it is made: 0 confirmed or nothing to confirm.
uint32_t kcar_confirm_signature(RZ_CALL_CTX_* ctx, CONTAINER_HANDLE* handle, void* hash_object, ALG_ID hash_alg,
                                const uint8_t* hash, uint32_t hash_len);
// The presence check of the handle's carrier before a key is used. TRUE, or FALSE with the reason.
int kcar_check_carrier(RZ_CALL_CTX_* ctx, CONTAINER_HANDLE* handle);
#endif

#if __has_include("kcar/params.h")
#include "kcar/params.h"
#else
// The key's ALG_ID (the keys are loaded, so this may authenticate); 0x80090016 without the key.
int kcar_get_key_alg_id(RZ_CALL_CTX_* ctx, CONTAINER_HANDLE* handle, ALG_ID* alg, uint32_t key_spec);
#endif

#if __has_include("kcar/auth.h")
#include "kcar/auth.h"
#else
// The set-PIN record: type 0 a password as text, 4 ask for it, 5 no password.
struct KCAR_PIN_RECORD {
  uint8_t type;
  const char* text;
};
// Gives the PIN of the handle's container (wrong: 0x8010006B, blocked: 0x8010006C).
int kcar_set_pin(RZ_CALL_CTX_* ctx, CONTAINER_HANDLE* handle, const KCAR_PIN_RECORD* record, uint32_t call_flags);
#endif
