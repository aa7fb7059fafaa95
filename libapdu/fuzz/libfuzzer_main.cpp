// The libFuzzer program of one entry point, named at build time by APDU_FUZZ_ENTRY.
#include "fuzz_targets.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) { return APDU_FUZZ_ENTRY(data, size); }
