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
#include "kcar/extensions.h"
#include "kcar/virtual_split.h"
#include "kcont/split_header.h"
#include "kcar/keyset.h"
#include "kcar/services.h"
#include "kcont/password.h"
#include "azu/crypto/random.h"
#include "azu/crypto/hash.h"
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
  // A container being made has nothing to read: its information counts as synchronised.
  if (flags & 0x08u) cp->state |= KCAR_STATE_SYNCHRONISED;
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

void free_own_password(KCAR_SAVED_PASSWORD* p) {
  if (p == nullptr) return;
  if (p->text != nullptr) {
    azu::crypto::wipe(p->text, std::strlen(p->text));
    delete[] p->text;
  }
  delete p;
}

KCAR_SAVED_PASSWORD* copy_password(const char* text, uint32_t form) {
  auto* p = new KCAR_SAVED_PASSWORD;
  const size_t n = std::strlen(text);
  p->text = new char[n + 1];
  std::memcpy(p->text, text, n + 1);
  p->text_form = form != 0 ? form : KCAR_TEXT_BYTES;
  return p;
}

// The password a software-password write protects its keys with: the one given, the one the
// password windows staged, or, for a set that needs one, the saved one after authentication
// (which asks for a new password for a new container). Null: no password.
uint32_t resolve_password(RZ_CALL_CTX_* ctx, PROV_CONTEXT* prov, KCAR_CURRENT_PARAMS* cp, KCAR_SET_INFO& set,
                          const char* given, KCAR_SAVED_PASSWORD** out) {
  *out = nullptr;
  if (given != nullptr) {
    *out = copy_password(given, KCAR_TEXT_BYTES);
    return 0;
  }
  const bool fresh = (kstate(cp)->container_state & KCAR_CSTATE_NEW) != 0;
  const bool keys = !(set.flags & KCAR_SET_NO_KEYS);
  const bool awaiting = fresh && keys && (kstate(cp)->container_state & KCAR_CSTATE_FOLDER_MARK1);
  if (set.new_password == nullptr && !(set.flags & KCAR_SET_PASSWORD) && !awaiting) return 0;
  if (set.new_password == nullptr && keys) {
    KCAR_SAVED_PASSWORD* saved = nullptr;
    if (!fresh && GetMyPassword(ctx, prov, cp, KCAR_POSITION_CONTAINER, &saved) == 0 && saved != nullptr) {
      if (saved->text != nullptr) *out = copy_password(saved->text, saved->text_form);
      DeletePassword(ctx, saved);
      return 0;
    }
    if (uint32_t r = PerformAuth(ctx, prov, cp, KCAR_POSITION_CONTAINER); r != 0) return r;
    if (set.new_password == nullptr && GetMyPassword(ctx, prov, cp, KCAR_POSITION_CONTAINER, &saved) == 0 &&
        saved != nullptr) {
      if (saved->text != nullptr) *out = copy_password(saved->text, saved->text_form);
      DeletePassword(ctx, saved);
      return 0;
    }
  }
  if (set.new_password != nullptr && set.new_password->text != nullptr) {
    *out = copy_password(set.new_password->text, set.new_password->text_form);
    return 0;
  }
  // Keys of a password container cannot be written again without its password.
  return keys && (set.flags & KCAR_SET_PASSWORD) && !fresh ? AZU_NTE_FAIL : 0;
}

// The password check value of the set under its salt, or no password.
uint32_t apply_password(KCAR_SET_INFO& set, const KCAR_SAVED_PASSWORD* pw) {
  if (pw == nullptr || pw->text == nullptr || pw->text[0] == 0) {
    set.flags &= ~KCAR_SET_PASSWORD;
    azu::crypto::wipe(set.password_mac, sizeof set.password_mac);
    set.password_mac_len = 0;
    return 0;
  }
  azu::crypto::Bytes mac;
  const bool gost = !kcont::is_foreign_alg(set.keys[0].alg);
  uint32_t r = kcont::get_passwd_universal_mac(gost, azu::crypto::ByteView(set.password_salt, set.password_salt_len),
                                               set.protection, pw->text, pw->text_form, mac);
  if (r != 0) return r;
  if (mac.size() > sizeof set.password_mac) return AZU_NTE_FAIL;
  std::memcpy(set.password_mac, mac.data(), mac.size());
  set.password_mac_len = static_cast<uint32_t>(mac.size());
  set.flags |= KCAR_SET_PASSWORD;
  return 0;
}

// A 64-byte random block and its use counter: refilled at 0 and past 0x3FFFFFF, else counted on.
uint32_t advance_counter(RZ_CALL_CTX_* ctx, PROV_CONTEXT* prov, uint32_t& counter, uint8_t seed[64]) {
  if (counter > 0x3FFFFFFu) counter = 0;
  if (counter != 0) {
    ++counter;
    return 0;
  }
  auto* gen = static_cast<azu::crypto::PRSG*>(prov->random.gen);
  if (azu::crypto::make_random_wrap(ctx, gen, seed, 64) != 0 && azu::crypto::system_random(seed, 64) != 0)
    return AZU_NTE_FAIL;
  counter = 1;
  return 0;
}

// The context takes over what the written set holds.
void commit_set(KCAR_CURRENT_PARAMS* cp, KCAR_SET_INFO& set) {
  KCAR_CTX_STATE* st = kstate(cp);
  const bool keys = !(set.flags & KCAR_SET_NO_KEYS);
  cp->header_version = set.header_version;
  cp->container_level = set.container_level;
  cp->cipher_params = set.cipher_params;
  cp->hash_params = set.hash_params;
  cp->extensions = set.extensions;
  cp->protection = set.protection;
  if (cp->prsg == nullptr) cp->prsg = set.prsg;
  if (set.flags & KCAR_SET_BACKUP) cp->container_flags |= KCAR_CONTAINER_BACKUP;
  if (keys) {
    // The written keys stay with the context; they are no longer copies of the old files.
    for (KCAR_KEY_INFO& k : cp->keys) k.loaded_copy = false;
    cp->state |= KCAR_STATE_HAS_KEYS | KCAR_STATE_SYNCHRONISED | KCAR_STATE_FOLDER;
  } else {
    cp->state = (cp->state | KCAR_STATE_FOLDER) & ~KCAR_STATE_SYNCHRONISED;
  }
  cp->state &= ~KCAR_STATE_NEW;
  st->container_state &= static_cast<uint16_t>(~(KCAR_CSTATE_NEW | KCAR_CSTATE_FOLDER_MARK1));
  st->container_state |= KCAR_CSTATE_WRITTEN | KCAR_CSTATE_EXISTS;
}

}  // namespace

// Writes the staged key set (a keyless one of the context when none is staged): the software
// password, the container files and the authentication information.
uint32_t ChangeContainer(RZ_CALL_CTX_* ctx, CONTAINER_HANDLE* handle, KCAR_CURRENT_PARAMS* cp, const char* password) {
  KCAR_CTX_STATE* st = kstate(cp);
  if (st == nullptr || handle == nullptr) return AZU_ERROR_INVALID_PARAMETER;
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
  const bool local = cp->set_info == nullptr;
  KCAR_SAVED_PASSWORD* pw = nullptr;
  auto fail = [&](uint32_t s) {
    free_own_password(pw);
    if (created) car_folder_clear(ctx, prov, cp);
    if (local) DeleteSetInfo(ctx, cp);
    car_release_reader(cp);
    return s;
  };
  if (local) {
    if ((r = MakeSameSetInfo(ctx, prov, cp, cp->header_version, false)) != 0) return fail(r);
    cp->set_info->write_flags |= KCAR_WRITE_HEADER;
  }
  KCAR_SET_INFO& set = *cp->set_info;
  if (is_software_password_container(cp) && set.protection_kind == KCAR_PROTECTION_PASSWORD) {
    // A container that was protected otherwise has no salt of its own yet.
    if (cp->protection_kind != KCAR_PROTECTION_PASSWORD && (r = take_password_salt(ctx, prov, set)) != 0)
      return fail(r);
    if ((r = resolve_password(ctx, prov, cp, set, password, &pw)) != 0) return fail(r);
    if ((r = apply_password(set, pw)) != 0) return fail(r);
    // A password handed in is a new one: the header and every key file carry it.
    if (password != nullptr) set.write_flags |= KCAR_WRITE_HEADER | KCAR_WRITE_BOTH_COPIES;
  } else if (password != nullptr && password[0] != 0) {
    return fail(AZU_NTE_FAIL);
  }
  const bool keys = !(set.flags & KCAR_SET_NO_KEYS);
  if (keys && set.protection_kind == KCAR_PROTECTION_CONTAINER &&
      (r = advance_counter(ctx, prov, set.encryption_counter, set.encryption_seed)) != 0)
    return fail(r);
  int flag2 = 0;
  if (keys && cp->reader != nullptr && rdr_get_support_flag(cp->reader, 2, &flag2) == 0 && flag2 &&
      (r = advance_counter(ctx, prov, set.secondary_encryption_counter, set.secondary_encryption_seed)) != 0)
    return fail(r);
  // A virtual split container has no files: its parts carry it.
  if (!kcar_keeps_virtual_split(cp) && (r = save_exportable_container(ctx, prov, cp, pw)) != 0) {
    SUPPORT_TRACE(SUPPORT_TRACE_ERROR, "Cannot write the container, err: 0x%x", r);
    return fail(r);
  }
  free_own_password(pw);
  pw = nullptr;
  created = false;
  if ((r = change_software_auth_info(ctx, cp)) != 0) return fail(r);
  commit_set(cp, set);
  if (local) DeleteSetInfo(ctx, cp);
  car_release_reader(cp);
  return 0;
}

uint32_t SetContainer(RZ_CALL_CTX_* ctx, void* hprov, KCAR_CURRENT_PARAMS* cp) {
  // The services hand the provider context; the write needs a handle of the context's open flags.
  auto* prov = static_cast<PROV_CONTEXT*>(hprov);
  if (prov == nullptr || kstate(cp) == nullptr) return AZU_ERROR_INVALID_PARAMETER;
  CONTAINER_HANDLE handle{};
  handle.acquire_flags = kstate(cp)->open_flags;
  handle.prov = prov;
  handle.random = prov->random;
  return ChangeContainer(ctx, &handle, cp, nullptr);
}

namespace {

// The encoded split-container header of the virtual split container cp for the part index.
uint32_t nk2_header_of(RZ_CALL_CTX_* ctx, KCAR_CURRENT_PARAMS* cp, uint32_t index, std::vector<uint8_t>& der) {
  KCAR_CTX_STATE* st = kstate(cp);
  if (st == nullptr || st->names == nullptr) return AZU_ERROR_INVALID_PARAMETER;
  if (cp->container_name == nullptr) cp->container_name = st->names->name;
  uint32_t r = kcont::format_nk2_extension(ctx, cp, index, der);
  if (r == 0 && der.empty()) r = AZU_NTE_FAIL;
  return r;
}

}  // namespace

uint32_t write_nk2_extension(RZ_CALL_CTX_* ctx, CONTAINER_HANDLE* handle, KCAR_CURRENT_PARAMS* cp,
                             KCAR_CURRENT_PARAMS* part, uint32_t index) {
  if (handle == nullptr || kstate(part) == nullptr) return AZU_ERROR_INVALID_PARAMETER;
  std::vector<uint8_t> der;
  if (uint32_t r = nk2_header_of(ctx, cp, index, der)) return r;
  const KCAR_EXTENSION_ITEM item{KCAR_NK2_EXTENSION_OID, static_cast<uint32_t>(der.size()), der.data()};
  CONTAINER_HANDLE h = kcar_handle_for(handle->prov, part, kstate(part)->open_flags);
  return ins_kcar_set_extension_ex(ctx, &h, part, &item, 1, no_update_extensions_callback, nullptr);
}

uint32_t vnk_synchronize_parts(RZ_CALL_CTX_* ctx, CONTAINER_HANDLE* handle, KCAR_CURRENT_PARAMS* cp) {
  if (handle == nullptr) return AZU_ERROR_INVALID_PARAMETER;
  std::vector<uint8_t> der;
  if (uint32_t r = nk2_header_of(ctx, cp, 0, der)) return r;
  return vnk_set(ctx, cp, der);
}

int kcar_should_check_carrier(RZ_CALL_CTX_* ctx, KCAR_CURRENT_PARAMS* cp) {
  if (kstate(cp) == nullptr || cp->reader == nullptr) return 0;
  kcar_op_lock(cp);
  const int answer = kcar_presence_checked(ctx, cp) ? 1 : 0;
  kcar_op_unlock(cp);
  return answer;
}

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
