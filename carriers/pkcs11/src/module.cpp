// The PKCS #11 reader module: the reader and group tables behind their call hook, registration of
// the group and of one reader per token, the configuration, flag sets, names and parameters.
#include <algorithm>
#include <cstring>
#include <new>
#include <stdexcept>

#include "azu/support/catalog.h"
#include "azu/support/loader.h"
#include "azu/support/trace.h"
#include "carriers/supsys.h"
#include "p11/reader.h"

namespace p11 {

namespace {

// The catalogue is opened on the first call and the handle stays in a function static, so later
// callers share it. A failed open is kept too: the null is not retried in this process, which is
// why catalogue_text tests for it.
support_resource* catalogue() {
  static support_resource* cat = support_resource_open("librdrpkcs11_reader.cat");
  return cat;
}

Pkcs11ReaderContext* as(void* ctx) { return static_cast<Pkcs11ReaderContext*>(ctx); }

struct Pkcs11GroupContext {
  std::shared_ptr<BaseTokenHandler> handler;
  // Says which call made the context, and so which one may delete it: 1 comes from group_register
  // and is released by group_unregister, 2 comes from group_context_dup and is released by
  // group_context_free. The wrong release call gets kBadParam and deletes nothing.
  uint32_t kind = 0;
};

// One listing in progress. group_enum_open fills it, group_enum_next moves the cursor,
// group_enum_close deletes it; between those calls the only pointer to it is the integer in
// rec->module_a.
struct Pkcs11GroupEnum {
  std::vector<TPkcs11Token> tokens;
  size_t cursor = 0;
};

constexpr uint64_t kGroupStateSize = 32;

// strnlen bounds the scan by path_len, so the caller's path need not end in a zero. A null path
// becomes an empty string.
std::string path_of(const TSupSysInfoRegister* rec) {
  return rec->path != nullptr ? std::string(rec->path, strnlen(rec->path, rec->path_len)) : std::string();
}

// The length counts characters without the terminating zero, going in and coming out, while the
// copy writes size() + 1 bytes, so the buffer needs one byte more than the length stated. A null
// buffer or a zero length only asks for the size and gets 0. With "ABCDE" and length 3 nothing is
// copied, length becomes 5 and the answer is kMoreData.
uint32_t text_result(void* info, const std::string& s) {
  auto* rec = static_cast<TSupSysInfoText*>(info);
  if (rec == nullptr) return kBadParam;
  if (rec->text != nullptr && rec->length != 0) {
    if (rec->length < s.size()) {
      rec->length = s.size();
      return kMoreData;
    }
    memcpy(rec->text, s.c_str(), s.size() + 1);
  }
  rec->length = s.size();
  return 0;
}

// No length comes with this buffer, so the caller must provide 256 bytes. A text of 300 characters
// is cut to 255 plus the zero, and the cut is not reported.
uint32_t buf256(void* info, const std::string& s) {
  if (info == nullptr) return kBadParam;
  size_t n = std::min<size_t>(s.size(), 255);
  memcpy(info, s.data(), n);
  static_cast<char*>(info)[n] = 0;
  return 0;
}

// Copies the bytes that cover the smaller of the two bit counts: 4 bits asked of a 6-bit set give
// (4 + 7) / 8 = 1 byte. rec->bits comes back as the full size of the set even when fewer were
// copied, so a null buffer serves to ask for the size.
uint32_t flags_answer(void* info, const uint8_t* bytes, uint64_t bits) {
  auto* rec = static_cast<TSupSysInfoFlags*>(info);
  if (rec == nullptr) return kBadParam;
  if (rec->buf != nullptr) {
    uint64_t n = (std::min(rec->bits, bits) + 7) / 8;
    memcpy(rec->buf, bytes, n);
  }
  rec->bits = bits;
  return 0;
}

}  // namespace

// Works in two passes: the call with a null buffer yields the length, the second fills a buffer
// one byte longer, whose zeros guarantee an end for c_str(). On failure the catalogue's status is
// returned and out keeps its old text.
uint32_t catalogue_text(uint32_t id, std::string& out) {
  support_resource* cat = catalogue();
  if (cat == nullptr) return 4316u;
  size_t len = 0;
  uint32_t st = support_resource_string_local(cat, id, nullptr, &len);
  if (st != 0) return st;
  std::string buf(len + 1, '\0');
  st = support_resource_string_local(cat, id, buf.data(), &len);
  if (st != 0) return st;
  out.assign(buf.c_str());
  return 0;
}

namespace {

// ---- the call hook ----

uint32_t pkcs11_reader_call(void* ctx, void* info) {
  auto* rec = static_cast<TSupSysInfoHook*>(info);
  if (rec == nullptr) return kBadParam;
  if (rec->handler == nullptr) return kNotSupported;
  // Handlers are reached through plain function pointers, so no exception may leave this frame.
  // Anything thrown below, such as std::bad_alloc from a string or vector, becomes kInternal. The
  // handler receives the same ctx and its own record from rec->info.
  try {
    return rec->handler(ctx, rec->info);
  } catch (...) {
    SUPPORT_TRACE(SUPPORT_TRACE_ERROR, "Unhandled cryptoki exception!");
    return kInternal;
  }
}

uint32_t pkcs11_reader_info_instance(void*, void* info) {
  auto* rec = static_cast<TSupSysInfoInstance*>(info);
  if (rec == nullptr) return kBadParam;
  rec->handle = reinterpret_cast<uint64_t>(catalogue());
  return 0;
}

uint32_t info_versionsupport(void*, void* info) {
  auto* rec = static_cast<TSupSysInfoVersion*>(info);
  if (rec == nullptr) return kBadParam;
  *rec = TSupSysInfoVersion{SUPSYS_INTERFACE_VERSION, {0, 0, 0}};
  return 0;
}

// ---- registration ----

uint32_t pkcs11_reader_register(void*, void* info) {
  auto* rec = static_cast<TSupSysInfoRegister*>(info);
  if (rec == nullptr) return kBadParam;
  std::string path = path_of(rec);
  std::shared_ptr<BaseTokenHandler> h = create_token_handler(path);
  if (h == nullptr) return kInternal;
  // This name decides which token the reader serves: connect_carrier compares it with the names of
  // the present tokens. strnlen allows an instance without a terminating zero.
  std::string name = rec->instance != nullptr ? std::string(rec->instance, strnlen(rec->instance, rec->instance_len)) : "";
  // Both switches are read from the same path as the handler, and a value other than 0 turns them
  // on. They are fixed for the life of the context and are handed on to its duplicates.
  auto* c = new (std::nothrow) Pkcs11ReaderContext(name, h, read_long_param(path, "AllowRsaUsage") != 0,
                                                   read_long_param(path, "UniqueReadOptimization") != 0);
  if (c == nullptr) return kInternal;
  // From here the caller holds the only pointer to the context and must give it back through
  // pkcs11_reader_unregister.
  rec->module_ctx = c;
  return 0;
}

// A null ctx is accepted, since deleting null does nothing. The destructor closes a session that
// is still open.
uint32_t pkcs11_reader_unregister(void* ctx, void*) {
  delete as(ctx);
  return 0;
}

// The duplicate gets the name, the shared handler and the two switches, but not the session, the
// login state or the cached key. It must therefore connect, select an applet and log in for
// itself. A null ctx answers 0 and leaves new_module_ctx as it was.
uint32_t pkcs11_reader_context_dup(void* ctx, void* info) {
  auto* rec = static_cast<TSupSysInfoContextDup*>(info);
  if (rec == nullptr) return kBadParam;
  Pkcs11ReaderContext* c = as(ctx);
  if (c == nullptr) return 0;
  auto* d = new (std::nothrow) Pkcs11ReaderContext(c->name, c->handler, c->rsa_allowed, c->unique_read_optimization);
  if (d == nullptr) return kNoMemory;
  rec->new_module_ctx = d;
  return 0;
}

uint32_t pkcs11_reader_context_free(void* ctx, void*) {
  delete as(ctx);
  return 0;
}

// ---- the group ----

uint32_t pkcs11_reader_group_register(void*, void* info) {
  auto* rec = static_cast<TSupSysInfoRegister*>(info);
  if (rec == nullptr) return kBadParam;
  // The group has no token of its own, so its handler is created from a fixed subpath below the
  // registered path, not from the path itself as for a reader.
  std::shared_ptr<BaseTokenHandler> h = create_token_handler(path_of(rec) + "\\PNP Cryptoki\\Default");
  if (h == nullptr) return kInternal;
  auto* g = new (std::nothrow) Pkcs11GroupContext{h, 1};
  if (g == nullptr) return kNoMemory;
  rec->module_ctx = g;
  return 0;
}

uint32_t pkcs11_reader_group_unregister(void* ctx, void*) {
  auto* g = static_cast<Pkcs11GroupContext*>(ctx);
  if (g == nullptr) return 0;
  if (g->kind != 1) return kBadParam;
  delete g;
  return 0;
}

uint32_t pkcs11_reader_group_context_dup(void* ctx, void* info) {
  auto* g = static_cast<Pkcs11GroupContext*>(ctx);
  auto* rec = static_cast<TSupSysInfoContextDup*>(info);
  if (rec == nullptr || g == nullptr) return kBadParam;
  // The duplicate shares the handler through the shared_ptr, so the original group can be
  // unregistered first without taking the handler away.
  auto* d = new (std::nothrow) Pkcs11GroupContext{g->handler, 2};
  if (d == nullptr) return kNoMemory;
  rec->new_module_ctx = d;
  return 0;
}

uint32_t pkcs11_reader_group_context_free(void* ctx, void*) {
  auto* g = static_cast<Pkcs11GroupContext*>(ctx);
  if (g == nullptr) return 0;
  if (g->kind != 2) return kBadParam;
  delete g;
  return 0;
}

uint32_t pkcs11_reader_group_enum_open(void* ctx, void* info) {
  auto* g = static_cast<Pkcs11GroupContext*>(ctx);
  auto* rec = static_cast<TSupSysInfoGroupEnum*>(info);
  if (g == nullptr || rec == nullptr) return kBadParam;
  auto* e = new (std::nothrow) Pkcs11GroupEnum;
  if (e == nullptr) return kNoMemory;
  // The handler's lock is held just for the token query. It is released before the status is
  // looked at, so the error return below cannot leave it held.
  g->handler->lock();
  uint32_t st = g->handler->list_tokens(e->tokens);
  g->handler->unlock();
  if (st != 0) {
    delete e;
    return st;
  }
  // A name that cannot stand in a container's full name is left out of the listing.
  e->tokens.erase(std::remove_if(e->tokens.begin(), e->tokens.end(),
                                 [](const TPkcs11Token& t) {
                                   for (const char* p = t.name; *p != 0; ++p)
                                     if (*p == '\\' || static_cast<unsigned char>(*p) < 0x20) {
                                       SUPPORT_TRACE(SUPPORT_TRACE_WARNING, "token name left out: %s", t.name);
                                       return true;
                                     }
                                   return false;
                                 }),
                  e->tokens.end());
  // This list exists only for the checksum. Tokens "A" and "B" give "A PKCS11\0B PKCS11\0\0"; the
  // callback is passed no length, so the extra zero at the end has to mark where the list stops.
  // Tokens with an empty name add nothing to it.
  std::string list;
  size_t longest = 0;
  for (const TPkcs11Token& t : e->tokens) {
    size_t n = strlen(t.name);
    longest = std::max(longest, n);
    if (n != 0) {
      list += t.name;
      list += " PKCS11";
      list.push_back('\0');
    }
  }
  list.push_back('\0');
  rec->module_a = reinterpret_cast<uint64_t>(e);
  rec->module_b = kGroupStateSize;
  // Taken after the filter, so it is the longest name that group_enum_next can return. It leaves
  // out the terminating zero: a buffer for it needs longest + 1 bytes.
  rec->capacity = longest;
  rec->mark = rec->crc != nullptr ? rec->crc(0, list.data()) : 0;
  return 0;
}

Pkcs11GroupEnum* group_state(const TSupSysInfoGroupEnum* rec) {
  if (rec == nullptr || rec->module_a == 0) return nullptr;
  return reinterpret_cast<Pkcs11GroupEnum*>(rec->module_a);
}

uint32_t pkcs11_reader_group_enum_next(void*, void* info) {
  auto* rec = static_cast<TSupSysInfoGroupEnum*>(info);
  Pkcs11GroupEnum* e = group_state(rec);
  if (e == nullptr || rec->name == nullptr) return kBadParam;
  if (e->cursor >= e->tokens.size()) return kNotFound;
  const char* name = e->tokens[e->cursor++].name;
  // capacity is both input and output: it limits the copy, then returns the length of this name. A
  // caller must set it back to its buffer size before the next call, or "Token-Long" after "Tok"
  // would be cut to 3 characters. The zero is written at index n, beyond the stated capacity when
  // the name fills it.
  size_t n = std::min<size_t>(strlen(name), rec->capacity);
  memcpy(rec->name, name, n);
  rec->name[n] = 0;
  rec->capacity = n;
  return 0;
}

uint32_t pkcs11_reader_group_enum_close(void*, void* info) {
  auto* rec = static_cast<TSupSysInfoGroupEnum*>(info);
  Pkcs11GroupEnum* e = group_state(rec);
  if (e == nullptr) return kBadParam;
  delete e;
  // With module_a at zero, a second close or a later group_enum_next on this record is answered
  // with kBadParam by way of group_state instead of reaching the deleted listing.
  rec->module_a = 0;
  rec->module_b = 0;
  return 0;
}

// ---- flag sets ----

uint32_t pkcs11_reader_info_system_flag(void*, void* info) {
  auto* rec = static_cast<TSupSysInfoFlags*>(info);
  if (rec == nullptr) return kBadParam;
  static const uint8_t general = 0xC0, connect = 0x00, reader = 0xCC;
  switch (rec->set) {
    case 0: return flags_answer(info, &general, 2);
    case SUPSYS_FLAGS_SYSTEM: return flags_answer(info, &connect, 6);
    case SUPSYS_FLAGS_READER: return flags_answer(info, &reader, 6);
    default: return kNotSupported;
  }
}

// The sets have the same selectors as the reader's, but SUPSYS_FLAGS_READER is 4 bits long here,
// not 6, and an unknown set answers kBadParam where the reader answers kNotSupported. Merging the
// two functions would change what callers see.
uint32_t pkcs11_reader_group_info_system_flag(void*, void* info) {
  auto* rec = static_cast<TSupSysInfoFlags*>(info);
  if (rec == nullptr) return kBadParam;
  static const uint8_t general = 0xC0, connect = 0x04, reader = 0xC0;
  switch (rec->set) {
    case 0: return flags_answer(info, &general, 2);
    case SUPSYS_FLAGS_SYSTEM: return flags_answer(info, &connect, 6);
    case SUPSYS_FLAGS_READER: return flags_answer(info, &reader, 4);
    default: return kBadParam;
  }
}

// ---- names ----

uint32_t pkcs11_reader_nickname(void* ctx, void* info) {
  Pkcs11ReaderContext* c = as(ctx);
  if (c == nullptr) return kBadParam;
  return buf256(info, c->name);
}

// The model comes from the token information if it is already filled, otherwise it is loaded when
// a session is open. Without a slot or session, or when loading answers kNoToken, the fixed name
// stands in; other load errors are returned.
uint32_t pkcs11_reader_name(void* ctx, void* info) {
  Pkcs11ReaderContext* c = as(ctx);
  if (c == nullptr || info == nullptr) return kBadParam;
  std::string name = "PKCS11_READER";
  if (c->token_info.filled) {
    name = c->token_info.model;
  } else if (c->slot_found && c->session != nullptr) {
    uint32_t st = c->load_token_info();
    if (st == 0) name = c->token_info.model;
    else if (st != kNoToken) return st;
  }
  return text_result(info, name);
}

uint32_t pkcs11_reader_info_applet_term(void* ctx, void* info) {
  Pkcs11ReaderContext* c = as(ctx);
  if (c == nullptr || info == nullptr) return kBadParam;
  uint32_t st = c->load_token_info();
  if (st != 0) return st;
  // An empty term is reported as kNotSupported, so a caller never has to tell an empty string from
  // a missing one.
  if (c->token_info.applet_term.empty()) return kNotSupported;
  return buf256(info, c->token_info.applet_term);
}

uint32_t pkcs11_reader_applet_info(void* ctx, void* info) {
  if (ctx == nullptr || info == nullptr) return kBadParam;
  std::string text;
  uint32_t st = catalogue_text(4866, text);
  if (st != 0) return st;
  return text_result(info, text);
}

uint32_t pkcs11_reader_carrier_type(void* ctx, void* info) {
  if (ctx == nullptr || info == nullptr) return kBadParam;
  // Six bytes are the five letters and the terminating zero. No length is passed, so info must
  // have that much room.
  memcpy(info, "SCARD", 6);
  return 0;
}

uint32_t pkcs11_reader_unique_get(void* ctx, void* info) {
  Pkcs11ReaderContext* c = as(ctx);
  auto* rec = static_cast<TSupSysInfoText*>(info);
  if (c == nullptr || rec == nullptr) return kBadParam;
  uint32_t st = c->load_token_info();
  if (st != 0) return st;
  TPkcs11TokenInfo fresh;
  const TPkcs11TokenInfo* src = &c->token_info;
  // Without the optimization the model and serial are read from the token again on each call, into
  // a local record, so the cached information stays untouched. With it the cached copy is used and
  // the extra token query is saved.
  if (!c->unique_read_optimization) {
    st = c->seen(c->handler->common_token_info(c->session, c->slot_id, fresh));
    if (st != 0) return st;
    src = &fresh;
  }
  std::string name = "pkcs11_" + src->unique_model + "_";
  // The applet id enters the name only when there are several applets, because only then do model
  // and serial fail to tell two of them apart. Changing this rule would change the names of
  // existing carriers.
  if (c->applet_ids.size() >= 2) {
    if (c->applet_index >= c->applet_ids.size()) return kInternal;
    name += std::to_string(c->applet_ids[c->applet_index]) + "_";
  }
  name += src->serial;
  std::string out;
  // Reduces the name to a-z, 0-9 and underscore: spaces and dots become underscores, capitals
  // become small, other characters vanish. Model "Ab-C 2", applet id 7 of two and serial "0A.1"
  // give "pkcs11_abc_2_7_0a_1".
  for (char ch : name) {
    if (ch == ' ' || ch == '.') ch = '_';
    if (ch >= 'A' && ch <= 'Z') ch = static_cast<char>(ch - 'A' + 'a');
    if ((ch >= 'a' && ch <= 'z') || (ch >= '0' && ch <= '9') || ch == '_') out += ch;
  }
  if (rec->text == nullptr) {
    rec->length = out.size();
    return 0;
  }
  // Unlike text_result, a zero length with a real buffer is no size query here and gets kMoreData.
  // The length again leaves out the zero that the copy below writes.
  if (rec->length < out.size()) {
    rec->length = out.size();
    return kMoreData;
  }
  memcpy(rec->text, out.c_str(), out.size() + 1);
  rec->length = out.size();
  return 0;
}

uint32_t pkcs11_reader_get_free_space(void* ctx, void* info) {
  Pkcs11ReaderContext* c = as(ctx);
  auto* rec = static_cast<TReaderInfoValue64*>(info);
  if (c == nullptr || rec == nullptr || !c->slot_found || c->session == nullptr) return kBadParam;
  TPkcs11TokenInfo fresh;
  // Asks the token each time instead of using token_info, because free memory changes as objects
  // are written and deleted.
  uint32_t st = c->seen(c->handler->common_token_info(c->session, c->slot_id, fresh));
  if (st != 0) return st;
  // A token that cannot tell answers "not supported", not 2^64 - 1 bytes.
  if (fresh.free_memory == 0 || fresh.free_memory == CK_UNAVAILABLE_INFORMATION) return kNotSupported;
  rec->value = fresh.free_memory;
  return 0;
}

// ---- parameters ----

bool lower_contains(std::string s, const char* word) {
  for (char& ch : s)
    if (ch >= 'A' && ch <= 'Z') ch = static_cast<char>(ch - 'A' + 'a');
  return s.find(word) != std::string::npos;
}

// Rewrites the low flag bits from the algorithm mask and the reader name. RSA counts towards
// signing and key generation only when the context allows it. field is changed only after every
// check has passed.
uint32_t fkc_flags(Pkcs11ReaderContext* c, uint32_t& field) {
  if (c->current_session_context == nullptr) return kUnsupported;
  uint32_t mask = 0;
  uint32_t st = c->algorithms(mask);
  if (st != 0) return st;
  // An ECDSA-only token signs too.
  const bool signs = (mask & (alg::kGost256Sign | alg::kGost512Sign | alg::kEcdsa)) ||
                     ((mask & alg::kRsaSign) && c->rsa_allowed);
  if (!signs) return kUnsupported;
  const bool gen = (mask & (alg::kGen256 | alg::kGen512 | alg::kGenEc)) || ((mask & alg::kGenRsa) && c->rsa_allowed);
  field = gen ? (field | 0x2u) : (field & ~0x2u);
  uint32_t e = ((mask & alg::kDerive2001) ? 1u : 0u) + ((mask & (alg::kDerive2012 | alg::kDerive512)) ? 2u : 0u);
  // 0xF89F clears bits 5, 6, 8, 9 and 10 before they are set anew, so nothing stale survives from
  // the caller's value; bit 6 stays clear. Field 0xFFFF with e = 1, key generation and no pad
  // becomes 0xF89F, then 0xFBBF, and the step for 0x10 leaves 0xFBAF.
  field = (e << 9) | (field & 0xF89Fu) | (e != 0 ? 0x20u : 0u) | 0x100u;
  const bool pad = lower_contains(c->name, "safetouch") || lower_contains(c->name, "pinpad");
  const bool hashes = (mask & (alg::kHash94 | alg::kHash256 | alg::kHash512)) != 0;
  field = pad && hashes ? (field | 0x10u) : (field & ~0x10u);
  return 0;
}

uint32_t pkcs11_reader_get_param(void* ctx, void* info) {
  Pkcs11ReaderContext* c = as(ctx);
  auto* rec = static_cast<TReaderInfoGetParam*>(info);
  if (c == nullptr || rec == nullptr) return kBadParam;
  switch (rec->type) {
    case RDR_PARAM_FKC_FLAGS: {
      // fkc_flags works on the low 16 bits alone. The high half is put back from the caller's
      // value, and on an error the whole value stays as it was.
      uint32_t field = rec->u.value & 0xFFFF;
      uint32_t st = fkc_flags(c, field);
      if (st == 0) rec->u.value = (rec->u.value & 0xFFFF0000u) | field;
      return st;
    }
    case RDR_PARAM_PASSWORD_FLAGS: {
      uint32_t st = c->load_token_info();
      if (st != 0) return st;
      const TPkcs11TokenInfo& t = c->token_info;
      const bool def = !t.default_user_pin.empty();
      // Each addend below is a separate bit that 0x23 does not contain, so adding works like OR. A
      // token with a default PIN that must be changed, whose user may change it, gives 0x23 +
      // 0x400 + 0x800 = 0xC23 when the other conditions are false.
      uint32_t v = 0x23;
      if (t.implicit_unblock) v += 0x80;
      if (t.user_pin_unblockable) v += 0x100;
      if (!t.user_changes_user_pin) v += 0x10000;
      if (t.admin_changes_user_pin) v += 0x200;
      if (t.generic_pin_policy) v += 0x4000;
      if (t.user_pin_to_be_changed && def) v += 0x400;
      if (def) v += 0x800;
      rec->u.value = v;
      return 0;
    }
    case RDR_PARAM_UNIVERSAL_FLAGS:
      rec->u.value = (rec->u.value & ~0x1Fu) | 0x0Fu;
      return 0;
    case RDR_PARAM_AUTH_STATE:
      // The answer is the status itself: 0 when the asked role is the one logged in, otherwise the
      // code naming the login that is needed. The record is not written.
      switch (rec->u.value & 0xF0) {
        case 0x10: return c->login_state == kAuthAdmin ? 0 : kAdminLogin;
        case 0x20: return c->login_state == kAuthUser ? 0 : kUserLogin;
        default: return kNoSuchParam;
      }
    case RDR_PARAM_DEFAULT_PASSWORD: {
      const TPkcs11TokenInfo& t = c->token_info;
      // The PIN is handed out for the user role only, and only while the token has a default one
      // and reports that it must be changed.
      if (!t.user_pin_to_be_changed || t.default_user_pin.empty() || (rec->u.password.role & 0xF0) != 0x20)
        return kNotSupported;
      const std::string& pin = t.default_user_pin;
      // A null buffer gets the size with status 0, a short one gets the size with kMoreData. The
      // size leaves out the terminating zero, which the copy does write, so the buffer needs one
      // byte more.
      if (rec->u.password.buf == nullptr || rec->u.password.capacity < pin.size()) {
        rec->u.password.capacity = pin.size();
        return rec->u.password.buf == nullptr ? 0 : kMoreData;
      }
      memcpy(rec->u.password.buf, pin.c_str(), pin.size() + 1);
      rec->u.password.capacity = pin.size();
      return 0;
    }
    default: return kNoSuchParam;
  }
}

// ---- tables ----

constexpr TSupSysFunction_ kReaderTable[] = {
    {SUPSYS_FUN_NICKNAME, pkcs11_reader_nickname},
    {SUPSYS_FUN_NAME, pkcs11_reader_name},
    {SUPSYS_FUN_INSTANCE, pkcs11_reader_info_instance},
    {SUPSYS_FUN_CONTEXT_DUP, pkcs11_reader_context_dup},
    {SUPSYS_FUN_CONTEXT_FREE, pkcs11_reader_context_free},
    {SUPSYS_FUN_FLAGS, pkcs11_reader_info_system_flag},
    {SUPSYS_FUN_CALL, pkcs11_reader_call},
    {SUPSYS_FUN_VERSIONSUPPORT, info_versionsupport},
    {SUPSYS_FUN_APPLET_TERM, pkcs11_reader_info_applet_term},
    {READER_FUN_CARRIER_TYPE, pkcs11_reader_carrier_type},
    {SUPSYS_FUN_REGISTER, pkcs11_reader_register},
    {SUPSYS_FUN_UNREGISTER, pkcs11_reader_unregister},
    {READER_FUN_LOCK, pkcs11_reader_lock},
    {READER_FUN_UNLOCK, pkcs11_reader_unlock},
    {READER_FUN_CONNECT_CARRIER, pkcs11_reader_connect_carrier},
    {READER_FUN_DISCONNECT_CARRIER, pkcs11_reader_disconnect_carrier},
    {READER_FUN_GET_PARAM, pkcs11_reader_get_param},
    {READER_FUN_GET_AUTH_INFO, pkcs11_reader_get_auth_info},
    {READER_FUN_SELECT_APPLET, pkcs11_reader_select_applet},
    {READER_FUN_PASSWORD_TYPE, pkcs11_reader_password_type},
    {READER_FUN_TEXT_INFO, pkcs11_reader_applet_info},
    {READER_FUN_UNIQUE, pkcs11_reader_unique_get},
    {READER_FUN_FOLDER_ENUM_OPEN, pkcs11_reader_folder_enum_open},
    {READER_FUN_FOLDER_ENUM_NEXT, pkcs11_reader_folder_enum_next},
    {READER_FUN_FOLDER_ENUM_CLOSE, pkcs11_reader_folder_enum_close},
    {READER_FUN_FOLDER_OPEN, pkcs11_reader_folder_open},
    {READER_FUN_FOLDER_CLOSE, pkcs11_reader_folder_close},
    {READER_FUN_GET_OIDS, pkcs11_reader_get_oid},
    {READER_FUN_LOGOUT, pkcs11_reader_logout},
    {READER_FUN_RESTORE_DEFAULT_PIN, pkcs11_reader_reset_default_pin},
    {READER_FUN_HASH_INIT, pkcs11_reader_hash_init},
    {READER_FUN_HASH_DATA, pkcs11_reader_hash_data},
    {READER_FUN_HASH_GETVAL, pkcs11_reader_hash_getval},
    {READER_FUN_HASH_DESTROY, pkcs11_reader_hash_destroy},
    {READER_FUN_LOGIN_EX, pkcs11_reader_login},
    {READER_FUN_FOLDER_CLEAR, pkcs11_reader_folder_clear},
    {READER_FUN_FILE_OPEN, pkcs11_reader_file_open},
    {READER_FUN_FILE_CLOSE, pkcs11_reader_file_close},
    {READER_FUN_FILE_UNLINK, pkcs11_reader_file_unlink},
    {READER_FUN_CLEAR_TRIES, pkcs11_reader_clear_tries},
    {READER_FUN_CHANGE_PIN, pkcs11_reader_change_pin},
    {READER_FUN_FILE_READ, pkcs11_reader_file_read},
    {READER_FUN_FILE_WRITE, pkcs11_reader_file_write},
    {READER_FUN_FILE_CHSIZE, pkcs11_reader_file_chsize},
    {READER_FUN_FILE_LENGTH, pkcs11_reader_file_size},
    {READER_FUN_NEW_KEY, pkcs11_reader_new_key},
    {READER_FUN_SIGNATURE, pkcs11_reader_signature},
    {READER_FUN_FREE_SPACE, pkcs11_reader_get_free_space},
    {READER_FUN_AGREEMENT, pkcs11_reader_dh},
    {READER_FUN_PUBKEY_PARAMS, pkcs11_reader_pubkey_params},
    {READER_FUN_SET_GOST_2001, pkcs11_reader_set_2001},
    {READER_FUN_RSA_NEW_KEY, pkcs11_reader_new_key_rsa},
    {READER_FUN_RSA_EXPTMOD, pkcs11_reader_exptmod_rsa},
    {READER_FUN_RSA_PUBLIC_KEY, pkcs11_reader_get_pubkey_params_rsa},
    {READER_FUN_RSA_AVAILABLE_LENGTH, pkcs11_reader_get_available_length_rsa},
};

constexpr TSupSysFunction_ kGroupTable[] = {
    {SUPSYS_FUN_INSTANCE, pkcs11_reader_info_instance},
    {SUPSYS_FUN_CONTEXT_DUP, pkcs11_reader_group_context_dup},
    {SUPSYS_FUN_CONTEXT_FREE, pkcs11_reader_group_context_free},
    {SUPSYS_FUN_FLAGS, pkcs11_reader_group_info_system_flag},
    {SUPSYS_FUN_CALL, pkcs11_reader_call},
    {SUPSYS_FUN_GROUP_ENUM_OPEN, pkcs11_reader_group_enum_open},
    {SUPSYS_FUN_GROUP_ENUM_NEXT, pkcs11_reader_group_enum_next},
    {SUPSYS_FUN_GROUP_ENUM_CLOSE, pkcs11_reader_group_enum_close},
    {SUPSYS_FUN_VERSIONSUPPORT, info_versionsupport},
    {SUPSYS_FUN_REGISTER, pkcs11_reader_group_register},
    {SUPSYS_FUN_UNREGISTER, pkcs11_reader_group_unregister},
};

// The comparison is strict, so a code entered twice fails as well as one out of order. Being
// constexpr, it stops the build and costs nothing at run time.
template <size_t N>
constexpr bool sorted(const TSupSysFunction_ (&t)[N]) {
  for (size_t i = 1; i < N; ++i)
    if (t[i - 1].code >= t[i].code) return false;
  return true;
}
static_assert(sorted(kReaderTable) && sorted(kGroupTable), "tables are sorted by code");
// The counts catch a line dropped or added by accident. A deliberate change of a table has to
// change the number here too.
static_assert(sizeof(kReaderTable) / sizeof(kReaderTable[0]) == 55, "55 reader codes");
static_assert(sizeof(kGroupTable) / sizeof(kGroupTable[0]) == 11, "11 group codes");

}  // namespace

const TSupSysFunctionTable_ PKCS11_READER_TABLE{sizeof(kReaderTable) / sizeof(kReaderTable[0]), kReaderTable};
const TSupSysFunctionTable_ PKCS11_READER_GROUP_TABLE{sizeof(kGroupTable) / sizeof(kGroupTable[0]), kGroupTable};

}  // namespace p11

extern "C" {

// The pointer refers to a constant object of this library, so the caller must not free it and may
// use it only while the library is loaded.
const TSupSysFunctionTable_* cryptoki_reader_get_table(void) { return &p11::PKCS11_READER_TABLE; }
const TSupSysFunctionTable_* cryptoki_reader_get_group_table(void) { return &p11::PKCS11_READER_GROUP_TABLE; }

AZU_EXPORT_SYMBOL(cryptoki_reader_get_table, cryptoki_reader_get_table)
AZU_EXPORT_SYMBOL(cryptoki_reader_get_group_table, cryptoki_reader_get_group_table)

__attribute__((constructor)) static void pkcs11_register_library(void) {
  // The constructor attribute runs this when the library is loaded, before a caller can ask for
  // either table.
  support_register_linked_library("librdrpkcs11.so");
}

}  // extern "C"
