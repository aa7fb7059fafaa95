// kcartool: key carrier core commands over the harness provider.
//   kcartool crc NAME     the four-character unique-name suffix of a container name
#include <cstdio>
#include <cstring>

#include "kcar/names.h"

namespace {

int usage() {
  std::fprintf(stderr, "usage: kcartool crc NAME\n");
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) return usage();
  if (std::strcmp(argv[1], "crc") == 0 && argc == 3) {
    uint16_t crc = 0;
    CRC16l(&crc, argv[2]);
    char suffix[5];
    kcar_crc_suffix(crc, suffix);
    std::printf("%s\n", suffix);
    return 0;
  }
  return usage();
}
