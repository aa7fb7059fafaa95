/*
 * Splits a command APDU into header, data and expected length, and supplies the length-prefixed
 * pieces from which new commands are built. parse_capdu assigns its outputs only after all its
 * checks, so a refused command leaves them untouched. Two-byte numbers are written high byte
 * first.
 */
#include "libapdu/apdu_definitions.h"

#include "libapdu/exception.h"

namespace libapdu {

void IAPDUDefinitions::parse_capdu(const Bytes& command, Bytes& header, Bytes& data, uint16_t& expected) {
  const size_t n = command.size();
  if (n < 4) ExternalRaise(status::wrong_shape);
  size_t length = 0, field = 0;
  if (n >= 5) {
    const uint8_t c = command[4];
    if (n >= 7 && c == 0) {
      length = size_t(command[5]) << 8 | command[6];
      field = 3;
    } else {
      length = c;
      // A lone 00 is not consumed here: in 00 C0 00 00 00 it stays behind as the one-byte tail and
      // is read as Le 0.
      field = c == 0 ? 0 : 1;
    }
  }
  const size_t after = 4 + field;
  Bytes h(command.begin(), command.begin() + 4);
  if (n <= after) {
    // Cases 1 and 2: nothing follows the length field, which is the expected length.
    header = std::move(h);
    data.clear();
    expected = uint16_t(length);
    return;
  }
  // The declared length must be present in full; whatever follows it is Le, in one, two or three
  // bytes.
  if (n - after < length) ExternalRaise(status::wrong_shape);
  const size_t rest = n - after - length;
  const uint8_t* tail = command.data() + after + length;
  uint16_t le = 0;
  switch (rest) {
    case 0: break;
    case 1: le = tail[0]; break;
    case 2: le = uint16_t(tail[0] << 8 | tail[1]); break;
    case 3:
      if (tail[0] != 0) ExternalRaise(status::wrong_shape);
      le = uint16_t(tail[1] << 8 | tail[2]);
      break;
    default: ExternalRaise(status::wrong_shape);
  }
  header = std::move(h);
  data.assign(command.begin() + long(after), command.begin() + long(after + length));
  expected = le;
}

void IAPDUDefinitions::add_1(Bytes& buffer, const Bytes& data) {
  if (data.size() > 255) ExternalRaise(status::malformed);
  buffer.push_back(uint8_t(data.size()));
  buffer.insert(buffer.end(), data.begin(), data.end());
}

void IAPDUDefinitions::add_w(Bytes& buffer, uint16_t value) {
  buffer.push_back(uint8_t(value >> 8));
  buffer.push_back(uint8_t(value));
}

void IAPDUDefinitions::add_tagw(Bytes& buffer, uint8_t tag, uint16_t value) {
  buffer.push_back(tag);
  buffer.push_back(0x02);
  add_w(buffer, value);
}

// Lengths up to 254 take one byte. With marker FF, 255 bytes are written FF 00 FF, so a leading FF
// cannot be mistaken for a short length.
void IAPDUDefinitions::add_12(Bytes& buffer, const Bytes& data, uint8_t marker) {
  if (data.size() <= 254) return add_1(buffer, data);
  if (data.size() > 0xFFFF) ExternalRaise(status::malformed);
  buffer.push_back(marker);
  add_w(buffer, uint16_t(data.size()));
  buffer.insert(buffer.end(), data.begin(), data.end());
}

}  // namespace libapdu
