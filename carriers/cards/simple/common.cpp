/*
 * Carries out the steps that simple file-card handlers share, from registering a context to moving
 * file data in chunks. A context starts with only its registration; card_media_connect then fills
 * in the reader's send functions, and until that happens send answers kNoCard. Card commands go
 * through send, which hands the registration's mapper to the reader and keeps the tries left after
 * a wrong PIN. The open file lives in the context as number, identifier and size: keep_open_file
 * sets them, the transfer and size functions rely on them, and cached_file_close clears them.
 */
#include "carriers/cards/simple/common.h"

#include <cstdio>
#include <cstring>
#include <mutex>
#include <new>
#include <string>

#include "azu/support/catalog.h"
#include "azu/support/loader.h"
#include "azu/support/registry.h"
#include "azu/support/secure.h"
#include "azu/support/trace.h"

namespace carriers::testing {
namespace {
// A plain pointer without a lock, so it should be set before other threads use the cards.
CardWipeHook g_wipe_hook = nullptr;
}
void set_card_wipe_hook(CardWipeHook hook) { g_wipe_hook = hook; }
}  // namespace carriers::testing

namespace carriers::cards {

// The hook runs after the zeroing, so a test can check that the buffer is really empty.
void wipe(void* p, size_t n) {
  support_secure_wipe(p, n);
  if (carriers::testing::g_wipe_hook != nullptr) carriers::testing::g_wipe_hook(p, n);
}

uint64_t Catalogue::handle() const {
  // One handle per catalogue file for the process; the support library's search over the
  // provider's folders and the message locale finds the file.
  static std::mutex mutex;
  // Keyed by the catalogue's address, so a Catalogue must live as long as the process. Whatever
  // the open returned is kept, so a failed open is not tried again.
  static std::vector<std::pair<const Catalogue*, support_resource*>> opened;
  // Held across the open as well, so two threads asking at once cannot open the same catalogue
  // twice.
  std::lock_guard<std::mutex> lock(mutex);
  for (const auto& [cat, handle] : opened)
    if (cat == this) return reinterpret_cast<uint64_t>(handle);
  support_resource* handle = support_resource_open(file);
  opened.emplace_back(this, handle);
  return reinterpret_cast<uint64_t>(handle);
}

// ---- Sending -----------------------------------------------------------------------------------

uint32_t map_tries(uint16_t sw, void* arg) {
  // The low nibble of 63Cx is the count: 63C2 gives 2 tries and kWrongPin, 63C0 gives 0 and
  // kPinBlocked. Any other word returns 0, leaving the family's mapper to decide.
  if ((sw & 0xFFF0) != 0x63C0) return 0;
  const uint32_t left = sw & 0x0F;
  if (arg != nullptr) *static_cast<uint32_t*>(arg) = left;
  return left == 0 ? kPinBlocked : kWrongPin;
}

uint32_t send(Card& c, const uint8_t (&header)[4], const uint8_t* data, size_t data_len, uint8_t* resp,
              uint64_t* resp_len) {
  if (c.send == nullptr || c.reader == nullptr) return kNoCard;
  uint32_t tries = 0;
  const uint32_t st = c.send(c.reader, 0, c.reg->mapper, header, data_len != 0 ? data : nullptr, data_len, resp,
                             resp_len, &tries);
  // Only a wrong PIN updates the count; after any other status c.tries still holds the earlier
  // value.
  if (st == kWrongPin) c.tries = tries;
  // The trace shows the header and the data length but not the data, which may be a PIN.
  SUPPORT_TRACE(SUPPORT_TRACE_INFO, "%s: %02X %02X %02X %02X, %u bytes: 0x%X", c.reg->nickname, header[0], header[1],
                header[2], header[3], static_cast<unsigned>(data_len), st);
  return st;
}

// ---- PINs ----------------------------------------------------------------------------------------

uint32_t check_pin(const char* pin, uint64_t len, bool check_length, uint32_t too_long) {
  if (pin == nullptr) return len > kPinMax ? too_long : kOk;
  // Looks at nine characters at most, enough to tell a PIN of eight from a longer one without
  // running along an unterminated string.
  const size_t actual = strnlen(pin, kPinMax + 1);
  if (len > kPinMax || actual > kPinMax) return too_long;
  if (check_length && actual != len) return kBadParameter;
  return kOk;
}

// Starts from the factory value and replaces it only when the registry holds exactly eight digits.
// A missing or malformed setting therefore leaves a usable value. c.reg must be set before the
// call.
void read_empty_pin(Card& c) {
  memcpy(c.empty_pin, c.reg->empty_pin, kPinMax + 1);
  const std::string path = std::string("\\config\\KeyCarriers\\") + c.reg->nickname + "\\Default\\EmptyPin";
  char value[32] = {};
  size_t len = sizeof(value);
  if (support_registry_get_string(path.c_str(), value, &len) != 0) return;
  bool digits = strlen(value) == kPinMax;
  for (size_t i = 0; digits && i < kPinMax; ++i) digits = value[i] >= '0' && value[i] <= '9';
  if (!digits) {
    SUPPORT_TRACE(SUPPORT_TRACE_ERROR, "%s: EmptyPin is not eight digits; the factory value stands", c.reg->nickname);
    return;
  }
  memcpy(c.empty_pin, value, kPinMax + 1);
  support_secure_wipe(value, sizeof(value));
}

void pin_block(const Card& c, const char* pin, uint8_t (&block)[8], uint8_t pad) {
  // A context not yet bound to a card has no empty-PIN value of its own, so the registration's is
  // used.
  const char* empty = c.empty_pin[0] != 0 ? c.empty_pin : c.reg->empty_pin;
  const uint8_t pad_byte = pad != 0 ? pad : static_cast<uint8_t>(empty[0]);
  if (pin == nullptr) {
    memcpy(block, empty, kPinMax);
    return;
  }
  const size_t n = strnlen(pin, kPinMax);
  // The block is padded first and the PIN laid over it: with an empty-PIN value starting with '0',
  // "1234" becomes "12340000". A PIN longer than eight is cut, so callers check the length
  // beforehand.
  memset(block, pad_byte, sizeof(block));
  memcpy(block, pin, n);
}

// "12345678" becomes the bytes 12 34 56 78 in hexadecimal.
void pack_pin(const uint8_t (&ascii)[8], uint8_t (&packed)[4]) {
  for (size_t i = 0; i < 4; ++i)
    packed[i] = static_cast<uint8_t>((ascii[2 * i] & 0x0F) << 4 | (ascii[2 * i + 1] & 0x0F));
}

// ---- Transfers -----------------------------------------------------------------------------------

uint64_t chunk_of(uint64_t offset, uint64_t len, uint64_t chunk, uint64_t size, bool write) {
  uint64_t n = len < chunk ? len : chunk;
  // UINT64_MAX stands for an unknown size. With size 100, a transfer of 50 at offset 90 is cut to
  // 10, and one at or past the end moves 0; testing that first keeps size - offset from wrapping.
  if (size != UINT64_MAX) n = offset >= size ? 0 : (n < size - offset ? n : size - offset);
  if (write) {
    // With chunk 128 and offset 250, 6 bytes are left before 256, so a write of 20 moves only 6.
    const uint64_t to_boundary = chunk - offset % chunk;
    if (n > to_boundary) n = to_boundary;
  }
  return n;
}

bool transfer_ok(int64_t offset, int64_t length) {
  return offset >= 0 && offset < 0x8000 && length >= 0 && length < 0x10000;
}

namespace {
uint8_t hi(uint64_t v) { return static_cast<uint8_t>(v >> 8); }
uint8_t lo(uint64_t v) { return static_cast<uint8_t>(v); }
}  // namespace

// Moves one chunk and lowers r.length by what arrived; offset and buffer stay as they were, so the
// caller advances them before the next call. With 100 bytes in the file, offset 90 and length 50,
// ten bytes are delivered, 40 remain and the answer is kNoSpace.
uint32_t read_chunk(Card& c, TReaderInfoRead& r, const Binary& b, uint64_t at, bool* card_failed) {
  const uint64_t offset = static_cast<uint64_t>(r.offset), want = static_cast<uint64_t>(r.length);
  if (want == 0) return kOk;
  if (offset >= c.size) return kNoSpace;
  const uint64_t n = chunk_of(offset, want, b.read_chunk, c.size, false);
  const uint8_t h[4] = {b.cla, b.read_ins, hi(at + offset), lo(at + offset)};
  uint64_t got = n;
  const uint32_t st = send(c, h, nullptr, 0, static_cast<uint8_t*>(r.buf), &got);
  if (st != kOk) {
    if (card_failed != nullptr) *card_failed = true;
    return st;
  }
  return transfer_end(r, got, n < want && offset + n >= c.size);
}

uint32_t write_chunk(Card& c, TReaderInfoWrite& r, const Binary& b, uint64_t at, bool* card_failed) {
  const uint64_t offset = static_cast<uint64_t>(r.offset), want = static_cast<uint64_t>(r.length);
  if (want == 0) return kOk;
  if (offset >= c.size) return kNoSpace;
  uint64_t n = chunk_of(offset, want, b.write_chunk, c.size, false);
  // The boundary is counted in the card file, not the open file, which is why chunk_of is called
  // without its own write alignment. With at 10, offset 0 and chunks of 64, the first write stops
  // after 54 bytes.
  if (b.aligned) {
    const uint64_t to_boundary = b.write_chunk - (at + offset) % b.write_chunk;
    if (n > to_boundary) n = to_boundary;
  }
  const uint8_t h[4] = {b.cla, b.write_ins, hi(at + offset), lo(at + offset)};
  const uint32_t st = send(c, h, static_cast<const uint8_t*>(r.data), n, nullptr, nullptr);
  if (st != kOk) {
    if (card_failed != nullptr) *card_failed = true;
    return st;
  }
  return transfer_end(r, n, n < want && offset + n >= c.size);
}

uint32_t fixed_file_chsize(void* ctx, void* info) {
  Card* c = card_of(ctx);
  auto* rec = static_cast<TReaderInfoValue64*>(info);
  if (c == nullptr || rec == nullptr || c->file == 0) return kBadParameter;
  const uint64_t wanted = rec->value;
  // The real size is reported even when the answer is kNoSpace, so the caller learns what is
  // available.
  rec->value = c->size;
  return c->size < wanted ? kNoSpace : kOk;
}

uint32_t cached_file_size(void* ctx, void* info) {
  Card* c = card_of(ctx);
  auto* rec = static_cast<TReaderInfoValue64*>(info);
  if (c == nullptr || rec == nullptr || c->file == 0) return kBadParameter;
  rec->value = c->size;
  return kOk;
}

uint32_t cached_file_close(void* ctx, void*) {
  Card* c = card_of(ctx);
  if (c == nullptr) return kBadParameter;
  // File number 0 means none open, which makes the two size handlers above refuse until another
  // file is opened.
  c->file = 0;
  c->file_id = 0;
  c->size = 0;
  return kOk;
}

// ---- Folders by letters ------------------------------------------------------------------------

namespace {

// Lives on the heap between open and close, with its address carried in the record's module_b. The
// letters are not copied, so the string must outlive the enumeration.
struct LetterState {
  uint32_t active;
  const char* first;
  const char* cursor;
};
static_assert(sizeof(LetterState) == 24, "the state size the opener reports");

}  // namespace

uint32_t letters_open(TReaderInfoFolderEnum* rec, const char* letters) {
  if (rec == nullptr) return kBadParameter;
  // Cleared before the allocation, so that after a failure next and close find no state and
  // refuse.
  rec->module_a = 0;
  rec->module_b = 0;
  auto* s = new (std::nothrow) LetterState{1, letters, letters};
  if (s == nullptr) return kNoMemory;
  rec->length = 2;
  rec->module_a = sizeof(LetterState);
  rec->module_b = reinterpret_cast<uint64_t>(s);
  return kOk;
}

uint32_t letters_next(Card& c, TReaderInfoFolderEnum* rec, uint32_t (*probe)(Card&, char)) {
  if (rec == nullptr || rec->module_b == 0) return kBadParameter;
  auto* s = reinterpret_cast<LetterState*>(rec->module_b);
  if (!s->active || *s->cursor == 0) return kNotFound;
  // Without a buffer this is a size query: it answers 2, the letter and its terminator, and does
  // not move on.
  if (rec->name == nullptr) {
    rec->length = 2;
    return kOk;
  }
  if (rec->length == 0) {
    rec->name[0] = 0;
    return kBadParameter;
  }
  // The cursor moves before the probe, so the letter counts as used whatever the card answers.
  const char letter = *s->cursor++;
  rec->name[0] = letter;
  rec->name[1] = 0;
  rec->length = 2;
  if (probe == nullptr) return kOk;
  const uint32_t st = probe(c, letter);
  // A failed probe ends the enumeration: its status is returned once, and later calls answer
  // kNotFound.
  if (st != kOk) s->active = 0;
  return st;
}

uint32_t letters_close(TReaderInfoFolderEnum* rec) {
  if (rec == nullptr || rec->module_b == 0) return kBadParameter;
  delete reinterpret_cast<LetterState*>(rec->module_b);
  // A second close finds 0 and is refused instead of deleting the state twice.
  rec->module_b = 0;
  return kOk;
}

uint32_t letters_enum_close(void* ctx, void* info) {
  if (ctx == nullptr) return kBadParameter;
  return letters_close(static_cast<TReaderInfoFolderEnum*>(info));
}

// "A" gives 0, "C" gives 2 and "P" gives 15. Lower case is refused, and the stated length must
// agree with the string.
int folder_letter(const char* name, uint64_t len) {
  if (name == nullptr || len != 1 || strnlen(name, 2) != 1) return -1;
  return name[0] >= 'A' && name[0] <= 'P' ? name[0] - 'A' : -1;
}

// ---- Texts and answers ---------------------------------------------------------------------------

uint32_t unique_answer(TSupSysInfoText* rec, const char* name, uint64_t min_buffer) {
  if (rec == nullptr) return kBadParameter;
  const uint64_t n = strlen(name);
  // A null text asks for the length alone, counted without the terminator.
  if (rec->text == nullptr) {
    rec->length = n;
    return kOk;
  }
  // A buffer below the family's minimum is refused even if this name would fit.
  if (rec->length < min_buffer) {
    rec->length = min_buffer;
    return kMoreData;
  }
  const uint64_t copied = n < rec->length ? n : rec->length;
  memcpy(rec->text, name, copied);
  rec->text[copied] = 0;
  rec->length = n;
  return kOk;
}

// Each step writes two digits and a terminator that the next step overwrites, so out needs 2n + 1
// bytes. With n = 0 nothing is written, not even a terminator.
void hex_into(char* out, const uint8_t* bytes, size_t n) {
  for (size_t i = 0; i < n; ++i) snprintf(out + 2 * i, 3, "%02X", bytes[i]);
}

// ---- Handlers every family shares ----------------------------------------------------------------

uint32_t register_card(const Registration& r, void* info) {
  auto* rec = static_cast<TSupSysInfoRegister*>(info);
  if (rec == nullptr) return kBadParameter;
  Card* c = new (std::nothrow) Card;
  if (c == nullptr) return kNoMemory;
  c->reg = &r;
  rec->module_ctx = c;
  return kOk;
}

uint32_t card_unregister(void* ctx, void*) {
  delete card_of(ctx);
  return kOk;
}

uint32_t card_dup(void* ctx, void* info) {
  auto* rec = static_cast<TSupSysInfoContextDup*>(info);
  Card* c = card_of(ctx);
  if (c == nullptr || rec == nullptr) return kBadParameter;
  Card* copy = new (std::nothrow) Card;
  if (copy == nullptr) return kNoMemory;
  // Only the registration is carried over. The copy has no reader, open file or PIN state and
  // needs its own card_media_connect before it can send.
  copy->reg = c->reg;
  rec->new_module_ctx = copy;
  return kOk;
}

uint32_t card_free(void* ctx, void*) {
  delete card_of(ctx);
  return kOk;
}

uint32_t card_disconnect(void* ctx, void*) { return ctx == nullptr ? kBadParameter : kOk; }

uint32_t card_media_connect(void* ctx, void* info) {
  Card* c = card_of(ctx);
  auto* rec = static_cast<TSCardInfoConnectCarrier*>(info);
  if (c == nullptr || rec == nullptr) return kBadParameter;
  // Saved first, because the reset below clears it and read_empty_pin needs it again.
  const Registration* reg = c->reg;
  *c = Card{};  // nothing of an earlier binding survives
  c->reg = reg;
  c->send = rec->SendSimpleAPDU;
  c->raw = rec->SendAPDU;
  c->reader = rec->reader_ctx;
  c->ber = rec->ber_tlv_search;
  c->simple = rec->simple_tlv_search;
  c->protocol = rec->protocol;
  // An ATR longer than the buffer is dropped entirely rather than cut, so atr_len 0 means none is
  // held.
  c->atr_len = rec->atr_len <= sizeof(c->atr) ? static_cast<uint32_t>(rec->atr_len) : 0;
  if (rec->atr != nullptr && c->atr_len != 0) memcpy(c->atr, rec->atr, c->atr_len);
  read_empty_pin(*c);
  rec->applets = 1;
  return kOk;
}

uint32_t get_param(void* info, uint32_t password_flags, uint8_t keep_mask, uint8_t universal) {
  auto* rec = static_cast<TReaderInfoGetParam*>(info);
  if (rec == nullptr) return kBadParameter;
  if (rec->type == RDR_PARAM_PASSWORD_FLAGS) {
    rec->u.value = password_flags;
    return kOk;
  }
  if (rec->type == RDR_PARAM_UNIVERSAL_FLAGS) {
    // Only the first byte of the value is changed. With keep_mask 0xF0 and universal 0x03, 0xAB
    // becomes 0xA3.
    auto* byte = reinterpret_cast<uint8_t*>(&rec->u.value);
    *byte = static_cast<uint8_t>((*byte & keep_mask) | universal);
    return kOk;
  }
  return kBadParamType;
}

// The value is the role on entry and the password type on return. Only the high nibble counts, so
// 0x25 is treated as 0x20.
uint32_t user_password_type(void* ctx, void* info) {
  auto* rec = static_cast<TReaderInfoValue32*>(info);
  if (ctx == nullptr || rec == nullptr) return kBadParameter;
  if ((rec->value & 0xF0) == kRoleOnly) return software_password_type(rec);
  if ((rec->value & 0xF0) != kRoleUser) return kBadParameter;
  rec->value = 0x22;
  return kOk;
}

uint32_t user_admin_password_type(void* ctx, void* info, bool has_admin) {
  auto* rec = static_cast<TReaderInfoValue32*>(info);
  if (ctx == nullptr || rec == nullptr) return kBadParameter;
  if (rec->value == kRoleUser) rec->value = 0x22;
  else if (rec->value == kRoleAdmin && has_admin) rec->value = 0x12;
  else if (rec->value == kRoleOnly) return software_password_type(rec);
  else return kBadParameter;
  return kOk;
}

// "3F00" gives 0x3F00. After a bad digit id may hold the digits read so far, so it counts only
// when the result is true.
bool hex_folder(const char* name, uint64_t len, uint16_t& id) {
  if (name == nullptr || len != 4 || strnlen(name, 5) != 4) return false;
  id = 0;
  for (size_t i = 0; i < 4; ++i) {
    const char ch = name[i];
    int digit = -1;
    if (ch >= '0' && ch <= '9') digit = ch - '0';
    else if (ch >= 'A' && ch <= 'F') digit = ch - 'A' + 10;
    else if (ch >= 'a' && ch <= 'f') digit = ch - 'a' + 10;
    if (digit < 0) return false;
    id = static_cast<uint16_t>(id << 4 | digit);
  }
  return true;
}

uint32_t keep_open_file(Card& c, uint32_t st, uint32_t number, uint16_t id, uint64_t size) {
  if (st != kOk) {
    // With size 0, read_chunk and write_chunk answer kNoSpace for any non-zero length, so a failed
    // selection cannot lead to a transfer based on the old size.
    c.size = 0;
    return st;
  }
  c.file = number;
  c.file_id = id;
  c.size = size;
  return kOk;
}

// The record is filled without a null check, so the calling handler must have rejected a null
// info.
uint32_t auth_answer(void* info, uint32_t kind, uint64_t min_len) {
  auto* rec = static_cast<TReaderInfoAuthInfo*>(info);
  rec->request = kind;
  rec->a.max_len = kPinMax;
  rec->b.min_len = min_len;
  return kOk;
}

}  // namespace carriers::cards

extern "C" {
// Runs when the library is loaded, so the name is registered without any explicit call.
__attribute__((constructor)) static void cards_register_library(void) {
  support_register_linked_library("librdrcards.so");
}
}
