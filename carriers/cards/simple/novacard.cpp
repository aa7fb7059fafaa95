// The Novacard card module: an ISO 7816-4 file-system card with the applet "RIRUR"; container
// folders are dedicated files under the master file named by four hexadecimal digits, container
// file n of a folder is folder + n (file 7 is 0B07 for all), files have fixed sizes; a user PIN
// (0A) and an administrator PIN (0B), both packed; the serial number from the card manager's
// life-cycle data.
#include <cstring>

#include "azu/support/loader.h"
#include "carriers/cards/simple/common.h"
#include "carriers/supsys.h"

namespace carriers::cards {
namespace {

// Drives a smart card with ISO 7816-4 commands and answers the framework's calls through one
// sorted table of handlers, which a single exported function hands out. Handlers get their state
// from the context with card_of, and the selection helpers note in its selected field where the
// card was last sent. Opening a folder sets the base from which file opening computes a card file
// identifier, and reading or writing needs a file that is open. A handler that must leave the open
// folder or file for a command of its own goes through reselect to bring both back.
constexpr uint8_t kApplet[] = {'R', 'I', 'R', 'U', 'R'};
constexpr uint8_t kCardManager[] = {0xA0, 0x00, 0x00, 0x00, 0x03, 0x00, 0x00};
constexpr uint16_t kMasterFile = 0x3F00;
constexpr uint16_t kAdminFile = 0x0B0B;
constexpr uint64_t kChunk = 248;
// The text is the 9 characters of "NOVACARD_" and 16 hexadecimal digits for 8 bytes, 25 in all; it
// must change with the prefix or the serial buffer in nova_unique_get.
constexpr uint64_t kUniqueLen = 25;

uint32_t nova_err(uint16_t sw, void* arg) {
  // The last digit of 63Cx is the count of tries left, so the mask lets 63C0 to 63CF through;
  // 63C2, for example, leaves two tries. This has to come before the switch, which matches whole
  // status words only.
  if ((sw & 0xFFF0) == 0x63C0) return map_tries(sw, arg);
  switch (sw) {
    case 0x6984: return kPinBlocked;
    case 0x6284:
    case 0x6A82: return kNotFound;
    case 0x6300:
    case 0x6982: return kLoginUser;
    case 0x65F0: return kBadAnswer;
    case 0x6700:
    case 0x6A84: return kNoSpace;
    case 0x6A86: return kSelectApplet;
    case 0x6E00: return kOpenFolder;
    default: return kInternal;
  }
}

const Catalogue kCatalogue{"librdrnova.cat"};
extern const Registration kNova;
const Registration kNova{"NOVACARD", "Novacard", &kCatalogue, nullptr, "77777777", nova_err, 0};

// ---- Card steps ----

uint32_t select_applet(Card& c) {
  static constexpr uint8_t h[4] = {0x00, 0xA4, 0x04, 0x0C};
  const uint32_t st = send(c, h, kApplet, sizeof(kApplet), nullptr, nullptr);
  // Recorded whatever the status: after a failed SELECT the earlier note about the current file is
  // no longer relied on.
  c.selected = {kSelectedApplet, 0};
  return st;
}

uint32_t select_id(Card& c, uint16_t id) {
  static constexpr uint8_t h[4] = {0x00, 0xA4, 0x00, 0x0C};
  // The identifier goes out high byte first: 0B07 is sent as 0B 07.
  const uint8_t data[2] = {static_cast<uint8_t>(id >> 8), static_cast<uint8_t>(id)};
  const uint32_t st = send(c, h, data, sizeof(data), nullptr, nullptr);
  c.selected = {kSelectedOther, id};
  return st;
}

// A folder by identifier: the master file, then the folder; 0 is the applet.
uint32_t select_folder(Card& c, uint16_t id) {
  if (id == 0) return select_applet(c);
  static constexpr uint8_t mf[4] = {0x00, 0xA4, 0x00, 0x00};
  uint32_t st = send(c, mf);
  // The master file is noted before the status is looked at. For a folder such as 1A00 the note
  // then passes through select_id and becomes a folder only when the second SELECT succeeds, so a
  // failure halfway does not leave the folder marked as selected.
  c.selected = {kSelectedFolder, kMasterFile};
  if (st != kOk || id == kMasterFile) return st;
  st = select_id(c, id);
  if (st == kOk) c.selected = {kSelectedFolder, id};
  return st;
}

// SELECT with FCP: the size from the simple TLV 80 of 2 bytes after the template's tag and length.
uint32_t select_file(Card& c, uint16_t id, uint64_t* size) {
  // P1 02 looks for an elementary file under the current dedicated file, so the right folder must
  // already be selected on the card.
  static constexpr uint8_t h[4] = {0x00, 0xA4, 0x02, 0x00};
  const uint8_t data[2] = {static_cast<uint8_t>(id >> 8), static_cast<uint8_t>(id)};
  uint8_t fcp[256];
  uint64_t len = 0;  // Le 00
  const uint32_t st = send(c, h, data, sizeof(data), fcp, &len);
  if (st != kOk) return st;
  // Noted before the answer is parsed, because the card has already moved to the file even if its
  // size turns out to be unreadable.
  c.selected = {kSelectedFile, id};
  if (len < 2 || c.simple == nullptr) return kBadAnswer;
  uint8_t value[2];
  TSimpleTlvSearch search{0x80, len - 2, fcp + 2, sizeof(value), value};
  if (c.simple(&search) != 0 || search.out_len != 2) return kBadAnswer;
  // Two bytes, high byte first: 01 and 20 give 0120, which is 288 bytes. Callers that only want
  // the selection, such as reselect, pass a null size.
  if (size != nullptr) *size = uint64_t{value[0]} << 8 | value[1];
  return kOk;
}

// After a handler moved the card's current file: the open folder and file again. The
// reselection's failure is the answer only when the handler's own result was 0.
uint32_t reselect(Card& c, uint32_t result) {
  uint32_t st = kOk;
  // The folder has to come first, since select_file searches only under the current folder; if the
  // folder fails, the file is not tried.
  if (c.folder_open) st = select_folder(c, c.folder);
  if (st == kOk && c.file != 0) st = select_file(c, c.file_id, nullptr);
  return result == kOk ? st : result;
}

// ---- Handlers ----

uint32_t nova_get_param(void* ctx, void* info) {
  Card* c = card_of(ctx);
  auto* rec = static_cast<TReaderInfoGetParam*>(info);
  if (c == nullptr || rec == nullptr) return kBadParameter;
  // Only the password flags depend on the card here; every other parameter goes to the shared
  // answer without a command.
  if (rec->type != RDR_PARAM_PASSWORD_FLAGS) return get_param(info, 0, 0xE0, 0x11);
  // File 0B0B is there when the card has an administrator PIN; its selection moves the current
  // file, so the open folder and file are selected again.
  const bool admin = select_id(*c, kAdminFile) == kOk;
  reselect(*c, kOk);
  // Any status but success from the selection of 0B0B, not just a missing file, gives the value
  // without the administrator PIN.
  rec->u.value = (admin ? 0x4223u : 0x4022u) | kSoftwarePassword;
  return kOk;
}

uint32_t nova_get_auth_info(void* ctx, void* info) {
  auto* rec = static_cast<TReaderInfoAuthInfo*>(info);
  if (ctx == nullptr || rec == nullptr) return kBadParameter;
  if (rec->role == kRoleUser) return auth_answer(info, 5, 0);
  if (rec->role == kRoleAdmin) return auth_answer(info, 5, 8);
  return kBadParameter;
}

uint32_t nova_select_applet(void* ctx, void*) {
  Card* c = card_of(ctx);
  if (c == nullptr) return kBadParameter;
  // Makes the applet current and stops there: the open folder and file are not selected again,
  // unlike in nova_logout.
  return select_applet(*c);
}

uint32_t nova_get_password_type(void* ctx, void* info) { return user_admin_password_type(ctx, info, true); }

uint32_t nova_media_connect(void* ctx, void* info) {
  const uint32_t st = card_media_connect(ctx, info);
  if (st == kOk) card_of(ctx)->word_unit = 1;
  return st;
}

uint32_t nova_unique_get(void* ctx, void* info) {
  Card* c = card_of(ctx);
  auto* rec = static_cast<TSupSysInfoText*>(info);
  if (c == nullptr || rec == nullptr) return kBadParameter;
  // When this returns true the request is already settled, with st as its answer, and no command
  // is sent to the card.
  if (uint32_t st = 0; text_length_asked(*rec, kUniqueLen, true, st)) return st;
  memset(rec->text, 0, rec->length);
  static constexpr uint8_t select_cm[4] = {0x00, 0xA4, 0x04, 0x00};
  uint8_t fci[256];
  uint64_t fci_len = 0;
  uint32_t st = send(*c, select_cm, kCardManager, sizeof(kCardManager), fci, &fci_len);
  c->selected = {kSelectedOther, 0};
  uint8_t cplc[256];
  uint64_t len = 0;
  if (st == kOk) {
    // GET DATA for tag 9F7F, the production life-cycle data. It is asked of the card manager,
    // which is why that application is selected first.
    static constexpr uint8_t get[4] = {0x80, 0xCA, 0x9F, 0x7F};
    st = send(*c, get, nullptr, 0, cplc, &len);
  }
  // The answer must be 45 bytes: 3 of tag and length, then 42 of data. The fixed positions read
  // below hold only for that layout.
  if (st == kOk && len != 45) st = kBadAnswer;
  // Sent even when the reading failed, so that the card does not stay in the card manager. Its own
  // failure becomes the answer only if everything before it succeeded.
  const uint32_t back = select_applet(*c);
  if (st == kOk) st = back;
  if (st == kOk) {
    // The chip's serial number is 4 bytes at offset 12 of the data, so at 15 after the 3 leading
    // bytes. The upper half stays zero: 12 34 56 78 gives NOVACARD_0000000012345678.
    uint8_t serial[8] = {0, 0, 0, 0, cplc[15], cplc[16], cplc[17], cplc[18]};
    char name[40] = "NOVACARD_";
    hex_into(name + 9, serial, sizeof(serial));
    st = unique_answer(rec, name, kUniqueLen);
  }
  return reselect(*c, st);
}

// A folder is four hexadecimal digits (either case) other than 0000; no name is the master file.
uint32_t nova_folder_open(void* ctx, void* info) {
  Card* c = card_of(ctx);
  auto* rec = static_cast<TReaderInfoFolderOpen*>(info);
  if (c == nullptr || rec == nullptr) return kBadParameter;
  uint16_t id = kMasterFile;
  if (rec->name != nullptr && rec->name_len != 0) {
    // 0000 is refused because select_folder takes 0 to mean the applet.
    if (!hex_folder(rec->name, rec->name_len, id) || id == 0) return kNotFound;
  }
  // The open file is forgotten before the selection, so it is gone even if the folder cannot be
  // opened; folder and folder_open change only on success.
  c->file = 0;
  c->size = 0;
  const uint32_t st = select_folder(*c, id);
  if (st != kOk) return st;
  c->folder = id;
  c->folder_open = true;
  return kOk;
}

uint32_t nova_folder_close(void* ctx, void*) {
  Card* c = card_of(ctx);
  if (c == nullptr) return kBadParameter;
  // No command is sent. The base returns to the master file, and later file identifiers are
  // counted from 3F00 until another folder is opened.
  c->folder = kMasterFile;
  c->folder_open = false;
  return kOk;
}

uint32_t nova_logout(void* ctx, void*) {
  Card* c = card_of(ctx);
  if (c == nullptr) return kBadParameter;
  // Selecting the applet is the whole logout command; reselect then brings back the open folder
  // and file, and an error of the applet selection wins over one of its own.
  return reselect(*c, select_applet(*c));
}

// Sends VERIFY for the PIN that reference names, 0A or 0B. The PIN becomes an 8-byte block and
// then 4 packed bytes, and both copies are wiped before the return whatever the card answers.
uint32_t verify(Card& c, uint8_t reference, const char* pin) {
  uint8_t ascii[8], packed[4];
  pin_block(c, pin, ascii);
  pack_pin(ascii, packed);
  wipe(ascii, sizeof(ascii));
  const uint8_t h[4] = {0x00, 0x20, 0x00, reference};
  const uint32_t st = send(c, h, packed, sizeof(packed), nullptr, nullptr);
  wipe(packed, sizeof(packed));
  return st;
}

uint32_t nova_login(void* ctx, void* info) {
  Card* c = card_of(ctx);
  auto* rec = static_cast<TReaderInfoLoginAscii*>(info);
  if (c == nullptr || rec == nullptr) return kBadParameter;
  if (rec->role != kRoleUser && rec->role != kRoleAdmin) return kNotSupported;
  if (const uint32_t st = check_pin(rec->pin, rec->pin_len, false, kPinTooLong)) return st;
  const uint32_t st = verify(*c, rec->role == kRoleAdmin ? 0x0B : 0x0A, rec->pin);
  // The count of tries is handed over only for a wrong PIN; with other results the caller's field
  // is left alone.
  if (st == kWrongPin) rec->tries = c->tries;
  return st;
}

// A change by the PIN's own holder (old and new PIN), or the administrator's reset of the user
// PIN. A user cannot change the administrator's PIN.
uint32_t nova_change_pin(void* ctx, void* info) {
  Card* c = card_of(ctx);
  auto* rec = static_cast<TReaderInfoChangePin*>(info);
  if (c == nullptr || rec == nullptr) return kBadParameter;
  // Both PINs are checked before any command, so one that is rejected here does not use up a try
  // on the card.
  if (const uint32_t st = check_pin(rec->new_pin, rec->new_len, false, kPinTooLong)) return st;
  if (const uint32_t st = check_pin(rec->auth_pin, rec->auth_len, false, kPinTooLong)) return st;
  uint32_t st;
  if (rec->auth_role == rec->role) {
    if (rec->auth_pin == nullptr) return rec->role == kRoleAdmin ? kLoginAdmin : kLoginUser;
    uint8_t ascii[8], data[8], half[4];
    pin_block(*c, rec->auth_pin, ascii);
    pack_pin(ascii, half);
    // CHANGE REFERENCE DATA with P1 00 takes the old PIN and then the new one: bytes 0 to 3 are
    // the old, 4 to 7 the new. The ascii and half buffers are reused for the second PIN and wiped
    // after it.
    memcpy(data, half, 4);
    pin_block(*c, rec->new_pin, ascii);
    pack_pin(ascii, half);
    memcpy(data + 4, half, 4);
    wipe(ascii, sizeof(ascii));
    wipe(half, sizeof(half));
    const uint8_t h[4] = {0x00, 0x24, 0x00, static_cast<uint8_t>(rec->role == kRoleAdmin ? 0x0B : 0x0A)};
    st = send(*c, h, data, sizeof(data), nullptr, nullptr);
    wipe(data, sizeof(data));
  } else if (rec->auth_role == kRoleAdmin && rec->role == kRoleUser) {
    if (rec->auth_pin == nullptr) return kLoginAdmin;
    // The administrator must be verified first; if that fails, the user PIN is not touched.
    st = verify(*c, 0x0B, rec->auth_pin);
    if (st == kOk) {
      uint8_t ascii[8], packed[4];
      pin_block(*c, rec->new_pin, ascii);
      pack_pin(ascii, packed);
      wipe(ascii, sizeof(ascii));
      // RESET RETRY COUNTER with P1 02 carries only the new PIN, here for reference 0A, the
      // user's.
      static constexpr uint8_t h[4] = {0x00, 0x2C, 0x02, 0x0A};
      st = send(*c, h, packed, sizeof(packed), nullptr, nullptr);
      wipe(packed, sizeof(packed));
    }
  } else {
    return kLoginAdmin;
  }
  // A wrong PIN in either branch means the authorising one, as that is the PIN the card compares,
  // so it is reported as the old PIN.
  return st == kWrongPin ? kWrongOldPin : st;
}

uint32_t nova_file_open(void* ctx, void* info) {
  Card* c = card_of(ctx);
  auto* rec = static_cast<TReaderInfoOpen*>(info);
  if (c == nullptr || rec == nullptr || rec->size < 8 || rec->number < 1 || rec->number > RDR_FILE_LAST)
    return kBadParameter;
  // Folder 1A00 and file 3 give 1A03, while RDR_FILE_DEF is 0B07 whatever the folder.
  const uint16_t id = rec->number == RDR_FILE_DEF ? 0x0B07 : static_cast<uint16_t>(c->folder + rec->number);
  uint64_t size = 0;
  uint32_t st = select_file(*c, id, &size);
  // Another selection may have left the card outside the folder, so a missing file gets one more
  // try after the folder is selected again. Other errors are passed on at once.
  if (st == kNotFound) {
    st = select_folder(*c, c->folder_open ? c->folder : kMasterFile);
    if (st == kOk) st = select_file(*c, id, &size);
  }
  return keep_open_file(*c, st, rec->number, id, size);
}

constexpr Binary kBinary = kIsoBinary(kChunk, kChunk, false);

// The upper limit is that of READ and UPDATE BINARY, whose P1 and P2 leave 15 bits for an offset.
// A null card is refused here, so the callers can dereference it after this check.
bool nova_transfer_ok(const Card* c, int64_t offset, int64_t length) {
  return c != nullptr && c->file != 0 && offset >= 0 && offset <= 0x7FFF && length >= 0 && length <= 0x7FFF;
}

uint32_t nova_file_read(void* ctx, void* info) {
  auto* rec = static_cast<TReaderInfoRead*>(info);
  if (rec == nullptr || !nova_transfer_ok(card_of(ctx), rec->offset, rec->length)) return kBadParameter;
  return read_chunk(*card_of(ctx), *rec, kBinary);
}

uint32_t nova_file_write(void* ctx, void* info) {
  auto* rec = static_cast<TReaderInfoWrite*>(info);
  if (rec == nullptr || !nova_transfer_ok(card_of(ctx), rec->offset, rec->length)) return kBadParameter;
  return write_chunk(*card_of(ctx), *rec, kBinary);
}

// The entries must stay in ascending order of function code, or the assertion below stops the
// build; a new handler goes in at the place of its code, not at the end.
constexpr TSupSysFunction_ kTable[] = {
    {SUPSYS_FUN_NICKNAME, info_nickname<kNova>},
    {SUPSYS_FUN_NAME, info_name<kNova>},
    {SUPSYS_FUN_INSTANCE, info_instance<kNova>},
    {SUPSYS_FUN_CONTEXT_DUP, card_dup},
    {SUPSYS_FUN_CONTEXT_FREE, card_free},
    {SUPSYS_FUN_VERSIONSUPPORT, supsys_info_versionsupport},
    {SUPSYS_FUN_REGISTER, card_register<kNova>},
    {SUPSYS_FUN_UNREGISTER, card_unregister},
    {READER_FUN_GET_PARAM, nova_get_param},
    {READER_FUN_GET_AUTH_INFO, nova_get_auth_info},
    {READER_FUN_SELECT_APPLET, nova_select_applet},
    {READER_FUN_PASSWORD_TYPE, nova_get_password_type},
    {READER_FUN_MEDIA_CONNECT, nova_media_connect},
    {READER_FUN_UNIQUE, nova_unique_get},
    {READER_FUN_FOLDER_OPEN, nova_folder_open},
    {READER_FUN_FOLDER_CLOSE, nova_folder_close},
    {READER_FUN_LOGOUT, nova_logout},
    {READER_FUN_LOGIN_EX, nova_login},
    {READER_FUN_FILE_OPEN, nova_file_open},
    {READER_FUN_FILE_CLOSE, cached_file_close},
    {READER_FUN_CHANGE_PIN, nova_change_pin},
    {READER_FUN_FILE_READ, nova_file_read},
    {READER_FUN_FILE_WRITE, nova_file_write},
    {READER_FUN_FILE_CHSIZE, fixed_file_chsize},
    {READER_FUN_FILE_LENGTH, cached_file_size},
};
static_assert(sorted(kTable), "Novacard table sorted by code");
const TSupSysFunctionTable_ NOVA_TABLE = table_of(kTable);

}  // namespace
}  // namespace carriers::cards

extern "C" {
const TSupSysFunctionTable_* novacard_media_get_table(void) { return &carriers::cards::NOVA_TABLE; }
AZU_EXPORT_SYMBOL(novacard_media_get_table, novacard_media_get_table)
}
