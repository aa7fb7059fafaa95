// First forms of services the container format calls that later parts of this core complete:
// key sets with key material and the secure-messaging session cache. Each is weak, so the
// complete definition takes its place as soon as it is linked. None of them can lose data: a key
// set with keys is refused, and no session exists.
#include <cstring>

#include "azu/crypto/hash.h"
#include "azu/status.h"
#include "kcar/services.h"

__attribute__((weak)) uint32_t MakeSameSetInfo(RZ_CALL_CTX_*, void*, KCAR_CURRENT_PARAMS* cp, uint32_t, bool) {
  return cp == nullptr ? AZU_ERROR_INVALID_PARAMETER : AZU_NTE_NOT_SUPPORTED;
}

__attribute__((weak)) KCAR_SM_SESSION* get_sm_from_cache_unlocked(RZ_CALL_CTX_*, KCAR_CURRENT_PARAMS*, uint32_t) {
  return nullptr;
}
__attribute__((weak)) bool has_global_sm_cache(KCAR_CURRENT_PARAMS*, uint32_t) { return false; }
__attribute__((weak)) uint32_t sm_cache_lock_shared(KCAR_CURRENT_PARAMS*) { return 0; }
__attribute__((weak)) void sm_cache_unlock_shared(KCAR_CURRENT_PARAMS*) {}
