// The carrier crypto callbacks: encrypt, decrypt and MAC of a carrier's secure-messaging session,
// the first three entries of CARRIER_CALLBACKS.
#pragma once

#include <cstdint>

#include "carriers/abi.h"

namespace kcont {

uint32_t Carrier_Encrypt(CARRIER_PROVIDER_INFO call, const uint8_t* in, uint64_t in_len, uint8_t* out,
                         uint64_t* out_len, uint32_t* value);
uint32_t Carrier_Decrypt(CARRIER_PROVIDER_INFO call, const uint8_t* in, uint64_t in_len, uint8_t* out,
                         uint64_t* out_len);
uint32_t Carrier_ComputeMac(CARRIER_PROVIDER_INFO call, const uint8_t* data, uint64_t data_len, uint8_t* mac,
                            uint64_t* mac_len);

}  // namespace kcont
