// Internal to platform_foundation: the binary form of a libplist node tree.
#ifndef FOUNDATION_PLIST_BINARY_H
#define FOUNDATION_PLIST_BINARY_H

#include <plist/plist.h>

#include <cstdint>
#include <vector>

namespace foundation {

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
