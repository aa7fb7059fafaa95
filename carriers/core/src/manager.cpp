// The carrier manager: settings, authentication-position defaults, SESPAKE preferences, password
// policies, the client identifier and the reader lists.
#include "kcar/manager.h"
#include "kcar/auth.h"

#include <ctime>
#include <cstring>
#include <mutex>
#include <string>
#include <vector>

#include <unistd.h>

#include "azu/status.h"
#include "azu/support/home.h"
#include "azu/support/identity.h"
#include "azu/support/registry.h"
#include "azu/support/trace.h"
#include "carriers/supsys.h"
#include "carriers/rdr.h"
#include "kcar/client_settings.h"
#include "kcar/context.h"
#include "kcar/curves.h"
#include "kcar/encryption.h"
#include "kcar/lockrank.h"
#include "kcar/selection_registry.h"
#include "kcar/sm_cache.h"
#include "kcar/virtual_split.h"


namespace {

enum Made : uint32_t {
  kMutex = 1u << 0,
  kCacheLock = 1u << 1,
  kPasswordsLock = 1u << 2,
  kSmLock = 1u << 3,
  kSplitLock = 1u << 4,
  kSelectionLock = 1u << 5,
  kSettingsLock = 1u << 6,
};

constexpr uint16_t kPosDefault[5] = {1, 2, 2, 3, 3};  // positions 1..5

// Bit offset of position n (1..5) in the internal form.
int internal_shift(int pos) {
  static const int s[5] = {4, 2, 0, 6, 8};
  return s[pos - 1];
}
int config_shift(int pos) {
  static const int s[5] = {8, 4, 0, 12, 16};
  return s[pos - 1];
}

uint16_t fill_defaults(uint16_t v) {
  for (int p = 1; p <= 5; ++p) {
    int sh = internal_shift(p);
    if (((v >> sh) & 3) == 0) v = static_cast<uint16_t>(v | kPosDefault[p - 1] << sh);
  }
  return v;
}

int level(uint16_t v, int pos) { return (v >> internal_shift(pos)) & 3; }
uint16_t with_level(uint16_t v, int pos, int lvl) {
  int sh = internal_shift(pos);
  return static_cast<uint16_t>((v & ~(3u << sh)) | (static_cast<unsigned>(lvl) << sh));
}

KCAR_TIME now() {
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return KCAR_TIME{ts.tv_sec, static_cast<int32_t>(ts.tv_nsec / 1000)};
}
KCAR_TIME add(KCAR_TIME a, KCAR_TIME b) {
  KCAR_TIME r{a.sec + b.sec, a.usec + b.usec};
  if (r.usec >= 1000000) {
    r.sec += 1;
    r.usec -= 1000000;
  }
  return r;
}
bool after(KCAR_TIME a, KCAR_TIME b) { return a.sec > b.sec || (a.sec == b.sec && a.usec > b.usec); }

bool get_long(const char* path, int32_t* v) { return support_registry_get_long(path, v) == 0; }
int get_bool(const char* path, int dflt) {
  int v = 0;
  if (support_registry_get_bool(path, &v) != 0) {
    int32_t l = 0;
    if (support_registry_get_long(path, &l) != 0) return dflt;
    return l != 0;
  }
  return v != 0;
}
bool has_value(const char* path) {
  int v = 0;
  int32_t l = 0;
  return support_registry_get_bool(path, &v) == 0 || support_registry_get_long(path, &l) == 0;
}

PROV_CONTEXT* prov_of(RZ_CALL_CTX_* ctx) { return ctx ? static_cast<PROV_CONTEXT*>(ctx->provider) : nullptr; }

void free_sm_list(RZ_CALL_CTX_* ctx, KCAR_SM_LIST* l) {
  rFreeMemory(ctx, l->ids);
  l->ids = nullptr;
  l->count = 0;
}

bool is_array_slot(const KCAR_CONTEXT* m, const KCAR_RDR_SLOT* s) {
  return m->slots != nullptr && s >= m->slots && s < m->slots + m->slot_count;
}

const uint32_t kEdwardsList[] = {11, 9, 10, 4, 2};
const uint32_t kPlainList[] = {9, 10, 11, 2};

bool in_list(const KCAR_SM_LIST* l, uint32_t v) {
  if (l == nullptr) return false;
  for (uint64_t i = 0; i < l->count; ++i)
    if (l->ids[i] == v) return true;
  return false;
}

}  // namespace

extern "C" {

uint32_t kcar_crc32(const void* data, size_t len) {
  uint32_t c = 0xFFFFFFFFu;
  const auto* p = static_cast<const uint8_t*>(data);
  for (size_t i = 0; i < len; ++i) {
    c ^= p[i];
    for (int k = 0; k < 8; ++k) c = (c & 1) ? (c >> 1) ^ 0xEDB88320u : c >> 1;
  }
  return c ^ 0xFFFFFFFFu;
}

KCAR_CONTEXT* kcar_manager_of(RZ_CALL_CTX_* ctx) {
  PROV_CONTEXT* p = prov_of(ctx);
  return p ? p->manager : nullptr;
}

uint32_t car_config_get_string(const char* path, char* buf, size_t* len) { return support_registry_get_string(path, buf, len); }
uint32_t car_config_put_string(const char* path, const char* value) { return support_registry_put_string(path, value); }
uint32_t car_config_delete_param(const char* path) { return support_registry_delete_param(path); }
uint32_t car_config_search_open(const char* path, int kind, void** h, size_t* max_name_len) {
  return support_registry_search_open(path, kind, reinterpret_cast<support_registry_search**>(h), max_name_len);
}
uint32_t car_config_search_close(void* h) { return support_registry_search_close(static_cast<support_registry_search*>(h)); }
uint32_t car_config_get_next_param(void* h, char* name, size_t* len) {
  return support_registry_get_param(static_cast<support_registry_search*>(h), name, len);
}
uint32_t car_config_get_param(void* h, char* name, size_t* len) {
  return support_registry_get_param(static_cast<support_registry_search*>(h), name, len);
}
uint32_t car_config_get_long(const char* path, int32_t* value) { return support_registry_get_long(path, value); }
uint32_t car_config_get_bool(const char* path, int* value) { return support_registry_get_bool(path, value); }
uint32_t car_config_put_long(const char* path, int32_t value) { return support_registry_put_long(path, value); }

uint16_t kcar_auth_positions_from_config(uint32_t config) {
  uint16_t v = 0;
  for (int p = 1; p <= 5; ++p)
    v = static_cast<uint16_t>(v | ((config >> config_shift(p)) & 3u) << internal_shift(p));
  v = fill_defaults(v);
  if (level(v, 1) == 3) v = with_level(v, 1, 2);
  if (level(v, 3) == 1) v = with_level(v, 3, 2);
  return v;
}

uint32_t kcar_auth_positions_to_config(uint16_t internal) {
  uint32_t c = 0;
  for (int p = 1; p <= 5; ++p) c |= static_cast<uint32_t>(level(internal, p)) << config_shift(p);
  return c;
}

uint32_t current_cache_size(void) {
  int32_t v = 0;
  if (!get_long("\\config\\parameters\\cached", &v) || v < 0) return 0;
  return v > static_cast<int32_t>(KCAR_MAX_CACHE) ? KCAR_MAX_CACHE : static_cast<uint32_t>(v);
}

void get_cache_enable_flag(RZ_CALL_CTX_* ctx, uint32_t flags, uint32_t* out) {
  KCAR_CONTEXT* m = kcar_manager_of(ctx);
  *out = (flags & 0x00400000u) == 0 && (m == nullptr || !m->cache_disabled);
}

void get_start_auth_positions(RZ_CALL_CTX_* ctx, uint32_t flags, uint32_t* out) {
  KCAR_CONTEXT* m = kcar_manager_of(ctx);
  if (m == nullptr || out == nullptr) return;
  if (!RZC_RWLOCK_RDLOCK_impl(ctx, &m->settings_lock)) return;
  uint16_t pos = m->auth_positions;
  uint16_t companion = m->auth_companion;
  RZC_RWLOCK_UNLOCK(ctx, &m->settings_lock);
  if ((flags & (0x00400000u | 0x00200000u)) != 0 || m->cache_disabled) {
    for (int p = 1; p <= 5; ++p)
      if (level(pos, p) == 3) pos = with_level(pos, p, 2);
  }
  if (flags & PROV_FLAG_MACHINE_KEYSET) pos = static_cast<uint16_t>((pos & 0xFC00u) | 0x29Au);
  *out = static_cast<uint32_t>(pos) | static_cast<uint32_t>(companion) << 16;
}

uint32_t set_default_auth_positions(RZ_CALL_CTX_* ctx, uint32_t positions) {
  KCAR_CONTEXT* m = kcar_manager_of(ctx);
  if (m == nullptr) return AZU_ERROR_INVALID_PARAMETER;
  uint16_t v = fill_defaults(static_cast<uint16_t>(positions & 0xFFFFu));
  if (level(v, 3) == 1 || level(v, 1) == 3) return AZU_NTE_BAD_DATA;
  uint32_t st = support_registry_put_long("\\config\\parameters\\AuthPositions",
                                          static_cast<int32_t>(kcar_auth_positions_to_config(v)));
  if (st != 0) return st;
  if (!RZC_RWLOCK_WRLOCK_impl(ctx, &m->settings_lock)) return rGetLastError(ctx);
  m->auth_positions = v;
  m->auth_companion = static_cast<uint16_t>(positions >> 16);
  RZC_RWLOCK_UNLOCK(ctx, &m->settings_lock);
  return 0;
}

uint32_t create_password_policies_list(RZ_CALL_CTX_* ctx, car_list_* list) {
  static const char kSection[] = "\\config\\parameters\\PasswordPolicies";
  support_registry_search* h = nullptr;
  size_t longest = 0;
  uint32_t st = support_registry_search_open(kSection, SUPPORT_REGISTRY_VALUES, &h, &longest);
  if (st != 0) return st;
  car_list_ collected;
  car_list_init(&collected, mp_work_terminator);
  std::vector<char> name(longest + 1);
  for (;;) {
    size_t len = name.size();
    st = support_registry_get_param(h, name.data(), &len);
    if (st != 0) break;
    std::string path = std::string(kSection) + "\\" + name.data();
    if (path.size() > SUPPORT_REGISTRY_MAX_PATH) {
      st = AZU_ERROR_INVALID_PARAMETER;
      break;
    }
    size_t vlen = 0;
    st = support_registry_get_string(path.c_str(), nullptr, &vlen);
    if (st != 0) break;
    auto* value = static_cast<char*>(rAllocMemory(ctx, vlen + 1, RZ_MEM_GENERAL));
    if (value == nullptr) {
      st = AZU_NTE_NO_MEMORY;
      break;
    }
    st = support_registry_get_string(path.c_str(), value, &vlen);
    if (st == 0) st = car_list_push_back(ctx, &collected, value);
    if (st != 0) {
      rFreeMemory(ctx, value);
      break;
    }
  }
  support_registry_search_close(h);
  if (st != AZU_ERROR_FILE_NOT_FOUND) {
    car_list_clear(ctx, &collected);
    return st;
  }
  car_list_clear(ctx, list);
  *list = collected;
  return 0;
}

void delete_password_policies_list(RZ_CALL_CTX_* ctx, car_list_* list) { car_list_clear(ctx, list); }

car_list_* policy_from_context_default(KCAR_CONTEXT* mgr) { return mgr ? &mgr->password_policies : nullptr; }

uint32_t ReadSMList(RZ_CALL_CTX_* ctx, const char* path, KCAR_SM_LIST* list) {
  list->ids = nullptr;
  list->count = 0;
  size_t len = 0;
  if (support_registry_get_hex(path, nullptr, &len) != 0 || len == 0) return 0;
  std::vector<unsigned char> bytes(len);
  if (support_registry_get_hex(path, bytes.data(), &len) != 0) return AZU_NTE_FAIL;
  for (size_t i = 0; i < len; ++i) {
    unsigned b = bytes[i];
    if (!((b >= 1 && b <= 4) || (b >= 9 && b <= 15))) return 0;
  }
  list->ids = static_cast<uint32_t*>(rAllocMemory(ctx, len * sizeof(uint32_t), RZ_MEM_GENERAL));
  if (list->ids == nullptr) return AZU_NTE_NO_MEMORY;
  for (size_t i = 0; i < len; ++i) list->ids[i] = bytes[i];
  list->count = len;
  return 0;
}

void init_prefer_list(const KCAR_CONTEXT* mgr, KCAR_SM_LIST* out, int edwards) {
  if (mgr != nullptr && mgr->prefer_sespake.count != 0) {
    *out = mgr->prefer_sespake;
  } else if (edwards) {
    *out = KCAR_SM_LIST{const_cast<uint32_t*>(kEdwardsList), 5};
  } else {
    *out = KCAR_SM_LIST{const_cast<uint32_t*>(kPlainList), 4};
  }
}

void init_ban_list(const KCAR_CONTEXT* mgr, KCAR_SM_LIST* out) {
  *out = mgr != nullptr ? mgr->banned_sespake : KCAR_SM_LIST{nullptr, 0};
}

}  // extern "C"

uint32_t find_suitable_crypt_params(RZ_CALL_CTX_* ctx, const KCAR_SM_LIST* preferred,
                                    const KCAR_SM_LIST* banned, const KCAR_SM_LIST* offered,
                                    LPCRYPT_PARAMS* out) {
  const void* prov = prov_of(ctx);
  if (preferred != nullptr) {
    for (uint64_t i = 0; i < preferred->count; ++i) {
      uint32_t id = preferred->ids[i];
      if (in_list(banned, id) || !in_list(offered, id)) continue;
      if (LPCRYPT_PARAMS p = IDg_2_LPCRYPT_PARAMS(prov, id, 0)) {
        *out = p;
        return 0;
      }
    }
  }
  if (offered != nullptr) {
    for (uint64_t i = 0; i < offered->count; ++i) {
      uint32_t id = offered->ids[i];
      if (in_list(banned, id)) continue;
      if (LPCRYPT_PARAMS p = IDg_2_LPCRYPT_PARAMS(prov, id, 0)) {
        *out = p;
        return 0;
      }
    }
  }
  return AZU_SCARD_E_CARD_UNSUPPORTED;
}

extern "C" {

void init_carrier_session_id(CONTAINER_HANDLE* handle) {
  if (handle == nullptr || handle->client_id != 0) return;
  PROV_CONTEXT* prov = handle->prov;
  uint32_t level = prov ? prov->protection_level : 1;
  if (level < 2) {
    char uid[1024];
    size_t len = sizeof(uid);
    uint32_t pid = static_cast<uint32_t>(getpid());
    std::vector<unsigned char> bytes;
    if (support_user_id(&len, uid) == 0) {
      size_t n = strnlen(uid, sizeof(uid));
      bytes.assign(uid, uid + n);
    }
    // Without a readable user id the pid alone is hashed, so that clients never share an id
    // made of a failure status.
    const auto* pb = reinterpret_cast<const unsigned char*>(&pid);
    bytes.insert(bytes.end(), pb, pb + sizeof(pid));
    uint32_t id = kcar_crc32(bytes.data(), bytes.size());
    handle->client_id = id == 0 ? 1 : id;
    return;
  }
  if (prov->context_info != nullptr && prov->context_info_len == 12) {
    uint32_t magic;
    std::memcpy(&magic, prov->context_info, 4);
    if (magic == 0x4321u) {
      uint64_t id;
      std::memcpy(&id, prov->context_info + 4, 8);
      handle->client_id = id == 0 ? 1 : id;
    }
  }
}

int init_carrier_context(RZ_CALL_CTX_* ctx) {
  PROV_CONTEXT* prov = prov_of(ctx);
  if (prov == nullptr) return 0;
  if (!RZC_RWLOCK_RDLOCK_impl(ctx, &prov->reader_lock)) {
    SUPPORT_TRACE(SUPPORT_TRACE_ERROR, "Cannot acquire ReaderLock");
    return 0;
  }
  bool have = prov->manager != nullptr;
  RZC_RWLOCK_UNLOCK(ctx, &prov->reader_lock);
  if (have) return 1;
  if (!RZC_RWLOCK_WRLOCK_impl(ctx, &prov->reader_lock)) {
    SUPPORT_TRACE(SUPPORT_TRACE_ERROR, "Cannot acquire ReaderLock");
    return 0;
  }
  if (prov->manager == nullptr) {
    prov->manager = kcar_init(ctx, 0);
    if (prov->manager == nullptr) SUPPORT_TRACE(SUPPORT_TRACE_ERROR, "kcar_init failed");
  }
  have = prov->manager != nullptr;
  RZC_RWLOCK_UNLOCK(ctx, &prov->reader_lock);
  return have ? 1 : 0;
}

KCAR_CONTEXT* kcar_init(RZ_CALL_CTX_* ctx, uint32_t service) {
  PROV_CONTEXT* prov = prov_of(ctx);
  int kind = prov ? prov->rwlock_kind : 0;
  if (support_load_library() != 0) {
    rSetLastError(ctx, AZU_NTE_SYS_ERR);
    return nullptr;
  }
  auto* m = static_cast<KCAR_CONTEXT*>(rAllocMemory(ctx, sizeof(KCAR_CONTEXT), RZ_MEM_GENERAL));
  if (m == nullptr) return nullptr;
  car_list_init(&m->password_policies, mp_work_terminator);
  InitPassStack(ctx, m);
  car_tree_init(tchar_string_comparator, mp_work_terminator, no_terminator, &m->sm_tree);
  car_tree_init(tchar_string_comparator, mp_work_terminator, no_terminator, &m->split_tree);
  init_fcd_cache(m);

  auto fail = [&](uint32_t err) -> KCAR_CONTEXT* {
    if (err != 0) rSetLastError(ctx, err);
    kcar_done(ctx, m);
    return nullptr;
  };

  int32_t v = 0;
  m->cache_limit = current_cache_size();
  if (pthread_mutex_init(&m->rdr_mutex, nullptr) != 0) return fail(AZU_NTE_FAIL);
  m->made |= kMutex;
  uint64_t slots = 10;
  if (get_long("\\config\\parameters\\dynamic_rdr_cache_size", &v) && static_cast<uint32_t>(v) <= KCAR_MAX_RDR_SLOTS)
    slots = static_cast<uint32_t>(v);
  m->slot_count = slots;
  if (slots != 0) {
    m->slots = static_cast<KCAR_RDR_SLOT*>(rAllocMemory(ctx, slots * sizeof(KCAR_RDR_SLOT), RZ_MEM_GENERAL));
    if (m->slots == nullptr) {
      m->slot_count = 0;
      return fail(AZU_NTE_NO_MEMORY);
    }
  }
  m->dynamic_readers = (get_long("\\config\\parameters\\dynamic_readers", &v) && (v == 0 || v == 1)) ? static_cast<uint32_t>(v) : 0;
  uint32_t ms = 100;
  if (get_long("\\config\\parameters\\dynamic_rdr_refresh_ms", &v) && static_cast<uint32_t>(v) <= 3600000u)
    ms = static_cast<uint32_t>(v);
  m->refresh_interval = KCAR_TIME{ms / 1000, static_cast<int32_t>((ms % 1000) * 1000)};
  m->cache_disabled = get_long("\\config\\parameters\\ContainerCacheDisable", &v) && v == 1;
  m->auth_positions = get_long("\\config\\parameters\\AuthPositions", &v)
                          ? kcar_auth_positions_from_config(static_cast<uint32_t>(v))
                          : static_cast<uint16_t>(0x3DA);
  m->auth_companion = 0;
  m->provider_type_filter = has_value("\\config\\parameters\\FilterEnumByProviderType")
                                ? static_cast<uint32_t>(get_bool("\\config\\parameters\\FilterEnumByProviderType", 0))
                                : 2u;
  m->default_header_version = (get_long("\\config\\parameters\\DefaultLegacyHeaderVersion", &v) && v == 4) ? 4 : 2;
  m->select_on_delete = get_bool("\\config\\Parameters\\show_select_window_on_delete", 0);
  if (has_value("\\config\\Parameters\\ShortContainerNameInAuthSchemes"))
    m->short_names = get_bool("\\config\\Parameters\\ShortContainerNameInAuthSchemes", 0);
  else
    m->short_names = get_bool("\\config\\Parameters\\ShortEncryptionContainerName", 0);
  m->work_without_carrier = get_bool("\\config\\Parameters\\AllowWorkWithoutCarrier", 0);
  m->dtbs_display = get_bool("\\config\\Parameters\\EnableDTBSDisplay", 0);
  m->no_file_mutexes = get_bool("\\config\\Parameters\\disable_container_filemutexes", 0);
  m->no_reader_search_window = get_bool("\\config\\Parameters\\DisableFindReaderWindow", 0);

  car_tree_init(tchar_string_comparator, mp_work_terminator, lpkfcu_list_terminator, &m->cache_tree);
  if (init_current_params_cache(ctx, m) != 0) return fail(AZU_NTE_FAIL);
  m->made |= kCacheLock;

  uint32_t st = ReadSMList(ctx, "\\config\\parameters\\DefaultPreferSESPAKEParams", &m->prefer_sespake);
  if (st == 0) st = ReadSMList(ctx, "\\config\\parameters\\BannedSESPAKEParams", &m->banned_sespake);
  if (st != 0) return fail(st);

  if (!RZC_RWLOCK_INIT(ctx, &m->passwords_lock, kind)) return fail(0);
  m->made |= kPasswordsLock;
  if (init_sm_cache(ctx, m) != 0) return fail(0);
  m->made |= kSmLock;
  if (!RZC_RWLOCK_INIT(ctx, &m->selection_lock, kind)) return fail(0);
  m->made |= kSelectionLock;
  if (vnk_init_cache(ctx, m) != 0) return fail(0);
  m->made |= kSplitLock;
  if (!RZC_RWLOCK_INIT(ctx, &m->settings_lock, kind)) return fail(0);
  m->made |= kSettingsLock;
  if ((st = create_unique_filters_dict(ctx, &m->unique_filters)) != 0) return fail(st);
  if ((st = create_carrier_types_dict(ctx, &m->carrier_types)) != 0) return fail(st);
  car_list_* providers = nullptr;
  if ((st = create_provider_settings_collection(ctx, &providers)) != 0) return fail(st);
  m->provider_settings = providers;

  m->password_tries = (get_long("\\config\\password_retry", &v) && v >= 1 && v <= 254) ? static_cast<uint32_t>(v) : 5;
  m->encryption_carriers = encryption_carrier_info_init(ctx);
  if (m->encryption_carriers == nullptr) return fail(AZU_NTE_NO_MEMORY);
  m->service = service;
  m->cache_passwords_disabled = get_long("\\config\\Parameters\\DisableCachePasswords", &v) ? static_cast<uint64_t>(static_cast<int64_t>(v)) : 0;
  m->saved_passwords_disabled = get_long("\\config\\Parameters\\DisableSavedPasswords", &v) && v != 0;
  st = create_password_policies_list(ctx, &m->password_policies);
  if (st != 0 && st != AZU_ERROR_FILE_NOT_FOUND) return fail(st);
  return m;
}

void kcar_done(RZ_CALL_CTX_* ctx, KCAR_CONTEXT* m) {
  if (m == nullptr) return;
  car_tree_clear(ctx, &m->passwords_tree);
  if (m->made & kPasswordsLock) RZC_RWLOCK_DESTROY(ctx, &m->passwords_lock);
  done_sm_cache(ctx, m);
  if (m->made & kSmLock) RZC_RWLOCK_DESTROY(ctx, &m->sm_lock);
  done_fcd_cache(ctx, m);
  if (m->made & kSelectionLock) RZC_RWLOCK_DESTROY(ctx, &m->selection_lock);
  if (m->saved_password_key != 0 && m->key_destroy != nullptr) m->key_destroy(m->saved_password_key);
  m->saved_password_key = 0;
  car_tree_clear(ctx, &m->cache_tree);
  vnk_done_cache(ctx, m);
  if (m->made & kCacheLock) RZC_RWLOCK_DESTROY(ctx, &m->cache_lock);
  if (m->made & kSettingsLock) RZC_RWLOCK_DESTROY(ctx, &m->settings_lock);
  delete_unique_filters_dict(ctx, m->unique_filters);
  delete_carrier_types_dict(ctx, m->carrier_types);
  delete_provider_settings_collection(ctx, static_cast<car_list_*>(m->provider_settings));
  m->unique_filters = m->carrier_types = nullptr;
  m->provider_settings = nullptr;
  if (m->made & kSplitLock) RZC_RWLOCK_DESTROY(ctx, &m->split_lock);
  free_sm_list(ctx, &m->prefer_sespake);
  free_sm_list(ctx, &m->banned_sespake);
  if (m->made & kMutex) pthread_mutex_lock(&m->rdr_mutex);
  for (uint64_t i = 0; i < m->slot_count; ++i)
    if (m->slots[i].list != nullptr) supsys_unregister_all(m->slots[i].list, 1);
  rFreeMemory(ctx, m->slots);
  m->slots = nullptr;
  m->slot_count = 0;
  if (m->made & kMutex) {
    pthread_mutex_unlock(&m->rdr_mutex);
    pthread_mutex_destroy(&m->rdr_mutex);
  }
  encryption_carrier_info_done(ctx, static_cast<KCAR_ENC_LIST*>(m->encryption_carriers));
  m->encryption_carriers = nullptr;
  car_list_clear(ctx, &m->password_policies);
  rFreeMemory(ctx, m);
}

// Registers every configured reader into a slot without a list, or refreshes a slot with one.
static uint32_t fill_slot(RZ_CALL_CTX_* ctx, KCAR_CONTEXT* m, KCAR_RDR_SLOT* s) {
  if (s->list == nullptr) {
    TSupSysList_* list = nullptr;
    if (rdr_register_start(&list) != 0) return AZU_NTE_PROVIDER_DLL_FAIL;
    if (rdr_register_all(list) != 0) {
      supsys_unregister_all(list, 1);
      return AZU_NTE_PROVIDER_DLL_FAIL;
    }
    s->list = list;
    s->expiry = add(now(), m->refresh_interval);
    return 0;
  }
  return kcar_refresh_rdr_list(ctx, s) ? 0 : rGetLastError(ctx);
}

uint32_t get_fullfilled_rdr_list(RZ_CALL_CTX_* ctx, const KCAR_TIME* /*interval*/, KCAR_RDR_SLOT* slot) {
  KCAR_CONTEXT* m = kcar_manager_of(ctx);
  if (slot == nullptr || m == nullptr) return AZU_ERROR_INVALID_PARAMETER;
  return fill_slot(ctx, m, slot);
}

int kcar_refresh_rdr_list(RZ_CALL_CTX_* ctx, KCAR_RDR_SLOT* slot) {
  KCAR_CONTEXT* m = kcar_manager_of(ctx);
  if (m == nullptr || slot == nullptr || slot->list == nullptr) return 1;
  if (m->dynamic_readers != 1) return 1;
  KCAR_TIME t = now();
  if (!after(t, slot->expiry) && slot->force_refresh == 0) return 1;
  if (rdr_register_all_ext(slot->list, 9) != 0) {
    SUPPORT_TRACE(SUPPORT_TRACE_ERROR, " supsys_register_all_ext fail");
    rSetLastError(ctx, AZU_NTE_PROVIDER_DLL_FAIL);
    return 0;
  }
  slot->force_refresh = 0;
  slot->expiry = add(t, m->refresh_interval);
  return 1;
}

static const char* requested_reader(const char* reader, const char* type) {
  static const char* const kNames[] = {"REGISTRY", "HDIMAGE", "CLOUD", "HSM"};
  for (const char* n : kNames) {
    if (reader != nullptr && strcasecmp(reader, n) == 0) return reader;
    if (type != nullptr && strcasecmp(type, n) == 0) return type;
  }
  return nullptr;
}

static KCAR_RDR_SLOT* private_slot(RZ_CALL_CTX_* ctx) {
  return static_cast<KCAR_RDR_SLOT*>(rAllocMemory(ctx, sizeof(KCAR_RDR_SLOT), RZ_MEM_GENERAL));
}

static void free_private(RZ_CALL_CTX_* ctx, KCAR_RDR_SLOT* s) {
  if (s->list != nullptr) supsys_unregister_all(s->list, 1);
  rFreeMemory(ctx, s);
}

uint32_t kcar_open_rdr_list(RZ_CALL_CTX_* ctx, const char* reader, const char* type, KCAR_RDR_SLOT** out) {
  KCAR_CONTEXT* m = kcar_manager_of(ctx);
  if (m == nullptr || out == nullptr) return AZU_ERROR_INVALID_PARAMETER;
  *out = nullptr;
  if (m->dynamic_readers == 0) {
    if (m->slot_count == 0) {
      // No shared slot: a private list serves this search (closed and freed with it).
      KCAR_RDR_SLOT* s = private_slot(ctx);
      if (s == nullptr) return AZU_NTE_NO_MEMORY;
      uint32_t st = fill_slot(ctx, m, s);
      if (st != 0) {
        SUPPORT_TRACE(SUPPORT_TRACE_ERROR, "Cannot register a static reader list, err: 0x%X", st);
        free_private(ctx, s);
        return st;
      }
      *out = s;
      return 0;
    }
    pthread_mutex_lock(&m->rdr_mutex);
    uint32_t st = fill_slot(ctx, m, &m->slots[0]);
    pthread_mutex_unlock(&m->rdr_mutex);
    if (st != 0) {
      SUPPORT_TRACE(SUPPORT_TRACE_ERROR, "Cannot register a static reader list, err: 0x%X", st);
      return st;
    }
    *out = &m->slots[0];
    return 0;
  }
  if (const char* req = requested_reader(reader, type)) {
    KCAR_RDR_SLOT* s = private_slot(ctx);
    if (s == nullptr) return AZU_NTE_NO_MEMORY;
    uint32_t st = rdr_register_start(&s->list) != 0 ? AZU_NTE_PROVIDER_DLL_FAIL : 0;
    if (st == 0) {
      uint32_t r = rdr_register_one(s->list, req);
      if (r == AZU_ERROR_FILE_NOT_FOUND) st = AZU_NTE_KEYSET_ENTRY_BAD;
      else if (r != 0) st = AZU_NTE_PROVIDER_DLL_FAIL;
    }
    if (st != 0) {
      SUPPORT_TRACE(SUPPORT_TRACE_ERROR, "Cannot register a requested reader, err: 0x%X", st);
      free_private(ctx, s);
      return st;
    }
    s->expiry = add(now(), m->refresh_interval);
    *out = s;
    return 0;
  }
  KCAR_RDR_SLOT* s = nullptr;
  pthread_mutex_lock(&m->rdr_mutex);
  for (uint64_t i = 0; i < m->slot_count; ++i) {
    if (m->slots[i].in_use == 0) {
      m->slots[i].in_use = 1;
      s = &m->slots[i];
      break;
    }
  }
  pthread_mutex_unlock(&m->rdr_mutex);
  bool array = s != nullptr;
  if (!array && (s = private_slot(ctx)) == nullptr) return AZU_NTE_NO_MEMORY;
  uint32_t st = fill_slot(ctx, m, s);
  if (st != 0) {
    SUPPORT_TRACE(SUPPORT_TRACE_ERROR, "Cannot register a dynamic reader list, err: 0x%X", st);
    if (array) {
      pthread_mutex_lock(&m->rdr_mutex);
      s->in_use = 0;
      pthread_mutex_unlock(&m->rdr_mutex);
    } else {
      free_private(ctx, s);
    }
    return st;
  }
  *out = s;
  return 0;
}

int kcar_close_rdr_list(RZ_CALL_CTX_* ctx, KCAR_RDR_SLOT* slot) {
  KCAR_CONTEXT* m = kcar_manager_of(ctx);
  if (m == nullptr || slot == nullptr) return 0;
  pthread_mutex_lock(&m->rdr_mutex);
  int r = 1;
  if (is_array_slot(m, slot)) {
    if (m->dynamic_readers != 0) {
      if (slot->in_use == 0) r = 0;
      slot->in_use = 0;
    }
  } else {
    free_private(ctx, slot);
  }
  pthread_mutex_unlock(&m->rdr_mutex);
  return r;
}

}  // extern "C"
