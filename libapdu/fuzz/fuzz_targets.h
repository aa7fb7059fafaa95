// The fuzz entry points of the token library, one per parser of card answers and outside input.
// Each takes any bytes, drives the library with them and returns 0. A status the library raises
// (CAException) is a normal outcome; anything else escaping, a crash, a sanitizer report or a
// broken invariant (trap) is a fault. The same unit serves the libFuzzer programs and the replay
// of the CI build.
#pragma once

#include <cstddef>
#include <cstdint>

extern "C" {
int apdu_fuzz_sender(const uint8_t* data, size_t size);
int apdu_fuzz_capdu(const uint8_t* data, size_t size);
int apdu_fuzz_info(const uint8_t* data, size_t size);
int apdu_fuzz_tagged(const uint8_t* data, size_t size);
int apdu_fuzz_cbertlv(const uint8_t* data, size_t size);
int apdu_fuzz_sm_answer(const uint8_t* data, size_t size);
int apdu_fuzz_label(const uint8_t* data, size_t size);
int apdu_fuzz_atr(const uint8_t* data, size_t size);
int apdu_fuzz_convert(const uint8_t* data, size_t size);
int apdu_fuzz_sm_dec(const uint8_t* data, size_t size);
int apdu_fuzz_fs(const uint8_t* data, size_t size);
int apdu_fuzz_pin(const uint8_t* data, size_t size);
int apdu_fuzz_keys(const uint8_t* data, size_t size);
int apdu_fuzz_ticket(const uint8_t* data, size_t size);
}

namespace apdufuzz {

using EntryPoint = int (*)(const uint8_t*, size_t);

struct Target {
  const char* name;  // also the corpus folder and the libFuzzer program's suffix
  EntryPoint run;
};

inline constexpr Target kTargets[] = {
    {"sender", apdu_fuzz_sender},   {"capdu", apdu_fuzz_capdu},         {"info", apdu_fuzz_info},
    {"tagged", apdu_fuzz_tagged},   {"cbertlv", apdu_fuzz_cbertlv},     {"sm-answer", apdu_fuzz_sm_answer},
    {"label", apdu_fuzz_label},     {"atr", apdu_fuzz_atr},             {"convert", apdu_fuzz_convert},
    {"sm-dec", apdu_fuzz_sm_dec},   {"fs", apdu_fuzz_fs},               {"pin", apdu_fuzz_pin},
    {"keys", apdu_fuzz_keys},       {"ticket", apdu_fuzz_ticket},
};

}  // namespace apdufuzz
