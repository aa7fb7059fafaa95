// First forms of services the container format calls that later parts of this core complete:
// saved passwords, key sets with key material, and the secure-messaging session cache. Each is
// weak, so the complete definition takes its place as soon as it is linked. None of them can lose
// data: no password is ever saved here, a key set with keys is refused, and no session exists.
#include <cstring>

#include "azu/crypto/hash.h"
#include "azu/status.h"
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

__attribute__((weak)) uint32_t MakeSameSetInfo(RZ_CALL_CTX_*, void*, KCAR_CURRENT_PARAMS* cp, uint32_t, bool) {
  return cp == nullptr ? AZU_ERROR_INVALID_PARAMETER : AZU_NTE_NOT_SUPPORTED;
}

__attribute__((weak)) KCAR_SM_SESSION* get_sm_from_cache_unlocked(RZ_CALL_CTX_*, KCAR_CURRENT_PARAMS*, uint32_t) {
  return nullptr;
}
__attribute__((weak)) bool has_global_sm_cache(KCAR_CURRENT_PARAMS*, uint32_t) { return false; }
__attribute__((weak)) uint32_t sm_cache_lock_shared(KCAR_CURRENT_PARAMS*) { return 0; }
__attribute__((weak)) void sm_cache_unlock_shared(KCAR_CURRENT_PARAMS*) {}

// First forms of the key, certificate, signature and PIN entry points of the provider core: until
// the key-set and authentication parts are linked, none of them touches a container.
#include "kcar/provider_calls.h"

namespace {
int not_yet(RZ_CALL_CTX_* ctx) {
  rSetLastError(ctx, AZU_NTE_NOT_SUPPORTED);
  return 0;
}
}  // namespace

__attribute__((weak)) int kcar_set_material(RZ_CALL_CTX_* ctx, CONTAINER_HANDLE*, KCAR_CURRENT_PARAMS*, const KEY_MATERIAL*,
                                            uint32_t, LPCRYPT_PARAMS, ALG_ID, uint32_t, LPCRYPT_PARAMS, const void*,
                                            uint64_t) {
  return not_yet(ctx);
}
__attribute__((weak)) int kcar_get_material_with_public(RZ_CALL_CTX_* ctx, CONTAINER_HANDLE*, KCAR_CURRENT_PARAMS*,
                                                        KEY_MATERIAL** priv, KEY_MATERIAL** pub, uint32_t) {
  if (priv != nullptr) *priv = nullptr;
  if (pub != nullptr) *pub = nullptr;
  return not_yet(ctx);
}
__attribute__((weak)) int kcar_set_certificate(RZ_CALL_CTX_* ctx, CONTAINER_HANDLE*, void*, uint32_t, const uint8_t*,
                                               uint32_t) {
  return not_yet(ctx);
}
__attribute__((weak)) int kcar_get_certificate(RZ_CALL_CTX_* ctx, CONTAINER_HANDLE*, uint32_t*, uint8_t*, uint32_t) {
  return not_yet(ctx);
}
__attribute__((weak)) int kcar_get_key_alg_id(RZ_CALL_CTX_* ctx, CONTAINER_HANDLE*, ALG_ID*, uint32_t) {
  return not_yet(ctx);
}
__attribute__((weak)) uint32_t kcar_confirm_signature(RZ_CALL_CTX_*, CONTAINER_HANDLE*, void*, ALG_ID, const uint8_t*,
                                                      uint32_t) {
  return AZU_NTE_NOT_SUPPORTED;
}
__attribute__((weak)) int kcar_check_carrier(RZ_CALL_CTX_* ctx, CONTAINER_HANDLE*) { return not_yet(ctx); }
__attribute__((weak)) int kcar_set_pin(RZ_CALL_CTX_* ctx, CONTAINER_HANDLE*, const KCAR_PIN_RECORD*, uint32_t) {
  return not_yet(ctx);
}
