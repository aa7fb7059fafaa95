// The token library's one exception type, and the codes its layers raise.
#pragma once

#include <cstdint>
#include <stdexcept>

namespace libapdu {

// A library status (a canonical status word or a library code, zero-extended) or a transport
// status of the reader's send functions, handed up unchanged.
class CAException : public std::exception {
 public:
  explicit CAException(uint32_t c);
  const char* what() const noexcept override { return text_; }
  uint32_t code;

 private:
  char text_[40];
};

// Throws CAException carrying a library status; never returns. Transport statuses are thrown as
// CAException directly, with all 32 bits.
[[noreturn]] void ExternalRaise(uint16_t code);

// Malformed input inside a codec. It never crosses a layer's interface: the layer that called the
// codec raises status::malformed in its place.
class FormatError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

namespace status {
inline constexpr uint32_t malformed = 0x6281;       // a short or malformed card answer
inline constexpr uint32_t wrong_shape = 0x6B00;     // a command of a wrong shape
inline constexpr uint32_t not_offered = 0xFACE;     // not offered by this applet family
inline constexpr uint32_t security = 0x6900;
inline constexpr uint32_t outside_set = 0xFFFF;     // a status word outside the canonical set
inline constexpr uint32_t generator_failed = 0x80090020;
}  // namespace status

}  // namespace libapdu
