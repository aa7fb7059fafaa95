// The status words both applets of the Rutoken model answer besides the kit's common ones.
#pragma once

#include <cstdint>

namespace vcard::rutoken {

constexpr uint16_t kBadParams = 0x6A86;
constexpr uint16_t kNotFound = 0x6A82;
constexpr uint16_t kExists = 0x6A89;
constexpr uint16_t kNoRoom = 0x6A84;
constexpr uint16_t kWrongData = 0x6A80;
constexpr uint16_t kSecurity = 0x6982;
constexpr uint16_t kBlocked = 0x6983;
constexpr uint16_t kConditions = 0x6985;
constexpr uint16_t kNever = 0x6900;
constexpr uint16_t kWrongLength = 0x6700;
constexpr uint16_t kWrongOffset = 0x6B00;
constexpr uint16_t kEndOfFile = 0x6282;
constexpr uint16_t kRefData = 0x6A88;

}  // namespace vcard::rutoken
