// RFC 4648 Base32 text to bytes, for PKCS #12 files that arrive as QR codes.
#ifndef FOUNDATION_BASE32_H
#define FOUNDATION_BASE32_H

#include <string>

#include "foundation/plist_value.h"

namespace foundation {

// Letters of either case and the digits 2 to 7; "=" padding may be left out and stands only at
// the end; blanks and line ends are skipped; bits left over after the last whole byte are
// dropped. Any other character throws std::invalid_argument "Invalid Base32 text at position N"
// (N counted from 0 in text).
Bytes decodeBase32(const std::string& text);

}  // namespace foundation

#endif
