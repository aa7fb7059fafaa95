// The encryption-carrier list.
#include "kcar/encryption.h"

#include <cstring>
#include <string>

#include "azu/status.h"
#include "azu/support/trace.h"
#include "carriers/rdr.h"
#include "kcar/carrier.h"
#include "kcar/lifecycle.h"

namespace {

int fail(RZ_CALL_CTX_* ctx, uint32_t st) {
  rSetLastError(ctx, st);
  return 0;
}

std::string plain_name(KCAR_CURRENT_PARAMS* cp) {
  const char* n = kstate(cp)->names->name;
  return (n != nullptr && std::strlen(n) <= 259) ? n : std::string();
}

std::string unique_name(RZ_CALL_CTX_* ctx, KCAR_CURRENT_PARAMS* cp) {
  char* u = nullptr;
  if (make_unique_name(ctx, kstate(cp)->names, &u) != 0) return std::string();
  std::string s = u;
  rFreeMemory(ctx, u);
  return s.size() <= 846 ? s : std::string();
}

}  // namespace

KCAR_ENC_LIST* encryption_carrier_info_init(RZ_CALL_CTX_* ctx) {
  auto* l = static_cast<KCAR_ENC_LIST*>(rAllocMemory(ctx, sizeof(KCAR_ENC_LIST), RZ_MEM_GENERAL));
  if (l == nullptr) return nullptr;
  if (!RZC_RWLOCK_INIT(ctx, &l->lock, 0)) {
    rFreeMemory(ctx, l);
    return nullptr;
  }
  return l;
}

void encryption_carrier_info_done(RZ_CALL_CTX_* ctx, KCAR_ENC_LIST* l) {
  if (l == nullptr) return;
  RZC_RWLOCK_DESTROY(ctx, &l->lock);
  rFreeMemory(ctx, l->items);
  rFreeMemory(ctx, l);
}

void remove_carrier_from_encryption_list_unsafe(KCAR_ENC_LIST* l, KCAR_CURRENT_PARAMS* cp) {
  if (l == nullptr) return;
  uint32_t k = 0;
  for (uint32_t i = 0; i < l->count; ++i)
    if (l->items[i] != cp) l->items[k++] = l->items[i];
  l->count = k;
}

int add_carrier_to_encryption_list(RZ_CALL_CTX_* ctx, KCAR_ENC_LIST* l, KCAR_CURRENT_PARAMS* cp) {
  if (l == nullptr || cp == nullptr) return fail(ctx, AZU_ERROR_INVALID_PARAMETER);
  if (!RZC_RWLOCK_WRLOCK_impl(ctx, &l->lock)) return fail(ctx, AZU_NTE_FAIL);
  remove_carrier_from_encryption_list_unsafe(l, cp);
  if (l->count == l->capacity) {
    uint32_t cap = l->capacity ? 2 * l->capacity : 4;
    auto* items = static_cast<KCAR_CURRENT_PARAMS**>(rAllocMemory(ctx, cap * sizeof(void*), RZ_MEM_GENERAL));
    if (items == nullptr) {
      RZC_RWLOCK_UNLOCK(ctx, &l->lock);
      return fail(ctx, AZU_NTE_NO_MEMORY);
    }
    if (l->count) std::memcpy(items, l->items, l->count * sizeof(void*));
    rFreeMemory(ctx, l->items);
    l->items = items;
    l->capacity = cap;
  }
  l->items[l->count++] = cp;
  RZC_RWLOCK_UNLOCK(ctx, &l->lock);
  return 1;
}

int kcar_add_carrier_to_encryption_list(RZ_CALL_CTX_* ctx, KCAR_CONTEXT* mgr, KCAR_CURRENT_PARAMS* cp) {
  if (mgr == nullptr) return fail(ctx, AZU_ERROR_INVALID_PARAMETER);
  return add_carrier_to_encryption_list(ctx, static_cast<KCAR_ENC_LIST*>(mgr->encryption_carriers), cp);
}

void remove_carrier_from_encryption_list(RZ_CALL_CTX_* ctx, KCAR_ENC_LIST* l, KCAR_CURRENT_PARAMS* cp) {
  if (l == nullptr || !RZC_RWLOCK_WRLOCK_impl(ctx, &l->lock)) return;
  remove_carrier_from_encryption_list_unsafe(l, cp);
  RZC_RWLOCK_UNLOCK(ctx, &l->lock);
}

void kcar_remove_carrier_from_encryption_list(RZ_CALL_CTX_* ctx, KCAR_CONTEXT* mgr, KCAR_CURRENT_PARAMS* cp) {
  if (mgr != nullptr) remove_carrier_from_encryption_list(ctx, static_cast<KCAR_ENC_LIST*>(mgr->encryption_carriers), cp);
}

KCAR_CURRENT_PARAMS* get_encryption_carrier_from_list(RZ_CALL_CTX_* ctx, KCAR_ENC_LIST* l, const char* name) {
  if (l == nullptr) {
    rSetLastError(ctx, AZU_ERROR_INVALID_PARAMETER);
    return nullptr;
  }
  if (!RZC_RWLOCK_RDLOCK_impl(ctx, &l->lock)) {
    rSetLastError(ctx, AZU_NTE_FAIL);
    return nullptr;
  }
  KCAR_CURRENT_PARAMS* found = nullptr;
  if (name == nullptr) {
    if (l->count) found = l->items[l->count - 1];
  } else {
    for (uint32_t i = 0; i < l->count && !found; ++i)
      if (plain_name(l->items[i]) == name) found = l->items[i];
    for (uint32_t i = 0; i < l->count && !found; ++i)
      if (unique_name(ctx, l->items[i]) == name) found = l->items[i];
  }
  RZC_RWLOCK_UNLOCK(ctx, &l->lock);
  if (found == nullptr) {
    rSetLastError(ctx, AZU_ERROR_FILE_NOT_FOUND);
    return nullptr;
  }
  KCAR_CURRENT_PARAMS* cached = find_current_params_in_cache(ctx, kcar_manager_of(ctx), found);
  if (cached == nullptr) rSetLastError(ctx, AZU_ERROR_FILE_NOT_FOUND);
  return cached;
}

KCAR_CURRENT_PARAMS* get_encryption_carrier_by_name(RZ_CALL_CTX_* ctx, KCAR_ENC_LIST* l, const char* name) {
  return get_encryption_carrier_from_list(ctx, l, name);
}

KCAR_CURRENT_PARAMS* get_default_encryption_carrier(RZ_CALL_CTX_* ctx, KCAR_ENC_LIST* l) {
  return get_encryption_carrier_from_list(ctx, l, nullptr);
}

int get_encryption_carrier_names(RZ_CALL_CTX_* ctx, KCAR_ENC_LIST* l, char* buffer, uint32_t* length, uint32_t flags) {
  if (l == nullptr || length == nullptr) return fail(ctx, AZU_ERROR_INVALID_PARAMETER);
  if (!RZC_RWLOCK_RDLOCK_impl(ctx, &l->lock)) return fail(ctx, AZU_NTE_FAIL);
  std::string all;
  for (uint32_t i = l->count; i-- > 0;) {
    std::string n = (flags & KCAR_FORM_UNIQUE) ? unique_name(ctx, l->items[i]) : plain_name(l->items[i]);
    if (n.empty()) continue;
    all += n;
    all += '\0';
  }
  all += '\0';
  RZC_RWLOCK_UNLOCK(ctx, &l->lock);
  uint32_t needed = static_cast<uint32_t>(all.size());
  if ((buffer != nullptr || *length != 0) && *length < needed) {
    *length = needed;
    return fail(ctx, AZU_ERROR_MORE_DATA);
  }
  if (buffer != nullptr) std::memcpy(buffer, all.data(), needed);
  *length = needed;
  return 1;
}

int kcar_get_encryption_carrier_names(RZ_CALL_CTX_* ctx, KCAR_CONTEXT* mgr, char* buffer, uint32_t* length,
                                      uint32_t flags) {
  if (mgr == nullptr) return fail(ctx, AZU_ERROR_INVALID_PARAMETER);
  return get_encryption_carrier_names(ctx, static_cast<KCAR_ENC_LIST*>(mgr->encryption_carriers), buffer, length, flags);
}

int kcar_get_sec_enc_carrier_name(RZ_CALL_CTX_* ctx, CONTAINER_HANDLE* handle, char* buffer, uint32_t* length) {
  if (handle == nullptr || length == nullptr || kstate(handle->carrier) == nullptr)
    return fail(ctx, AZU_ERROR_INVALID_PARAMETER);
  KCAR_CURRENT_PARAMS* cp = handle->carrier;
  kcar_op_lock(cp);
  int protects = 0;
  std::string name;
  uint32_t r = 0;
  // Keys protected by an encryption carrier exist only on readers with support flag 2.
  if (cp->reader != nullptr && rdr_get_support_flag(cp->reader, 2, &protects) == 0 && protects) {
    r = prepare_for_container_operation(ctx, handle, cp, 1);
    if (r == 0 && cp->encryption_container_name.empty()) r = AZU_NTE_BAD_KEY_STATE;
    if (r == 0) name = cp->encryption_container_name;
  }
  kcar_release_context(cp);
  if (r != 0) return fail(ctx, r);
  const auto needed = static_cast<uint32_t>(name.size() + 1);
  if ((buffer != nullptr || *length != 0) && *length < needed) {
    *length = needed;
    return fail(ctx, AZU_ERROR_MORE_DATA);
  }
  if (buffer != nullptr) std::memcpy(buffer, name.c_str(), needed);
  *length = needed;
  return 1;
}
