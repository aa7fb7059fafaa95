// The MPCOS-EMV and Gemalto card modules: ISO 7816-4 file-system cards whose container folders are
// dedicated files under the master file found by name (their identifier in tag 85 of the SELECT
// answer), container file n at folder + n + 1 (MPCOS-EMV) or folder + n (Gemalto, whose files 7
// and 8 are 3F03 and 3F04), offsets counted in words of the card's unit. MPCOS-EMV has one user
// PIN; Gemalto, with the applet "ZudaveRozKeyCont", adds an administrator PIN and keeps its PINs
// in the root folder "RIRUR".
#include <cstring>

#include "azu/support/loader.h"
#include "carriers/cards/simple/common.h"
#include "carriers/supsys.h"

namespace carriers::cards {
namespace {

// Drives both card families through one set of handlers, with gemalto() choosing the behaviour
// where they differ. A call enters through one of the two function tables at the end, has its
// context and record checked, and becomes command headers passed to send. The position on the card
// is mirrored in Card: folder name and identifier, open file and its size, and the last selection.
// Media connect has to come first because it sets the word unit that transfers divide by, then a
// folder is opened, then a file, then data moves. Handlers that must leave the current folder
// bring it back through reselect or InRoot.
constexpr uint32_t kMpcos = 0, kGemalto = 1;
// Written as single characters so that sizeof is exactly 16; a string literal would add a
// terminating zero to the name sent to the card.
constexpr uint8_t kGemaltoApplet[] = {'Z', 'u', 'd', 'a', 'v', 'e', 'R', 'o', 'z', 'K', 'e', 'y', 'C', 'o', 'n', 't'};
constexpr char kRootFolder[] = "RIRUR";
// A multiple of both word units, 1 and 4 (248 = 62 x 4), so a full chunk that starts on a word
// boundary also ends on one and the next offset needs no merging.
constexpr uint64_t kChunk = 248;
constexpr uint32_t kNotSupportedByCard = 0x80100022u;
constexpr uint32_t kCardReset = 0x80100010u;

// map_tries goes first and any nonzero answer from it wins; the switch sees only the words it left
// alone. Several words share one answer, so a caller cannot tell 6300, 6982 and 6985 apart: all
// three ask for the user login.
uint32_t emv_err(uint16_t sw, void* arg) {
  if (const uint32_t st = map_tries(sw, arg)) return st;
  switch (sw) {
    case 0x6983: return kPinBlocked;
    case 0x6283: return kCardReset;
    case 0x6284:
    case 0x6A82: return kNotFound;
    case 0x6300:
    case 0x6982:
    case 0x6985: return kLoginUser;
    case 0x65F0: return kUnknownCard;
    case 0x6700:
    case 0x6A84: return kNoSpace;
    case 0x6D00: return kSelectApplet;
    default: return kModuleFailure;
  }
}

const Catalogue kCatalogue{"librdremv.cat"};
constexpr TSupSysInfoIdsEntry kGemRows[] = {{0, 0x2000, 6}, {2, 0x2000, 1}};
const TSupSysInfoIds GEM_IDS{2, kGemRows};
extern const Registration kEmv, kGem;
// The last field is the variant that gemalto() tests. The null before the digits is the place of
// the id rows, which is why kEmvTable has no SUPSYS_FUN_INFO_IDS entry while kGemTable has one.
const Registration kEmv{"MPCOSEMV", "EMV compatible card", &kCatalogue, nullptr, "77777777", emv_err, kMpcos};
const Registration kGem{"GEMALTO", "Gemalto", &kCatalogue, &GEM_IDS, "88888888", emv_err, kGemalto};

bool gemalto(const Card& c) { return c.reg->variant == kGemalto; }

// ---- Card steps ----

uint32_t select_master_file(Card& c) {
  // SELECT by identifier; in ISO 7816-4 a P2 of 0C asks for no answer data, hence the null answer
  // buffer and length.
  static constexpr uint8_t h[4] = {0x00, 0xA4, 0x00, 0x0C};
  static constexpr uint8_t mf[2] = {0x3F, 0x00};
  const uint32_t st = send(c, h, mf, sizeof(mf), nullptr, nullptr);
  c.selected = {kSelectedFolder, 0x3F00};
  return st;
}

// The 16-byte value of tag 85 in a SELECT answer.
uint32_t tag85(const Card& c, const uint8_t* answer, uint64_t len, uint8_t (&value)[16]) {
  // The search routine is a pointer held by the card and may be absent; without it no SELECT
  // answer can be read, so the card counts as unknown.
  if (c.simple == nullptr) return kUnknownCard;
  // value is a reference to an array, so sizeof(value) is 16 here and in the test below. As a
  // plain pointer parameter it would be the size of a pointer and both uses would break.
  TSimpleTlvSearch search{0x85, len, answer, sizeof(value), value};
  if (c.simple(&search) != 0 || search.out_len != sizeof(value)) return kUnknownCard;
  return kOk;
}

// P1 = 04 selects by name. With a null id the answer is not parsed and the selection stays
// recorded as an applet. Otherwise the identifier is bytes 2 and 3 of the tag 85 value, high byte
// first (01 00 gives 0x0100), and the selection is recorded as that folder.
uint32_t select_by_name(Card& c, const uint8_t* name, size_t n, uint16_t* id) {
  static constexpr uint8_t h[4] = {0x00, 0xA4, 0x04, 0x00};
  uint8_t answer[256];
  uint64_t len = 0;
  const uint32_t st = send(c, h, name, n, answer, &len);
  c.selected = {kSelectedApplet, 0};
  if (st != kOk || id == nullptr) return st;
  uint8_t value[16];
  if (const uint32_t bad = tag85(c, answer, len, value)) return bad;
  *id = static_cast<uint16_t>(value[2] << 8 | value[3]);
  c.selected = {kSelectedFolder, *id};
  return kOk;
}

uint32_t select_applet(Card& c) { return select_by_name(c, kGemaltoApplet, sizeof(kGemaltoApplet), nullptr); }

// The master file; when the card refuses it, the applet and then the master file again.
uint32_t select_root(Card& c) {
  const uint32_t st = select_master_file(c);
  if (st == kOk) return kOk;
  // When the applet cannot be selected either, the first refusal of the master file is reported,
  // not the applet's. Once the applet is selected, the second attempt alone decides.
  if (select_applet(c) != kOk) return st;
  return select_master_file(c);
}

// P1 = 02 looks for the file under the current folder, so that folder must already be selected on
// the card. The size is bytes 6 and 7 of the tag 85 value, high byte first: 01 2C is 300 bytes.
// Callers that only restore the position pass a null size.
uint32_t select_file(Card& c, uint16_t id, uint64_t* size) {
  static constexpr uint8_t h[4] = {0x00, 0xA4, 0x02, 0x00};
  const uint8_t data[2] = {static_cast<uint8_t>(id >> 8), static_cast<uint8_t>(id)};
  uint8_t answer[256];
  uint64_t len = 0;
  const uint32_t st = send(c, h, data, sizeof(data), answer, &len);
  if (st != kOk) return st;
  // Recorded before the answer is parsed: the card has already moved to the file even if its
  // answer turns out to be unusable.
  c.selected = {kSelectedFile, id};
  uint8_t value[16];
  if (const uint32_t bad = tag85(c, answer, len, value)) return bad;
  if (size != nullptr) *size = uint64_t{value[6]} << 8 | value[7];
  return kOk;
}

// The folder by name: its identifier from the answer (Gemalto's root "RIRUR" is 0, selected by
// nothing). On success the name and identifier become the open folder's.
uint32_t open_folder(Card& c, const char* name) {
  const size_t n = strnlen(name, sizeof(c.folder_name));
  // A name that fills the whole buffer has no room for its terminator and is refused, so the copy
  // of n + 1 bytes below fits.
  if (n == 0 || n >= sizeof(c.folder_name)) return kBadParameter;
  if (const uint32_t st = select_root(c)) return st;
  uint16_t id = 0;
  // For Gemalto's root the master file just selected is already the right place. id stays 0, the
  // value reselect takes as no folder to go back to.
  if (!(gemalto(c) && strcmp(name, kRootFolder) == 0))
    if (const uint32_t st = select_by_name(c, reinterpret_cast<const uint8_t*>(name), n, &id)) return st;
  // The Card changes only from here on. After any failure above it still describes the earlier
  // folder, although the card's own selection may have moved.
  memcpy(c.folder_name, name, n + 1);
  c.folder = id;
  c.folder_open = true;
  return kOk;
}

// For a folder 0x0100, file 1 is 0x0102 on MPCOS-EMV and 0x0101 on Gemalto. The two fixed Gemalto
// identifiers do not depend on the folder, so they can be opened with none open.
uint16_t file_id(const Card& c, uint32_t n) {
  if (gemalto(c) && n == RDR_FILE_DEF) return 0x3F03;
  if (gemalto(c) && n == RDR_FILE_CERTIFICATE_KX) return 0x3F04;
  return static_cast<uint16_t>(c.folder + n + (gemalto(c) ? 0 : 1));
}

// After a handler that moved the card's current folder: the open folder by identifier and the
// open file again. The reselection's failure is the answer only when the handler's own was 0.
uint32_t reselect(Card& c, uint32_t result) {
  uint32_t st = kOk;
  if (c.folder_open && c.folder != 0) {
    // The SELECT below uses P1 = 01, a folder directly under the current one, so the card has to
    // stand in the master file first.
    st = select_master_file(c);
    static constexpr uint8_t h[4] = {0x00, 0xA4, 0x01, 0x0C};
    const uint8_t id[2] = {static_cast<uint8_t>(c.folder >> 8), static_cast<uint8_t>(c.folder)};
    if (st == kOk) st = send(c, h, id, sizeof(id), nullptr, nullptr);
    c.selected = {kSelectedFolder, c.folder};
  }
  // The file comes last because select_file searches only the current folder. The null size leaves
  // the size kept in Card untouched.
  if (st == kOk && c.file != 0) st = select_file(c, c.file_id, nullptr);
  return result == kOk ? st : result;
}

// Gemalto's PIN commands run in its root folder; the caller's folder (name and identifier) and
// file come back afterwards. The command's own failure has priority over the way back.
struct InRoot {
  // The order is construct, enter, run the command, leave. There is no destructor to restore
  // anything, so leave must be called once enter has succeeded.
  Card& c;
  char name[sizeof(Card::folder_name)];
  uint16_t folder;
  bool was_open;
  // The copies are taken here, before enter lets open_folder overwrite the same fields in Card.
  explicit InRoot(Card& card) : c(card), folder(card.folder), was_open(card.folder_open) {
    memcpy(name, card.folder_name, sizeof(name));
  }
  uint32_t enter() { return open_folder(c, kRootFolder); }
  uint32_t leave(uint32_t result) {
    uint32_t st = kOk;
    // A caller that was already in the root folder needs no way back, and one with no folder open
    // has none to return to.
    if (was_open && strcmp(name, kRootFolder) != 0) st = open_folder(c, name);
    // Put back even when reopening failed, so that Card goes on naming the caller's folder and not
    // the root folder.
    memcpy(c.folder_name, name, sizeof(name));
    c.folder = folder;
    c.folder_open = was_open;
    if (st == kOk && c.file != 0) st = select_file(c, c.file_id, nullptr);
    // If the PIN was wrong and the return failed too, the caller hears about the wrong PIN.
    return result == kOk ? st : result;
  }
};

// ---- Handlers ----

uint32_t emv_get_param(void* ctx, void* info) {
  Card* c = card_of(ctx);
  if (c == nullptr) return kBadParameter;
  return get_param(info, (gemalto(*c) ? 0x4223u : 0x4222u) | kSoftwarePassword, 0xE0, 0x11);
}

uint32_t emv_get_auth_info(void* ctx, void* info) {
  auto* rec = static_cast<TReaderInfoAuthInfo*>(info);
  if (ctx == nullptr || rec == nullptr) return kBadParameter;
  // MPCOS-EMV has no administrator, so that role is a bad parameter here; emv_login answers
  // kNotSupported for it.
  if (rec->role != kRoleUser && !(gemalto(*card_of(ctx)) && rec->role == kRoleAdmin)) return kBadParameter;
  return auth_answer(info, 5, 4);
}

uint32_t emv_get_password_type(void* ctx, void* info) {
  // The null test keeps card_of's result from being dereferenced for a null context, which is
  // still passed on for the common function to answer.
  return user_admin_password_type(ctx, info, ctx != nullptr && gemalto(*card_of(ctx)));
}

// Stands in both tables as the applet selection. MPCOS-EMV has no applet, so it succeeds without
// sending a command; Gemalto goes to the master file, through the applet if needed.
uint32_t emv_postconnect_carrier(void* ctx, void*) {
  Card* c = card_of(ctx);
  if (c == nullptr) return kBadParameter;
  return gemalto(*c) ? select_root(*c) : kOk;
}

// MPCOS-EMV counts in bytes when byte 13 of its ATR is 0x41, else in words of 4; Gemalto in 4.
uint32_t emv_preconnect_carrier(void* ctx, void* info) {
  const uint32_t st = card_media_connect(ctx, info);
  if (st != kOk) return st;
  Card* c = card_of(ctx);
  // Byte 13 counts from 0, so the answer to reset needs at least 14 bytes; a shorter one falls
  // back to words of 4. The unit is never 0, which place_of relies on when dividing.
  c->word_unit = !gemalto(*c) && c->atr_len > 13 && c->atr[13] == 0x41 ? 1 : 4;
  return kOk;
}

uint32_t emv_unique_get(void* ctx, void* info) {
  Card* c = card_of(ctx);
  auto* rec = static_cast<TSupSysInfoText*>(info);
  if (c == nullptr || rec == nullptr) return kBadParameter;
  // Prefix plus 16 hex digits for the 8 serial bytes: 4 + 16 for "GEM_", 10 + 16 for "MPCOS-EMV_".
  // The terminator is not counted.
  const uint64_t name_len = gemalto(*c) ? 20 : 26;
  if (rec->text == nullptr || rec->length < name_len) {
    // A null text with length 0 is a plain question about the length and succeeds. A buffer that
    // is too small, or a null text with a nonzero length that is too small, gets kMoreData. The
    // needed length is stored in each case.
    const bool short_buffer = rec->text != nullptr || (rec->length != 0 && rec->length < name_len);
    rec->length = name_len;
    return short_buffer ? kMoreData : kOk;
  }
  memset(rec->text, 0, rec->length);
  static constexpr uint8_t h[4] = {0x80, 0xC0, 0x02, 0xA1};
  uint8_t serial[8];
  uint64_t len = sizeof(serial);
  uint32_t st = send(*c, h, nullptr, 0, serial, &len);
  bool moved = false;
  if (st != kOk && gemalto(*c)) {
    // Set before the applet is tried, because even a failed attempt may have moved the card away
    // from the open folder.
    moved = true;
    st = select_applet(*c);
    // send takes the length in and out, so the first attempt may have changed it.
    len = sizeof(serial);
    if (st == kOk) st = send(*c, h, nullptr, 0, serial, &len);
  }
  if (st == kOk && len != sizeof(serial)) st = kUnknownCard;
  if (st == kOk) {
    char name[32];
    const char* prefix = gemalto(*c) ? "GEM_" : "MPCOS-EMV_";
    const size_t p = strlen(prefix);
    memcpy(name, prefix, p);
    hex_into(name + p, serial, sizeof(serial));
    st = unique_answer(rec, name, name_len);
  }
  // Only the detour through the applet disturbs the selection; reselect then restores it and keeps
  // st if that was already a failure.
  return moved ? reselect(*c, st) : st;
}

uint32_t emv_folder_open(void* ctx, void* info) {
  Card* c = card_of(ctx);
  auto* rec = static_cast<TReaderInfoFolderOpen*>(info);
  if (c == nullptr || rec == nullptr) return kBadParameter;
  // A missing or empty name means the root folder. On MPCOS-EMV "RIRUR" is then searched by name
  // like any other folder, since the shortcut in open_folder is Gemalto's.
  const char* name = rec->name != nullptr && rec->name_len != 0 && rec->name[0] != 0 ? rec->name : kRootFolder;
  // Dropped before the attempt: opening a folder moves the card's selection, so the previous file
  // is no longer current even if the open fails.
  c->file = 0;
  c->size = 0;
  return open_folder(*c, name);
}

// No command goes to the card. Clearing the record is enough to make emv_file_open refuse files 1
// to 6 until a folder is opened again.
uint32_t emv_folder_close(void* ctx, void*) {
  Card* c = card_of(ctx);
  if (c == nullptr) return kBadParameter;
  c->folder_name[0] = 0;
  c->folder = 0;
  c->folder_open = false;
  return kOk;
}

// Logging out is a selection of the master file, followed by the way back to the open folder and
// file. A card that is gone, at either step, counts as logged out.
uint32_t emv_logout(void* ctx, void*) {
  Card* c = card_of(ctx);
  if (c == nullptr) return kBadParameter;
  uint32_t st = select_master_file(*c);
  if (st == kNoCard) return kOk;
  st = reselect(*c, st);
  return st == kNoCard ? kOk : st;
}

// With a valid context the answer is a fixed refusal and nothing is sent, so the PIN state on a
// Gemalto card stays as it was.
uint32_t gem_logout(void* ctx, void*) { return ctx == nullptr ? kBadParameter : kNotSupportedByCard; }

uint32_t verify(Card& c, uint32_t role, const char* pin) {
  // Gemalto takes the PIN padded with zero bytes, so "1234" goes out as 31 32 33 34 00 00 00 00;
  // for MPCOS-EMV pin_block fills the block. P1 differs by card, and P2 picks the administrator's
  // PIN (01) or the user's (00).
  uint8_t block[8] = {};
  if (gemalto(c)) {
    if (pin != nullptr) memcpy(block, pin, strnlen(pin, kPinMax));
  } else {
    pin_block(c, pin, block);
  }
  const uint8_t h[4] = {0x00, 0x20, static_cast<uint8_t>(gemalto(c) ? 0x00 : 0x04),
                        static_cast<uint8_t>(role == kRoleAdmin ? 0x01 : 0x00)};
  const uint32_t st = send(c, h, block, sizeof(block), nullptr, nullptr);
  // The block holds the PIN in clear, so it is cleared on success and failure alike.
  wipe(block, sizeof(block));
  return st;
}

uint32_t emv_login(void* ctx, void* info) {
  Card* c = card_of(ctx);
  auto* rec = static_cast<TReaderInfoLoginAscii*>(info);
  if (c == nullptr || rec == nullptr) return kBadParameter;
  if (const uint32_t st = check_pin(rec->pin, rec->pin_len, false, kPinTooLong)) return st;
  const bool admin_allowed = gemalto(*c);
  if (rec->role != kRoleUser && !(admin_allowed && rec->role == kRoleAdmin)) return kNotSupported;
  uint32_t st;
  if (gemalto(*c)) {
    InRoot root(*c);
    st = root.enter();
    // verify runs while the card stands in the root folder, and its result goes through leave so
    // that a refused PIN outlives the return to the caller's folder.
    if (st == kOk) st = root.leave(verify(*c, rec->role, rec->pin));
  } else {
    st = verify(*c, rec->role, rec->pin);
  }
  // tries is written for a wrong PIN only; after any other result the caller's value is unchanged.
  if (st == kWrongPin) rec->tries = c->tries;
  return st;
}

// The packed old and new PINs (the pad digit that of the empty-PIN value).
uint32_t change_command(Card& c, uint8_t p1, uint8_t p2, const char* old_pin, const char* new_pin) {
  // Each PIN becomes eight characters and is then packed into four bytes, so both fit one
  // eight-byte data field, the old PIN first. ascii and half are reused for the second PIN and
  // cleared before the command is sent, data after it.
  uint8_t ascii[8], data[8], half[4];
  pin_block(c, old_pin, ascii);
  pack_pin(ascii, half);
  memcpy(data, half, 4);
  pin_block(c, new_pin, ascii);
  pack_pin(ascii, half);
  memcpy(data + 4, half, 4);
  wipe(ascii, sizeof(ascii));
  wipe(half, sizeof(half));
  const uint8_t h[4] = {0x80, 0x24, p1, p2};
  const uint32_t st = send(c, h, data, sizeof(data), nullptr, nullptr);
  wipe(data, sizeof(data));
  return st;
}

uint32_t check_change_pins(const TReaderInfoChangePin& rec) {
  // The new PIN is checked first, so its error is the one reported when both are unacceptable.
  if (const uint32_t st = check_pin(rec.new_pin, rec.new_len, true, kPinTooLong)) return st;
  return check_pin(rec.auth_pin, rec.auth_len, true, kPinTooLong);
}

uint32_t emv_change_pin(void* ctx, void* info) {
  Card* c = card_of(ctx);
  auto* rec = static_cast<TReaderInfoChangePin*>(info);
  if (c == nullptr || rec == nullptr) return kBadParameter;
  if (rec->auth_role != kRoleUser) return kLoginUser;
  if (rec->role != kRoleUser) return kNotSupported;
  if (const uint32_t st = check_change_pins(*rec)) return st;
  return change_command(*c, 0x00, 0x00, rec->auth_pin, rec->new_pin);
}

// Each holder changes its own PIN, and the administrator the user's; the user cannot change the
// administrator's PIN (0x252D1210 asks for the administrator).
uint32_t gem_change_pin(void* ctx, void* info) {
  Card* c = card_of(ctx);
  auto* rec = static_cast<TReaderInfoChangePin*>(info);
  if (c == nullptr || rec == nullptr) return kBadParameter;
  if (rec->role != kRoleUser && rec->role != kRoleAdmin) return kNotSupported;
  if (rec->auth_role != kRoleUser && rec->auth_role != kRoleAdmin) return kLoginUser;
  if (rec->role == kRoleAdmin && rec->auth_role == kRoleUser) return kLoginAdmin;
  if (const uint32_t st = check_change_pins(*rec)) return st;
  // P2 names the PIN to change and P1 is 01 only when the administrator changes the user's. User's
  // own: 00 00; administrator's own: 00 01; administrator for user: 01 00.
  const uint8_t p1 = rec->auth_role == kRoleAdmin && rec->role == kRoleUser ? 0x01 : 0x00;
  const uint8_t p2 = rec->role == kRoleAdmin ? 0x01 : 0x00;
  InRoot root(*c);
  // With no folder open the command is sent from wherever the card stands, and leave is skipped
  // below for the same reason.
  uint32_t st = c->folder_open ? root.enter() : kOk;
  if (st == kOk) {
    st = change_command(*c, p1, p2, rec->auth_pin, rec->new_pin);
    if (root.was_open) st = root.leave(st);
  }
  // The PIN the card refused here is the authorising one, so the caller is told that the old PIN
  // is wrong.
  return st == kWrongPin ? kWrongOldPin : st;
}

uint32_t emv_file_open(void* ctx, void* info) {
  Card* c = card_of(ctx);
  auto* rec = static_cast<TReaderInfoOpen*>(info);
  if (c == nullptr || rec == nullptr || rec->size < 8 || rec->number < 1 || rec->number > RDR_FILE_LAST)
    return kBadParameter;
  // Files 1 to 6 have identifiers counted from the open folder and mean nothing without one;
  // higher numbers are let through.
  if (!c->folder_open && rec->number <= 6) return kOpenFolder;
  const uint16_t id = file_id(*c, rec->number);
  uint64_t size = 0;
  const uint32_t st = select_file(*c, id, &size);
  return keep_open_file(*c, st, rec->number, id, size);
}

bool emv_transfer_ok(const Card* c, int64_t offset, int64_t length) {
  if (c == nullptr || c->file == 0 || offset < 0 || length < 0) return false;
  // The word number has to fit 15 bits, because in READ and UPDATE BINARY the top bit of P1
  // changes the meaning of the offset. That allows 131068 bytes with words of 4 and 32767 with
  // words of 1.
  const int64_t limit = static_cast<int64_t>(c->word_unit) * 0x7FFF;
  return offset <= limit && length <= limit;
}

// A word-unit card file: P1-P2 count words. An offset inside a word moves only the rest of that
// word, read (and for a write, merged and written back) whole.
struct WordPlace {
  uint64_t offset, word, inside;
};
WordPlace place_of(const Card& c, int64_t offset) {
  const uint64_t o = static_cast<uint64_t>(offset);
  // With words of 4, offset 10 is word 2, inside 2. With a unit of 1 inside is always 0, so the
  // partial-word paths of read and write are not taken.
  return {o, o / c.word_unit, o % c.word_unit};
}

uint32_t read_word(Card& c, uint64_t word, uint8_t* out, uint64_t n) {
  const uint8_t h[4] = {0x00, 0xB0, static_cast<uint8_t>(word >> 8), static_cast<uint8_t>(word)};
  uint64_t got = n;
  const uint32_t st = send(c, h, nullptr, 0, out, &got);
  // An answer shorter than asked for is an error, since the callers use all n bytes of the block.
  return st == kOk && got != n ? kUnknownCard : st;
}

uint32_t emv_file_read(void* ctx, void* info) {
  Card* c = card_of(ctx);
  auto* rec = static_cast<TReaderInfoRead*>(info);
  if (rec == nullptr || !emv_transfer_ok(c, rec->offset, rec->length)) return kBadParameter;
  const WordPlace p = place_of(*c, rec->offset);
  const uint64_t want = static_cast<uint64_t>(rec->length);
  // Tested before the end of the file, so an empty read succeeds even at or past the end.
  if (want == 0) return kOk;
  if (p.offset >= c->size) return kNoSpace;
  if (p.inside == 0) {
    const Binary words{0x00, 0xB0, 0xD6, kChunk, kChunk, false};
    TReaderInfoRead scaled = *rec;
    scaled.offset = static_cast<int64_t>(p.word);  // P1-P2 in words
    const uint64_t size = c->size;
    // Size 100 and offset 40 with words of 4 give word 10 and a size of 70, leaving the same 60
    // bytes. The real size must be put back before any return.
    c->size = p.word + (size - p.offset);  // the same bytes left, counted from the word
    const uint32_t st = read_chunk(*c, scaled, words);
    c->size = size;
    // Only the length is copied back; the offset in the scaled copy is in words and would mislead
    // the caller.
    rec->length = scaled.length;
    return st;
  }
  uint8_t block[8];
  uint64_t n = c->word_unit < kChunk + p.inside ? c->word_unit : kChunk + p.inside;
  const uint64_t to_end = c->size - p.word * c->word_unit;
  // The last word of a file may be short: with size 10, word 2 has only 2 bytes, and asking for 4
  // would make read_word fail.
  if (n > to_end) n = to_end;
  if (const uint32_t st = read_word(*c, p.word, block, n)) return st;
  // At most the rest of this word is moved, so whatever remains starts on a word boundary: a read
  // of 20 at offset 10 yields 2 bytes and the rest begins at 12.
  uint64_t moved = n - p.inside < want ? n - p.inside : want;
  memcpy(rec->buf, block + p.inside, moved);
  return transfer_end(*rec, moved, moved < want && p.offset + moved >= c->size);
}

uint32_t emv_file_write(void* ctx, void* info) {
  Card* c = card_of(ctx);
  auto* rec = static_cast<TReaderInfoWrite*>(info);
  if (rec == nullptr || !emv_transfer_ok(c, rec->offset, rec->length)) return kBadParameter;
  const WordPlace p = place_of(*c, rec->offset);
  const uint64_t want = static_cast<uint64_t>(rec->length);
  if (want == 0) return kOk;
  if (p.offset >= c->size) return kNoSpace;
  const uint8_t h[4] = {0x00, 0xD6, static_cast<uint8_t>(p.word >> 8), static_cast<uint8_t>(p.word)};
  if (p.inside == 0) {
    // Unlike the read, this path keeps its size arithmetic in bytes; only the header carries the
    // word number.
    const uint64_t n = chunk_of(p.offset, want, kChunk, c->size, false);
    const uint32_t st = send(*c, h, static_cast<const uint8_t*>(rec->data), n, nullptr, nullptr);
    if (st != kOk) return st;
    return transfer_end(*rec, n, n < want && p.offset + n >= c->size);
  }
  uint8_t block[8];
  uint64_t n = c->word_unit;
  const uint64_t to_end = c->size - p.word * c->word_unit;
  if (n > to_end) n = to_end;
  // The card writes from the start of a word, so the bytes before the offset must be fetched to be
  // written back unchanged. Writing 3 bytes at offset 10 reads word 2, replaces its last two bytes
  // and leaves the third byte for another call.
  if (const uint32_t st = read_word(*c, p.word, block, n)) return st;
  const uint64_t moved = n - p.inside < want ? n - p.inside : want;
  memcpy(block + p.inside, rec->data, moved);
  const uint32_t st = send(*c, h, block, n, nullptr, nullptr);
  wipe(block, sizeof(block));
  if (st != kOk) return st;
  return transfer_end(*rec, moved, moved < want && p.offset + moved >= c->size);
}

// The entries are split into three macros because a table must be in code order and kGemTable has
// one extra entry between the first and second group.
#define EMV_HEAD(R)                                                                                    \
  {SUPSYS_FUN_NICKNAME, info_nickname<R>}, {SUPSYS_FUN_NAME, info_name<R>},                            \
      {SUPSYS_FUN_INSTANCE, info_instance<R>}, {SUPSYS_FUN_CONTEXT_DUP, card_dup},                     \
      {SUPSYS_FUN_CONTEXT_FREE, card_free}
#define EMV_COMMON(R)                                                                                  \
  {SUPSYS_FUN_VERSIONSUPPORT, supsys_info_versionsupport}, {SUPSYS_FUN_REGISTER, card_register<R>},    \
      {SUPSYS_FUN_UNREGISTER, card_unregister}, { READER_FUN_GET_PARAM, emv_get_param }
// Logout and PIN change are parameters because the two cards use different handlers there.
#define EMV_TAIL(LOGOUT, CHANGE)                                                                       \
  {READER_FUN_UNIQUE, emv_unique_get}, {READER_FUN_FOLDER_OPEN, emv_folder_open},                      \
      {READER_FUN_FOLDER_CLOSE, emv_folder_close}, {READER_FUN_LOGOUT, LOGOUT},                         \
      {READER_FUN_LOGIN_EX, emv_login}, {READER_FUN_FILE_OPEN, emv_file_open},                         \
      {READER_FUN_FILE_CLOSE, cached_file_close}, {READER_FUN_CHANGE_PIN, CHANGE},                     \
      {READER_FUN_FILE_READ, emv_file_read}, {READER_FUN_FILE_WRITE, emv_file_write},                  \
      {READER_FUN_FILE_CHSIZE, fixed_file_chsize}, { READER_FUN_FILE_LENGTH, cached_file_size }

constexpr TSupSysFunction_ kEmvTable[] = {
    EMV_HEAD(kEmv),
    EMV_COMMON(kEmv),
    {READER_FUN_GET_AUTH_INFO, emv_get_auth_info},
    {READER_FUN_SELECT_APPLET, emv_postconnect_carrier},
    {READER_FUN_PASSWORD_TYPE, emv_get_password_type},
    {READER_FUN_MEDIA_CONNECT, emv_preconnect_carrier},
    EMV_TAIL(emv_logout, emv_change_pin),
};
constexpr TSupSysFunction_ kGemTable[] = {
    EMV_HEAD(kGem),
    {SUPSYS_FUN_INFO_IDS, info_ids<kGem>},
    EMV_COMMON(kGem),
    {READER_FUN_GET_AUTH_INFO, emv_get_auth_info},
    {READER_FUN_SELECT_APPLET, emv_postconnect_carrier},
    {READER_FUN_PASSWORD_TYPE, emv_get_password_type},
    {READER_FUN_MEDIA_CONNECT, emv_preconnect_carrier},
    EMV_TAIL(gem_logout, gem_change_pin),
};
// A misplaced entry stops the build here, so a new handler must be inserted at the place its code
// gives it.
static_assert(sorted(kEmvTable) && sorted(kGemTable), "MPCOS-EMV and Gemalto tables sorted by code");
const TSupSysFunctionTable_ EMV_TABLE = table_of(kEmvTable), GEM_TABLE = table_of(kGemTable);

}  // namespace
}  // namespace carriers::cards

extern "C" {
// Returns the address of a constant object that lives as long as the module; the caller must not
// free it.
const TSupSysFunctionTable_* mpcosemv_media_get_table(void) { return &carriers::cards::EMV_TABLE; }
const TSupSysFunctionTable_* gemalto_media_get_table(void) { return &carriers::cards::GEM_TABLE; }
AZU_EXPORT_SYMBOL(mpcosemv_media_get_table, mpcosemv_media_get_table)
AZU_EXPORT_SYMBOL(gemalto_media_get_table, gemalto_media_get_table)
}
