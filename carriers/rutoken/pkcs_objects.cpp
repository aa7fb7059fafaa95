// The PKCS applet: key pairs that PKCS #11 software made on the token, each shown as a read-only
// container named after its key-pair object, whose only files are its certificate and whose key
// signs and agrees through the native-key handlers.
#include <cstdio>
#include <cstring>
#include <new>
#include <string>
#include <vector>

#include "carriers/rutoken/apdu/processor.h"
#include "carriers/rutoken/context.h"
#include "carriers/rutoken/paths.h"

namespace carriers::rutoken {

namespace {

// Nine characters of prefix and four hexadecimal digits. The terminating zero is not counted, so a
// buffer for the name needs 14 bytes.
constexpr size_t kNameLength = 13;  // "pkcs_key_%04x"
// Sizes both the array list_objects fills and the one in PkcsEnumState, so pkcs_enum_open copies
// the list without checking the count again.
constexpr size_t kMaxObjects = 255;
constexpr size_t kPiece = 220;
constexpr uint16_t kIdentifierTag = 2;
constexpr uint16_t kCertificateTag = 8;
constexpr uint32_t kNoMemory = 0x8009000Eu;
constexpr uint32_t kNoKey = 0x8009000Du;

// The enumeration state the enumeration record holds between calls.
struct PkcsEnumState {
  uint16_t ids[kMaxObjects];
  uint16_t count;
  // Index of the next name to hand out; pkcs_enum_next moves it only once a name has been
  // delivered.
  uint32_t position;
};

// The sum is computed as an int, so it does not wrap for a low near FFFF. For low 0x0200 the last
// identifier accepted is 0x02FF.
bool in_range(uint16_t id, uint16_t low) { return id >= low && id <= low + 0xFF; }

// The identifiers of the current folder's files from low to low + FF, in the token's order.
uint32_t list_objects(TRuTokenContext_* c, uint16_t low, std::vector<uint16_t>& out) {
  uint16_t ids[kMaxObjects];
  size_t n = kMaxObjects;
  uint32_t st = EnumFilesInCurrentFolder(c, ids, &n);
  // A folder with more files than the array takes is no failure here. On a real error the function
  // returns before out is cleared, so the caller's list stays as it was.
  if (st != 0 && st != SUPSYS_ERR_MORE_DATA) return st;
  out.clear();
  for (size_t i = 0; i < n; ++i)
    if (in_range(ids[i], low)) out.push_back(ids[i]);
  return 0;
}

// Reads the selected file of size bytes whole.
uint32_t read_selected(TRuTokenContext_* c, uint16_t size, std::vector<uint8_t>& out) {
  out.assign(size, 0);
  // The file must already be selected. A size of 500 is read as 220, 220 and 60 bytes at offsets
  // 0, 220 and 440; a size of 0 sends no command and leaves out empty. The first failing piece
  // ends the read.
  for (uint16_t done = 0; done < size;) {
    uint16_t n = static_cast<uint16_t>(size - done < kPiece ? size - done : kPiece);
    uint32_t st = c->processor->ReadBinary(n, out.data() + done, done);
    if (st != 0) return st;
    done = static_cast<uint16_t>(done + n);
  }
  return 0;
}

// Low byte first: the bytes 34 12 give 0x1234.
uint16_t le16(const uint8_t* p) { return static_cast<uint16_t>(p[0] | p[1] << 8); }

// The value of the first record with the tag, walking from offset 10; false when there is none or
// a record runs past the object before it.
bool record_value(const std::vector<uint8_t>& object, uint16_t tag, std::vector<uint8_t>& value) {
  // A record is a two-byte tag, a two-byte length and the value. 02 00 03 00 AA BB CC holds three
  // bytes under tag 2, and the next record starts seven bytes on. An object shorter than the
  // ten-byte header never enters the loop, and fewer than four trailing bytes end it.
  size_t at = 10;
  while (at + 4 <= object.size()) {
    uint16_t t = le16(&object[at]);
    size_t len = le16(&object[at + 2]);
    if (at + 4 + len > object.size()) return false;
    if (t == tag) {
      value.assign(object.begin() + static_cast<long>(at + 4), object.begin() + static_cast<long>(at + 4 + len));
      return true;
    }
    at += 4 + len;
  }
  return false;
}

}  // namespace

// ---- enumeration ----

uint32_t pkcs_enum_open(TRuTokenContext_* c, TReaderInfoFolderEnum* info) {
  // Allocates the state, which travels between calls as an integer in the caller's module_b and is
  // owned by the enumeration until pkcs_enum_close deletes it.
  uint32_t st = SelectPKCSKeysFolder(c);
  if (st != 0) return st;
  std::vector<uint16_t> ids;
  st = list_objects(c, 0x0200, ids);
  if (st != 0) return st;
  auto* state = new (std::nothrow) PkcsEnumState{};
  if (state == nullptr) return kNoMemory;
  for (uint16_t id : ids) state->ids[state->count++] = id;
  // While this list is not empty, pkcs_folder_open checks names against it instead of asking the
  // token. A token without key pairs leaves it empty, so an open then does go to the token.
  c->pkcs_list = ids;
  info->module_b = reinterpret_cast<uint64_t>(state);
  info->module_a = sizeof(PkcsEnumState);
  info->length = kNameLength;
  return 0;
}

uint32_t pkcs_enum_next(TRuTokenContext_*, TReaderInfoFolderEnum* info) {
  auto* state = reinterpret_cast<PkcsEnumState*>(info->module_b);
  if (state == nullptr) return SUPSYS_ERR_INVALID_PARAMETER;
  if (state->position >= state->count) return SUPSYS_ERR_NOT_FOUND;
  // A missing or short buffer gets the needed length and leaves position alone, so the caller can
  // repeat the call and receive the same name. The length excludes the terminating zero that
  // snprintf also writes.
  if (info->name == nullptr || info->length < kNameLength) {
    info->length = kNameLength;
    return SUPSYS_ERR_MORE_DATA;
  }
  snprintf(info->name, kNameLength + 1, "pkcs_key_%04x", state->ids[state->position]);
  info->length = kNameLength;
  ++state->position;
  return 0;
}

// Clearing module_b makes a later pkcs_enum_next fail with an invalid parameter, and a second
// close deletes null, which does nothing.
uint32_t pkcs_enum_close(TRuTokenContext_* c, TReaderInfoFolderEnum* info) {
  c->pkcs_list.clear();
  delete reinterpret_cast<PkcsEnumState*>(info->module_b);
  info->module_b = 0;
  info->module_a = 0;
  return 0;
}

// ---- folders ----

uint32_t pkcs_folder_open(TRuTokenContext_* c, TReaderInfoFolderOpen* info) {
  if (info->size < 8) return SUPSYS_ERR_INVALID_PARAMETER;
  size_t len = info->name != nullptr ? strnlen(info->name, info->name_len) : 0;
  // The containers are read-only, so creating a named one is answered as if the token had no room.
  if (info->flags & RDR_OPEN_CREATE) return len != 0 ? kNoRoom : SUPSYS_ERR_INVALID_PARAMETER;
  if (len == 0) return 0;
  if (len != kNameLength) return SUPSYS_ERR_NOT_FOUND;
  uint16_t id = 0;
  // Index 9 is the first digit after the prefix. For "02aF" the identifier grows 0, 2, 0x2A,
  // 0x2AF; four digits fill the 16 bits exactly, and both letter cases are accepted.
  for (size_t i = 9; i < kNameLength; ++i) {
    char ch = info->name[i];
    int digit = ch >= '0' && ch <= '9' ? ch - '0' : ch >= 'a' && ch <= 'f' ? ch - 'a' + 10 : ch >= 'A' && ch <= 'F' ? ch - 'A' + 10 : -1;
    if (digit < 0) return SUPSYS_ERR_INVALID_PARAMETER;
    id = static_cast<uint16_t>(id << 4 | digit);
  }
  if (id == 0) return SUPSYS_ERR_INVALID_PARAMETER;
  // Without a list from a running enumeration the object itself is selected, and a failure or an
  // empty object both count as not found.
  if (c->pkcs_list.empty()) {
    uint16_t size = 0;
    uint32_t st = SelectPKCSKeysFolder(c);
    if (st == 0) st = c->processor->SelectFile(id, &size);
    if (st != 0 || size == 0) return SUPSYS_ERR_NOT_FOUND;
  } else {
    bool listed = false;
    for (uint16_t v : c->pkcs_list) listed = listed || v == id;
    if (!listed) return SUPSYS_ERR_NOT_FOUND;
  }
  // Opening the same container again keeps its loaded key pair. The close must come before the
  // assignment below, since it resets current_folder to 3F00.
  if (c->current_folder != id) pkcs_folder_close(c);
  c->current_folder = id;
  c->container_name.assign(info->name, len);
  return 0;
}

uint32_t pkcs_folder_close(TRuTokenContext_* c) {
  // 3F00 stands for no open container; LoadPkcsKeypair refuses it.
  c->current_folder = 0x3F00;
  c->slots[0] = KeySlot{};
  c->slots[1] = KeySlot{};
  c->pkcs_pair = PkcsKeyPair{};
  return 0;
}

// Follows the key-pair object to its key and fills one slot for the native handlers. The pair's
// folder field marks what is loaded, so repeated calls for one container send no commands. The
// slots and the pair are replaced after the last check, so a failure leaves the earlier ones in
// place.
uint32_t LoadPkcsKeypair(TRuTokenContext_* c) {
  if (c->current_folder == 0x3F00 || c->current_folder == 0) return SUPSYS_ERR_NOT_FOUND;
  if (c->pkcs_pair.folder == c->current_folder) return 0;
  uint16_t size = 0;
  uint32_t st = SelectPKCSKeysFolder(c);
  if (st == 0) st = c->processor->SelectFile(c->current_folder, &size);
  std::vector<uint8_t> object;
  if (st == 0) st = read_selected(c, size, object);
  if (st != 0 || object.size() < 10) return SUPSYS_ERR_INVALID_PARAMETER;
  uint16_t key = le16(&object[8]);
  int letter = 0;
  uint8_t agree = 0, confirm = 0, pin_entry = 0;
  st = Select_PKCS_RSF_Folder(c);
  if (st == 0) st = c->processor->SelectKeyAndGetParams(key, &letter, &agree, &confirm, &pin_entry);
  // The letter T and a failed read both become curve 0, so the single test below refuses them
  // together with letters that convert to no curve.
  uint32_t curve = st == 0 && letter != 'T' ? ConvertChar2CurveID(letter) : 0;
  if (curve == 0) return SUPSYS_ERR_INVALID_PARAMETER;
  std::vector<uint8_t> identifier;
  if (!record_value(object, kIdentifierTag, identifier)) return SUPSYS_ERR_INVALID_PARAMETER;
  c->slots[0] = KeySlot{};
  c->slots[1] = KeySlot{};
  // An agreement key goes to slot 0 and a signature key to slot 1; the other slot stays empty,
  // with id 0.
  KeySlot& s = c->slots[agree ? 0 : 1];
  s.curve = curve;
  s.agree = agree;
  s.confirm = confirm;
  s.id = key;
  c->pkcs_pair = PkcsKeyPair{};
  c->pkcs_pair.object = c->current_folder;
  c->pkcs_pair.key_id = std::move(identifier);
  c->pkcs_pair.folder = c->current_folder;
  return 0;
}

// ---- certificate files ----

uint32_t pkcs_file_open(TRuTokenContext_* c, TReaderInfoOpen* info) {
  size_t len = info->name != nullptr ? strnlen(info->name, info->name_len) : 0;
  if (info->size < 8 || len == 0) return SUPSYS_ERR_INVALID_PARAMETER;
  if (info->flags & RDR_OPEN_CREATE) return SUPSYS_ERR_NOT_SUPPORTED;
  std::string name(info->name, len);
  // The name fits the key pair loaded last (the core asks for a key's parameters, which loads its
  // pair, before it opens that key's certificate).
  const bool agree = c->slots[0].id != 0 && c->slots[0].agree;
  if (name != (agree ? "certificate_kx.key" : "certificate_sig.key")) return SUPSYS_ERR_NOT_FOUND;
  uint32_t st = LoadPkcsKeypair(c);
  if (st != 0) return st;
  // Loading the pair may have selected other folders, so the certificate folder is selected after
  // it.
  st = SelectPKCSCertsFolder(c);
  std::vector<uint16_t> ids;
  if (st == 0) st = list_objects(c, 0x0300, ids);
  if (st != 0) return st;
  for (uint16_t id : ids) {
    uint16_t size = 0;
    std::vector<uint8_t> object;
    // An unreadable or malformed certificate object is passed over, so it does not hide a matching
    // one later in the list.
    if (c->processor->SelectFile(id, &size) != 0 || size == 0 || read_selected(c, size, object) != 0) continue;
    std::vector<uint8_t> identifier, certificate;
    if (object.size() < 11 || !record_value(object, kIdentifierTag, identifier) ||
        !record_value(object, kCertificateTag, certificate))
      continue;
    // The identifier record ties a certificate to its key pair; length and bytes must both agree.
    // The first match is kept in memory, and pkcs_file_read serves it from there.
    if (identifier != c->pkcs_pair.key_id) continue;
    c->pkcs_pair.certificate = std::move(certificate);
    c->open_file = id;
    c->open_file_size = c->pkcs_pair.certificate.size();
    return 0;
  }
  return SUPSYS_ERR_NOT_FOUND;
}

uint32_t pkcs_file_read(TRuTokenContext_* c, TReaderInfoRead* info) {
  if (info->length < 0 || info->length > 0xFFFE || info->offset < 0) return SUPSYS_ERR_INVALID_PARAMETER;
  const std::vector<uint8_t>& cert = c->pkcs_pair.certificate;
  // Both numbers are known to be non-negative here, so the casts keep their values. With a
  // 700-byte certificate, offset 600 and length 100 end at 700 and pass, while length 101 is
  // refused.
  uint64_t end = static_cast<uint64_t>(info->offset) + static_cast<uint64_t>(info->length);
  if (end > cert.size()) return kInternal;
  if (info->length != 0 && info->buf == nullptr) return SUPSYS_ERR_INVALID_PARAMETER;
  if (info->length != 0) memcpy(info->buf, cert.data() + info->offset, static_cast<size_t>(info->length));
  info->length = 0;
  return RDR_STATUS_PARTIAL;
}

uint32_t pkcs_file_length(TRuTokenContext_* c, TReaderInfoValue64* info) {
  info->value = c->pkcs_pair.certificate.size();
  return 0;
}

uint32_t pkcs_file_close(TRuTokenContext_* c) {
  // Only the certificate is dropped; the loaded pair stays valid for the container's next
  // operation.
  c->pkcs_pair.certificate.clear();
  c->pkcs_pair.certificate.shrink_to_fit();
  c->open_file = 0;
  c->open_file_size = 0;
  return 0;
}

// ---- keys ----

// The key carrier core learns a card key's algorithm, curve, OID and point only through these
// queries, so the key pair's key answers them as a native key does.
uint32_t pkcs_pubkey_params(TRuTokenContext_* c, TReaderInfoPubkeyParams* info) {
  uint32_t st = LoadPkcsKeypair(c);
  if (st != 0) return st;
  return native_pubkey_params(c, info);
}

uint32_t rutoken_set_2001_pkcs(TRuTokenContext_* c) {
  // Under other applets the slots are used as they already stand.
  if (c->applet == kPkcsApplet) {
    uint32_t st = LoadPkcsKeypair(c);
    if (st != 0) return st;
  }
  bool any = false;
  for (const KeySlot& s : c->slots) {
    if (s.id == 0) continue;
    // One slot on curve 9, 10 or 11 refuses the whole container, and gost2001 is set only after
    // both slots have been looked at.
    if (s.curve >= 9 && s.curve <= 11) return kBadContainer;
    any = true;
  }
  if (!any) return kNoKey;
  c->gost2001 = 3;
  return 0;
}

uint32_t pkcs_signature(TRuTokenContext_* c, TReaderFkcSignInfo* info) {
  // The native handler works from the slots, so the pair must be loaded first.
  uint32_t st = LoadPkcsKeypair(c);
  return st != 0 ? st : native_signature(c, info);
}

uint32_t pkcs_agreement(TRuTokenContext_* c, TReaderAgreeInfo* info) {
  uint32_t st = LoadPkcsKeypair(c);
  return st != 0 ? st : native_agreement(c, info);
}

}  // namespace carriers::rutoken
