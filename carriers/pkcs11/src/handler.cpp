// The generic token handler: tokens, sessions, PINs, objects, names and token information over
// the standard PKCS #11 calls. Every call is traced at the call level.
#include <algorithm>
#include <cstring>
#include <new>

#include "azu/support/secure.h"
#include "azu/support/trace.h"
#include "p11/p11.h"

namespace p11 {

// Carries out the carrier's token operations through the function list of one bound library.
// Callers list the tokens, pick a slot, open a session and then pass that session to the PIN,
// object, hash, signature and key agreement methods. Library results become carrier codes, either
// through the common table or through a code chosen on the spot where the table would mislead.
// Calls that return data of unknown size mostly run twice, first for the length and then for the
// bytes. The trace macros take numbers only, so PINs appear there as lengths.
#define P11_BEFORE(name, ...)                                                                             \
  do {                                                                                                    \
    if (call_trace_on())                                                                                  \
      dbtrace_print(SUPPORT_TRACE_CALL, __func__, __LINE__, name "%scall from %s", arglist({__VA_ARGS__}).c_str(), \
                    dll_->library_path.c_str());                                                          \
  } while (0)
#define P11_AFTER(name, rv) SUPPORT_TRACE(SUPPORT_TRACE_CALL, name " rv: %ld", static_cast<long>(rv))

namespace {

// One search asks for at most this many handles, which bounds every listing made through
// list_objects.
constexpr size_t kMaxObjects = 256;
constexpr size_t kNameAttrMax = 521;
constexpr CK_BBOOL kTrue = CK_TRUE;

// Stores the pointer and copies nothing, so the value must live until the library call that uses
// the attribute returns.
CK_ATTRIBUTE attr(CK_ATTRIBUTE_TYPE t, const void* p, size_t n) {
  return CK_ATTRIBUTE{t, const_cast<void*>(p), static_cast<CK_ULONG>(n)};
}

// The standard's text fields are padded with blanks and have no terminator, so the width bounds
// the scan. A zero byte also ends the text, for libraries that write one. A field of four bytes
// holding "AB" and two blanks gives "AB".
std::string from_blank_padded(const unsigned char* field, size_t width) {
  size_t n = strnlen(reinterpret_cast<const char*>(field), width);
  while (n > 0 && field[n - 1] == ' ') --n;
  return std::string(reinterpret_cast<const char*>(field), n);
}

bool is_hex(char c) { return isxdigit(static_cast<unsigned char>(c)) != 0; }

}  // namespace

TPkcs11TokenInfo::~TPkcs11TokenInfo() { support_secure_wipe(default_user_pin.data(), default_user_pin.size()); }

// ---- names ----

std::string Pkcs11ContNameConverter::id_name(const Bytes& cka_id) const {
  std::string s = IDNAME_PREFIX;
  char b[3];
  for (uint8_t c : cka_id) {
    // Each byte always takes two digits, so 0x0a becomes "0a" and the name can be cut back into
    // pairs.
    snprintf(b, sizeof(b), "%02x", c);
    s += b;
  }
  return s;
}

bool Pkcs11ContNameConverter::ConvertableToCkaID(const std::string& name) const {
  // At least one digit must follow the three-character prefix, and the digits must come in pairs:
  // a name of 7 characters stands for 2 bytes, one of 8 is refused.
  if (name.size() <= 3 || name.compare(0, 3, IDNAME_PREFIX) != 0 || (name.size() - 3) % 2 != 0) return false;
  return std::all_of(name.begin() + 3, name.end(), is_hex);
}

Bytes Pkcs11ContNameConverter::ConvertToCkaID(const std::string& name) const {
  Bytes out;
  // Call this only for names that ConvertableToCkaID accepts, since stoul throws on text that is
  // not hexadecimal. For a name of 7 characters the loop takes the pairs at 3 and 5 and stops at
  // 7.
  for (size_t i = 3; i + 1 < name.size(); i += 2) out.push_back(static_cast<uint8_t>(std::stoul(name.substr(i, 2), nullptr, 16)));
  return out;
}

std::string Pkcs11ContNameConverter::ComposeName(const Bytes& cka_id, const Bytes& label) const {
  if (!label.empty() && use_labels_) {
    std::string s(label.begin(), label.end());
    // A label holding this text is not used as a name; the key is named by its identifier instead.
    if (s.find("ViPNet PublicKey") == std::string::npos) return s;
  }
  return id_name(cka_id);
}

bool RutokenContNameConverter::ConvertableToCkaID(const std::string& name) const {
  return Pkcs11ContNameConverter::ConvertableToCkaID(name) ||
         (name.size() > 5 && name.compare(0, 5, CONTNAME_PREFIX) == 0);
}

Bytes RutokenContNameConverter::ConvertToCkaID(const std::string& name) const {
  // The hexadecimal form is tried first, in the same order as in the check above, so that a name
  // is accepted and converted by the same rule.
  if (Pkcs11ContNameConverter::ConvertableToCkaID(name)) return Pkcs11ContNameConverter::ConvertToCkaID(name);
  // After the five-character prefix the identifier stands in the name as raw bytes, just as
  // ComposeName below puts it there.
  return Bytes(name.begin() + 5, name.end());
}

std::string RutokenContNameConverter::ComposeName(const Bytes& cka_id, const Bytes& label) const {
  // The prefix is 21 bytes, and asking for 22 means that something must follow it. The length test
  // also keeps memcmp inside the label.
  if (label.size() >= 22 && memcmp(label.data(), SPECIAL_LABEL_PREFIX, 21) == 0)
    return std::string(CONTNAME_PREFIX) + std::string(cka_id.begin(), cka_id.end());
  return Pkcs11ContNameConverter::ComposeName(cka_id, label);
}

// ---- handler ----

Pkcs11TokenHandler::Pkcs11TokenHandler(TPkcs11ReaderDll* dll)
    : dll_(dll), converter_(std::make_shared<Pkcs11ContNameConverter>(true)) {}

uint32_t Pkcs11TokenHandler::init(bool labels_as_names) {
  // The converter made by the constructor is replaced only once the new one exists, so after a
  // failure the handler still has a working one.
  auto c = std::shared_ptr<Pkcs11ContNameConverter>(new (std::nothrow) Pkcs11ContNameConverter(labels_as_names));
  if (c == nullptr) return kNoMemoryShort;
  converter_ = c;
  return 0;
}

// The mutex belongs to the library record, so handlers made for the same path share it. The other
// methods here do not take it; a caller that needs several calls to run undisturbed must hold it
// around them.
void Pkcs11TokenHandler::lock() { dll_->mutex.lock(); }
void Pkcs11TokenHandler::unlock() { dll_->mutex.unlock(); }

uint32_t Pkcs11TokenHandler::list_tokens(std::vector<TPkcs11Token>& out) {
  CK_ULONG count = 0;
  P11_BEFORE("C_GetSlotList", 1, 0);
  // The null list asks only for the number of slots, and CK_TRUE limits it to slots with a token
  // in them.
  CK_RV rv = f()->C_GetSlotList(CK_TRUE, nullptr, &count);
  SUPPORT_TRACE(SUPPORT_TRACE_CALL, "C_GetSlotList rv: %ld, slot count: %ld", static_cast<long>(rv), static_cast<long>(count));
  if (rv != CKR_OK || count == 0) return kUnavailable;
  std::vector<CK_SLOT_ID> slots(count, 0);
  P11_BEFORE("C_GetSlotList", 1, count);
  rv = f()->C_GetSlotList(CK_TRUE, slots.data(), &count);
  SUPPORT_TRACE(SUPPORT_TRACE_CALL, "C_GetSlotList rv: %ld, slot count: %ld", static_cast<long>(rv), static_cast<long>(count));
  // A token plugged in between the two calls makes the list too short; the library has then put
  // the new number into count, and one more try is made with it.
  if (rv == CKR_BUFFER_TOO_SMALL) {
    slots.assign(count, 0);
    P11_BEFORE("C_GetSlotList", 1, count);
    rv = f()->C_GetSlotList(CK_TRUE, slots.data(), &count);
    SUPPORT_TRACE(SUPPORT_TRACE_CALL, "C_GetSlotList rv: %ld, slot count: %ld", static_cast<long>(rv), static_cast<long>(count));
  }
  if (rv != CKR_OK || count == 0) return kUnavailable;
  // A token pulled between the calls lowers count, and the unused entries are cut off.
  slots.resize(std::min<size_t>(count, slots.size()));
  std::vector<TPkcs11Token> work(slots.size());
  for (size_t i = 0; i < slots.size(); ++i) {
    CK_SLOT_INFO info{};
    P11_BEFORE("C_GetSlotInfo", slots[i]);
    rv = f()->C_GetSlotInfo(slots[i], &info);
    P11_AFTER("C_GetSlotInfo", rv);
    if (rv == CKR_OK) {
      std::string name = from_blank_padded(info.slotDescription, sizeof(info.slotDescription));
      // At most the field size less one is copied, which leaves the last byte for the terminator.
      memcpy(work[i].name, name.data(), std::min(name.size(), sizeof(work[i].name) - 1));
      work[i].present = 1;
      work[i].slot_id = slots[i];
    } else if (rv != CKR_SLOT_ID_INVALID && rv != CKR_DEVICE_ERROR) {
      // An invalid slot or a device error does not stop the listing, so one failing slot does not
      // hide the others. Any other error ends it, with the output still untouched.
      return kUnavailable;
    }
  }
  out.clear();
  for (TPkcs11Token& t : work) {
    // Slots with the same description become one token with several slot numbers. Slots 0 and 1
    // named "A" and slot 2 named "B" give two entries, the first holding 0 and 1; list_applets
    // later offers these numbers as applets.
    auto g = std::find_if(out.begin(), out.end(), [&](const TPkcs11Token& o) { return memcmp(o.name, t.name, sizeof(t.name)) == 0; });
    if (g == out.end()) {
      TPkcs11Token copy = t;
      // Each group needs its own record here: the pointer is shared by copies of the token.
      copy.add_info = std::make_shared<TPkcs11TokenAddInfo_>();
      out.push_back(copy);
      // push_back may move the elements, so the iterator is taken anew before it is used.
      g = out.end() - 1;
    }
    g->add_info->slot_ids.push_back(t.slot_id);
  }
  return 0;
}

uint32_t Pkcs11TokenHandler::list_applets(CK_SLOT_ID slot, const TPkcs11TokenAddInfo_* add, std::vector<uint32_t>& out) {
  out.clear();
  // Without grouping data the slot itself is the single applet, so the list is not empty on
  // return.
  if (add == nullptr || add->slot_ids.empty()) {
    out.push_back(static_cast<uint32_t>(slot));
    return 0;
  }
  for (CK_SLOT_ID s : add->slot_ids) out.push_back(static_cast<uint32_t>(s));
  return 0;
}

uint32_t Pkcs11TokenHandler::open_session(CK_SLOT_ID slot, const std::vector<uint32_t>& applets, uint32_t index,
                                          TPkcs11TokenSession_** out) {
  auto* s = new (std::nothrow) TPkcs11TokenSession_;
  if (s == nullptr) return kNoMemory;
  s->slot_id = slot;
  // The applet numbers are slot numbers from list_applets, and index picks one of them. An index
  // outside the list keeps the slot that was passed in.
  if (!applets.empty() && index < applets.size()) s->slot_id = applets[index];
  // The session is opened for writing because creating token objects and changing PINs are refused
  // in a read-only one. The serial flag is required by the standard.
  P11_BEFORE("C_OpenSession", s->slot_id, CKF_SERIAL_SESSION | CKF_RW_SESSION);
  CK_RV rv = f()->C_OpenSession(s->slot_id, CKF_SERIAL_SESSION | CKF_RW_SESSION, nullptr, nullptr, &s->session);
  SUPPORT_TRACE(SUPPORT_TRACE_CALL, "C_OpenSession rv: %ld, session: %lu", static_cast<long>(rv),
                static_cast<unsigned long>(s->session));
  // The output is written on success only, so the record is freed here and the caller has nothing
  // to close.
  if (rv != CKR_OK) {
    delete s;
    return kUnavailable;
  }
  *out = s;
  return 0;
}

bool Pkcs11TokenHandler::check_session(TPkcs11TokenSession_* s) {
  if (s == nullptr) return false;
  CK_SESSION_INFO info{};
  P11_BEFORE("C_GetSessionInfo", s->session);
  CK_RV rv = f()->C_GetSessionInfo(s->session, &info);
  P11_AFTER("C_GetSessionInfo", rv);
  // Any error counts as a dead session, whatever its cause.
  return rv == CKR_OK;
}

uint32_t Pkcs11TokenHandler::close_session(TPkcs11TokenSession_* s) {
  if (s == nullptr) return 0;
  SUPPORT_TRACE(SUPPORT_TRACE_CALL, "Session: %p, m_session %lx", static_cast<void*>(s), static_cast<unsigned long>(s->session));
  // A zero handle is taken as no open session, so only the record is freed.
  if (s->session == 0) {
    delete s;
    return 0;
  }
  if (call_trace_on())
    SUPPORT_TRACE(SUPPORT_TRACE_CALL, "C_CloseSession (%lu)call from %s", static_cast<unsigned long>(s->session),
                  dll_->library_path.c_str());
  CK_RV rv = f()->C_CloseSession(s->session);
  P11_AFTER("C_CloseSession", rv);
  // The record is freed whatever the library answered, so the pointer must not be used after this
  // call. A handle the library no longer knows is reported as closed, since the aim is reached.
  delete s;
  return rv == CKR_OK || rv == CKR_SESSION_HANDLE_INVALID ? 0 : PKCS11_RV_TO_CSP_CODE(rv);
}

// ---- PINs ----

CK_USER_TYPE Pkcs11TokenHandler::get_user_type(bool admin) { return admin ? CKU_SO : CKU_USER; }

uint32_t Pkcs11TokenHandler::pin_login(TPkcs11TokenSession_* s, const char* pin, size_t pin_len, bool admin) {
  if (s == nullptr) return kBadParam;
  CK_USER_TYPE type = get_user_type(admin);
  P11_BEFORE("C_Login", s->session, type, pin_len);
  CK_RV rv = f()->C_Login(s->session, type, reinterpret_cast<CK_UTF8CHAR*>(const_cast<char*>(pin)), pin_len);
  P11_AFTER("C_Login", rv);
  // Login holds for all sessions of the process on a token, so an earlier login through another
  // session counts as success. The common table would report it as an internal error.
  return rv == CKR_USER_ALREADY_LOGGED_IN ? 0 : PKCS11_RV_TO_CSP_CODE(rv);
}

uint32_t Pkcs11TokenHandler::logout(TPkcs11TokenSession_* s) {
  if (s == nullptr) return kBadParam;
  P11_BEFORE("C_Logout", s->session);
  CK_RV rv = f()->C_Logout(s->session);
  P11_AFTER("C_Logout", rv);
  // The library's answer goes to the trace only; for the caller a logout with a session succeeds.
  return 0;
}

uint32_t Pkcs11TokenHandler::pin_unblock(TPkcs11TokenSession_*) { return kNotSupported; }

// The standard token information has flags for a low or last try but no counts, so the generic
// handler has nothing to report.
uint32_t Pkcs11TokenHandler::get_retry_counters(TPkcs11TokenSession_*, CK_SLOT_ID, TPkcs11RetryCounters&) {
  return kNotSupported;
}

uint32_t Pkcs11TokenHandler::change_pin(TPkcs11TokenSession_* s, const char* old_pin, size_t old_len,
                                        const char* new_pin, size_t new_len, Pkcs11ReaderAuthType who,
                                        Pkcs11ReaderAuthType whose) {
  // The new PIN is checked before the session, so a missing or overlong one is reported as a
  // length error even with no session.
  if (new_pin == nullptr || new_len > RDR_PIN_MAX) return kBadPinLength;
  if (s == nullptr) return kBadParam;
  CK_RV rv;
  // Changing one's own PIN goes through C_SetPIN, which needs the old one; a null old PIN is
  // passed with length 0. An administrator setting the user's PIN goes through C_InitPIN and needs
  // no old PIN. A user changing the administrator's PIN is refused.
  if (who == whose) {
    P11_BEFORE("C_SetPIN", s->session, old_pin != nullptr ? old_len : 0, new_len);
    rv = f()->C_SetPIN(s->session, reinterpret_cast<CK_UTF8CHAR*>(const_cast<char*>(old_pin)),
                       old_pin != nullptr ? old_len : 0, reinterpret_cast<CK_UTF8CHAR*>(const_cast<char*>(new_pin)),
                       new_len);
    P11_AFTER("C_SetPIN", rv);
  } else if (who == kAuthAdmin && whose == kAuthUser) {
    P11_BEFORE("C_InitPIN", s->session, new_len);
    rv = f()->C_InitPIN(s->session, reinterpret_cast<CK_UTF8CHAR*>(const_cast<char*>(new_pin)), new_len);
    P11_AFTER("C_InitPIN", rv);
    // The expired PIN here is the administrator's, while the common table would ask for a change
    // of the user's.
    if (rv == CKR_PIN_EXPIRED) return kAdminPinChange;
  } else {
    return kBadParam;
  }
  // The table knows only the user's login, so the missing role is chosen here from the one who
  // makes the change.
  if (rv == CKR_USER_NOT_LOGGED_IN) return who == kAuthAdmin ? kAdminLogin : kUserLogin;
  return PKCS11_RV_TO_CSP_CODE(rv);
}

// ---- objects ----

uint32_t Pkcs11TokenHandler::list_objects(TPkcs11TokenSession_* s, CK_ATTRIBUTE* templ, CK_ULONG count,
                                          std::vector<CK_OBJECT_HANDLE>& out) {
  out.clear();
  if (s == nullptr) return kBadParam;
  P11_BEFORE("C_FindObjectsInit", s->session, count);
  CK_RV rv = f()->C_FindObjectsInit(s->session, templ, count);
  P11_AFTER("C_FindObjectsInit", rv);
  if (rv != CKR_OK) return PKCS11_RV_TO_CSP_CODE(rv);
  // The library writes into this buffer, and it is then cut to the number found, or to nothing
  // when the search failed.
  out.assign(kMaxObjects, 0);
  CK_ULONG found = 0;
  P11_BEFORE("C_FindObjects", s->session, kMaxObjects);
  rv = f()->C_FindObjects(s->session, out.data(), kMaxObjects, &found);
  P11_AFTER("C_FindObjects", rv);
  out.resize(rv == CKR_OK ? std::min<size_t>(found, kMaxObjects) : 0);
  P11_BEFORE("C_FindObjectsFinal", s->session);
  // The search is ended even after a failed C_FindObjects; left open, it would make the next
  // C_FindObjectsInit in this session fail. This result is traced only, and the caller gets that
  // of the search.
  CK_RV fin = f()->C_FindObjectsFinal(s->session);
  P11_AFTER("C_FindObjectsFinal", fin);
  return PKCS11_RV_TO_CSP_CODE(rv);
}

uint32_t Pkcs11TokenHandler::get_object_by_attr(TPkcs11TokenSession_* s, TObjectType_ kind, TAttrType_ by,
                                                const void* value, size_t len, CK_OBJECT_HANDLE* out) {
  static const CK_OBJECT_CLASS classes[] = {CKO_PUBLIC_KEY, CKO_PRIVATE_KEY, CKO_CERTIFICATE, CKO_DATA};
  // The kinds run from 1 to 4 and index the table less one, so 3 selects CKO_CERTIFICATE. A value
  // outside the range is a programming error and is thrown, not returned as a code.
  if (kind < 1 || kind > 4) throw std::logic_error("Unexpected TTokenObjectType");
  if (by != kById && by != kByLabel) throw std::logic_error("Unexpected TAttrType");
  CK_OBJECT_CLASS cls = classes[kind - 1];
  // The CKA_TOKEN condition leaves out session objects, such as a key just derived by deriveKey.
  CK_ATTRIBUTE t[] = {attr(CKA_CLASS, &cls, sizeof(cls)), attr(by == kById ? CKA_ID : CKA_LABEL, value, len),
                      attr(CKA_TOKEN, &kTrue, 1)};
  std::vector<CK_OBJECT_HANDLE> found;
  uint32_t st = list_objects(s, t, 3, found);
  if (st != 0) return st;
  // When several objects match, the first one the library lists is taken.
  if (found.empty()) return kNotFound;
  *out = found[0];
  return 0;
}

uint32_t Pkcs11TokenHandler::read_object_attribute(TPkcs11TokenSession_* s, CK_OBJECT_HANDLE obj, TObjectAttribute_ a,
                                                   Bytes& out) {
  // The attribute number is an index into this table, so its order must follow the enumeration and
  // the limit of 3 below must follow its size.
  static const CK_ATTRIBUTE_TYPE types[] = {CKA_VALUE, CKA_DERIVE, CKA_GOSTR3410_PARAMS, CKA_MODULUS};
  if (obj == 0 || a > 3 || s == nullptr) return kBadParam;
  CK_ATTRIBUTE t = attr(types[a], nullptr, 0);
  P11_BEFORE("C_GetAttributeValue", s->session, obj, types[a]);
  CK_RV rv = f()->C_GetAttributeValue(s->session, obj, &t, 1);
  P11_AFTER("C_GetAttributeValue", rv);
  // Every library error in this method becomes kNotFound, so the cause is seen only in the trace.
  // dh relies on that code when it translates the result.
  if (rv != CKR_OK || t.ulValueLen == CK_UNAVAILABLE_INFORMATION) return kNotFound;
  out.assign(t.ulValueLen, 0);
  t.pValue = out.data();
  P11_BEFORE("C_GetAttributeValue", s->session, obj, types[a]);
  rv = f()->C_GetAttributeValue(s->session, obj, &t, 1);
  P11_AFTER("C_GetAttributeValue", rv);
  // The length is compared with the buffer before the resize, so a value that grew between the
  // calls is not padded with bytes the token never gave.
  if (rv != CKR_OK || t.ulValueLen > out.size()) return kNotFound;
  out.resize(t.ulValueLen);
  return 0;
}

uint32_t Pkcs11TokenHandler::read_attributes(TPkcs11TokenSession_* s, CK_OBJECT_HANDLE obj,
                                             const std::vector<CK_ATTRIBUTE_TYPE>& types, std::vector<Bytes>& values) {
  std::vector<CK_ATTRIBUTE> t;
  for (CK_ATTRIBUTE_TYPE type : types) t.push_back(attr(type, nullptr, 0));
  P11_BEFORE("C_GetAttributeValue", s->session, obj, types.size());
  CK_RV rv = f()->C_GetAttributeValue(s->session, obj, t.data(), t.size());
  P11_AFTER("C_GetAttributeValue", rv);
  // One attribute that the object lacks or will not reveal makes the library fail the whole call,
  // so callers should ask only for attributes the object is expected to have.
  if (rv != CKR_OK) return kNotFound;
  values.assign(types.size(), Bytes());
  for (size_t i = 0; i < t.size(); ++i) {
    // An empty or unavailable attribute keeps its null pointer, so the second call writes nothing
    // for it and its value comes out empty. The positions in values still match those in types.
    if (t[i].ulValueLen != 0 && t[i].ulValueLen != CK_UNAVAILABLE_INFORMATION) {
      values[i].assign(t[i].ulValueLen, 0);
      t[i].pValue = values[i].data();
    } else {
      t[i].ulValueLen = 0;
    }
  }
  P11_BEFORE("C_GetAttributeValue", s->session, obj, types.size());
  rv = f()->C_GetAttributeValue(s->session, obj, t.data(), t.size());
  P11_AFTER("C_GetAttributeValue", rv);
  if (rv != CKR_OK) return kNotFound;
  // Nothing is kept beyond what the token gave.
  for (size_t i = 0; i < t.size(); ++i)
    values[i].resize(t[i].pValue == nullptr ? 0 : std::min<size_t>(t[i].ulValueLen, values[i].size()));
  return 0;
}

// The generic handler accepts every key; the listing below asks this for each identifier before it
// names the key.
bool Pkcs11TokenHandler::allowed_object(const Bytes&) { return true; }

uint32_t Pkcs11TokenHandler::list_pubkey_names(TPkcs11TokenSession_* s, std::vector<std::string>& out) {
  CK_OBJECT_CLASS cls = CKO_PUBLIC_KEY;
  CK_ATTRIBUTE t[] = {attr(CKA_CLASS, &cls, sizeof(cls)), attr(CKA_TOKEN, &kTrue, 1)};
  std::vector<CK_OBJECT_HANDLE> keys;
  uint32_t st = list_objects(s, t, 2, keys);
  if (st != 0) return st;
  std::vector<std::string> labels_seen;
  for (CK_OBJECT_HANDLE k : keys) {
    // Both attributes are fetched in one call into buffers of fixed size, without asking for
    // lengths first. The returned lengths then cut the buffers down.
    Bytes id(kNameAttrMax, 0), label(kNameAttrMax, 0);
    CK_ATTRIBUTE a[] = {attr(CKA_ID, id.data(), id.size()), attr(CKA_LABEL, label.data(), label.size())};
    P11_BEFORE("C_GetAttributeValue", s->session, k, 2);
    CK_RV rv = f()->C_GetAttributeValue(s->session, k, a, 2);
    P11_AFTER("C_GetAttributeValue", rv);
    // A key whose attributes cannot be read, or do not fit the buffers, is left out and the
    // listing goes on.
    if (rv != CKR_OK) continue;
    if (a[0].ulValueLen != CK_UNAVAILABLE_INFORMATION) id.resize(std::min<size_t>(a[0].ulValueLen, id.size()));
    if (a[1].ulValueLen != CK_UNAVAILABLE_INFORMATION) label.resize(std::min<size_t>(a[1].ulValueLen, label.size()));
    if (!allowed_object(id)) continue;
    std::string name = converter_->ComposeName(id, label);
    // A name already listed names the later key by its identifier form, which opens that key.
    if (std::find(out.begin(), out.end(), name) != out.end()) name = converter_->id_name(id);
    out.push_back(name);
  }
  return 0;
}

uint32_t Pkcs11TokenHandler::common_token_info(TPkcs11TokenSession_* s, CK_SLOT_ID, TPkcs11TokenInfo& out) {
  if (s == nullptr) return kNoToken;
  CK_TOKEN_INFO ti{};
  P11_BEFORE("C_GetTokenInfo", s->slot_id);
  CK_RV rv = f()->C_GetTokenInfo(s->slot_id, &ti);
  P11_AFTER("C_GetTokenInfo", rv);
  if (rv != CKR_OK) return kUnavailable;
  // Filled in a local record and copied at the end, so the caller's record is unchanged after an
  // error.
  TPkcs11TokenInfo info;
  info.serial = from_blank_padded(ti.serialNumber, sizeof(ti.serialNumber));
  info.model = from_blank_padded(ti.model, sizeof(ti.model));
  info.unique_model = info.model;
  info.filled = true;
  // The standard gives one pair of limits for both roles, so the user and the administrator start
  // with the same values.
  info.user_pin_min = info.admin_pin_min = ti.ulMinPinLen;
  info.user_pin_max = info.admin_pin_max = ti.ulMaxPinLen;
  info.free_memory = ti.ulFreePublicMemory;
  info.user_pin_to_be_changed = (ti.flags & CKF_USER_PIN_TO_BE_CHANGED) != 0;
  // Runs after the general fields are set, so it may overwrite them. Its result is not looked at:
  // without the extra details the general information still stands.
  specific_token_info(s, s->slot_id, info);
  out = info;
  return 0;
}

uint32_t Pkcs11TokenHandler::specific_token_info(TPkcs11TokenSession_*, CK_SLOT_ID, TPkcs11TokenInfo&) { return 0; }

// ---- mechanisms ----

uint32_t Pkcs11TokenHandler::list_mechanisms(CK_SLOT_ID slot, std::vector<CK_MECHANISM_TYPE>& out) {
  out.assign(128, 0);
  // Room for 128 entries usually saves the separate call for the number. When it is too small the
  // library has stored the needed number in count, and the second call uses that.
  CK_ULONG count = out.size();
  P11_BEFORE("C_GetMechanismList", slot, count);
  CK_RV rv = f()->C_GetMechanismList(slot, out.data(), &count);
  SUPPORT_TRACE(SUPPORT_TRACE_CALL, "C_GetMechanismList rv: %ld, mech count: %lu", static_cast<long>(rv),
                static_cast<unsigned long>(count));
  if (rv == CKR_BUFFER_TOO_SMALL) {
    out.assign(count, 0);
    P11_BEFORE("C_GetMechanismList", slot, count);
    rv = f()->C_GetMechanismList(slot, out.data(), &count);
    SUPPORT_TRACE(SUPPORT_TRACE_CALL, "C_GetMechanismList rv: %ld, mech count: %lu", static_cast<long>(rv),
                  static_cast<unsigned long>(count));
  }
  if (rv != CKR_OK) return kUnavailable;
  // An empty list gets a code of its own, so that it is not taken for a token that did not answer.
  if (count == 0) return kUnsupported;
  out.resize(std::min<size_t>(count, out.size()));
  return 0;
}

uint32_t Pkcs11TokenHandler::get_supported_algorithms(TPkcs11TokenSession_* s, uint64_t, uint32_t& mask,
                                                      bool rsa_allowed) {
  mask = 0;
  if (s == nullptr) return kBadParam;
  std::vector<CK_MECHANISM_TYPE> mechs;
  uint32_t st = list_mechanisms(s->slot_id, mechs);
  if (st != 0) return st;
  // Each mechanism the token lists adds its bit, and unknown ones are passed over. The RSA bits
  // are added only when the caller allows RSA.
  for (CK_MECHANISM_TYPE m : mechs) {
    switch (m) {
      case CKM_GOSTR3410: mask |= alg::kGost256Sign; break;
      case P11_CKM_GOSTR3410_512: mask |= alg::kGost512Sign; break;
      case CKM_ECDSA: mask |= alg::kEcdsa; break;
      case CKM_GOSTR3410_DERIVE: mask |= alg::kDerive2001; break;
      case P11_CKM_GOSTR3410_12_DERIVE: mask |= alg::kDerive2012; break;
      case CKM_GOSTR3411: mask |= alg::kHash94; break;
      case P11_CKM_GOSTR3411_12_256: mask |= alg::kHash256; break;
      case P11_CKM_GOSTR3411_12_512: mask |= alg::kHash512; break;
      case CKM_SHA_1: mask |= alg::kSha1; break;
      case CKM_GOSTR3410_KEY_PAIR_GEN: mask |= alg::kGen256; break;
      case P11_CKM_GOSTR3410_512_KEY_PAIR_GEN: mask |= alg::kGen512; break;
      case CKM_EC_KEY_PAIR_GEN: mask |= alg::kGenEc; break;
      case CKM_RSA_PKCS_KEY_PAIR_GEN:
        if (rsa_allowed) mask |= alg::kGenRsa;
        break;
      case CKM_RSA_X_509:
        if (rsa_allowed) {
          CK_MECHANISM_INFO mi{};
          P11_BEFORE("C_GetMechanismInfo", s->slot_id, m);
          CK_RV rv = f()->C_GetMechanismInfo(s->slot_id, CKM_RSA_X_509, &mi);
          P11_AFTER("C_GetMechanismInfo", rv);
          if (rv != CKR_OK) return PKCS11_RV_TO_CSP_CODE(rv);
          // Listing the raw RSA mechanism does not prove that it can sign, so its flags decide the
          // signature bit.
          if (mi.flags & CKF_SIGN) {
            mask |= alg::kRsaSign;
          } else {
            mask &= ~alg::kRsaSign;
          }
        }
        break;
      default: break;
    }
  }
  // One derivation mechanism serves both key sizes of the 2012 standard, so it does not show that
  // 512-bit keys work. The signature mechanism for 512 bits shows that, and the bit is set only
  // when both are there.
  if ((mask & alg::kGost512Sign) && (mask & alg::kDerive2012)) mask |= alg::kDerive512;
  return 0;
}

uint32_t Pkcs11TokenHandler::get_rsa_params(TPkcs11TokenSession_* s, uint64_t, TRsaSupportInfo& out) {
  if (s == nullptr) return kBadParam;
  CK_MECHANISM_INFO mi{};
  P11_BEFORE("C_GetMechanismInfo", s->slot_id, CKM_RSA_X_509);
  CK_RV rv = f()->C_GetMechanismInfo(s->slot_id, CKM_RSA_X_509, &mi);
  P11_AFTER("C_GetMechanismInfo", rv);
  if (rv != CKR_OK) return PKCS11_RV_TO_CSP_CODE(rv);
  out.min_key_size = static_cast<uint32_t>(mi.ulMinKeySize);
  out.max_key_size = static_cast<uint32_t>(mi.ulMaxKeySize);
  // Only the two low bits are replaced. Old flags of 0x87 with a mechanism that signs but does not
  // encrypt become 0x85.
  out.flags = static_cast<uint8_t>((out.flags & ~3u) | ((mi.flags & CKF_SIGN) ? 1u : 0u) | ((mi.flags & CKF_ENCRYPT) ? 2u : 0u));
  return 0;
}

// ---- hashing, signing, agreement ----

uint32_t Pkcs11TokenHandler::hash(TPkcs11TokenSession_* s, uint32_t alg, const Bytes& data, Bytes& out) {
  // No parameter is passed to any of these mechanisms, so the library uses its own default.
  CK_MECHANISM m{0, nullptr, 0};
  switch (alg) {
    case algid::kSha1: m.mechanism = CKM_SHA_1; break;
    case algid::kGr3411: m.mechanism = CKM_GOSTR3411; break;
    case algid::kGr3411_256: m.mechanism = P11_CKM_GOSTR3411_12_256; break;
    case algid::kGr3411_512: m.mechanism = P11_CKM_GOSTR3411_12_512; break;
    default: return kBadParam;
  }
  if (s == nullptr) return kBadParam;
  P11_BEFORE("C_DigestInit", s->session, m.mechanism);
  CK_RV rv = f()->C_DigestInit(s->session, &m);
  P11_AFTER("C_DigestInit", rv);
  if (rv != CKR_OK) return PKCS11_RV_TO_CSP_CODE(rv);
  CK_ULONG len = 0;
  auto* in = const_cast<CK_BYTE*>(data.data());
  P11_BEFORE("C_Digest", s->session, data.size());
  // With a null output the library reports the size and keeps the operation open, which is why the
  // same data is given again below without a new C_DigestInit.
  rv = f()->C_Digest(s->session, in, data.size(), nullptr, &len);
  SUPPORT_TRACE(SUPPORT_TRACE_CALL, "C_Digest rv: %ld, hash size: %lu", static_cast<long>(rv), static_cast<unsigned long>(len));
  if (rv != CKR_OK) return PKCS11_RV_TO_CSP_CODE(rv);
  out.assign(len, 0);
  P11_BEFORE("C_Digest", s->session, data.size(), len);
  rv = f()->C_Digest(s->session, in, data.size(), out.data(), &len);
  SUPPORT_TRACE(SUPPORT_TRACE_CALL, "C_Digest rv: %ld, hash size: %lu", static_cast<long>(rv), static_cast<unsigned long>(len));
  if (rv != CKR_OK) return PKCS11_RV_TO_CSP_CODE(rv);
  // The first length may be an upper bound, so the hash is cut to what was really written.
  out.resize(std::min<size_t>(len, out.size()));
  return 0;
}

uint32_t Pkcs11TokenHandler::signature(TPkcs11TokenSession_* s, CK_OBJECT_HANDLE key, uint32_t alg, const char* oid,
                                       const Bytes& data, Bytes& out) {
  // The identifier is only checked for its form; it is not passed on to the token.
  if (oid != nullptr && oid_text_to_der(oid).empty()) return kBadParam;
  CK_MECHANISM m{0, nullptr, 0};
  switch (alg) {
    // Key exchange algorithms take the same mechanism as signature ones, so a key made for
    // exchange can sign too. The GOST and ECDSA mechanisms chosen here sign a hash that is already
    // computed, so data must be that hash.
    case algid::kSig2001: case algid::kSig256: case algid::kKx2001: case algid::kKx256: m.mechanism = CKM_GOSTR3410; break;
    case algid::kSig512: case algid::kKx512: m.mechanism = P11_CKM_GOSTR3410_512; break;
    case algid::kEcdsa: case algid::kEcdh: m.mechanism = CKM_ECDSA; break;
    // This is raw RSA without padding, so the caller supplies a block that is already padded.
    case algid::kRsaSign: case algid::kRsaKx: m.mechanism = CKM_RSA_X_509; break;
    default: return kBadParam;
  }
  if (s == nullptr) return kBadParam;
  P11_BEFORE("C_SignInit", s->session, m.mechanism, key);
  CK_RV rv = f()->C_SignInit(s->session, &m, key);
  P11_AFTER("C_SignInit", rv);
  if (rv != CKR_OK) return PKCS11_RV_TO_CSP_CODE(rv);
  CK_ULONG len = 0;
  auto* in = const_cast<CK_BYTE*>(data.data());
  P11_BEFORE("C_Sign", s->session, data.size());
  // As with the hash, the null output asks for the size and leaves the signature operation open
  // for the second call.
  rv = f()->C_Sign(s->session, in, data.size(), nullptr, &len);
  SUPPORT_TRACE(SUPPORT_TRACE_CALL, "C_Sign rv: %ld, sign length: %ld", static_cast<long>(rv), static_cast<long>(len));
  if (rv != CKR_OK) return PKCS11_RV_TO_CSP_CODE(rv);
  out.assign(len, 0);
  P11_BEFORE("C_Sign", s->session, data.size(), len);
  rv = f()->C_Sign(s->session, in, data.size(), out.data(), &len);
  SUPPORT_TRACE(SUPPORT_TRACE_CALL, "C_Sign rv: %ld, sign length: %ld", static_cast<long>(rv), static_cast<long>(len));
  if (rv != CKR_OK) return PKCS11_RV_TO_CSP_CODE(rv);
  // The size asked for first may exceed the real one, so the result is cut to the bytes written.
  out.resize(std::min<size_t>(len, out.size()));
  return 0;
}

CK_RV Pkcs11TokenHandler::deriveKey(CK_SESSION_HANDLE session, CK_OBJECT_HANDLE base, uint32_t alg, const Bytes& pub,
                                    const Bytes& ukm, CK_OBJECT_HANDLE* derived) {
  // The record only points to the public key and the UKM, so both must stay alive until
  // C_DeriveKey returns.
  CK_GOSTR3410_DERIVE_PARAMS p01{CKD_NULL, const_cast<CK_BYTE*>(pub.data()), pub.size(), const_cast<CK_BYTE*>(ukm.data()),
                                 ukm.size()};
  Bytes p12;
  auto put32 = [&p12](uint32_t v) {
    // The four bytes are taken in the byte order of the machine, as the library runs in the same
    // process.
    const auto* b = reinterpret_cast<const uint8_t*>(&v);
    p12.insert(p12.end(), b, b + 4);
  };
  CK_MECHANISM m{P11_CKM_GOSTR3410_12_DERIVE, nullptr, 0};
  if (alg == algid::kKx2001 || alg == algid::kSig2001) {
    m = CK_MECHANISM{CKM_GOSTR3410_DERIVE, &p01, sizeof(p01)};
  } else {
    // The 2012 mechanism takes one flat block, not a record with pointers: the function number,
    // then the length and bytes of the public key, then those of the UKM. A 64-byte key with an
    // 8-byte UKM gives 4 + 4 + 64 + 4 + 8 = 84 bytes.
    put32(CKD_NULL);
    put32(static_cast<uint32_t>(pub.size()));
    p12.insert(p12.end(), pub.begin(), pub.end());
    put32(static_cast<uint32_t>(ukm.size()));
    p12.insert(p12.end(), ukm.begin(), ukm.end());
    // The address is taken after the last insert, because a growing vector moves its bytes.
    m.pParameter = p12.data();
    m.ulParameterLen = p12.size();
  }
  // The attribute below passes 11 bytes, the text without its terminating zero.
  static const char kLabel[] = "Derived Key";
  CK_OBJECT_CLASS cls = CKO_SECRET_KEY;
  CK_KEY_TYPE type = CKK_GOST28147;
  CK_BBOOL no = CK_FALSE, yes = CK_TRUE;
  // The key is a session object, so it does not stay on the token, and it is extractable and not
  // sensitive, because dh has to read its value. Changing either of those two would make that read
  // fail.
  CK_ATTRIBUTE t[] = {attr(CKA_LABEL, kLabel, 11),           attr(CKA_CLASS, &cls, sizeof(cls)),
                      attr(CKA_KEY_TYPE, &type, sizeof(type)), attr(CKA_TOKEN, &no, 1),
                      attr(CKA_PRIVATE, &yes, 1),            attr(CKA_EXTRACTABLE, &yes, 1),
                      attr(CKA_SENSITIVE, &no, 1)};
  P11_BEFORE("C_DeriveKey", session, m.mechanism, base, m.ulParameterLen);
  CK_RV rv = f()->C_DeriveKey(session, &m, base, t, 7, derived);
  P11_AFTER("C_DeriveKey", rv);
  return rv;
}

uint32_t Pkcs11TokenHandler::dh(TPkcs11TokenSession_* s, CK_OBJECT_HANDLE key, uint32_t alg, const Bytes& pub,
                                const Bytes& ukm, Bytes& out) {
  if (s == nullptr) return kBadParam;
  CK_OBJECT_HANDLE derived = 0;
  CK_RV rv = deriveKey(s->session, key, alg, pub, ukm, &derived);
  if (rv != CKR_OK) return PKCS11_RV_TO_CSP_CODE(rv);
  // The status is kept and not returned at once, so that the derived object is removed first even
  // when the read fails.
  uint32_t st = read_object_attribute(s, derived, kAttrValue, out);
  // The agreed key leaves the token exactly once: its object goes at once, on every path.
  P11_BEFORE("C_DestroyObject", s->session, derived);
  CK_RV drv = f()->C_DestroyObject(s->session, derived);
  P11_AFTER("C_DestroyObject", drv);
  // The missing item is the derived value, not the caller's key, so kNotFound is not passed on as
  // it stands.
  if (st == kNotFound) return kNoMemory;
  // The session was checked above, so a bad parameter here can only mean that the library reported
  // success with a zero handle, which is not the caller's mistake.
  if (st == kBadParam) return kInternal;
  return st;
}

}  // namespace p11
