// The touch random source: the module table and the gathering call.
#include "kcar/bio.h"

#include <cstring>
#include <new>
#include <vector>

#include "azu/crypto/hash.h"
#include "azu/support/catalog.h"
#include "azu/support/loader.h"
#include "azu/support/sync.h"
#include "carriers/supsys.h"
#include "rzui/bridges.h"

namespace {

constexpr uint32_t kInvalid = 87;
constexpr uint32_t kNoMemory = 0x8009000Eu;
constexpr uint32_t kNoMutex = 0x8009001Du;
constexpr uint32_t kCancelled = 0x8010006Eu;
constexpr uint64_t kSourceKind = 4;  // bit 0 clear: gathered from the user
constexpr const char* kMutexName = "rirur_bio_mutex";

void wipe(void* p, size_t n) {
  if (p != nullptr) azu::crypto::wipe(p, n);
}

// ---- the module's handlers ----

// The information record is the framework's text buffer (256 bytes).
uint32_t bio_nickname(void*, void* info) {
  if (info == nullptr) return kInvalid;
  std::memcpy(info, "BIO_GUI", 8);
  return 0;
}

// The module's resource record: its message catalogue, opened on first use. The catalogue service
// reads the language's catalogue of the provider's folder first, then the fallback copy.
struct BIO_RESOURCE {
  std::once_flag once;
  support_resource* catalogue = nullptr;
};
BIO_RESOURCE g_resource;

void BIO_once_init() {
  support_init_locale();
  g_resource.catalogue = support_resource_open("librdrrndmbio_gui.cat");
}

uint32_t bio_instance(void*, void* info) {
  auto* i = static_cast<TSupSysInfoInstance*>(info);
  if (i == nullptr) return kInvalid;
  std::call_once(g_resource.once, BIO_once_init);
  i->handle = reinterpret_cast<uint64_t>(g_resource.catalogue);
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

// A fresh home asks this source: its section is installed with the default readers.
__attribute__((constructor)) static void bio_register_library(void) {
  support_register_linked_library("librdrrndmbio_gui.so");
  supsys_add_shipped_sections(
      "[CONFIG\\Random\\BIO_GUI]\n"
      "DLL = string:\"librdrrndmbio_gui.so\"\n"
      "[CONFIG\\Random\\BIO_GUI\\Default]\n");
}

AZU_EXPORT_SYMBOL(bio_gui_rndm_get_table, bio_gui_rndm_get_table)
