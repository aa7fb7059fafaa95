// The per-tap step of a gathering and the block tests.
#include "kcar/bio_step.h"

#include <sys/time.h>

#include <cmath>
#include <new>
#include <vector>

#include "azu/crypto/hash.h"
#include "azu/support/timeutil.h"

namespace {

constexpr double kMinEntropy = 3.0;
constexpr double kPokerLimit = 30.57;
constexpr double kRunsLimit = 3.090232;

void wipe(void* p, size_t n) {
  if (p != nullptr) azu::crypto::wipe(p, n);
}

uint32_t clock_ms() {
  timeval tv{};
  support_gettimeofday(&tv);
  return static_cast<uint32_t>(static_cast<uint64_t>(tv.tv_sec) * 1000u + static_cast<uint64_t>(tv.tv_usec) / 1000u);
}

// Shifts the tap histories; the interval that was the newer one comes back.
uint32_t shift_histories(TBioWndContext_* w, uint32_t interval_us) {
  const uint32_t previous = w->intervals[1];
  w->times[0] = w->times[1];
  w->times[1] = clock_ms();
  w->intervals[0] = w->intervals[1];
  w->intervals[1] = interval_us;
  return previous;
}

// The poker tests of the four 4-bit sequences of the result bytes: high halves, low halves, bits
// 7 6 3 2 and bits 5 4 1 0.
bool poker_of_result(const uint8_t* out, size_t n) {
  std::vector<uint8_t> scratch;
  try {
    scratch.assign(4 * n, 0);
  } catch (const std::bad_alloc&) {
    return false;
  }
  for (size_t k = 0; k < n; ++k) {
    const uint8_t b = out[k];
    scratch[k] = b >> 4;
    scratch[n + k] = b & 0x0F;
    scratch[2 * n + k] = static_cast<uint8_t>(((b >> 6) & 0x3) << 2 | ((b >> 2) & 0x3));
    scratch[3 * n + k] = static_cast<uint8_t>(((b >> 4) & 0x3) << 2 | (b & 0x3));
  }
  bool pass = true;
  for (int i = 0; i < 4 && pass; ++i) pass = check_result_halfbytes(scratch.data() + i * n, n) != 0;
  wipe(scratch.data(), scratch.size());
  return pass;
}

// Tests the full block and, when it passes, writes the result; false rejects it.
bool block_passes(TBioWndContext_* w) {
  const size_t n = static_cast<size_t>(w->block_size);
  if (bio_entropy(w->x_values, n) < kMinEntropy || bio_entropy(w->y_values, n) < kMinEntropy ||
      bio_entropy(w->interval_values, n) < kMinEntropy)
    return false;
  if (!check_result_halfbytes(w->nibbles, n)) return false;
  for (size_t k = 0; k < static_cast<size_t>(w->output_length); ++k)
    w->output[k] = static_cast<uint8_t>(w->nibbles[2 * k] << 4 | w->nibbles[2 * k + 1]);
  if (!poker_of_result(w->output, static_cast<size_t>(w->output_length))) return false;
  return bio_runs_tests(w->output, static_cast<size_t>(w->output_length)) != 0;
}

// A rejected block is wiped, result bytes included: the user taps a new one.
void reject_block(TBioWndContext_* w) {
  const size_t n = static_cast<size_t>(w->block_size);
  wipe(w->nibbles, 2 * n);
  wipe(w->x_values, n * sizeof(uint32_t));
  wipe(w->y_values, n * sizeof(uint32_t));
  wipe(w->interval_values, n * sizeof(uint32_t));
  wipe(w->output, static_cast<size_t>(w->output_length));
  w->block_index = 0;
  w->samples_needed += w->block_size;
  w->block_rejected = 1;
}

}  // namespace

int bio_next_step(TBioWndContext_* w, uint64_t kind, uint32_t interval_us, int32_t dx, int32_t dy) {
  if (w == nullptr || w->block_size == 0) return 0;
  if (kind != 8 && w->primed < 2) {
    shift_histories(w, interval_us);
    ++w->primed;
    return 0;
  }
  const uint32_t e = shift_histories(w, interval_us);
  w->last_interval = e;
  const size_t i = static_cast<size_t>(w->block_index);
  w->x_values[i] = static_cast<uint32_t>(dx) & 0xFFu;
  w->y_values[i] = static_cast<uint32_t>(dy) & 0xFFu;
  w->interval_values[i] = e;
  w->nibbles[2 * i] = static_cast<uint8_t>(((e >> 4) ^ static_cast<uint32_t>(dx)) & 0x0F);
  w->nibbles[2 * i + 1] = static_cast<uint8_t>((e ^ static_cast<uint32_t>(dy)) & 0x0F);
  ++w->block_index;
  ++w->samples_taken;
  if (w->block_index != w->block_size) return 0;
  w->status = 0;
  if (block_passes(w)) return 1;
  reject_block(w);
  return 0;
}

int check_result_halfbytes(const uint8_t* bytes, size_t n) {
  if (bytes == nullptr || n == 0) return 0;
  uint64_t f[16] = {};
  for (size_t i = 0; i < n; ++i) ++f[bytes[i] & 0x0F];
  double sum = 0;
  for (uint64_t c : f) sum += static_cast<double>(c) * static_cast<double>(c);
  const double x = 16.0 * sum / static_cast<double>(n) - static_cast<double>(n);
  wipe(f, sizeof f);
  return x < kPokerLimit ? 1 : 0;
}

double bio_entropy(uint32_t* values, size_t n) {
  if (values == nullptr || n == 0) return 0;
  const double ln_n = std::log(static_cast<double>(n));
  double sum = 0;
  for (size_t i = 0; i < n; ++i) {
    const uint32_t v = values[i];
    if (v == 0) continue;
    uint64_t c = 0;
    for (size_t j = i; j < n; ++j)
      if (values[j] == v) {
        values[j] = 0;
        ++c;
      }
    sum += static_cast<double>(c) * (ln_n - std::log(static_cast<double>(c)));
  }
  return sum / static_cast<double>(n) / 0.6931471805599453;
}

int bio_runs_tests(const uint8_t* bytes, size_t len) {
  if (bytes == nullptr || len == 0) return 0;
  const size_t stages = len == 1 ? 3 : len == 2 ? 4 : 5;
  const size_t bits = 8 * len;
  auto bit = [&](size_t k) { return (bytes[k / 8] >> (7 - k % 8)) & 1; };
  for (size_t s = 0; s < stages; ++s) {
    const size_t d = size_t{1} << s;
    for (size_t j = 0; j < d && j + d < bits; ++j) {
      uint64_t ones = 0, zeros = 0, runs = 1;
      int prev = -1;
      for (size_t k = j; k < bits; k += d) {
        const int b = bit(k);
        (b ? ones : zeros)++;
        if (prev >= 0 && b != prev) ++runs;
        prev = b;
      }
      const double n = static_cast<double>(ones + zeros);
      const double m = 2.0 * static_cast<double>(ones) * static_cast<double>(zeros) / n + 1.0;
      const double w = (m - 1.0) * (m - 2.0) / (n - 1.0);
      // A comparison that cannot be decided (n = 1, a negative variance) does not fail.
      if (std::fabs(static_cast<double>(runs) - m) > kRunsLimit * std::sqrt(w)) return 0;
    }
  }
  return 1;
}
