// The touch random source: the module table, the gathering call and the per-tap step with its
// block tests.
#include "kcar/bio.h"

#include <sys/time.h>

#include <cmath>
#include <cstring>
#include <new>
#include <vector>

#include "azu/crypto/hash.h"
#include "azu/support/sync.h"
#include "azu/support/timeutil.h"
#include "carriers/supsys.h"
#include "rzui/bridges.h"

namespace {

constexpr uint32_t kInvalid = 87;
constexpr uint32_t kNoMemory = 0x8009000Eu;
constexpr uint32_t kNoMutex = 0x8009001Du;
constexpr uint32_t kCancelled = 0x8010006Eu;
constexpr uint64_t kSourceKind = 4;  // bit 0 clear: gathered from the user
constexpr const char* kMutexName = "rirur_bio_mutex";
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

// ---- the module's handlers ----

uint32_t bio_nickname(void*, void* info) {
  auto* t = static_cast<TSupSysInfoText*>(info);
  if (t == nullptr || t->text == nullptr) return kInvalid;
  std::memcpy(t->text, "BIO_GUI", 8);
  t->length = 7;
  return 0;
}

uint32_t bio_instance(void*, void* info) {
  auto* i = static_cast<TSupSysInfoInstance*>(info);
  if (i == nullptr) return kInvalid;
  i->handle = 0;
  return 0;
}

uint32_t new_context(void** out) {
  auto* c = new (std::nothrow) TBioContext_();
  if (c == nullptr) return kNoMemory;
  c->buffer = new (std::nothrow) uint8_t[4]();
  if (c->buffer == nullptr) {
    delete c;
    return kNoMemory;
  }
  *out = c;
  return 0;
}

uint32_t bio_free(void* ctx, void*) {
  auto* c = static_cast<TBioContext_*>(ctx);
  if (c != nullptr) {
    delete[] c->buffer;
    delete c;
  }
  return 0;
}

uint32_t bio_dup(void*, void* info) {
  auto* d = static_cast<TSupSysInfoContextDup*>(info);
  return d == nullptr ? kInvalid : new_context(&d->new_module_ctx);
}

uint32_t bio_register(void*, void* info) {
  auto* r = static_cast<TSupSysInfoRegister*>(info);
  return r == nullptr ? kInvalid : new_context(&r->module_ctx);
}

// Flag set 1 only: six bits, all clear.
uint32_t bio_info_flags(void*, void* info) {
  auto* f = static_cast<TSupSysInfoFlags*>(info);
  if (f == nullptr) return kInvalid;
  if (f->set != SUPSYS_FLAGS_SYSTEM) return SUPSYS_ERR_NOT_SUPPORTED;
  if (f->buf != nullptr) {
    const uint64_t bits = f->bits < 6 ? f->bits : 6;
    std::memset(f->buf, 0, static_cast<size_t>((bits + 7) / 8));
  }
  f->bits = 6;
  return 0;
}

uint32_t bio_type(void*, void* info) {
  auto* t = static_cast<TRndmInfoType*>(info);
  if (t == nullptr) return kInvalid;
  t->type = kSourceKind;
  return 0;
}

// The gathering: the screen runs under the named mutex, so that gatherings wait for each other.
uint32_t gather(TBioContext_* ctx, TRndmInfoRandom* r) {
  const size_t n = static_cast<size_t>(r->length);
  TBioWndContext_ w;
  w.module_ctx = ctx;
  w.samples_needed = w.block_size = w.output_length = r->length;
  w.buffer = w.output = r->buffer;
  w.level = 100;
  std::vector<uint8_t> nibbles;
  std::vector<uint32_t> values;
  try {
    nibbles.assign(2 * n, 0);
    values.assign(3 * n, 0);
  } catch (const std::bad_alloc&) {
    return kNoMemory;
  }
  w.nibbles = nibbles.data();
  w.x_values = values.data();
  w.y_values = values.data() + n;
  w.interval_values = values.data() + 2 * n;
  uint32_t answer = kNoMutex;
  ubi_mutex_t m = nullptr;
  if (ubi_mutex_open(&m, kMutexName, 0) == 0 && ubi_mutex_lock(m) == 0) {
    const int32_t shown = rzui::show_dialog(&w);
    ubi_mutex_unlock(m);
    answer = shown == 0 ? w.status : kCancelled;
  }
  ubi_mutex_close(m);
  wipe(nibbles.data(), nibbles.size());
  wipe(values.data(), values.size() * sizeof(uint32_t));
  wipe(w.intervals, sizeof w.intervals);
  wipe(w.times, sizeof w.times);
  w.last_interval = 0;
  return answer;
}

uint32_t bio_rndm(void* ctx, void* info) {
  auto* r = static_cast<TRndmInfoRandom*>(info);
  if (ctx == nullptr || r == nullptr || r->length < BIO_MIN_LENGTH || r->buffer == nullptr) return kInvalid;
  const uint32_t answer = gather(static_cast<TBioContext_*>(ctx), r);
  // A failed gathering leaves nothing of a half-made result behind.
  if (answer != 0) wipe(r->buffer, static_cast<size_t>(r->length));
  return answer;
}

const TSupSysFunction_ kFunctions[] = {
    {SUPSYS_FUN_NICKNAME, bio_nickname},
    {SUPSYS_FUN_INSTANCE, bio_instance},
    {SUPSYS_FUN_CONTEXT_DUP, bio_dup},
    {SUPSYS_FUN_CONTEXT_FREE, bio_free},
    {SUPSYS_FUN_FLAGS, bio_info_flags},
    {SUPSYS_FUN_VERSIONSUPPORT, supsys_info_versionsupport},
    {RNDM_FUN_TYPE, bio_type},
    {SUPSYS_FUN_REGISTER, bio_register},
    {SUPSYS_FUN_UNREGISTER, bio_free},
    {RNDM_FUN_RANDOM, bio_rndm},
};
const TSupSysFunctionTable_ kTable = {sizeof kFunctions / sizeof kFunctions[0], kFunctions};

}  // namespace

extern "C" const TSupSysFunctionTable_* bio_gui_rndm_get_table(void) { return &kTable; }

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
