// Container folders: the file applet's folders of container files and the crypt applet's named
// containers with their container-name file; the file applet's file operations and the token's
// free space.
#include <cctype>
#include <cstring>
#include <string>
#include <vector>

#include "carriers/rutoken/apdu/processor.h"
#include "carriers/rutoken/context.h"
#include "carriers/rutoken/paths.h"

namespace carriers::rutoken {

namespace {

// Serves two views of the token. For the crypt applet, a scan of the root's sub-folders parses
// each name file into the context's container list; enumeration walks that list, and opening a
// container looks its name up by the same scan and then loads the key slots. For the file applet,
// a file's identifier is the current folder plus the file number, and reads, writes and resizes
// act on the file the last open recorded in the context. The card's own selection moves with
// nearly every step, so operations select their target again before acting on it.
constexpr size_t kNamePiece = 220;
constexpr size_t kNameMax = 260;
constexpr uint64_t kFileMax = 0xFFFF;

// Four hexadecimal digits, either case.
bool folder_id_of(const char* name, size_t len, uint16_t* id) {
  // The result is built one digit at a time, so "0A00" gives 0x0A00. The output is written only
  // when all four characters are hexadecimal.
  if (len != 4) return false;
  uint16_t v = 0;
  for (size_t i = 0; i < 4; ++i) {
    int ch = static_cast<unsigned char>(name[i]);
    if (!isxdigit(ch)) return false;
    v = static_cast<uint16_t>(v << 4 | (isdigit(ch) ? ch - '0' : (tolower(ch) - 'a' + 10)));
  }
  *id = v;
  return true;
}

// Reads len bytes of the selected file from offset in pieces of at most piece bytes.
uint32_t read_range(TRuTokenContext_* c, uint8_t* buf, size_t offset, size_t len, size_t piece) {
  // With a piece of 256, a 600-byte read goes out as 256, 256 and 88 bytes; a zero length sends
  // nothing. Offsets are cut to 16 bits, so the caller must keep offset plus length within 0xFFFF.
  for (size_t done = 0; done < len;) {
    size_t n = len - done < piece ? len - done : piece;
    uint32_t st = c->processor->ReadBinary(static_cast<uint16_t>(n), buf + done, static_cast<uint16_t>(offset + done));
    if (st != 0) return st;
    done += n;
  }
  return 0;
}

// The counterpart of read_range for writing. A failure part way leaves the earlier pieces written.
uint32_t write_range(TRuTokenContext_* c, const uint8_t* data, size_t offset, size_t len, size_t piece) {
  for (size_t done = 0; done < len;) {
    size_t n = len - done < piece ? len - done : piece;
    uint32_t st = c->processor->WriteBinary(data + done, static_cast<uint16_t>(n), static_cast<uint16_t>(offset + done));
    if (st != 0) return st;
    done += n;
  }
  return 0;
}

// A container-name file: the name, the flags and the two key identifiers; false for a file that
// is none.
bool parse_name_file(const std::vector<uint8_t>& f, MapFileElt& e) {
  if (f.size() < 2) return false;
  // Without this test, a file whose second byte counts everything after the first two would have
  // its leading 0x0C taken for a name length of 12.
  if (f[0] == 0x0C && size_t(f[1]) + 2 == f.size()) return false;
  size_t len, start;
  // A leading zero announces the long form: two length bytes, low byte first, with the name at
  // offset 3. So 00 05 01 means 261 characters. Otherwise the first byte is itself the length and
  // the name starts at offset 1.
  if (f[0] == 0) {
    if (f.size() < 3) return false;
    len = static_cast<size_t>(f[1] | f[2] << 8);
    start = 3;
  } else {
    len = f[0];
    start = 1;
  }
  size_t end = start + len;
  // Exactly five bytes must follow the name: one of flags and two for each key identifier. A
  // short-form file with a 4-character name is therefore 1 + 4 + 5 = 10 bytes long.
  if (end + 5 != f.size()) return false;
  // 261 characters and the terminator fill the 262-byte name field exactly.
  if (len > 261) return false;
  memset(&e, 0, sizeof(e));
  memcpy(e.name, f.data() + start, len);
  e.name[len] = 0;
  // A zero inside the name would make later C-string comparisons see only its first part, so such
  // a file is refused.
  if (strlen(e.name) != len) return false;
  e.flags = f[end];
  e.kx = static_cast<uint16_t>(f[end + 1] | f[end + 2] << 8);
  e.sig = static_cast<uint16_t>(f[end + 3] | f[end + 4] << 8);
  return true;
}

struct TFindByConditionFunctor {
  virtual ~TFindByConditionFunctor() = default;
  virtual bool operator()(const MapFileElt& e) const = 0;
};

struct TSameNameFunctor : TFindByConditionFunctor {
  explicit TSameNameFunctor(std::string n) : name(std::move(n)) {}
  bool operator()(const MapFileElt& e) const override { return name == e.name; }
  std::string name;
};

struct TEnumNCotainers : TFindByConditionFunctor {
  explicit TEnumNCotainers(uint64_t n) : limit(n) {}
  // Stops the scan at the limit-th container; with a limit of 15, the fifteenth one added ends it.
  // The counter is mutable because the scan takes the condition by const reference.
  bool operator()(const MapFileElt&) const override { return ++count >= limit; }
  uint64_t limit;
  mutable uint64_t count = 0;
};

// A search by name keeps the list of an enumeration the caller has open (the key carrier core opens
// each listed container before it asks for the next).
class ListAside {
 public:
  explicit ListAside(TRuTokenContext_* c) : c_(c), saved_(std::move(c->containers)), pos_(c->container_pos) {
    c->containers.clear();
  }
  // Runs on each return path of the search and replaces whatever the search listed, so a result
  // must be copied out before the scope ends.
  ~ListAside() {
    c_->containers = std::move(saved_);
    c_->container_pos = pos_;
  }
  ListAside(const ListAside&) = delete;
  ListAside& operator=(const ListAside&) = delete;

 private:
  TRuTokenContext_* c_;
  std::vector<MapFileElt> saved_;
  uint64_t pos_;
};

// Appends to the context's list without clearing it, so a match is the last element. Zero means
// only that something was added: either the condition stopped the scan or it ran to the end.
// Callers looking for a name must therefore compare the last element themselves.
uint32_t EnumerateContainersUntilCondition(TRuTokenContext_* c, const TFindByConditionFunctor& stop) {
  c->container_pos = 0;
  uint32_t st = SelectRootZudaveRozFolder(c);
  if (st != 0) return st;
  uint16_t ids[255];
  size_t count = 255;
  st = EnumFilesInCurrentFolder(c, ids, &count);
  if (st != 0) return st;
  size_t before = c->containers.size();
  for (size_t i = 0; i < count; ++i) {
    if (ids[i] < 2 || ids[i] > 253) continue;  // folders only: the default file and others are skipped
    uint16_t size = 0;
    // A folder without a usable name file is passed over, but a read that fails once the file is
    // selected ends the whole scan with that status.
    if (SelectContainerNameFile(c, ids[i], 0x0001, &size) != 0 || size == 0) continue;
    std::vector<uint8_t> file(size);
    st = read_range(c, file.data(), 0, size, kNamePiece);
    if (st != 0) return st;
    MapFileElt e;
    if (!parse_name_file(file, e)) continue;
    // The folder number is not stored in the file, and parsing has zeroed the element, so it is
    // filled in from the scan.
    e.folder = ids[i];
    c->containers.push_back(e);
    if (stop(e)) return 0;
  }
  return c->containers.size() == before ? SUPSYS_ERR_NOT_FOUND : 0;
}

}  // namespace

// ---- the crypt applet's containers ----

uint32_t crypt_enum_open(TRuTokenContext_* c, TReaderInfoFolderEnum* info) {
  uint32_t st = EnumerateContainersUntilCondition(c, TEnumNCotainers(c->container_limit));
  // The caller gets the largest name length to allocate for, even when the scan failed.
  info->length = kNameMax;
  return st;
}

uint32_t crypt_enum_next(TRuTokenContext_* c, TReaderInfoFolderEnum* info) {
  if (c->container_pos >= c->containers.size()) return SUPSYS_ERR_NOT_FOUND;
  const MapFileElt& e = c->containers[c->container_pos];
  size_t n = strlen(e.name);
  // A null or short buffer gets the needed length, and the position stays put, so the next call
  // offers the same container again.
  if (info->name == nullptr || info->length < n) {
    info->length = n;
    return SUPSYS_ERR_MORE_DATA;
  }
  memcpy(info->name, e.name, n + 1);
  info->length = n;
  ++c->container_pos;
  return 0;
}

uint32_t crypt_enum_close(TRuTokenContext_* c, TReaderInfoFolderEnum*) {
  c->containers.clear();
  c->container_pos = 0;
  return 0;
}

uint32_t GetIDFromContainerName(TRuTokenContext_* c, const std::string& name, MapFileElt* out) {
  ListAside aside(c);
  uint32_t st = EnumerateContainersUntilCondition(c, TSameNameFunctor(name));
  // The name is compared again because a scan that found only other containers also returns 0.
  if (st == 0 && !c->containers.empty() && name == c->containers.back().name) {
    *out = c->containers.back();
    c->containers.clear();
    return 0;
  }
  c->containers.clear();
  return st == 0 ? SUPSYS_ERR_NOT_FOUND : st;
}

uint32_t RewriteContainerNameFile(TRuTokenContext_* c, const std::string& name, uint16_t folder, uint16_t kx,
                                  uint16_t sig, uint8_t flags) {
  if (name.empty() || name.size() > kNameMax) return kBadName;
  size_t l = name.size();
  // The record is always in the long form: three header bytes, the name and five trailing bytes.
  // The name "abc" takes 11 bytes.
  std::vector<uint8_t> rec(l + 8);
  rec[0] = 0;
  rec[1] = static_cast<uint8_t>(l);
  rec[2] = static_cast<uint8_t>(l >> 8);
  memcpy(rec.data() + 3, name.data(), l);
  rec[3 + l] = flags;
  rec[4 + l] = static_cast<uint8_t>(kx);
  rec[5 + l] = static_cast<uint8_t>(kx >> 8);
  rec[6 + l] = static_cast<uint8_t>(sig);
  rec[7 + l] = static_cast<uint8_t>(sig >> 8);
  uint32_t st = SelectContainerFolderByID(c, folder);
  if (st == 0) {
    uint16_t size = 0;
    st = c->processor->SelectFile(0x0001, &size);
    if (st != 0) return st;
    // The record size depends only on the name's length, so an existing file can take new flags
    // and key identifiers in place, while a name of another length is refused.
    if (size != rec.size()) return kExists;
  } else if (st == SUPSYS_ERR_NOT_FOUND) {
    // The missing folder is created from the root, then the name file inside it. Nothing is
    // selected between these steps and the write below, so each relies on what the one before left
    // selected.
    st = SelectRootZudaveRozFolder(c);
    if (st == 0) st = c->processor->CreateDF(folder);
    if (st == 0) st = c->processor->CreateEF(0x0001, static_cast<uint16_t>(rec.size()), false);
    if (st != 0) return st;
  } else {
    return st;
  }
  return write_range(c, rec.data(), 0, rec.size(), kNamePiece);
}

namespace {

uint32_t AddContainerName(TRuTokenContext_* c, const std::string& name, uint16_t* folder) {
  ListAside aside(c);
  uint32_t st = EnumerateContainersUntilCondition(c, TSameNameFunctor(name));
  bool same = st == 0 && !c->containers.empty() && name == c->containers.back().name;
  // Must be taken before the list is cleared. Without a match the scan has run to the end, so this
  // counts all the parsed containers.
  size_t listed = c->containers.size();
  c->containers.clear();
  // Not found is no error here: it means the token holds no containers yet, and the count is 0.
  if (st != 0 && st != SUPSYS_ERR_NOT_FOUND) return st;
  if (same) return kExists;
  if (listed >= c->container_limit) return kNoRoom;
  if (!GetFreeID(c, false, folder)) return kNoRoom;
  // A new container starts with both key identifiers and the flags at zero.
  return RewriteContainerNameFile(c, name, *folder, 0, 0, 0);
}

}  // namespace

uint32_t crypt_folder_open(TRuTokenContext_* c, TReaderInfoFolderOpen* info) {
  std::string name = info->name != nullptr ? std::string(info->name, strnlen(info->name, info->name_len)) : "";
  if (info->flags & RDR_OPEN_CREATE) {
    if (name.empty()) return SUPSYS_ERR_INVALID_PARAMETER;
    uint16_t folder = 0;
    uint32_t st = AddContainerName(c, name, &folder);
    if (st != 0) return st;
    c->current_folder = folder;
    c->container_name = name;
  }
  if (info->size < 8) return SUPSYS_ERR_INVALID_PARAMETER;
  // An open without a name succeeds and leaves the context as it was.
  if (name.empty()) return 0;
  MapFileElt e;
  uint32_t st = GetIDFromContainerName(c, name, &e);
  if (st != 0) return st;
  // Bit 0 marks GOST 2001 keys, bits 1 and 2 are the exchange_oid of the first and second slot,
  // and bits 3 and 4 their permission. Flags of 0x0A set both values for the first slot and
  // nothing else.
  c->gost2001 = e.flags & 1;
  c->slots[0] = KeySlot{};
  c->slots[1] = KeySlot{};
  c->slots[0].id = e.kx;
  c->slots[0].exchange_oid = (e.flags >> 1) & 1;
  c->slots[0].permission = (e.flags >> 3) & 1;
  c->slots[1].id = e.sig;
  c->slots[1].exchange_oid = (e.flags >> 2) & 1;
  c->slots[1].permission = (e.flags >> 4) & 1;
  for (KeySlot& slot : c->slots) {
    // Identifier 0 means the slot has no key, as in a container just created, so there is nothing
    // to select.
    if (slot.id == 0) continue;
    int letter = 0;
    st = SelectKeyAndGetParams(c, slot.id, &letter, &slot.agree, &slot.confirm);
    if (st != 0) return st;
    slot.curve = ConvertChar2CurveID(letter);
    if (slot.curve == 0) return SUPSYS_ERR_INVALID_PARAMETER;
  }
  c->container_name = name;
  c->current_folder = e.folder;
  return 0;
}

// ---- the file applet ----

uint32_t classic_folder_open(TRuTokenContext_* c, TReaderInfoFolderOpen* info) {
  if (info->size < 8) return SUPSYS_ERR_INVALID_PARAMETER;
  // An empty or null name opens the root, 0x3F00.
  uint16_t id = 0x3F00;
  size_t len = info->name != nullptr ? strnlen(info->name, info->name_len) : 0;
  if (len != 0 && !folder_id_of(info->name, len, &id)) return SUPSYS_ERR_INVALID_PARAMETER;
  uint16_t saved = c->current_folder;
  c->current_folder = id;  // so that the selection takes the folder under the base
  uint32_t st = rt_select(c, nullptr, id);
  if (st == SUPSYS_ERR_NOT_FOUND && (info->flags & RDR_OPEN_CREATE)) {
    // The failed selection is followed by a fresh one of the root, so that the new folder is
    // created there, and then the folder itself is selected.
    st = rt_select(c, nullptr, 0x3F00);
    if (st == 0) st = rt_create_file(c, 2, id, false, 0);
    if (st == 0) st = rt_select(c, nullptr, id);
  }
  if (st != 0) {
    c->current_folder = saved;
    return st;
  }
  c->current_folder = id;
  // The recorded file identifier belongs to the folder that was open before, so it is forgotten.
  c->open_file = 0;
  c->open_file_size = 0;
  return 0;
}

uint32_t classic_folder_clear(TRuTokenContext_* c) {
  // DeleteDF takes no identifier and works on the selected folder, so the selection has to come
  // first. On success the context falls back to the root.
  uint32_t st = rt_select(c, nullptr, c->current_folder);
  if (st == 0) st = c->processor->DeleteDF();
  if (st != 0) return st;
  c->current_folder = 0x3F00;
  c->open_file = 0;
  c->open_file_size = 0;
  return 0;
}

uint32_t classic_file_open(TRuTokenContext_* c, TReaderInfoOpen* info) {
  if (info->size < 8) return SUPSYS_ERR_INVALID_PARAMETER;
  if (info->number < RDR_FILE_FIRST || info->number > RDR_FILE_LAST) return SUPSYS_ERR_INVALID_PARAMETER;
  // Folder 0x0A00 and file number 2 would give 0x0A02.
  uint16_t id = static_cast<uint16_t>(c->current_folder + info->number);
  uint16_t size = 0;
  uint32_t st = rt_select(c, &size, id);
  if (st == SUPSYS_ERR_NOT_FOUND && (info->flags & RDR_OPEN_CREATE)) {
    int32_t configured = 0;
    st = rt_get_file_size(c, info->number, &configured);
    if (st != 0) return st;
    // The cast also catches a negative configured size, since -1 becomes a huge unsigned value.
    if (static_cast<uint64_t>(configured) > kFileMax) return kNoRoom;
    st = rt_select(c, nullptr, c->current_folder);
    if (st == 0) st = rt_create_file(c, 1, id, (info->flags & RDR_OPEN_P) != 0, static_cast<uint16_t>(configured));
    // Selecting the new file again takes its size from the card rather than from the
    // configuration.
    if (st == 0) st = rt_select(c, &size, id);
  }
  if (st != 0) return st;
  c->open_file = id;
  c->open_file_size = size;
  return 0;
}

uint32_t classic_file_read(TRuTokenContext_* c, TReaderInfoRead* info) {
  if (info->length < 0 || info->length > 0xFFFE || info->offset < 0) return SUPSYS_ERR_INVALID_PARAMETER;
  // Keeps the 16-bit offsets of read_range from wrapping: offset 0xFFF0 with length 0x20 reaches
  // 0x10010 and is refused.
  if (static_cast<uint64_t>(info->offset) + static_cast<uint64_t>(info->length) > kFileMax)
    return SUPSYS_ERR_INVALID_PARAMETER;
  if (info->length != 0 && info->buf == nullptr) return SUPSYS_ERR_INVALID_PARAMETER;
  uint32_t st = rt_select(c, nullptr, c->open_file);
  if (st != 0) return st;
  st = read_range(c, static_cast<uint8_t*>(info->buf), static_cast<size_t>(info->offset),
                  static_cast<size_t>(info->length), 256);
  if (st != 0) return st;
  // The whole range has been read by now. Success is reported as RDR_STATUS_PARTIAL with a length
  // of 0, so a caller must not take each non-zero status for a failure.
  info->length = 0;
  return RDR_STATUS_PARTIAL;
}

uint32_t classic_file_write(TRuTokenContext_* c, TReaderInfoWrite* info) {
  if (info->length < 0 || info->length > 0xFFFE || info->offset < 0) return SUPSYS_ERR_INVALID_PARAMETER;
  if (static_cast<uint64_t>(info->offset) + static_cast<uint64_t>(info->length) > kFileMax)
    return SUPSYS_ERR_INVALID_PARAMETER;
  if (info->length != 0 && info->data == nullptr) return SUPSYS_ERR_INVALID_PARAMETER;
  uint32_t st = rt_select(c, nullptr, c->open_file);
  if (st != 0) return st;
  // Writes go in pieces of at most 255 bytes, one less than reads, so 600 bytes become 255, 255
  // and 90. Success is reported the same way as for a read.
  st = write_range(c, static_cast<const uint8_t*>(info->data), static_cast<size_t>(info->offset),
                   static_cast<size_t>(info->length), 255);
  if (st != 0) return st;
  info->length = 0;
  return RDR_STATUS_PARTIAL;
}

uint32_t classic_file_chsize(TRuTokenContext_* c, TReaderInfoValue64* info) {
  // A file is never shrunk: a smaller or equal request succeeds and hands back the present size.
  if (c->open_file_size >= info->value) {
    info->value = c->open_file_size;
    return 0;
  }
  if (info->value > kFileMax) return kNoRoom;
  uint16_t size = 0;
  uint8_t access = 0;
  uint32_t st = rt_select(c, nullptr, c->current_folder);
  // Growing means deleting the file and creating it larger under the same identifier, with no old
  // bytes copied across. The access byte must be read before the deletion, because its lowest bit
  // is passed on to the new file.
  if (st == 0) st = c->processor->SelectFile(c->open_file, &size, &access);
  if (st == 0) st = c->processor->DeleteEF();
  if (st == 0) st = rt_select(c, nullptr, c->current_folder);
  if (st == 0) st = rt_create_file(c, 1, c->open_file, (access & 1) != 0, static_cast<uint16_t>(info->value));
  if (st != 0) return st;
  c->open_file_size = info->value;
  return 0;
}

uint32_t classic_file_unlink(TRuTokenContext_* c, TReaderInfoUnlink* info) {
  if (info->number < RDR_FILE_FIRST || info->number > RDR_FILE_LAST) return SUPSYS_ERR_INVALID_PARAMETER;
  uint16_t id = static_cast<uint16_t>(c->current_folder + info->number);
  uint32_t st = rt_select(c, nullptr, id);
  if (st == 0) st = rt_delete_file(c);
  if (st != 0) {
    // Goes back to the folder after a failure; the status of this selection is ignored so that the
    // first error reaches the caller.
    rt_select(c, nullptr, c->current_folder);
    return st;
  }
  // The open file is forgotten whichever file number was deleted, so a file must be opened again
  // before further reads or writes.
  c->open_file = 0;
  c->open_file_size = 0;
  return 0;
}

uint32_t token_free_space(TRuTokenContext_* c, TReaderInfoValue64* info) {
  // The Rutoken S is the one model for which the first argument is false.
  return c->processor->GetTokenFreeSpace(c->model != kRutokenS, &info->value);
}

}  // namespace carriers::rutoken
