// Shared pieces of the fuzz targets: the seed writers' entry, checks that abort, and file output.
#pragma once

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

using FuzzBytes = std::vector<uint8_t>;

// A target may define this: it writes seeds made by the project's own writers into dir. It runs
// when AZU_FUZZ_MAKE_SEEDS names a folder (see init.cpp), and the replay entries run it too.
extern "C" void azu_fuzz_write_seeds(const char* dir) __attribute__((weak));
// A target may define this: one-time set-up before the first input.
extern "C" void azu_fuzz_setup() __attribute__((weak));

namespace azufuzz {

// A violated property: printed and aborted, so that libFuzzer keeps the input as a crash.
[[noreturn]] inline void fail(const char* what, const char* file, int line) {
  std::fprintf(stderr, "fuzz property violated at %s:%d: %s\n", file, line, what);
  std::abort();
}

void write_seed(const std::string& dir, const std::string& name, const FuzzBytes& bytes);
inline void write_seed(const std::string& dir, const std::string& name, const std::string& bytes) {
  write_seed(dir, name, FuzzBytes(bytes.begin(), bytes.end()));
}

// The folder of the test PKI (AZU_PKI_DIR, else build/pki beside the fuzz build's own folder).
std::string pki_dir();
FuzzBytes read_file(const std::string& path);
// A file of the test PKI as DER: the first block of a PEM file decoded, any other file as it is.
FuzzBytes read_der(const std::string& path);

}  // namespace azufuzz

#define FUZZ_CHECK(cond) \
  do {                   \
    if (!(cond)) azufuzz::fail(#cond, __FILE__, __LINE__); \
  } while (0)
