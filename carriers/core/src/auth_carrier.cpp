// The carrier's login and password calls: each is one reader call in the restore pattern; PIN
// texts pass through 161-byte working buffers that are zeroed on every path.
#include <array>
#include <cstring>
#include <string>
#include <vector>

#include "azu/status.h"
#include "azu/support/codepage.h"
#include "azu/support/secure.h"
#include "azu/support/trace.h"
#include "carriers/rdr.h"
#include "kcar/auth.h"
#include "kcar/carrier.h"

namespace {

constexpr uint32_t kTooMany = AZU_NTE_FAIL;

// A PIN working copy: 160 characters and a terminator, zeroed when it goes.
class PinBuffer {
 public:
  PinBuffer() { b_.fill(0); }
  ~PinBuffer() { support_secure_wipe(b_.data(), b_.size()); }
  PinBuffer(const PinBuffer&) = delete;
  PinBuffer& operator=(const PinBuffer&) = delete;
  char* data() { return b_.data(); }
  static constexpr size_t capacity() { return 160; }

 private:
  std::array<char, 161> b_;
};

bool encoding_is_utf8() {
  const char* e = get_current_encoding();
  return e != nullptr && (std::strstr(e, "utf8") != nullptr || std::strstr(e, "UTF-8") != nullptr);
}

bool role_wants_utf8(KCAR_CURRENT_PARAMS* cp, uint32_t role) {
  KCAR_AUTH_DESCRIPTOR* d = auth_descriptor(cp, role);
  return d != nullptr && d->utf8 != 0;
}

// The text the carrier receives: the PIN itself, or its UTF-8 form in out when the role asks for
// UTF-8 and the code page is another. 0 or 0x8010002A.
uint32_t carrier_pin(RZ_CALL_CTX_* ctx, KCAR_CURRENT_PARAMS* cp, uint32_t role, const char* pin, PinBuffer& work,
                     PinBuffer& out, const char** answer) {
  *answer = pin;
  if (pin == nullptr || !role_wants_utf8(cp, role) || encoding_is_utf8()) return 0;
  size_t n = std::strlen(pin);
  if (n > PinBuffer::capacity()) return KCAR_BAD_PIN_LENGTH;
  std::memcpy(work.data(), pin, n);
  if (pcallctx_2utf8len(ctx, work.data()) > PinBuffer::capacity()) return KCAR_BAD_PIN_LENGTH;
  if (pcallctx_2utf8cpy(ctx, out.data(), work.data()) == nullptr) return KCAR_BAD_PIN_LENGTH;
  *answer = out.data();
  return 0;
}

uint32_t select_when_needed(RZ_CALL_CTX_* ctx, PROV_CONTEXT* prov, KCAR_CURRENT_PARAMS* cp) {
  KCAR_CTX_STATE* st = kstate(cp);
  if (st->reader_state & KCAR_RSTATE_APPLET) return 0;
  return crdr_select_applet(ctx, prov, cp, st->current_applet);
}

uint32_t too_many(uint32_t r, const char* fn = nullptr) {
  if (fn != nullptr) SUPPORT_TRACE(SUPPORT_TRACE_ERROR, "%s: Too many restore retries, 0x%x", fn, r);
  else SUPPORT_TRACE(SUPPORT_TRACE_ERROR, "Too many restore retries, 0x%x", r);
  return kTooMany;
}

// The restore pattern: capture, call, hand a failure to the restore handler; at most 20 rounds.
template <typename Call>
uint32_t restore_loop(RZ_CALL_CTX_* ctx, PROV_CONTEXT* prov, KCAR_CURRENT_PARAMS* cp, Call call) {
  uint32_t r = 0;
  for (int attempt = 0; attempt < KCAR_MAX_ATTEMPTS; ++attempt) {
    if ((r = car_capture_reader(ctx, prov, cp)) != 0) return r;
    r = call();
    if (r == 0) return 0;
    uint32_t h = RdrHandler(ctx, prov, cp, r);
    if (h != 0) return h;
  }
  return too_many(r);
}

// Records a post action (4 restore default login, 5 clear tries) for an answer that wants a login
// first and runs the handler: 0 when the recorded action ran during the login (*done set).
uint32_t handle_with_post_action(RZ_CALL_CTX_* ctx, PROV_CONTEXT* prov, KCAR_CURRENT_PARAMS* cp, uint32_t status,
                                 uint32_t code, uint32_t role, uint32_t role2, bool* done) {
  KCAR_CTX_STATE* st = kstate(cp);
  *done = false;
  if (st->post.code != 0) return AZU_NTE_FAIL;
  st->post = KCAR_POST_ACTION{code, 0, nullptr, role, role2};
  uint32_t h = RdrHandler(ctx, prov, cp, status);
  bool own_done = st->post.code == code && st->post.done;
  st->post = KCAR_POST_ACTION{};
  if (h != 0) return h;
  *done = own_done;
  return 0;
}

// The folder part of a stored default password's key (null: none).
const char* default_password_folder(KCAR_CURRENT_PARAMS* cp, uint32_t role) {
  KCAR_CTX_STATE* st = kstate(cp);
  if ((role & 0xF0u) == 0x20u || (st->auth_positions[1] & 0x20u) || st->names == nullptr) return nullptr;
  if ((cp->universal_flags & KCAR_CARRIER_FOLDERS) && !(cp->universal_flags & KCAR_CARRIER_FOLDER_IS_NAME))
    return st->names->folder;
  return st->names->name;
}

const char* default_password_unique(KCAR_CURRENT_PARAMS* cp) {
  KCAR_CTX_STATE* st = kstate(cp);
  if (st->names == nullptr || st->names->unique == nullptr) return "";
  return get_unique_for_password_string(st->names->unique, (st->auth_flags & KCAR_AUTH_UNIQUE_TAIL) ? 1 : 0);
}

const char* media_type_of(KCAR_CURRENT_PARAMS* cp) {
  KCAR_CTX_STATE* st = kstate(cp);
  return st->names != nullptr ? st->names->media_type : "";
}

// Converts text (n bytes) from the code page to a wide copy and answers what use makes of it,
// or fallback when the copy cannot be made; the copy is wiped and freed either way.
template <class T, class F>
T through_wide(RZ_CALL_CTX_* ctx, const char* text, size_t n, uint32_t code_page, T fallback, F use) {
  auto* wide = static_cast<wchar_t*>(rAllocMemory(ctx, (n + 1) * sizeof(wchar_t), RZ_MEM_GENERAL));
  if (wide == nullptr) return fallback;
  T answer = fallback;
  if (MultiByteToWideChar(code_page, 0, text, -1, wide, static_cast<int>(n + 1)) > 0) answer = use(wide);
  support_secure_wipe(wide, (n + 1) * sizeof(wchar_t));
  rFreeMemory(ctx, wide);
  return answer;
}

}  // namespace

// ---- code pages ----

size_t pcallctx_2utf8len(RZ_CALL_CTX_* ctx, const char* text) {
  if (text == nullptr || text[0] == 0) return 0;
  size_t n = std::strlen(text);
  if (encoding_is_utf8()) return n;
  return through_wide<size_t>(ctx, text, n, CP_ACP, 0, [](const wchar_t* wide) -> size_t {
    int u = WideCharToMultiByte(CP_UTF8, 0, wide, -1, nullptr, 0, nullptr, nullptr);
    return u > 0 ? static_cast<size_t>(u - 1) : 0;
  });
}

char* pcallctx_2utf8cpy(RZ_CALL_CTX_* ctx, char* dst, const char* text) {
  if (dst == nullptr || text == nullptr) return nullptr;
  size_t n = std::strlen(text);
  if (encoding_is_utf8()) return static_cast<char*>(std::memcpy(dst, text, n + 1));
  return through_wide<char*>(ctx, text, n, CP_ACP, nullptr, [dst](const wchar_t* wide) -> char* {
    int u = WideCharToMultiByte(CP_UTF8, 0, wide, -1, nullptr, 0, nullptr, nullptr);
    return u > 0 && WideCharToMultiByte(CP_UTF8, 0, wide, -1, dst, u, nullptr, nullptr) == u ? dst : nullptr;
  });
}

char* pcallctx_utf82cpy(RZ_CALL_CTX_* ctx, char* dst, const char* text) {
  if (dst == nullptr || text == nullptr) return nullptr;
  size_t n = std::strlen(text);
  if (encoding_is_utf8()) return static_cast<char*>(std::memcpy(dst, text, n + 1));
  // A single-byte code page never needs more bytes than the UTF-8 text had.
  return through_wide<char*>(ctx, text, n, CP_UTF8, nullptr, [dst, n](const wchar_t* wide) -> char* {
    return safe_wcsrtombs(dst, wide, n + 1) != static_cast<size_t>(-1) ? dst : nullptr;
  });
}

// ---- the calls ----

uint32_t car_auth_type(RZ_CALL_CTX_* ctx, PROV_CONTEXT* prov, KCAR_CURRENT_PARAMS* cp, uint32_t role, uint32_t* code) {
  if (kstate(cp) == nullptr || code == nullptr) return AZU_ERROR_INVALID_PARAMETER;
  if (uint32_t r = select_when_needed(ctx, prov, cp)) return r;
  uint32_t r = 0;
  for (int attempt = 0; attempt < KCAR_MAX_ATTEMPTS; ++attempt) {
    if ((r = car_capture_reader(ctx, prov, cp)) != 0) return r;
    r = rdr_password_type(cp->reader, role & 0xF0u, code);
    if (r == 0) return 0;
    if (r == AZU_ERROR_NOT_SUPPORTED) {
      *code = role & 0xF0u;  // a software password of the role
      return 0;
    }
    uint32_t h = RdrHandler(ctx, prov, cp, r);
    if (h != 0) return h;
  }
  return too_many(r);
}

uint32_t car_simple_login(RZ_CALL_CTX_* ctx, PROV_CONTEXT* prov, KCAR_CURRENT_PARAMS* cp, uint32_t role,
                          const char* pin, uint32_t* tries) {
  if (kstate(cp) == nullptr || tries == nullptr) return AZU_ERROR_INVALID_PARAMETER;
  PinBuffer work, converted;
  const char* sent = nullptr;
  if (uint32_t r = carrier_pin(ctx, cp, role, pin, work, converted, &sent)) return r;
  uint32_t r = 0;
  for (int attempt = 0; attempt < KCAR_MAX_ATTEMPTS; ++attempt) {
    if ((r = car_capture_reader(ctx, prov, cp)) != 0) return r;
    r = rdr_login_ex(cp->reader, role & 0xF0u, sent, tries);
    if (r == 0 || r == KCAR_WRONG_PIN || r == KCAR_PIN_BLOCKED || r == KCAR_BAD_PIN_LENGTH || is_auth_code(r)) return r;
    uint32_t h = RdrHandler(ctx, prov, cp, r);
    if (h != 0) return h;
  }
  return too_many(r);
}

uint32_t car_self_login(RZ_CALL_CTX_* ctx, PROV_CONTEXT* prov, KCAR_CURRENT_PARAMS* cp, uint32_t role) {
  uint32_t r = 0;
  for (int attempt = 0; attempt < KCAR_MAX_ATTEMPTS; ++attempt) {
    if ((r = car_capture_reader(ctx, prov, cp)) != 0) return r;
    r = rdr_self_login_ex(cp->reader, role & 0xF0u);
    if (r == 0) return 0;
    if (is_auth_code(r)) return r;  // the login itself is refused: its answer is the result
    uint32_t h = RdrHandler(ctx, prov, cp, r);
    if (h != 0) return h;
  }
  return too_many(r);
}

uint32_t car_self_change(RZ_CALL_CTX_* ctx, PROV_CONTEXT* prov, KCAR_CURRENT_PARAMS* cp, uint32_t role) {
  if (kstate(cp) == nullptr) return AZU_ERROR_INVALID_PARAMETER;
  return restore_loop(ctx, prov, cp, [&] { return rdr_self_change(cp->reader, role & 0xF0u); });
}

uint32_t car_restore_default_login(RZ_CALL_CTX_* ctx, PROV_CONTEXT* prov, KCAR_CURRENT_PARAMS* cp) {
  if (kstate(cp) == nullptr) return AZU_ERROR_INVALID_PARAMETER;
  uint32_t r = 0;
  for (int attempt = 0; attempt < KCAR_MAX_ATTEMPTS; ++attempt) {
    if ((r = car_capture_reader(ctx, prov, cp)) != 0) return r;
    r = rdr_restore_default_login(cp->reader);
    if (r == 0) return 0;
    if (r == 0x252D1210u || r == 0x252D1220u) {
      bool done = false;
      uint32_t h = handle_with_post_action(ctx, prov, cp, r, 4, r & 0xF0u, 0x20u, &done);
      if (h != 0) return h;
      if (done) return 0;
      continue;
    }
    uint32_t h = RdrHandler(ctx, prov, cp, r);
    if (h != 0) return h;
  }
  return too_many(r);
}

uint32_t car_clear_tries(RZ_CALL_CTX_* ctx, PROV_CONTEXT* prov, KCAR_CURRENT_PARAMS* cp, uint32_t role) {
  if (kstate(cp) == nullptr) return AZU_ERROR_INVALID_PARAMETER;
  uint32_t r = 0;
  for (int attempt = 0; attempt < KCAR_MAX_ATTEMPTS; ++attempt) {
    if ((r = car_capture_reader(ctx, prov, cp)) != 0) return r;
    r = rdr_clear_tries(cp->reader, role);
    if (r == 0) return 0;
    if (r == 0x252D1210u) {
      bool done = false;
      uint32_t h = handle_with_post_action(ctx, prov, cp, r, 5, 0x10u, role, &done);
      if (h != 0) return h;
      if (done) return 0;
      continue;
    }
    uint32_t h = RdrHandler(ctx, prov, cp, r);
    if (h != 0) return h;
  }
  return too_many(r);
}

uint32_t car_change_password_under_login(RZ_CALL_CTX_* ctx, PROV_CONTEXT* prov, KCAR_CURRENT_PARAMS* cp,
                                         const KCAR_PASSWORD_ENTRY* current, const KCAR_PASSWORD_ENTRY* next,
                                         int allow_auth) {
  if (kstate(cp) == nullptr || current == nullptr) return AZU_ERROR_INVALID_PARAMETER;
  const uint32_t role = current->code;
  const uint32_t new_role = next ? next->code : 0;
  PinBuffer w1, c1, w2, c2;
  const char* cur = current->text;
  const char* nxt = next ? next->text : nullptr;
  if (carrier_pin(ctx, cp, role, current->text, w1, c1, &cur) != 0) return KCAR_BAD_PIN_LENGTH;
  if (next != nullptr && carrier_pin(ctx, cp, role, next->text, w2, c2, &nxt) != 0) return KCAR_BAD_PIN_LENGTH;
  uint32_t r = 0;
  for (int attempt = 0; attempt < KCAR_MAX_ATTEMPTS; ++attempt) {
    if ((r = car_capture_reader(ctx, prov, cp)) != 0) return r;
    // The reader takes the position whose PIN changes, its new text, and the authenticating one.
    r = rdr_auth_change(cp->reader, new_role ? (new_role & 0xF0u) : (role & 0xF0u), nxt, role & 0xF0u,
                        cur != nullptr && cur[0] != 0 ? cur : nullptr);
    if (r == 0) return 0;
    if (!allow_auth && is_auth_code(r)) return r;
    uint32_t h = RdrHandler(ctx, prov, cp, r);
    if (h != 0) return h;
  }
  return too_many(r, "crdr_login_change");
}

uint32_t car_passwd_phrase(RZ_CALL_CTX_* ctx, PROV_CONTEXT* prov, KCAR_CURRENT_PARAMS* cp, uint32_t role,
                           size_t* len, char* buf) {
  if (kstate(cp) == nullptr || len == nullptr) return AZU_ERROR_INVALID_PARAMETER;
  return restore_loop(ctx, prov, cp, [&] { return rdr_passwd_phrase(cp->reader, role & 0xF0u, len, buf); });
}

uint32_t car_get_password_info(RZ_CALL_CTX_* ctx, PROV_CONTEXT* prov, KCAR_CURRENT_PARAMS* cp, uint32_t role,
                               uint32_t* min, uint32_t* max, uint32_t* third, uint32_t* utf8) {
  if (kstate(cp) == nullptr || min == nullptr || max == nullptr) return AZU_ERROR_INVALID_PARAMETER;
  if (uint32_t r = select_when_needed(ctx, prov, cp)) return r;
  uint64_t mn = 0, mx = 0;
  uint32_t kind = 0, u = 0;
  uint32_t r = restore_loop(ctx, prov, cp, [&] { return rdr_get_password_info(cp->reader, role & 0xF0u, &mn, &mx, &kind, &u); });
  if (r != 0) return r;
  *min = static_cast<uint32_t>(mn);
  *max = static_cast<uint32_t>(mx);
  if (third != nullptr) *third = kind;
  if (utf8 != nullptr) *utf8 = u == 1 ? 1 : 0;
  return 0;
}

uint32_t car_is_default_password(RZ_CALL_CTX_* ctx, PROV_CONTEXT* prov, KCAR_CURRENT_PARAMS* cp, uint32_t role,
                                 int* is_default) {
  if (kstate(cp) == nullptr || is_default == nullptr) return AZU_ERROR_INVALID_PARAMETER;
  if (uint32_t r = select_when_needed(ctx, prov, cp)) return r;
  return restore_loop(ctx, prov, cp, [&] { return rdr_exist_default_password(cp->reader, role, is_default); });
}

uint32_t car_get_default_password(RZ_CALL_CTX_* ctx, PROV_CONTEXT* prov, KCAR_CURRENT_PARAMS* cp, uint32_t role,
                                  char* buf, size_t len) {
  if (kstate(cp) == nullptr || buf == nullptr || len > 160) return AZU_ERROR_INVALID_PARAMETER;
  if (uint32_t r = select_when_needed(ctx, prov, cp)) return r;
  PinBuffer read, local;
  uint32_t r = restore_loop(ctx, prov, cp, [&] { return rdr_get_default_password(cp->reader, role, read.data(), len); });
  if (r != 0) return r;
  const char* answer = read.data();
  if (role_wants_utf8(cp, role) && !encoding_is_utf8()) {
    if (pcallctx_utf82cpy(ctx, local.data(), read.data()) == nullptr) return KCAR_BAD_PIN_LENGTH;
    answer = local.data();
  }
  size_t n = strnlen(answer, len);
  std::memcpy(buf, answer, n);
  buf[n] = 0;
  return 0;
}

uint32_t car_get_auth_state(RZ_CALL_CTX_* ctx, PROV_CONTEXT* prov, KCAR_CURRENT_PARAMS* cp, uint32_t role) {
  KCAR_CTX_STATE* st = kstate(cp);
  if (st == nullptr) return AZU_ERROR_INVALID_PARAMETER;
  if (uint32_t r = select_when_needed(ctx, prov, cp)) return r;
  uint32_t r = 0;
  for (int attempt = 0; attempt < KCAR_MAX_ATTEMPTS; ++attempt) {
    if ((r = car_capture_reader(ctx, prov, cp)) != 0) return r;
    r = rdr_get_auth_state(cp->reader, role & 0xF0u);
    if (r == 0) return (st->no_default_passwords || (role & 0xFu) == 3) ? AZU_NTE_NOT_SUPPORTED : 0;
    if (is_auth_code(r) || r == KCAR_PIN_BLOCKED || r == KCAR_CANCELLED || r == KCAR_NOT_AUTHENTICATED) return r;
    uint32_t h = RdrHandler(ctx, prov, cp, r);
    if (h != 0) return h;
  }
  return too_many(r);
}

uint32_t car_get_sespake_counters(RZ_CALL_CTX_* ctx, PROV_CONTEXT* prov, KCAR_CURRENT_PARAMS* cp, uint32_t role,
                                  uint32_t counters[3], uint32_t* present) {
  if (kstate(cp) == nullptr || counters == nullptr || present == nullptr) return AZU_ERROR_INVALID_PARAMETER;
  return restore_loop(ctx, prov, cp, [&] { return rdr_get_sespake_counters(cp->reader, role, counters, present); });
}

uint32_t car_passwd_default_clear(RZ_CALL_CTX_* ctx, PROV_CONTEXT* prov, KCAR_CURRENT_PARAMS* cp, uint32_t role) {
  (void)ctx;
  KCAR_CTX_STATE* st = kstate(cp);
  if (st == nullptr) return AZU_ERROR_INVALID_PARAMETER;
  uint32_t first = 0;
  if (auth_position_present(cp, 1)) first = st->auth[0].code;
  else if ((st->auth_positions[1] & 0x42u) == 0x42u) first = st->auth[1].code;
  if (first != 0 && (first & 0xF0u) == (role & 0xF0u)) return 0;
  uint32_t r = rdr_passwd_default_clear(cp->reader, static_cast<int>(machine_flag(prov, cp)), media_type_of(cp),
                                        default_password_unique(cp), default_password_folder(cp, role));
  return r == AZU_ERROR_FILE_NOT_FOUND ? 0 : r;
}

uint32_t car_get_default_passwd(RZ_CALL_CTX_* ctx, PROV_CONTEXT* prov, KCAR_CURRENT_PARAMS* cp, uint32_t role,
                                char** out) {
  KCAR_CTX_STATE* st = kstate(cp);
  if (st == nullptr || out == nullptr) return AZU_ERROR_INVALID_PARAMETER;
  *out = nullptr;
  if (st->no_stored_defaults) return AZU_NTE_BAD_KEY_STATE;
  const int machine = static_cast<int>(machine_flag(prov, cp));
  const char* folder = default_password_folder(cp, role);
  size_t len = 0;
  uint32_t r = rdr_passwd_default_get(cp->reader, machine, media_type_of(cp), default_password_unique(cp), folder, &len,
                                      nullptr);
  if (r == AZU_NTE_NOT_SUPPORTED || r == AZU_ERROR_FILE_NOT_FOUND) return AZU_ERROR_FILE_NOT_FOUND;
  if (r != 0) return r;
  if (len > 160) return 0x8010006Au;
  auto* p = static_cast<char*>(rAllocMemory(ctx, len + 1, RZ_MEM_GENERAL));
  if (p == nullptr) return AZU_NTE_NO_MEMORY;
  std::memset(p, 0, len + 1);
  r = rdr_passwd_default_get(cp->reader, machine, media_type_of(cp), default_password_unique(cp), folder, &len, p);
  if (r != 0) {
    support_secure_wipe(p, len + 1);
    rFreeMemory(ctx, p);
    return r == AZU_NTE_NOT_SUPPORTED ? AZU_ERROR_FILE_NOT_FOUND : r;
  }
  *out = p;
  return 0;
}

uint32_t car_passwd_default_set(RZ_CALL_CTX_*, PROV_CONTEXT* prov, KCAR_CURRENT_PARAMS* cp, uint32_t role,
                                const char* password) {
  if (kstate(cp) == nullptr || password == nullptr) return AZU_ERROR_INVALID_PARAMETER;
  return rdr_passwd_default_set(cp->reader, static_cast<int>(machine_flag(prov, cp)), media_type_of(cp),
                                default_password_unique(cp), default_password_folder(cp, role), password);
}
