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
