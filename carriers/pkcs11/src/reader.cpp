// The reader context of a token reader: connection, applets and sessions, container folders and
// files as token objects, PINs, and the key operations on the token with the conversion between
// the reader interface's byte order and the token's.
#include <algorithm>
#include <cstring>
#include <new>

#include "azu/support/codepage.h"
#include "azu/support/secure.h"
#include "azu/support/trace.h"
#include "p11/reader.h"

namespace p11 {

namespace {

Pkcs11ReaderContext* as(void* ctx) { return static_cast<Pkcs11ReaderContext*>(ctx); }

// Longest container name in bytes of the current encoding, without the zero. folder_enum_open
// announces it as the length and folder_enum_next skips longer names, so a buffer of 261 bytes
// holds whatever is listed.
constexpr size_t kNameMax = 260;
constexpr int64_t kReadMax = 65534;

// The wipe must come before clear(): clear() sets the size to 0 but keeps the memory, so the old
// bytes would remain there and a wipe afterwards would cover nothing.
void wipe(Bytes& b) {
  support_secure_wipe(b.data(), b.size());
  b.clear();
}

// A hash on the token: the data of every piece, digested once when the value is first asked.
struct HashObject {
  uint32_t alg = 0;
  Bytes data;
  Bytes value;
  // Set once value holds the digest. From then on hash_data refuses further pieces, and
  // pkcs11_reader_signature accepts the handle only in this state.
  bool done = false;
  ~HashObject() {
    wipe(data);
    wipe(value);
  }
};

// Bytes in one coordinate or one half of a signature: 64 for the two 512-bit GOST algorithms, 32
// for everything else, which includes the EC keys.
size_t coord_len(uint32_t alg) { return alg == algid::kSig512 || alg == algid::kKx512 ? 64 : 32; }

// The output is always 128 bytes with the second coordinate at offset 64, whatever the key size. A
// 64-byte value fills bytes 0 to 31 and 64 to 95 and leaves the rest zero. key.value must not
// exceed 128 bytes. A null out means the caller does not want the point.
void put_point(const PubKey& key, unsigned char* out) {
  if (out == nullptr) return;
  memset(out, 0, 128);
  size_t half = key.value.size() / 2;
  memcpy(out, key.value.data(), half);
  memcpy(out + 64, key.value.data() + half, half);
}

// Name of the current encoding to UTF-8 and back; false when a name cannot be converted.
bool to_utf8(const std::string& name, std::string& out) {
  if (support_current_encoding_is_utf8()) {
    out = name;
    return true;
  }
  // Each wide character uses up at least one byte of the name, so size() + 1 elements always have
  // room for the result and its zero.
  std::vector<wchar_t> w(name.size() + 1);
  if (safe_mbsrtowcs(w.data(), name.c_str(), w.size()) == static_cast<size_t>(-1)) return false;
  // A source length of -1 makes the conversion include the terminating zero, so n counts it.
  // Assigning from c_str() below drops it again; otherwise the result would carry a stray zero and
  // fail comparisons with listed names.
  int n = WideCharToMultiByte(CP_UTF8, 0, w.data(), -1, nullptr, 0, nullptr, nullptr);
  if (n <= 0) return false;
  std::string u(static_cast<size_t>(n), '\0');
  if (WideCharToMultiByte(CP_UTF8, 0, w.data(), -1, u.data(), n, nullptr, nullptr) <= 0) return false;
  out.assign(u.c_str());
  return true;
}

bool from_utf8(const std::string& name, std::string& out) {
  // The strict check comes before the UTF-8 shortcut, so a malformed name is refused under either
  // encoding. The explicit length leaves the zero out of n, hence the extra element in w. An empty
  // name gives n = 0 and is let through.
  int n = MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, name.data(), static_cast<int>(name.size()), nullptr, 0);
  if (n <= 0 && !name.empty()) return false;
  if (support_current_encoding_is_utf8()) {
    out = name;
    return true;
  }
  std::vector<wchar_t> w(static_cast<size_t>(n) + 1, 0);
  MultiByteToWideChar(CP_UTF8, 0, name.data(), static_cast<int>(name.size()), w.data(), n);
  std::vector<char> m(name.size() * 4 + 1);
  if (safe_wcsrtombs(m.data(), w.data(), m.size()) == static_cast<size_t>(-1)) return false;
  out.assign(m.data());
  return true;
}

// The same rule that group_enum_open applies to token names. The two must stay in step, since both
// kinds of name become parts of a container's full name.
bool nameable(const std::string& n) {
  return std::none_of(n.begin(), n.end(), [](char c) { return c == '\\' || static_cast<unsigned char>(c) < 0x20; });
}

}  // namespace

// ---- context ----

// A context freed without a disconnection still closes its session.
Pkcs11ReaderContext::~Pkcs11ReaderContext() {
  // The key and the open file go first, while the session that the file was opened with still
  // exists; the session is closed last.
  free_pubkey();
  delete current_file;
  current_file = nullptr;
  if (session != nullptr && handler != nullptr) handler->close_session(session);
  session = nullptr;
}

// The remembered private key handle is a member of the key and goes with it. Every pointer
// obtained from get_pubkey is invalid after this.
void Pkcs11ReaderContext::free_pubkey() {
  delete cached_pubkey;
  cached_pubkey = nullptr;
}

// The context owns the returned key, which lives until the next load or free_pubkey. A cached key
// is served only for the same container name and without init; passing init forces a fresh load,
// as after generating a key. On failure the result is null and status holds the reason.
PubKey* Pkcs11ReaderContext::get_pubkey(uint32_t& status, const std::string& cname, const TPubkeyInitParams* init) {
  if (cached_pubkey != nullptr && init == nullptr && handler->is_same_name(*cached_pubkey, cname)) {
    status = 0;
    return cached_pubkey;
  }
  free_pubkey();
  if (session == nullptr) {
    status = kBadParam;
    return nullptr;
  }
  cached_pubkey = handler->load_pubkey(session, cname, init, status);
  if (cached_pubkey == nullptr) status = seen(status);
  return cached_pubkey;
}

// Does nothing once the information is filled, so handlers may call it freely. select_applet
// clears the mark when it replaces the session.
uint32_t Pkcs11ReaderContext::load_token_info() {
  if (token_info.filled) return 0;
  if (!slot_found || session == nullptr) return kNoToken;
  return seen(handler->common_token_info(session, slot_id, token_info));
}

uint32_t Pkcs11ReaderContext::algorithms(uint32_t& mask) {
  if (current_session_context == nullptr) return kUnsupported;
  // The mask is asked for once per session context and kept there, so each applet has its own. A
  // failed query leaves algorithms_loaded false, and the next call tries again.
  if (!current_session_context->algorithms_loaded) {
    uint32_t m = 0;
    uint32_t st = seen(handler->get_supported_algorithms(session, slot_id, m, rsa_allowed));
    if (st != 0) return st;
    current_session_context->algorithms = m;
    current_session_context->algorithms_loaded = true;
  }
  mask = current_session_context->algorithms;
  return 0;
}

// Handler results pass through here so that kSelectAgain marks the session as doubtful. The status
// is returned unchanged; the effect shows in the next select_applet, which then checks the session
// instead of trusting it.
uint32_t Pkcs11ReaderContext::seen(uint32_t status) {
  if (status == kSelectAgain) session_valid = false;
  return status;
}

// ---- connection ----

uint32_t pkcs11_reader_connect_carrier(void* ctx, void* info) {
  Pkcs11ReaderContext* c = as(ctx);
  auto* rec = static_cast<TReaderInfoConnectCarrier*>(info);
  if (c == nullptr || rec == nullptr) return kBadParam;
  std::vector<TPkcs11Token> tokens;
  uint32_t st = c->handler->list_tokens(tokens);
  if (st != 0) return st;
  // Cleared before the search, so a reader whose token is gone is left without a slot instead of
  // with the old one. The slot is found by name each time because the same token may turn up in
  // another slot.
  c->slot_found = false;
  const TPkcs11Token* mine = nullptr;
  for (const TPkcs11Token& t : tokens)
    if (t.present && c->name == t.name) {
      mine = &t;
      break;
    }
  if (mine == nullptr) return kUnavailable;
  c->slot_id = mine->slot_id;
  c->slot_found = true;
  st = c->handler->list_applets(c->slot_id, mine->add_info.get(), c->applet_ids);
  // kNotFound here means a token without applets, which is a normal case and not an error; the old
  // ids are cleared so that none remain from an earlier token.
  if (st != 0 && st != kNotFound) return st;
  if (st == kNotFound) c->applet_ids.clear();
  // This pointer aims into session_contexts, which is rebuilt below, so it has to be dropped
  // first. select_applet sets it again.
  c->current_session_context = nullptr;
  if (c->applet_ids.empty()) {
    // A token without applets still gets one context, under its slot id. select_applet derives the
    // id it searches for in the same way, so the two places must agree.
    c->session_contexts.assign(1, Pkcs11SessionContext{static_cast<uint32_t>(c->slot_id), false, 0});
    rec->applets = 1;
  } else {
    c->session_contexts.clear();
    for (uint32_t id : c->applet_ids) c->session_contexts.push_back(Pkcs11SessionContext{id, false, 0});
    rec->applets = static_cast<uint32_t>(c->applet_ids.size());
  }
  return 0;
}

uint32_t pkcs11_reader_disconnect_carrier(void* ctx, void*) {
  Pkcs11ReaderContext* c = as(ctx);
  if (c == nullptr) return kBadParam;
  c->slot_id = 0;
  c->slot_found = false;
  // The close status is kept until the end: the context forgets the session and the login even
  // when closing fails, and the caller still learns of the failure.
  uint32_t st = c->session != nullptr ? c->handler->close_session(c->session) : 0;
  c->session = nullptr;
  c->login_state = 0;
  c->session_valid = false;
  return st;
}

uint32_t pkcs11_reader_lock(void* ctx, void*) {
  Pkcs11ReaderContext* c = as(ctx);
  if (c == nullptr) return kBadParam;
  SUPPORT_TRACE(SUPPORT_TRACE_CALL, "name: %s", c->name.c_str());
  // The lock belongs to the handler, which duplicated contexts share, so it also holds them off.
  // Each call must be paired with pkcs11_reader_unlock.
  c->handler->lock();
  return 0;
}

uint32_t pkcs11_reader_unlock(void* ctx, void*) {
  Pkcs11ReaderContext* c = as(ctx);
  if (c == nullptr) return kBadParam;
  SUPPORT_TRACE(SUPPORT_TRACE_CALL, "name: %s", c->name.c_str());
  // After the unlock another holder of the handler may use the token, so the session can no longer
  // be taken as good. The next select_applet will check it with the token.
  c->session_valid = false;
  c->handler->unlock();
  return 0;
}

uint32_t pkcs11_reader_select_applet(void* ctx, void* info) {
  Pkcs11ReaderContext* c = as(ctx);
  auto* rec = static_cast<TReaderInfoSelectApplet*>(info);
  if (c == nullptr || rec == nullptr) return kBadParam;
  uint32_t index = rec->number;
  // An open session is reused when it already stands on the wanted applet, or when there are no
  // applets and the index means nothing. Within one lock period session_valid then saves the token
  // query; otherwise check_session decides, and a dead session falls through to be reopened.
  if (c->session != nullptr && (c->applet_ids.empty() || index == c->applet_index)) {
    if (c->session_valid) return 0;
    if (c->handler->check_session(c->session)) {
      c->session_valid = true;
      return 0;
    }
  }
  // Everything learned through the old session goes with it: login, token information, cached key
  // with its private handle, and the algorithm mask. Keeping any of them would mix the state of
  // two applets or sessions.
  if (c->session != nullptr) {
    c->handler->close_session(c->session);
    c->session = nullptr;
    c->login_state = 0;
    c->token_info.filled = false;
    c->free_pubkey();
    if (c->current_session_context != nullptr) c->current_session_context->algorithms_loaded = false;
  }
  TPkcs11TokenSession_* s = nullptr;
  uint32_t st = c->handler->open_session(c->slot_id, c->applet_ids, index, &s);
  if (st != 0) return st;
  c->session = s;
  c->applet_index = index;
  c->current_session_context = nullptr;
  if (s == nullptr || c->session_contexts.empty()) return kUnsupported;
  uint32_t wanted = c->applet_ids.empty() ? static_cast<uint32_t>(c->slot_id) : c->applet_ids[index];
  for (Pkcs11SessionContext& sc : c->session_contexts)
    if (sc.applet_id == wanted) c->current_session_context = &sc;
  if (c->current_session_context == nullptr) return kUnsupported;
  c->session_valid = true;
  return 0;
}

// ---- folders ----

uint32_t pkcs11_reader_folder_enum_open(void* ctx, void* info) {
  Pkcs11ReaderContext* c = as(ctx);
  auto* rec = static_cast<TReaderInfoFolderEnum*>(info);
  if (c == nullptr || rec == nullptr || c->session == nullptr) return kBadParam;
  std::vector<std::string> names;
  uint32_t st = c->seen(c->handler->list_pubkey_names(c->session, names));
  if (st != 0) return st;
  if (names.empty()) return kNotFound;
  // The names are kept as a snapshot, which folder_enum_next walks with rec->module_b as its
  // position. While the snapshot is not empty, folder_open looks names up in it too.
  c->container_names = names;
  rec->length = kNameMax;
  rec->module_a = sizeof(uint64_t);
  rec->module_b = 0;
  return 0;
}

uint32_t pkcs11_reader_folder_enum_next(void* ctx, void* info) {
  Pkcs11ReaderContext* c = as(ctx);
  auto* rec = static_cast<TReaderInfoFolderEnum*>(info);
  if (c == nullptr || rec == nullptr || rec->name == nullptr) return kBadParam;
  // A name that cannot be shown (not convertible, too long, with a backslash or a control
  // character) is passed over: the names after it stay listed.
  while (rec->module_b < c->container_names.size()) {
    const std::string& n = c->container_names[rec->module_b];
    std::string local;
    if (!from_utf8(n, local) || local.size() > kNameMax || !nameable(local)) {
      SUPPORT_TRACE(SUPPORT_TRACE_WARNING, "std_utf82lcpy_cpacp error");
      ++rec->module_b;
      continue;
    }
    // The position is not advanced here, so the caller can enlarge its buffer and get the same
    // name. The length leaves out the zero that the copy writes.
    if (rec->length < local.size()) return kMoreData;
    memcpy(rec->name, local.c_str(), local.size() + 1);
    rec->length = local.size();
    ++rec->module_b;
    return 0;
  }
  return kNotFound;
}

uint32_t pkcs11_reader_folder_enum_close(void* ctx, void*) {
  Pkcs11ReaderContext* c = as(ctx);
  if (c == nullptr) return kBadParam;
  // Dropping the snapshot also changes how folder_open decides whether a container exists: from
  // now on it asks the token for the key.
  c->container_names.clear();
  return 0;
}

uint32_t pkcs11_reader_folder_open(void* ctx, void* info) {
  Pkcs11ReaderContext* c = as(ctx);
  auto* rec = static_cast<TReaderInfoFolderOpen*>(info);
  if (c == nullptr || rec == nullptr) return kBadParam;
  // Opening without a name succeeds and leaves the current container as it was.
  if (rec->name == nullptr) return 0;
  std::string utf8;
  if (!to_utf8(std::string(rec->name, strnlen(rec->name, rec->name_len)), utf8)) {
    SUPPORT_TRACE(SUPPORT_TRACE_ERROR, "std_2utf8lcpy_cpacp error");
    return kBadName;
  }
  bool exists = false;
  // During a listing the snapshot answers without a token call. Otherwise the key is loaded, which
  // also leaves it in the cache for the operations that follow.
  if (!c->container_names.empty()) {
    exists = std::find(c->container_names.begin(), c->container_names.end(), utf8) != c->container_names.end();
  } else {
    uint32_t st = 0;
    c->get_pubkey(st, utf8);
    if (st != 0 && st != kNotFound) return st;
    exists = st == 0;
  }
  // The name is set before the result is decided, so it is in place for a container that does not
  // exist yet: new_key takes it from here. It also changes when the answer is kExists or
  // kNotFound.
  c->container_name = utf8;
  const bool create = (rec->flags & RDR_OPEN_CREATE) != 0;
  if (exists) return create ? kExists : 0;
  return create ? 0 : kNotFound;
}

uint32_t pkcs11_reader_folder_close(void* ctx, void*) {
  Pkcs11ReaderContext* c = as(ctx);
  if (c == nullptr) return kBadParam;
  c->container_name.clear();
  c->free_pubkey();
  return 0;
}

uint32_t pkcs11_reader_folder_clear(void* ctx, void*) {
  Pkcs11ReaderContext* c = as(ctx);
  if (c == nullptr) return kBadParam;
  // Deleting objects needs the user's login. The state kept by the context is tested, so a refusal
  // costs no token call.
  if (c->login_state != kAuthUser) return kUserLogin;
  uint32_t st = 0;
  PubKey* key = c->get_pubkey(st, c->container_name);
  if (key == nullptr) return st;
  st = c->seen(c->handler->delete_associated_pubkey_objects(c->session, *key));
  // The cached key is dropped whatever the outcome, because its objects may be partly gone after a
  // failed deletion.
  c->free_pubkey();
  return st;
}

// ---- files ----

uint32_t pkcs11_reader_file_open(void* ctx, void* info) {
  Pkcs11ReaderContext* c = as(ctx);
  auto* rec = static_cast<TReaderInfoOpen*>(info);
  if (c == nullptr || rec == nullptr || rec->size < 8 || rec->name_len == 0 || rec->name == nullptr) return kBadParam;
  SUPPORT_TRACE(SUPPORT_TRACE_CALL, "file %u, flags 0x%x, container %s", static_cast<unsigned>(rec->number),
                static_cast<unsigned>(rec->flags), c->container_name.c_str());
  // This file is not kept on the token. The answer is given before the key is loaded, so asking
  // for it costs no token call.
  if (rec->number == RDR_FILE_DEF) return (rec->flags & RDR_OPEN_CREATE) ? kNoSuchParam : kNotFound;
  uint32_t st = 0;
  PubKey* key = c->get_pubkey(st, c->container_name);
  if (key == nullptr) return st;
  // A container here has one key, so only the certificate file of that key's kind can exist:
  // key_spec 2 goes with the signature certificate, 1 with the exchange certificate.
  if ((rec->number == RDR_FILE_CERTIFICATE_SIG && key->key_spec != 2) ||
      (rec->number == RDR_FILE_CERTIFICATE_KX && key->key_spec != 1))
    return kNotFound;
  // Only one file is open per context; opening another closes the previous one. If the open fails
  // after this point, no file is left open.
  delete c->current_file;
  c->current_file = Pkcs11File::open(c->session, c->generic(), rec->flags, *key, rec->number, st);
  return c->seen(st);
}

uint32_t pkcs11_reader_file_close(void* ctx, void*) {
  Pkcs11ReaderContext* c = as(ctx);
  if (c == nullptr) return kBadParam;
  delete c->current_file;
  c->current_file = nullptr;
  return 0;
}

uint32_t pkcs11_reader_file_read(void* ctx, void* info) {
  Pkcs11ReaderContext* c = as(ctx);
  auto* rec = static_cast<TReaderInfoRead*>(info);
  if (c == nullptr || rec == nullptr || rec->length > kReadMax || rec->length < 0 || rec->offset < 0 ||
      c->current_file == nullptr)
    return kBadParam;
  // The whole object is fetched on each call and the wanted range is cut from it, so many small
  // reads cost many full reads from the token.
  Bytes all;
  uint32_t st = c->seen(c->current_file->read(all));
  if (st != 0) return st;
  // A range that runs past the end is refused whole, not shortened: offset 10 and length 20 on a
  // 25-byte object give kBadParam and copy nothing. Both values were checked as not negative, so
  // the sum in 64 bits cannot wrap.
  if (static_cast<uint64_t>(rec->offset) + static_cast<uint64_t>(rec->length) > all.size()) return kBadParam;
  if (rec->length > 0) memcpy(rec->buf, all.data() + rec->offset, static_cast<size_t>(rec->length));
  // On success the length goes to zero and the status is RDR_STATUS_PARTIAL, not 0, so callers
  // must treat that code as a good read.
  rec->length = 0;
  return RDR_STATUS_PARTIAL;
}

uint32_t pkcs11_reader_file_write(void* ctx, void* info) {
  Pkcs11ReaderContext* c = as(ctx);
  auto* rec = static_cast<TReaderInfoWrite*>(info);
  if (c == nullptr || rec == nullptr || c->current_file == nullptr || rec->length < 0) return kBadParam;
  const auto* p = static_cast<const uint8_t*>(rec->data);
  Bytes data(p, p + rec->length);
  uint32_t st = c->seen(c->current_file->write(data));
  // The length returns what is left to write: zero after success, the original amount after a
  // failure.
  if (st == 0) rec->length = 0;
  return st;
}

// A size change is accepted without any effect on the token, so callers that resize before writing
// are not stopped.
uint32_t pkcs11_reader_file_chsize(void* ctx, void* info) {
  if (ctx == nullptr || info == nullptr) return kBadParam;
  return 0;
}

uint32_t pkcs11_reader_file_size(void* ctx, void* info) {
  Pkcs11ReaderContext* c = as(ctx);
  auto* rec = static_cast<TReaderInfoValue64*>(info);
  if (c == nullptr || rec == nullptr || c->current_file == nullptr) return kBadParam;
  uint64_t n = 0;
  uint32_t st = c->seen(c->current_file->get_size(n));
  if (st == 0) rec->value = n;
  return st;
}

uint32_t pkcs11_reader_file_unlink(void* ctx, void* info) {
  Pkcs11ReaderContext* c = as(ctx);
  auto* rec = static_cast<TReaderInfoUnlink*>(info);
  if (c == nullptr || rec == nullptr) return kBadParam;
  // The token holds files 8 to 10 only; the others are not there to unlink (the core unlinks every
  // file of a container it deletes).
  if (rec->number < RDR_FILE_CERTIFICATE_KX || rec->number > RDR_FILE_EXTENSIONS) return kNotFound;
  uint32_t st = 0;
  PubKey* key = c->get_pubkey(st, c->container_name);
  if (key == nullptr) return st;
  // A separate file object is opened for the removal and deleted right after, so a file the caller
  // has open in current_file is not disturbed.
  Pkcs11File* f = Pkcs11File::open(c->session, c->generic(), RDR_OPEN_READ, *key, rec->number, st);
  if (f == nullptr) return c->seen(st);
  st = f->unlink();
  delete f;
  return c->seen(st);
}

// ---- PINs ----

uint32_t pkcs11_reader_login(void* ctx, void* info) {
  Pkcs11ReaderContext* c = as(ctx);
  auto* rec = static_cast<TReaderInfoLoginAscii*>(info);
  if (c == nullptr || rec == nullptr || c->session == nullptr) return kBadParam;
  // The old login is ended before anything else is checked. Any failure below, a bad role
  // included, therefore leaves the context logged out, in step with login_state.
  c->handler->logout(c->session);
  c->login_state = 0;
  const uint32_t role = rec->role & 0xF0;
  if (role != 0x10 && role != 0x20) return kBadParam;
  const bool admin = role == 0x10;
  uint32_t st = c->seen(c->handler->pin_login(c->session, rec->pin, static_cast<size_t>(rec->pin_len), admin));
  if (st == 0) {
    c->login_state = admin ? kAuthAdmin : kAuthUser;
    return 0;
  }
  // The remaining tries are reported only when the PIN itself was refused. For other errors
  // rec->tries keeps the caller's value.
  if (st == kWrongPin || st == kPinBlocked) {
    TPkcs11RetryCounters counters;
    if (c->handler->get_retry_counters(c->session, c->slot_id, counters) != kNotSupported)
      rec->tries = static_cast<uint32_t>(admin ? counters.admin_tries_left : counters.user_tries_left);
  }
  return st;
}

uint32_t pkcs11_reader_logout(void* ctx, void*) {
  Pkcs11ReaderContext* c = as(ctx);
  if (c == nullptr) return kBadParam;
  c->login_state = 0;
  return c->session != nullptr ? c->handler->logout(c->session) : 0;
}

uint32_t pkcs11_reader_password_type(void* ctx, void* info) {
  auto* rec = static_cast<TReaderInfoValue32*>(info);
  if (ctx == nullptr || rec == nullptr) return kBadParam;
  // Only the role in the high four bits is looked at; the answer keeps it and sets the low part to
  // 2, so 0x20 becomes 0x22 and 0x10 becomes 0x12.
  switch (rec->value & 0xF0) {
    case 0x20: rec->value = 0x22; return 0;
    case 0x10: rec->value = 0x12; return 0;
    default: return kBadParam;
  }
}

uint32_t pkcs11_reader_get_auth_info(void* ctx, void* info) {
  Pkcs11ReaderContext* c = as(ctx);
  auto* rec = static_cast<TReaderInfoAuthInfo*>(info);
  if (c == nullptr || rec == nullptr) return kBadParam;
  uint32_t st = c->load_token_info();
  if (st != 0) return st;
  uint64_t mn, mx;
  switch (rec->role & 0xF0) {
    case 0x10: mn = c->token_info.admin_pin_min; mx = c->token_info.admin_pin_max; break;
    case 0x20: mn = c->token_info.user_pin_min; mx = c->token_info.user_pin_max; break;
    default: return kBadParam;
  }
  // The token's maximum is capped at what the reader interface can carry; the minimum is passed on
  // as the token gave it.
  rec->a.max_len = std::min<uint64_t>(mx, RDR_PIN_MAX);
  rec->b.min_len = mn;
  rec->c.utf8 = 1;
  return 0;
}

uint32_t pkcs11_reader_change_pin(void* ctx, void* info) {
  Pkcs11ReaderContext* c = as(ctx);
  auto* rec = static_cast<TReaderInfoChangePin*>(info);
  if (c == nullptr || rec == nullptr || c->session == nullptr) return kBadParam;
  uint32_t st = c->load_token_info();
  if (st != 0) return st;
  uint32_t b;
  switch (rec->auth_role & 0xF0) {
    // Role 0 means that no PIN role is named for the change, so the current login has to authorise
    // it. The other two values name the role whose PIN comes with the request.
    case 0: b = c->login_state; break;
    case 0x10: b = kAuthAdmin; break;
    case 0x20: b = kAuthUser; break;
    default: return kBadParam;
  }
  Pkcs11ReaderAuthType target;
  const TPkcs11TokenInfo& ti = c->token_info;
  switch (rec->role & 0xF0) {
    case 0x20:
      if (b == kAuthUser && !ti.user_changes_user_pin) return kAdminLogin;
      // With no authorisation the answer tells the caller which login to obtain. If the user may
      // not change the PIN but the administrator may, that is kAdminLogin; if neither may, no
      // login would help and the answer is kBadParam.
      if (b == kAuthNone) return ti.user_changes_user_pin ? kUserLogin : ti.admin_changes_user_pin ? kAdminLogin : kBadParam;
      target = kAuthUser;
      break;
    case 0x10:
      // Whether the token allows the change at all is tested before the login, so the caller is
      // not sent to log in as administrator for something that cannot be done.
      if (!ti.admin_changes_admin_pin) return kNotSupported;
      if (b != kAuthAdmin) return kAdminLogin;
      target = kAuthAdmin;
      break;
    default: return kBadParam;
  }
  return c->seen(c->handler->change_pin(c->session, rec->auth_pin, rec->auth_pin != nullptr ? rec->auth_len : 0,
                                        rec->new_pin, static_cast<size_t>(rec->new_len),
                                        static_cast<Pkcs11ReaderAuthType>(b), target));
}

uint32_t pkcs11_reader_clear_tries(void* ctx, void* info) {
  Pkcs11ReaderContext* c = as(ctx);
  auto* rec = static_cast<TReaderInfoValue32*>(info);
  if (c == nullptr || rec == nullptr) return kBadParam;
  uint32_t st = c->load_token_info();
  if (st != 0) return st;
  // Only the user PIN can be unblocked, and only on a token that reports it as possible. This
  // comes before the login test for the same reason as in change_pin: kAdminLogin should promise
  // that logging in helps.
  if ((rec->value & 0xF0) != 0x20 || !c->token_info.user_pin_unblockable) return kNotSupported;
  if (c->login_state != kAuthAdmin) return kAdminLogin;
  // Such a token has no separate unblocking step, so success is answered without calling it.
  if (c->token_info.implicit_unblock) return 0;
  return c->seen(c->handler->pin_unblock(c->session));
}

uint32_t pkcs11_reader_reset_default_pin(void* ctx, void*) {
  Pkcs11ReaderContext* c = as(ctx);
  if (c == nullptr) return kBadParam;
  uint32_t st = c->load_token_info();
  if (st != 0) return st;
  const TPkcs11TokenInfo& ti = c->token_info;
  if (ti.default_user_pin.empty()) return kNotSupported;
  // The current login authorises the change, which is why no old PIN is passed. Without a login
  // the answer below names the one that is needed, by the same rule as in change_pin.
  if (c->login_state != kAuthNone) {
    std::string pin = ti.default_user_pin;
    st = c->seen(c->handler->change_pin(c->session, nullptr, 0, pin.c_str(), pin.size(),
                                        static_cast<Pkcs11ReaderAuthType>(c->login_state), kAuthUser));
    support_secure_wipe(pin.data(), pin.size());
    return st;
  }
  return ti.user_changes_user_pin ? kUserLogin : ti.admin_changes_user_pin ? kAdminLogin : kBadParam;
}

// ---- key operations ----

namespace {

// The private key is found by the id it shares with the public key. A missing one becomes kNoKey,
// so callers can tell it from a missing container, and with_private_key tests for exactly that
// code.
uint32_t find_private_key(Pkcs11ReaderContext* c, const PubKey& key, CK_OBJECT_HANDLE* out) {
  uint32_t st = c->seen(c->handler->get_object_by_attr(c->session, kPrivateKey, kById, key.cka_id.data(),
                                                       key.cka_id.size(), out));
  return st == kNotFound ? kNoKey : st;
}

// Runs op with the handle of the container's private key. The handle is looked up once for the
// public key the context holds (it goes with it: another container, a closed folder or a new
// session drop it), so a signature costs the token its signing calls alone. When an operation
// fails on a handle found earlier, the key is looked up again, and when the token now gives it
// another handle the operation runs once more.
template <typename Op>
uint32_t with_private_key(Pkcs11ReaderContext* c, PubKey& key, Op op) {
  const bool known = key.private_handle != 0;
  if (!known) {
    if (uint32_t st = find_private_key(c, key, &key.private_handle)) return st;
  }
  const uint32_t st = op(key.private_handle);
  // A handle looked up just now is fresh, so its failure is final. Only one remembered from an
  // earlier call may be out of date and is worth a second try.
  if (st == 0 || !known) return st;
  const CK_OBJECT_HANDLE old = key.private_handle;
  // Zeroed before the new lookup, so if that lookup fails or finds the same handle, the next
  // operation starts with a lookup of its own.
  key.private_handle = 0;
  CK_OBJECT_HANDLE again = 0;
  const uint32_t found = find_private_key(c, key, &again);
  if (found == kNoKey) return kNoKey;
  // If remembered handle 7 fails and the lookup gives 7 again, the handle was not the cause and
  // the first error stands. If it gives 9, op runs a second time with 9, so op must not depend on
  // being run once.
  if (found != 0 || again == old) return st;
  key.private_handle = again;
  return op(again);
}

// The key of the open container for an operation: the user logged in, a GOST or EC key.
uint32_t container_key(Pkcs11ReaderContext* c, PubKey** out) {
  if (c->login_state != kAuthUser) return kUserLogin;
  uint32_t st = 0;
  *out = c->get_pubkey(st, c->container_name);
  if (*out == nullptr) return st;
  // RSA keys are turned away here; their private operation goes through pkcs11_reader_exptmod_rsa.
  // The key returned still belongs to the context.
  if (!is_gost((*out)->alg_id) && !is_ec((*out)->alg_id)) return kBadParam;
  return 0;
}

}  // namespace

uint32_t pkcs11_reader_signature(void* ctx, void* info) {
  Pkcs11ReaderContext* c = as(ctx);
  auto* rec = static_cast<TReaderFkcSignInfo*>(info);
  if (c == nullptr || rec == nullptr || rec->sig1 == nullptr || rec->sig2 == nullptr) return kBadParam;
  PubKey* key = nullptr;
  uint32_t st = container_key(c, &key);
  if (st != 0) return st;
  Bytes data;
  auto* h = static_cast<HashObject*>(rec->hash_handle);
  if (h != nullptr) {
    // The digest must have been fetched with hash_getval first, since that is the step that
    // computes it. The value is already in the token's order and so is not reversed, unlike a hash
    // passed in by the caller.
    if (!h->done) return kBadParam;
    data = h->value;
  } else {
    if (rec->hash == nullptr) return kBadParam;
    data.assign(rec->hash, rec->hash + rec->hash_len);
    // The reader interface carries the GOST digest most significant byte first; the token takes
    // it as the hash function produced it.
    if (is_gost(key->alg_id)) std::reverse(data.begin(), data.end());
  }
  Bytes sig;
  st = with_private_key(c, *key, [&](CK_OBJECT_HANDLE priv) {
    return c->seen(c->handler->signature(c->session, priv, key->alg_id, key->param_oid.c_str(), data, sig));
  });
  if (st != 0) return st;
  const size_t half = coord_len(key->alg_id);
  // Checked before splitting, because both copies below read half bytes at fixed offsets. The
  // caller's two buffers must each hold 32 bytes, or 64 for a 512-bit key.
  if (sig.size() != 2 * half) return kInternal;
  // The token answers s || r for GOST keys and r || s for ECDSA; the reader answers r, then s.
  const uint8_t* first = is_gost(key->alg_id) ? sig.data() + half : sig.data();
  const uint8_t* second = is_gost(key->alg_id) ? sig.data() : sig.data() + half;
  // For a 256-bit GOST key the token's 64 bytes hold s in 0 to 31 and r in 32 to 63, so sig1 gets
  // bytes 32 to 63 and sig2 gets 0 to 31. For ECDSA the halves are copied in the order they came.
  memcpy(rec->sig1, first, half);
  memcpy(rec->sig2, second, half);
  rec->sig1_len = half;
  rec->sig2_len = half;
  return 0;
}

uint32_t pkcs11_reader_dh(void* ctx, void* info) {
  Pkcs11ReaderContext* c = as(ctx);
  auto* rec = static_cast<TReaderAgreeInfo*>(info);
  if (c == nullptr || rec == nullptr || rec->peer == nullptr || rec->result == nullptr) return kBadParam;
  if (rec->result_len != 32) return kUnsupported;
  PubKey* key = nullptr;
  uint32_t st = container_key(c, &key);
  if (st != 0) return st;
  // Agreement is offered for GOST keys only.
  if (is_ec(key->alg_id)) return kUnsupported;
  const size_t n = static_cast<size_t>(rec->coord_len);
  if (n != 32 && n != 64) return kBadParam;
  // The peer's point has its second coordinate at offset 64 whatever the size, as put_point writes
  // it. Each coordinate is reversed on its own and then joined without a gap; reversing the whole
  // would also swap the two.
  Bytes peer(rec->peer, rec->peer + n);
  std::reverse(peer.begin(), peer.end());
  Bytes y(rec->peer + 64, rec->peer + 64 + n);
  std::reverse(y.begin(), y.end());
  peer.insert(peer.end(), y.begin(), y.end());
  Bytes ukm;
  if (rec->ukm != nullptr) ukm.assign(rec->ukm, rec->ukm + rec->ukm_len);
  std::reverse(ukm.begin(), ukm.end());
  Bytes agreed;
  st = with_private_key(c, *key, [&](CK_OBJECT_HANDLE priv) {
    return c->seen(c->handler->dh(c->session, priv, key->alg_id, peer, ukm, agreed));
  });
  if (st == 0 && agreed.size() != 32) st = kInternal;
  if (st == 0) {
    // The mask of the reader interface is added word by word.
    for (size_t i = 0; i + 4 <= 32; i += 4) {
      // Each 4-byte word is added modulo 2^32 with no carry into the next: 0xFFFFFFFF plus 2 gives
      // 1. memcpy is used because the buffers need not be aligned for 32-bit access.
      uint32_t k, m = 0;
      memcpy(&k, agreed.data() + i, 4);
      // Only whole words of the mask count. With extra_len 10 the words at 0 and 4 are masked, the
      // one at 8 would need 12 bytes, and it and the later ones pass unchanged.
      if (rec->extra != nullptr && rec->extra_len >= i + 4) memcpy(&m, rec->extra + i, 4);
      k += m;
      memcpy(rec->result + i, &k, 4);
    }
    rec->result_len = 32;
  }
  // Reached on success and failure alike, so the unmasked secret is cleared from memory in both
  // cases.
  wipe(agreed);
  return st;
}

namespace {

// The stored key data of a new key: the header alone, so that its use and permissions outlive
// every context.
uint32_t keep_key_data(Pkcs11ReaderContext* c, const PubKey& key) {
  StoredKeyParams p;
  p.set(key.permissions, key.key_spec);
  return c->seen(c->generic()->write_key_data(c->session, key, Bytes(p.bytes, p.bytes + 16)));
}

}  // namespace

uint32_t pkcs11_reader_new_key(void* ctx, void* info) {
  Pkcs11ReaderContext* c = as(ctx);
  auto* rec = static_cast<TReaderFkcKeyGen*>(info);
  if (c == nullptr || rec == nullptr || c->session == nullptr) return kBadParam;
  if (rec->value != 0) return kNotOneStep;
  if (c->login_state != kAuthUser) return kUserLogin;
  const std::string oid = rec->paramset_oid != nullptr ? rec->paramset_oid : "";
  CK_OBJECT_HANDLE h = 0;
  uint32_t st = is_ec(rec->v6) ? c->handler->gen_ecdsa_key(c->session, c->container_name, oid, &h)
                               : c->handler->gen_key(c->session, c->container_name, rec->v6, static_cast<int>(rec->v5), oid, &h);
  if (st != 0) return c->seen(st);
  TPubkeyInitParams init{rec->v4, rec->v9};
  // Passing init makes get_pubkey reload from the token, so a key cached earlier under this name
  // cannot be mistaken for the new one. The point returned below is read from that fresh key.
  PubKey* key = c->get_pubkey(st, c->container_name, &init);
  if (key == nullptr) return st;
  st = keep_key_data(c, *key);
  if (st != 0) return st;
  put_point(*key, rec->pubkey);
  return 0;
}

uint32_t pkcs11_reader_get_oid(void* ctx, void* info) {
  Pkcs11ReaderContext* c = as(ctx);
  auto* rec = static_cast<TReaderInfoBuffer*>(info);
  if (c == nullptr || rec == nullptr) return kBadParam;
  if (!c->slot_found) return kNoToken;
  uint32_t mask = 0;
  uint32_t st = c->algorithms(mask);
  if (st != 0) return st;
  const bool rsa_gen = c->rsa_allowed && (mask & alg::kGenRsa);
  if (!(mask & (alg::kGen256 | alg::kGen512 | alg::kGenEc)) && !rsa_gen) return kNoOids;
  std::vector<const char*> oids;
  if (mask & alg::kGen256)
    for (const char* o : {"1.2.643.2.2.36.0", "1.2.643.2.2.36.1", "1.2.643.2.2.35.1", "1.2.643.2.2.35.2", "1.2.643.2.2.35.3",
                          "1.2.643.7.1.2.1.1.1", "1.2.643.7.1.2.1.1.2", "1.2.643.7.1.2.1.1.3", "1.2.643.7.1.2.1.1.4"})
      oids.push_back(o);
  if (mask & alg::kGen512)
    for (const char* o : {"1.2.643.7.1.2.1.2.1", "1.2.643.7.1.2.1.2.2", "1.2.643.7.1.2.1.2.3"}) oids.push_back(o);
  if (mask & alg::kGenEc) oids.push_back("1.2.840.10045.3.1.7");
  // A token that can generate only RSA keys passes the test above but adds nothing to the list,
  // and ends here with kUnsupported instead of kNoOids.
  if (oids.empty()) return kUnsupported;
  std::string list;
  // Each OID keeps its own zero, so the list is a row of strings. A token with the EC curve alone
  // gives 19 characters and a zero, so need is 20.
  for (const char* o : oids) list.append(o, strlen(o) + 1);
  const uint64_t need = list.size();
  if (rec->buf == nullptr) {
    rec->length = need;
    return 0;
  }
  if (rec->length < need) {
    rec->length = need;
    return kMoreData;
  }
  memcpy(rec->buf, list.data(), list.size());
  // The zero that closes the whole list is written only if there is room and is not counted in the
  // length. A caller that walks the list to an empty string must offer at least one byte more than
  // need.
  if (rec->length > need) rec->buf[need] = 0;
  rec->length = need;
  return 0;
}

uint32_t pkcs11_reader_pubkey_params(void* ctx, void* info) {
  Pkcs11ReaderContext* c = as(ctx);
  auto* rec = static_cast<TReaderInfoPubkeyParams*>(info);
  if (c == nullptr || rec == nullptr) return kBadParam;
  uint32_t st = 0;
  PubKey* key = c->get_pubkey(st, c->container_name);
  if (key == nullptr) return st;
  // The container has a single key, so asking for the other kind answers kNoKey before any field
  // is written.
  if (rec->key != key->key_spec) return kNoKey;
  if (rec->request & RDR_PUBKEY_ALGID) rec->algid = key->alg_id;
  if (rec->request & RDR_PUBKEY_PERMISSIONS) rec->permissions = key->permissions;
  // Agreement is not offered for EC keys.
  if (rec->request & RDR_PUBKEY_DH) rec->able_dh = key->key_spec == 1 && is_gost(key->alg_id) ? 1 : 0;
  if (rec->request & (RDR_PUBKEY_POINT | 2u | RDR_PUBKEY_OID)) {
    if (!is_gost(key->alg_id) && !is_ec(key->alg_id)) return kBadParam;
    if (rec->request & 2u) rec->paramset = key->param_set;
    if (rec->request & RDR_PUBKEY_POINT) put_point(*key, rec->pubkey);
    // The OID is copied with its zero and no length is checked, so rec->oid must have room for it.
    // A null pointer just skips this part.
    if ((rec->request & RDR_PUBKEY_OID) && rec->oid != nullptr) memcpy(rec->oid, key->param_oid.c_str(), key->param_oid.size() + 1);
  }
  return 0;
}

// Accepts the request and changes nothing; only a null context is refused.
uint32_t pkcs11_reader_set_2001(void* ctx, void*) { return ctx == nullptr ? kBadParam : 0; }

// ---- RSA ----

namespace {

constexpr size_t kRsaModulusMax = 1024;

// {exponent, modulus length, modulus least significant byte first}
uint32_t put_rsa(const PubKey& key, void* out) {
  // This limit bounds what is written: 8 bytes of header and at most 1024 of modulus, so a buffer
  // of 1032 bytes suffices for any key. A 2048-bit key takes 8 + 256 = 264.
  if (key.modulus.size() > kRsaModulusMax) return kNoSuchParam;
  if (out == nullptr) return kBadParam;
  auto* p = static_cast<uint8_t*>(out);
  uint32_t e = static_cast<uint32_t>(key.public_exponent), n = static_cast<uint32_t>(key.modulus.size());
  memcpy(p, &e, 4);
  memcpy(p + 4, &n, 4);
  std::reverse_copy(key.modulus.begin(), key.modulus.end(), p + 8);
  return 0;
}

}  // namespace

uint32_t pkcs11_reader_new_key_rsa(void* ctx, void* info) {
  Pkcs11ReaderContext* c = as(ctx);
  auto* rec = static_cast<TReaderInfoRsaKeyGen*>(info);
  if (c == nullptr || rec == nullptr) return kBadParam;
  // The permission comes first in each RSA handler, so a context without it answers kAccessDenied
  // before the token is asked for anything.
  if (!c->rsa_allowed) return kAccessDenied;
  if (c->session == nullptr) return kBadParam;
  if (rec->v9 != 0) return kNotOneStep;
  CK_OBJECT_HANDLE h = 0;
  uint32_t st = c->seen(c->handler->gen_rsa_key(c->session, c->container_name, static_cast<int64_t>(rec->v2), rec->v1, &h));
  if (st != 0) return st;
  Bytes modulus;
  st = c->seen(c->handler->read_object_attribute(c->session, h, kAttrModulus, modulus));
  if (st != 0) return st;
  TPubkeyInitParams init{rec->v3, rec->v8};
  PubKey* key = c->get_pubkey(st, c->container_name, &init);
  if (key == nullptr) return st;
  st = keep_key_data(c, *key);
  if (st != 0) return st;
  return put_rsa(*key, rec->p10);
}

uint32_t pkcs11_reader_exptmod_rsa(void* ctx, void* info) {
  Pkcs11ReaderContext* c = as(ctx);
  auto* rec = static_cast<TReaderInfoRsaExptmod*>(info);
  if (c == nullptr || rec == nullptr) return kBadParam;
  if (!c->rsa_allowed) return kAccessDenied;
  if (c->login_state != kAuthUser) return kUserLogin;
  uint32_t st = 0;
  PubKey* key = c->get_pubkey(st, c->container_name);
  if (key == nullptr) return st;
  if (!is_rsa(key->alg_id)) return kBadParam;
  Bytes in;
  auto* h = static_cast<HashObject*>(rec->hash_handle);
  if (h != nullptr) {
    in = h->value;
  } else {
    if (rec->buf1 == nullptr) return kBadParam;
    in.assign(rec->buf1, rec->buf1 + rec->length);
    // Numbers cross the reader interface least significant byte first, while the token takes them
    // the other way round. The result is turned back in the same way below.
    std::reverse(in.begin(), in.end());
  }
  Bytes out;
  st = with_private_key(c, *key, [&](CK_OBJECT_HANDLE priv) {
    return c->seen(c->handler->signature(c->session, priv, key->alg_id, nullptr, in, out));
  });
  if (st != 0) return st;
  // The answer must be as long as the input. Since no size comes with buf2, this also means that
  // never more bytes are written there than the caller passed in.
  if (out.size() != in.size() || rec->buf2 == nullptr) return kInternal;
  std::reverse_copy(out.begin(), out.end(), rec->buf2);
  rec->out_len = out.size();
  return 0;
}

uint32_t pkcs11_reader_get_pubkey_params_rsa(void* ctx, void* info) {
  Pkcs11ReaderContext* c = as(ctx);
  auto* rec = static_cast<TReaderInfoRsaPublicKey*>(info);
  if (c == nullptr || rec == nullptr) return kBadParam;
  if (!c->rsa_allowed) return kAccessDenied;
  if (rec->key != 1 && rec->key != 2) return kBadParam;
  uint32_t st = 0;
  PubKey* key = c->get_pubkey(st, c->container_name);
  if (key == nullptr) return st;
  if (!is_rsa(key->alg_id)) return kBadParam;
  // The requested kind is only checked to be 1 or 2; the record then returns the kind the
  // container's key really has, which may differ from the one asked for.
  rec->key = key->key_spec;
  return put_rsa(*key, rec->buf);
}

uint32_t pkcs11_reader_get_available_length_rsa(void* ctx, void* info) {
  Pkcs11ReaderContext* c = as(ctx);
  auto* rec = static_cast<TReaderInfoRsaLength*>(info);
  if (c == nullptr || rec == nullptr) return kBadParam;
  if (!c->rsa_allowed) return kAccessDenied;
  // The limits are read from the token once per context. A failed query leaves the mark unset, so
  // the next call asks again.
  if (!c->rsa_support_loaded) {
    uint32_t st = c->seen(c->handler->get_rsa_params(c->session, c->slot_id, c->rsa_support));
    if (st != 0) return st;
    c->rsa_support_loaded = true;
  }
  if (!(c->rsa_support.flags & 1)) return kUnsupported;
  rec->value[0] = c->rsa_support.min_key_size;
  rec->value[1] = c->rsa_support.max_key_size;
  rec->value[2] = 0;
  return 0;
}

// ---- hashing ----

uint32_t pkcs11_reader_hash_init(void* ctx, void* info) {
  Pkcs11ReaderContext* c = as(ctx);
  auto* rec = static_cast<TReaderInfoHashInit*>(info);
  if (c == nullptr || rec == nullptr) return kBadParam;
  if (c->current_session_context == nullptr) return kUnsupported;
  uint32_t mask = 0;
  uint32_t st = c->algorithms(mask);
  if (st != 0) return st;
  uint32_t bit = 0;
  switch (rec->algid) {
    case algid::kSha1: bit = alg::kSha1; break;
    case algid::kGr3411: bit = alg::kHash94; break;
    case algid::kGr3411_256: bit = alg::kHash256; break;
    case algid::kGr3411_512: bit = alg::kHash512; break;
    default: return kNotSupported;
  }
  // Refused at the start, so a caller can fall back to hashing by itself before any data has been
  // handed over.
  if (!(mask & bit)) return kNotSupported;
  auto* h = new (std::nothrow) HashObject;
  if (h == nullptr) return kNoMemoryShort;
  h->alg = rec->algid;
  // The caller now owns the object through this handle and must release it with
  // pkcs11_reader_hash_destroy; the context keeps no reference to it.
  rec->handle = h;
  return 0;
}

uint32_t pkcs11_reader_hash_data(void* ctx, void* info) {
  auto* rec = static_cast<TReaderInfoHashData*>(info);
  if (ctx == nullptr || rec == nullptr || rec->handle == nullptr || (rec->data == nullptr && rec->left != 0)) return kBadParam;
  auto* h = static_cast<HashObject*>(rec->handle);
  if (h->done) return kBadParam;
  // Pieces are only gathered in memory here; the token sees them in hash_getval. Memory use
  // therefore grows with the message, and no token error can appear at this stage.
  if (rec->left != 0) h->data.insert(h->data.end(), rec->data, rec->data + rec->left);
  rec->taken = rec->left;
  return 0;
}

uint32_t pkcs11_reader_hash_getval(void* ctx, void* info) {
  Pkcs11ReaderContext* c = as(ctx);
  auto* rec = static_cast<TReaderInfoHashVal*>(info);
  if (c == nullptr || rec == nullptr || rec->handle == nullptr) return kBadParam;
  auto* h = static_cast<HashObject*>(rec->handle);
  if (!h->done) {
    if (c->session == nullptr) return kBadParam;
    // The first request sends all the data to the token in one call. If that fails, done stays
    // false and the data is kept, so the request can be repeated.
    uint32_t st = c->seen(c->handler->hash(c->session, h->alg, h->data, h->value));
    if (st != 0) return st;
    if (h->value.size() > RDR_HASH_MAX) return kInternal;
    // Once the digest exists the message is no longer needed and is cleared at once, not only when
    // the object is destroyed.
    wipe(h->data);
    h->done = true;
  }
  // A short buffer gets the needed size, and the digest stays in the object, so the repeated call
  // is answered without the token.
  if (rec->length < h->value.size()) {
    rec->length = h->value.size();
    return kMoreData;
  }
  // A GOST value crosses the reader interface most significant byte first; the hash object keeps
  // the token's order for a signature with its handle.
  if (h->alg == algid::kSha1)
    memcpy(rec->value, h->value.data(), h->value.size());
  else
    std::reverse_copy(h->value.begin(), h->value.end(), rec->value);
  rec->length = h->value.size();
  return 0;
}

uint32_t pkcs11_reader_hash_destroy(void* ctx, void* info) {
  if (ctx == nullptr) return kBadParam;
  // Here info is the hash handle itself, not a record that contains it. A null handle is accepted,
  // and the destructor wipes the data and the value.
  delete static_cast<HashObject*>(info);
  return 0;
}

}  // namespace p11
