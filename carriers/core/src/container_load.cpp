// Loading and synchronising containers through the container format.
#include "kcar/container_load.h"

#include "azu/crypto/hash.h"
#include "azu/status.h"
#include "kcar/carrier.h"
#include "kcar/keyset.h"
#include "kcont/header.h"
#include "kcont/load.h"

int ins_kcar_load_container(RZ_CALL_CTX_* ctx, PROV_CONTEXT* prov, KCAR_CURRENT_PARAMS* cp) {
  if (cp == nullptr) return kcar_answer(ctx, AZU_ERROR_INVALID_PARAMETER);
  bool backup_used = false;
  return kcar_answer(ctx, kcont::load_exportable_container(ctx, prov, cp, backup_used));
}

int kcar_load_container(RZ_CALL_CTX_* ctx, PROV_CONTEXT* prov, KCAR_CURRENT_PARAMS* cp) {
  if (cp == nullptr) return kcar_answer(ctx, AZU_ERROR_INVALID_PARAMETER);
  kcar_op_lock(cp);
  int ok = ins_kcar_load_container(ctx, prov, cp);
  kcar_release_context(cp);
  return ok;
}

int synchronize_container_info_ex(RZ_CALL_CTX_* ctx, PROV_CONTEXT* prov, KCAR_CURRENT_PARAMS* cp, int folder_opened) {
  if (cp == nullptr) return kcar_answer(ctx, AZU_ERROR_INVALID_PARAMETER);
  if (folder_opened) cp->state &= ~KCAR_STATE_SYNCHRONISED;
  return kcar_answer(ctx, kcont::synchronize_container_info(ctx, prov, cp));
}

void DeleteLPFKCKCRead(RZ_CALL_CTX_* ctx, FKC_KC_READ* record) {
  if (record == nullptr) return;
  azu::crypto::wipe(record->password_mac, sizeof(record->password_mac));
  azu::crypto::wipe(record->password_salt, sizeof(record->password_salt));
  free_header_info(*record);
  record->~FKC_KC_READ();
  rFreeMemory(ctx, record);
}
