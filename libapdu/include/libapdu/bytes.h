// Byte strings of the token library. Every buffer wipes what it frees: commands carry PINs and
// keys, answers carry decrypted data.
#pragma once

#include <cstdint>

#include "azu/support/secure.h"

namespace libapdu {

using Bytes = azu::SecureBytes;

}  // namespace libapdu
