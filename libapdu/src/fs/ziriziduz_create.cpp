// ZIRiziduz file creation: the CREATE FILE templates of elementary files (named in the PKCS #11
// directories), directories, key files and the numbered directories of the named tree.
#include <algorithm>
#include <cstdio>

#include "libapdu/applet.h"
#include "libapdu/crypto.h"
#include "libapdu/exception.h"
#include "libapdu/ziriziduz.h"
#include "ziriziduz_support.h"

namespace libapdu {

using namespace ziriziduz;

namespace {

// Raises before a command is built: the security status for a reserved identifier, 0x6400 for a
// size of 0x8000 or more, so 0x7FFF still passes.
void commonChecks(uint16_t id, const CFileInfo& info) {
  if (reservedId(id)) ExternalRaise(uint16_t(status::security));
  if (info.size >= 0x8000) ExternalRaise(0x6400);
}

// "kxs1", "kss1d", "kxc01", "ksc1d": the names key and certificate files carry in the PKCS #11
// directories; empty elsewhere.
std::string fileName(const Path& directory, uint16_t id) {
  // The later range in each directory starts 0x20 higher, so 0x843D gives 0x3D - 0x20 = 0x1D and
  // "ksc1d". Slots end at 0x1D: 0x021E matches no range and leaves the zeroed buffer, hence an
  // empty name.
  const unsigned n = id & 0xFF;
  char name[16] = {};
  if (directory == kPrivateDir && id >= 0x0200 && id <= 0x021D) snprintf(name, sizeof name, "kxs%x", n);
  else if (directory == kPrivateDir && id >= 0x0220 && id <= 0x023D) snprintf(name, sizeof name, "kss%x", n - 0x20);
  else if (directory == kPublicDir && id >= 0x8400 && id <= 0x841D) snprintf(name, sizeof name, "kxc%02x", n);
  else if (directory == kPublicDir && id >= 0x8420 && id <= 0x843D) snprintf(name, sizeof name, "ksc%02x", n - 0x20);
  return name;
}

// The identifier's two bytes are added right after h, so h has to end with 0x83, 0x02, the tag and
// length they belong to.
Bytes header(std::initializer_list<uint8_t> h, uint16_t id) {
  Bytes b(h);
  putId(b, id);
  return b;
}

// Writes the length as one plain byte, which BER allows up to 127. Longer values need the 0x81
// form that keyFile writes for tag 0x93.
void appendTlv(Bytes& b, uint8_t tag, const Bytes& value) {
  b.push_back(tag);
  b.push_back(uint8_t(value.size()));
  b.insert(b.end(), value.begin(), value.end());
}

}  // namespace

namespace {

Bytes elementaryFile(uint16_t id, const CFileInfo& info, const std::string& name) {
  Bytes fcp = header({0x8A, 0x01, 0x04, 0x83, 0x02}, id);
  fcp.insert(fcp.end(), {0x80, 0x02, uint8_t(info.size >> 8), uint8_t(info.size)});
  fcp.insert(fcp.end(), {0x86, 0x08, 0x00, info.readAccess, 0x00, info.writeAccess, 0x00, info.writeAccess, 0x00,
                         info.writeAccess});
  if (!name.empty()) appendTlv(fcp, 0x84, Bytes(name.begin(), name.end()));
  // The + 3 counts 0x62, 0x81 and the inner length byte. Without a name fcp has 21 bytes, giving
  // 0x18 and 0x15; the name "kxs1" adds six bytes, giving 0x1E and 0x1B.
  Bytes c{0x00, 0xE0, 0x01, 0x00, uint8_t(fcp.size() + 3), 0x62, 0x81, uint8_t(fcp.size())};
  c.insert(c.end(), fcp.begin(), fcp.end());
  return c;
}

Bytes directory(uint16_t id, const CFileInfo& info) {
  const uint8_t w = info.writeAccess;
  // The lengths are constants: 0x19 is 7 + 4 + 14 bytes of elements, and 0x1C adds the three bytes
  // 0x62, 0x81, 0x19. A change to an element must change both.
  Bytes c{0x00, 0xE0, 0x38, 0x00, 0x1C, 0x62, 0x81, 0x19, 0x8A, 0x01, 0x04, 0x83, 0x02};
  putId(c, id);
  c.insert(c.end(), {0x80, 0x02, 0x00, 0x00, 0x86, 0x0C, 0x00, w, 0x00, w, 0x00, w, 0x00, w, 0x00, w, 0x00, w});
  return c;
}

// The name must be exactly 16 bytes, because its length 0x10 and the totals 0x2B (7 + 4 + 18 + 14)
// and 0x2E are fixed in the template.
Bytes namedDirectory(uint8_t number, const Bytes& name, const CFileInfo& info) {
  const uint8_t w = info.writeAccess, r = info.readAccess;
  Bytes c{0x00, 0xE0, 0x38, 0x00, 0x2E, 0x62, 0x81, 0x2B, 0x8A, 0x01, 0x04, 0x83, 0x02, 0x00, number,
          0x80, 0x02, 0x00, 0x00, 0x84, 0x10};
  c.insert(c.end(), name.begin(), name.end());
  c.insert(c.end(), {0x86, 0x0C, 0x00, w, 0x00, w, 0x00, w, 0x00, w, 0x00, r, 0x00, 0xFF});
  return c;
}

// The size in bytes picks the key template: 32, 48 and 66 are elliptic, 64 and 128 are not. 66 is
// named separately because a 521-bit curve has longer numbers than the limit of 64.
bool ellipticLength(uint16_t size) { return size < 64 || size == 66; }

// Usages 1 and 2 set one bit each; other values get both, 0x80 | 0x04 = 0x84 for elliptic keys and
// 0x08 | 0x04 = 0x0C otherwise.
uint8_t usageByte(uint8_t usage, bool elliptic) {
  if (usage == 1) return elliptic ? 0x80 : 0x08;
  if (usage == 2) return 0x04;
  return elliptic ? 0x84 : 0x0C;
}

Bytes keyFile(uint16_t id, const CFileInfo& info, uint8_t user) {
  const bool ec = ellipticLength(info.size);
  Bytes body = header({0x8A, 0x01, 0x04, 0x83, 0x02}, id);
  body.insert(body.end(), {0x80, 0x02, uint8_t(info.size >> 8), uint8_t(info.size)});
  body.insert(body.end(), {0x86, 0x0E, 0x00, 0x00, 0x00, 0xFF, 0x00, 0xFF, 0x00, user, 0x00, user, 0x00, 0x00, 0x00, user});
  body.insert(body.end(), {0x85, 0x05, uint8_t(ec ? 0x03 : 0x05), usageByte(info.extra, ec), uint8_t(ec ? 0x30 : 0x20),
                           0x00, 0xA3});
  if (ec) {
    Bytes a, b, p, g, h, n;
    crypto_get_ECC_key_data(info.size, a, b, p, g, h, n);
    Bytes curve;
    appendTlv(curve, 0x90, a);
    appendTlv(curve, 0x91, b);
    appendTlv(curve, 0x92, p);
    curve.insert(curve.end(), {0x93, 0x81});
    curve.push_back(uint8_t(g.size()));
    curve.insert(curve.end(), g.begin(), g.end());
    appendTlv(curve, 0x94, h);
    appendTlv(curve, 0x95, n);
    body.insert(body.end(), {0xE1, 0x82, uint8_t(curve.size() >> 8), uint8_t(curve.size())});
    body.insert(body.end(), curve.begin(), curve.end());
  } else {
    body.insert(body.end(), {0x71, 0x00});
  }
  // The + 4 counts 0x62, 0x82 and two length bytes. The extra zero before lc marks an extended
  // length, needed because curve parameters can take the body past 255 bytes.
  const size_t lc = body.size() + 4;
  Bytes c{0x00, 0xE0, 0x08, 0x00, 0x00, uint8_t(lc >> 8), uint8_t(lc), 0x62, 0x82, uint8_t(body.size() >> 8),
          uint8_t(body.size())};
  c.insert(c.end(), body.begin(), body.end());
  return c;
}

}  // namespace

void CFSZiriziduz::createSimple(uint16_t id, CFileInfo info) {
  commonChecks(id, info);
  Bytes reply;
  if (info.type == 1) {
    reply = exchange(elementaryFile(id, info, fileName(physicalPath, id)));
  } else if (info.type == 2) {
    reply = exchange(directory(id, info));
    if (applet.error()->extractSW(reply) == 0x6A80) ExternalRaise(0x6400);
  } else if (info.type == 4) {
    if (applet.pack() == nullptr) ExternalRaise(uint16_t(status::not_offered));
    // The answer comes back through reply, so the status check at the end covers key files as
    // well.
    applet.pack()->chain(keyFile(id, info, userReference()), reply);
  } else {
    ExternalRaise(uint16_t(status::not_offered));
  }
  applet.error()->raiseSW(applet.error()->extractSW(reply));
}

void CFSZiriziduz::create(uint16_t id, CFileInfo info, const Bytes&) {
  traced("CFSZiriziduz::create", [&] {
    commonChecks(id, info);
    // Only directories live in the base directory: a file there could never be selected.
    if (physicalPath == basePath && info.type != 2) ExternalRaise(uint16_t(status::wrong_shape));
    // Directories take the named route at the base, or where the named path differs from the
    // physical one. Files, and directories elsewhere, go to createSimple.
    if ((info.type == 2 && physicalPath != currentPath) || physicalPath == basePath) return createNamed(id, info);
    createSimple(id, info);
  });
}

void CFSZiriziduz::createNamed(uint16_t id, const CFileInfo& info) {
  Path relative(currentPath.begin() + ptrdiff_t(std::min(currentPath.size(), basePath.size())), currentPath.end());
  relative.push_back(id);
  if (relative.size() > 8) ExternalRaise(0x6400);
  Path probe = currentPath;
  probe.push_back(id);
  bool exists = true;
  try {
    // The select is an existence test: success leads to 0x6A89 below, and a CAException with
    // another code is read as absence.
    select(probe);
  } catch (const CAException& e) {
    if (e.code == 0x6A89) throw;
    exists = false;
  }
  if (exists) ExternalRaise(0x6A89);
  // The probe may have moved the selection, so the base is selected again before its numbers are
  // listed and the directory is created.
  selectBase();
  const std::vector<uint16_t> taken = listSimple(2);
  // Takes the lowest free number: with 1, 2 and 4 in use it is 3. The limit is 255 because
  // namedDirectory has one byte for it.
  unsigned number = 1;
  while (number <= 255 && std::find(taken.begin(), taken.end(), uint16_t(number)) != taken.end()) ++number;
  if (number > 255) ExternalRaise(0x6400);
  const Bytes reply = exchange(namedDirectory(uint8_t(number), nameOf(relative), info));
  if (applet.error()->extractSW(reply) == 0x6A80) ExternalRaise(0x6400);
  applet.error()->raiseSW(applet.error()->extractSW(reply));
}

}  // namespace libapdu
