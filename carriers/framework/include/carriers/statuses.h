// Carrier statuses the card modules answer through their tables, shared by every module family;
// a family's namespace takes them in with `using namespace carriers::status` and adds its own.
#pragma once

#include <cstdint>

#include "carriers/abi.h"

namespace carriers::status {

constexpr uint32_t kOk = 0;
constexpr uint32_t kNotFound = SUPSYS_ERR_NOT_FOUND;
constexpr uint32_t kBadParameter = SUPSYS_ERR_INVALID_PARAMETER;
constexpr uint32_t kNotSupported = SUPSYS_ERR_NOT_SUPPORTED;
constexpr uint32_t kMoreData = SUPSYS_ERR_MORE_DATA;
constexpr uint32_t kNoMemory = SUPSYS_ERR_NO_MEMORY;
constexpr uint32_t kInternal = SUPSYS_ERR_INTERNAL;
constexpr uint32_t kBadParamType = 0x80090029u;
constexpr uint32_t kWrongPin = 0x8010006Bu;
constexpr uint32_t kPinBlocked = 0x8010006Cu;

}  // namespace carriers::status
