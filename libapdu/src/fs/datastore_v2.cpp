// The DataStore file system's second format: every record is marked 44 44 and the tree lives in a
// 2048-byte table object (marked 33 33) of 512 four-byte slots, one per record number: the parent's
// record number and the file identifier, both little-endian.
#include <algorithm>

#include "libapdu/applet.h"
#include "libapdu/exception.h"
#include "libapdu/fs_families.h"

namespace libapdu {

namespace {

constexpr uint16_t kRoot = 0x3F00;
constexpr size_t kTableSize = 2048;
// One step for each slot: a longer chain must have passed some record twice.
constexpr unsigned kMaxWalk = 512;

Bytes be16(uint16_t v) { return Bytes{uint8_t(v >> 8), uint8_t(v)}; }
// Only the table is little-endian, while command fields go through be16. The bytes 0E E0 read as
// E00E.
uint16_t le16(const uint8_t* p) { return uint16_t(p[0] | p[1] << 8); }
// Both bytes must match, since this format uses the two places where the first one keeps parent
// and identifier.
bool marked(const CFSDataStoreBase::Record& r, uint8_t m) { return r.parent == m && r.id == m; }

}  // namespace

CFSDataStore_v2::CFSDataStore_v2(IApplet& a) : CFSDataStoreBase(a), tableImage(kTableSize) {}

CFSDataStoreBase::CFileInfoEx CFSDataStore_v2::emptyRoot() {
  CFileInfoEx e;
  e.info = CFileInfo{2, 0, 0, userReference(), 3};
  e.path = {kRoot};
  e.fid = kRoot;
  e.parentIndex = kRoot;
  e.number = 0xFFFF;
  e.marker = 0x3333;
  return e;
}

// Finds the table record, reads it, joins its slots with the listed records and then works out the
// paths from the parent numbers.
void CFSDataStore_v2::buildTree(const std::vector<Record>& records) {
  orphanedRecords = false;
  const auto table = std::find_if(records.begin(), records.end(), [](const Record& r) { return marked(r, 0x33); });
  if (table == records.end()) {
    // Marked records without a table can't be placed in the tree. The flag makes checkCreate
    // refuse, while the bare root can still be selected.
    orphanedRecords = std::any_of(records.begin(), records.end(), [](const Record& r) { return marked(r, 0x44); });
    directory.push_back(emptyRoot());
    return;
  }
  tableNumber = table->number;
  if (table->size != kTableSize) ExternalRaise(status::malformed);
  // The pieces are gathered in a local image, so a read that fails halfway leaves tableImage
  // unchanged.
  Bytes image(kTableSize);
  for (size_t p = 0; p < kTableSize; p += bit_size()) {
    const size_t n = std::min<size_t>(bit_size(), kTableSize - p);
    // The same request as in read_bit: record number, position and length. It is built here
    // because the table is never the current file.
    Bytes ask = be16(tableNumber);
    const Bytes pos = be16(uint16_t(p)), len = be16(uint16_t(n));
    ask.insert(ask.end(), pos.begin(), pos.end());
    ask.insert(ask.end(), len.begin(), len.end());
    const Bytes got = command(0x30, ask);
    if (got.size() != n) ExternalRaise(status::malformed);
    std::copy(got.begin(), got.end(), image.begin() + ptrdiff_t(p));
  }
  tableImage = image;

  for (uint16_t i = 0; i < kSlots; ++i) {
    // The slot's index is the record number. If slot 3 holds 01 00 00 0B, record 3 is file 0B00
    // below record 1.
    const uint8_t* slot = tableImage.data() + 4 * i;
    if (slot[0] == 0 && slot[1] == 0 && slot[2] == 0 && slot[3] == 0) continue;
    const auto r = std::find_if(records.begin(), records.end(), [i](const Record& x) { return x.number == i; });
    // A slot whose record is not on the card gives no entry, but its bytes stay in the image.
    if (r == records.end()) continue;
    CFileInfoEx e = entryOf(*r, le16(slot + 2));
    e.parentIndex = le16(slot);
    e.marker = 0x4444;
    directory.push_back(e);
  }
  if (directory.empty()) {
    directory.push_back(emptyRoot());
    return;
  }

  // The root is known by its file identifier, wherever its slot is. Every path starts from it, so
  // without it no entry gets one.
  auto root = std::find_if(directory.begin(), directory.end(), [](const CFileInfoEx& e) { return e.fid == kRoot; });
  if (root != directory.end()) {
    root->path = {kRoot};
    root->parentIndex = root->number;
    for (auto& e : directory) {
      if (&e == &*root) continue;
      // Walk up to an entry that has its path; a missing parent or a chain longer than the
      // table (a damaged, cycling table) leaves the entry without one.
      Path above;
      const CFileInfoEx* at = &e;
      for (unsigned steps = 0; steps < kMaxWalk; ++steps) {
        const auto parent = std::find_if(directory.begin(), directory.end(), [at](const CFileInfoEx& p) {
          // Only an entry of size 0, a directory, can be a parent.
          return p.number == at->parentIndex && p.info.size == 0;
        });
        if (parent == directory.end()) break;
        // The walk collects identifiers from the bottom up, so they are added in reverse. For a
        // file below 0C00 below 0B00, above holds {0C00, 0B00} and the path becomes 3F00, 0B00,
        // 0C00, file. Slots may therefore come in any order.
        if (!parent->path.empty() && parent->path[0] == kRoot) {
          Path path = parent->path;
          path.insert(path.end(), above.rbegin(), above.rend());
          path.push_back(e.fid);
          e.path = path;
          break;
        }
        above.push_back(parent->fid);
        at = &*parent;
      }
    }
  }
  // Entries without a path can't be selected or listed. Only the cache loses them; records and
  // slots stay.
  directory.erase(std::remove_if(directory.begin(), directory.end(), [](const CFileInfoEx& e) { return e.path.empty(); }),
                  directory.end());
}

void CFSDataStore_v2::checkCreate() {
  // Records without their table: a fresh table would orphan every one of them.
  if (orphanedRecords) ExternalRaise(status::malformed);
}

// Changes only the image in memory; update_fs has to follow to bring it to the card. Index 3 with
// parent 1 and file 0B00 writes 01 00 00 0B at offset 12. An index beyond the table is ignored.
void CFSDataStore_v2::setSlot(uint16_t index, uint16_t parent, uint16_t fid) {
  if (index >= kSlots) return;
  uint8_t* slot = tableImage.data() + 4 * index;
  slot[0] = uint8_t(parent);
  slot[1] = uint8_t(parent >> 8);
  slot[2] = uint8_t(fid);
  slot[3] = uint8_t(fid >> 8);
}

// A record numbered 512 or above has no slot and could never be found again, so it is deleted
// before the error is raised.
uint16_t CFSDataStore_v2::checkedIndex(uint16_t number) {
  if (number < kSlots) return number;
  try {
    command(0x20, be16(number));
  } catch (const CAException&) {
    // the 0x6400 below says what went wrong
  }
  ExternalRaise(0x6400);
}

// The number is known only after the bind, so the slot is filled and the table written last. The
// record itself carries just the marker and the read protection.
void CFSDataStore_v2::newFile(CFileInfoEx& entry, uint16_t parent) {
  entry.marker = 0x4444;
  command(0x10, be16(entry.info.size));
  const Bytes answer = command(0x50, Bytes{0x01, uint8_t(entry.info.readAccess != 0 ? 1 : 0), 0x44, 0x44});
  entry.number = checkedIndex(boundNumber(answer));
  entry.parentIndex = parent;
  setSlot(entry.number, parent, entry.fid);
  update_fs();
}

// The parent isn't sent, as it lives in the table; renumbered then moves the slot to the new
// number.
uint16_t CFSDataStore_v2::rebind(const CFileInfoEx& entry) {
  const Bytes answer = command(0x50, Bytes{0x01, uint8_t(entry.info.readAccess != 0 ? 1 : 0), 0x44, 0x44});
  return checkedIndex(boundNumber(answer));
}

void CFSDataStore_v2::renumbered(CFileInfoEx& entry, uint16_t oldNumber) {
  // The old slot is cleared first. If the card gives the same number again, the second call still
  // leaves it filled.
  setSlot(oldNumber, 0, 0);
  setSlot(entry.number, entry.parentIndex, entry.fid);
  update_fs();
}

void CFSDataStore_v2::removed(const CFileInfoEx& entry) {
  setSlot(entry.number, 0, 0);
  update_fs();
}

// Sends the whole image even if one slot changed: allocate, write the pieces, bind. Each caller
// changes its slots first.
void CFSDataStore_v2::update_fs() {
  command(0x10, be16(kTableSize));
  for (size_t p = 0; p < kTableSize; p += bit_size()) {
    const size_t n = std::min<size_t>(bit_size(), kTableSize - p);
    Bytes data = be16(uint16_t(p));
    const Bytes len = be16(uint16_t(n));
    data.insert(data.end(), len.begin(), len.end());
    data.insert(data.end(), tableImage.begin() + ptrdiff_t(p), tableImage.begin() + ptrdiff_t(p + n));
    command(0x40, data);
  }
  // A known table record keeps its number. Otherwise a new record is bound with the 33 33 marker
  // by which buildTree finds it, and its number is kept for the next update.
  if (tableNumber != 0xFFFF) {
    Bytes bind{0x00};
    const Bytes n = be16(tableNumber);
    bind.insert(bind.end(), n.begin(), n.end());
    command(0x50, bind);
  } else {
    tableNumber = boundNumber(command(0x50, Bytes{0x01, 0x00, 0x33, 0x33}));
  }
}

}  // namespace libapdu
