// The vendor token handlers: applets, models, PIN rules and tries of the first maker's library;
// tries, PIN rules, the administrator's user type and the object filter of the other two. Every
// extension entry point is looked up by name in the bound library.
#include <cstring>
#include <new>

#include "azu/crypto/random.h"
#include "azu/support/catalog.h"
#include "azu/support/registry.h"
#include "azu/support/secure.h"
#include "azu/support/trace.h"
#include "p11/p11.h"

namespace p11 {

// Zero means the text was found; specific_token_info keeps the applet term already in the record
// on any other result.
uint32_t catalogue_text(uint32_t id, std::string& out);

// Usable only where dll_ is in scope, because the text names the bound library. The name must be a
// string literal, since it is joined to the format at compile time. The arguments are turned into
// text only when call tracing is on, so they must not have side effects the code relies on.
#define P11_BEFORE(name, ...)                                                                             \
  do {                                                                                                    \
    if (call_trace_on())                                                                                  \
      dbtrace_print(SUPPORT_TRACE_CALL, __func__, __LINE__, name "%scall from %s", arglist({__VA_ARGS__}).c_str(), \
                    dll_->library_path.c_str());                                                          \
  } while (0)
#define P11_AFTER(name, rv) SUPPORT_TRACE(SUPPORT_TRACE_CALL, name " rv: %ld", static_cast<long>(rv))

namespace {

// Reads eight bytes in host byte order. memcpy keeps the read valid at unaligned offsets; nothing
// checks the range, so offset + 8 must lie within the record.
uint64_t word(const uint8_t* rec, size_t offset) {
  uint64_t v = 0;
  memcpy(&v, rec + offset, sizeof(v));
  return v;
}

// Several type numbers share one suffix. An unlisted type gives an empty string, which leaves the
// plain model name in specific_token_info.
const char* model_suffix(uint64_t type) {
  switch (type) {
    case 1: return "_ecp";
    case 2: return "_lt";
    case 4: return "_pinpad";
    case 5: return "_ecp_m";
    case 9: case 105: return "_ecp_bt";
    case 65: case 73: return "_ecp_sc";
    case 69: case 77: return "_ecp_sc_m";
    case 201: return "_nfc";
    case 205: return "_nfc_m";
    default: return "";
  }
}

constexpr const char kFactoryPinSetting[] = "\\config\\parameters\\RutokenFactoryUserPin";
constexpr const char kFactoryPinDefault[] = "40719385";

}  // namespace

// Takes the PIN from the registry setting, or the built-in default when the setting can't be read.
// A value that is present but too long gives an empty PIN, not the default.
std::string rutoken_factory_user_pin() {
  // One byte more than the longest PIN and its terminator need, so that a value of RDR_PIN_MAX + 1
  // characters still shows up as too long in the length test below.
  char buf[RDR_PIN_MAX + 2] = {0};
  size_t len = sizeof(buf);
  if (support_registry_get_string(kFactoryPinSetting, buf, &len) != 0) return kFactoryPinDefault;
  buf[sizeof(buf) - 1] = 0;
  std::string pin = strlen(buf) <= RDR_PIN_MAX ? std::string(buf) : std::string();
  // The PIN has been copied out by now, so the stack copy is erased before returning.
  support_secure_wipe(buf, sizeof(buf));
  return pin;
}

// ---- the first maker ----

namespace {

// Hangs on the session's handler_data from open_session to close_session. It holds 1 for a session
// opened without choosing an applet and 0 after a successful choice.
struct SessionFlag {
  uint32_t no_applet;
};

}  // namespace

// A null session, or one without a flag, counts as having no applet selected, so callers need no
// null check of their own.
bool RutokenPkcs11TokenHandler::on_selected_applet(const TPkcs11TokenSession_* s) {
  return s != nullptr && s->handler_data != nullptr && static_cast<const SessionFlag*>(s->handler_data)->no_applet == 0;
}

uint32_t RutokenPkcs11TokenHandler::init(bool labels_as_names) {
  converter_ = std::make_shared<RutokenContNameConverter>(labels_as_names);
  return 0;
}

// Asks twice: with a null buffer to learn the count, then with a buffer of that size. If the first
// call reports 3, three ids are allocated and fetched. A missing entry point, a failed first call
// or a zero count gives kNotFound; a failed second call gives kUnavailable. The list is empty on
// each of these failures.
uint32_t RutokenPkcs11TokenHandler::list_applets(CK_SLOT_ID slot, const TPkcs11TokenAddInfo_*, std::vector<uint32_t>& out) {
  out.clear();
  auto fn = reinterpret_cast<P11_C_EX_SlotManage>(library_symbol(dll_, "C_EX_SlotManage"));
  if (fn == nullptr) return kNotFound;
  P11_RT_APPLET_LIST rec{nullptr, 0};
  P11_BEFORE("C_EX_SlotManage", slot, P11_RT_SLOT_LIST_APPLETS);
  CK_RV rv = fn(slot, P11_RT_SLOT_LIST_APPLETS, &rec);
  P11_AFTER("C_EX_SlotManage", rv);
  if (rv != CKR_OK || rec.count == 0) return kNotFound;
  std::vector<CK_ULONG> ids(rec.count, 0);
  rec.ids = ids.data();
  P11_BEFORE("C_EX_SlotManage", slot, P11_RT_SLOT_LIST_APPLETS, rec.count);
  rv = fn(slot, P11_RT_SLOT_LIST_APPLETS, &rec);
  P11_AFTER("C_EX_SlotManage", rv);
  if (rv != CKR_OK) return kUnavailable;
  // The library may change the count in the second call, so the loop stops at the smaller of the
  // buffer size and that count.
  for (size_t i = 0; i < ids.size() && i < rec.count; ++i) out.push_back(static_cast<uint32_t>(ids[i]));
  return 0;
}

// An empty list or an index past its end is not an error: no applet is selected and an ordinary
// session is opened. On success the session owns the flag; every failure path after the allocation
// deletes it.
uint32_t RutokenPkcs11TokenHandler::open_session(CK_SLOT_ID slot, const std::vector<uint32_t>& applets, uint32_t index,
                                                 TPkcs11TokenSession_** out) {
  auto* flag = new (std::nothrow) SessionFlag{1};
  if (flag == nullptr) return kNoMemory;
  if (!applets.empty() && index < applets.size()) {
    P11_BEFORE("C_CloseAllSessions", slot);
    // This ends every session the application holds on the slot, along with its login, so handles
    // opened earlier on this slot are dead afterwards. The result is only traced; the selection
    // below decides success.
    CK_RV rv = f()->C_CloseAllSessions(slot);
    P11_AFTER("C_CloseAllSessions", rv);
    auto fn = reinterpret_cast<P11_C_EX_SlotManage>(library_symbol(dll_, "C_EX_SlotManage"));
    CK_ULONG id = applets[index];
    P11_BEFORE("C_EX_SlotManage", slot, P11_RT_SLOT_SELECT_APPLET, id);
    // A missing entry point is turned into an error code, so it takes the same cleanup path as a
    // refused selection.
    rv = fn != nullptr ? fn(slot, P11_RT_SLOT_SELECT_APPLET, &id) : CKR_FUNCTION_NOT_SUPPORTED;
    P11_AFTER("C_EX_SlotManage", rv);
    if (rv != CKR_OK) {
      delete flag;
      return kUnavailable;
    }
    flag->no_applet = 0;
  }
  // The base class gets an empty applet list because the choice has already been made above.
  uint32_t st = Pkcs11TokenHandler::open_session(slot, {}, 0, out);
  if (st != 0) {
    delete flag;
    return st;
  }
  (*out)->handler_data = flag;
  return 0;
}

uint32_t RutokenPkcs11TokenHandler::close_session(TPkcs11TokenSession_* s) {
  if (s != nullptr) {
    // The flag goes before the base call, while the session is still ours to read. The cast
    // matters: deleting through an untyped pointer would be undefined.
    delete static_cast<SessionFlag*>(s->handler_data);
    s->handler_data = nullptr;
  }
  return Pkcs11TokenHandler::close_session(s);
}

// The array reference fixes the buffer size at compile time, so a shorter buffer won't compile.
uint32_t RutokenPkcs11TokenHandler::token_info_extended(CK_SLOT_ID slot, uint8_t (&rec)[P11_RT_TOKEN_INFO_SIZE]) {
  memset(rec, 0, sizeof(rec));
  uint64_t size = P11_RT_TOKEN_INFO_SIZE;
  // The record's own size goes in its first eight bytes before the call; the rest starts as zeros.
  memcpy(rec, &size, sizeof(size));
  auto fn = reinterpret_cast<P11_C_EX_GetTokenInfoExtended>(library_symbol(dll_, "C_EX_GetTokenInfoExtended"));
  P11_BEFORE("C_EX_GetTokenInfoExtended", slot);
  CK_RV rv = fn != nullptr ? fn(slot, rec) : CKR_FUNCTION_NOT_SUPPORTED;
  P11_AFTER("C_EX_GetTokenInfoExtended", rv);
  return rv == CKR_OK ? 0 : kUnavailable;
}

// Works from the slot alone, with no session needed. On failure both counters are set to zero, so
// zeros mean an exhausted PIN only when the status is 0.
uint32_t RutokenPkcs11TokenHandler::get_retry_counters(TPkcs11TokenSession_*, CK_SLOT_ID slot, TPkcs11RetryCounters& out) {
  uint8_t rec[P11_RT_TOKEN_INFO_SIZE];
  if (token_info_extended(slot, rec) != 0) {
    out.user_tries_left = out.admin_tries_left = 0;
    return kUnavailable;
  }
  out.user_tries_left = word(rec, P11_RT_INFO_USER_TRIES);
  out.admin_tries_left = word(rec, P11_RT_INFO_ADMIN_TRIES);
  return 0;
}

uint32_t RutokenPkcs11TokenHandler::pin_unblock(TPkcs11TokenSession_* s) {
  if (s == nullptr) return kBadParam;
  auto fn = reinterpret_cast<P11_C_EX_UnblockUserPIN>(library_symbol(dll_, "C_EX_UnblockUserPIN"));
  P11_BEFORE("C_EX_UnblockUserPIN", s->session);
  CK_RV rv = fn != nullptr ? fn(s->session) : CKR_FUNCTION_NOT_SUPPORTED;
  P11_AFTER("C_EX_UnblockUserPIN", rv);
  // These two results get their own codes so that the caller can tell a needed administrator login
  // or PIN change from other failures, which go through the general mapping.
  if (rv == CKR_USER_NOT_LOGGED_IN) return kAdminLogin;
  if (rv == CKR_PIN_EXPIRED) return kAdminPinChange;
  return PKCS11_RV_TO_CSP_CODE(rv);
}

// Always returns 0. Without the extended record, the PIN change rights also keep the values the
// caller passed in.
uint32_t RutokenPkcs11TokenHandler::specific_token_info(TPkcs11TokenSession_* s, CK_SLOT_ID slot, TPkcs11TokenInfo& info) {
  std::string term;
  if (catalogue_text(0x1303, term) == 0) info.applet_term = term;
  uint8_t rec[P11_RT_TOKEN_INFO_SIZE];
  const bool ext = token_info_extended(slot, rec) == 0;
  if (ext) {
    uint64_t flags = word(rec, P11_RT_INFO_FLAGS);
    info.user_changes_user_pin = (flags & P11_RT_FLAG_USER_CHANGES_USER_PIN) != 0;
    info.admin_changes_user_pin = (flags & P11_RT_FLAG_ADMIN_SETS_USER_PIN) != 0;
    // Without the record the administrator PIN keeps the standard limits.
    info.admin_pin_max = word(rec, P11_RT_INFO_ADMIN_PIN_MAX);
    info.admin_pin_min = word(rec, P11_RT_INFO_ADMIN_PIN_MIN);
  }
  info.user_pin_unblockable = true;
  info.generic_pin_policy = false;
  // Type 5 gives "rutoken_ecp_m"; an unlisted type or an unread record gives just "rutoken".
  info.unique_model = std::string("rutoken") + (ext ? model_suffix(word(rec, P11_RT_INFO_TOKEN_TYPE)) : "");
  // The factory PIN is offered only for sessions without a selected applet.
  if (on_selected_applet(s)) {
    info.default_user_pin.clear();
    info.user_pin_to_be_changed = false;
  } else {
    info.default_user_pin = rutoken_factory_user_pin();
  }
  return 0;
}

// With an applet selected the name is ignored: the id is a fixed 0x04 followed by 19 random bytes,
// so repeating a name doesn't repeat the id. Otherwise the base class makes the id.
Bytes RutokenPkcs11TokenHandler::gen_cka_id(TPkcs11TokenSession_* s, const std::string& name) {
  if (!on_selected_applet(s)) return Pkcs11TokenHandler::gen_cka_id(s, name);
  Bytes id(20, 0);
  id[0] = 0x04;
  azu::crypto::system_random(id.data() + 1, 19);
  return id;
}

// Only the two certificate files of a session with a selected applet get the special class; all
// else goes to the base class.
Pkcs11File* RutokenPkcs11TokenHandler::open_file(TPkcs11TokenSession_* s, TRdrFileNumber n, uint32_t& status) {
  if (on_selected_applet(s) && (n == RDR_FILE_CERTIFICATE_KX || n == RDR_FILE_CERTIFICATE_SIG)) {
    Pkcs11File* f = new (std::nothrow) RutokenTLSPkcs11CertFile(s, this);
    status = f == nullptr ? kInternal : 0;
    return f;
  }
  return Pkcs11TokenHandler::open_file(s, n, status);
}

// ---- the second maker ----

CK_USER_TYPE JaCartaPkcs11TokenHandler::get_user_type(bool admin) { return admin ? P11_CKU_VENDOR_ADMIN : CKU_USER; }

// The entry point is fetched from a fixed byte offset in the library's extended function table. A
// missing table or a null entry gives kNotSupported and leaves the counters untouched.
uint32_t JaCartaPkcs11TokenHandler::get_retry_counters(TPkcs11TokenSession_*, CK_SLOT_ID slot, TPkcs11RetryCounters& out) {
  if (dll_->extended_function_list == nullptr) return kNotSupported;
  P11_JC_KT2_ReadExtInfo fn = nullptr;
  memcpy(&fn, static_cast<const uint8_t*>(dll_->extended_function_list) + P11_JC_READ_EXT_INFO_OFFSET, sizeof(fn));
  if (fn == nullptr) return kNotSupported;
  uint8_t rec[P11_JC_EXT_INFO_SIZE] = {0};
  P11_BEFORE("JC_KT2_ReadExtInfo", slot);
  CK_RV rv = fn(slot, rec);
  P11_AFTER("JC_KT2_ReadExtInfo", rv);
  if (rv != CKR_OK) return PKCS11_RV_TO_CSP_CODE(rv);
  // The record holds a limit and a used count, so the tries left are their difference: a limit of
  // 10 with 3 used gives 7.
  out.user_tries_left = word(rec, P11_JC_USER_MAX) - word(rec, P11_JC_USER_USED);
  out.admin_tries_left = word(rec, P11_JC_ADMIN_MAX) - word(rec, P11_JC_ADMIN_USED);
  return 0;
}

// Hides an object only when its id is exactly these seven bytes; a longer id that merely starts
// with them is allowed.
bool JaCartaPkcs11TokenHandler::allowed_object(const Bytes& cka_id) {
  // Spelled out as characters so that no terminating zero is counted in sizeof.
  static const uint8_t kHidden[] = {'V', 'P', 'K', 'O', '_', 'I', 'D'};
  return !(cka_id.size() == sizeof(kHidden) && memcmp(cka_id.data(), kHidden, sizeof(kHidden)) == 0);
}

// Sets only these three fields and reads nothing from the token.
uint32_t JaCartaPkcs11TokenHandler::specific_token_info(TPkcs11TokenSession_*, CK_SLOT_ID, TPkcs11TokenInfo& info) {
  info.admin_changes_admin_pin = false;
  info.admin_changes_user_pin = false;
  info.implicit_unblock = true;
  return 0;
}

// ---- the third maker ----

uint32_t EsmartPkcs11TokenHandler::get_retry_counters(TPkcs11TokenSession_* s, CK_SLOT_ID, TPkcs11RetryCounters& out) {
  // Unlike the other two makers' versions, this one needs an open session.
  auto fn = reinterpret_cast<P11_C_ISBC_GetPinCounter>(library_symbol(dll_, "C_ISBC_GetPinCounter"));
  if (fn == nullptr || s == nullptr) return kNotSupported;
  CK_BYTE pin = 0, puk = 0;
  P11_BEFORE("C_ISBC_GetPinCounter", s->session, 1);
  // Selector 1 reads the user counter and 0 the administrator one. Both go into locals first, so a
  // failed second call leaves the output unchanged.
  CK_RV rv = fn(s->session, 1, &pin);
  SUPPORT_TRACE(SUPPORT_TRACE_CALL, "C_ISBC_GetPinCounter rv: %ld, pin counter: %u", static_cast<long>(rv), pin);
  if (rv != CKR_OK) return PKCS11_RV_TO_CSP_CODE(rv);
  P11_BEFORE("C_ISBC_GetPinCounter", s->session, 0);
  rv = fn(s->session, 0, &puk);
  SUPPORT_TRACE(SUPPORT_TRACE_CALL, "C_ISBC_GetPinCounter rv: %ld, puk counter: %u", static_cast<long>(rv), puk);
  if (rv != CKR_OK) return PKCS11_RV_TO_CSP_CODE(rv);
  out.user_tries_left = pin;
  out.admin_tries_left = puk;
  return 0;
}

uint32_t EsmartPkcs11TokenHandler::specific_token_info(TPkcs11TokenSession_*, CK_SLOT_ID, TPkcs11TokenInfo& info) {
  info.admin_changes_user_pin = true;
  return 0;
}

}  // namespace p11
