// LLVMFuzzerInitialize of every target: the target's own set-up, and the seed writers' road
// (AZU_FUZZ_MAKE_SEEDS=DIR writes the target's seeds into DIR and exits).
#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <algorithm>
#include <iterator>

#include "fuzz.h"

namespace azufuzz {

// Provides the file helpers of the fuzz targets and the start-up hook that libFuzzer calls before
// the first input. Seeds are written with write_seed, which creates the folder and replaces an
// existing file, while read_der builds on read_file to turn PEM or DER files into DER. The hook
// runs the target's set-up first, then either writes seeds and exits or lets fuzzing begin.
void write_seed(const std::string& dir, const std::string& name, const FuzzBytes& bytes) {
  std::filesystem::create_directories(dir);
  std::ofstream out(dir + "/" + name, std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char*>(bytes.data()), std::streamsize(bytes.size()));
}

std::string pki_dir() {
  // An empty variable counts as unset.
  if (const char* d = std::getenv("AZU_PKI_DIR"); d && *d) return d;
  return "build/pki";
}

// A file that cannot be opened gives empty bytes, which read_der passes on.
FuzzBytes read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return FuzzBytes{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

FuzzBytes read_der(const std::string& path) {
  FuzzBytes bytes = read_file(path);
  static const std::string kBegin = "-----BEGIN ";
  if (bytes.size() < kBegin.size() || !std::equal(kBegin.begin(), kBegin.end(), bytes.begin())) return bytes;
  // The first PEM block: the Base64 lines between its BEGIN and END lines.
  const std::string text(bytes.begin(), bytes.end());
  const size_t from = text.find('\n');
  const size_t to = text.find("-----END ");
  if (from == std::string::npos || to == std::string::npos || to < from) return {};
  FuzzBytes der;
  uint32_t acc = 0;
  int bits = 0;
  for (size_t i = from; i < to; ++i) {
    const char c = text[i];
    int v = -1;
    if (c >= 'A' && c <= 'Z') v = c - 'A';
    else if (c >= 'a' && c <= 'z') v = c - 'a' + 26;
    else if (c >= '0' && c <= '9') v = c - '0' + 52;
    else if (c == '+') v = 62;
    else if (c == '/') v = 63;
    // Skips line breaks and the = padding.
    if (v < 0) continue;
    acc = (acc << 6) | uint32_t(v);
    bits += 6;
    // Emits a byte once eight bits are waiting. "MA==" gives 12 and 0, so acc is 768 with 12 bits;
    // 768 >> 4 is 0x30, and the four left over are dropped.
    if (bits >= 8) {
      bits -= 8;
      der.push_back(uint8_t(acc >> bits));
    }
  }
  return der;
}

}  // namespace azufuzz

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  // Weak symbols: the address is null when the target does not define the function.
  if (azu_fuzz_setup) azu_fuzz_setup();
  if (const char* dir = std::getenv("AZU_FUZZ_MAKE_SEEDS"); dir && *dir) {
    if (azu_fuzz_write_seeds) azu_fuzz_write_seeds(dir);
    std::exit(0);
  }
  return 0;
}
