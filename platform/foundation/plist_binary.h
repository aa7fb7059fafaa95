// Internal to platform_foundation: the binary form of a libplist node tree.
#ifndef FOUNDATION_PLIST_BINARY_H
#define FOUNDATION_PLIST_BINARY_H

#include <plist/plist.h>

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "foundation/plist_value.h"

namespace foundation {

// The text of a string node. False for one that holds a NUL (libplist's own copy of it asserts)
// or is not UTF-8.
inline bool readText(plist_t n, std::string& out) {
  uint64_t len = 0;
  const char* p = plist_get_string_ptr(n, &len);
  if (p == nullptr) {
    out.clear();
    return true;
  }
  if (std::memchr(p, 0, static_cast<size_t>(len)) != nullptr || !isUtf8(p)) return false;
  out.assign(p, static_cast<size_t>(len));
  return true;
}

// Whether bytes in the binary form ("bplist00") hold a text object (ASCII or UTF-16) with a NUL
// character. libplist asserts when it hands out such a text as a dictionary key, so these bytes are
// refused before they are parsed. False for other bytes, which the parser judges itself.
inline bool binaryPlistTextHoldsNul(const uint8_t* p, size_t n) {
  if (n < 8 + 32 || std::memcmp(p, "bplist00", 8) != 0) return false;
  const uint8_t* t = p + n - 32;
  auto be = [](const uint8_t* q, size_t k) {
    uint64_t v = 0;
    for (size_t i = 0; i < k; ++i) v = (v << 8) | q[i];
    return v;
  };
  const size_t offset_size = t[6];
  const uint64_t count = be(t + 8, 8), table = be(t + 24, 8);
  if (offset_size < 1 || offset_size > 8 || table >= n - 32 || count > (n - 32 - table) / offset_size) return false;
  for (uint64_t i = 0; i < count; ++i) {
    const uint64_t at = be(p + table + i * offset_size, offset_size);
    if (at >= n - 32) continue;
    const uint8_t kind = p[at] >> 4;
    if (kind != 5 && kind != 6) continue;
    uint64_t length = p[at] & 0x0F, from = at + 1;
    if (length == 0x0F) {  // the length follows as an integer object
      if (from >= n || (p[from] >> 4) != 1 || (p[from] & 0x0F) > 3) continue;
      const size_t k = size_t(1) << (p[from] & 0x0F);
      if (from + 1 + k > n) continue;
      length = be(p + from + 1, k);
      from += 1 + k;
    }
    const uint64_t bytes = kind == 6 ? length * 2 : length;
    if (length > n || from + bytes > n) continue;
    for (uint64_t j = 0; j < bytes; j += kind == 6 ? 2 : 1)
      if (p[from + j] == 0 && (kind == 5 || p[from + j + 1] == 0)) return true;
  }
  return false;
}

// The binary property-list bytes of root (empty when libplist cannot write it); root is freed.
inline std::vector<uint8_t> takeBinaryPlist(plist_t root) {
  char* bin = nullptr;
  uint32_t len = 0;
  plist_to_bin(root, &bin, &len);
  std::vector<uint8_t> out(reinterpret_cast<uint8_t*>(bin), reinterpret_cast<uint8_t*>(bin) + (bin ? len : 0));
  plist_to_bin_free(bin);
  plist_free(root);
  return out;
}

}  // namespace foundation

#endif
