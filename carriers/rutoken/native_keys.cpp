// Native GOST keys of the crypt applet: the container's token files, key generation and import,
// signatures, key agreement, the public-key parameters and the deletion of a container. Values
// cross the module's interface big-endian, as the token keeps them, and pass unchanged.
#include <cstring>
#include <string>

#include "azu/asn1/objid.h"
#include "azu/crypto/key_material.h"
#include "azu/crypto/params.h"
#include "azu/support/registry.h"
#include "azu/support/secure.h"
#include "carriers/rutoken/apdu/processor.h"
#include "carriers/rutoken/context.h"
#include "carriers/rutoken/paths.h"

namespace carriers::rutoken {

namespace {

// header.key maps to this id in open, unlink and, except on the PIN pad, the container deletion;
// the three must stay in step.
constexpr uint16_t kHeaderFile = 0x0003;
// The core writes a fresh container's name file on every carrier, keys on the card or not: in the
// crypt applet it is a token file of the container folder beside the header.
constexpr uint16_t kNameFile = 0x0007;
// def.key lives in the folder that SelectRootZudaveRozFolder selects, not in a container folder,
// so code that selects, recreates or deletes a file by id has to branch on this value first.
constexpr uint16_t kDefFile = 0x8001;
constexpr uint16_t kDefSize = 384;
// Upper bound of one read or write command. A longer request is moved over several calls, each
// reporting what is left.
constexpr size_t kPiece = 220;
constexpr uint32_t kAccessDenied = 0x80090010u;
constexpr uint32_t kNoKey = 0x8009000Du;

// The name need not be terminated: copying stops at a NUL or after len characters, whichever comes
// first. A null pointer gives an empty string.
std::string name_of(const char* name, uint64_t len) {
  return name != nullptr ? std::string(name, strnlen(name, len)) : std::string();
}

// The letter is what the processor and ConvParamSet2PriKeySize take. 0 marks an unsupported curve,
// and prepare_key relies on that to refuse it.
int letter_of_curve(uint32_t curve) {
  switch (curve) {
    case 1: return 'B';
    case 2: return 'A';
    case 3: return 'C';
    case 4: return 'E';
    case 9: return 'F';
    case 10: return 'G';
    case 11: return 'H';
    default: return 0;
  }
}

// The OID of a curve identifier's curve (the exchange sets share the signature sets' curves).
const char* curve_oid(uint32_t curve) {
  // The identifiers do not follow the OID order: 1 is the set ending in 35.2 and 2 the one ending
  // in 35.1. The pairs must agree with letter_of_curve and with the OID switch in
  // native_pubkey_params.
  switch (curve) {
    case 1: return "1.2.643.2.2.35.2";
    case 2: return "1.2.643.2.2.35.1";
    case 3: return "1.2.643.2.2.35.3";
    case 4: return "1.2.643.7.1.2.1.1.1";
    case 9: return "1.2.643.7.1.2.1.2.1";
    case 10: return "1.2.643.7.1.2.1.2.2";
    case 11: return "1.2.643.7.1.2.1.2.3";
    default: return nullptr;
  }
}

// True when pub (X then Y, big-endian, len bytes each) is the public key of key (big-endian,
// len bytes) on the curve. A key that is 0 or not below the group order matches nothing.
bool import_matches(uint32_t curve, const uint8_t* key, const uint8_t* pub, uint32_t len) {
  // The public key is recomputed in software from the private one and compared with pub. A failure
  // at any step, including an unknown curve, gives false, so the caller cannot tell it from a
  // mismatch.
  const char* text = curve_oid(curve);
  if (text == nullptr) return false;
  auto oid = azu::asn1::oid_from_text(text);
  LPCRYPT_PARAMS params = oid ? crypt_params_curve_by_oid(&*oid) : nullptr;
  if (params == nullptr) return false;
  azu::SecureBytes le(key, key + len);
  // The key material takes the private key little-endian, so the byte order is turned round in a
  // separate copy and the caller's key stays big-endian for the token.
  for (uint32_t i = 0; i < len / 2; ++i) std::swap(le[i], le[len - 1 - i]);
  KEY_MATERIAL* priv = nullptr;
  KEY_MATERIAL* derived = nullptr;
  bool same = false;
  if (CreateKeyMaterial(le.data(), len, KEY_MATERIAL_KIND_PRIVATE, KEY_MATERIAL_MASK_MUL, params, &priv) == 0 &&
      public_from_private(priv, &derived) == 0) {
    const uint8_t* bytes = nullptr;
    size_t n = 0;
    // The derived point must be exactly two coordinates of len bytes, otherwise the comparison
    // below would index outside it.
    if (KeyMaterialPublicBytes(derived, &bytes, &n) == 0 && n == 2u * len) {
      same = true;
      // Both sides hold X then Y, but the derived bytes are little-endian within each coordinate.
      // With len 32, bytes[0] is checked against pub[31] and bytes[32] against pub[63].
      for (uint32_t i = 0; i < len && same; ++i)
        same = bytes[i] == pub[len - 1 - i] && bytes[len + i] == pub[2 * len - 1 - i];
    }
  }
  // Every path that could have created the handles reaches this point, as the early returns all
  // come before the creation.
  DestroyKeyMaterial(derived);
  DestroyKeyMaterial(priv);
  return same;
}

// Selects the open file of the crypt applet.
uint32_t select_open_file(TRuTokenContext_* c) {
  // Reads, writes and resizes select the file again each time, because other operations on the
  // same context move the token's current selection between calls.
  if (c->open_file == kDefFile) {
    uint32_t st = SelectRootZudaveRozFolder(c);
    return st != 0 ? st : c->processor->SelectFile(kDefFile);
  }
  return SelectFileInContainer(c, c->open_file);
}

// Creation size of a token file, taken from the setting size_<number> under the model's path. A
// missing setting gives the fallback, while any other registry error is passed on. The defaults
// fit the header; the name file is asked for with number 6 and 300 bytes.
uint32_t header_size(TRuTokenContext_* c, int32_t* size, int number = 3, int32_t fallback = 3072) {
  int32_t v = 0;
  uint32_t st =
      support_registry_get_long((c->constants->path() + "\\size_" + std::to_string(number)).c_str(), &v);
  if (st == SUPSYS_ERR_NOT_FOUND) v = fallback;
  else if (st != 0) return st;
  if (v < 0) return kInternal;
  // CreateEF takes a 16-bit size, so a larger setting is refused here rather than cut off by the
  // cast.
  if (v > 0xFFFF) return kNoRoom;
  *size = v;
  return 0;
}

// Reads the key-generation preconditions shared by generation and import (steps 1 to 5).
uint32_t prepare_key(TRuTokenContext_* c, uint32_t curve, uint32_t kind, bool agree_asked, bool* agree, int* slot) {
  // Checks run from the cheapest to those that depend on the token. On success agree and slot are
  // set; on failure the caller must use neither.
  if (letter_of_curve(curve) == 0) return SUPSYS_ERR_INVALID_PARAMETER;
  // The Micron applet holds the 256-bit sets A, B and C only.
  const int letter = letter_of_curve(curve);
  if (is_micron(c) && letter != 'A' && letter != 'B' && letter != 'C') return SUPSYS_ERR_INVALID_PARAMETER;
  // Comes before the first look at c->gost2012, the same order that curve_list keeps.
  c->processor->InitTokenProperties();
  if (kind == 3 && !c->gost2012) return kNoParam;
  uint32_t flags = 0;
  uint32_t st = c->operations->GetFkcFlags(c->gost2012, &flags);
  if (st != 0) return st;
  // A request for agreement needs at least one of the bits 0x20 and 0x40. After that, kind 2 on a
  // token without gost2012 still goes ahead, but with agree turned off.
  if (agree_asked && (flags & 0x60) == 0) return kInternal;
  *agree = agree_asked && (kind != 2 || c->gost2012);
  // The first free slot wins, and two occupied slots are an error. The PIN pad later replaces this
  // choice in device_attributes, yet it must pass this test too.
  if (c->slots[0].id == 0) *slot = 0;
  else if (c->slots[1].id == 0) *slot = 1;
  else return kInternal;
  return 0;
}

// The slot a signature or agreement request names.
int request_slot(TRuTokenContext_* c, uint32_t key, uint32_t param) {
  // For the PIN pad and for the ECP model's PKCS applet the slot comes from param; elsewhere key
  // is itself the slot number, 0 or 1. The callers reject a negative result.
  if (c->model == kRutokenPinPad || (c->applet == kPkcsApplet && c->model == kRutokenEcp)) return slot_of_param(param);
  return key <= 1 ? static_cast<int>(key) : -1;
}

}  // namespace

// ---- files ----

uint32_t crypt_file_open(TRuTokenContext_* c, TReaderInfoOpen* info) {
  std::string name = name_of(info->name, info->name_len);
  if (info->size < 8 || name.empty()) return SUPSYS_ERR_INVALID_PARAMETER;
  bool create = (info->flags & RDR_OPEN_CREATE) != 0;
  uint32_t st;
  if (name == "header.key" || name == "name.key") {
    const bool header = name == "header.key";
    const uint16_t id = header ? kHeaderFile : kNameFile;
    uint64_t size = 0;
    if (create) {
      int32_t configured = 0;
      // The header defaults to 3072 bytes and the name file to 300, each overridable by its own
      // setting.
      st = header ? header_size(c, &configured) : header_size(c, &configured, 6, 300);
      if (st != 0) return st;
      st = SelectCurrentContainerFolder(c);
      if (st == 0) st = c->processor->CreateEF(id, static_cast<uint16_t>(configured), false);
      // Status 80 from CreateEF counts as success, here and for def.key below, so an open with the
      // create flag carries on.
      if (st == 80) st = 0;
      if (st != 0) return st;
      size = static_cast<uint64_t>(configured);
    } else {
      // Without the create flag the size comes from the token, not from the configuration.
      st = SelectFileInContainer(c, id, &size);
      if (st != 0) return st;
    }
    // The open file is recorded after the last command that can fail, so a failed open leaves the
    // previous file and size in place.
    c->open_file = id;
    c->open_file_size = size;
    return 0;
  }
  if (name == "def.key") {
    st = SelectRootZudaveRozFolder(c);
    if (st != 0) return st;
    // Both branches work relative to the folder selected just above, so that selection must come
    // first.
    st = create ? c->processor->CreateEF(kDefFile, kDefSize, false) : c->processor->SelectFile(kDefFile);
    if (st == 80) st = 0;
    if (st != 0) return st;
    c->open_file = kDefFile;
    c->open_file_size = kDefSize;
    return 0;
  }
  return SUPSYS_ERR_INVALID_PARAMETER;
}

// Moves at most one piece per call and leaves the remaining byte count in info->length. A request
// for 500 bytes goes 500, 280, 60, 0. Neither offset nor buf is changed here, so the caller has to
// advance both between calls.
uint32_t crypt_file_read(TRuTokenContext_* c, TReaderInfoRead* info) {
  if (info->length < 0 || info->length > 0xFFFE || info->offset < 0) return SUPSYS_ERR_INVALID_PARAMETER;
  if (static_cast<uint64_t>(info->offset) + static_cast<uint64_t>(info->length) > 0xFFFF)
    return SUPSYS_ERR_INVALID_PARAMETER;
  // Nothing left to move is answered with the same status as a finished piece and sends no
  // command; the caller tells the end by the length being 0.
  if (info->length == 0) return RDR_STATUS_PARTIAL;
  if (info->buf == nullptr) return SUPSYS_ERR_INVALID_PARAMETER;
  uint32_t st = select_open_file(c);
  if (st != 0) return st;
  size_t n = static_cast<size_t>(info->length) < kPiece ? static_cast<size_t>(info->length) : kPiece;
  const int64_t at = info->offset + (pinpad_prefixed_file(c) ? 2 : 0);  // behind the length prefix
  // The range test above used the caller's offset. The prefix shift can add 2, so the 16-bit limit
  // is tested again before the cast.
  if (at + static_cast<int64_t>(n) > 0xFFFF) return SUPSYS_ERR_INVALID_PARAMETER;
  st = c->processor->ReadBinary(static_cast<uint16_t>(n), static_cast<uint8_t*>(info->buf), static_cast<uint16_t>(at));
  if (st != 0) return st;
  info->length -= static_cast<int64_t>(n);
  return RDR_STATUS_PARTIAL;
}

// Counterpart of crypt_file_read with the same piece size, limits and remaining-length rule. It
// does not grow the file; that is the work of crypt_file_chsize.
uint32_t crypt_file_write(TRuTokenContext_* c, TReaderInfoWrite* info) {
  if (info->length < 0 || info->length > 0xFFFE || info->offset < 0) return SUPSYS_ERR_INVALID_PARAMETER;
  if (static_cast<uint64_t>(info->offset) + static_cast<uint64_t>(info->length) > 0xFFFF)
    return SUPSYS_ERR_INVALID_PARAMETER;
  if (info->length == 0) return RDR_STATUS_PARTIAL;
  if (info->data == nullptr) return SUPSYS_ERR_INVALID_PARAMETER;
  uint32_t st = select_open_file(c);
  if (st != 0) return st;
  size_t n = static_cast<size_t>(info->length) < kPiece ? static_cast<size_t>(info->length) : kPiece;
  const int64_t at = info->offset + (pinpad_prefixed_file(c) ? 2 : 0);  // behind the length prefix
  if (at + static_cast<int64_t>(n) > 0xFFFF) return SUPSYS_ERR_INVALID_PARAMETER;
  st = c->processor->WriteBinary(static_cast<const uint8_t*>(info->data), static_cast<uint16_t>(n),
                                 static_cast<uint16_t>(at));
  if (st != 0) return st;
  // Reduced after a successful command, so on an error the length still counts the piece that
  // failed.
  info->length -= static_cast<int64_t>(n);
  return RDR_STATUS_PARTIAL;
}

// A file with a length prefix takes its length from pinpad_file_length; for the others the size
// recorded at open is handed to GetFileSize.
uint32_t crypt_file_length(TRuTokenContext_* c, TReaderInfoValue64* info) {
  if (pinpad_prefixed_file(c)) return pinpad_file_length(c, &info->value);
  return c->operations->GetFileSize(c->open_file, c->open_file_size, &info->value);
}

uint32_t crypt_file_chsize(TRuTokenContext_* c, TReaderInfoValue64* info) {
  // Files are never shrunk. A request at or below the present size succeeds and reports the size
  // the file really has.
  if (c->open_file_size >= info->value) {
    info->value = c->open_file_size;
    return 0;
  }
  if (info->value > 0xFFFF) return kNoRoom;
  uint32_t st = select_open_file(c);
  // Growing means deleting the file and creating it anew under the same id. The contents are not
  // carried over, so the caller must write them again.
  if (st == 0) st = c->processor->DeleteEF();
  // The deleted file was the current selection, so its parent folder is selected before the new
  // file is created in it.
  if (st == 0) st = c->open_file == kDefFile ? SelectRootZudaveRozFolder(c) : SelectCurrentContainerFolder(c);
  if (st == 0) st = c->processor->CreateEF(c->open_file, static_cast<uint16_t>(info->value), false);
  if (st != 0) return st;
  c->open_file_size = info->value;
  return 0;
}

uint32_t crypt_file_unlink(TRuTokenContext_* c, TReaderInfoUnlink* info) {
  std::string name = name_of(info->name, info->name_len);
  uint16_t id;
  // The certificate and extension files can be removed by name here although crypt_file_open does
  // not accept those names.
  if (name == "certificate_kx.key") id = 0x0004;
  else if (name == "certificate_sig.key") id = 0x0005;
  else if (name == "extensions.key") id = 0x0006;
  else if (name == "header.key") id = kHeaderFile;
  else if (name == "name.key") id = kNameFile;
  else if (name == "def.key") id = kDefFile;
  else return SUPSYS_ERR_NOT_SUPPORTED;
  uint32_t st = id == kDefFile ? SelectRootZudaveRozFolder(c) : SelectCurrentContainerFolder(c);
  // This select just tests that the file exists. A missing file counts as already removed, so
  // unlinking twice succeeds.
  if (st == 0) st = c->processor->SelectFile(id);
  if (st == SUPSYS_ERR_NOT_FOUND) return 0;
  if (st != 0) return st;
  // The test above moved the selection onto the file itself, and the deletion by id has to start
  // from the folder that holds it.
  st = id == kDefFile ? SelectRootZudaveRozFolder(c) : SelectCurrentContainerFolder(c);
  if (st != 0) return st;
  return c->processor->DeleteEFByPath(id);
}

// ---- keys ----

namespace {

// What key creation needs beyond the curve. Other models fill it with the slot from prepare_key,
// no PIN entry and no confirmation; on the PIN pad device_attributes replaces every field.
struct DeviceAttributes {
  int slot;
  bool pin_entry;
  bool confirm;
  uint8_t flags;
};

// The container flags byte of a PIN-pad key: kind 1, then the new key's exchange-OID and permission
// bits, and those of a key already in the other slot as they are.
uint8_t visual_flags(const TRuTokenContext_* c, int slot, uint32_t kind, uint32_t curve, const char* oid, uint32_t word) {
  // Bits 0x02 and 0x04 mark the exchange OID of slots 0 and 1, and 0x08 and 0x10 their permission.
  // A kind 1 key in slot 0 with curve 2, OID 1.2.643.2.2.36.0 and word 0x8000 gives 0x01 | 0x02 |
  // 0x08 = 0x0B; a permission already held by slot 1 makes it 0x1B.
  uint8_t f = kind == 1 ? 1 : 0;
  const bool exchange_oid = (curve == 2 || curve == 3) && oid != nullptr &&
                            (strcmp(oid, "1.2.643.2.2.36.0") == 0 || strcmp(oid, "1.2.643.2.2.36.1") == 0);
  const int other = 1 - slot;
  if (exchange_oid) f |= slot == 0 ? 0x02 : 0x04;
  if (word & 0x8000u) f |= slot == 0 ? 0x08 : 0x10;
  // The byte covers the whole container, so the bits of the other key are put back in; otherwise
  // creating the second key would clear them.
  if (c->slots[other].id != 0) {
    if (c->slots[other].exchange_oid) f |= other == 0 ? 0x02 : 0x04;
    if (c->slots[other].permission) f |= other == 0 ? 0x08 : 0x10;
  }
  return f;
}

uint32_t keys_held(const TRuTokenContext_* c) {
  return (c->slots[0].id != 0 ? 1u : 0u) + (c->slots[1].id != 0 ? 1u : 0u);
}

// A PIN-pad key: the slot follows the key's use (1 the exchange slot, else the signature slot) and
// the device's visualisation settings give the key its attributes.
uint32_t device_attributes(const TRuTokenContext_* c, uint32_t spec, uint32_t kind, uint32_t curve, const char* oid,
                           uint32_t word, DeviceAttributes* a) {
  a->slot = spec == 1 ? 0 : 1;
  // There is no fallback to the other slot, because on the PIN pad the slot expresses the key's
  // use.
  if (c->slots[a->slot].id != 0) return kInternal;
  // Bit 2 turns PIN entry on, while bit 1 turns confirmation off. So visualize 0 gives
  // confirmation alone, 1 neither, 2 both and 3 PIN entry alone.
  a->pin_entry = (c->visualize & 2u) != 0;
  a->confirm = (c->visualize & 1u) == 0;
  a->flags = visual_flags(c, a->slot, kind, curve, oid, word);
  return 0;
}

}  // namespace

// Generates a pair on the token: prepare_key checks the request and finds a slot, the PIN pad may
// override it, then one processor call creates the key. The context's slot record changes after
// that call has succeeded.
uint32_t native_new_key(TRuTokenContext_* c, TReaderFkcKeyGen* info) {
  if (info->pubkey == nullptr) return SUPSYS_ERR_INVALID_PARAMETER;
  bool agree = false;
  int slot = 0;
  uint32_t st = prepare_key(c, info->algid, info->v3, info->v5 != 0, &agree, &slot);
  if (st != 0) return st;
  const bool visual = c->model == kRutokenPinPad;
  DeviceAttributes a{slot, false, false, static_cast<uint8_t>(info->v3 == 1 ? 1 : 0)};
  // Counted before the key is created, since the PIN pad reports the number of keys that were
  // there beforehand.
  const uint32_t held = keys_held(c);
  if (visual) {
    st = device_attributes(c, info->v4, info->v3, info->algid, info->paramset_oid, info->v9, &a);
    if (st != 0) return st;
  }
  slot = a.slot;
  const bool pin_entry = a.pin_entry, confirm = a.confirm;
  const uint8_t flags = a.flags;
  uint8_t size = ConvParamSet2PriKeySize(letter_of_curve(info->algid));
  uint8_t x[64] = {}, y[64] = {};
  // Null key arguments make the token generate the pair and return the point in x and y;
  // native_key_set passes its own key in the same places.
  st = c->processor->GenGost3410KeyPairOnToken(slot, letter_of_curve(info->algid), agree, pin_entry, confirm, nullptr,
                                              nullptr, x, y, flags);
  if (st == kAccessDenied) return kUserLogin;
  if (st != 0) return st;
  // The caller's layout is fixed: X at 0 and Y at 64 whatever the key size. A 32-byte key fills
  // bytes 0 to 31 and 64 to 95 and leaves the rest zero.
  memset(info->pubkey, 0, 128);
  memcpy(info->pubkey, x, size);
  memcpy(info->pubkey + 64, y, size);
  c->slots[slot].curve = info->algid;
  c->slots[slot].agree = agree ? 1 : 0;
  c->slots[slot].confirm = confirm ? 1 : 0;
  // Reads back the permission bit that visual_flags placed, bit 3 for slot 0 and bit 4 for slot 1.
  // On other models flags is 0 or 1, so this gives 0.
  c->slots[slot].permission = (flags >> (slot == 0 ? 3 : 4)) & 1;
  c->gost2001 = info->v3 == 1 ? 1 : 0;
  info->value = visual ? held : static_cast<uint32_t>(slot);
  return 0;
}

uint32_t native_key_set(TRuTokenContext_* c, TReaderInfoKeySet* info) {
  // The 2151 generates every key pair itself: an import would put another key on the token.
  if (is_micron(c)) return SUPSYS_ERR_NOT_SUPPORTED;
  // Import takes two calls. Step 1 stores the masked private key and the public key in the
  // context; step 2 brings the mask, restores the key, checks it and sends it to the token.
  if (info->step == 1) {
    uint32_t len = info->v2;
    // The length must be a multiple of 4 because step 2 removes the mask in 4-byte words, and 64
    // is the largest key size handled.
    if (info->p1 == nullptr || info->p3 == nullptr || len == 0 || len > 64 || len % 4 != 0)
      return SUPSYS_ERR_INVALID_PARAMETER;
    memset(c->import_private, 0, sizeof(c->import_private));
    memcpy(c->import_private, info->p1, len);
    memcpy(c->import_public, info->p3, 2u * len);
    c->import_private_len = len;
    c->import_public_len = 2u * len;
    return 0;
  }
  if (info->step != 2) return SUPSYS_ERR_INVALID_PARAMETER;
  // The stored key is moved out and wiped before any check, so no return from step 2 leaves it in
  // the context. With the length set to 0 as well, a second step 2 without a new step 1 is
  // refused.
  azu::SecureBytes key(c->import_private, c->import_private + c->import_private_len);
  memset(c->import_private, 0, sizeof(c->import_private));
  uint32_t len = c->import_private_len;
  c->import_private_len = 0;
  if (info->p1 == nullptr || info->v2 != len || len == 0) return SUPSYS_ERR_INVALID_PARAMETER;
  // The mask is subtracted word by word: 32-bit big-endian words, modulo 2^32.
  const auto* mask = static_cast<const uint8_t*>(info->p1);
  for (uint32_t i = 0; i < len; i += 4) {
    uint32_t k = uint32_t(key[i]) << 24 | uint32_t(key[i + 1]) << 16 | uint32_t(key[i + 2]) << 8 | key[i + 3];
    uint32_t m = uint32_t(mask[i]) << 24 | uint32_t(mask[i + 1]) << 16 | uint32_t(mask[i + 2]) << 8 | mask[i + 3];
    // Unsigned subtraction wraps within its word and borrows nothing from the neighbour:
    // 0x00000001 less 0x00000002 gives 0xFFFFFFFF.
    uint32_t v = k - m;
    key[i] = static_cast<uint8_t>(v >> 24);
    key[i + 1] = static_cast<uint8_t>(v >> 16);
    key[i + 2] = static_cast<uint8_t>(v >> 8);
    key[i + 3] = static_cast<uint8_t>(v);
  }
  // Ties the length from step 1 to the curve named in step 2; an unknown curve has to fail here or
  // in the match below.
  if (ConvParamSet2PriKeySize(letter_of_curve(info->v4)) != len) return SUPSYS_ERR_INVALID_PARAMETER;
  // The unmasked key must be the private key of the public key it came with, before any command.
  if (c->import_public_len != 2u * len || !import_matches(info->v4, key.data(), c->import_public, len))
    return kBadKey;
  bool agree = false;
  int slot = 0;
  uint32_t st = prepare_key(c, info->v4, info->v6, info->v9 != 0, &agree, &slot);
  if (st != 0) return st;
  const bool visual = c->model == kRutokenPinPad;
  DeviceAttributes a{slot, false, false, static_cast<uint8_t>(info->v6 == 1 ? 1 : 0)};
  const uint32_t held = keys_held(c);
  if (visual) {
    st = device_attributes(c, info->v7, info->v6, info->v4, static_cast<const char*>(info->p5), info->v10, &a);
    if (st != 0) return st;
  }
  // The key and public point are given, so the token stores them instead of generating; no output
  // buffers are needed as the caller already has the point.
  st = c->processor->GenGost3410KeyPairOnToken(a.slot, letter_of_curve(info->v4), agree, a.pin_entry, a.confirm,
                                              key.data(), c->import_public, nullptr, nullptr, a.flags);
  if (st == kAccessDenied) return kUserLogin;
  if (st != 0) return st;
  KeySlot& s = c->slots[a.slot];
  s.curve = info->v4;
  s.agree = agree ? 1 : 0;
  s.confirm = a.confirm ? 1 : 0;
  s.permission = (a.flags >> (a.slot == 0 ? 3 : 4)) & 1;
  c->gost2001 = info->v6 == 1 ? 1 : 0;
  info->v11 = visual ? held : static_cast<uint32_t>(a.slot);
  return 0;
}

// The caller supplies the finished hash and receives the signature as two separate halves of key
// size.
uint32_t native_signature(TRuTokenContext_* c, TReaderFkcSignInfo* info) {
  int slot = request_slot(c, info->key, info->param);
  if (slot < 0 || info->hash == nullptr || info->sig1 == nullptr || info->sig2 == nullptr)
    return SUPSYS_ERR_INVALID_PARAMETER;
  const KeySlot& s = c->slots[slot];
  if (s.id == 0) return kNoKey;
  uint32_t st = SelectPubKeyDir(c);
  if (st != 0) return st;
  int letter = 0;
  // The key size is derived from the parameters the token reports for this key, not from the curve
  // kept in the slot record.
  st = c->processor->SelectKeyAndGetParams(s.id, &letter, nullptr, nullptr, nullptr);
  if (st != 0) return st;
  uint8_t size = ConvParamSet2PriKeySize(letter);
  if (size == 0) return SUPSYS_ERR_INVALID_PARAMETER;
  // The hash must be as long as the private key, so a 32-byte hash cannot be signed with a 64-byte
  // key.
  if (info->hash_len != size) return kBadHashLength;
  uint8_t sig[128];
  st = c->processor->SignOnToken(static_cast<uint8_t>(s.id), info->hash, sig, size);
  if (st != 0) return st;
  // The token returns both halves back to back; with a 32-byte key they are sig[0..31] and
  // sig[32..63].
  memcpy(info->sig1, sig, size);
  memcpy(info->sig2, sig + size, size);
  info->sig1_len = size;
  info->sig2_len = size;
  return 0;
}

uint32_t native_agreement(TRuTokenContext_* c, TReaderAgreeInfo* info) {
  int slot = request_slot(c, info->key, info->param);
  if (slot < 0 || info->peer == nullptr || info->result == nullptr) return SUPSYS_ERR_INVALID_PARAMETER;
  const KeySlot& s = c->slots[slot];
  // The agree mark is set when the key is created, so a key made without agreement is refused
  // before any command is sent.
  if (!s.agree || info->ukm == nullptr || info->ukm_len != 8) return kNoParam;
  if (IsZero(info->ukm, 8)) return SUPSYS_ERR_INVALID_PARAMETER;
  if (info->result_len < 32) return SUPSYS_ERR_MORE_DATA;
  if (info->coord_len != 32 && info->coord_len != 64) return SUPSYS_ERR_INVALID_PARAMETER;
  size_t n = static_cast<size_t>(info->coord_len);
  uint8_t point[128];
  // The peer's Y always starts at offset 64, but VKO_DH takes the point without a gap. For 32-byte
  // coordinates Y moves from 64 to 32.
  memcpy(point, info->peer, n);
  memcpy(point + n, info->peer + 64, n);
  // The result goes to a local buffer first, so the caller's buffer stays untouched when the
  // command fails.
  azu::SecureBytes agreed(32, 0);
  uint32_t st = c->processor->VKO_DH(static_cast<uint8_t>(s.id), info->ukm, point, 2 * n, agreed.data());
  if (st != 0) return st;
  memcpy(info->result, agreed.data(), 32);
  info->result_len = 32;
  return 0;
}

// Answers each part the request bits ask for, in turn. The key number is 1-based here, so key 1 is
// slot 0. An error partway leaves the earlier parts already filled in.
uint32_t native_pubkey_params(TRuTokenContext_* c, TReaderInfoPubkeyParams* info) {
  if (info->key != 1 && info->key != 2) return SUPSYS_ERR_INVALID_PARAMETER;
  const KeySlot& s = c->slots[info->key - 1];
  if (s.id == 0) return kNoKey;
  bool big = s.curve >= 9 && s.curve <= 11;
  if (info->request & RDR_PUBKEY_POINT) {
    if (info->pubkey == nullptr) return SUPSYS_ERR_INVALID_PARAMETER;
    uint16_t size = 0;
    uint32_t st = SelectPubKeyDir(c);
    if (st == 0) st = c->processor->SelectFile(s.id, &size);
    if (st != 0) return st;
    // The size of the public key file must fit the recorded curve, 128 bytes for curves 9 to 11
    // and 64 for the others; a mismatch means the slot record and the token disagree.
    if (size != (big ? 128 : 64)) return kBadContainer;
    uint8_t half = static_cast<uint8_t>(size / 2);
    memset(info->pubkey, 0, 128);
    st = c->processor->GetGost3410KeyPairPubKey(static_cast<uint8_t>(s.id), half, info->pubkey, info->pubkey + 64);
    if (st != 0) return st;
  }
  if (info->request & 4u) {
    // The 256-bit curves have two algorithm identifiers per use, chosen by c->gost2001, which key
    // creation sets for kind 1. Key 1 on curve 2 gives 0xAA24 with it and 0xAA46 without.
    if (s.curve >= 1 && s.curve <= 4) {
      bool old = (c->gost2001 & 1) != 0;
      info->algid = info->key == 1 ? (old ? 0xAA24u : 0xAA46u) : (old ? 0x2E23u : 0x2E49u);
    } else if (big) {
      info->algid = info->key == 1 ? 0xAA42u : 0x2E3Du;
    } else {
      return kBadContainer;
    }
  }
  if (info->request & 2u) info->paramset = s.curve;
  if (info->request & RDR_PUBKEY_OID) {
    if (info->oid == nullptr) return SUPSYS_ERR_INVALID_PARAMETER;
    const char* oid = nullptr;
    switch (s.curve) {
      case 1: oid = "1.2.643.2.2.35.2"; break;
      // Curves 2 and 3 are each known under two OIDs, and the slot's exchange_oid mark decides
      // which one is reported.
      case 2: oid = s.exchange_oid ? "1.2.643.2.2.36.0" : "1.2.643.2.2.35.1"; break;
      case 3: oid = s.exchange_oid ? "1.2.643.2.2.36.1" : "1.2.643.2.2.35.3"; break;
      case 4: oid = "1.2.643.7.1.2.1.1.1"; break;
      case 9: oid = "1.2.643.7.1.2.1.2.1"; break;
      case 10: oid = "1.2.643.7.1.2.1.2.2"; break;
      case 11: oid = "1.2.643.7.1.2.1.2.3"; break;
      default: return kBadContainer;
    }
    // The terminator is copied too, so info->oid needs room for 20 bytes with the longest of these
    // strings.
    memcpy(info->oid, oid, strlen(oid) + 1);
  }
  // Written just when the permission is present; otherwise the field keeps the value the caller
  // put there.
  if ((info->request & RDR_PUBKEY_PERMISSIONS) && s.permission) info->permissions = 0x8000;
  if (info->request & RDR_PUBKEY_DH) info->able_dh = s.agree;
  return 0;
}

uint32_t curve_list(TRuTokenContext_* c, TReaderInfoAlgids* info) {
  if (info->kind != 1) return SUPSYS_ERR_NOT_SUPPORTED;
  c->processor->InitTokenProperties();
  // Seven entries are enough for every branch below: two unconditional, one for paramset_b, two
  // for gost2012 and two for newer_firmware.
  uint32_t list[7];
  uint64_t n = 0;
  list[n++] = 2;
  list[n++] = 3;
  if (c->paramset_b) list[n++] = 1;
  if (c->gost2012) {
    list[n++] = 9;
    list[n++] = 10;
  }
  if (c->newer_firmware) {
    list[n++] = 11;
    list[n++] = 4;
  }
  // A null list is a size query. A caller asks for the count first, then calls again with that
  // much room; too small a count is corrected and answered with SUPSYS_ERR_MORE_DATA.
  if (info->algids == nullptr) {
    info->count = n;
    return 0;
  }
  if (info->count < n) {
    info->count = n;
    return SUPSYS_ERR_MORE_DATA;
  }
  memcpy(info->algids, list, n * sizeof(uint32_t));
  info->count = n;
  return 0;
}

// A container disappears first: its name file goes in one DELETE, then its keys, files, security
// environment and folder, so an interruption leaves nothing listed.
uint32_t crypt_folder_clear(TRuTokenContext_* c) {
  // Kept for the last steps, which need the folder id for both the security environment file and
  // the folder itself.
  uint16_t folder = c->current_folder;
  uint32_t st = SelectCurrentContainerFolder(c);
  if (st == 0) {
    st = c->processor->SelectFile(0x0001);
    if (st == 0) st = SelectCurrentContainerFolder(c);
    if (st == 0) st = c->processor->DeleteEFByPath(0x0001);
  }
  // A missing name file is no error, so a deletion that was interrupted can be run again and
  // finish the rest. The key and file steps below tolerate missing items in the same way.
  if (st != 0 && st != SUPSYS_ERR_NOT_FOUND) return st;
  for (const KeySlot& s : c->slots) {
    if (s.id == 0) continue;
    st = DelPrivKey(c, static_cast<uint8_t>(s.id));
    if (st != 0 && st != SUPSYS_ERR_NOT_FOUND) return st;
    st = DelPubKey(c, static_cast<uint8_t>(s.id));
    if (st != 0 && st != SUPSYS_ERR_NOT_FOUND) return st;
  }
  const uint16_t pinpad_files[4] = {0x0004, 0x0005, 0x0006, kNameFile};
  const uint16_t other_files[2] = {kHeaderFile, kNameFile};
  const uint16_t* files = c->model == kRutokenPinPad ? pinpad_files : other_files;
  size_t count = c->model == kRutokenPinPad ? 4 : 2;
  for (size_t i = 0; i < count; ++i) {
    // The select tests for existence and moves the selection onto the file, hence the return to
    // the container folder before the deletion by id.
    st = SelectFileInContainer(c, files[i]);
    if (st == SUPSYS_ERR_NOT_FOUND) continue;
    if (st == 0) st = SelectCurrentContainerFolder(c);
    if (st == 0) st = c->processor->DeleteEFByPath(files[i]);
    if (st != 0) return st;
  }
  // The security environment file is numbered by the low byte of the folder id: folder 0x0B03
  // would use 0x03. If it cannot be selected, the step is skipped.
  uint8_t se = static_cast<uint8_t>(folder & 0xFF);
  if (SelectSE_RSF_File(c, se) == 0) {
    st = c->processor->DeleteEFByPath(se);
    if (st != 0) return st;
  }
  // The folder is deleted from its parent, and last, because the steps above still select it.
  st = SelectRootZudaveRozFolder(c);
  if (st == 0) st = c->processor->DeleteEFByPath(folder);
  if (st != 0) return st;
  // 0x3F00 is the ISO 7816 master file, so the context no longer points at the deleted folder.
  c->current_folder = 0x3F00;
  return 0;
}

}  // namespace carriers::rutoken
