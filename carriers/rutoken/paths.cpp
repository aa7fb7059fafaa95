// The on-token layout: the native-key root and its container folders, the classic root, the PKCS
// folders and the crypto-object folders the token names; free identifiers and folder listing.
#include "carriers/rutoken/paths.h"

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "azu/support/registry.h"
#include "carriers/rutoken/apdu/processor.h"

namespace carriers::rutoken {

namespace {
// Maps places on the token to selection commands: folders and files become 16-bit path elements
// that by_path hands to the processor, while key objects are picked by a class constant and a
// one-byte id. The current_folder of the context supplies the container element, so it must be set
// before the container selections are used. EnumFilesInCurrentFolder lists whatever folder was
// selected last by parsing the FCP answers, and GetFreeID runs it over the relevant folders to
// find an unused number. The rt_ functions build their own base path by model.
constexpr uint16_t kApp = 0x1000;
constexpr uint16_t kNativeRoot = 0x1004;

uint32_t by_path(TRuTokenContext_* c, std::initializer_list<uint16_t> path, uint16_t* size = nullptr) {
  std::vector<uint16_t> p(path);
  return c->processor->SelectFileByPath(p.data(), p.size(), size);
}
}  // namespace

uint32_t SelectRootZudaveRozFolder(TRuTokenContext_* c) { return by_path(c, {kApp, kNativeRoot}); }
uint32_t SelectContainerFolderByID(TRuTokenContext_* c, uint16_t folder) {
  return by_path(c, {kApp, kNativeRoot, folder});
}
uint32_t SelectCurrentContainerFolder(TRuTokenContext_* c) { return SelectContainerFolderByID(c, c->current_folder); }
uint32_t SelectFileInContainer(TRuTokenContext_* c, uint16_t file) {
  return by_path(c, {kApp, kNativeRoot, c->current_folder, file});
}
// The processor reports a 16-bit size, so it is received in a local and widened. The caller's size
// is written only on success and may be null.
uint32_t SelectFileInContainer(TRuTokenContext_* c, uint16_t file, uint64_t* size) {
  uint16_t s = 0;
  uint32_t st = by_path(c, {kApp, kNativeRoot, c->current_folder, file}, &s);
  if (st == 0 && size != nullptr) *size = s;
  return st;
}
uint32_t SelectContainerNameFile(TRuTokenContext_* c, uint16_t folder, uint16_t file, uint16_t* size) {
  return by_path(c, {kApp, kNativeRoot, folder, file}, size);
}
uint32_t SelectPKCSKeysFolder(TRuTokenContext_* c) { return by_path(c, {kApp, 0x1001}); }
uint32_t SelectPKCSCertsFolder(TRuTokenContext_* c) { return by_path(c, {kApp, 0x1001, 0x8001}); }
uint32_t Select_PKCS_RSF_Folder(TRuTokenContext_* c) { return by_path(c, {kApp, 0x1000, 0x6002}); }
uint32_t SelectPubKey(TRuTokenContext_* c, uint8_t id) {
  return c->processor->SelectCryptoObjectOrDir(kPubKeys, false, id, nullptr, nullptr);
}
uint32_t SelectPrivateKey(TRuTokenContext_* c, uint8_t id) {
  return c->processor->SelectCryptoObjectOrDir(kPrivKeys, false, id, nullptr, nullptr);
}
uint32_t SelectSE_RSF_File(TRuTokenContext_* c, uint8_t id) {
  return c->processor->SelectCryptoObjectOrDir(kSecEnv, false, id, nullptr, nullptr);
}
// The 2151's key folders are the Micron applet's, which its processor selects itself.
uint32_t SelectPubKeyDir(TRuTokenContext_* c) {
  // Reports success without sending a command, so callers that go on only after a zero status
  // proceed to their own processor call.
  if (is_micron(c)) return 0;
  return c->processor->SelectCryptoObjectOrDir(kPubKeys, true, 0, nullptr, nullptr);
}
uint32_t SelectPrivKeyDir(TRuTokenContext_* c) {
  if (is_micron(c)) return 0;
  return c->processor->SelectCryptoObjectOrDir(kPrivKeys, true, 0, nullptr, nullptr);
}
// Enters the private key folder first and gives up if that fails. The PIN-entry flag the processor
// also returns is received in a local and dropped.
uint32_t SelectKeyAndGetParams(TRuTokenContext_* c, uint16_t id, int* letter, uint8_t* agree, uint8_t* confirm) {
  uint32_t st = SelectPrivKeyDir(c);
  if (st != 0) return st;
  uint8_t pin_entry = 0;
  return c->processor->SelectKeyAndGetParams(id, letter, agree, confirm, &pin_entry);
}
uint32_t DelPrivKey(TRuTokenContext_* c, uint8_t id) { return c->processor->DelPrivKey(id); }
uint32_t DelPubKey(TRuTokenContext_* c, uint8_t id) { return c->processor->DelPubKey(id); }

// Tag 83 holds the file identifier, high byte first: the bytes 10 04 give 0x1004. On a missing or
// short element the caller's id stays unwritten.
bool GetFileIDFromFCPStruct(const uint8_t* fcp, size_t len, uint16_t* id) {
  const uint8_t* e = fcp_element(0x83, fcp, len);
  if (e == nullptr || GetLenFieldOfTlV(e) < 2) return false;
  const uint8_t* v = GetPtr2ValueFieldOfTlV(e);
  *id = static_cast<uint16_t>(v[0] << 8 | v[1]);
  return true;
}

// Tag 82 is the file descriptor, and a first byte of 38 marks a folder. A missing element returns
// false, which is different from df being false.
bool IsFileDF(const uint8_t* fcp, size_t len, bool* df) {
  const uint8_t* e = fcp_element(0x82, fcp, len);
  if (e == nullptr || GetLenFieldOfTlV(e) < 1) return false;
  *df = GetPtr2ValueFieldOfTlV(e)[0] == 0x38;
  return true;
}

// Swaps in place whatever the host's byte order: 0x1004 becomes 0x0410, and a second call restores
// it.
void ConvertPath2BigEndian(uint16_t* words, size_t count) {
  for (size_t i = 0; i < count; ++i) words[i] = static_cast<uint16_t>(words[i] << 8 | words[i] >> 8);
}

bool IsZero(const uint8_t* bytes, size_t len) {
  for (size_t i = 0; i < len; ++i)
    if (bytes[i] != 0) return false;
  return true;
}

uint32_t EnumFilesInCurrentFolder(TRuTokenContext_* c, uint16_t* ids, size_t* count) {
  // The count doubles as capacity and result, so the capacity is saved before the count is reset.
  size_t capacity = *count;
  *count = 0;
  uint8_t fcp[255];
  uint8_t len = sizeof(fcp);
  uint32_t st = c->processor->SelectEnumFileOrDF(true, 0, fcp, &len);
  // Nothing found on the first step means an empty folder, which is a success with a count of 0.
  if (st == SUPSYS_ERR_NOT_FOUND) return 0;
  if (st != 0) return st;
  for (;;) {
    uint16_t id = 0;
    bool df = false;
    if (!GetFileIDFromFCPStruct(fcp, len, &id) || !IsFileDF(fcp, len, &df)) return kBadAnswer;
    // Finding a folder also enters it, so the walk steps back to the parent; otherwise the next
    // step would list the folder's own contents.
    if (df) {
      st = c->processor->SelectParentDF();
      if (st != 0) return st;
    }
    // Checked only once another entry has turned up, so a folder that exactly fills the array
    // still succeeds. With a capacity of 255, the 256th entry gives this error and the count stays
    // 255.
    if (*count >= capacity) return SUPSYS_ERR_MORE_DATA;
    ids[(*count)++] = id;
    // The length is also the buffer size going in, so it is restored after the previous answer
    // shortened it.
    len = sizeof(fcp);
    st = c->processor->SelectEnumFileOrDF(false, id, fcp, &len);
    if (st == SUPSYS_ERR_NOT_FOUND) return 0;
    if (st != 0) return st;
  }
}

bool GetFreeID(TRuTokenContext_* c, bool key_objects, uint16_t* out) {
  std::vector<uint16_t> used;
  uint16_t ids[255];
  // Appends to the shared list, so two folders can be merged. Key ids are cut to the low byte
  // because keys are selected by a one-byte id: 0x1205 counts as 5.
  auto collect = [&](bool low_byte) {
    size_t n = 255;
    if (EnumFilesInCurrentFolder(c, ids, &n) != 0) return false;
    for (size_t i = 0; i < n; ++i) used.push_back(low_byte ? (ids[i] & 0xFF) : ids[i]);
    return true;
  };
  // A number is taken if either key folder uses it, so the result is free for both halves of a
  // pair.
  if (key_objects) {
    if (SelectPubKeyDir(c) != 0 || !collect(true)) return false;
    if (SelectPrivKeyDir(c) != 0 || !collect(true)) return false;
  } else {
    if (SelectRootZudaveRozFolder(c) != 0 || !collect(false)) return false;
  }
  // The binary search below needs sorted input. With 2, 3 and 5 in use, the loop then stops at 4.
  std::sort(used.begin(), used.end());
  used.erase(std::unique(used.begin(), used.end()), used.end());
  for (uint16_t v = 2; v <= 253; ++v) {
    if (!std::binary_search(used.begin(), used.end(), v)) {
      *out = v;
      return true;
    }
  }
  return false;
}

uint32_t rt_select(TRuTokenContext_* c, uint16_t* size, uint16_t id) {
  // Only the last branch passes size on, so selecting the base folder or the current container
  // reports 0.
  if (size != nullptr) *size = 0;
  std::vector<uint16_t> path;
  if (c->model == kRutokenS) path = {0x0000, 0x0000, 0x0002};
  else path = {kApp, 0x1003};
  // This identifier stands for the base folder itself, so nothing is appended to the path.
  if (id == 0x3F00) return c->processor->SelectFileByPath(path.data(), path.size());
  if (id == c->current_folder) {
    path.push_back(id);
    return c->processor->SelectFileByPath(path.data(), path.size());
  }
  // An identifier with the bits 3F00 all set names a folder-level file.
  if ((id & 0x3F00) != 0x3F00) path.push_back(c->current_folder);
  path.push_back(id);
  return c->processor->SelectFileByPath(path.data(), path.size(), size);
}

uint32_t rt_create_file(TRuTokenContext_* c, int kind, uint16_t id, bool protect, uint16_t size) {
  // Only kind 1 makes a file; for other kinds a folder is made, and size and protect are ignored.
  return kind == 1 ? c->processor->CreateEF(id, size, protect) : c->processor->CreateDF(id);
}

uint32_t rt_delete_file(TRuTokenContext_* c) { return c->processor->DeleteEF(); }

uint32_t rt_get_file_size(TRuTokenContext_* c, uint32_t number, int32_t* size) {
  // The size comes from the registry, not from the token: number 3 reads the value size_3 under
  // the constants path. The caller's size is written only if the value is readable and not
  // negative.
  std::string key = c->constants->path() + "\\size_" + std::to_string(number);
  int32_t v = 0;
  uint32_t st = support_registry_get_long(key.c_str(), &v);
  if (st != 0) return st;
  if (v < 0) return kInternal;
  *size = v;
  return 0;
}

}  // namespace carriers::rutoken
