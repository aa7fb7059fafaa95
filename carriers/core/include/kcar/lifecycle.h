// Giving carrier contexts back: closing through the cache, the same-container test, and the
// physical deletion's state rules.
#pragma once

#include <cstdint>
#include <string>

#include "azu/capi/provider_records.h"
#include "kcar/context.h"

#define KCAR_CONTEXT_STAYS 32u

// The common close under the close rules; 32 when the context stays (idle or held elsewhere).
uint32_t close_carrier_internal(RZ_CALL_CTX_* ctx, CONTAINER_HANDLE* handle, KCAR_CURRENT_PARAMS* cp, uint32_t flags,
                                const KCAR_CLOSE_RULES* rules);
// Release: 0 destroyed, 32 stays, 87 no context; the provider ignores the result.
uint32_t kcar_close(RZ_CALL_CTX_* ctx, CONTAINER_HANDLE* handle, KCAR_CURRENT_PARAMS* cp);
// Gives back a context another context holds (32 mapped to 0).
uint32_t close_carrier_with_cache(RZ_CALL_CTX_* ctx, KCAR_CURRENT_PARAMS* cp);
// The cached context serving the same carrier with one more holder, or null (87 for null).
KCAR_CURRENT_PARAMS* kcar_get_same_params(RZ_CALL_CTX_* ctx, KCAR_CURRENT_PARAMS* cp);
// Deletes the container's files and clears its folder: 0 already deleted, 2 a new key set never
// written; the deletion is traced as a warning and the context keeps the deleted state.
uint32_t delete_physical_container(RZ_CALL_CTX_* ctx, CONTAINER_HANDLE* handle, KCAR_CURRENT_PARAMS* cp, uint32_t flags);

// Acquire: 1 with the context, 0 with the last error set.
int kcar_open(RZ_CALL_CTX_* ctx, CONTAINER_HANDLE* handle, const char* name, uint32_t flags, KCAR_CURRENT_PARAMS** out);
uint32_t open_carrier(RZ_CALL_CTX_* ctx, CONTAINER_HANDLE* handle, const char* name, uint32_t flags,
                      KCAR_CURRENT_PARAMS** out);
uint32_t preopen_container(RZ_CALL_CTX_* ctx, CONTAINER_HANDLE* handle, KCAR_CURRENT_PARAMS* cp, uint32_t flags);
// Deletes the container and gives the context back (32 mapped to 0); 0x8009000A for verify-only.
uint32_t kcar_delete(RZ_CALL_CTX_* ctx, CONTAINER_HANDLE* handle, KCAR_CURRENT_PARAMS* cp);
uint32_t prepare_for_container_operation(RZ_CALL_CTX_* ctx, CONTAINER_HANDLE* handle, KCAR_CURRENT_PARAMS* cp,
                                         uint32_t mode);
uint32_t create_container_folder(RZ_CALL_CTX_* ctx, CONTAINER_HANDLE* handle, KCAR_CURRENT_PARAMS* cp);
// The name of the cross-process lock that serialises folder creation on the reader.
std::string kcar_creation_lock_name(const char* reader);
uint32_t ChangeContainer(RZ_CALL_CTX_* ctx, CONTAINER_HANDLE* handle, KCAR_CURRENT_PARAMS* cp, const char* password);
// The split-container header of the virtual split container cp written into the part's
// extensions for the part's index, and handed to the virtual store (index 0).
uint32_t write_nk2_extension(RZ_CALL_CTX_* ctx, CONTAINER_HANDLE* handle, KCAR_CURRENT_PARAMS* cp,
                             KCAR_CURRENT_PARAMS* part, uint32_t index);
uint32_t vnk_synchronize_parts(RZ_CALL_CTX_* ctx, CONTAINER_HANDLE* handle, KCAR_CURRENT_PARAMS* cp);
// Readers with virtual split containers (reader support flag 3): the container of the name in the
// virtual store, parts scanned for when it has none (0 found, 2 not). Loading the context's
// virtual container is vnk_load (kcar/services.h).
bool kcar_keeps_virtual_split(KCAR_CURRENT_PARAMS* cp);
uint32_t vnk_find(RZ_CALL_CTX_* ctx, CONTAINER_HANDLE* handle, KCAR_CURRENT_PARAMS* cp, const char* name);
// A handle for work on another container under the same provider (its generator, the flags).
inline CONTAINER_HANDLE kcar_handle_for(PROV_CONTEXT* prov, KCAR_CURRENT_PARAMS* cp, uint32_t flags) {
  CONTAINER_HANDLE h{};
  h.acquire_flags = flags;
  h.prov = prov;
  if (prov != nullptr) h.random = prov->random;
  h.carrier = cp;
  return h;
}
// Verify-only handles.
inline bool kcar_verify_only(uint32_t flags) { return (flags & 0xF0000000u) != 0; }
// Opens the handle's container (its acquire flags; the context kept in the handle) and sets the
// handle's check-the-carrier flag. 1, or 0 with the last error.
int InitCarrierCnt(RZ_CALL_CTX_* ctx, CONTAINER_HANDLE* handle, const char* name);
// 1 when presence checks apply to the container of the context.
int kcar_should_check_carrier(RZ_CALL_CTX_* ctx, KCAR_CURRENT_PARAMS* cp);
// The presence check run before container operations (0 until signature confirmation lands).
uint32_t int_kcar_check_carrier(RZ_CALL_CTX_* ctx, CONTAINER_HANDLE* handle, KCAR_CURRENT_PARAMS* cp);
