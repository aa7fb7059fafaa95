// Per-client settings of the carrier manager: the unique-name filter, the enabled carrier types
// and the media type of each provider.
#include "kcar/client_settings.h"

#include <cstring>
#include <new>
#include <string>
#include <strings.h>
#include <vector>

#include "azu/status.h"
#include "azu/support/trace.h"
#include "kcar/manager.h"
#include "azu/support/registry.h"
#include "kcar/names.h"

namespace {

// These paths are read while the collections are built. A value found there becomes the default
// under KCAR_DEFAULT_CLIENT and clears settable, so later setter calls get AZU_NTE_PERM. A
// configured value therefore applies to every client until the collection is built again.
constexpr const char kUniquePattern[] = "\\config\\parameters\\AllowedUniquePattern";
constexpr const char kEnabledTypes[] = "\\config\\parameters\\EnabledCarrierTypes";
constexpr const char kDisabledOperations[] = "\\config\\parameters\\EnabledOperationsForDisabledCarriers";
// Serves both as the section whose subsections are enumerated and as the prefix of each provider's
// Media path.
constexpr const char kProviders[] = "\\CRYPTOGRAPHY\\Defaults\\Provider";

// A configured text of at most 255 characters: 0 with it, 2 when absent (or too long).
uint32_t config_text(const std::string& path, KCAR_TEXT_SETTING* out) {
  *out = KCAR_TEXT_SETTING{};
  size_t len = sizeof(out->text);
  uint32_t r = car_config_get_string(path.c_str(), out->text, &len);
  if (r != 0) {
    *out = KCAR_TEXT_SETTING{};
    return AZU_ERROR_FILE_NOT_FOUND;
  }
  out->text[sizeof(out->text) - 1] = 0;
  out->present = 1;
  return 0;
}

// On success the caller owns a setting with an empty dictionary and must store the default entry
// itself. On failure *out stays null and nothing is left allocated.
uint32_t new_setting(RZ_CALL_CTX_* ctx, KCAR_CLIENT_SETTING** out) {
  *out = nullptr;
  auto* s = static_cast<KCAR_CLIENT_SETTING*>(rAllocMemory(ctx, sizeof(KCAR_CLIENT_SETTING), RZ_MEM_GENERAL));
  if (s == nullptr) return AZU_NTE_NO_MEMORY;
  s->dict = core_dict_create(ctx);
  if (s->dict == nullptr) {
    rFreeMemory(ctx, s);
    return AZU_NTE_NO_MEMORY;
  }
  // Open to change until the caller finds a configured value and clears this.
  s->settable = 1;
  *out = s;
  return 0;
}

void free_setting(RZ_CALL_CTX_* ctx, KCAR_CLIENT_SETTING* s) {
  if (s == nullptr) return;
  core_dict_delete(ctx, s->dict);
  rFreeMemory(ctx, s);
}

// The client's value, else the configured default of key 1.
uint32_t lookup(RZ_CALL_CTX_* ctx, core_dict_* dict, uint64_t client, void* value, uint32_t size) {
  uint32_t len = size;
  uint32_t r = core_dict_get(ctx, dict, client, value, &len);
  if (r == AZU_ERROR_FILE_NOT_FOUND && client != KCAR_DEFAULT_CLIENT) {
    // The length is passed by pointer and may have been changed by the first call, so it is reset
    // before the second.
    len = size;
    r = core_dict_get(ctx, dict, KCAR_DEFAULT_CLIENT, value, &len);
  }
  // The value is copied as raw bytes, so a stored size that differs from the expected structure is
  // refused rather than used half filled.
  if (r == 0 && len != size) return AZU_NTE_FAIL;
  return r;
}

// A null handle maps to client 0, which reads the default unless something was stored under 0.
uint64_t client_of(const CONTAINER_HANDLE* handle) { return handle != nullptr ? handle->client_id : 0; }

// {1, text} or, for a null text, {0, empty}; 87 for 256 characters or more.
uint32_t text_blob(const char* text, KCAR_TEXT_SETTING* out) {
  *out = KCAR_TEXT_SETTING{};
  if (text == nullptr) return 0;
  size_t n = std::strlen(text);
  // The limit leaves room for the terminator: 255 characters fit in the 256 bytes and the zeroed
  // record supplies the final 0, while 256 characters are refused.
  if (n >= sizeof(out->text)) return AZU_ERROR_INVALID_PARAMETER;
  std::memcpy(out->text, text, n);
  out->present = 1;
  return 0;
}

// Finds the settings entry of the handle's provider by walking the list and comparing names
// without regard to case. Null covers a missing manager, list, provider or provider name as well
// as a provider with no entry. The entry stays owned by the list, so callers must not free it.
KCAR_PROVIDER_SETTINGS* provider_entry(RZ_CALL_CTX_* ctx, const CONTAINER_HANDLE* handle) {
  KCAR_CONTEXT* mgr = kcar_manager_of(ctx);
  const PROV_CONTEXT* prov = handle != nullptr ? handle->prov : nullptr;
  if (mgr == nullptr || mgr->provider_settings == nullptr || prov == nullptr || prov->info.name == nullptr)
    return nullptr;
  auto* list = static_cast<car_list_*>(mgr->provider_settings);
  for (car_list_node_* n = list->first; n != nullptr; n = n->next) {
    auto* e = static_cast<KCAR_PROVIDER_SETTINGS*>(n->elem);
    if (strcasecmp(e->name, prov->info.name) == 0) return e;
  }
  return nullptr;
}

}  // namespace

uint32_t create_unique_filters_dict(RZ_CALL_CTX_* ctx, KCAR_CLIENT_SETTING** out) {
  uint32_t r = new_setting(ctx, out);
  if (r != 0) return r;
  KCAR_TEXT_SETTING v;
  if (config_text(kUniquePattern, &v) == 0) (*out)->settable = 0;
  // Stored even when nothing is configured, so lookups normally end at a default entry; its
  // present flag of 0 is what the getter turns into "not found".
  r = core_dict_set(ctx, (*out)->dict, KCAR_DEFAULT_CLIENT, &v, sizeof(v));
  if (r != 0) {
    free_setting(ctx, *out);
    *out = nullptr;
  }
  return r;
}

uint32_t create_carrier_types_dict(RZ_CALL_CTX_* ctx, KCAR_CLIENT_SETTING** out) {
  uint32_t r = new_setting(ctx, out);
  if (r != 0) return r;
  // Without configuration all bits of kinds are set and every is 0.
  KCAR_CARRIER_TYPES v{0xFFFFFFFFu, 0};
  int32_t n = 0;
  if (car_config_get_long(kEnabledTypes, &n) == 0) {
    // The signed value is reinterpreted bit for bit, so -1 becomes 0xFFFFFFFF. Unlike client
    // values, configured ones are not masked.
    v.kinds = static_cast<uint32_t>(n);
    (*out)->settable = 0;
  }
  // The two values are read independently, but either one alone locks the whole pair against
  // clients.
  if (car_config_get_long(kDisabledOperations, &n) == 0) {
    v.every = static_cast<uint32_t>(n);
    (*out)->settable = 0;
  }
  r = core_dict_set(ctx, (*out)->dict, KCAR_DEFAULT_CLIENT, &v, sizeof(v));
  if (r != 0) {
    free_setting(ctx, *out);
    *out = nullptr;
  }
  return r;
}

// Also used directly by the builder for an entry that has not reached the list.
extern "C" void prov_settings_terminator(RZ_CALL_CTX_* ctx, void* entry) {
  auto* e = static_cast<KCAR_PROVIDER_SETTINGS*>(entry);
  if (e == nullptr) return;
  core_dict_delete(ctx, e->dict);
  rFreeMemory(ctx, e);
}

// Builds one entry per provider subsection, each with its own dictionary and default media type.
// The list is handed out only when complete; on an error it is deleted with the entries gathered
// so far and *out stays null.
uint32_t create_provider_settings_collection(RZ_CALL_CTX_* ctx, car_list_** out) {
  *out = nullptr;
  auto* list = static_cast<car_list_*>(rAllocMemory(ctx, sizeof(car_list_), RZ_MEM_GENERAL));
  if (list == nullptr) return AZU_NTE_NO_MEMORY;
  car_list_init(list, prov_settings_terminator);
  void* search = nullptr;
  size_t longest = 0;
  uint32_t r = car_config_search_open(kProviders, SUPPORT_REGISTRY_SECTIONS, &search, &longest);
  // A missing provider section is not an error: the result is an empty list, and no search was
  // opened that would need closing.
  if (r == AZU_ERROR_FILE_NOT_FOUND) {
    *out = list;
    return 0;
  }
  if (r != 0) {
    delete_provider_settings_collection(ctx, list);
    return r;
  }
  // Room for the longest name plus its terminator, but at least 262 bytes: a longest name of 40
  // gives 262, one of 300 gives 301.
  std::vector<char> name(longest + 1 > 262 ? longest + 1 : 262);
  for (;;) {
    // Reset on each pass because the call takes the length by pointer.
    size_t len = name.size();
    r = car_config_get_next_param(search, name.data(), &len);
    if (r != 0) break;
    // Longer names are skipped before anything is allocated, so there is nothing to release.
    if (std::strlen(name.data()) > 260) continue;
    auto* e = static_cast<KCAR_PROVIDER_SETTINGS*>(rAllocMemory(ctx, sizeof(KCAR_PROVIDER_SETTINGS), RZ_MEM_GENERAL));
    if (e == nullptr) {
      r = AZU_NTE_NO_MEMORY;
      break;
    }
    std::strcpy(e->name, name.data());
    e->dict = core_dict_create(ctx);
    KCAR_TEXT_SETTING v;
    // Each provider is locked separately: a configured Media value makes only that provider's
    // entry read-only.
    e->settable = config_text(std::string(kProviders) + "\\" + name.data() + "\\Media", &v) == 0 ? 0 : 1;
    // The list takes ownership only when the push succeeds, so after any failure in this chain the
    // entry is released here.
    if (e->dict == nullptr || (r = core_dict_set(ctx, e->dict, KCAR_DEFAULT_CLIENT, &v, sizeof(v))) != 0 ||
        (r = car_list_push_back(ctx, list, e)) != 0) {
      prov_settings_terminator(ctx, e);
      // When the dictionary could not be created, r still holds the 0 of the name read and would
      // hide the failure.
      if (r == 0) r = AZU_NTE_NO_MEMORY;
      break;
    }
  }
  car_config_search_close(search);
  // The loop ends only with a nonzero r, and AZU_ERROR_FILE_NOT_FOUND is the normal end of the
  // enumeration.
  if (r != AZU_ERROR_FILE_NOT_FOUND) {
    delete_provider_settings_collection(ctx, list);
    return r;
  }
  *out = list;
  return 0;
}

void delete_unique_filters_dict(RZ_CALL_CTX_* ctx, KCAR_CLIENT_SETTING* setting) { free_setting(ctx, setting); }
void delete_carrier_types_dict(RZ_CALL_CTX_* ctx, KCAR_CLIENT_SETTING* setting) { free_setting(ctx, setting); }

void delete_provider_settings_collection(RZ_CALL_CTX_* ctx, car_list_* list) {
  if (list == nullptr) return;
  car_list_clear(ctx, list);
  rFreeMemory(ctx, list);
}

uint32_t kcar_get_unique_filter(RZ_CALL_CTX_* ctx, const CONTAINER_HANDLE* handle, uint32_t* length, char* buffer) {
  KCAR_CONTEXT* mgr = kcar_manager_of(ctx);
  if (mgr == nullptr || mgr->unique_filters == nullptr || length == nullptr) return AZU_ERROR_INVALID_PARAMETER;
  KCAR_TEXT_SETTING v;
  uint32_t r = lookup(ctx, mgr->unique_filters->dict, client_of(handle), &v, sizeof(v));
  // An entry without text is reported the same way as no entry at all.
  if (r == AZU_ERROR_FILE_NOT_FOUND || (r == 0 && !v.present)) return AZU_NTE_NOT_FOUND;
  if (r != 0) return r;
  v.text[sizeof(v.text) - 1] = 0;
  return kcar_text_out(v.text, buffer, length);
}

// A null text stores an entry with present 0, after which the getter reports "not found" for this
// client. The text is checked before the permission, so an overlong one gives
// AZU_ERROR_INVALID_PARAMETER even when the setting is locked.
uint32_t kcar_set_unique_filter(RZ_CALL_CTX_* ctx, const CONTAINER_HANDLE* handle, const char* text) {
  KCAR_CONTEXT* mgr = kcar_manager_of(ctx);
  KCAR_TEXT_SETTING v;
  if (text_blob(text, &v) != 0 || mgr == nullptr || mgr->unique_filters == nullptr)
    return AZU_ERROR_INVALID_PARAMETER;
  if (!mgr->unique_filters->settable) return AZU_NTE_PERM;
  return core_dict_set(ctx, mgr->unique_filters->dict, client_of(handle), &v, sizeof(v));
}

uint32_t kcar_get_carrier_types(RZ_CALL_CTX_* ctx, const CONTAINER_HANDLE* handle, KCAR_CARRIER_TYPES* out) {
  KCAR_CONTEXT* mgr = kcar_manager_of(ctx);
  if (out == nullptr || mgr == nullptr || mgr->carrier_types == nullptr) return AZU_ERROR_INVALID_PARAMETER;
  return lookup(ctx, mgr->carrier_types->dict, client_of(handle), out, sizeof(*out));
}

uint32_t kcar_set_carrier_types(RZ_CALL_CTX_* ctx, const CONTAINER_HANDLE* handle, const KCAR_CARRIER_TYPES* value) {
  KCAR_CONTEXT* mgr = kcar_manager_of(ctx);
  if (value == nullptr || mgr == nullptr || mgr->carrier_types == nullptr) return AZU_ERROR_INVALID_PARAMETER;
  if (!mgr->carrier_types->settable) return AZU_NTE_PERM;
  // Only the low three bits of kinds and the low two of every are kept: kinds 0xFFFFFFFF is stored
  // as 7, and every 5 as 1.
  KCAR_CARRIER_TYPES v{value->kinds & 0x7u, value->every & 0x3u};
  return core_dict_set(ctx, mgr->carrier_types->dict, client_of(handle), &v, sizeof(v));
}

uint32_t car_media_type_get(RZ_CALL_CTX_* ctx, const CONTAINER_HANDLE* handle, char out[256]) {
  // Set first so that the error returns below leave an empty string.
  out[0] = 0;
  KCAR_PROVIDER_SETTINGS* e = provider_entry(ctx, handle);
  if (e == nullptr) return AZU_ERROR_FILE_NOT_FOUND;
  KCAR_TEXT_SETTING v;
  uint32_t r = lookup(ctx, e->dict, client_of(handle), &v, sizeof(v));
  if (r != 0) return r;
  // An empty text counts as no media type, even when it was set explicitly.
  if (!v.present || v.text[0] == 0) return AZU_ERROR_FILE_NOT_FOUND;
  std::memcpy(out, v.text, sizeof(v.text));
  out[255] = 0;
  return 0;
}

uint32_t kcar_get_prov_media_type(RZ_CALL_CTX_* ctx, const CONTAINER_HANDLE* handle, uint32_t* length, char* buffer) {
  if (length == nullptr) return AZU_ERROR_INVALID_PARAMETER;
  char text[256];
  uint32_t r = car_media_type_get(ctx, handle, text);
  // Callers of this function see AZU_NTE_NOT_FOUND, while car_media_type_get keeps the plain
  // file-not-found code.
  if (r == AZU_ERROR_FILE_NOT_FOUND) return AZU_NTE_NOT_FOUND;
  if (r != 0) return r;
  return kcar_text_out(text, buffer, length);
}

uint32_t kcar_set_prov_media_type(RZ_CALL_CTX_* ctx, const CONTAINER_HANDLE* handle, const char* text) {
  KCAR_TEXT_SETTING v;
  KCAR_CONTEXT* mgr = kcar_manager_of(ctx);
  if (text_blob(text, &v) != 0 || handle == nullptr || handle->prov == nullptr || mgr == nullptr ||
      mgr->provider_settings == nullptr)
    return AZU_ERROR_INVALID_PARAMETER;
  KCAR_PROVIDER_SETTINGS* e = provider_entry(ctx, handle);
  if (e == nullptr) return AZU_NTE_NOT_FOUND;
  if (!e->settable) return AZU_NTE_PERM;
  uint32_t r = core_dict_set(ctx, e->dict, client_of(handle), &v, sizeof(v));
  return r == AZU_ERROR_FILE_NOT_FOUND ? AZU_NTE_NOT_FOUND : r;
}

// Drops everything stored under one client id, after which lookups for it fall back to the
// defaults. The first real error stops the work, leaving later dictionaries untouched; a repeated
// call is harmless because missing entries count as removed.
uint32_t kcar_remote_session_cleanup(RZ_CALL_CTX_* ctx, uint64_t client_id) {
  KCAR_CONTEXT* mgr = kcar_manager_of(ctx);
  if (mgr == nullptr) return 0;
  auto forget = [&](core_dict_* d) {
    uint32_t r = core_dict_remove(ctx, d, client_id);
    return r == AZU_ERROR_FILE_NOT_FOUND ? 0u : r;
  };
  uint32_t r = 0;
  if (mgr->unique_filters != nullptr && (r = forget(mgr->unique_filters->dict)) != 0) return r;
  SUPPORT_TRACE(SUPPORT_TRACE_INFO, "size of unique_filters dict %lx",
                static_cast<unsigned long>(mgr->unique_filters ? core_dict_size(mgr->unique_filters->dict) : 0));
  if (mgr->carrier_types != nullptr && (r = forget(mgr->carrier_types->dict)) != 0) return r;
  SUPPORT_TRACE(SUPPORT_TRACE_INFO, "size of car_types_dict %lx",
                static_cast<unsigned long>(mgr->carrier_types ? core_dict_size(mgr->carrier_types->dict) : 0));
  auto* list = static_cast<car_list_*>(mgr->provider_settings);
  for (car_list_node_* n = list ? list->first : nullptr; n != nullptr; n = n->next) {
    auto* e = static_cast<KCAR_PROVIDER_SETTINGS*>(n->elem);
    if (core_dict_size(e->dict) != 0 && (r = forget(e->dict)) != 0) return r;
  }
  return 0;
}
