// The MS_KEY card module: the applet "MSKEYKC" with sixteen folders "A" to "P" of files under
// ISO 7816-4 identifiers (folder base + n), fixed file sizes from the SELECT answers, one user PIN.
// And the Morpho KST module: an application with its own class-80 commands, up to four folders,
// files by container file number, sized by the card, one PIN.
#include <cstring>

#include "carriers/cards/simple/common.h"
#include "azu/support/loader.h"
#include "carriers/supsys.h"

namespace carriers::cards {
namespace {

// ==== MS_KEY =======================================================================================

constexpr uint8_t kMsKeyApplet[] = {'M', 'S', 'K', 'E', 'Y', 'K', 'C'};
constexpr uint64_t kMsKeyChunk = 192;
constexpr uint64_t kMsKeyUniqueLen = 14;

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
  uint64_t len = 0xFF;
  const uint32_t st = send(c, h, data, sizeof(data), fcp, &len);
  if (st != kOk) return st;
  c.app_selected = false;
  c.selected = {kSelectedFile, id};
  if (len < 6 || (fcp[3] != 1 && fcp[3] != 2)) return kUnknownCard;
  if (size != nullptr) *size = fcp[3] == 1 ? fcp[4] : (uint64_t{fcp[4]} << 8 | fcp[5]);
  return kOk;
}

uint16_t mskey_file_id(const Card& c, uint32_t n) {
  return n == RDR_FILE_DEF ? 0x0007 : static_cast<uint16_t>((c.folder + n) & 0xFF);
}

// After a command that moved the card's current file: the open file again.
uint32_t mskey_reselect(Card& c, uint32_t result) {
  if (c.file == 0 || (c.selected.what == kSelectedFile && c.selected.id == c.file_id)) return result;
  const uint32_t st = mskey_select_file(c, c.file_id, nullptr);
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
  if (ctx == nullptr || rec == nullptr || (rec->role & 0xF0) != kRoleUser) return kBadParameter;
  return auth_answer(info, 5, 0);
}

uint32_t mskey_get_password_type(void* ctx, void* info) {
  auto* rec = static_cast<TReaderInfoValue32*>(info);
  if (ctx == nullptr || rec == nullptr) return kBadParameter;
  if ((rec->value & 0xF0) == kRoleOnly) return software_password_type(rec);
  if ((rec->value & 0xF0) != kRoleUser) return kBadParameter;
  rec->value = 0x22;
  return kOk;
}

uint32_t mskey_unique_get(void* ctx, void* info) {
  Card* c = card_of(ctx);
  auto* rec = static_cast<TSupSysInfoText*>(info);
  if (c == nullptr || rec == nullptr) return kBadParameter;
  if (rec->text == nullptr) {
    rec->length = kMsKeyUniqueLen;
    return kOk;
  }
  if (rec->length < kMsKeyUniqueLen) {
    rec->length = kMsKeyUniqueLen;
    return kMoreData;
  }
  uint32_t st = c->app_selected ? kOk : mskey_select_applet(*c);
  uint8_t number[4];
  uint64_t len = sizeof(number);
  if (st == kOk) {
    static constexpr uint8_t h[4] = {0x00, 0xCA, 0x00, 0x01};
    st = send(*c, h, nullptr, 0, number, &len);
    c->selected = {kSelectedApplet, 0};
  }
  if (st == kOk && len != sizeof(number)) st = kUnknownCard;
  if (st == kOk) {
    char name[32] = "MSkey_";
    hex_into(name + 6, number, sizeof(number));
    st = unique_answer(rec, name, kMsKeyUniqueLen);
  }
  return mskey_reselect(*c, st);
}

// The probe selects the folder's first file: the card's current file moves.
uint32_t mskey_probe(Card& c, char letter) {
  static constexpr uint8_t h[4] = {0x00, 0xA4, 0x00, 0x0C};
  const uint8_t data[2] = {0x00, static_cast<uint8_t>(((letter - 'A') * 16 + 1) & 0xFF)};
  const uint32_t st = send(c, h, data, sizeof(data), nullptr, nullptr);
  if (st == kOk) c.app_selected = false;
  c.selected = {kSelectedOther, data[1]};
  return mskey_reselect(c, st);
}

uint32_t mskey_folder_enum_open(void* ctx, void* info) {
  if (ctx == nullptr) return kBadParameter;
  return letters_open(static_cast<TReaderInfoFolderEnum*>(info), "ABCDEFGHIJKLMNOP");
}

uint32_t mskey_folder_enum_next(void* ctx, void* info) {
  Card* c = card_of(ctx);
  if (c == nullptr) return kBadParameter;
  return letters_next(*c, static_cast<TReaderInfoFolderEnum*>(info), mskey_probe);
}

uint32_t mskey_folder_enum_close(void* ctx, void* info) {
  if (ctx == nullptr) return kBadParameter;
  return letters_close(static_cast<TReaderInfoFolderEnum*>(info));
}

// "A" to "P" only: a further letter would alias a folder of the first sixteen.
uint32_t mskey_folder_open(void* ctx, void* info) {
  Card* c = card_of(ctx);
  auto* rec = static_cast<TReaderInfoFolderOpen*>(info);
  if (c == nullptr || rec == nullptr) return kBadParameter;
  if (rec->name == nullptr || rec->name_len == 0) {
    c->folder = 0;
    c->folder_open = false;
    return kOk;
  }
  const int index = folder_letter(rec->name, rec->name_len);
  if (index < 0) return kNotFound;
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
  wipe(block, sizeof(block));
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
  static constexpr uint8_t h[4] = {0x00, 0x24, 0x01, 0x7D};
  uint32_t st = send(*c, h, block, sizeof(block), nullptr, nullptr);
  wipe(block, sizeof(block));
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
  if (rec->size < 8 || rec->number < 1 || rec->number > RDR_FILE_DEF) return kBadParameter;
  const uint16_t id = mskey_file_id(*c, rec->number);
  uint64_t size = 0;
  const uint32_t st = mskey_select_file(*c, id, &size);
  if (st != kOk) {
    c->size = 0;
    return st;
  }
  c->file = rec->number;
  c->file_id = id;
  c->size = size;
  return kOk;
}

uint32_t mskey_file_close(void* ctx, void*) {
  Card* c = card_of(ctx);
  if (c == nullptr) return kBadParameter;
  c->file = 0;
  c->file_id = 0;
  c->size = 0;
  return kOk;
}

uint32_t mskey_file_read(void* ctx, void* info) {
  Card* c = card_of(ctx);
  auto* rec = static_cast<TReaderInfoRead*>(info);
  if (c == nullptr || rec == nullptr || c->file == 0 || !transfer_ok(rec->offset, rec->length)) return kBadParameter;
  const uint64_t offset = static_cast<uint64_t>(rec->offset), want = static_cast<uint64_t>(rec->length);
  if (want == 0) return kOk;
  if (offset >= c->size) return kNoSpace;
  const uint64_t n = chunk_of(offset, want, kMsKeyChunk, c->size, false);
  const uint8_t h[4] = {0x00, 0xB0, static_cast<uint8_t>(offset >> 8), static_cast<uint8_t>(offset)};
  uint64_t got = n;
  const uint32_t st = send(*c, h, nullptr, 0, static_cast<uint8_t*>(rec->buf), &got);
  if (st != kOk) return st;
  return transfer_end(*rec, got, n < want && offset + n >= c->size);
}

uint32_t mskey_file_write(void* ctx, void* info) {
  Card* c = card_of(ctx);
  auto* rec = static_cast<TReaderInfoWrite*>(info);
  if (c == nullptr || rec == nullptr || c->file == 0 || !transfer_ok(rec->offset, rec->length)) return kBadParameter;
  const uint64_t offset = static_cast<uint64_t>(rec->offset), want = static_cast<uint64_t>(rec->length);
  if (want == 0) return kOk;
  if (offset >= c->size) return kNoSpace;
  const uint64_t n = chunk_of(offset, want, kMsKeyChunk, c->size, true);
  const uint8_t h[4] = {0x00, 0xD6, static_cast<uint8_t>(offset >> 8), static_cast<uint8_t>(offset)};
  const uint32_t st = send(*c, h, static_cast<const uint8_t*>(rec->data), n, nullptr, nullptr);
  if (st != kOk) return st;
  return transfer_end(*rec, n, n < want && offset + n >= c->size);
}

// Fixed sizes: the record gets the file's size, which may be larger than asked (the core then
// zeroes the tail).
uint32_t mskey_file_chsize(void* ctx, void* info) {
  Card* c = card_of(ctx);
  auto* rec = static_cast<TReaderInfoValue64*>(info);
  if (c == nullptr || rec == nullptr || c->file == 0) return kBadParameter;
  const uint64_t wanted = rec->value;
  rec->value = c->size;
  return c->size < wanted ? kNoSpace : kOk;
}

uint32_t mskey_file_size(void* ctx, void* info) {
  Card* c = card_of(ctx);
  auto* rec = static_cast<TReaderInfoValue64*>(info);
  if (c == nullptr || rec == nullptr || c->file == 0) return kBadParameter;
  rec->value = c->size;
  return kOk;
}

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
    {READER_FUN_PASSWORD_TYPE, mskey_get_password_type},
    {READER_FUN_MEDIA_CONNECT, card_media_connect},
    {READER_FUN_UNIQUE, mskey_unique_get},
    {READER_FUN_FOLDER_ENUM_OPEN, mskey_folder_enum_open},
    {READER_FUN_FOLDER_ENUM_NEXT, mskey_folder_enum_next},
    {READER_FUN_FOLDER_ENUM_CLOSE, mskey_folder_enum_close},
    {READER_FUN_FOLDER_OPEN, mskey_folder_open},
    {READER_FUN_LOGOUT, mskey_logout},
    {READER_FUN_LOGIN_EX, mskey_login},
    {READER_FUN_FILE_OPEN, mskey_file_open},
    {READER_FUN_FILE_CLOSE, mskey_file_close},
    {READER_FUN_CHANGE_PIN, mskey_passwd_change},
    {READER_FUN_FILE_READ, mskey_file_read},
    {READER_FUN_FILE_WRITE, mskey_file_write},
    {READER_FUN_FILE_CHSIZE, mskey_file_chsize},
    {READER_FUN_FILE_LENGTH, mskey_file_size},
};
static_assert(sorted(kMsKeyTable), "MS_KEY table sorted by code");
const TSupSysFunctionTable_ MSKEY_TABLE = table_of(kMsKeyTable);

}  // namespace
}  // namespace carriers::cards

extern "C" {
const TSupSysFunctionTable_* mskey_media_get_table(void) { return &carriers::cards::MSKEY_TABLE; }
AZU_EXPORT_SYMBOL(mskey_media_get_table, mskey_media_get_table)
}
