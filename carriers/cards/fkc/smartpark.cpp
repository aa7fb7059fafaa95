// The SmartPark module "smartparkfkc": the applet "SMARTPARK_FKC" with its container folders in
// the slot files F300 to F3FE, the files "header.key" and "def.key" behind a 2-byte length prefix,
// on-card keys and SESPAKE logins whose data the card keeps in two records. The card takes
// digests, UKM, key values and signature halves least significant byte first and points as they
// are; the module turns them at this boundary and nowhere else.
#include <cstdio>
#include <cstring>
#include <mutex>

#include "azu/support/loader.h"
#include "azu/support/trace.h"
#include "carriers/cards/fkc/common.h"
#include "carriers/supsys.h"

namespace carriers::fkc::sp {

namespace {

constexpr char kAppletName[] = "SMARTPARK_FKC";
constexpr uint16_t kFirstSlot = 0xF300, kLastSlot = 0xF3FE;
constexpr uint16_t kHeaderFile = 0xF20B, kDefaultFolderFile = 0xF103, kImportFile = 0xF203;
constexpr size_t kChunk = 200;
constexpr int64_t kPrefix = 2;
constexpr int64_t kOffsetLimit = 0x7FFF;
constexpr size_t kNameMax = 97;
constexpr size_t kUniqueLen = 30;
constexpr size_t kPasswordDigits = 6;
constexpr char kFactoryPassword[] = "123456";
constexpr char kPasswordSetting[] = "\\config\\KeyCarriers\\smartparkfkc\\Default\\DefaultPassword";
constexpr uint32_t kSelectAgain = 0x252D1302u, kOpenFolderAgain = 0x252D1303u;

// The default password, read when the module registers.
std::mutex g_password_lock;
char g_password[kPasswordDigits + 1] = "123456";

uint32_t get_sp_error(uint16_t sw, void*) {
  switch (sw) {
    case 0x6301: return 0xA52D0001u;
    case 0x6302: case 0x6303: case 0x6304: case 0x6305: return 0xA52D0002u;
    case 0x6700: return kBadParameter;
    case 0x6703: return 0x252D1230u;
    case 0x670A: return kChangeUser;
    case 0x670B: return kChangeAdmin;
    case 0x670C: return kChangeAll;
    case 0x6982: return kLoginUser;
    case 0x6983: return kPinBlocked;
    case 0x6986: case 0x6A82: return kOpenFolderAgain;
    case 0x6987: case 0x6988: case 0x6990: return RDR_STATUS_SM_LOST;
    default: return get_fkc_error(sw, nullptr);
  }
}

// One command; *resp_len is the expected length (0 or 256: any), null resp sends no Le. A secure
// command is not sent while no session is on: the answer then comes from the password state.
uint32_t send(TFKCHDImgContext& c, bool secure, uint8_t cla, uint8_t ins, uint8_t p1, uint8_t p2, const uint8_t* data,
              size_t data_len, uint8_t* resp, uint64_t* resp_len) {
  if (secure && c.sm_state == 0) return no_session_answer(c);
  const uint8_t header[4] = {cla, ins, p1, p2};
  return fkc_send(c, secure, get_sp_error, header, data, data_len, resp, resp_len);
}

struct Answer {
  uint8_t b[256];
  uint64_t n = 256;
};
// An answer that carries key bytes: wiped on every path out.
struct SecretAnswer : Answer {
  ~SecretAnswer() { wipe(b, sizeof(b)); }
};

uint32_t plain(TFKCHDImgContext& c, uint8_t cla, uint8_t ins, uint8_t p1, uint8_t p2, Answer& a,
               const uint8_t* data = nullptr, size_t data_len = 0) {
  return send(c, false, cla, ins, p1, p2, data, data_len, a.b, &a.n);
}
uint32_t secure(TFKCHDImgContext& c, uint8_t cla, uint8_t ins, uint8_t p1, uint8_t p2, Answer& a,
                const uint8_t* data = nullptr, size_t data_len = 0) {
  return send(c, true, cla, ins, p1, p2, data, data_len, a.b, &a.n);
}

uint8_t hi(uint32_t v) { return static_cast<uint8_t>(v >> 8); }
uint8_t lo(uint32_t v) { return static_cast<uint8_t>(v); }

// The record number, and the P2 of the role's commands: 1 the user, 2 the administrator, 0 others.
uint8_t role_number(uint32_t role) {
  switch (role & 0xF0u) {
    case kRoleUser: return 1;
    case kRoleAdmin: return 2;
    default: return 0;
  }
}

uint32_t& role_paramset(TFKCHDImgContext& c, uint32_t role) {
  return (role & 0xF0u) == kRoleUser ? c.sp_user_paramset : c.sp_admin_paramset;
}

uint32_t select_by_name(TFKCHDImgContext& c) {
  const uint8_t header[4] = {0x00, 0xA4, 0x04, 0x0C};
  const uint32_t st = fkc_send(c, false, get_sp_error, header, reinterpret_cast<const uint8_t*>(kAppletName),
                               sizeof(kAppletName) - 1, nullptr, nullptr);
  Answer ignored;
  plain(c, 0x80, 0x18, 0xF0, 0x00, ignored);
  return st;
}

uint32_t select_slot(TFKCHDImgContext& c, uint16_t id, Answer& a) {
  const uint8_t fid[2] = {hi(id), lo(id)};
  return plain(c, 0x80, 0xA4, 0x00, 0x0C, a, fid, 2);
}

// ---- registration and plain codes ----

uint32_t spfkc_info_nickname(void*, void* info) {
  if (info == nullptr) return kBadParameter;
  memcpy(info, "smartparkfkc", 13);
  return kOk;
}
uint32_t spfkc_info_name(void*, void* info) { return common_info_name("SmartPark FKC", info); }

uint32_t register_sp(void* ctx, void* info) {
  const uint32_t st = common_fkc_register(ctx, info);
  if (st != kOk) return st;
  char value[kPasswordDigits + 1];
  read_default_password(kPasswordSetting, kFactoryPassword, kPasswordDigits, value);
  std::lock_guard<std::mutex> hold(g_password_lock);
  memcpy(g_password, value, sizeof(value));
  wipe(value, sizeof(value));
  return kOk;
}

uint32_t connect_carrier_sp(void* ctx, void* info) { return common_fkc_connect_carrier(fkc_of(ctx), info, 1); }

uint32_t select_applet_sp(void* ctx, void* info) {
  if (ctx == nullptr || info == nullptr) return kBadParameter;
  return select_by_name(*fkc_of(ctx));
}

// ---- parameters ----

// The counters travel in the card's order (most significant byte first) and the reader layer turns
// them; counter 3 is one byte.
uint32_t param_counters(TFKCHDImgContext& c, TReaderParamCounters& r) {
  const uint8_t p2 = role_number(r.role);
  if (p2 == 0) return kNotSupported;
  Answer a;
  if (uint32_t st = plain(c, 0x80, 0x80, 0x02, p2, a)) return st;
  if (a.n < 9) return kBadAnswer;
  memcpy(&r.counters[0], a.b + 5, 4);
  memcpy(&r.counters[1], a.b + 1, 4);
  const uint8_t third[4] = {0, 0, 0, a.b[0]};
  memcpy(&r.counters[2], third, 4);
  r.present = 1;
  return kOk;
}

uint32_t param_default_password(TReaderParamPassword& r) {
  if (r.buf == nullptr) return kBadParameter;
  if (r.capacity + 1 < kPasswordDigits + 1) return kMoreData;  // the buffer holds capacity + 1 bytes
  std::lock_guard<std::mutex> hold(g_password_lock);
  memcpy(r.buf, g_password, kPasswordDigits + 1);
  return kOk;
}

// A fixed-length answer of a plain 80 B0 00 P2 query.
uint32_t query(TFKCHDImgContext& c, uint8_t p2, uint64_t want, Answer& a) {
  a.n = want;
  if (uint32_t st = plain(c, 0x80, 0xB0, 0x00, p2, a)) return st;
  return a.n == want ? kOk : kBadAnswer;
}

// Whether a role's record says its password is set (byte 18 non-zero).
uint32_t record_set(TFKCHDImgContext& c, uint8_t number, bool& set) {
  Answer a;
  if (uint32_t st = plain(c, 0x80, 0xB2, 0x00, number, a)) return st;
  if (a.n < 19) return kBadAnswer;
  set = a.b[18] != 0;
  return kOk;
}

uint32_t param_password_flags(TFKCHDImgContext& c, uint32_t& value) {
  Answer a;
  if (uint32_t st = query(c, 0x15, 13, a)) return st;
  uint32_t flags = (a.b[0] & 0x01u) ? 0x323u : 0x307u;
  if (a.b[0] & 0x02u) flags |= 0x40u;
  bool user = false, admin = false;
  if (uint32_t st = record_set(c, 1, user)) return st;
  if (uint32_t st = record_set(c, 2, admin)) return st;
  c.password_state = static_cast<uint8_t>((c.password_state & ~0x03u) | (admin ? 0x01u : 0) | (user ? 0x02u : 0));
  if (!user) flags |= 0x400u;
  if (!admin) flags |= 0x20000u;
  value = flags;
  return kOk;
}

uint32_t param_sm(TFKCHDImgContext& c, TReaderParamSm& r) {
  r.fifth = 0;
  Answer a;
  if (uint32_t st = query(c, 0x16, 13, a)) return st;
  r.mode = (a.b[0] & 0x01u) ? 2 : 0;
  return kOk;
}

uint32_t get_param_sp(void* ctx, void* info) {
  auto* rec = static_cast<TReaderInfoGetParam*>(info);
  if (ctx == nullptr || rec == nullptr) return kBadParameter;
  TFKCHDImgContext& c = *fkc_of(ctx);
  switch (rec->type) {
    case RDR_PARAM_SESPAKE_COUNTERS: return param_counters(c, rec->u.counters);
    case RDR_PARAM_DEFAULT_PASSWORD_OLD:
    case RDR_PARAM_DEFAULT_PASSWORD: return param_default_password(rec->u.password);
    case RDR_PARAM_FKC_FLAGS:
      rec->u.value = (rec->u.value & 0xF188u) | 0x447u;
      return kOk;
    case RDR_PARAM_PASSWORD_FLAGS: return param_password_flags(c, rec->u.value);
    case RDR_PARAM_UNIVERSAL_FLAGS:
      rec->u.value = (rec->u.value & 0xE0u) | 0x0Fu;
      return kOk;
    case RDR_PARAM_SM: return param_sm(c, rec->u.sm);
    default: return kBadParamType;
  }
}

// ---- authentication data ----

// The parameter-set number a record names: kinds 21 and 31 carry codes 1 to 5 (4 and 5 mean 4),
// kind 32 codes 9 and 10; 0 for none.
uint32_t paramset_of_record(uint8_t code, uint8_t kind) {
  if (kind == 21 || kind == 31) {
    if (code >= 1 && code <= 3) return code;
    if (code == 4 || code == 5) return 4;
  }
  if (kind == 32 && (code == 9 || code == 10)) return code;
  return 0;
}

uint32_t get_auth_info_sp(void* ctx, void* info) {
  auto* rec = static_cast<TReaderInfoAuthInfo*>(info);
  if (ctx == nullptr || rec == nullptr) return kBadParameter;
  TFKCHDImgContext& c = *fkc_of(ctx);
  const uint8_t number = role_number(rec->role);
  if (number == 0) return kBadParamType;
  if (uint32_t st = select_by_name(c)) return st;
  Answer a;
  if (uint32_t st = plain(c, 0x80, 0xB2, 0x00, number, a)) return st == kNotFound ? kOpenFolderAgain : st;
  if (a.n < 20) return kBadAnswer;
  rec->b.byte = a.b[1];
  if (rec->a.buf16 != nullptr) memcpy(rec->a.buf16, a.b + 2, 16);
  const uint32_t set = paramset_of_record(a.b[0], a.b[19]);
  if (set != 0) {
    rec->paramset = set;
    role_paramset(c, rec->role) = set;
  } else if (rec->request & 0x01u) {
    return kNoPassword;  // a record without a usable parameter set: the role has no password
  }
  return kOk;
}

uint32_t get_password_type_sp(void* ctx, void* info) {
  auto* rec = static_cast<TReaderInfoValue32*>(info);
  if (ctx == nullptr || rec == nullptr) return kBadParameter;
  switch (rec->value & 0xF0u) {
    case kRoleUser: rec->value = 35; return kOk;
    case kRoleAdmin: rec->value = 19; return kOk;
    default: return kBadParameter;
  }
}

uint32_t get_algid_info_sp(void* ctx, void* info) {
  auto* rec = static_cast<TReaderInfoAlgids*>(info);
  if (ctx == nullptr || rec == nullptr) return kBadParameter;
  Answer a;
  if (uint32_t st = query(*fkc_of(ctx), 0x14, 1, a)) return st;
  const bool wide = ((a.b[0] & 0x80u) && rec->kind == 1) || (rec->kind == 0 && (a.b[0] & 0x40u));
  static constexpr uint32_t kIds[] = {2, 1, 3, 4, 9, 10};
  return answer_algids(*rec, kIds, wide ? 6 : 4);
}

uint32_t set_auth_info_sp(void* ctx, void* info) {
  auto* rec = static_cast<TReaderInfoAuthInfo*>(info);
  if (ctx == nullptr || rec == nullptr) return kBadParameter;
  TFKCHDImgContext& c = *fkc_of(ctx);
  const uint8_t p2 = role_number(rec->role);
  if (p2 == 0) return kBadParameter;
  const bool admin = p2 == 2;
  if (c.sm_state == 0) {
    const uint32_t st = no_session_answer(c);
    return admin && st == kLoginUser ? kLoginAdmin : st;
  }
  Secret data(kVerifierMax);
  const size_t len = verifier_body(*rec, data);
  if (len == 0) return kBadParameter;
  Answer a;
  uint32_t st = secure(c, 0x80, 0x86, 0x00, p2, a, data.data(), len);
  if (admin && st == kLoginUser) st = kLoginAdmin;
  if (st != kOk) return st;
  c.password_state |= admin ? 0x01u : 0x02u;
  role_paramset(c, rec->role) = rec->paramset;
  return kOk;
}

uint32_t get_unique_sp(void* ctx, void* info) {
  auto* rec = static_cast<TSupSysInfoText*>(info);
  if (ctx == nullptr || rec == nullptr) return kBadParameter;
  if (uint32_t st = kOk; text_length_asked(*rec, kUniqueLen, false, st)) return st;
  rec->length = kUniqueLen;
  Answer a;
  if (uint32_t st = plain(*fkc_of(ctx), 0x80, 0xFE, 0x06, 0x00, a)) return st;
  if (a.n < 8) return kBadAnswer;
  snprintf(rec->text, kUniqueLen + 1, "smartpark_fkc_%02X%02X%02X%02X%02X%02X%02X%02X", a.b[0], a.b[1], a.b[2], a.b[3],
           a.b[4], a.b[5], a.b[6], a.b[7]);
  return kOk;
}

// ---- folders ----

uint32_t info_folder_enum_open_smartpark(void* ctx, void* info) {
  auto* rec = static_cast<TReaderInfoFolderEnum*>(info);
  if (ctx == nullptr || rec == nullptr) return kBadParameter;
  TFKCHDImgContext& c = *fkc_of(ctx);
  if (uint32_t st = new_folder_list(c)) return st;
  if (select_by_name(c) == kOk) {
    for (uint32_t id = kFirstSlot; id <= kLastSlot; ++id) {
      Answer a;
      const uint32_t st = select_slot(c, static_cast<uint16_t>(id), a);
      if (st == kSelectAgain) continue;
      if (st != kOk) break;
      if (a.n < 256) c.folders->emplace_back(reinterpret_cast<const char*>(a.b), strnlen(reinterpret_cast<const char*>(a.b), a.n));
    }
  }
  c.folder_pos = 0;
  rec->length = 256;
  return kOk;
}

uint32_t create_folder(TFKCHDImgContext& c, const char* name, size_t n) {
  if (c.sm_state == 0) return no_session_answer(c);
  uint32_t id = kFirstSlot;
  for (; id <= kLastSlot; ++id) {
    Answer a;
    const uint32_t st = select_slot(c, static_cast<uint16_t>(id), a);
    if (st == kOk) continue;
    if (st == kSelectAgain) break;
    return st == kOpenFolderAgain ? kNoRoom : st;
  }
  if (id > kLastSlot) return kNoRoom;
  Answer a;
  const uint32_t st = secure(c, 0x80, 0xDA, 0x00, 0x86, a, reinterpret_cast<const uint8_t*>(name), n);
  return st == 0x80090005u ? kTooLong : st;
}

uint32_t open_folder(TFKCHDImgContext& c, const char* name, size_t n) {
  for (uint32_t id = kFirstSlot; id <= kLastSlot; ++id) {
    Answer a;
    const uint32_t st = select_slot(c, static_cast<uint16_t>(id), a);
    if (st == kOk) {
      if (a.n == n && memcmp(a.b, name, n) == 0) return kOk;
      continue;
    }
    if (st == kSelectAgain) continue;
    if (st == kOpenFolderAgain) return id == kFirstSlot ? kSelectAgain : kNotFound;
    return st;
  }
  return kNotFound;
}

uint32_t folder_open_sp(void* ctx, void* info) {
  auto* rec = static_cast<TReaderInfoFolderOpen*>(info);
  if (ctx == nullptr || rec == nullptr) return kBadParameter;
  TFKCHDImgContext& c = *fkc_of(ctx);
  const size_t n = rec->name != nullptr ? strnlen(rec->name, rec->name_len) : 0;
  if (n > kNameMax) return kTooLong;
  if (n == 0) return select_by_name(c);
  if (rec->flags & RDR_OPEN_CREATE) return create_folder(c, rec->name, n);
  return open_folder(c, rec->name, n);
}

uint32_t folder_clear_sp(void* ctx, void*) {
  if (ctx == nullptr) return kBadParameter;
  Answer a;
  return secure(*fkc_of(ctx), 0x80, 0x8A, 0x00, 0x00, a);
}

// ---- logins ----

uint32_t sp_logout(void* ctx, void*) {
  if (ctx == nullptr) return kBadParameter;
  Answer a;
  return plain(*fkc_of(ctx), 0x80, 0x88, 0x00, 0x00, a);
}

uint32_t sespake_auth_challenge_sp(void* ctx, void* info) {
  auto* rec = static_cast<TReaderInfoAuthChallenge*>(info);
  if (ctx == nullptr || rec == nullptr) return kBadParameter;
  TFKCHDImgContext& c = *fkc_of(ctx);
  if (rec->step != 1 && rec->step != 2) return kBadStep;
  const uint8_t p2 = role_number(rec->role);
  if (p2 == 0 || rec->data1 == nullptr || rec->data2 == nullptr) return kBadParameter;
  uint8_t id[4];
  memcpy(id, &rec->value, 4);
  const auto* in = static_cast<const uint8_t*>(rec->data1);
  auto* out = static_cast<uint8_t*>(rec->data2);
  Answer a;
  if (rec->step == 1) {
    // Until the role's data was read the point length is unknown: nothing is sent that could cost a try.
    const uint64_t n = coord_length_of_paramset(role_paramset(c, rec->role));
    if (n == 0) return kBadParameter;
    std::vector<uint8_t> data(id, id + 4);
    data.insert(data.end(), in, in + n);
    data.insert(data.end(), in + 64, in + 64 + n);
    if (uint32_t st = plain(c, 0x80, 0x84, 0x01, p2, a, data.data(), data.size())) return st;
    if (a.n < 2 * n) return kBadAnswer;
    memcpy(out, a.b, n);
    memcpy(out + 64, a.b + n, n);
    return kOk;
  }
  std::vector<uint8_t> data(id, id + 4);
  data.insert(data.end(), in, in + 32);
  const uint32_t st = plain(c, 0x80, 0x84, 0x02, p2, a, data.data(), data.size());
  if (st != kOk) return st;
  if (a.n < 32) return kBadAnswer;
  memcpy(out, a.b, 32);
  return kOk;
}

uint32_t clear_tries_sp(void* ctx, void* info) {
  auto* rec = static_cast<TReaderInfoValue32*>(info);
  if (ctx == nullptr || rec == nullptr || (rec->value & 0xF0u) != kRoleUser) return kBadParameter;
  const uint8_t role = 0x30;
  Answer a;
  return secure(*fkc_of(ctx), 0x80, 0x2C, 0x00, 0x00, a, &role, 1);
}

// ---- files ----

uint16_t file_of(const char* name, uint64_t name_len) {
  if (name == nullptr) return 0;
  const size_t n = strnlen(name, name_len);
  if (n == 10 && memcmp(name, "header.key", 10) == 0) return kHeaderFile;
  if (n == 7 && memcmp(name, "def.key", 7) == 0) return kDefaultFolderFile;
  return 0;
}

// Selects a file and keeps its allocation from the answer's tags 82 (value 11: 32 bytes) or 80.
uint32_t sp_open_file(TFKCHDImgContext& c, uint16_t id, uint64_t& allocation) {
  const uint8_t fid[2] = {hi(id), lo(id)};
  Answer a;
  if (uint32_t st = plain(c, 0x00, 0xA4, 0x00, 0x00, a, fid, 2)) return st;
  if (a.n <= 2) return kInternal;
  size_t len = 0;
  const uint8_t* v = getTLV(0x82, a.b + 2, a.n - 2, &len);
  if (v != nullptr && len != 0 && v[0] == 0x11) {
    allocation = 32;
  } else if ((v = getTLV(0x80, a.b + 2, a.n - 2, &len)) != nullptr && len != 0 && len <= 4) {
    allocation = 0;
    for (size_t i = 0; i < len; ++i) allocation = allocation << 8 | v[i];
  } else {
    return kInternal;
  }
  c.file_size = allocation;
  return kOk;
}

// The content length from the file's 2-byte prefix; it must fit the allocation.
uint32_t read_prefix(TFKCHDImgContext& c, uint64_t allocation) {
  Answer a;
  a.n = 2;
  if (uint32_t st = plain(c, 0x00, 0xB0, 0x00, 0x00, a)) return st;
  if (a.n != 2) return kInternal;
  const uint64_t size = static_cast<uint64_t>(a.b[0]) << 8 | a.b[1];
  if (allocation < kPrefix || size > allocation - kPrefix) return kInternal;
  c.file_size = size;
  return kOk;
}

uint32_t open_sp(void* ctx, void* info) {
  auto* rec = static_cast<TReaderInfoOpen*>(info);
  if (ctx == nullptr || rec == nullptr || rec->size < 8 || rec->name == nullptr || rec->name_len == 0) return kBadParameter;
  const uint16_t id = file_of(rec->name, rec->name_len);
  if (id == 0) return kBadParameter;
  TFKCHDImgContext& c = *fkc_of(ctx);
  uint64_t allocation = 0;
  if (uint32_t st = sp_open_file(c, id, allocation)) return st;
  if (uint32_t st = read_prefix(c, allocation)) return st;
  // An emptied file is no file to a reader.
  if (c.file_size == 0 && !(rec->flags & RDR_OPEN_WRITE)) return kNotFound;
  return kOk;
}

uint32_t close_sp(void*, void*) { return kOk; }

uint32_t write_prefix(TFKCHDImgContext& c, uint64_t size) {
  const uint8_t prefix[2] = {hi(static_cast<uint32_t>(size)), lo(static_cast<uint32_t>(size))};
  Answer a;
  if (uint32_t st = secure(c, 0x00, 0xD6, 0x00, 0x00, a, prefix, 2)) return st;
  c.file_size = size;
  return kOk;
}

// The files are fixed; removing one empties it.
uint32_t unlink_sp(void* ctx, void* info) {
  auto* rec = static_cast<TReaderInfoUnlink*>(info);
  if (ctx == nullptr || rec == nullptr) return kBadParameter;
  const uint16_t id = file_of(rec->name, rec->name_len != 0 ? rec->name_len : 16);
  if (id == 0) return kBadParameter;
  TFKCHDImgContext& c = *fkc_of(ctx);
  if (c.sm_state == 0) return no_session_answer(c);
  uint64_t allocation = 0;
  if (uint32_t st = sp_open_file(c, id, allocation)) return st;
  return write_prefix(c, 0);
}

// Content offsets after the prefix stay below the short-file-identifier bit of P1.
bool within(int64_t offset, uint64_t chunk) {
  return offset >= 0 && offset <= kOffsetLimit && static_cast<uint64_t>(offset + kPrefix) + chunk <= kOffsetLimit;
}

uint64_t chunk_of(int64_t length) { return length < static_cast<int64_t>(kChunk) ? static_cast<uint64_t>(length) : kChunk; }

uint32_t read_sp(void* ctx, void* info) {
  auto* rec = static_cast<TReaderInfoRead*>(info);
  if (ctx == nullptr || rec == nullptr || rec->buf == nullptr || rec->length < 0) return kBadParameter;
  if (rec->length == 0) return kOk;
  const uint64_t chunk = chunk_of(rec->length);
  if (!within(rec->offset, chunk)) return kBadParameter;
  const uint32_t at = static_cast<uint32_t>(rec->offset + kPrefix);
  Answer a;
  a.n = chunk;
  if (uint32_t st = plain(*fkc_of(ctx), 0x00, 0xB0, hi(at), lo(at), a)) return st;
  if (a.n == 0 || a.n > chunk) return kBadAnswer;
  memcpy(rec->buf, a.b, a.n);
  rec->length -= static_cast<int64_t>(a.n);
  return rec->length == 0 ? kOk : kPartial;
}

uint32_t write_sp(void* ctx, void* info) {
  auto* rec = static_cast<TReaderInfoWrite*>(info);
  if (ctx == nullptr || rec == nullptr || rec->data == nullptr || rec->length < 0 || rec->offset < 0) return kBadParameter;
  if (rec->length == 0) return kOk;
  const uint64_t chunk = chunk_of(rec->length);
  if (!within(rec->offset, chunk)) return kBadParameter;
  const uint32_t at = static_cast<uint32_t>(rec->offset + kPrefix);
  Answer a;
  if (uint32_t st = secure(*fkc_of(ctx), 0x00, 0xD6, hi(at), lo(at), a, static_cast<const uint8_t*>(rec->data), chunk))
    return st;
  rec->length -= static_cast<int64_t>(chunk);
  return rec->length == 0 ? kOk : kPartial;
}

uint32_t chsize_sp(void* ctx, void* info) {
  auto* rec = static_cast<TReaderInfoValue64*>(info);
  if (ctx == nullptr || rec == nullptr || rec->value > static_cast<uint64_t>(kOffsetLimit - kPrefix)) return kBadParameter;
  return write_prefix(*fkc_of(ctx), rec->value);
}

// ---- keys ----

uint32_t new_key_sp(void* ctx, void* info) {
  auto* rec = static_cast<TReaderFkcKeyGen*>(info);
  if (ctx == nullptr || rec == nullptr || rec->pubkey == nullptr) return kBadParameter;
  const uint64_t n = get_coord_length_by_algid(rec->algid);
  Answer a;
  if (uint32_t st = secure(*fkc_of(ctx), 0x80, 0x46, 0x00, static_cast<uint8_t>(rec->algid), a)) return st;
  if (a.n != 2 * n + 1) return kInternal;
  memcpy(rec->pubkey, a.b, n);
  memcpy(rec->pubkey + 64, a.b + n, n);
  rec->value = a.b[2 * n];
  return kOk;
}

// The resulting public key of an import: in the step-2 answer, or asked for when the card gave
// only its key number.
uint32_t imported_point(TFKCHDImgContext& c, const Answer& a, uint64_t n, const uint8_t*& x, Answer& asked) {
  if (a.n >= 2) {
    if (a.n != 2 * n + 1) return kInternal;
    x = a.b;
    return kOk;
  }
  if (uint32_t st = secure(c, 0x80, 0x46, 0x01, 0x00, asked)) return st;
  if (asked.n != 2 * n) return kInternal;
  x = asked.b;
  return kOk;
}

uint32_t key_set_sp(void* ctx, void* info) {
  auto* rec = static_cast<TReaderInfoKeySet*>(info);
  if (ctx == nullptr || rec == nullptr || rec->p1 == nullptr || rec->v2 == 0 || rec->v2 > 64) return kBadParameter;
  if (rec->step != 1 && rec->step != 2) return kBadParameter;
  TFKCHDImgContext& c = *fkc_of(ctx);
  const uint8_t curve = static_cast<uint8_t>(rec->v4);
  const uint64_t n = get_coord_length_by_algid(rec->v4);
  if (rec->step == 2 && rec->p3 == nullptr) return kBadParameter;
  if (c.sm_state == 0) return no_session_answer(c);
  if (rec->step == 1) {
    uint64_t allocation = 0;
    if (uint32_t st = sp_open_file(c, kImportFile, allocation)) return st;
  }
  Secret part(rec->v2);
  memcpy_rev(part.data(), static_cast<const uint8_t*>(rec->p1), rec->v2);
  Answer a;
  const uint32_t st = secure(c, 0x80, 0x8E, static_cast<uint8_t>(rec->step), curve, a, part.data(), part.size());
  if (st != kOk || rec->step == 1) return st;
  if (a.n == 0) return kInternal;
  const uint8_t number = a.b[a.n - 1];
  Answer asked;
  const uint8_t* x = nullptr;
  if (uint32_t s = imported_point(c, a, n, x, asked)) return s;
  const auto* want = static_cast<const uint8_t*>(rec->p3);
  if (memcmp(x, want, n) != 0 || memcmp(x + n, want + 64, n) != 0) return kBadParameter;
  rec->v11 = number;
  return kOk;
}

uint32_t signature_sp(void* ctx, void* info) {
  auto* rec = static_cast<TReaderFkcSignInfo*>(info);
  if (ctx == nullptr || rec == nullptr || rec->hash == nullptr || rec->sig1 == nullptr || rec->sig2 == nullptr ||
      rec->hash_len == 0 || rec->hash_len > 64)
    return kBadParameter;
  const uint64_t n = rec->hash_len;
  uint8_t digest[64];
  memcpy_rev(digest, rec->hash, n);
  Answer a;
  if (uint32_t st = secure(*fkc_of(ctx), 0x80, 0x2A, static_cast<uint8_t>(rec->key), 0x00, a, digest, n)) return st;
  if (a.n != 2 * n) return kBadAnswer;
  memcpy_rev(rec->sig1, a.b, n);
  memcpy_rev(rec->sig2, a.b + n, n);
  rec->sig1_len = rec->sig2_len = n;
  return kOk;
}

uint32_t dh_2012_sp(void* ctx, void* info) {
  auto* rec = static_cast<TReaderAgreeInfo*>(info);
  if (ctx == nullptr || rec == nullptr || rec->peer == nullptr || rec->result == nullptr || rec->coord_len == 0 ||
      rec->coord_len > 64 || rec->ukm_len > 64 || (rec->ukm_len != 0 && rec->ukm == nullptr) ||
      (rec->extra_len != 0 && rec->extra == nullptr))
    return kBadParameter;
  constexpr uint64_t kAgreed = 32;
  if (rec->result_len < kAgreed) {
    rec->result_len = kAgreed;
    return kMoreData;
  }
  std::vector<uint8_t> data(rec->ukm_len);
  memcpy_rev(data.data(), rec->ukm, rec->ukm_len);
  data.insert(data.end(), rec->peer, rec->peer + rec->coord_len);
  data.insert(data.end(), rec->peer + 64, rec->peer + 64 + rec->coord_len);
  if (rec->extra_len != 0) data.insert(data.end(), rec->extra, rec->extra + rec->extra_len);
  SecretAnswer a;
  a.n = kAgreed;
  if (uint32_t st = secure(*fkc_of(ctx), 0x80, 0x82, static_cast<uint8_t>(rec->key), 0x00, a, data.data(), data.size()))
    return st;
  if (a.n != kAgreed) return kBadAnswer;
  memcpy(rec->result, a.b, kAgreed);
  rec->result_len = kAgreed;
  return kOk;
}

constexpr TSupSysFunction_ kTable[] = {
    {SUPSYS_FUN_NICKNAME, spfkc_info_nickname},
    {SUPSYS_FUN_NAME, spfkc_info_name},
    {SUPSYS_FUN_CONTEXT_DUP, common_fkc_context_dup},
    {SUPSYS_FUN_CONTEXT_FREE, common_fkc_context_free},
    {SUPSYS_FUN_FLAGS, common_fkc_info_flags},
    {SUPSYS_FUN_CALL, common_fkc_call},
    {SUPSYS_FUN_VERSIONSUPPORT, supsys_info_versionsupport},
    {SUPSYS_FUN_REGISTER, register_sp},
    {SUPSYS_FUN_UNREGISTER, common_fkc_unregister},
    {READER_FUN_GET_PARAM, get_param_sp},
    {READER_FUN_GET_AUTH_INFO, get_auth_info_sp},
    {READER_FUN_SELECT_APPLET, select_applet_sp},
    {READER_FUN_PASSWORD_TYPE, get_password_type_sp},
    {READER_FUN_ALGID_INFO, get_algid_info_sp},
    {READER_FUN_SET_AUTH_INFO, set_auth_info_sp},
    {READER_FUN_SET_SM_STATE, common_fkc_set_sm_state},
    {READER_FUN_MEDIA_CONNECT, connect_carrier_sp},
    {READER_FUN_UNIQUE, get_unique_sp},
    {READER_FUN_FOLDER_ENUM_OPEN, info_folder_enum_open_smartpark},
    {READER_FUN_FOLDER_ENUM_NEXT, common_fkc_info_folder_enum_next},
    {READER_FUN_FOLDER_ENUM_CLOSE, common_fkc_info_folder_enum_close},
    {READER_FUN_FOLDER_OPEN, folder_open_sp},
    {READER_FUN_FOLDER_CLOSE, common_fkc_folder_close},
    {READER_FUN_LOGOUT, sp_logout},
    {READER_FUN_AUTH_CHALLENGE, sespake_auth_challenge_sp},
    {READER_FUN_FOLDER_CLEAR, folder_clear_sp},
    {READER_FUN_FILE_OPEN, open_sp},
    {READER_FUN_FILE_CLOSE, close_sp},
    {READER_FUN_FILE_UNLINK, unlink_sp},
    {READER_FUN_CLEAR_TRIES, clear_tries_sp},
    {READER_FUN_FILE_READ, read_sp},
    {READER_FUN_FILE_WRITE, write_sp},
    {READER_FUN_FILE_CHSIZE, chsize_sp},
    {READER_FUN_FILE_LENGTH, common_fkc_length},
    {READER_FUN_NEW_KEY, new_key_sp},
    {READER_FUN_KEY_SET, key_set_sp},
    {READER_FUN_SIGNATURE, signature_sp},
    {READER_FUN_AGREEMENT, dh_2012_sp},
};
static_assert(sorted(kTable), "the SmartPark table is sorted by code");
static_assert(sizeof(kTable) / sizeof(kTable[0]) == 38, "38 entries");
const TSupSysFunctionTable_ kSmartparkTable{sizeof(kTable) / sizeof(kTable[0]), kTable};

}  // namespace

}  // namespace carriers::fkc::sp

extern "C" {
const TSupSysFunctionTable_* smartparkfkc_media_get_table(void) { return &carriers::fkc::sp::kSmartparkTable; }
AZU_EXPORT_SYMBOL(smartparkfkc_media_get_table, smartparkfkc_media_get_table)
}
