// The Rutoken functional key carrier modules, "rutokenfkc" in a reader and "rutokenfkc_nfc" over NFC.
// They share every handler but the names. The token speaks class 80 with simple TLV answers and
// takes its numbers least significant byte first: points, digests, signature halves and UKM are
// reversed here, at the card boundary, and nowhere else. The open file lives in the context.
#include <cstdio>
#include <cstring>
#include <vector>

#include "azu/support/loader.h"
#include "azu/support/trace.h"
#include "carriers/cards/fkc/common.h"
#include "carriers/supsys.h"

namespace carriers::fkc::rutoken {

namespace {

using Bytes = std::vector<uint8_t>;

// Turns reader-layer requests into token commands. A typical handler checks its info record,
// builds the command data, passes it through send to fkc_send and returns a status mapped by
// get_rutoken_error. The context carries state between calls: select_applet_rutoken stores the
// information answer and presets the user block, param_password_flags learns the user's block id
// and which passwords are set, and open_rutoken records the file that reads, writes and resizes
// then need. The session fields decide whether most commands go out secured and, for some, which
// form is sent. The two function tables exported at the end differ in four entries only.
constexpr uint32_t kBadAnswerRt = kUnknownCard;   // a token answer missing a tag or too short
constexpr uint32_t kLoginContainer = 0x252D1230u;
constexpr uint32_t kFolderAgain = 0x252D1303u;
constexpr uint16_t kAdminBlock = 0xF001, kUserBlock = 0xF002;
// The most file data one read or write command carries; longer transfers are split over several
// calls, each ending in kPartial until the last.
constexpr size_t kChunk = 200;
constexpr int64_t kOffsetLimit = 0x7FFF;
// With the tag and length bytes that put_tlv adds, a name of 253 makes 255 bytes of command data.
constexpr size_t kFolderNameMax = 253;
constexpr size_t kFolderListMax = 1024;
constexpr size_t kPointLen = 32;   // the token's SESPAKE coordinates
constexpr size_t kMacLen = 32;
constexpr char kFactoryAdmin[] = "59270164";
constexpr char kFactoryUser[] = "40719385";
constexpr size_t kDefaultDigits = 8;

// The user data a selection presets until the token's own user block is read: set 2, point 1 and
// this salt.
constexpr uint8_t kPresetSalt[16] = {0x52, 0x75, 0x46, 0x4B, 0x43, 0x2D, 0x75, 0x73,
                                     0x65, 0x72, 0x2D, 0x73, 0x61, 0x6C, 0x74, 0x01};

// Dereferences without a check, so a handler has to refuse a null ctx before it calls this.
TFKCHDImgContext& ctx_of(void* ctx) { return *fkc_of(ctx); }

// True for a session of either role. Its value is passed as the secure argument of most commands.
bool in_session(const TFKCHDImgContext& c) { return c.sm_state != 0; }
// Narrower than in_session: an administrator's session fails it. Folder opening, file selection
// and reading pick their command form by it, and signatures and agreements require it.
bool user_session(const TFKCHDImgContext& c) { return c.sm_state != 0 && c.sm_role == kRoleUser; }

// ---- status words ----

uint32_t get_rutoken_error(uint16_t sw, void*) {
  // Several words share one status, so callers refine the result where the difference matters:
  // set_auth_info_rutoken turns kLoginUser into kLoginAdmin for the admin role, and change_rule
  // splits kChangeAll. A word not listed becomes kInternal, which rutoken_open_folder reads as a
  // name the token won't take.
  switch (sw) {
    case 0x9000: return kOk;
    case 0x6982: case 0x6FA5: case 0x6FA6: return kLoginUser;
    case 0x6983: return kPinBlocked;
    case 0x6985: case 0x6FA4: case 0x6FA7: return RDR_STATUS_SM_LOST;
    case 0x6986: return kFolderAgain;
    case 0x6996: return kWrongPin;
    case 0x6A70: return kNotSupported;
    case 0x6A81: case 0x6A82: return kNotFound;
    case 0x6A83: return 0x8009000Du;
    case 0x6A84: return kNoRoom;
    case 0x6A89: return 0x8009000Fu;
    case 0x6CFF: return kMoreData;
    case 0x6F8B: return kChangeAll;
    case 0x6FA9: return 0x80090008u;
    case 0x6FAA: case 0x6FAB: return 0x80091007u;
    default: return kInternal;
  }
}

// The token's "change every password" narrowed to the password it still lacks.
uint32_t change_rule(const TFKCHDImgContext& c, uint32_t st) {
  // Bit 1 of password_state stands for the user password and bit 0 for the administrator's, set
  // when present. State 0x01 therefore gives kChangeUser, 0x02 gives kChangeAdmin, and 0x00 asks
  // for the user's first. With both present no password explains the refusal, and the status
  // becomes kTooLong.
  if (st != kChangeAll) return st;
  if ((c.password_state & 0x02u) == 0) return kChangeUser;
  if ((c.password_state & 0x01u) == 0) return kChangeAdmin;
  return kTooLong;
}

// ---- sending and answers ----

struct Answer {
  uint8_t b[258];
  uint64_t n = 0;
  const uint8_t* find(uint8_t tag, size_t* len) const { return getTLV(tag, b, n, len); }
  // The value of tag when it is exactly want bytes long, else null.
  const uint8_t* exact(uint8_t tag, size_t want) const {
    size_t len = 0;
    const uint8_t* v = find(tag, &len);
    return v != nullptr && len == want ? v : nullptr;
  }
};

// Returns kOk, which is zero, or a mapped error, so callers can test the result directly in an if.
// The expected length defaults to 256, and callers that know the exact size, such as read_rutoken
// and signature_rutoken, pass a smaller one.
uint32_t send(TFKCHDImgContext& c, bool secure, uint8_t ins, uint8_t p1, uint8_t p2, const Bytes& data, Answer& a,
              uint64_t expected = 256) {
  const uint8_t header[4] = {0x80, ins, p1, p2};
  a.n = expected;
  return fkc_send(c, secure, get_rutoken_error, header, data.data(), data.size(), a.b, &a.n);
}

// The length takes a single byte, so n must not exceed 255; a larger value would be cut while all
// n bytes were still appended. The callers pass fixed small sizes or a folder name already limited
// to kFolderNameMax.
void put_tlv(Bytes& d, uint8_t tag, const uint8_t* v, size_t n) {
  d.push_back(tag);
  d.push_back(static_cast<uint8_t>(n));
  d.insert(d.end(), v, v + n);
}
// The id goes high byte first, unlike the curve numbers: 0xF002 is sent as 70 02 F0 02.
void put_block(Bytes& d, uint16_t id) {
  const uint8_t v[2] = {static_cast<uint8_t>(id >> 8), static_cast<uint8_t>(id)};
  put_tlv(d, 0x70, v, 2);
}
// Appends v from its last byte to its first, so 01 02 03 becomes 03 02 01. It adds no tag or
// length; where the token wants them, the caller pushes them beforehand.
void put_reversed(Bytes& d, const uint8_t* v, size_t n) {
  for (size_t i = 0; i < n; ++i) d.push_back(v[n - 1 - i]);
}

// The block id of a SESPAKE role, or 0 for a role the module does not know.
uint16_t block_id(const TFKCHDImgContext& c, uint32_t role) {
  switch (role & 0xF0u) {
    case kRoleAdmin: return kAdminBlock;
    // The user's block is not fixed: param_password_flags takes it from tag 76 of the information
    // answer. Zero is treated by get_auth_info_rutoken as not known yet.
    case kRoleUser: return c.rt_user_block;
    default: return 0;
  }
}
bool known_role(uint32_t role) { return (role & 0xF0u) == kRoleAdmin || (role & 0xF0u) == kRoleUser; }

// Asks for the general information answer, always unsecured. Selection keeps a copy of it for the
// unique name, while the flag queries ask again because password state can change in between.
uint32_t read_info(TFKCHDImgContext& c, Answer& a) {
  if (uint32_t st = send(c, false, 0x21, 0x01, 0x00, {}, a)) return st;
  return kOk;
}

// ---- selection ----

uint32_t select_applet_rutoken(void* ctx, void* info) {
  // Works in two steps: a class 00 data request shows whether the applet is there at all, then the
  // information answer is stored and checked for the tags the module relies on. The applet number
  // is recorded only after all checks pass.
  auto* rec = static_cast<TReaderInfoSelectApplet*>(info);
  if (ctx == nullptr || rec == nullptr) return kBadParameter;
  TFKCHDImgContext& c = ctx_of(ctx);
  Answer a;
  const uint8_t get_data[4] = {0x00, 0xCA, 0x01, 0x8C};
  a.n = 256;
  if (uint32_t st = fkc_send(c, false, get_rutoken_error, get_data, nullptr, 0, a.b, &a.n)) return st;
  // The flag that tells the applet's presence sits in the fifth byte, so a shorter answer can't be
  // judged.
  if (a.n < 5) return kBadAnswerRt;
  if ((a.b[4] & 0x20u) == 0) return kNotFound;
  // The stored copy is cleared before the new request, so a failed read can't leave the previous
  // token's data to be used for a unique name.
  memset(c.rt_card_info, 0, sizeof(c.rt_card_info));
  c.rt_card_info_len = 0;
  if (uint32_t st = read_info(c, a)) return st;
  memcpy(c.rt_card_info, a.b, a.n);
  c.rt_card_info_len = static_cast<uint16_t>(a.n);
  for (uint8_t tag : {0x41, 0x42, 0x43, 0x44, 0x45, 0x73, 0x75})
    if (a.find(tag, nullptr) == nullptr) return kBadAnswerRt;
  size_t len = 0;
  const uint8_t* state = a.find(0x4A, &len);
  // Tag 4A needs two bytes: the first holds the password bits and the second the feature bits. Bit
  // 3 of the second makes the selection fail, as it also does in param_password_flags.
  if (state == nullptr || len < 2 || (state[1] & 0x08u) != 0) return kBadAnswerRt;
  c.password_state = state[0] & 0x07u;
  for (uint8_t tag : {0x46, 0x4C, 0x4D, 0x4E})
    if (a.find(tag, nullptr) == nullptr) return kBadAnswerRt;
  // The whole block is reset before the preset is filled in, so salt and index read from an
  // earlier token don't survive a new selection.
  c.user = FkcAuthBlock{};
  c.user.kind = kKindSespake;
  c.user.paramset = 2;
  c.user.index = 1;
  c.user.coord_len = 32;
  memcpy(c.user.u.salt, kPresetSalt, sizeof(kPresetSalt));
  c.container.kind = kKindSespake;
  c.applet = rec->number;
  return kOk;
}

// ---- authentication blocks ----

uint32_t read_block(TFKCHDImgContext& c, uint16_t id, Answer& a) {
  Bytes d;
  put_block(d, id);
  // Goes secured when a session is open and plain otherwise, so block data can be read before any
  // login.
  return send(c, in_session(c), 0x24, 0x02, 0x00, d, a);
}

uint32_t rutoken_GetAuthBlockInfo(TFKCHDImgContext& c, uint16_t id) {
  // Only the two fixed ids are accepted, and this includes an id the token itself has reported
  // through tag 76 or a folder's tag 70. Any other would leave unclear which cached block to fill.
  if (id != kAdminBlock && id != kUserBlock) return kBadParameter;
  Answer a;
  if (uint32_t st = read_block(c, id, a)) return st;
  const uint8_t* set = a.exact(0x53, 1);
  const uint8_t* salt = a.exact(0x65, 16);
  if (a.exact(0x70, 2) == nullptr || a.exact(0x8A, 1) == nullptr || set == nullptr || salt == nullptr)
    return kBadAnswerRt;
  // A set number of 0 means that no password has been given, and is stored as kNoPasswordSet so
  // that get_auth_info_rutoken can report kNoPassword.
  const uint32_t number = set[0] == 0 ? kNoPasswordSet : set[0];
  const uint8_t* index = a.exact(0x64, 1);
  // The point index is required only for a real set number, 1 to 254. For a block without a
  // password its absence is normal, and the cached index and coordinate length stay as they were.
  const bool with_password = number >= 1 && number <= 254;
  if (with_password && index == nullptr) return kBadAnswerRt;
  // The cached block is touched only after all needed tags have been checked, so a malformed
  // answer leaves the former values whole.
  FkcAuthBlock& blk = id == kAdminBlock ? c.admin : c.user;
  blk.kind = kKindSespake;
  blk.paramset = number;
  memcpy(blk.u.salt, salt, 16);
  if (with_password) {
    blk.index = index[0];
    blk.coord_len = coord_length_of_paramset(number);
  }
  return kOk;
}

uint32_t get_auth_info_rutoken(void* ctx, void* info) {
  auto* rec = static_cast<TReaderInfoAuthInfo*>(info);
  if (ctx == nullptr || rec == nullptr) return kBadParameter;
  TFKCHDImgContext& c = ctx_of(ctx);
  if (!known_role(rec->role)) return kBadParameter;
  const bool admin = (rec->role & 0xF0u) == kRoleAdmin;
  // Administrator data is read from the token each time. User data is read only once the block id
  // is known; until then the values preset by select_applet_rutoken are answered.
  if (admin || c.rt_user_block != 0)
    if (uint32_t st = rutoken_GetAuthBlockInfo(c, admin ? kAdminBlock : c.rt_user_block)) return st;
  const FkcAuthBlock& blk = admin ? c.admin : c.user;
  // Bit 0 of request asks for the parameter set and bit 1 for salt and index. A missing password
  // is an error only for bit 0, so a caller may still fetch the salt alone with request 0x02.
  if (rec->request & 0x01u) {
    if (blk.paramset == kNoPasswordSet) return kNoPassword;
    rec->paramset = blk.paramset;
  }
  if (rec->request & 0x02u) {
    if (rec->a.buf16 != nullptr) memcpy(rec->a.buf16, blk.u.salt, 16);
    rec->b.byte = blk.index;
  }
  return kOk;
}

uint32_t set_auth_info_rutoken(void* ctx, void* info) {
  auto* rec = static_cast<TReaderInfoAuthInfo*>(info);
  if (ctx == nullptr || rec == nullptr) return kBadParameter;
  TFKCHDImgContext& c = ctx_of(ctx);
  // All three request bits have to be set because set number, salt with index, and password point
  // go to the token in one command; a partial change has no form here.
  if ((rec->request & 0x07u) != 0x07u || rec->a.buf16 == nullptr || rec->c.new_data == nullptr) return kBadAnswerRt;
  if (!known_role(rec->role)) return kBadParameter;
  // The token holds 32-byte coordinates only: a wider set would be stored cut and never open.
  if (rec->paramset > 254 || coord_length_of_paramset(rec->paramset) != kPointLen) return kBadParameter;
  const bool admin = (rec->role & 0xF0u) == kRoleAdmin;
  const auto* point = static_cast<const uint8_t*>(rec->c.new_data);
  const uint8_t number = static_cast<uint8_t>(rec->paramset), index = rec->b.byte;
  Bytes d;
  put_tlv(d, 0x53, &number, 1);
  put_tlv(d, 0x64, &index, 1);
  put_tlv(d, 0x65, rec->a.buf16, 16);
  // Tag 63 with length 0x40 covers both coordinates, 2 * 32 bytes. In the caller's buffer each
  // coordinate has a 64-byte slot, so the second starts at point + 64 even though only 32 bytes
  // are used.
  d.insert(d.end(), {0x63, 0x40});
  put_reversed(d, point, kPointLen);
  put_reversed(d, point + 64, kPointLen);
  put_block(d, admin ? kAdminBlock : kUserBlock);
  Answer a;
  uint32_t st = send(c, in_session(c), 0x24, 0x00, 0x00, d, a);
  // The data holds the point derived from the new password, so it is wiped whether or not the
  // token accepted it, before any return.
  wipe(d.data(), d.size());
  // The status map has one login error for both roles; for the administrator's block it is the
  // administrator who must log in.
  if (st == kLoginUser && admin) st = kLoginAdmin;
  if (st != kOk) return st;
  // The cache follows the token only after success, so that the next authentication uses the new
  // set, index and salt without reading the block again.
  FkcAuthBlock& blk = admin ? c.admin : c.user;
  blk.paramset = number;
  blk.coord_len = kPointLen;
  blk.index = index;
  memcpy(blk.u.salt, rec->a.buf16, 16);
  // Marks this role's password as present, which stops change_rule from asking for it again.
  c.password_state |= admin ? 0x01u : 0x02u;
  return kOk;
}

uint32_t get_password_type_rutoken(void* ctx, void* info) {
  auto* rec = static_cast<TReaderInfoValue32*>(info);
  if (ctx == nullptr || rec == nullptr) return kBadParameter;
  // The value field is both input and output: it brings the role and is overwritten with the type.
  // For the user the type is the block's kind plus 0x20, so it depends on what selection or a
  // block read has put in the context.
  switch (rec->value & 0xF0u) {
    case kRoleAdmin: rec->value = 19; return kOk;
    case kRoleUser: rec->value = ctx_of(ctx).user.kind + 0x20u; return kOk;
    default: return kBadParameter;
  }
}

// Curve ids of user keys (kind 1 of the reader layer) and SESPAKE parameter sets (its kind 0): the
// token carries 256-bit SESPAKE coordinates only, so no 512-bit set is offered.
uint32_t get_algid_info_rutoken(void* ctx, void* info) {
  auto* rec = static_cast<TReaderInfoAlgids*>(info);
  if (ctx == nullptr || rec == nullptr) return kBadParameter;
  static constexpr uint32_t kKeys[] = {2, 3, 4};
  static constexpr uint32_t kSets[] = {2, 1, 3, 4};
  // The order within each list is part of the answer handed to answer_algids, and kSets begins
  // with 2, the set that selection also presets.
  return rec->kind == 1 ? answer_algids(*rec, kKeys, 3) : answer_algids(*rec, kSets, 4);
}

// ---- parameters ----

uint32_t param_counters(TFKCHDImgContext& c, TReaderParamCounters& r) {
  if (!known_role(r.role)) return kBadParameter;
  Answer a;
  if (uint32_t st = read_block(c, block_id(c, r.role), a)) return st;
  const uint8_t* first = a.exact(0x41, 4);
  const uint8_t* second = a.exact(0x44, 4);
  const uint8_t* third = a.exact(0x45, 1);
  // These values are not used, but an answer without them is not a well-formed block, and no
  // counter from it is reported.
  if (a.exact(0x70, 2) == nullptr || a.exact(0x8A, 1) == nullptr || a.exact(0x53, 1) == nullptr ||
      a.exact(0x65, 16) == nullptr || first == nullptr || second == nullptr || third == nullptr ||
      a.exact(0x52, 1) == nullptr)
    return kBadAnswerRt;
  memcpy(&r.counters[0], first, 4);
  memcpy(&r.counters[1], second, 4);
  // The third counter is a single byte. It is widened to four with the value last, matching the
  // high-byte-first layout of the other two, which are copied as received: 0x0A becomes 00 00 00
  // 0A.
  const uint8_t last[4] = {0, 0, 0, third[0]};
  memcpy(&r.counters[2], last, 4);
  r.present = 1;
  return kOk;
}

uint32_t param_fkc_flags(TFKCHDImgContext& c, uint32_t& value) {
  Answer a;
  if (uint32_t st = read_info(c, a)) return st;
  size_t len = 0;
  const uint8_t* v = a.find(0x4A, &len);
  if (v == nullptr || len < 2) return kBadAnswerRt;
  const uint32_t b = v[1];
  // The caller's bits under 0xF988 are kept, token bit 1 stays in place, token bit 0 moves to bit
  // 2, and 0x641 is always set. With an incoming value of 0 and b = 0x03 the result is 0x02 | 0x04
  // | 0x641 = 0x647.
  value = (value & 0xF988u) | (b & 0x02u) | ((b & 0x01u) << 2) | 0x641u;
  return kOk;
}

uint32_t param_password_flags(TFKCHDImgContext& c, uint32_t& value) {
  Answer a;
  if (uint32_t st = read_info(c, a)) return st;
  const uint8_t* state = a.exact(0x4A, 2);
  const uint8_t* block = a.exact(0x76, 2);
  if (state == nullptr || (state[1] & 0x08u) != 0 || block == nullptr) return kBadAnswerRt;
  c.password_state = state[0] & 0x07u;
  // The base 0x223 contains bit 0x20, which outside_user_session later looks for. A missing
  // administrator password adds 0x20000 and a missing user password 0x400: state 0x01 gives 0x623,
  // state 0x00 gives 0x20623.
  uint32_t flags = 0x223u;
  if ((state[0] & 0x01u) == 0) flags |= 0x20000u;
  if ((c.password_state & 0x02u) == 0) flags |= 0x400u;
  // This query has lasting effects: besides answering, it sets the flags, password state and user
  // block id that logins, block reads and key operations use afterwards.
  c.rt_password_flags = flags;
  c.rt_user_block = static_cast<uint16_t>(block[0] << 8 | block[1]);
  value = flags;
  return kOk;
}

uint32_t param_default_password(const TFKCHDImgContext& c, TReaderParamPassword& r) {
  const char* pw = nullptr;
  switch (r.role & 0xF0u) {
    case kRoleAdmin: pw = c.defaults.admin; break;
    case kRoleUser: pw = c.defaults.user; break;
    default: return kBadParameter;
  }
  const size_t n = strlen(pw);
  // The capacity has to include the terminating zero. On kMoreData nothing is written, and the
  // needed length is not reported.
  if (r.buf == nullptr || r.capacity < n + 1) return kMoreData;
  memcpy(r.buf, pw, n + 1);
  return kOk;
}

uint32_t get_param_rutoken(void* ctx, void* info) {
  auto* rec = static_cast<TReaderInfoGetParam*>(info);
  if (ctx == nullptr || rec == nullptr) return kBadParameter;
  TFKCHDImgContext& c = ctx_of(ctx);
  switch (rec->type) {
    case RDR_PARAM_SESPAKE_COUNTERS: return param_counters(c, rec->u.counters);
    case RDR_PARAM_FKC_FLAGS: return param_fkc_flags(c, rec->u.value);
    case RDR_PARAM_PASSWORD_FLAGS: return param_password_flags(c, rec->u.value);
    case RDR_PARAM_UNIVERSAL_FLAGS:
      // Keeps bits 5 to 7 of the incoming value and forces the low four on, so 0xFF becomes 0xEF.
      rec->u.value = (rec->u.value & 0xE0u) | 0x0Fu;
      return kOk;
    case RDR_PARAM_DEFAULT_PASSWORD: return param_default_password(c, rec->u.password);
    case RDR_PARAM_SM:
      rec->u.sm.fifth = 0;
      rec->u.sm.mode = 0;
      return kOk;
    default: return kBadParamType;
  }
}

// ---- folders ----

uint32_t info_folder_enum_open_rutoken(void* ctx, void* info) {
  auto* rec = static_cast<TReaderInfoFolderEnum*>(info);
  if (ctx == nullptr || rec == nullptr) return kBadParameter;
  TFKCHDImgContext& c = ctx_of(ctx);
  // The names are gathered here in full, and the shared enumeration handler is left to hand them
  // out, starting at folder_pos 0.
  if (uint32_t st = new_folder_list(c)) return st;
  Answer a;
  // P2 is 0 for the first name and 1 for each following one, so the token itself keeps the place
  // in its list. The size limit bounds the number of names held.
  for (uint8_t p2 = 0x00; c.folders->size() < kFolderListMax; p2 = 0x01) {
    // A failed command is how the listing ends. No status is passed on, so a failure on the first
    // request gives an empty list and kOk.
    if (send(c, in_session(c), 0x22, 0x01, p2, {}, a) != kOk) break;
    size_t len = 0;
    const uint8_t* name = a.find(0x51, &len);
    if (name == nullptr) break;
    if (len <= 254) c.folders->emplace_back(reinterpret_cast<const char*>(name), len);
  }
  c.folder_pos = 0;
  rec->length = 256;
  return kOk;
}

uint32_t rutoken_open_folder(TFKCHDImgContext& c, const char* name, size_t n) {
  // An empty name means no particular folder: it succeeds without a command and leaves the context
  // unchanged.
  if (n == 0) return kOk;
  if (n > kFolderNameMax) return kTooLong;
  Bytes d;
  put_tlv(d, 0x51, reinterpret_cast<const uint8_t*>(name), n);
  Answer a;
  uint32_t st = send(c, in_session(c), 0x22, user_session(c) ? 0x02 : 0x05, 0x00, d, a);
  // At this point an unmapped status word is taken to mean a name the token can't hold, and
  // "change every password" to mean that no such folder can exist yet.
  if (st == kInternal) return kTooLong;
  if (st == kChangeAll) return kNotFound;
  if (st != kOk) return st;
  const uint8_t* block = a.exact(0x70, 2);
  if (a.find(0x51, nullptr) == nullptr || a.find(0x8A, nullptr) == nullptr || block == nullptr) return kBadAnswerRt;
  // The folder names its own authentication block, and reading it here gives a following login the
  // salt and set that belong to this folder.
  if ((st = rutoken_GetAuthBlockInfo(c, static_cast<uint16_t>(block[0] << 8 | block[1])))) return st;
  if (!user_session(c)) return kOk;
  // Within a user session the folder takes a second, secured command. It comes last, so its status
  // is the result of the whole opening.
  return send(c, true, 0x22, 0x05, 0x01, {}, a);
}

uint32_t folder_open_rutoken(void* ctx, void* info) {
  auto* rec = static_cast<TReaderInfoFolderOpen*>(info);
  if (ctx == nullptr || rec == nullptr) return kBadParameter;
  TFKCHDImgContext& c = ctx_of(ctx);
  // strnlen bounds the scan by name_len, so the name may come without a terminator. A null name
  // counts as empty.
  const size_t n = rec->name != nullptr ? strnlen(rec->name, rec->name_len) : 0;
  if (n > kFolderNameMax) return kTooLong;
  // Creation is a separate command sent before the opening. If the token refuses it, the folder is
  // not opened; an empty name skips creation altogether.
  if ((rec->flags & RDR_OPEN_CREATE) && n != 0) {
    Bytes d;
    put_tlv(d, 0x51, reinterpret_cast<const uint8_t*>(rec->name), n);
    Answer a;
    if (uint32_t st = send(c, in_session(c), 0x22, 0x00, 0x00, d, a)) return change_rule(c, st);
  }
  return rutoken_open_folder(c, rec->name, n);
}

uint32_t folder_clear_rutoken(void* ctx, void*) {
  if (ctx == nullptr) return kBadParameter;
  TFKCHDImgContext& c = ctx_of(ctx);
  Answer a;
  const uint32_t st = change_rule(c, send(c, in_session(c), 0x22, 0x03, 0x00, {}, a));
  // Outside a session the "again" status would not help the caller, since a login is needed first,
  // so it is replaced by that request.
  if (st == kFolderAgain && !in_session(c)) return kLoginUser;
  return st;
}

// ---- logins ----

uint32_t logout_rutoken(void* ctx, void*) {
  if (ctx == nullptr) return kBadParameter;
  TFKCHDImgContext& c = ctx_of(ctx);
  Answer a;
  const uint32_t st = send(c, in_session(c), 0x24, 0x06, 0x00, {}, a);
  // A token that answers "login needed" has nobody logged in, which is the state asked for, so it
  // counts as success.
  return st == kLoginAdmin || st == kLoginUser ? kOk : st;
}

// Carries the two card exchanges of SESPAKE. Step 1 sends the host's point and returns the
// token's; step 2 sends the host's 32-byte MAC and returns the token's. Both go unsecured, because
// the session keys come out of this very exchange. The caller does the arithmetic and must run
// step 1 first.
uint32_t sespake_auth_challenge_rutoken(void* ctx, void* info) {
  auto* rec = static_cast<TReaderInfoAuthChallenge*>(info);
  if (ctx == nullptr || rec == nullptr) return kBadParameter;
  TFKCHDImgContext& c = ctx_of(ctx);
  if (!known_role(rec->role)) return kBadParameter;
  if (rec->step != 1 && rec->step != 2) return kBadStep;
  if (rec->data1 == nullptr || rec->data2 == nullptr) return kBadParameter;
  const auto* in = static_cast<const uint8_t*>(rec->data1);
  auto* out = static_cast<uint8_t*>(rec->data2);
  uint8_t id[4];
  memcpy(id, &rec->value, 4);
  Bytes d;
  Answer a;
  if (rec->step == 1) {
    put_tlv(d, 0x67, id, 4);
    // Tag 66 with length 0x40 holds two 32-byte coordinates, taken from 64-byte slots in data1.
    // The answer is laid out the same way under tag 68 and is spread back into 64-byte slots of
    // data2, with the upper half of each slot left untouched.
    d.insert(d.end(), {0x66, 0x40});
    put_reversed(d, in, kPointLen);
    put_reversed(d, in + 64, kPointLen);
    put_block(d, block_id(c, rec->role));
    if (uint32_t st = send(c, false, 0x24, 0x03, 0x00, d, a)) return st;
    // The answer needs at least 2 + 2 * 32 = 66 bytes, and its tag and length are compared
    // directly, so the copies below stay within what was received.
    if (a.n < 2 + 2 * kPointLen || a.b[0] != 0x68 || a.b[1] != 0x40) return kBadAnswerRt;
    memcpy_rev(out, a.b + 2, kPointLen);
    memcpy_rev(out + 64, a.b + 2 + kPointLen, kPointLen);
    return kOk;
  }
  // Unlike the points, the MAC is a byte string and goes in its natural order, both ways.
  put_tlv(d, 0x69, in, kMacLen);
  put_tlv(d, 0x67, id, 4);
  put_block(d, block_id(c, rec->role));
  uint32_t st = send(c, false, 0x24, 0x03, 0x01, d, a);
  if (st == kOk && (a.n < 2 + kMacLen || a.b[0] != 0x69 || a.b[1] != 0x20)) st = kBadAnswerRt;
  if (st == kOk) memcpy(out, a.b + 2, kMacLen);
  // Runs on success and failure alike, so no MAC remains on the stack after the call.
  wipe(a.b, sizeof(a.b));
  return st;
}

// ---- files ----

// The token's files: "header.key" 02, "cert.key" 00, "def.key" 03; -1 for any other name.
int file_number(const char* name, uint64_t name_len) {
  if (name == nullptr) return -1;
  const size_t n = strnlen(name, name_len);
  static const struct {
    const char* name;
    int number;
  } kFiles[] = {{"header.key", 0x02}, {"cert.key", 0x00}, {"def.key", 0x03}};
  for (const auto& f : kFiles)
    if (strlen(f.name) == n && memcmp(f.name, name, n) == 0) return f.number;
  return -1;
}

// The size of a file from the answer's tag 80.
uint32_t size_of(const Answer& a, uint64_t& size) {
  const uint8_t* v = a.exact(0x80, 2);
  if (v == nullptr) return kBadAnswerRt;
  // High byte first: 01 2C is 300. The value 0xFFFF is refused instead of being taken as a length.
  size = static_cast<uint64_t>(v[0]) << 8 | v[1];
  return size == 0xFFFF ? kBadAnswer : kOk;
}

uint32_t select_file(TFKCHDImgContext& c, uint8_t number, Answer& a) {
  // Selecting a file also reports its size, so open_rutoken and length_rutoken share this command.
  // Its form depends on whether the user is logged in.
  return send(c, in_session(c), 0x26, user_session(c) ? 0x04 : 0x05, number, {}, a);
}

uint32_t open_rutoken(void* ctx, void* info) {
  auto* rec = static_cast<TReaderInfoOpen*>(info);
  if (ctx == nullptr || rec == nullptr || rec->size < 8 || rec->name == nullptr || rec->name_len == 0)
    return kBadParameter;
  TFKCHDImgContext& c = ctx_of(ctx);
  const int number = file_number(rec->name, rec->name_len);
  // Read-only means that the read flag is set and neither bit of 0x06 is. Only such an open
  // reports an empty file as missing; an open for writing needs to reach the empty file in order
  // to fill it.
  const bool read_only = (rec->flags & 0x06u) == 0 && (rec->flags & RDR_OPEN_READ) != 0;
  if (number < 0) {
    SUPPORT_TRACE(SUPPORT_TRACE_INFO, "rutoken: the token keeps no file %.*s", static_cast<int>(strnlen(rec->name, 64)),
                  rec->name);
    return kBadParameter;
  }
  Answer a;
  uint32_t st = select_file(c, static_cast<uint8_t>(number), a);
  // While passwords are still to be set there is nothing to read, so a reader is told the file is
  // absent; a writer is told which password to change.
  if (st == kChangeAll && read_only) return kNotFound;
  if (st != kOk) return change_rule(c, st);
  uint64_t size = 0;
  if ((st = size_of(a, size))) return st;
  if (size == 0 && read_only) return kNotFound;   // an emptied file is no file to read
  // The context is updated only after all checks, so a failed open leaves a previously opened file
  // as the current one. There is one slot, and a successful open replaces it.
  c.rt_file = static_cast<uint8_t>(number);
  c.rt_file_open = 1;
  c.file_size = size;
  return kOk;
}

uint32_t close_rutoken(void* ctx, void*) {
  if (ctx == nullptr) return kBadParameter;
  TFKCHDImgContext& c = ctx_of(ctx);
  // Closing is purely local and sends nothing to the token. A second close reports kNotFound.
  if (!c.rt_file_open) return kNotFound;
  c.rt_file_open = 0;
  c.rt_file = 0;
  return kOk;
}

uint32_t resize(TFKCHDImgContext& c, uint8_t number, uint64_t size) {
  // The size travels high byte first in two bytes, so 300 becomes 01 2C. The callers keep it at or
  // below 0x7FFF, where nothing is cut off.
  const Bytes d{static_cast<uint8_t>(size >> 8), static_cast<uint8_t>(size)};
  Answer a;
  return change_rule(c, send(c, in_session(c), 0x26, 0x03, number, d, a));
}

// Removing a file empties it: the token keeps its three files, and one of size 0 reads as absent.
uint32_t unlink_rutoken(void* ctx, void* info) {
  auto* rec = static_cast<TReaderInfoUnlink*>(info);
  if (ctx == nullptr || rec == nullptr) return kBadParameter;
  // A name_len of 0 means a terminated name, scanned for at most 256 bytes.
  const int number = file_number(rec->name, rec->name_len != 0 ? rec->name_len : 256);
  if (number < 0) return kBadParameter;
  const uint32_t st = resize(ctx_of(ctx), static_cast<uint8_t>(number), 0);
  // A file that is already absent is what the caller wanted, so kNotFound becomes success.
  return st == kNotFound ? kOk : st;
}

bool within(int64_t offset, uint64_t chunk) {
  // The end of the chunk is limited as well as its start: a 200-byte chunk may begin at 32567 at
  // the latest, since 32567 + 200 = 32767. The sign is tested before the cast, which would turn a
  // negative offset into a huge one.
  return offset >= 0 && offset <= kOffsetLimit && static_cast<uint64_t>(offset) + chunk <= kOffsetLimit;
}

Bytes offset_bytes(int64_t offset) { return {static_cast<uint8_t>(offset >> 8), static_cast<uint8_t>(offset)}; }

uint32_t read_rutoken(void* ctx, void* info) {
  auto* rec = static_cast<TReaderInfoRead*>(info);
  if (ctx == nullptr || rec == nullptr || rec->buf == nullptr || rec->length < 0) return kBadParameter;
  TFKCHDImgContext& c = ctx_of(ctx);
  if (rec->length == 0) return kOk;
  // One call moves at most one chunk and lowers rec->length by the bytes gained: a request for 500
  // bytes leaves 300, then 100, then 0 if the token fills each chunk. Neither buf nor offset is
  // advanced here, so the next call has to bring them already moved.
  const uint64_t chunk = rec->length < static_cast<int64_t>(kChunk) ? static_cast<uint64_t>(rec->length) : kChunk;
  if (!within(rec->offset, chunk)) return kBadParameter;
  if (!c.rt_file_open) return kNotFound;
  Answer a;
  if (uint32_t st = send(c, in_session(c), 0x26, user_session(c) ? 0x00 : 0x01, c.rt_file, offset_bytes(rec->offset),
                         a, chunk))
    return change_rule(c, st);
  // An empty answer would let a caller repeat the call without progress, and one longer than the
  // chunk could overrun the caller's buffer, so both are errors.
  if (a.n == 0 || a.n > chunk) return kBadAnswerRt;
  memcpy(rec->buf, a.b, a.n);
  rec->length -= static_cast<int64_t>(a.n);
  return rec->length == 0 ? kOk : kPartial;
}

uint32_t write_rutoken(void* ctx, void* info) {
  auto* rec = static_cast<TReaderInfoWrite*>(info);
  if (ctx == nullptr || rec == nullptr || rec->data == nullptr || rec->length < 0 || rec->offset < 0)
    return kBadParameter;
  TFKCHDImgContext& c = ctx_of(ctx);
  const uint64_t chunk = rec->length < static_cast<int64_t>(kChunk) ? static_cast<uint64_t>(rec->length) : kChunk;
  if (!within(rec->offset, chunk)) return kBadParameter;
  if (!c.rt_file_open) return kNotFound;
  // The two offset bytes lead the command data and the file bytes follow, at most 202 bytes
  // together.
  Bytes d = offset_bytes(rec->offset);
  const auto* p = static_cast<const uint8_t*>(rec->data);
  d.insert(d.end(), p, p + chunk);
  Answer a;
  if (uint32_t st = send(c, in_session(c), 0x26, 0x02, c.rt_file, d, a)) return change_rule(c, st);
  // Lowered only after the token has accepted the chunk, so a failed call can be repeated with the
  // same record. As with reading, data and offset are not advanced.
  rec->length -= static_cast<int64_t>(chunk);
  return rec->length == 0 ? kOk : kPartial;
}

uint32_t chsize_rutoken(void* ctx, void* info) {
  auto* rec = static_cast<TReaderInfoValue64*>(info);
  if (ctx == nullptr || rec == nullptr || rec->value > static_cast<uint64_t>(kOffsetLimit)) return kBadParameter;
  TFKCHDImgContext& c = ctx_of(ctx);
  if (!c.rt_file_open) return kNotFound;
  if (uint32_t st = resize(c, c.rt_file, rec->value)) return st;
  // Changed only once the token has resized the file, so the cached size doesn't run ahead of it.
  c.file_size = rec->value;
  return kOk;
}

uint32_t length_rutoken(void* ctx, void* info) {
  auto* rec = static_cast<TReaderInfoValue64*>(info);
  if (ctx == nullptr || rec == nullptr) return kBadParameter;
  TFKCHDImgContext& c = ctx_of(ctx);
  if (!c.rt_file_open) return kNotFound;
  Answer a;
  // Asks the token by selecting the open file again instead of trusting file_size, because writes
  // in between don't update the cached value.
  if (uint32_t st = select_file(c, c.rt_file, a)) return change_rule(c, st);
  uint64_t size = 0;
  if (uint32_t st = size_of(a, size)) return st;
  c.file_size = rec->value = size;
  return kOk;
}

// ---- keys ----

// Signatures and agreements go to the token only in a user session.
uint32_t outside_user_session(const TFKCHDImgContext& c) {
  // Bit 0x20 comes from the flags stored by param_password_flags. When it is set a user login is
  // the remedy to report; otherwise the call ends in kInternal.
  return (c.rt_password_flags & 0x20u) != 0 ? kLoginUser : kInternal;
}

// Works in two commands: the first generates the key from the curve, family and key kind, the
// second fetches the public point. The value field brings the key kind and may be replaced on
// return.
uint32_t new_key_rutoken(void* ctx, void* info) {
  auto* rec = static_cast<TReaderFkcKeyGen*>(info);
  if (ctx == nullptr || rec == nullptr || rec->pubkey == nullptr) return kBadParameter;
  TFKCHDImgContext& c = ctx_of(ctx);
  const uint8_t kk = static_cast<uint8_t>(rec->value);
  const uint8_t curve = static_cast<uint8_t>(rec->algid), one = 1, family = static_cast<uint8_t>(rec->v3);
  Bytes d;
  put_tlv(d, 0x53, &curve, 1);
  put_tlv(d, 0x52, &one, 1);
  put_tlv(d, 0x58, &family, 1);
  Answer a;
  uint32_t st = send(c, in_session(c), 0x23, 0x03, kk, d, a);
  if (st == kLoginUser || st == kLoginContainer) return outside_user_session(c);
  if (st != kOk) return change_rule(c, st);
  if ((st = send(c, in_session(c), 0x23, 0x04, kk, {}, a))) return change_rule(c, st);
  const size_t n = get_coord_length_by_algid(rec->algid);
  // The point is two coordinates of n bytes, where n follows from the curve; for 32-byte
  // coordinates at least 64 bytes are needed. They are stored in 64-byte slots, like the other
  // points.
  if (a.n < 2 * n) return kBadAnswerRt;
  memcpy_rev(rec->pubkey, a.b, n);
  memcpy_rev(rec->pubkey + 64, a.b + n, n);
  // A byte after the point, such as a.b[64] for 32-byte coordinates, replaces the key value in the
  // record. If the answer ends with the point, the value given by the caller stays.
  if (a.n > 2 * n) rec->value = a.b[2 * n];
  return kOk;
}

uint32_t signature_rutoken(void* ctx, void* info) {
  auto* rec = static_cast<TReaderFkcSignInfo*>(info);
  if (ctx == nullptr || rec == nullptr || rec->hash == nullptr || rec->sig1 == nullptr || rec->sig2 == nullptr ||
      rec->hash_len == 0 || rec->hash_len > 64)
    return kBadParameter;
  TFKCHDImgContext& c = ctx_of(ctx);
  if (!user_session(c)) return outside_user_session(c);
  const size_t n = rec->hash_len;
  Bytes d;
  put_reversed(d, rec->hash, n);
  Answer a;
  // Each signature half is as long as the digest, so a 32-byte hash asks for 64 bytes and any
  // other answer length is refused. The buffers behind sig1 and sig2 must each hold hash_len
  // bytes.
  if (uint32_t st = send(c, true, 0x25, 0x00, static_cast<uint8_t>(rec->key), d, a, 2 * n)) return change_rule(c, st);
  if (a.n != 2 * n) return kBadAnswerRt;
  memcpy_rev(rec->sig1, a.b, n);
  memcpy_rev(rec->sig2, a.b + n, n);
  rec->sig1_len = rec->sig2_len = n;
  return kOk;
}

uint32_t dh_2012_rutoken(void* ctx, void* info) {
  auto* rec = static_cast<TReaderAgreeInfo*>(info);
  if (ctx == nullptr || rec == nullptr || rec->peer == nullptr || rec->result == nullptr || rec->result_len == 0 ||
      rec->coord_len == 0 || rec->coord_len > 64 || rec->ukm_len > 64 ||
      (rec->ukm_len != 0 && rec->ukm == nullptr) || (rec->extra_len != 0 && rec->extra == nullptr) ||
      rec->extra_len > 256)
    return kBadParameter;
  TFKCHDImgContext& c = ctx_of(ctx);
  if (!user_session(c)) return outside_user_session(c);
  Bytes d;
  // The data is the peer's two coordinates, then the UKM, then the extra bytes, with no tags
  // between them. With 32-byte coordinates, an 8-byte UKM and no extra it is 72 bytes. The extra
  // bytes are passed in the order given, not reversed.
  put_reversed(d, rec->peer, rec->coord_len);
  put_reversed(d, rec->peer + 64, rec->coord_len);
  if (rec->ukm_len != 0) put_reversed(d, rec->ukm, rec->ukm_len);
  if (rec->extra_len != 0) d.insert(d.end(), rec->extra, rec->extra + rec->extra_len);
  const uint8_t header[4] = {0x80, 0x25, 0x05, static_cast<uint8_t>(rec->key)};
  uint64_t n = rec->result_len;
  // Calls fkc_send directly instead of send, so the answer lands in the caller's buffer without a
  // copy left in a local Answer. result_len gives the expected length and is replaced by the
  // received one only on success.
  const uint32_t st = fkc_send(c, true, get_rutoken_error, header, d.data(), d.size(), rec->result, &n);
  if (st != kOk) return change_rule(c, st);
  rec->result_len = n;
  return kOk;
}

// ---- names, registration and the tables ----

struct Variant {
  const char* nickname;
  const char* name;
  const char* unique_prefix;
};
constexpr Variant kReader{"rutokenfkc", "Rutoken FKC", "rutoken_fkc_"};
constexpr Variant kNfc{"rutokenfkc_nfc", "Rutoken FKC NFC", "rutoken_fkc_nfc_"};

uint32_t nickname(const Variant& v, void* info) {
  if (info == nullptr) return kBadParameter;
  // Copies the terminator too and gets no buffer size, so info must have room for the whole
  // nickname.
  memcpy(info, v.nickname, strlen(v.nickname) + 1);
  return kOk;
}

// The prefix and bytes 4 to 7 of the information answer's tag 4C in lower-case hexadecimal.
uint32_t unique(const Variant& v, void* ctx, void* info) {
  auto* rec = static_cast<TSupSysInfoText*>(info);
  if (ctx == nullptr || rec == nullptr) return kBadParameter;
  const TFKCHDImgContext& c = ctx_of(ctx);
  // The length is known before the token data is looked at: 12 + 8 = 20 for the reader variant and
  // 16 + 8 = 24 over NFC. The terminator is not counted.
  const size_t n = strlen(v.unique_prefix) + 8;
  if (uint32_t st = kOk; text_length_asked(*rec, n, false, st)) return st;
  size_t len = 0;
  // Read from the copy kept by select_applet_rutoken, without asking the token. Serial bytes 00 1A
  // 2B 3C give "rutoken_fkc_001a2b3c" on the reader variant.
  const uint8_t* serial = getTLV(0x4C, c.rt_card_info, c.rt_card_info_len, &len);
  if (serial == nullptr || len < 8) return kBadAnswerRt;
  snprintf(rec->text, n + 1, "%s%02x%02x%02x%02x", v.unique_prefix, serial[4], serial[5], serial[6], serial[7]);
  rec->length = n;
  return kOk;
}

uint32_t register_variant(const Variant& v, void* ctx, void* info) {
  // Has to come first, because the context used below is taken from the module_ctx field of the
  // same record after this call.
  if (uint32_t st = common_fkc_register(ctx, info)) return st;
  TFKCHDImgContext& c = *fkc_of(static_cast<TSupSysInfoRegister*>(info)->module_ctx);
  char path[128];
  snprintf(path, sizeof(path), "\\config\\KeyCarriers\\%s\\Default\\DefaultAdminPassword", v.nickname);
  // Each variant reads from a path with its own nickname, so the reader and NFC modules can be
  // configured apart. The constants are handed over as the fallback values, and
  // param_default_password later answers from the context.
  read_default_password(path, kFactoryAdmin, kDefaultDigits, c.defaults.admin);
  snprintf(path, sizeof(path), "\\config\\KeyCarriers\\%s\\Default\\DefaultUserPassword", v.nickname);
  read_default_password(path, kFactoryUser, kDefaultDigits, c.defaults.user);
  return kOk;
}

uint32_t rtfkc_info_nickname(void*, void* info) { return nickname(kReader, info); }
uint32_t rtfkc_nfc_info_nickname(void*, void* info) { return nickname(kNfc, info); }
uint32_t rtfkc_info_name(void*, void* info) { return common_info_name(kReader.name, info); }
uint32_t rtfkc_nfc_info_name(void*, void* info) { return common_info_name(kNfc.name, info); }
uint32_t rtfkc_get_unique(void* ctx, void* info) { return unique(kReader, ctx, info); }
uint32_t rtfkc_nfc_get_unique(void* ctx, void* info) { return unique(kNfc, ctx, info); }
uint32_t rtfkc_register(void* ctx, void* info) { return register_variant(kReader, ctx, info); }
uint32_t rtfkc_nfc_register(void* ctx, void* info) { return register_variant(kNfc, ctx, info); }

uint32_t connect_carrier_rutoken(void* ctx, void* info) { return common_fkc_connect_carrier(fkc_of(ctx), info, 1); }

struct Table {
  // The size has to agree with the entries in table_of and with the counts given in the two
  // exported tables; missing entries would be filled with zeros without a compile error.
  TSupSysFunction_ e[36];
};

// The table of one variant: its names, unique name and registration; every other handler shared.
constexpr Table table_of(TSupSysHandler nick, TSupSysHandler title, TSupSysHandler unique_name, TSupSysHandler reg) {
  // The entries must stay in ascending order of function code, so a new handler goes at the place
  // its code demands, not at the end.
  return Table{{
      {SUPSYS_FUN_NICKNAME, nick},
      {SUPSYS_FUN_NAME, title},
      {SUPSYS_FUN_CONTEXT_DUP, common_fkc_context_dup},
      {SUPSYS_FUN_CONTEXT_FREE, common_fkc_context_free},
      {SUPSYS_FUN_FLAGS, common_fkc_info_flags},
      {SUPSYS_FUN_CALL, common_fkc_call},
      {SUPSYS_FUN_VERSIONSUPPORT, supsys_info_versionsupport},
      {SUPSYS_FUN_REGISTER, reg},
      {SUPSYS_FUN_UNREGISTER, common_fkc_unregister},
      {READER_FUN_GET_PARAM, get_param_rutoken},
      {READER_FUN_GET_AUTH_INFO, get_auth_info_rutoken},
      {READER_FUN_SELECT_APPLET, select_applet_rutoken},
      {READER_FUN_PASSWORD_TYPE, get_password_type_rutoken},
      {READER_FUN_ALGID_INFO, get_algid_info_rutoken},
      {READER_FUN_SET_AUTH_INFO, set_auth_info_rutoken},
      {READER_FUN_SET_SM_STATE, common_fkc_set_sm_state},
      {READER_FUN_MEDIA_CONNECT, connect_carrier_rutoken},
      {READER_FUN_UNIQUE, unique_name},
      {READER_FUN_FOLDER_ENUM_OPEN, info_folder_enum_open_rutoken},
      {READER_FUN_FOLDER_ENUM_NEXT, common_fkc_info_folder_enum_next},
      {READER_FUN_FOLDER_ENUM_CLOSE, common_fkc_info_folder_enum_close},
      {READER_FUN_FOLDER_OPEN, folder_open_rutoken},
      {READER_FUN_FOLDER_CLOSE, common_fkc_folder_close},
      {READER_FUN_LOGOUT, logout_rutoken},
      {READER_FUN_AUTH_CHALLENGE, sespake_auth_challenge_rutoken},
      {READER_FUN_FOLDER_CLEAR, folder_clear_rutoken},
      {READER_FUN_FILE_OPEN, open_rutoken},
      {READER_FUN_FILE_CLOSE, close_rutoken},
      {READER_FUN_FILE_UNLINK, unlink_rutoken},
      {READER_FUN_FILE_READ, read_rutoken},
      {READER_FUN_FILE_WRITE, write_rutoken},
      {READER_FUN_FILE_CHSIZE, chsize_rutoken},
      {READER_FUN_FILE_LENGTH, length_rutoken},
      {READER_FUN_NEW_KEY, new_key_rutoken},
      {READER_FUN_SIGNATURE, signature_rutoken},
      {READER_FUN_AGREEMENT, dh_2012_rutoken},
  }};
}

constexpr Table kRtfkc = table_of(rtfkc_info_nickname, rtfkc_info_name, rtfkc_get_unique, rtfkc_register);
constexpr Table kRtfkcNfc =
    table_of(rtfkc_nfc_info_nickname, rtfkc_nfc_info_name, rtfkc_nfc_get_unique, rtfkc_nfc_register);
// One check covers both tables, because table_of gives them the same codes in the same order and
// only four handlers vary.
static_assert(sorted(kRtfkc.e), "the table is sorted by code");

// These hold pointers into the constexpr tables above, which have static storage, so the addresses
// remain valid after the getters return.
const TSupSysFunctionTable_ rtfkc_table{36, kRtfkc.e};
const TSupSysFunctionTable_ rtfkc_nfc_table{36, kRtfkcNfc.e};

}  // namespace

}  // namespace carriers::fkc::rutoken

extern "C" {
// The entry points have C linkage, so their names are not mangled and can be found by plain name.
// The returned table is shared and constant, and the caller must not free it.
const TSupSysFunctionTable_* rutokenfkc_media_get_table(void) { return &carriers::fkc::rutoken::rtfkc_table; }
const TSupSysFunctionTable_* rutokenfkc_nfc_media_get_table(void) { return &carriers::fkc::rutoken::rtfkc_nfc_table; }
AZU_EXPORT_SYMBOL(rutokenfkc_media_get_table, rutokenfkc_media_get_table)
AZU_EXPORT_SYMBOL(rutokenfkc_nfc_media_get_table, rutokenfkc_nfc_media_get_table)
}
