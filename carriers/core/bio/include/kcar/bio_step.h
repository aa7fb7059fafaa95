// The touch random source's per-tap step and block tests: each accepted tap gives two 4-bit
// values (its offset inside its 16-point grid cell mixed with the interval before the previous
// tap); a block of N taps counts only when its raw values carry at least 3 bits of entropy per tap
// and its bits pass the poker and runs tests. The screen calls the step on the UI thread.
#pragma once

#include <cstddef>
#include <cstdint>

struct TBioContext_;

// One gathering, shared by the gathering call and its screen (the dialogs' bridge shows it).
namespace rzui {
struct TBioWndContext_ {
  TBioContext_* module_ctx = nullptr;
  uint32_t status = 0;            // 0, or 0x8010006E when the user cancelled
  uint64_t samples_taken = 0;     // progress numerator
  uint64_t samples_needed = 0;    // progress denominator: N, plus N per rejected block
  uint8_t* buffer = nullptr;      // the caller's buffer
  uint8_t* output = nullptr;      // where the result bytes go
  uint64_t block_index = 0;       // samples in the current block
  uint64_t block_size = 0;        // N
  uint64_t output_length = 0;     // N
  uint32_t level = 0;
  uint32_t intervals[2] = {};     // the last two tap intervals in microseconds, older first
  uint32_t times[2] = {};         // the millisecond clock at the last two taps, older first
  uint32_t primed = 0;            // priming taps taken (0 to 2)
  uint32_t last_interval = 0;
  int32_t timeout1 = 0;
  int32_t timeout2 = 0;
  uint8_t* nibbles = nullptr;     // 2 x N four-bit values
  uint8_t block_rejected = 0;
  uint32_t* x_values = nullptr;   // N each: the raw parts of the current block's samples
  uint32_t* y_values = nullptr;
  uint32_t* interval_values = nullptr;
};
}  // namespace rzui
using rzui::TBioWndContext_;

#define BIO_SAMPLE_TAP 1u
#define BIO_MIN_LENGTH 43u

// One accepted tap (sample kind 1, dx and dy from -15 to 15): 1 when the gathering is complete.
int bio_next_step(TBioWndContext_* w, uint64_t kind, uint32_t interval_us, int32_t dx, int32_t dy);
// The poker test of the low 4 bits of n bytes: 1 when X = 16 * sum(f_i^2) / n - n < 30.57.
int check_result_halfbytes(const uint8_t* bytes, size_t n);
// The entropy estimate of n values in bits per value; values 0 count in n but add nothing. The
// array is used up (every counted value is set to 0).
double bio_entropy(uint32_t* values, size_t n);
// The runs tests of len bytes read as bits, most significant first: 1 when every stage passes.
int bio_runs_tests(const uint8_t* bytes, size_t len);
