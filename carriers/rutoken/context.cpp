// The carrier context: construction and copies, the reader binding, applet selection, the routing
// of every code by the selected applet, and the small codes: lock, provider information,
// parameters, the curve list, unique and user-defined names.
#include "carriers/rutoken/context.h"

#include <cstring>
#include <new>

#include "carriers/rutoken/apdu/processor.h"
#include "carriers/rutoken/paths.h"

namespace carriers::rutoken {

// ---- model operations ----

TTokenDynamicHandler::TTokenDynamicHandler(int32_t type, TRuTokenContext_* ctx) : type_(type), ctx_(ctx) {
  // A constructor cannot return a code, so an unknown type is recorded in status_ and processor_
  // stays null. The methods that need the processor therefore test it first, and the context
  // passes the status on through construct_status.
  if (model_row(type) == nullptr) {
    status_ = SUPSYS_ERR_INVALID_PARAMETER;
    return;
  }
  processor_ = make_processor(type, ctx);
}

// Defined here and not in the header because destroying processor_ needs the full definition of
// ApduProcesserBase, which processor.h brings in.
TTokenDynamicHandler::~TTokenDynamicHandler() = default;

// The token is not asked: the size the caller already keeps is handed back, and the file
// identifier is ignored.
uint32_t TTokenDynamicHandler::GetFileSize(uint16_t, uint64_t kept, uint64_t* size) const {
  if (size == nullptr) return SUPSYS_ERR_INVALID_PARAMETER;
  *size = kept;
  return 0;
}

// Adds bits to the word that get_param prepared. On a standard token with the factory PIN and an
// administrator allowed to set the user PIN, 0x8223 becomes 0x8F23. If the administrator may not,
// 0x8023 first becomes 0x8D23 and then loses 0x900, leaving 0x8423.
uint32_t TTokenDynamicHandler::AddAuthTypes(uint32_t* word) const {
  if (word == nullptr || processor_ == nullptr) return SUPSYS_ERR_INVALID_PARAMETER;
  // Returns before any command is sent: for this model the word stays as it came.
  if (type_ == kRutokenS) return 0;
  bool factory = false;
  uint32_t st = processor_->CardAuthFlags(&factory);
  if (st != 0) return st;
  // The 2151 pair has its own bits and leaves early, so the administrator policy tested below has
  // no effect on it. With the factory PIN, 0x8023 becomes 0xC423.
  if (type_ == kRutokenEcpMicron || type_ == kRutokenEcpMicronSc) {
    *word |= factory ? 0x4400u : 0x4000u;
    return 0;
  }
  *word |= factory ? 0xD00u : 0x900u;
  // The administrator unblocks the user PIN only on a token whose policy lets the administrator
  // set it; elsewhere a blocked PIN stays blocked, as the authentication state reports it.
  if (ctx_ != nullptr && !ctx_->admin_may_change_user_pin) *word &= ~0x900u;
  return 0;
}

// Only the bits under the mask 0x0777 are replaced, the rest of the caller's word survives: for a
// standard model with gost2012 set, 0x1801 becomes 0x1E22. Support for gost2012 adds 0x400, except
// for the 2151 pair, whose flags do not depend on it. A model outside the list gets an error and
// its word is left alone.
uint32_t TTokenDynamicHandler::GetFkcFlags(bool gost2012, uint32_t* word) const {
  if (word == nullptr) return SUPSYS_ERR_INVALID_PARAMETER;
  uint32_t flags;
  switch (type_) {
    case kRutokenPinPad: flags = gost2012 ? 0x732u : 0x332u; break;
    case kRutokenFkcOld:
    case kRutokenEcp:
    case kRutokenEcpSc:
    case kRutokenNfc: flags = gost2012 ? 0x622u : 0x222u; break;
    case kRutokenEcpMicron:
    case kRutokenEcpMicronSc: flags = 0x002u; break;
    default: return SUPSYS_ERR_NOT_SUPPORTED;
  }
  *word = (*word & ~0x0777u) | flags;
  return 0;
}

uint32_t TTokenDynamicHandler::GetPinInfo(uint8_t role, bool* utf8, uint16_t* min, uint16_t* max) const {
  if (processor_ == nullptr) return SUPSYS_ERR_INVALID_PARAMETER;
  // These limits are constants, so no command is sent. The three output pointers are written
  // without a check and must not be null.
  if (type_ == kRutokenS) {
    *utf8 = false;
    *min = 1;
    *max = 16;
    return 0;
  }
  uint32_t st = processor_->GetPinInfo(role, utf8, min, max);
  if (st != 0) return st;
  // For these models the answer about UTF-8 is overridden whatever the processor reported, while
  // its length limits are kept.
  if (type_ == kRutokenLite || type_ == kRutokenLiteSc2 || type_ == kRutokenPinPad || type_ == kRutokenFkcOld)
    *utf8 = false;
  if (type_ == kRutokenEcpMicron || type_ == kRutokenEcpMicronSc) {
    // A minimum of 0 asks for no more than a non-empty PIN.
    if (*min == 0) *min = 1;
    // Caps the limit at the largest length that fits in one byte: a reported 300 becomes 255.
    if (*max > 255) *max = 255;
  }
  return 0;
}

// ---- the context ----

TRuTokenContext_::TRuTokenContext_(int32_t type, std::string internal) : internal_name(std::move(internal)) {
  // Both handlers are built even if the first one fails, and construct_status keeps the first
  // failure, that of the constants before that of the operations. The creator has to look at it,
  // as the constructor itself does not throw for an unknown type.
  constants = std::make_unique<TTokenConstHandler>(type);
  operations = std::make_unique<TTokenDynamicHandler>(type, this);
  construct_status = constants->status() != 0 ? constants->status() : operations->status();
}

TRuTokenContext_::~TRuTokenContext_() {
  memset(import_private, 0, sizeof(import_private));
  memset(import_public, 0, sizeof(import_public));
}

// Builds a second context field by field. The constructor makes fresh constants and operations
// from the model, so those are not copied. The open file and its size are not carried over, so a
// file opened in the source is not taken as open in the copy. The result belongs to the caller.
TRuTokenContext_* copy_context(const TRuTokenContext_& s) {
  auto* c = new (std::nothrow) TRuTokenContext_(s.model, s.internal_name);
  if (c == nullptr) return nullptr;
  c->current_folder = s.current_folder;
  c->send = s.send;
  c->send_simple = s.send_simple;
  // The processor is recreated for the new context because it keeps a pointer back to its context.
  // A source without a processor gives a copy without one.
  c->processor = s.processor ? s.processor->CreateCopyWithContext(c) : nullptr;
  // The constructor uses the type only to build its handlers and does not store it, so the model
  // has to be set here.
  c->model = s.model;
  c->visualize = s.visualize;
  c->file_enabled = s.file_enabled;
  c->crypt_enabled = s.crypt_enabled;
  c->pkcs_enabled = s.pkcs_enabled;
  c->applet = s.applet;
  c->container_name = s.container_name;
  c->pinpad_data = s.pinpad_data;
  memcpy(c->crypto_paths, s.crypto_paths, sizeof(c->crypto_paths));
  memcpy(c->info, s.info, sizeof(c->info));
  c->info_read = s.info_read;
  c->crypt_unusable = s.crypt_unusable;
  c->gost2012 = s.gost2012;
  c->paramset_b = s.paramset_b;
  c->newer_firmware = s.newer_firmware;
  c->properties_read = s.properties_read;
  c->provider_callback = s.provider_callback;
  c->provider = s.provider;
  c->container_limit = s.container_limit;
  return c;
}

// The numbers do not follow the alphabet: A gives 2 and B gives 1, and D is absent. Zero means
// that the letter has no curve, which also holds for lower-case letters.
uint32_t ConvertChar2CurveID(int letter) {
  switch (letter) {
    case 'A': return 2;
    case 'B': return 1;
    case 'C': return 3;
    case 'E': return 4;
    case 'F': return 9;
    case 'G': return 10;
    case 'H': return 11;
    default: return 0;
  }
}

// Four values belong to slot 0 and everything else falls into slot 1, unknown values included, so
// this cannot be used to validate a parameter.
int slot_of_param(uint32_t param) {
  switch (param) {
    case 1:
    case 0xAA24:
    case 0xAA46:
    case 0xAA42: return 0;
    default: return 1;
  }
}

// ---- routing ----

namespace {

using Handler = uint32_t (*)(TRuTokenContext_*, void*);

// The handler of the selected applet; none answers 50, no applet 0x80090005, and so does an
// exception that escapes the handler.
uint32_t route(void* ctx, void* info, Handler file, Handler crypt, Handler pkcs) {
  TRuTokenContext_* c = as_context(ctx);
  if (c == nullptr) return SUPSYS_ERR_INVALID_PARAMETER;
  try {
    // A context with no applet selected is recognised by a number above the last applet. The test
    // comes before the choice below, because there any number that is neither the file nor the
    // crypt applet would be taken as the PKCS one.
    if (c->applet > kPkcsApplet) return kNoAppletSelected;
    Handler h = c->applet == kFileApplet ? file : c->applet == kCryptApplet ? crypt : pkcs;
    if (h == nullptr) return SUPSYS_ERR_NOT_SUPPORTED;
    return h(c, info);
  } catch (...) {
    return kNoAppletSelected;
  }
}

// Turns a handler with a typed record into the untyped Handler form and does the null check for
// it. The handler is a template argument, so each instance is an ordinary function whose address
// fits the routing table. The cast cannot check the record, so Info must be the type the caller
// passes for that code.
template <typename Info, uint32_t (*F)(TRuTokenContext_*, Info*)>
uint32_t with(TRuTokenContext_* c, void* info) {
  if (info == nullptr) return SUPSYS_ERR_INVALID_PARAMETER;
  return F(c, static_cast<Info*>(info));
}

// The same adaptation for handlers that take no record; whatever the caller passed is ignored.
template <uint32_t (*F)(TRuTokenContext_*)>
uint32_t plain(TRuTokenContext_* c, void*) {
  return F(c);
}

// No exclusive access is taken: the call only stores a copy of the provider information. A null
// record is accepted and leaves the stored one as it was.
uint32_t lock(TRuTokenContext_* c, void* info) {
  if (info != nullptr) c->provider = *static_cast<const CARRIER_PROVIDER_INFO*>(info);
  return 0;
}
uint32_t unlock(TRuTokenContext_*, void*) { return 0; }

// Only the context changes and no command goes to the card. 0x3F00 is the identifier of the master
// file in ISO 7816-4, so the root becomes the current folder again.
uint32_t folder_close(TRuTokenContext_* c, void*) {
  c->current_folder = 0x3F00;
  return 0;
}

uint32_t file_close(TRuTokenContext_* c, void*) {
  c->open_file = 0;
  c->open_file_size = 0;
  return 0;
}

// Answers from the size kept in the context, without asking the card. After file_close that size
// is 0, so the call then succeeds with 0.
uint32_t file_length(TRuTokenContext_* c, void* info) {
  if (info == nullptr) return SUPSYS_ERR_INVALID_PARAMETER;
  static_cast<TReaderInfoValue64*>(info)->value = c->open_file_size;
  return 0;
}

// A handler of its own is needed because an empty slot in the routing would answer
// SUPSYS_ERR_NOT_SUPPORTED instead of kNoParam.
uint32_t folder_clear_pkcs(TRuTokenContext_*, void*) { return kNoParam; }

// ---- parameters ----

uint32_t role_ref(uint32_t role) {
  // Only the second hexadecimal digit from the right counts, so 0x20 and 0x2A both give reference
  // 2. Zero means a role with no PIN reference, which auth_state refuses.
  switch (role & 0xF0) {
    case 0x10: return 1;
    case 0x20: return 2;
    default: return 0;
  }
}

uint32_t auth_state(TRuTokenContext_* c, uint32_t role) {
  uint32_t ref = role_ref(role);
  if (ref == 0) return SUPSYS_ERR_NOT_SUPPORTED;
  uint8_t tries = 0;
  uint32_t st = c->processor->getRetryCounter(&tries, false, static_cast<uint8_t>(ref));
  // The status says which login is still due. For reference 2 a wrong-PIN answer asks for the user
  // login, for reference 1 for the administrator login. A blocked user PIN asks for the
  // administrator if the policy lets that role set the PIN, and is otherwise reported as blocked.
  if (st == 0) return 0;
  if (st == kWrongPin) return ref == 2 ? kUserLogin : kAdminLogin;
  if (st == kPinBlocked) return (ref == 2 && c->admin_may_change_user_pin) ? kAdminLogin : kPinBlocked;
  return st;
}

uint32_t default_password(TRuTokenContext_* c, TReaderParamPassword* p) {
  if ((p->role & 0xF0) != 0x20 || p->buf == nullptr) return SUPSYS_ERR_INVALID_PARAMETER;
  bool factory = false;
  uint32_t st = c->processor->CardAuthFlags(&factory);
  if (st != 0) return st;
  // The default PIN is handed out only while the token still reports it as in force. After a
  // change the request fails as an invalid parameter, so a stale PIN is not offered and no try is
  // spent on it.
  if (!factory) return SUPSYS_ERR_INVALID_PARAMETER;
  const std::string& pin = DEFAULT_USER_PIN();
  if (p->capacity < pin.size()) return SUPSYS_ERR_MORE_DATA;
  memcpy(p->buf, pin.c_str(), pin.size() + 1);
  return 0;
}

uint32_t get_param(TRuTokenContext_* c, void* info) {
  auto* rec = static_cast<TReaderInfoGetParam*>(info);
  if (rec == nullptr) return SUPSYS_ERR_INVALID_PARAMETER;
  switch (rec->type) {
    case RDR_PARAM_FKC_FLAGS: {
      if (c->applet == kFileApplet) return kNoParam;
      // This must come before the next call, which depends on gost2012.
      c->processor->InitTokenProperties();
      uint32_t st = c->operations->GetFkcFlags(c->gost2012, &rec->u.value);
      if (st != 0) return st;
      // Under the PKCS applet the bit 0x0002 is taken away and 0x0100 is added: 0x622 becomes
      // 0x720.
      if (c->applet == kPkcsApplet) rec->u.value = (rec->u.value & ~0x0002u) | 0x0100u;
      return 0;
    }
    case RDR_PARAM_PASSWORD_FLAGS: {
      // The flags are gathered in a local variable, so a failure in AddAuthTypes leaves the
      // caller's record unchanged. The policy bits go in first: a token where both roles may
      // change the user PIN starts from 0x8223.
      uint32_t v = 0x8023u;
      if (c->admin_may_change_user_pin) v |= 0x200u;
      if (!c->user_may_change_user_pin) v |= 0x10000u;
      uint32_t st = c->operations->AddAuthTypes(&v);
      if (st != 0) return st;
      rec->u.value = v;
      return 0;
    }
    case RDR_PARAM_UNIVERSAL_FLAGS:
      // Replaces the low five bits and keeps the others: 0x30 becomes 0x25 for the file applet and
      // 0x2F for the other two.
      rec->u.value = (rec->u.value & ~0x1Fu) | (c->applet == kFileApplet ? 0x05u : 0x0Fu);
      return 0;
    // Here the value is an input, the role, and the answer is the returned status itself; nothing
    // is written to the record.
    case RDR_PARAM_AUTH_STATE: return auth_state(c, rec->u.value);
    case RDR_PARAM_DEFAULT_PASSWORD: return default_password(c, &rec->u.password);
    default: return kNoParam;
  }
}

uint32_t algid_info(TRuTokenContext_* c, void* info) { return curve_list(c, static_cast<TReaderInfoAlgids*>(info)); }

// ---- names ----

uint32_t unique_name(TRuTokenContext_* c, void* info) {
  auto* rec = static_cast<TSupSysInfoText*>(info);
  if (rec == nullptr) return SUPSYS_ERR_INVALID_PARAMETER;
  std::string prefix;
  uint32_t st = c->constants->GetUniquePrefix(c->applet, prefix);
  if (st != 0) return st;
  // Eight characters follow the prefix, two hexadecimal digits for each of the four identifier
  // bytes used. The length counts characters without the terminating zero.
  size_t n = prefix.size() + 8;
  // A size request is answered before GetID is called, so it costs no identifier command.
  if (rec->text == nullptr || rec->length == 0) {
    rec->length = n;
    return 0;
  }
  if (rec->length < n) {
    rec->length = n;
    return SUPSYS_ERR_MORE_DATA;
  }
  uint8_t id[8] = {};
  size_t len = 0;
  st = c->processor->GetID(id, &len);
  if (st != 0) return st;
  static const char kDigits[] = "0123456789abcdef";
  std::string s = prefix;
  // Only the first four bytes of the identifier enter the name, high digit first: the byte 0x3A
  // becomes "3a".
  for (int i = 0; i < 4; ++i) {
    s += kDigits[id[i] >> 4];
    s += kDigits[id[i] & 15];
  }
  memcpy(rec->text, s.c_str(), s.size() + 1);
  rec->length = n;
  return 0;
}

// Whether n bytes are well-formed UTF-8 (no sequence cut at the end).
bool utf8_valid(const uint8_t* p, size_t n) {
  size_t i = 0;
  while (i < n) {
    uint8_t b = p[i];
    // The lead byte tells how many continuation bytes must follow, and 9 marks a byte that cannot
    // start a sequence. In a three-byte text with E2 82 at positions 1 and 2, two more bytes are
    // needed, 1 + 2 reaches the length 3, and the text is refused before anything past its end is
    // read.
    size_t more = b < 0x80 ? 0 : (b & 0xE0) == 0xC0 ? 1 : (b & 0xF0) == 0xE0 ? 2 : (b & 0xF8) == 0xF0 ? 3 : 9;
    if (more == 9 || i + more >= n) {
      if (more != 0) return false;
    }
    for (size_t k = 1; k <= more; ++k)
      if ((p[i + k] & 0xC0) != 0x80) return false;
    i += more + 1;
  }
  return true;
}

// A file of 600 bytes is read as 256, 256 and 88 bytes at offsets 0, 256 and 512. A size of 0
// sends no command and gives an empty vector. After a failure the vector keeps its full size with
// zeros where nothing was read, so use it only when the status is 0.
uint32_t read_whole(TRuTokenContext_* c, uint16_t size, std::vector<uint8_t>& out) {
  out.assign(size, 0);
  for (uint32_t off = 0; off < size;) {
    uint16_t piece = static_cast<uint16_t>(size - off > 256 ? 256 : size - off);
    uint32_t st = c->processor->ReadBinary(piece, out.data() + off, static_cast<uint16_t>(off));
    if (st != 0) return st;
    off += piece;
  }
  return 0;
}

}  // namespace

// The label of a label file: "TN", a little-endian layout version, then the name.
uint32_t parse_label(const std::vector<uint8_t>& f, bool version_one, std::string& label) {
  label.clear();
  if (f.size() < 2 || f[0] != 'T' || f[1] != 'N') return kNoAppletSelected;
  uint32_t version = 1;
  // With version_one set, bytes 2 and 3 are not looked at and the first layout is assumed.
  if (!version_one) {
    if (f.size() < 4) return kNoAppletSelected;
    version = static_cast<uint32_t>(f[2] | f[3] << 8);
  }
  size_t offset, length;
  // The first layout has a one-byte length at 4 and the name at 5. The others have a little-endian
  // length at 6 and the name at 8: with 05 00 there, the file needs at least 13 bytes. A file that
  // ends with its header is a token without a label, which is a success with an empty string.
  if (version == 1) {
    if (f.size() <= 5) return 0;
    length = f[4];
    offset = 5;
  } else if (version == 2 || version == 3) {
    if (f.size() <= 8) return 0;
    length = static_cast<size_t>(f[6] | f[7] << 8);
    offset = 8;
  } else {
    return kNoAppletSelected;
  }
  if (offset + length > f.size()) return kNoAppletSelected;
  // A zero length or a name that starts with a zero byte also counts as no label. The bounds test
  // before this and the length test on the left keep the read of f[offset] inside the file.
  if (length == 0 || f[offset] == 0) return 0;
  if (!utf8_valid(f.data() + offset, length)) return kNoAppletSelected;
  label.assign(reinterpret_cast<const char*>(f.data()) + offset, length);
  return 0;
}

namespace {

uint32_t user_defined_name(TRuTokenContext_* c, void* info) {
  auto* rec = static_cast<TSupSysInfoText*>(info);
  if (rec == nullptr) return SUPSYS_ERR_INVALID_PARAMETER;
  // The file applet of the S model keeps the label under the path 0000 0000, the other cases under
  // 1000 1000. In both the label file inside that folder is 0x1000.
  bool s_file = c->model == kRutokenS && c->applet == kFileApplet;
  const uint16_t folder[2] = {static_cast<uint16_t>(s_file ? 0 : 0x1000), static_cast<uint16_t>(s_file ? 0 : 0x1000)};
  uint32_t st = c->processor->SelectFileByPath(folder, 2);
  if (st != 0) return st;
  uint16_t size = 0;
  st = c->processor->SelectFile(0x1000, &size);
  // A missing label file means the token does not offer this name, so the code is changed to
  // unsupported. A missing folder, by contrast, is reported above with its own status.
  if (st == SUPSYS_ERR_NOT_FOUND) return SUPSYS_ERR_NOT_SUPPORTED;
  if (st != 0) return st;
  std::vector<uint8_t> file;
  st = read_whole(c, size, file);
  if (st != 0) return st;
  std::string label;
  st = parse_label(file, c->model == kRutokenS, label);
  if (st != 0) return st;
  // The label's length is known only after the file is read and parsed, so even a size request
  // costs the full read. It needs both a null text and a zero length, whereas unique_name accepts
  // either.
  if (rec->text == nullptr && rec->length == 0) {
    rec->length = label.size();
    return 0;
  }
  if (rec->length < label.size()) {
    rec->length = label.size();
    return SUPSYS_ERR_MORE_DATA;
  }
  if (rec->text == nullptr) return 0;
  memcpy(rec->text, label.c_str(), label.size() + 1);
  return 0;
}

}  // namespace

// ---- handlers ----

uint32_t rt_context_dup(void* ctx, void* info) {
  TRuTokenContext_* c = as_context(ctx);
  auto* rec = static_cast<TSupSysInfoContextDup*>(info);
  if (c == nullptr || rec == nullptr) return SUPSYS_ERR_INVALID_PARAMETER;
  TRuTokenContext_* n = copy_context(*c);
  if (n == nullptr) return SUPSYS_ERR_NO_MEMORY;
  // Ownership passes to the caller, who releases the copy through rt_context_free. The source
  // context is not changed.
  rec->new_module_ctx = n;
  return 0;
}

uint32_t rt_context_free(void* ctx, void*) {
  delete as_context(ctx);
  return 0;
}

uint32_t rt_media_connect(void* ctx, void* info) {
  TRuTokenContext_* c = as_context(ctx);
  auto* rec = static_cast<TSCardInfoConnectCarrier*>(info);
  if (c == nullptr || rec == nullptr) return SUPSYS_ERR_INVALID_PARAMETER;
  // Commands go out through these functions, so this call has to come before anything that talks
  // to the card, applet selection included. Only the pointers are stored here; no command is sent.
  c->send = rec->SendAPDU;
  c->reader = rec->reader_ctx;
  c->send_simple = rec->SendSimpleAPDU;
  rec->applets = 3;
  return 0;
}

uint32_t rt_select_applet(void* ctx, void* info) {
  TRuTokenContext_* c = as_context(ctx);
  auto* rec = static_cast<TReaderInfoSelectApplet*>(info);
  if (c == nullptr || rec == nullptr) return SUPSYS_ERR_INVALID_PARAMETER;
  try {
    if (c->processor == nullptr) return SUPSYS_ERR_NOT_SUPPORTED;
    uint32_t n = rec->number;
    bool crypt_model =
        c->model == kRutokenEcp || c->model == kRutokenEcpSc || c->model == kRutokenPinPad || c->model == kRutokenNfc;
    // Whether the crypt applet is usable is known only once the token's properties have been read,
    // so they are read before the flag is tested. Other models are spared this step.
    if (crypt_model && n == kCryptApplet) {
      c->processor->InitTokenProperties();
      if (c->crypt_unusable) return SUPSYS_ERR_NOT_FOUND;
    } else if (n > kPkcsApplet) {
      return SUPSYS_ERR_NOT_FOUND;
    }
    uint8_t enabled = n == kFileApplet ? c->file_enabled : n == kCryptApplet ? c->crypt_enabled : c->pkcs_enabled;
    if (!enabled) return SUPSYS_ERR_NOT_FOUND;
    uint32_t st = c->processor->selectApplet();
    // If the selection fails, one SELECT by application identifier is sent and the selection is
    // tried a second time. When that SELECT fails too, the caller gets the status of the first
    // attempt, not that of the fallback.
    if (st != 0) {
      static const uint8_t kHeader[4] = {0x00, 0xA4, 0x04, 0x00};
      static const uint8_t kAid[12] = {0xF0, 0x00, 0x00, 0x00, 0x00, 0x10, 0x00, 0x00, 0x00, 0x00, 0x01, 0x00};
      if (c->processor->processAPDU(kHeader, kAid, sizeof(kAid), nullptr, nullptr) != 0) return st;
      st = c->processor->selectApplet();
      if (st != 0) return st;
    }
    // The number is stored only after success, so a failed call leaves the routing as it was. The
    // processor is not told the number: the three applets share one selection on the card and
    // differ in the handlers that route picks.
    c->applet = n;
    return 0;
  } catch (...) {
    return SUPSYS_ERR_NOT_SUPPORTED;
  }
}

uint32_t rt_provider_info(void* ctx, void* info) {
  TRuTokenContext_* c = as_context(ctx);
  auto* rec = static_cast<TReaderInfoProviderInfo*>(info);
  if (c == nullptr || rec == nullptr) return SUPSYS_ERR_INVALID_PARAMETER;
  c->provider = rec->info;
  // The function pointer is kept as an untyped pointer and must be cast back to its exact type
  // before it is called.
  c->provider_callback = reinterpret_cast<void*>(rec->callbacks.Carrier_GetCachedPassword);
  return 0;
}

uint32_t rt_auth_challenge(void* ctx, void*) {
  TRuTokenContext_* c = as_context(ctx);
  if (c == nullptr) return SUPSYS_ERR_INVALID_PARAMETER;
  // The operation is unsupported under every applet; the test only decides which error a context
  // without an applet gets.
  return c->applet > kPkcsApplet ? kNoAppletSelected : SUPSYS_ERR_NOT_SUPPORTED;
}

// Does not go through route, so it works before any applet is selected and needs only a processor.
// Exceptions are stopped here for the same reason as in route, and give the same code.
uint32_t rt_clear_tries(void* ctx, void* info) {
  TRuTokenContext_* c = as_context(ctx);
  if (c == nullptr || info == nullptr) return SUPSYS_ERR_INVALID_PARAMETER;
  try {
    if (c->processor == nullptr) return kNoAppletSelected;
    return pin_clear_tries(c, static_cast<TReaderInfoValue32*>(info));
  } catch (...) {
    return kNoAppletSelected;
  }
}

// Defines a function with the common two-pointer signature that forwards to route. The
// preprocessor splits arguments at commas outside parentheses, so a handler such as with<A, f> has
// to be wrapped in its own parentheses when it is passed.
#define ROUTE3(F, FILE, CRYPT, PKCS) \
  uint32_t F(void* ctx, void* info) { return route(ctx, info, FILE, CRYPT, PKCS); }
#define SAME3(F, H) ROUTE3(F, H, H, H)

// In each row the handlers stand in the order file, crypt, PKCS, and a nullptr makes the call fail
// as unsupported under that applet: here the PKCS applet has no lock. Since the slots share one
// type, the compiler does not notice two swapped handlers.
ROUTE3(dispatch_lock, lock, lock, nullptr)
ROUTE3(dispatch_unlock, unlock, unlock, nullptr)
SAME3(dispatch_get_param, get_param)
SAME3(dispatch_get_auth_info, (with<TReaderInfoAuthInfo, pin_get_auth_info>))
SAME3(dispatch_password_type, (with<TReaderInfoValue32, pin_password_type>))
ROUTE3(dispatch_algid_info, nullptr, algid_info, algid_info)
SAME3(dispatch_unique, unique_name)
SAME3(dispatch_user_defined_name, user_defined_name)
ROUTE3(dispatch_folder_enum_open, nullptr, (with<TReaderInfoFolderEnum, crypt_enum_open>),
       (with<TReaderInfoFolderEnum, pkcs_enum_open>))
ROUTE3(dispatch_folder_enum_next, nullptr, (with<TReaderInfoFolderEnum, crypt_enum_next>),
       (with<TReaderInfoFolderEnum, pkcs_enum_next>))
ROUTE3(dispatch_folder_enum_close, nullptr, (with<TReaderInfoFolderEnum, crypt_enum_close>),
       (with<TReaderInfoFolderEnum, pkcs_enum_close>))
ROUTE3(dispatch_folder_open, (with<TReaderInfoFolderOpen, classic_folder_open>),
       (with<TReaderInfoFolderOpen, crypt_folder_open>), (with<TReaderInfoFolderOpen, pkcs_folder_open>))
ROUTE3(dispatch_folder_close, folder_close, folder_close, plain<pkcs_folder_close>)
SAME3(dispatch_logout, plain<pin_logout>)
SAME3(dispatch_restore_default_pin, plain<pin_restore_default>)
SAME3(dispatch_login_ex, (with<TReaderInfoLoginAscii, pin_login>))
SAME3(dispatch_change_pin, (with<TReaderInfoChangePin, pin_change>))
ROUTE3(dispatch_folder_clear, plain<classic_folder_clear>, plain<crypt_folder_clear>, folder_clear_pkcs)
ROUTE3(dispatch_file_open, (with<TReaderInfoOpen, classic_file_open>), (with<TReaderInfoOpen, crypt_file_open>),
       (with<TReaderInfoOpen, pkcs_file_open>))
ROUTE3(dispatch_file_close, file_close, file_close, plain<pkcs_file_close>)
ROUTE3(dispatch_file_unlink, (with<TReaderInfoUnlink, classic_file_unlink>),
       (with<TReaderInfoUnlink, crypt_file_unlink>), nullptr)
ROUTE3(dispatch_file_read, (with<TReaderInfoRead, classic_file_read>), (with<TReaderInfoRead, crypt_file_read>),
       (with<TReaderInfoRead, pkcs_file_read>))
ROUTE3(dispatch_file_write, (with<TReaderInfoWrite, classic_file_write>), (with<TReaderInfoWrite, crypt_file_write>),
       nullptr)
ROUTE3(dispatch_file_chsize, (with<TReaderInfoValue64, classic_file_chsize>),
       (with<TReaderInfoValue64, crypt_file_chsize>), nullptr)
ROUTE3(dispatch_file_length, file_length, (with<TReaderInfoValue64, crypt_file_length>),
       (with<TReaderInfoValue64, pkcs_file_length>))
ROUTE3(dispatch_new_key, nullptr, (with<TReaderFkcKeyGen, native_new_key>), nullptr)
ROUTE3(dispatch_key_set, nullptr, (with<TReaderInfoKeySet, native_key_set>), nullptr)
ROUTE3(dispatch_signature, nullptr, (with<TReaderFkcSignInfo, native_signature>),
       (with<TReaderFkcSignInfo, pkcs_signature>))
SAME3(dispatch_free_space, (with<TReaderInfoValue64, token_free_space>))
ROUTE3(dispatch_agreement, nullptr, (with<TReaderAgreeInfo, native_agreement>), (with<TReaderAgreeInfo, pkcs_agreement>))
ROUTE3(dispatch_pubkey_params, nullptr, (with<TReaderInfoPubkeyParams, native_pubkey_params>),
       (with<TReaderInfoPubkeyParams, pkcs_pubkey_params>))
ROUTE3(dispatch_set_gost_2001, nullptr, nullptr, plain<rutoken_set_2001_pkcs>)

// The PIN-pad's own codes (its confirmed signature and the hashing of the data it shows come with
// the PIN-pad handlers).
ROUTE3(dispatch_pinpad_file_open, nullptr, (with<TReaderInfoOpen, pinpad_file_open>), (with<TReaderInfoOpen, pkcs_file_open>))
ROUTE3(dispatch_pinpad_file_chsize, nullptr, (with<TReaderInfoValue64, pinpad_file_chsize>), nullptr)
ROUTE3(dispatch_pinpad_signature, nullptr, (with<TReaderFkcSignInfo, pinpad_signature>),
       (with<TReaderFkcSignInfo, pinpad_signature>))
ROUTE3(dispatch_pinpad_set_gost_2001, nullptr, plain<rutoken_set_2001_pkcs>, plain<rutoken_set_2001_pkcs>)
ROUTE3(dispatch_get_hw_store_flags, nullptr, (with<TReaderInfoValue32, pinpad_get_hw_store_flags>),
       (with<TReaderInfoValue32, pinpad_get_hw_store_flags>))
ROUTE3(dispatch_set_hw_store_flags, nullptr, (with<TReaderInfoValue32, pinpad_set_hw_store_flags>),
       (with<TReaderInfoValue32, pinpad_set_hw_store_flags>))
ROUTE3(dispatch_get_oids, nullptr, (with<TSupSysInfoText, pinpad_get_oids>), nullptr)
ROUTE3(dispatch_hash_init, nullptr, (with<TReaderInfoHashInit, pinpad_hash_init>), (with<TReaderInfoHashInit, pinpad_hash_init>))
ROUTE3(dispatch_hash_data, nullptr, (with<TReaderInfoHashData, pinpad_hash_data>), (with<TReaderInfoHashData, pinpad_hash_data>))
ROUTE3(dispatch_hash_getval, nullptr, (with<TReaderInfoHashVal, pinpad_hash_getval>), (with<TReaderInfoHashVal, pinpad_hash_getval>))
ROUTE3(dispatch_hash_destroy, nullptr, pinpad_hash_destroy, pinpad_hash_destroy)

}  // namespace carriers::rutoken
