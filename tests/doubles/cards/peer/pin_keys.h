// Slot keys as the card derives them from its PIN and 20-byte salt: PKCS #12 (SHA-1, 999
// iterations) over the PIN as a BMP string, 24 bytes, with the slot number as diversifier.
#pragma once

#include <cstdint>
#include <string>

#include "cards/card.h"

namespace vcard {

Bytes pin_slot_key(const std::string& pin, const Bytes& salt, uint8_t slot);

}  // namespace vcard
