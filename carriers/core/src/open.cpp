// Opening containers, folder creation and the keyless container write.
#include <cstring>
#include <string>
#include <strings.h>
#include <vector>

#include "azu/crypto/params.h"
#include "azu/status.h"
#include "azu/support/sync.h"
#include "azu/support/trace.h"
#include "kcar/auth.h"
#include "kcar/carrier.h"
#include "kcar/choice.h"
#include "kcar/client_settings.h"
#include "kcar/container_load.h"
#include "kcar/encryption.h"
#include "kcar/files.h"
#include "kcar/lifecycle.h"
#include "kcar/services.h"
#include "kcont/header.h"
#include "kcont/names.h"

uint32_t preopen_container(RZ_CALL_CTX_* ctx, CONTAINER_HANDLE* handle, KCAR_CURRENT_PARAMS* cp, uint32_t flags) {
  car_release_reader(cp);
  if (handle == nullptr) return AZU_ERROR_INVALID_PARAMETER;
  if (!(flags & 0x08u) || cp->reader == nullptr) return 0;
  int protected_keys = 0;
  if (rdr_get_support_flag(cp->reader, 2, &protected_keys) != 0 || !protected_keys) return 0;
  KCAR_CURRENT_PARAMS* enc = kcar_manager_of(ctx) ? get_default_encryption_carrier(ctx, static_cast<KCAR_ENC_LIST*>(kcar_manager_of(ctx)->encryption_carriers)) : nullptr;
  if (enc == nullptr) {
    SUPPORT_TRACE(SUPPORT_TRACE_ERROR, "encryption carrier not set");
    return AZU_SCARD_W_WRONG_CHV;
  }
  cp->encryption_carrier = enc;
  if (!kcar_load_container(ctx, handle->prov, enc)) return rGetLastError(ctx);
  return 0;
}

uint32_t open_carrier(RZ_CALL_CTX_* ctx, CONTAINER_HANDLE* handle, const char* name, uint32_t flags,
                      KCAR_CURRENT_PARAMS** out) {
  if (handle == nullptr) return AZU_ERROR_INVALID_PARAMETER;
  if (kcar_verify_only(flags) && (flags & 0x18u)) return AZU_NTE_BAD_FLAGS;
  if (out) *out = nullptr;
  uint32_t positions = 0, use_cache = 0;
  get_start_auth_positions(ctx, flags, &positions);
  get_cache_enable_flag(ctx, flags, &use_cache);
  SEARCH_PATTERN* p = nullptr;
  uint32_t r = search_pattern_create(ctx, name, &p);
  if (r != 0) return r;
  struct Guard {
    RZ_CALL_CTX_* c;
    SEARCH_PATTERN* p;
    ~Guard() { search_pattern_destroy(c, p); }
  } guard{ctx, p};
  char media[256];
  r = car_media_type_get(ctx, handle, media);
  if (r != 0 && r != AZU_ERROR_FILE_NOT_FOUND) {
    SUPPORT_TRACE(SUPPORT_TRACE_ERROR, "Cannot get media type for provider: %x", r);
    return r;
  }
  if (r == 0) {
    if (p->names.media_type[0] == 0) std::strncpy(p->names.media_type, media, sizeof(p->names.media_type) - 1);
    else if (strcasecmp(p->names.media_type, media) != 0) return AZU_NTE_BAD_KEY_STATE;
  }
  // The handle's default reader narrows the search when the name gives neither reader nor type.
  p->default_reader = handle->ReaderDefault;
  if ((flags & 0x08u) && p->names.folder != nullptr) return AZU_SCARD_E_CARD_UNSUPPORTED;
  KCAR_CONTEXT* mgr = kcar_manager_of(ctx);
  KCAR_CURRENT_PARAMS* cp = nullptr;
  if (use_cache) {
    KCAR_CURRENT_PARAMS* probe = nullptr;
    r = create_new_current_params(ctx, flags, nullptr, &p->names, nullptr, nullptr, positions, &probe);
    if (r != 0) {
      SUPPORT_TRACE(SUPPORT_TRACE_ERROR, "Cannot create carrier context: %x", r);
      if (r != AZU_ERROR_FILE_NOT_FOUND) return r;
    } else {
      if (p->reader) std::strncpy(kstate(probe)->reader_name, p->reader, sizeof(kstate(probe)->reader_name) - 1);
      KCAR_CURRENT_PARAMS* cached = find_current_params_in_cache(ctx, mgr, probe);
      delete_current_params(ctx, probe, 0, 0);
      if (cached != nullptr) {
        if ((flags & 0x08u) && !(kstate(cached)->container_state & KCAR_CSTATE_NEW)) {
          KCAR_CLOSE_RULES rules{0, 1, 1, 0};
          r = close_carrier_internal(ctx, nullptr, cached, flags, &rules);
          if (r != 0 && r != KCAR_CONTEXT_STAYS && r != AZU_ERROR_FILE_NOT_FOUND) return r;
          if ((flags & 0x40u) || p->names.unique != nullptr) return AZU_NTE_EXISTS;
        } else if (flags & 0x10u) {
          KCAR_CLOSE_RULES rules{1, 1, 1, 0};
          return close_carrier_internal(ctx, handle, cached, flags, &rules);
        } else {
          kcar_op_lock(cached);
          r = preopen_container(ctx, handle, cached, flags);
          SUPPORT_TRACE(SUPPORT_TRACE_INFO, "found in cache: SID: %s", kstate(cached)->user_identity);
          kcar_release_context(cached);
          if (r == 0) {
            if (out) *out = cached;
            return 0;
          }
          // The lookup gave the context one more holder: give it back before going on.
          KCAR_CLOSE_RULES rules{0, 1, 1, 0};
          close_carrier_internal(ctx, nullptr, cached, flags, &rules);
          if (r != AZU_ERROR_FILE_NOT_FOUND) return r;
        }
      }
    }
  }
  r = make_choice_carrier(ctx, handle, p, positions, flags, &cp);
  if (r != 0) return r;
  if (cp == nullptr) return AZU_NTE_BAD_KEYSET;
  KCAR_CTX_STATE* st = kstate(cp);
  if (flags & 0x10u) {
    KCAR_CLOSE_RULES rules{1, 0, use_cache, 0};
    return close_carrier_internal(ctx, handle, cp, flags, &rules);
  }
  st->container_state &= static_cast<uint16_t>(~(KCAR_CSTATE_EXISTS | KCAR_CSTATE_NEW));
  st->container_state |= (flags & 0x08u) ? KCAR_CSTATE_NEW : KCAR_CSTATE_EXISTS;
  if (!(st->names->name_flags & KCAR_NAME_NO_CONTAINER)) {
    r = preopen_container(ctx, handle, cp, flags);
    if (r != 0) {
      kcar_op_lock(cp);
      delete_current_params(ctx, cp, 1, 1);
      return r;
    }
  }
  if (use_cache) {
    KCAR_CURRENT_PARAMS* shared = nullptr;
    r = put_current_params_to_cache(ctx, mgr, cp, &shared);
    if (r != 0) {
      kcar_op_lock(cp);
      delete_current_params(ctx, cp, 1, 1);
      return r;
    }
    if (shared != nullptr && shared != cp) {
      SUPPORT_TRACE(SUPPORT_TRACE_INFO, "found in cache after creation. local version SID: %s", st->user_identity);
      kcar_op_lock(cp);
      delete_current_params(ctx, cp, 1, 1);
      SUPPORT_TRACE(SUPPORT_TRACE_INFO, "found in cache after creation. cache version SID: %s",
                    kstate(shared)->user_identity);
      cp = shared;
    } else {
      SUPPORT_TRACE(SUPPORT_TRACE_INFO, "put to cache. SID: %s", st->user_identity);
    }
  }
  if (out) *out = cp;
  return 0;
}

int kcar_open(RZ_CALL_CTX_* ctx, CONTAINER_HANDLE* handle, const char* name, uint32_t flags, KCAR_CURRENT_PARAMS** out) {
  std::string copy = name ? name : "";
  KCAR_CURRENT_PARAMS* cp = nullptr;
  uint32_t r = open_carrier(ctx, handle, name ? copy.c_str() : nullptr, flags, &cp);
  if (r != 0) {
    rSetLastError(ctx, r);
    return 0;
  }
  if (out) *out = cp;
  return 1;
}

uint32_t kcar_delete(RZ_CALL_CTX_* ctx, CONTAINER_HANDLE* handle, KCAR_CURRENT_PARAMS* cp) {
  if (handle == nullptr || cp == nullptr) return AZU_ERROR_INVALID_PARAMETER;
  if (kcar_verify_only(handle->acquire_flags)) return AZU_NTE_BAD_TYPE;
  uint32_t use_cache = 0;
  get_cache_enable_flag(ctx, handle->acquire_flags, &use_cache);
  KCAR_CLOSE_RULES rules{1, 1, use_cache, 0};
  uint32_t r = close_carrier_internal(ctx, handle, cp, handle->acquire_flags, &rules);
  return r == KCAR_CONTEXT_STAYS ? 0 : r;
}

uint32_t prepare_for_container_operation(RZ_CALL_CTX_* ctx, CONTAINER_HANDLE* handle, KCAR_CURRENT_PARAMS* cp,
                                         uint32_t mode) {
  KCAR_CTX_STATE* st = kstate(cp);
  if (ctx == nullptr || handle == nullptr || st == nullptr) return AZU_ERROR_INVALID_PARAMETER;
  if (st->names->name_flags & KCAR_NAME_NO_CONTAINER) return AZU_SCARD_E_NO_CONTAINER;
  if (mode & 0x02u) {
    uint32_t r = int_kcar_check_carrier(ctx, handle, cp);
    if (r != 0) return r;
  }
  bool opened = false;
  if ((cp->universal_flags & KCAR_CARRIER_FOLDERS) && (st->container_state & KCAR_CSTATE_EXISTS) &&
      !(st->reader_state & KCAR_RSTATE_FOLDER)) {
    uint32_t r = car_my_folder_open_with_restore_auth(ctx, handle->prov, cp);
    if (r != 0) return r;
    opened = true;
  }
  if ((mode & 0x01u) && !synchronize_container_info_ex(ctx, handle->prov, cp, opened ? 1 : 0)) return rGetLastError(ctx);
  return 0;
}

std::string kcar_creation_lock_name(const char* reader) {
  std::string n = "create_lock_";
  for (const char* c = reader ? reader : ""; *c; ++c) n += *c == ' ' ? '_' : *c;
  return n;
}

uint32_t create_container_folder(RZ_CALL_CTX_* ctx, CONTAINER_HANDLE* handle, KCAR_CURRENT_PARAMS* cp) {
  KCAR_CTX_STATE* st = kstate(cp);
  if (st == nullptr || handle == nullptr) return AZU_ERROR_INVALID_PARAMETER;
  PROV_CONTEXT* prov = handle->prov;
  if (st->reader_state & KCAR_RSTATE_FOLDER) return AZU_NTE_EXISTS;
  uint32_t r = is_exist_free_space(ctx, handle, cp);
  if (r != 0) return r;
  ubi_mutex_t lock = nullptr;
  std::string lname = kcar_creation_lock_name(get_current_reader_name(cp));
  if ((r = ubi_mutex_open(&lock, lname.c_str(), UBI_MUTEX_SYSTEM)) != 0) return r;
  if ((r = ubi_mutex_lock(lock)) != 0) {
    ubi_mutex_close(lock);
    return r;
  }
  auto done = [&](uint32_t s) {
    ubi_mutex_unlock(lock);
    ubi_mutex_close(lock);
    return s;
  };
  rFreeMemory(ctx, st->names->folder);
  st->names->folder = nullptr;
  cp->folder_name = nullptr;
  char* folder = nullptr;
  r = is_exist_free_folder(ctx, handle, cp, handle->acquire_flags, st->names, &folder);
  if (r == AZU_NTE_EXISTS) st->container_state |= KCAR_CSTATE_EXISTS;
  if (r != 0) return done(r);
  const bool makes = (cp->universal_flags & 0x04u) != 0;
  if (cp->universal_flags & KCAR_CARRIER_FOLDERS) {
    const char* target = (cp->universal_flags & KCAR_CARRIER_FOLDER_IS_NAME) ? st->names->name : folder;
    if (target == nullptr) {
      rFreeMemory(ctx, folder);
      return done(AZU_SCARD_E_CARD_UNSUPPORTED);
    }
    int create = makes && !(st->container_state & KCAR_CSTATE_FOLDER_MARK2);
    st->container_state &= static_cast<uint16_t>(~KCAR_CSTATE_FOLDER_MARK2);
    std::string t = target;
    rFreeMemory(ctx, folder);
    r = car_folder_open(ctx, prov, cp, t.c_str(), create);
    if (r != 0) {
      SUPPORT_TRACE(SUPPORT_TRACE_ERROR, "err: %x", r);
      return done(r);
    }
    if (makes) st->container_state |= KCAR_CSTATE_FOLDER_MARK1;
    else st->container_state &= static_cast<uint16_t>(~KCAR_CSTATE_FOLDER_MARK1);
  } else {
    rFreeMemory(ctx, folder);
  }
  if (is_software_password_container(cp)) st->container_state |= KCAR_CSTATE_FOLDER_MARK1;
  st->container_state |= KCAR_CSTATE_EXISTS;
  return done(0);
}

namespace {

uint32_t write_file(RZ_CALL_CTX_* ctx, PROV_CONTEXT* prov, KCAR_CURRENT_PARAMS* cp, uint32_t number,
                    const std::vector<uint8_t>& bytes) {
  uint64_t len = bytes.size();
  uint32_t r = create_file(ctx, prov, cp, number, nullptr, len);
  if (r == 0) r = car_file_write(ctx, prov, cp, number, bytes.data(), bytes.size());
  return r;
}

}  // namespace

// The keyless write: a software container set without key material. The key files and
// passwords come with the key sets.
uint32_t ChangeContainer(RZ_CALL_CTX_* ctx, CONTAINER_HANDLE* handle, KCAR_CURRENT_PARAMS* cp, const char* password) {
  KCAR_CTX_STATE* st = kstate(cp);
  if (st == nullptr || handle == nullptr) return AZU_ERROR_INVALID_PARAMETER;
  if (password != nullptr && password[0] != 0) return AZU_NTE_FAIL;
  if (st->names->name_flags & KCAR_NAME_NO_CONTAINER) return AZU_SCARD_E_NO_CONTAINER;
  PROV_CONTEXT* prov = handle->prov;
  bool created = false;
  uint32_t r = 0;
  if (!(st->container_state & KCAR_CSTATE_EXISTS)) {
    if ((r = create_container_folder(ctx, handle, cp)) != 0) return r;
    created = true;
  } else if ((cp->universal_flags & KCAR_CARRIER_FOLDERS) && !(st->reader_state & KCAR_RSTATE_FOLDER)) {
    if ((r = car_my_folder_open(ctx, prov, cp)) != 0) return r;
  }
  KCAR_SET_INFO local;
  local.flags = KCAR_SET_BACKUP | KCAR_SET_NO_KEYS;
  local.header_version = cp->header_version;
  // The header describes the key the container is made for; its material comes with the key sets.
  local.keys[0].alg = CALG_GR3410_12_256;
  local.keys[0].key_spec = 1;
  local.keys[0].params = get_def_curve_params_by_algid(nullptr, CALG_GR3410_12_256);
  local.hash_params = get_def_hash_params_by_algid(nullptr, CALG_GR3410_12_256);
  local.cipher_params = get_def_cipher_params_by_algid(nullptr, CALG_GR3410_12_256);
  KCAR_SET_INFO& set = cp->set_info ? *cp->set_info : local;
  auto fail = [&](uint32_t s) {
    if (created) car_folder_clear(ctx, prov, cp);
    car_release_reader(cp);
    return s;
  };
  if (st->container_state & KCAR_CSTATE_NEW) {
    std::vector<uint8_t> name;
    if ((r = kcont::format_name(cp, name)) != 0) return fail(r);
    if ((r = write_file(ctx, prov, cp, 6, name)) != 0) return fail(r);
  }
  std::vector<uint8_t> header;
  if ((r = kcont::format_header(ctx, cp, set, header)) != 0) return fail(r);
  // The header on the carrier now: written back when the new one cannot be written.
  std::vector<uint8_t> previous;
  if (!created) {
    uint8_t* bytes = nullptr;
    size_t len = 0;
    if (car_read_linear_file(ctx, prov, cp, 3, RZ_MEM_GENERAL, &bytes, &len) == 0) previous.assign(bytes, bytes + len);
    rFreeMemory(ctx, bytes);
  }
  if ((r = write_file(ctx, prov, cp, 3, header)) != 0) {
    SUPPORT_TRACE(SUPPORT_TRACE_ERROR, "car_file_write(CF_HEADER)");
    if (!previous.empty()) write_file(ctx, prov, cp, 3, previous);
    return fail(r);
  }
  cp->header_version = set.header_version;
  st->container_state &= static_cast<uint16_t>(~(KCAR_CSTATE_NEW | KCAR_CSTATE_FOLDER_MARK1));
  st->container_state |= KCAR_CSTATE_WRITTEN;
  car_release_reader(cp);
  return 0;
}

uint32_t SetContainer(RZ_CALL_CTX_* ctx, void* hprov, KCAR_CURRENT_PARAMS* cp) {
  CONTAINER_HANDLE* handle = static_cast<CONTAINER_HANDLE*>(hprov);
  return ChangeContainer(ctx, handle, cp, nullptr);
}

void DeleteSetInfo(RZ_CALL_CTX_* ctx, KCAR_CURRENT_PARAMS* cp) {
  if (cp == nullptr || cp->set_info == nullptr) return;
  KCAR_SET_INFO* s = cp->set_info;
  // The generator and extensions stay when the context uses the same ones.
  if (s->prsg != nullptr && s->prsg != cp->prsg) s->prsg = nullptr;
  volatile uint8_t* z = s->password_salt;
  for (size_t i = 0; i < sizeof(s->password_salt); ++i) z[i] = 0;
  z = s->password_mac;
  for (size_t i = 0; i < sizeof(s->password_mac); ++i) z[i] = 0;
  s->~KCAR_SET_INFO();
  rFreeMemory(ctx, s);
  cp->set_info = nullptr;
}

uint32_t write_nk2_extension(RZ_CALL_CTX_*, CONTAINER_HANDLE*, KCAR_CURRENT_PARAMS*, KCAR_CURRENT_PARAMS*, uint32_t) {
  return AZU_NTE_NOT_SUPPORTED;
}

uint32_t vnk_synchronize_parts(RZ_CALL_CTX_*, CONTAINER_HANDLE*, KCAR_CURRENT_PARAMS*) { return AZU_NTE_NOT_SUPPORTED; }

int kcar_should_check_carrier(RZ_CALL_CTX_* ctx, KCAR_CURRENT_PARAMS* cp) {
  KCAR_CTX_STATE* st = kstate(cp);
  if (st == nullptr || cp->reader == nullptr) return 0;
  KCAR_CONTEXT* mgr = kcar_manager_of(ctx);
  kcar_op_lock(cp);
  int removable = 0, virtual_split = 0;
  int answer = 1;
  if (mgr != nullptr && mgr->work_without_carrier) answer = 0;
  else if (rdr_get_support_flag(cp->reader, 0, &removable) != 0 || !removable) answer = 0;
  else if (rdr_get_support_flag(cp->reader, 3, &virtual_split) == 0 && virtual_split) answer = 0;
  else if ((st->auth_roles & 0x30u) && st->auth_kinds[2] == 0 && cp->protection_kind != KCAR_PROTECTION_PASSWORD)
    answer = 0;
  kcar_op_unlock(cp);
  return answer;
}

uint32_t int_kcar_check_carrier(RZ_CALL_CTX_*, CONTAINER_HANDLE*, KCAR_CURRENT_PARAMS*) { return 0; }

int InitCarrierCnt(RZ_CALL_CTX_* ctx, CONTAINER_HANDLE* handle, const char* name) {
  if (handle == nullptr) {
    rSetLastError(ctx, AZU_ERROR_INVALID_PARAMETER);
    return 0;
  }
  if (!kcar_open(ctx, handle, name, handle->acquire_flags, &handle->carrier)) {
    SUPPORT_TRACE(SUPPORT_TRACE_ERROR, "kcar_open fail (0x%lx)", static_cast<unsigned long>(rGetLastError(ctx)));
    return 0;
  }
  handle->check_carrier = handle->carrier ? static_cast<uint32_t>(kcar_should_check_carrier(ctx, handle->carrier)) : 0;
  return 1;
}
