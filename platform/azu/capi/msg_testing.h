// Test hook of the message families: content bytes hashed so far, process-wide (each byte counted
// once per digest it passes through), so suites can show how many hash passes an operation makes.
#pragma once

#include <cstdint>

namespace azu::capi::testing {
uint64_t hashed_content_bytes();
}  // namespace azu::capi::testing
