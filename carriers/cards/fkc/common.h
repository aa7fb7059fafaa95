// What the functional key carrier modules share: the one context record, the general status-word
// mapper, the TLV and byte-order helpers, the sending routine, the answer when a secure session is
// needed and none is on, and the handlers several tables list. A family's unit holds its commands,
// its mapper and its table.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "carriers/abi.h"
#include "carriers/statuses.h"
#include "carriers/text_answers.h"

namespace carriers::fkc {

using namespace carriers::status;

// Carrier statuses the modules answer besides the shared ones.
constexpr uint32_t kBadStep = 160;
constexpr uint32_t kUnknownCurve = 0x80090016u;
constexpr uint32_t kNoRoom = 0x80090023u;
constexpr uint32_t kBadAnswer = 0x8010000Du;
constexpr uint32_t kUnknownCard = 0x80100065u;
constexpr uint32_t kTooLong = 0x8010001Cu;
constexpr uint32_t kNoPassword = 0x252D0001u;
constexpr uint32_t kPartial = RDR_STATUS_PARTIAL;
constexpr uint32_t kLoginAdmin = 0x252D1210u;
constexpr uint32_t kLoginUser = 0x252D1220u;
constexpr uint32_t kChangeAll = 0x252D1400u;
constexpr uint32_t kChangeAdmin = 0x252D1410u;
constexpr uint32_t kChangeUser = 0x252D1420u;

constexpr uint32_t kRoleAdmin = 0x10, kRoleUser = 0x20, kRoleContainer = 0x30;
constexpr uint32_t kNoPasswordSet = 255;     // parameter-set number: the card has no password
constexpr uint32_t kKindPin = 2, kKindSespake = 3;

// One role's authentication data.
struct FkcAuthBlock {
  uint32_t kind;
  union {
    uint8_t salt[16];
    struct {
      uint64_t max_len;
      uint64_t min_len;
    } pin;
  } u;
  uint8_t index;
  uint64_t coord_len;
  uint32_t paramset;
};

using FolderList = std::vector<std::string>;

// The built-in default passwords of a module (administrator, user), read from its settings at
// registration and handed to every duplicate.
constexpr size_t kDefaultPasswordMax = 32;
struct FkcDefaultPasswords {
  char admin[kDefaultPasswordMax + 1];
  char user[kDefaultPasswordMax + 1];
};

// One record per registered connect and per duplicate, zero-filled; each family uses some fields.
struct TFKCHDImgContext {
  TSendAPDU raw;
  TSendSecureAPDU secure;
  TSendSimpleAPDU send;
  TSupSysEContext_* reader;
  uint32_t applet;
  FkcAuthBlock user, container, admin;
  uint32_t universal_flags;
  uint32_t sm_state;
  uint32_t sm_role;
  FolderList* folders;
  uint32_t folder_pos;
  uint64_t file_size;
  uint32_t gem_selected, gem_check, gem_max_fdc;
  uint16_t rt_user_block;
  uint32_t rt_password_flags;
  uint8_t password_state;
  uint8_t rt_card_info[256];
  uint16_t rt_card_info_len;
  uint8_t rt_file;          // the open file's number, while rt_file_open
  uint8_t rt_file_open;
  uint32_t sp_user_paramset, sp_admin_paramset;
  Carrier_Callback_fn decode;
  CARRIER_PROVIDER_INFO call;
  uint32_t tries;
  FkcDefaultPasswords defaults;
};
static_assert(sizeof(CARRIER_PROVIDER_INFO) == 48, "48-byte provider call block");

inline TFKCHDImgContext* fkc_of(void* ctx) { return static_cast<TFKCHDImgContext*>(ctx); }

// The block of a role (0x10, 0x20, 0x30 by its high nibble), or null for a role the module lacks.
FkcAuthBlock* block_of(TFKCHDImgContext& c, uint32_t role);

// ---- Status words and helpers --------------------------------------------------------------------

// The general mapper; arg is a uint32_t tries slot or null.
uint32_t get_fkc_error(uint16_t sw, void* arg);
// The Gemalto and NXP mapper: the card's self-test failures (6F22 to 6F2F) are traced with their
// text and answer 0x8010006A, every other word goes to get_fkc_error.
namespace gem {
uint32_t get_gemalto_error(uint16_t sw, void* arg);
}
// The value of the first one-byte-tag, one-byte-length element with tag inside len bytes, with its
// length; null when none lies wholly within them.
const uint8_t* getTLV(uint8_t tag, const uint8_t* buf, size_t len, size_t* value_len);
void memcpy_rev(uint8_t* dst, const uint8_t* src, size_t n);
uint64_t get_coord_length_by_algid(uint32_t curve);
// SESPAKE parameter-set number to coordinate length: 1-4 32, 8-11 64, else 0.
uint64_t coord_length_of_paramset(uint32_t paramset);

// Zeroes a buffer that held a PIN, a password or key bytes through the support library's wipe (the
// test hook sees it afterwards).
void wipe(void* p, size_t n);

// A work buffer that is wiped on every path out.
struct Secret {
  std::vector<uint8_t> b;
  explicit Secret(size_t n) : b(n, 0) {}
  ~Secret() { wipe(b.data(), b.size()); }
  Secret(const Secret&) = delete;
  Secret& operator=(const Secret&) = delete;
  uint8_t* data() { return b.data(); }
  size_t size() const { return b.size(); }
};

// The built-in default password of a module from its setting at path: absent gives the factory
// value; a protected value ("v1:...") is opened first; a value that does not open or is not exactly
// `digits` decimal digits is traced and the factory value stands. out holds digits + 1 bytes.
uint32_t read_default_password(const char* path, const char* factory, size_t digits, char* out);

// ---- Sending -----------------------------------------------------------------------------------

// One command through SendSimpleAPDU with the mapper and the context's tries slot; a 0x8010006B
// result keeps its tries in the context. *resp_len is the expected length in (0 or 256: any) and
// the data length out.
uint32_t fkc_send(TFKCHDImgContext& c, bool secure, TStatusWordMap mapper, const uint8_t (&header)[4],
                  const uint8_t* data, size_t data_len, uint8_t* resp, uint64_t* resp_len);

// The answer when a command that changes the card finds no secure session on, from the
// password-state byte.
uint32_t no_session_answer(const TFKCHDImgContext& c);

// ---- Shared handlers -------------------------------------------------------------------------------

uint32_t common_fkc_context_dup(void* ctx, void* info);
uint32_t common_fkc_context_free(void* ctx, void* info);
uint32_t common_fkc_info_flags(void* ctx, void* info);
uint32_t common_fkc_call(void* ctx, void* info);
uint32_t common_fkc_register(void* ctx, void* info);
uint32_t common_fkc_unregister(void* ctx, void* info);
uint32_t common_fkc_set_sm_state(void* ctx, void* info);
uint32_t common_fkc_info_folder_enum_next(void* ctx, void* info);
uint32_t common_fkc_info_folder_enum_close(void* ctx, void* info);
uint32_t common_fkc_folder_close(void* ctx, void* info);
uint32_t common_fkc_length(void* ctx, void* info);

uint32_t common_info_name(const char* text, void* info);
uint32_t common_fkc_connect_carrier(TFKCHDImgContext* c, void* info, uint32_t applets);
// A SESPAKE block's data as the record asks them: bit 0 the parameter-set number (0x252D0001 when
// the role has no password), bit 1 the salt and the point index.
uint32_t answer_sespake_info(const FkcAuthBlock& blk, TReaderInfoAuthInfo& rec);
// The new verifier of a set-auth-info record in the cards' layout: set, point index, salt, then X
// and Y of the point, each of the set's coordinate length. Written into out (kVerifierMax bytes);
// its length, or 0 when the set is unknown or the point or the salt is missing.
constexpr size_t kVerifierMax = 18 + 2 * 64;
size_t verifier_body(const TReaderInfoAuthInfo& rec, Secret& out);
// A list of algorithm ids into the record: without a list the count alone, with a shorter one 234
// and the count.
uint32_t answer_algids(TReaderInfoAlgids& rec, const uint32_t* ids, uint64_t count);
// A new, empty folder list in the context (the old one freed); 0x8009000E when memory runs out.
uint32_t new_folder_list(TFKCHDImgContext& c);
void free_folder_list(TFKCHDImgContext& c);

// The table's entries are sorted and unique: checked at compile time.
template <size_t N>
constexpr bool sorted(const TSupSysFunction_ (&t)[N]) {
  for (size_t i = 1; i < N; ++i)
    if (t[i - 1].code >= t[i].code) return false;
  return true;
}

}  // namespace carriers::fkc

namespace carriers::testing {
// Called with each buffer that carried a PIN, a password or key bytes, after it was zeroed.
using FkcWipeHook = void (*)(const void* buf, size_t len);
void set_fkc_wipe_hook(FkcWipeHook hook);
}  // namespace carriers::testing
