// Container parameters, versions and carrier settings the provider core asks for or sets. Entry
// points answering BOOL leave the reason in the last error; the others return a status. The
// per-client settings (unique-name filter, carrier types, provider media type) are in
// client_settings.h.
#pragma once

#include <cstdint>

#include "azu/capi/provider_records.h"
#include "azu/support/callctx.h"
#include "kcar/records.h"

// Parameter 43: the reader name of the container ((length, buffer); 234 when short). BOOL.
int kcar_get_smartcard_reader(RZ_CALL_CTX_* ctx, CONTAINER_HANDLE* handle, uint32_t* length, char* buffer);
// Parameters 105/106: curve parameter sets a functional key carrier offers for new keys.
uint32_t kcar_get_key_oids(RZ_CALL_CTX_* ctx, CONTAINER_HANDLE* handle, LPCRYPT_PARAMS* list, uint32_t* count);
// Parameter 115: {configured size, 256, writable}; setting stores \config\parameters\cached
// (not with call flag 0x2000) and resizes the caches.
uint32_t kcar_cache_size_get(RZ_CALL_CTX_* ctx, CONTAINER_HANDLE* handle, uint32_t out[3]);
uint32_t kcar_cache_size_set(RZ_CALL_CTX_* ctx, CONTAINER_HANDLE* handle, uint32_t size, uint32_t call_flags);
// Parameter 124: the carrier is still the one opened (length of its unique name + 1). BOOL.
int kcar_same_media(RZ_CALL_CTX_* ctx, CONTAINER_HANDLE* handle, uint32_t* length);
// Parameter 135: the container becomes the carrier's default.
uint32_t kcar_set_as_default(RZ_CALL_CTX_* ctx, CONTAINER_HANDLE* handle);
// Parameter 146: {count, {kind, ALG_ID} x 2}, exchange key first.
struct KCAR_KEYSET_ENUM {
  uint32_t count;
  struct {
    uint32_t kind;
    uint32_t alg;
  } keys[2];
};
static_assert(sizeof(KCAR_KEYSET_ENUM) == 20, "20-byte key-set listing");
uint32_t kcar_get_keyset_enum(RZ_CALL_CTX_* ctx, CONTAINER_HANDLE* handle, KCAR_KEYSET_ENUM* out);
// Parameter 164: the header version.
uint32_t kcar_get_container_version(RZ_CALL_CTX_* ctx, CONTAINER_HANDLE* handle, uint32_t* version);
uint32_t kcar_set_container_version(RZ_CALL_CTX_* ctx, CONTAINER_HANDLE* handle, uint32_t version);
// Parameter 165: password-saving positions in the external form.
uint32_t kcar_password_cache_get(RZ_CALL_CTX_* ctx, CONTAINER_HANDLE* handle, uint32_t* positions);
uint32_t kcar_password_cache_set(RZ_CALL_CTX_* ctx, CONTAINER_HANDLE* handle, uint32_t positions);
// Parameter 222: a carrier container parameter {type, length} and its data.
uint32_t kcar_set_container_param(RZ_CALL_CTX_* ctx, CONTAINER_HANDLE* handle, uint32_t type, const uint8_t* data,
                                  uint32_t length);
// Parameter 223: the carrier flags byte; get_carrier_flags answers it for a context whose
// operation mutex the caller holds.
uint8_t get_carrier_flags(KCAR_CURRENT_PARAMS* cp);
uint32_t kcar_get_carrier_flags(RZ_CALL_CTX_* ctx, CONTAINER_HANDLE* handle, uint8_t* flags);
// Parameter 225: the carrier's hardware store flags.
uint32_t kcar_get_hardware_store_flags(RZ_CALL_CTX_* ctx, CONTAINER_HANDLE* handle, uint32_t* flags);
uint32_t kcar_set_hardware_store_flags(RZ_CALL_CTX_* ctx, CONTAINER_HANDLE* handle, uint32_t flags);
// Parameter 227: the split-container header ((length, buffer)).
uint32_t kcar_get_nk_header(RZ_CALL_CTX_* ctx, CONTAINER_HANDLE* handle, uint32_t* length, uint8_t* buffer);
uint32_t kcar_set_nk_header(RZ_CALL_CTX_* ctx, CONTAINER_HANDLE* handle, const uint8_t* header, uint32_t length);
// Parameter 229: free bytes on the carrier (50 when it cannot tell).
uint32_t kcar_get_free_space(RZ_CALL_CTX_* ctx, CONTAINER_HANDLE* handle, uint32_t* free_bytes);

// Key getters (the container keys must be loaded). BOOL unless said.
int kcar_get_key_param(RZ_CALL_CTX_* ctx, CONTAINER_HANDLE* handle, uint32_t key_spec, LPCRYPT_PARAMS* params);
uint32_t kcar_get_container_cipher_params(RZ_CALL_CTX_* ctx, CONTAINER_HANDLE* handle, LPCRYPT_PARAMS* params);
uint32_t kcar_get_container_hash_params(RZ_CALL_CTX_* ctx, CONTAINER_HANDLE* handle, LPCRYPT_PARAMS* params);
int kcar_get_priv_keylen(RZ_CALL_CTX_* ctx, CONTAINER_HANDLE* handle, uint32_t key_spec, uint32_t* length);
int kcar_get_attributes(RZ_CALL_CTX_* ctx, CONTAINER_HANDLE* handle, uint32_t key_spec, uint32_t mask_a,
                        uint32_t* word_a, uint32_t mask_b, uint32_t* word_b);
int kcar_get_key_alg_id(RZ_CALL_CTX_* ctx, CONTAINER_HANDLE* handle, ALG_ID* alg, uint32_t key_spec);
int kcar_is_disabled_caching(RZ_CALL_CTX_* ctx, CONTAINER_HANDLE* handle);
int kcar_is_old_csp(RZ_CALL_CTX_* ctx, CONTAINER_HANDLE* handle);
