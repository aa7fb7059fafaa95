// Closing carrier contexts through the cache.
#include "kcar/lifecycle.h"

#include <optional>

#include "azu/status.h"
#include "azu/support/trace.h"
#include "kcar/auth.h"
#include "kcar/carrier.h"
#include "kcar/choice.h"
#include "kcar/split.h"
#include "kcont/names.h"

uint32_t delete_physical_container(RZ_CALL_CTX_* ctx, CONTAINER_HANDLE* handle, KCAR_CURRENT_PARAMS* cp, uint32_t flags) {
  (void)flags;
  KCAR_CTX_STATE* st = kstate(cp);
  if (handle == nullptr || st == nullptr) return AZU_ERROR_INVALID_PARAMETER;
  if (st->container_state & KCAR_CSTATE_DELETED) return 0;
  if (st->container_state & KCAR_CSTATE_NEW) {
    SUPPORT_TRACE(SUPPORT_TRACE_ERROR, "The container was never written: nothing to delete");
    return AZU_ERROR_FILE_NOT_FOUND;
  }
  PROV_CONTEXT* prov = handle->prov;
  uint32_t r = 0;
  const bool virtual_split = kcar_keeps_virtual_split(cp);
  if (virtual_split) r = vnk_load(ctx, prov, cp);
  else if ((cp->universal_flags & KCAR_CARRIER_FOLDERS) && !(st->reader_state & KCAR_RSTATE_FOLDER))
    r = car_my_folder_open_with_restore_auth(ctx, prov, cp);
  const std::vector<std::string> parts = r == 0 ? split_parts_to_delete(ctx, handle, cp) : std::vector<std::string>();
  {
    // The marker's lock is held from the zeroed name file to the folder's removal.
    std::optional<FolderMarkLock> marker;
    if (r == 0 && !virtual_split) {
      marker.emplace(ctx, prov, cp, st->names->folder);
      r = marker->status();
    }
    if (r == 0 && !virtual_split) r = kcont::delete_kcar_context_file(ctx, prov, cp);
    // Removing the files may leave the folder for the root (the default record lives there).
    if (r == 0 && (cp->universal_flags & KCAR_CARRIER_FOLDERS) && !(st->reader_state & KCAR_RSTATE_FOLDER))
      r = car_my_folder_open(ctx, prov, cp);
    if (r == 0) r = car_folder_clear(ctx, prov, cp);
    // A carrier without folder clearing keeps only the files, which are gone or filled by now.
    if (r == AZU_ERROR_NOT_SUPPORTED) r = 0;
  }
  if (r != 0) {
    SUPPORT_TRACE(SUPPORT_TRACE_ERROR, "Cannot delete the container, err: 0x%x", r);
    return r;
  }
  if (auth_position_present(cp, 3)) DeleteMyPassword(ctx, cp, KCAR_POSITION_CONTAINER);
  const CARRIER_NAMES* n = st->names;
  SUPPORT_TRACE(SUPPORT_TRACE_WARNING,
                "A key container was deleted. Container: \"%s\", Reader: \"%s\", Media unique name: \"%s\", "
                "Folder: \"%s\".",
                n->name ? n->name : "", get_current_reader_name(cp), n->unique ? n->unique : "n/a",
                n->folder ? n->folder : (n->name ? n->name : ""));
  st->container_state |= KCAR_CSTATE_DELETED;
  delete_split_parts(ctx, handle, cp, parts);
  return 0;
}

// The cache is asked before the context's operation mutex is taken: the cache locks rank before
// the operation mutex. A context the cache lets go is unreachable for other threads, so taking its
// operation mutex afterwards still waits for an operation in progress.
uint32_t close_carrier_internal(RZ_CALL_CTX_* ctx, CONTAINER_HANDLE* handle, KCAR_CURRENT_PARAMS* cp, uint32_t flags,
                                const KCAR_CLOSE_RULES* rules) {
  if (ctx == nullptr || kstate(cp) == nullptr || rules == nullptr) return AZU_ERROR_INVALID_PARAMETER;
  SUPPORT_TRACE(SUPPORT_TRACE_INFO, "close carrier: SID: %s", kstate(cp)->user_identity);
  if (rules->remove && (kstate(cp)->names->name_flags & KCAR_NAME_NO_CONTAINER)) {
    SUPPORT_TRACE(SUPPORT_TRACE_ERROR, "Cannot delete the container within the card context");
    return AZU_SCARD_E_NO_CONTAINER;
  }
  int freed = 1;
  if (rules->use_cache) {
    KCAR_CURRENT_PARAMS* cached = nullptr;
    freed = 0;
    uint32_t r = remove_current_params_from_cache(ctx, kcar_manager_of(ctx), cp, rules, &freed, &cached);
    if (r == AZU_ERROR_FILE_NOT_FOUND) {
      kcar_op_lock(cp);
      uint32_t status = rules->remove ? delete_physical_container(ctx, handle, cp, flags) : 0;
      if (kstate(cp)->use_count < 2) {
        delete_current_params(ctx, cp, 1, 1);
      } else {
        --kstate(cp)->use_count;
        kcar_release_context(cp);
      }
      return status;
    }
    if (r != 0) {
      SUPPORT_TRACE(SUPPORT_TRACE_ERROR, "Internal cache error: %x", r);
      return r;
    }
    if (cached != cp) {
      // This context was a second copy of the cached one.
      kcar_op_lock(cp);
      delete_current_params(ctx, cp, 1, rules->remove ? 0 : 1);
      cp = cached;
    }
  }
  SUPPORT_TRACE(SUPPORT_TRACE_INFO, "close carrier after get from cache: SID: %s", kstate(cp)->user_identity);
  if (!rules->remove) {
    if (freed && kstate(cp)->use_count == 0) {
      kcar_op_lock(cp);
      delete_current_params(ctx, cp, 1, 1);
      return 0;
    }
    return KCAR_CONTEXT_STAYS;
  }
  kcar_op_lock(cp);
  uint32_t status = delete_physical_container(ctx, handle, cp, flags);
  if (kstate(cp)->use_count < 1) {
    delete_current_params(ctx, cp, 1, 1);
  } else {
    kcar_release_context(cp);
  }
  return status;
}

uint32_t kcar_close(RZ_CALL_CTX_* ctx, CONTAINER_HANDLE* handle, KCAR_CURRENT_PARAMS* cp) {
  if (cp == nullptr) return AZU_ERROR_INVALID_PARAMETER;
  uint32_t use_cache = 0;
  get_cache_enable_flag(ctx, handle ? handle->acquire_flags : 0, &use_cache);
  KCAR_CLOSE_RULES rules{0, 1, use_cache, 1};
  return close_carrier_internal(ctx, handle, cp, handle ? handle->acquire_flags : 0, &rules);
}

uint32_t close_carrier_with_cache(RZ_CALL_CTX_* ctx, KCAR_CURRENT_PARAMS* cp) {
  KCAR_CLOSE_RULES rules{0, 1, 1, 0};
  uint32_t r = close_carrier_internal(ctx, nullptr, cp, 0, &rules);
  return r == KCAR_CONTEXT_STAYS ? 0 : r;
}

KCAR_CURRENT_PARAMS* kcar_get_same_params(RZ_CALL_CTX_* ctx, KCAR_CURRENT_PARAMS* cp) {
  if (cp == nullptr) {
    rSetLastError(ctx, AZU_ERROR_INVALID_PARAMETER);
    return nullptr;
  }
  return find_current_params_in_cache(ctx, kcar_manager_of(ctx), cp);
}
