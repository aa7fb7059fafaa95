// The Rosan card module: an application with its own command class (B0) for PINs, folders and
// files; numbered folders D01 to D99, container files 1 to 7 of fixed sizes addressed by number; a
// user PIN of 6 to 8 characters and an administrator PIN of exactly 8, sent as typed after a role
// byte; the serial number from a card manager's life-cycle data.
#include <cstring>

#include "azu/support/loader.h"
#include "carriers/cards/simple/common.h"
#include "carriers/supsys.h"

namespace carriers::cards {
namespace {

// Turns reader calls into card commands through the function table at the end. Handlers take the
// Card from ctx, check the caller's record, send commands and store what later calls need in the
// Card: the open folder, the open file and its size, and the tries left after a wrong PIN. A file
// is read or written only after it has been opened, because transfers check their range against
// the remembered size. Handlers that leave the current folder, such as logout and the unique name,
// finish by selecting the open folder and file again.
constexpr uint8_t kApplication[] = {0x52, 0x6F, 0x73, 0x61, 0x6E, 0x00, 0x01};
constexpr uint8_t kCardManagers[2][8] = {{0xA0, 0x00, 0x00, 0x00, 0x03, 0x00, 0x00, 0x00},
                                         {0xA0, 0x00, 0x00, 0x01, 0x51, 0x00, 0x00, 0x00}};
// The most one read or write call moves. It must stay below 256, since a read sends its count in a
// single byte.
constexpr uint64_t kChunk = 248;
// "Rosan_" is 6 characters and the 6 serial bytes give 12 hex digits: 18 together.
constexpr uint64_t kUniqueLen = 18;
constexpr uint32_t kLastFile = 7;

// Translates a status word into a reader error. For 63Cx the low digit is the number of tries
// left, so 63C2 stores 2 through arg when arg is given. Words not listed become kInternal.
uint32_t rs_err(uint16_t sw, void* arg) {
  if ((sw & 0xFFF0) == 0x63C0) {
    if (arg != nullptr) *static_cast<uint32_t*>(arg) = sw & 0x0F;
    return kWrongPin;  // 0 tries included; the login turns it into blocked
  }
  switch (sw) {
    case 0x6284:
    case 0x6A82: return kNotFound;
    case 0x65F0: return kBadAnswer;
    case 0x6700:
    case 0x6707:
    case 0x6A84: return kNoSpace;
    case 0x6701: return kLoginAdmin;
    case 0x6702:
    case 0x6982: return kLoginUser;
    case 0x6708: return kOpenFolder;
    case 0x6709: return kOpenFile;
    case 0x6983: return kPinBlocked;
    case 0x6A86:
    case 0x6E00: return kSelectApplet;
    default: return kInternal;
  }
}

const Catalogue kCatalogue{"librdrrosan.cat"};
// Passed as a template argument to the shared handlers in the table, so it has to be a named
// object with static storage.
extern const Registration kRosan;
const Registration kRosan{"ROSAN", "Rosan", &kCatalogue, nullptr, "77777777", rs_err, 0};

// ---- Card steps ----

uint32_t select_application(Card& c) {
  static constexpr uint8_t h[4] = {0x00, 0xA4, 0x04, 0x00};
  const uint32_t st = send(c, h, kApplication, sizeof(kApplication), nullptr, nullptr);
  c.selected = {kSelectedApplet, 0};
  return st;
}

uint32_t select_folder(Card& c, uint16_t number) {
  const uint8_t h[4] = {0xB0, 0xA4, 0x01, static_cast<uint8_t>(number)};
  const uint32_t st = send(c, h);
  c.selected = {kSelectedFolder, number};
  return st;
}

// Selects a file by number and reads its size from a two-byte, big-endian answer: 01 2C is 300.
// When the card refuses, c.selected keeps its former value.
uint32_t select_file(Card& c, uint32_t number, uint64_t* size) {
  const uint8_t h[4] = {0xB0, 0xA4, 0x02, static_cast<uint8_t>(number)};
  uint8_t answer[2];
  uint64_t len = sizeof(answer);
  const uint32_t st = send(c, h, nullptr, 0, answer, &len);
  if (st != kOk) return st;
  c.selected = {kSelectedFile, static_cast<uint16_t>(number)};
  // Checked after c.selected is updated, because the card has accepted the selection even if its
  // answer has the wrong length.
  if (len != sizeof(answer)) return kBadAnswer;
  if (size != nullptr) *size = uint64_t{answer[0]} << 8 | answer[1];
  return kOk;
}

// After a handler that moved the card's current folder: the open folder and file again. The
// reselection's failure is the answer only when the handler's own result was 0.
uint32_t reselect(Card& c, uint32_t result) {
  uint32_t st = select_folder(c, c.folder);
  // File 0 means that no file is open. The size is not asked for, so c.size keeps the value from
  // the opening.
  if (st == kOk && c.file != 0) st = select_file(c, c.file, nullptr);
  return result == kOk ? st : result;
}

// Every role other than the administrator gets the user's byte.
uint8_t role_byte(uint32_t role) { return role == kRoleAdmin ? 1 : 0; }

// The PIN rules: the administrator's exactly 8 characters, the user's 6 to 8; any other role's at
// most 8. A missing PIN or a length outside answers 0x8010002A, a length that is not the string's 87.
uint32_t check_rosan_pin(uint32_t role, const char* pin, uint64_t len) {
  uint64_t min = 0;
  if (role == kRoleAdmin) min = 8;
  else if (role == kRoleUser) min = 6;
  // For a role that is neither user nor administrator a missing PIN passes, and pin_command then
  // sends the role byte alone.
  if (pin == nullptr) return (role == kRoleAdmin || role == kRoleUser) ? kPinTooLong : kOk;
  if (len < min || len > kPinMax) return kPinTooLong;
  // Looking one character past the maximum exposes a longer string: "123456789" given with length
  // 8 measures 9 and is refused instead of being cut.
  if (strnlen(pin, kPinMax + 1) != len) return kBadParameter;
  return kOk;
}

// B0 20 00 00 (verify) or B0 24 01 08 (change): the role byte and the PIN's characters.
uint32_t pin_command(Card& c, uint8_t ins, uint32_t role, const char* pin) {
  uint8_t data[1 + kPinMax] = {role_byte(role)};
  // The bound keeps the copy within data, which has room for the role byte and kPinMax characters.
  // A user's "1234567" goes out as 00 31 32 33 34 35 36 37, eight bytes.
  const size_t n = pin == nullptr ? 0 : strnlen(pin, kPinMax);
  if (n != 0) memcpy(data + 1, pin, n);
  const uint8_t h[4] = {0xB0, ins, static_cast<uint8_t>(ins == 0x24 ? 0x01 : 0x00),
                        static_cast<uint8_t>(ins == 0x24 ? 0x08 : 0x00)};
  const uint32_t st = send(c, h, data, 1 + n, nullptr, nullptr);
  // The PIN's copy must not stay on the stack, whatever the card answered.
  wipe(data, sizeof(data));
  return st;
}

// Checks the PIN's form before anything is sent, so a malformed PIN costs no try. An answer of
// 63C0 arrives as kWrongPin with no tries left and is reported as kPinBlocked.
uint32_t verify(Card& c, uint32_t role, const char* pin, uint64_t len) {
  if (const uint32_t st = check_rosan_pin(role, pin, len)) return st;
  const uint32_t st = pin_command(c, 0x20, role, pin);
  return st == kWrongPin && c.tries == 0 ? kPinBlocked : st;
}

// ---- Handlers ----

uint32_t rs_auth_state(Card& c, TReaderInfoGetParam& rec) {
  const uint32_t role = rec.u.value;
  if (role != kRoleAdmin && role != kRoleUser) return kBadParameter;
  const uint8_t h[4] = {0xB0, 0x20, 0x00, 0x00};
  // A verify command with the role byte and no PIN asks for the state. Success means that no login
  // is needed; a wrong-PIN answer is turned below into the login that is missing.
  const uint8_t data[1] = {role_byte(role)};
  const uint32_t st = send(c, h, data, sizeof(data), nullptr, nullptr);
  if (st != kWrongPin) return st;
  if (role == kRoleAdmin) return c.tries != 0 ? kLoginAdmin : kPinBlocked;
  return c.tries != 0 ? kLoginUser : kLoginAdmin;  // the administrator must unblock
}

uint32_t rs_get_param(void* ctx, void* info) {
  Card* c = card_of(ctx);
  auto* rec = static_cast<TReaderInfoGetParam*>(info);
  if (c == nullptr || rec == nullptr) return kBadParameter;
  if (rec->type == RDR_PARAM_AUTH_STATE) return rs_auth_state(*c, *rec);
  return get_param(info, 0x42A3 | kSoftwarePassword, 0xE0, 0x11);
}

// Answers from constants without a card command; ctx is only tested for null.
uint32_t rs_get_auth_info(void* ctx, void* info) {
  auto* rec = static_cast<TReaderInfoAuthInfo*>(info);
  if (ctx == nullptr || rec == nullptr) return kBadParameter;
  if (rec->role == kRoleUser) return auth_answer(info, 5, 6);
  if (rec->role == kRoleAdmin) return auth_answer(info, 3, 8);
  return kBadParameter;
}

// Selects the application alone, whereas rs_logout also brings back the open folder and file.
uint32_t rs_select_applet(void* ctx, void*) {
  Card* c = card_of(ctx);
  if (c == nullptr) return kBadParameter;
  return select_application(*c);
}

uint32_t rs_get_password_type(void* ctx, void* info) { return user_admin_password_type(ctx, info, true); }

// The first card manager, else the second; a wrong-PIN answer of the first only keeps its tries.
uint32_t select_card_manager(Card& c) {
  static constexpr uint8_t h[4] = {0x00, 0xA4, 0x04, 0x0C};
  uint8_t fci[256];
  uint64_t len = 0;
  // Set before the first attempt, since from here on the Rosan application can no longer be taken
  // as the selected one.
  c.selected = {kSelectedOther, 0};
  if (send(c, h, kCardManagers[0], sizeof(kCardManagers[0]), fci, &len) == kOk) return kOk;
  // The first attempt may have changed the length, so it is reset for the second.
  len = 0;
  return send(c, h, kCardManagers[1], sizeof(kCardManagers[1]), fci, &len);
}

uint32_t rs_unique_get(void* ctx, void* info) {
  Card* c = card_of(ctx);
  auto* rec = static_cast<TSupSysInfoText*>(info);
  if (c == nullptr || rec == nullptr) return kBadParameter;
  // A call settled by the length check ends here, before the card's selection is disturbed.
  if (uint32_t st = 0; text_length_asked(*rec, kUniqueLen, true, st)) return st;
  memset(rec->text, 0, rec->length);
  uint32_t st = select_card_manager(*c);
  uint8_t cplc[256];
  uint64_t len = 0;
  if (st == kOk) {
    static constexpr uint8_t get[4] = {0x80, 0xCA, 0x9F, 0x7F};
    st = send(*c, get, nullptr, 0, cplc, &len);
  }
  // Byte 18 is the last one used below, so at least 19 are needed.
  if (st == kOk && len < 19) st = kBadAnswer;
  // Done after a failure too: the folder and file commands in reselect belong to this application.
  // Its own error counts only if nothing failed earlier.
  const uint32_t back = select_application(*c);
  if (st == kOk) st = back;
  if (st == kOk) {
    const uint8_t serial[6] = {cplc[3], cplc[4], cplc[15], cplc[16], cplc[17], cplc[18]};
    char name[32] = "Rosan_";
    hex_into(name + 6, serial, sizeof(serial));
    st = unique_answer(rec, name, kUniqueLen);
  }
  return reselect(*c, st);
}

// "D" and two decimal digits other than "00"; no name is the application's root, folder 0.
uint32_t rs_folder_open(void* ctx, void* info) {
  Card* c = card_of(ctx);
  auto* rec = static_cast<TReaderInfoFolderOpen*>(info);
  if (c == nullptr || rec == nullptr) return kBadParameter;
  uint16_t number = 0;
  if (rec->name != nullptr && rec->name_len != 0) {
    const char* n = rec->name;
    // The form is checked before any command is sent: "D7", "E07" and "D0A" end here, while "D07"
    // becomes 0 * 10 + 7 = 7.
    if (rec->name_len != 3 || strnlen(n, 4) != 3 || n[0] != 'D' || n[1] < '0' || n[1] > '9' || n[2] < '0' ||
        n[2] > '9')
      return kNotFound;
    number = static_cast<uint16_t>((n[1] - '0') * 10 + (n[2] - '0'));
    if (number == 0) return kNotFound;
  }
  // Cleared before the selection, so no transfer can use the old file's number and size once the
  // folder may have moved. If the selection fails, c.folder still holds the previous folder.
  c->file = 0;
  c->size = 0;
  const uint32_t st = select_folder(*c, number);
  if (st != kOk) return st;
  c->folder = number;
  c->folder_open = number != 0;
  return kOk;
}

// Selecting the application again; the open folder and file stay current.
uint32_t rs_logout(void* ctx, void*) {
  Card* c = card_of(ctx);
  if (c == nullptr) return kBadParameter;
  return reselect(*c, select_application(*c));
}

uint32_t rs_login(void* ctx, void* info) {
  Card* c = card_of(ctx);
  auto* rec = static_cast<TReaderInfoLoginAscii*>(info);
  if (c == nullptr || rec == nullptr) return kBadParameter;
  const uint32_t st = verify(*c, rec->role, rec->pin, rec->pin_len);
  // Tries are written only for a wrong PIN; after success or a blocked PIN the caller's value
  // stays untouched.
  if (st == kWrongPin) rec->tries = c->tries;
  return st;
}

// Either role may authorise a change of the user's PIN, but only the administrator a change of the
// administrator's. These rules are settled before any command goes out.
uint32_t rs_change_pin(void* ctx, void* info) {
  Card* c = card_of(ctx);
  auto* rec = static_cast<TReaderInfoChangePin*>(info);
  if (c == nullptr || rec == nullptr) return kBadParameter;
  if (rec->role != kRoleAdmin && rec->role != kRoleUser) return kNotSupported;
  if (rec->auth_role != kRoleAdmin && rec->auth_role != kRoleUser) return kLoginUser;
  if (rec->role == kRoleAdmin && rec->auth_role == kRoleUser) return kLoginAdmin;
  // The change command carries only the new PIN, so the authorising PIN has to be verified just
  // before it. When both PINs are bad, the caller gets the authorising one's error.
  if (const uint32_t st = verify(*c, rec->auth_role, rec->auth_pin, rec->auth_len)) return st;
  if (const uint32_t st = check_rosan_pin(rec->role, rec->new_pin, rec->new_len)) return st;
  return pin_command(*c, 0x24, rec->role, rec->new_pin);
}

uint32_t rs_file_open(void* ctx, void* info) {
  Card* c = card_of(ctx);
  auto* rec = static_cast<TReaderInfoOpen*>(info);
  if (c == nullptr || rec == nullptr || rec->size < 8 || rec->number < 1 || rec->number > kLastFile)
    return kBadParameter;
  uint64_t size = 0;
  const uint32_t st = select_file(*c, rec->number, &size);
  return keep_open_file(*c, st, rec->number, 0, size);
}

// Covers the null card too, so callers test only their record. Excluding negative values allows
// the later casts to unsigned, and an offset below 0x8000 fits the two header bytes.
bool rs_transfer_ok(const Card* c, int64_t offset, int64_t length) {
  return c != nullptr && c->file != 0 && offset >= 0 && offset < 0x8000 && length >= 0 && length < 0x8000;
}

// A chunk that would pass the end of the file is refused whole.
uint32_t rs_file_read(void* ctx, void* info) {
  Card* c = card_of(ctx);
  auto* rec = static_cast<TReaderInfoRead*>(info);
  if (rec == nullptr || !rs_transfer_ok(c, rec->offset, rec->length)) return kBadParameter;
  const uint64_t offset = static_cast<uint64_t>(rec->offset);
  const uint64_t n = static_cast<uint64_t>(rec->length) < kChunk ? static_cast<uint64_t>(rec->length) : kChunk;
  if (n == 0) return kOk;
  // Only this chunk is tested, not the whole request. In a 300-byte file, 1000 bytes from offset 0
  // get their first 248; the next chunk, 248 + 248 = 496, is refused.
  if (offset + n > c->size) return kNoSpace;
  const uint8_t h[4] = {0xB0, 0xB0, static_cast<uint8_t>(offset >> 8), static_cast<uint8_t>(offset)};
  const uint8_t data[1] = {static_cast<uint8_t>(n)};
  uint64_t got = n;
  const uint32_t st = send(*c, h, data, sizeof(data), static_cast<uint8_t*>(rec->buf), &got);
  if (st != kOk) return st;
  rec->length -= static_cast<int64_t>(got);
  return kOk;
}

// Follows the read's limits, but the bytes themselves are the command's data and the count is
// their length. Offset 300 goes into the header as 01 2C.
uint32_t rs_file_write(void* ctx, void* info) {
  Card* c = card_of(ctx);
  auto* rec = static_cast<TReaderInfoWrite*>(info);
  if (rec == nullptr || !rs_transfer_ok(c, rec->offset, rec->length)) return kBadParameter;
  const uint64_t offset = static_cast<uint64_t>(rec->offset);
  const uint64_t n = static_cast<uint64_t>(rec->length) < kChunk ? static_cast<uint64_t>(rec->length) : kChunk;
  if (n == 0) return kOk;
  if (offset + n > c->size) return kNoSpace;
  const uint8_t h[4] = {0xB0, 0xD0, static_cast<uint8_t>(offset >> 8), static_cast<uint8_t>(offset)};
  const uint32_t st = send(*c, h, static_cast<const uint8_t*>(rec->data), n, nullptr, nullptr);
  if (st != kOk) return st;
  return transfer_end(*rec, n, false);
}

// Rows must stay in order of their function codes; a new handler goes where its code belongs, not
// at the end.
constexpr TSupSysFunction_ kTable[] = {
    {SUPSYS_FUN_NICKNAME, info_nickname<kRosan>},
    {SUPSYS_FUN_NAME, info_name<kRosan>},
    {SUPSYS_FUN_INSTANCE, info_instance<kRosan>},
    {SUPSYS_FUN_CONTEXT_DUP, card_dup},
    {SUPSYS_FUN_CONTEXT_FREE, card_free},
    {SUPSYS_FUN_VERSIONSUPPORT, supsys_info_versionsupport},
    {SUPSYS_FUN_REGISTER, card_register<kRosan>},
    {SUPSYS_FUN_UNREGISTER, card_unregister},
    {READER_FUN_GET_PARAM, rs_get_param},
    {READER_FUN_GET_AUTH_INFO, rs_get_auth_info},
    {READER_FUN_SELECT_APPLET, rs_select_applet},
    {READER_FUN_PASSWORD_TYPE, rs_get_password_type},
    {READER_FUN_MEDIA_CONNECT, card_media_connect},
    {READER_FUN_UNIQUE, rs_unique_get},
    {READER_FUN_FOLDER_OPEN, rs_folder_open},
    {READER_FUN_LOGOUT, rs_logout},
    {READER_FUN_LOGIN_EX, rs_login},
    {READER_FUN_FILE_OPEN, rs_file_open},
    {READER_FUN_FILE_CLOSE, cached_file_close},
    {READER_FUN_CHANGE_PIN, rs_change_pin},
    {READER_FUN_FILE_READ, rs_file_read},
    {READER_FUN_FILE_WRITE, rs_file_write},
    {READER_FUN_FILE_CHSIZE, fixed_file_chsize},
    {READER_FUN_FILE_LENGTH, cached_file_size},
};
// Stops the build when a row is out of order.
static_assert(sorted(kTable), "Rosan table sorted by code");
const TSupSysFunctionTable_ RS_TABLE = table_of(kTable);

}  // namespace
}  // namespace carriers::cards

extern "C" {
// C linkage keeps the name unmangled. The table has static storage, so the caller must not free
// it.
const TSupSysFunctionTable_* rosan_media_get_table(void) { return &carriers::cards::RS_TABLE; }
AZU_EXPORT_SYMBOL(rosan_media_get_table, rosan_media_get_table)
}
