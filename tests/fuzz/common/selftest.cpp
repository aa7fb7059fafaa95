// The planted faults of scripts/fuzz --selftest: the input "crash" crashes, "leak" leaks and
// "hang" hangs. Built in the fuzz build only.
#include <unistd.h>

#include <cstdlib>
#include <cstring>

#include "fuzz.h"

namespace {
void* volatile sink = nullptr;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  auto is = [&](const char* word) { return size == std::strlen(word) && std::memcmp(data, word, size) == 0; };
  if (is("crash")) {
    // A heap overflow that AddressSanitizer reports.
    char* block = static_cast<char*>(std::malloc(4));
    sink = block;
    static_cast<char* volatile>(sink)[size] = 1;
    std::free(block);
  }
  if (is("leak")) sink = std::malloc(64);
  if (is("leak")) sink = nullptr;
  if (is("hang"))
    for (;;) sleep(1);
  return 0;
}
