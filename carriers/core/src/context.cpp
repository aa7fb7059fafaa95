// Carrier contexts: identity, creation, destruction, the container mutex name.
#include "kcar/context.h"
#include "kcar/hash_storage.h"
#include "kcar/split.h"
#include "azu/crypto/random.h"
#include "kcar/services.h"

#include <cstring>
#include <new>
#include <string>
#include <strings.h>

#include "azu/status.h"
#include "azu/support/identity.h"
#include "azu/support/secure.h"
#include "azu/support/trace.h"
#include "carriers/rdr.h"
#include "carriers/supsys.h"
#include "kcar/encryption.h"
#include "kcar/lockrank.h"

namespace {

PROV_CONTEXT* prov_of(RZ_CALL_CTX_* ctx) { return ctx ? static_cast<PROV_CONTEXT*>(ctx->provider) : nullptr; }

void free_secret(RZ_CALL_CTX_* ctx, KCAR_SECRET_BUF& b) {
  if (b.data != nullptr) {
    support_secure_wipe(b.data, b.length);
    rFreeMemory(ctx, b.data);
  }
  b = KCAR_SECRET_BUF{0, nullptr};
}

}  // namespace

uint32_t copySID(RZ_CALL_CTX_* ctx, const char* identity, char** out) {
  *out = nullptr;
  if (identity == nullptr) return 0;
  *out = kcar_strdup(ctx, identity);
  return *out == nullptr ? AZU_NTE_NO_MEMORY : 0;
}

uint32_t makeSID(RZ_CALL_CTX_* ctx, uint32_t open_flags, const char* given, char** out) {
  if (given != nullptr) return copySID(ctx, given, out);
  *out = nullptr;
  size_t cap = 130;
  for (int round = 0; round < 2; ++round) {
    auto* buf = static_cast<char*>(rAllocMemory(ctx, cap, RZ_MEM_GENERAL));
    if (buf == nullptr) return AZU_NTE_NO_MEMORY;
    buf[0] = (open_flags & PROV_FLAG_MACHINE_KEYSET) ? 'M' : 'U';
    size_t len = cap - 1;
    uint32_t st = support_user_id(&len, buf + 1);
    if (st == 0) {
      *out = buf;
      return 0;
    }
    rFreeMemory(ctx, buf);
    if (st != AZU_ERROR_INSUFFICIENT_BUFFER || round == 1) return st;
    cap = len + 2;
  }
  return AZU_NTE_FAIL;
}

std::string kcar_container_mutex_name(uint32_t open_flags, uint32_t protection_level, const char* identity,
                                      const CARRIER_NAMES* names) {
  std::string s;
  if (open_flags & PROV_FLAG_MACHINE_KEYSET) {
    s = KCAR_MACHINE_MUTEX_PREFIX;
  } else {
    s = KCAR_USER_MUTEX_PREFIX;
    if (protection_level >= 4 && identity != nullptr) s += std::string("_") + identity;
  }
  if (names != nullptr && names->name != nullptr) {
    s += std::string("_") + names->name;
  } else {
    s += std::string("_") + (names ? names->media_type : "");
    if (names && names->unique) s += std::string("_") + names->unique;
    if (names && names->folder) s += std::string("_") + names->folder;
  }
  if (s.size() > UBI_MUTEX_MAX_NAME) s = s.substr(s.size() - UBI_MUTEX_MAX_NAME);
  return s;
}

void kcar_op_lock(KCAR_CURRENT_PARAMS* cp) {
  KCAR_CTX_STATE* st = kstate(cp);
  pthread_mutex_lock(&st->op_mutex);
  kcar_lock_rank_acquired(KCAR_RANK_OPERATION, "context operation mutex");
  st->mutex_wanted = 1;
}

void kcar_op_unlock(KCAR_CURRENT_PARAMS* cp) {
  KCAR_CTX_STATE* st = kstate(cp);
  st->sm_pinned.reset();
  kcar_lock_rank_released(KCAR_RANK_OPERATION);
  pthread_mutex_unlock(&st->op_mutex);
}

static void free_context(RZ_CALL_CTX_* ctx, KCAR_CURRENT_PARAMS* cp) {
  KCAR_CTX_STATE* st = kstate(cp);
  if (st != nullptr) {
    for (auto& b : st->secrets) free_secret(ctx, b);
    for (auto& k : st->kept) {
      if (k != nullptr) {
        support_secure_wipe(k, sizeof(*k));
        rFreeMemory(ctx, k);
        k = nullptr;
      }
    }
    rFreeMemory(ctx, st->post.folder);
    carrier_names_free(ctx, st->names);
    rFreeMemory(ctx, st->user_identity);
    if (st->op_made) pthread_mutex_destroy(&st->op_mutex);
    if (st->container_mutex) ubi_mutex_close(st->container_mutex);
    if (st->lock_made) RZC_RWLOCK_DESTROY(ctx, &st->lock);
    HS_DeleteStorage(ctx, static_cast<HS_STORAGE*>(st->hash_storage));
    carrier_part_of_free(st->part_of);
    st->~KCAR_CTX_STATE();
    rFreeMemory(ctx, st);
  }
  cp->core = nullptr;
  if (cp->set_info != nullptr) DeleteSetInfo(ctx, cp);
  for (KCAR_KEY_INFO& k : cp->keys) free_key_info(k);
  azu::crypto::DestroyPRSGenerator(cp->prsg);
  cp->prsg = nullptr;
  cp->~KCAR_CURRENT_PARAMS();
  rFreeMemory(ctx, cp);
}

// Copies the names' texts into the container format's view of the context (borrowed pointers).
static void sync_format_names(KCAR_CURRENT_PARAMS* cp) {
  KCAR_CTX_STATE* st = kstate(cp);
  cp->container_name = st->names ? st->names->name : nullptr;
  cp->folder_name = st->names ? st->names->folder : nullptr;
  cp->unique_name = st->names ? st->names->unique : nullptr;
}

uint32_t create_new_current_params(RZ_CALL_CTX_* ctx, uint32_t open_flags, const char* identity,
                                   const CARRIER_NAMES* names, const TSupSysContext_* reader,
                                   KCAR_RDR_SLOT* slot, uint32_t positions, KCAR_CURRENT_PARAMS** out) {
  *out = nullptr;
  void* mem = rAllocMemory(ctx, sizeof(KCAR_CURRENT_PARAMS), RZ_MEM_GENERAL);
  void* smem = mem ? rAllocMemory(ctx, sizeof(KCAR_CTX_STATE), RZ_MEM_GENERAL) : nullptr;
  if (smem == nullptr) {
    rFreeMemory(ctx, mem);
    SUPPORT_TRACE(SUPPORT_TRACE_ERROR, "err: %x", AZU_NTE_NO_MEMORY);
    return AZU_NTE_NO_MEMORY;
  }
  auto* cp = new (mem) KCAR_CURRENT_PARAMS();
  auto* st = new (smem) KCAR_CTX_STATE();
  cp->core = st;
  PROV_CONTEXT* prov = prov_of(ctx);
  KCAR_CONTEXT* mgr = prov ? prov->manager : nullptr;
  if (!RZC_RWLOCK_INIT(ctx, &st->lock, prov ? prov->rwlock_kind : 0)) {
    SUPPORT_TRACE(SUPPORT_TRACE_ERROR, "Cannot init lock");
    free_context(ctx, cp);
    return rGetLastError(ctx);
  }
  st->lock_made = true;
  uint32_t rc = 0;
  if (reader != nullptr && (rc = supsys_context_dup(reader, &cp->reader)) != 0) {
    SUPPORT_TRACE(SUPPORT_TRACE_ERROR, "Cannot duplicate context, err:0x%x", rc);
    free_context(ctx, cp);
    return rc;
  }
  st->slot = slot;
  st->manager = mgr;
  cp->header_version = mgr ? mgr->default_header_version : 2;
  st->security_level = 1;
  st->auth_positions[0] = st->auth_positions[1] = positions;
  st->password_tries = mgr ? mgr->password_tries : 5;
  cp->password_tries = st->password_tries;
  st->no_stored_defaults = mgr ? mgr->saved_passwords_disabled : 0;
  st->no_default_passwords = mgr ? static_cast<uint32_t>(mgr->cache_passwords_disabled & 1) : 0;
  st->open_flags = open_flags;
  if ((rc = makeSID(ctx, open_flags, identity, &st->user_identity)) != 0) {
    SUPPORT_TRACE(SUPPORT_TRACE_ERROR, "Cannot get user SID, err:0x%x", rc);
    free_context(ctx, cp);
    return rc;
  }
  if (names != nullptr) {
    if ((rc = carrier_names_copy(ctx, names, &st->names)) != 0) {
      SUPPORT_TRACE(SUPPORT_TRACE_ERROR, "Cannot allocate memory, err:0x%x", rc);
      free_context(ctx, cp);
      return rc;
    }
  } else if ((st->names = carrier_names_new(ctx)) == nullptr) {
    free_context(ctx, cp);
    return AZU_NTE_NO_MEMORY;
  }
  sync_format_names(cp);
  HS_STORAGE* storage = nullptr;
  if ((rc = HS_CreateStorage(ctx, kHsMaxDataSize, kHsMaxElements, &storage)) != 0) {
    SUPPORT_TRACE(SUPPORT_TRACE_ERROR, "Cannot create hash storage, err:0x%x", rc);
    free_context(ctx, cp);
    return rc;
  }
  st->hash_storage = storage;
  std::string mname = kcar_container_mutex_name(open_flags, prov ? prov->protection_level : 1,
                                                st->user_identity, st->names);
  std::memcpy(st->mutex_name, mname.c_str(), mname.size() + 1);
  if (pthread_mutex_init(&st->op_mutex, nullptr) != 0) {
    SUPPORT_TRACE(SUPPORT_TRACE_ERROR, "support_section_init fail");
    SUPPORT_TRACE(SUPPORT_TRACE_ERROR, "Cannot create locks, err: 0x%x", AZU_NTE_FAIL);
    free_context(ctx, cp);
    return AZU_NTE_FAIL;
  }
  st->op_made = true;
  uint32_t mflags = (mgr && mgr->no_file_mutexes) ? UBI_MUTEX_PROCESS_LOCAL : UBI_MUTEX_SYSTEM;
  if (ubi_mutex_open(&st->container_mutex, mname.c_str(), mflags) != 0) {
    st->container_mutex = nullptr;
    SUPPORT_TRACE(SUPPORT_TRACE_ERROR, "support_mutex_open fail");
    SUPPORT_TRACE(SUPPORT_TRACE_ERROR, "Cannot create locks, err: 0x%x", AZU_NTE_FAIL);
    free_context(ctx, cp);
    return AZU_NTE_FAIL;
  }
  *out = cp;
  return 0;
}

void close_reader_context(RZ_CALL_CTX_* ctx, KCAR_CURRENT_PARAMS* cp) {
  (void)ctx;
  KCAR_CTX_STATE* st = kstate(cp);
  if (cp == nullptr || cp->reader == nullptr) return;
  if (st->reader_state & KCAR_RSTATE_CONNECTED) rdr_disconnect_carrier(cp->reader);
  if (st->reader_state & KCAR_RSTATE_LOCKED) {
    rdr_unlock(cp->reader);
    kcar_lock_rank_released(KCAR_RANK_READER);
  }
  st->reader_state = 0;
  supsys_disconnect(cp->reader);
  supsys_context_free(cp->reader);
  cp->reader = nullptr;
  cp->reader_captured = false;
}

void move_reader_context(RZ_CALL_CTX_* ctx, KCAR_CURRENT_PARAMS* target, KCAR_CURRENT_PARAMS* source) {
  close_reader_context(ctx, target);
  KCAR_CTX_STATE* t = kstate(target);
  KCAR_CTX_STATE* s = kstate(source);
  target->reader = source->reader;
  t->reader_state = static_cast<uint8_t>(s->reader_state & KCAR_RSTATE_CONNECTED);
  if (s->reader_state & KCAR_RSTATE_APPLET) t->current_applet = s->current_applet;
  source->reader = nullptr;
  s->reader_state = 0;
}

void delete_current_params(RZ_CALL_CTX_* ctx, KCAR_CURRENT_PARAMS* cp, int release, int close_list) {
  if (cp == nullptr) return;
  KCAR_CTX_STATE* st = kstate(cp);
  // A freed context leaves the encryption-carrier list.
  if (KCAR_CONTEXT* mgr = kcar_manager_of(ctx))
    kcar_remove_carrier_from_encryption_list(ctx, mgr, cp);
  close_reader_context(ctx, cp);
  if (close_list && st->slot != nullptr) kcar_close_rdr_list(ctx, st->slot);
  st->slot = nullptr;
  if (release) {
    if (st->mutex_held) {
      ubi_mutex_unlock(st->container_mutex);
      kcar_lock_rank_released(KCAR_RANK_CONTAINER_MUTEX);
      st->mutex_held = 0;
    }
    kcar_op_unlock(cp);
  }
  free_context(ctx, cp);
}

uint32_t remake_current_params(RZ_CALL_CTX_* ctx, uint32_t open_flags, KCAR_CURRENT_PARAMS** cp) {
  if (cp == nullptr || *cp == nullptr) return AZU_ERROR_INVALID_PARAMETER;
  KCAR_CTX_STATE* st = kstate(*cp);
  KCAR_CURRENT_PARAMS* fresh = nullptr;
  uint32_t rc = create_new_current_params(ctx, open_flags, st->user_identity, nullptr, nullptr, st->slot,
                                          st->auth_positions[0], &fresh);
  if (rc != 0) return rc;
  st->slot = nullptr;  // the list goes on with the fresh context
  delete_current_params(ctx, *cp, 0, 0);
  *cp = fresh;
  return 0;
}

const char* get_current_reader_name(KCAR_CURRENT_PARAMS* cp) {
  KCAR_CTX_STATE* st = kstate(cp);
  if (st == nullptr) return "";
  if (cp->reader != nullptr) {
    char nick[256] = {};
    size_t len = sizeof(nick) - 1;
    if (rdr_default_internal_register_name(cp->reader, &len, nick, nullptr) == 0) {
      bool same = false;
      if (RZC_RWLOCK_RDLOCK_impl(nullptr, &st->lock)) {
        same = strcasecmp(nick, st->reader_name) == 0;
        RZC_RWLOCK_UNLOCK(nullptr, &st->lock);
      }
      if (!same && RZC_RWLOCK_WRLOCK_impl(nullptr, &st->lock)) {
        std::memcpy(st->reader_name, nick, sizeof(st->reader_name));
        st->reader_name[255] = 0;
        RZC_RWLOCK_UNLOCK(nullptr, &st->lock);
      }
    }
  }
  return st->reader_name;
}
