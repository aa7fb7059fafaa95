// The provider callbacks handed to carriers, the carrier message windows and the document hashes
// of signatures.
#include <pthread.h>
#include <time.h>

#include <atomic>
#include <cstring>
#include <string>
#include <vector>

#include "azu/crypto/random.h"
#include "azu/status.h"
#include "azu/support/catalog.h"
#include "azu/support/loader.h"
#include "azu/support/trace.h"
#include "kcar/carrier.h"
#include "kcar/context.h"
#include "kcar/hash_storage.h"
#include "kcar/keyset.h"
#include "kcar/lifecycle.h"
#include "kcar/services.h"
#include "kcont/callbacks.h"
#include "rzui/records.h"

namespace {

constexpr uint32_t kTitleText = 2162;
constexpr uint32_t kPollPeriodMs = 500;

void sleep_ms(uint32_t ms) {
  timespec t{static_cast<time_t>(ms / 1000), static_cast<long>(ms % 1000) * 1000000L};
  nanosleep(&t, nullptr);
}

bool take_flag(uint32_t* flag) {
  uint32_t expected = 1;
  return __atomic_compare_exchange_n(flag, &expected, 0u, false, __ATOMIC_SEQ_CST, __ATOMIC_SEQ_CST);
}

// The dialog entry points, found by name once per process.
template <typename Fn>
Fn dialog_entry(const char* name) {
  void* p = support_load_library_getaddr(nullptr, name);
  if (p == nullptr) SUPPORT_TRACE(SUPPORT_TRACE_ERROR, "Dialog entry point %s not found", name);
  return reinterpret_cast<Fn>(p);
}

uint32_t display_message(const CRYPTOAPI_MESSAGE_WND_CONFIG* request, bool automatic) {
  if (automatic) {
    static const RZDisplayMessageAuto_fn fn = dialog_entry<RZDisplayMessageAuto_fn>("RZDisplayMessageAuto");
    return fn != nullptr ? fn(nullptr, request) : AZU_NTE_SILENT_CONTEXT;
  }
  static const RZDisplayMessageEx_fn fn = dialog_entry<RZDisplayMessageEx_fn>("RZDisplayMessageEx");
  return fn != nullptr ? fn(request) : AZU_NTE_SILENT_CONTEXT;
}

void* window_of(PROV_CONTEXT* prov) {
  return prov != nullptr && prov->window_context != nullptr ? prov->window_context(prov) : nullptr;
}

uint16_t window_language() {
  support_wnd_language_update();
  return support_wnd_language_get();
}

// Shows text with the catalogue title; the dialog status.
uint32_t show_text(RZ_CALL_CTX_* ctx, void* window, const char* text, uint16_t type, bool automatic) {
  char* title = nullptr;
  if (get_full_title(ctx, kTitleText, &title) != 0 || title == nullptr || title[0] == 0) {
    rFreeMemory(ctx, title);
    return AZU_NTE_PROVIDER_DLL_FAIL;
  }
  char* utf8 = pcallctx_tchar2utf8(ctx, text);
  if (utf8 == nullptr) {
    rFreeMemory(ctx, title);
    return AZU_NTE_NO_MEMORY;
  }
  CRYPTOAPI_MESSAGE_WND_CONFIG request{window, window_language(), type, title, utf8};
  uint32_t r = display_message(&request, automatic);
  rFreeMemory(ctx, utf8);
  rFreeMemory(ctx, title);
  return r;
}

// A message window of the catalogue text: the dialog status, or the last error without a text.
uint32_t message_window(RZ_CALL_CTX_* ctx, PROV_CONTEXT* prov, uint32_t number, uint16_t type) {
  void* window = window_of(prov);
  char* text = kcar_get_export_tchar_string(ctx, number);
  if (text == nullptr) {
    uint32_t r = rGetLastError(ctx);
    return r != 0 ? r : AZU_NTE_BAD_KEY_STATE;
  }
  uint32_t r = carrier_wnd_warning_ex(ctx, window, text, type);
  rFreeMemory(ctx, text);
  return r;
}

// A yes/no window: 1 exactly when the user agreed. A missing text never counts as agreement.
uint32_t yes_no_window(RZ_CALL_CTX_* ctx, PROV_CONTEXT* prov, uint32_t number, uint16_t type) {
  void* window = window_of(prov);
  char* text = kcar_get_export_tchar_string(ctx, number);
  if (text == nullptr) return 0;
  uint32_t r = carrier_wnd_warning_ex(ctx, window, text, type);
  rFreeMemory(ctx, text);
  return r == 0 ? 1 : 0;
}

PROV_CONTEXT* provider_of(const CARRIER_PROVIDER_INFO& call) { return static_cast<PROV_CONTEXT*>(call.provider_ctx); }


template <typename F>
Carrier_Callback_fn slot(F f) {
  return reinterpret_cast<Carrier_Callback_fn>(reinterpret_cast<void*>(f));
}

const CARRIER_CALLBACKS kCallbacks = {
    kcont::Carrier_Encrypt,
    kcont::Carrier_Decrypt,
    kcont::Carrier_ComputeMac,
    slot(Carrier_GetCachedPassword),
    slot(Carrier_ShowMessage),
    slot(Carrier_ComputeHash),
    slot(Carrier_ComputeHMAC),
    slot(Carrier_GenRandom),
    slot(Carrier_ProtectedStore_Create),
    slot(Carrier_ProtectedStore_Destroy),
    slot(Carrier_ProtectedStore_Put),
    slot(Carrier_ProtectedStore_Get),
    slot(Carrier_ProtectedStore_Remove),
    slot(kcont::Carrier_DecodeAsn1blob),
};

}  // namespace

const CARRIER_CALLBACKS* kcar_carrier_callbacks() { return &kCallbacks; }

char* pcallctx_tchar2utf8(RZ_CALL_CTX_* ctx, const char* text) {
  if (text == nullptr) return nullptr;
  // The local code page of this system is UTF-8: the copy is the text itself.
  const size_t n = std::strlen(text);
  auto* out = static_cast<char*>(rAllocMemory(ctx, n + 1, RZ_MEM_GENERAL));
  if (out != nullptr) std::memcpy(out, text, n + 1);
  return out;
}

uint32_t carrier_wnd_warning_ex(RZ_CALL_CTX_* ctx, void* window, const char* text, uint16_t message_type) {
  if (text == nullptr) return AZU_ERROR_INVALID_PARAMETER;
  return show_text(ctx, window, text, message_type, false);
}

uint32_t carrier_wnd_read(RZ_CALL_CTX_* ctx, PROV_CONTEXT* prov) { return message_window(ctx, prov, 2000, 3); }
uint32_t carrier_wnd_write(RZ_CALL_CTX_* ctx, PROV_CONTEXT* prov, KCAR_CURRENT_PARAMS*) {
  return message_window(ctx, prov, 2001, 3);
}
uint32_t downgrade_secure_level_wnd(RZ_CALL_CTX_* ctx, PROV_CONTEXT* prov) { return message_window(ctx, prov, 2031, 3); }
uint32_t ask_unknown_format(RZ_CALL_CTX_* ctx, PROV_CONTEXT* prov) { return message_window(ctx, prov, 2139, 3); }
uint32_t carrier_delete_parts(RZ_CALL_CTX_* ctx, PROV_CONTEXT* prov) { return yes_no_window(ctx, prov, 2026, 3); }
uint32_t change_expiring_sespake_password(RZ_CALL_CTX_* ctx, PROV_CONTEXT* prov) {
  return yes_no_window(ctx, prov, 2155, 3);
}
uint32_t auto_format_warning(RZ_CALL_CTX_* ctx, PROV_CONTEXT* prov) { return yes_no_window(ctx, prov, 2165, 1); }

uint32_t ask_carrier_format(RZ_CALL_CTX_* ctx, KCAR_CURRENT_PARAMS* cp, PROV_CONTEXT* prov) {
  if (kstate(cp) == nullptr) return AZU_NTE_FAIL;
  void* window = window_of(prov);
  char* text = kcar_get_export_tchar_string(ctx, 2022);
  if (text == nullptr) {
    uint32_t r = rGetLastError(ctx);
    return r != 0 ? r : AZU_NTE_BAD_KEY_STATE;
  }
  std::string joined = std::string(get_current_reader_name(cp)) + text;
  rFreeMemory(ctx, text);
  return carrier_wnd_warning_ex(ctx, window, joined.c_str(), 3);
}

void* generic_callback_interrogation(void* arg) {
  auto* p = static_cast<KCAR_MESSAGE_POLL*>(arg);
  int32_t count = p->count;
  if (count == 0) return nullptr;
  while (pthread_mutex_trylock(p->shown) != 0) {
    if (p->interrogate(p->arg) != 0) {
      uint32_t expected = 0;
      __atomic_compare_exchange_n(p->auto_close, &expected, 1u, false, __ATOMIC_SEQ_CST, __ATOMIC_SEQ_CST);
      return nullptr;
    }
    sleep_ms(p->period_ms);
    if (count == 1) return nullptr;
    if (count != -1) --count;
  }
  pthread_mutex_unlock(p->shown);
  return nullptr;
}

uint32_t rzui_message_event_same_process(KCAR_CURRENT_PARAMS* cp, int32_t count, uint32_t period_ms,
                                         pthread_mutex_t* shown) {
  if (count == 0) return AZU_SCARD_W_CANCELLED_BY_USER;
  KCAR_CTX_STATE* st = kstate(cp);
  if (st == nullptr || shown == nullptr) return AZU_ERROR_INVALID_PARAMETER;
  while (pthread_mutex_trylock(shown) != 0) {
    if (take_flag(&st->auto_close)) return 0;
    sleep_ms(period_ms);
    if (count == 1) return AZU_SCARD_W_CANCELLED_BY_USER;
    if (count != -1) --count;
  }
  pthread_mutex_unlock(shown);
  return 0;
}

uint32_t kcar_should_close_autownd(RZ_CALL_CTX_*, CONTAINER_HANDLE* handle, uint32_t* flag) {
  if (handle == nullptr || handle->prov == nullptr || kstate(handle->prov->param226_carrier) == nullptr || flag == nullptr)
    return AZU_NTE_BAD_DATA;
  *flag = take_flag(&kstate(handle->prov->param226_carrier)->auto_close) ? 1 : 0;
  return 0;
}

uint32_t Carrier_ShowMessage(CARRIER_PROVIDER_INFO call, const char* text, uint32_t (*interrogate)(void*), void* arg,
                             uint32_t message_type) {
  if (text == nullptr || message_type < 1 || message_type > 3) return AZU_ERROR_INVALID_PARAMETER;
  RZ_CALL_CTX_* ctx = call.call_ctx;
  PROV_CONTEXT* prov = provider_of(call);
  const uint16_t type = static_cast<uint16_t>(message_type);
  void* window = window_of(prov);
  if (prov != nullptr && (prov->flags & PROV_FLAG_SILENT)) return AZU_NTE_SILENT_CONTEXT;
  KCAR_CTX_STATE* st = kstate(call.carrier_ctx);
  if (interrogate == nullptr || st == nullptr) return show_text(ctx, window, text, type, false);
  pthread_mutex_t shown;
  pthread_mutex_init(&shown, nullptr);
  pthread_mutex_lock(&shown);
  KCAR_MESSAGE_POLL poll{interrogate, arg, &st->auto_close, &shown, -1, kPollPeriodMs};
  pthread_t thread;
  if (pthread_create(&thread, nullptr, generic_callback_interrogation, &poll) != 0) {
    pthread_mutex_unlock(&shown);
    pthread_mutex_destroy(&shown);
    return AZU_NTE_FAIL;
  }
  uint32_t r = show_text(ctx, window, text, type, true);
  pthread_mutex_unlock(&shown);
  pthread_join(thread, nullptr);
  pthread_mutex_destroy(&shown);
  return r;
}

uint32_t Carrier_ComputeHash(CARRIER_PROVIDER_INFO call, uint32_t alg, const uint8_t* const* blobs,
                             const size_t* blob_lengths, uint32_t count, uint8_t* out, size_t* out_len) {
  PROV_CONTEXT* prov = provider_of(call);
  if (blobs == nullptr || blob_lengths == nullptr || count == 0 || out == nullptr || out_len == nullptr ||
      call.call_ctx == nullptr || prov == nullptr || prov->functions == nullptr || prov->functions->hash == nullptr)
    return AZU_ERROR_INVALID_PARAMETER;
  // The kit's hash takes one buffer: the blobs are joined in order.
  std::vector<uint8_t> joined;
  for (uint32_t i = 0; i < count; ++i) {
    if (blobs[i] == nullptr && blob_lengths[i] != 0) return AZU_ERROR_INVALID_PARAMETER;
    if (blob_lengths[i] != 0) joined.insert(joined.end(), blobs[i], blobs[i] + blob_lengths[i]);
  }
  PROV_CONTEXT copy = *prov;
  size_t len = *out_len;
  uint32_t r = prov->functions->hash(call.call_ctx, &copy, alg, joined.data(), joined.size(), out, &len);
  if (r == 0) *out_len = len;
  return r;
}

uint32_t Carrier_ComputeHMAC(CARRIER_PROVIDER_INFO call, uint32_t alg, const uint8_t* key, size_t key_len,
                             size_t data_len, const uint8_t* data, uint8_t* out, size_t* out_len) {
  PROV_CONTEXT* prov = provider_of(call);
  if (out_len == nullptr || data == nullptr || data_len == 0 || key_len == 0 || key == nullptr ||
      call.call_ctx == nullptr || prov == nullptr)
    return AZU_ERROR_INVALID_PARAMETER;
  size_t size = 0;
  if (alg == CALG_GR3411 || alg == CALG_GR3411_2012_256) size = 32;
  else if (alg == CALG_GR3411_2012_512) size = 64;
  else return AZU_NTE_BAD_ALGID;
  if (out == nullptr) {
    *out_len = size;
    return 0;
  }
  if (*out_len < size) {
    *out_len = size;
    return AZU_ERROR_MORE_DATA;
  }
  if (prov->functions == nullptr || prov->functions->hmac == nullptr) return AZU_NTE_FAIL;
  PROV_CONTEXT copy = *prov;
  size_t len = *out_len;
  uint32_t r = prov->functions->hmac(call.call_ctx, &copy, alg, key, key_len, data, data_len, out, &len);
  if (r != 0) {
    uint32_t e = rGetLastError(call.call_ctx);
    return e != 0 ? e : AZU_NTE_FAIL;
  }
  *out_len = len;
  return 0;
}

uint32_t Carrier_GenRandom(CARRIER_PROVIDER_INFO call, uint8_t* buf, size_t len, void*, void*, void* p1, void* p2,
                           void* p3) {
  PROV_CONTEXT* prov = provider_of(call);
  if (buf == nullptr || len == 0 || call.call_ctx == nullptr || prov == nullptr) return AZU_ERROR_INVALID_PARAMETER;
  void* gen = call.call_ctx->rng != nullptr ? call.call_ctx->rng : prov->random.gen;
  if (prov->random.generate == nullptr || gen == nullptr) return AZU_NTE_FAIL;
  return prov->random.generate(call.call_ctx, gen, buf, static_cast<uint32_t>(len), 0, p1, p2, p3) == 0 ? 0 : AZU_NTE_FAIL;
}

// ---- Document hashes ----

namespace {

bool hashes_on_carrier(const KCAR_CURRENT_PARAMS* cp) { return (kstate(cp)->fkc_options & KCAR_FKC_OPTION_CARRIER_HASH) != 0; }

// Data is recorded only when a confirmation can show it.
bool records_documents(RZ_CALL_CTX_* ctx) {
  KCAR_CONTEXT* mgr = kcar_manager_of(ctx);
  return mgr != nullptr && mgr->dtbs_display != 0;
}

struct OpFrame {
  KCAR_CURRENT_PARAMS* cp;
  explicit OpFrame(KCAR_CURRENT_PARAMS* c) : cp(c) {
    kcar_op_lock(cp);
    kstate(cp)->mutex_wanted = 1;
  }
  ~OpFrame() { kcar_release_context(cp); }
};

}  // namespace

uint32_t kcar_hash_init(RZ_CALL_CTX_* ctx, CONTAINER_HANDLE* handle, KCAR_CURRENT_PARAMS* cp, ALG_ID alg,
                        KCAR_HASH** out) {
  if (handle == nullptr || kstate(cp) == nullptr || out == nullptr) return AZU_ERROR_INVALID_PARAMETER;
  OpFrame frame(cp);
  auto* h = static_cast<KCAR_HASH*>(rAllocMemory(ctx, sizeof(KCAR_HASH), RZ_MEM_GENERAL));
  if (h == nullptr) return AZU_NTE_NO_MEMORY;
  *h = KCAR_HASH{nullptr, nullptr};
  uint32_t r = hashes_on_carrier(cp)
                   ? car_hash_init(ctx, handle->prov, cp, alg, &h->carrier_hash)
                   : HS_CreateElement(ctx, static_cast<HS_STORAGE*>(kstate(cp)->hash_storage), alg, &h->element);
  if (r != 0) {
    rFreeMemory(ctx, h);
    return r;
  }
  *out = h;
  return 0;
}

uint32_t kcar_hash_data(RZ_CALL_CTX_* ctx, CONTAINER_HANDLE* handle, KCAR_CURRENT_PARAMS* cp, KCAR_HASH* hash,
                        const uint8_t* data, size_t len) {
  if (handle == nullptr || kstate(cp) == nullptr || hash == nullptr || (data == nullptr && len != 0))
    return AZU_ERROR_INVALID_PARAMETER;
  OpFrame frame(cp);
  if (hashes_on_carrier(cp)) {
    size_t taken = 0;
    uint32_t r = car_hash_data(ctx, handle->prov, cp, hash->carrier_hash, data, len, &taken);
    return r != 0 ? r : taken < len ? AZU_NTE_FAIL : 0;
  }
  if (!records_documents(ctx)) return 0;
  return HS_HashData(ctx, hash->element, data, len);
}

uint32_t kcar_hash_check_hashval(RZ_CALL_CTX_* ctx, CONTAINER_HANDLE* handle, KCAR_CURRENT_PARAMS* cp, KCAR_HASH* hash,
                                 const uint8_t* value, size_t len) {
  if (handle == nullptr || kstate(cp) == nullptr || hash == nullptr || value == nullptr)
    return AZU_ERROR_INVALID_PARAMETER;
  OpFrame frame(cp);
  if (!hashes_on_carrier(cp)) return HS_CheckOrSetHashVal(ctx, hash->element, value, len);
  uint8_t held[64];
  size_t held_len = sizeof held;
  uint32_t r = car_hash_getval(ctx, handle->prov, cp, hash->carrier_hash, held, &held_len);
  // A carrier that holds no value has nothing the value could match.
  if (r == AZU_ERROR_FILE_NOT_FOUND) return AZU_NTE_BAD_HASH;
  if (r != 0) return r;
  if (held_len != len) return AZU_NTE_BAD_HASH;
  uint8_t diff = 0;
  for (size_t i = 0; i < len; ++i) diff |= static_cast<uint8_t>(held[i] ^ value[i]);
  return diff == 0 ? 0 : AZU_NTE_BAD_HASH;
}

uint32_t kcar_hash_destroy(RZ_CALL_CTX_* ctx, CONTAINER_HANDLE* handle, KCAR_CURRENT_PARAMS* cp, KCAR_HASH** hash) {
  if (hash == nullptr || *hash == nullptr) return 0;
  KCAR_HASH* h = *hash;
  HS_DeleteElement(h->element);
  if (h->carrier_hash != nullptr && kstate(cp) != nullptr && handle != nullptr) {
    OpFrame frame(cp);
    car_hash_destroy(ctx, handle->prov, cp, h->carrier_hash);
  }
  rFreeMemory(ctx, h);
  *hash = nullptr;
  return 0;
}

namespace {

uint32_t unknown_format_answer(RZ_CALL_CTX_* ctx, PROV_CONTEXT* prov, uint32_t r) {
  if (r != AZU_ERROR_UNSUPPORTED_TYPE) return r;
  return ask_unknown_format(ctx, prov) != 0 ? AZU_SCARD_W_CANCELLED_BY_USER : 0;
}

}  // namespace

uint32_t car_hvis_ask(RZ_CALL_CTX_* ctx, CONTAINER_HANDLE* handle, KCAR_CURRENT_PARAMS* cp, void* sign,
                      void* display) {
  car_release_reader(cp);
  return unknown_format_answer(ctx, handle->prov, PerformAskSign(ctx, handle->prov, cp, sign, display));
}

uint32_t car_hvis_hash_doing_all(RZ_CALL_CTX_* ctx, CONTAINER_HANDLE* handle, KCAR_CURRENT_PARAMS* cp,
                                 const uint8_t* value, size_t len) {
  HS_SIGN_RECORD* sign = nullptr;
  HS_SIGN_DISPLAY_RECORD* display = nullptr;
  HS_USED_IDS* used = nullptr;
  auto* storage = static_cast<HS_STORAGE*>(kstate(cp)->hash_storage);
  uint32_t r = HS_MakeDocumentsCopies(ctx, storage, value, len, &sign, &display, &used);
  if (r != 0 && r != AZU_ERROR_FILE_NOT_FOUND) return r;
  car_release_reader(cp);
  r = unknown_format_answer(ctx, handle->prov, PerformAskSign(ctx, handle->prov, cp, sign, display));
  HS_DeleteDocumentsCopies(ctx, sign, display);
  HS_DeleteUsedElements(ctx, storage, used, false);
  return r;
}
