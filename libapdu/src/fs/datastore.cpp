// The DataStore file systems: the record commands, the cache and the write path both formats
// share, and the tree of the first format (parent byte and one-byte identifier in each record).
#include <algorithm>

#include "libapdu/applet.h"
#include "libapdu/exception.h"
#include "libapdu/file_ops.h"
#include "libapdu/fs_families.h"

namespace libapdu {

namespace {

constexpr uint16_t kRoot = 0x3F00;
// These codes go into P1 of the one instruction 80 20, so commandRaw takes the operation as its
// first argument.
constexpr uint8_t kAllocate = 0x10, kDelete = 0x20, kRead = 0x30, kWrite = 0x40, kBind = 0x50, kList = 0x60;

void put16(Bytes& b, uint16_t v) {
  b.push_back(uint8_t(v >> 8));
  b.push_back(uint8_t(v));
}
Bytes be16(uint16_t v) {
  Bytes b;
  put16(b, v);
  return b;
}
// create refuses these identifiers before it looks at anything else.
bool reserved(uint16_t id) { return id == 0x0000 || id == 0x3F00 || id == 0x3FFF || id == 0xFFFF; }

// The identifier table: one-byte identifiers in ascending order with their file identifiers.
// 0001 appears twice (A9 and AF); the lower identifier is the one written.
const std::map<uint8_t, uint16_t>& idTable() {
  static const std::map<uint8_t, uint16_t> t = [] {
    std::map<uint8_t, uint16_t> m;
    m[0x3F] = 0x3F00;
    m[0xEE] = 0xE00E;
    m[0x0B] = 0x0B00;
    m[0x0C] = 0x0C00;
    m[0x1C] = 0x0C01;
    // Each of these loops maps a run: i = 9 gives C9 -> CC09, and the next line goes on with 10 ->
    // CC0A.
    for (int i = 0; i <= 9; ++i) m[uint8_t(0xC0 + i)] = uint16_t(0xCC00 + i);
    for (int i = 0; i <= 5; ++i) m[uint8_t(0x10 + i)] = uint16_t(0xCC0A + i);
    for (int i = 0; i <= 5; ++i) m[uint8_t(0xCA + i)] = uint16_t(0xCC10 + i);
    for (int i = 0; i <= 5; ++i) m[uint8_t(0x16 + i)] = uint16_t(0xCC16 + i);
    m[0xBC] = 0xCC1C;
    for (int i = 0; i <= 7; ++i) m[uint8_t(0x1D + i)] = uint16_t(0xCC1D + i);
    for (int i = 0; i <= 7; ++i) m[uint8_t(0xF0 + i)] = uint16_t(0xF000 + i);
    m[0xDE] = 0xDE01;
    m[0xDF] = 0xDE02;
    const uint16_t a[] = {0x7210, 0xBAD0, 0xE1F8, 0x0043, 0x1213, 0x7000, 0x130A, 0x1805,
                          0x0001, 0xA002, 0x1212, 0x5555, 0x6666, 0x7777, 0x0001};
    // The array index counts from A1, so a[8] belongs to A9 and a[14] to AF. Inserting an element
    // would shift the identifiers of all that follow.
    for (int i = 0; i < 15; ++i) m[uint8_t(0xA1 + i)] = a[i];
    return m;
  }();
  return t;
}

}  // namespace

// Type 0 is neither a file (1) nor a directory (2), so list, read_bit and write_bit raise 0x6283
// until a select succeeds.
CFSDataStoreBase::CFSDataStoreBase(IApplet& a) : applet(a) { current.info = CFileInfo{0, 0, 0xFF, 0xFF, 3}; }

// Returns the reply with its status word still attached and unjudged, for callers such as write
// that expect one particular error. The length field is a single byte, so data may hold 255 bytes
// at most.
Bytes CFSDataStoreBase::commandRaw(uint8_t p1, const Bytes& data) {
  if (applet.sender() == nullptr || applet.error() == nullptr) ExternalRaise(status::not_offered);
  Bytes c{0x80, 0x20, p1, 0x00, uint8_t(data.size())};
  c.insert(c.end(), data.begin(), data.end());
  c.push_back(0x00);
  Bytes reply;
  applet.sender()->send(c, reply);
  return reply;
}

void CFSDataStoreBase::judge(const Bytes& reply) { applet.error()->raiseSW(applet.error()->extractSW(reply)); }

// The status word is judged while it is still at the end of the reply, then cut off, so callers
// get the data alone.
Bytes CFSDataStoreBase::command(uint8_t p1, const Bytes& data) {
  Bytes reply = commandRaw(p1, data);
  judge(reply);
  reply.resize(reply.size() - 2);
  return reply;
}

// The number is big-endian: 01 2C gives 300. Bytes after the first two are ignored.
uint16_t CFSDataStoreBase::boundNumber(const Bytes& answer) {
  if (answer.size() < 2) ExternalRaise(status::malformed);
  return uint16_t(answer[0] << 8 | answer[1]);
}

uint8_t CFSDataStoreBase::userReference() { return PinExtractAccess(applet.pin()->pathUser()); }

// Reads the records page by page. Each request names the lowest number still wanted, and an empty
// page ends the listing.
std::vector<CFSDataStoreBase::Record> CFSDataStoreBase::listRecords() {
  std::vector<Record> records;
  uint32_t start = 0;
  for (;;) {
    const Bytes page = command(kList, be16(uint16_t(start)));
    // A record takes seven bytes, so any other page length means that the page can't be split.
    if (page.size() % 7 != 0) ExternalRaise(status::malformed);
    if (page.empty()) break;
    for (size_t i = 0; i < page.size(); i += 7) {
      const uint8_t* p = page.data() + i;
      Record r{uint16_t(p[0] << 8 | p[1]), p[2], p[3], p[4], uint16_t(p[5] << 8 | p[6])};
      if (r.number < start) ExternalRaise(status::malformed);  // the card went back: no end in sight
      records.push_back(r);
    }
    // If the last record is 0x0012, the next page is asked for from 0x0013. No record may be below
    // start, so start grows with every page and the loop ends.
    const uint16_t last = records.back().number;
    // Nothing can follow 0xFFFF, and the next start would wrap to 0 in the two-byte request and
    // list everything again.
    if (last == 0xFFFF) break;
    start = uint32_t(last) + 1;
  }
  return records;
}

// The size decides the type: nonzero makes a file, zero a directory. The path and the format's own
// link fields are left to buildTree.
CFSDataStoreBase::CFileInfoEx CFSDataStoreBase::entryOf(const Record& r, uint16_t fid) {
  CFileInfoEx e;
  const uint8_t user = userReference();
  e.info = CFileInfo{uint8_t(r.size != 0 ? 1 : 2), r.size, uint8_t(r.protect != 0 ? user : 0), user, 3};
  e.fid = fid;
  e.number = r.number;
  return e;
}

// The records are fetched before the old cache is cleared, so a failed listing leaves it intact.
// The flag is set last: if buildTree raises, the next select loads again.
void CFSDataStoreBase::loadCache() {
  const std::vector<Record> records = listRecords();
  directory.clear();
  buildTree(records);
  loaded = true;
}

// Only the cache is dropped; current keeps its values until the next successful select.
void CFSDataStoreBase::markStale() {
  loaded = false;
  directory.clear();
}

// The pointer leads into the directory vector, so it must not be used after an entry is added or
// erased.
CFSDataStoreBase::CFileInfoEx* CFSDataStoreBase::cached(const Path& path) {
  for (auto& e : directory)
    if (e.path == path) return &e;
  return nullptr;
}

// The root may be left out: {0B00} is looked up as {3F00, 0B00}, and an empty path means the root.
// If nothing matches, current stays as it was.
void CFSDataStoreBase::select(Path path) {
  if (!loaded) loadCache();
  if (path.empty() || path[0] != kRoot) path.insert(path.begin(), kRoot);
  const CFileInfoEx* e = cached(path);
  if (e == nullptr) ExternalRaise(0x6A82);
  // This is a copy, so code that changes a record number has to update both current and the cached
  // entry, as write does.
  current = *e;
}

std::vector<uint16_t> CFSDataStoreBase::list(uint8_t kind) {
  if (current.info.type != 2) ExternalRaise(0x6283);
  if (kind != 1 && kind != 2) ExternalRaise(status::not_offered);
  std::vector<uint16_t> ids;
  // A direct child has a path exactly one longer that starts with the current one. From {3F00},
  // {3F00, 0B00} is listed but {3F00, 0B00, 0C00} is not.
  for (const auto& e : directory)
    if (e.path.size() == current.path.size() + 1 && std::equal(current.path.begin(), current.path.end(), e.path.begin()) &&
        e.info.type == kind)
      ids.push_back(e.fid);
  return ids;
}

// Creates an entry below the selected directory. The new entry does not become current, so a
// caller has to select it before writing.
void CFSDataStoreBase::create(uint16_t id, CFileInfo info, const Bytes&) {
  if (reserved(id)) ExternalRaise(status::security);
  if (current.info.type != 2) ExternalRaise(0x6283);
  if (info.size > 0x4000) ExternalRaise(0x6400);
  checkCreate();
  const bool sized = info.type == 1 && info.size > 0;
  if (sized && applet.info()->memoryFree() < info.size) ExternalRaise(0x6400);
  info.size = info.type == 1 ? info.size : 0;

  // Number 0xFFFF marks a root that exists only in the cache. It must get a real record first,
  // because the child is stored with its parent's number.
  if (current.path == Path{kRoot} && current.number == 0xFFFF) {
    for (auto& e : directory)
      if (e.path == Path{kRoot} && e.number == 0xFFFF) {
        newFile(e, rootParent());
        // current takes over the new number here, and the copy in parent below passes it on to the
        // child.
        current = e;
        break;
      }
  }
  Path path = current.path;
  path.push_back(id);
  const CFileInfoEx parent = current;
  bool exists = true;
  try {
    // The lookup serves as the existence test: it should fail, and a failed select leaves the
    // parent directory current.
    select(path);
  } catch (const CAException& e) {
    if (e.code == 0x6A89) throw;
    exists = false;
  }
  if (exists) ExternalRaise(0x6A89);

  CFileInfoEx entry;
  entry.info = info;
  entry.path = path;
  entry.fid = id;
  entry.number = 0xFFFF;
  entry.link = 0;
  // The entry joins the cache only after newFile has returned, so a failed creation leaves no
  // entry for the file.
  newFile(entry, parent.number);
  directory.push_back(entry);
}

// Refuses the root and any directory that still has children. Afterwards current still describes
// the removed entry, so another select must come before further work.
void CFSDataStoreBase::remove() {
  if (current.path.size() <= 1) ExternalRaise(status::security);
  if (current.info.type == 2 && (!list(1).empty() || !list(2).empty())) ExternalRaise(status::security);
  // The card goes first: if the deletion fails, the cache still shows the file.
  command(kDelete, be16(current.number));
  for (auto it = directory.begin(); it != directory.end(); ++it)
    if (it->path == current.path) {
      // The copy outlives the erase, since the format's removed hook still needs the record
      // number.
      const CFileInfoEx gone = *it;
      directory.erase(it);
      removed(gone);
      break;
    }
}

// Reads one piece in a single command. An empty chunk succeeds without any command, but only after
// the type and range checks.
void CFSDataStoreBase::read_bit(Bytes& chunk, uint16_t offset) {
  if (current.info.type != 1 || current.fid == 0) ExternalRaise(0x6283);
  if (offset > current.info.size || size_t(offset) + chunk.size() > current.info.size) ExternalRaise(0x6282);
  if (chunk.empty()) return;
  Bytes data;
  // Three big-endian words: record 5, offset 0x0100 and 64 bytes give 00 05 01 00 00 40.
  put16(data, current.number);
  put16(data, offset);
  put16(data, uint16_t(chunk.size()));
  const Bytes got = command(kRead, data);
  // A longer answer is accepted and cut to the chunk; a shorter one is an error.
  if (got.size() < chunk.size()) ExternalRaise(0x6282);
  std::copy(got.begin(), got.begin() + ptrdiff_t(chunk.size()), chunk.begin());
}

// Unlike a read, this request names no record. It works only between the kAllocate that opens a
// write and the kBind that gives the data its record number, as in write.
void CFSDataStoreBase::write_bit(const Bytes& chunk, uint16_t offset) {
  if (current.info.type != 1 || current.fid == 0) ExternalRaise(0x6283);
  if (offset > current.info.size || size_t(offset) + chunk.size() > current.info.size) ExternalRaise(0x6A84);
  if (chunk.empty()) return;
  // Offset and length take four bytes, and 251 + 4 = 255 fills the one-byte length field.
  if (chunk.size() > 251) ExternalRaise(status::wrong_shape);
  Bytes data;
  put16(data, offset);
  put16(data, uint16_t(chunk.size()));
  data.insert(data.end(), chunk.begin(), chunk.end());
  command(kWrite, data);
}

// Replaces the whole content even for a small change: allocate the full size, write every piece,
// then bind. Data must fit the existing size, because a file doesn't grow here.
void CFSDataStoreBase::write(const Bytes& data, uint16_t offset) {
  const uint16_t s = current.info.size;
  if (offset > s || size_t(offset) + data.size() > s) ExternalRaise(0x6A84);
  if (current.info.type != 1 || current.fid == 0) ExternalRaise(0x6283);
  Bytes image(s);
  // With size 100, five bytes at offset 10 need the old 100 bytes first, or the other 95 would be
  // written as zeros. A full overwrite skips the read.
  if (!(offset == 0 && data.size() == s)) read(image, 0);
  std::copy(data.begin(), data.end(), image.begin() + offset);

  // Sent raw because 0x6F00 is not final here: it leads to deleting the old record and allocating
  // once more. Any other status goes to judge.
  const Bytes reply = commandRaw(kAllocate, be16(s));
  const bool reregister = applet.error()->extractSW(reply) == 0x6F00;
  if (!reregister) judge(reply);
  try {
    if (reregister) {
      command(kDelete, be16(current.number));
      command(kAllocate, be16(s));
    }
    for (size_t p = 0; p < image.size(); p += bit_size()) {
      const size_t n = std::min<size_t>(bit_size(), image.size() - p);
      write_bit(Bytes(image.begin() + ptrdiff_t(p), image.begin() + ptrdiff_t(p + n)), uint16_t(p));
    }
    if (!reregister) {
      // Mode 0 binds the data to the existing record, so the number and the cache stay valid.
      Bytes bind{0x00};
      put16(bind, current.number);
      command(kBind, bind);
      return;
    }
    const uint16_t old = current.number;
    // The old record is gone, so the file gets a new number. current, the cached entry and the
    // format's own tables must all follow it.
    current.number = rebind(current);
    if (CFileInfoEx* e = cached(current.path)) {
      e->number = current.number;
      renumbered(*e, old);
    }
  } catch (...) {
    // Once the old record is gone the cache may name a number the card gives to another object:
    // the next select reads the card again and finds the file missing.
    if (reregister) markStale();
    throw;
  }
}

// The first format.

CFSDataStore::CFSDataStore(IApplet& a) : CFSDataStoreBase(a) {}

// Returns false for an identifier outside the table; buildTree then skips the record.
bool CFSDataStore::toFid(uint8_t id, uint16_t& fid) {
  const auto it = idTable().find(id);
  if (it == idTable().end()) return false;
  fid = it->second;
  return true;
}

// The map is keyed the other way, so this searches by value in ascending order of identifiers.
bool CFSDataStore::toId(uint16_t fid, uint8_t& id) {
  for (const auto& [k, v] : idTable())
    if (v == fid) {
      id = k;
      return true;
    }
  return false;
}

// Stands in for a root that has no record yet; create recognises it by the number 0xFFFF.
CFSDataStoreBase::CFileInfoEx CFSDataStore::emptyRoot() {
  CFileInfoEx e;
  e.info = CFileInfo{2, 0, 0, userReference(), 3};
  e.path = {kRoot};
  e.fid = kRoot;
  e.number = 0xFFFF;
  e.link = 0xFFFF;
  return e;
}

void CFSDataStore::buildTree(const std::vector<Record>& records) {
  for (const Record& r : records) {
    uint16_t fid = 0;
    if (!toFid(r.id, fid)) continue;
    CFileInfoEx e = entryOf(r, fid);
    // The link packs the parent byte and the identifier: 0x0510 is identifier 10 below record 5.
    // The root is the entry with 3F in both halves.
    e.link = uint16_t(r.parent << 8 | r.id);
    directory.push_back(e);
  }
  CFileInfoEx* root = nullptr;
  for (auto& e : directory)
    if (e.link == 0x3F3F) {
      e.path = {kRoot};
      root = &e;
      break;
    }
  for (auto& e : directory) {
    if (e.link == 0x3F3F) continue;
    const CFileInfoEx* parent = nullptr;
    // The parent is found by its record number, and its path is taken as it stands at this moment,
    // so the order of the entries matters.
    for (const auto& p : directory)
      if (p.number == e.link >> 8) {
        parent = &p;
        break;
      }
    // Without a parent the path holds only the entry's own identifier and lacks the leading 3F00
    // that select puts in front.
    Path path = parent != nullptr ? parent->path : Path{};
    path.push_back(e.fid);
    e.path = path;
  }
  (void)root;
  if (directory.empty()) directory.push_back(emptyRoot());
}

// 0xFFFF passes because create then gives the root a real record; newFile checks the number that
// comes out of it.
void CFSDataStore::checkCreate() {
  // The record keeps only the low byte of its parent's number.
  if (current.number != 0xFFFF && current.number > 0xFF) ExternalRaise(0x6400);
}

// Identifier and parent are checked before the first command, so a refusal here allocates nothing.
// The link is kept because rebind needs both bytes again.
void CFSDataStore::newFile(CFileInfoEx& entry, uint16_t parent) {
  uint8_t id = 0;
  if (!toId(entry.fid, id)) ExternalRaise(status::wrong_shape);
  if (parent > 0xFF) ExternalRaise(0x6400);
  entry.link = uint16_t(parent << 8 | id);
  command(0x10, be16(entry.info.size));
  const Bytes answer = command(0x50, Bytes{0x01, uint8_t(entry.info.readAccess != 0 ? 1 : 0), uint8_t(parent), id});
  entry.number = boundNumber(answer);
}

// Registers the rewritten data under the same parent and identifier, both taken from the link:
// 0x0510 sends 05 and 10.
uint16_t CFSDataStore::rebind(const CFileInfoEx& entry) {
  const Bytes answer = command(
      0x50, Bytes{0x01, uint8_t(entry.info.readAccess != 0 ? 1 : 0), uint8_t(entry.link >> 8), uint8_t(entry.link)});
  return boundNumber(answer);
}

}  // namespace libapdu
