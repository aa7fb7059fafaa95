// The RIC family of card modules: ISO 7816-4 file-system cards with one user PIN. RIC (variant 0)
// and Oscar (1) name folders by four hexadecimal digits and address container file n as folder
// + n; Oscar v.2 (2) packs files 1 to 6 into a private and a public card file of the folder, at
// offsets from the configured sizes; Magistra/Foros (3, three registrations) keeps lettered
// folders "A" to "P" in the applet "RIRUR".
#include <cstring>
#include <string>

#include "azu/support/loader.h"
#include "azu/support/registry.h"
#include "carriers/cards/simple/common.h"
#include "carriers/supsys.h"

namespace carriers::cards {
namespace {

// Drives several related smart cards with one set of handlers, which take their differences from
// the variant number in the card's registration. Connecting sets a folder base, opening a folder
// replaces it, and opening a file turns base and file number into a card file, keeping the offset
// that later transfers use. PIN commands first select the place where the PIN is held and then put
// the open file back through reselect. A table for each registration, built from shared macros, is
// handed out by its own exported function.
constexpr uint32_t kRic = 0, kOscar = 1, kOscar2 = 2, kMagistra = 3;
constexpr uint8_t kApplet[] = {'R', 'I', 'R', 'U', 'R'};
constexpr uint16_t kDefaultFolder = 0x0B00;
// Magistra's folders lie 16 apart from here: "A" is 0100, "B" 0110 and "P" 01F0.
constexpr uint16_t kMagistraBase = 0x0100;
constexpr uint32_t kNotSupportedByCard = 0x80100022u;
// Added to the folder base for Oscar v.2: in folder 0B00 the private card file is 0B03 and the
// public one 0B06.
constexpr uint16_t kPrivateFile = 0x03, kPublicFile = 0x06;

uint32_t ric_error(uint16_t sw, void* arg) {
  // Any result of map_tries other than 0 is final; the switch sees only status words it did not
  // claim.
  if (const uint32_t st = map_tries(sw, arg)) return st;
  switch (sw) {
    case 0x6983: return kPinBlocked;
    case 0x62F3:
    case 0x6B00: return kNoSpace;
    case 0x6982: return kLoginUser;
    case 0x6985: return kOpenFolder;
    case 0x6989:
    case 0x6A86:
    case 0x6D00: return kNotSupportedByCard;
    case 0x6A82: return kNotFound;
    default: return kUnknownCard;
  }
}

// What the variants differ in.
struct Variant {
  const char* unique_prefix;
  // The length of the prefix and 8 hexadecimal digits for the 4-byte card number: 4 + 8 = 12 for
  // RIC, 6 + 8 = 14 for Oscar, 9 + 8 = 17 for Magistra.
  uint64_t unique_len;
  // INS and P1 of the command that sets a new PIN, put into the header by ric_passwd_change.
  uint8_t change_ins, change_p1;
  Binary binary;
  uint8_t fcp_tag;  // the SELECT answer's template (0: Magistra's own layout)
  uint16_t base;    // the folder base after connect
  uint32_t password_flags;
};
// Indexed by variant number, so the rows must stay in the order kRic, kOscar, kOscar2, kMagistra.
// The two Oscar rows are equal; those cards part ways in card_file_of and select_file.
constexpr Variant kVariants[] = {
    {"RIC_", 12, 0xDC, 0x00, kIsoBinary(64, 64, true), 0x62, 0, 0x22},
    {"OSCAR_", 14, 0x42, 0x00, kIsoBinary(118, 32, true), 0x6F, 0, 0x22},
    {"OSCAR_", 14, 0x42, 0x00, kIsoBinary(118, 32, true), 0x6F, 0, 0x22},
    {"MAGISTRA_", 17, 0x24, 0x01, kIsoBinary(118, 32, true), 0, kMagistraBase, 0x822},
};
// The registration's variant must be a row number of kVariants, 0 to 3.
const Variant& variant_of(const Card& c) { return kVariants[c.reg->variant]; }
bool is_magistra(const Card& c) { return c.reg->variant == kMagistra; }

const Catalogue kCatalogue{"librdrric.cat"};
constexpr TSupSysInfoIdsEntry kOscarRows[] = {{0, 0x2000, 6}, {2, 0x2000, 1}};
constexpr TSupSysInfoIdsEntry kOscar2Rows[] = {{0, 0x3000, 6}, {2, 0x2000, 1}};
constexpr TSupSysInfoIdsEntry kTrustRows[] = {{0, 0x5000, 6}, {2, 0x4000, 1}};
constexpr TSupSysInfoIdsEntry kTrustdRows[] = {{0, 0x4000, 6}, {2, 0x4000, 1}};
constexpr TSupSysInfoIdsEntry kTrustsRows[] = {{0, 0x6000, 6}, {2, 0x4000, 1}};
// The 2 is the number of rows in each array above and has to change with it.
const TSupSysInfoIds OSCAR_IDS{2, kOscarRows}, OSCAR2_IDS{2, kOscar2Rows}, TRUST_IDS{2, kTrustRows},
    TRUSTD_IDS{2, kTrustdRows}, TRUSTS_IDS{2, kTrustsRows};
extern const Registration kRicReg, kOscarReg, kOscar2Reg, kTrust, kTrustd, kTrusts;
const Registration kRicReg{"RIC", "RIC", &kCatalogue, nullptr, "77777777", ric_error, kRic};
const Registration kOscarReg{"OSCAR", "Oscar", &kCatalogue, &OSCAR_IDS, "77777777", ric_error, kOscar};
const Registration kOscar2Reg{"OSCAR2", "Oscar v.2", &kCatalogue, &OSCAR2_IDS, "77777777", ric_error, kOscar2};
const Registration kTrust{"TRUST", "Foros (Magistra)", &kCatalogue, &TRUST_IDS, "77777777", ric_error, kMagistra};
const Registration kTrustd{"TRUSTD", "Foros Debug", &kCatalogue, &TRUSTD_IDS, "77777777", ric_error, kMagistra};
const Registration kTrusts{"TRUSTS", "Foros SBRF/BGS", &kCatalogue, &TRUSTS_IDS, "77777777", ric_error, kMagistra};

// ---- Oscar v.2: six container files in two card files ----

// The configured size of container file n (1, 2, 4, 5, 6).
uint32_t configured_size(uint32_t n, int64_t& size) {
  // One setting for each file: the size of file 4 is read from size_4.
  const std::string path = "\\config\\KeyCarriers\\Oscar2\\Default\\size_" + std::to_string(n);
  int32_t value = 0;
  if (const uint32_t st = support_registry_get_long(path.c_str(), &value)) return st;
  // Negative sizes are refused here because oscar2_place converts the values to unsigned ones.
  if (value < 0) return kModuleFailure;
  size = value;
  return kOk;
}

// Where container file n lives: its card file, its offset there and its size, checked against
// the card file's size (from its SELECT answer).
uint32_t oscar2_place(uint32_t n, uint64_t card_file_size, uint64_t& offset, uint64_t& size) {
  // Indexed by container file number, with entries 0 and 3 unused. In 64 bits the sum of four
  // 32-bit sizes cannot overflow.
  int64_t s[7] = {};
  // All five sizes are read whichever file is asked for, so one setting that cannot be read makes
  // every file of the card fail.
  for (uint32_t k : {1u, 2u, 4u, 5u, 6u})
    if (const uint32_t st = configured_size(k, s[k])) return st;
  if (n == RDR_FILE_HEADER || n == RDR_FILE_NAME) {
    if (s[6] > static_cast<int64_t>(card_file_size)) return kUnknownCard;
    // In the public card file the name comes first with its configured size and the header takes
    // the rest. With size_6 at 100 and a card file of 1000 bytes, the name is at 0 with 100 bytes
    // and the header at 100 with 900.
    offset = n == RDR_FILE_NAME ? 0 : static_cast<uint64_t>(s[6]);
    size = n == RDR_FILE_NAME ? static_cast<uint64_t>(s[6]) : card_file_size - static_cast<uint64_t>(s[6]);
    return kOk;
  }
  // The four private files together must fit the card file, even when the one asked for would fit
  // alone.
  if (static_cast<uint64_t>(s[1] + s[2] + s[4] + s[5]) > card_file_size) return kUnknownCard;
  static constexpr uint32_t kOrder[] = {1, 2, 4, 5};
  offset = 0;
  // Adds up the sizes of the files before n. With 50, 70, 60 and 80 bytes for files 1, 2, 4 and 5,
  // file 4 starts at 50 + 70 = 120 and the card file needs at least 260 bytes.
  for (uint32_t k : kOrder) {
    if (k == n) break;
    offset += static_cast<uint64_t>(s[k]);
  }
  // Here n must be 1, 2, 4 or 5: card_file_of has already refused numbers outside 1 to 6, and the
  // header and the name returned above.
  size = static_cast<uint64_t>(s[n]);
  return kOk;
}

// ---- Card steps ----

uint32_t select_applet(Card& c) {
  static constexpr uint8_t h[4] = {0x00, 0xA4, 0x04, 0x0C};
  const uint32_t st = send(c, h, kApplet, sizeof(kApplet), nullptr, nullptr);
  // Noted even when the command failed, so an earlier selection is not taken to be still current.
  c.selected = {kSelectedApplet, 0};
  return st;
}

uint32_t select_pin_application(Card& c) {
  static constexpr uint8_t h[4] = {0x00, 0xA4, 0x00, 0x00};
  static constexpr uint8_t id[2] = {0x00, 0x01};
  // P2 00 lets the card return its file information, so there must be room to receive it; the
  // content is not used.
  uint8_t fcp[256];
  uint64_t len = 0xFF;
  const uint32_t st = send(c, h, id, sizeof(id), fcp, &len);
  c.selected = {kSelectedOther, 0x0001};
  return st;
}

// The card file that holds container file n, or 0 when the card has none.
uint16_t card_file_of(const Card& c, uint32_t n) {
  switch (c.reg->variant) {
    case kOscar2:
      // Only files 1 to 6 have a place in the two card files; the caller turns 0 into kNotFound.
      if (n < 1 || n > 6) return 0;
      return static_cast<uint16_t>(c.folder + (n == RDR_FILE_HEADER || n == RDR_FILE_NAME ? kPublicFile : kPrivateFile));
    case kMagistra:
      if (n < 1 || n > RDR_FILE_LAST) return 0;
      // Files 1 to 6 belong to the folder, while higher numbers are shared by all folders at 0100
      // + n. In folder "C", base 0120, file 2 is 0122 and file 7 is 0107.
      return static_cast<uint16_t>(n <= 6 ? c.folder + n : kMagistraBase + n);
    default:
      return n >= 1 && n <= RDR_FILE_LAST ? static_cast<uint16_t>(c.folder + n) : 0;
  }
}

// The size a SELECT answer gives: tag 80 in the variant's template, or Magistra's byte 4.
uint32_t size_of_answer(const Card& c, const uint8_t* fcp, uint64_t len, uint64_t& size) {
  if (is_magistra(c)) {
    // Byte 3 tells how many bytes the size at byte 4 takes, 1 or 2. With 2 and the bytes 01 2C the
    // size is 300. At least 6 bytes are required even for the short form.
    if (len < 6 || (fcp[3] != 1 && fcp[3] != 2)) return kUnknownCard;
    size = fcp[3] == 1 ? fcp[4] : (uint64_t{fcp[4]} << 8 | fcp[5]);
    return kOk;
  }
  if (c.ber == nullptr) return kUnknownCard;
  uint8_t value[2];
  const uint8_t tag = variant_of(c).fcp_tag;
  // The template tag is split into its top three bits and its number: 62 becomes 3 and 2, 6F
  // becomes 3 and 0F. The search then looks for tag 80 inside that template.
  TBerTlvSearch search{static_cast<uint8_t>(tag >> 5), static_cast<uint8_t>(tag & 0x1F), 0x80, len, fcp,
                       sizeof(value), value};
  if (c.ber(&search) != 0 || search.out_len < 1 || search.out_len > 2) return kUnknownCard;
  // Cards may give the size in one byte or in two, high byte first: 80 alone is 128, 02 00 is 512.
  size = search.out_len == 1 ? value[0] : (uint64_t{value[0]} << 8 | value[1]);
  return kOk;
}

// Selects container file n with FCP: its card file, the file's offset there and its size.
uint32_t select_file(Card& c, uint32_t n, uint64_t* offset, uint64_t* size) {
  const uint16_t id = card_file_of(c, n);
  if (id == 0) return kNotFound;
  // P2 04 asks for the file control parameters, from which the size is taken. P1 00 selects by
  // identifier.
  static constexpr uint8_t h[4] = {0x00, 0xA4, 0x00, 0x04};
  const uint8_t data[2] = {static_cast<uint8_t>(id >> 8), static_cast<uint8_t>(id)};
  uint8_t fcp[256];
  uint64_t len = 0;
  const uint32_t st = send(c, h, data, sizeof(data), fcp, &len);
  if (st != kOk) return st;
  // Noted before the answer is examined, since the card has moved to the file even if its size
  // cannot be read.
  c.selected = {kSelectedFile, id};
  uint64_t card_size = 0;
  if (const uint32_t bad = size_of_answer(c, fcp, len, card_size)) return bad;
  // Except on Oscar v.2 a container file fills its card file, so it starts at 0 and has the full
  // size.
  uint64_t at = 0, file_size = card_size;
  if (c.reg->variant == kOscar2)
    if (const uint32_t bad = oscar2_place(n, card_size, at, file_size)) return bad;
  if (offset != nullptr) *offset = at;
  if (size != nullptr) *size = file_size;
  return kOk;
}

// After a handler that moved the card's current file: the applet or folder and the open file
// again. The reselection's failure is the answer only when the handler's own result was 0.
uint32_t reselect(Card& c, uint32_t result) {
  uint32_t st = kOk;
  // Only Magistra needs this step; the other variants find their files by the full identifier that
  // select_file computes from the folder base.
  if (is_magistra(c) && c.folder_open) st = select_applet(c);
  // Goes by container file number, so the card file is computed from the current folder base
  // again. Offset and size are not asked for, and file_at keeps the value it got when the file was
  // opened.
  if (st == kOk && c.file != 0) st = select_file(c, c.file, nullptr, nullptr);
  return result == kOk ? st : result;
}

// ---- Handlers ----

uint32_t ric_get_param(void* ctx, void* info) {
  Card* c = card_of(ctx);
  if (c == nullptr) return kBadParameter;
  return get_param(info, variant_of(*c).password_flags | kSoftwarePassword, 0xE0, 0x11);
}

uint32_t ric_get_auth_info(void* ctx, void* info) {
  auto* rec = static_cast<TReaderInfoAuthInfo*>(info);
  // These cards have a single PIN, so a request for any role but the user is refused.
  if (ctx == nullptr || rec == nullptr || rec->role != kRoleUser) return kBadParameter;
  return auth_answer(info, 5, 0);
}


// Reads the 4-byte number: Magistra keeps it at the start of file 0100 in the applet, the others
// return it to GET DATA. An answer of another length counts as an unknown card. The Magistra way
// moves the current file, so a caller with an open file has to reselect afterwards.
uint32_t read_card_number(Card& c, uint8_t (&number)[4]) {
  if (is_magistra(c)) {
    uint32_t st = select_applet(c);
    static constexpr uint8_t sel[4] = {0x00, 0xA4, 0x00, 0x0C};
    static constexpr uint8_t id[2] = {0x01, 0x00};
    if (st == kOk) st = send(c, sel, id, sizeof(id), nullptr, nullptr);
    c.selected = {kSelectedOther, 0x0100};
    static constexpr uint8_t rd[4] = {0x00, 0xB0, 0x00, 0x00};
    uint64_t len = sizeof(number);
    if (st == kOk) st = send(c, rd, nullptr, 0, number, &len);
    return st == kOk && len != sizeof(number) ? kUnknownCard : st;
  }
  static constexpr uint8_t h[4] = {0x00, 0xCA, 0x01, 0x00};
  uint64_t len = sizeof(number);
  const uint32_t st = send(c, h, nullptr, 0, number, &len);
  return st == kOk && len != sizeof(number) ? kUnknownCard : st;
}

// RIC and Oscar bind a card only when its number can be read.
uint32_t ric_connect_carrier(void* ctx, void* info) {
  uint32_t st = card_media_connect(ctx, info);
  if (st != kOk) return st;
  Card* c = card_of(ctx);
  // Set before the early return below, so that Magistra starts in folder "A" without a folder
  // being opened; for RIC and Oscar the base is 0.
  c->folder = variant_of(*c).base;
  if (is_magistra(*c)) return kOk;
  uint8_t number[4];
  st = read_card_number(*c, number);
  // An error alone is not enough: the shared connect has already filled in the record, so its
  // applets field is cleared as well.
  if (st != kOk) static_cast<TSCardInfoConnectCarrier*>(info)->applets = 0;
  return st;
}

uint32_t ric_unique_get(void* ctx, void* info) {
  Card* c = card_of(ctx);
  auto* rec = static_cast<TSupSysInfoText*>(info);
  if (c == nullptr || rec == nullptr) return kBadParameter;
  const Variant& v = variant_of(*c);
  if (uint32_t st = 0; text_length_asked(*rec, v.unique_len, false, st)) return st;
  uint8_t number[4];
  uint32_t st = read_card_number(*c, number);
  if (st == kOk) {
    char name[32];
    const size_t prefix = strlen(v.unique_prefix);
    memcpy(name, v.unique_prefix, prefix);
    // The digits follow the prefix directly: on Oscar the number 12 34 56 78 gives OSCAR_12345678,
    // the 14 characters of unique_len. The buffer is not zeroed, so the answer goes by that
    // length.
    hex_into(name + prefix, number, sizeof(number));
    st = unique_answer(rec, name, v.unique_len);
  }
  // Only Magistra's number is read from a file, so only there must the open file be selected
  // again.
  return is_magistra(*c) ? reselect(*c, st) : st;
}

// RIC and Oscar: four hexadecimal digits (no name: 0B00); the folder's first container file is
// selected. Magistra: "A" to "P" (no name: base 0100) in the applet.
uint32_t ric_folder_open(void* ctx, void* info) {
  Card* c = card_of(ctx);
  auto* rec = static_cast<TReaderInfoFolderOpen*>(info);
  if (c == nullptr || rec == nullptr) return kBadParameter;
  // A null pointer, a zero length and a name that begins with a zero byte all count as no name.
  const bool named = rec->name != nullptr && rec->name_len != 0 && rec->name[0] != 0;
  uint16_t base = is_magistra(*c) ? kMagistraBase : kDefaultFolder;
  if (named && is_magistra(*c)) {
    const int index = folder_letter(rec->name, rec->name_len);
    if (index < 0) return kNotFound;
    // "C" has index 2, so its base is 0100 + 20 hexadecimal = 0120.
    base = static_cast<uint16_t>(kMagistraBase + index * 16);
  } else if (named && !hex_folder(rec->name, rec->name_len, base)) {
    return kBadParameter;
  }
  // The open file and the open state are dropped before the card is asked. After a failure no
  // folder counts as open, though the base is already the new one.
  c->file = 0;
  c->size = 0;
  c->folder_open = false;
  c->folder = base;
  // RIC and Oscar find out whether the folder exists by selecting its first file. Magistra only
  // selects the applet, so success there does not show that the lettered folder has files.
  const uint32_t st = is_magistra(*c) ? select_applet(*c) : select_file(*c, RDR_FILE_MASKS, nullptr, nullptr);
  if (st == kOk) c->folder_open = true;
  return st;
}

uint32_t ric_logout(void* ctx, void*) {
  Card* c = card_of(ctx);
  if (c == nullptr) return kBadParameter;
  static constexpr uint8_t h[4] = {0x00, 0xA4, 0x08, 0x04};
  static constexpr uint8_t ric_path[4] = {0x3F, 0x00, 0x0B, 0x01};
  const bool ric = c->reg->variant == kRic;
  // RIC gets the path 3F00 0B01; the Oscar variants send only its first two bytes, the master
  // file.
  const uint32_t st = send(*c, h, ric_path, ric ? 4 : 2, nullptr, nullptr);
  c->selected = {kSelectedOther, 0x3F00};
  return reselect(*c, st);
}

// Magistra has no logout command here: the handler sends nothing and reports that the card does
// not support it.
uint32_t trust_logout(void* ctx, void*) { return ctx == nullptr ? kBadParameter : kNotSupportedByCard; }

// Sends one command without data and selects nothing, so the card's current file is left to
// whatever the command does. It is entered as the restore of the default PIN.
uint32_t trust_reset(void* ctx, void*) {
  Card* c = card_of(ctx);
  if (c == nullptr) return kBadParameter;
  static constexpr uint8_t h[4] = {0x80, 0x10, 0x00, 0x00};
  return send(*c, h);
}

// The common path of login and PIN change. The PIN is checked before any command, so a rejected
// one neither moves the current file nor costs a try. The PIN's place is the applet on Magistra
// and file 0001 on the others.
uint32_t ric_pin_command(Card& c, const uint8_t (&h)[4], const char* pin, uint64_t len) {
  if (const uint32_t st = check_pin(pin, len, true, kPinTooLong)) return st;
  uint32_t st = is_magistra(c) ? select_applet(c) : select_pin_application(c);
  if (st == kOk) {
    uint8_t block[8];
    pin_block(c, pin, block);
    st = send(c, h, block, sizeof(block), nullptr, nullptr);
    wipe(block, sizeof(block));
  }
  // Runs after a failure too, because the selection above has moved the current file. A wrong PIN
  // stays the answer even if the reselection also fails.
  return reselect(c, st);
}

uint32_t ric_login(void* ctx, void* info) {
  Card* c = card_of(ctx);
  auto* rec = static_cast<TReaderInfoLoginAscii*>(info);
  if (c == nullptr || rec == nullptr) return kBadParameter;
  static constexpr uint8_t h[4] = {0x00, 0x20, 0x00, 0x00};
  const uint32_t st = ric_pin_command(*c, h, rec->pin, rec->pin_len);
  if (st == kWrongPin) rec->tries = c->tries;
  return st;
}

uint32_t ric_passwd_change(void* ctx, void* info) {
  Card* c = card_of(ctx);
  auto* rec = static_cast<TReaderInfoChangePin*>(info);
  if (c == nullptr || rec == nullptr) return kBadParameter;
  const Variant& v = variant_of(*c);
  const uint8_t h[4] = {0x00, v.change_ins, v.change_p1, 0x00};
  // The command carries the new PIN alone; the old PIN in the record is not read.
  return ric_pin_command(*c, h, rec->new_pin, rec->new_len);
}

uint32_t ric_file_open(void* ctx, void* info) {
  Card* c = card_of(ctx);
  auto* rec = static_cast<TReaderInfoOpen*>(info);
  if (c == nullptr || rec == nullptr || rec->size < 8) return kBadParameter;
  const uint32_t n = rec->number;
  // Files 1 to 6 are counted from the folder base, so they cannot be placed while it is 0; higher
  // numbers do not depend on it.
  if (is_magistra(*c) && n <= 6 && c->folder == 0) return kOpenFolder;
  uint64_t at = 0, size = 0;
  uint32_t st = select_file(*c, n, &at, &size);
  // The card may have been left outside the applet, so the file is tried once more after selecting
  // it. A number that has no card file also gives kNotFound, but is not worth another try.
  if (st == kNotFound && is_magistra(*c) && card_file_of(*c, n) != 0) {
    st = select_applet(*c);
    if (st == kOk) st = select_file(*c, n, &at, &size);
  } else if (st == kNotFound && !is_magistra(*c) && c->folder_open && (rec->flags & 4) == 0 && n <= 6) {
    // On RIC and Oscar, a file numbered up to 6 that is missing while a folder is open is reported
    // as kOpenFolder, unless bit 4 of the flags is set.
    st = kOpenFolder;
  }
  // Kept only for a file that was really selected. It is 0 except on Oscar v.2, where the read and
  // write handlers need it to find the container file inside the shared card file.
  if (st == kOk) c->file_at = at;
  return keep_open_file(*c, st, n, card_file_of(*c, n), size);
}

bool ric_transfer_ok(const Card* c, int64_t offset, int64_t length) {
  return c != nullptr && c->file != 0 && transfer_ok(offset, length);
}

uint32_t ric_file_read(void* ctx, void* info) {
  Card* c = card_of(ctx);
  auto* rec = static_cast<TReaderInfoRead*>(info);
  if (rec == nullptr || !ric_transfer_ok(c, rec->offset, rec->length)) return kBadParameter;
  // The offset in the record counts from the start of the container file; file_at goes along to
  // place it in the card file.
  return read_chunk(*c, *rec, variant_of(*c).binary, c->file_at);
}

uint32_t ric_file_write(void* ctx, void* info) {
  Card* c = card_of(ctx);
  auto* rec = static_cast<TReaderInfoWrite*>(info);
  if (rec == nullptr || !ric_transfer_ok(c, rec->offset, rec->length)) return kBadParameter;
  return write_chunk(*c, *rec, variant_of(*c).binary, c->file_at);
}

// Magistra lists "A" to "P": each folder probed through its first container file.
uint32_t trust_probe(Card& c, char letter) {
  static constexpr uint8_t h[4] = {0x00, 0xA4, 0x00, 0x0C};
  // The identifier of container file 1 in the folder, as card_file_of would give it: "A" is 0101,
  // "C" 0121 and "P" 01F1.
  const uint8_t data[2] = {0x01, static_cast<uint8_t>(((letter - 'A') * 16 + 1) & 0xFF)};
  uint32_t st = send(c, h, data, sizeof(data), nullptr, nullptr);
  // Not found may only mean that the applet was not current, so it is selected and the probe sent
  // once more; a second miss is the answer.
  if (st == kNotFound) {
    const uint32_t again = select_applet(c);
    st = again != kOk ? again : send(c, h, data, sizeof(data), nullptr, nullptr);
  }
  c.selected = {kSelectedOther, data[1]};
  // The probe moved the current file, so an open one is selected again; the outcome of the probe
  // itself is kept if it failed.
  return reselect(c, st);
}

uint32_t trust_folder_enum_open(void* ctx, void* info) {
  Card* c = card_of(ctx);
  if (c == nullptr) return kBadParameter;
  const uint32_t st = letters_open(static_cast<TReaderInfoFolderEnum*>(info), "ABCDEFGHIJKLMNOP");
  if (st != kOk) return st;
  // Selecting the applet now lets the first probe find its file without the retry.
  return reselect(*c, select_applet(*c));
}

// The entries every variant shares, around the few that differ.
#define RIC_HEAD(R)                                                   \
  {SUPSYS_FUN_NICKNAME, info_nickname<R>}, {SUPSYS_FUN_NAME, info_name<R>}, \
      {SUPSYS_FUN_INSTANCE, info_instance<R>}, {SUPSYS_FUN_CONTEXT_DUP, card_dup}, {SUPSYS_FUN_CONTEXT_FREE, card_free}
// The entries between the optional identifier entry and the folder ones; the split into head,
// middle and tail follows the order of function codes that the tables must keep.
#define RIC_MIDDLE(R)                                                                                          \
  {SUPSYS_FUN_VERSIONSUPPORT, supsys_info_versionsupport}, {SUPSYS_FUN_REGISTER, card_register<R>},          \
      {SUPSYS_FUN_UNREGISTER, card_unregister}, {READER_FUN_GET_PARAM, ric_get_param},                      \
      {READER_FUN_GET_AUTH_INFO, ric_get_auth_info}, {READER_FUN_PASSWORD_TYPE, user_password_type},     \
      {READER_FUN_MEDIA_CONNECT, ric_connect_carrier}, {READER_FUN_UNIQUE, ric_unique_get}
#define RIC_TAIL                                                                                              \
  {READER_FUN_LOGIN_EX, ric_login}, {READER_FUN_FILE_OPEN, ric_file_open},                                   \
      {READER_FUN_FILE_CLOSE, cached_file_close}, {READER_FUN_CHANGE_PIN, ric_passwd_change},                 \
      {READER_FUN_FILE_READ, ric_file_read}, {READER_FUN_FILE_WRITE, ric_file_write},                         \
      {READER_FUN_FILE_CHSIZE, fixed_file_chsize}, { READER_FUN_FILE_LENGTH, cached_file_size }
// There is no comma after IDS, so an argument given there must bring its own. RIC passes nothing,
// which leaves the entry out.
#define RIC_TABLE_OF(R, IDS...) \
  { RIC_HEAD(R), IDS RIC_MIDDLE(R), {READER_FUN_FOLDER_OPEN, ric_folder_open}, {READER_FUN_LOGOUT, ric_logout}, RIC_TAIL }
// Adds the enumeration of folders and the PIN restore, and replaces the logout; the file, PIN and
// connect handlers are the same as in the other tables.
#define TRUST_TABLE_OF(R)                                                                                  \
  {                                                                                                        \
    RIC_HEAD(R), {SUPSYS_FUN_INFO_IDS, info_ids<R>}, RIC_MIDDLE(R),                                        \
        {READER_FUN_FOLDER_ENUM_OPEN, trust_folder_enum_open}, {READER_FUN_FOLDER_ENUM_NEXT, letters_enum_next<trust_probe>}, \
        {READER_FUN_FOLDER_ENUM_CLOSE, letters_enum_close}, {READER_FUN_FOLDER_OPEN, ric_folder_open},  \
        {READER_FUN_LOGOUT, trust_logout}, {READER_FUN_RESTORE_DEFAULT_PIN, trust_reset}, RIC_TAIL           \
  }

constexpr TSupSysFunction_ kRicTable[] = RIC_TABLE_OF(kRicReg, );
constexpr TSupSysFunction_ kOscarTable[] = RIC_TABLE_OF(kOscarReg, {SUPSYS_FUN_INFO_IDS, info_ids<kOscarReg>}, );
constexpr TSupSysFunction_ kOscar2Table[] = RIC_TABLE_OF(kOscar2Reg, {SUPSYS_FUN_INFO_IDS, info_ids<kOscar2Reg>}, );
// The three Magistra tables differ only in the registration behind their names, identifiers and
// register entry; the card handlers are shared.
constexpr TSupSysFunction_ kTrustTable[] = TRUST_TABLE_OF(kTrust);
constexpr TSupSysFunction_ kTrustdTable[] = TRUST_TABLE_OF(kTrustd);
constexpr TSupSysFunction_ kTrustsTable[] = TRUST_TABLE_OF(kTrusts);
// A macro entry out of order stops the build here, so an addition to a shared part must fit the
// order of every table that uses it.
static_assert(sorted(kRicTable) && sorted(kOscarTable) && sorted(kOscar2Table), "RIC and Oscar tables sorted");
static_assert(sorted(kTrustTable) && sorted(kTrustdTable) && sorted(kTrustsTable), "Magistra tables sorted");
const TSupSysFunctionTable_ RIC_TABLE = table_of(kRicTable), OSCAR_TABLE = table_of(kOscarTable),
                            OSCAR2_TABLE = table_of(kOscar2Table), TRUST_TABLE = table_of(kTrustTable),
                            TRUSTD_TABLE = table_of(kTrustdTable), TRUSTS_TABLE = table_of(kTrustsTable);

}  // namespace
}  // namespace carriers::cards

extern "C" {
const TSupSysFunctionTable_* ric_media_get_table(void) { return &carriers::cards::RIC_TABLE; }
const TSupSysFunctionTable_* oscar_media_get_table(void) { return &carriers::cards::OSCAR_TABLE; }
const TSupSysFunctionTable_* oscar2_media_get_table(void) { return &carriers::cards::OSCAR2_TABLE; }
const TSupSysFunctionTable_* trust_media_get_table(void) { return &carriers::cards::TRUST_TABLE; }
const TSupSysFunctionTable_* trustd_media_get_table(void) { return &carriers::cards::TRUSTD_TABLE; }
const TSupSysFunctionTable_* trusts_media_get_table(void) { return &carriers::cards::TRUSTS_TABLE; }
AZU_EXPORT_SYMBOL(ric_media_get_table, ric_media_get_table)
AZU_EXPORT_SYMBOL(oscar_media_get_table, oscar_media_get_table)
AZU_EXPORT_SYMBOL(oscar2_media_get_table, oscar2_media_get_table)
AZU_EXPORT_SYMBOL(trust_media_get_table, trust_media_get_table)
AZU_EXPORT_SYMBOL(trustd_media_get_table, trustd_media_get_table)
AZU_EXPORT_SYMBOL(trusts_media_get_table, trusts_media_get_table)
}
