// The Java and Zivud file systems: one design over the family's instruction bytes.
#include <optional>

#include "libapdu/applet.h"
#include "libapdu/crypto.h"
#include "libapdu/exception.h"
#include "libapdu/file_ops.h"
#include "libapdu/fs_etoken.h"
#include "libapdu/tlv.h"

namespace libapdu {

// The values reach the fields of JavaFamily by position, so both rows must change together with
// the order of those fields; a swapped pair would still compile and send a wrong instruction byte.
const JavaFamily JavaFamily::Java{0x00, 0xA4, 0x01, 0x18, 0x15, 0x1A, 0x00, 0xE4, 0x1B, 0x16,
                                  0x07, 0x17, 0x11, 0x0F, 0x13, 0x07, 0x0C, true};
const JavaFamily JavaFamily::Zivud{0x80, 0x03, 0x0D, 0x1C, 0x1B, 0x00, 0x80, 0x01, 0x1D, 0x09,
                                   0x14, 0x12, 0x10, 0x18, 0x00, 0x14, 0x19, false};

namespace {

constexpr uint16_t kRoot = 0x3F00;
const Path kAppDir{0x6666, 0x5000};
const Path kPkcs11{0x3F00, 0x6666, 0x5000, 0x0220};
const Path kB000{0x3F00, 0x6666, 0x5000, 0xB000};
const Path kB0003{0x3F00, 0x6666, 0x5000, 0xB000, 0x0003};

void put16(Bytes& b, uint16_t v) {
  b.push_back(uint8_t(v >> 8));
  b.push_back(uint8_t(v));
}

// The value of the first record with the tag, or none when the walk fails.
std::optional<std::span<const uint8_t>> record(const Bytes& data, uint8_t tag) {
  // Turns a failed lookup into an empty result, so that select() can keep its default for that
  // field. The span owns no bytes, and the reply buffer has to outlive it.
  try {
    return find_record(std::span<const uint8_t>(data.data(), data.size()), tag);
  } catch (const CAException&) {
    return std::nullopt;
  }
}

bool between(uint16_t v, uint16_t lo, uint16_t hi) { return v >= lo && v <= hi; }

bool startsWith(const Path& p, const Path& prefix) {
  return p.size() >= prefix.size() && std::equal(prefix.begin(), prefix.end(), p.begin());
}

}  // namespace

// Data is the tag 10, the length 10 and sixteen random bytes, which makes the 18 (hex 12) given as
// the command's length.
void sendChangeMarker(IApplet& applet, uint8_t ins) {
  Bytes c{0x80, ins, 0x00, 0x00, 0x12, 0x10, 0x10};
  Bytes r(16);
  crypto_random(r.data(), int(r.size()));
  // Sets the low bit so that the first byte is never zero, whatever the generator returned.
  r[0] |= 0x01;
  c.insert(c.end(), r.begin(), r.end());
  applet.sendChecked(c);
}

CFSJavaBase::CFSJavaBase(IApplet& a, const JavaFamily& f) : applet(a), codes(f) {}

CFSJava::CFSJava(IApplet& a) : CFSJavaBase(a, JavaFamily::Java) {}
CFSZivud::CFSZivud(IApplet& a) : CFSJavaBase(a, JavaFamily::Zivud) {}

// Takes the raw reply so that one status word can be exchanged for another before it is raised;
// from = 0 switches the exchange off. The reply must hold the two status bytes, which are cut off
// before it is returned. CFSPro sends through this function too.
Bytes sendJudged(IApplet& applet, const Bytes& command, uint16_t from, uint16_t to) {
  if (applet.sender() == nullptr || applet.error() == nullptr) ExternalRaise(status::not_offered);
  Bytes reply;
  applet.sender()->send(command, reply);
  uint16_t sw = applet.error()->extractSW(reply);
  if (from != 0 && sw == from) sw = to;
  applet.error()->raiseSW(sw);
  reply.resize(reply.size() - 2);
  return reply;
}

Bytes CFSJavaBase::send(const Bytes& command, uint16_t from, uint16_t to) {
  return sendJudged(applet, command, from, to);
}

void CFSJavaBase::volatile_update() { sendChangeMarker(applet, codes.marker); }

// A path that does not start with 3F00 is taken below 6666/5000: {0220} is sent as 6666 5000 0220
// and stored as 3F00 6666 5000 0220. An empty path therefore selects the application directory,
// while {3F00} alone selects the root.
void CFSJavaBase::select(Path p) {
  if (p.empty() || p[0] != kRoot)
    p.insert(p.begin(), kAppDir.begin(), kAppDir.end());
  else
    p.erase(p.begin());
  // Checked after the prefix is added, because the limit applies to what is sent: 127 identifiers
  // fill 254 bytes of a one-byte length.
  if (p.size() > 127) ExternalRaise(status::wrong_shape);
  Bytes c{codes.selectCla, codes.selectIns};
  if (p.empty()) {
    c.insert(c.end(), {0x00, 0x04, 0x00});
  } else {
    c.insert(c.end(), {0x08, 0x04, uint8_t(2 * p.size())});
    for (uint16_t id : p) put16(c, id);
    c.push_back(0x00);
  }
  const Bytes data = send(c);
  // Parsed into a fresh value and stored at the end, so no field of the previous selection
  // survives when a record is missing.
  CFileInfo fresh{0, 0, 0xFF, 0xFF, 3};
  if (auto v = record(data, 0x03)) fresh.size = uint16_t(record_number(*v));
  bool typed = false;
  if (auto v = record(data, 0x01)) {
    // The card's numbering is the reverse of the library's: 1 on the card is a directory, which is
    // type 2 here. create() and list() make the same swap. An empty record counts as a file.
    fresh.type = record_number(*v) == 1 && !v->empty() ? 2 : 1;
    typed = true;
  }
  // The meaning of the bytes depends on the type, so they are ignored without a type record. A
  // file has its read condition first and its write condition second; for a directory the first
  // byte is the write condition and reading is reported as free.
  if (auto v = record(data, 0x04); v && typed) {
    if (fresh.type == 1) {
      if (v->size() >= 1) fresh.readAccess = (*v)[0];
      if (v->size() >= 2) fresh.writeAccess = (*v)[1];
    } else {
      fresh.readAccess = 0;
      if (v->size() >= 1) fresh.writeAccess = (*v)[0];
    }
  }
  currentInfo = fresh;
  p.insert(p.begin(), kRoot);
  path = p;
}

std::vector<uint16_t> CFSJavaBase::list(uint8_t kind) {
  if (currentInfo.type != 2) ExternalRaise(0x6283);
  if (kind != 1 && kind != 2) ExternalRaise(status::not_offered);
  const uint8_t p1 = kind == 1 ? 2 : 1;
  std::vector<uint16_t> ids;
  // The command has no room for a count of pages, so the position moves by 100 a time: 0, 100
  // (0064), 200 (00C8). The listing ends when record 0B is zero or the next position would pass
  // kListEnd.
  for (uint32_t offset = 0;; offset += 100) {
    Bytes c{0x80, codes.list, p1, 0x00, 0x04, 0x09, 0x02};
    put16(c, uint16_t(offset));
    c.push_back(0xCD);
    const Bytes page = send(c);
    const auto span = std::span<const uint8_t>(page.data(), page.size());
    // Called without the record() wrapper, so a lookup failure reaches the caller instead of
    // passing for an empty directory.
    const auto entries = find_record(span, 0x0A);
    const uint32_t more = record_number(find_record(span, 0x0B));
    // Identifiers are big-endian pairs; an odd byte at the end is ignored.
    for (size_t i = 0; i + 1 < entries.size(); i += 2) ids.push_back(uint16_t(entries[i] << 8 | entries[i + 1]));
    if (more == 0 || offset + 100 > kListEnd) break;
  }
  return ids;
}

void CFSJavaBase::read_bit(Bytes& chunk, uint16_t offset) {
  // The range may end exactly at the file size. The size is the one stored by the last select() or
  // resize(), so the file must have been selected first.
  if (offset > currentInfo.size || size_t(offset) + chunk.size() > currentInfo.size) ExternalRaise(0x6282);
  if (chunk.size() > 255) ExternalRaise(status::wrong_shape);
  Bytes c{0x80, codes.readPiece, 0x00, 0x00, 0x04, 0x0E, 0x02};
  put16(c, offset);
  c.push_back(uint8_t(chunk.size()));
  const Bytes got = send(c);
  if (got.size() != chunk.size()) ExternalRaise(0x6282);
  std::copy(got.begin(), got.end(), chunk.begin());
}

void CFSJavaBase::write_bit(const Bytes& chunk, uint16_t offset) {
  if (offset > currentInfo.size || size_t(offset) + chunk.size() > currentInfo.size) ExternalRaise(0x6A84);
  // Six bytes of framing go with the chunk, and 249 + 6 = 255 is the most that the one-byte length
  // can express.
  if (chunk.size() > 249) ExternalRaise(status::wrong_shape);
  Bytes c{0x80, codes.writePiece, 0x00, 0x00, uint8_t(chunk.size() + 6), 0x0E, 0x02};
  put16(c, offset);
  c.insert(c.end(), {0x10, uint8_t(chunk.size())});
  c.insert(c.end(), chunk.begin(), chunk.end());
  send(c);
}

// The command names no file and acts on the one selected. The stored size is updated after the
// card accepts, so that the bounds checks of later reads and writes follow the new size.
void CFSJava::resize(uint16_t size) {
  if (size >= 0x8000) ExternalRaise(0x6400);
  Bytes c{0x80, codes.resize, 0x00, 0x00, 0x04, 0x03, 0x02};
  put16(c, size);
  send(c);
  currentInfo.size = size;
}

// The card is given the identifier of a child, so its parent must be the selected directory. The
// identifier is saved first because select() replaces path; afterwards the parent stays selected.
// The root, a path of one element, is refused.
void CFSJavaBase::remove() {
  if (path.size() < 2) ExternalRaise(status::security);
  const uint16_t id = path.back();
  select(Path(path.begin(), path.end() - 1));
  Bytes c{codes.removeCla, codes.removeIns, 0x00, 0x00, 0x02};
  put16(c, id);
  send(c, 0x6707, 0x6900);
  volatile_update();
}

bool CFSJavaBase::inPkcs11Tree() const { return startsWith(path, kPkcs11); }

// Yields the five condition bytes that create() puts in record 04. Outside the Java family they
// come straight from info; in it, fixed rules for certain directories override what the caller
// asked for. fipsBlock tells create() to add record 05.
Bytes CFSJavaBase::accessBytes(uint16_t id, const CFileInfo& info, bool& fipsBlock) {
  fipsBlock = false;
  Bytes a = info.type == 2 ? Bytes(5, info.writeAccess)
                           : Bytes{info.readAccess, info.writeAccess, info.writeAccess, info.writeAccess,
                                   info.writeAccess};
  if (!codes.java) return a;
  // Evaluated only by the rules that need a PIN reference, so that other files can be created
  // without a PIN layer.
  auto pinRef = [&](bool admin) {
    if (applet.pin() == nullptr) ExternalRaise(status::not_offered);
    return PinExtractAccess(admin ? applet.pin()->pathAdmin() : applet.pin()->pathUser());
  };
  const bool pkcs11 = inPkcs11Tree();
  const uint16_t last = path.empty() ? 0 : path.back();
  if (info.type == 2) {
    if (pkcs11 && between(id, 0x1000, 0x1FFF)) return Bytes{0x00, 0x00, 0xFF, 0x00, 0xFF};
    if (pkcs11 && between(id, 0x3000, 0x3FFE)) {
      if (applet.info() == nullptr) ExternalRaise(status::not_offered);
      fipsBlock = applet.info()->isFips();
      return Bytes{0x00, 0x00, 0xFF, 0x00, 0xFF};
    }
    if (path == kB000 && id == 0x0003) return Bytes{0x00, pinRef(false), 0xFF, 0xFF, 0xFF};
    return a;
  }
  // The parent's own number decides here. In such a directory just 0001 and 0002 may be created;
  // other identifiers are refused and do not fall back to the caller's conditions.
  if (pkcs11 && path.size() > kPkcs11.size() && between(last, 0x1000, 0x1FFF)) {
    if (id == 0x0001) return Bytes{0x00, 0x00, 0x00, 0x00, 0xFF};
    if (id == 0x0002) {
      const uint8_t u = pinRef(false);
      return Bytes{0x00, 0x00, u, u, 0xFF};
    }
    ExternalRaise(status::security);
  }
  if (pkcs11 && path.size() > kPkcs11.size() && between(last, 0x3000, 0x3FFF)) {
    if (id != 0x0001) ExternalRaise(status::security);
    const uint8_t u = pinRef(false);
    return Bytes{0x00, u, u, u, 0xFF};
  }
  // Compared for equality and not as a prefix, so these rules do not reach the directories below
  // B000; B000/0003 has its own set.
  if (path == kB000) {
    if (id == 0x0002) return Bytes{0x00, 0x00, 0x00, 0x00, 0x00};
    if (id == 0x0004) {
      const uint8_t u = pinRef(false);
      return Bytes{0x00, u, u, u, 0xFF};
    }
    if (id == 0x0005) {
      const uint8_t ad = pinRef(true);
      return Bytes{0x00, ad, ad, ad, ad};
    }
    ExternalRaise(status::security);
  }
  if (path == kB0003) {
    if (id == 0x0001) {
      const uint8_t u = pinRef(false);
      return Bytes{0x00, u, u, 0xFF, 0xFF};
    }
    if (id == 0x0002) return Bytes{0x00, 0x00, 0x00, 0x00, 0xFF};
    ExternalRaise(status::security);
  }
  return a;
}

// Creates in the selected directory. Initial content is sent along for files of the Java family;
// in the other cases data is ignored and the caller has to write it separately.
void CFSJavaBase::create(uint16_t id, CFileInfo info, const Bytes& data) {
  if (id == 0x0000 || id == 0x3F00 || id == 0x3FFF || id == 0xFFFF) ExternalRaise(status::security);
  if (info.size >= 0x8000) ExternalRaise(0x6400);
  if (path.size() >= 31) ExternalRaise(0x6400);
  if (info.type != 1 && info.type != 2) ExternalRaise(status::not_offered);
  const bool content = codes.java && info.type == 1 && !data.empty();
  if (content && data.size() > kMaxContent) ExternalRaise(status::wrong_shape);
  // The rules may ask the FIPS state (directly, or through the PIN layer's first paths), whose
  // first reading moves the current file: the directory the caller selected is selected again.
  bool fipsBlock = false;
  const Path where = path;
  const Bytes access = accessBytes(id, info, fipsBlock);
  if (path != where) select(where);
  // The fixed records take 3 + 4 + 4 + 7 = 18 bytes. The FIPS block adds 14, which makes 32, and
  // content adds its length plus 2; the sum has to fit the one-byte length of the command.
  Bytes d{0x01, 0x01, uint8_t(info.type == 2 ? 1 : 2), 0x02, 0x02};
  put16(d, id);
  d.insert(d.end(), {0x03, 0x02});
  put16(d, info.type == 2 ? 0 : info.size);
  d.insert(d.end(), {0x04, 0x05});
  d.insert(d.end(), access.begin(), access.end());
  if (fipsBlock) d.insert(d.end(), {0x05, 0x0C, 0, 0, 0, 0, 0, 0, 0, 0x13, 0x15, 0x12, 0x13, 0x15});
  if (content) {
    d.insert(d.end(), {0x10, uint8_t(data.size())});
    d.insert(d.end(), data.begin(), data.end());
  }
  Bytes c{0x80, codes.create, 0x01, 0x00, uint8_t(d.size())};
  c.insert(c.end(), d.begin(), d.end());
  send(c, 0x6707, 0x6900);
  // Reached only when the card has accepted the creation, since a failing status is raised in
  // send().
  volatile_update();
}

}  // namespace libapdu
