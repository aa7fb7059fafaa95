// The replay program of one fuzz target, for the builds without libFuzzer: it calls
// LLVMFuzzerInitialize once, then LLVMFuzzerTestOneInput on every regular file of each folder it is
// given (in name order, folders that do not exist are skipped), and prints how many it ran.
// A property the target checks aborts, so a failing input stops the run; its path is printed first.
// With --seeds DIR first, the target's seed writers (azu_fuzz_write_seeds) fill DIR, which is then
// replayed after the others.
//   fuzz_replay_<name> [--seeds DIR] DIR...
#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "fuzz.h"

extern "C" int LLVMFuzzerInitialize(int* argc, char*** argv);
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size);

// Custom mutators call this to fall back on libFuzzer's own mutations; a replay mutates nothing.
extern "C" size_t LLVMFuzzerMutate(uint8_t*, size_t size, size_t) { return size; }

namespace fs = std::filesystem;

int main(int argc, char** argv) {
  LLVMFuzzerInitialize(&argc, &argv);
  std::vector<fs::path> dirs;
  for (int i = 1; i < argc; ++i) {
    if (std::string(argv[i]) == "--seeds" && i + 1 < argc) {
      const fs::path seeds = argv[++i];
      fs::remove_all(seeds);
      fs::create_directories(seeds);
      if (azu_fuzz_write_seeds) azu_fuzz_write_seeds(seeds.c_str());
      dirs.push_back(seeds);
      continue;
    }
    dirs.push_back(argv[i]);
  }
  size_t ran = 0;
  for (const auto& dir : dirs) {
    if (!fs::is_directory(dir)) continue;
    std::vector<fs::path> files;
    for (const auto& e : fs::recursive_directory_iterator(dir))
      if (e.is_regular_file()) files.push_back(e.path());
    std::sort(files.begin(), files.end());
    for (const auto& f : files) {
      std::ifstream in(f, std::ios::binary);
      const std::vector<uint8_t> bytes{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
      std::fprintf(stderr, "replay: %s\n", f.c_str());
      LLVMFuzzerTestOneInput(bytes.data(), bytes.size());
      ++ran;
    }
  }
  std::printf("replay: %zu inputs\n", ran);
  return 0;
}
