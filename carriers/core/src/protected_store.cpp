// The protected value store of media modules (callback slots 9-13): an ordered map from a value
// key to an encrypted value. The store's GOST 28147-89 key lives only inside the store; each value
// has its own random IV, and counter mode restarts from it for every value.
#include <cstring>
#include <string>

#include "azu/status.h"
#include "azu/support/identity.h"
#include "kcar/auth.h"
#include "kcar/keyset.h"
#include "kcar/lists.h"
#include "kcar/names.h"

struct KCAR_PROTECTED_STORE {
  car_tree_ map;
  azu::crypto::SessionKey key;
  void* provider;
};

namespace {

// One stored value. The IV state stays empty: counter mode restarts from the IV itself.
struct StoredValue {
  uint8_t iv_state[16];
  uint32_t iv_state_len;
  uint8_t iv[8];
  uint8_t* data;
  uint32_t length;
};

// A call context of the store's own provider, for the callbacks that get no caller record.
struct StoreCall {
  RZ_CALL_CTX_ ctx;
  explicit StoreCall(void* provider) { rInitCallCtx(&ctx, provider, nullptr, 0); }
  ~StoreCall() { rDoneCallCtx(&ctx); }
  StoreCall(const StoreCall&) = delete;
  StoreCall& operator=(const StoreCall&) = delete;
};

void protected_store_terminator(RZ_CALL_CTX_* ctx, void* p) {
  auto* v = static_cast<StoredValue*>(p);
  if (v == nullptr) return;
  rFreeMemory(ctx, v->data);
  rFreeMemory(ctx, v);
}

// The name followed by the scope letter and the calling user's identifier; null on failure.
char* create_protected_store_value_key(RZ_CALL_CTX_* ctx, const char* name, uint32_t scope) {
  char uid[130] = {};
  size_t len = sizeof uid;
  if (support_user_id(&len, uid) != 0) return nullptr;
  std::string key = std::string(name) + (scope != 0 ? 'M' : 'U') + uid;
  return kcar_strdup(ctx, key.c_str());
}

uint32_t draw_iv(CARRIER_PROVIDER_INFO call, uint8_t iv[8]) { return Carrier_GenRandom(call, iv, 8, nullptr, nullptr, nullptr, nullptr, nullptr); }

}  // namespace

KCAR_PROTECTED_STORE* Carrier_ProtectedStore_Create(CARRIER_PROVIDER_INFO call) {
  if (call.call_ctx == nullptr || call.provider_ctx == nullptr) return nullptr;
  auto* store = new KCAR_PROTECTED_STORE;
  car_tree_init(tchar_string_comparator, mp_work_terminator, protected_store_terminator, &store->map);
  if (kcar_make_store_key(store->key) != 0) {
    delete store;
    return nullptr;
  }
  store->provider = call.provider_ctx;
  return store;
}

void Carrier_ProtectedStore_Destroy(KCAR_PROTECTED_STORE* store) {
  if (store == nullptr) return;
  StoreCall call(store->provider);
  car_tree_clear(&call.ctx, &store->map);
  delete store;  // the key's bytes are wiped by its own destructor
}

uint32_t Carrier_ProtectedStore_Put(CARRIER_PROVIDER_INFO call, KCAR_PROTECTED_STORE* store, uint32_t scope,
                                    const char* name, const uint8_t* value, size_t length) {
  if (length == 0 || value == nullptr || name == nullptr || store == nullptr || call.provider_ctx == nullptr ||
      call.call_ctx == nullptr)
    return AZU_ERROR_INVALID_PARAMETER;
  if (length > UINT32_MAX) return AZU_ERROR_INVALID_PARAMETER;
  RZ_CALL_CTX_* ctx = call.call_ctx;
  auto* v = static_cast<StoredValue*>(rAllocMemory(ctx, sizeof(StoredValue), RZ_MEM_GENERAL));
  // The value is plain text until it is encrypted: key memory, wiped whatever happens next.
  uint8_t* data = v != nullptr ? static_cast<uint8_t*>(rAllocMemory(ctx, length, RZ_MEM_KEY)) : nullptr;
  if (data == nullptr) {
    rFreeMemory(ctx, v);
    return AZU_NTE_NO_MEMORY;
  }
  std::memcpy(data, value, length);
  *v = StoredValue{{}, 0, {}, data, static_cast<uint32_t>(length)};
  uint32_t r = draw_iv(call, v->iv);
  if (r == 0) r = kcar_store_crypt(store->key, v->iv, data, length, true);
  char* key = nullptr;
  if (r == 0) {
    key = create_protected_store_value_key(ctx, name, scope);
    if (key == nullptr) r = AZU_NTE_NO_MEMORY;
  }
  void* old = nullptr;
  if (r == 0) r = car_tree_add(ctx, &store->map, key, v, &old);
  if (r != 0) {
    rFreeMemory(ctx, key);
    protected_store_terminator(ctx, v);
    return r;
  }
  // On a replaced value the tree kept its own key.
  if (old != nullptr) {
    rFreeMemory(ctx, key);
    protected_store_terminator(ctx, old);
  }
  return 0;
}

uint32_t Carrier_ProtectedStore_Get(CARRIER_PROVIDER_INFO call, KCAR_PROTECTED_STORE* store, uint32_t scope,
                                    const char* name, uint8_t* buffer, size_t* length) {
  if (length == nullptr || name == nullptr || store == nullptr || call.provider_ctx == nullptr ||
      call.call_ctx == nullptr)
    return AZU_ERROR_INVALID_PARAMETER;
  RZ_CALL_CTX_* ctx = call.call_ctx;
  char* key = create_protected_store_value_key(ctx, name, scope);
  if (key == nullptr) return AZU_NTE_NO_MEMORY;
  void* found = nullptr;
  const bool have = car_tree_find_val(&store->map, key, &found) != 0;
  rFreeMemory(ctx, key);
  if (!have) return AZU_ERROR_FILE_NOT_FOUND;
  const auto* v = static_cast<const StoredValue*>(found);
  const size_t capacity = *length;
  *length = v->length;
  if (buffer == nullptr) return 0;
  if (capacity < v->length) return AZU_ERROR_MORE_DATA;
  std::memcpy(buffer, v->data, v->length);
  uint32_t r = kcar_store_crypt(store->key, v->iv, buffer, v->length, false);
  // What a failed decryption left is no value: the caller gets zeroes with the failure.
  if (r != 0) std::memset(buffer, 0, v->length);
  return r;
}

void Carrier_ProtectedStore_Remove(KCAR_PROTECTED_STORE* store, uint32_t scope, const char* name) {
  if (store == nullptr || name == nullptr) return;
  StoreCall call(store->provider);
  char* key = create_protected_store_value_key(&call.ctx, name, scope);
  if (key == nullptr) return;
  car_tree_erase(&call.ctx, &store->map, key, nullptr, nullptr);
  rFreeMemory(&call.ctx, key);
}
