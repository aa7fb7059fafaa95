// Carrier calls: capture, connection, selection, the restore handler and post actions.
#include "kcar/carrier.h"
#include "kcar/lifecycle.h"
#include "kcar/virtual_split.h"
#include "kcar/certstore.h"

#include <cstring>
#include <string>

#include "azu/crypto/random.h"
#include "azu/status.h"
#include "azu/support/secure.h"
#include "azu/support/trace.h"
#include "carriers/rdr.h"
#include "carriers/supsys.h"
#include "kcar/auth.h"
#include "kcar/lockrank.h"
#include "kcar/sm_cache.h"
#include "kcar/services.h"

namespace {

constexpr uint32_t kRoles[5] = {0x10, 0x20, 0x30, 0x40, 0x50};  // positions 1..5

bool is_pcsc_gone(uint32_t s) {
  switch (s) {
    case 0x8010000Cu: case 0x80100010u: case 0x80100011u: case 0x80100017u:
    case 0x8010001Du: case 0x8010002Eu: case 0x80100067u: case 0x80100069u:
      return true;
    default:
      return false;
  }
}

}  // namespace

bool is_restore_code(uint32_t s) {
  return (s >= 0x252D1210u && s <= 0x252D1250u) || (s >= 0x252D1301u && s <= 0x252D1306u) ||
         (s >= 0x252D1400u && s <= 0x252D1430u);
}

bool is_auth_code(uint32_t s) {
  return s == 0x252D1210u || s == 0x252D1220u || s == 0x252D1230u || s == 0x252D1240u || s == 0x252D1250u;
}

uint32_t machine_flag(PROV_CONTEXT* prov, KCAR_CURRENT_PARAMS* cp) {
  if (prov != nullptr && (prov->flags & PROV_FLAG_MACHINE_KEYSET)) return 1;
  return (kstate(cp)->open_flags & PROV_FLAG_MACHINE_KEYSET) ? 1 : 0;
}


CARRIER_PROVIDER_INFO kcar_caller(RZ_CALL_CTX_* ctx, PROV_CONTEXT* prov, KCAR_CURRENT_PARAMS* cp) {
  CARRIER_PROVIDER_INFO info{};
  info.call_ctx = ctx;
  info.carrier_ctx = cp;
  info.provider_ctx = prov;
  info.callback_made = (prov != nullptr && prov->window_context != nullptr) ? prov->window_context(prov) : nullptr;
  info.provider_flags = prov != nullptr ? prov->flags : 0;
  info.carrier_value = 0;
  KCAR_CONTEXT* mgr = prov != nullptr ? prov->manager : nullptr;
  info.settings_value = mgr != nullptr ? mgr->service : 0;
  return info;
}

uint32_t car_capture_reader(RZ_CALL_CTX_* ctx, PROV_CONTEXT* prov, KCAR_CURRENT_PARAMS* cp) {
  KCAR_CTX_STATE* st = kstate(cp);
  if (st == nullptr || cp->reader == nullptr) return AZU_ERROR_INVALID_PARAMETER;
  if (!st->mutex_held && st->mutex_wanted) {
    uint32_t r = ubi_mutex_lock(st->container_mutex);
    if (r != 0) {
      SUPPORT_TRACE(SUPPORT_TRACE_ERROR, "Cannot acquire file mutex, err: 0x%x", r);
      return r;
    }
    kcar_lock_rank_acquired(KCAR_RANK_CONTAINER_MUTEX, "container mutex");
    st->mutex_held = 1;
    st->mutex_wanted = 0;
  }
  CARRIER_PROVIDER_INFO caller = kcar_caller(ctx, prov, cp);
  if (st->reader_state & KCAR_RSTATE_LOCKED) return 0;
  int attempt = 0;
  for (; attempt < KCAR_MAX_ATTEMPTS; ++attempt) {
    uint32_t r = rdr_lock(cp->reader, &caller);
    if (r == 0) break;
    uint32_t h = RdrHandler(ctx, prov, cp, r);
    if (h != 0) return h;
  }
  if (attempt == KCAR_MAX_ATTEMPTS) {
    SUPPORT_TRACE(SUPPORT_TRACE_ERROR, "Too many restore retries, 0x%x", AZU_NTE_FAIL);
    return AZU_NTE_FAIL;
  }
  kcar_lock_rank_acquired(KCAR_RANK_READER, "reader lock");
  st->reader_state |= KCAR_RSTATE_LOCKED;
  cp->reader_captured = true;
  if ((st->reader_state & KCAR_RSTATE_APPLET) && st->current_applet < st->applet_count) {
    uint32_t r = crdr_select_applet(ctx, prov, cp, st->current_applet);
    if (r != 0) return r;
  }
  if ((st->reader_state & KCAR_RSTATE_FOLDER) && (cp->universal_flags & 0x01u)) {
    uint32_t r = car_my_folder_open_with_restore_auth(ctx, prov, cp);
    if (r != 0) return r;
  }
  return 0;
}

void car_release_reader(KCAR_CURRENT_PARAMS* cp) {
  KCAR_CTX_STATE* st = kstate(cp);
  if (st == nullptr || !(st->reader_state & KCAR_RSTATE_LOCKED)) return;
  if (cp->reader != nullptr) rdr_unlock(cp->reader);
  st->reader_state &= static_cast<uint8_t>(~KCAR_RSTATE_LOCKED);
  cp->reader_captured = false;
  kcar_lock_rank_released(KCAR_RANK_READER);
}

void car_release_container_mutex(KCAR_CURRENT_PARAMS* cp) {
  KCAR_CTX_STATE* st = kstate(cp);
  if (st == nullptr) return;
  car_release_reader(cp);
  if (st->mutex_held) {
    ubi_mutex_unlock(st->container_mutex);
    kcar_lock_rank_released(KCAR_RANK_CONTAINER_MUTEX);
    st->mutex_held = 0;
    st->mutex_wanted = 1;
  }
}

void kcar_release_context(KCAR_CURRENT_PARAMS* cp) {
  KCAR_CTX_STATE* st = kstate(cp);
  if (st == nullptr) return;
  car_release_container_mutex(cp);
  st->mutex_wanted = 0;
  kcar_op_unlock(cp);
}

uint32_t car_set_provider_callbacks(RZ_CALL_CTX_* ctx, PROV_CONTEXT* prov, KCAR_CURRENT_PARAMS* cp,
                                    const CARRIER_CALLBACKS* cb) {
  if (cp == nullptr || cb == nullptr || cb->Carrier_Encrypt == nullptr || cb->Carrier_Decrypt == nullptr ||
      cb->Carrier_ComputeMac == nullptr || cb->Carrier_GetCachedPassword == nullptr ||
      cb->Carrier_ShowMessage == nullptr || cb->Carrier_ComputeHash == nullptr)
    return AZU_ERROR_INVALID_PARAMETER;
  CARRIER_PROVIDER_INFO caller = kcar_caller(ctx, prov, cp);
  uint32_t r = 0;
  for (int attempt = 0; attempt < KCAR_MAX_ATTEMPTS; ++attempt) {
    if ((r = car_capture_reader(ctx, prov, cp)) != 0) return r;
    r = rdr_set_provider_callbacks(cp->reader, &caller, cb);
    if (r == 0 || r == AZU_ERROR_NOT_SUPPORTED) return r;
    uint32_t h = RdrHandler(ctx, prov, cp, r);
    if (h != 0) return h;
  }
  SUPPORT_TRACE(SUPPORT_TRACE_ERROR, "Too many restore retries, 0x%x", r);
  return AZU_NTE_FAIL;
}

uint32_t car_connect_carrier(RZ_CALL_CTX_* ctx, PROV_CONTEXT* prov, KCAR_CURRENT_PARAMS* cp, uint32_t* applets) {
  KCAR_CTX_STATE* st = kstate(cp);
  if (st == nullptr || applets == nullptr) return AZU_ERROR_INVALID_PARAMETER;
  uint32_t r = 0;
  for (int attempt = 0; attempt < KCAR_MAX_ATTEMPTS; ++attempt) {
    if ((r = car_capture_reader(ctx, prov, cp)) != 0) return r;
    uint32_t n = 0;
    r = rdr_connect_carrier(cp->reader, &n);
    if (r == 0) {
      CARRIER_CALLBACKS copy = *kcar_carrier_callbacks();
      uint32_t c = car_set_provider_callbacks(ctx, prov, cp, &copy);
      if (c != 0 && c != AZU_ERROR_NOT_SUPPORTED) {
        rdr_disconnect_carrier(cp->reader);
        return c;
      }
      st->reader_state |= KCAR_RSTATE_CONNECTED;
      if (st->applet_count == 0) st->applet_count = n;
      *applets = n;
      return 0;
    }
    if (r >= KCAR_STATUS_RECONNECT && r <= KCAR_STATUS_REOPEN_FILE) {
      SUPPORT_TRACE(SUPPORT_TRACE_ERROR, "Cannot connect to carrier, 0x%x", r);
      r = AZU_NTE_FAIL;
    }
    uint32_t h = RdrHandler(ctx, prov, cp, r);
    if (h != 0) {
      car_release_reader(cp);
      return h;
    }
  }
  SUPPORT_TRACE(SUPPORT_TRACE_ERROR, "Too many restore retries, 0x%x", r);
  return AZU_NTE_FAIL;
}

uint32_t car_disconnect_carrier(RZ_CALL_CTX_* ctx, KCAR_CURRENT_PARAMS* cp) {
  KCAR_CTX_STATE* st = kstate(cp);
  if (st == nullptr) return AZU_ERROR_INVALID_PARAMETER;
  if (st->reader_state & KCAR_RSTATE_CONNECTED) {
    car_capture_reader(ctx, static_cast<PROV_CONTEXT*>(ctx ? ctx->provider : nullptr), cp);
    rdr_disconnect_carrier(cp->reader);
    st->current_applet = 0;
    st->reader_state &= static_cast<uint8_t>(~(KCAR_RSTATE_CONNECTED | KCAR_RSTATE_APPLET | KCAR_RSTATE_FOLDER | KCAR_RSTATE_FILE));
  }
  return 0;
}

uint32_t car_local_machine(RZ_CALL_CTX_* ctx, PROV_CONTEXT* prov, KCAR_CURRENT_PARAMS* cp, uint32_t machine) {
  if (cp == nullptr) return AZU_ERROR_INVALID_PARAMETER;
  uint32_t r = 0;
  for (int attempt = 0; attempt < KCAR_MAX_ATTEMPTS; ++attempt) {
    r = rdr_local_machine(cp->reader, machine);
    if (r == 0) return 0;
    uint32_t h = RdrHandler(ctx, prov, cp, r);
    if (h != 0) return h;
  }
  SUPPORT_TRACE(SUPPORT_TRACE_ERROR, "Too many restore retries, 0x%x", r);
  return AZU_NTE_FAIL;
}

uint32_t crdr_select_applet(RZ_CALL_CTX_* ctx, PROV_CONTEXT* prov, KCAR_CURRENT_PARAMS* cp, uint32_t index) {
  KCAR_CTX_STATE* st = kstate(cp);
  if (st == nullptr) return AZU_ERROR_INVALID_PARAMETER;
  st->reader_state &= static_cast<uint8_t>(~KCAR_RSTATE_APPLET);
  if (!(st->reader_state & KCAR_RSTATE_CONNECTED)) {
    uint32_t before = st->applet_count;
    uint32_t n = 0;
    uint32_t r = car_connect_carrier(ctx, prov, cp, &n);
    if (r != 0) return r;
    if (before != 0 && n != before) return RdrHandler(ctx, prov, cp, AZU_SCARD_W_REMOVED_CARD);
  }
  uint32_t r = 0;
  int attempt = 0;
  for (; attempt < KCAR_MAX_ATTEMPTS; ++attempt) {
    if ((r = car_capture_reader(ctx, prov, cp)) != 0) return r;
    r = rdr_select_applet(cp->reader, index);
    if (r >= KCAR_STATUS_RESELECT_APPLET && r <= KCAR_STATUS_REOPEN_FILE) {
      SUPPORT_TRACE(SUPPORT_TRACE_ERROR, "Cannot select applet: %x", r);
      r = AZU_NTE_FAIL;
    }
    if (r != 0) {
      uint32_t h = RdrHandler(ctx, prov, cp, r);
      if (h != 0) return h;
      continue;
    }
    int unique_flag = 0;
    if (st->names != nullptr && st->names->unique != nullptr && index == st->current_applet &&
        rdr_get_support_flag(cp->reader, 1, &unique_flag) == 0 && unique_flag) {
      char buf[257] = {};
      size_t len = 256;
      uint32_t u = rdr_unique_get(cp->reader, &len, buf);
      if (is_restore_code(u)) continue;
      if (u == 0 && len < sizeof(buf)) buf[len] = 0;
      if (u == AZU_ERROR_MORE_DATA || (u == 0 && std::strcmp(buf, st->names->unique) != 0))
        return RdrHandler(ctx, prov, cp, AZU_SCARD_W_REMOVED_CARD);
      if (u != 0) return u;
    }
    break;
  }
  if (attempt == KCAR_MAX_ATTEMPTS) {
    SUPPORT_TRACE(SUPPORT_TRACE_ERROR, "Too many restore retries, 0x%x", r);
    return AZU_NTE_FAIL;
  }
  if (index != st->current_applet && st->names != nullptr) {
    if (!RZC_RWLOCK_WRLOCK_impl(ctx, &st->lock)) {
      SUPPORT_TRACE(SUPPORT_TRACE_ERROR, "Cannot acquire lock");
      return AZU_NTE_FAIL;
    }
    rFreeMemory(ctx, st->names->folder);
    rFreeMemory(ctx, st->names->name);
    st->names->folder = st->names->name = nullptr;
    cp->folder_name = cp->container_name = nullptr;
    RZC_RWLOCK_UNLOCK(ctx, &st->lock);
  }
  st->current_applet = index;
  st->reader_state |= KCAR_RSTATE_APPLET;
  return 0;
}

// The container format's view of the carrier. Bit 2 of the universal flags (the carrier makes its
// own folders) is not its "keys on the card": capability bit 3 is. Such a carrier has no header
// file either when its options say that the container information is read back from it (0x0100).
void set_carrier_flags(KCAR_CURRENT_PARAMS* cp) {
  const uint32_t u = cp->universal_flags;
  const bool on_card = (u & 0x08u) != 0;
  cp->carrier_flags = (u & (KCAR_CARRIER_FOLDERS | KCAR_CARRIER_FOLDER_IS_NAME)) | (on_card ? KCAR_CARRIER_KEYS_ON_CARD : 0u) |
                      (on_card && (kstate(cp)->fkc_options & 0x0100u) ? KCAR_CARRIER_FKC : 0u);
}

uint32_t car_get_flags(RZ_CALL_CTX_* ctx, PROV_CONTEXT* prov, KCAR_CURRENT_PARAMS* cp, uint32_t* flags) {
  if (cp == nullptr || flags == nullptr) return AZU_ERROR_INVALID_PARAMETER;
  uint32_t r = 0;
  for (int attempt = 0; attempt < KCAR_MAX_ATTEMPTS; ++attempt) {
    r = rdr_get_universal_flags(cp->reader, flags);
    if (r == 0) {
      cp->universal_flags = *flags;
      set_carrier_flags(cp);
      return 0;
    }
    uint32_t h = RdrHandler(ctx, prov, cp, r);
    if (h != 0) return h;
  }
  SUPPORT_TRACE(SUPPORT_TRACE_ERROR, "Too many restore retries, 0x%x", r);
  return AZU_NTE_FAIL;
}

uint32_t car_get_fkc_flags(RZ_CALL_CTX_* ctx, PROV_CONTEXT* prov, KCAR_CURRENT_PARAMS* cp, uint32_t* flags) {
  if (cp == nullptr || flags == nullptr) return AZU_ERROR_INVALID_PARAMETER;
  uint32_t r = 0;
  for (int attempt = 0; attempt < KCAR_MAX_ATTEMPTS; ++attempt) {
    r = rdr_get_fkc_flags(cp->reader, flags);
    if (r == 0) {
      kstate(cp)->fkc_options = *flags;
      set_carrier_flags(cp);
      return 0;
    }
    uint32_t h = RdrHandler(ctx, prov, cp, r);
    if (h != 0) return h;
  }
  SUPPORT_TRACE(SUPPORT_TRACE_ERROR, "Too many restore retries, 0x%x", r);
  return AZU_NTE_FAIL;
}

uint32_t car_get_all_password_flags(RZ_CALL_CTX_* ctx, PROV_CONTEXT* prov, KCAR_CURRENT_PARAMS* cp, uint32_t* flags) {
  KCAR_CTX_STATE* st = kstate(cp);
  if (st == nullptr || flags == nullptr) return AZU_ERROR_INVALID_PARAMETER;
  if (!(st->reader_state & KCAR_RSTATE_APPLET)) {
    uint32_t r = crdr_select_applet(ctx, prov, cp, st->current_applet);
    if (r != 0) return r;
  }
  uint32_t r = 0;
  for (int attempt = 0; attempt < KCAR_MAX_ATTEMPTS; ++attempt) {
    if ((r = car_capture_reader(ctx, prov, cp)) != 0) return r;
    r = rdr_all_password_flags(cp->reader, flags);
    if (r == 0 || r == AZU_ERROR_NOT_SUPPORTED) return r;
    uint32_t h = RdrHandler(ctx, prov, cp, r);
    if (h != 0) return h;
  }
  SUPPORT_TRACE(SUPPORT_TRACE_ERROR, "Too many restore retries, 0x%x", r);
  return AZU_NTE_FAIL;
}

uint32_t car_select_applet(RZ_CALL_CTX_* ctx, PROV_CONTEXT* prov, KCAR_CURRENT_PARAMS* cp, uint32_t index, int refresh) {
  uint32_t r = crdr_select_applet(ctx, prov, cp, index);
  if (r != 0 || !refresh) return r;
  KCAR_CTX_STATE* st = kstate(cp);
  DeleteAuthParams(cp);
  uint32_t flags = 0;
  if ((r = car_get_flags(ctx, prov, cp, &flags)) != 0) return r;
  if ((flags & 0x7u) == 6u) {
    SUPPORT_TRACE(SUPPORT_TRACE_ERROR, "Carrier returned bad flags: %x", flags);
    return AZU_NTE_FAIL;
  }
  if ((r = FillConstantAuthParams(ctx, prov, cp)) != 0) return r;
  bool p30 = st->auth_roles & 0x01, p20 = st->auth_roles & 0x02, p10 = st->auth_roles & 0x04;
  uint32_t k30 = st->auth_kinds[2], k20 = st->auth_kinds[1], k10 = st->auth_kinds[0];
  if (!p30 && !p20 && !p10) return AZU_SCARD_W_UNSUPPORTED_CARD;
  if (p30 && k30 == 3 && ((p20 && k20 != 3) || (p10 && k10 != 3))) return AZU_SCARD_W_UNSUPPORTED_CARD;
  if (p20 && k20 == 3 && p10 && k10 != 3) return AZU_SCARD_W_UNSUPPORTED_CARD;
  bool sespake = (p30 && k30 == 3) || (p20 && k20 == 3) || (p10 && k10 == 3);
  if (sespake || (flags & 0x08u)) {
    uint32_t fkc = 0;
    if ((r = car_get_fkc_flags(ctx, prov, cp, &fkc)) != 0) return r;
    if ((fkc & 0x1u) && (r = rdr_get_sm_params(cp->reader, &st->sm_mode, &st->sm_cipher, &st->sm_cipher_mode,
                                                &st->sm_mac_cipher, &st->sm_fifth)) != 0)
      return r;
  } else {
    st->fkc_options = 0;
    set_carrier_flags(cp);
  }
  return 0;
}

uint32_t car_deselect_applet(RZ_CALL_CTX_* ctx, KCAR_CURRENT_PARAMS* cp) {
  KCAR_CTX_STATE* st = kstate(cp);
  if (st == nullptr) return AZU_ERROR_INVALID_PARAMETER;
  uint32_t r = 0;
  if (st->fkc_options & 0x1u) {
    if ((cp->sm_session_id & 0xF0u) == 0x30u) delete_sm_context_from_cache(ctx, cp);
    r = rdr_set_sm_state(cp->reader, 0, 0);
  }
  if (st->reader_state & KCAR_RSTATE_FOLDER) {
    // A virtual split container's folder is only a mark.
    r = kcar_keeps_virtual_split(cp) ? 0 : rdr_folder_close(cp->reader);
    if (r == 0) st->reader_state &= static_cast<uint8_t>(~(KCAR_RSTATE_FOLDER | KCAR_RSTATE_FILE));
  }
  st->reader_state &= static_cast<uint8_t>(~KCAR_RSTATE_APPLET);
  return r;
}

uint32_t car_set_sm_state(KCAR_CURRENT_PARAMS* cp, uint32_t state, uint32_t mode) {
  if (cp == nullptr) return 0;
  return rdr_set_sm_state(cp->reader, state, mode);
}

uint32_t car_logout(RZ_CALL_CTX_* ctx, PROV_CONTEXT* prov, KCAR_CURRENT_PARAMS* cp) {
  KCAR_CTX_STATE* st = kstate(cp);
  if (st == nullptr) return AZU_ERROR_INVALID_PARAMETER;
  if (!(st->reader_state & KCAR_RSTATE_APPLET)) {
    uint32_t r = crdr_select_applet(ctx, prov, cp, st->current_applet);
    if (r != 0) return r;
  }
  uint32_t r = 0;
  for (int attempt = 0; attempt < KCAR_MAX_ATTEMPTS; ++attempt) {
    if ((r = car_capture_reader(ctx, prov, cp)) != 0) return r;
    r = rdr_logout(cp->reader);
    if (r == 0) return 0;
    uint32_t h = RdrHandler(ctx, prov, cp, r);
    if (h != 0) return h;
  }
  return r;
}

uint32_t car_format_carrier(RZ_CALL_CTX_* ctx, PROV_CONTEXT* prov, KCAR_CURRENT_PARAMS* cp) {
  if (cp == nullptr) return AZU_ERROR_INVALID_PARAMETER;
  uint32_t r = car_capture_reader(ctx, prov, cp);
  uint32_t n = 0;
  if (r == 0) r = rdr_format_carrier(cp->reader, &n);
  if (r != 0) {
    // The caller's next connect sees the carrier's real state.
    SUPPORT_TRACE(SUPPORT_TRACE_WARNING, "Cannot format the carrier: 0x%x", r);
    car_release_reader(cp);
  }
  return 0;
}

uint32_t perform_post_action(RZ_CALL_CTX_* ctx, PROV_CONTEXT* prov, KCAR_CURRENT_PARAMS* cp) {
  KCAR_CTX_STATE* st = kstate(cp);
  if (st == nullptr) return AZU_ERROR_INVALID_PARAMETER;
  KCAR_POST_ACTION& p = st->post;
  uint32_t code = p.code;
  uint32_t r = 0;
  // The recorded operation runs once; the code is parked so that it does not record itself again.
  p.code = 0;
  switch (code) {
    case 1: r = car_folder_open(ctx, prov, cp, p.folder, 1); break;
    case 2: r = car_folder_clear(ctx, prov, cp); break;
    case 4: r = rdr_restore_default_login(cp->reader); break;
    case 5: r = rdr_clear_tries(cp->reader, p.role2 ? p.role2 : p.role); break;  // role2: whose tries
    default: return 0;
  }
  p.code = code;
  p.done = (r == 0) ? 1 : 0;
  return r;
}

// The cascade of the restore codes from the level the code names.
static uint32_t cascade(RZ_CALL_CTX_* ctx, PROV_CONTEXT* prov, KCAR_CURRENT_PARAMS* cp, uint32_t code, uint8_t f0) {
  KCAR_CTX_STATE* st = kstate(cp);
  constexpr uint8_t kBelowConnect = KCAR_RSTATE_CONNECTED | KCAR_RSTATE_APPLET | KCAR_RSTATE_FOLDER | KCAR_RSTATE_FILE;
  uint32_t r = 0;
  switch (code) {
    case KCAR_STATUS_RECONNECT: {
      st->reader_state &= static_cast<uint8_t>(~kBelowConnect);
      uint32_t n = 0;
      uint32_t remembered = st->applet_count;
      r = car_connect_carrier(ctx, prov, cp, &n);
      if (r == KCAR_STATUS_RECONNECT) {
        SUPPORT_TRACE(SUPPORT_TRACE_ERROR, "Cannot connect to carrier: %x", r);
        return AZU_NTE_FAIL;
      }
      if (r != 0) return r;
      if (remembered != 0 && n != remembered) {
        DeleteAllMyPasswords(ctx, cp);
        return AZU_SCARD_W_REMOVED_CARD;
      }
      if ((r = car_local_machine(ctx, prov, cp, machine_flag(prov, cp))) != 0) return r;
      if (!(f0 & KCAR_RSTATE_APPLET)) return 0;
    }
      [[fallthrough]];
    case KCAR_STATUS_RESELECT_APPLET:
      st->reader_state &= static_cast<uint8_t>(~(KCAR_RSTATE_APPLET | KCAR_RSTATE_FOLDER | KCAR_RSTATE_FILE));
      r = crdr_select_applet(ctx, prov, cp, st->current_applet);
      if (r == KCAR_STATUS_RESELECT_APPLET) {
        SUPPORT_TRACE(SUPPORT_TRACE_ERROR, "Cannot select applet: %x", r);
        return AZU_NTE_FAIL;
      }
      if (r != 0) return r;
      if (!(f0 & KCAR_RSTATE_FOLDER)) return 0;
      [[fallthrough]];
    case KCAR_STATUS_REOPEN_FOLDER:
      st->reader_state &= static_cast<uint8_t>(~(KCAR_RSTATE_FOLDER | KCAR_RSTATE_FILE));
      r = car_my_folder_open_with_restore_auth(ctx, prov, cp);
      if (r != 0 || !(f0 & KCAR_RSTATE_FILE)) return r;
      [[fallthrough]];
    case KCAR_STATUS_REOPEN_FILE:
      st->reader_state &= static_cast<uint8_t>(~KCAR_RSTATE_FILE);
      {
        char mode[4];
        std::memcpy(mode, st->file_mode, sizeof(mode));
        return car_file_open(ctx, prov, cp, mode, st->file_number);
      }
    default:
      return code;
  }
}

static uint32_t rdr_handler(RZ_CALL_CTX_* ctx, PROV_CONTEXT* prov, KCAR_CURRENT_PARAMS* cp, uint32_t status);

uint32_t RdrHandler(RZ_CALL_CTX_* ctx, PROV_CONTEXT* prov, KCAR_CURRENT_PARAMS* cp, uint32_t status) {
  KCAR_CTX_STATE* st = kstate(cp);
  if (st == nullptr) return status;
  // A restore action's own carrier calls may meet restore codes again. A rebuild inside a rebuild
  // is refused, and nesting stays shallow, so that a carrier repeating a code cannot recurse.
  bool cascade_code = status >= KCAR_STATUS_RECONNECT && status <= KCAR_STATUS_REOPEN_FILE;
  if ((st->restore_depth > 0 && cascade_code) || st->restore_depth >= 4) {
    SUPPORT_TRACE(SUPPORT_TRACE_ERROR, "Too many restore retries, 0x%x", status);
    SUPPORT_TRACE(SUPPORT_TRACE_ERROR, "Cannot handle reader error: 0x%x", AZU_NTE_FAIL);
    return AZU_NTE_FAIL;
  }
  ++st->restore_depth;
  uint32_t r = rdr_handler(ctx, prov, cp, status);
  --st->restore_depth;
  return r;
}

static uint32_t rdr_handler(RZ_CALL_CTX_* ctx, PROV_CONTEXT* prov, KCAR_CURRENT_PARAMS* cp, uint32_t status) {
  KCAR_CTX_STATE* st = kstate(cp);
  const uint8_t f0 = st->reader_state;
  const uint32_t s0 = status;
  uint32_t s = status;
  for (int steps = 0;;) {
    if (s == 0) return 0;
    if (s == AZU_ERROR_INVALID_PARAMETER || s == AZU_NTE_BAD_DATA || s == AZU_NTE_NO_MEMORY || s == AZU_NTE_FAIL) {
      SUPPORT_TRACE(SUPPORT_TRACE_ERROR, "Cannot handle reader error: 0x%x", s);
      return s;
    }
    if (is_pcsc_gone(s)) {
      DeleteAllMyPasswords(ctx, cp);
      return s;
    }
    uint32_t next;
    if (is_auth_code(s)) {
      if (s != 0x252D1230u) st->reader_state &= static_cast<uint8_t>(~KCAR_RSTATE_FOLDER);
      uint32_t role = s == 0x252D1230u ? 0x30u : (s & 0xF0u);
      next = PerformAuth(ctx, prov, cp, role);
    } else if (s >= KCAR_STATUS_RECONNECT && s <= KCAR_STATUS_REOPEN_FILE) {
      next = cascade(ctx, prov, cp, s, f0);
    } else if (s == KCAR_STATUS_END_SM_LOGOUT) {
      drop_sm(ctx, prov, cp);
      next = rdr_logout(cp->reader);
    } else if (s == KCAR_STATUS_CHANGE_PW_1) {
      next = change_every_password_wnd(ctx, prov, cp);
    } else if (s == KCAR_STATUS_CHANGE_PW_2 || s == KCAR_STATUS_CHANGE_PW_3) {
      next = change_password_wnd(ctx, prov, cp, 0, s == KCAR_STATUS_CHANGE_PW_2 ? 0x10u : 0x20u);
    } else if (s == KCAR_STATUS_SET_HW_PASSWORD) {
      next = SetNewHardwareContainerPassword(ctx, prov, cp);
    } else {
      return s;
    }
    if (next == s0 || ++steps >= KCAR_MAX_ATTEMPTS) {
      SUPPORT_TRACE(SUPPORT_TRACE_ERROR, "Too many restore retries, 0x%x", next);
      s = AZU_NTE_FAIL;
    } else {
      s = next;
    }
  }
}

// Records a post action for an authentication-required answer and runs the handler; *done is set
// when the recorded operation was performed during authentication.
static uint32_t with_post_action(RZ_CALL_CTX_* ctx, PROV_CONTEXT* prov, KCAR_CURRENT_PARAMS* cp, uint32_t status,
                                 uint32_t code, const char* folder, uint32_t role, bool* done) {
  KCAR_CTX_STATE* st = kstate(cp);
  *done = false;
  if (status == 0x252D1210u || status == 0x252D1220u) {
    if (st->post.code != 0) return AZU_NTE_FAIL;
    // The folder may be the recorded one itself: copy it before the old record is freed.
    char* copy = folder ? kcar_strdup(ctx, folder) : nullptr;
    rFreeMemory(ctx, st->post.folder);
    st->post = KCAR_POST_ACTION{code, 0, copy, role, 0};
    uint32_t h = RdrHandler(ctx, prov, cp, status);
    bool own_done = st->post.code == code && st->post.done;
    rFreeMemory(ctx, st->post.folder);
    st->post = KCAR_POST_ACTION{};
    if (h != 0) return h;
    *done = own_done;
    return 0;
  }
  return RdrHandler(ctx, prov, cp, status);
}

uint32_t car_folder_open(RZ_CALL_CTX_* ctx, PROV_CONTEXT* prov, KCAR_CURRENT_PARAMS* cp, const char* folder, int create) {
  KCAR_CTX_STATE* st = kstate(cp);
  if (st == nullptr) return AZU_ERROR_INVALID_PARAMETER;
  if (!(st->reader_state & KCAR_RSTATE_APPLET)) {
    uint32_t r = crdr_select_applet(ctx, prov, cp, st->current_applet);
    if (r != 0) return r;
  }
  st->reader_state &= static_cast<uint8_t>(~(KCAR_RSTATE_FOLDER | KCAR_RSTATE_FILE));
  const bool by_name = (cp->universal_flags & 0x02u) != 0;
  // The folder may be one of the context's own names, which a restore inside the loop replaces.
  const std::string folder_copy = folder ? folder : "";
  if (folder != nullptr) folder = folder_copy.c_str();
  uint32_t r = 0;
  for (int attempt = 0; attempt < KCAR_MAX_ATTEMPTS; ++attempt) {
    if ((r = car_capture_reader(ctx, prov, cp)) != 0) return r;
    r = rdr_folder_open(cp->reader, create, folder);
    if (r == 0) {
      if (folder == nullptr) return 0;  // the root
      const char* known = by_name ? st->names->name : st->names->folder;
      if (known == nullptr || std::strcmp(known, folder) != 0) {
        // The names outlive the call: never in a call's arena.
        char* copy = kcar_strdup(nullptr, folder);
        if (copy == nullptr) return AZU_NTE_NO_MEMORY;
        if (!RZC_RWLOCK_WRLOCK_impl(ctx, &st->lock)) {
          rFreeMemory(ctx, copy);
          SUPPORT_TRACE(SUPPORT_TRACE_ERROR, "Cannot acquire lock: %x", AZU_NTE_FAIL);
          return AZU_NTE_FAIL;
        }
        if (by_name) {
          rFreeMemory(ctx, st->names->name);
          rFreeMemory(ctx, st->names->folder);
          st->names->name = copy;
          st->names->folder = nullptr;
        } else {
          rFreeMemory(ctx, st->names->folder);
          st->names->folder = copy;
        }
        cp->container_name = st->names->name;
        cp->folder_name = st->names->folder;
        RZC_RWLOCK_UNLOCK(ctx, &st->lock);
      }
      st->reader_state |= KCAR_RSTATE_FOLDER;
      return 0;
    }
    if (r == AZU_ERROR_FILE_NOT_FOUND) return r;
    bool done = false;
    uint32_t h = create ? with_post_action(ctx, prov, cp, r, 1, folder, 0, &done) : RdrHandler(ctx, prov, cp, r);
    if (h != 0) return h;
    if (done) {
      if (folder != nullptr) st->reader_state |= KCAR_RSTATE_FOLDER;
      return 0;
    }
  }
  SUPPORT_TRACE(SUPPORT_TRACE_ERROR, "Too many restore retries, 0x%x", r);
  return AZU_NTE_FAIL;
}

uint32_t car_folder_close(RZ_CALL_CTX_* ctx, KCAR_CURRENT_PARAMS* cp) {
  (void)ctx;
  KCAR_CTX_STATE* st = kstate(cp);
  if (st == nullptr) return AZU_ERROR_INVALID_PARAMETER;
  if (!(st->reader_state & KCAR_RSTATE_FOLDER)) return 0;
  uint32_t r = kcar_keeps_virtual_split(cp) ? 0 : rdr_folder_close(cp->reader);
  if (r == 0) st->reader_state &= static_cast<uint8_t>(~(KCAR_RSTATE_FOLDER | KCAR_RSTATE_FILE));
  return r;
}

uint32_t car_folder_clear(RZ_CALL_CTX_* ctx, PROV_CONTEXT* prov, KCAR_CURRENT_PARAMS* cp) {
  KCAR_CTX_STATE* st = kstate(cp);
  if (st == nullptr) return AZU_ERROR_INVALID_PARAMETER;
  // Clearing a virtual split container's folder forgets it in the virtual store.
  if (kcar_keeps_virtual_split(cp)) {
    const uint32_t r = vnk_remove(ctx, cp);
    st->reader_state &= static_cast<uint8_t>(~(KCAR_RSTATE_FOLDER | KCAR_RSTATE_FILE));
    return r == AZU_ERROR_FILE_NOT_FOUND ? 0 : r;
  }
  kcar_note_carrier_write(cp);
  uint32_t r = 0;
  for (int attempt = 0; attempt < KCAR_MAX_ATTEMPTS; ++attempt) {
    if ((r = car_capture_reader(ctx, prov, cp)) != 0) return r;
    r = rdr_folder_clear(cp->reader);
    if (r == 0) {
      st->reader_state &= static_cast<uint8_t>(~(KCAR_RSTATE_FOLDER | KCAR_RSTATE_FILE));
      return 0;
    }
    bool done = false;
    uint32_t h = with_post_action(ctx, prov, cp, r, 2, nullptr, 0, &done);
    if (h != 0) return h;
    if (done) return 0;
  }
  SUPPORT_TRACE(SUPPORT_TRACE_ERROR, "Too many restore retries, 0x%x", r);
  return AZU_NTE_FAIL;
}

uint32_t car_my_folder_open(RZ_CALL_CTX_* ctx, PROV_CONTEXT* prov, KCAR_CURRENT_PARAMS* cp) {
  KCAR_CTX_STATE* st = kstate(cp);
  if (st == nullptr) return AZU_ERROR_INVALID_PARAMETER;
  if (st->names->name_flags & KCAR_NAME_NO_CONTAINER) return AZU_SCARD_E_NO_CONTAINER;
  const char* f = (cp->universal_flags & 0x02u) ? st->names->name : st->names->folder;
  if (f == nullptr) return 0;
  // The name may be replaced while the folder opens; the open works on its own copy.
  uint32_t r = car_folder_open(ctx, prov, cp, f, 0);
  if (r == 0) st->container_state |= KCAR_CSTATE_EXISTS;
  if (r == AZU_ERROR_FILE_NOT_FOUND) st->container_state &= static_cast<uint16_t>(~KCAR_CSTATE_EXISTS);
  return r;
}

uint32_t car_file_open(RZ_CALL_CTX_* ctx, PROV_CONTEXT* prov, KCAR_CURRENT_PARAMS* cp, const char* mode, uint32_t number) {
  KCAR_CTX_STATE* st = kstate(cp);
  if (st == nullptr || mode == nullptr || std::strlen(mode) > 3) return AZU_ERROR_INVALID_PARAMETER;
  uint32_t r = car_capture_reader(ctx, prov, cp);
  if (r != 0) return r;
  if (st->reader_state & KCAR_RSTATE_FILE) return 0;
  if (cp->universal_flags & 0x01u) {
    if (number == 7) {
      // The default-container file lives at the carrier's root.
      if ((r = car_folder_close(ctx, cp)) != 0) return r;
      if ((r = car_folder_open(ctx, prov, cp, nullptr, 0)) != 0) return r;
    } else if (!(st->reader_state & KCAR_RSTATE_FOLDER)) {
      if ((r = car_my_folder_open(ctx, prov, cp)) != 0) return r;
    }
  }
  for (int attempt = 0; attempt < KCAR_MAX_ATTEMPTS; ++attempt) {
    if ((r = car_capture_reader(ctx, prov, cp)) != 0) return r;
    r = rdr_file_open(cp->reader, mode, number);
    if (r == 0) {
      std::memset(st->file_mode, 0, sizeof(st->file_mode));
      std::strncpy(st->file_mode, mode, 3);
      st->file_number = number;
      st->reader_state |= KCAR_RSTATE_FILE;
      return 0;
    }
    if (r == AZU_ERROR_FILE_NOT_FOUND) return r;
    uint32_t h = RdrHandler(ctx, prov, cp, r);
    if (h != 0) return h;
  }
  SUPPORT_TRACE(SUPPORT_TRACE_ERROR, "Too many restore retries, 0x%x", r);
  return AZU_NTE_FAIL;
}

uint32_t car_file_close(RZ_CALL_CTX_* ctx, KCAR_CURRENT_PARAMS* cp) {
  (void)ctx;
  KCAR_CTX_STATE* st = kstate(cp);
  if (st == nullptr) return AZU_ERROR_INVALID_PARAMETER;
  if (!(st->reader_state & KCAR_RSTATE_FILE)) return 0;
  uint32_t r = rdr_file_close(cp->reader);
  st->reader_state &= static_cast<uint8_t>(~KCAR_RSTATE_FILE);
  return r;
}
