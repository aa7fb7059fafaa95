// What the simple file-card modules share: the module context, the registration record of each
// table, the send routine, the PIN block, chunked transfer, folder enumeration by letters, the
// message catalogues and the handlers every family implements alike. A family's unit holds its
// commands, its status-word mapper and its table.
#pragma once

#include <cstddef>
#include <cstdint>

#include "carriers/abi.h"
#include "carriers/statuses.h"
#include "carriers/tables.h"
#include "carriers/text_answers.h"

namespace carriers::cards {

using namespace carriers::status;

// Carrier statuses the modules answer besides the shared ones.
constexpr uint32_t kModuleFailure = SUPSYS_ERR_MODULE_FAILURE;
constexpr uint32_t kNoSpace = 0x80090023u;       // offset, length or room
constexpr uint32_t kPinTooLong = 0x8010002Au;
constexpr uint32_t kWrongOldPin = 0x8010006Fu;
constexpr uint32_t kNoCard = 0x80100069u;
constexpr uint32_t kUnknownCard = 0x80100065u;
constexpr uint32_t kBadAnswer = 0x8010000Du;
constexpr uint32_t kShortFile = 0x8010001Cu;
constexpr uint32_t kPartial = RDR_STATUS_PARTIAL;
constexpr uint32_t kLoginAdmin = 0x252D1210u;
constexpr uint32_t kLoginUser = 0x252D1220u;
constexpr uint32_t kLoginOnly = 0x252D1230u;
constexpr uint32_t kSelectApplet = 0x252D1302u;
constexpr uint32_t kOpenFolder = 0x252D1303u;
constexpr uint32_t kOpenFile = 0x252D1304u;
constexpr uint32_t kChangeAll = 0x252D1400u;
constexpr uint32_t kNewPin = 0x252D1430u;

constexpr uint32_t kRoleAdmin = 0x10, kRoleUser = 0x20, kRoleOnly = 0x30;
constexpr size_t kPinMax = 8;

// The message catalogue of one module file, opened once per process.
struct Catalogue {
  const char* file;  // "librdrmskey.cat"
  uint64_t handle() const;
};

// One registration (one table): what its handlers need to know that the context does not carry.
struct Registration {
  const char* nickname;        // also the key under \CONFIG\KeyCarriers
  const char* name;            // display name, or null when the module has no name code
  const Catalogue* catalogue;
  const TSupSysInfoIds* ids;   // or null
  const char* empty_pin;       // factory empty-PIN value
  TStatusWordMap mapper;
  uint32_t variant;            // family variant
};

// What the module last selected on the card; a handler that selects something else as a side
// effect selects the open folder and file again before it answers.
struct Selection {
  uint32_t what = 0;  // kSelectedNone, kSelectedApplet, kSelectedFolder, kSelectedFile, kSelectedOther
  uint16_t id = 0;
};
constexpr uint32_t kSelectedNone = 0, kSelectedApplet = 1, kSelectedFolder = 2, kSelectedFile = 3,
                   kSelectedOther = 4;

// The module context of one registered connect.
struct Card {
  const Registration* reg = nullptr;
  // From the card binding record.
  TSendSimpleAPDU send = nullptr;
  TSendAPDU raw = nullptr;
  TSupSysEContext_* reader = nullptr;
  TBerTlvSearchFn ber = nullptr;
  TSimpleTlvSearchFn simple = nullptr;
  uint32_t protocol = 0;
  uint8_t atr[36] = {};
  uint32_t atr_len = 0;
  // Per card.
  uint32_t tries = 0;          // from the last 63Cx answer
  uint32_t file = 0;           // open container file number, 0 none
  uint16_t file_id = 0;        // its identifier where the card has them
  uint64_t size = 0;           // its size
  bool folder_open = false;
  uint16_t folder = 0;         // identifier or letter base of the open folder
  char folder_name[32] = {};   // the open folder's name
  Selection selected;
  bool app_selected = false;
  uint32_t retry = 0;          // one refusal of a file operation in this lock
  uint8_t pin_flags = 0;
  uint8_t pin_params[8] = {};
  bool params_read = false, params_missing = false;
  uint32_t word_unit = 1;
  bool has_admin = false;
  char empty_pin[kPinMax + 1] = {};
  uint64_t file_at = 0;        // the open file's offset inside its card file (Oscar v.2)
};

inline Card* card_of(void* ctx) { return static_cast<Card*>(ctx); }

// Zeroes a buffer that held a PIN or a command with one, through the support library's wipe (the
// test hook sees it afterwards).
void wipe(void* p, size_t n);

// ---- Sending -----------------------------------------------------------------------------------

// One command through the plain send function with the registration's mapper; 0x8010006B keeps
// the tries left in the context. resp and resp_len may be null (no Le); *resp_len is the Le asked
// (0 for 256) and comes back as the data length.
uint32_t send(Card& c, const uint8_t (&header)[4], const uint8_t* data, size_t data_len, uint8_t* resp,
              uint64_t* resp_len);
inline uint32_t send(Card& c, const uint8_t (&header)[4]) { return send(c, header, nullptr, 0, nullptr, nullptr); }

// The 63Cx rule every mapper starts with: 0 when sw is no 63Cx.
uint32_t map_tries(uint16_t sw, void* arg);

// ---- PINs ----------------------------------------------------------------------------------------

// The PIN of a record: null pin means "none". 87 when the length is above 8 (or above max) or
// does not match the string (when check_length).
uint32_t check_pin(const char* pin, uint64_t len, bool check_length, uint32_t too_long = kBadParameter);
// The 8-byte block: the PIN, then the empty-PIN value's digit; no PIN is the empty-PIN value.
void pin_block(const Card& c, const char* pin, uint8_t (&block)[8], uint8_t pad = 0);
// Two digits a byte (the low four bits of each character), 4 bytes from an 8-byte block.
void pack_pin(const uint8_t (&ascii)[8], uint8_t (&packed)[4]);
// The empty-PIN value of the registration, read once per binding.
void read_empty_pin(Card& c);

// ---- Transfers -----------------------------------------------------------------------------------

// The chunk a read or write of len bytes at offset moves: at most chunk bytes, cut at the end of
// size (when known) and, for writes, at the next multiple of chunk.
uint64_t chunk_of(uint64_t offset, uint64_t len, uint64_t chunk, uint64_t size, bool write);
// The common ending after moved bytes: 0x80090023 when the end cut it short, 0 when nothing is
// left, else 0x252D0002.
template <class Rec>
uint32_t transfer_end(Rec& r, uint64_t moved, bool cut) {
  r.length -= static_cast<int64_t>(moved);
  if (cut && r.length > 0) return kNoSpace;
  return r.length == 0 ? kOk : kPartial;
}
// Checks of a transfer record: offset below 0x8000, length below 0x10000.
bool transfer_ok(int64_t offset, int64_t length);

// A family's read and write commands (P1-P2 the offset in the card file) and their chunks; a
// write chunk stops at the next multiple of its size when aligned.
struct Binary {
  uint8_t cla, read_ins, write_ins;
  uint64_t read_chunk, write_chunk;
  bool aligned;
};
constexpr Binary kIsoBinary(uint64_t read_chunk, uint64_t write_chunk, bool aligned) {
  return Binary{0x00, 0xB0, 0xD6, read_chunk, write_chunk, aligned};
}
// One chunk of the open file (c.size bytes) moved at the record's offset; the file's byte 0 is at
// card-file offset at. A length of 0 answers 0, an offset at or past the end 0x80090023; then the
// common ending. A failure of the command is answered unchanged, with *card_failed set.
uint32_t read_chunk(Card& c, TReaderInfoRead& r, const Binary& b, uint64_t at = 0, bool* card_failed = nullptr);
uint32_t write_chunk(Card& c, TReaderInfoWrite& r, const Binary& b, uint64_t at = 0, bool* card_failed = nullptr);

// Files of fixed sizes: the record gets the cached size (0x80090023 when smaller than asked);
// length answers it; close forgets the open file. 87 with no file open.
uint32_t fixed_file_chsize(void* ctx, void* info);
uint32_t cached_file_size(void* ctx, void* info);
uint32_t cached_file_close(void* ctx, void* info);

// ---- Folders by letters ------------------------------------------------------------------------

uint32_t letters_open(TReaderInfoFolderEnum* rec, const char* letters);
// probe answers the card's result for a letter (null: none).
uint32_t letters_next(Card& c, TReaderInfoFolderEnum* rec, uint32_t (*probe)(Card&, char));
uint32_t letters_close(TReaderInfoFolderEnum* rec);
// The next and close handlers of an enumeration by letters (Probe: the family's probe, or null).
template <uint32_t (*Probe)(Card&, char)>
uint32_t letters_enum_next(void* ctx, void* info) {
  if (ctx == nullptr) return kBadParameter;
  return letters_next(*card_of(ctx), static_cast<TReaderInfoFolderEnum*>(info), Probe);
}
uint32_t letters_enum_close(void* ctx, void* info);
// A folder letter "A" to "P": its index, else -1.
int folder_letter(const char* name, uint64_t len);

// ---- Texts and answers ---------------------------------------------------------------------------

// A unique name into the record; max is the family's minimum buffer (below it: 234 with max).
uint32_t unique_answer(TSupSysInfoText* rec, const char* name, uint64_t min_buffer);
// Hex digits of bytes, upper case.
void hex_into(char* out, const uint8_t* bytes, size_t n);

// ---- Handlers every family shares ----------------------------------------------------------------

template <const Registration& R>
uint32_t info_nickname(void*, void* info) {
  if (info == nullptr) return kBadParameter;
  char* b = static_cast<char*>(info);
  size_t i = 0;
  for (; R.nickname[i] != 0 && i < 255; ++i) b[i] = R.nickname[i];
  b[i] = 0;
  return kOk;
}
template <const Registration& R>
uint32_t info_name(void*, void* info) {
  return text_answer(static_cast<TSupSysInfoText*>(info), R.name);
}
template <const Registration& R>
uint32_t info_instance(void*, void* info) {
  if (info == nullptr) return kBadParameter;
  static_cast<TSupSysInfoInstance*>(info)->handle = R.catalogue->handle();
  return kOk;
}
template <const Registration& R>
uint32_t info_ids(void*, void* info) {
  if (info == nullptr) return kBadParameter;
  *static_cast<TSupSysInfoIds*>(info) = *R.ids;
  return kOk;
}
uint32_t register_card(const Registration& r, void* info);
template <const Registration& R>
uint32_t card_register(void*, void* info) {
  return register_card(R, info);
}
uint32_t card_unregister(void* ctx, void* info);
uint32_t card_dup(void* ctx, void* info);
uint32_t card_free(void* ctx, void* info);
uint32_t card_disconnect(void* ctx, void* info);
// Keeps the send functions and resets every per-card state; 1 applet.
uint32_t card_media_connect(void* ctx, void* info);

// The container password beside the card PIN: the password-flags bit of position 3 and its
// password type (kind 0, a password the provider checks), for the families whose card PIN is the
// user's (role 0x20), so that the keys in a container stay protected by the container password.
constexpr uint32_t kSoftwarePassword = 0x4;
inline uint32_t software_password_type(TReaderInfoValue32* rec) {
  rec->value = kRoleOnly;
  return kOk;
}

// The password type of a role: the card's user PIN (0x22), with has_admin its administrator PIN
// (0x12), the container password (role 0x30); another role 87. user_password_type matches the
// role's nibble, user_admin_password_type the role exactly.
uint32_t user_password_type(void* ctx, void* info);
uint32_t user_admin_password_type(void* ctx, void* info, bool has_admin);
// A folder named by four hexadecimal digits (either case): its identifier.
bool hex_folder(const char* name, uint64_t len, uint16_t& id);
// The file a selection opened (st 0): its number, identifier and size; else no cached size.
uint32_t keep_open_file(Card& c, uint32_t st, uint32_t number, uint16_t id, uint64_t size);

// Parameter types 5 and 6 with the family's values (type 6 keeps the bits of keep_mask).
uint32_t get_param(void* info, uint32_t password_flags, uint8_t keep_mask, uint8_t universal);
// A PIN answer: kind, maximum 8, minimum.
uint32_t auth_answer(void* info, uint32_t kind, uint64_t min_len);

// The table checks and records: carriers/tables.h (sorted, table_of).

}  // namespace carriers::cards

namespace carriers::testing {
// Called with each buffer that carried a PIN, after it was zeroed and before it is released.
using CardWipeHook = void (*)(const void* buf, size_t len);
void set_card_wipe_hook(CardWipeHook hook);
}  // namespace carriers::testing
