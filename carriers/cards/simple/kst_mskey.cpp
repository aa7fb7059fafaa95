// The MS_KEY card module: the applet "MSKEYKC" with sixteen folders "A" to "P" of files under
// ISO 7816-4 identifiers (folder base + n), fixed file sizes from the SELECT answers, one user PIN.
// And the Morpho KST module: an application with its own class-80 commands, up to four folders,
// files by container file number, sized by the card, one PIN.
#include <cstdint>
#include <cstring>

#include "carriers/cards/simple/common.h"
#include "azu/support/loader.h"
#include "carriers/supsys.h"

namespace carriers::cards {
namespace {

// ==== MS_KEY =======================================================================================

constexpr uint8_t kMsKeyApplet[] = {'M', 'S', 'K', 'E', 'Y', 'K', 'C'};
constexpr uint64_t kMsKeyChunk = 192;
// "MSkey_" is 6 characters and the card's four number bytes make 8 hex digits: 6 + 8 = 14, without
// the terminator.
constexpr uint64_t kMsKeyUniqueLen = 14;

// Turns a card status word into a module status. map_tries sees the word first, and the switch is
// reached only when it answers 0.
uint32_t mskey_error(uint16_t sw, void* arg) {
  if (const uint32_t st = map_tries(sw, arg)) return st;
  switch (sw) {
    case 0x6982: return kLoginUser;
    case 0x62F3:
    case 0x6B00: return kNoSpace;
    case 0x65F0: return kUnknownCard;
    case 0x6A82: return kNotFound;
    default: return kInternal;
  }
}

const Catalogue kMsKeyCatalogue{"librdrmskey.cat"};
constexpr TSupSysInfoIdsEntry kMsKeyIdRows[] = {{0, 0x2000, 6}, {2, 0x1000, 1}};
const TSupSysInfoIds kMsKeyIds{2, kMsKeyIdRows};
// No nickname code: the nickname "MSKEY" comes from the catalogue.
extern const Registration kMsKey;
const Registration kMsKey{"MSKEY", nullptr, &kMsKeyCatalogue, &kMsKeyIds, "77777777", mskey_error, 0};

// The cached state changes only when the card accepts the applet; after a refusal app_selected and
// selected keep what they held.
uint32_t mskey_select_applet(Card& c) {
  static constexpr uint8_t h[4] = {0x00, 0xA4, 0x04, 0x0C};
  const uint32_t st = send(c, h, kMsKeyApplet, sizeof(kMsKeyApplet), nullptr, nullptr);
  if (st == kOk) {
    c.app_selected = true;
    c.selected = {kSelectedApplet, 0};
  }
  return st;
}

// SELECT with FCP: the size from tag 80 (byte 4 its length, 1 or 2).
uint32_t mskey_select_file(Card& c, uint16_t id, uint64_t* size) {
  static constexpr uint8_t h[4] = {0x00, 0xA4, 0x00, 0x04};
  const uint8_t data[2] = {static_cast<uint8_t>(id >> 8), static_cast<uint8_t>(id)};
  uint8_t fcp[256];
  // The room offered to send, one byte less than the buffer. The check below reads it back as the
  // length of the answer.
  uint64_t len = 0xFF;
  const uint32_t st = send(c, h, data, sizeof(data), fcp, &len);
  if (st != kOk) return st;
  // The card has already left the applet for the file here, so the state is recorded before the
  // answer is judged. A malformed answer returns kUnknownCard, yet selected still names the file.
  c.app_selected = false;
  c.selected = {kSelectedFile, id};
  // Six bytes guarantee that fcp[3] to fcp[5] were really received, whichever size form follows.
  // The floor applies to a one-byte size too, although that one ends at fcp[4].
  if (len < 6 || (fcp[3] != 1 && fcp[3] != 2)) return kUnknownCard;
  // With fcp[3] = 1 and fcp[4] = 0x40 the size is 64. With fcp[3] = 2 and bytes 01 40 it is 0x0140
  // = 320, high byte first.
  if (size != nullptr) *size = fcp[3] == 1 ? fcp[4] : (uint64_t{fcp[4]} << 8 | fcp[5]);
  return kOk;
}

// Folder "C" has base 32, so its file 5 is 32 + 5 = 0x25. RDR_FILE_DEF ignores the folder: it is
// identifier 7 everywhere, the same one as number 7 of folder "A".
uint16_t mskey_file_id(const Card& c, uint32_t n) {
  return n == RDR_FILE_DEF ? 0x0007 : static_cast<uint16_t>((c.folder + n) & 0xFF);
}

// After a command that moved the card's current file: the open file again.
uint32_t mskey_reselect(Card& c, uint32_t result) {
  // Nothing is sent when no file is open or when the cache says the card still stands on it.
  // Commands that move the card must therefore change c.selected before they call this.
  if (c.file == 0 || (c.selected.what == kSelectedFile && c.selected.id == c.file_id)) return result;
  const uint32_t st = mskey_select_file(c, c.file_id, nullptr);
  // An earlier failure outranks the reselection's own status, though the reselection is still
  // attempted. Its failure shows only when the command itself succeeded.
  return result == kOk ? st : result;
}

uint32_t mskey_select_app(void* ctx, void*) {
  Card* c = card_of(ctx);
  if (c == nullptr) return kBadParameter;
  return mskey_select_applet(*c);
}

uint32_t mskey_get_param(void* ctx, void* info) {
  if (ctx == nullptr) return kBadParameter;
  return get_param(info, 0x22 | kSoftwarePassword, 0xE0, 0x11);
}

uint32_t mskey_get_auth_info(void* ctx, void* info) {
  auto* rec = static_cast<TReaderInfoAuthInfo*>(info);
  // Only the high four bits of the role are compared, so the low four may hold anything.
  if (ctx == nullptr || rec == nullptr || (rec->role & 0xF0) != kRoleUser) return kBadParameter;
  return auth_answer(info, 5, 0);
}


// Builds the unique name from a number read under the applet. That can take the card away from the
// open file, so once the card has been addressed, success and failure both leave through
// mskey_reselect.
uint32_t mskey_unique_get(void* ctx, void* info) {
  Card* c = card_of(ctx);
  auto* rec = static_cast<TSupSysInfoText*>(info);
  if (c == nullptr || rec == nullptr) return kBadParameter;
  // A true result means the request is settled already, with st as the answer, and the card is not
  // touched.
  if (uint32_t st = 0; text_length_asked(*rec, kMsKeyUniqueLen, false, st)) return st;
  uint32_t st = c->app_selected ? kOk : mskey_select_applet(*c);
  uint8_t number[4];
  uint64_t len = sizeof(number);
  if (st == kOk) {
    static constexpr uint8_t h[4] = {0x00, 0xCA, 0x00, 0x01};
    st = send(*c, h, nullptr, 0, number, &len);
    // Set whether or not the number was read. As the cache no longer names the file,
    // mskey_reselect is made to select an open file again.
    c->selected = {kSelectedApplet, 0};
  }
  // Exactly four bytes are needed; a shorter answer would leave part of number unset and put stray
  // digits in the name.
  if (st == kOk && len != sizeof(number)) st = kUnknownCard;
  if (st == kOk) {
    char name[32] = "MSkey_";
    // The digits go in after the 6 prefix characters: bytes 01 23 45 67 give "MSkey_01234567". The
    // rest of name is zero from its initializer, which ends the string.
    hex_into(name + 6, number, sizeof(number));
    st = unique_answer(rec, name, kMsKeyUniqueLen);
  }
  return mskey_reselect(*c, st);
}

// The probe selects the folder's first file: the card's current file moves.
uint32_t mskey_probe(Card& c, char letter) {
  static constexpr uint8_t h[4] = {0x00, 0xA4, 0x00, 0x0C};
  // The same arithmetic as mskey_file_id with n = 1: for 'C' it is 2 * 16 + 1 = 0x21. A folder
  // thus counts as present when its file number 1 can be selected.
  const uint8_t data[2] = {0x00, static_cast<uint8_t>(((letter - 'A') * 16 + 1) & 0xFF)};
  const uint32_t st = send(c, h, data, sizeof(data), nullptr, nullptr);
  if (st == kOk) c.app_selected = false;
  // kSelectedOther is set even after a refusal and even if the probed file is the open one. It
  // never equals kSelectedFile, so an open file is always selected again afterwards.
  c.selected = {kSelectedOther, data[1]};
  return mskey_reselect(c, st);
}

uint32_t mskey_folder_enum_open(void* ctx, void* info) {
  if (ctx == nullptr) return kBadParameter;
  // All sixteen letters are handed over without asking the card. Whether a folder is there is
  // asked later, one letter at a time, by the mskey_probe given to letters_enum_next in the table.
  return letters_open(static_cast<TReaderInfoFolderEnum*>(info), "ABCDEFGHIJKLMNOP");
}

// "A" to "P" only: a further letter would alias a folder of the first sixteen.
uint32_t mskey_folder_open(void* ctx, void* info) {
  Card* c = card_of(ctx);
  auto* rec = static_cast<TReaderInfoFolderOpen*>(info);
  if (c == nullptr || rec == nullptr) return kBadParameter;
  // An empty name closes the folder. The base goes back to 0, which is also that of folder "A", so
  // only folder_open tells the two states apart.
  if (rec->name == nullptr || rec->name_len == 0) {
    c->folder = 0;
    c->folder_open = false;
    return kOk;
  }
  const int index = folder_letter(rec->name, rec->name_len);
  if (index < 0) return kNotFound;
  // 'B' has index 1 and base 16, 'P' has index 15 and base 240. No command is sent, so opening a
  // folder succeeds even if the card has no file in it; that shows only when a file is opened.
  c->folder = static_cast<uint16_t>(index * 16);
  c->folder_open = true;
  return kOk;
}

uint32_t mskey_login(void* ctx, void* info) {
  Card* c = card_of(ctx);
  auto* rec = static_cast<TReaderInfoLoginAscii*>(info);
  if (c == nullptr || rec == nullptr) return kBadParameter;
  if (const uint32_t st = check_pin(rec->pin, rec->pin_len, true)) return st;
  uint8_t block[8];
  pin_block(*c, rec->pin, block);
  static constexpr uint8_t h[4] = {0x00, 0x20, 0x00, 0x7D};
  const uint32_t st = send(*c, h, block, sizeof(block), nullptr, nullptr);
  // Wiped before the status is looked at, so that the clear PIN block does not stay on the stack
  // on either outcome.
  wipe(block, sizeof(block));
  // The caller's tries field is written only for a wrong PIN; with any other status it keeps its
  // value.
  if (st == kWrongPin) rec->tries = c->tries;
  return st;
}

uint32_t mskey_passwd_change(void* ctx, void* info) {
  Card* c = card_of(ctx);
  auto* rec = static_cast<TReaderInfoChangePin*>(info);
  if (c == nullptr || rec == nullptr) return kBadParameter;
  if (const uint32_t st = check_pin(rec->new_pin, rec->new_len, true)) return st;
  uint8_t block[8];
  pin_block(*c, rec->new_pin, block);
  // P1 = 01 is the ISO 7816-4 form of CHANGE REFERENCE DATA that carries only the new value. The
  // old PIN is neither sent nor looked at here. P2 = 7D is the same reference as in login and
  // logout.
  static constexpr uint8_t h[4] = {0x00, 0x24, 0x01, 0x7D};
  uint32_t st = send(*c, h, block, sizeof(block), nullptr, nullptr);
  wipe(block, sizeof(block));
  // Selects directly instead of through mskey_reselect, which would send nothing while the cache
  // still names the open file.
  if (st == kOk && c->file != 0) mskey_select_file(*c, c->file_id, nullptr);  // its answer is not the change's
  return st;
}

uint32_t mskey_logout(void* ctx, void*) {
  Card* c = card_of(ctx);
  if (c == nullptr) return kBadParameter;
  static constexpr uint8_t h[4] = {0x80, 0x52, 0x00, 0x7D};
  return send(*c, h);
}

uint32_t mskey_file_open(void* ctx, void* info) {
  Card* c = card_of(ctx);
  auto* rec = static_cast<TReaderInfoOpen*>(info);
  if (c == nullptr || rec == nullptr) return kBadParameter;
  // The upper bound includes RDR_FILE_DEF itself, which mskey_file_id maps to its own identifier.
  if (rec->size < 8 || rec->number < 1 || rec->number > RDR_FILE_DEF) return kBadParameter;
  const uint16_t id = mskey_file_id(*c, rec->number);
  uint64_t size = 0;
  const uint32_t st = mskey_select_file(*c, id, &size);
  // The status is passed on untested. After a failed selection size is still 0, because
  // mskey_select_file writes it only just before it returns kOk.
  return keep_open_file(*c, st, rec->number, id, size);
}

constexpr Binary kMsKeyBinary = kIsoBinary(kMsKeyChunk, kMsKeyChunk, true);

uint32_t mskey_file_read(void* ctx, void* info) {
  Card* c = card_of(ctx);
  auto* rec = static_cast<TReaderInfoRead*>(info);
  // Without an open file this module answers kBadParameter, the same as for a bad record; the KST
  // handlers answer kOpenFile instead.
  if (c == nullptr || rec == nullptr || c->file == 0 || !transfer_ok(rec->offset, rec->length)) return kBadParameter;
  return read_chunk(*c, *rec, kMsKeyBinary);
}

uint32_t mskey_file_write(void* ctx, void* info) {
  Card* c = card_of(ctx);
  auto* rec = static_cast<TReaderInfoWrite*>(info);
  if (c == nullptr || rec == nullptr || c->file == 0 || !transfer_ok(rec->offset, rec->length)) return kBadParameter;
  return write_chunk(*c, *rec, kMsKeyBinary);
}

// A new row must go in at the place of its code, or the static_assert below stops the build.
// Length and resize use the shared cached and fixed handlers, since the size was taken at
// selection.
constexpr TSupSysFunction_ kMsKeyTable[] = {
    {SUPSYS_FUN_INSTANCE, info_instance<kMsKey>},
    {SUPSYS_FUN_CONTEXT_DUP, card_dup},
    {SUPSYS_FUN_CONTEXT_FREE, card_free},
    {SUPSYS_FUN_INFO_IDS, info_ids<kMsKey>},
    {SUPSYS_FUN_VERSIONSUPPORT, supsys_info_versionsupport},
    {SUPSYS_FUN_REGISTER, card_register<kMsKey>},
    {SUPSYS_FUN_UNREGISTER, card_unregister},
    {READER_FUN_DISCONNECT_CARRIER, card_disconnect},
    {READER_FUN_GET_PARAM, mskey_get_param},
    {READER_FUN_GET_AUTH_INFO, mskey_get_auth_info},
    {READER_FUN_SELECT_APPLET, mskey_select_app},
    {READER_FUN_PASSWORD_TYPE, user_password_type},
    {READER_FUN_MEDIA_CONNECT, card_media_connect},
    {READER_FUN_UNIQUE, mskey_unique_get},
    {READER_FUN_FOLDER_ENUM_OPEN, mskey_folder_enum_open},
    {READER_FUN_FOLDER_ENUM_NEXT, letters_enum_next<mskey_probe>},
    {READER_FUN_FOLDER_ENUM_CLOSE, letters_enum_close},
    {READER_FUN_FOLDER_OPEN, mskey_folder_open},
    {READER_FUN_LOGOUT, mskey_logout},
    {READER_FUN_LOGIN_EX, mskey_login},
    {READER_FUN_FILE_OPEN, mskey_file_open},
    {READER_FUN_FILE_CLOSE, cached_file_close},
    {READER_FUN_CHANGE_PIN, mskey_passwd_change},
    {READER_FUN_FILE_READ, mskey_file_read},
    {READER_FUN_FILE_WRITE, mskey_file_write},
    {READER_FUN_FILE_CHSIZE, fixed_file_chsize},
    {READER_FUN_FILE_LENGTH, cached_file_size},
};
static_assert(sorted(kMsKeyTable), "MS_KEY table sorted by code");
const TSupSysFunctionTable_ MSKEY_TABLE = table_of(kMsKeyTable);

// ==== Morpho KST ===================================================================================

constexpr uint8_t kKstApplet[] = {0xF6, 'M', 'o', 'r', 'p', 'h', 'o', 'K', 's', 't', 0x01};
constexpr uint64_t kKstChunk = 254;
// "MorphoKst_" is 10 characters and four number bytes make 8 hex digits: 10 + 8 = 18, without the
// terminator.
constexpr uint64_t kKstUniqueLen = 18;
constexpr uint64_t kSizeUnknown = UINT64_MAX;  // the card checks the end of its files
constexpr char kKstCopyright[] = "Copyright (c) Morpho";
constexpr char kKstCompany[] = "Morpho";

uint32_t kst_error(uint16_t sw, void* arg) {
  if (const uint32_t st = map_tries(sw, arg)) return st;
  switch (sw) {
    // kst_file_close relies on this mapping: it takes kLoginOnly as a successful close.
    case 0x6985: return kLoginOnly;
    case 0x6A80: return kNoSpace;
    case 0x6A82: return kNotFound;
    default: return kModuleFailure;
  }
}

const Catalogue kKstCatalogue{"librdrkst.cat"};
constexpr TSupSysInfoIdsEntry kKstIdRows[] = {{0, 0x1000, 6}, {2, 0x1000, 1}};
const TSupSysInfoIds kKstIds{2, kKstIdRows};
extern const Registration kKst;
const Registration kKst{"MORPHOKST", "Morpho KST", &kKstCatalogue, &kKstIds, "77777777", kst_error, 0};

// Unlike the MS_KEY counterpart, this records the applet as selected even when the card refuses,
// and it leaves app_selected alone. kst_unique_get therefore selects the applet each time it needs
// the number.
uint32_t kst_select_applet(Card& c) {
  static constexpr uint8_t h[4] = {0x00, 0xA4, 0x04, 0x00};
  const uint32_t st = send(c, h, kKstApplet, sizeof(kKstApplet), nullptr, nullptr);
  c.selected = {kSelectedApplet, 0};
  return st;
}

// Taking the array by reference keeps sizeof(number) at 4; with a plain pointer it would be the
// pointer's size. A failed send keeps its status, and a success with another length becomes
// kUnknownCard.
uint32_t kst_read_number(Card& c, uint8_t (&number)[4]) {
  static constexpr uint8_t h[4] = {0x80, 0xCA, 0x01, 0x00};
  uint64_t len = sizeof(number);
  const uint32_t st = send(c, h, nullptr, 0, number, &len);
  return st == kOk && len != sizeof(number) ? kUnknownCard : st;
}

// The command data is the n characters followed by n zero bytes, so "A" goes out as 41 00. The
// name is cut to fit folder_name, and the buffer of twice that size always holds both halves.
uint32_t kst_open_folder_on_card(Card& c, const char* name) {
  static constexpr uint8_t h[4] = {0x80, 0xA2, 0x00, 0x00};
  const size_t n = strnlen(name, sizeof(c.folder_name) - 1);
  uint8_t data[2 * sizeof(c.folder_name)] = {};
  memcpy(data, name, n);
  const uint32_t st = send(c, h, data, 2 * n, nullptr, nullptr);
  c.selected = {kSelectedFolder, 0};
  return st;
}

uint32_t kst_select_file(Card& c, uint32_t number) {
  // The file number travels in P2, so only its low byte reaches the card. Number 0 is what
  // kst_file_close sends to leave the open file.
  const uint8_t h[4] = {0x80, 0xA4, 0x00, static_cast<uint8_t>(number)};
  const uint32_t st = send(c, h);
  c.selected = {kSelectedFile, static_cast<uint16_t>(number)};
  return st;
}

// After the applet was selected as a side effect: the open folder and file again.
uint32_t kst_reselect(Card& c, uint32_t result) {
  uint32_t st = kOk;
  // The folder has to come before the file, and the file is tried only if the folder opened;
  // otherwise the number would be looked up in the wrong place.
  if (c.folder_open) st = kst_open_folder_on_card(c, c.folder_name);
  if (st == kOk && c.file != 0) st = kst_select_file(c, c.file);
  return result == kOk ? st : result;
}

uint32_t kst_info_version(void* ctx, void* info) {
  auto* rec = static_cast<TSupSysInfoVersion*>(info);
  if (ctx == nullptr || rec == nullptr) return kBadParameter;
  *rec = TSupSysInfoVersion{1, {0, 0, 0}};
  return kOk;
}

// {length, buffer}: the length with the terminator; a buffer too short answers 234 with it.
uint32_t kst_text(void* info, const char* text) {
  auto* rec = static_cast<TSupSysInfoText*>(info);
  if (rec == nullptr) return kBadParameter;
  const uint64_t n = strlen(text) + 1;
  if (rec->text != nullptr && rec->length >= n) memcpy(rec->text, text, n);
  // Worked out before rec->length is overwritten with n. For "Morpho" n is 7: a buffer of 7 is
  // filled, one of 6 is left untouched and gets kMoreData, and a null buffer gets kOk. The length
  // becomes 7 in all three cases.
  const bool short_buffer = rec->text != nullptr && rec->length < n;
  rec->length = n;
  return short_buffer ? kMoreData : kOk;
}
uint32_t kst_info_copyright(void*, void* info) { return kst_text(info, kKstCopyright); }
uint32_t kst_info_company(void*, void* info) { return kst_text(info, kKstCompany); }

uint32_t kst_get_param(void* ctx, void* info) {
  if (ctx == nullptr) return kBadParameter;
  return get_param(info, 0x1004, 0xE0, 0x01);
}

uint32_t kst_get_auth_info(void* ctx, void* info) {
  auto* rec = static_cast<TReaderInfoAuthInfo*>(info);
  if (ctx == nullptr || rec == nullptr || (rec->role & 0xF0) != kRoleOnly) return kBadParameter;
  return auth_answer(info, 3, 0);
}

uint32_t kst_select_app(void* ctx, void*) {
  Card* c = card_of(ctx);
  if (c == nullptr) return kBadParameter;
  const uint32_t st = kst_select_applet(*c);
  if (st != kOk) return st;
  uint8_t number[4];
  // The number is thrown away; reading it proves that the selected applet answers the module's own
  // commands. The selection fails if the number cannot be read.
  return kst_read_number(*c, number);
}

uint32_t kst_get_password_type(void* ctx, void* info) {
  auto* rec = static_cast<TReaderInfoValue32*>(info);
  // The field works both ways: the caller puts the role in, and the answer overwrites it below.
  if (ctx == nullptr || rec == nullptr || (rec->value & 0xF0) != kRoleOnly) return kBadParameter;
  rec->value = 0x32;
  return kOk;
}

// A buffer below the name's 18 characters answers 234 and 18.
uint32_t kst_unique_get(void* ctx, void* info) {
  Card* c = card_of(ctx);
  auto* rec = static_cast<TSupSysInfoText*>(info);
  if (c == nullptr || rec == nullptr) return kBadParameter;
  if (uint32_t st = 0; text_length_asked(*rec, kKstUniqueLen, true, st)) return st;
  uint8_t number[4];
  // This selection drops the card's open folder and file, so the later steps, failed ones too, end
  // in kst_reselect, which replays both from the cache.
  uint32_t st = kst_select_applet(*c);
  if (st == kOk) st = kst_read_number(*c, number);
  if (st == kOk) {
    char name[32] = "MorphoKst_";
    hex_into(name + 10, number, sizeof(number));
    st = unique_answer(rec, name, kKstUniqueLen);
  }
  return kst_reselect(*c, st);
}

uint32_t kst_folder_enum_open(void* ctx, void* info) {
  Card* c = card_of(ctx);
  auto* rec = static_cast<TReaderInfoFolderEnum*>(info);
  if (c == nullptr || rec == nullptr) return kBadParameter;
  static constexpr uint8_t h[4] = {0x80, 0xCA, 0x02, 0x00};
  uint8_t answer[2];
  uint64_t len = sizeof(answer);
  const uint32_t st = send(*c, h, nullptr, 0, answer, &len);
  if (st != kOk) return st;
  static constexpr const char* kPrefixes[] = {"A", "AB", "ABC", "ABCD"};
  // Checked before the count is used as an index: answer[1] = 3 picks kPrefixes[2], "ABC", while 0
  // or 5 would fall outside the array. As the card gave the count, the table's enumeration step
  // needs no probe.
  if (len != sizeof(answer) || answer[1] < 1 || answer[1] > 4) return kUnknownCard;
  return letters_open(rec, kPrefixes[answer[1] - 1]);
}

uint32_t kst_folder_open(void* ctx, void* info) {
  Card* c = card_of(ctx);
  auto* rec = static_cast<TReaderInfoFolderOpen*>(info);
  if (c == nullptr || rec == nullptr) return kBadParameter;
  // The open file is forgotten first, so even a refused name leaves no file open in the cache.
  c->file = 0;
  if (rec->name == nullptr || rec->name_len == 0 || rec->name[0] == 0) {
    c->folder_open = false;
    c->folder_name[0] = 0;
    // Selecting the applet again takes the card out of the folder; the cached folder was cleared
    // just before.
    return kst_select_applet(*c);
  }
  // Equality with strnlen proves that the terminator stands exactly at name[name_len]. The copy of
  // name_len + 1 bytes below then takes the terminator along and still fits in folder_name.
  if (rec->name_len >= sizeof(c->folder_name) || strnlen(rec->name, sizeof(c->folder_name)) != rec->name_len)
    return kBadParameter;
  const uint32_t st = kst_open_folder_on_card(*c, rec->name);
  if (st != kOk) return st;
  // Stored only after the card has accepted the name, because kst_reselect sends this copy again
  // later.
  memcpy(c->folder_name, rec->name, rec->name_len + 1);
  c->folder_open = true;
  return kOk;
}

uint32_t kst_logout(void* ctx, void*) {
  Card* c = card_of(ctx);
  if (c == nullptr) return kBadParameter;
  // The same instruction as login, 0x20, but without a PIN block.
  static constexpr uint8_t h[4] = {0x80, 0x20, 0x00, 0x00};
  const uint32_t st = send(*c, h);
  // With no card present there is no login left to end, so that case counts as success.
  return st == kNoCard ? kOk : st;
}

// The record's length and the string's own are each at most 8; they are not compared.
uint32_t kst_pin_command(Card& c, uint8_t ins, const char* pin, uint64_t len) {
  // The scan stops after kPinMax + 1 characters, enough to tell that a string is too long without
  // running on through it. A null pointer skips the scan and goes on to pin_block.
  if (len > kPinMax || (pin != nullptr && strnlen(pin, kPinMax + 1) > kPinMax)) return kBadParameter;
  uint8_t block[8];
  pin_block(c, pin, block);
  const uint8_t h[4] = {0x80, ins, 0x00, 0x00};
  const uint32_t st = send(c, h, block, sizeof(block), nullptr, nullptr);
  wipe(block, sizeof(block));
  return st;
}

uint32_t kst_login(void* ctx, void* info) {
  Card* c = card_of(ctx);
  auto* rec = static_cast<TReaderInfoLoginAscii*>(info);
  if (c == nullptr || rec == nullptr) return kBadParameter;
  const uint32_t st = kst_pin_command(*c, 0x20, rec->pin, rec->pin_len);
  if (st == kWrongPin) rec->tries = c->tries;
  return st;
}

uint32_t kst_passwd_change(void* ctx, void* info) {
  Card* c = card_of(ctx);
  auto* rec = static_cast<TReaderInfoChangePin*>(info);
  if (c == nullptr || rec == nullptr) return kBadParameter;
  // Only the new PIN goes to the card; the record's other fields are not used.
  return kst_pin_command(*c, 0x24, rec->new_pin, rec->new_len);
}

uint32_t kst_folder_clear(void* ctx, void*) {
  Card* c = card_of(ctx);
  if (c == nullptr) return kBadParameter;
  // The command names no folder and carries no data, so what is cleared depends on the card's
  // current state.
  static constexpr uint8_t h[4] = {0x80, 0x0C, 0x00, 0x00};
  return send(*c, h);
}

uint32_t kst_file_open(void* ctx, void* info) {
  Card* c = card_of(ctx);
  auto* rec = static_cast<TReaderInfoOpen*>(info);
  if (c == nullptr || rec == nullptr || rec->size < 8 || rec->number < 1 || rec->number > RDR_FILE_LAST)
    return kBadParameter;
  const uint32_t st = kst_select_file(*c, rec->number);
  if (st != kOk) return st;
  c->file = rec->number;
  // Selection brings no size here, unlike MS_KEY. kst_file_size and kst_file_chsize ask the card
  // each time instead.
  c->size = kSizeUnknown;
  return kOk;
}

uint32_t kst_file_close(void* ctx, void*) {
  Card* c = card_of(ctx);
  if (c == nullptr) return kBadParameter;
  // Closing with no file open succeeds without a command, so a second close does no harm.
  if (c->file == 0) return kOk;
  const uint32_t st = kst_select_file(*c, 0);
  // Any other failure leaves c->file set, so the close can be tried again.
  if (st != kOk && st != kLoginOnly) return st;
  c->file = 0;
  c->size = 0;
  return kOk;
}

uint32_t kst_set_size(Card& c, uint64_t size) {
  // The size sits in P1 and P2, high byte first: 300 = 0x012C goes out as 01 2C. No file is named,
  // so the right one must be selected beforehand.
  const uint8_t h[4] = {0x80, 0xD2, static_cast<uint8_t>(size >> 8), static_cast<uint8_t>(size)};
  return send(c, h);
}

// The file is emptied on the card (set-file-size 0, which the set-size handler never sends).
uint32_t kst_file_unlink(void* ctx, void* info) {
  Card* c = card_of(ctx);
  auto* rec = static_cast<TReaderInfoUnlink*>(info);
  if (c == nullptr || rec == nullptr) return kBadParameter;
  const uint32_t st = kst_select_file(*c, rec->number);
  if (st != kOk) return st;
  // kst_set_size acts on the file just selected, and the cache follows that selection. The emptied
  // file therefore stays the open one afterwards, even if setting the size fails, until it is
  // closed or another is opened.
  c->file = rec->number;
  c->size = kSizeUnknown;
  return kst_set_size(*c, 0);
}

// Class 0x80 is the one the module's other file commands use. 0xB0 and 0xD0 are the ISO 7816-4
// codes of READ BINARY and WRITE BINARY.
constexpr Binary kKstBinary{0x80, 0xB0, 0xD0, kKstChunk, kKstChunk, true};

uint32_t kst_file_read(void* ctx, void* info) {
  Card* c = card_of(ctx);
  auto* rec = static_cast<TReaderInfoRead*>(info);
  if (c == nullptr || rec == nullptr || !transfer_ok(rec->offset, rec->length)) return kBadParameter;
  // Tested after the record, so a bad offset or length is reported as kBadParameter even when no
  // file is open.
  if (c->file == 0) return kOpenFile;
  return read_chunk(*c, *rec, kKstBinary);
}

uint32_t kst_file_write(void* ctx, void* info) {
  Card* c = card_of(ctx);
  auto* rec = static_cast<TReaderInfoWrite*>(info);
  if (c == nullptr || rec == nullptr || !transfer_ok(rec->offset, rec->length)) return kBadParameter;
  if (c->file == 0) return kOpenFile;
  return write_chunk(*c, *rec, kKstBinary);
}

uint32_t kst_card_size(Card& c, uint64_t& size) {
  static constexpr uint8_t h[4] = {0x80, 0xB2, 0x00, 0x00};
  uint8_t answer[2];
  uint64_t len = sizeof(answer);
  const uint32_t st = send(c, h, nullptr, 0, answer, &len);
  if (st != kOk) return st;
  if (len != sizeof(answer)) return kUnknownCard;
  // High byte first, the mirror of kst_set_size: an answer of 01 2C is 300.
  size = uint64_t{answer[0]} << 8 | answer[1];
  return kOk;
}

// Grows a file that is smaller than asked; never shrinks one.
uint32_t kst_file_chsize(void* ctx, void* info) {
  Card* c = card_of(ctx);
  auto* rec = static_cast<TReaderInfoValue64*>(info);
  if (c == nullptr || rec == nullptr) return kBadParameter;
  if (c->file == 0) return kOpenFile;
  uint64_t size = 0;
  const uint32_t st = kst_card_size(*c, size);
  // For a file of 100 bytes, a request for 64 returns kOk with nothing sent, and a request for 300
  // goes on to set 300. A request for 0 always ends here, whatever the size.
  if (st != kOk || size >= rec->value) return st;
  return kst_set_size(*c, rec->value);
}

uint32_t kst_file_size(void* ctx, void* info) {
  Card* c = card_of(ctx);
  auto* rec = static_cast<TReaderInfoValue64*>(info);
  if (c == nullptr || rec == nullptr) return kBadParameter;
  if (c->file == 0) return kOpenFile;
  uint64_t size = 0;
  const uint32_t st = kst_card_size(*c, size);
  // The caller's value is replaced only when the card gave a valid size.
  if (st == kOk) rec->value = size;
  return st;
}

// Kept in order of code like the MS_KEY table. Here length and resize have handlers of their own
// that ask the card, because no size is cached at opening.
constexpr TSupSysFunction_ kKstTable[] = {
    {SUPSYS_FUN_VERSION, kst_info_version},
    {SUPSYS_FUN_NICKNAME, info_nickname<kKst>},
    {SUPSYS_FUN_NAME, info_name<kKst>},
    {SUPSYS_FUN_COPYRIGHT, kst_info_copyright},
    {SUPSYS_FUN_INSTANCE, info_instance<kKst>},
    {SUPSYS_FUN_CONTEXT_DUP, card_dup},
    {SUPSYS_FUN_CONTEXT_FREE, card_free},
    {SUPSYS_FUN_INFO_IDS, info_ids<kKst>},
    {SUPSYS_FUN_COMPANY, kst_info_company},
    {SUPSYS_FUN_VERSIONSUPPORT, supsys_info_versionsupport},
    {SUPSYS_FUN_REGISTER, card_register<kKst>},
    {SUPSYS_FUN_UNREGISTER, card_unregister},
    {READER_FUN_DISCONNECT_CARRIER, card_disconnect},
    {READER_FUN_GET_PARAM, kst_get_param},
    {READER_FUN_GET_AUTH_INFO, kst_get_auth_info},
    {READER_FUN_SELECT_APPLET, kst_select_app},
    {READER_FUN_PASSWORD_TYPE, kst_get_password_type},
    {READER_FUN_MEDIA_CONNECT, card_media_connect},
    {READER_FUN_UNIQUE, kst_unique_get},
    {READER_FUN_FOLDER_ENUM_OPEN, kst_folder_enum_open},
    {READER_FUN_FOLDER_ENUM_NEXT, letters_enum_next<nullptr>},
    {READER_FUN_FOLDER_ENUM_CLOSE, letters_enum_close},
    {READER_FUN_FOLDER_OPEN, kst_folder_open},
    {READER_FUN_LOGOUT, kst_logout},
    {READER_FUN_LOGIN_EX, kst_login},
    {READER_FUN_FOLDER_CLEAR, kst_folder_clear},
    {READER_FUN_FILE_OPEN, kst_file_open},
    {READER_FUN_FILE_CLOSE, kst_file_close},
    {READER_FUN_FILE_UNLINK, kst_file_unlink},
    {READER_FUN_CHANGE_PIN, kst_passwd_change},
    {READER_FUN_FILE_READ, kst_file_read},
    {READER_FUN_FILE_WRITE, kst_file_write},
    {READER_FUN_FILE_CHSIZE, kst_file_chsize},
    {READER_FUN_FILE_LENGTH, kst_file_size},
};
static_assert(sorted(kKstTable), "Morpho KST table sorted by code");
const TSupSysFunctionTable_ KST_TABLE = table_of(kKstTable);

}  // namespace
}  // namespace carriers::cards

extern "C" {
// The table has static storage: the pointer stays valid for as long as the module is loaded, and
// the caller must not free it.
const TSupSysFunctionTable_* morphokst_media_get_table(void) { return &carriers::cards::KST_TABLE; }
AZU_EXPORT_SYMBOL(morphokst_media_get_table, morphokst_media_get_table)
const TSupSysFunctionTable_* mskey_media_get_table(void) { return &carriers::cards::MSKEY_TABLE; }
AZU_EXPORT_SYMBOL(mskey_media_get_table, mskey_media_get_table)
}
