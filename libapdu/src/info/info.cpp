/*
 * Reads a token's version, identifier, memory figures and random bytes by sending fixed commands
 * and cutting fields out of the answers at fixed offsets. The shared command helpers check the
 * answer's length first, which is what makes the later unchecked indexing valid. Free and total
 * memory of the DataStore layer come first from a separate application on the card; asking it
 * changes the selected application, so the token application is selected again afterwards. The
 * GOST-2, FKN and GOST layers build on the same helpers with their own commands and lengths.
 */
#include "libapdu/info.h"

#include <algorithm>

#include "libapdu/applet.h"
#include "libapdu/exception.h"

namespace libapdu {

namespace {

// Copies the half-open range from..to without a bounds check; callers must have established the
// length of data.
Bytes slice(const Bytes& data, size_t from, size_t to) { return Bytes(data.begin() + long(from), data.begin() + long(to)); }

uint32_t be32(const Bytes& d, size_t at) {
  return uint32_t(d[at]) << 24 | uint32_t(d[at + 1]) << 16 | uint32_t(d[at + 2]) << 8 | d[at + 3];
}
uint32_t le32(const uint8_t* p) { return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24; }

const Bytes kAppManagerSelect{0x00, 0xA4, 0x04, 0x00, 0x08, 0xA0, 0x00, 0x00, 0x04, 0x48, 0xFF, 0x00, 0x00};

}  // namespace

// ---- common ------------------------------------------------------------------------------------

Bytes CInfoCommon::command(const Bytes& apdu) { return applet_.sendForData(apdu); }

// Demands an exact length, so callers can index the result without testing it again.
Bytes CInfoCommon::command(const Bytes& apdu, size_t length) {
  Bytes data = command(apdu);
  if (data.size() != length) ExternalRaise(status::malformed);
  return data;
}

Bytes CInfoCommon::commandAtLeast(const Bytes& apdu, size_t min) {
  Bytes data = command(apdu);
  if (data.size() < min) ExternalRaise(status::malformed);
  return data;
}

// Returns -1 when the select fails, -2 when the memory query fails or has an unexpected length,
// and 0 on success. The caller needs the difference to know whether the selection has changed.
// Null pointers skip their figure.
int CInfoCommon::JaCarta3GetMemoryInternal(uint32_t* total, uint32_t* free) {
  try {
    applet_.sendChecked(kAppManagerSelect);
  } catch (const std::exception&) {
    return -1;
  }
  Bytes answer;
  try {
    answer = applet_.sendChecked({0x80, 0xEC, 0xA2, 0x10});
    if (answer.size() != 46 && answer.size() != 58) return -2;
  } catch (const std::exception&) {
    return -2;
  }
  if (total != nullptr) {
    // A 24-bit little-endian count is multiplied by a 32-bit number and by 512 in 64-bit
    // arithmetic, then cut to 32 bits. A count of 160 and a factor of 1 give 81920.
    const uint32_t count = uint32_t(answer[16]) | uint32_t(answer[17]) << 8 | uint32_t(answer[18]) << 16;
    *total = uint32_t(uint64_t(count) * le32(&answer[20]) * 512);
  }
  // Counting from the end serves both lengths: the number starts at byte 40 of 46 or at byte 52 of
  // 58.
  if (free != nullptr) *free = le32(&answer[answer.size() - 6]);
  return 0;
}

bool CInfoCommon::JaCarta3GetMemory(uint32_t* total, uint32_t* free) {
  const int r = JaCarta3GetMemoryInternal(total, free);
  // With -1 the other application was not selected, so there is nothing to undo. After -2 the
  // token application is still selected again, although the result is false.
  if (r == -1) return false;
  applet_.selectTokenApp();
  return r == 0;
}

// ---- DataStore -----------------------------------------------------------------------------------

Bytes CInfoDataStore::get_status() {
  Bytes data = command({0x80, 0x30, 0x30, 0x00, 0x00});
  if (data.size() != 30 && data.size() != 34) ExternalRaise(status::malformed);
  return data;
}

Bytes CInfoDataStore::version(uint8_t) { return slice(get_status(), 0, 3); }
Bytes CInfoDataStore::id(uint8_t) { return slice(get_status(), 22, 30); }

uint32_t CInfoDataStore::memoryFree() {
  uint32_t free = 0;
  if (JaCarta3GetMemory(nullptr, &free)) return free;
  const Bytes s = get_status();
  // The longer answer carries a 32-bit figure in its last four bytes, which makes the further
  // query unnecessary.
  if (s.size() == 34) return be32(s, 30);
  // Bytes 0 and 1 are also the start of version(), so the 32-bit query is tried for anything above
  // 1.0.
  if (s[0] > 1 || (s[0] == 1 && s[1] != 0)) {
    try {
      return be32(command({0x80, 0x30, 0x40, 0x00}, 4), 0);
    } catch (const CAException&) {
      // the 16-bit field below stands
    }
  }
  return uint32_t(s[5]) << 8 | s[6];
}

uint32_t CInfoDataStore::memoryTotal() {
  uint32_t total = 0;
  // 0xFFFFFFFF stands for an unknown total; this layer has no second way to ask.
  return JaCarta3GetMemory(&total, nullptr) ? total : 0xFFFFFFFF;
}

// ---- GOST-2 and FKN ------------------------------------------------------------------------------

Bytes CInfoGost2::get_info(uint8_t p2) {
  size_t length = 0;
  switch (p2) {
    case 0x00: length = 32; break;
    case 0x02: length = 64; break;
    case 0x03: length = 32; break;
    case 0x04: length = 13; break;
    case 0x05: length = 2; break;
    case 0x06:
    case 0x07: length = 1; break;
    case 0x09: length = 6; break;
    case 0x0B: length = 32; break;
    default: ExternalRaise(status::wrong_shape);
  }
  return command({0x80, 0x38, 0x20, p2, 0x00}, length);
}

Bytes CInfoGost2::rnd(uint64_t n) {
  Bytes out;
  while (out.size() < n) {
    const Bytes piece = command({0x80, 0x3E, 0xD0, 0x00, 0x00}, 32);
    // The last piece is cut to what is still missing: n = 40 takes 32 bytes and then 8. With n = 0
    // nothing is sent.
    out.insert(out.end(), piece.begin(), piece.begin() + long(std::min<uint64_t>(32, n - out.size())));
  }
  return out;
}

Bytes CInfoGost2::version(uint8_t) { return slice(get_info(0), 0, 3); }

Bytes CInfoGost2::id(uint8_t) {
  const Bytes r = get_info(0);
  return slice(r, r.size() - 8, r.size());
}

uint32_t CInfoGost2::memoryFree() { return be32(get_info(0), freeMemoryOffset()); }

Bytes CInfoFKN::get_info(uint8_t p2) {
  if (p2 == 0x00) return command({0x80, 0x38, 0x20, 0x00, 0x00}, 35);
  if (p2 == 0x04) return command({0x80, 0x38, 0x20, 0x04, 0x00}, 3);
  ExternalRaise(status::wrong_shape);
}

Bytes CInfoFKN::value(uint8_t tag) {
  switch (tag) {
    case 3: return slice(get_info(0), 8, 14);
    case 4: return slice(get_info(0), 14, 20);
    case 5: return slice(get_info(0), 20, 26);
    case 6: return command({0x80, 0x38, 0x20, 0x0E, 0x00}, 2);
    default: ExternalRaise(status::wrong_shape);
  }
}

int32_t CInfoFKN::getSespakeSMProtocol() {
  const Bytes r = get_info(0x04);
  if (r[0] != 0x05 || r[1] != 0x01) ExternalRaise(status::malformed);
  // Bit 0x10 is tested first and wins when both are set: 0x18 gives 2.
  if (r[2] & 0x10) return 2;
  if (r[2] & 0x08) return 1;
  return 0;
}

Bytes CInfoFKN::getSespakeSMInfo(uint8_t record) {
  if (record != 0x0C && record != 0x0D) ExternalRaise(status::wrong_shape);
  return command({0x80, 0x38, 0x20, record, 0x00}, 21);
}

void CInfoFKN::setSespakeSMInfo(const Bytes& prefix, uint8_t index, const Bytes& salt, const Bytes& point,
                                uint8_t role) {
  if (prefix.size() != 4 || index < 1 || index > 3 || salt.size() != 16 || point.size() != 64 ||
      (role != 2 && role != 4))
    ExternalRaise(status::wrong_shape);
  // The length 0x56 is 86 = 1 + 4 + 1 + 16 + 64, correct because the sizes were checked above.
  Bytes c{0x80, 0x0A, 0x20, 0x00, 0x56, role};
  c.insert(c.end(), prefix.begin(), prefix.end());
  c.push_back(index);
  c.insert(c.end(), salt.begin(), salt.end());
  c.insert(c.end(), point.begin(), point.end());
  applet_.sendChecked(c);
}

// ---- GOST --------------------------------------------------------------------------------------

Bytes CInfoGost::get_status() { return slice(commandAtLeast({0x80, 0x15, 0x10, 0x00, 0x01, 0x01}, 24), 0, 24); }

Bytes CInfoGost::rnd(uint64_t n) {
  // The count travels in two bytes, high byte first: 300 is sent as 0x01, 0x2C. A larger n would
  // lose its upper bits.
  if (n > 0xFFFF) ExternalRaise(status::wrong_shape);
  return command({0x80, 0x14, 0x40, 0x00, 0x02, uint8_t(n >> 8), uint8_t(n), 0x00}, size_t(n));
}

Bytes CInfoGost::version(uint8_t) { return slice(get_status(), 1, 5); }
Bytes CInfoGost::id(uint8_t) { return slice(get_status(), 16, 24); }

uint32_t CInfoGost::memoryFree() {
  const Bytes s = get_status();
  // Two bytes, high byte first, so this figure cannot exceed 65535.
  return uint32_t(s[9]) << 8 | s[10];
}

}  // namespace libapdu
