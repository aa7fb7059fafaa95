// The PRO and PRO 4 file systems: an ISO tree with the family's creation templates.
#include <optional>

#include "libapdu/applet.h"
#include "libapdu/crypto.h"
#include "libapdu/exception.h"
#include "libapdu/fs_etoken.h"

namespace libapdu {

// volatile_update() overwrites this file after a creation or removal. It starts with 3F00 so that
// select() takes it as it stands, without the FIPS-dependent prefix.
const Path CFSPro::VOLATILE_PATH{0x3F00, 0x6666, 0x0001};

namespace {

constexpr uint16_t kRoot = 0x3F00;

void put16(Bytes& b, uint16_t v) {
  b.push_back(uint8_t(v >> 8));
  b.push_back(uint8_t(v));
}

struct Tlv {
  uint8_t tag;
  const uint8_t* value;
  size_t length;
};

// The simple TLV form: a tag (00 and FF end the walk as an error), a length byte (FF: two more
// bytes of big-endian length), the value. The first element with the tag among those from p to
// end; none when the walk fails or ends first.
std::optional<Tlv> findTlv(const uint8_t* p, const uint8_t* end, uint8_t tag) {
  while (p < end) {
    const uint8_t t = *p++;
    if (t == 0x00 || t == 0xFF || p >= end) return std::nullopt;
    size_t len = *p++;
    if (len == 0xFF) {
      // The long form needs two more bytes: FF 01 00 stands for a length of 256.
      if (end - p < 2) return std::nullopt;
      len = size_t(p[0]) << 8 | p[1];
      p += 2;
    }
    // Compares the length with the bytes left, so that p never has to be moved past end to find
    // out that the element is too long.
    if (len > size_t(end - p)) return std::nullopt;
    if (t == tag) return Tlv{t, p, len};
    p += len;
  }
  return std::nullopt;
}

// The element with the inner tag inside the reply's first FCI (6F).
std::optional<Tlv> inFci(const Bytes& data, uint8_t inner) {
  const auto fci = findTlv(data.data(), data.data() + data.size(), 0x6F);
  if (!fci || fci->length == 0) return std::nullopt;
  return findTlv(fci->value, fci->value + fci->length, inner);
}

// Big-endian, from the first four bytes at most: 01 2C gives 300, and an empty value gives 0.
uint32_t number(const Tlv& t) {
  uint32_t n = 0;
  for (size_t i = 0; i < t.length && i < 4; ++i) n = n << 8 | t.value[i];
  return n;
}

}  // namespace

CFSPro::CFSPro(IApplet& a) : applet(a) {}

Bytes CFSPro::send(const Bytes& command, uint16_t from, uint16_t to) {
  return sendJudged(applet, command, from, to);
}

// A path without 3F00 gets 6666 in front, and 6666/5000 when the token is in FIPS mode: {0001}
// becomes 6666 5000 0001 there and 6666 0001 elsewhere. The info layer is needed only for that
// choice, so absolute paths work without it.
void CFSPro::select(Path p) {
  if (!p.empty() && p[0] == kRoot) {
    p.erase(p.begin());
  } else {
    if (applet.info() == nullptr) ExternalRaise(status::not_offered);
    // 5000 goes in before 6666 because each is inserted at the front, which leaves 6666 first.
    if (applet.info()->isFips()) p.insert(p.begin(), 0x5000);
    p.insert(p.begin(), 0x6666);
  }
  if (p.size() > 127) ExternalRaise(status::wrong_shape);
  Bytes c{0x00, 0xA4};
  if (p.empty()) {
    c.insert(c.end(), {0x00, 0x00, 0x00});
  } else {
    c.insert(c.end(), {0x08, 0x00, uint8_t(2 * p.size())});
    for (uint16_t id : p) put16(c, id);
    c.push_back(0x00);
  }
  const Bytes data = send(c);
  CFileInfo fresh{0, 0, 0xFF, 0xFF, 3};
  // Without tag 82 the type stays 3, and the access bytes further down are then ignored as well.
  if (auto d = inFci(data, 0x82); d && d->length > 0) {
    const bool dir = d->value[0] == 0x38;
    fresh.type = dir ? 2 : 1;
    if (!dir) {
      // fci has a value here, because inFci() has just found tag 82 inside the same 6F element.
      const auto fci = findTlv(data.data(), data.data() + data.size(), 0x6F);
      if (auto s = findTlv(fci->value, fci->value + fci->length, tag_file_size())) fresh.size = uint16_t(number(*s));
    }
  }
  if (auto a = inFci(data, 0x86); a && a->length > 0) {
    if (fresh.type == 1) {
      fresh.readAccess = a->value[0];
      // A single access byte describes reading alone, so writing is reported as FF.
      fresh.writeAccess = a->length >= 2 ? a->value[1] : 0xFF;
    } else if (fresh.type == 2) {
      fresh.readAccess = 0;
      fresh.writeAccess = a->value[0];
    }
  }
  currentInfo = fresh;
  p.insert(p.begin(), kRoot);
  path = p;
}

// Builds the whole command for CFSPro::create(). The lengths are fixed: a file's template has 5 +
// 5 + 4 + 4 + 9 = 27 (1B) bytes, and its two-byte header brings the command data to 1D. Adding or
// resizing an element means changing both numbers.
Bytes CFSPro::createCommand(uint16_t id, const CFileInfo& info) {
  const uint8_t r = info.readAccess, a = info.writeAccess;
  Bytes c;
  if (info.type == 1) {
    c = {0x00, 0xE0, 0x00, 0x00, 0x1D, 0x6F, 0x1B, 0x82, 0x03, 0x01, 0x00, 0x00, 0x85, 0x03, 0x00, 0x00, 0x00,
         0x83, 0x02};
    put16(c, id);
    c.insert(c.end(), {0x81, 0x02});
    put16(c, info.size);
    // The first condition is for reading and the other six repeat the write condition; select()
    // reads back the first two.
    c.insert(c.end(), {0x86, 0x07, r, a, a, a, a, a, a});
  } else {
    c = {0x00, 0xE0, 0x00, 0x00, 0x1E, 0x6F, 0x1C, 0x82, 0x03, 0x38, 0x00, 0x00, 0x85, 0x03, 0x00, 0x00, 0x00,
         0x83, 0x02};
    put16(c, id);
    c.insert(c.end(), {0x81, 0x02, 0x00, 0x00, 0x86, 0x08, a, a, a, a, a, a, a, a});
  }
  return c;
}

// Same contents in template 62 with one-byte values under 82 and 85, so a file takes 3 + 3 + 4 + 4
// + 9 = 23 (17) bytes. The file size goes under tag 80 here, not 81, while a directory keeps 81
// with a zero size.
Bytes CFSPro4::createCommand(uint16_t id, const CFileInfo& info) {
  const uint8_t r = info.readAccess, a = info.writeAccess;
  Bytes c;
  if (info.type == 1) {
    c = {0x00, 0xE0, 0x00, 0x00, 0x19, 0x62, 0x17, 0x82, 0x01, 0x01, 0x85, 0x01, 0x00, 0x83, 0x02};
    put16(c, id);
    c.insert(c.end(), {0x80, 0x02});
    put16(c, info.size);
    c.insert(c.end(), {0x86, 0x07, r, a, a, a, a, a, a});
  } else {
    c = {0x00, 0xE0, 0x00, 0x00, 0x1A, 0x62, 0x18, 0x82, 0x01, 0x38, 0x85, 0x01, 0x00, 0x83, 0x02};
    put16(c, id);
    c.insert(c.end(), {0x81, 0x02, 0x00, 0x00, 0x86, 0x08, a, a, a, a, a, a, a, a});
  }
  return c;
}

// Creates in the selected directory and ignores the data argument, so content must be written
// afterwards. volatile_update() moves the selection to VOLATILE_PATH, and the new file or its
// directory has to be selected again before further use.
void CFSPro::create(uint16_t id, CFileInfo info, const Bytes&) {
  if (id == 0x0000 || id == 0x3F00 || id == 0x3FFF || id == 0xFFFF) ExternalRaise(status::security);
  if (info.type != 1 && info.type != 2) ExternalRaise(status::not_offered);
  send(createCommand(id, info), 0x6A80, 0x6A89);
  volatile_update();
}

void CFSPro::remove() {
  if (path.size() < 2) ExternalRaise(status::security);
  // Saved before the parent is selected, because select() replaces path.
  const uint16_t id = path.back();
  select(Path(path.begin(), path.end() - 1));
  Bytes c{0x00, 0xE4, 0x00, 0x00, 0x02};
  put16(c, id);
  send(c, 0x6981, 0x6900);
  volatile_update();
}

// Every kind other than 2 asks for files. The fourth command byte is the number of identifiers
// collected so far: after a first page of 10 the next request carries 0A.
std::vector<uint16_t> CFSPro::list(uint8_t kind) {
  if (currentInfo.type != 2) ExternalRaise(0x6283);
  std::vector<uint16_t> ids;
  for (;;) {
    const Bytes page = send(Bytes{0x80, 0x16, uint8_t(kind == 2 ? 0x00 : 0x01), uint8_t(ids.size()), 0x00});
    const size_t before = ids.size();
    const uint8_t* p = page.data();
    const uint8_t* end = p + page.size();
    while (p < end) {
      const uint8_t t = *p++;
      // A malformed element ends the walk of this page without an error, and the identifiers
      // already found are kept.
      if (t == 0x00 || t == 0xFF || p >= end) break;
      size_t len = *p++;
      if (len == 0xFF) {
        if (end - p < 2) break;
        len = size_t(p[0]) << 8 | p[1];
        p += 2;
      }
      if (len > size_t(end - p)) break;
      if (t == 0x6F)
        if (auto id = findTlv(p, p + len, 0x86)) ids.push_back(uint16_t(number(*id)));
      p += len;
    }
    // A page that adds nothing ends the listing. So does passing 255 identifiers, since the
    // position byte could not express the next start.
    if (ids.size() == before || ids.size() > 255) break;
  }
  return ids;
}

// The bounds rest on the size found by the last select(). The offset fills the two parameter
// bytes, and the chunk is left alone unless the answer has exactly its length.
void CFSPro::read_bit(Bytes& chunk, uint16_t offset) {
  if (currentInfo.size < offset || currentInfo.size < size_t(offset) + chunk.size()) ExternalRaise(0x6282);
  if (chunk.size() > 255) ExternalRaise(status::wrong_shape);
  Bytes c{0x00, 0xB0};
  put16(c, offset);
  c.push_back(uint8_t(chunk.size()));
  const Bytes got = send(c);
  if (got.size() != chunk.size()) ExternalRaise(0x6282);
  std::copy(got.begin(), got.end(), chunk.begin());
}

void CFSPro::write_bit(const Bytes& chunk, uint16_t offset) {
  if (currentInfo.size < offset || currentInfo.size < size_t(offset) + chunk.size()) ExternalRaise(0x6A84);
  // The data field holds nothing but the chunk, so the full 255 bytes are available.
  if (chunk.size() > 255) ExternalRaise(status::wrong_shape);
  Bytes c{0x00, 0xD6};
  put16(c, offset);
  c.push_back(uint8_t(chunk.size()));
  c.insert(c.end(), chunk.begin(), chunk.end());
  send(c);
}

// Writes sixteen fresh random bytes from offset 0. The write works on the selected file, so the
// select must come first, and it replaces path and currentInfo.
void CFSPro::volatile_update() {
  Bytes r(16);
  crypto_random(r.data(), int(r.size()));
  select(VOLATILE_PATH);
  write(r, 0);
}

}  // namespace libapdu
