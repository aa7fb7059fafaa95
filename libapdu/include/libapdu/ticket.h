// Tag-value elements that layers build, SIMPLE-TLV records, and the login-ticket format: Base64
// of a 24-byte header (crypto_etoken_md5_24 of the rest) followed by SIMPLE-TLV records, of which
// record 1 is the 129-byte ticket body.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

#include "libapdu/bytes.h"

namespace libapdu {

// One element with a one-byte tag; a constructed one holds its children's Format() output.
struct TagValue {
  uint8_t tag = 0;
  Bytes value;
  // Tag, the length (short form, 81 n, or 82 n n), the value. A value over 65535 bytes throws
  // std::runtime_error "data field exceeds tag maximum length".
  Bytes Format() const;
};

// One SIMPLE-TLV record: a tag byte 01 to FE, a length byte (FF: two more bytes, big-endian),
// the value.
struct SimpleTlv {
  uint8_t tag = 0;
  std::span<const uint8_t> value;
};
// Reads the record starting at `at` and moves `at` behind it. A tag byte 00 or FF, or a length or
// value passing the end of data, throws FormatError. Walkers over a card answer pass the data
// without its status word.
SimpleTlv read_simple_tlv(std::span<const uint8_t> data, size_t& at);

// A decoded ticket body. pin holds 32 wide characters, zero after the 129 body bytes, so it is
// always ended by a zero character; readers stop at 31 characters or the first zero. Wiped on
// destruction.
struct JcAuthTicket {
  uint32_t loginType = 0;
  uint8_t ticketId[4] = {};
  uint8_t ticketKey[16] = {};
  uint32_t pin[32] = {};
  JcAuthTicket() = default;
  JcAuthTicket(const JcAuthTicket&) = default;
  JcAuthTicket& operator=(const JcAuthTicket&) = default;
  ~JcAuthTicket();
};
static_assert(sizeof(JcAuthTicket) == 24 + 128, "the body's layout");

class JcAuthHelper {
 public:
  static constexpr size_t kBody = 129;
  static constexpr size_t kHeader = 24;
  static constexpr size_t kBioText = 208;
  // Fills ticket from the text's record 1 (other records skipped); FormatError for a decoding of
  // 24 bytes or fewer, a malformed record, a record 1 shorter than 129 bytes or none. The header
  // is not compared. The ticket is unchanged when it throws.
  static void decode_ticket(const Bytes& text, JcAuthTicket& ticket);
  // True for a 208-character text whose header matches and whose record 1 holds 129 bytes. False
  // for another length, a decoding of fewer than 24 bytes or a header that differs; once the
  // header matches, malformed records throw FormatError.
  static bool is_bio_ticket(const Bytes& text);
};

}  // namespace libapdu
