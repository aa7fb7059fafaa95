// Reader layer: PINs, passwords, SESPAKE on the carrier, stored default passwords and the default
// reader.
#include <endian.h>

#include <array>
#include <cstring>
#include <string>

#include "azu/support/protect.h"
#include "azu/support/registry.h"
#include "azu/support/secure.h"
#include "azu/support/trace.h"
#include "carriers/framework/src/internal.h"
#include "carriers/rdr.h"

using namespace carriers::fw;

namespace {

constexpr uint32_t kPinTooLong = 0x8010002Au;
constexpr uint32_t kNotImplemented = 0x80090029u;
constexpr uint32_t kConfigAbsent = 1006u;

carriers::testing::WipeHook g_wipe_hook = nullptr;

// A PIN or password working copy: at most 160 characters and a terminator, zeroed on every path.
class WorkBuffer {
 public:
  WorkBuffer() { buf_.fill(0); }
  ~WorkBuffer() {
    support_secure_wipe(buf_.data(), buf_.size());
    if (g_wipe_hook != nullptr) g_wipe_hook(buf_.data(), buf_.size());
  }
  WorkBuffer(const WorkBuffer&) = delete;
  WorkBuffer& operator=(const WorkBuffer&) = delete;
  char* data() { return buf_.data(); }
  size_t size() const { return buf_.size(); }

 private:
  std::array<char, RDR_PIN_MAX + 1> buf_;
};

bool fallback(uint32_t st) { return st == SUPSYS_ERR_NOT_SUPPORTED || st == kNotImplemented; }

bool valid_type(uint32_t t) {
  uint32_t hi = t & 0xF0u;
  return (t & ~0xFFu) == 0 && hi >= 0x10 && hi <= 0x50 && (t & 0x0Fu) <= 4;
}

uint32_t role_text(TSupSysContext_* ctx, uint32_t code, uint32_t role, size_t* len, char* buf) {
  TReaderInfoRoleText rec{role, buf != nullptr ? *len : 0, buf};
  uint32_t st = supsys_call(ctx, code, &rec);
  if (st != 0) return st;
  if (buf != nullptr) {
    if (rec.length > *len || strnlen(buf, static_cast<size_t>(rec.length) + 1) != rec.length)
      return SUPSYS_ERR_INVALID_PARAMETER;
    buf[rec.length] = 0;
  }
  *len = static_cast<size_t>(rec.length);
  return 0;
}

uint32_t param_call(TSupSysContext_* ctx, TReaderInfoGetParam& rec) {
  return supsys_call(ctx, READER_FUN_GET_PARAM, &rec);
}

// One part of a stored-password key: "\" and "%" become %5C and %25.
std::string escape_part(const char* p) {
  std::string out;
  if (p == nullptr) return out;
  for (const char* c = p; *c != 0; ++c) {
    if (*c == '\\') {
      out += "%5C";
    } else if (*c == '%') {
      out += "%25";
    } else {
      out += *c;
    }
  }
  return out;
}

std::string password_base(int machine) {
  return machine ? "\\global\\KeyDevices\\passwords" : "\\local\\KeyDevices\\passwords";
}

std::string password_key(int machine, const char* p1, const char* p2, const char* p3) {
  std::string key = password_base(machine) + "\\" + escape_part(p1);
  std::string e2 = escape_part(p2);
  std::string e3 = escape_part(p3);
  if (!e2.empty()) {
    key += "\\" + e2;
    if (!e3.empty()) key += "\\" + e3;
  }
  return key;
}

// The sealed value binds the password to its key: the plain text is the lower-cased key path, a
// NUL and the password, so that a value copied under another key does not open.
uint32_t open_password(const std::string& key, azu::SecureBytes& password) {
  std::string value_path = key + "\\passwd";
  size_t len = 0;
  uint32_t st = support_registry_get_string(value_path.c_str(), nullptr, &len);
  if (st != 0) return st;
  azu::SecureBytes text(len + 1, 0);
  st = support_registry_get_string(value_path.c_str(), reinterpret_cast<char*>(text.data()), &len);
  if (st != 0) return st;
  size_t tlen = strnlen(reinterpret_cast<const char*>(text.data()), text.size());
  size_t plen = 0;
  st = support_unprotect_data(reinterpret_cast<const char*>(text.data()), tlen, nullptr, &plen);
  if (st != 0) return SUPSYS_ERR_NOT_FOUND;
  azu::SecureBytes plain(plen + 1, 0);
  st = support_unprotect_data(reinterpret_cast<const char*>(text.data()), tlen, plain.data(), &plen);
  if (st != 0) return SUPSYS_ERR_NOT_FOUND;
  std::string bound = lower(value_path);
  if (plen < bound.size() + 1 || memcmp(plain.data(), bound.data(), bound.size()) != 0 ||
      plain[bound.size()] != 0)
    return SUPSYS_ERR_NOT_FOUND;
  password.assign(plain.begin() + static_cast<long>(bound.size()) + 1, plain.begin() + static_cast<long>(plen));
  return 0;
}

}  // namespace

namespace carriers::testing {
void set_wipe_hook(WipeHook hook) { g_wipe_hook = hook; }
}  // namespace carriers::testing

extern "C" {

uint32_t rdr_password_type(TSupSysContext_* ctx, uint32_t role, uint32_t* type) {
  if (ctx == nullptr || type == nullptr) RDR_RETURN(SUPSYS_ERR_INVALID_PARAMETER);
  TReaderInfoValue32 rec{role};
  uint32_t st = supsys_call(ctx, READER_FUN_PASSWORD_TYPE, &rec);
  if (st != 0) RDR_RETURN(st);
  if (!valid_type(rec.value)) RDR_RETURN(SUPSYS_ERR_INVALID_PARAMETER);
  *type = rec.value;
  RDR_RETURN(0);
}

uint32_t rdr_passwd_term(TSupSysContext_* ctx, uint32_t role, size_t* len, char* buf) {
  if (ctx == nullptr || len == nullptr) RDR_RETURN(SUPSYS_ERR_INVALID_PARAMETER);
  RDR_RETURN(role_text(ctx, READER_FUN_PASSWD_TERM, role, len, buf));
}

uint32_t rdr_passwd_phrase(TSupSysContext_* ctx, uint32_t role, size_t* len, char* buf) {
  if (len == nullptr) RDR_RETURN(SUPSYS_ERR_INVALID_PARAMETER);
  if (ctx == nullptr) RDR_RETURN(SUPSYS_ERR_NOT_SUPPORTED);
  RDR_RETURN(role_text(ctx, READER_FUN_PASSWD_PHRASE, role, len, buf));
}

uint32_t rdr_login_ex(TSupSysContext_* ctx, uint32_t role, const char* pin, uint32_t* tries) {
  if (ctx == nullptr || tries == nullptr) RDR_RETURN(SUPSYS_ERR_INVALID_PARAMETER);
  size_t n = pin != nullptr ? strlen(pin) : 0;
  TReaderInfoLoginAscii rec{role, n, pin, *tries};
  uint32_t st = supsys_call(ctx, READER_FUN_LOGIN_EX, &rec);
  if (!fallback(st)) {
    *tries = rec.tries;
    RDR_RETURN(st);
  }
  if (n > RDR_PIN_MAX) {
    *tries = rec.tries;
    RDR_RETURN(kPinTooLong);
  }
  WorkBuffer work;
  if (pin != nullptr) memcpy(work.data(), pin, n);
  TReaderInfoLoginAscii old{role, n, pin != nullptr ? work.data() : nullptr, *tries};
  st = supsys_call(ctx, READER_FUN_LOGIN, &old);
  *tries = old.tries;
  RDR_RETURN(st);
}

uint32_t rdr_auth_change(TSupSysContext_* ctx, uint32_t role, const char* new_pin, uint32_t auth_role,
                         const char* auth_pin) {
  if (ctx == nullptr) RDR_RETURN(SUPSYS_ERR_INVALID_PARAMETER);
  size_t n1 = new_pin != nullptr ? strlen(new_pin) : 0;
  size_t n2 = auth_pin != nullptr ? strlen(auth_pin) : 0;
  if (n1 > RDR_PIN_MAX || n2 > RDR_PIN_MAX) RDR_RETURN(kPinTooLong);
  TReaderInfoChangePin rec{role, n1, new_pin, auth_role, n2, auth_pin};
  uint32_t st = supsys_call(ctx, READER_FUN_CHANGE_PIN, &rec);
  if (!fallback(st)) RDR_RETURN(st);
  WorkBuffer w1;
  WorkBuffer w2;
  if (new_pin != nullptr) memcpy(w1.data(), new_pin, n1);
  if (auth_pin != nullptr) memcpy(w2.data(), auth_pin, n2);
  TReaderInfoChangePin old{role, n1, new_pin != nullptr ? w1.data() : nullptr, auth_role, n2,
                           auth_pin != nullptr ? w2.data() : nullptr};
  RDR_RETURN(supsys_call(ctx, READER_FUN_AUTH_CHANGE, &old));
}

uint32_t rdr_clear_tries(TSupSysContext_* ctx, uint32_t role) {
  TReaderInfoValue32 rec{role};
  RDR_RETURN(supsys_call(ctx, READER_FUN_CLEAR_TRIES, &rec));
}

uint32_t rdr_restore_default_login(TSupSysContext_* ctx) {
  RDR_RETURN(supsys_call(ctx, READER_FUN_RESTORE_DEFAULT_PIN, nullptr));
}

uint32_t rdr_self_login_ex(TSupSysContext_* ctx, uint32_t role) {
  TReaderInfoValue32 rec{role};
  RDR_RETURN(supsys_call(ctx, READER_FUN_SELF_LOGIN, &rec));
}

uint32_t rdr_self_change(TSupSysContext_* ctx, uint32_t role) {
  TReaderInfoValue32 rec{role};
  RDR_RETURN(supsys_call(ctx, READER_FUN_SELF_CHANGE, &rec));
}

uint32_t rdr_logout(TSupSysContext_* ctx) { RDR_RETURN(supsys_call(ctx, READER_FUN_LOGOUT, nullptr)); }

uint32_t rdr_get_password_info(TSupSysContext_* ctx, uint32_t role, uint64_t* min, uint64_t* max, uint32_t* kind,
                               uint32_t* utf8) {
  if (ctx == nullptr || min == nullptr || max == nullptr || kind == nullptr) RDR_RETURN(SUPSYS_ERR_INVALID_PARAMETER);
  TReaderInfoAuthInfo rec;
  memset(&rec, 0, sizeof(rec));
  rec.role = role;
  rec.request = RDR_AUTH_REQUEST_PIN;
  uint32_t st = supsys_call(ctx, READER_FUN_GET_AUTH_INFO, &rec);
  if (st != 0) RDR_RETURN(st);
  if (rec.role != role || rec.b.min_len > rec.a.max_len) RDR_RETURN(SUPSYS_ERR_INVALID_PARAMETER);
  *min = rec.b.min_len;
  *max = rec.a.max_len;
  *kind = rec.request;
  if (utf8 != nullptr) *utf8 = rec.c.utf8;
  RDR_RETURN(0);
}

uint32_t rdr_get_auth_state(TSupSysContext_* ctx, uint32_t role) {
  TReaderInfoGetParam rec{};
  rec.type = RDR_PARAM_AUTH_STATE;
  rec.u.value = role;
  RDR_RETURN(param_call(ctx, rec));
}

uint32_t rdr_all_password_flags(TSupSysContext_* ctx, uint32_t* flags) {
  if (flags == nullptr) RDR_RETURN(SUPSYS_ERR_INVALID_PARAMETER);
  TReaderInfoGetParam rec{};
  rec.type = RDR_PARAM_PASSWORD_FLAGS;
  uint32_t st = param_call(ctx, rec);
  if (st == 0) *flags = rec.u.value;
  RDR_RETURN(st);
}

uint32_t rdr_exist_default_password(TSupSysContext_* ctx, uint32_t role, int* exists) {
  if (exists == nullptr) RDR_RETURN(SUPSYS_ERR_INVALID_PARAMETER);
  uint32_t hi = role & 0xF0u;
  if (hi != 0x10 && hi != 0x20) RDR_RETURN(SUPSYS_ERR_INVALID_PARAMETER);
  uint32_t flags = 0;
  uint32_t st = rdr_all_password_flags(ctx, &flags);
  if (st != 0) RDR_RETURN(st);
  *exists = (flags >> (hi == 0x10 ? 17 : 10)) & 1;
  RDR_RETURN(0);
}

uint32_t rdr_get_default_password(TSupSysContext_* ctx, uint32_t role, char* buf, size_t capacity) {
  if (buf == nullptr || capacity == 0) RDR_RETURN(SUPSYS_ERR_INVALID_PARAMETER);
  TReaderInfoGetParam rec{};
  rec.type = RDR_PARAM_DEFAULT_PASSWORD;
  rec.u.password = TReaderParamPassword{buf, capacity, role};
  uint32_t st = param_call(ctx, rec);
  if (!fallback(st)) {
    buf[capacity] = 0;
    RDR_RETURN(st);
  }
  WorkBuffer work;
  TReaderInfoGetParam r2{};
  r2.type = RDR_PARAM_DEFAULT_PASSWORD2;
  r2.u.password = TReaderParamPassword{work.data(), RDR_PIN_MAX, role};
  st = param_call(ctx, r2);
  if (fallback(st) && (role & 0xF0u) == 0x20) {
    TReaderInfoGetParam r1{};
    r1.type = RDR_PARAM_DEFAULT_PASSWORD_OLD;
    r1.u.password = TReaderParamPassword{work.data(), RDR_PIN_MAX, role};
    st = param_call(ctx, r1);
  }
  if (st == 0) {
    size_t n = strnlen(work.data(), RDR_PIN_MAX);
    if (n > capacity) RDR_RETURN(SUPSYS_ERR_MORE_DATA);
    memcpy(buf, work.data(), n);
    buf[n] = 0;
  }
  RDR_RETURN(st);
}

uint32_t rdr_get_sespake_full(TSupSysContext_* ctx, uint32_t role, uint32_t* paramset, unsigned char* buf16,
                              uint8_t* byte, uint32_t* value_a, uint32_t* value_b) {
  if (ctx == nullptr || paramset == nullptr || byte == nullptr) RDR_RETURN(SUPSYS_ERR_INVALID_PARAMETER);
  TReaderInfoAuthInfo rec;
  memset(&rec, 0, sizeof(rec));
  rec.role = role;
  rec.request = RDR_AUTH_REQUEST_SESPAKE_GET;
  rec.a.buf16 = buf16;
  uint32_t st = supsys_call(ctx, READER_FUN_GET_AUTH_INFO, &rec);
  if (st != 0) RDR_RETURN(st);
  if (rec.paramset > 15 || rec.b.byte > 4) RDR_RETURN(SUPSYS_ERR_INVALID_PARAMETER);
  *paramset = rec.paramset;
  *byte = rec.b.byte;
  if (value_a != nullptr) *value_a = rec.value2;
  if (value_b != nullptr) *value_b = rec.value1;
  RDR_RETURN(0);
}

uint32_t rdr_set_sespake_full(TSupSysContext_* ctx, uint32_t role, uint32_t paramset, unsigned char* buf16,
                              uint8_t byte, const void* data) {
  if (ctx == nullptr || buf16 == nullptr || data == nullptr) RDR_RETURN(SUPSYS_ERR_INVALID_PARAMETER);
  TReaderInfoAuthInfo rec;
  memset(&rec, 0, sizeof(rec));
  rec.role = role;
  rec.request = RDR_AUTH_REQUEST_SESPAKE_SET;
  rec.paramset = paramset;
  rec.a.buf16 = buf16;
  rec.b.byte = byte;
  rec.c.new_data = data;
  RDR_RETURN(supsys_call(ctx, READER_FUN_SET_AUTH_INFO, &rec));
}

static uint32_t sespake_step(TSupSysContext_* ctx, uint32_t step, uint32_t role, uint32_t value, void* d1, void* d2) {
  if (ctx == nullptr || d1 == nullptr || d2 == nullptr) return SUPSYS_ERR_INVALID_PARAMETER;
  TReaderInfoAuthChallenge rec{role, value, step, d2, d1};
  return supsys_call(ctx, READER_FUN_AUTH_CHALLENGE, &rec);
}

uint32_t rdr_sespake_first_step(TSupSysContext_* ctx, uint32_t role, uint32_t value, void* d1, void* d2) {
  RDR_RETURN(sespake_step(ctx, 1, role, value, d1, d2));
}

uint32_t rdr_sespake_second_step(TSupSysContext_* ctx, uint32_t role, uint32_t value, void* d1, void* d2) {
  RDR_RETURN(sespake_step(ctx, 2, role, value, d1, d2));
}

uint32_t rdr_get_sespake_counters(TSupSysContext_* ctx, uint32_t role, uint32_t counters[3], uint32_t* present) {
  if (counters == nullptr || present == nullptr) RDR_RETURN(SUPSYS_ERR_INVALID_PARAMETER);
  TReaderInfoGetParam rec{};
  rec.type = RDR_PARAM_SESPAKE_COUNTERS;
  rec.u.counters.role = role & 0xF0u;
  rec.u.counters.present = 1;
  uint32_t st = param_call(ctx, rec);
  if (st != 0) RDR_RETURN(st);
  *present = rec.u.counters.present;
  if (*present != 0) {
    for (int i = 0; i < 3; ++i) counters[i] = be32toh(rec.u.counters.counters[i]);
  }
  RDR_RETURN(0);
}

uint32_t rdr_passwd_default_set(TSupSysContext_*, int machine, const char* p1, const char* p2, const char* p3,
                                const char* password) {
  std::string key = password_key(machine, p1, p2, p3);
  std::string value_path = key + "\\passwd";
  uint32_t st = support_registry_delete_param(value_path.c_str());
  if (st != 0 && st != SUPSYS_ERR_NOT_FOUND) RDR_RETURN(st);
  std::string bound = lower(value_path);
  size_t n = password != nullptr ? strlen(password) : 0;
  azu::SecureBytes plain(bound.size() + 1 + n, 0);
  memcpy(plain.data(), bound.data(), bound.size());
  if (n != 0) memcpy(plain.data() + bound.size() + 1, password, n);
  size_t tlen = 0;
  st = support_protect_data(plain.data(), plain.size(), nullptr, &tlen);
  if (st != 0) RDR_RETURN(st);
  std::string text(tlen, '\0');
  st = support_protect_data(plain.data(), plain.size(), text.data(), &tlen);
  if (st != 0) RDR_RETURN(st);
  text.resize(strnlen(text.c_str(), text.size()));
  RDR_RETURN(support_registry_put_string(value_path.c_str(), text.c_str()));
}

uint32_t rdr_passwd_default_get(TSupSysContext_*, int machine, const char* p1, const char* p2, const char* p3,
                                size_t* len, char* buf) {
  if (len == nullptr) RDR_RETURN(SUPSYS_ERR_INVALID_PARAMETER);
  azu::SecureBytes password;
  uint32_t st = open_password(password_key(machine, p1, p2, p3), password);
  if (st != 0) RDR_RETURN(st);
  if (buf == nullptr) {
    *len = password.size();
    RDR_RETURN(0);
  }
  if (password.size() > *len) {
    *len = password.size();
    RDR_RETURN(SUPSYS_ERR_MORE_DATA);
  }
  if (!password.empty()) memcpy(buf, password.data(), password.size());
  buf[password.size()] = 0;
  *len = password.size();
  RDR_RETURN(0);
}

uint32_t rdr_passwd_default_clear(TSupSysContext_*, int machine, const char* p1, const char* p2, const char* p3) {
  uint32_t st = support_registry_delete_section(password_key(machine, p1, p2, p3).c_str());
  RDR_RETURN(st == SUPSYS_ERR_NOT_FOUND ? 0 : st);
}

uint32_t rdr_passwd_default_clear_all(int machine) {
  uint32_t st = support_registry_delete_section(password_base(machine).c_str());
  RDR_RETURN(st == SUPSYS_ERR_NOT_FOUND ? 0 : st);
}

uint32_t rdr_context_default_get(TSupSysList_* list, TSupSysContext_** out) {
  if (out == nullptr || list == nullptr) RDR_RETURN(SUPSYS_ERR_INVALID_PARAMETER);
  *out = nullptr;
  static const char* const kPaths[] = {"\\local\\KeyDevices\\default", "\\CONFIG\\KeyDevices\\default"};
  for (const char* path : kPaths) {
    size_t len = 0;
    uint32_t st = support_registry_get_string(path, nullptr, &len);
    if (st == SUPSYS_ERR_NOT_FOUND || st == kConfigAbsent) continue;
    if (st != 0) RDR_RETURN(st);
    std::string name(len + 1, '\0');
    st = support_registry_get_string(path, name.data(), &len);
    if (st == SUPSYS_ERR_NOT_FOUND || st == kConfigAbsent) continue;
    if (st != 0) RDR_RETURN(st);
    name.resize(strnlen(name.c_str(), name.size()));
    st = supsys_parse_internal_name(list, name.c_str(), out);
    if (st == 0) RDR_RETURN(0);
    if (st != SUPSYS_ERR_NO_MORE_ITEMS) RDR_RETURN(st);
  }
  TSupSysFind_* s = nullptr;
  uint32_t st = supsys_find_open(list, &s);
  if (st != 0) RDR_RETURN(st);
  st = supsys_find_next(s, out);
  supsys_find_close(s);
  if (st == SUPSYS_ERR_NO_MORE_ITEMS) RDR_RETURN(SUPSYS_ERR_MODULE_FAILURE);
  RDR_RETURN(st);
}

uint32_t rdr_context_default_set(TSupSysContext_* ctx) {
  if (ctx == nullptr) RDR_RETURN(SUPSYS_ERR_INVALID_PARAMETER);
  size_t len = 0;
  uint32_t st = support_default_internal_register_name(ctx, &len, nullptr, ctx->connect_name);
  if (st != 0) RDR_RETURN(st);
  std::string name(len + 1, '\0');
  st = support_default_internal_register_name(ctx, &len, name.data(), ctx->connect_name);
  if (st != 0) RDR_RETURN(st);
  name.resize(len);
  RDR_RETURN(support_registry_put_string("\\local\\KeyDevices\\default", name.c_str()));
}

uint32_t rdr_default_internal_register_name(TSupSysContext_* ctx, size_t* len, char* buf, const char* connect) {
  RDR_RETURN(support_default_internal_register_name(ctx, len, buf, connect));
}

}  // extern "C"
