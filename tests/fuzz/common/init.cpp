// LLVMFuzzerInitialize of every target: the target's own set-up, and the seed writers' road
// (AZU_FUZZ_MAKE_SEEDS=DIR writes the target's seeds into DIR and exits).
#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>

#include "fuzz.h"

namespace azufuzz {

void write_seed(const std::string& dir, const std::string& name, const FuzzBytes& bytes) {
  std::filesystem::create_directories(dir);
  std::ofstream out(dir + "/" + name, std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char*>(bytes.data()), std::streamsize(bytes.size()));
}

std::string pki_dir() {
  if (const char* d = std::getenv("AZU_PKI_DIR"); d && *d) return d;
  return "build/pki";
}

FuzzBytes read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return FuzzBytes{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

}  // namespace azufuzz

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  if (azu_fuzz_setup) azu_fuzz_setup();
  if (const char* dir = std::getenv("AZU_FUZZ_MAKE_SEEDS"); dir && *dir) {
    if (azu_fuzz_write_seeds) azu_fuzz_write_seeds(dir);
    std::exit(0);
  }
  return 0;
}
