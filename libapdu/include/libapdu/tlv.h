// Bounded readers of the records inside card answers. Nothing is read past the end given.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

#include "libapdu/bytes.h"

namespace libapdu {

// One BER-TLV element starting at p and lying before end. Multi-byte tags follow only the first
// byte 1F (up to three tag bytes); lengths take the short form or 81 to 84 followed by that many
// bytes. A malformed element, or a tag, length or value that would pass end, throws FormatError.
class CBERTLV {
 public:
  CBERTLV(const uint8_t* p, const uint8_t* end);

  const uint8_t* value = nullptr;
  uint64_t length = 0;
  bool constructed = false;
  uint32_t tag = 0;

  // Where the next element starts.
  const uint8_t* next() const { return value + length; }
};

// The records of the Java, Zivud and card-manager GET DATA answers and of the secure-messaging
// answers: a tag byte 01 to FE, a length byte (FF: two more bytes of big-endian length), the
// value. find_record walks from the first record and gives the value of the first one with the
// tag; a bad tag, a record that runs past the data, or the end without the tag raise 0x6281.
std::span<const uint8_t> find_record(std::span<const uint8_t> data, uint8_t tag);

// A value read as a big-endian number from at most its first four bytes.
uint32_t record_number(std::span<const uint8_t> value);

}  // namespace libapdu
