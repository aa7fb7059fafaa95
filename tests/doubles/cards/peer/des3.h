// Triple DES for the card side of the token families' secure messaging, with OpenSSL directly.
// Single DES stages run as DES-EDE3 with K|K|K. Keys are 16 bytes (K3 = K1) or 24 bytes.
#pragma once

#include <cstdint>
#include <optional>

#include "cards/card.h"

namespace vcard::des3 {

// CBC over whole blocks, no padding; iv empty for zero. Throws std::runtime_error on OpenSSL
// failures or data that is not whole blocks.
Bytes cbc(bool encrypt, const Bytes& key, const Bytes& iv, const Bytes& data);
// ISO/IEC 9797-1 padding: method 2 (80 00.., always added) and method 1 (zeros to a whole block).
Bytes pad_m2(const Bytes& data);
Bytes pad_m1(const Bytes& data);
std::optional<Bytes> unpad_m2(const Bytes& data);
// The last block of the triple-DES CBC of data already padded.
Bytes full_mac(const Bytes& key, const Bytes& padded);
// The retail MAC (single DES CBC under K1, then D(K2), E(K3)) of data already padded.
Bytes retail_mac(const Bytes& key, const Bytes& padded);

}  // namespace vcard::des3
