// The InPaSpot card module: an application with class-80 commands, up to four folders "A" to "D",
// files by container file number that the card sizes, one PIN with card-side PIN parameters and
// an optional day count sent with each PIN. Three registrations share every handler: INPASPOT,
// INPASPOT1 and INPASPOT2 (which does not list its folders).
#include <sys/time.h>

#include <cstring>
#include <ctime>

#include "azu/support/loader.h"
#include "azu/support/timeutil.h"
#include "carriers/cards/simple/common.h"
#include "carriers/supsys.h"

namespace carriers::cards {
namespace {

// Serves three registrations of one card application with the same handlers, each reached through
// its own table at the end. A handler checks its record, sends a class 80 command and translates
// the status in steps: inpaspot_error maps the card's word, then the handler may turn that into an
// answer that fits its operation. Card carries the open folder and file, the PIN parameters read
// at most once after a connect, and the retry mark that file operations share. Connecting clears
// the PIN parameters and locking clears the retry mark; a folder is opened before its files, and a
// file before its data moves.
constexpr uint8_t kApplication[] = {0xF6, 'C', 'I', 'N', 'P', 'A', 'S', 'P', 'O', 'T', 0x01};
constexpr uint64_t kChunk = 254;
// The 9 characters of "INPASPOT_" and 8 hex digits for the 4 number bytes, without a terminator.
constexpr uint64_t kUniqueLen = 17;
// The answer for 6A80. inpaspot_file_chsize turns it into kShortFile; the other handlers hand it
// on as it is.
constexpr uint32_t kDamaged = 1330;

uint32_t inpaspot_error(uint16_t sw, void* arg) {
  // 63Cx carries the tries left in its last digit, so 63C2 goes to map_tries. 63C0 is kept out of
  // that path because no try is left, and is answered below like 6983 as a blocked PIN.
  if ((sw & 0xFFF0) == 0x63C0 && sw != 0x63C0) return map_tries(sw, arg);
  switch (sw) {
    case 0x63C0:
    case 0x6983: return kPinBlocked;
    case 0x62F3:
    case 0x6B00: return kNoSpace;
    case 0x6500:
    case 0x6A82: return kNotFound;
    // The callers give this one a second meaning: file_result counts it to decide between a new
    // login and changing all passwords, and inpaspot_login turns it into kNewPin.
    case 0x6982: return kLoginOnly;
    // Rarely the final answer. open_folder_on_card makes it kSelectApplet, file_result kLoginOnly
    // and inpaspot_folder_clear kNotFound, each according to what was missing for its own command.
    case 0x6985: return kOpenFolder;
    case 0x6A80: return kDamaged;
    case 0x6D00: return kSelectApplet;
    default: return kUnknownCard;
  }
}

const Catalogue kCatalogue{"librdrinpaspot.cat"};
constexpr TSupSysInfoIdsEntry kRows[] = {{0, 0x3000, 6}, {2, 0x2000, 1}};
constexpr TSupSysInfoIdsEntry kRows1[] = {{0, 0x2000, 6}, {2, 0x2000, 1}};
constexpr TSupSysInfoIdsEntry kRows2[] = {{0, 0x4000, 6}, {2, 0x2000, 1}};
// The three sets differ only in the middle value of their first row.
const TSupSysInfoIds INPASPOT_IDS{2, kRows}, INPASPOT1_IDS{2, kRows1}, INPASPOT2_IDS{2, kRows2};
extern const Registration kInPaSpot, kInPaSpot1, kInPaSpot2;
// No name code: the display names come from the catalogue.
const Registration kInPaSpot{"INPASPOT", nullptr, &kCatalogue, &INPASPOT_IDS, "77777777", inpaspot_error, 0};
const Registration kInPaSpot1{"INPASPOT1", nullptr, &kCatalogue, &INPASPOT1_IDS, "77777777", inpaspot_error, 1};
const Registration kInPaSpot2{"INPASPOT2", nullptr, &kCatalogue, &INPASPOT2_IDS, "77777777", inpaspot_error, 2};

// ---- Card steps ----

uint32_t select_application(Card& c) {
  static constexpr uint8_t h[4] = {0x00, 0xA4, 0x04, 0x00};
  const uint32_t st = send(c, h, kApplication, sizeof(kApplication), nullptr, nullptr);
  c.selected = {kSelectedApplet, 0};
  return st;
}

uint32_t open_folder_on_card(Card& c, const char* name) {
  static constexpr uint8_t h[4] = {0x80, 0xD0, 0x00, 0x00};
  const size_t n = strlen(name);
  // The data is the name followed by as many zero bytes, so "A" goes out as 41 00. The buffer is
  // twice the size of the folder name field, which leaves room for any terminated name that field
  // can hold.
  uint8_t data[2 * sizeof(c.folder_name)] = {};
  memcpy(data, name, n);
  uint32_t st = send(c, h, data, 2 * n, nullptr, nullptr);
  c.selected = {kSelectedFolder, 0};
  // For this command the missing condition is the application and not a folder, so the caller is
  // told to select it.
  return st == kOpenFolder ? kSelectApplet : st;
}

// The file number travels in P2. The last two of the four answer bytes are the size, high byte
// first: 04 10 is 1040. Card's file and size are left to the caller, which lets reselect reopen a
// file without changing them.
uint32_t open_file_on_card(Card& c, uint32_t number, uint64_t* size) {
  const uint8_t h[4] = {0x80, 0xE0, 0x00, static_cast<uint8_t>(number)};
  uint8_t answer[4];
  uint64_t len = sizeof(answer);
  const uint32_t st = send(c, h, nullptr, 0, answer, &len);
  if (st != kOk) return st;
  // Recorded before the length is checked, since the card has opened the file whatever its answer
  // looks like.
  c.selected = {kSelectedFile, static_cast<uint16_t>(number)};
  if (len != sizeof(answer)) return kUnknownCard;
  if (size != nullptr) *size = uint64_t{answer[2]} << 8 | answer[3];
  return kOk;
}

// After the application was selected again: the open folder and file again. The reselection's
// failure is the answer only when the handler's own result was 0.
uint32_t reselect(Card& c, uint32_t result) {
  uint32_t st = kOk;
  // Selecting the application closed both, and the file can only be reopened inside its folder, so
  // a folder that fails to open ends the sequence.
  if (c.folder_open) st = open_folder_on_card(c, c.folder_name);
  if (st == kOk && c.file != 0) st = open_file_on_card(c, c.file, nullptr);
  return result == kOk ? st : result;
}

// The PIN parameters, once per binding. A card that does not answer them still works.
uint32_t read_pin_params(Card& c) {
  // Cleared by inpaspot_connect_carrier, so the command is sent again after the next connect.
  if (c.params_read) return kOk;
  c.pin_flags = 0;
  memset(c.pin_params, 0, sizeof(c.pin_params));
  static constexpr uint8_t h[4] = {0x80, 0xC2, 0x03, 0x00};
  uint8_t answer[9];
  uint64_t len = sizeof(answer);
  const uint32_t st = send(c, h, nullptr, 0, answer, &len);
  if (st != kOk) {
    // A refusal is remembered as an answer: the flags stay 0, the caller goes on, and later calls
    // do not ask the card again.
    c.params_read = c.params_missing = true;
    return kOk;
  }
  // An answer of the wrong length is an error and leaves params_read false, so the next call asks
  // once more.
  if (len != sizeof(answer)) return kUnknownCard;
  // Byte 0 holds the flags and the parameters start at byte 1, so pin_params[3] is byte 4 of the
  // answer.
  c.pin_flags = answer[0];
  memcpy(c.pin_params, answer + 1, sizeof(c.pin_params));
  c.params_read = true;
  c.params_missing = false;
  return kOk;
}

// The flags are 0 until read_pin_params has run, so a caller that skips it would send the PIN
// without the day count. Login and PIN change both call it first.
bool wants_day_count(const Card& c) { return !c.params_missing && (c.pin_flags & 0x02) != 0; }

// Day of the year plus the whole part of (year - 2016) x 365.2425, in UTC; before 2016 counts as
// 2016. The card compares what it was given.
uint32_t day_count() {
  struct timeval now {};
  support_gettimeofday(&now);
  const time_t t = now.tv_sec;
  struct tm utc {};
  gmtime_r(&t, &utc);
  const int year = utc.tm_year + 1900 < 2016 ? 2016 : utc.tm_year + 1900;
  // tm_yday starts at 0 for 1 January, so the count starts at 1.
  const int yday = utc.tm_yday + 1;
  // For 1 March 2024 the day is 61 and 8 x 3652425 / 10000 is 2921 after the fraction is dropped,
  // together 2982. A clock before 2016 adds nothing for the years and yields just the day of the
  // year.
  return static_cast<uint32_t>(yday) + static_cast<uint32_t>((year - 2016) * 3652425LL / 10000);
}

// The PIN block and, when the card wants it, the day count: 8 or 12 bytes. Wiped by the caller.
size_t pin_data(const Card& c, const char* pin, uint8_t (&data)[12]) {
  // The array parameter fixes the room for both parts. The caller must send only as many bytes as
  // the return value says, because the last four are not written when no day count is wanted.
  uint8_t block[8];
  pin_block(c, pin, block);
  memcpy(data, block, sizeof(block));
  wipe(block, sizeof(block));
  if (!wants_day_count(c)) return 8;
  const uint32_t d = day_count();
  // High byte first: 2982 is 0x0BA6 and goes out as 00 00 0B A6.
  data[8] = static_cast<uint8_t>(d >> 24);
  data[9] = static_cast<uint8_t>(d >> 16);
  data[10] = static_cast<uint8_t>(d >> 8);
  data[11] = static_cast<uint8_t>(d);
  return 12;
}

// A file operation refused with 0x252D1230: the core logs in and repeats; a second refusal within
// one lock asks to change every password.
uint32_t file_result(Card& c, uint32_t st) {
  // A success leaves the retry mark alone here; for reads and writes transfer_result clears it
  // instead.
  if (st == kOk || st == kPartial) return st;
  if (st == kLoginOnly) {
    // The first refusal sets the mark and asks for a login. If the repeated operation is refused
    // as well, the mark is cleared and kChangeAll is the answer, so a third refusal starts the
    // sequence again.
    if (c.retry) {
      c.retry = 0;
      return kChangeAll;
    }
    c.retry = 1;
    return kLoginOnly;
  }
  // Any other failure breaks the sequence. kOpenFolder is also reported as a need to log in, but
  // it does not count as the first refusal.
  c.retry = 0;
  return st == kOpenFolder ? kLoginOnly : st;
}

// ---- Handlers ----

uint32_t inpaspot_system_flags(void* ctx, void* info) {
  auto* rec = static_cast<TSupSysInfoFlags*>(info);
  if (ctx == nullptr || rec == nullptr) return kBadParameter;
  if (rec->set != SUPSYS_FLAGS_READER) return kNotSupported;
  const uint64_t bits = rec->bits < 4 ? rec->bits : 4;
  // Flags fill the byte from the top bit, and only as many as the caller has room for are set: 4
  // bits give C0, 1 bit gives 80. With no buffer or no bits nothing is written.
  if (rec->buf != nullptr && bits != 0) rec->buf[0] = static_cast<uint8_t>(0xC0 & (0xFF << (8 - bits)));
  // The number of flags that exist, reported even when fewer were asked for, so the caller can
  // come back with enough room.
  rec->bits = 4;
  return kOk;
}

// Clearing the mark here is what limits the count of refusals in file_result to a single lock.
uint32_t inpaspot_reader_lock(void* ctx, void*) {
  Card* c = card_of(ctx);
  if (c == nullptr) return kBadParameter;
  c->retry = 0;
  return kOk;
}

uint32_t inpaspot_connect_carrier(void* ctx, void* info) {
  Card* c = card_of(ctx);
  if (c == nullptr || info == nullptr) return kBadParameter;
  // What was read earlier may belong to another card, so the parameters are forgotten and the next
  // login or question about the PIN reads them afresh.
  c->pin_flags = 0;
  memset(c->pin_params, 0, sizeof(c->pin_params));
  c->params_read = c->params_missing = false;
  static_cast<TReaderInfoConnectCarrier*>(info)->applets = 1;
  return kOk;
}

uint32_t inpaspot_get_param(void* ctx, void* info) {
  if (ctx == nullptr) return kBadParameter;
  return get_param(info, 0x1004, 0xE8, 0x01);
}

uint32_t inpaspot_get_auth_info(void* ctx, void* info) {
  Card* c = card_of(ctx);
  auto* rec = static_cast<TReaderInfoAuthInfo*>(info);
  if (c == nullptr || rec == nullptr || rec->role != kRoleOnly) return kBadParameter;
  if (const uint32_t st = read_pin_params(*c)) return st;
  // The parameter counts only when flag 04 says so. A card that refused the parameters has flags
  // of 0 and therefore gets 0 here.
  return auth_answer(info, 3, (c->pin_flags & 0x04) != 0 ? c->pin_params[3] : 0);
}

// Only the application is selected; unlike inpaspot_unique_get, nothing is reopened afterwards.
uint32_t inpaspot_select_application(void* ctx, void*) {
  Card* c = card_of(ctx);
  if (c == nullptr) return kBadParameter;
  return select_application(*c);
}

uint32_t inpaspot_get_password_type(void* ctx, void* info) {
  auto* rec = static_cast<TReaderInfoValue32*>(info);
  // The record is used both ways: the upper four bits bring the role in, and the password type is
  // added to the lower ones.
  if (ctx == nullptr || rec == nullptr || (rec->value & 0xF0) != kRoleOnly) return kBadParameter;
  rec->value |= 0x02;
  return kOk;
}

uint32_t inpaspot_unique_get(void* ctx, void* info) {
  Card* c = card_of(ctx);
  auto* rec = static_cast<TSupSysInfoText*>(info);
  if (c == nullptr || rec == nullptr) return kBadParameter;
  // Answered before any command, so a caller that only wants the length does not disturb the open
  // folder and file.
  if (uint32_t st = 0; text_length_asked(*rec, kUniqueLen, false, st)) return st;
  // The number is asked for with the application freshly selected, which costs the open folder and
  // file; reselect at the end restores them.
  uint32_t st = select_application(*c);
  uint8_t number[4];
  uint64_t len = sizeof(number);
  if (st == kOk) {
    static constexpr uint8_t h[4] = {0x80, 0xC4, 0x00, 0x00};
    st = send(*c, h, nullptr, 0, number, &len);
  }
  if (st == kOk && len != sizeof(number)) st = kUnknownCard;
  if (st == kOk) {
    char name[32] = "INPASPOT_";
    // The digits go right after the 9 prefix characters. The initialiser zero-fills the rest of
    // the array, and 17 characters leave ample room in 32.
    hex_into(name + 9, number, sizeof(number));
    st = unique_answer(rec, name, kUniqueLen);
  }
  // Called after failures too, because the selection above may already have closed the folder; a
  // failure in st is still the one returned.
  return reselect(*c, st);
}

// The second answer byte is the number of folders, and the letters are given out in order: 3 lists
// A, B and C.
uint32_t inpaspot_folder_enum_open(void* ctx, void* info) {
  Card* c = card_of(ctx);
  auto* rec = static_cast<TReaderInfoFolderEnum*>(info);
  if (c == nullptr || rec == nullptr) return kBadParameter;
  static constexpr uint8_t h[4] = {0x80, 0xC2, 0x00, 0x00};
  uint8_t answer[2];
  uint64_t len = sizeof(answer);
  const uint32_t st = send(*c, h, nullptr, 0, answer, &len);
  if (st != kOk) return st;
  if (len != sizeof(answer)) return kUnknownCard;
  static const char* const kLetters[] = {"A", "AB", "ABC", "ABCD"};
  // The range check guards the index below; a count of 0 or above 4 would read outside kLetters.
  if (answer[1] < 1 || answer[1] > 4) return kUnknownCard;
  return letters_open(rec, kLetters[answer[1] - 1]);
}

uint32_t inpaspot_folder_open(void* ctx, void* info) {
  Card* c = card_of(ctx);
  auto* rec = static_cast<TReaderInfoFolderOpen*>(info);
  if (c == nullptr || rec == nullptr) return kBadParameter;
  // The old file is forgotten first, so a failed open leaves no file that reselect would try to
  // reopen.
  c->file = 0;
  c->size = 0;
  // No name means leaving the folders: the application is selected and no folder counts as open,
  // not even if that selection fails.
  if (rec->name == nullptr || rec->name_len == 0 || rec->name[0] == 0) {
    c->folder_open = false;
    return select_application(*c);
  }
  if (folder_letter(rec->name, rec->name_len) < 0 || rec->name[0] > 'D') return kNotFound;
  // The caller's name comes with a length and need not end in zero, while open_folder_on_card uses
  // strlen; hence the terminated copy.
  char name[2] = {rec->name[0], 0};
  const uint32_t st = open_folder_on_card(*c, name);
  if (st != kOk) return st;
  // Recorded only after the card accepted the folder, since reselect opens whatever name stands
  // here.
  memcpy(c->folder_name, name, sizeof(name));
  c->folder_open = true;
  return kOk;
}

uint32_t inpaspot_logout(void* ctx, void*) {
  Card* c = card_of(ctx);
  if (c == nullptr) return kBadParameter;
  static constexpr uint8_t h[4] = {0x80, 0x22, 0x00, 0x00};
  return send(*c, h);
}

uint32_t inpaspot_login(void* ctx, void* info) {
  Card* c = card_of(ctx);
  auto* rec = static_cast<TReaderInfoLoginAscii*>(info);
  if (c == nullptr || rec == nullptr) return kBadParameter;
  if (const uint32_t st = check_pin(rec->pin, rec->pin_len, true)) return st;
  // Has to come before pin_data, which decides between 8 and 12 bytes by the flags read here.
  if (const uint32_t st = read_pin_params(*c)) return st;
  uint8_t data[12];
  const size_t n = pin_data(*c, rec->pin, data);
  static constexpr uint8_t h[4] = {0x80, 0x20, 0x00, 0x00};
  uint32_t st = send(*c, h, data, n, nullptr, nullptr);
  // Cleared whatever the card answered, since the buffer holds the PIN.
  wipe(data, sizeof(data));
  if (st == kWrongPin) rec->tries = c->tries;
  // Being told to log in makes no sense as the answer to a login, so here that status asks for a
  // new PIN.
  if (st == kLoginOnly) st = kNewPin;
  return st;
}

// The command names no folder and works on the one the card has open; with none open the answer is
// kNotFound.
uint32_t inpaspot_folder_clear(void* ctx, void*) {
  Card* c = card_of(ctx);
  if (c == nullptr) return kBadParameter;
  static constexpr uint8_t h[4] = {0x80, 0xD4, 0x00, 0x00};
  const uint32_t st = send(*c, h);
  return st == kOpenFolder ? kNotFound : st;
}

uint32_t inpaspot_file_open(void* ctx, void* info) {
  Card* c = card_of(ctx);
  auto* rec = static_cast<TReaderInfoOpen*>(info);
  if (c == nullptr || rec == nullptr || rec->size < 8) return kBadParameter;
  // The size goes to 0 before the attempt, and only a successful open sets it again together with
  // the file number that reselect needs.
  c->size = 0;
  uint64_t size = 0;
  const uint32_t st = open_file_on_card(*c, rec->number, &size);
  if (st != kOk) return st;
  c->file = rec->number;
  c->size = size;
  return kOk;
}

uint32_t inpaspot_file_close(void* ctx, void*) {
  Card* c = card_of(ctx);
  if (c == nullptr) return kBadParameter;
  static constexpr uint8_t h[4] = {0x80, 0xE2, 0x00, 0x00};
  // The status is ignored on purpose: the file counts as closed in Card whatever the card says, so
  // closing succeeds for any valid context.
  send(*c, h);
  c->file = 0;
  c->size = 0;
  return kOk;
}

// The file is named by its number and need not be open. A refusal takes the same login and repeat
// path as a refused read or write.
uint32_t inpaspot_file_unlink(void* ctx, void* info) {
  Card* c = card_of(ctx);
  auto* rec = static_cast<TReaderInfoUnlink*>(info);
  if (c == nullptr || rec == nullptr) return kBadParameter;
  const uint8_t h[4] = {0x80, 0xE4, 0x00, static_cast<uint8_t>(rec->number)};
  return file_result(*c, send(*c, h));
}

// Only the new PIN is sent, with the day count if wanted. The old PIN in the record is not looked
// at, so whether the change is allowed is up to the card.
uint32_t inpaspot_passwd_change(void* ctx, void* info) {
  Card* c = card_of(ctx);
  auto* rec = static_cast<TReaderInfoChangePin*>(info);
  if (c == nullptr || rec == nullptr) return kBadParameter;
  if (const uint32_t st = check_pin(rec->new_pin, rec->new_len, true)) return st;
  if (const uint32_t st = read_pin_params(*c)) return st;
  uint8_t data[12];
  const size_t n = pin_data(*c, rec->new_pin, data);
  static constexpr uint8_t h[4] = {0x80, 0x24, 0x00, 0x00};
  const uint32_t st = send(*c, h, data, n, nullptr, nullptr);
  wipe(data, sizeof(data));
  return st;
}

// Class, read and write instruction, then the largest read and write. Both transfers use this one
// description, so they keep the same chunk limit.
constexpr Binary kBinary{0x80, 0xEA, 0xEC, kChunk, kChunk, true};

// Only a refusal by the card may count towards kChangeAll. Any other result, success included,
// clears the mark, so the next refusal is a first one again.
uint32_t transfer_result(Card& c, uint32_t st, bool card_failed) {
  if (card_failed) return file_result(c, st);
  c.retry = 0;
  return st;
}

uint32_t inpaspot_file_read(void* ctx, void* info) {
  Card* c = card_of(ctx);
  auto* rec = static_cast<TReaderInfoRead*>(info);
  if (c == nullptr || rec == nullptr || !transfer_ok(rec->offset, rec->length)) return kBadParameter;
  bool failed = false;
  const uint32_t st = read_chunk(*c, *rec, kBinary, 0, &failed);
  return transfer_result(*c, st, failed);
}

uint32_t inpaspot_file_write(void* ctx, void* info) {
  Card* c = card_of(ctx);
  auto* rec = static_cast<TReaderInfoWrite*>(info);
  if (c == nullptr || rec == nullptr || !transfer_ok(rec->offset, rec->length)) return kBadParameter;
  bool failed = false;
  const uint32_t st = write_chunk(*c, *rec, kBinary, 0, &failed);
  return transfer_result(*c, st, failed);
}

uint32_t inpaspot_file_chsize(void* ctx, void* info) {
  Card* c = card_of(ctx);
  auto* rec = static_cast<TReaderInfoValue64*>(info);
  if (c == nullptr || rec == nullptr) return kBadParameter;
  const uint64_t wanted = rec->value;
  // The wanted size travels in P1-P2, high byte first: 1040 is 04 10. There is no command data.
  const uint8_t h[4] = {0x80, 0xE8, static_cast<uint8_t>(wanted >> 8), static_cast<uint8_t>(wanted)};
  uint8_t answer[2];
  uint64_t len = sizeof(answer);
  uint32_t st = send(*c, h, nullptr, 0, answer, &len);
  // For this command 6A80 means that the size could not be given, so it is renamed before
  // file_result sees it.
  if (st == kDamaged) st = kShortFile;
  if (st != kOk) return file_result(*c, st);
  if (len != sizeof(answer)) return kUnknownCard;
  c->retry = 0;
  // The card answers with the size it really gave, and both Card and the caller get that value. If
  // 2000 was asked for and the answer is 04 00, both hold 1024 and the result is kShortFile,
  // although the file was resized.
  c->size = uint64_t{answer[0]} << 8 | answer[1];
  rec->value = c->size;
  return c->size < wanted ? kShortFile : kOk;
}

// Asks the card each time and does not use or update the size kept in Card. A refusal is returned
// as mapped, without touching the retry mark.
uint32_t inpaspot_file_size(void* ctx, void* info) {
  Card* c = card_of(ctx);
  auto* rec = static_cast<TReaderInfoValue64*>(info);
  if (c == nullptr || rec == nullptr) return kBadParameter;
  static constexpr uint8_t h[4] = {0x80, 0xE6, 0x00, 0x00};
  uint8_t answer[2];
  uint64_t len = sizeof(answer);
  const uint32_t st = send(*c, h, nullptr, 0, answer, &len);
  if (st != kOk) return st;
  if (len != sizeof(answer)) return kUnknownCard;
  rec->value = uint64_t{answer[0]} << 8 | answer[1];
  return kOk;
}

// ENUM stands in the middle because the tables must be in code order. It brings its own trailing
// comma, so it can be left empty without breaking the list.
#define INPASPOT_ENTRIES(R, ENUM)                                                       \
  {SUPSYS_FUN_NICKNAME, info_nickname<R>}, {SUPSYS_FUN_INSTANCE, info_instance<R>},     \
      {SUPSYS_FUN_CONTEXT_DUP, card_dup}, {SUPSYS_FUN_CONTEXT_FREE, card_free},         \
      {SUPSYS_FUN_INFO_IDS, info_ids<R>}, {SUPSYS_FUN_FLAGS, inpaspot_system_flags},    \
      {SUPSYS_FUN_VERSIONSUPPORT, supsys_info_versionsupport},                          \
      {SUPSYS_FUN_REGISTER, card_register<R>}, {SUPSYS_FUN_UNREGISTER, card_unregister}, \
      {READER_FUN_LOCK, inpaspot_reader_lock},                                          \
      {READER_FUN_CONNECT_CARRIER, inpaspot_connect_carrier},                           \
      {READER_FUN_DISCONNECT_CARRIER, card_disconnect},                                 \
      {READER_FUN_GET_PARAM, inpaspot_get_param},                                       \
      {READER_FUN_GET_AUTH_INFO, inpaspot_get_auth_info},                               \
      {READER_FUN_SELECT_APPLET, inpaspot_select_application},                          \
      {READER_FUN_PASSWORD_TYPE, inpaspot_get_password_type},                           \
      {READER_FUN_MEDIA_CONNECT, card_media_connect},                                   \
      {READER_FUN_UNIQUE, inpaspot_unique_get}, ENUM                                    \
      {READER_FUN_FOLDER_OPEN, inpaspot_folder_open},                                   \
      {READER_FUN_LOGOUT, inpaspot_logout}, {READER_FUN_LOGIN_EX, inpaspot_login},      \
      {READER_FUN_FOLDER_CLEAR, inpaspot_folder_clear},                                 \
      {READER_FUN_FILE_OPEN, inpaspot_file_open},                                       \
      {READER_FUN_FILE_CLOSE, inpaspot_file_close},                                     \
      {READER_FUN_FILE_UNLINK, inpaspot_file_unlink},                                   \
      {READER_FUN_CHANGE_PIN, inpaspot_passwd_change},                                  \
      {READER_FUN_FILE_READ, inpaspot_file_read},                                       \
      {READER_FUN_FILE_WRITE, inpaspot_file_write},                                     \
      {READER_FUN_FILE_CHSIZE, inpaspot_file_chsize},                                   \
      {READER_FUN_FILE_LENGTH, inpaspot_file_size},

#define INPASPOT_ENUM                                           \
  {READER_FUN_FOLDER_ENUM_OPEN, inpaspot_folder_enum_open},     \
      {READER_FUN_FOLDER_ENUM_NEXT, letters_enum_next<nullptr>}, \
      {READER_FUN_FOLDER_ENUM_CLOSE, letters_enum_close},

constexpr TSupSysFunction_ kTable[] = {INPASPOT_ENTRIES(kInPaSpot, INPASPOT_ENUM)};
constexpr TSupSysFunction_ kTable1[] = {INPASPOT_ENTRIES(kInPaSpot1, INPASPOT_ENUM)};
// The empty second argument drops the three folder listing entries; folders can still be opened by
// name.
constexpr TSupSysFunction_ kTable2[] = {INPASPOT_ENTRIES(kInPaSpot2, )};
// Checked for each table separately, since leaving out the listing entries gives the third one a
// different sequence.
static_assert(sorted(kTable) && sorted(kTable1) && sorted(kTable2), "InPaSpot tables sorted by code");
const TSupSysFunctionTable_ INPASPOT_TABLE = table_of(kTable);
const TSupSysFunctionTable_ INPASPOT1_TABLE = table_of(kTable1);
const TSupSysFunctionTable_ INPASPOT2_TABLE = table_of(kTable2);

}  // namespace

// The day count the card is sent (for the tests of the ageing scheme).
uint32_t inpaspot_day_count() { return day_count(); }

}  // namespace carriers::cards

extern "C" {
// Each accessor returns a constant table that lives as long as the module, so the caller keeps the
// pointer and frees nothing.
const TSupSysFunctionTable_* inpaspot_media_get_table(void) { return &carriers::cards::INPASPOT_TABLE; }
const TSupSysFunctionTable_* inpaspot1_media_get_table(void) { return &carriers::cards::INPASPOT1_TABLE; }
const TSupSysFunctionTable_* inpaspot2_media_get_table(void) { return &carriers::cards::INPASPOT2_TABLE; }
AZU_EXPORT_SYMBOL(inpaspot_media_get_table, inpaspot_media_get_table)
AZU_EXPORT_SYMBOL(inpaspot1_media_get_table, inpaspot1_media_get_table)
AZU_EXPORT_SYMBOL(inpaspot2_media_get_table, inpaspot2_media_get_table)
}
