// Readers that keep virtual split containers: the per-user cache of the containers found on the
// parts, the scan of the other readers for parts, the lookup and listing of a virtual reader's
// containers and the header of an open virtual container.
#include "kcar/virtual_split.h"

#include <strings.h>

#include <cstring>
#include <list>

#include "azu/asn1/objid.h"
#include "azu/status.h"
#include "azu/support/trace.h"
#include "carriers/rdr.h"
#include "kcar/carrier.h"
#include "kcar/enum_containers.h"
#include "kcar/auth.h"
#include "kcar/extensions.h"
#include "kcar/lifecycle.h"
#include "kcar/services.h"
#include "kcont/split_header.h"

namespace {

PROV_CONTEXT* prov_of(RZ_CALL_CTX_* ctx) { return ctx ? static_cast<PROV_CONTEXT*>(ctx->provider) : nullptr; }

constexpr uint32_t kNoCacheFlag = 0x00400000u;  // an open that leaves the context cache alone
// Container records with the unique name first, fully qualified: a unique name alone may be made of
// the carrier type (carriers without a media unique name), which every reader of that type answers,
// the virtual reader among them.
constexpr uint32_t kUniqueNames = 0x09u | KCAR_FORM_FQCN;

// One user's entries, under a lock of their own.
struct VnkList {
  RZC_RWLOCK_ lock{};
  std::list<VNK_ENTRY> entries;
};

void vnk_list_terminator(RZ_CALL_CTX_* ctx, void* p) {
  auto* list = static_cast<VnkList*>(p);
  if (list == nullptr) return;
  list->entries.clear();
  RZC_RWLOCK_DESTROY(ctx, &list->lock);
  delete list;
}

// The cache lock, then (when the user has a list) that list's lock; both let go at the end.
class UserList {
 public:
  UserList(RZ_CALL_CTX_* ctx, KCAR_CONTEXT* mgr, const std::string& sid, bool write_list) : ctx_(ctx), mgr_(mgr) {
    if (mgr == nullptr || !RZC_RWLOCK_RDLOCK_impl(ctx, &mgr->split_lock)) return;
    cache_locked_ = true;
    void* v = nullptr;
    if (!car_tree_find_val(&mgr->split_tree, sid.c_str(), &v) || v == nullptr) return;
    auto* l = static_cast<VnkList*>(v);
    if (write_list ? RZC_RWLOCK_WRLOCK_impl(ctx, &l->lock) : RZC_RWLOCK_RDLOCK_impl(ctx, &l->lock)) list_ = l;
  }
  UserList(const UserList&) = delete;
  UserList& operator=(const UserList&) = delete;
  ~UserList() {
    if (list_ != nullptr) RZC_RWLOCK_UNLOCK(ctx_, &list_->lock);
    if (cache_locked_) RZC_RWLOCK_UNLOCK(ctx_, &mgr_->split_lock);
  }
  bool locked() const { return cache_locked_; }
  VnkList* list() const { return list_; }

 private:
  RZ_CALL_CTX_* ctx_;
  KCAR_CONTEXT* mgr_;
  bool cache_locked_ = false;
  VnkList* list_ = nullptr;
};

std::string sid_of(const KCAR_CURRENT_PARAMS* cp) {
  const KCAR_CTX_STATE* st = kstate(cp);
  return st != nullptr && st->user_identity != nullptr ? st->user_identity : "";
}

// The probe of the virtual reader of cp: its user, carrier type and nickname.
bool reader_probe(KCAR_CURRENT_PARAMS* cp, VNK_ENTRY& probe) {
  if (kstate(cp) == nullptr || cp->reader == nullptr) return false;
  char type[RDR_CARRIER_TYPE_LEN] = {};
  if (rdr_info_carrier_type(cp->reader, type) != 0) return false;
  probe.sid = sid_of(cp);
  probe.media_type = type;
  probe.reader = get_current_reader_name(cp);
  return true;
}

// The split-container header among the part's extensions (none: 0x80090016).
uint32_t nk2_value_of(RZ_CALL_CTX_* ctx, PROV_CONTEXT* prov, KCAR_CURRENT_PARAMS* part, uint32_t flags,
                      std::vector<uint8_t>& value) {
  kcar_op_lock(part);
  CONTAINER_HANDLE h = kcar_handle_for(prov, part, flags);
  uint32_t r = prepare_for_container_operation(ctx, &h, part, 1);
  if (r == 0 && part->extensions.empty()) r = AZU_NTE_BAD_KEYSET;
  KCAR_EXTENSIONS* list = nullptr;
  if (r == 0) r = CopyExtensionsStruct(part->extensions, &list);
  kcar_release_context(part);
  if (r != 0) return r;
  static const ASN1OBJID nk2 = azu::asn1::oid(KCAR_NK2_EXTENSION_OID);
  r = AZU_NTE_BAD_KEYSET;
  for (const KCAR_EXTENSION& e : list->items) {
    if (e.oid == nk2) {
      value = e.value;
      r = 0;
      break;
    }
  }
  DeleteExtensionsStruct(list);
  return r;
}

// The scan's next part: its unique name opened silently, its entry taken, the part closed.
bool entry_of_part(RZ_CALL_CTX_* ctx, PROV_CONTEXT* prov, uint32_t flags, const char* name, KCAR_CURRENT_PARAMS* vcp,
                   VNK_ENTRY& out) {
  const uint32_t open_flags = (flags & ~0x18u) | PROV_FLAG_SILENT | kNoCacheFlag;
  CONTAINER_HANDLE h = kcar_handle_for(prov, nullptr, open_flags);
  KCAR_CURRENT_PARAMS* part = nullptr;
  if (!kcar_open(ctx, &h, name, open_flags, &part) || part == nullptr) return false;
  h.carrier = part;
  const bool ok = get_vnk_from_part(ctx, prov, part, open_flags, vcp, out) == 0;
  kcar_close(ctx, &h, part);
  return ok;
}

}  // namespace

bool vnk_matches(const VNK_ENTRY& e, const VNK_ENTRY& p) {
  if (p.unique || p.name.empty() || p.name != e.name) return false;
  if (!p.media_type.empty() && strcasecmp(p.media_type.c_str(), e.media_type.c_str()) != 0) return false;
  return p.reader.empty() || strcasecmp(p.reader.c_str(), e.reader.c_str()) == 0;
}

uint32_t vnk_init_cache(RZ_CALL_CTX_* ctx, KCAR_CONTEXT* mgr) {
  if (mgr == nullptr) return AZU_ERROR_INVALID_PARAMETER;
  car_tree_init(tchar_string_comparator, mp_work_terminator, vnk_list_terminator, &mgr->split_tree);
  PROV_CONTEXT* prov = prov_of(ctx);
  return RZC_RWLOCK_INIT(ctx, &mgr->split_lock, prov != nullptr ? prov->rwlock_kind : 0) ? 0 : rGetLastError(ctx);
}

void vnk_done_cache(RZ_CALL_CTX_* ctx, KCAR_CONTEXT* mgr) {
  if (mgr != nullptr) car_tree_clear(ctx, &mgr->split_tree);
}

uint32_t vnk_put_to_cache(RZ_CALL_CTX_* ctx, KCAR_CONTEXT* mgr, bool keep, const VNK_ENTRY& entry) {
  if (mgr == nullptr) return AZU_ERROR_INVALID_PARAMETER;
  if (!RZC_RWLOCK_WRLOCK_impl(ctx, &mgr->split_lock)) return rGetLastError(ctx);
  struct Unlock {
    RZ_CALL_CTX_* c;
    RZC_RWLOCK_* l;
    ~Unlock() { RZC_RWLOCK_UNLOCK(c, l); }
  } cache{ctx, &mgr->split_lock};
  void* v = nullptr;
  if (!car_tree_find_val(&mgr->split_tree, entry.sid.c_str(), &v) || v == nullptr) {
    auto* list = new (std::nothrow) VnkList();
    if (list == nullptr) return AZU_NTE_NO_MEMORY;
    if (!RZC_RWLOCK_INIT(ctx, &list->lock, 0)) {
      delete list;
      return rGetLastError(ctx);
    }
    list->entries.push_front(entry);
    char* key = kcar_strdup(ctx, entry.sid.c_str());
    if (key == nullptr || car_tree_add(ctx, &mgr->split_tree, key, list, nullptr) != 0) {
      rFreeMemory(ctx, key);
      vnk_list_terminator(ctx, list);
      return AZU_NTE_NO_MEMORY;
    }
    return 0;
  }
  auto* list = static_cast<VnkList*>(v);
  if (!RZC_RWLOCK_WRLOCK_impl(ctx, &list->lock)) return rGetLastError(ctx);
  VNK_ENTRY probe = entry;
  probe.unique = false;
  bool found = false;
  for (VNK_ENTRY& e : list->entries) {
    if (!vnk_matches(e, probe)) continue;
    if (!keep) e = entry;
    found = true;
    break;
  }
  if (!found) list->entries.push_front(entry);
  RZC_RWLOCK_UNLOCK(ctx, &list->lock);
  return 0;
}

int vnk_does_rdr_match(const void*, const TSupSysContext_* reader) {
  auto* r = const_cast<TSupSysContext_*>(reader);
  int removable = 0, virtual_split = 0;
  if (rdr_get_support_flag(r, 0, &removable) != 0 || rdr_get_support_flag(r, 3, &virtual_split) != 0) return 1;
  return removable && !virtual_split ? 0 : 1;
}

uint32_t get_vnk_from_part(RZ_CALL_CTX_* ctx, PROV_CONTEXT* prov, KCAR_CURRENT_PARAMS* part, uint32_t flags,
                           KCAR_CURRENT_PARAMS* vcp, VNK_ENTRY& out) {
  if (kstate(part) == nullptr) return AZU_ERROR_INVALID_PARAMETER;
  std::vector<uint8_t> value;
  if (uint32_t r = nk2_value_of(ctx, prov, part, flags, value)) return r;
  VNK_ENTRY e;
  if (vcp == nullptr || !reader_probe(vcp, e)) return AZU_ERROR_INVALID_PARAMETER;
  e.sid = sid_of(part);
  FKC_KC_READ header;
  kcont::Nk2Split split;
  uint32_t r = kcont::make_and_check_nk2_virtual_key(ctx, nullptr, false, value.data(), value.size(), header, split, false);
  if (r != 0) return r;
  e.name = header.container_name;
  free_header_info(header);
  e.value = std::move(value);
  out = std::move(e);
  return 0;
}

uint32_t vnk_get_nk2_identifier_and_index_from_part(RZ_CALL_CTX_* ctx, PROV_CONTEXT* prov, KCAR_CURRENT_PARAMS* part,
                                                    uint32_t flags, KCAR_CURRENT_PARAMS* vcp, uint8_t id[8],
                                                    uint32_t* index) {
  VNK_ENTRY e;
  if (uint32_t r = get_vnk_from_part(ctx, prov, part, flags, vcp, e)) return r;
  FKC_KC_READ header;
  kcont::Nk2Split split;
  uint32_t r = kcont::make_and_check_nk2_virtual_key(ctx, nullptr, false, e.value.data(), e.value.size(), header, split,
                                                     index != nullptr);
  free_header_info(header);
  if (r != 0) return r;
  std::memcpy(id, split.id, 8);
  if (index != nullptr) *index = static_cast<uint32_t>(split.index);
  return 0;
}

uint32_t vnk_enum_and_find(RZ_CALL_CTX_* ctx, PROV_CONTEXT* prov, uint32_t flags, const VNK_ENTRY* wanted,
                           KCAR_CURRENT_PARAMS* vcp, VNK_ENTRY* out, bool* found) {
  if (found != nullptr) *found = false;
  KCAR_CONTEXT* mgr = kcar_manager_of(ctx);
  if (prov == nullptr || mgr == nullptr || kstate(vcp) == nullptr) return AZU_ERROR_INVALID_PARAMETER;
  KCAR_RDR_SLOT* slot = nullptr;
  if (uint32_t r = kcar_open_rdr_list(ctx, nullptr, nullptr, &slot)) return r;
  CONTAINER_HANDLE h = kcar_handle_for(prov, nullptr, flags);
  KCAR_ENUM_CONTAINERS* e = nullptr;
  uint32_t length = 0;
  uint32_t r = ins_kcar_enum_containers_open(ctx, &h, slot, nullptr, vnk_does_rdr_match, &e, &length,
                                             (flags & 0x20u) | kUniqueNames);
  if (r != 0) {
    kcar_close_rdr_list(ctx, slot);
    return r;
  }
  std::vector<char> record(length + 1);
  for (;;) {
    uint32_t n = static_cast<uint32_t>(record.size());
    r = kcar_enum_containers_next(ctx, e, record.data(), &n);
    if (r == AZU_ERROR_MORE_DATA) {
      record.assign(n + 1, '\0');
      continue;
    }
    if (r != 0) break;
    const std::string unique = record.data();
    VNK_ENTRY entry;
    if (!entry_of_part(ctx, prov, flags, unique.c_str(), vcp, entry)) continue;
    if (vnk_put_to_cache(ctx, mgr, true, entry) != 0) continue;
    if (wanted != nullptr && vnk_matches(entry, *wanted)) {
      if (out != nullptr) *out = std::move(entry);
      if (found != nullptr) *found = true;
      break;
    }
  }
  kcar_enum_containers_close(ctx, e);
  kcar_close_rdr_list(ctx, slot);
  return r == 0 || r == AZU_ERROR_NO_MORE_ITEMS ? 0 : r;
}

uint32_t vnk_find_value(RZ_CALL_CTX_* ctx, PROV_CONTEXT* prov, KCAR_CURRENT_PARAMS* cp, bool scan, const char* name,
                        std::vector<uint8_t>* value) {
  VNK_ENTRY probe;
  if (name == nullptr || !reader_probe(cp, probe)) return AZU_ERROR_INVALID_PARAMETER;
  probe.name = name;
  {
    UserList held(ctx, kcar_manager_of(ctx), probe.sid, false);
    if (held.list() != nullptr) {
      for (const VNK_ENTRY& e : held.list()->entries) {
        if (!vnk_matches(e, probe)) continue;
        if (value != nullptr) *value = e.value;
        return 0;
      }
    }
  }
  if (!scan) return AZU_ERROR_FILE_NOT_FOUND;
  // The scan opens the containers of other readers: this one's reader and named mutex are let go.
  car_release_reader(cp);
  car_release_container_mutex(cp);
  VNK_ENTRY found_entry;
  bool found = false;
  if (uint32_t r = vnk_enum_and_find(ctx, prov, kstate(cp)->open_flags, &probe, cp, &found_entry, &found)) return r;
  if (!found) return AZU_ERROR_FILE_NOT_FOUND;
  if (value != nullptr) *value = std::move(found_entry.value);
  return 0;
}

uint32_t vnk_enum_open(RZ_CALL_CTX_* ctx, PROV_CONTEXT* prov, KCAR_CURRENT_PARAMS* cp, VNK_ENUM** out) {
  if (out == nullptr) return AZU_ERROR_INVALID_PARAMETER;
  *out = nullptr;
  VNK_ENTRY probe;
  if (!reader_probe(cp, probe)) return AZU_ERROR_INVALID_PARAMETER;
  if (uint32_t r = vnk_enum_and_find(ctx, prov, kstate(cp)->open_flags, nullptr, cp, nullptr, nullptr)) return r;
  auto* e = new (std::nothrow) VNK_ENUM();
  if (e == nullptr) return AZU_NTE_NO_MEMORY;
  {
    UserList held(ctx, kcar_manager_of(ctx), probe.sid, false);
    if (held.list() != nullptr) {
      for (const VNK_ENTRY& v : held.list()->entries) {
        if (!probe.media_type.empty() && strcasecmp(probe.media_type.c_str(), v.media_type.c_str()) != 0) continue;
        if (!probe.reader.empty() && strcasecmp(probe.reader.c_str(), v.reader.c_str()) != 0) continue;
        e->names.insert(e->names.begin(), v.name);
        e->longest = std::max(e->longest, v.name.size());
      }
    }
  }
  *out = e;
  return 0;
}

size_t vnk_enum_name_length(const VNK_ENUM* e) { return e != nullptr ? e->longest : 0; }

uint32_t vnk_enum_next(VNK_ENUM* e, char* buffer) {
  if (e == nullptr || buffer == nullptr) return AZU_ERROR_INVALID_PARAMETER;
  if (e->at >= e->names.size()) return AZU_ERROR_NO_MORE_ITEMS;
  const std::string& n = e->names[e->at++];
  std::memcpy(buffer, n.c_str(), n.size() + 1);
  return 0;
}

void vnk_enum_close(VNK_ENUM* e) { delete e; }

namespace {

// The entry of an open virtual container: its user, reader, carrier type and name.
bool context_entry(KCAR_CURRENT_PARAMS* cp, VNK_ENTRY& e) {
  KCAR_CTX_STATE* st = kstate(cp);
  if (st == nullptr || st->names == nullptr || st->names->name == nullptr) return false;
  if (!RZC_RWLOCK_RDLOCK_impl(nullptr, &st->lock)) return false;
  e.sid = sid_of(cp);
  e.name = st->names->name;
  e.media_type = st->names->media_type;
  RZC_RWLOCK_UNLOCK(nullptr, &st->lock);
  e.reader = std::string(get_current_reader_name(cp)).substr(0, 255);
  return true;
}

}  // namespace

uint32_t vnk_set(RZ_CALL_CTX_* ctx, KCAR_CURRENT_PARAMS* cp, const std::vector<uint8_t>& value) {
  VNK_ENTRY e;
  if (!context_entry(cp, e)) return AZU_ERROR_INVALID_PARAMETER;
  e.value = value;
  return vnk_put_to_cache(ctx, kcar_manager_of(ctx), false, e);
}

uint32_t vnk_remove(RZ_CALL_CTX_* ctx, KCAR_CURRENT_PARAMS* cp) {
  VNK_ENTRY probe;
  if (!context_entry(cp, probe)) return AZU_ERROR_INVALID_PARAMETER;
  UserList held(ctx, kcar_manager_of(ctx), probe.sid, true);
  if (!held.locked()) return rGetLastError(ctx);
  if (held.list() == nullptr) return AZU_ERROR_FILE_NOT_FOUND;
  auto& entries = held.list()->entries;
  for (auto it = entries.begin(); it != entries.end(); ++it) {
    if (!vnk_matches(*it, probe)) continue;
    entries.erase(it);
    return 0;
  }
  return AZU_ERROR_FILE_NOT_FOUND;
}

uint32_t copy_data(const uint8_t* src, uint32_t length, uint8_t* buffer, uint32_t* buffer_length) {
  if (buffer_length == nullptr) return AZU_ERROR_INVALID_PARAMETER;
  if (buffer != nullptr) {
    if (*buffer_length < length) {
      *buffer_length = length;
      return AZU_ERROR_MORE_DATA;
    }
    std::memcpy(buffer, src, length);
  }
  *buffer_length = length;
  return 0;
}

bool kcar_keeps_virtual_split(KCAR_CURRENT_PARAMS* cp) {
  int flag = 0;
  return cp != nullptr && cp->reader != nullptr && rdr_get_support_flag(cp->reader, 3, &flag) == 0 && flag != 0;
}

uint32_t vnk_find(RZ_CALL_CTX_* ctx, CONTAINER_HANDLE* handle, KCAR_CURRENT_PARAMS* cp, const char* name) {
  if (cp == nullptr) return AZU_ERROR_INVALID_PARAMETER;
  PROV_CONTEXT* prov = handle != nullptr && handle->prov != nullptr ? handle->prov : prov_of(ctx);
  return vnk_find_value(ctx, prov, cp, true, name, nullptr);
}

uint32_t vnk_load(RZ_CALL_CTX_* ctx, void* hprov, KCAR_CURRENT_PARAMS* cp) {
  if (kstate(cp) == nullptr) return AZU_ERROR_INVALID_PARAMETER;
  if (cp->state & KCAR_STATE_SYNCHRONISED) return 0;
  auto* prov = static_cast<PROV_CONTEXT*>(hprov);
  std::vector<uint8_t> value;
  const char* name = kstate(cp)->names != nullptr ? kstate(cp)->names->name : nullptr;
  if (uint32_t r = vnk_find_value(ctx, prov, cp, false, name, &value)) return r;
  const bool silent = (kstate(cp)->open_flags & PROV_FLAG_SILENT) || (prov != nullptr && kcar_is_silent(prov, cp));
  if (uint32_t r = kcont::nk2_make_header(ctx, prov, cp, silent, value.data(), value.size())) return r;
  cp->state |= KCAR_STATE_SYNCHRONISED;
  return 0;
}
