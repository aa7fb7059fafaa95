// Information layers of the ZIRiziduz, Java, Zivud, Java card manager and PRO applets.
#include <algorithm>

#include "libapdu/applet.h"
#include "libapdu/exception.h"
#include "libapdu/info.h"
#include "libapdu/tlv.h"

namespace libapdu {

namespace {

constexpr uint32_t kControlCode = 0x9C41264C;

// Makes an owned copy, so a field taken from a local answer stays valid after that answer is gone.
Bytes to_bytes(std::span<const uint8_t> s) { return Bytes(s.begin(), s.end()); }

// Random bytes gathered with GET CHALLENGE-like commands of at most `piece` bytes each; every
// answer must hold exactly what was asked.
Bytes gather(IApplet& applet, uint8_t cla, uint8_t ins, uint64_t n, size_t piece) {
  Bytes out;
  while (out.size() < n) {
    // The count must fit one byte, so piece may not exceed 255. With n = 20 and piece = 8 the
    // commands ask for 8, 8 and 4 bytes; n = 0 sends nothing.
    const uint8_t le = uint8_t(std::min<uint64_t>(piece, n - out.size()));
    const Bytes reply = applet.sendForData({cla, ins, 0x00, 0x00, le});
    // This check also guarantees progress: an empty answer raises instead of repeating the loop
    // forever.
    if (reply.size() != le) ExternalRaise(status::malformed);
    out.insert(out.end(), reply.begin(), reply.end());
  }
  return out;
}

// Accepts a 16-bit or a 32-bit big-endian number, told apart by the answer's length; another
// length raises.
uint32_t memory_number(const Bytes& data) {
  if (data.size() == 2) return uint32_t(data[0]) << 8 | data[1];
  if (data.size() == 4) return record_number(data);
  ExternalRaise(status::malformed);
}

}  // namespace

// ---- ZIRiziduz ---------------------------------------------------------------------------------

Bytes CInfoZiriziduz::rnd(uint64_t n) { return gather(applet_, 0x00, 0x84, n, 8); }
Bytes CInfoZiriziduz::version(uint8_t) { return command({0x00, 0xCB, 0x00, 0x03, 0x00}, 4); }
Bytes CInfoZiriziduz::id(uint8_t) { return command({0x80, 0xCB, 0x01, 0x14, 0x00}, 8); }
uint32_t CInfoZiriziduz::memoryFree() { return memory_number(command({0x80, 0xCB, 0x01, 0x11, 0x00})); }
uint32_t CInfoZiriziduz::memoryTotal() { return memory_number(command({0x80, 0xCB, 0x01, 0x10, 0x00})); }

// ---- FIPS state --------------------------------------------------------------------------------

bool CInfoFipsCached::isFips() {
  // 16 means not read yet, 0xFF means yes and 0 means no. After the first result the card is not
  // asked again until the state is set back to 16.
  if (fipsState == 16) {
    try {
      fipsState = readFips() ? 0xFF : 0;
    } catch (const CAException& e) {
      if (e.code >= 0x10000) throw;  // a transport status: nothing is known yet
      // A status from the card, below 0x10000, counts as a lasting no. CInfoPro::readFips depends
      // on this, since it reports a missing file by throwing.
      fipsState = 0;
    }
  }
  return fipsState == 0xFF;
}

// ---- Java, Zivud ----------------------------------------------------------------------------------

Bytes CInfoJava::getData(uint8_t p2) { return command({0x00, 0xCA, 0x01, p2, 0x00}); }
// Asks with 0x80, 0x02 where CInfoJava uses 0x00, 0xCA; in both, p2 picks the record.
Bytes CInfoZivud::getData(uint8_t p2) { return command({0x80, 0x02, 0x01, p2, 0x00}); }

// Record 0x07 is a container, so the search runs twice: first for the container, then for tag
// inside it. The identifier, the date and the colour are read this way.
Bytes CInfoJava::inner07(uint8_t tag) {
  const Bytes data = getData(0x07);
  return to_bytes(find_record(find_record(data, 0x07), tag));
}

Bytes CInfoJava::rnd(uint64_t n) { return gather(applet_, 0x80, challengeIns(), n, 32); }
Bytes CInfoJava::version(uint8_t) { return to_bytes(find_record(getData(0x11), 0x11)); }
Bytes CInfoJava::id(uint8_t) { return inner07(0x01); }
Bytes CInfoJava::ManufacturingDate() { return inner07(0x04); }

uint8_t CInfoJava::color() {
  const Bytes v = inner07(0x05);
  if (v.empty()) return 0;
  // Takes the fourth byte, or the last one when the value is shorter: two bytes give v[1], six
  // bytes give v[3].
  return v[std::min<size_t>(v.size(), 4) - 1];
}

uint32_t CInfoJava::memoryFree() { return record_number(find_record(getData(0x14), 0x14)); }
uint32_t CInfoJava::memoryTotal() { return record_number(find_record(getData(0x13), 0x13)); }
// An unknown tag gives an empty result, not an error.
Bytes CInfoJava::value(uint8_t tag) { return tag == 1 ? ManufacturingDate() : Bytes{}; }

bool CInfoJava::readFips() {
  IAppFS* fs = applet_.fs();
  if (fs == nullptr) ExternalRaise(status::not_offered);
  fs->select({0x000A});
  Bytes two(2);
  fs->read(two, 0);
  // The second byte of file 0x000A holds the answer; a failing select or read leaves by exception
  // and is judged in isFips.
  return two[1] != 0;
}

// ---- Java card manager ---------------------------------------------------------------------------

Bytes CInfoJavaManager::version(uint8_t) {
  const Bytes answer = applet_.sendChecked({0x80, 0xCA, 0x9F, 0x7F, 0x00});
  if (answer.size() < 13) ExternalRaise(status::malformed);
  // Swaps two neighbouring bytes, so 0x34 at 11 and 0x12 at 12 give 0x12, 0x34. Index 12 is why at
  // least 13 bytes are demanded.
  return Bytes{answer[12], answer[11]};
}

Bytes CInfoJavaManager::id(uint8_t) { return to_bytes(find_record(command({0x80, 0xCA, 0x00, 0x46, 0x00}), 0x46)); }

Bytes CInfoJavaManager::value(uint8_t tag) {
  if (tag != 2) return Bytes{};
  return to_bytes(find_record(command({0x00, 0xCA, 0x00, 0x01, 0x00}), 0x01));
}

// ---- PRO -----------------------------------------------------------------------------------------

Bytes CInfoPro::rnd(uint64_t n) { return gather(applet_, 0x00, 0x84, n, 240); }

Bytes CInfoPro::version(uint8_t) {
  const Bytes answer = applet_.sendChecked({0x00, 0xCA, 0x01, 0x82, 0x00});
  if (answer.size() < 4) ExternalRaise(status::malformed);
  return Bytes(answer.begin(), answer.begin() + 2);
}

Bytes CInfoPro::id(uint8_t kind) {
  // Kind 1 is answered through the sender's control channel; other kinds ask the card with a
  // command.
  if (kind == 1) return etokenID();
  const Bytes answer = applet_.sendChecked({0x00, 0xCA, 0x01, 0x81, 0x00});
  if (answer.size() < 18) ExternalRaise(status::malformed);
  return Bytes(answer.begin() + 10, answer.begin() + 16);
}

Bytes CInfoPro::readBasicInfo() {
  ISender* s = applet_.sender();
  if (s == nullptr) ExternalRaise(status::not_offered);
  // The buffer goes in with the expected size, and the size is checked again afterwards because
  // control receives the buffer to fill.
  Bytes out(8);
  s->control(kControlCode, {0x02, 0x00, 0x00, 0x00}, out);
  if (out.size() != 8) ExternalRaise(status::malformed);
  return out;
}

Bytes CInfoPro::etokenID() {
  try {
    const Bytes b = readBasicInfo();
    // Reverses the last four bytes: 01 02 03 04 at positions 4 to 7 becomes 04 03 02 01.
    return Bytes{b[7], b[6], b[5], b[4]};
  } catch (const std::exception&) {
    // Whatever standard exception stopped the reading, the caller sees one status, not_offered.
    ExternalRaise(status::not_offered);
  }
}

// Reads in two steps: a three-byte head gives the length, then a second request fetches the block
// with one closing zero byte, which is checked and cut off.
Bytes CInfoPro::readCfg() {
  ISender* s = applet_.sender();
  if (s == nullptr) ExternalRaise(status::not_offered);
  Bytes head(3);
  s->control(kControlCode, {0x01, 0x00, 0x00, 0x00, 0xC0, 0xAA, 0x00, 0x00, 0x00, 0x00, 0x03, 0x00}, head);
  if (head.size() != 3 || head[2] != 0x00) ExternalRaise(status::malformed);
  // The head holds the length high byte first, but the request wants it low byte first. A head of
  // 01 20 00 means 288, so 289 bytes are requested as 0x21, 0x01.
  const size_t l = size_t(head[0]) << 8 | head[1];
  Bytes block(l + 1);
  s->control(kControlCode,
             {0x01, 0x00, 0x00, 0x00, 0xC0, 0xAA, 0x00, 0x00, 0x01, 0x00, uint8_t((l + 1) & 0xFF), uint8_t((l + 1) >> 8)},
             block);
  if (block.size() != l + 1 || block[l] != 0x00) ExternalRaise(status::malformed);
  block.resize(l);
  return block;
}

bool CInfoPro::readFips() {
  IAppFS* fs = applet_.fs();
  if (fs == nullptr) ExternalRaise(status::not_offered);
  // Being able to select this file is the whole test, so the method returns true or throws.
  fs->select({0x3F00, 0x6666, 0x5000, 0x0002});
  return true;
}

uint8_t CInfoPro::color() {
  try {
    IAppFS* fs = applet_.fs();
    if (fs == nullptr) ExternalRaise(status::not_offered);
    Bytes one(1);
    // isFips has to come before the selects here, because its first call may select a file of its
    // own. The result decides both the path and the offset, 2 or 0.
    if (isFips()) {
      fs->select({0x3F00, 0x6666, 0x5000, 0x000A});
      fs->read(one, 2);
    } else {
      fs->select({0x3F00, 0x6666, 0x1000, 0x0006});
      fs->read(one, 0);
    }
    return one[0];
  } catch (const CAException&) {
    // 0xFF reports that the colour could not be read, so a CAException does not reach the caller.
    return 0xFF;
  }
}

uint32_t CInfoPro::memoryFree() {
  IAppFS* fs = applet_.fs();
  if (fs == nullptr) ExternalRaise(status::not_offered);
  fs->select({});
  const Bytes answer = applet_.sendChecked({0x00, 0xCA, 0x01, 0x8A, 0x00});
  if (answer.size() != 4) ExternalRaise(status::malformed);
  // The first two of the four bytes are the figure, used as it stands, unlike the total below.
  return uint32_t(answer[0]) << 8 | answer[1];
}

uint32_t CInfoPro::memoryTotal() {
  IAppFS* fs = applet_.fs();
  if (fs == nullptr) ExternalRaise(status::not_offered);
  fs->select({});
  const Bytes answer = applet_.sendChecked({0x00, 0xCA, 0x01, 0x89, 0x00});
  if (answer.size() < 6) ExternalRaise(status::malformed);
  // The total is given in units of 1024 bytes: 0x00, 0x48 is 72 and yields 73728.
  return (uint32_t(answer[2]) << 8 | answer[3]) * 1024;
}

}  // namespace libapdu
