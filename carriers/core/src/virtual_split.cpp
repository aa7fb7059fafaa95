// Readers that keep virtual split containers. The virtual split-container store comes with split
// containers; until then every lookup on such a reader answers that it is not supported.
#include "azu/status.h"
#include "carriers/rdr.h"
#include "kcar/lifecycle.h"

bool kcar_keeps_virtual_split(KCAR_CURRENT_PARAMS* cp) {
  int flag = 0;
  return cp != nullptr && cp->reader != nullptr && rdr_get_support_flag(cp->reader, 3, &flag) == 0 && flag != 0;
}

uint32_t vnk_find(RZ_CALL_CTX_*, CONTAINER_HANDLE*, KCAR_CURRENT_PARAMS* cp, const char*) {
  return cp == nullptr ? AZU_ERROR_INVALID_PARAMETER : AZU_NTE_NOT_SUPPORTED;
}

uint32_t vnk_load(RZ_CALL_CTX_*, CONTAINER_HANDLE*, KCAR_CURRENT_PARAMS* cp) {
  return cp == nullptr ? AZU_ERROR_INVALID_PARAMETER : AZU_NTE_NOT_SUPPORTED;
}
