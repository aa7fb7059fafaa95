// The GOST file system: files are applet objects whose attributes hold the path, the size and the
// content (a read-protected file keeps its content in a second, private object); directories live
// only in the table built from the objects' paths.
#include <algorithm>

#include "libapdu/applet.h"
#include "libapdu/exception.h"
#include "libapdu/file_ops.h"
#include "libapdu/fs_families.h"

namespace libapdu {

namespace {

constexpr uint16_t kRoot = 0x3F00;

void put16(Bytes& b, uint16_t v) {
  b.push_back(uint8_t(v >> 8));
  b.push_back(uint8_t(v));
}
// Requests carry the tag with its lowest byte first: 0x01020304 goes out as 04 03 02 01. listAtr
// reads tags from the card the other way round.
void putTag(Bytes& b, uint32_t tag) {
  for (int i = 0; i < 4; ++i) b.push_back(uint8_t(tag >> (8 * i)));
}
bool reserved(uint16_t id) { return id == 0x0000 || id == 0x3F00 || id == 0x3FFF || id == 0xFFFF; }

}  // namespace

// Type 0 is neither file nor directory, so operations that need one raise 0x6283 until a select
// succeeds.
CFSGost::CFSGost(IApplet& a) : applet(a) { current.info = CFileInfo{0, 0, 0xFF, 0xFF, 3}; }

Bytes CFSGost::send(const Bytes& command) { return applet.sendForData(command); }

uint8_t CFSGost::userReference() { return PinExtractAccess(applet.pin()->pathUser()); }

// The answer holds one byte that is not used here, a big-endian count and three bytes for each
// object, so two objects make exactly nine bytes.
std::vector<uint16_t> CFSGost::listFile() {
  const Bytes a = send(Bytes{0x80, 0x12, 0x10, 0x00, 0x01, 0x01});
  if (a.size() < 3) ExternalRaise(status::malformed);
  const size_t n = size_t(a[1] << 8 | a[2]);
  if (a.size() != 3 + 3 * n) ExternalRaise(status::malformed);
  std::vector<uint16_t> numbers;
  for (size_t i = 0; i < n; ++i) {
    const uint8_t* r = a.data() + 3 + 3 * i;
    // Only objects of kind 4 are kept, the same value that newFile sends when it creates one.
    if (r[2] == 4) numbers.push_back(uint16_t(r[0] << 8 | r[1]));
  }
  return numbers;
}

uint16_t CFSGost::newFile() {
  const Bytes a = send(Bytes{0x80, 0x12, 0x20, 0x00, 0x01, 0x04, 0x00});
  if (a.size() < 2) ExternalRaise(status::malformed);
  return uint16_t(a[0] << 8 | a[1]);
}

void CFSGost::removeFile(uint16_t number) {
  Bytes c{0x80, 0x12, 0x30, 0x00, 0x02};
  put16(c, number);
  c.push_back(0x00);
  send(c);
}

// Splits the answer into attributes, each a four-byte tag, a two-byte length and the value. An
// empty answer gives an empty list.
std::vector<CFSGost::Attribute> CFSGost::listAtr(uint16_t number) {
  Bytes c{0x80, 0x13, 0x40, 0x00, 0x02};
  put16(c, number);
  c.push_back(0x00);
  const Bytes a = send(c);
  std::vector<Attribute> attributes;
  for (size_t p = 0; p < a.size();) {
    if (a.size() - p < 6) ExternalRaise(status::malformed);
    const uint8_t* h = a.data() + p;
    const uint32_t tag = uint32_t(h[0]) << 24 | uint32_t(h[1]) << 16 | uint32_t(h[2]) << 8 | h[3];
    const size_t n = size_t(h[4] << 8 | h[5]);
    // The check above leaves at least six bytes, so this subtraction can't wrap below zero.
    if (n > a.size() - p - 6) ExternalRaise(status::malformed);
    attributes.push_back({tag, Bytes(h + 6, h + 6 + n)});
    p += 6 + n;
  }
  return attributes;
}

Bytes CFSGost::getAtr(uint16_t number, uint32_t tag) {
  Bytes c{0x80, 0x13, 0x20, 0x00, 0x06};
  put16(c, number);
  putTag(c, tag);
  c.push_back(0x00);
  const Bytes a = send(c);
  if (a.size() < 8) ExternalRaise(status::malformed);
  // Eight bytes precede the value, as many as setAtr puts before it for number, tag and length.
  return Bytes(a.begin() + 8, a.end());
}

void CFSGost::setAtr(uint16_t number, uint32_t tag, const Bytes& value) {
  // An empty value is sent as a single zero byte, so the content of a file of size 0 is stored as
  // one byte.
  const Bytes v = value.empty() ? Bytes{0x00} : value;
  if (v.size() > 0xFFFF - 8) ExternalRaise(status::wrong_shape);
  const size_t lc = v.size() + 8;
  Bytes c{0x80, 0x13, 0x30, 0x00};
  // From 256 on, the length takes the extended form: a 300-byte value makes 308, sent as 00 01 34.
  if (lc < 256) {
    c.push_back(uint8_t(lc));
  } else {
    c.push_back(0x00);
    put16(c, uint16_t(lc));
  }
  put16(c, number);
  putTag(c, tag);
  put16(c, uint16_t(v.size()));
  c.insert(c.end(), v.begin(), v.end());
  c.push_back(0x00);
  send(c);
}

// A directory has no object on the card, so building its entry only reads the user's reference.
CFSGost::CFileInfoEx CFSGost::dirEntry(const Path& p) {
  CFileInfoEx e;
  e.info = CFileInfo{2, 0, 0, userReference(), 3};
  e.path = p;
  return e;
}

// Rebuilds the table from the attributes of every object. It is built aside and moved in at the
// end, so an error on the way leaves the old one in place.
void CFSGost::init() {
  const uint8_t user = userReference();
  // These two directories exist even on an empty card. The table is thus never empty after init,
  // and select doesn't load it again.
  std::vector<Path> dirs = {{kRoot}, {kRoot, 0xE00E}};
  std::vector<CFileInfoEx> table;
  for (uint16_t number : listFile()) {
    CFileInfoEx e;
    e.info = CFileInfo{1, 0, 0, user, 3};
    e.number = number;
    for (const Attribute& a : listAtr(number)) {
      if (a.value.empty()) continue;
      if (a.tag == kPath) {
        const size_t n = a.value.size() / 2;
        if (n == 0) continue;
        e.path.clear();
        // Path elements are stored little-endian, as create writes them; an odd last byte is
        // ignored.
        for (size_t i = 0; i < n; ++i) e.path.push_back(uint16_t(a.value[2 * i] | a.value[2 * i + 1] << 8));
        Path up = e.path;
        up.pop_back();
        // Adds the directories that the path implies. For {3F00, E00E, 0001, 0002} it adds {3F00,
        // E00E, 0001} and stops at {3F00, E00E}, since the ancestors of a known directory are
        // known too.
        while (!up.empty() && std::find(dirs.begin(), dirs.end(), up) == dirs.end()) {
          dirs.push_back(up);
          up.pop_back();
        }
      } else if (a.tag == kSize) {
        uint32_t v = 0;
        // The size is big-endian, unlike path and companion: 01 00 means 256.
        for (uint8_t b : a.value) v = v << 8 | b;
        e.info.size = uint16_t(v);
      } else if (a.tag == kCompanion) {
        // Without the companion's number the content's holder is unknown: reading a guessed
        // object would hand out the wrong data.
        if (a.value.size() < 2) ExternalRaise(status::malformed);
        e.info.readAccess = user;
        e.companion = uint16_t(a.value[0] | a.value[1] << 8);
      }
    }
    // Objects without a path are left out. Among them are the companions, to which create gives no
    // path.
    if (!e.path.empty()) table.push_back(e);
  }
  for (const Path& d : dirs) table.push_back(dirEntry(d));
  directory = std::move(table);
}

// Loads the table on first use and puts 3F00 in front of a path that lacks it. A miss raises and
// leaves current unchanged.
void CFSGost::select(Path p) {
  if (directory.empty()) init();
  if (p.empty() || p[0] != kRoot) p.insert(p.begin(), kRoot);
  for (const auto& e : directory)
    if (e.path == p) {
      current = e;
      return;
    }
  ExternalRaise(0x6A82);
}

// Adds a file or directory below the selected one, which stays selected; the caller selects the
// new file before writing.
void CFSGost::create(uint16_t id, CFileInfo info, const Bytes&) {
  if (reserved(id)) ExternalRaise(status::security);
  if (current.info.type != 2) ExternalRaise(0x6283);
  if (info.size > 0x4000) ExternalRaise(0x6400);
  // 8192 bytes must stay free beyond the file itself, so a file of 100 bytes needs 8292.
  if (info.type == 1 && info.size > 0 && applet.info()->memoryFree() < uint32_t(info.size) + 8192)
    ExternalRaise(0x6400);
  Path p = current.path;
  p.push_back(id);
  bool exists = true;
  try {
    select(p);
  } catch (const CAException&) {
    exists = false;
  }
  if (exists) ExternalRaise(0x6A89);
  if (info.type == 2) {
    // No command is sent for a directory. After a fresh init it appears again only if a file lies
    // below it.
    directory.push_back(dirEntry(p));
    return;
  }
  const uint8_t user = userReference();
  const uint16_t t = newFile();
  // A read-protected file takes two objects: t keeps path and size, c the content. Zero means that
  // there is no companion.
  const uint16_t c = info.readAccess != 0 ? newFile() : 0;
  CFileInfoEx e;
  e.info = CFileInfo{1, uint16_t(info.type == 1 ? info.size : 0), uint8_t(info.readAccess != 0 ? user : 0), user, 3};
  e.path = p;
  e.number = t;
  e.companion = c;
  // The entry is added before the attributes are written, so if one of them fails, the file can
  // still be selected and both objects removed.
  directory.push_back(e);
  if (c != 0) {
    setAtr(t, kCompanion, Bytes{uint8_t(c), uint8_t(c >> 8)});
    setAtr(c, kPrivate, Bytes{0x01});
  }
  Bytes path;
  for (uint16_t f : p) path.insert(path.end(), {uint8_t(f), uint8_t(f >> 8)});
  setAtr(t, kPath, path);
  // The content gets its full length in zeros at once, because read_bit and write_bit refuse
  // content shorter than the range they need.
  setAtr(c != 0 ? c : t, kContent, Bytes(e.info.size));
  setAtr(t, kSize, Bytes{uint8_t(e.info.size >> 8), uint8_t(e.info.size)});
}

void CFSGost::remove() {
  if (current.path == Path{kRoot}) ExternalRaise(status::security);
  if (current.info.type == 2 && (!list(1).empty() || !list(2).empty())) ExternalRaise(status::security);
  if (current.info.type == 1) {
    // The companion goes first. If the second removal fails, the main object is still there with
    // its path, whereas a companion left alone would have none.
    if (current.companion != 0) removeFile(current.companion);
    removeFile(current.number);
  }
  for (auto it = directory.begin(); it != directory.end(); ++it)
    if (it->path == current.path) {
      directory.erase(it);
      break;
    }
}

std::vector<uint16_t> CFSGost::list(uint8_t kind) {
  if (current.info.type != 2) ExternalRaise(0x6283);
  if (kind != 1 && kind != 2) ExternalRaise(status::not_offered);
  std::vector<uint16_t> ids;
  for (const auto& e : directory)
    if (e.path.size() == current.path.size() + 1 &&
        std::equal(current.path.begin(), current.path.end(), e.path.begin()) && e.info.type == kind)
      ids.push_back(e.path.back());
  return ids;
}

// Fetches the whole content from the companion if there is one, otherwise from the file's own
// object. The caller passes the code to raise when fewer than need bytes come back.
Bytes CFSGost::content(size_t need, uint16_t code) {
  Bytes c = getAtr(current.companion != 0 ? current.companion : current.number, kContent);
  if (c.size() < need) ExternalRaise(code);
  return c;
}

void CFSGost::read_bit(Bytes& chunk, uint16_t offset) {
  if (current.info.type != 1 || current.number == 0) ExternalRaise(0x6283);
  if (offset > current.info.size || size_t(offset) + chunk.size() > current.info.size) ExternalRaise(0x6282);
  if (chunk.empty()) return;
  // Each piece fetches the content from its start, so reading a file in many pieces repeats that
  // transfer every time.
  const Bytes c = content(size_t(offset) + chunk.size(), 0x6282);
  std::copy(c.begin() + offset, c.begin() + offset + ptrdiff_t(chunk.size()), chunk.begin());
}

// Changes a piece by reading the whole content, patching it and storing all of it again. Its
// length stays the same, and so does the size attribute.
void CFSGost::write_bit(const Bytes& chunk, uint16_t offset) {
  if (current.info.type != 1 || current.number == 0) ExternalRaise(0x6283);
  if (offset > current.info.size || size_t(offset) + chunk.size() > current.info.size) ExternalRaise(0x6A84);
  if (chunk.empty()) return;
  Bytes c = content(size_t(offset) + chunk.size(), 0x6A84);
  std::copy(chunk.begin(), chunk.end(), c.begin() + offset);
  setAtr(current.companion != 0 ? current.companion : current.number, kContent, c);
}

}  // namespace libapdu
