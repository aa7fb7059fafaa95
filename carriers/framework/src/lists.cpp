// Module lists: registration from the configuration, refresh, search, and the reader and media
// list objects.
#include <cstdlib>
#include <cstring>
#include <new>
#include <string>
#include <vector>

#include "azu/support/registry.h"
#include "azu/support/trace.h"
#include "carriers/framework/src/internal.h"
#include "carriers/rdr.h"

using namespace carriers::fw;

namespace {

constexpr size_t kMaxGetterName = 1024;
// The interface version a random source must have at least.
constexpr uint32_t kRandomListVersion = 3;

char* dup_or_null(const char* s) {
  if (s == nullptr) return nullptr;
  size_t n = strlen(s);
  char* p = static_cast<char*>(malloc(n + 1));
  if (p != nullptr) memcpy(p, s, n + 1);
  return p;
}

// Sub-section names of a path, in file order. 2 when the path is absent.
uint32_t sub_sections(const std::string& path, std::vector<std::string>& out) {
  support_registry_search* h = nullptr;
  size_t max_len = 0;
  uint32_t st = support_registry_search_open(path.c_str(), SUPPORT_REGISTRY_SECTIONS, &h, &max_len);
  if (st != 0) return st;
  std::vector<char> name(max_len + 2);
  for (;;) {
    size_t len = name.size();
    st = support_registry_get_param(h, name.data(), &len);
    if (st == SUPSYS_ERR_MORE_DATA) {
      name.resize(len + 1);
      continue;
    }
    if (st != 0) break;
    out.emplace_back(name.data());
  }
  support_registry_search_close(h);
  return st == SUPSYS_ERR_NOT_FOUND ? 0 : st;
}

uint32_t read_string(const std::string& path, std::string& out) {
  size_t len = 0;
  uint32_t st = support_registry_get_string(path.c_str(), nullptr, &len);
  if (st != 0) return st;
  std::string v(len + 1, '\0');
  st = support_registry_get_string(path.c_str(), v.data(), &len);
  if (st != 0) return st;
  out = v.c_str();
  return 0;
}

// The list object's text answer to a 256-byte code, else its catalogue (row 6, index).
std::string list_suffix(TSupSysList_* list, uint32_t code, uint32_t index) {
  char buf[256];
  if (supsys_get_string_from_module(&list->own, buf, code, 6, index) != 0) return std::string();
  return buf;
}

struct Getter {
  const TSupSysFunctionTable_* table = nullptr;
  std::string tried;
};

// The table getter: name + suffix lower-cased, else "default" + suffix.
uint32_t find_getter(void* library, const std::string& module, const std::string& suffix, Getter& g) {
  g.tried = module + suffix;
  if (module.size() + suffix.size() > kMaxGetterName) return SUPSYS_ERR_NO_MORE_ITEMS;
  std::string names[2] = {lower(module + suffix), lower("default" + suffix)};
  for (const std::string& n : names) {
    void* fn = library_function(library, n.c_str());
    if (fn != nullptr) {
      g.table = reinterpret_cast<TSupSysGetTable>(fn)();
      if (g.table != nullptr) return 0;
    }
  }
  return SUPSYS_ERR_NO_MORE_ITEMS;
}

void remove_item(TSupSysList_* list, TSupSysListItem_* item, uint32_t tell) {
  (void)list;
  void* lib = item->library;
  supsys_unregister(item->ctx, tell);
  unload_library(lib);
  free(item);
}

// Unlinks item from the chain (item lock held).
void unlink_item(TSupSysList_* list, TSupSysListItem_* item) {
  TSupSysListItem_** p = list->head;
  while (*p != nullptr && *p != item) p = &(*p)->next;
  if (*p == item) *p = item->next;
}

struct GroupEnum {
  TSupSysInfoGroupEnum rec{};
  std::vector<char> name;
};

uint32_t group_enum_open(TSupSysContext_* g, GroupEnum& e) {
  e.rec = TSupSysInfoGroupEnum{};
  e.rec.group_ctx = g;
  e.rec.crc = CRC16l;
  uint32_t st = supsys_call(g, SUPSYS_FUN_GROUP_ENUM_OPEN, &e.rec);
  if (st == SUPSYS_ERR_NOT_SUPPORTED) {
    e.rec.capacity = 255;
    st = 0;
  }
  if (st != 0) return st;
  if (e.rec.capacity > 1u << 20) e.rec.capacity = 1u << 20;
  e.name.assign(e.rec.capacity + 1, '\0');
  return 0;
}

// 0 and the name, or the module's status (end of the listing).
uint32_t group_enum_next(TSupSysContext_* g, GroupEnum& e, std::string& name) {
  uint64_t cap = e.name.size() - 1;
  std::fill(e.name.begin(), e.name.end(), '\0');
  e.rec.capacity = cap;
  e.rec.name = e.name.data();
  uint32_t st = supsys_call(g, SUPSYS_FUN_GROUP_ENUM_NEXT, &e.rec);
  uint64_t got = e.rec.capacity;
  e.rec.capacity = cap;
  if (st != 0) return st;
  if (got > cap) got = cap;
  name.assign(e.name.data(), strnlen(e.name.data(), got));
  return 0;
}

void group_enum_close(TSupSysContext_* g, GroupEnum& e) {
  e.rec.name = e.name.data();
  supsys_call(g, SUPSYS_FUN_GROUP_ENUM_CLOSE, &e.rec);
}

struct Reg {
  TSupSysList_* list;
  std::string module;
  std::string dll;
  std::string suffix;
  uint32_t flags;
  bool reader_list;
};

// One connect (Part of a module section).
uint32_t register_one_connect(Reg& r, const TSupSysFunctionTable_* table, void* library,
                              const std::string& path, const char* connect, const char* instance,
                              bool single, bool& registered) {
  registered = false;
  TSupSysInfoGetFun gf{path.size(), path.c_str(), nullptr, nullptr};
  uint32_t st = supsys_call(&r.list->own, SUPSYS_FUN_GET_FUN, &gf);
  if (st != 0 && st != SUPSYS_ERR_NOT_SUPPORTED) return st;
  std::string reg_name;
  uint32_t nst = read_string(path + "\\Name", reg_name);
  TSupSysInfoFreeFun ff{gf.value1, gf.value2};
  if (nst != 0 && nst != SUPSYS_ERR_NOT_FOUND) {
    supsys_call(&r.list->own, SUPSYS_FUN_FREE_FUN, &ff);
    return 0;
  }
  TSupSysContext_* probe = nullptr;
  st = supsys_register(r.list, table, library, r.flags, single ? 1 : 0, 0, gf.value2,
                       nst == 0 ? reg_name.c_str() : nullptr, connect, instance, path.c_str(), &probe);
  supsys_call(&r.list->own, SUPSYS_FUN_FREE_FUN, &ff);
  if (probe != nullptr) {
    registered = true;
    supsys_context_free(probe);
  }
  return st;
}

// The connects of a section. library/table: the module section's, used by the first connect
// unless an instance is given; others load their own handle.
uint32_t register_connects(Reg& r, const std::string& path, const char* instance, void*& library,
                           const TSupSysFunctionTable_* table, bool& any) {
  any = false;
  auto own_handle = [&](void*& lib, const TSupSysFunctionTable_*& t) -> uint32_t {
    lib = load_library(r.dll.c_str());
    if (lib == nullptr) {
      SUPPORT_TRACE(SUPPORT_TRACE_ERROR, "Cannot load dll %s", r.dll.c_str());
      return SUPSYS_ERR_MODULE_FAILURE;
    }
    Getter g;
    if (find_getter(lib, r.module, r.suffix, g) != 0) {
      SUPPORT_TRACE(SUPPORT_TRACE_ERROR, "Cannot find function %s%s", r.module.c_str(), r.suffix.c_str());
      unload_library(lib);
      lib = nullptr;
      return SUPSYS_ERR_MODULE_FAILURE;
    }
    t = g.table;
    return 0;
  };
  if (r.flags & SUPSYS_REG_SINGLE_SECTION) {
    void* lib = library;
    const TSupSysFunctionTable_* t = table;
    if (instance != nullptr || lib == nullptr) {
      uint32_t st = own_handle(lib, t);
      if (st != 0) return st;
    }
    bool reg = false;
    uint32_t st = register_one_connect(r, t, lib, path, nullptr, instance, true, reg);
    if (reg) {
      any = true;
      if (lib == library) library = nullptr;  // the item keeps it
    } else if (lib != library) {
      unload_library(lib);
    }
    return reg ? 0 : (st != 0 ? st : SUPSYS_ERR_MODULE_FAILURE);
  }
  std::vector<std::string> subs;
  uint32_t st = sub_sections(path, subs);
  if (st != 0) return st;
  for (const std::string& c : subs) {
    SUPPORT_TRACE(SUPPORT_TRACE_INFO, "Registration start for connect %s", c.c_str());
    const char* connect = iequals(c, "Default") ? nullptr : c.c_str();
    void* lib = nullptr;
    const TSupSysFunctionTable_* t = nullptr;
    bool given = instance == nullptr && library != nullptr;
    if (given) {
      lib = library;
      t = table;
    } else {
      uint32_t lst = own_handle(lib, t);
      if (lst != 0) {
        SUPPORT_TRACE(SUPPORT_TRACE_ERROR, "Registration error for connect %s, code: 0x%X", c.c_str(), lst);
        continue;
      }
    }
    bool reg = false;
    uint32_t cst = register_one_connect(r, t, lib, path + "\\" + c, connect, instance, false, reg);
    if (reg) {
      any = true;
      if (given) library = nullptr;  // the item keeps the section's handle
      SUPPORT_TRACE(SUPPORT_TRACE_INFO, "Registration success for connect %s", c.c_str());
    } else {
      if (!given) unload_library(lib);
      SUPPORT_TRACE(SUPPORT_TRACE_ERROR, "Registration error for connect %s, code: 0x%X", c.c_str(),
                    cst != 0 ? cst : SUPSYS_ERR_MODULE_FAILURE);
    }
  }
  return 0;
}

void check_list_add(TSupSysList_* list, TSupSysContext_* group) {
  TSupSysContext_* d = nullptr;
  if (supsys_context_dup(group, &d) != 0) return;
  auto* e = static_cast<SupSysCheckEntry*>(calloc(1, sizeof(SupSysCheckEntry)));
  if (e == nullptr) {
    supsys_context_free(d);
    return;
  }
  e->ctx = d;
  e->next = list->check;
  list->check = e;
}

void check_list_free(TSupSysList_* list) {
  while (list->check != nullptr) {
    SupSysCheckEntry* e = list->check;
    list->check = e->next;
    supsys_context_free(e->ctx);
    free(e);
  }
}

uint16_t check_list_marks(TSupSysList_* list) {
  uint16_t m = 0;
  for (SupSysCheckEntry* e = list->check; e != nullptr; e = e->next) {
    GroupEnum ge;
    if (group_enum_open(e->ctx, ge) != 0) continue;
    m ^= ge.rec.mark;
    group_enum_close(e->ctx, ge);
  }
  return m;
}

// Connects enumerated by a group: each name N registers the connects of a section.
uint32_t enumerate_group(Reg& r, TSupSysContext_* group, const std::string& section, bool single,
                         const std::string& template_path) {
  if (r.reader_list) check_list_add(r.list, group);
  GroupEnum ge;
  uint32_t st = group_enum_open(group, ge);
  if (st != 0) return st;
  std::string n;
  while (group_enum_next(group, ge, n) == 0) {
    void* none = nullptr;
    bool any = false;
    if (single) {
      Reg one = r;
      register_connects(one, section, n.c_str(), none, nullptr, any);
    } else {
      std::string own = section + "\\" + n;
      std::string path = support_registry_test_section(own.c_str()) == 0 ? own : template_path;
      register_connects(r, path, n.c_str(), none, nullptr, any);
    }
  }
  r.list->marks ^= ge.rec.mark;
  group_enum_close(group, ge);
  return 0;
}

uint32_t register_section(Reg& r, const std::string& section) {
  const bool single = (r.flags & SUPSYS_REG_SINGLE_SECTION) != 0;
  if (!single) {
    std::vector<std::string> subs;
    uint32_t st = sub_sections(section, subs);
    if (st != 0 || subs.empty()) {
      SUPPORT_TRACE(SUPPORT_TRACE_ERROR, "Cannot find connects in %s", section.c_str());
      return st != 0 ? st : SUPSYS_ERR_NOT_FOUND;
    }
  }
  void* library = load_library(r.dll.c_str());
  if (library == nullptr) {
    SUPPORT_TRACE(SUPPORT_TRACE_ERROR, "Cannot load dll %s", r.dll.c_str());
    return SUPSYS_ERR_MODULE_FAILURE;
  }
  r.suffix = list_suffix(r.list, SUPSYS_FUN_PREFIX_NAME, 1);
  std::string group_suffix = list_suffix(r.list, SUPSYS_FUN_GROUP_NAME, 2);
  Getter g;
  if (find_getter(library, r.module, r.suffix, g) != 0) {
    SUPPORT_TRACE(SUPPORT_TRACE_ERROR, "Cannot find function %s%s", r.module.c_str(), r.suffix.c_str());
    unload_library(library);
    return SUPSYS_ERR_NO_MORE_ITEMS;
  }
  int32_t group_value = 0;
  uint32_t gst = support_registry_get_long((section + "\\Group").c_str(), &group_value);
  Getter gg;
  if (gst != 0 || group_value == 0 || group_suffix.empty() || find_getter(library, r.module, group_suffix, gg) != 0) {
    bool any = false;
    uint32_t st = register_connects(r, section, nullptr, library, g.table, any);
    if (library != nullptr) unload_library(library);  // kept only by a registered item
    return st;
  }
  // Group module
  TSupSysContext_* group = nullptr;
  uint32_t st = supsys_register(r.list, gg.table, nullptr, r.flags, 0, 1, nullptr, nullptr, nullptr,
                                nullptr, section.c_str(), &group);
  if (st != 0 || group == nullptr) {
    unload_library(library);
    return st != 0 ? st : SUPSYS_ERR_MODULE_FAILURE;
  }
  bool group_is_item = false;
  int pnp = 0;
  supsys_flag(group, SUPSYS_FLAGS_SYSTEM, SUPSYS_FLAG_PNP_GROUP, &pnp);
  char nick[256] = {0};
  supsys_nickname(group, nick);
  std::string template_path = section + "\\" + nick;
  std::vector<std::string> tsubs;
  sub_sections(template_path, tsubs);
  const bool template_empty = tsubs.empty();
  auto every_subsection = [&]() {
    std::vector<std::string> subs;
    sub_sections(section, subs);
    for (const std::string& s : subs) {
      void* none = nullptr;
      bool any = false;
      register_connects(r, section + "\\" + s, s.c_str(), none, nullptr, any);
    }
  };
  if (!single && pnp && template_empty) {
    every_subsection();
  } else {
    if ((r.flags & SUPSYS_REG_PNP_ITEM) && pnp) {
      supsys_unregister(group, 1);
      group = nullptr;
      Getter again;
      TSupSysContext_* item = nullptr;
      if (find_getter(library, r.module, group_suffix, again) == 0) {
        st = supsys_register(r.list, again.table, library, r.flags, 0, 0, nullptr, nullptr, nullptr,
                             nullptr, section.c_str(), &item);
        if (st == 0 && item != nullptr) {
          library = nullptr;  // the item keeps it
          group = item;
          group_is_item = true;
        }
      }
      if (group == nullptr) return st != 0 ? st : SUPSYS_ERR_MODULE_FAILURE;
    }
    if (single) {
      if (!(pnp && template_empty)) st = enumerate_group(r, group, section, true, template_path);
    } else if (pnp && !group_is_item) {
      st = enumerate_group(r, group, section, false, template_path);
    } else if (!pnp) {
      every_subsection();
    }
  }
  if (group_is_item) {
    supsys_context_free(group);
  } else {
    supsys_unregister(group, 1);
  }
  if (library != nullptr) unload_library(library);
  return st;
}

// ---- reader and media list objects ----

uint32_t list_text(void* info, const char* s) {
  auto* t = static_cast<TSupSysInfoText*>(info);
  if (t == nullptr) return SUPSYS_ERR_INVALID_PARAMETER;
  size_t len = t->length;
  uint32_t st = copy_text(s, &len, t->text);
  t->length = len;
  return st;
}

uint32_t buf256(void* info, const char* s) {
  if (info == nullptr) return SUPSYS_ERR_INVALID_PARAMETER;
  strncpy(static_cast<char*>(info), s, 255);
  static_cast<char*>(info)[255] = 0;
  return 0;
}

const TSupSysInfoIdsEntry kReaderIds[] = {{4, 20480, 60}, {1024, 4864, 3}};
const TSupSysInfoIdsEntry kMediaIds[] = {{4, 20736, 60}, {1024, 4864, 3}};

uint32_t rl_info_ids(void*, void* info) {
  if (info == nullptr) return SUPSYS_ERR_INVALID_PARAMETER;
  *static_cast<TSupSysInfoIds*>(info) = TSupSysInfoIds{2, kReaderIds};
  return 0;
}
uint32_t ml_info_ids(void*, void* info) {
  if (info == nullptr) return SUPSYS_ERR_INVALID_PARAMETER;
  *static_cast<TSupSysInfoIds*>(info) = TSupSysInfoIds{2, kMediaIds};
  return 0;
}
uint32_t rl_base_path(void*, void* info) { return list_text(info, "\\CONFIG\\KeyDevices\\"); }
uint32_t ml_base_path(void*, void* info) { return list_text(info, "\\CONFIG\\KeyCarriers\\"); }
uint32_t rl_title(void*, void* info) { return list_text(info, "reader"); }
uint32_t ml_title(void*, void* info) { return list_text(info, "media"); }
uint32_t rl_prefix(void*, void* info) { return buf256(info, "_reader_get_table"); }
uint32_t ml_prefix(void*, void* info) { return buf256(info, "_media_get_table"); }
uint32_t rl_group(void*, void* info) { return buf256(info, "_reader_get_group_table"); }
uint32_t ml_group(void*, void* info) { return buf256(info, "_media_get_group_table"); }
uint32_t l_version(void* ctx, void* info) { return supsys_info_versionsupport(ctx, info); }
uint32_t rndm_base_path(void*, void* info) { return list_text(info, "\\CONFIG\\Random\\"); }
uint32_t rndm_prefix(void*, void* info) { return buf256(info, "_rndm_get_table"); }
// Random sources have no order of their own: each new one goes first.
uint32_t rndm_compare(void*, void*) { return SUPSYS_ERR_NOT_SUPPORTED; }
uint32_t rndm_version(void*, void* info) {
  if (info == nullptr) return SUPSYS_ERR_INVALID_PARAMETER;
  *static_cast<TSupSysInfoVersion*>(info) = TSupSysInfoVersion{kRandomListVersion, {0, 0, 0}};
  return 0;
}

uint32_t rl_register(void*, void* info) {
  if (info == nullptr) return SUPSYS_ERR_INVALID_PARAMETER;
  TSupSysList_* media = nullptr;
  uint32_t st = supsys_register_start(&media, media_list_table());
  if (st != 0) return st;
  static_cast<TSupSysInfoRegister*>(info)->module_ctx = media;
  return 0;
}
uint32_t rl_unregister(void* mctx, void* info) {
  uint32_t tell = info != nullptr ? static_cast<TSupSysInfoUnregister*>(info)->tell : 0;
  supsys_unregister_all(static_cast<TSupSysList_*>(mctx), tell);
  return 0;
}
uint32_t rl_alloc_item(void* mctx, void* info) {
  if (info == nullptr) return SUPSYS_ERR_INVALID_PARAMETER;
  static_cast<TSupSysInfoAllocItem*>(info)->item_data = mctx;
  return 0;
}
uint32_t rl_free_item(void*, void*) { return 0; }
uint32_t rl_dup_item(void*, void* info) {
  if (info == nullptr) return SUPSYS_ERR_INVALID_PARAMETER;
  auto* d = static_cast<TSupSysInfoDupItem*>(info);
  d->item_data = d->old_ctx->item_data;
  return 0;
}
uint32_t rl_compare(void*, void* info) {
  if (info == nullptr) return SUPSYS_ERR_INVALID_PARAMETER;
  auto* c = static_cast<TSupSysInfoCompareItem*>(info);
  int fn = 0;
  int fe = 0;
  if (rdr_get_support_flag(const_cast<TSupSysContext_*>(c->new_ctx), 4, &fn) != 0 ||
      rdr_get_support_flag(const_cast<TSupSysContext_*>(c->existing), 4, &fe) != 0)
    return SUPSYS_ERR_NOT_SUPPORTED;
  c->result = (!fe && fn) ? 1 : -1;
  return 0;
}
uint32_t rl_refresh(void* mctx, void* info) {
  if (info == nullptr) return SUPSYS_ERR_INVALID_PARAMETER;
  return supsys_register_all_ext(static_cast<TSupSysList_*>(mctx), static_cast<TSupSysInfoRefresh*>(info)->flags);
}

const TSupSysFunction_ kReaderListEntries[] = {
    {SUPSYS_FUN_INFO_IDS, rl_info_ids},     {SUPSYS_FUN_BASE_PATH, rl_base_path},
    {SUPSYS_FUN_MSI_TITLE, rl_title},       {SUPSYS_FUN_PREFIX_NAME, rl_prefix},
    {SUPSYS_FUN_GROUP_NAME, rl_group},      {SUPSYS_FUN_REGISTER, rl_register},
    {SUPSYS_FUN_UNREGISTER, rl_unregister}, {SUPSYS_FUN_ALLOC_ITEM, rl_alloc_item},
    {SUPSYS_FUN_FREE_ITEM, rl_free_item},   {SUPSYS_FUN_DUP_ITEM, rl_dup_item},
    {SUPSYS_FUN_COMPARE_ITEM, rl_compare},  {SUPSYS_FUN_LIST_VERSION, l_version},
    {SUPSYS_FUN_REFRESH_LIST, rl_refresh},
};
const TSupSysFunction_ kMediaListEntries[] = {
    {SUPSYS_FUN_INFO_IDS, ml_info_ids}, {SUPSYS_FUN_BASE_PATH, ml_base_path},
    {SUPSYS_FUN_MSI_TITLE, ml_title},   {SUPSYS_FUN_PREFIX_NAME, ml_prefix},
    {SUPSYS_FUN_GROUP_NAME, ml_group},  {SUPSYS_FUN_LIST_VERSION, l_version},
};
const TSupSysFunction_ kRandomListEntries[] = {
    {SUPSYS_FUN_BASE_PATH, rndm_base_path},
    {SUPSYS_FUN_PREFIX_NAME, rndm_prefix},
    {SUPSYS_FUN_COMPARE_ITEM, rndm_compare},
    {SUPSYS_FUN_LIST_VERSION, rndm_version},
};
const TSupSysFunctionTable_ kRandomListTable{sizeof(kRandomListEntries) / sizeof(kRandomListEntries[0]),
                                             kRandomListEntries};
const TSupSysFunctionTable_ kReaderListTable{sizeof(kReaderListEntries) / sizeof(kReaderListEntries[0]),
                                             kReaderListEntries};
const TSupSysFunctionTable_ kMediaListTable{sizeof(kMediaListEntries) / sizeof(kMediaListEntries[0]),
                                            kMediaListEntries};

}  // namespace

extern "C" {

const TSupSysFunctionTable_* rdr_list_table(void) { return &kReaderListTable; }
const TSupSysFunctionTable_* media_list_table(void) { return &kMediaListTable; }
const TSupSysFunctionTable_* rndm_list_table(void) { return &kRandomListTable; }

TSupSysContext_* supsys_list_context(TSupSysList_* list) { return list != nullptr ? &list->own : nullptr; }

uint32_t supsys_register_start(TSupSysList_** out, const TSupSysFunctionTable_* table) {
  if (out == nullptr || table == nullptr) return SUPSYS_ERR_INVALID_PARAMETER;
  TSupSysList_* list = new (std::nothrow) TSupSysList_();
  if (list == nullptr) return SUPSYS_ERR_NO_MEMORY;
  list->head = static_cast<TSupSysListItem_**>(calloc(1, sizeof(TSupSysListItem_*)));
  if (list->head == nullptr) {
    delete list;
    return SUPSYS_ERR_NO_MEMORY;
  }
  list->own = TSupSysContext_{};
  list->own.table = table;
  list->own.list = list;
  list->own.item_data = &list->own;
  TSupSysInfoRegister rec{};
  uint32_t st = supsys_call(&list->own, SUPSYS_FUN_REGISTER, &rec);
  if (st != 0 && st != SUPSYS_ERR_NOT_SUPPORTED) {
    free(list->head);
    delete list;
    return st;
  }
  list->own.module_ctx = rec.module_ctx;
  *out = list;
  return 0;
}

uint32_t supsys_register(TSupSysList_* list, const TSupSysFunctionTable_* table, void* library, uint32_t flags,
                         int single, int hand_out_only, void* fun_value, const char* register_name,
                         const char* connect, const char* instance, const char* path, TSupSysContext_** out) {
  if (out != nullptr) *out = nullptr;
  if (table == nullptr) return SUPSYS_ERR_INVALID_PARAMETER;
  const bool strict = (flags & SUPSYS_REG_STRICT) != 0;
  auto* item = static_cast<TSupSysListItem_*>(calloc(1, sizeof(TSupSysListItem_)));
  TSupSysContext_* ctx = context_alloc();
  if (item == nullptr || ctx == nullptr) {
    free(item);
    free(ctx);
    return SUPSYS_ERR_NO_MEMORY;
  }
  ctx->table = table;
  ctx->state = single ? SUPSYS_STATE_SINGLE_STARTED : SUPSYS_STATE_CONNECT_STARTED;
  if ((register_name != nullptr && (ctx->register_name = dup_or_null(register_name)) == nullptr) ||
      (connect != nullptr && (ctx->connect_name = dup_or_null(connect)) == nullptr)) {
    context_release(ctx);
    free(item);
    return SUPSYS_ERR_NO_MEMORY;
  }
  bool registered = false;
  auto fail = [&](uint32_t st) {
    if (registered) {
      TSupSysInfoUnregister u{1};
      supsys_call(ctx, SUPSYS_FUN_UNREGISTER, &u);
    }
    if (ctx->list != nullptr) supsys_call(&ctx->list->own, SUPSYS_FUN_FREE_ITEM, ctx);
    context_release(ctx);
    free(item);
    return st;
  };
  if (list != nullptr) {
    ctx->list = list;
    TSupSysInfoAllocItem ai{ctx, nullptr, flags, path != nullptr ? strlen(path) : 0, path, fun_value};
    uint32_t st = supsys_call(&list->own, SUPSYS_FUN_ALLOC_ITEM, &ai);
    if (st != 0 && st != SUPSYS_ERR_NOT_SUPPORTED) {
      ctx->list = nullptr;
      return fail(st);
    }
    ctx->item_data = ai.item_data;
    TSupSysInfoVersion mv{};
    TSupSysInfoVersion lv{};
    uint32_t s1 = supsys_call(ctx, SUPSYS_FUN_VERSIONSUPPORT, &mv);
    uint32_t s2 = s1 == 0 ? supsys_call(&list->own, SUPSYS_FUN_LIST_VERSION, &lv) : s1;
    if (s1 != 0 || s2 != 0 || mv.version < lv.version) {
      SUPPORT_TRACE(SUPPORT_TRACE_ERROR, "Bad module version. Did you implement SUPSYS_FUN_VERSIONSUPPORT? Error:0x%x",
                    s1 != 0 ? s1 : s2);
      return fail(SUPSYS_ERR_BAD_VERSION);
    }
  }
  TSupSysInfoRegister rr{nullptr, instance != nullptr ? strlen(instance) : 0, instance,
                         path != nullptr ? strlen(path) : 0, path, 0};
  uint32_t st = supsys_call(ctx, SUPSYS_FUN_REGISTER, &rr);
  if (st == SUPSYS_ERR_NOT_SUPPORTED) st = 0;
  if (st != 0) {
    if (strict) return fail(st);
    if (st != SUPSYS_ERR_REGISTER_KEEP_STATE)
      ctx->state = single ? SUPSYS_STATE_SINGLE_FAILED : SUPSYS_STATE_CONNECT_FAILED;
  } else {
    registered = true;
    ctx->module_ctx = rr.module_ctx;
    ctx->state = single ? SUPSYS_STATE_SINGLE_DONE : SUPSYS_STATE_CONNECT_DONE;
    if (!(flags & SUPSYS_REG_NO_CONNECT_CHECK)) {
      uint32_t cv = supsys_connect_valid(ctx, ctx->connect_name);
      if (cv != 0 && strict) return fail(cv);
      if (cv == 0 && ctx->state == SUPSYS_STATE_CONNECT_DONE) ctx->state = SUPSYS_STATE_CONNECT_ACCEPTED;
    }
  }
  char buf[256];
  if (supsys_get_string_from_module(ctx, buf, SUPSYS_FUN_GROUP_NICKNAME, 0, 4) == 0) {
    memcpy(ctx->group_name, buf, sizeof(ctx->group_name));
  } else {
    ctx->group_name[0] = 0;
  }
  char nick[256];
  st = supsys_nickname(ctx, nick);
  if (st != 0) {
    SUPPORT_TRACE(SUPPORT_TRACE_ERROR, "Cannot get nickname from the module");
    return fail(st);
  }
  std::string carrier = std::string("\\CONFIG\\KeyCarriers\\") + nick + "\\" +
                        (ctx->connect_name != nullptr ? ctx->connect_name : "Default");
  size_t al = SUPSYS_ATR_MAX;
  size_t ml = SUPSYS_ATR_MAX;
  uint32_t a = support_registry_get_hex((carrier + "\\ATR").c_str(), ctx->atr, &al);
  uint32_t m = support_registry_get_hex((carrier + "\\Mask").c_str(), ctx->mask, &ml);
  if ((a != 0 && a != SUPSYS_ERR_NOT_FOUND) || (m != 0 && m != SUPSYS_ERR_NOT_FOUND)) {
    return fail(a != 0 && a != SUPSYS_ERR_NOT_FOUND ? a : m);
  }
  if (a == 0 && m == 0) {
    ctx->atr_len = al;
    ctx->mask_len = ml;
  } else {
    memset(ctx->atr, 0, sizeof(ctx->atr));
    memset(ctx->mask, 0, sizeof(ctx->mask));
    ctx->atr_len = 0;
    ctx->mask_len = 0;
  }
  if (hand_out_only || list == nullptr) {
    free(item);
    if (out != nullptr) {
      *out = ctx;
    } else {
      supsys_unregister(ctx, 1);
    }
    return 0;
  }
  item->ctx = ctx;
  item->library = library;
  {
    std::lock_guard<std::mutex> lock(list->item_lock);
    for (TSupSysListItem_* it = *list->head; it != nullptr; it = it->next) {
      if (it->flags & kItemDeleted) continue;
      char other[256];
      if (supsys_nickname(it->ctx, other) != 0 || strcmp(other, nick) != 0) continue;
      const char* c1 = it->ctx->connect_name;
      const char* c2 = ctx->connect_name;
      if ((c1 == nullptr) != (c2 == nullptr) || (c1 != nullptr && strcmp(c1, c2) != 0)) continue;
      if (strcmp(it->ctx->group_name, ctx->group_name) != 0) continue;
      if (it->refs > 0) {
        it->flags |= kItemDeleted;
      } else {
        unlink_item(list, it);
        remove_item(list, it, 1);
      }
      break;
    }
    TSupSysListItem_** pos = list->head;
    while (*pos != nullptr) {
      TSupSysInfoCompareItem ci{ctx, (*pos)->ctx, -1};
      uint32_t cs = supsys_call(&list->own, SUPSYS_FUN_COMPARE_ITEM, &ci);
      if (cs == SUPSYS_ERR_NOT_SUPPORTED || (cs == 0 && ci.result < 0)) break;
      pos = &(*pos)->next;
    }
    if (flags & SUPSYS_REG_REFRESH) item->flags |= kItemSeen;
    item->next = *pos;
    *pos = item;
  }
  if (out != nullptr) supsys_context_dup(ctx, out);
  return 0;
}

uint32_t supsys_register_all_ext(TSupSysList_* list, uint32_t flags) {
  if (list == nullptr) return SUPSYS_ERR_INVALID_PARAMETER;
  uint32_t eff = flags;
  if (eff & SUPSYS_REG_FORCE) eff |= SUPSYS_REG_REFRESH;
  if ((flags & SUPSYS_REG_FIRST_FULL) && !list->first_registration) {
    list->first_registration = 1;
    eff &= ~SUPSYS_REG_REFRESH;
  }
  TSupSysInfoText bp{0, nullptr};
  uint32_t st = supsys_call(&list->own, SUPSYS_FUN_BASE_PATH, &bp);
  if (st != 0) return SUPSYS_ERR_NO_MEMORY;
  std::string base(bp.length + 1, '\0');
  bp.text = base.data();
  st = supsys_call(&list->own, SUPSYS_FUN_BASE_PATH, &bp);
  if (st != 0) return SUPSYS_ERR_NO_MEMORY;
  base.resize(strnlen(base.c_str(), base.size()));
  while (!base.empty() && base.back() == '\\') base.pop_back();
  SUPPORT_TRACE(SUPPORT_TRACE_INFO, "Starting media list registration. Path: %s, Flags: 0x%X", base.c_str(), eff);
  const bool reader_list = iequals(base, "\\CONFIG\\KeyDevices");
  const bool refresh = (eff & SUPSYS_REG_REFRESH) != 0;
  std::unique_lock<std::mutex> reg(list->reg_lock, std::defer_lock);
  if (refresh) {
    reg.lock();
    if (!(eff & SUPSYS_REG_FORCE) && (!reader_list || check_list_marks(list) == list->marks)) {
      SUPPORT_TRACE(SUPPORT_TRACE_INFO, "Did not found changes in the list.");
      return 0;
    }
  }
  list->marks = 0;
  check_list_free(list);
  language_update();
  std::vector<std::string> sections;
  uint32_t result = sub_sections(base, sections);
  if (result == SUPSYS_ERR_NOT_FOUND) result = 0;
  for (const std::string& s : sections) {
    if (result != 0) break;
    SUPPORT_TRACE(SUPPORT_TRACE_INFO, "Registration start for %s", s.c_str());
    std::string section = base + "\\" + s;
    std::string dll;
    uint32_t dst = read_string(section + "\\DLL", dll);
    if (dst == SUPSYS_ERR_NOT_FOUND) {
      SUPPORT_TRACE(SUPPORT_TRACE_WARNING, "Cannot find DLL param for the module %s", s.c_str());
      continue;
    }
    if (dst != 0) {
      result = dst;
      break;
    }
    Reg r{list, s, dll, std::string(), eff, reader_list};
    uint32_t rs = register_section(r, section);
    if (rs != 0) {
      SUPPORT_TRACE(SUPPORT_TRACE_ERROR, "Registration error for %s, code: 0x%x", s.c_str(), rs);
    } else {
      SUPPORT_TRACE(SUPPORT_TRACE_INFO, "Registration success for %s", s.c_str());
    }
  }
  if (refresh) {
    std::lock_guard<std::mutex> lock(list->item_lock);
    TSupSysListItem_** p = list->head;
    while (*p != nullptr) {
      TSupSysListItem_* it = *p;
      if (it->flags & kItemSeen) {
        it->flags &= ~kItemSeen;
        p = &it->next;
      } else if (it->refs > 0) {
        it->flags |= kItemDeleted;
        p = &it->next;
      } else {
        *p = it->next;
        remove_item(list, it, 1);
      }
    }
  }
  return result;
}

uint32_t supsys_register_all(TSupSysList_* list) { return supsys_register_all_ext(list, SUPSYS_REG_STRICT); }

uint32_t supsys_register_one(TSupSysList_* list, const char* name) {
  if (list == nullptr || name == nullptr) return SUPSYS_ERR_INVALID_PARAMETER;
  list->marks = 0;
  check_list_free(list);
  TSupSysInfoText bp{0, nullptr};
  if (supsys_call(&list->own, SUPSYS_FUN_BASE_PATH, &bp) != 0) return SUPSYS_ERR_NO_MEMORY;
  std::string base(bp.length + 1, '\0');
  bp.text = base.data();
  if (supsys_call(&list->own, SUPSYS_FUN_BASE_PATH, &bp) != 0) return SUPSYS_ERR_NO_MEMORY;
  base.resize(strnlen(base.c_str(), base.size()));
  while (!base.empty() && base.back() == '\\') base.pop_back();
  std::string section = base + "\\" + name;
  std::string dll;
  uint32_t st = read_string(section + "\\DLL", dll);
  if (st != 0) return st;
  Reg r{list, name, dll, std::string(), SUPSYS_REG_STRICT, true};
  return register_section(r, section);
}

void supsys_unregister(TSupSysContext_* ctx, uint32_t tell) {
  if (ctx == nullptr) return;
  if (tell) {
    TSupSysInfoUnregister u{1};
    supsys_call(ctx, SUPSYS_FUN_UNREGISTER, &u);
    if (ctx->list != nullptr) supsys_call(&ctx->list->own, SUPSYS_FUN_FREE_ITEM, ctx);
  }
  context_release(ctx);
}

uint32_t supsys_unregister_all(TSupSysList_* list, uint32_t tell) {
  if (list == nullptr) return 0;
  {
    std::lock_guard<std::mutex> lock(list->item_lock);
    while (*list->head != nullptr) {
      TSupSysListItem_* it = *list->head;
      *list->head = it->next;
      remove_item(list, it, tell);
    }
  }
  check_list_free(list);
  // The list object is always told, so that what it made (a reader list's media list) is freed.
  TSupSysInfoUnregister u{tell};
  supsys_call(&list->own, SUPSYS_FUN_UNREGISTER, &u);
  free(list->head);
  delete list;
  return 0;
}

static uint32_t find_open_common(TSupSysList_* list, TSupSysFind_** out, const void* user, TSupSysFilter f,
                                 TSupSysFilterCC fcc) {
  if (list == nullptr || out == nullptr) return SUPSYS_ERR_INVALID_PARAMETER;
  auto* s = static_cast<TSupSysFind_*>(calloc(1, sizeof(TSupSysFind_)));
  if (s == nullptr) return SUPSYS_ERR_NO_MEMORY;
  s->user_data = user;
  s->filter = f;
  s->filter_cc = fcc;
  s->list = list;
  std::lock_guard<std::mutex> lock(list->item_lock);
  s->current = *list->head;
  if (s->current != nullptr) s->current->refs++;
  *out = s;
  return 0;
}

uint32_t supsys_find_open(TSupSysList_* list, TSupSysFind_** out) {
  return find_open_common(list, out, nullptr, nullptr, nullptr);
}
uint32_t supsys_find_open_ext(TSupSysList_* list, TSupSysFind_** out, const void* user, TSupSysFilter f) {
  return find_open_common(list, out, user, f, nullptr);
}
uint32_t supsys_find_open_ext_cc(TSupSysList_* list, TSupSysFind_** out, const void* user, TSupSysFilterCC f) {
  return find_open_common(list, out, user, nullptr, f);
}

// Drops the search's reference on item; removes it when it was the last and the item is deleted.
static void release_ref(TSupSysList_* list, TSupSysListItem_* item) {
  if (item == nullptr) return;
  if (item->refs > 0) item->refs--;
  if (item->refs == 0 && (item->flags & kItemDeleted)) {
    unlink_item(list, item);
    remove_item(list, item, 1);
  }
}

uint32_t supsys_find_next_cc(const TSupSysContext_* caller, TSupSysFind_* s, TSupSysContext_** out) {
  if (s == nullptr || out == nullptr) return SUPSYS_ERR_INVALID_PARAMETER;
  *out = nullptr;
  if (s->current == nullptr) return SUPSYS_ERR_NO_MORE_ITEMS;
  std::lock_guard<std::mutex> lock(s->list->item_lock);
  TSupSysListItem_* it = s->current;
  TSupSysListItem_* after = it->next;
  if (it->refs > 0) it->refs--;
  if (it->refs == 0 && (it->flags & kItemDeleted)) {
    unlink_item(s->list, it);
    remove_item(s->list, it, 1);
    it = after;
  }
  for (; it != nullptr; it = it->next) {
    if (it->flags & kItemDeleted) continue;
    bool reject = false;
    if (caller != nullptr && s->filter_cc != nullptr) {
      reject = s->filter_cc(caller, s->user_data, it->ctx) != 0;
    } else if (s->filter != nullptr) {
      reject = s->filter(s->user_data, it->ctx) != 0;
    }
    if (!reject) break;
  }
  if (it == nullptr) {
    s->current = nullptr;
    return SUPSYS_ERR_NO_MORE_ITEMS;
  }
  uint32_t st = supsys_context_dup(it->ctx, out);
  s->current = it->next;
  if (s->current != nullptr) s->current->refs++;
  return st;
}

uint32_t supsys_find_next(TSupSysFind_* s, TSupSysContext_** out) { return supsys_find_next_cc(nullptr, s, out); }

void supsys_find_close(TSupSysFind_* s) {
  if (s == nullptr) return;
  if (s->current != nullptr) {
    std::lock_guard<std::mutex> lock(s->list->item_lock);
    release_ref(s->list, s->current);
  }
  free(s);
}

uint32_t supsys_parse_internal_name(TSupSysList_* list, const char* name, TSupSysContext_** out) {
  if (list == nullptr || name == nullptr || out == nullptr) return SUPSYS_ERR_INVALID_PARAMETER;
  *out = nullptr;
  TSupSysFind_* s = nullptr;
  uint32_t st = supsys_find_open(list, &s);
  if (st != 0) return st;
  TSupSysContext_* c = nullptr;
  while ((st = supsys_find_next(s, &c)) == 0) {
    char nick[256];
    std::string internal;
    if (supsys_nickname(c, nick) == 0) {
      internal = nick;
      if (c->connect_name != nullptr) internal += std::string("_") + c->connect_name;
      if (iequals(internal, name)) {
        *out = c;
        break;
      }
    }
    supsys_context_free(c);
    c = nullptr;
  }
  supsys_find_close(s);
  return *out != nullptr ? 0 : st;
}

uint32_t rndm_register_start(TSupSysList_** out) { return supsys_register_start(out, rndm_list_table()); }
uint32_t rdr_register_start(TSupSysList_** out) { return supsys_register_start(out, rdr_list_table()); }
uint32_t rdr_register_one(TSupSysList_* list, const char* section) { return supsys_register_one(list, section); }
uint32_t rdr_register_all(TSupSysList_* list) { return supsys_register_all(list); }
uint32_t rdr_register_all_ext(TSupSysList_* list, uint32_t flags) { return supsys_register_all_ext(list, flags); }

}  // extern "C"
