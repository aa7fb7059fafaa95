// Setting and changing PINs and passwords: the provider's PIN parameters, the software password
// change that re-protects the container's keys, card PIN changes under the carrier's rules, and
// the change-authentication operations (change, window, log out, reset tries, default login).
#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include "azu/crypto/hash.h"
#include "azu/status.h"
#include "azu/support/secure.h"
#include "azu/support/trace.h"
#include "carriers/rdr.h"
#include "kcar/auth.h"
#include "kcar/sespake.h"
#include "kcar/carrier.h"
#include "kcar/carrier_names.h"
#include "kcar/lifecycle.h"
#include "kcar/keyset.h"
#include "kcar/split.h"
#include "kcont/keys.h"
#include "kcont/load.h"
#include "kcont/password.h"

namespace {

// The most parts a password rewrite of a split container deletes with it.
constexpr size_t kMaxPartsDeletedWithRewrite = 5;

struct Held {
  KCAR_CURRENT_PARAMS* cp;
  explicit Held(KCAR_CURRENT_PARAMS* c) : cp(c) { kcar_op_lock(cp); }
  ~Held() { kcar_release_context(cp); }
};

// Zeroes and frees an entry when it goes out of scope.
struct EntryHolder {
  RZ_CALL_CTX_* ctx;
  KCAR_PASSWORD_ENTRY* e = nullptr;
  explicit EntryHolder(RZ_CALL_CTX_* c) : ctx(c) {}
  ~EntryHolder() { DeletePasswordEntry(ctx, e); }
};

bool same_position(uint32_t a, uint32_t b) { return (a & 0xF0u) == (b & 0xF0u); }

bool is_new_container(KCAR_CURRENT_PARAMS* cp) {
  return (kstate(cp)->container_state & (KCAR_CSTATE_NEW | KCAR_CSTATE_AWAITING_PASSWORD)) != 0;
}

car_list_* policies(RZ_CALL_CTX_* ctx) {
  KCAR_CONTEXT* mgr = kcar_manager_of(ctx);
  return mgr ? &mgr->password_policies : nullptr;
}

// The container key's attribute bits the set's protection flags follow (second key first).
bool keys_marked_exportable_only(KCAR_CURRENT_PARAMS* cp) {
  for (int i : {1, 0}) {
    const uint32_t f = cp->keys[i].key_flags;
    if (cp->keys[i].key_spec != 0 && (f & 0x2u) && !(f & 0x8000u)) return true;
  }
  return false;
}

}  // namespace

// Write flags of a set: the header (with the first copy of the key files), both copies, and the
// user's confirmation before the write.
void kcar_rewrite_with_password(KCAR_CURRENT_PARAMS* cp, KCAR_SET_INFO& set) {
  constexpr uint32_t kHeader = 0x01u, kBothCopies = 0x08u, kConfirm = 0x80u;
  set.write_flags |= (keys_marked_exportable_only(cp) ? kHeader | kConfirm : kHeader) |
                     ((set.flags & KCAR_SET_BACKUP) ? kBothCopies : 0u);
}

namespace {

// The change of a card PIN presenting the old value: a saved password of the old code must equal it.
uint32_t ChangeSimpleWithAuthentication(RZ_CALL_CTX_* ctx, PROV_CONTEXT* prov, KCAR_CURRENT_PARAMS* cp,
                                        const KCAR_PASSWORD_ENTRY* fresh, const KCAR_PASSWORD_ENTRY* old) {
  KCAR_PASSWORD_ENTRY* saved = nullptr;
  uint32_t r = GetMyPasswordEntry(ctx, prov, cp, old->code, &saved);
  if (r != 0 && r != AZU_ERROR_FILE_NOT_FOUND) return r;
  if (saved != nullptr) {
    const bool same = azu::crypto::equal_ct(azu::crypto::ByteView(reinterpret_cast<const uint8_t*>(saved->text), 160),
                                            azu::crypto::ByteView(reinterpret_cast<const uint8_t*>(old->text), 160));
    DeletePasswordEntry(ctx, saved);
    if (!same) return KCAR_WRONG_PIN;
  }
  if ((r = car_change_password_under_login(ctx, prov, cp, old, fresh, 1)) != 0) return r;
  return SetMyPassword(ctx, prov, cp, fresh);
}

// Authenticates a card position and changes its PIN with the saved value.
uint32_t change_with_saved(RZ_CALL_CTX_* ctx, PROV_CONTEXT* prov, KCAR_CURRENT_PARAMS* cp, uint32_t code,
                           const KCAR_PASSWORD_ENTRY* fresh) {
  if (uint32_t r = PerformAuthAndAskSign(ctx, prov, cp, code, 0, nullptr, nullptr)) return r;
  KCAR_PASSWORD_ENTRY* saved = nullptr;
  if (uint32_t r = GetMyPasswordEntry(ctx, prov, cp, code, &saved)) return r;
  if (saved == nullptr) return KCAR_NOT_AUTHENTICATED;
  uint32_t r = ChangeSimpleWithAuthentication(ctx, prov, cp, fresh, saved);
  DeletePasswordEntry(ctx, saved);
  return r;
}

}  // namespace

uint32_t SetSoftwarePasswordWithSetContainer(RZ_CALL_CTX_* ctx, PROV_CONTEXT* prov, KCAR_CURRENT_PARAMS* cp,
                                             const KCAR_PASSWORD_ENTRY* entry) {
  if (kstate(cp) == nullptr) return AZU_ERROR_INVALID_PARAMETER;
  if (!is_software_password_container(cp)) return AZU_NTE_FAIL;
  CONTAINER_HANDLE h{};
  h.acquire_flags = kstate(cp)->open_flags;
  h.prov = prov;
  if (prov != nullptr) h.random = prov->random;
  const char* text = entry != nullptr && entry->text[0] != 0 ? entry->text : nullptr;
  if (entry != nullptr) {
    // The writer reads the new password through the saved passwords.
    if (uint32_t r = SetMyPasswordEx(ctx, prov, cp, entry, 2)) return r;
  }
  // A split container rewritten under a password no longer needs its parts: with the user's
  // consent they go, but only once the container stands on its own.
  const std::vector<std::string> parts = split_parts_to_delete(ctx, &h, cp);
  if (parts.size() > kMaxPartsDeletedWithRewrite) return AZU_NTE_BAD_KEYSET;
  if (uint32_t r = ChangeContainer(ctx, &h, cp, text)) return r;
  delete_split_parts(ctx, &h, cp, parts);
  return 0;
}

uint32_t ChangeAuthenthification(RZ_CALL_CTX_* ctx, PROV_CONTEXT* prov, KCAR_CURRENT_PARAMS* cp, uint32_t old_code,
                                 const KCAR_PASSWORD_ENTRY* old_entry, const KCAR_PASSWORD_ENTRY* fresh) {
  KCAR_CTX_STATE* st = kstate(cp);
  if (st == nullptr) return AZU_ERROR_INVALID_PARAMETER;
  if (fresh == nullptr || (old_entry != nullptr && old_entry->code != old_code)) return KCAR_BAD_AUTH_CHANGE;
  const bool have_old = old_code != 0 && old_entry != nullptr;
  const uint32_t unblock = auth_unblocking_code(cp);
  if (old_code != 0 && !same_position(old_code, fresh->code)) {
    if (unblock == 0 || !(st->auth_flags & KCAR_AUTH_UNBLOCK_CHANGE) || !same_position(old_code, unblock))
      return KCAR_BAD_AUTH_CHANGE;
  }
  const uint32_t restore = 0x252D1200u | (old_code & 0xF0u);
  const uint32_t kind = fresh->code & 0xFu;
  uint32_t r = 0;
  auto auto_auth = [&](uint32_t code) {
    uint32_t a = AutoAuth(ctx, prov, cp, 0x252D1200u | (code & 0xF0u));
    return kcar_is_restore_auth_code(a) ? KCAR_NOT_AUTHENTICATED : a;
  };
  if (kind == 3) {
    bool logged_in = false;
    if (have_old) {
      r = ShowPassword(ctx, prov, cp, old_entry, 2);
      logged_in = r == 0;
    } else if (old_code != 0 && same_position(old_code, auth_main_code(cp))) {
      r = auto_auth(old_code);
      logged_in = r == 0;
    }
    if (r == 0) r = car_change_password_sespake(ctx, prov, cp, fresh, logged_in ? 0 : 1);
  } else if (kind == 2 && !(st->auth_flags & KCAR_AUTH_CHANGE_WITH_OLD)) {
    if (have_old) r = ShowPassword(ctx, prov, cp, old_entry, 2);
    else if (old_code != 0 && same_position(old_code, auth_main_code(cp))) r = auto_auth(old_code);
    (void)restore;
    if (r == 0) {
      // Without an old password the position is logged in already: nothing to present.
      KCAR_PASSWORD_ENTRY none{};
      none.code = fresh->code;
      const KCAR_PASSWORD_ENTRY* current = have_old ? old_entry : &none;
      r = car_change_password_under_login(ctx, prov, cp, current, fresh, old_code == 0 ? 1 : 0);
    }
  } else if (kind == 2 && have_old) {
    r = ChangeSimpleWithAuthentication(ctx, prov, cp, fresh, old_entry);
  } else if (kind == 2) {
    const uint32_t who = old_code ? old_code : fresh->code;
    r = change_with_saved(ctx, prov, cp, who, fresh);
    if (old_code == 0 && unblock != 0 && !same_position(unblock, fresh->code) &&
        (r == KCAR_NOT_AUTHENTICATED || r == KCAR_PIN_BLOCKED || r == (0x252D1200u | (unblock & 0xF0u))))
      r = change_with_saved(ctx, prov, cp, unblock, fresh);
  } else if (kind == 0) {
    if (have_old) r = ShowPassword(ctx, prov, cp, old_entry, 3);
    else if (kcar_position_of(old_code) == 3 || (old_code == 0 && kcar_position_of(fresh->code) == 3)) r = auto_auth(0x30u);
  } else {
    return KCAR_BAD_AUTH_CHANGE;
  }
  if (r != 0) return r;
  if ((r = SetMyPassword(ctx, prov, cp, fresh)) != 0) return r;
  if (fresh->code == 0x30u) st->check_value_known = 0;
  car_passwd_default_clear(ctx, prov, cp, fresh->code);
  return 0;
}

uint32_t change_main_password(RZ_CALL_CTX_* ctx, PROV_CONTEXT* prov, KCAR_CURRENT_PARAMS* cp, uint32_t old_code,
                              const char* old_text, uint32_t new_code, const char* new_text) {
  KCAR_CTX_STATE* st = kstate(cp);
  if (st == nullptr) return AZU_ERROR_INVALID_PARAMETER;
  const bool soft = is_software_password_container(cp);
  EntryHolder fresh(ctx), old(ctx);
  const bool empty = new_text == nullptr || new_text[0] == 0;
  if (!(empty && soft)) {
    if (uint32_t r = CreateNewPassword(ctx, cp, new_code, new_text ? new_text : "", &fresh.e)) {
      SUPPORT_TRACE(SUPPORT_TRACE_ERROR, "err: %x", r);
      return r;
    }
  }
  if (kcar_position_of(new_code) == 3 && is_new_container(cp)) return save_password_for_future_use(ctx, prov, cp, fresh.e);
  if (new_code != 0x30u || (cp->carrier_flags & KCAR_CARRIER_KEYS_ON_CARD)) {
    if (old_code != 0) {
      if ((old_code & 0xF0u) != 0x10u && !same_position(old_code, new_code)) return AZU_NTE_BAD_TYPE;
      if (uint32_t r = CreateNewPassword(ctx, cp, old_code, old_text ? old_text : "", &old.e)) return r;
    }
    return ChangeAuthenthification(ctx, prov, cp, old_code, old.e, fresh.e);
  }
  if (!carrier_holds_containers(cp)) return KCAR_NO_CONTAINER_CARRIER;
  bool exportable = false;
  uint32_t r = kcont::load_exportable_container(ctx, prov, cp, exportable);
  if (r != 0) return r;
  if ((r = MakeSameSetInfo(ctx, prov, cp, cp->header_version, true)) != 0) {
    SUPPORT_TRACE(SUPPORT_TRACE_ERROR, "err: %x", r);
    kcont::clear_unmasked_keys_info(cp);
    return r;
  }
  KCAR_SET_INFO& set = *cp->set_info;
  if (fresh.e != nullptr && fresh.e->text[0] != 0) {
    set.flags |= KCAR_SET_PASSWORD;
    st->check_value_known = 0;
  } else {
    DeletePasswordEntry(ctx, fresh.e);
    fresh.e = nullptr;
    set.flags &= ~KCAR_SET_PASSWORD;
  }
  kcar_rewrite_with_password(cp, set);
  set.protection_kind = KCAR_PROTECTION_PASSWORD;
  int flag0 = 0;
  if (set.header_version == 4 && (set.flags & KCAR_SET_PASSWORD) &&
      !(cp->reader != nullptr && rdr_get_support_flag(cp->reader, 0, &flag0) == 0 && flag0))
    kcont::make_pbkdf2_protection_params(set.keys[0].alg, set.protection);
  DeleteMyPasswordStatus(ctx, cp, new_code);
  r = SetSoftwarePasswordWithSetContainer(ctx, prov, cp, fresh.e);
  if (r != 0) {
    SUPPORT_TRACE(SUPPORT_TRACE_ERROR, "err: %x", r);
  } else if (set.flags & KCAR_SET_PASSWORD) {
    cp->container_flags |= KCAR_CONTAINER_PASSWORD;
  } else {
    cp->container_flags &= ~KCAR_CONTAINER_PASSWORD;
  }
  DeleteSetInfo(ctx, cp);
  kcont::clear_unmasked_keys_info(cp);
  return r;
}

uint32_t create_container_password_wnd(RZ_CALL_CTX_* ctx, PROV_CONTEXT* prov, KCAR_CURRENT_PARAMS* cp) {
  if (kstate(cp) == nullptr) return AZU_ERROR_INVALID_PARAMETER;
  if (kcar_is_silent(prov, cp)) return AZU_NTE_SILENT_CONTEXT;
  if (kcar_verify_only(kstate(cp)->open_flags)) return KCAR_NO_CONTAINER_HANDLE;
  KCAR_PASSWORD_ENTRY* saved = nullptr;
  if (GetMyPasswordEntry(ctx, prov, cp, 0x30u, &saved) == 0 && saved != nullptr) {
    DeletePasswordEntry(ctx, saved);
    return AZU_NTE_BAD_TYPE;
  }
  if (!is_software_password_container(cp)) return create_password_wnd(ctx, prov, cp);
  const bool staged_here = cp->set_info == nullptr;
  if (staged_here)
    if (uint32_t r = MakeSameSetInfo(ctx, prov, cp, cp->header_version, true)) return r;
  cp->set_info->flags |= KCAR_SET_PASSWORD;
  uint32_t r = create_password_wnd(ctx, prov, cp);
  if (r == 0) kstate(cp)->check_value_known = 0;
  if (staged_here) DeleteSetInfo(ctx, cp);
  return r;
}

uint32_t SetNewHardwareContainerPassword(RZ_CALL_CTX_* ctx, PROV_CONTEXT* prov, KCAR_CURRENT_PARAMS* cp) {
  if (uint32_t r = DeleteMyPasswordStatus(ctx, cp, 0x30u)) return r;
  if (kcar_is_silent(prov, cp)) return 1330;
  return create_container_password_wnd(ctx, prov, cp);
}

// ---- entry points ----

int kcar_set_pin(RZ_CALL_CTX_* ctx, CONTAINER_HANDLE* handle, const KCAR_PIN_RECORD* record, uint32_t call_flags) {
  if (handle == nullptr || handle->carrier == nullptr) return kcar_answer(ctx, AZU_NTE_BAD_KEY_STATE);
  KCAR_CURRENT_PARAMS* cp = handle->carrier;
  PROV_CONTEXT* prov = handle->prov;
  Held held(cp);
  KCAR_CTX_STATE* st = kstate(cp);
  uint32_t code = 0;
  if (carrier_holds_containers(cp)) {
    code = auth_main_code(cp);
  } else {
    if (!auth_position_present(cp, 2)) return kcar_answer(ctx, AZU_NTE_BAD_KEY_STATE);
    code = st->auth[1].code;
  }
  if (record == nullptr) return kcar_answer(ctx, AZU_NTE_BAD_KEY_STATE);
  if (uint32_t r = prefix_pp_auth(ctx, handle, cp, code, record->type == 5)) return kcar_answer(ctx, r);
  switch (record->type) {
    case 0:
      return kcar_answer(ctx, ShowTextPassword(ctx, prov, cp, code, record->text, call_flags));
    case 4:
      if (kcar_position_of(code) == 3 && is_new_container(cp)) return kcar_answer(ctx, create_container_password_wnd(ctx, prov, cp));
      if (st->names == nullptr) return kcar_answer(ctx, AZU_NTE_BAD_TYPE);
      clear_all_authentication_info(ctx, cp, code);
      return 1;
    case 5:
      return kcar_answer(ctx, LogoutOneAuth(ctx, prov, cp, auth_main_code(cp)));
    case 2:
    case 9:
    case 10:
      return kcar_answer(ctx, AZU_NTE_NOT_SUPPORTED);  // split containers come later
    default:
      return kcar_answer(ctx, AZU_ERROR_INVALID_PARAMETER);
  }
}

// The cache's reference to a protecting context. The context cache ranks above the operation
// mutex, so the reference is taken before the mutex is, and the one not kept (a fresh one unused,
// or the carrier it replaced) is closed after the mutex is let go: declared before the Held.
struct CacheRef {
  RZ_CALL_CTX_* ctx;
  KCAR_CURRENT_PARAMS* cp;
  CacheRef(RZ_CALL_CTX_* c, KCAR_CURRENT_PARAMS* other) : ctx(c), cp(kcar_get_same_params(c, other)) {}
  ~CacheRef() {
    if (cp != nullptr) close_carrier_with_cache(ctx, cp);
  }
  CacheRef(const CacheRef&) = delete;
  CacheRef& operator=(const CacheRef&) = delete;
};

// Protects a new container with another container's key (same: the cache's reference to it).
static uint32_t ins_kcar_set_pin_enc(RZ_CALL_CTX_* ctx, CONTAINER_HANDLE* handle, KCAR_CURRENT_PARAMS* cp,
                                     KCAR_CURRENT_PARAMS* other, CacheRef& same) {
  if (!carrier_holds_containers(cp)) return KCAR_NO_CONTAINER_CARRIER;
  if (!(cp->state & KCAR_STATE_SYNCHRONISED))
    if (uint32_t r = kcont::synchronize_container_info(ctx, handle->prov, cp)) return r;
  if (cp->protection_kind == KCAR_PROTECTION_CONTAINER) {
    if (cp->encryption_container_name.empty()) return AZU_NTE_BAD_KEY_STATE;
    if (!auth_compare_name(ctx, other, cp->encryption_container_name.c_str())) return KCAR_WRONG_PIN;
  } else {
    if (cp->protection_kind == KCAR_PROTECTION_PASSWORD) Logout(ctx, handle->prov, cp);
    char* name = auth_get_some_name(ctx, other, 0);
    if (name == nullptr) return rGetLastError(ctx) ? rGetLastError(ctx) : AZU_NTE_NO_MEMORY;
    cp->protection_kind = KCAR_PROTECTION_CONTAINER;
    cp->encryption_container_name = name;
    rFreeMemory(ctx, name);
    cp->part_info.clear();
  }
  if (cp->encryption_carrier != other) {
    if (same.cp == nullptr) return AZU_ERROR_FILE_NOT_FOUND;
    std::swap(cp->encryption_carrier, same.cp);
  }
  return 0;
}

int kcar_set_pin_enc(RZ_CALL_CTX_* ctx, CONTAINER_HANDLE* handle, KCAR_CURRENT_PARAMS* other) {
  if (handle == nullptr || handle->carrier == nullptr || other == nullptr) return kcar_answer(ctx, AZU_ERROR_INVALID_PARAMETER);
  CacheRef same(ctx, other);
  Held held(handle->carrier);
  return kcar_answer(ctx, ins_kcar_set_pin_enc(ctx, handle, handle->carrier, other, same));
}

int kcar_change_pin_enc(RZ_CALL_CTX_* ctx, CONTAINER_HANDLE* handle, KCAR_CURRENT_PARAMS* other) {
  if (handle == nullptr || handle->carrier == nullptr || other == nullptr) return kcar_answer(ctx, AZU_ERROR_INVALID_PARAMETER);
  KCAR_CURRENT_PARAMS* cp = handle->carrier;
  if (other == cp) return kcar_answer(ctx, KCAR_BAD_PIN_LENGTH);
  CacheRef same(ctx, other);
  Held held(cp);
  if (!carrier_holds_containers(cp)) return kcar_answer(ctx, KCAR_NO_CONTAINER_CARRIER);
  if (cp->carrier_flags & KCAR_CARRIER_KEYS_ON_CARD) return kcar_answer(ctx, AZU_NTE_BAD_KEY_STATE);
  if (is_new_container(cp)) return kcar_answer(ctx, ins_kcar_set_pin_enc(ctx, handle, cp, other, same));
  bool exportable = false;
  uint32_t r = kcont::load_exportable_container(ctx, handle->prov, cp, exportable);
  if (r == 0) r = MakeSameSetInfo(ctx, handle->prov, cp, cp->header_version, false);
  if (r == 0) {
    KCAR_SET_INFO& set = *cp->set_info;
    set.encryption_carrier = other;
    set.protection_kind = KCAR_PROTECTION_CONTAINER;
    kcar_rewrite_with_password(cp, set);
    r = SetSoftwarePasswordWithSetContainer(ctx, handle->prov, cp, nullptr);
    if (r == 0) {
      cp->encryption_carrier = other;
      cp->protection_kind = KCAR_PROTECTION_CONTAINER;
    }
    DeleteSetInfo(ctx, cp);
  }
  kcont::clear_unmasked_keys_info(cp);
  return kcar_answer(ctx, r);
}

int kcar_set_pin_wnd(RZ_CALL_CTX_* ctx, PWDFKC_CONTEXT* wnd, CRYPT_PIN_WND_SOURCE_PARAM* source) {
  if (wnd == nullptr) return kcar_answer(ctx, AZU_NTE_BAD_UID);
  return kcar_answer(ctx, rzui_callback_set_password(wnd, nullptr, source));
}

int kcar_change_pin_wnd(RZ_CALL_CTX_* ctx, PWDFKC_CONTEXT* wnd, CRYPT_PIN_WND_SOURCE_PARAM* source, uint32_t) {
  if (wnd == nullptr) return kcar_answer(ctx, AZU_NTE_BAD_UID);
  return kcar_answer(ctx, rzui_callback_set_container(wnd, nullptr, source));
}

int kcar_change_pin(RZ_CALL_CTX_* ctx, CONTAINER_HANDLE* handle, const KCAR_PIN_RECORD* record) {
  if (handle == nullptr || handle->carrier == nullptr || record == nullptr) return kcar_answer(ctx, AZU_NTE_BAD_KEY_STATE);
  KCAR_CURRENT_PARAMS* cp = handle->carrier;
  PROV_CONTEXT* prov = handle->prov;
  Held held(cp);
  const uint32_t main = auth_main_code(cp);
  if (uint32_t r = prefix_pp_auth(ctx, handle, cp, main, 0)) return kcar_answer(ctx, r);
  switch (record->type) {
    case 0:
      if (record->text != nullptr) {
        if (std::strlen(record->text) > 160 || password_filter(record->text, policies(ctx)) != 0)
          return kcar_answer(ctx, KCAR_BAD_PIN_LENGTH);
        return kcar_answer(ctx, change_main_password(ctx, prov, cp, 0, nullptr, main, record->text));
      }
      [[fallthrough]];
    case 5:
      return kcar_answer(ctx, change_main_password(ctx, prov, cp, 0, nullptr, main, ""));
    case 4:
      if (kcar_is_silent(prov, cp) || (handle->acquire_flags & PROV_FLAG_SILENT)) return kcar_answer(ctx, AZU_NTE_SILENT_CONTEXT);
      if (kcar_position_of(main) == 3 && !carrier_holds_containers(cp)) return kcar_answer(ctx, KCAR_NO_CONTAINER_CARRIER);
      return kcar_answer(ctx, change_password_wnd(ctx, prov, cp, 0, main));
    case 2:
    case 9:
    case 10:
      return kcar_answer(ctx, AZU_NTE_NOT_SUPPORTED);  // split containers come later
    default:
      return kcar_answer(ctx, AZU_NTE_BAD_DATA);
  }
}

// The code of a position of the record: 0 none; the present position's code; else 0x8009000A.
static uint32_t record_position(KCAR_CURRENT_PARAMS* cp, uint8_t position, uint32_t* code) {
  *code = 0;
  if (position == 0) return 0;
  if (position > 5 || !auth_position_present(cp, position)) return AZU_NTE_BAD_TYPE;
  *code = kstate(cp)->auth[position - 1].code;
  return *code ? 0 : AZU_NTE_BAD_TYPE;
}

static uint32_t change_auth(RZ_CALL_CTX_* ctx, CONTAINER_HANDLE* handle, KCAR_CURRENT_PARAMS* cp,
                            const KCAR_CHANGE_AUTH_RECORD* rec, uint32_t call_flags) {
  PROV_CONTEXT* prov = handle->prov;
  KCAR_CTX_STATE* st = kstate(cp);
  if (kcar_verify_only(handle->acquire_flags)) return KCAR_NO_CONTAINER_HANDLE;
  uint32_t a = 0, b = 0;
  if (uint32_t r = record_position(cp, rec->target, &a)) return r;
  if (a != 0) {
    if (uint32_t r = prefix_pp_auth(ctx, handle, cp, a, 0)) return r;
    if (kcar_position_of(a) == 3 && is_new_container(cp)) return AZU_NTE_BAD_TYPE;
    if (a == 0x30u && cp->protection_kind != KCAR_PROTECTION_PASSWORD) return AZU_NTE_BAD_TYPE;
  }
  if (uint32_t r = record_position(cp, rec->authenticating, &b)) return r;
  if (b != 0) {
    if (b == 0x30u && cp->protection_kind != KCAR_PROTECTION_PASSWORD) return AZU_NTE_BAD_TYPE;
    if (call_flags != 0 && !same_position(b, auth_main_code(cp))) return AZU_NTE_BAD_FLAGS;
  }
  // The texts are bounded by their fields; a missing terminator is a text too long.
  const size_t a_len = strnlen(rec->target_password, sizeof(rec->target_password));
  const size_t b_len = strnlen(rec->authenticating_password, sizeof(rec->authenticating_password));
  switch (rec->operation) {
    case 240:
      if (a == 0 && b == 0) return AZU_NTE_BAD_TYPE;
      if (b_len > 160) return KCAR_BAD_PIN_LENGTH;
      if (a == 0) return ShowTextPassword(ctx, prov, cp, b, rec->authenticating_password, call_flags);
      if (a_len > 160) return AZU_ERROR_INVALID_PARAMETER;
      if (password_filter(rec->target_password, policies(ctx)) != 0) return KCAR_BAD_PIN_LENGTH;
      return change_main_password(ctx, prov, cp, b, rec->authenticating_password, a, rec->target_password);
    case 241: {
      if (kcar_is_silent(prov, cp) || (handle->acquire_flags & PROV_FLAG_SILENT)) return AZU_NTE_SILENT_CONTEXT;
      if (a == 0 && b == 0) return AZU_NTE_BAD_TYPE;
      if (a == 0) {
        if (kcar_position_of(b) == 3 && is_new_container(cp)) return create_container_password_wnd(ctx, prov, cp);
        if (st->names == nullptr) return AZU_NTE_BAD_TYPE;
        DeleteMyPasswordStatus(ctx, cp, b);
        int offered = 0;
        uint32_t r = check_password_and_ask_hvis_wnd(ctx, prov, cp, b, 1, nullptr, nullptr, &offered);
        if (r == KCAR_PIN_BLOCKED && !offered) r = unblock_position(ctx, prov, cp, b);
        return r;
      }
      if ((a & 0xFu) != 1) return change_password_wnd(ctx, prov, cp, b, a);
      if (b == 0) return car_self_change(ctx, prov, cp, a);
      return AZU_NTE_BAD_TYPE;
    }
    case 242: {
      if (b == 0 || a != 0) return AZU_NTE_BAD_TYPE;
      uint32_t r = LogoutOneAuth(ctx, prov, cp, b);
      return (r == AZU_NTE_NOT_SUPPORTED || r == KCAR_CARRIER_CANNOT) ? 0 : r;
    }
    case 243: {
      if (!(st->auth_flags & KCAR_AUTH_UNBLOCK_RESET)) return KCAR_CARRIER_CANNOT;
      if (b != 0) {
        if ((b & 0xF0u) != 0x10u) return AZU_NTE_BAD_TYPE;
        if (b_len > 0)
          if (uint32_t r = ShowTextPassword(ctx, prov, cp, b, rec->authenticating_password, 0)) return r;
      }
      if (a == 0) return AZU_NTE_BAD_TYPE;
      if (uint32_t r = car_clear_tries(ctx, prov, cp, a)) return r;
      DeleteMyPasswordStatus(ctx, cp, a);
      return 0;
    }
    case 244: {
      if (!(st->auth_flags & (KCAR_AUTH_RESTORE_1 | KCAR_AUTH_RESTORE_2))) return KCAR_CARRIER_CANNOT;
      if ((a & 0xF0u) != 0x20u) return AZU_NTE_BAD_TYPE;
      if (b != 0) {
        if ((b & 0xF0u) != 0x20u && (b & 0xF0u) != 0x10u) return AZU_NTE_BAD_TYPE;
        if (b_len > 0)
          if (uint32_t r = ShowTextPassword(ctx, prov, cp, b, rec->authenticating_password, call_flags)) return r;
      }
      if (uint32_t r = car_restore_default_login(ctx, prov, cp)) return r;
      DeleteMyPasswordStatus(ctx, cp, 0x20u);
      return 0;
    }
    default:
      return AZU_ERROR_INVALID_PARAMETER;
  }
}

int kcar_change_auth(RZ_CALL_CTX_* ctx, CONTAINER_HANDLE* handle, const KCAR_CHANGE_AUTH_RECORD* record,
                     uint32_t call_flags) {
  if (handle == nullptr || record == nullptr || handle->carrier == nullptr || handle->random.generate == nullptr)
    return kcar_answer(ctx, AZU_NTE_BAD_TYPE);
  Held held(handle->carrier);
  uint32_t r = change_auth(ctx, handle, handle->carrier, record, call_flags);
  if (r == AZU_ERROR_NOT_SUPPORTED || r == AZU_NTE_NOT_SUPPORTED) r = KCAR_CARRIER_CANNOT;
  return kcar_answer(ctx, r);
}

int kcar_set_disable_passwords(RZ_CALL_CTX_* ctx, CONTAINER_HANDLE* handle, int disable, uint32_t call_flags) {
  if (handle == nullptr || handle->carrier == nullptr) return kcar_answer(ctx, AZU_ERROR_INVALID_PARAMETER);
  KCAR_CURRENT_PARAMS* cp = handle->carrier;
  Held held(cp);
  KCAR_CTX_STATE* st = kstate(cp);
  // Disabling is one way: "do not disable" changes nothing, and asking it after the marks were set
  // is refused.
  if (!disable) return st->no_stored_defaults ? kcar_answer(ctx, AZU_NTE_PERM) : 1;
  if (!(call_flags & 0x2000u)) st->no_stored_defaults = 1;
  st->no_default_passwords = 1;
  return 1;
}
