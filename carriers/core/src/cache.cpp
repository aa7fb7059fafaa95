// The carrier-context cache: per-user records of in-use and idle carrier contexts.
#include <cstring>
#include <strings.h>

#include "azu/status.h"
#include "azu/support/trace.h"
#include "carriers/rdr.h"
#include "kcar/context.h"
#include "kcar/lockrank.h"

namespace {

constexpr size_t kMaxVictims = KCAR_MAX_CACHE;

struct Victims {
  KCAR_CACHE_ENTRY* v[kMaxVictims + 1];
  size_t n = 0;
};

bool rd(RZ_CALL_CTX_* ctx, RZC_RWLOCK_* l, int rank, const char* what) {
  if (!RZC_RWLOCK_RDLOCK_impl(ctx, l)) return false;
  kcar_lock_rank_acquired(rank, what);
  return true;
}
bool wr(RZ_CALL_CTX_* ctx, RZC_RWLOCK_* l, int rank, const char* what) {
  if (!RZC_RWLOCK_WRLOCK_impl(ctx, l)) return false;
  kcar_lock_rank_acquired(rank, what);
  return true;
}
void un(RZ_CALL_CTX_* ctx, RZC_RWLOCK_* l, int rank) {
  kcar_lock_rank_released(rank);
  RZC_RWLOCK_UNLOCK(ctx, l);
}

// Destroys an entry's context under its own operation mutex (outside the cache locks).
void destroy_entry(RZ_CALL_CTX_* ctx, KCAR_CACHE_ENTRY* e) {
  if (e == nullptr) return;
  if (e->cp != nullptr) {
    kcar_op_lock(e->cp);
    delete_current_params(ctx, e->cp, 1, 1);
  }
  rFreeMemory(ctx, e);
}

// Unlinks the least recently idled entries while more than keep remain.
void take_idle(RZ_CALL_CTX_* ctx, KCAR_USER_CACHE* rec, uint64_t keep, Victims& out) {
  while (rec->idle.count > keep && out.n < kMaxVictims) {
    car_list_node_* last = rec->idle.last;
    out.v[out.n++] = static_cast<KCAR_CACHE_ENTRY*>(car_list_erase(ctx, &rec->idle, last));
  }
}

void destroy_all(RZ_CALL_CTX_* ctx, Victims& v) {
  for (size_t i = 0; i < v.n; ++i) destroy_entry(ctx, v.v[i]);
  v.n = 0;
}

KCAR_USER_CACHE* record_of(KCAR_CONTEXT* mgr, const char* identity) {
  void* v = nullptr;
  return car_tree_find_val(&mgr->cache_tree, identity, &v) ? static_cast<KCAR_USER_CACHE*>(v) : nullptr;
}

// Moves an idle entry to the front of the in-use list; counts one more holder.
void share(KCAR_USER_CACHE* rec, car_list_node_* node) {
  auto* e = static_cast<KCAR_CACHE_ENTRY*>(node->elem);
  if (!e->in_use) {
    car_list_erase_node(&rec->idle, node);
    car_list_push_front_node(&rec->in_use, node);
    e->in_use = 1;
  }
  ++kstate(e->cp)->use_count;
}

}  // namespace

extern "C" void carrier_list_terminator(RZ_CALL_CTX_* ctx, void* entry) {
  destroy_entry(ctx, static_cast<KCAR_CACHE_ENTRY*>(entry));
}

extern "C" void lpkfcu_list_terminator(RZ_CALL_CTX_* ctx, void* record) {
  auto* rec = static_cast<KCAR_USER_CACHE*>(record);
  if (rec == nullptr) return;
  car_list_clear(ctx, &rec->idle);
  car_list_clear(ctx, &rec->in_use);
  RZC_RWLOCK_DESTROY(ctx, &rec->lock);
  rFreeMemory(ctx, rec);
}

uint32_t init_current_params_cache(RZ_CALL_CTX_* ctx, KCAR_CONTEXT* mgr) {
  car_tree_init(tchar_string_comparator, mp_work_terminator, lpkfcu_list_terminator, &mgr->cache_tree);
  PROV_CONTEXT* prov = ctx ? static_cast<PROV_CONTEXT*>(ctx->provider) : nullptr;
  return RZC_RWLOCK_INIT(ctx, &mgr->cache_lock, prov ? prov->rwlock_kind : 0) ? 0 : AZU_NTE_FAIL;
}

int check_this_carrier(RZ_CALL_CTX_* ctx, KCAR_CURRENT_PARAMS* cached, KCAR_CURRENT_PARAMS* probe, const char* reader) {
  if (cached == probe) return 1;
  KCAR_CTX_STATE* c = kstate(cached);
  const CARRIER_NAMES* pn = kstate(probe)->names;
  if (!rd(ctx, &c->lock, KCAR_RANK_CONTEXT_RWLOCK, "cached context lock")) return 0;
  const CARRIER_NAMES* cn = c->names;
  bool ok = true;
  if (pn->name != nullptr) {
    ok = cn->name != nullptr && std::strcmp(cn->name, pn->name) == 0;
  } else if (pn->folder != nullptr) {
    if (pn->unique != nullptr) {
      int flag = 0;
      ok = cached->reader != nullptr && rdr_get_support_flag(cached->reader, 1, &flag) == 0 && flag;
    }
    ok = ok && cn->folder != nullptr && std::strcmp(cn->folder, pn->folder) == 0;
  } else {
    ok = (pn->name_flags & KCAR_NAME_NO_CONTAINER) && (cn->name_flags & KCAR_NAME_NO_CONTAINER);
  }
  if (ok && pn->media_type[0] != 0) ok = strcasecmp(pn->media_type, cn->media_type) == 0;
  if (ok && pn->unique != nullptr) ok = cn->unique != nullptr && std::strcmp(pn->unique, cn->unique) == 0;
  if (ok && reader != nullptr && reader[0] != 0) ok = strcasecmp(reader, c->reader_name) == 0;
  un(ctx, &c->lock, KCAR_RANK_CONTEXT_RWLOCK);
  return ok ? 1 : 0;
}

car_list_node_* find_same_params(RZ_CALL_CTX_* ctx, KCAR_USER_CACHE* rec, KCAR_CURRENT_PARAMS* probe) {
  const char* reader = probe->reader != nullptr ? get_current_reader_name(probe) : kstate(probe)->reader_name;
  // In use from the oldest to the newest (the list is newest first), then idle most recent first.
  for (auto* n = rec->in_use.last; n; n = n->prev)
    if (check_this_carrier(ctx, static_cast<KCAR_CACHE_ENTRY*>(n->elem)->cp, probe, reader)) return n;
  for (auto* n = rec->idle.first; n; n = n->next)
    if (check_this_carrier(ctx, static_cast<KCAR_CACHE_ENTRY*>(n->elem)->cp, probe, reader)) return n;
  return nullptr;
}

KCAR_CURRENT_PARAMS* find_current_params_in_cache(RZ_CALL_CTX_* ctx, KCAR_CONTEXT* mgr, KCAR_CURRENT_PARAMS* probe) {
  if (mgr == nullptr || probe == nullptr) return nullptr;
  if (!rd(ctx, &mgr->cache_lock, KCAR_RANK_CACHE, "context cache")) return nullptr;
  KCAR_CURRENT_PARAMS* found = nullptr;
  if (KCAR_USER_CACHE* rec = record_of(mgr, kstate(probe)->user_identity)) {
    if (wr(ctx, &rec->lock, KCAR_RANK_USER_RECORD, "user cache record")) {
      if (car_list_node_* n = find_same_params(ctx, rec, probe)) {
        share(rec, n);
        found = static_cast<KCAR_CACHE_ENTRY*>(n->elem)->cp;
      }
      un(ctx, &rec->lock, KCAR_RANK_USER_RECORD);
    }
  }
  un(ctx, &mgr->cache_lock, KCAR_RANK_CACHE);
  return found;
}

uint32_t put_current_params_to_cache(RZ_CALL_CTX_* ctx, KCAR_CONTEXT* mgr, KCAR_CURRENT_PARAMS* cp,
                                     KCAR_CURRENT_PARAMS** shared) {
  if (mgr == nullptr || cp == nullptr || shared == nullptr) return AZU_ERROR_INVALID_PARAMETER;
  *shared = nullptr;
  if (!wr(ctx, &mgr->cache_lock, KCAR_RANK_CACHE, "context cache")) {
    SUPPORT_TRACE(SUPPORT_TRACE_ERROR, "Cannot acquire lock");
    return AZU_NTE_FAIL;
  }
  uint32_t rc = 0;
  KCAR_USER_CACHE* rec = record_of(mgr, kstate(cp)->user_identity);
  bool new_record = rec == nullptr;
  if (new_record) {
    rec = static_cast<KCAR_USER_CACHE*>(rAllocMemory(ctx, sizeof(KCAR_USER_CACHE), RZ_MEM_GENERAL));
    if (rec == nullptr) {
      un(ctx, &mgr->cache_lock, KCAR_RANK_CACHE);
      return AZU_NTE_NO_MEMORY;
    }
    rec->limit = mgr->cache_limit;
    car_list_init(&rec->in_use, carrier_list_terminator);
    car_list_init(&rec->idle, carrier_list_terminator);
    if (!RZC_RWLOCK_INIT(ctx, &rec->lock, 0)) {
      rFreeMemory(ctx, rec);
      un(ctx, &mgr->cache_lock, KCAR_RANK_CACHE);
      return AZU_NTE_FAIL;
    }
  }
  if (!wr(ctx, &rec->lock, KCAR_RANK_USER_RECORD, "user cache record")) {
    rc = AZU_NTE_FAIL;
  } else {
    car_list_node_* n = new_record ? nullptr : find_same_params(ctx, rec, cp);
    if (n != nullptr) {
      share(rec, n);
      *shared = static_cast<KCAR_CACHE_ENTRY*>(n->elem)->cp;
    } else {
      auto* e = static_cast<KCAR_CACHE_ENTRY*>(rAllocMemory(ctx, sizeof(KCAR_CACHE_ENTRY), RZ_MEM_GENERAL));
      if (e == nullptr || car_list_push_front(ctx, &rec->in_use, e) != 0) {
        rFreeMemory(ctx, e);
        rc = AZU_NTE_NO_MEMORY;
      } else {
        e->cp = cp;
        e->in_use = 1;
        kstate(cp)->use_count = 1;
        *shared = cp;
      }
    }
    un(ctx, &rec->lock, KCAR_RANK_USER_RECORD);
  }
  if (new_record) {
    char* key = rc == 0 ? kcar_strdup(ctx, kstate(cp)->user_identity) : nullptr;
    if (rc == 0 && (key == nullptr || car_tree_add(ctx, &mgr->cache_tree, key, rec, nullptr) != 0)) {
      rFreeMemory(ctx, key);
      // Give the entry back without destroying the caller's context.
      if (rec->in_use.first) rFreeMemory(ctx, car_list_erase(ctx, &rec->in_use, rec->in_use.first));
      kstate(cp)->use_count = 0;
      *shared = nullptr;
      rc = AZU_NTE_NO_MEMORY;
    }
    if (rc != 0) lpkfcu_list_terminator(ctx, rec);
  }
  un(ctx, &mgr->cache_lock, KCAR_RANK_CACHE);
  return rc;
}

uint32_t remove_current_params_from_cache(RZ_CALL_CTX_* ctx, KCAR_CONTEXT* mgr, KCAR_CURRENT_PARAMS* cp,
                                          const KCAR_CLOSE_RULES* rules, int* freed, KCAR_CURRENT_PARAMS** cached) {
  if (freed) *freed = 0;
  if (cached) *cached = nullptr;
  if (mgr == nullptr || cp == nullptr || rules == nullptr) return AZU_ERROR_INVALID_PARAMETER;
  if (!rd(ctx, &mgr->cache_lock, KCAR_RANK_CACHE, "context cache")) {
    SUPPORT_TRACE(SUPPORT_TRACE_ERROR, "Cannot acquire lock");
    return AZU_NTE_FAIL;
  }
  KCAR_USER_CACHE* rec = record_of(mgr, kstate(cp)->user_identity);
  if (rec == nullptr) {
    un(ctx, &mgr->cache_lock, KCAR_RANK_CACHE);
    return AZU_ERROR_FILE_NOT_FOUND;
  }
  if (!wr(ctx, &rec->lock, KCAR_RANK_USER_RECORD, "user cache record")) {
    un(ctx, &mgr->cache_lock, KCAR_RANK_CACHE);
    SUPPORT_TRACE(SUPPORT_TRACE_ERROR, "Cannot acquire lock");
    return AZU_NTE_FAIL;
  }
  Victims victims;
  uint32_t rc = 0;
  car_list_node_* n = find_same_params(ctx, rec, cp);
  auto* e = n ? static_cast<KCAR_CACHE_ENTRY*>(n->elem) : nullptr;
  if (e == nullptr || (rules->only_this && e->cp != cp)) {
    rc = AZU_ERROR_FILE_NOT_FOUND;
  } else {
    KCAR_CTX_STATE* st = kstate(e->cp);
    if (rules->decrement && st->use_count > 0) --st->use_count;
    car_list_* home = e->in_use ? &rec->in_use : &rec->idle;
    if (rules->remove) {
      KCAR_CURRENT_PARAMS* c = e->cp;
      car_list_erase(ctx, home, n);
      rFreeMemory(ctx, e);
      if (freed) *freed = 1;
      if (cached) *cached = c;
    } else if (st->use_count != 0) {
      if (cached) *cached = e->cp;
    } else if (rec->limit != 0) {
      if (!e->in_use) {
        SUPPORT_TRACE(SUPPORT_TRACE_ERROR, "Internal cache logic error: 0x%x", AZU_NTE_FAIL);
        rc = AZU_NTE_FAIL;
      } else {
        take_idle(ctx, rec, rec->limit - 1, victims);
        car_list_erase_node(&rec->in_use, n);
        car_list_push_front_node(&rec->idle, n);
        e->in_use = 0;
        if (cached) *cached = e->cp;
      }
    } else {
      take_idle(ctx, rec, 0, victims);
      KCAR_CURRENT_PARAMS* c = e->cp;
      car_list_erase(ctx, home, n);
      rFreeMemory(ctx, e);
      if (freed) *freed = 1;
      if (cached) *cached = c;
    }
  }
  un(ctx, &rec->lock, KCAR_RANK_USER_RECORD);
  un(ctx, &mgr->cache_lock, KCAR_RANK_CACHE);
  destroy_all(ctx, victims);
  return rc;
}

uint32_t sync_current_params_cache_by_size(RZ_CALL_CTX_* ctx, const char* identity, KCAR_CONTEXT* mgr, uint32_t size) {
  if (mgr == nullptr || size > KCAR_MAX_CACHE) return AZU_ERROR_INVALID_PARAMETER;
  if (!rd(ctx, &mgr->cache_lock, KCAR_RANK_CACHE, "context cache")) return AZU_NTE_FAIL;
  Victims victims;
  uint32_t rc = 0;
  KCAR_USER_CACHE* rec = record_of(mgr, identity);
  if (rec != nullptr) {
    if (wr(ctx, &rec->lock, KCAR_RANK_USER_RECORD, "user cache record")) {
      take_idle(ctx, rec, size, victims);
      rec->limit = size;
      un(ctx, &rec->lock, KCAR_RANK_USER_RECORD);
    } else {
      rc = AZU_NTE_FAIL;
    }
  }
  un(ctx, &mgr->cache_lock, KCAR_RANK_CACHE);
  destroy_all(ctx, victims);
  return rc;
}

uint32_t sync_all_caches_by_size(RZ_CALL_CTX_* ctx, KCAR_CONTEXT* mgr, char kind, uint32_t size) {
  if (mgr == nullptr || size > KCAR_MAX_CACHE) return AZU_ERROR_INVALID_PARAMETER;
  if (!rd(ctx, &mgr->cache_lock, KCAR_RANK_CACHE, "context cache")) return AZU_NTE_FAIL;
  // Collected in rounds of at most 256 victims so that no round overflows the fixed array.
  Victims victims;
  for (auto* node = car_tree_enum_next(&mgr->cache_tree, nullptr, 1); node;
       node = car_tree_enum_next(&mgr->cache_tree, node, 0)) {
    const char* id = static_cast<const char*>(node->key);
    if (id == nullptr || id[0] != kind) continue;
    auto* rec = static_cast<KCAR_USER_CACHE*>(node->value);
    if (!wr(ctx, &rec->lock, KCAR_RANK_USER_RECORD, "user cache record")) continue;
    take_idle(ctx, rec, size, victims);
    bool full = rec->idle.count > size;
    if (!full) rec->limit = size;
    un(ctx, &rec->lock, KCAR_RANK_USER_RECORD);
    if (full) break;
  }
  un(ctx, &mgr->cache_lock, KCAR_RANK_CACHE);
  destroy_all(ctx, victims);
  return 0;
}
