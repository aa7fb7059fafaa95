// First forms of services the container format calls that later parts of this core complete:
// saved passwords and the secure-messaging session cache. Each is
// weak, so the complete definition takes its place as soon as it is linked. None of them can lose
// data: no password is ever saved here and no session exists.
#include <cstring>

#include "azu/crypto/hash.h"
#include "azu/status.h"
#include "kcar/keyset.h"
#include "kcar/services.h"

__attribute__((weak)) uint32_t GetMyPassword(RZ_CALL_CTX_*, void*, KCAR_CURRENT_PARAMS* cp, uint32_t,
                                             KCAR_SAVED_PASSWORD** out) {
  if (cp == nullptr || out == nullptr) return AZU_ERROR_INVALID_PARAMETER;
  *out = nullptr;
  return AZU_ERROR_FILE_NOT_FOUND;
}

__attribute__((weak)) void DeletePassword(RZ_CALL_CTX_*, KCAR_SAVED_PASSWORD* record) {
  if (record == nullptr) return;
  if (record->text != nullptr) {
    azu::crypto::wipe(record->text, std::strlen(record->text));
    delete[] record->text;
  }
  delete record;
}

__attribute__((weak)) void DeleteMyPassword(RZ_CALL_CTX_*, KCAR_CURRENT_PARAMS*, uint32_t) {}

__attribute__((weak)) KCAR_SM_SESSION* get_sm_from_cache_unlocked(RZ_CALL_CTX_*, KCAR_CURRENT_PARAMS*, uint32_t) {
  return nullptr;
}
__attribute__((weak)) bool has_global_sm_cache(KCAR_CURRENT_PARAMS*, uint32_t) { return false; }
__attribute__((weak)) uint32_t sm_cache_lock_shared(KCAR_CURRENT_PARAMS*) { return 0; }
__attribute__((weak)) void sm_cache_unlock_shared(KCAR_CURRENT_PARAMS*) {}

// The authentication's services the key sets and carrier messages call: the cached password of
// a carrier's role, the catalogue texts of the password windows and the signature confirmation
// with the documents. Until the authentication lands: no password, no text, no confirmation.
__attribute__((weak)) uint32_t Carrier_GetCachedPassword(CARRIER_PROVIDER_INFO, uint32_t, void*) {
  return AZU_ERROR_NOT_SUPPORTED;
}
__attribute__((weak)) char* kcar_get_export_tchar_string(RZ_CALL_CTX_* ctx, uint32_t) {
  rSetLastError(ctx, AZU_NTE_BAD_KEY_STATE);
  return nullptr;
}
__attribute__((weak)) uint32_t get_full_title(RZ_CALL_CTX_*, uint32_t, char** out) {
  if (out != nullptr) *out = nullptr;
  return AZU_NTE_FAIL;
}
__attribute__((weak)) uint32_t PerformAskSign(RZ_CALL_CTX_*, PROV_CONTEXT*, KCAR_CURRENT_PARAMS*, void*, void*) {
  return AZU_NTE_NOT_SUPPORTED;
}

// The carrier's own hash comes with the on-carrier keys: a carrier without the function.
__attribute__((weak)) uint32_t car_hash_init(RZ_CALL_CTX_*, PROV_CONTEXT*, KCAR_CURRENT_PARAMS*, ALG_ID, void** hash) {
  if (hash != nullptr) *hash = nullptr;
  return AZU_NTE_NOT_SUPPORTED;
}
__attribute__((weak)) uint32_t car_hash_data(RZ_CALL_CTX_*, PROV_CONTEXT*, KCAR_CURRENT_PARAMS*, void*, const uint8_t*,
                                             size_t, size_t* taken) {
  if (taken != nullptr) *taken = 0;
  return AZU_NTE_NOT_SUPPORTED;
}
__attribute__((weak)) uint32_t car_hash_getval(RZ_CALL_CTX_*, PROV_CONTEXT*, KCAR_CURRENT_PARAMS*, void*, uint8_t*,
                                               size_t*) {
  return AZU_NTE_NOT_SUPPORTED;
}
__attribute__((weak)) void car_hash_destroy(RZ_CALL_CTX_*, PROV_CONTEXT*, KCAR_CURRENT_PARAMS*, void*) {}

// Changing the container password comes with the authentication.
__attribute__((weak)) uint32_t kcar_change_pin(RZ_CALL_CTX_*, CONTAINER_HANDLE*, const KCAR_CHANGE_PIN* change) {
  return change == nullptr ? AZU_NTE_BAD_KEY_STATE : AZU_NTE_NOT_SUPPORTED;
}
