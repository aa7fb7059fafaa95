// Container parameters, header versions, carrier facts and the key getters of the provider core.
#include "kcar/params.h"

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "azu/status.h"
#include "azu/support/identity.h"
#include "azu/support/registry.h"
#include "azu/support/trace.h"
#include "carriers/rdr.h"
#include "kcar/auth.h"
#include "kcar/carrier.h"
#include "kcar/carrier_names.h"
#include "kcar/choice.h"
#include "kcar/context.h"
#include "kcar/fkc.h"
#include "kcar/curves.h"
#include "kcar/files.h"
#include "kcar/keyset.h"
#include "kcar/lifecycle.h"
#include "kcar/manager.h"
#include "kcar/services.h"
#include "kcont/header.h"
#include "kcont/keys.h"
#include "kcont/load.h"

namespace {

KCAR_CURRENT_PARAMS* carrier_of(CONTAINER_HANDLE* handle) {
  return handle != nullptr && kstate(handle->carrier) != nullptr ? handle->carrier : nullptr;
}

bool support_flag(KCAR_CURRENT_PARAMS* cp, uint32_t bit) {
  int v = 0;
  return cp->reader != nullptr && rdr_get_support_flag(cp->reader, bit, &v) == 0 && v != 0;
}

// The carrier keeps the keys (capability bit 3).
bool is_fkc(const KCAR_CURRENT_PARAMS* cp) { return (cp->carrier_flags & KCAR_CARRIER_KEYS_ON_CARD) != 0; }

// The container entry points' frame: the operation mutex, the preparation of the given mode, and
// the releases on every way out.
template <typename F>
uint32_t with_container(RZ_CALL_CTX_* ctx, CONTAINER_HANDLE* handle, int mode, F work) {
  KCAR_CURRENT_PARAMS* cp = carrier_of(handle);
  if (cp == nullptr) return AZU_ERROR_INVALID_PARAMETER;
  kcar_op_lock(cp);
  uint32_t r = mode < 0 ? 0 : prepare_for_container_operation(ctx, handle, cp, static_cast<uint32_t>(mode));
  if (r == 0) r = work(cp);
  kcar_release_context(cp);
  return r;
}

// A loaded key of the given key spec (the keys of the container must be loaded).
const KCAR_KEY_INFO* loaded_key(KCAR_CURRENT_PARAMS* cp, uint32_t key_spec) {
  if (!(cp->state & KCAR_STATE_HAS_KEYS)) return nullptr;
  return kcar_key_by_spec(cp, key_spec);
}

// The text of the (length, buffer) protocol.
uint32_t copy_out(const void* data, size_t len, uint32_t* length, void* buffer) {
  const uint32_t given = *length;
  *length = static_cast<uint32_t>(len);
  if (buffer == nullptr) return 0;
  if (given < len) return AZU_ERROR_MORE_DATA;
  std::memcpy(buffer, data, len);
  return 0;
}

}  // namespace

int kcar_get_smartcard_reader(RZ_CALL_CTX_* ctx, CONTAINER_HANDLE* handle, uint32_t* length, char* buffer) {
  if (handle == nullptr || length == nullptr) return kcar_answer(ctx, AZU_ERROR_INVALID_PARAMETER);
  if (carrier_of(handle) == nullptr) return kcar_answer(ctx, AZU_NTE_BAD_KEYSET);
  return kcar_answer(ctx, with_container(ctx, handle, -1, [&](KCAR_CURRENT_PARAMS* cp) {
                  return make_reader_name_ascii(ctx, cp, length, buffer);
                }));
}

uint32_t kcar_get_key_oids(RZ_CALL_CTX_* ctx, CONTAINER_HANDLE* handle, LPCRYPT_PARAMS* list, uint32_t* count) {
  KCAR_CURRENT_PARAMS* cp = carrier_of(handle);
  if (cp == nullptr || count == nullptr || handle->prov == nullptr) return AZU_NTE_BAD_TYPE;
  if (!is_fkc(cp)) return 0x80100022u;
  std::vector<LPCRYPT_PARAMS> sets;
  uint32_t r = with_container(ctx, handle, -1, [&](KCAR_CURRENT_PARAMS* c) {
    std::vector<std::string> texts;
    std::vector<uint32_t> ids;
    if (uint32_t s = car_userkey_offered(ctx, handle->prov, c, texts, ids)) return s;
    for (const std::string& t : texts)
      if (LPCRYPT_PARAMS p = ec_str_2_LPCRYPT_PARAMS(handle->prov, t.c_str())) sets.push_back(p);
    if (!ids.empty()) {
      uint32_t n = 0;
      MakeListLPCRYPT_PARAMS_for_rdr_ID(handle->prov, ids.data(), static_cast<uint32_t>(ids.size()), nullptr, &n);
      sets.assign(n, nullptr);
      if (uint32_t s = MakeListLPCRYPT_PARAMS_for_rdr_ID(handle->prov, ids.data(), static_cast<uint32_t>(ids.size()),
                                                         sets.data(), &n))
        return s;
      sets.resize(n);
    }
    return 0u;
  });
  if (r != 0) return r;
  const uint32_t given = *count;
  *count = static_cast<uint32_t>(sets.size());
  if (list == nullptr) return 0;
  if (given < sets.size()) return AZU_ERROR_MORE_DATA;
  std::copy(sets.begin(), sets.end(), list);
  return 0;
}

uint32_t kcar_cache_size_get(RZ_CALL_CTX_*, CONTAINER_HANDLE*, uint32_t out[3]) {
  if (out == nullptr) return AZU_ERROR_INVALID_PARAMETER;
  out[0] = current_cache_size();
  out[1] = 256;
  out[2] = support_registry_check_access("\\config\\parameters", 3) == 0 ? 1 : 0;
  return 0;
}

uint32_t kcar_cache_size_set(RZ_CALL_CTX_* ctx, CONTAINER_HANDLE* handle, uint32_t size, uint32_t call_flags) {
  if (size > 256) return AZU_NTE_BAD_DATA;
  if (!(call_flags & 0x2000u) && support_registry_put_long("\\config\\parameters\\cached", static_cast<int32_t>(size)) != 0)
    return AZU_ERROR_INVALID_PARAMETER;
  KCAR_CONTEXT* mgr = kcar_manager_of(ctx);
  if (mgr == nullptr) return 0;
  char* identity = nullptr;
  uint32_t r = makeSID(ctx, handle != nullptr ? handle->acquire_flags : 0, nullptr, &identity);
  if (r != 0) return r;
  // The identity is a kind letter and the user: a system user resizes every user's cache.
  r = support_is_system_user_id(identity + 1) ? sync_all_caches_by_size(ctx, mgr, identity[0], size)
                                              : sync_current_params_cache_by_size(ctx, identity, mgr, size);
  rFreeMemory(ctx, identity);
  return r;
}

int kcar_same_media(RZ_CALL_CTX_* ctx, CONTAINER_HANDLE* handle, uint32_t* length) {
  KCAR_CURRENT_PARAMS* cp = carrier_of(handle);
  if (cp == nullptr || length == nullptr) return kcar_answer(ctx, AZU_ERROR_INVALID_PARAMETER);
  kcar_op_lock(cp);
  uint32_t r = 0;
  *length = 1;
  if (support_flag(cp, 1)) {
    size_t len = 0;
    r = car_unique_get(ctx, handle->prov, cp, &len, nullptr);
    if (r == AZU_SCARD_E_NOT_READY || r == AZU_SCARD_W_REMOVED_CARD || r == AZU_ERROR_FILE_NOT_FOUND)
      r = AZU_SCARD_W_REMOVED_CARD;
    if (r != 0) DeleteAllMyPasswords(ctx, cp);
    else *length = static_cast<uint32_t>(len + 1);
  }
  kcar_release_context(cp);
  return kcar_answer(ctx, r);
}

uint32_t kcar_set_as_default(RZ_CALL_CTX_* ctx, CONTAINER_HANDLE* handle) {
  return with_container(ctx, handle, 0, [&](KCAR_CURRENT_PARAMS* cp) -> uint32_t {
    if (!(kstate(cp)->container_state & KCAR_CSTATE_EXISTS)) return AZU_NTE_KEYSET_NOT_DEF;
    return set_default_folder_on_carrier(ctx, handle->prov, cp);
  });
}

uint32_t kcar_get_keyset_enum(RZ_CALL_CTX_* ctx, CONTAINER_HANDLE* handle, KCAR_KEYSET_ENUM* out) {
  if (carrier_of(handle) == nullptr || out == nullptr) return AZU_NTE_FAIL;
  return with_container(ctx, handle, 1, [&](KCAR_CURRENT_PARAMS* cp) {
    *out = KCAR_KEYSET_ENUM{};
    if (!(cp->state & KCAR_STATE_HAS_KEYS)) return 0u;
    for (uint32_t spec : {1u, 2u}) {
      const KCAR_KEY_INFO* k = kcar_key_by_spec(cp, spec);
      if (k == nullptr || k->alg == 0) continue;
      out->keys[out->count].kind = kcar_is_symmetric_alg(k->alg) ? 0x80000005u : spec;
      out->keys[out->count].alg = k->alg;
      ++out->count;
    }
    return 0u;
  });
}

uint32_t kcar_get_container_version(RZ_CALL_CTX_* ctx, CONTAINER_HANDLE* handle, uint32_t* version) {
  if (version == nullptr) return AZU_ERROR_INVALID_PARAMETER;
  KCAR_CURRENT_PARAMS* cp = carrier_of(handle);
  if (cp != nullptr && is_fkc(cp) && (kstate(cp)->container_state & KCAR_CSTATE_NEW)) cp->header_version = 4;
  const bool fresh = cp != nullptr && (kstate(cp)->container_state & KCAR_CSTATE_NEW);
  return with_container(ctx, handle, fresh ? -1 : 1, [&](KCAR_CURRENT_PARAMS* c) {
    *version = c->header_version;
    return 0u;
  });
}

uint32_t kcar_set_container_version(RZ_CALL_CTX_* ctx, CONTAINER_HANDLE* handle, uint32_t version) {
  KCAR_CURRENT_PARAMS* probe = carrier_of(handle);
  const bool fresh = probe != nullptr && (kstate(probe)->container_state & KCAR_CSTATE_NEW);
  return with_container(ctx, handle, fresh ? 2 : 3, [&](KCAR_CURRENT_PARAMS* cp) -> uint32_t {
    // A functional key carrier keeps its version; the refusal of version 4 is reported too.
    if (is_fkc(cp)) return AZU_NTE_BAD_DATA;
    const ALG_ID a0 = cp->keys[0].alg;
    if ((cp->state & KCAR_STATE_HAS_KEYS) && version != 4 &&
        (a0 == CALG_ECDSA || a0 == 0x2220u || kcar_is_rsa_alg(a0) || a0 == CALG_ECDH || kcar_is_symmetric_alg(a0)))
      return AZU_NTE_BAD_DATA;
    if (version != 4 && is_software_password_container(cp) && kcar_is_fixed_carrier(cp) &&
        (cp->protection_kind == KCAR_PROTECTION_PASSWORD || cp->protection_kind == KCAR_PROTECTION_CONTAINER) &&
        support_flag(cp, 2))
      return AZU_NTE_BAD_DATA;
    if (version == cp->header_version) return 0;
    if (version == 1 || (version != 2 && version != 4)) return AZU_NTE_BAD_DATA;
    if (fresh) {
      cp->header_version = version;
      return 0;
    }
    bool backup = false;
    uint32_t r = kcont::load_exportable_container(ctx, handle->prov, cp, backup);
    if (r == 0) r = MakeSameSetInfo(ctx, handle->prov, cp, version, true);
    if (r == 0) {
      KCAR_SET_INFO& set = *cp->set_info;
      set.header_version = version;
      auto confirms = [](const KCAR_KEY_INFO* k) {
        return k != nullptr && (k->key_flags & KCAR_KEY_USER_PROTECTED) && !(k->key_flags & KCAR_KEY_PROTECTION_FORCED);
      };
      const KCAR_KEY_INFO* sig = kcar_key_by_spec(cp, 2);
      const KCAR_KEY_INFO* exch = kcar_key_by_spec(cp, 1);
      set.write_flags |= (confirms(sig) || (sig == nullptr && confirms(exch))) ? 0x85u : 0x05u;
      if (!backup) set.write_flags |= KCAR_WRITE_BOTH_COPIES;
      r = SetContainer(ctx, handle->prov, cp);
      DeleteSetInfo(ctx, cp);
      // A virtual split container's header goes to the virtual store again.
      const bool split = cp->protection_kind == KCAR_PROTECTION_SPLIT || cp->protection_kind == KCAR_PROTECTION_OTHER;
      if (r == 0 && split && kcar_keeps_virtual_split(cp) && (cp->state & KCAR_STATE_HAS_KEYS))
        r = vnk_synchronize_parts(ctx, handle, cp);
    }
    car_release_reader(cp);
    kcont::clear_unmasked_keys_info(cp);
    return r;
  });
}

uint32_t kcar_password_cache_get(RZ_CALL_CTX_* ctx, CONTAINER_HANDLE* handle, uint32_t* positions) {
  if (positions == nullptr) return AZU_ERROR_INVALID_PARAMETER;
  KCAR_CURRENT_PARAMS* cp = carrier_of(handle);
  uint32_t internal = 0;
  if (cp != nullptr) {
    kcar_op_lock(cp);
    internal = kstate(cp)->auth_positions[0];
    kcar_release_context(cp);
  } else {
    get_start_auth_positions(ctx, handle != nullptr ? handle->acquire_flags : 0, &internal);
  }
  *positions = kcar_auth_positions_to_config(static_cast<uint16_t>(internal));
  return 0;
}

uint32_t kcar_password_cache_set(RZ_CALL_CTX_* ctx, CONTAINER_HANDLE*, uint32_t positions) {
  return set_default_auth_positions(ctx, kcar_auth_positions_from_config(positions));
}

uint32_t kcar_set_container_param(RZ_CALL_CTX_* ctx, CONTAINER_HANDLE* handle, uint32_t type, const uint8_t* data,
                                  uint32_t length) {
  if (handle == nullptr || data == nullptr || length == 0 || ctx == nullptr || carrier_of(handle) == nullptr)
    return AZU_ERROR_INVALID_PARAMETER;
  if (type > 10) return AZU_NTE_BAD_KEYSET_PARAM;
  const KCAR_CURRENT_PARAMS* cp = carrier_of(handle);
  bool ok = true;
  if (type == 0) ok = kcont::check_header_correctness(!is_fkc(cp), data, length) == 0;
  else if (type == 1 || type == 2) ok = strnlen(reinterpret_cast<const char*>(data), length) + 1 == length;
  else if (type == 8 || type == 10) ok = length == 4;
  if (!ok) return AZU_NTE_BAD_KEYSET_PARAM;
  return with_container(ctx, handle, 2, [&](KCAR_CURRENT_PARAMS* c) {
    return car_set_container_param(ctx, handle->prov, c, type, data, length);
  });
}

uint8_t get_carrier_flags(KCAR_CURRENT_PARAMS* cp) {
  uint8_t f = 0;
  if (support_flag(cp, 0)) f |= 0x01;
  if (support_flag(cp, 1)) f |= 0x02;
  if (support_flag(cp, 2)) f |= 0x04;
  if (support_flag(cp, 3)) f |= 0x80;
  if (is_fkc(cp)) {
    const uint32_t o = kstate(cp)->fkc_options;
    f |= 0x08;
    if (o & 0x1u) f |= 0x10;
    if (o & 0x4u) f |= 0x20;
    if (o & 0x10u) f |= 0x40;
  }
  return f;
}

uint32_t kcar_get_carrier_flags(RZ_CALL_CTX_* ctx, CONTAINER_HANDLE* handle, uint8_t* flags) {
  if (flags == nullptr) return AZU_ERROR_INVALID_PARAMETER;
  return with_container(ctx, handle, -1, [&](KCAR_CURRENT_PARAMS* cp) {
    *flags = get_carrier_flags(cp);
    return 0u;
  });
}

// The carrier's own answer; a carrier without store flags (50) answers 0x80090029.
static uint32_t store_flags_answer(uint32_t r) { return r == AZU_ERROR_NOT_SUPPORTED ? AZU_NTE_NOT_SUPPORTED : r; }

uint32_t kcar_get_hardware_store_flags(RZ_CALL_CTX_* ctx, CONTAINER_HANDLE* handle, uint32_t* flags) {
  if (flags == nullptr) return AZU_ERROR_INVALID_PARAMETER;
  return store_flags_answer(with_container(ctx, handle, -1, [&](KCAR_CURRENT_PARAMS* c) {
    return car_get_hardware_store_flags(ctx, handle->prov, c, flags);
  }));
}

uint32_t kcar_set_hardware_store_flags(RZ_CALL_CTX_* ctx, CONTAINER_HANDLE* handle, uint32_t flags) {
  return store_flags_answer(with_container(ctx, handle, -1, [&](KCAR_CURRENT_PARAMS* c) {
    return car_set_hardware_store_flags(ctx, handle->prov, c, flags);
  }));
}

uint32_t kcar_get_nk_header(RZ_CALL_CTX_* ctx, CONTAINER_HANDLE* handle, uint32_t* length, uint8_t* buffer) {
  if (carrier_of(handle) == nullptr || length == nullptr) return AZU_NTE_FAIL;
  return with_container(ctx, handle, 1, [&](KCAR_CURRENT_PARAMS* cp) -> uint32_t {
    if (!is_software_password_container(cp) || is_fkc(cp) || cp->protection_kind != KCAR_PROTECTION_SPLIT)
      return AZU_NTE_BAD_TYPE;
    // The header as the carrier holds it.
    uint8_t* bytes = nullptr;
    size_t len = 0;
    uint32_t r = car_read_linear_file(ctx, handle->prov, cp, RDR_FILE_HEADER, RZ_MEM_GENERAL, &bytes, &len);
    if (r != 0 || len == 0) {
      rFreeMemory(ctx, bytes);
      return AZU_NTE_FAIL;
    }
    r = copy_out(bytes, len, length, buffer);
    rFreeMemory(ctx, bytes);
    return r;
  });
}

uint32_t kcar_set_nk_header(RZ_CALL_CTX_* ctx, CONTAINER_HANDLE* handle, const uint8_t* header, uint32_t length) {
  if (carrier_of(handle) == nullptr) return AZU_NTE_FAIL;
  return with_container(ctx, handle, 0, [&](KCAR_CURRENT_PARAMS* cp) {
    return kcont::import_header(ctx, handle->prov, cp, header, length);
  });
}

uint32_t kcar_get_free_space(RZ_CALL_CTX_* ctx, CONTAINER_HANDLE* handle, uint32_t* free_bytes) {
  if (free_bytes == nullptr || handle == nullptr) return AZU_ERROR_INVALID_PARAMETER;
  return with_container(ctx, handle, -1, [&](KCAR_CURRENT_PARAMS* cp) {
    return car_get_free_space(ctx, handle->prov, cp, free_bytes);
  });
}

// ---- key getters ----

namespace {

// The key getters' frame: a missing context answers FALSE with 87 (a reason is always set).
template <typename F>
int key_getter(RZ_CALL_CTX_* ctx, CONTAINER_HANDLE* handle, uint32_t key_spec, uint32_t absent, F work) {
  if (carrier_of(handle) == nullptr) return kcar_answer(ctx, AZU_ERROR_INVALID_PARAMETER);
  return kcar_answer(ctx, with_container(ctx, handle, 1, [&](KCAR_CURRENT_PARAMS* cp) -> uint32_t {
                  const KCAR_KEY_INFO* k = loaded_key(cp, key_spec);
                  return k == nullptr ? absent : work(*k);
                }));
}

}  // namespace

int kcar_get_key_param(RZ_CALL_CTX_* ctx, CONTAINER_HANDLE* handle, uint32_t key_spec, LPCRYPT_PARAMS* params) {
  if (params == nullptr) return kcar_answer(ctx, AZU_ERROR_INVALID_PARAMETER);
  return key_getter(ctx, handle, key_spec, AZU_NTE_BAD_KEYSET, [&](const KCAR_KEY_INFO& k) {
    *params = k.params;
    return 0u;
  });
}

uint32_t kcar_get_container_cipher_params(RZ_CALL_CTX_* ctx, CONTAINER_HANDLE* handle, LPCRYPT_PARAMS* params) {
  if (params == nullptr || carrier_of(handle) == nullptr) return AZU_ERROR_INVALID_PARAMETER;
  return with_container(ctx, handle, 1, [&](KCAR_CURRENT_PARAMS* cp) -> uint32_t {
    if (!(cp->state & KCAR_STATE_HAS_KEYS)) return AZU_NTE_NO_KEY;
    *params = cp->cipher_params;
    return 0;
  });
}

uint32_t kcar_get_container_hash_params(RZ_CALL_CTX_* ctx, CONTAINER_HANDLE* handle, LPCRYPT_PARAMS* params) {
  if (params == nullptr || carrier_of(handle) == nullptr) return AZU_ERROR_INVALID_PARAMETER;
  return with_container(ctx, handle, 1, [&](KCAR_CURRENT_PARAMS* cp) -> uint32_t {
    if (!(cp->state & KCAR_STATE_HAS_KEYS)) return AZU_NTE_NO_KEY;
    *params = cp->hash_params;
    return 0;
  });
}

int kcar_get_priv_keylen(RZ_CALL_CTX_* ctx, CONTAINER_HANDLE* handle, uint32_t key_spec, uint32_t* length) {
  if (length == nullptr) return kcar_answer(ctx, AZU_ERROR_INVALID_PARAMETER);
  return key_getter(ctx, handle, key_spec, AZU_NTE_NO_KEY, [&](const KCAR_KEY_INFO& k) -> uint32_t {
    if (k.params != nullptr && k.params->curve != nullptr) {
      *length = 8 * k.params->curve->coord_len;
      return 0;
    }
    const uint8_t* pub = nullptr;
    size_t n = 0;
    if (k.pub == nullptr || KeyMaterialPublicBytes(k.pub, &pub, &n) != 0) return AZU_NTE_NO_KEY;
    if (kcar_is_rsa_alg(k.alg)) return kcont::get_len_from_rsa_pubkey(pub, n, *length);
    *length = static_cast<uint32_t>((4 * n) & ~size_t{7});
    return 0;
  });
}

int kcar_get_attributes(RZ_CALL_CTX_* ctx, CONTAINER_HANDLE* handle, uint32_t key_spec, uint32_t mask_a,
                        uint32_t* word_a, uint32_t mask_b, uint32_t* word_b) {
  if (word_a == nullptr || word_b == nullptr) return kcar_answer(ctx, AZU_ERROR_INVALID_PARAMETER);
  return key_getter(ctx, handle, key_spec, AZU_NTE_NO_KEY, [&](const KCAR_KEY_INFO& k) {
    *word_a = (mask_a & k.key_flags) | (*word_a & ~mask_a);
    *word_b = (mask_b & k.attributes2) | (*word_b & ~mask_b);
    return 0u;
  });
}

int kcar_get_key_alg_id(RZ_CALL_CTX_* ctx, CONTAINER_HANDLE* handle, ALG_ID* alg, uint32_t key_spec) {
  if (alg == nullptr) return kcar_answer(ctx, AZU_ERROR_INVALID_PARAMETER);
  return key_getter(ctx, handle, key_spec, AZU_NTE_BAD_KEYSET, [&](const KCAR_KEY_INFO& k) {
    *alg = k.alg;
    return 0u;
  });
}

int kcar_is_disabled_caching(RZ_CALL_CTX_*, CONTAINER_HANDLE* handle) {
  KCAR_CURRENT_PARAMS* cp = carrier_of(handle);
  if (cp == nullptr) return 0;
  kcar_op_lock(cp);
  const KCAR_CTX_STATE* st = kstate(cp);
  const int disabled = (st->container_state & (0x10u | KCAR_CSTATE_NEW)) ? 0 : (st->no_default_passwords != 0);
  kcar_release_context(cp);
  return disabled;
}

int kcar_is_old_csp(RZ_CALL_CTX_*, CONTAINER_HANDLE* handle) {
  KCAR_CURRENT_PARAMS* cp = carrier_of(handle);
  return cp == nullptr || !is_fkc(cp) ? 1 : 0;
}
