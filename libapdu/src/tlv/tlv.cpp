/*
 * Parses tagged elements from card data by two separate sets of rules. CBERTLV reads one element
 * with tags of up to three bytes and lengths of up to four, while find_record walks a list of
 * records with one-byte tags. Both check each length against the bytes left and hand out views
 * into the input, so the buffer must outlive the result.
 */
#include "libapdu/tlv.h"

#include "libapdu/exception.h"

namespace libapdu {

namespace {

uint8_t take(const uint8_t*& p, const uint8_t* end) {
  if (p == nullptr || p >= end) throw FormatError("element runs past the answer");
  return *p++;
}

}  // namespace

CBERTLV::CBERTLV(const uint8_t* p, const uint8_t* end) {
  const uint8_t first = take(p, end);
  constructed = (first & 0x20) != 0;
  tag = first;
  if (first == 0x1F) {
    const uint8_t second = take(p, end);
    if (second == 0x00 || second == 0x1E || second == 0x80) throw FormatError("bad second tag byte");
    // Tag bytes are packed with the first one lowest: 1F 81 01 becomes 0x01811F.
    tag |= uint32_t(second) << 8;
    if (second & 0x80) {
      const uint8_t third = take(p, end);
      if (third & 0x80) throw FormatError("tag longer than three bytes");
      tag |= uint32_t(third) << 16;
    }
  }
  const uint8_t l = take(p, end);
  // Values up to 0x7F are the length itself; 81 to 84 say how many length bytes follow, so 82 01
  // 00 means 256.
  if (l == 0x80 || l > 0x84) throw FormatError("bad length form");
  uint64_t len = l;
  if (l > 0x80) {
    len = 0;
    for (int i = 0; i < l - 0x80; ++i) len = len << 8 | take(p, end);
  }
  if (len > uint64_t(end - p)) throw FormatError("value runs past the answer");
  value = p;
  length = len;
}

// Returns the first record with the tag. Empty data, a broken record on the way and a missing tag
// all raise the same status.
std::span<const uint8_t> find_record(std::span<const uint8_t> data, uint8_t tag) {
  size_t at = 0;
  while (at < data.size()) {
    const uint8_t t = data[at++];
    if (t == 0x00 || t == 0xFF || at >= data.size()) ExternalRaise(status::malformed);
    size_t len = data[at++];
    if (len == 0xFF) {
      if (data.size() - at < 2) ExternalRaise(status::malformed);
      len = size_t(data[at]) << 8 | data[at + 1];
      at += 2;
    }
    if (len > data.size() - at) ExternalRaise(status::malformed);
    if (t == tag) return data.subspan(at, len);
    at += len;
  }
  ExternalRaise(status::malformed);
}

// Reads at most four bytes, highest first: 01 02 gives 258, and an empty value gives 0.
uint32_t record_number(std::span<const uint8_t> value) {
  uint32_t n = 0;
  for (size_t i = 0; i < value.size() && i < 4; ++i) n = n << 8 | value[i];
  return n;
}

}  // namespace libapdu
