// The eToken-family media module: eleven registrations over one set of handlers, their function
// tables and getters, the parameters, the factory default passwords and the catalogue.
#include <cstring>
#include <new>
#include <string>

#include "azu/support/catalog.h"
#include "azu/support/loader.h"
#include "azu/support/protect.h"
#include "azu/support/registry.h"
#include "carriers/supsys.h"
#include "carriers/tables.h"
#include "libapdu/etoken/context.h"
#include "libapdu/etoken/module.h"

namespace etoken {

namespace {

// ---- the models ----

constexpr char kPro16[] = "eToken_PRO16", kPro32[] = "eToken_PRO32", kProM420[] = "eToken_PRO_M420",
               kProM420b[] = "eToken_PRO_M420b", kProPrefix[] = "eToken_PRO", kJava10b[] = "eToken_JAVA_10b",
               kJava10[] = "eToken_JAVA_10", kJavaPrefix[] = "eToken_JAVA", kZiriziduz[] = "Vuraro_ZIRiziduz",
               kJacarta[] = "JaCarta", kJacartaLt[] = "JaCarta_LT", kJacartaEmv[] = "JaCarta_EMV",
               kJacartaNfc[] = "JaCarta_NFC";

using libapdu::TTokenType;
using TETokenPro16Info = TModelInfo<TTokenType::TAladdinPro16, kPro16, kPro16>;
using TETokenPro32Info = TModelInfo<TTokenType::TAladdinPro32, kPro32, kPro32>;
using TETokenProM420Info = TModelInfo<TTokenType::TAladdinPro42, kProM420, kProPrefix>;
using TETokenProM420bInfo = TModelInfo<TTokenType::TAladdinPro42b, kProM420b, kProPrefix>;
using TETokenJava10bInfo = TModelInfo<TTokenType::TAladdinJava10b, kJava10b, kJavaPrefix>;
using TETokenJava10Info = TModelInfo<TTokenType::TAladdinJava10, kJava10, kJavaPrefix>;
using TVuraroZIRiziduzInfo = TModelInfo<TTokenType::TVuraroZIRiziduz, kZiriziduz, kZiriziduz>;
using TVuraroJacartaInfo = TModelInfo<TTokenType::TVuraroJacarta, kJacarta, kJacarta>;
using TVuraroJacartaLTInfo = TModelInfo<TTokenType::TVuraroJacartaLT, kJacartaLt, kJacartaLt>;
using TVuraroJacartaEMVInfo = TModelInfo<TTokenType::TVuraroJacartaEMVT0, kJacartaEmv, kJacartaEmv>;
using TJacartaNFCInfo = TModelInfo<TTokenType::TJacartaNFC, kJacartaNfc, kJacartaNfc>;

// ---- settings ----

constexpr char kFactoryAdminPin[] = "\\config\\KeyCarriers\\etoken\\FactoryAdminPin";
constexpr char kFactoryUserPin[] = "\\config\\KeyCarriers\\etoken\\FactoryUserPin";
constexpr char kFactoryAdminValue[] = "3860419275";
constexpr char kFactoryUserValue[] = "7402958136";
constexpr size_t kFactoryLength = 10;

// A protected setting opened; the factory value when it is missing or does not open.
std::string protected_setting(const char* path, const char* factory) {
  // Zero-filled, and measured below with strnlen, so the length passed on stops at the first zero
  // byte and never exceeds the array.
  char text[512] = {};
  size_t len = sizeof(text);
  if (support_registry_get_string(path, text, &len) != 0) return factory;
  char plain[64] = {};
  size_t plainLen = sizeof(plain);
  const uint32_t st = support_unprotect_data(text, strnlen(text, sizeof(text)), plain, &plainLen);
  // The opened value is copied into the string first, because the stack buffer is wiped on the
  // next line whether or not opening succeeded.
  std::string value = st == 0 ? std::string(plain, plainLen) : std::string(factory);
  support_secure_wipe(plain, sizeof(plain));
  return value;
}

// ---- the catalogue ----

support_resource* JACARTA_RESOURCE_TABLE = nullptr;
// Runs once, from the static initializer in JACARTA_RESOURCE; the pointer it leaves here is the
// one every later call returns.
void JACARTA_once_init() { JACARTA_RESOURCE_TABLE = support_resource_open("librdrjacarta.cat"); }
support_resource* JACARTA_RESOURCE() {
  // A function-local static is initialized once even when several threads arrive together, and the
  // comma expression turns the void call into a value for it. The catalogue is therefore opened at
  // first use, not at load, and the open is not tried again if it gave null.
  static const bool opened = (JACARTA_once_init(), true);
  (void)opened;
  return JACARTA_RESOURCE_TABLE;
}

}  // namespace

// Only the high half of the low byte chooses the role, so 0x10 and 0x13 both mean the
// administrator and 0x20 and 0x23 the user. Any other role gives an empty string, which
// param_default_password answers as an invalid parameter.
std::string factory_password(uint32_t role) {
  switch (role & 0xF0) {
    case 0x10: return protected_setting(kFactoryAdminPin, kFactoryAdminValue);
    case 0x20: return protected_setting(kFactoryUserPin, kFactoryUserValue);
    default: return std::string();
  }
}

namespace {

// ---- handlers ----

TETokenContext* ctx_of(void* c) { return static_cast<TETokenContext*>(c); }

// The common entry of handlers that need both a context and a record. R must be the record type
// the core passes for that function code, as the cast from void* checks nothing. The catch-all
// keeps exceptions from crossing into the caller of the function table; context methods that use
// guarded have already turned library errors into specific codes, so this catches what is left and
// answers 87.
template <class R, class F>
uint32_t with(void* c, void* info, F&& f) {
  if (c == nullptr || info == nullptr) return SUPSYS_ERR_INVALID_PARAMETER;
  try {
    return f(*ctx_of(c), *static_cast<R*>(info));
  } catch (...) {
    return SUPSYS_ERR_INVALID_PARAMETER;
  }
}

// The same entry for operations without a record: info is not looked at, and a null context is
// refused. The lambdas return 0u where the context method has no result, so that the call converts
// to a status.
template <class F>
uint32_t with_context(void* c, F&& f) {
  if (c == nullptr) return SUPSYS_ERR_INVALID_PARAMETER;
  try {
    return f(*ctx_of(c));
  } catch (...) {
    return SUPSYS_ERR_INVALID_PARAMETER;
  }
}

// A text answered by the length-and-buffer protocol: a short buffer answers 234 with the length.
// The token name takes a stated length of 0 as a length query too.
uint32_t text_answer(TSupSysInfoText& rec, const std::string& text, bool zeroAsks) {
  // A null buffer asks for the length and succeeds. With zeroAsks a stated length of 0 does so
  // too; without it, a real buffer with length 0 falls through to the check below and answers 234
  // for any non-empty text.
  if (rec.text == nullptr || (zeroAsks && rec.length == 0)) {
    rec.length = text.size();
    return 0;
  }
  if (rec.length < text.size()) {
    rec.length = text.size();
    return SUPSYS_ERR_MORE_DATA;
  }
  memcpy(rec.text, text.data(), text.size());
  // Lengths here count the text without its terminator, which goes one place past the reported
  // length. For a 10-character name the caller sees 10 and the buffer has to hold 11 bytes.
  rec.text[text.size()] = 0;
  rec.length = text.size();
  return 0;
}

// Needs no context: the handle is the shared catalogue pointer carried as a 64-bit integer, the
// same one for all eleven registrations. The caller does not own it.
uint32_t etoken_info_instance(void*, void* info) {
  if (info == nullptr) return SUPSYS_ERR_INVALID_PARAMETER;
  static_cast<TSupSysInfoInstance*>(info)->handle = reinterpret_cast<uint64_t>(JACARTA_RESOURCE());
  return 0;
}

// The copy is handed over only when duplicate reports success; on failure the record's
// new_module_ctx keeps its old value. The core later releases the copy through
// etoken_context_free.
uint32_t etoken_context_dup(void* c, void* info) {
  return with<TSupSysInfoContextDup>(c, info, [](TETokenContext& t, TSupSysInfoContextDup& rec) {
    TETokenContext* copy = nullptr;
    const uint32_t st = t.duplicate(&copy);
    if (st == 0) rec.new_module_ctx = copy;
    return st;
  });
}

// Serves both the context-free and the unregister code, so a context from etoken_register and one
// from etoken_context_dup end the same way. A null context is harmless, since delete on null does
// nothing.
uint32_t etoken_context_free(void* c, void*) {
  delete ctx_of(c);
  return 0;
}

uint32_t jacarta_info_flags(void*, void* info) {
  auto* rec = static_cast<TSupSysInfoFlags*>(info);
  if (rec == nullptr) return SUPSYS_ERR_INVALID_PARAMETER;
  if (rec->set != SUPSYS_FLAGS_SYSTEM) return SUPSYS_ERR_NOT_SUPPORTED;
  // Six flags exist and all are clear. The caller's bit count is cut to 6 and rounded up to bytes:
  // 6 bits, or 100 asked for, clear (6 + 7) / 8 = 1 byte, and 0 bits clear none. The count is then
  // set to 6 whatever was asked, so a first call without a buffer learns the size.
  const uint64_t bits = rec->bits < 6 ? rec->bits : 6;
  if (rec->buf != nullptr && bits != 0) memset(rec->buf, 0, size_t((bits + 7) / 8));
  rec->bits = 6;
  return 0;
}

// The record is checked before the context is created, so a null record leaves nothing to release.
// On success the context belongs to the core, which gives it back through the unregister code.
uint32_t etoken_register(const ISCardInfo& model, void* info) {
  auto* rec = static_cast<TSupSysInfoRegister*>(info);
  if (rec == nullptr) return SUPSYS_ERR_INVALID_PARAMETER;
  TETokenContext* c = TETokenContext::CreateObject(model);
  if (c == nullptr) return SUPSYS_ERR_NO_MEMORY;
  rec->module_ctx = c;
  return 0;
}

// Instantiated once per model, which gives each table its own plain function pointer while the
// work stays in etoken_register. The model object is a local and ends when this call returns.
template <class Model>
uint32_t register_model(void*, void* info) {
  try {
    const Model model;
    return etoken_register(model, info);
  } catch (...) {
    return SUPSYS_ERR_INVALID_PARAMETER;
  }
}

uint32_t jacarta_get_lock_flags(void* c, void*) {
  // Between captures another program may have selected something else on the card, so what the
  // context remembers about the selection is dropped at each lock. Without this,
  // select_key_reference could skip its select and then read from the wrong file.
  if (c != nullptr) ctx_of(c)->forget_selection();  // one lock per capture
  return 0;
}

// Rewrites named bits of the low half and keeps the rest of the caller's value: bit 0x0002 is set,
// the mask 0x067D is cleared, then the supported features are added back. Starting from 0 with
// both SESPAKE and DH, the answer is 0x0643; bits such as 0x0080 and the whole upper half pass
// through unchanged.
uint32_t param_fkc_flags(TETokenContext& t, uint32_t& value) {
  uint16_t w = uint16_t(value);
  w = uint16_t((w | 0x0002) & ~(0x0001 | 0x0004 | 0x0008 | 0x0010 | 0x0020 | 0x0040 | 0x0200 | 0x0400));
  if (t.isSupportSESPAKE()) w |= 0x0001;
  if (t.isSupportDH()) w |= 0x0040 | 0x0200 | 0x0400;
  value = (value & 0xFFFF0000u) | w;
  return 0;
}

// Unlike the other flag parameters this one replaces the whole value. The additions work as bit
// sets because 0xA3 has neither 0x400 nor 0x20000: with both state bits set the answer is 0x204A3,
// with only the first 0x4A3.
uint32_t param_password_flags(TETokenContext& t, uint32_t& value) {
  if (!t.isSupportSESPAKE()) {
    value = 0x22;
    return 0;
  }
  value = 0xA3;
  if (t.getDefFknPassState() & 1) value += 0x400;
  if (t.getDefFknPassState() & 2) value += 0x20000;
  return 0;
}

// Changes the low byte only: 0x05 is always set, 0x02 always cleared, and 0x08 follows isNzkMode.
// An incoming 0xFF becomes 0xF5 without that mode, and an incoming 0 becomes 0x0D with it.
uint32_t param_universal_flags(TETokenContext& t, uint32_t& value) {
  uint8_t b = uint8_t(value);
  b = uint8_t((b | 0x05) & ~0x02);
  b = t.isNzkMode() ? uint8_t(b | 0x08) : uint8_t(b & ~0x08);
  value = (value & 0xFFFFFF00u) | b;
  return 0;
}

// The answer is the status itself, not a field of the record: 0 when the context is in
// authentication state 1 or 2, otherwise which login is wanted. The administrator login is asked
// for only on a SESPAKE applet and an administrator role; every other case asks for the user
// login.
uint32_t param_auth_state(TETokenContext& t, uint32_t role) {
  if (t.getAuthState() == 1 || t.getAuthState() == 2) return 0;
  return t.isSupportSESPAKE() && (role & 0xF0) == 0x10 ? kAdminLogin : kUserLogin;
}

uint32_t param_default_password(TReaderParamPassword& rec) {
  const std::string value = factory_password(rec.role);
  if (value.empty()) return SUPSYS_ERR_INVALID_PARAMETER;
  if (rec.buf == nullptr || rec.capacity < kFactoryLength + 1) return SUPSYS_ERR_MORE_DATA;
  memcpy(rec.buf, value.c_str(), value.size() + 1);
  return 0;
}

// The record's union is read according to type. Some parameters use it both ways: the FKC and
// universal flags start from the caller's value, and the authentication state takes the role from
// there, so the caller has to fill it in before asking.
uint32_t etoken_get_param(void* c, void* info) {
  return with<TReaderInfoGetParam>(c, info, [](TETokenContext& t, TReaderInfoGetParam& rec) -> uint32_t {
    switch (rec.type) {
      case RDR_PARAM_SESPAKE_COUNTERS: return t.get_current_sespake_counters(&rec.u.counters);
      case RDR_PARAM_FKC_FLAGS: return param_fkc_flags(t, rec.u.value);
      case RDR_PARAM_PASSWORD_FLAGS: return param_password_flags(t, rec.u.value);
      case RDR_PARAM_UNIVERSAL_FLAGS: return param_universal_flags(t, rec.u.value);
      case RDR_PARAM_AUTH_STATE: return param_auth_state(t, rec.u.value);
      case RDR_PARAM_DEFAULT_PASSWORD: return param_default_password(rec.u.password);
      case RDR_PARAM_SM:
        rec.u.sm.fifth = 0;
        rec.u.sm.mode = t.getSMType();
        return 0;
      default: return kNotSupported;
    }
  });
}

uint32_t etoken_get_auth_info(void* c, void* info) {
  return with<TReaderInfoAuthInfo>(c, info, [](TETokenContext& t, TReaderInfoAuthInfo& rec) {
    // The role must match exactly here; 0x13 is refused, although factory_password and
    // etoken_get_password_type accept it through their mask.
    if (rec.role != 0x10 && rec.role != 0x20) return SUPSYS_ERR_INVALID_PARAMETER;
    return t.get_password_info(&rec);
  });
}

uint32_t etoken_select_applet(void* c, void* info) {
  return with<TReaderInfoSelectApplet>(c, info,
                                       [](TETokenContext& t, TReaderInfoSelectApplet& rec) { return t.select_applet(rec.number); });
}

uint32_t etoken_get_password_type(void* c, void* info) {
  return with<TReaderInfoValue32>(c, info, [](TETokenContext& t, TReaderInfoValue32& rec) -> uint32_t {
    // Role in, password type out, in the same field. The type keeps the role in its high half: 19
    // is 0x13, 35 is 0x23 and 34 is 0x22. An administrator password exists only with SESPAKE, so
    // on other applets that role is invalid.
    switch (rec.value & 0xF0) {
      case 0x10:
        if (!t.isSupportSESPAKE()) return SUPSYS_ERR_INVALID_PARAMETER;
        rec.value = 19;
        return 0;
      case 0x20: rec.value = t.isSupportSESPAKE() ? 35 : 34; return 0;
      default: return SUPSYS_ERR_INVALID_PARAMETER;
    }
  });
}

uint32_t etoken_algid_info(void* c, void* info) {
  return with<TReaderInfoAlgids>(c, info, [](TETokenContext&, TReaderInfoAlgids& rec) -> uint32_t {
    // A null array asks only for the count. With an array, a stated count of 0 is refused before
    // anything is written, because the single entry would not fit.
    if (rec.algids != nullptr) {
      if (rec.count == 0) return SUPSYS_ERR_MORE_DATA;
      rec.algids[0] = 2;
    }
    rec.count = 1;
    return 0;
  });
}

uint32_t etoken_set_auth_info(void* c, void* info) {
  return with<TReaderInfoAuthInfo>(c, info, [](TETokenContext& t, TReaderInfoAuthInfo& rec) { return t.set_auth_info(&rec); });
}

uint32_t etoken_set_sm_state(void* c, void* info) {
  return with<TReaderInfoSmState>(c, info, [](TETokenContext& t, TReaderInfoSmState& rec) { return t.set_sm_state(rec.state); });
}

uint32_t etoken_connect_carrier(void* c, void* info) {
  return with<TSCardInfoConnectCarrier>(c, info,
                                        [](TETokenContext& t, TSCardInfoConnectCarrier& rec) { return t.bind_with_etok(&rec); });
}

uint32_t etoken_unique_get(void* c, void* info) {
  return with<TSupSysInfoText>(c, info, [](TETokenContext& t, TSupSysInfoText& rec) {
    std::string name;
    // A failure to form the identifier is returned before the record is touched, so its length
    // then still holds the caller's value.
    if (uint32_t st = t.form_etok_id(name)) return st;
    return text_answer(rec, name, false);
  });
}

uint32_t etoken_get_token_name(void* c, void* info) {
  return with<TSupSysInfoText>(c, info, [](TETokenContext& t, TSupSysInfoText& rec) {
    std::string name;
    if (uint32_t st = t.get_etok_name(name)) return st;
    // Passing true makes a length of 0 with a real buffer succeed as a query here, where
    // etoken_unique_get would answer 234.
    return text_answer(rec, name, true);
  });
}

uint32_t etoken_fldenum_open(void* c, void* info) {
  return with<TReaderInfoFolderEnum>(c, info, [](TETokenContext& t, TReaderInfoFolderEnum& rec) {
    // Tells the core how long a name buffer the enumeration expects, and clears the pointer so
    // that no stale buffer is carried into it. The position of the listing is kept in the context,
    // so the next and close calls work on the same one.
    rec.length = 256;
    rec.name = nullptr;
    return t.enum_folder_begin(rec.mode);
  });
}

uint32_t etoken_fldenum_next(void* c, void* info) {
  return with<TReaderInfoFolderEnum>(c, info, [](TETokenContext& t, TReaderInfoFolderEnum& rec) { return t.enum_folder_next(&rec); });
}

// Closing takes no record and reports success for any non-null context, as enum_folder_close
// returns nothing to pass on.
uint32_t etoken_fldenum_close(void* c, void*) {
  return with_context(c, [](TETokenContext& t) {
    t.enum_folder_close();
    return 0u;
  });
}

uint32_t etoken_fldropen(void* c, void* info) {
  return with<TReaderInfoFolderOpen>(c, info, [](TETokenContext& t, TReaderInfoFolderOpen& rec) { return t.open_folder(&rec); });
}

uint32_t etoken_fldrclose(void* c, void*) {
  return with_context(c, [](TETokenContext& t) {
    t.close_folder();
    return 0u;
  });
}

uint32_t etoken_logout(void* c, void*) {
  return with_context(c, [](TETokenContext& t) { return t.logout(); });
}

// Both self-service operations are refused, but this one still tells a missing record from an
// unsupported call.
uint32_t etoken_bio_login(void*, void* info) { return info == nullptr ? SUPSYS_ERR_INVALID_PARAMETER : kNotSupported; }
uint32_t etoken_bio_change(void*, void*) { return kNotSupported; }

uint32_t etoken_sespake_auth_challenge(void* c, void* info) {
  return with<TReaderInfoAuthChallenge>(c, info, [](TETokenContext& t, TReaderInfoAuthChallenge& rec) -> uint32_t {
    // The two steps of the exchange arrive as separate calls under one function code, told apart
    // by the record's step; any other step answers 160 without reaching the context.
    if (rec.step == 1) return t.first_step_sespake(&rec);
    if (rec.step == 2) return t.second_step_sespake(&rec);
    return 160;
  });
}

uint32_t etoken_login(void* c, void* info) {
  return with<TReaderInfoLoginAscii>(c, info, [](TETokenContext& t, TReaderInfoLoginAscii& rec) {
    // An empty or missing PIN is answered here, so it is never presented to the token.
    // etoken_passwd_change does the same for an empty new PIN.
    if (rec.pin_len == 0 || rec.pin == nullptr) return kNoPin;
    return t.login(&rec);
  });
}

uint32_t etoken_fldrclear(void* c, void*) {
  return with_context(c, [](TETokenContext& t) { return t.delete_folder(); });
}

// Files 8 to 10 are container files these tokens do not keep.
bool kept_elsewhere(TRdrFileNumber n) { return n >= 8 && n <= RDR_FILE_LAST; }

uint32_t etoken_fopen(void* c, void* info) {
  return with<TReaderInfoOpen>(c, info, [](TETokenContext& t, TReaderInfoOpen& rec) -> uint32_t {
    if (rec.size < 8) return SUPSYS_ERR_INVALID_PARAMETER;
    // Tested before the range check, since numbers from 8 up would otherwise answer as invalid
    // parameters. The answer depends on the intent: creating file 9 is not supported, while
    // opening file 8 to read it reports it as not found.
    if (kept_elsewhere(rec.number)) return (rec.flags & RDR_OPEN_CREATE) ? kNotSupported : SUPSYS_ERR_NOT_FOUND;
    if (rec.number < 1 || rec.number > 7) return SUPSYS_ERR_INVALID_PARAMETER;
    return t.open_file(&rec);
  });
}

uint32_t etoken_fclose(void* c, void*) {
  return with_context(c, [](TETokenContext& t) {
    t.close_file();
    return 0u;
  });
}

uint32_t etoken_funlink(void* c, void* info) {
  return with<TReaderInfoUnlink>(c, info, [](TETokenContext& t, TReaderInfoUnlink& rec) -> uint32_t {
    // Deleting one of these reports it as absent, the same answer as opening it for reading.
    if (kept_elsewhere(rec.number)) return SUPSYS_ERR_NOT_FOUND;
    if (rec.number < 1 || rec.number > 7) return SUPSYS_ERR_INVALID_PARAMETER;
    return t.delete_file(&rec);
  });
}

uint32_t etoken_passwd_change(void* c, void* info) {
  return with<TReaderInfoChangePin>(c, info, [](TETokenContext& t, TReaderInfoChangePin& rec) {
    if (rec.new_len == 0 || rec.new_pin == nullptr) return kNoPin;
    // The PIN is taken by its stated length, with no search for a terminator, so zero bytes inside
    // it are kept.
    libapdu::Bytes pin(rec.new_pin, rec.new_pin + rec.new_len);
    return t.chng_pin(std::string(pin.begin(), pin.end()));
  });
}

// The file layers take 16-bit offsets: a transfer past 0xFFFF is refused, never cut.
bool transfer_fits(int64_t offset, int64_t length) {
  // Both the length and the end of the transfer are limited: offset 0xFF00 with length 0xFF ends
  // at 0xFFFF and fits, with length 0x100 it ends at 0x10000 and does not. The two cannot be
  // checked apart, as each may be in range while the sum is not.
  return offset >= 0 && length >= 0 && length <= 0xFFFE && offset + length <= 0xFFFF;
}

uint32_t etoken_fread(void* c, void* info) {
  return with<TReaderInfoRead>(c, info, [](TETokenContext& t, TReaderInfoRead& rec) -> uint32_t {
    // The order decides the answers: an over-long request is refused even with a null buffer, and
    // an empty one succeeds whatever its offset, without touching the card. Only a real transfer
    // has its offset checked.
    if (rec.length > 0xFFFE) return SUPSYS_ERR_INVALID_PARAMETER;
    if (rec.length == 0 || rec.buf == nullptr) return 0;
    if (!transfer_fits(rec.offset, rec.length)) return SUPSYS_ERR_INVALID_PARAMETER;
    return t.read_file(&rec);
  });
}

uint32_t etoken_fwrite(void* c, void* info) {
  return with<TReaderInfoWrite>(c, info, [](TETokenContext& t, TReaderInfoWrite& rec) -> uint32_t {
    if (rec.length > 0xFFFE) return SUPSYS_ERR_INVALID_PARAMETER;
    // As with reading, nothing to write is a success, so it does not show whether a file is open.
    if (rec.length == 0 || rec.data == nullptr) return 0;
    if (!transfer_fits(rec.offset, rec.length)) return SUPSYS_ERR_INVALID_PARAMETER;
    return t.write_file(&rec);
  });
}

uint32_t etoken_fchsize(void* c, void* info) {
  // The value is both request and answer: asking for 100 on a 296-byte file succeeds and gives 296
  // back, because files only grow.
  return with<TReaderInfoValue64>(c, info, [](TETokenContext& t, TReaderInfoValue64& rec) { return t.chng_fsize(rec.value); });
}

uint32_t etoken_fsize(void* c, void* info) {
  return with<TReaderInfoValue64>(c, info, [](TETokenContext& t, TReaderInfoValue64& rec) { return t.get_fsize(rec.value); });
}

uint32_t etoken_gen_key(void* c, void* info) {
  // gen_key_pair, like the signature and agreement methods, checks the pointers inside its record
  // itself; here only the record as a whole is checked.
  return with<TReaderFkcKeyGen>(c, info, [](TETokenContext& t, TReaderFkcKeyGen& rec) { return t.gen_key_pair(&rec); });
}

// A key import is not offered: these tokens make their keys themselves.
uint32_t etoken_set_key(void*, void*) { return kNotSupported; }

uint32_t etoken_signature(void* c, void* info) {
  return with<TReaderFkcSignInfo>(c, info, [](TETokenContext& t, TReaderFkcSignInfo& rec) { return t.signature(&rec); });
}

uint32_t etoken_agrement_full(void* c, void* info) {
  return with<TReaderAgreeInfo>(c, info, [](TETokenContext& t, TReaderAgreeInfo& rec) { return t.gen_agreement_key(&rec); });
}

// ---- resource ids ----

#define ETOKEN_IDS_ITEMS(NAME, BASE)                                                                  \
  const TSupSysInfoIdsEntry NAME[3] = {{0, BASE, 5}, {2, BASE, 1}, {1024, BASE + 300, 3}};            \
  uint32_t NAME##_handler(void*, void* info) {                                                         \
    auto* rec = static_cast<TSupSysInfoIds*>(info);                                                    \
    if (rec == nullptr) return SUPSYS_ERR_INVALID_PARAMETER;                                           \
    rec->count = 3;                                                                                    \
    rec->entries = NAME;                                                                               \
    return 0;                                                                                          \
  }

// Each use defines a constant array and a handler named after it, which ETOKEN_TABLE finds by
// adding _handler. For PRO16 the entries start at 2000, 2000 and 2300. The bases lie 1000 apart,
// so a new model needs a base of its own. The handler returns a pointer to the static array, which
// the caller must not free.
ETOKEN_IDS_ITEMS(ETOK_IDS_ITEMS_PRO16, 2000)
ETOKEN_IDS_ITEMS(ETOK_IDS_ITEMS_PRO32, 3000)
ETOKEN_IDS_ITEMS(ETOK_IDS_ITEMS_PRO_M420, 4000)
ETOKEN_IDS_ITEMS(ETOK_IDS_ITEMS_PRO_M420B, 5000)
ETOKEN_IDS_ITEMS(ETOK_IDS_ITEMS_JAVA_10B, 6000)
ETOKEN_IDS_ITEMS(ETOK_IDS_ITEMS_JAVA_10, 7000)
ETOKEN_IDS_ITEMS(VURARO_IDS_ITEMS_ZIRIZIDUZ, 8000)
ETOKEN_IDS_ITEMS(VURARO_IDS_ITEMS_JACARTA, 9000)
ETOKEN_IDS_ITEMS(JACARTA_LT_IDS_ITEMS, 10000)
ETOKEN_IDS_ITEMS(JACARTA_EMV_IDS_ITEMS, 11000)
ETOKEN_IDS_ITEMS(JACARTA_NFC_IDS_ITEMS, 12000)

// ---- tables ----

// The 42 codes of every model, in code order; the models differ in their ids and register handlers.
#define ETOKEN_TABLE_ENTRIES(IDS_FN, REG_FN)                                                                      \
  {SUPSYS_FUN_INSTANCE, etoken_info_instance}, {SUPSYS_FUN_CONTEXT_DUP, etoken_context_dup},                        \
      {SUPSYS_FUN_CONTEXT_FREE, etoken_context_free}, {SUPSYS_FUN_INFO_IDS, IDS_FN},                                \
      {SUPSYS_FUN_FLAGS, jacarta_info_flags}, {SUPSYS_FUN_VERSIONSUPPORT, supsys_info_versionsupport},              \
      {SUPSYS_FUN_REGISTER, REG_FN}, {SUPSYS_FUN_UNREGISTER, etoken_context_free},                                  \
      {READER_FUN_LOCK, jacarta_get_lock_flags}, {READER_FUN_GET_PARAM, etoken_get_param},                          \
      {READER_FUN_GET_AUTH_INFO, etoken_get_auth_info}, {READER_FUN_SELECT_APPLET, etoken_select_applet},           \
      {READER_FUN_PASSWORD_TYPE, etoken_get_password_type}, {READER_FUN_ALGID_INFO, etoken_algid_info},             \
      {READER_FUN_SET_AUTH_INFO, etoken_set_auth_info}, {READER_FUN_SET_SM_STATE, etoken_set_sm_state},             \
      {READER_FUN_MEDIA_CONNECT, etoken_connect_carrier}, {READER_FUN_UNIQUE, etoken_unique_get},                   \
      {READER_FUN_USER_DEFINED_NAME, etoken_get_token_name}, {READER_FUN_FOLDER_ENUM_OPEN, etoken_fldenum_open},    \
      {READER_FUN_FOLDER_ENUM_NEXT, etoken_fldenum_next}, {READER_FUN_FOLDER_ENUM_CLOSE, etoken_fldenum_close},     \
      {READER_FUN_FOLDER_OPEN, etoken_fldropen}, {READER_FUN_FOLDER_CLOSE, etoken_fldrclose},                       \
      {READER_FUN_LOGOUT, etoken_logout}, {READER_FUN_SELF_LOGIN, etoken_bio_login},                                \
      {READER_FUN_AUTH_CHALLENGE, etoken_sespake_auth_challenge}, {READER_FUN_LOGIN_EX, etoken_login},              \
      {READER_FUN_FOLDER_CLEAR, etoken_fldrclear}, {READER_FUN_FILE_OPEN, etoken_fopen},                            \
      {READER_FUN_FILE_CLOSE, etoken_fclose}, {READER_FUN_FILE_UNLINK, etoken_funlink},                             \
      {READER_FUN_SELF_CHANGE, etoken_bio_change}, {READER_FUN_CHANGE_PIN, etoken_passwd_change},                   \
      {READER_FUN_FILE_READ, etoken_fread}, {READER_FUN_FILE_WRITE, etoken_fwrite},                                 \
      {READER_FUN_FILE_CHSIZE, etoken_fchsize}, {READER_FUN_FILE_LENGTH, etoken_fsize},                             \
      {READER_FUN_NEW_KEY, etoken_gen_key}, {READER_FUN_KEY_SET, etoken_set_key},                                   \
      {READER_FUN_SIGNATURE, etoken_signature}, {READER_FUN_AGREEMENT, etoken_agrement_full}

#define ETOKEN_TABLE(NAME, IDS, MODEL) \
  constexpr TSupSysFunction_ NAME[] = {ETOKEN_TABLE_ENTRIES(IDS##_handler, register_model<MODEL>)};

ETOKEN_TABLE(eTokPRO16FunTbl, ETOK_IDS_ITEMS_PRO16, TETokenPro16Info)
ETOKEN_TABLE(eTokPRO32FunTbl, ETOK_IDS_ITEMS_PRO32, TETokenPro32Info)
ETOKEN_TABLE(eTokPROM420FunTbl, ETOK_IDS_ITEMS_PRO_M420, TETokenProM420Info)
ETOKEN_TABLE(eTokPROM420bFunTbl, ETOK_IDS_ITEMS_PRO_M420B, TETokenProM420bInfo)
ETOKEN_TABLE(eTokJava10bFunTbl, ETOK_IDS_ITEMS_JAVA_10B, TETokenJava10bInfo)
ETOKEN_TABLE(eTokJava10FunTbl, ETOK_IDS_ITEMS_JAVA_10, TETokenJava10Info)
ETOKEN_TABLE(vuraroZIRiziduzFunTbl, VURARO_IDS_ITEMS_ZIRIZIDUZ, TVuraroZIRiziduzInfo)
ETOKEN_TABLE(jacartaFunTbl, VURARO_IDS_ITEMS_JACARTA, TVuraroJacartaInfo)
ETOKEN_TABLE(jacartaltFunTbl, JACARTA_LT_IDS_ITEMS, TVuraroJacartaLTInfo)
ETOKEN_TABLE(jacartaemvFunTbl, JACARTA_EMV_IDS_ITEMS, TVuraroJacartaEMVInfo)
ETOKEN_TABLE(jacartanfcFunTbl, JACARTA_NFC_IDS_ITEMS, TJacartaNFCInfo)

using carriers::count_of;
using carriers::sorted;
using carriers::table_of;

// Checking two of the eleven tables is enough: all come from ETOKEN_TABLE_ENTRIES and differ only
// in the ids and register handlers, so their codes and order are the same. A code added out of
// order in that macro stops the build here.
static_assert(sorted(eTokPRO16FunTbl) && sorted(jacartanfcFunTbl), "tables are sorted by code");
// Adding or removing an entry means changing this number too.
static_assert(count_of(eTokPRO16FunTbl) == 42 && count_of(jacartanfcFunTbl) == 42, "42 codes per model");

}  // namespace

// These constants can be used from other source files only because module.h declares them extern
// first; a namespace-scope const is otherwise private to its own source file in C++. The arrays
// behind them have static storage and last as long as the module.
const TSupSysFunctionTable_ ETOKEN_PRO16_TABLE = table_of(eTokPRO16FunTbl);
const TSupSysFunctionTable_ ETOKEN_PRO32_TABLE = table_of(eTokPRO32FunTbl);
const TSupSysFunctionTable_ ETOKEN_PRO_M420_TABLE = table_of(eTokPROM420FunTbl);
const TSupSysFunctionTable_ ETOKEN_PRO_M420B_TABLE = table_of(eTokPROM420bFunTbl);
const TSupSysFunctionTable_ ETOKEN_JAVA_10B_TABLE = table_of(eTokJava10bFunTbl);
const TSupSysFunctionTable_ ETOKEN_JAVA_10_TABLE = table_of(eTokJava10FunTbl);
const TSupSysFunctionTable_ VURARO_ZIRIZIDUZ_TABLE = table_of(vuraroZIRiziduzFunTbl);
const TSupSysFunctionTable_ JACARTA_TABLE = table_of(jacartaFunTbl);
const TSupSysFunctionTable_ JACARTA_LT_TABLE = table_of(jacartaltFunTbl);
const TSupSysFunctionTable_ JACARTA_EMV_TABLE = table_of(jacartaemvFunTbl);
const TSupSysFunctionTable_ JACARTA_NFC_TABLE = table_of(jacartanfcFunTbl);

}  // namespace etoken

extern "C" {

// Builds the exported function name from the first argument, such as etoken_pro16_media_get_table.
// C linkage keeps that name unmangled, so it can be looked up as plain text; renaming an argument
// below changes the exported symbol.
#define ETOKEN_GETTER(NAME, TABLE)                                                \
  const TSupSysFunctionTable_* NAME##_media_get_table(void) { return &etoken::TABLE; } \
  AZU_EXPORT_SYMBOL(NAME##_media_get_table, NAME##_media_get_table)

// One getter per registration, each returning the address of a constant table; callers share it
// and do not free it.
ETOKEN_GETTER(etoken_pro16, ETOKEN_PRO16_TABLE)
ETOKEN_GETTER(etoken_pro32, ETOKEN_PRO32_TABLE)
ETOKEN_GETTER(etoken_pro_m420, ETOKEN_PRO_M420_TABLE)
ETOKEN_GETTER(etoken_pro_m420b, ETOKEN_PRO_M420B_TABLE)
ETOKEN_GETTER(etoken_java_10b, ETOKEN_JAVA_10B_TABLE)
ETOKEN_GETTER(etoken_java_10, ETOKEN_JAVA_10_TABLE)
ETOKEN_GETTER(vuraro_ziriziduz, VURARO_ZIRIZIDUZ_TABLE)
ETOKEN_GETTER(jacarta, JACARTA_TABLE)
ETOKEN_GETTER(jacarta_lt, JACARTA_LT_TABLE)
ETOKEN_GETTER(jacarta_emv, JACARTA_EMV_TABLE)
ETOKEN_GETTER(jacarta_nfc, JACARTA_NFC_TABLE)

__attribute__((constructor)) static void jacarta_register_library(void) {
  // The constructor attribute runs this when the module is loaded, before main in a program linked
  // with it, so the library name and the built-in sections are registered without any call from
  // the core.
  support_register_linked_library("librdrjacarta.so");
  supsys_add_shipped_sections(ETOKEN_SHIPPED_CONFIG);
}

}  // extern "C"
