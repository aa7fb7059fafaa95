// Container extensions: lists kept as the DER of Extensions, items applied through an update
// callback, the container rewritten with its new list, and a private copy enumerated.
#include "kcar/extensions.h"

#include <algorithm>
#include <cstring>
#include <new>

#include "azu/asn1/der.h"
#include "azu/asn1/objid.h"
#include "azu/asn1/x509.h"
#include "azu/status.h"
#include "azu/support/trace.h"
#include "kcar/carrier.h"
#include "kcar/context.h"
#include "kcar/keyset.h"
#include "kcar/lifecycle.h"
#include "kcar/services.h"
#include "kcont/keys.h"
#include "kcont/load.h"

struct KCAR_ENUM_EXTENSIONS {
  KCAR_EXTENSIONS list;
  size_t next = 0;
  uint32_t longest_value = 0;
  uint32_t longest_oid = 0;
};

namespace {

KCAR_EXTENSIONS* new_list() { return new (std::nothrow) KCAR_EXTENSIONS; }

}  // namespace

uint32_t CopyExtensionsStruct(const std::vector<uint8_t>& der, KCAR_EXTENSIONS** out) {
  if (out == nullptr) return AZU_ERROR_INVALID_PARAMETER;
  *out = nullptr;
  KCAR_EXTENSIONS* list = new_list();
  if (list == nullptr) return AZU_NTE_NO_MEMORY;
  if (!der.empty()) {
    azu::asn1::Arena arena;
    azu::asn1::Diag diag;
    azu::asn1::DecodeEnv env{&arena, &diag};
    azu::asn1::Reader rd(der.data(), der.size(), &env);
    ASN1Extensions ext{};
    if (azu::asn1::dec_Extensions(rd, ext, ASN1_EXPLICIT, -1) != 0 || rd.finish() != 0) {
      delete list;
      return AZU_NTE_BAD_KEYSET;
    }
    for (uint32_t i = 0; i < ext.n; ++i) {
      const ASN1Extension& x = ext.elem[i];
      KCAR_EXTENSION e;
      e.oid = x.extnID;
      e.critical = x.critical != 0;
      e.value.assign(x.extnValue.data, x.extnValue.data + x.extnValue.numocts);
      list->items.push_back(std::move(e));
    }
  }
  *out = list;
  return 0;
}

void DeleteExtensionsStruct(KCAR_EXTENSIONS* list) { delete list; }

uint32_t kcar_extensions_der(const KCAR_EXTENSIONS* list, std::vector<uint8_t>& out) {
  out.clear();
  if (list == nullptr || list->items.empty()) return 0;
  std::vector<ASN1Extension> ext(list->items.size());
  for (size_t i = 0; i < ext.size(); ++i) {
    const KCAR_EXTENSION& e = list->items[i];
    ext[i].extnID = e.oid;
    ext[i].critical = e.critical ? 1 : 0;
    ext[i].extnValue.numocts = static_cast<uint32_t>(e.value.size());
    ext[i].extnValue.data = e.value.data();
  }
  const ASN1Extensions all{static_cast<uint32_t>(ext.size()), ext.data()};
  int st = 0;
  out = azu::asn1::encode_to_vector(
      [&](azu::asn1::Writer& w) { return azu::asn1::enc_Extensions(w, all, ASN1_EXPLICIT); }, &st);
  return st == 0 ? 0 : AZU_NTE_FAIL;
}

uint32_t kcar_extensions_file_bytes(const std::vector<uint8_t>& der, std::vector<uint8_t>& out) {
  out.clear();
  KCAR_EXTENSIONS* list = nullptr;
  if (uint32_t r = CopyExtensionsStruct(der, &list)) return r;
  std::vector<kcont::FileExtension> entries;
  for (const KCAR_EXTENSION& e : list->items) entries.push_back({azu::asn1::oid_to_text(e.oid), e.critical, e.value});
  DeleteExtensionsStruct(list);
  return entries.empty() ? 0 : kcont::build_extensions_file(entries, out);
}

uint32_t kcar_extensions_of_file(const std::vector<kcont::FileExtension>& entries, std::vector<uint8_t>& der) {
  KCAR_EXTENSIONS list;
  for (const kcont::FileExtension& f : entries) {
    auto oid = azu::asn1::oid_from_text(f.oid_text);
    if (!oid) return AZU_NTE_BAD_KEYSET;
    list.items.push_back(KCAR_EXTENSION{*oid, f.critical, f.value});
  }
  return kcar_extensions_der(&list, der);
}

uint32_t no_update_extensions_callback(KCAR_EXTENSIONS* list, void*, const ASN1OBJID* oid,
                                       const std::vector<uint8_t>*, const KCAR_EXTENSION_ITEM* item, bool* keep,
                                       std::vector<uint8_t>* out) {
  if (list == nullptr || oid == nullptr || item == nullptr || keep == nullptr || out == nullptr)
    return AZU_ERROR_INVALID_PARAMETER;
  *keep = item->value != nullptr;
  if (*keep) out->assign(item->value, item->value + item->length);
  return 0;
}

uint32_t AddExtensionToList(const KCAR_EXTENSIONS* old, const KCAR_EXTENSION_ITEM* items, uint32_t count,
                            KCAR_EXTENSIONS** out, KCAR_EXTENSION_UPDATE update, void* arg) {
  if (out == nullptr || update == nullptr || (items == nullptr && count != 0)) return AZU_ERROR_INVALID_PARAMETER;
  *out = nullptr;
  KCAR_EXTENSIONS* list = new_list();
  if (list == nullptr) return AZU_NTE_NO_MEMORY;
  if (old != nullptr) list->items = old->items;
  for (uint32_t i = 0; i < count; ++i) {
    ASN1OBJID oid{};
    if (items[i].oid == nullptr || asn1_objid_from_text(&oid, items[i].oid, static_cast<size_t>(-1)) != 0) {
      delete list;
      return AZU_ERROR_INVALID_PARAMETER;
    }
    auto found = std::find_if(list->items.begin(), list->items.end(),
                              [&](const KCAR_EXTENSION& e) { return e.oid == oid; });
    bool keep = false;
    std::vector<uint8_t> value;
    const std::vector<uint8_t>* existing = found != list->items.end() ? &found->value : nullptr;
    if (uint32_t r = update(list, arg, &oid, existing, &items[i], &keep, &value)) {
      delete list;
      return r;
    }
    if (found != list->items.end()) list->items.erase(found);
    if (keep) list->items.push_back(KCAR_EXTENSION{oid, false, std::move(value)});
  }
  if (list->items.empty()) {
    delete list;
    return 0;
  }
  *out = list;
  return 0;
}

uint32_t kcar_apply_extension_items(std::vector<uint8_t>& der, const KCAR_EXTENSION_ITEM* items, uint32_t count,
                                    KCAR_EXTENSION_UPDATE update, void* arg) {
  KCAR_EXTENSIONS* old = nullptr;
  if (uint32_t r = CopyExtensionsStruct(der, &old)) return r;
  KCAR_EXTENSIONS* updated = nullptr;
  uint32_t r = AddExtensionToList(old, items, count, &updated, update, arg);
  DeleteExtensionsStruct(old);
  if (r != 0) return r;
  std::vector<uint8_t> fresh;
  r = kcar_extensions_der(updated, fresh);
  DeleteExtensionsStruct(updated);
  if (r == 0) der.swap(fresh);
  return r;
}

uint32_t ins_kcar_set_extension(RZ_CALL_CTX_* ctx, CONTAINER_HANDLE* handle, KCAR_CURRENT_PARAMS* cp,
                                const KCAR_EXTENSION_ITEM* items, uint32_t count, KCAR_EXTENSION_UPDATE update,
                                void* arg) {
  KCAR_CTX_STATE* st = kstate(cp);
  if (handle == nullptr || handle->prov == nullptr || st == nullptr) return AZU_ERROR_INVALID_PARAMETER;
  PROV_CONTEXT* prov = handle->prov;
  const bool fresh = (st->container_state & KCAR_CSTATE_NEW) != 0;
  auto done = [&](uint32_t r) {
    DeleteSetInfo(ctx, cp);
    kcont::clear_unmasked_keys_info(cp);
    return r;
  };
  if (uint32_t r = prepare_for_container_operation(ctx, handle, cp, fresh ? 0 : 3); r != 0) return r;
  bool backup = false;
  if (!(cp->carrier_flags & KCAR_CARRIER_KEYS_ON_CARD) && !fresh) {
    if (uint32_t r = kcont::load_exportable_container(ctx, prov, cp, backup); r != 0) {
      SUPPORT_TRACE(SUPPORT_TRACE_ERROR, "ins_kcar_set_extension: Cannot load container");
      return done(r);
    }
  }
  if (uint32_t r = MakeSameSetInfo(ctx, prov, cp, cp->header_version, false); r != 0) return done(r);
  KCAR_SET_INFO& set = *cp->set_info;
  if (uint32_t r = kcar_apply_extension_items(set.extensions, items, count, update, arg); r != 0) return done(r);
  set.write_flags |= KCAR_WRITE_HEADER | KCAR_WRITE_KEYS | (backup ? 0 : KCAR_WRITE_BOTH_COPIES);
  std::vector<uint8_t> written = set.extensions;
  if (uint32_t r = SetContainer(ctx, prov, cp); r != 0) {
    SUPPORT_TRACE(SUPPORT_TRACE_ERROR, "ins_kcar_set_extension: Cannot write key container: 0x%x", r);
    return done(r);
  }
  cp->extensions.swap(written);
  // A virtual split container's header, which carries the extensions, goes to the virtual store.
  const bool split = cp->protection_kind == KCAR_PROTECTION_SPLIT || cp->protection_kind == KCAR_PROTECTION_OTHER;
  if (split && kcar_keeps_virtual_split(cp) && (kstate(cp)->container_state & KCAR_CSTATE_WRITTEN) &&
      (cp->state & KCAR_STATE_HAS_KEYS))
    return done(vnk_synchronize_parts(ctx, handle, cp));
  return done(0);
}

uint32_t ins_kcar_set_extension_ex(RZ_CALL_CTX_* ctx, CONTAINER_HANDLE* handle, KCAR_CURRENT_PARAMS* cp,
                                   const KCAR_EXTENSION_ITEM* items, uint32_t count, KCAR_EXTENSION_UPDATE update,
                                   void* arg) {
  if (handle == nullptr || kstate(cp) == nullptr) return AZU_ERROR_INVALID_PARAMETER;
  kcar_op_lock(cp);
  const uint32_t r = ins_kcar_set_extension(ctx, handle, cp, items, count, update, arg);
  kcar_release_context(cp);
  return r;
}

int kcar_update_extension(RZ_CALL_CTX_* ctx, CONTAINER_HANDLE* handle, const KCAR_EXTENSION_ITEM* items,
                          uint32_t count, KCAR_EXTENSION_UPDATE update, void* arg) {
  if (handle == nullptr) return kcar_answer(ctx, AZU_ERROR_INVALID_PARAMETER);
  return kcar_answer(ctx, ins_kcar_set_extension_ex(ctx, handle, handle->carrier, items, count, update, arg));
}

int kcar_set_extension(RZ_CALL_CTX_* ctx, CONTAINER_HANDLE* handle, const KCAR_EXTENSION_ITEM* items, uint32_t count) {
  return kcar_update_extension(ctx, handle, items, count, no_update_extensions_callback, nullptr);
}

KCAR_ENUM_EXTENSIONS* carrier_enum_extensions_open(RZ_CALL_CTX_* ctx, const KCAR_EXTENSIONS* list) {
  if (list == nullptr || list->items.empty()) return nullptr;
  auto* e = new (std::nothrow) KCAR_ENUM_EXTENSIONS;
  if (e == nullptr) {
    rSetLastError(ctx, AZU_NTE_NO_MEMORY);
    return KCAR_ENUM_EXTENSIONS_FAILED;
  }
  e->list = *list;
  for (const KCAR_EXTENSION& x : e->list.items) {
    e->longest_value = std::max(e->longest_value, static_cast<uint32_t>(x.value.size()));
    e->longest_oid = std::max(e->longest_oid, static_cast<uint32_t>(azu::asn1::oid_to_text(x.oid).size()));
  }
  return e;
}

KCAR_ENUM_EXTENSIONS* kcar_enum_extensions_open(RZ_CALL_CTX_* ctx, CONTAINER_HANDLE* handle) {
  if (handle == nullptr || kstate(handle->carrier) == nullptr) return KCAR_ENUM_EXTENSIONS_FAILED;
  KCAR_CURRENT_PARAMS* cp = handle->carrier;
  kcar_op_lock(cp);
  KCAR_ENUM_EXTENSIONS* e = nullptr;
  if (kstate(cp)->container_state & KCAR_CSTATE_EXISTS) {
    if (uint32_t r = prepare_for_container_operation(ctx, handle, cp, 1); r != 0) {
      rSetLastError(ctx, r);
      e = KCAR_ENUM_EXTENSIONS_FAILED;
    } else {
      KCAR_EXTENSIONS* list = nullptr;
      if (uint32_t c = CopyExtensionsStruct(cp->extensions, &list); c != 0) {
        rSetLastError(ctx, c);
        e = KCAR_ENUM_EXTENSIONS_FAILED;
      } else {
        e = carrier_enum_extensions_open(ctx, list);
        DeleteExtensionsStruct(list);
      }
    }
  }
  kcar_release_context(cp);
  return e;
}

uint32_t kcar_enum_extensions_maxlens(const KCAR_ENUM_EXTENSIONS* e) {
  return e != nullptr && e != KCAR_ENUM_EXTENSIONS_FAILED ? e->longest_value : 0;
}

uint32_t kcar_enum_extensions_max_oid_text(const KCAR_ENUM_EXTENSIONS* e) {
  return e != nullptr && e != KCAR_ENUM_EXTENSIONS_FAILED ? e->longest_oid : 0;
}

int carrier_enum_extensions_next(RZ_CALL_CTX_* ctx, KCAR_ENUM_EXTENSIONS* e, ASN1OBJID* oid, uint32_t* length,
                                 uint8_t* buffer) {
  if (e == nullptr || e == KCAR_ENUM_EXTENSIONS_FAILED || oid == nullptr || length == nullptr)
    return kcar_answer(ctx, AZU_ERROR_INVALID_PARAMETER);
  if (e->next >= e->list.items.size()) return kcar_answer(ctx, AZU_ERROR_NO_MORE_ITEMS);
  const KCAR_EXTENSION& x = e->list.items[e->next];
  *oid = x.oid;
  const auto n = static_cast<uint32_t>(x.value.size());
  if (n != 0) {
    if (*length == 0 || buffer == nullptr) {
      *length = n;
      return 1;
    }
    if (*length < n) {
      *length = n;
      return kcar_answer(ctx, AZU_ERROR_MORE_DATA);
    }
    std::memcpy(buffer, x.value.data(), n);
  }
  *length = n;
  ++e->next;
  return 1;
}

int kcar_enum_extensions_next(RZ_CALL_CTX_* ctx, KCAR_ENUM_EXTENSIONS* e, ASN1OBJID* oid, uint32_t* length,
                              uint8_t* buffer) {
  return carrier_enum_extensions_next(ctx, e, oid, length, buffer);
}

void kcar_enum_extensions_close(KCAR_ENUM_EXTENSIONS* e) {
  if (e != KCAR_ENUM_EXTENSIONS_FAILED) delete e;
}
