// kcartool random: bytes from the first registered random source, in hex.
#include <cstdio>
#include <vector>

#include "azu/crypto/hash.h"
#include "kcar/random_source.h"
#include "tool.h"

namespace kcartool {

int cmd_random(uint64_t length) {
  std::vector<uint8_t> bytes(length);
  const uint32_t r = kcar_random_from_source(bytes.data(), length);
  if (r == 0) {
    for (uint8_t b : bytes) std::printf("%02x", b);
    std::printf("\n");
  }
  azu::crypto::wipe(bytes.data(), bytes.size());
  return r == 0 ? 0 : failed(r);
}

}  // namespace kcartool
