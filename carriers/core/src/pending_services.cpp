// First forms of services that later parts of this core complete: the carrier's own hash. Each is
// weak, so the complete definition takes its place as soon as it is linked. None of them can lose
// data: a carrier without its own hash is asked for none.
#include <cstddef>
#include <cstdint>

#include "azu/status.h"
#include "kcar/keyset.h"
#include "kcar/services.h"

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
