// The shared part of the functional key carrier modules.
#include "carriers/cards/fkc/common.h"

#include <cstdio>
#include <cstring>
#include <exception>
#include <new>

#include "azu/support/loader.h"
#include "azu/support/protect.h"
#include "azu/support/registry.h"
#include "azu/support/secure.h"
#include "azu/support/trace.h"

namespace carriers::testing {
namespace {
// Null by default, and wipe() then stops after the zeroing. It is a plain global without a lock,
// so set it before other threads use the module.
FkcWipeHook g_wipe_hook = nullptr;
}
void set_fkc_wipe_hook(FkcWipeHook hook) { g_wipe_hook = hook; }
}  // namespace carriers::testing

namespace carriers::fkc {

void wipe(void* p, size_t n) {
  if (p == nullptr || n == 0) return;
  support_secure_wipe(p, n);
  // The hook runs after the zeroing and while p is still valid, so callers must wipe a buffer
  // before they free it, never after.
  if (carriers::testing::g_wipe_hook != nullptr) carriers::testing::g_wipe_hook(p, n);
}

FkcAuthBlock* block_of(TFKCHDImgContext& c, uint32_t role) {
  // The high nibble alone picks the role: 0x21 gives the user block, while 0x00 or 0x40 gives
  // null, which the caller has to test. The pointer leads into c and is valid as long as c is.
  switch (role & 0xF0u) {
    case kRoleUser:
      return &c.user;
    case kRoleContainer:
      return &c.container;
    case kRoleAdmin:
      return &c.admin;
    default:
      return nullptr;
  }
}

uint32_t get_fkc_error(uint16_t sw, void* arg) {
  if ((sw & 0x63C0u) == 0x63C0u) {
    // The low nibble holds the tries left: 63C2 stores 2 and answers kWrongPin. 63C0 answers
    // kPinBlocked and leaves the caller's slot untouched.
    const uint32_t left = sw & 0x0Fu;
    if (left == 0) return kPinBlocked;
    if (arg != nullptr) *static_cast<uint32_t*>(arg) = left;
    return kWrongPin;
  }
  switch (sw) {
    case 0x9000: return kOk;
    case 0x6700: return 0x80090005u;
    case 0x6701: return kLoginAdmin;
    case 0x6702: return kLoginUser;
    case 0x6703: return 0x252D1230u;
    case 0x6704: case 0x6A86: case 0x6A88: case 0x6D00: return RDR_STATUS_SELECT_AGAIN;
    case 0x6705: return RDR_STATUS_SM_LOST;
    case 0x6706: return 0xA52D0001u;
    case 0x6707: case 0x6A84: return kNoRoom;
    case 0x6708: return 0x252D1303u;
    case 0x670A: return kChangeUser;
    case 0x670B: return kChangeAdmin;
    case 0x670C: case 0x6F8B: return kChangeAll;
    case 0x6981: return 0x8010006Eu;
    case 0x6982: return 0x8010006Au;
    case 0x6983: return 0x8010001Cu;
    case 0x6A70: return kNotSupported;
    case 0x6A81: case 0x6A82: return kNotFound;
    case 0x6A83: return 0x8009000Du;
    case 0x6A89: return 0x8009000Fu;
    case 0x6CFF: return kMoreData;
    // A word without a case ends as kInternal, so a new card status needs its own line before
    // callers can tell it apart.
    default: return kInternal;
  }
}

const uint8_t* getTLV(uint8_t tag, const uint8_t* buf, size_t len, size_t* value_len) {
  if (buf == nullptr) return nullptr;
  size_t i = 0;
  while (i + 2 <= len) {
    const size_t n = buf[i + 1];
    // An element that overruns the buffer ends the search even when its tag is not the wanted one,
    // since no further element could start inside.
    if (i + 2 + n > len) return nullptr;
    if (buf[i] == tag) {
      if (value_len != nullptr) *value_len = n;
      return buf + i + 2;
    }
    // Steps over tag, length and value. Looking for 81 in 80 01 AA 81 02 BB CC, the first element
    // has length 1, so i becomes 3; there 3 + 2 + 2 = 7 still fits and the result points at BB
    // with length 2.
    i += 2 + n;
  }
  return nullptr;
}

void memcpy_rev(uint8_t* dst, const uint8_t* src, size_t n) {
  // The buffers must not overlap: reversing 01 02 03 in place would overwrite 01 before it is read
  // and give 03 02 03.
  for (size_t i = 0; i < n; ++i) dst[i] = src[n - 1 - i];
}

uint64_t get_coord_length_by_algid(uint32_t curve) {
  switch (curve) {
    case 8: case 9: case 10: case 11: return 64;
    case 12: return 24;
    case 13: case 14: return 32;
    case 15: return 48;
    // An unknown curve is taken as 32 here, whereas coord_length_of_paramset answers 0 for an
    // unknown set.
    default: return 32;
  }
}

uint64_t coord_length_of_paramset(uint32_t paramset) {
  if (paramset >= 1 && paramset <= 4) return 32;
  if (paramset >= 8 && paramset <= 11) return 64;
  // Callers take 0 as a refusal: verifier_body then returns no body. The no-password number 255
  // ends here too.
  return 0;
}

namespace {
bool all_digits(const char* s, size_t n) {
  for (size_t i = 0; i < n; ++i)
    if (s[i] < '0' || s[i] > '9') return false;
  return true;
}
}  // namespace

uint32_t read_default_password(const char* path, const char* factory, size_t digits, char* out) {
  // The factory string must have exactly digits characters, because the copy below takes digits +
  // 1 bytes from it, terminator included.
  if (path == nullptr || factory == nullptr || out == nullptr || strlen(factory) != digits) return kBadParameter;
  // Copied first, so that the later returns leave a complete password in out whatever the setting
  // held.
  memcpy(out, factory, digits + 1);
  Secret text(512), plain(64);
  size_t len = text.size() - 1;
  const uint32_t st = support_registry_get_string(path, reinterpret_cast<char*>(text.data()), &len);
  if (st == kNotFound) return kOk;
  if (st != kOk) {
    SUPPORT_TRACE(SUPPORT_TRACE_ERROR, "fkc: the setting %s is not readable (0x%08X), the factory value stands", path, st);
    return kOk;
  }
  const char* value = reinterpret_cast<const char*>(text.data());
  size_t n = strnlen(value, text.size() - 1);
  if (n > 3 && strncmp(value, "v1:", 3) == 0) {
    size_t plen = plain.size() - 1;
    if (support_unprotect_data(value, n, plain.data(), &plen) != kOk) {
      SUPPORT_TRACE(SUPPORT_TRACE_ERROR, "fkc: the protected setting %s does not open, the factory value stands", path);
      return kOk;
    }
    // From here value and n describe the opened text, so the digit check applies to it and not to
    // the stored form. It points into plain, which lives until the return.
    value = reinterpret_cast<const char*>(plain.data());
    n = plen;
  }
  // With digits 8, "1234567" fails on its length and "1234567a" on its last character; out then
  // keeps the factory value.
  if (n != digits || !all_digits(value, n)) {
    SUPPORT_TRACE(SUPPORT_TRACE_ERROR, "fkc: the setting %s is not %zu decimal digits, the factory value stands", path,
                  digits);
    return kOk;
  }
  memcpy(out, value, digits);
  out[digits] = 0;
  return kOk;
}

uint32_t fkc_send(TFKCHDImgContext& c, bool secure, TStatusWordMap mapper, const uint8_t (&header)[4],
                  const uint8_t* data, size_t data_len, uint8_t* resp, uint64_t* resp_len) {
  // The pointer stays null until common_fkc_connect_carrier has run, so a command on a fresh or
  // duplicated context is refused here.
  if (c.send == nullptr) return kBadParameter;
  uint32_t tries = 0;
  const uint32_t st = c.send(c.reader, secure ? 1u : 0u, mapper, header, data_len != 0 ? data : nullptr, data_len,
                             resp, resp_len, &tries);
  SUPPORT_TRACE(SUPPORT_TRACE_INFO, "fkc %02X %02X %02X %02X Lc %zu: 0x%08X", header[0], header[1], header[2],
                header[3], data_len, st);
  // Other results leave an earlier count in place, so c.tries is meaningful right after kWrongPin
  // and not later.
  if (st == kWrongPin) c.tries = tries;
  return st;
}

uint32_t no_session_answer(const TFKCHDImgContext& c) {
  // A clear bit means that password still has to be changed: state 0 gives kChangeAll, 1
  // kChangeUser, 2 kChangeAdmin and 3 kLoginUser.
  const bool admin = (c.password_state & 0x01u) != 0, user = (c.password_state & 0x02u) != 0;
  if (!admin && !user) return kChangeAll;
  if (!admin) return kChangeAdmin;
  if (!user) return kChangeUser;
  return kLoginUser;
}

// ---- shared handlers ----

namespace {
// The braces zero the whole record, so carrier functions, folder list and session state start out
// null or off.
TFKCHDImgContext* new_context() { return new (std::nothrow) TFKCHDImgContext{}; }
}  // namespace

void free_folder_list(TFKCHDImgContext& c) {
  delete c.folders;
  c.folders = nullptr;
  c.folder_pos = 0;
}

uint32_t new_folder_list(TFKCHDImgContext& c) {
  free_folder_list(c);
  c.folders = new (std::nothrow) FolderList();
  return c.folders == nullptr ? kNoMemory : kOk;
}

uint32_t common_fkc_context_dup(void* ctx, void* info) {
  auto* rec = static_cast<TSupSysInfoContextDup*>(info);
  if (ctx == nullptr || rec == nullptr) return kBadParameter;
  TFKCHDImgContext* n = new_context();
  if (n == nullptr) return kNoMemory;
  // Just these settings pass to the duplicate. Carrier functions, applet, session state and folder
  // list start empty, so it needs its own connect and applet selection.
  n->gem_max_fdc = fkc_of(ctx)->gem_max_fdc;
  n->defaults = fkc_of(ctx)->defaults;
  rec->new_module_ctx = n;
  return kOk;
}

uint32_t common_fkc_context_free(void* ctx, void*) {
  TFKCHDImgContext* c = fkc_of(ctx);
  if (c == nullptr) return kOk;
  // Must come before the wipe, which zeroes the pointer to the list and would leak it.
  free_folder_list(*c);
  wipe(c, sizeof(*c));
  delete c;
  return kOk;
}

uint32_t common_fkc_info_flags(void*, void* info) {
  auto* rec = static_cast<TSupSysInfoFlags*>(info);
  if (rec == nullptr) return kBadParameter;
  if (rec->set != SUPSYS_FLAGS_SYSTEM) return kNotSupported;
  const uint64_t bits = rec->bits < 6 ? rec->bits : 6;
  // Clears whole bytes: a request for 3 or 6 bits zeroes one byte, a request for 0 bits none.
  if (rec->buf != nullptr && bits != 0) memset(rec->buf, 0, (bits + 7) / 8);
  rec->bits = 6;
  return kOk;
}

uint32_t common_fkc_call(void* ctx, void* info) {
  auto* rec = static_cast<TSupSysInfoHook*>(info);
  if (rec == nullptr) return kBadParameter;
  if (rec->handler == nullptr) return kNotSupported;
  // Handlers build vectors and strings, which can throw when memory runs out; the exception
  // becomes a status here instead of leaving the module.
  try {
    return rec->handler(ctx, rec->info);
  } catch (...) {
    SUPPORT_TRACE(SUPPORT_TRACE_ERROR, "fkc: handler of code 0x%04X failed with an exception", rec->code);
    return kInternal;
  }
}

uint32_t common_fkc_register(void*, void* info) {
  auto* rec = static_cast<TSupSysInfoRegister*>(info);
  if (rec == nullptr) return kBadParameter;
  if (rec->instance != nullptr) return kBadParameter;
  TFKCHDImgContext* c = new_context();
  if (c == nullptr) return kNoMemory;
  rec->module_ctx = c;
  return kOk;
}

uint32_t common_fkc_unregister(void* ctx, void* info) { return common_fkc_context_free(ctx, info); }

uint32_t common_fkc_set_sm_state(void* ctx, void* info) {
  auto* rec = static_cast<TReaderInfoSmState*>(info);
  if (ctx == nullptr || rec == nullptr) return kBadParameter;
  TFKCHDImgContext* c = fkc_of(ctx);
  c->sm_state = rec->state;
  // Turning the session off also drops the role. State 1 with value 0x21 stores role 0x20.
  c->sm_role = rec->state != 0 ? (rec->value & 0xF0u) : 0;
  return kOk;
}

uint32_t common_fkc_info_folder_enum_next(void* ctx, void* info) {
  auto* rec = static_cast<TReaderInfoFolderEnum*>(info);
  if (ctx == nullptr || rec == nullptr) return kBadParameter;
  TFKCHDImgContext* c = fkc_of(ctx);
  // The list exists between enum open and enum close, so a call outside that span is refused. The
  // 256 bytes cover a name cut to 255 and its terminator.
  if (rec->name == nullptr || rec->length < 256 || c->folders == nullptr) return kBadParameter;
  if (c->folder_pos >= c->folders->size()) return kNotFound;
  const std::string& name = (*c->folders)[c->folder_pos++];
  const size_t n = name.size() < 255 ? name.size() : 255;
  memcpy(rec->name, name.data(), n);
  rec->name[n] = 0;
  rec->length = n;
  return kOk;
}

uint32_t common_fkc_info_folder_enum_close(void* ctx, void*) {
  if (ctx == nullptr) return kBadParameter;
  free_folder_list(*fkc_of(ctx));
  return kOk;
}

uint32_t common_fkc_folder_close(void*, void*) { return kOk; }

uint32_t common_fkc_length(void* ctx, void* info) {
  auto* rec = static_cast<TReaderInfoValue64*>(info);
  if (ctx == nullptr || rec == nullptr) return kBadParameter;
  rec->value = fkc_of(ctx)->file_size;
  return kOk;
}

uint32_t answer_sespake_info(const FkcAuthBlock& blk, TReaderInfoAuthInfo& rec) {
  if (rec.request & 0x01u) {
    if (blk.paramset == kNoPasswordSet) return kNoPassword;
    rec.paramset = blk.paramset;
  }
  if (rec.request & 0x02u) {
    if (rec.a.buf16 != nullptr) memcpy(rec.a.buf16, blk.u.salt, 16);
    rec.b.byte = blk.index;
  }
  return kOk;
}

size_t verifier_body(const TReaderInfoAuthInfo& rec, Secret& out) {
  const uint64_t n = coord_length_of_paramset(rec.paramset);
  const auto* point = static_cast<const uint8_t*>(rec.c.new_data);
  if (n == 0 || point == nullptr || rec.a.buf16 == nullptr || out.size() < 18 + 2 * n) return 0;
  out.data()[0] = static_cast<uint8_t>(rec.paramset);
  out.data()[1] = rec.b.byte;
  memcpy(out.data() + 2, rec.a.buf16, 16);
  memcpy(out.data() + 18, point, n);
  // Y starts at byte 64 of the source whatever the set. Set 1 has n = 32 and gives 18 + 64 = 82
  // bytes; set 8 has n = 64 and gives 146, which is kVerifierMax.
  memcpy(out.data() + 18 + n, point + 64, n);
  return 18 + 2 * n;
}

uint32_t common_info_name(const char* text, void* info) {
  return text_answer(static_cast<TSupSysInfoText*>(info), text);
}

uint32_t answer_algids(TReaderInfoAlgids& rec, const uint32_t* ids, uint64_t count) {
  if (rec.algids == nullptr) {
    rec.count = count;
    return kOk;
  }
  if (rec.count < count) {
    rec.count = count;
    return kMoreData;
  }
  if (count != 0) memcpy(rec.algids, ids, count * sizeof(uint32_t));
  rec.count = count;
  return kOk;
}

uint32_t common_fkc_connect_carrier(TFKCHDImgContext* c, void* info, uint32_t applets) {
  auto* rec = static_cast<TSCardInfoConnectCarrier*>(info);
  if (c == nullptr || rec == nullptr) return kBadParameter;
  c->raw = rec->SendAPDU;
  c->secure = rec->SendSecureAPDU;
  c->send = rec->SendSimpleAPDU;
  c->reader = rec->reader_ctx;
  rec->applets = applets;
  return kOk;
}

}  // namespace carriers::fkc

extern "C" {
// Runs when the library is loaded, ahead of calls into its module tables.
__attribute__((constructor)) static void fkc_register_library(void) { support_register_linked_library("librdrfkc.so"); }
}
