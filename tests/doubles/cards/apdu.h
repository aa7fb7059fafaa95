// Command and answer APDUs on the card side: the one C-APDU parser of the kit (ISO/IEC 7816-4
// cases 1 to 4, short and extended) and the answer builders.
#pragma once

#include <cstdint>
#include <optional>

#include "cards/card.h"

namespace vcard {

// Status words the models answer.
namespace sw {
constexpr uint16_t kOk = 0x9000;
constexpr uint16_t kWrongLength = 0x6700;
constexpr uint16_t kSmObjectsWrong = 0x6988;
constexpr uint16_t kConditionsNotSatisfied = 0x6985;
constexpr uint16_t kWrongData = 0x6A80;
constexpr uint16_t kFileNotFound = 0x6A82;
constexpr uint16_t kWrongP1P2 = 0x6B00;
constexpr uint16_t kInsNotSupported = 0x6D00;
constexpr uint16_t kClaNotSupported = 0x6E00;
}  // namespace sw

struct Command {
  uint8_t cla = 0, ins = 0, p1 = 0, p2 = 0;
  Bytes data;     // Nc bytes
  uint32_t ne = 0;  // the expected answer length Ne: 0 without Le, else 1..256 (short) or 1..65536
  bool has_le = false;
  bool extended = false;  // the length fields were in the extended form
  int apdu_case = 1;      // 1: header only, 2: Le, 3: data, 4: data and Le

  uint16_t p1p2() const { return static_cast<uint16_t>(p1 << 8 | p2); }
  Bytes header() const { return {cla, ins, p1, p2}; }
};

// The parsed command, or nothing when the bytes are no well-formed APDU: shorter than a header,
// an Lc that disagrees with the length, an extended Lc of 0, trailing or missing bytes.
std::optional<Command> parse(const Bytes& capdu);

// The encoding of a command: extended when c.extended, Nc > 255 or Ne > 256, else short; the
// inverse of parse.
Bytes build(const Command& c);

// Answers: data || SW1 SW2.
Bytes reply(uint16_t status);
Bytes reply(const Bytes& data, uint16_t status);
Bytes reply(const uint8_t* data, std::size_t size, uint16_t status);
// The status word of an answer (0 for one shorter than two bytes).
uint16_t status_of(const Bytes& rapdu);

}  // namespace vcard
