// First forms of services that later parts of this core complete: the secure-messaging session
// cache the container format reads and the carrier's own hash. Each is weak, so the complete
// definition takes its place as soon as it is linked. None of them can lose data: no session
// exists, and a carrier without its own hash is asked for none.
#include <cstddef>
#include <cstdint>

#include "azu/status.h"
#include "kcar/keyset.h"
#include "kcar/services.h"

__attribute__((weak)) KCAR_SM_SESSION* get_sm_from_cache_unlocked(RZ_CALL_CTX_*, KCAR_CURRENT_PARAMS*, uint32_t) {
  return nullptr;
}
__attribute__((weak)) bool has_global_sm_cache(KCAR_CURRENT_PARAMS*, uint32_t) { return false; }
__attribute__((weak)) uint32_t sm_cache_lock_shared(KCAR_CURRENT_PARAMS*) { return 0; }
__attribute__((weak)) void sm_cache_unlock_shared(KCAR_CURRENT_PARAMS*) {}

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
