// The 64-bit string hash of the platform's standard library (libc++'s std::hash<std::string> on
// 64-bit targets, a CityHash64 variant). libstdc++'s std::hash differs, so the certificate list's
// `key` is computed here and never through std::hash.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

uint64_t cityHash64(const void* data, size_t length);
inline uint64_t cityHash64(std::string_view bytes) { return cityHash64(bytes.data(), bytes.size()); }
