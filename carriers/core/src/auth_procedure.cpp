// The authentication procedure: everything that needs no user first (saved passwords, self login,
// protecting containers, the carrier's and the configuration's default passwords), then the PIN
// window; checking one password, the software tries counter, unblocking and saving.
#include <cstring>
#include <string>

#include "azu/crypto/hash.h"
#include "azu/status.h"
#include "azu/support/secure.h"
#include "azu/support/trace.h"
#include "carriers/rdr.h"
#include "kcar/auth.h"
#include "kcar/split.h"
#include "kcar/sespake.h"
#include "kcar/carrier.h"
#include "kcar/container_load.h"
#include "kcar/lifecycle.h"
#include "kcont/load.h"
#include "kcont/password.h"

namespace {

uint32_t configured_tries(RZ_CALL_CTX_* ctx) {
  KCAR_CONTEXT* mgr = kcar_manager_of(ctx);
  return mgr != nullptr ? mgr->password_tries : 5;
}

bool same_position(uint32_t a, uint32_t b) { return (a & 0xF0u) == (b & 0xF0u); }

bool awaiting_password(KCAR_CURRENT_PARAMS* cp) {
  return (kstate(cp)->container_state & KCAR_CSTATE_AWAITING_PASSWORD) != 0;
}

// The container's check of a software password; sets the text form that matched.
uint32_t check_container_password(KCAR_CURRENT_PARAMS* cp, KCAR_PASSWORD_ENTRY& e) {
  const bool gost = !kcont::is_foreign_alg(cp->keys[0].alg) || (cp->container_flags & KCAR_CONTAINER_GOST_FORCED);
  KCAR_SAVED_PASSWORD pw{e.text, 0};
  uint32_t r = kcont::check_passwd_universal_mac(gost, cp->protection,
                                                 kcont::ByteView(cp->password_salt, cp->password_salt_len), pw,
                                                 kcont::ByteView(cp->password_mac, cp->password_mac_len));
  if (r == 0) e.form = static_cast<uint8_t>(pw.text_form);
  return r == 0 ? 0 : KCAR_WRONG_PIN;
}

// The saved password of an own-password container still opens it (its check value may have been
// replaced elsewhere).
bool saved_password_still_valid(KCAR_CURRENT_PARAMS* cp, KCAR_PASSWORD_ENTRY& e) {
  if (!(cp->container_flags & KCAR_CONTAINER_PASSWORD)) return e.text[0] == 0;
  if (cp->password_mac_len == 0) return true;  // nothing to check it against yet
  return check_container_password(cp, e) == 0;
}

void format_warning(PROV_CONTEXT* prov, KCAR_CURRENT_PARAMS* cp, uint32_t code, uint32_t result) {
  KCAR_CTX_STATE* st = kstate(cp);
  if (st->format_warned || (result != KCAR_WRONG_PIN && result != KCAR_PIN_BLOCKED)) return;
  if (!(st->auth_flags & KCAR_AUTH_FORMAT_WARNING) || !same_position(code, auth_unblocking_code(cp))) return;
  (void)prov;
  // The warning window comes with the carrier messages; until then the warning is traced.
  SUPPORT_TRACE(SUPPORT_TRACE_WARNING,
                "Wrong administrator PINs may make the carrier format itself: the carrier counts every wrong one");
  st->format_warned = 1;
}

// Opens a protecting container by its name and loads it (protection kind 2).
uint32_t open_protecting_container(RZ_CALL_CTX_* ctx, PROV_CONTEXT* prov, KCAR_CURRENT_PARAMS* cp) {
  if (cp->encryption_carrier != nullptr) return 0;
  if (cp->encryption_container_name.empty()) return KCAR_WRONG_PIN;
  CONTAINER_HANDLE h{};
  h.acquire_flags = kstate(cp)->open_flags & (PROV_FLAG_MACHINE_KEYSET | PROV_FLAG_SILENT);
  h.prov = prov;
  if (prov != nullptr) h.random = prov->random;
  KCAR_CURRENT_PARAMS* other = nullptr;
  if (!kcar_open(ctx, &h, cp->encryption_container_name.c_str(), h.acquire_flags, &other)) return KCAR_WRONG_PIN;
  if (!kcar_load_container(ctx, prov, other)) {
    kcar_close(ctx, &h, other);
    return KCAR_WRONG_PIN;
  }
  cp->encryption_carrier = other;
  return 0;
}

}  // namespace

uint32_t car_my_folder_open_with_restore_auth(RZ_CALL_CTX_* ctx, PROV_CONTEXT* prov, KCAR_CURRENT_PARAMS* cp) {
  KCAR_CTX_STATE* st = kstate(cp);
  if (st == nullptr) return AZU_ERROR_INVALID_PARAMETER;
  if ((st->auth_flags & (KCAR_AUTH_FOLDER_REAUTH | KCAR_AUTH_POS3)) != (KCAR_AUTH_FOLDER_REAUTH | KCAR_AUTH_POS3))
    return car_my_folder_open(ctx, prov, cp);
  uint32_t r = AutoAuth(ctx, prov, cp, 0x30u);
  return r == 0x30u ? 0 : r;
}

uint32_t GetDefaultPasswordFromMedia(RZ_CALL_CTX_* ctx, PROV_CONTEXT* prov, KCAR_CURRENT_PARAMS* cp, uint32_t role) {
  int is_default = 0;
  uint32_t r = car_is_default_password(ctx, prov, cp, role, &is_default);
  if (r != 0) return r;
  if (!is_default) return AZU_ERROR_NOT_SUPPORTED;
  char pin[161] = {};
  r = car_get_default_password(ctx, prov, cp, role, pin, 160);
  KCAR_PASSWORD_ENTRY* e = nullptr;
  if (r == 0) r = CreateNewPassword(ctx, cp, auth_descriptor(cp, role)->code, pin, &e);
  support_secure_wipe(pin, sizeof(pin));
  if (r != 0) return r;
  r = ShowPassword(ctx, prov, cp, e, 2);
  DeletePasswordEntry(ctx, e);
  return r;
}

uint32_t ShowPassword(RZ_CALL_CTX_* ctx, PROV_CONTEXT* prov, KCAR_CURRENT_PARAMS* cp, const KCAR_PASSWORD_ENTRY* entry,
                      uint32_t mode) {
  KCAR_CTX_STATE* st = kstate(cp);
  if (st == nullptr || entry == nullptr) return AZU_ERROR_INVALID_PARAMETER;
  KCAR_AUTH_DESCRIPTOR* d = auth_descriptor(cp, entry->code);
  if (d == nullptr) return AZU_NTE_FAIL;
  const uint32_t code = entry->code;
  KCAR_PASSWORD_ENTRY e;
  std::memcpy(&e, entry, sizeof(e));
  uint32_t r = 0;
  bool decided = false;
  if (mode & 1u) {
    KCAR_PASSWORD_ENTRY* saved = nullptr;
    r = GetMyPasswordEntry(ctx, prov, cp, code, &saved);
    if (r != 0 && r != AZU_ERROR_FILE_NOT_FOUND) {
      support_secure_wipe(&e, sizeof(e));
      return r;
    }
    r = 0;
    if (saved != nullptr) {
      r = azu::crypto::equal_ct(azu::crypto::ByteView(reinterpret_cast<const uint8_t*>(saved->text), 160),
                                azu::crypto::ByteView(reinterpret_cast<const uint8_t*>(e.text), 160))
              ? 0
              : KCAR_WRONG_PIN;
      if (r == 0) e.form = saved->form;
      DeletePasswordEntry(ctx, saved);
      decided = true;
    }
  }
  const uint32_t kind = code & 0xFu;
  if (!decided) {
    if (kind == 3) {
      r = car_authentication_sespake(ctx, prov, cp, &e);
      if (r == 0) r = change_sespake_password_if_necessary(ctx, prov, cp, code);
    } else if (kind == 2) {
      if (d->max_length < 1 || d->max_length > 160) {
        r = KCAR_BAD_PIN_LENGTH;
      } else {
        uint32_t tries = 0x8000u;
        r = car_simple_login(ctx, prov, cp, code, e.text, &tries);
        if (r == KCAR_WRONG_PIN || r == KCAR_PIN_BLOCKED) {
          if (r == KCAR_PIN_BLOCKED || tries == 0) {
            r = KCAR_PIN_BLOCKED;
            tries = 0;
          }
          d->tries_left = tries;
        }
      }
    } else if (kind == 0) {
      if (kcar_position_of(code) != 3) {
        r = AZU_NTE_FAIL;
      } else if (is_software_password_container(cp)) {
        if (static_cast<int32_t>(st->password_tries) < 1) {
          r = KCAR_PIN_BLOCKED;
        } else {
          --st->password_tries;  // the try is used before the check
          if (cp->container_flags & KCAR_CONTAINER_PASSWORD) r = e.text[0] == 0 ? KCAR_WRONG_PIN : check_container_password(cp, e);
          else r = e.text[0] != 0 ? KCAR_WRONG_PIN : 0;
          if (r == 0) st->password_tries = configured_tries(ctx);
        }
        cp->password_tries = st->password_tries;
      }
    }
  }
  if (r == 0 && (mode & 2u)) {
    const uint32_t policy = (mode & 8u) ? 3u : password_policy_of(cp, code);
    if ((r = SetMyPasswordEx(ctx, prov, cp, &e, policy)) != 0) SUPPORT_TRACE(SUPPORT_TRACE_ERROR, "err: %x", r);
    else if (kcar_position_of(code) == 3 && is_software_password_container(cp)) st->check_value_known = 1;
  }
  if (r == 0 && (mode & 4u) && !same_position(code, auth_unblocking_code(cp)) && !st->no_stored_defaults) {
    uint32_t s = car_passwd_default_set(ctx, prov, cp, code, e.text);
    if (s != 0 && s != AZU_NTE_PERM) r = s;
  }
  format_warning(prov, cp, code, r);
  support_secure_wipe(&e, sizeof(e));
  return r;
}

uint32_t unblock_position(RZ_CALL_CTX_* ctx, PROV_CONTEXT* prov, KCAR_CURRENT_PARAMS* cp, uint32_t code) {
  KCAR_CTX_STATE* st = kstate(cp);
  const uint32_t u = auth_unblocking_code(cp);
  if (u == 0 || same_position(u, code)) return KCAR_PIN_BLOCKED;
  const uint32_t guard = st->reauth_guard;
  st->reauth_guard = 0;
  uint32_t r = KCAR_PIN_BLOCKED;
  if (st->auth_flags & KCAR_AUTH_UNBLOCK_CHANGE) {
    r = change_password_wnd(ctx, prov, cp, u, code);
  } else if (st->auth_flags & (KCAR_AUTH_UNBLOCK_LOGIN | KCAR_AUTH_UNBLOCK_RESET)) {
    while (r == KCAR_PIN_BLOCKED) {
      clear_all_authentication_info(ctx, cp, code);
      if ((r = PerformAuthAndAskSign(ctx, prov, cp, u, 0, nullptr, nullptr)) != 0) break;
      if ((st->auth_flags & KCAR_AUTH_UNBLOCK_RESET) && (r = car_clear_tries(ctx, prov, cp, code)) != 0) break;
      r = PerformAuthAndAskSign(ctx, prov, cp, code, 0, nullptr, nullptr);
    }
  }
  st->reauth_guard = guard;
  // Declining the offered unblock leaves the PIN blocked: that is the operation's answer.
  return r == KCAR_CANCELLED ? KCAR_PIN_BLOCKED : r;
}

uint32_t AutoAuth(RZ_CALL_CTX_* ctx, PROV_CONTEXT* prov, KCAR_CURRENT_PARAMS* cp, uint32_t sentinel) {
  KCAR_CTX_STATE* st = kstate(cp);
  KCAR_AUTH_DESCRIPTOR* d = auth_descriptor(cp, sentinel);
  if (st == nullptr || d == nullptr) return AZU_ERROR_INVALID_PARAMETER;
  const uint32_t c = d->code;
  const uint32_t pos = kcar_position_of(sentinel);
  const bool new_container = (st->container_state & KCAR_CSTATE_NEW) != 0;
  if (pos == 3 && !new_container && (cp->universal_flags & KCAR_CARRIER_FOLDERS) && !(st->reader_state & KCAR_RSTATE_FOLDER)) {
    if (uint32_t r = car_my_folder_open(ctx, prov, cp)) return r;
  }
  if ((c & 0xFu) == 1 || (c & 0xFu) == 4) {
    uint32_t r = car_self_login(ctx, prov, cp, c);
    if (r == 0 && st->post.code != 0 && !st->post.done) perform_post_action(ctx, prov, cp);
    return r;
  }
  if (pos == 3 && awaiting_password(cp)) return sentinel;
  KCAR_PASSWORD_ENTRY* saved = nullptr;
  if (uint32_t r = GetMyPasswordEntry(ctx, prov, cp, c, &saved)) return r;
  if (saved != nullptr) {
    uint32_t r;
    if (pos == 3 && is_software_password_container(cp) && cp->protection_kind == KCAR_PROTECTION_PASSWORD) {
      // Counted as authentication only while the container's check still takes it.
      r = saved_password_still_valid(cp, *saved) ? 0 : KCAR_WRONG_PIN;
    } else {
      r = ShowPassword(ctx, prov, cp, saved, 0);
      if (r == KCAR_PIN_BLOCKED && !kcar_is_silent(prov, cp)) {
        DeletePasswordEntry(ctx, saved);
        return unblock_position(ctx, prov, cp, c);
      }
    }
    DeletePasswordEntry(ctx, saved);
    if (r != KCAR_WRONG_PIN) return r;
    DeleteMyPasswordStatus(ctx, cp, c);
  }
  if (carrier_holds_containers(cp) && is_software_password_container(cp) && pos == 3) {
    switch (cp->protection_kind) {
      case KCAR_PROTECTION_CONTAINER: {
        car_release_reader(cp);
        if (!(cp->state & KCAR_STATE_SYNCHRONISED) && cp->encryption_carrier != nullptr &&
            !auth_compare_name(ctx, cp->encryption_carrier, cp->encryption_container_name.c_str()))
          return KCAR_WRONG_PIN;
        return open_protecting_container(ctx, prov, cp);
      }
      case KCAR_PROTECTION_SPLIT:
      case KCAR_PROTECTION_OTHER:
        return verify_nk_password(ctx, prov, cp);
      default:
        if (!(cp->container_flags & KCAR_CONTAINER_PASSWORD) && (cp->state & KCAR_STATE_SYNCHRONISED)) return 0;
    }
  }
  if (!st->no_default_passwords && (pos == 1 || pos == 2)) {
    if (GetDefaultPasswordFromMedia(ctx, prov, cp, c) == 0) return 0;
  }
  if (st->no_default_passwords || st->no_stored_defaults) return sentinel;
  if (same_position(c, auth_unblocking_code(cp))) return sentinel;
  char* stored = nullptr;
  if (car_get_default_passwd(ctx, prov, cp, c, &stored) != 0 || stored == nullptr) return sentinel;
  const size_t n = std::strlen(stored);
  uint32_t r = sentinel;
  if (n > 160) {
    r = AZU_ERROR_INVALID_PARAMETER;
  } else {
    KCAR_PASSWORD_ENTRY* e = nullptr;
    uint32_t s = CreateNewPassword(ctx, cp, c, stored, &e);
    if (s == 0) s = ShowPassword(ctx, prov, cp, e, 2);
    DeletePasswordEntry(ctx, e);
    if (s == KCAR_WRONG_PIN || s == KCAR_PIN_BLOCKED || s == KCAR_BAD_PIN_LENGTH) car_passwd_default_clear(ctx, prov, cp, c);
    if (s == 0) r = 0;
  }
  support_secure_wipe(stored, n);
  rFreeMemory(ctx, stored);
  return r;
}

uint32_t PerformAuthAndAskSign(RZ_CALL_CTX_* ctx, PROV_CONTEXT* prov, KCAR_CURRENT_PARAMS* cp, uint32_t code,
                               int ask_sign, void* sign_info, void* sign_result) {
  KCAR_CTX_STATE* st = kstate(cp);
  KCAR_AUTH_DESCRIPTOR* d = auth_descriptor(cp, code);
  if (st == nullptr) return AZU_ERROR_INVALID_PARAMETER;
  if (d == nullptr || d->code == 0) return AZU_NTE_FAIL;
  const uint32_t c = d->code;
  uint32_t r = AutoAuth(ctx, prov, cp, code);
  if (r == code) {
    if (kcar_position_of(code) == 3 && awaiting_password(cp)) {
      if (!carrier_holds_containers(cp)) return KCAR_NO_CONTAINER_CARRIER;
      if (cp->set_info == nullptr) return AZU_NTE_FAIL;
      // A new software container is protected by the password its window gives (an empty one
      // for none), whether or not the set was marked yet.
      const bool soft_set = cp->set_info->protection_kind == KCAR_PROTECTION_PASSWORD;
      if (soft_set) cp->set_info->flags |= KCAR_SET_PASSWORD;
      if ((c & 0xFu) != 0 || soft_set) {
        if ((r = create_password_wnd(ctx, prov, cp)) != 0) return r;
      }
      st->container_state &= static_cast<uint16_t>(~KCAR_CSTATE_AWAITING_PASSWORD);
      r = 0;
    } else {
      if (kcar_is_silent(prov, cp)) return KCAR_NOT_AUTHENTICATED;
      int unblock_offered = 0;
      r = check_password_and_ask_hvis_wnd(ctx, prov, cp, c, ask_sign ? 2 : 1, sign_info, sign_result, &unblock_offered);
      if (r == KCAR_PIN_BLOCKED && !unblock_offered) r = unblock_position(ctx, prov, cp, c);
      return r;
    }
  }
  if (r == 0 && ask_sign) {
    if (kcar_is_silent(prov, cp)) return AZU_NTE_FAIL;
    r = CallPasswordAndSignWindow(ctx, prov, cp, RZUI_MODE_ASK, auth_main_code(cp), 0, 0, 0, sign_info, sign_result);
  }
  return r;
}

uint32_t PerformAskSign(RZ_CALL_CTX_* ctx, PROV_CONTEXT* prov, KCAR_CURRENT_PARAMS* cp, void* sign_info,
                        void* sign_result) {
  return PerformAuthAndAskSign(ctx, prov, cp, auth_main_code(cp), 1, sign_info, sign_result);
}

uint32_t PerformAuth(RZ_CALL_CTX_* ctx, void* hprov, KCAR_CURRENT_PARAMS* cp, uint32_t position) {
  if (kstate(cp) == nullptr) return AZU_ERROR_INVALID_PARAMETER;
  return PerformAuthAndAskSign(ctx, static_cast<PROV_CONTEXT*>(hprov), cp, position, 0, nullptr, nullptr);
}

uint32_t DoSoftwareAuthentication(RZ_CALL_CTX_* ctx, PROV_CONTEXT* prov, KCAR_CURRENT_PARAMS* cp, uint32_t code,
                                  const KCAR_PASSWORD_ENTRY* entry) {
  if (code != 0 && entry != nullptr) return ShowPassword(ctx, prov, cp, entry, 3);
  if (kcar_position_of(code) != 3) return 0;
  uint32_t r = AutoAuth(ctx, prov, cp, 0x252D1230u);
  return kcar_is_restore_auth_code(r) ? KCAR_NOT_AUTHENTICATED : r;
}

uint32_t save_password_for_future_use(RZ_CALL_CTX_* ctx, PROV_CONTEXT* prov, KCAR_CURRENT_PARAMS* cp,
                                      const KCAR_PASSWORD_ENTRY* entry) {
  KCAR_CTX_STATE* st = kstate(cp);
  if (st == nullptr) return AZU_ERROR_INVALID_PARAMETER;
  if (entry != nullptr) {
    KCAR_CONTEXT* mgr = kcar_manager_of(ctx);
    if (uint32_t r = password_filter(entry->text, mgr ? &mgr->password_policies : nullptr)) return r;
    if (uint32_t r = SetMyPassword(ctx, prov, cp, entry)) return r;
  }
  cp->protection_kind = KCAR_PROTECTION_PASSWORD;
  st->check_value_known = 0;
  if (is_software_password_container(cp)) {
    if (entry != nullptr && entry->text[0] != 0) cp->container_flags |= KCAR_CONTAINER_PASSWORD;
    else cp->container_flags &= ~KCAR_CONTAINER_PASSWORD;
  }
  return 0;
}

uint32_t ShowTextPassword(RZ_CALL_CTX_* ctx, PROV_CONTEXT* prov, KCAR_CURRENT_PARAMS* cp, uint32_t code,
                          const char* text, uint32_t call_flags) {
  KCAR_AUTH_DESCRIPTOR* d = auth_descriptor(cp, code);
  if (d == nullptr) return AZU_ERROR_INVALID_PARAMETER;
  if (text != nullptr) {
    const size_t n = std::strlen(text);
    if (n > d->max_length || (d->min_length != 0 && n < d->min_length)) return KCAR_BAD_PIN_LENGTH;
  }
  KCAR_PASSWORD_ENTRY* e = nullptr;
  if (uint32_t r = CreateNewPassword(ctx, cp, d->code ? d->code : code, text, &e)) return r;
  uint32_t r = 0;
  const uint32_t pos = kcar_position_of(code);
  if (pos == 3 && !carrier_holds_containers(cp)) {
    r = KCAR_NO_CONTAINER_CARRIER;
  } else if (pos == 3 && (cp->state & KCAR_STATE_SYNCHRONISED) && (kstate(cp)->container_state & KCAR_CSTATE_NEW)) {
    r = save_password_for_future_use(ctx, prov, cp, e);
    DeletePasswordEntry(ctx, e);
    return r;
  } else if (pos == 3) {
    if (!(cp->state & KCAR_STATE_SYNCHRONISED)) r = kcont::synchronize_container_info(ctx, prov, cp);
    if (r == 0 && is_software_password_container(cp) && !(cp->container_flags & KCAR_CONTAINER_PASSWORD) && e->text[0])
      r = KCAR_WRONG_PIN;
  }
  uint32_t mode = 3;
  if (r == 0 && (call_flags & 0x1000u)) {
    if (call_flags & 0x2000u) {
      if (!same_position(code, auth_main_code(cp))) r = AZU_NTE_BAD_FLAGS;
      mode = 11;
    } else {
      if (same_position(code, auth_unblocking_code(cp))) r = AZU_NTE_BAD_FLAGS;
      mode = 7;
    }
  }
  if (r == 0 && (r = ShowPassword(ctx, prov, cp, e, mode)) != 0) SUPPORT_TRACE(SUPPORT_TRACE_ERROR, "err: %x", r);
  DeletePasswordEntry(ctx, e);
  return r;
}

uint32_t Carrier_GetCachedPassword(CARRIER_PROVIDER_INFO call, uint32_t role, void* buffer) {
  RZ_CALL_CTX_* ctx = call.call_ctx;
  KCAR_CURRENT_PARAMS* cp = call.carrier_ctx;
  auto* pair = static_cast<KCAR_CACHED_PASSWORD_BUFFER*>(buffer);
  if (ctx == nullptr || cp == nullptr || call.provider_ctx == nullptr || role == 0 || pair == nullptr)
    return AZU_ERROR_INVALID_PARAMETER;
  KCAR_AUTH_DESCRIPTOR* d = auth_descriptor(cp, role);
  if (d == nullptr) return AZU_ERROR_INVALID_PARAMETER;
  const uint32_t kind = d->code & 0xFu;
  if (kind == 0 || kind == 3) return AZU_NTE_BAD_KEY_STATE;
  KCAR_PASSWORD_ENTRY* e = nullptr;
  uint32_t r = GetMyPasswordEntry(ctx, static_cast<PROV_CONTEXT*>(call.provider_ctx), cp, d->code, &e);
  if (r != 0) return r;
  if (e == nullptr) return AZU_ERROR_FILE_NOT_FOUND;
  const size_t n = strnlen(e->text, 160);
  if (pair->buffer != nullptr) {
    if (pair->length <= n) r = AZU_ERROR_MORE_DATA;
    else std::memcpy(pair->buffer, e->text, n + 1);
  }
  pair->length = n;
  DeletePasswordEntry(ctx, e);
  return r;
}
