// The planted faults of scripts/fuzz --selftest: the input "crash" crashes, "leak" leaks and
// "hang" hangs. Built in the fuzz build only.
#include <unistd.h>

#include <cstdlib>
#include <cstring>

#include "fuzz.h"

namespace {
volatile int* sink = nullptr;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  auto is = [&](const char* word) { return size == std::strlen(word) && std::memcmp(data, word, size) == 0; };
  if (is("crash")) *sink = 1;
  if (is("leak")) sink = static_cast<volatile int*>(std::malloc(64));
  if (is("leak")) sink = nullptr;
  if (is("hang"))
    for (;;) sleep(1);
  return 0;
}
