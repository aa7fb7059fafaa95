// The emulator module "fkchdimg": ten configured applets in PIN or SESPAKE mode, logins, folders,
// files and on-card hashing. Every command goes under the session once one is on.
#include <cstdio>
#include <cstring>

#include "azu/support/loader.h"
#include "azu/support/registry.h"
#include "azu/support/trace.h"
#include "carriers/cards/fkc/fkchdimg.h"
#include "carriers/supsys.h"

namespace carriers::fkc::emu {

namespace {

constexpr uint32_t kApplets = 10;
// Leaves 246 characters for the identifier. With the kind byte, the functional byte and the
// closing zero, select_current sends at most 249 bytes, which still fits a one-byte length.
constexpr size_t kUniqueMax = 247;   // the identifier with its terminator
constexpr size_t kChunk = 200;
// Offsets travel in P1 and P2. Staying at or below 0x7FFF keeps the top bit of P1 clear; in the
// ISO 7816-4 binary commands that bit switches to addressing by short file identifier.
constexpr int64_t kOffsetLimit = 0x7FFF;
constexpr uint8_t kHeaderTag = 0x86;

TFKCHDImgContext* ctx_of(void* ctx) { return fkc_of(ctx); }

// The value after the header tag 86 and its length byte, bounded by the answer; false without 86.
bool header_body(const uint8_t* a, uint64_t n, const uint8_t*& body, size_t& len) {
  if (n < 2 || a[0] != kHeaderTag) return false;
  body = a + 2;
  // The declared length is cut to what arrived: 10 bytes received with a length byte of 20 give 8.
  // An element that was cut off then fails in take().
  len = a[1] <= n - 2 ? a[1] : static_cast<size_t>(n - 2);
  return true;
}

// Reads one element at pos: tag and exact length, or false.
bool take(const uint8_t* b, size_t len, size_t& pos, uint8_t tag, size_t want, const uint8_t*& value) {
  // The bounds are tested before the bytes are read, and pos moves on success alone, so after a
  // refusal it still marks the same element.
  if (pos + 2 > len || b[pos] != tag || b[pos + 1] != want || pos + 2 + want > len) return false;
  value = b + pos + 2;
  pos += 2 + want;
  return true;
}
bool next_is(const uint8_t* b, size_t len, size_t pos, uint8_t tag) { return pos < len && b[pos] == tag; }

// One role's SESPAKE part: number, and unless 255 the optional index and salt.
bool sespake_part(const uint8_t* b, size_t len, size_t& pos, uint8_t base, FkcAuthBlock& blk) {
  const uint8_t* v = nullptr;
  if (!take(b, len, pos, base, 1, v)) return false;
  blk.paramset = v[0];
  // An unknown set number is not refused here. It gets length 0, and the first step of the
  // challenge turns that down.
  blk.coord_len = coord_length_of_paramset(blk.paramset);
  if (blk.paramset == kNoPasswordSet) return true;
  // Index and salt sit at base + 1 and base + 3, so base 0x20 uses tags 20, 21 and 23 in that
  // order. If one is absent, the block keeps the value it had.
  if (next_is(b, len, pos, base + 1)) {
    if (!take(b, len, pos, base + 1, 1, v)) return false;
    blk.index = v[0];
  }
  if (next_is(b, len, pos, base + 3)) {
    if (!take(b, len, pos, base + 3, 16, v)) return false;
    memcpy(blk.u.salt, v, 16);
  }
  return true;
}

void no_container_password(TFKCHDImgContext& c) {
  // The kind comes from the applet selection and decides which branch get_auth_info takes, so it
  // has to survive the reset of the block.
  const uint32_t kind = c.container.kind;
  c.container = FkcAuthBlock{};
  c.container.kind = kind;
  c.container.paramset = kNoPasswordSet;
}

uint32_t config_number(uint32_t applet, const char* value, int32_t* out) {
  char path[128];
  // The context counts applets from 0, the settings count from 1 in hex: applet 0 reads key 01,
  // applet 9 reads key 0A.
  snprintf(path, sizeof(path), "\\config\\KeyCarriers\\fkchdimg\\Default\\%02X\\%s", applet + 1, value);
  return support_registry_get_long(path, out);
}

uint32_t select_current(TFKCHDImgContext& c) {
  // Selects c.applet on the card with the values configured for it, then rebuilds the role blocks
  // from the answer. Both numbers must be present in the settings; the identifier may be missing
  // and then goes out as an empty string.
  int32_t kind = 0, functional = 0;
  if (uint32_t st = config_number(c.applet, "Auth_type", &kind)) return st;
  if (uint32_t st = config_number(c.applet, "Is_functional", &functional)) return st;
  char path[128];
  snprintf(path, sizeof(path), "\\config\\KeyCarriers\\fkchdimg\\Default\\%02X\\Unique", c.applet + 1);
  char unique[kUniqueMax] = {};
  size_t ulen = sizeof(unique);
  uint32_t st = support_registry_get_string(path, unique, &ulen);
  if (st != 0 && st != kNotFound) return st;
  // Ends the string at the last byte of the buffer even if the setting filled it, so strlen stays
  // inside.
  unique[kUniqueMax - 1] = 0;
  const size_t n = strlen(unique);
  std::vector<uint8_t> data;
  data.push_back(static_cast<uint8_t>(kind));
  data.push_back(static_cast<uint8_t>(functional));
  data.insert(data.end(), unique, unique + n);
  data.push_back(0);
  uint8_t a[256];
  uint64_t alen = 256;
  if ((st = send(c, 0xA4, 0x04, 0x00, data, a, &alen)) != 0) return st;
  const uint8_t* b = nullptr;
  size_t len = 0;
  if (!header_body(a, alen, b, len)) return kNotFound;
  size_t pos = 0;
  const uint8_t* v = nullptr;
  if (!take(b, len, pos, 0x17, 1, v)) return kBadAnswer;
  // The kind is the low nibble of the card's answer, so 0x13 gives 3, SESPAKE. This value, not the
  // configured Auth_type, goes into the blocks.
  const uint32_t card_kind = v[0] & 0x0Fu;
  c.user.kind = c.container.kind = c.admin.kind = card_kind;
  if (card_kind == kKindPin) {
    FkcAuthBlock* blocks[3] = {&c.user, &c.admin, &c.container};
    for (int i = 0; i < 3; ++i) {
      // The rows are 22 and 24 for the user, 32 and 34 for the administrator, 42 and 44 for the
      // container: longest PIN, then shortest. A missing or reordered element ends in kBadAnswer.
      const uint8_t base = static_cast<uint8_t>(0x22 + 0x10 * i);
      const uint8_t* mx = nullptr;
      const uint8_t* mn = nullptr;
      if (!take(b, len, pos, base, 1, mx) || !take(b, len, pos, base + 2, 1, mn)) return kBadAnswer;
      blocks[i]->u.pin.max_len = mx[0];
      blocks[i]->u.pin.min_len = mn[0];
    }
    return kOk;
  }
  if (card_kind == kKindSespake) {
    if (!sespake_part(b, len, pos, 0x20, c.user) || !sespake_part(b, len, pos, 0x30, c.admin)) return kBadAnswer;
    // The applet answer has no container part in this mode. Data left from an earlier folder is
    // cleared here, and open_folder fills the block again.
    no_container_password(c);
  }
  // A kind that is neither PIN nor SESPAKE is accepted here; get_auth_info answers kBadParamType
  // for it later.
  return kOk;
}

// ---- registration and plain codes ----

uint32_t fkchdimgis_info_nickname(void*, void* info) {
  if (info == nullptr) return kBadParameter;
  // Nine bytes with the terminator. The record carries no size, so the caller must provide that
  // much room.
  memcpy(info, "fkchdimg", 9);
  return kOk;
}
uint32_t fkchdimgis_info_name(void*, void* info) { return common_info_name("FKC emulator", info); }

uint32_t lock_fkchdimg(void* ctx, void* info) {
  if (ctx == nullptr) return kBadParameter;
  // Without info, the call block stored by an earlier lock or provider_info stays in force.
  if (info != nullptr) memcpy(&ctx_of(ctx)->call, info, sizeof(CARRIER_PROVIDER_INFO));
  return kOk;
}
uint32_t unlock_fkchdimg(void*, void*) { return kOk; }

uint32_t provider_info_fkchdimg(void* ctx, void* info) {
  auto* rec = static_cast<TReaderInfoProviderInfo*>(info);
  if (ctx == nullptr || rec == nullptr) return kBadParameter;
  ctx_of(ctx)->call = rec->info;
  ctx_of(ctx)->decode = rec->callbacks.Carrier_DecodeAsn1blob;
  return kOk;
}

uint32_t connect_carrier_fkchdimg(void* ctx, void* info) { return common_fkc_connect_carrier(ctx_of(ctx), info, kApplets); }

uint32_t select_applet_fkchdimg(void* ctx, void* info) {
  auto* rec = static_cast<TReaderInfoSelectApplet*>(info);
  if (ctx == nullptr || rec == nullptr) return kBadParameter;
  if (rec->number >= kApplets) return kNotFound;
  // Stored before the selection, because select_current takes the applet number from the context.
  ctx_of(ctx)->applet = rec->number;
  return select_current(*ctx_of(ctx));
}

// ---- parameters ----

uint32_t get_data(TFKCHDImgContext& c, uint8_t p2, uint8_t* a, uint64_t* alen, const uint8_t* data = nullptr,
                  size_t data_len = 0) {
  return send(c, 0xCA, 0x01, p2, data, data_len, a, alen);
}

uint32_t param_counters(TFKCHDImgContext& c, TReaderParamCounters& r) {
  // The container role has no P2 here and falls to 0 like an unknown role, so it is refused before
  // a command is sent.
  const uint8_t p2 = (r.role & 0xF0u) == kRoleUser ? 0x80 : (r.role & 0xF0u) == kRoleAdmin ? 0x40 : 0;
  if (p2 == 0) return kBadParameter;
  uint8_t a[256];
  uint64_t n = 256;
  if (uint32_t st = get_data(c, p2, a, &n)) return st;
  if (n < 12) return kBadAnswer;
  memcpy(r.counters, a, 12);
  r.present = 1;
  return kOk;
}

// Takes bit 0 of byte i and moves it to position to; the other bits of the byte are ignored.
uint32_t bit_of(const uint8_t* a, size_t i, unsigned to) { return static_cast<uint32_t>(a[i] & 1u) << to; }

uint32_t param_fkc_flags(TFKCHDImgContext& c, uint32_t& value) {
  uint8_t a[256];
  uint64_t n = 256;
  if (uint32_t st = get_data(c, 0x03, a, &n)) return st;
  if (n != 9) return kNotSupported;
  // The mask keeps the bits that the nine answer bytes do not supply: 3, 7, 11, 13 and 15. The
  // answer 01 00 01 00 02 00 00 00 00 sets bit 1 from byte 0, bit 0 from byte 2 and 2 << 5 from
  // byte 4, which is 0x43 on top of the kept bits.
  uint32_t v = value & 0xA888u;
  v |= bit_of(a, 2, 0) | bit_of(a, 0, 1) | bit_of(a, 3, 2) | bit_of(a, 1, 4);
  v |= static_cast<uint32_t>(a[4] & 3u) << 5;
  v |= bit_of(a, 5, 8);
  v |= static_cast<uint32_t>(a[6] & 3u) << 9;
  v |= bit_of(a, 7, 12) | bit_of(a, 8, 14);
  value = v;
  return kOk;
}

uint32_t param_word(TFKCHDImgContext& c, uint8_t p2, uint8_t (&a)[256]) {
  uint64_t n = 256;
  if (uint32_t st = get_data(c, p2, a, &n)) return st;
  return n == 4 ? kOk : kNotSupported;
}

uint32_t param_default_password(TFKCHDImgContext& c, TReaderParamPassword& r) {
  if ((r.role & 0xF0u) != kRoleUser || r.buf == nullptr) return kBadParameter;
  // The answer is a password, so it is read into a Secret and wiped on the error returns as well.
  Secret a(256);
  uint64_t n = 255;
  if (uint32_t st = get_data(c, 0x01, a.data(), &n)) return st;
  // The terminator counts: an 8-character password needs a capacity of 9.
  if (n + 1 > r.capacity) return kMoreData;
  memcpy(r.buf, a.data(), n);
  r.buf[n] = 0;
  return kOk;
}

uint32_t param_sm(TFKCHDImgContext& c, TReaderParamSm& r) {
  uint8_t a[256];
  uint64_t n = 256;
  if (uint32_t st = get_data(c, 0x14, a, &n)) return st;
  if (n != 2) return kBadParameter;
  // A non-zero first byte does not go together with mode 2 or 3: 00 03 is stored as fifth 0 and
  // mode 3, while 01 03 is refused.
  if (a[0] != 0 && (a[1] == 2 || a[1] == 3)) return kBadParameter;
  r.fifth = a[0];
  r.mode = a[1];
  return kOk;
}

uint32_t get_param_fkchdimg(void* ctx, void* info) {
  auto* rec = static_cast<TReaderInfoGetParam*>(info);
  if (ctx == nullptr || rec == nullptr) return kBadParameter;
  TFKCHDImgContext& c = *ctx_of(ctx);
  uint8_t a[256];
  switch (rec->type) {
    case RDR_PARAM_SESPAKE_COUNTERS:
      return param_counters(c, rec->u.counters);
    case RDR_PARAM_FKC_FLAGS:
      return param_fkc_flags(c, rec->u.value);
    case RDR_PARAM_PASSWORD_FLAGS: {
      if (uint32_t st = param_word(c, 0x05, a)) return st;
      // The first byte is the most significant: 01 02 03 04 becomes 0x01020304.
      rec->u.value = static_cast<uint32_t>(a[0]) << 24 | static_cast<uint32_t>(a[1]) << 16 |
                     static_cast<uint32_t>(a[2]) << 8 | a[3];
      return kOk;
    }
    case RDR_PARAM_UNIVERSAL_FLAGS: {
      if (uint32_t st = param_word(c, 0x06, a)) return st;
      // Bits 5 to 7 keep their former value and the low four come from the answer in a changed
      // order: 01 00 01 00 sets bit 2 from byte 0 and bit 1 from byte 2, so 0x06.
      uint32_t v = (c.universal_flags & 0xE0u) | bit_of(a, 1, 0) | bit_of(a, 2, 1) | bit_of(a, 0, 2) | bit_of(a, 3, 3);
      // Kept in the context because opening a folder enumeration looks at bit 1. Until this
      // parameter has been read, that bit is 0.
      c.universal_flags = v;
      rec->u.value = v;
      return kOk;
    }
    case RDR_PARAM_DEFAULT_PASSWORD:
      return param_default_password(c, rec->u.password);
    case RDR_PARAM_SM:
      return param_sm(c, rec->u.sm);
    default:
      return kBadParamType;
  }
}

// ---- authentication data ----

uint32_t get_auth_info_fkchdimg(void* ctx, void* info) {
  auto* rec = static_cast<TReaderInfoAuthInfo*>(info);
  if (ctx == nullptr || rec == nullptr) return kBadParameter;
  // No command is sent: the answer comes from the block that the last applet selection, folder
  // opening or set_auth_info left in the context.
  FkcAuthBlock* blk = block_of(*ctx_of(ctx), rec->role);
  if (blk == nullptr) return kBadParameter;
  if (blk->kind == kKindPin) {
    // In PIN mode request is overwritten with the kind, which tells the caller that a and b now
    // hold the longest and shortest PIN length.
    rec->request = kKindPin;
    rec->a.max_len = blk->u.pin.max_len;
    rec->b.min_len = blk->u.pin.min_len;
    return kOk;
  }
  if (blk->kind != kKindSespake) return kBadParamType;
  if (rec->request & 0x01u) {
    // Answers before the second request bit is looked at, so a role without a password gets no
    // salt or index when both were asked for.
    if (blk->paramset == kNoPasswordSet) return kNoPassword;
    rec->paramset = blk->paramset;
  }
  if (rec->request & 0x02u) {
    if (rec->a.buf16 != nullptr) memcpy(rec->a.buf16, blk->u.salt, 16);
    rec->b.byte = blk->index;
  }
  return kOk;
}

uint8_t role_p2(uint32_t role, uint8_t admin, uint8_t user, uint8_t container) {
  // Picks the command byte for a role. 0 stands for an unknown role, so callers must test for it
  // and must not pass 0 as a real value.
  switch (role & 0xF0u) {
    case kRoleAdmin: return admin;
    case kRoleUser: return user;
    case kRoleContainer: return container;
    default: return 0;
  }
}

uint32_t set_auth_info_fkchdimg(void* ctx, void* info) {
  auto* rec = static_cast<TReaderInfoAuthInfo*>(info);
  if (ctx == nullptr || rec == nullptr) return kBadParameter;
  TFKCHDImgContext& c = *ctx_of(ctx);
  FkcAuthBlock* blk = block_of(c, rec->role);
  const uint8_t p2 = role_p2(rec->role, 0x24, 0x05, 0x06);
  if (blk == nullptr || p2 == 0) return kBadParameter;
  const uint8_t flags = static_cast<uint8_t>(rec->request);
  // The body starts with the flag byte, and the parts follow in the order of their bits: set
  // number, index with salt, point. With the three flags on and set 1 that makes 1 + 1 + 17 + 64 =
  // 83 bytes.
  std::vector<uint8_t> data{flags};
  if (flags & 0x01u) data.push_back(static_cast<uint8_t>(rec->paramset));
  if (flags & 0x02u) {
    if (rec->a.buf16 == nullptr) return kBadParameter;
    data.push_back(rec->b.byte);
    data.insert(data.end(), rec->a.buf16, rec->a.buf16 + 16);
  }
  if (flags & 0x04u) {
    // The set number in the record gives the point's length even when flag 1 is off and the number
    // itself is not sent, so the caller has to fill it in whenever flag 4 is on.
    const uint64_t n = coord_length_of_paramset(rec->paramset);
    const auto* point = static_cast<const uint8_t*>(rec->c.new_data);
    if (n == 0 || point == nullptr) return kBadParameter;
    data.insert(data.end(), point, point + n);
    data.insert(data.end(), point + 64, point + 64 + n);
  }
  uint64_t alen = 256;
  uint8_t a[256];
  const uint32_t st = send(c, 0x24, 0x01, p2, data, a, &alen);
  // Comes before the status test, so a refused command passes through it too.
  wipe(data.data(), data.size());
  if (st != 0) return st;
  // The block changes after the card has accepted the data. Doing it earlier would leave the
  // context out of step with the card when the command fails.
  if (flags & 0x01u) {
    blk->paramset = rec->paramset;
    blk->coord_len = coord_length_of_paramset(rec->paramset);
  }
  if (flags & 0x02u) {
    memcpy(blk->u.salt, rec->a.buf16, 16);
    blk->index = rec->b.byte;
  }
  return kOk;
}

uint32_t get_password_type_fkchdimg(void* ctx, void* info) {
  auto* rec = static_cast<TReaderInfoValue32*>(info);
  if (ctx == nullptr || rec == nullptr) return kBadParameter;
  // The value goes out with its most significant byte first, and the same field receives the
  // answer, read in the same order.
  const uint8_t word[4] = {static_cast<uint8_t>(rec->value >> 24), static_cast<uint8_t>(rec->value >> 16),
                           static_cast<uint8_t>(rec->value >> 8), static_cast<uint8_t>(rec->value)};
  uint8_t a[256];
  uint64_t n = 256;
  if (uint32_t st = get_data(*ctx_of(ctx), 0xC0, a, &n, word, 4)) return st;
  if (n < 4) return kBadAnswer;
  rec->value = static_cast<uint32_t>(a[0]) << 24 | static_cast<uint32_t>(a[1]) << 16 | static_cast<uint32_t>(a[2]) << 8 | a[3];
  return kOk;
}

uint32_t get_algid_info_fkchdimg(void* ctx, void* info) {
  auto* rec = static_cast<TReaderInfoAlgids*>(info);
  if (ctx == nullptr || rec == nullptr) return kBadParameter;
  uint8_t a[256];
  uint64_t n = 256;
  if (uint32_t st = get_data(*ctx_of(ctx), 0xB0, a, &n)) return st;
  // The first byte counts the one-byte ids after it. The length is tested first, so a[0] is not
  // read from an empty answer. 02 08 0C passes with n = 3 and gives the ids 8 and 12.
  if (n < 1 || n < 1u + a[0]) return kBadAnswer;
  const std::vector<uint32_t> ids(a + 1, a + 1 + a[0]);
  return answer_algids(*rec, ids.data(), ids.size());
}

uint32_t get_unique_fkchdimg(void* ctx, void* info) {
  auto* rec = static_cast<TSupSysInfoText*>(info);
  if (ctx == nullptr || rec == nullptr) return kBadParameter;
  uint8_t a[256];
  uint64_t n = 256;
  if (uint32_t st = get_data(*ctx_of(ctx), 0xF0, a, &n)) return st;
  if (uint32_t st = kOk; text_length_asked(*rec, n, true, st)) return st;
  memcpy(rec->text, a, n);
  // Writes one byte more than the n reported in length, so the text buffer needs room for n + 1.
  rec->text[n] = 0;
  rec->length = n;
  return kOk;
}

// ---- folders ----

uint32_t open_folder(TFKCHDImgContext& c, const char* name, uint64_t name_len, bool create) {
  const size_t n = name != nullptr ? strnlen(name, name_len) : 0;
  if (create && n != 0) {
    if (n >= 230) return kTooLong;
    // The length byte covers the 01 marker and the name: "abc" goes out as 85 04 01 and three
    // letters. File creation uses 00 at the place of the marker.
    std::vector<uint8_t> data{0x85, static_cast<uint8_t>(n + 1), 0x01};
    data.insert(data.end(), name, name + n);
    uint64_t alen = 256;
    uint8_t a[256];
    if (uint32_t st = send(c, 0xE0, 0x00, 0x00, data, a, &alen)) return st;
  }
  // An empty name sends nothing, even with create set, and leaves the container block as it was.
  if (n == 0) return kOk;
  if (n >= 230) return kTooLong;
  uint8_t a[256];
  uint64_t alen = 256;
  if (uint32_t st = send(c, 0xA4, 0x01, 0x00, reinterpret_cast<const uint8_t*>(name), n, a, &alen)) return st;
  const uint8_t* b = nullptr;
  size_t len = 0;
  // Cleared before the answer is read, so that the data of the folder opened before cannot remain.
  // An answer without the header tag then means a folder with no password.
  no_container_password(c);
  if (!header_body(a, alen, b, len)) return kOk;
  size_t pos = 0;
  if (!sespake_part(b, len, pos, 0x20, c.container)) {
    // The parser may have filled part of the block before it failed, so the block is cleared
    // again.
    no_container_password(c);
    return kBadAnswer;
  }
  return kOk;
}

uint32_t folder_open_fkchdimg(void* ctx, void* info) {
  auto* rec = static_cast<TReaderInfoFolderOpen*>(info);
  if (ctx == nullptr || rec == nullptr) return kBadParameter;
  return open_folder(*ctx_of(ctx), rec->name, rec->name_len, (rec->flags & RDR_OPEN_CREATE) != 0);
}

void list_card_folders(TFKCHDImgContext& c) {
  uint8_t a[256];
  // P2 is 00 for the first entry and 02 for the following ones. The bound of 1024 ends the loop if
  // the card never reports an end.
  for (uint8_t p2 = 0x00; c.folders->size() < 1024; p2 = 0x02) {
    uint64_t n = 255;
    // Any failure ends the listing without an error, and the names gathered so far stay in the
    // list.
    if (send(c, 0xA4, 0x00, p2, nullptr, 0, a, &n) != 0) return;
    c.folders->emplace_back(reinterpret_cast<const char*>(a), strnlen(reinterpret_cast<const char*>(a), n));
  }
}

void find_free_folder(TFKCHDImgContext& c, const std::string& prefix) {
  for (int i = 0; i < 32; ++i) {
    const std::string name = prefix + std::to_string(i);
    // Names are limited to 6 characters: the prefix "ab" can run through ab0 to ab31, while a
    // five-character prefix stops after its digit 9.
    if (name.size() > 6) return;
    // The probe is a real open: a hit selects that folder on the card and changes the container
    // block.
    const uint32_t st = open_folder(c, name.c_str(), name.size(), false);
    // An opened name is taken, so the next number is tried. If k0 opens and k1 is not found, the
    // list holds k1 alone; any other status leaves it empty.
    if (st == kOk) continue;
    if (st == kNotFound) c.folders->push_back(name);
    return;
  }
}

uint32_t info_folder_enum_open_fkchdimg(void* ctx, void* info) {
  auto* rec = static_cast<TReaderInfoFolderEnum*>(info);
  if (ctx == nullptr || rec == nullptr) return kBadParameter;
  TFKCHDImgContext& c = *ctx_of(ctx);
  if (uint32_t st = new_folder_list(c)) return st;
  // Bit 1 of the universal flags forces the card listing even when the caller asked for a new
  // name.
  if ((c.universal_flags & 0x02u) != 0 || (rec->mode & RDR_ENUM_NEW_NAME) == 0)
    list_card_folders(c);
  else
    find_free_folder(c, rec->filter != nullptr ? std::string(rec->filter, strnlen(rec->filter, rec->filter_len)) : "");
  c.folder_pos = 0;
  // Tells the caller the buffer size that the enum next handler insists on.
  rec->length = 256;
  return kOk;
}

uint32_t get_default_fkchdimg(void* ctx, void* info) {
  auto* rec = static_cast<TReaderInfoDefaultFolder*>(info);
  if (ctx == nullptr || rec == nullptr) return kBadParameter;
  // A null name asks for the buffer size and sends no command.
  if (rec->name == nullptr) {
    rec->length = 260;
    return kOk;
  }
  uint8_t a[256];
  uint64_t n = 256;
  if (uint32_t st = get_data(*ctx_of(ctx), 0xA0, a, &n)) return st;
  if (n == 0 || n > rec->length) return kNotSupported;
  if (n + 1 > rec->length) return kBadAnswer;
  memcpy(rec->name, a, n);
  rec->name[n] = 0;
  // Measured again after the copy, so a zero byte inside the answer shortens the reported name.
  rec->length = strlen(rec->name);
  return kOk;
}

uint32_t set_default_fkchdimg(void* ctx, void* info) {
  auto* rec = static_cast<TReaderInfoDefaultFolder*>(info);
  if (ctx == nullptr || rec == nullptr) return kBadParameter;
  // The upper limit is what a one-byte command length can carry. Length 0 is accepted, with or
  // without a name, and sends an empty value.
  if (rec->length > 255 || (rec->length != 0 && rec->name == nullptr)) return kBadParameter;
  uint8_t a[256];
  uint64_t n = 256;
  return send(*ctx_of(ctx), 0xDA, 0x01, 0xA0, reinterpret_cast<const uint8_t*>(rec->name), rec->length, a, &n);
}

uint32_t folder_clear_fkchdimg(void* ctx, void*) {
  if (ctx == nullptr) return kBadParameter;
  uint8_t a[256];
  uint64_t n = 256;
  // The command names no folder, so the card's own current selection decides what it works on.
  return send(*ctx_of(ctx), 0xE4, 0x00, 0x00, nullptr, 0, a, &n);
}

// ---- logins ----

uint32_t fkc_logout_fkchdimg(void* ctx, void*) {
  if (ctx == nullptr) return kBadParameter;
  uint8_t a[256];
  uint64_t n = 256;
  // This handler leaves sm_state as it is, and later commands still follow it;
  // common_fkc_set_sm_state changes it.
  return send(*ctx_of(ctx), 0x22, 0x00, 0x00, nullptr, 0, a, &n);
}

uint32_t fkc_login_fkchdimg(void* ctx, void* info) {
  auto* rec = static_cast<TReaderInfoLoginAscii*>(info);
  if (ctx == nullptr || rec == nullptr) return kBadParameter;
  TFKCHDImgContext& c = *ctx_of(ctx);
  const size_t n = rec->pin != nullptr ? strnlen(rec->pin, rec->pin_len) : 0;
  if (n > RDR_PIN_MAX) return kBadParameter;
  // One byte for the role, then the PIN without a terminator. An empty PIN sends the role byte
  // alone. The buffer is wiped when the function returns.
  Secret data(n + 1);
  data.data()[0] = static_cast<uint8_t>(rec->role);
  if (n != 0) memcpy(data.data() + 1, rec->pin, n);
  uint8_t a[256];
  uint64_t alen = 256;
  const uint32_t st = send(c, 0x20, 0x00, 0x00, data.data(), data.size(), a, &alen);
  // After a good login the count comes from the answer, if there is one; after a wrong PIN it
  // comes from the context, where fkc_send has just put it.
  if (st == kOk && alen != 0) rec->tries = a[0];
  if (st == kWrongPin) rec->tries = c.tries;
  // A blocked PIN brings no count along, so zero is set here; otherwise the record would keep the
  // caller's old number.
  if (st == kPinBlocked) rec->tries = 0;
  return st;
}

uint32_t fkc_change_login_fkchdimg(void* ctx, void* info) {
  auto* rec = static_cast<TReaderInfoChangePin*>(info);
  if (ctx == nullptr || rec == nullptr) return kBadParameter;
  const size_t n = rec->new_pin != nullptr ? strnlen(rec->new_pin, rec->new_len) : 0;
  if (n > RDR_PIN_MAX) return kBadParameter;
  Secret data(n + 1);
  // Here the role is cut to its high nibble, while the login sends the low eight bits unchanged.
  data.data()[0] = static_cast<uint8_t>(rec->role & 0xF0u);
  if (n != 0) memcpy(data.data() + 1, rec->new_pin, n);
  uint8_t a[256];
  uint64_t alen = 256;
  return send(*ctx_of(ctx), 0x24, 0x01, 0x08, data.data(), data.size(), a, &alen);
}

uint32_t clear_tries_fkchdimg(void* ctx, void* info) {
  auto* rec = static_cast<TReaderInfoValue32*>(info);
  if (ctx == nullptr || rec == nullptr) return kBadParameter;
  const uint8_t role = static_cast<uint8_t>(rec->value);
  uint8_t a[256];
  uint64_t n = 0;
  return send(*ctx_of(ctx), 0x26, 0x00, 0x00, &role, 1, a, &n);
}

uint32_t restore_default_root_fkchdimg(void* ctx, void*) {
  if (ctx == nullptr) return kBadParameter;
  TFKCHDImgContext& c = *ctx_of(ctx);
  uint8_t a[256];
  uint64_t n = 256;
  uint32_t st = 0;
  // The kind was set by the last applet selection. Before one has run it is 0, and the handler
  // answers kBadParamType without a command.
  if (c.user.kind == kKindPin) {
    const uint8_t role = kRoleUser;
    st = send(c, 0x24, 0x01, 0x18, &role, 1, a, &n);
  } else if (c.user.kind == kKindSespake) {
    st = send(c, 0x24, 0x01, 0x15, nullptr, 0, a, &n);
  } else {
    return kBadParamType;
  }
  // The restore changes what the card holds for the roles, so the applet is selected again to
  // refresh the blocks. A failure of that selection is returned too.
  return st != 0 ? st : select_current(c);
}

uint32_t sespake_auth_challenge_fkchdimg(void* ctx, void* info) {
  auto* rec = static_cast<TReaderInfoAuthChallenge*>(info);
  if (ctx == nullptr || rec == nullptr) return kBadParameter;
  TFKCHDImgContext& c = *ctx_of(ctx);
  if (rec->step != 1 && rec->step != 2) return kBadStep;
  if (rec->data1 == nullptr || rec->data2 == nullptr) return kBadParameter;
  // The value is sent with its least significant byte first, the reverse of get_password_type.
  const uint8_t id[4] = {static_cast<uint8_t>(rec->value), static_cast<uint8_t>(rec->value >> 8),
                         static_cast<uint8_t>(rec->value >> 16), static_cast<uint8_t>(rec->value >> 24)};
  const auto* in = static_cast<const uint8_t*>(rec->data1);
  auto* out = static_cast<uint8_t*>(rec->data2);
  FkcAuthBlock* blk = block_of(c, rec->role);
  uint8_t a[256];
  uint64_t alen = 256;
  if (rec->step == 1) {
    const uint8_t p1 = role_p2(rec->role, 0x60, 0x40, 0xC0);
    if (p1 == 0 || blk == nullptr) return kBadParameter;
    // Needs an earlier applet selection, or a folder opening for the container role. A role
    // without a password has length 0 and is refused below.
    const size_t n = blk->coord_len;
    if (n == 0) return kBadParameter;
    std::vector<uint8_t> data(id, id + 4);
    data.insert(data.end(), in, in + n);
    // X and Y lie 64 bytes apart in the caller's buffers, in and out, but follow each other
    // directly in the command. With n = 32 the body is 4 + 32 + 32 = 68 bytes.
    data.insert(data.end(), in + 64, in + 64 + n);
    if (uint32_t st = send(c, 0x80, p1, 0x01, data, a, &alen)) return st;
    if (alen < 2 * n) return kBadAnswer;
    memcpy(out, a, n);
    memcpy(out + 64, a + n, n);
    return kOk;
  }
  // These P1 values are those of step 1 plus 0x10. A role that maps to 0 sends nothing and keeps
  // the kBadParameter set below.
  const uint8_t p1 = role_p2(rec->role, 0x70, 0x50, 0xD0);
  uint32_t st = kBadParameter;
  if (p1 != 0) {
    std::vector<uint8_t> data(id, id + 4);
    data.insert(data.end(), in, in + 32);
    st = send(c, 0x80, p1, 0x00, data, a, &alen);
    // A short answer becomes an error before the copy, so the caller's buffer is written with 32
    // full bytes or not at all.
    if (st == kOk && alen < 32) st = kBadAnswer;
    if (st == kOk) memcpy(out, a, 32);
    wipe(a, sizeof(a));
  }
  c.sm_role = rec->role & 0xF0u;
  return st;
}

// ---- hashing ----

uint32_t hash_init_fkchdimg(void* ctx, void* info) {
  auto* rec = static_cast<TReaderInfoHashInit*>(info);
  if (ctx == nullptr || rec == nullptr) return kBadParameter;
  uint8_t id[4];
  memcpy(id, &rec->algid, 4);
  uint8_t a[256];
  uint64_t n = 256;
  // The hash state lives on the card, so there is no handle to give out, and the destroy handler
  // has nothing to free.
  rec->handle = nullptr;
  return send(*ctx_of(ctx), 0xEA, 0x00, 0x00, id, 4, a, &n);
}

uint32_t hash_data_fkchdimg(void* ctx, void* info) {
  auto* rec = static_cast<TReaderInfoHashData*>(info);
  if (ctx == nullptr || rec == nullptr || (rec->left != 0 && rec->data == nullptr)) return kBadParameter;
  // One call sends at most 200 bytes. With 500 left, the body is C8 00 00 followed by the first
  // 200.
  const size_t n = rec->left < kChunk ? static_cast<size_t>(rec->left) : kChunk;
  std::vector<uint8_t> data{static_cast<uint8_t>(n), 0, 0};
  data.insert(data.end(), rec->data, rec->data + n);
  uint8_t a[256];
  uint64_t alen = 256;
  if (uint32_t st = send(*ctx_of(ctx), 0xEA, 0x01, 0x00, data, a, &alen)) return st;
  if (alen != 2) return kBadAnswer;
  const uint64_t taken = static_cast<uint64_t>(a[0]) << 8 | a[1];
  if (taken > n) return kBadAnswer;
  // The card may take less than was offered. left and data are not changed here, so the caller
  // must move them on by taken before the next call.
  rec->taken = taken;
  return kOk;
}

uint32_t hash_getval_fkchdimg(void* ctx, void* info) {
  auto* rec = static_cast<TReaderInfoHashVal*>(info);
  if (ctx == nullptr || rec == nullptr) return kBadParameter;
  uint8_t a[256];
  uint64_t alen = 256;
  if (uint32_t st = send(*ctx_of(ctx), 0xEA, 0x02, 0x00, nullptr, 0, a, &alen)) return st;
  // The caller sets length to the digest size it expects, and an answer of another size is
  // refused. The later tests read a[0], so the one for an empty answer has to come first.
  if (alen < 1 || a[0] > RDR_HASH_MAX || a[0] != rec->length || alen < 1u + a[0]) return kBadAnswer;
  memcpy(rec->value, a + 1, a[0]);
  rec->length = a[0];
  return kOk;
}

uint32_t hash_destroy_fkchdimg(void*, void*) { return kOk; }

// ---- files ----

uint32_t open_fkchdimg(void* ctx, void* info) {
  auto* rec = static_cast<TReaderInfoOpen*>(info);
  if (ctx == nullptr || rec == nullptr || rec->size < 8 || rec->name == nullptr || rec->name_len == 0)
    return kBadParameter;
  TFKCHDImgContext& c = *ctx_of(ctx);
  const size_t n = strnlen(rec->name, rec->name_len);
  if (n >= 230) return kBadParameter;
  uint8_t a[256];
  uint64_t alen = 256;
  if (rec->flags & RDR_OPEN_CREATE) {
    // Marker 00 creates a file, where open_folder sends 01 for a folder; the length byte counts
    // the marker and the name.
    std::vector<uint8_t> data{0x85, static_cast<uint8_t>(n + 1), 0x00};
    data.insert(data.end(), rec->name, rec->name + n);
    if (uint32_t st = send(c, 0xE0, 0x00, 0x00, data, a, &alen)) return st;
  }
  // Create adds 1, write 2 and read 4, so create with write gives P2 = 3 and read with write gives
  // 6.
  const uint8_t p2 = static_cast<uint8_t>(((rec->flags & RDR_OPEN_CREATE) ? 1 : 0) | ((rec->flags & RDR_OPEN_WRITE) ? 2 : 0) |
                                          ((rec->flags & RDR_OPEN_READ) ? 4 : 0));
  // The length is both input and output, and the create command may have changed it, so it is set
  // again for the select.
  alen = 256;
  // Reset ahead of the select, so that after a failed one the length handler reports 0 and not the
  // size of the file opened before.
  c.file_size = 0;
  if (uint32_t st = send(c, 0xA4, 0x02, p2, reinterpret_cast<const uint8_t*>(rec->name), n, a, &alen)) return st;
  if (alen < 4 || a[0] != 0x81 || a[1] != 0x02) return kBadAnswer;
  // The size has its high byte first: 81 02 01 00 means 256 bytes. The value FFFF is refused as a
  // size.
  const uint64_t size = static_cast<uint64_t>(a[2]) << 8 | a[3];
  if (size == 0xFFFF) return kBadAnswer;
  c.file_size = size;
  return kOk;
}

uint32_t close_fkchdimg(void*, void*) { return kOk; }

uint32_t unlink_fkchdimg(void* ctx, void* info) {
  auto* rec = static_cast<TReaderInfoUnlink*>(info);
  if (ctx == nullptr || rec == nullptr || rec->name == nullptr) return kBadParameter;
  TFKCHDImgContext& c = *ctx_of(ctx);
  const size_t n = strnlen(rec->name, rec->name_len != 0 ? rec->name_len : 256);
  uint8_t a[256];
  uint64_t alen = 256;
  // The file has to be selected first, because the delete command that follows carries no name. P2
  // 06 is the read and write combination of the open handler.
  uint32_t st = send(c, 0xA4, 0x02, 0x06, reinterpret_cast<const uint8_t*>(rec->name), n, a, &alen);
  // A file that is already gone counts as deleted, so the call can be repeated without an error.
  if (st == kNotFound) return kOk;
  if (st != 0) return st;
  alen = 256;
  return send(c, 0xE4, 0x01, 0x00, nullptr, 0, a, &alen);
}

bool within(int64_t offset, uint64_t chunk) {
  // The offset is bounded before the sum, so the addition cannot overflow. Offset 0x7FF0 with 15
  // bytes ends exactly at 0x7FFF and passes; with 16 bytes it fails.
  return offset >= 0 && offset <= kOffsetLimit && static_cast<uint64_t>(offset) + chunk <= kOffsetLimit;
}

uint32_t read_fkchdimg(void* ctx, void* info) {
  auto* rec = static_cast<TReaderInfoRead*>(info);
  if (ctx == nullptr || rec == nullptr || rec->buf == nullptr || rec->length < 0) return kBadParameter;
  if (rec->length == 0) return kOk;
  // One call moves at most 200 bytes. A length of 450 needs three: it falls to 250, then to 50,
  // both with kPartial, then to 0 with kOk.
  const uint64_t chunk = rec->length < static_cast<int64_t>(kChunk) ? static_cast<uint64_t>(rec->length) : kChunk;
  if (!within(rec->offset, chunk)) return kBadParameter;
  uint8_t a[256];
  uint64_t alen = chunk;
  if (uint32_t st = send(*ctx_of(ctx), 0xB0, static_cast<uint8_t>(rec->offset >> 8), static_cast<uint8_t>(rec->offset),
                         nullptr, 0, a, &alen))
    return st;
  if (alen == 0) return kNoRoom;
  // Keeps the copy within what the caller asked for and the remaining length from going below
  // zero.
  if (alen > chunk) return kBadAnswer;
  memcpy(rec->buf, a, alen);
  // Just the remaining length changes. The caller must advance offset and buffer by the difference
  // before calling again.
  rec->length -= static_cast<int64_t>(alen);
  return rec->length == 0 ? kOk : kPartial;
}

uint32_t write_fkchdimg(void* ctx, void* info) {
  auto* rec = static_cast<TReaderInfoWrite*>(info);
  if (ctx == nullptr || rec == nullptr || rec->data == nullptr || rec->length < 0 || rec->offset < 0) return kBadParameter;
  const uint64_t chunk = rec->length < static_cast<int64_t>(kChunk) ? static_cast<uint64_t>(rec->length) : kChunk;
  if (!within(rec->offset, chunk)) return kBadParameter;
  uint8_t a[256];
  uint64_t alen = 2;
  if (uint32_t st = send(*ctx_of(ctx), 0xD0, static_cast<uint8_t>(rec->offset >> 8), static_cast<uint8_t>(rec->offset),
                         static_cast<const uint8_t*>(rec->data), chunk, a, &alen))
    return st;
  if (alen != 2) return kBadAnswer;
  const uint64_t written = static_cast<uint64_t>(a[0]) << 8 | a[1];
  // A count of 0 for a non-empty chunk is an error, since a caller that repeats on kPartial would
  // never finish. An empty write still sends its command and accepts 0.
  if (written > chunk || (written == 0 && chunk != 0)) return kBadAnswer;
  rec->length -= static_cast<int64_t>(written);
  return rec->length == 0 ? kOk : kPartial;
}

uint32_t chsize_fkchdimg(void* ctx, void* info) {
  auto* rec = static_cast<TReaderInfoValue64*>(info);
  // The limit also guarantees that the size fits into the two bytes sent, high byte first.
  if (ctx == nullptr || rec == nullptr || rec->value > kOffsetLimit) return kBadParameter;
  const uint8_t size[2] = {static_cast<uint8_t>(rec->value >> 8), static_cast<uint8_t>(rec->value)};
  uint8_t a[256];
  uint64_t alen = 256;
  if (uint32_t st = send(*ctx_of(ctx), 0x0A, 0x00, 0x00, size, 2, a, &alen)) return st;
  // Updated after the card has agreed, so that the length handler reports the new size without
  // another command.
  ctx_of(ctx)->file_size = rec->value;
  return kOk;
}

constexpr TSupSysFunction_ kTable[] = {
    {SUPSYS_FUN_NICKNAME, fkchdimgis_info_nickname},
    {SUPSYS_FUN_NAME, fkchdimgis_info_name},
    {SUPSYS_FUN_CONTEXT_DUP, common_fkc_context_dup},
    {SUPSYS_FUN_CONTEXT_FREE, common_fkc_context_free},
    {SUPSYS_FUN_FLAGS, common_fkc_info_flags},
    {SUPSYS_FUN_CALL, common_fkc_call},
    {SUPSYS_FUN_VERSIONSUPPORT, supsys_info_versionsupport},
    {SUPSYS_FUN_REGISTER, common_fkc_register},
    {SUPSYS_FUN_UNREGISTER, common_fkc_unregister},
    {READER_FUN_LOCK, lock_fkchdimg},
    {READER_FUN_UNLOCK, unlock_fkchdimg},
    {READER_FUN_GET_PARAM, get_param_fkchdimg},
    {READER_FUN_GET_AUTH_INFO, get_auth_info_fkchdimg},
    {READER_FUN_SELECT_APPLET, select_applet_fkchdimg},
    {READER_FUN_PASSWORD_TYPE, get_password_type_fkchdimg},
    {READER_FUN_PROVIDER_INFO, provider_info_fkchdimg},
    {READER_FUN_ALGID_INFO, get_algid_info_fkchdimg},
    {READER_FUN_SET_AUTH_INFO, set_auth_info_fkchdimg},
    {READER_FUN_SET_SM_STATE, common_fkc_set_sm_state},
    {READER_FUN_MEDIA_CONNECT, connect_carrier_fkchdimg},
    {READER_FUN_UNIQUE, get_unique_fkchdimg},
    {READER_FUN_FOLDER_ENUM_OPEN, info_folder_enum_open_fkchdimg},
    {READER_FUN_FOLDER_ENUM_NEXT, common_fkc_info_folder_enum_next},
    {READER_FUN_FOLDER_ENUM_CLOSE, common_fkc_info_folder_enum_close},
    {READER_FUN_FOLDER_OPEN, folder_open_fkchdimg},
    {READER_FUN_FOLDER_CLOSE, common_fkc_folder_close},
    {READER_FUN_GET_DEFAULT_FOLDER, get_default_fkchdimg},
    {READER_FUN_SET_DEFAULT_FOLDER, set_default_fkchdimg},
    {READER_FUN_LOGOUT, fkc_logout_fkchdimg},
    {READER_FUN_AUTH_CHALLENGE, sespake_auth_challenge_fkchdimg},
    {READER_FUN_RESTORE_DEFAULT_PIN, restore_default_root_fkchdimg},
    {READER_FUN_HASH_INIT, hash_init_fkchdimg},
    {READER_FUN_HASH_DATA, hash_data_fkchdimg},
    {READER_FUN_HASH_GETVAL, hash_getval_fkchdimg},
    {READER_FUN_HASH_DESTROY, hash_destroy_fkchdimg},
    {READER_FUN_LOGIN_EX, fkc_login_fkchdimg},
    {READER_FUN_FOLDER_CLEAR, folder_clear_fkchdimg},
    {READER_FUN_FILE_OPEN, open_fkchdimg},
    {READER_FUN_FILE_CLOSE, close_fkchdimg},
    {READER_FUN_FILE_UNLINK, unlink_fkchdimg},
    {READER_FUN_CLEAR_TRIES, clear_tries_fkchdimg},
    {READER_FUN_CHANGE_PIN, fkc_change_login_fkchdimg},
    {READER_FUN_FILE_READ, read_fkchdimg},
    {READER_FUN_FILE_WRITE, write_fkchdimg},
    {READER_FUN_FILE_CHSIZE, chsize_fkchdimg},
    {READER_FUN_FILE_LENGTH, common_fkc_length},
    {READER_FUN_NEW_KEY, new_key_fkchdimg},
    {READER_FUN_KEY_SET, key_set_fkchdimg},
    {READER_FUN_SIGNATURE, signature_fkchdimg},
    {READER_FUN_AGREEMENT, dh_2012_fkchdimg},
    {READER_FUN_PUBKEY_PARAMS, get_pubkey_params_fkchdimg},
    {READER_FUN_WEAK_SIGNATURE_1, weak_signature_1_fkchdimg},
    {READER_FUN_WEAK_SIGNATURE_2, weak_signature_2_fkchdimg},
    {READER_FUN_RSA_NEW_KEY, new_key_rsa_fkchdimg},
    {READER_FUN_RSA_EXPTMOD, exptmod_rsa_fkchdimg},
    {READER_FUN_RSA_PUBLIC_KEY, get_pubkey_params_rsa_fkchdimg},
    {READER_FUN_RSA_AVAILABLE_LENGTH, get_available_length_rsa_fkchdimg},
};
// The order is strict, so a code listed twice fails to compile as well. A new handler goes in at
// the place of its code, and the count below has to be raised with it.
static_assert(sorted(kTable), "the emulator table is sorted by code");
static_assert(sizeof(kTable) / sizeof(kTable[0]) == 57, "57 entries");
const TSupSysFunctionTable_ kFkchdimgTable{sizeof(kTable) / sizeof(kTable[0]), kTable};

}  // namespace

uint32_t send(TFKCHDImgContext& c, uint8_t ins, uint8_t p1, uint8_t p2, const uint8_t* data, size_t data_len,
              uint8_t* resp, uint64_t* resp_len) {
  const uint8_t header[4] = {0x00, ins, p1, p2};
  // The session state is read for each command, so setting sm_state moves the next one under the
  // session without a change in the handlers. Replies go through get_fkc_error.
  return fkc_send(c, c.sm_state != 0, get_fkc_error, header, data, data_len, resp, resp_len);
}

}  // namespace carriers::fkc::emu

extern "C" {
// The table is a static object, so the pointer stays valid while the library is loaded and the
// caller must not free it.
const TSupSysFunctionTable_* fkchdimg_media_get_table(void) { return &carriers::fkc::emu::kFkchdimgTable; }
AZU_EXPORT_SYMBOL(fkchdimg_media_get_table, fkchdimg_media_get_table)
}
