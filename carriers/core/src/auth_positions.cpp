// Authentication positions: the descriptors and flags filled from the carrier, the checks before
// authentication operations, forgetting and logging out, and the provider's PIN answers.
#include <cstring>
#include <string>

#include "azu/status.h"
#include "azu/support/catalog.h"
#include "azu/support/regex.h"
#include "azu/support/secure.h"
#include "azu/support/trace.h"
#include "carriers/rdr.h"
#include "kcar/split.h"
#include "kcar/auth.h"
#include "kcar/sespake.h"
#include "kcar/carrier.h"
#include "kcar/carrier_names.h"
#include "kcar/container_load.h"
#include "kcar/lifecycle.h"
#include "kcar/keyset.h"
#include "kcar/sm_cache.h"
#include "kcont/keys.h"
#include "kcont/load.h"

namespace {

constexpr uint32_t kPresence[5] = {KCAR_AUTH_POS1, KCAR_AUTH_POS2, KCAR_AUTH_POS3, KCAR_AUTH_POS4, KCAR_AUTH_POS5};

// Holds a container handle's carrier context for one entry point.
struct Held {
  KCAR_CURRENT_PARAMS* cp;
  explicit Held(KCAR_CURRENT_PARAMS* c) : cp(c) { kcar_op_lock(cp); }
  ~Held() { kcar_release_context(cp); }
};

uint32_t synchronise(RZ_CALL_CTX_* ctx, PROV_CONTEXT* prov, KCAR_CURRENT_PARAMS* cp) {
  if (cp->state & KCAR_STATE_SYNCHRONISED) return 0;
  return kcont::synchronize_container_info(ctx, prov, cp);
}

void put32(uint8_t* p, uint32_t v) {
  for (int i = 0; i < 4; ++i) p[i] = static_cast<uint8_t>(v >> (8 * i));
}

}  // namespace

// ---- positions ----

KCAR_AUTH_DESCRIPTOR* auth_descriptor(KCAR_CURRENT_PARAMS* cp, uint32_t code) {
  KCAR_CTX_STATE* st = kstate(cp);
  uint32_t p = kcar_position_of(code);
  if (st == nullptr || p < 1 || p > 5) return nullptr;
  return &st->auth[p - 1];
}

bool auth_position_present(KCAR_CURRENT_PARAMS* cp, uint32_t position) {
  KCAR_CTX_STATE* st = kstate(cp);
  return st != nullptr && position >= 1 && position <= 5 && (st->auth_flags & kPresence[position - 1]) != 0;
}

uint32_t auth_main_code(KCAR_CURRENT_PARAMS* cp) {
  KCAR_CTX_STATE* st = kstate(cp);
  if (st == nullptr) return 0;
  return (st->auth_flags & KCAR_AUTH_MAIN_IS_2) ? st->auth[1].code : st->auth[2].code;
}

uint32_t auth_unblocking_code(KCAR_CURRENT_PARAMS* cp) {
  KCAR_CTX_STATE* st = kstate(cp);
  if (st == nullptr) return 0;
  if (st->auth_flags & KCAR_AUTH_POS1) return st->auth[0].code;
  if ((st->auth_flags & (KCAR_AUTH_POS2_UNBLOCKS | KCAR_AUTH_POS2)) == (KCAR_AUTH_POS2_UNBLOCKS | KCAR_AUTH_POS2))
    return st->auth[1].code;
  return 0;
}

bool is_software_password_container(const KCAR_CURRENT_PARAMS* cp) {
  KCAR_CTX_STATE* st = kstate(cp);
  return st != nullptr && (st->auth_flags & KCAR_AUTH_POS3) && (st->auth[2].code & 0xFu) == 0;
}

bool carrier_holds_containers(KCAR_CURRENT_PARAMS* cp) {
  KCAR_CTX_STATE* st = kstate(cp);
  return st != nullptr && st->names != nullptr && !(st->names->name_flags & KCAR_NAME_NO_CONTAINER);
}

bool kcar_is_silent(PROV_CONTEXT* prov, KCAR_CURRENT_PARAMS* cp) {
  KCAR_CTX_STATE* st = kstate(cp);
  return (prov != nullptr && (prov->flags & PROV_FLAG_SILENT)) || (st != nullptr && (st->open_flags & PROV_FLAG_SILENT));
}

void DeleteAuthParams(KCAR_CURRENT_PARAMS* cp) {
  KCAR_CTX_STATE* st = kstate(cp);
  if (st == nullptr) return;
  for (auto& d : st->auth) d.phrase.clear();
  st->auth_flags &= ~0x1FFFFu;
  st->auth_roles = 0;
  for (auto& k : st->auth_kinds) k = 0;
}

uint32_t FillOneAuthParam(RZ_CALL_CTX_* ctx, PROV_CONTEXT* prov, KCAR_CURRENT_PARAMS* cp, uint32_t role) {
  KCAR_AUTH_DESCRIPTOR* d = auth_descriptor(cp, role);
  if (d == nullptr) return AZU_ERROR_INVALID_PARAMETER;
  uint32_t code = 0;
  if (uint32_t r = car_auth_type(ctx, prov, cp, role, &code)) return r;
  uint32_t kind = code & 0xFu;
  uint32_t min = 0, max = 0;
  if (kind == 0) {
    max = 160;
  } else if (kind == 3) {
    // A 512-bit curve for the next verifier allows the shorter minimum.
    LPCRYPT_PARAMS next = nullptr;
    min = car_get_new_sespake_oid(ctx, prov, cp, role, &next) == 0 && next != nullptr && next->curve != nullptr &&
                  next->curve->coord_len == 64
              ? 4
              : 6;
    max = 160;
  } else if (kind == 2) {
    uint32_t utf8 = 0;
    if (uint32_t r = car_get_password_info(ctx, prov, cp, role, &min, &max, nullptr, &utf8)) return r;
    if (max > 160) max = 160;
    std::string phrase;
    size_t len = 256;
    uint32_t r = car_passwd_phrase(ctx, prov, cp, role, &len, nullptr);
    if (r == 0 && len > 0) {
      std::string buf(len + 1, '\0');
      size_t n = len;
      if ((r = car_passwd_phrase(ctx, prov, cp, role, &n, buf.data())) != 0 && r != AZU_ERROR_NOT_SUPPORTED) return r;
      if (r == 0) phrase.assign(buf.c_str());
    } else if (r != 0 && r != AZU_ERROR_NOT_SUPPORTED) {
      return r;
    }
    d->phrase = phrase;
    d->tries_left = 10;
    d->utf8 = utf8;
  }
  d->code = code;
  d->min_length = min;
  d->max_length = max;
  kstate(cp)->auth_kinds[kcar_position_of(role) - 1] = kind;
  return 0;
}

// The working saving policy of the context, adjusted per carrier.
static void adjust_policy_word(KCAR_CURRENT_PARAMS* cp) {
  KCAR_CTX_STATE* st = kstate(cp);
  uint32_t w = st->auth_positions[0] & 0xFFFFu;
  auto get = [&](int shift) { return (w >> shift) & 3u; };
  auto put = [&](int shift, uint32_t v) { w = (w & ~(3u << shift)) | (v << shift); };
  if (st->auth[2].code == 0x30u && get(0) == 1) put(0, 2);
  int flag1 = 0;
  bool store_allowed = cp->reader != nullptr && rdr_get_support_flag(cp->reader, 1, &flag1) == 0 && flag1 != 0;
  for (int shift : {2, 0, 6, 8})
    if (get(shift) == 3 && !store_allowed) put(shift, 2);
  if ((st->auth_flags & KCAR_AUTH_MAIN_IS_2) && get(2) == 1) put(2, 2);
  st->auth_positions[1] = w | (st->auth_positions[0] & 0xFFFF0000u);
}

uint32_t FillConstantAuthParams(RZ_CALL_CTX_* ctx, PROV_CONTEXT* prov, KCAR_CURRENT_PARAMS* cp) {
  KCAR_CTX_STATE* st = kstate(cp);
  if (st == nullptr) return AZU_ERROR_INVALID_PARAMETER;
  uint32_t b = 0;
  uint32_t r = car_get_all_password_flags(ctx, prov, cp, &b);
  if (r == AZU_ERROR_NOT_SUPPORTED) {
    b = 0x4;  // a carrier that names no roles holds software-password containers
  } else if (r != 0) {
    return r;
  }
  uint32_t f = st->auth_flags & ~0x79Fu;
  if (b & 0x2) f |= KCAR_AUTH_POS2;
  if (b & 0x8) f |= KCAR_AUTH_POS4;
  if (b & 0x10) f |= KCAR_AUTH_POS5;
  if (b & 0x4) f |= KCAR_AUTH_POS3;
  if (b & 0x1) f |= KCAR_AUTH_POS1;
  if (b & 0x1000) f |= KCAR_AUTH_FOLDER_REAUTH;
  if (b & 0x8000) f |= KCAR_AUTH_UNIQUE_TAIL;
  if (b & 0x4000) f |= KCAR_AUTH_CHANGE_WITH_OLD;
  if (b & 0x40000) f |= KCAR_AUTH_FORMAT_WARNING;
  f &= ~(KCAR_AUTH_MAIN_IS_2 | KCAR_AUTH_POS2_UNBLOCKS | KCAR_AUTH_RESTORE_1 | KCAR_AUTH_RESTORE_2);
  if (b & 0x2) {
    if (b & 0x800) f |= KCAR_AUTH_RESTORE_1;
    if (b & 0x20) f |= KCAR_AUTH_MAIN_IS_2;
    if (b & 0x40) f |= KCAR_AUTH_POS2_UNBLOCKS;
    if (b & 0x2000) f |= KCAR_AUTH_RESTORE_2;
  }
  st->auth_flags = f;
  st->auth_roles = f & 0x1Fu;
  const struct {
    uint32_t bit, role;
  } order[] = {{KCAR_AUTH_POS3, 0x30}, {KCAR_AUTH_POS2, 0x20}, {KCAR_AUTH_POS1, 0x10}, {KCAR_AUTH_POS4, 0x40},
               {KCAR_AUTH_POS5, 0x50}};
  for (const auto& o : order)
    if ((f & o.bit) && (r = FillOneAuthParam(ctx, prov, cp, o.role)) != 0) return r;
  const uint32_t unblock = auth_unblocking_code(cp);
  st->auth_flags &= ~(KCAR_AUTH_UNBLOCK_LOGIN | KCAR_AUTH_UNBLOCK_RESET | KCAR_AUTH_UNBLOCK_CHANGE | KCAR_AUTH_ADMIN_SETS_MAIN);
  if (unblock != 0) {
    if (b & 0x80) st->auth_flags |= KCAR_AUTH_UNBLOCK_LOGIN;
    if (b & 0x100) st->auth_flags |= KCAR_AUTH_UNBLOCK_RESET;
    if (b & 0x200) st->auth_flags |= KCAR_AUTH_UNBLOCK_CHANGE;
    if (unblock != auth_main_code(cp) && (b & 0x10000)) st->auth_flags |= KCAR_AUTH_ADMIN_SETS_MAIN;
  }
  adjust_policy_word(cp);
  return 0;
}

// ---- checks and forgetting ----

uint32_t password_filter(const char* text, car_list_* policies) {
  if (text == nullptr || std::strlen(text) > 160) return KCAR_BAD_PIN_LENGTH;
  if (policies == nullptr || policies->first == nullptr) return 0;
  char work[161] = {};
  std::strcpy(work, text);
  uint32_t result = 0;
  for (car_list_node_* n = policies->first; n != nullptr; n = n->next) {
    int matched = 0;
    if (support_regex_match(work, static_cast<const char*>(n->elem), &matched) != 0 || !matched) {
      result = KCAR_BAD_PIN_LENGTH;
      break;
    }
  }
  support_secure_wipe(work, sizeof(work));
  return result;
}

uint32_t prefix_pp_auth(RZ_CALL_CTX_* ctx, CONTAINER_HANDLE* handle, KCAR_CURRENT_PARAMS* cp, uint32_t code,
                        int allow_no_container_carrier) {
  if (handle == nullptr || kstate(cp) == nullptr || handle->random.generate == nullptr) return AZU_NTE_BAD_KEY_STATE;
  if (kcar_verify_only(handle->acquire_flags)) return KCAR_NO_CONTAINER_HANDLE;
  if (kcar_position_of(code) != 3) return 0;
  if (!carrier_holds_containers(cp)) return allow_no_container_carrier ? 0 : KCAR_NO_CONTAINER_CARRIER;
  if (cp->state & KCAR_STATE_SYNCHRONISED) return 0;
  if (is_software_password_container(cp)) cp->state &= ~KCAR_STATE_SYNCHRONISED;
  return kcont::synchronize_container_info(ctx, handle->prov, cp);
}

int auth_compare_name(RZ_CALL_CTX_* ctx, KCAR_CURRENT_PARAMS* cp, const char* name) {
  if (name == nullptr) return 0;
  int same = 0;
  for (uint32_t kind : {2u, 1u}) {
    char* n = auth_get_some_name(ctx, cp, kind);
    if (n != nullptr && std::strcmp(n, name) == 0) same = 1;
    rFreeMemory(ctx, n);
    if (same) break;
  }
  return same;
}

void clear_all_authentication_info(RZ_CALL_CTX_* ctx, KCAR_CURRENT_PARAMS* cp, uint32_t code) {
  if (kstate(cp) == nullptr) return;
  if (kcar_position_of(code) != 3 || !is_software_password_container(cp)) {
    DeleteMyPassword(ctx, cp, code);
    return;
  }
  switch (cp->protection_kind) {
    case 0:
      cp->protection_kind = KCAR_PROTECTION_PASSWORD;
      [[fallthrough]];
    case KCAR_PROTECTION_PASSWORD:
      DeleteMyPassword(ctx, cp, 0x30u);
      break;
    case KCAR_PROTECTION_CONTAINER:
      if (cp->encryption_carrier != nullptr) close_carrier_with_cache(ctx, cp->encryption_carrier);
      cp->encryption_carrier = nullptr;
      cp->encryption_container_name.clear();
      cp->protection_kind = KCAR_PROTECTION_PASSWORD;
      break;
    case KCAR_PROTECTION_SPLIT:
    case KCAR_PROTECTION_OTHER:
      cp->part_info.clear();
      cp->protection_kind = KCAR_PROTECTION_PASSWORD;
      break;
    default:
      break;
  }
}

const char* get_unique_for_password_string(const char* text, int flag) {
  if (text == nullptr || !flag) return text;
  const char* u = std::strrchr(text, '_');
  if (u == nullptr || u == text) return text;
  return u + 1;
}

uint32_t LogoutOneAuth(RZ_CALL_CTX_* ctx, PROV_CONTEXT* prov, KCAR_CURRENT_PARAMS* cp, uint32_t code) {
  if (kstate(cp) == nullptr) return AZU_ERROR_INVALID_PARAMETER;
  uint32_t r = 0;
  if (!is_software_password_container(cp)) {
    if (cp->sm_session_id != 0) drop_sm(ctx, prov, cp);
    r = car_logout(ctx, prov, cp);
  }
  if (code == auth_main_code(cp)) kcont::clear_unmasked_keys_info(cp);
  DeleteMyPassword(ctx, cp, code);
  return r;
}

uint32_t Logout(RZ_CALL_CTX_* ctx, PROV_CONTEXT* prov, KCAR_CURRENT_PARAMS* cp) {
  return LogoutOneAuth(ctx, prov, cp, auth_main_code(cp));
}

// ---- the password word ----

uint32_t create_password_term(RZ_CALL_CTX_* ctx, PROV_CONTEXT* prov, KCAR_CURRENT_PARAMS* cp, uint32_t code,
                              char** out) {
  *out = nullptr;
  size_t len = 0;
  if (cp->reader != nullptr && car_capture_reader(ctx, prov, cp) == 0 &&
      rdr_passwd_term(cp->reader, code & 0xF0u, &len, nullptr) == 0 && len > 0) {
    auto* t = static_cast<char*>(rAllocMemory(ctx, len + 1, RZ_MEM_GENERAL));
    if (t == nullptr) return AZU_NTE_NO_MEMORY;
    size_t n = len;
    if (rdr_passwd_term(cp->reader, code & 0xF0u, &n, t) == 0) {
      t[n] = 0;
      *out = t;
      return 0;
    }
    rFreeMemory(ctx, t);
  }
  uint32_t role = code & 0xF0u;
  uint32_t kind = code & 0xFu;
  uint32_t number;
  if (kind == 3) number = role == 0x20 ? 2149 : role == 0x10 ? 2150 : 2148;
  else number = (role == 0x20 ? 2081 : role == 0x10 ? 2082 : 2080) + (kind == 0 ? 71 : 0);
  *out = kcar_get_export_tchar_string(ctx, number);
  return *out ? 0 : AZU_NTE_NO_MEMORY;
}

// ---- provider answers ----

int kcar_pin_info(RZ_CALL_CTX_* ctx, CONTAINER_HANDLE* handle, uint32_t* len, uint8_t* buf) {
  if (handle == nullptr || handle->carrier == nullptr || len == nullptr) return kcar_answer(ctx, AZU_NTE_BAD_KEY_STATE);
  KCAR_CURRENT_PARAMS* cp = handle->carrier;
  Held held(cp);
  KCAR_CTX_STATE* st = kstate(cp);
  if (!carrier_holds_containers(cp)) return kcar_answer(ctx, KCAR_NO_CONTAINER_CARRIER);
  if (uint32_t r = synchronise(ctx, handle->prov, cp)) return kcar_answer(ctx, r);
  if (cp->protection_kind == KCAR_PROTECTION_SPLIT || cp->protection_kind == KCAR_PROTECTION_OTHER) {
    NK_AUTH_PARAMS names;
    if (decode_auth_params_nk(cp->part_info, names) != 0) return kcar_answer(ctx, AZU_ERROR_INVALID_PARAMETER);
    uint32_t r = nk_info(&names, cp->has_split_id ? cp->split_id : nullptr, len, buf);
    return r == 0 ? 1 : kcar_answer(ctx, r);
  }
  if (cp->protection_kind == KCAR_PROTECTION_CONTAINER) {
    if (cp->encryption_container_name.empty()) return kcar_answer(ctx, AZU_NTE_BAD_FLAGS);
    uint32_t need = static_cast<uint32_t>(cp->encryption_container_name.size() + 1 + 4);
    if (need < 16) need = 16;
    if (buf == nullptr) {
      *len = need;
      return 1;
    }
    if (*len < need) {
      *len = need;
      return kcar_answer(ctx, AZU_ERROR_MORE_DATA);
    }
    std::memset(buf, 0, need);
    buf[0] = 1;
    std::memcpy(buf + 4, cp->encryption_container_name.c_str(), cp->encryption_container_name.size() + 1);
    *len = need;
    return 1;
  }
  if (buf == nullptr) {
    *len = 16;
    return 1;
  }
  if (*len < 16) {
    *len = 16;
    return kcar_answer(ctx, AZU_ERROR_MORE_DATA);
  }
  const uint32_t main = auth_main_code(cp);
  const KCAR_AUTH_DESCRIPTOR* d = auth_descriptor(cp, main);
  uint8_t source = 0;
  if (is_software_password_container(cp) && !(cp->container_flags & KCAR_CONTAINER_PASSWORD)) source = 5;
  int is_default = 0;
  if (source == 0 && (main & 0xF0u) == 0x20u &&
      car_is_default_password(ctx, handle->prov, cp, main, &is_default) == 0 && is_default)
    source = 5;
  std::memset(buf, 0, 16);
  buf[0] = source;
  put32(buf + 4, d ? d->min_length : 0);
  put32(buf + 8, d ? d->max_length : 0);
  put32(buf + 12, main);
  *len = 16;
  (void)st;
  return 1;
}

int kcar_pin_info_wnd(RZ_CALL_CTX_* ctx, PWDFKC_CONTEXT* wnd, uint32_t* len, uint8_t* buf) {
  if (len == nullptr) return kcar_answer(ctx, AZU_NTE_BAD_KEY_STATE);
  if (buf == nullptr || *len < sizeof(PWDFKC_AUTH_INFO)) {
    *len = sizeof(PWDFKC_AUTH_INFO);
    return buf == nullptr ? 1 : kcar_answer(ctx, AZU_ERROR_MORE_DATA);
  }
  PWDFKC_AUTH_INFO info{};
  uint32_t r = rzui_callback_get_auth_info(wnd, nullptr, &info);
  if (r != 0) return kcar_answer(ctx, r);
  std::memcpy(buf, &info, sizeof(info));
  *len = sizeof(info);
  return 1;
}

int kcar_auth_info(RZ_CALL_CTX_* ctx, CONTAINER_HANDLE* handle, uint32_t* len, uint8_t* buf) {
  if (handle == nullptr || handle->carrier == nullptr || len == nullptr) return kcar_answer(ctx, AZU_NTE_BAD_KEY_STATE);
  KCAR_CURRENT_PARAMS* cp = handle->carrier;
  Held held(cp);
  KCAR_CTX_STATE* st = kstate(cp);
  const bool with3 = (st->auth_flags & KCAR_AUTH_POS3) && carrier_holds_containers(cp);
  const uint32_t order[] = {3, 2, 1, 4, 5};
  uint32_t count = 0;
  for (uint32_t p : order)
    if (auth_position_present(cp, p) && (p != 3 || with3)) ++count;
  const uint32_t size = count < 2 ? 20 : 8 + 12 * count;
  if (buf == nullptr) {
    *len = size;
    return 1;
  }
  if (*len < size) {
    *len = size;
    return kcar_answer(ctx, AZU_ERROR_MORE_DATA);
  }
  uint32_t b = 0;
  uint32_t r = car_get_all_password_flags(ctx, handle->prov, cp, &b);
  if (r != 0 && r != AZU_ERROR_NOT_SUPPORTED) return kcar_answer(ctx, r);
  const uint32_t f = st->auth_flags;
  uint32_t flags = ((b & 0x400) ? 0x1u : 0);
  const struct {
    uint32_t from, to;
  } map[] = {{0x20, 0x2},     {0x40, 0x4},    {0x800, 0x8},   {0x1000, 0x10}, {0x2000, 0x20},   {0x4000, 0x40},
             {0x100, 0x80},   {0x8000, 0x100}, {0x80, 0x200}, {0x200, 0x400}, {0x10000, 0x800}};
  for (const auto& m : map)
    if (f & m.from) flags |= m.to;
  std::memset(buf, 0, size);
  put32(buf, count);
  put32(buf + 4, flags);
  uint8_t* e = buf + 8;
  for (uint32_t p : order) {
    if (!auth_position_present(cp, p) || (p == 3 && !with3)) continue;
    const KCAR_AUTH_DESCRIPTOR& d = st->auth[p - 1];
    e[0] = static_cast<uint8_t>(p);
    e[1] = static_cast<uint8_t>(d.code & 0xFu);
    put32(e + 4, d.min_length);
    put32(e + 8, d.max_length);
    e += 12;
  }
  *len = size;
  return 1;
}

int kcar_get_passwd_term(RZ_CALL_CTX_* ctx, CONTAINER_HANDLE* handle, char* buf, uint32_t* len, uint32_t type) {
  if (handle == nullptr || handle->carrier == nullptr || len == nullptr) return kcar_answer(ctx, AZU_NTE_BAD_KEY_STATE);
  KCAR_CURRENT_PARAMS* cp = handle->carrier;
  Held held(cp);
  KCAR_CTX_STATE* st = kstate(cp);
  uint32_t code = 0;
  if (type == 0) {
    code = auth_main_code(cp);
  } else if (type <= 5 && auth_position_present(cp, type) && (type != 3 || carrier_holds_containers(cp))) {
    code = st->auth[type - 1].code;
  }
  if (code == 0) return kcar_answer(ctx, AZU_NTE_BAD_FLAGS);
  support_wnd_language_update();
  char* term = nullptr;
  if (uint32_t r = create_password_term(ctx, handle->prov, cp, code, &term)) return kcar_answer(ctx, r);
  const size_t need = std::strlen(term) + 1;
  uint32_t status = 0;
  if (need > 4096) {
    status = AZU_NTE_FAIL;
  } else if (buf == nullptr) {
    *len = static_cast<uint32_t>(need);
  } else if (*len < need) {
    *len = static_cast<uint32_t>(need);
    status = AZU_ERROR_MORE_DATA;
  } else {
    std::memcpy(buf, term, need);
    *len = static_cast<uint32_t>(need);
  }
  rFreeMemory(ctx, term);
  return kcar_answer(ctx, status);
}

int kcar_clear_passwd(RZ_CALL_CTX_* ctx, CONTAINER_HANDLE* handle, uint32_t flags) {
  if (handle == nullptr) return kcar_answer(ctx, AZU_NTE_BAD_KEY_STATE);
  if (handle->carrier == nullptr || kcar_verify_only(handle->acquire_flags)) {
    KCAR_CONTEXT* mgr = kcar_manager_of(ctx);
    uint32_t r = mgr ? clear_password_cache(ctx, mgr) : 0;
    if (r != 0) return kcar_answer(ctx, r);
    clear_sm_cache(ctx, mgr);
    if (flags & 0x2000u) return 1;
    int machine = (handle->acquire_flags & PROV_FLAG_MACHINE_KEYSET) ? 1 : 0;
    r = rdr_passwd_default_clear_all(machine);
    return kcar_answer(ctx, r == AZU_ERROR_FILE_NOT_FOUND ? 0 : r);
  }
  KCAR_CURRENT_PARAMS* cp = handle->carrier;
  Held held(cp);
  uint32_t status = 0;
  if (!(flags & 0x2000u)) {
    if (auth_position_present(cp, 2)) status = car_passwd_default_clear(ctx, handle->prov, cp, 0x20u);
    if (auth_position_present(cp, 3)) status = car_passwd_default_clear(ctx, handle->prov, cp, 0x30u);
  }
  Logout(ctx, handle->prov, cp);
  return kcar_answer(ctx, status);
}
