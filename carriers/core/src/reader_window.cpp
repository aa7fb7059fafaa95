// The reader selection list: each reader connected in turn, its applets described, offered as
// list entries to the selection window's callbacks and to the provider's parameters 214 to 216.
#include "kcar/reader_window.h"

#include <cstring>
#include <mutex>
#include <new>
#include <set>
#include <string>
#include <vector>

#include "azu/status.h"
#include "azu/support/loader.h"
#include "azu/support/misc.h"
#include "azu/support/trace.h"
#include "carriers/rdr.h"
#include "carriers/supsys.h"
#include "kcar/auth.h"
#include "kcar/carrier.h"
#include "kcar/carrier_names.h"
#include "kcar/choice.h"
#include "kcar/context.h"
#include "kcar/files.h"
#include "kcar/selection_registry.h"

struct KCAR_SELECT_WND_DATA {
  PROV_CONTEXT* prov = nullptr;
  uint32_t flags = 0;
  CARRIER_NAMES* names = nullptr;
  KCAR_RDR_SLOT* readers = nullptr;
  uint64_t extra = 0;
  KCAR_CURRENT_PARAMS* result = nullptr;
};

struct HSELREADER_ {
  uint64_t key = 0;
  KCAR_CURRENT_PARAMS* cp = nullptr;
  std::string nickname, display, term;
  std::vector<std::string> names, texts;
  std::vector<uint32_t> statuses;
  uint32_t icon_support = 0;
};

struct KCAR_WND_LIST {
  uint64_t key = 0;
  TSupSysFind_* search = nullptr;
  HSELREADER_* current = nullptr;
};

namespace {

// The lists and items this process handed out: only these are taken back from callers.
std::mutex g_issued_lock;
std::set<const void*> g_issued;

void issue(const void* p) {
  std::lock_guard<std::mutex> g(g_issued_lock);
  g_issued.insert(p);
}
bool issued(const void* p) {
  std::lock_guard<std::mutex> g(g_issued_lock);
  return p != nullptr && g_issued.count(p) != 0;
}
void withdraw(const void* p) {
  std::lock_guard<std::mutex> g(g_issued_lock);
  g_issued.erase(p);
}

// The selection data borrowed from the registry for one call.
struct Held {
  RZ_CALL_CTX_* ctx;
  uint64_t key;
  KCAR_SELECT_WND_DATA* data = nullptr;
  Held(RZ_CALL_CTX_* c, uint64_t k) : ctx(c), key(k) {
    void* box = acquire_pointer_fcd_cache(ctx, key);
    if (box != nullptr) data = *static_cast<KCAR_SELECT_WND_DATA**>(box);
  }
  ~Held() {
    if (data != nullptr) release_pointer_fcd_cache(ctx, key);
  }
  Held(const Held&) = delete;
  Held& operator=(const Held&) = delete;
};

std::string catalogue(RZ_CALL_CTX_* ctx, uint32_t number) {
  char* t = kcar_get_export_tchar_string(ctx, number);
  std::string s = t != nullptr ? t : "";
  rFreeMemory(ctx, t);
  return s;
}

// The text of a status: the catalogue's for the three the window knows, else the system's.
std::string error_text(RZ_CALL_CTX_* ctx, uint32_t status) {
  if (status == AZU_NTE_PERM) return catalogue(ctx, 2034);
  if (status == KCAR_STATUS_NEEDS_FORMAT) return catalogue(ctx, 2035);
  if (status == 34u) return catalogue(ctx, 2032);
  char buf[1024] = {};
  if (FormatMessageA(0x1200u, nullptr, status, 0, buf, sizeof buf, nullptr) != 0) return buf;
  char code[16];
  std::snprintf(code, sizeof code, "0x%08X", status);
  return code;
}

// The catalogue text of a carrier by its kind: plain, keys on the card, with a protected session.
uint32_t by_kind(KCAR_CURRENT_PARAMS* cp, uint32_t plain) {
  if (kstate(cp)->fkc_options & 0x1u) return plain + 2;
  return (cp->carrier_flags & KCAR_CARRIER_KEYS_ON_CARD) ? plain + 1 : plain;
}

bool support_flag(KCAR_CURRENT_PARAMS* cp, uint32_t bit) {
  int on = 0;
  return cp->reader != nullptr && rdr_get_support_flag(cp->reader, bit, &on) == 0 && on;
}

std::string carrier_text(RZ_CALL_CTX_* ctx, PROV_CONTEXT* prov, KCAR_CURRENT_PARAMS* cp,
                         uint32_t (*get)(RZ_CALL_CTX_*, PROV_CONTEXT*, KCAR_CURRENT_PARAMS*, size_t*, char*)) {
  char buf[1024] = {};
  size_t len = sizeof buf - 1;
  if (get(ctx, prov, cp, &len, buf) != 0) return "";
  return std::string(buf, strnlen(buf, sizeof buf));
}

// Whether the selected applet suits the selection (a selection that names nothing takes any).
uint32_t applet_status(RZ_CALL_CTX_* ctx, KCAR_SELECT_WND_DATA* d, KCAR_CURRENT_PARAMS* cp) {
  if (d->names == nullptr || (d->names->name == nullptr && d->names->folder == nullptr)) return 0;
  CONTAINER_HANDLE handle{};
  handle.prov = d->prov;
  handle.acquire_flags = d->flags;
  handle.random = d->prov->random;
  SEARCH_PATTERN pattern{};
  pattern.names = *d->names;
  return check_current_applet(ctx, &handle, cp, d->flags, &pattern);
}

// Describes the applets of the item's connected carrier.
void describe_applets(RZ_CALL_CTX_* ctx, KCAR_SELECT_WND_DATA* d, HSELREADER_* item, uint32_t applets) {
  KCAR_CURRENT_PARAMS* cp = item->cp;
  bool labelled = false;
  for (uint32_t i = 0; i < applets && i < KCAR_WND_MAX_APPLETS; ++i) {
    uint32_t r = car_select_applet(ctx, d->prov, cp, i, 1);
    const uint32_t status = r == 0 ? applet_status(ctx, d, cp) : r == AZU_ERROR_FILE_NOT_FOUND ? 15u : r;
    std::string name = catalogue(ctx, r == 0 ? by_kind(cp, 2130) : 2130);
    char* unique = nullptr;
    if (r == 0 && support_flag(cp, 1) && get_unique_number(ctx, d->prov, cp, &unique) == 0 && unique != nullptr)
      name += std::string(" (") + unique + ")";
    rFreeMemory(ctx, unique);
    std::string text;
    if (status != 0) {
      text = error_text(ctx, status);
    } else {
      text = carrier_text(ctx, d->prov, cp, car_get_applet_text_info);
      if (text.empty()) text = catalogue(ctx, by_kind(cp, 2127));
    }
    if (r == 0 && !labelled) {
      const std::string label = carrier_text(ctx, d->prov, cp, car_get_user_defined_name);
      if (!label.empty()) {
        item->display += " (" + label + ")";
        labelled = true;
      }
    }
    item->names.push_back(name);
    item->texts.push_back(text);
    item->statuses.push_back(status);
  }
}

// The item of one reader: false when the reader is passed over.
bool describe(RZ_CALL_CTX_* ctx, KCAR_SELECT_WND_DATA* d, TSupSysContext_* reader, HSELREADER_*& out) {
  uint32_t positions = 0;
  get_start_auth_positions(ctx, d->prov->flags & 0x7Fu, &positions);
  CARRIER_NAMES empty{};
  auto* item = new (std::nothrow) HSELREADER_;
  if (item == nullptr) return false;
  if (create_new_current_params(ctx, d->prov->flags & 0x7Fu, nullptr, d->names != nullptr ? d->names : &empty, reader,
                                d->readers, positions, &item->cp) != 0) {
    delete item;
    return false;
  }
  KCAR_CURRENT_PARAMS* cp = item->cp;
  kcar_op_lock(cp);
  char buf[1024] = {};
  if (supsys_nickname(cp->reader, buf) == 0) item->nickname = buf;
  size_t len = sizeof buf - 1;
  std::memset(buf, 0, sizeof buf);
  if (supsys_name(cp->reader, &len, buf) == 0) item->display = buf;
  std::memset(buf, 0, sizeof buf);
  item->term = supsys_applet_term(cp->reader, buf) == 0 ? std::string(buf) : catalogue(ctx, 2154);
  item->icon_support = support_flag(cp, 5) ? 5u : 0u;
  uint32_t applets = 0;
  uint32_t r = supsys_connect(cp->reader);
  if (r == 0) r = car_connect_carrier(ctx, d->prov, cp, &applets);
  bool keep = true;
  if (r != 0) {
    item->names.push_back(catalogue(ctx, 2130));
    item->texts.push_back(error_text(ctx, r));
    item->statuses.push_back(r);
  } else if (car_local_machine(ctx, d->prov, cp, (d->flags & 0x20u) ? 1 : 0) != 0) {
    keep = false;
  } else {
    describe_applets(ctx, d, item, applets);
  }
  car_disconnect_carrier(ctx, cp);
  car_release_reader(cp);
  kcar_release_context(cp);
  if (!keep) {
    kcar_op_lock(cp);
    delete_current_params(ctx, cp, 1, 0);
    delete item;
    return false;
  }
  item->key = 0;
  out = item;
  return true;
}

void free_item(RZ_CALL_CTX_* ctx, HSELREADER_* item) {
  if (item == nullptr) return;
  withdraw(item);
  if (item->cp != nullptr) {
    kcar_op_lock(item->cp);
    delete_current_params(ctx, item->cp, 1, 0);
  }
  delete item;
}

uint32_t entry_size(const HSELREADER_* item) {
  size_t n = KCAR_ICSR_FIXED + item->display.size() + item->term.size() + item->nickname.size() + 20 + 3 + 4;
  for (size_t i = 0; i < item->names.size(); ++i) n += item->names[i].size() + item->texts[i].size();
  return static_cast<uint32_t>(n);
}

void put64(uint8_t* at, uint64_t v) { std::memcpy(at, &v, sizeof v); }

void put_text(std::vector<uint8_t>& out, const std::string& s) {
  out.insert(out.end(), s.begin(), s.end());
  out.push_back(0);
}

// The entry (ICSR_ENTRY) of the item.
std::vector<uint8_t> entry_of(const HSELREADER_* item) {
  std::vector<uint8_t> out(KCAR_ICSR_FIXED, 0);
  put64(out.data(), reinterpret_cast<uint64_t>(item));
  put64(out.data() + 8, KCAR_WND_ICONS);
  put64(out.data() + 56, item->statuses.size());
  for (size_t i = 0; i < item->statuses.size(); ++i) std::memcpy(out.data() + 64 + 4 * i, &item->statuses[i], 4);
  put_text(out, item->display);
  put_text(out, item->term);
  for (size_t i = 0; i < item->names.size(); ++i) {
    put_text(out, item->names[i]);
    put_text(out, item->texts[i]);
  }
  out.insert(out.end(), 2 * (KCAR_WND_MAX_APPLETS - item->names.size()), 0);
  put_text(out, item->nickname);
  const uint32_t icons = item->icon_support;
  const uint8_t* p = reinterpret_cast<const uint8_t*>(&icons);
  out.insert(out.end(), p, p + 4);
  return out;
}

}  // namespace

uint32_t kcar_select_wnd_open(RZ_CALL_CTX_* ctx, PROV_CONTEXT* prov, uint32_t flags, const CARRIER_NAMES* names,
                              KCAR_RDR_SLOT* readers, uint64_t extra, uint64_t* key) {
  if (prov == nullptr || readers == nullptr || key == nullptr) return AZU_ERROR_INVALID_PARAMETER;
  auto* d = new (std::nothrow) KCAR_SELECT_WND_DATA;
  auto** box = static_cast<KCAR_SELECT_WND_DATA**>(rAllocMemory(ctx, sizeof(void*), RZ_MEM_GENERAL));
  if (d == nullptr || box == nullptr) {
    delete d;
    rFreeMemory(ctx, box);
    return AZU_NTE_NO_MEMORY;
  }
  d->prov = prov;
  d->flags = flags;
  d->readers = readers;
  d->extra = extra;
  if (names != nullptr && carrier_names_copy(ctx, names, &d->names) != 0) {
    delete d;
    rFreeMemory(ctx, box);
    return AZU_NTE_NO_MEMORY;
  }
  *box = d;
  *key = reinterpret_cast<uint64_t>(d);
  if (uint32_t r = add_elem_fcd_cache(ctx, *key, box)) {
    carrier_names_free(ctx, d->names);
    delete d;
    rFreeMemory(ctx, box);
    return r;
  }
  return 0;
}

uint32_t kcar_select_wnd_close(RZ_CALL_CTX_* ctx, uint64_t key, KCAR_CURRENT_PARAMS** result) {
  auto* d = reinterpret_cast<KCAR_SELECT_WND_DATA*>(key);
  const uint32_t r = free_elem_fcd_cache(ctx, key);
  if (r == AZU_ERROR_BUSY) SUPPORT_TRACE(SUPPORT_TRACE_ERROR, "select_reader_from_wnd: Release wnd data pointer that is in use");
  else if (r == AZU_NTE_FAIL) SUPPORT_TRACE(SUPPORT_TRACE_ERROR, "select_reader_from_wnd: Release wnd data pointer error");
  else if (r != 0) SUPPORT_TRACE(SUPPORT_TRACE_ERROR, "select_reader_from_wnd: Release wnd data strange error");
  // Data still borrowed stays for its borrowers (the registry frees the box; the data is left).
  if (r != 0) return r;
  if (result != nullptr) *result = d->result;
  else if (d->result != nullptr) {
    kcar_op_lock(d->result);
    delete_current_params(ctx, d->result, 1, 0);
  }
  carrier_names_free(ctx, d->names);
  delete d;
  return 0;
}

uint32_t list_wnd_open(RZ_CALL_CTX_* ctx, uint64_t key, KCAR_WND_LIST** out) {
  if (out == nullptr) return AZU_NTE_BAD_TYPE;
  Held h(ctx, key);
  if (h.data == nullptr) return AZU_ERROR_INVALID_PARAMETER;
  auto* list = new (std::nothrow) KCAR_WND_LIST;
  if (list == nullptr) return AZU_NTE_NO_MEMORY;
  list->key = key;
  if (!kcar_refresh_rdr_list(ctx, h.data->readers) || supsys_find_open(h.data->readers->list, &list->search) != 0) {
    delete list;
    return AZU_NTE_PROVIDER_DLL_FAIL;
  }
  issue(list);
  *out = list;
  return 0;
}

uint32_t list_wnd_get_next(RZ_CALL_CTX_* ctx, KCAR_WND_LIST* list, uint32_t* size, uint8_t* entry) {
  if (!issued(list) || size == nullptr) return AZU_NTE_BAD_TYPE;
  Held h(ctx, list->key);
  if (h.data == nullptr) return AZU_ERROR_INVALID_PARAMETER;
  if (entry == nullptr) {
    free_item(ctx, list->current);
    list->current = nullptr;
    for (;;) {
      TSupSysContext_* reader = nullptr;
      uint32_t r = supsys_find_next(list->search, &reader);
      if (r != 0) return r == SUPSYS_ERR_NO_MORE_ITEMS ? AZU_ERROR_NO_MORE_ITEMS : r;
      HSELREADER_* item = nullptr;
      const bool ok = describe(ctx, h.data, reader, item);
      supsys_context_free(reader);
      if (!ok) continue;
      item->key = list->key;
      list->current = item;
      *size = entry_size(item);
      return 0;
    }
  }
  if (list->current == nullptr) return AZU_NTE_BAD_DATA;
  const std::vector<uint8_t> e = entry_of(list->current);
  if (*size < e.size()) {
    *size = static_cast<uint32_t>(e.size());
    return AZU_ERROR_MORE_DATA;
  }
  std::memcpy(entry, e.data(), e.size());
  *size = static_cast<uint32_t>(e.size());
  issue(list->current);
  list->current = nullptr;
  return 0;
}

uint32_t list_wnd_free(RZ_CALL_CTX_* ctx, KCAR_WND_LIST* list) {
  if (!issued(list)) return AZU_ERROR_INVALID_PARAMETER;
  withdraw(list);
  free_item(ctx, list->current);
  if (list->search != nullptr) supsys_find_close(list->search);
  delete list;
  return 0;
}

uint32_t wnd_set_reader(RZ_CALL_CTX_* ctx, HSELREADER_* item, uint32_t applet) {
  if (!issued(item)) return AZU_ERROR_INVALID_PARAMETER;
  Held h(ctx, item->key);
  if (h.data == nullptr || item->cp == nullptr) return AZU_ERROR_INVALID_PARAMETER;
  KCAR_CURRENT_PARAMS* cp = item->cp;
  kcar_op_lock(cp);
  uint32_t r = car_select_applet(ctx, h.data->prov, cp, applet, 1);
  if (r == 0) r = applet_status(ctx, h.data, cp);
  car_release_reader(cp);
  kcar_release_context(cp);
  if (r != 0) return r;
  if (h.data->result != nullptr) {
    kcar_op_lock(h.data->result);
    delete_current_params(ctx, h.data->result, 1, 0);
  }
  h.data->result = cp;
  item->cp = nullptr;
  return 0;
}

uint32_t wnd_set_default(RZ_CALL_CTX_* ctx, HSELREADER_* item) {
  if (!issued(item)) return AZU_ERROR_INVALID_PARAMETER;
  Held h(ctx, item->key);
  if (h.data == nullptr) return AZU_ERROR_INVALID_PARAMETER;
  if (item->cp == nullptr || item->cp->reader == nullptr) return AZU_NTE_PROVIDER_DLL_FAIL;
  return rdr_context_default_set(item->cp->reader);
}

uint32_t delete_hselreader(RZ_CALL_CTX_* ctx, HSELREADER_* item) {
  if (!issued(item)) return AZU_ERROR_INVALID_PARAMETER;
  Held h(ctx, item->key);
  free_item(ctx, item);
  return 0;
}

// ---- The window's callbacks ----

namespace {

// A call context of the selection's provider for one callback.
struct CallbackCall {
  RZ_CALL_CTX_ c{};
  explicit CallbackCall(PROV_CONTEXT* prov) { rInitCallCtx(&c, prov, nullptr, 0); }
  ~CallbackCall() { rDoneCallCtx(&c); }
};

PROV_CONTEXT* provider_of_key(uint64_t key) { return key != 0 ? reinterpret_cast<KCAR_SELECT_WND_DATA*>(key)->prov : nullptr; }

}  // namespace

uint32_t rzui_callback_list_open(void* data, void*, KCAR_WND_LIST** out) {
  if (data == nullptr || out == nullptr) return AZU_NTE_BAD_TYPE;
  const uint64_t key = reinterpret_cast<uint64_t>(data);
  CallbackCall call(provider_of_key(key));
  return list_wnd_open(&call.c, key, out);
}

uint32_t rzui_callback_list_next(KCAR_WND_LIST* list, void*, uint32_t* size, uint8_t* entry) {
  if (!issued(list) || size == nullptr) return AZU_NTE_BAD_TYPE;
  CallbackCall call(provider_of_key(list->key));
  return list_wnd_get_next(&call.c, list, size, entry);
}

uint32_t rzui_callback_set_answer(HSELREADER_* item, void*, uint32_t applet) {
  if (!issued(item)) return AZU_NTE_BAD_TYPE;
  CallbackCall call(provider_of_key(item->key));
  return wnd_set_reader(&call.c, item, applet);
}

uint32_t rzui_callback_set_default(HSELREADER_* item, void*) {
  if (!issued(item)) return AZU_NTE_BAD_TYPE;
  CallbackCall call(provider_of_key(item->key));
  return wnd_set_default(&call.c, item);
}

uint32_t rzui_callback_list_free(KCAR_WND_LIST* list, void*) {
  if (!issued(list)) return AZU_NTE_BAD_TYPE;
  CallbackCall call(provider_of_key(list->key));
  return list_wnd_free(&call.c, list);
}

uint32_t rzui_callback_delete_hselreader(HSELREADER_* item, void*) {
  if (!issued(item)) return AZU_ERROR_INVALID_PARAMETER;
  CallbackCall call(provider_of_key(item->key));
  return delete_hselreader(&call.c, item);
}

// The readers' icons are not kept by this core: every icon request answers "no such icon".
uint32_t rzui_callback_icon_transmit(void* icon, void*, uint32_t, uint32_t, uint32_t, uint32_t* size, uint8_t*) {
  if (icon == nullptr || size == nullptr) return AZU_NTE_BAD_TYPE;
  return AZU_ERROR_INVALID_PARAMETER;
}

// ---- Provider parameters 214 to 216 ----

uint32_t kcar_set_wnd_reader_info(RZ_CALL_CTX_* ctx, KCAR_WND_SLOT* slot, const KCAR_WND_REQUEST* request) {
  if (slot == nullptr || request == nullptr) return AZU_ERROR_INVALID_PARAMETER;
  slot->key = 0;
  slot->item = nullptr;
  slot->list = nullptr;
  auto* item = static_cast<HSELREADER_*>(request->p1);
  auto* list = static_cast<KCAR_WND_LIST*>(request->p1);
  switch (request->type) {
    case 1:
      slot->key = reinterpret_cast<uint64_t>(request->p1);
      return 0;
    case 2:
      if (!issued(list)) return AZU_ERROR_INVALID_PARAMETER;
      slot->list = list;
      return 0;
    case 3: return list_wnd_free(ctx, list);
    case 4: return wnd_set_reader(ctx, item, request->v[0]);
    case 5:
      if (request->p1 == nullptr) return AZU_NTE_PROVIDER_DLL_FAIL;
      return wnd_set_default(ctx, item);
    case 6: return delete_hselreader(ctx, item);
    case 7:
      slot->key = reinterpret_cast<uint64_t>(request->p1);
      slot->item = request->p2;
      std::memcpy(slot->icon, request->v, sizeof slot->icon);
      return 0;
    default: return AZU_NTE_BAD_TYPE;
  }
}

uint32_t kcar_get_wnd_list(RZ_CALL_CTX_* ctx, KCAR_WND_SLOT* slot, uint32_t* size, uint8_t* buffer, uint32_t flags) {
  if (slot == nullptr || size == nullptr) return AZU_ERROR_INVALID_PARAMETER;
  if (slot->key != 0) {
    if (flags != 1 || slot->list != nullptr) return AZU_NTE_BAD_TYPE;
    if (buffer == nullptr || *size < sizeof(uint64_t)) {
      *size = sizeof(uint64_t);
      return buffer != nullptr ? AZU_ERROR_MORE_DATA : 0;
    }
    KCAR_WND_LIST* list = nullptr;
    if (uint32_t r = list_wnd_open(ctx, slot->key, &list)) return r;
    put64(buffer, reinterpret_cast<uint64_t>(list));
    *size = sizeof(uint64_t);
    return 0;
  }
  if (flags != 2 || slot->list == nullptr) return AZU_NTE_BAD_TYPE;
  return list_wnd_get_next(ctx, slot->list, size, buffer);
}

uint32_t kcar_get_wnd_reader_icon(RZ_CALL_CTX_*, KCAR_WND_SLOT* slot, uint32_t* size, uint8_t* buffer, uint32_t) {
  if (slot == nullptr || slot->key == 0 || slot->item == nullptr) return AZU_NTE_BAD_TYPE;
  return rzui_callback_icon_transmit(slot->item, nullptr, slot->icon[0], slot->icon[1], slot->icon[2], size, buffer);
}

// ---- The selection window ----

char* get_string_with_container(RZ_CALL_CTX_* ctx, const char* name, const char* extra, uint32_t number) {
  std::string format = catalogue(ctx, number);
  const size_t at = format.find("%s%s");
  if (at != std::string::npos) format.replace(at, 4, extra != nullptr ? std::string(" ") + extra + " " : " ");
  format += name != nullptr ? name : "";
  return kcar_strndup(ctx, format.data(), format.size());
}

uint32_t select_reader_from_wnd(RZ_CALL_CTX_* ctx, PROV_CONTEXT* prov, uint32_t flags, const CARRIER_NAMES* names,
                                KCAR_RDR_SLOT* readers, uint64_t extra, KCAR_CURRENT_PARAMS** out) {
  if (prov == nullptr || readers == nullptr || out == nullptr) return AZU_ERROR_INVALID_PARAMETER;
  *out = nullptr;
  uint64_t key = 0;
  if (uint32_t r = kcar_select_wnd_open(ctx, prov, flags, names, readers, extra, &key)) return r;
  using SelectReader = uint32_t (*)(void*, void*);
  auto window = reinterpret_cast<SelectReader>(support_load_library_getaddr(nullptr, "RZSelectReader"));
  const uint32_t r = window != nullptr ? window(nullptr, reinterpret_cast<void*>(key)) : AZU_E_NOTIMPL;
  KCAR_CURRENT_PARAMS* chosen = nullptr;
  kcar_select_wnd_close(ctx, key, &chosen);
  if (r == 0 && chosen != nullptr) {
    *out = chosen;
    return 0;
  }
  if (chosen != nullptr) {
    kcar_op_lock(chosen);
    delete_current_params(ctx, chosen, 1, 0);
  }
  return r != 0 ? r : AZU_SCARD_W_CANCELLED_BY_USER;
}

uint32_t wnd_ask_insert_current_reader(RZ_CALL_CTX_* ctx, PROV_CONTEXT* prov, KCAR_CURRENT_PARAMS* cp) {
  KCAR_CTX_STATE* st = kstate(cp);
  if (st == nullptr || prov == nullptr) return AZU_ERROR_INVALID_PARAMETER;
  if (prov->flags & PROV_FLAG_SILENT) return AZU_NTE_SILENT_CONTEXT;
  if (st->container_state & KCAR_CSTATE_NEW) return AZU_SCARD_W_REMOVED_CARD;
  KCAR_CURRENT_PARAMS* chosen = nullptr;
  uint32_t r = select_reader_from_wnd(ctx, prov, st->open_flags & ~0x18u, st->names, st->slot, 0, &chosen);
  if (r != 0) return r;
  kcar_op_lock(chosen);
  move_reader_context(ctx, cp, chosen);
  delete_current_params(ctx, chosen, 1, 0);
  return 0;
}
