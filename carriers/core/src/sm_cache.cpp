// The secure-messaging session cache: sessions kept in their carrier context or in the manager's
// process-wide tree, each with the PBKDF2 check value of its password.
#include "kcar/sm_cache.h"

#include <cstring>
#include <string>

#include "azu/crypto/hash.h"
#include "azu/status.h"
#include "azu/support/secure.h"
#include "carriers/rdr.h"
#include "kcar/auth.h"
#include "kcar/carrier.h"
#include "kcar/lists.h"
#include "kcar/services.h"

KCAR_SM_ELEMENT::~KCAR_SM_ELEMENT() {
  support_secure_wipe(check, sizeof check);
  support_secure_wipe(salt, sizeof salt);
  code = prehash = type_is_1 = 0;
  session.counter = 0;
}

namespace {

constexpr uint32_t kLockFailed = 170;
constexpr uint32_t kCheckIterations = 2000;

void sm_ref_terminator(RZ_CALL_CTX_*, void* p) { delete static_cast<KcarSmRef*>(p); }

KCAR_CONTEXT* manager_of(KCAR_CURRENT_PARAMS* cp) {
  KCAR_CTX_STATE* st = kstate(cp);
  return st != nullptr ? st->manager : nullptr;
}

// The tree's key: one per user, reader and container, whatever the position.
uint32_t sm_key(RZ_CALL_CTX_* ctx, KCAR_CURRENT_PARAMS* cp, char** out) {
  std::string key;
  uint32_t r = getUniqueUserString(ctx, cp, 0, key);
  if (r != 0) return r;
  *out = kcar_strdup(ctx, key.c_str());
  return *out == nullptr ? AZU_NTE_NO_MEMORY : 0;
}

// PBKDF2-HMAC-Streebog-256 of the password (first hashed with Streebog-256 under the pre-hash flag).
uint32_t check_value(const char* password, uint32_t prehash, const uint8_t salt[16], uint8_t out[32]) {
  azu::crypto::ByteView pw(reinterpret_cast<const uint8_t*>(password), std::strlen(password));
  azu::crypto::Bytes hashed;
  if (prehash != 0) {
    uint32_t r = azu::crypto::hash_data(azu::crypto::hash_alg::streebog256, pw, hashed);
    if (r != 0) return r;
    pw = azu::crypto::ByteView(hashed.data(), hashed.size());
  }
  uint32_t r = azu::crypto::pbkdf2(azu::crypto::hash_alg::streebog256, pw, azu::crypto::ByteView(salt, 16),
                                   kCheckIterations, azu::crypto::MutableBytes(out, 32));
  azu::crypto::wipe(hashed.data(), hashed.size());
  return r;
}

bool password_matches(const KCAR_SM_ELEMENT& e, const char* password) {
  uint8_t v[32];
  bool same = check_value(password, e.prehash, e.salt, v) == 0;
  uint8_t diff = 0;
  for (size_t i = 0; i < sizeof v; ++i) diff |= static_cast<uint8_t>(v[i] ^ e.check[i]);
  support_secure_wipe(v, sizeof v);
  return same && diff == 0;
}

uint32_t draw_salt(RZ_CALL_CTX_* ctx, PROV_CONTEXT* prov, uint8_t salt[16]) {
  void* gen = ctx->rng != nullptr ? ctx->rng : prov != nullptr ? prov->random.gen : nullptr;
  if (prov == nullptr || prov->random.generate == nullptr || gen == nullptr) return AZU_NTE_FAIL;
  return prov->random.generate(ctx, gen, salt, 16, 0, nullptr, nullptr, nullptr) == 0 ? 0 : AZU_NTE_FAIL;
}

// The element of the process-wide tree under the key, held for the caller (null when none).
KcarSmRef tree_find(KCAR_CONTEXT* mgr, const char* key) {
  void* v = nullptr;
  if (car_tree_find_val(&mgr->sm_tree, key, &v) == 0 || v == nullptr) return nullptr;
  return *static_cast<KcarSmRef*>(v);
}

}  // namespace

uint32_t init_sm_cache(RZ_CALL_CTX_* ctx, KCAR_CONTEXT* mgr) {
  car_tree_init(tchar_string_comparator, mp_work_terminator, sm_ref_terminator, &mgr->sm_tree);
  PROV_CONTEXT* prov = ctx != nullptr ? static_cast<PROV_CONTEXT*>(ctx->provider) : nullptr;
  return RZC_RWLOCK_INIT(ctx, &mgr->sm_lock, prov != nullptr ? prov->rwlock_kind : 0) ? 0 : rGetLastError(ctx);
}

void clear_sm_cache(RZ_CALL_CTX_* ctx, KCAR_CONTEXT* mgr) {
  if (mgr == nullptr || !RZC_RWLOCK_WRLOCK_impl(ctx, &mgr->sm_lock)) return;
  car_tree_clear(ctx, &mgr->sm_tree);
  RZC_RWLOCK_UNLOCK(ctx, &mgr->sm_lock);
}

void done_sm_cache(RZ_CALL_CTX_* ctx, KCAR_CONTEXT* mgr) { car_tree_clear(ctx, &mgr->sm_tree); }

bool has_global_sm_cache(KCAR_CURRENT_PARAMS* cp, uint32_t code) {
  return kstate(cp) != nullptr && password_policy_of(cp, code) == 3;
}

uint32_t sm_cache_lock_shared(KCAR_CURRENT_PARAMS* cp) {
  KCAR_CONTEXT* mgr = manager_of(cp);
  if (mgr == nullptr) return kLockFailed;
  return RZC_RWLOCK_RDLOCK_impl(nullptr, &mgr->sm_lock) ? 0 : kLockFailed;
}

void sm_cache_unlock_shared(KCAR_CURRENT_PARAMS* cp) {
  if (KCAR_CONTEXT* mgr = manager_of(cp)) RZC_RWLOCK_UNLOCK(nullptr, &mgr->sm_lock);
}

uint32_t add_sm_to_cache(RZ_CALL_CTX_* ctx, PROV_CONTEXT* prov, KCAR_CURRENT_PARAMS* cp, uint32_t code,
                         const char* password, uint32_t prehash, uint32_t type, KCAR_SM_SESSION&& session) {
  KCAR_CTX_STATE* st = kstate(cp);
  if (st == nullptr || password == nullptr || code == 0) return AZU_ERROR_INVALID_PARAMETER;
  KcarSmRef e = std::make_shared<KCAR_SM_ELEMENT>();
  e->session = std::move(session);
  e->session.type = type;
  e->code = code;
  e->prehash = prehash;
  e->type_is_1 = type == 1 ? 1 : 0;
  if (draw_salt(ctx, prov, e->salt) != 0) return AZU_NTE_FAIL;
  if (uint32_t r = check_value(password, prehash, e->salt, e->check)) return r;
  if (!has_global_sm_cache(cp, code)) {
    st->sm_own = std::move(e);
    return 0;
  }
  KCAR_CONTEXT* mgr = st->manager;
  if (mgr == nullptr) return AZU_NTE_FAIL;
  char* key = nullptr;
  if (uint32_t r = sm_key(ctx, cp, &key)) return r;
  auto* holder = new KcarSmRef(std::move(e));
  if (!RZC_RWLOCK_WRLOCK_impl(ctx, &mgr->sm_lock)) {
    delete holder;
    rFreeMemory(ctx, key);
    return kLockFailed;
  }
  void* old = nullptr;
  uint32_t r = car_tree_add(ctx, &mgr->sm_tree, key, holder, &old);
  RZC_RWLOCK_UNLOCK(ctx, &mgr->sm_lock);
  // A replaced element lives on while a context still holds it.
  if (r != 0 || old != nullptr) rFreeMemory(ctx, key);
  if (r != 0) delete holder;
  delete static_cast<KcarSmRef*>(old);
  return r;
}

KCAR_SM_ELEMENT* get_sm_from_cache_ex(RZ_CALL_CTX_* ctx, PROV_CONTEXT* prov, KCAR_CURRENT_PARAMS* cp, uint32_t code,
                                      const char* password, bool lock) {
  KCAR_CTX_STATE* st = kstate(cp);
  if (st == nullptr || code == 0 || st->names == nullptr || (password != nullptr && prov == nullptr)) return nullptr;
  KcarSmRef found;
  if (has_global_sm_cache(cp, code)) {
    KCAR_CONTEXT* mgr = st->manager;
    char* key = nullptr;
    if (mgr == nullptr || sm_key(ctx, cp, &key) != 0) return nullptr;
    if (lock && !RZC_RWLOCK_RDLOCK_impl(ctx, &mgr->sm_lock)) {
      rFreeMemory(ctx, key);
      return nullptr;
    }
    found = tree_find(mgr, key);
    if (lock) RZC_RWLOCK_UNLOCK(ctx, &mgr->sm_lock);
    rFreeMemory(ctx, key);
  } else if (code == cp->sm_session_id) {
    found = st->sm_own;
  }
  if (found != nullptr && (found->code != code || (password != nullptr && !password_matches(*found, password))))
    found = nullptr;
  st->sm_pinned = found;
  return found.get();
}

KCAR_SM_SESSION* get_sm_from_cache_unlocked(RZ_CALL_CTX_* ctx, KCAR_CURRENT_PARAMS* cp, uint32_t code) {
  KCAR_SM_ELEMENT* e = get_sm_from_cache_ex(ctx, nullptr, cp, code, nullptr, false);
  return e != nullptr ? &e->session : nullptr;
}

int is_exist_sm_context(RZ_CALL_CTX_* ctx, PROV_CONTEXT* prov, KCAR_CURRENT_PARAMS* cp, uint32_t code,
                        const char* password) {
  return get_sm_from_cache_ex(ctx, prov, cp, code, password, true) != nullptr ? 1 : 0;
}

uint32_t delete_sm_context_from_cache(RZ_CALL_CTX_* ctx, KCAR_CURRENT_PARAMS* cp) {
  KCAR_CTX_STATE* st = kstate(cp);
  if (st == nullptr || cp->sm_session_id == 0) return 0;
  if (has_global_sm_cache(cp, cp->sm_session_id)) {
    KCAR_CONTEXT* mgr = st->manager;
    if (mgr == nullptr) return AZU_NTE_FAIL;
    char* key = nullptr;
    if (uint32_t r = sm_key(ctx, cp, &key)) return r;
    if (!RZC_RWLOCK_WRLOCK_impl(ctx, &mgr->sm_lock)) {
      rFreeMemory(ctx, key);
      return kLockFailed;
    }
    car_tree_erase(ctx, &mgr->sm_tree, key, nullptr, nullptr);
    RZC_RWLOCK_UNLOCK(ctx, &mgr->sm_lock);
    rFreeMemory(ctx, key);
  } else {
    st->sm_own.reset();
  }
  cp->sm_session_id = 0;
  return 0;
}

uint32_t drop_sm(RZ_CALL_CTX_* ctx, PROV_CONTEXT* prov, KCAR_CURRENT_PARAMS* cp) {
  if (kstate(cp) == nullptr) return AZU_ERROR_INVALID_PARAMETER;
  delete_sm_context_from_cache(ctx, cp);
  if (cp->reader == nullptr) return 0;
  uint32_t r = car_capture_reader(ctx, prov, cp);
  return r != 0 ? r : rdr_set_sm_state(cp->reader, 0, 0);
}

void sm_unpin(KCAR_CURRENT_PARAMS* cp) {
  if (KCAR_CTX_STATE* st = kstate(cp)) st->sm_pinned.reset();
}
