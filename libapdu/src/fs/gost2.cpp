// The GOST-2 and FKN file systems: select, create, remove, list, read and write through 80 4C.
#include <algorithm>
#include <set>

#include "libapdu/applet.h"
#include "libapdu/exception.h"
#include "libapdu/fs_families.h"

namespace libapdu {

namespace {

constexpr uint16_t kRoot = 0x3F00;
// select() reports this value for access that the card does not give freely; 0 stands for free
// access there and in create().
constexpr uint8_t kUserPin = 2;

void put16(Bytes& b, uint16_t v) {
  b.push_back(uint8_t(v >> 8));
  b.push_back(uint8_t(v));
}

}  // namespace

// The two family words come from the derived class and are the only thing create() needs to tell
// the families apart.
CFSGost2Base::CFSGost2Base(IApplet& a, Family f) : applet(a), family(f) {}

Bytes CFSGost2Base::send(const Bytes& command) { return applet.sendForData(command); }

// A leading 3F00 is optional: it is dropped for the command and put back before the path is
// stored, so {3F00, 1000} and {1000} send the same bytes and leave the same path. If the exchange
// throws, current and path keep their earlier values.
void CFSGost2Base::select(Path p) {
  if (!p.empty() && p[0] == kRoot) p.erase(p.begin());
  Bytes c{0x80, 0x4C, 0x80};
  if (p.empty()) {
    c.insert(c.end(), {0x01, 0x00});
  } else {
    // The length byte counts two bytes per identifier, so 127 of them give 254; 128 would give 256
    // and wrap to 0.
    if (p.size() > 127) ExternalRaise(status::wrong_shape);
    c.insert(c.end(), {0x02, uint8_t(2 * p.size())});
    for (uint16_t id : p) put16(c, id);
    c.push_back(0x00);
  }
  const Bytes answer = send(c);
  // An answer that is not seven bytes long leaves this state: type 3, size 0 and both accesses FF.
  // list() then refuses it, and reads or writes of one byte or more fail the bounds check.
  current = CFileInfo{0, 0, 0xFF, 0xFF, 3};
  if (answer.size() == 7) {
    current.size = uint16_t(answer[5] << 8 | answer[6]);
    if (answer[2] == 0x01) {
      current.type = 1;
      // These two bits mirror what create() adds to the access word: 01 for free reading, 08 for
      // free writing. A byte of 01 gives readAccess 0 and writeAccess 2.
      current.readAccess = (answer[4] & 0x01) ? 0 : kUserPin;
      current.writeAccess = (answer[4] & 0x08) ? 0 : kUserPin;
    } else {
      current.type = 2;
      current.readAccess = 0;
      current.writeAccess = kUserPin;
    }
  }
  p.insert(p.begin(), kRoot);
  path = p;
}

void CFSGost2Base::create(uint16_t id, CFileInfo info, const Bytes&) {
  if (info.size > kMaxSize) ExternalRaise(0x6400);
  if (info.type == 2) {
    Bytes c{0x80, 0x4C, 0x40, 0x00, 0x04};
    put16(c, id);
    put16(c, family.dirAccess);
    send(c);
    return;
  }
  if (info.type != 1) ExternalRaise(status::not_offered);
  // Any non-zero access collapses to a clear bit, so select() later reports it as kUserPin
  // whatever value was passed. Free reading and writing together add 9 to the base.
  const uint16_t access =
      uint16_t(family.accessBase + (info.readAccess == 0 ? 1 : 0) + (info.writeAccess == 0 ? 8 : 0));
  send(Bytes{0x80, 0x4C, 0x10, 0x00, 0x02, 0x00, 0x00});
  // The size travels ahead of the identifier and access, which the last command carries, so a
  // failure in this step means that no identifier has been sent.
  Bytes size{0x80, 0x4C, 0x10, 0x00, 0x02};
  put16(size, info.size);
  send(size);
  Bytes bind{0x80, 0x4C, 0x30, 0x01, 0x04};
  put16(bind, id);
  put16(bind, access);
  send(bind);
}

// The delete command carries no identifier, so the stored path is selected again to make sure that
// it acts on that file.
void CFSGost2Base::remove() {
  select(path);
  if (applet.sender() == nullptr || applet.error() == nullptr) ExternalRaise(status::not_offered);
  Bytes reply;
  // The reply is taken raw because two status words must be replaced before the error layer turns
  // them into an exception.
  applet.sender()->send(Bytes{0x80, 0x4C, 0x50, 0x00}, reply);
  const uint16_t sw = applet.error()->extractSW(reply);
  applet.error()->raiseSW(sw == 0x6712 || sw == 0x6713 ? 0x6900 : sw);
}

// Works on the directory chosen by select(). Entries are seven bytes long, with the identifier in
// the first two and the kind in the third.
std::vector<uint16_t> CFSGost2Base::list(uint8_t kind) {
  if (current.type != 2) ExternalRaise(0x6283);
  if (kind != 1 && kind != 2) ExternalRaise(status::not_offered);
  std::vector<uint16_t> ids;
  std::set<uint16_t> asked;  // continuations already asked for: a card that repeats them never ends
  Bytes c{0x80, 0x4C, 0x70, 0x01, 0x00};
  for (;;) {
    const Bytes page = send(c);
    if (page.size() % 7 != 0) ExternalRaise(status::malformed);
    // Kinds are filtered here and not by the card, so a page may add nothing to ids and the
    // listing must still go on.
    for (size_t i = 0; i < page.size(); i += 7)
      if (page[i + 2] == kind) ids.push_back(uint16_t(page[i] << 8 | page[i + 1]));
    if (page.size() / 7 < kPage) break;
    // The card answers the entries after the FID asked for, whatever their kind, so the page's
    // last FID moves the listing on.
    const uint16_t last = uint16_t(page[page.size() - 7] << 8 | page[page.size() - 6]);
    if (!asked.insert(last).second) ExternalRaise(status::malformed);
    c = Bytes{0x80, 0x4C, 0x70, 0x00, 0x02};
    put16(c, last);
    c.push_back(0x00);
  }
  return ids;
}

// The end is exclusive: in a file of 100 bytes, offset 90 with length 10 meets the size test and
// length 11 raises code. Callers pass their own code, so reads and writes fail with different
// statuses.
void CFSGost2Base::checkBounds(size_t offset, size_t length, uint16_t code) const {
  if (offset > current.size || offset + length > current.size || offset + length >= kEnd) ExternalRaise(code);
  if (length > 255) ExternalRaise(status::wrong_shape);
}

void CFSGost2Base::read_bit(Bytes& chunk, uint16_t offset) {
  checkBounds(offset, chunk.size(), 0x6282);
  Bytes c{0x80, 0x4C, 0x60, 0x00, 0x04};
  put16(c, offset);
  c.insert(c.end(), {0x00, uint8_t(chunk.size())});
  const Bytes got = send(c);
  // A short or long answer is refused before the caller's chunk is touched.
  if (got.size() != chunk.size()) ExternalRaise(0x6282);
  std::copy(got.begin(), got.end(), chunk.begin());
}

void CFSGost2Base::write_bit(const Bytes& chunk, uint16_t offset) {
  checkBounds(offset, chunk.size(), 0x6A84);
  Bytes c{0x80, 0x4C, 0x20, 0x02, uint8_t(chunk.size() + 4)};
  put16(c, offset);
  c.insert(c.end(), {0x00, uint8_t(chunk.size())});
  c.insert(c.end(), chunk.begin(), chunk.end());
  send(c);
}

CFSGost2::CFSGost2(IApplet& a) : CFSGost2Base(a, Family{0x0DB6, 0x0DB7}) {}

CFSFKN::CFSFKN(IApplet& a) : CFSGost2Base(a, Family{0x0924, 0x0925}) {}

// Protocol 2 gives the smaller value; every other protocol number gives 237.
uint32_t CFSFKN::bit_size() {
  if (applet.info() == nullptr) ExternalRaise(status::not_offered);
  return applet.info()->getSespakeSMProtocol() == 2 ? 233 : 237;
}

// An empty code is accepted and sent with length 0. An 8-byte code gives the data length 0A,
// followed by 05 08 and the code itself.
void CFSFKN::factoryReset(const Bytes& code) {
  if (!code.empty() && (code.size() < 6 || code.size() > 32)) ExternalRaise(status::wrong_shape);
  Bytes c{0x80, 0x72, 0x10, 0x00, uint8_t(code.size() + 2), 0x05, uint8_t(code.size())};
  c.insert(c.end(), code.begin(), code.end());
  applet.sendChecked(c);
}

}  // namespace libapdu
