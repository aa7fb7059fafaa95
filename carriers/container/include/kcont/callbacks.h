// The carrier crypto callbacks: encrypt, decrypt and MAC of a carrier's secure-messaging session,
// the first three entries of CARRIER_CALLBACKS, and the decoder of its last entry.
#pragma once

#include <cstdint>

#include "carriers/abi.h"
#include "carriers/rsa_record.h"

namespace kcont {

uint32_t Carrier_Encrypt(CARRIER_PROVIDER_INFO call, const uint8_t* in, uint64_t in_len, uint8_t* out,
                         uint64_t* out_len, uint32_t* value);
uint32_t Carrier_Decrypt(CARRIER_PROVIDER_INFO call, const uint8_t* in, uint64_t in_len, uint8_t* out,
                         uint64_t* out_len);
uint32_t Carrier_ComputeMac(CARRIER_PROVIDER_INFO call, const uint8_t* data, uint64_t data_len, uint8_t* mac,
                            uint64_t* mac_len);

// The size of the record Carrier_DecodeAsn1blob fills: the public exponent (32-bit), the modulus
// length in bytes (32-bit), then up to 1024 modulus bytes, least significant first.
inline constexpr size_t kRsaPublicRecordSize = carriers::kRsaPublicRecordSize;

// Slot 14: decodes a DER RSA public key for a media module. Flags other than 0, no call context,
// empty or undecodable bytes, an exponent wider than 32 bits or a modulus above 1024 bytes: 87.
// Without a record or with size 0 the size becomes 1032 and the answer 0; a size of 1 to 1031
// becomes 1032 with 234.
uint32_t Carrier_DecodeAsn1blob(CARRIER_PROVIDER_INFO call, uint32_t flags, const uint8_t* bytes, size_t len,
                                uint8_t* record, size_t* size);

}  // namespace kcont
