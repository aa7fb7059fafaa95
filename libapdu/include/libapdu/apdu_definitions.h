// Command parsing and building shared by every applet and layer class. No state.
#pragma once

#include <cstdint>

#include "libapdu/bytes.h"

namespace libapdu {

class IAPDUDefinitions {
 public:
  // Splits a command into its 4-byte header, its data and its expected length (0 for none and for
  // the maximum alike). Short and extended forms; 0x6B00 for a command shorter than 4 bytes, data
  // shorter than its length field, or trailing bytes that are no valid expected length.
  static void parse_capdu(const Bytes& command, Bytes& header, Bytes& data, uint16_t& expected);
  // The length as one byte, then the data; data over 255 bytes raises 0x6281.
  static void add_1(Bytes& buffer, const Bytes& data);
  // The value big-endian.
  static void add_w(Bytes& buffer, uint16_t value);
  // The tag, 02, then the value big-endian.
  static void add_tagw(Bytes& buffer, uint8_t tag, uint16_t value);
  // Up to 254 bytes as add_1; longer data as the marker, a two-byte length, then the data.
  static void add_12(Bytes& buffer, const Bytes& data, uint8_t marker);

 protected:
  ~IAPDUDefinitions() = default;
};

}  // namespace libapdu
