// The file-system key store modules HDIMAGE, HSM, DIR, FAT12 and removable media, and the group
// modules that list DIR items, floppy drives and mounted media.
#include <cctype>
#include <cstdlib>
#include <cstring>
#include <new>
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "azu/support/catalog.h"
#include "azu/support/folders.h"
#include "azu/support/home.h"
#include "azu/support/loader.h"
#include "azu/support/registry.h"
#include "carriers/framework/fsstores/fsstores.h"
#include "carriers/supsys.h"

namespace carriers::fs {

// ---- context and texts ----

char* text_dup(const std::string& s) {
  char* p = static_cast<char*>(malloc(s.size() + 1));
  if (p != nullptr) memcpy(p, s.c_str(), s.size() + 1);
  return p;
}

void text_set(char*& field, const std::string& s) {
  free(field);
  field = s.empty() ? nullptr : text_dup(s);
}

TFat12Context* context_new(Kind kind) {
  auto* c = static_cast<TFat12Context*>(calloc(1, sizeof(TFat12Context)));
  if (c != nullptr) c->kind = kind;
  return c;
}

void context_delete(TFat12Context* c) {
  if (c == nullptr) return;
  if (c->file != nullptr) fclose(c->file);
  if (c->mutex != nullptr) ubi_mutex_close(c->mutex);
  free(c->root);
  free(c->label);
  free(c->file_path);
  free(c->folder);
  free(c->device_key);
  memset(c, 0, sizeof(*c));
  free(c);
}

uint64_t catalogue() {
  static support_resource* cat = support_resource_open("librdrfat12.cat");
  return reinterpret_cast<uint64_t>(cat);
}

uint32_t catalogue_text(uint32_t id, std::string& out) {
  auto* cat = reinterpret_cast<support_resource*>(catalogue());
  if (cat == nullptr) return 4316u;
  size_t len = 0;
  uint32_t st = support_resource_string_local(cat, id, nullptr, &len);
  if (st != 0) return st;
  std::string buf(len + 1, '\0');
  st = support_resource_string_local(cat, id, buf.data(), &len);
  if (st != 0) return st;
  out.assign(buf.c_str());
  return 0;
}

namespace {

constexpr const char kDeviceRoot[] = "\\CONFIG\\KeyDevices\\";
constexpr const char kDirItems[] = "\\config\\KeyDevices\\DIR\\PNP DIR\\Default\\Items";
constexpr const char kDirCheckMode[] = "\\config\\KeyDevices\\DIR\\PNP DIR\\Default\\CheckMode";
constexpr size_t kMaxPath = 1024;

TFat12Context* as(void* ctx) { return static_cast<TFat12Context*>(ctx); }

void copy_fixed(char (&dst)[256], const std::string& s) {
  size_t n = s.size() < 255 ? s.size() : 255;
  memcpy(dst, s.data(), n);
  dst[n] = 0;
}

bool config_flag(const std::string& path) {
  int32_t v = 0;
  if (support_registry_get_long(path.c_str(), &v) == 0) return v != 0;
  int b = 0;
  if (support_registry_get_bool(path.c_str(), &b) == 0) return b != 0;
  return false;
}

bool istarts(const std::string& s, const char* prefix) {
  size_t n = strlen(prefix);
  if (s.size() < n) return false;
  for (size_t i = 0; i < n; ++i)
    if (tolower(static_cast<unsigned char>(s[i])) != tolower(static_cast<unsigned char>(prefix[i]))) return false;
  return true;
}

// The connect a registration is for: the enumerated instance, else the connect path's last
// element (none for "Default").
std::string connect_of(const TSupSysInfoRegister* rec) {
  if (rec->instance != nullptr && rec->instance_len != 0)
    return std::string(rec->instance, strnlen(rec->instance, rec->instance_len));
  if (rec->path == nullptr) return std::string();
  std::string p(rec->path, strnlen(rec->path, rec->path_len));
  size_t slash = p.find_last_of('\\');
  std::string last = slash == std::string::npos ? p : p.substr(slash + 1);
  if (last.size() == 7 && istarts(last, "Default")) return std::string();
  return last;
}

std::string path_of(const TSupSysInfoRegister* rec) {
  return rec->path != nullptr ? std::string(rec->path, strnlen(rec->path, rec->path_len)) : std::string();
}

// "\CONFIG\KeyDevices\<name>" of an internal name that starts with the device root.
bool device_key_of(const std::string& internal, std::string& key) {
  if (!istarts(internal, kDeviceRoot)) return false;
  size_t n = strlen(kDeviceRoot);
  size_t slash = internal.find('\\', n);
  key = slash == std::string::npos ? internal : internal.substr(0, slash);
  return key.size() > n;
}

uint32_t text_answer(void* info, const std::string& s) {
  auto* rec = static_cast<TSupSysInfoText*>(info);
  if (rec == nullptr) return SUPSYS_ERR_INVALID_PARAMETER;
  if (rec->text == nullptr) {
    rec->length = s.size();
    return 0;
  }
  if (rec->length < s.size()) {
    rec->length = s.size();
    return SUPSYS_ERR_MORE_DATA;
  }
  memcpy(rec->text, s.c_str(), s.size() + 1);
  rec->length = s.size();
  return 0;
}

uint32_t buf256_answer(void* info, const std::string& s) {
  if (info == nullptr) return SUPSYS_ERR_INVALID_PARAMETER;
  char* b = static_cast<char*>(info);
  size_t n = s.size() < 255 ? s.size() : 255;
  memcpy(b, s.data(), n);
  b[n] = 0;
  return 0;
}

// ---- DIR items ----

struct DirItem {
  std::string name, label, path;
};

std::string strip(const std::string& s) {
  const char* junk = "\n \t*;?";
  size_t b = s.find_first_not_of(junk);
  if (b == std::string::npos) return std::string();
  size_t e = s.find_last_not_of(junk);
  return s.substr(b, e - b + 1);
}

uint32_t read_items(std::vector<DirItem>& items, size_t* longest) {
  items.clear();
  size_t len = 0;
  uint32_t st = support_registry_get_multi_string(kDirItems, nullptr, &len);
  if (st != 0) return st;
  std::vector<char> buf(len + 2, 0);
  size_t len2 = len;
  st = support_registry_get_multi_string(kDirItems, buf.data(), &len2);
  if (st != 0) return st;  // 234 when the value grew in between
  size_t max = 0;
  for (const char* p = buf.data(); *p != 0; p += strlen(p) + 1) {
    std::string s(p);
    size_t lp = s.find('('), rp = s.find(')'), eq = s.find('=');
    if (lp == std::string::npos || rp == std::string::npos || eq == std::string::npos || lp > rp || rp > eq)
      return kInvalidList;
    DirItem it{strip(s.substr(0, lp)), strip(s.substr(lp + 1, rp - lp - 1)), strip(s.substr(eq + 1))};
    if (it.name.empty() || it.label.empty() || it.path.empty()) return kInvalidList;
    if (it.name.size() > max) max = it.name.size();
    items.push_back(std::move(it));
  }
  if (items.empty()) return kInvalidList;
  if (longest != nullptr) *longest = max;
  return 0;
}

// ---- roots ----

uint32_t resolve_root(TFat12Context* c, bool machine) {
  std::string cfg = machine ? "\\protected_global" : "\\protected_local";
  if (c->hsm) cfg += "\\hsm_keys";
  size_t len = 0;
  uint32_t st = support_path2dir(cfg.c_str(), nullptr, &len);
  if (st != 0) return st;
  std::string dir(len + 1, '\0');
  st = support_path2dir(cfg.c_str(), dir.data(), &len);
  if (st != 0) return st;
  dir.resize(strnlen(dir.c_str(), dir.size()));
  if (!machine && ::chmod(dir.c_str(), 0700) != 0) return os_error(errno);
  text_set(c->root, dir + "/");
  return c->root != nullptr ? 0 : SUPSYS_ERR_NO_MEMORY;
}

std::string documents() { return std::string(support_home_dir()) + "/Documents"; }

uint32_t open_mutex(TFat12Context* c, const std::string& name) {
  copy_fixed(c->mutex_name, name);
  if (ubi_mutex_open(&c->mutex, name.c_str(), UBI_MUTEX_SYSTEM) != 0) {
    c->mutex = nullptr;
    return SUPSYS_ERR_NO_MORE_ITEMS;
  }
  return 0;
}

// ---- handlers of the store modules ----

uint32_t h_zero(void*, void*) { return 0; }

uint32_t h_nickname(void* ctx, void* info) {
  TFat12Context* c = as(ctx);
  if (c == nullptr) return SUPSYS_ERR_NOT_SUPPORTED;
  return buf256_answer(info, c->nickname);
}

uint32_t info_name(uint32_t id, const char* tail, void* info) {
  if (info == nullptr) return SUPSYS_ERR_INVALID_PARAMETER;
  std::string text;
  uint32_t st = catalogue_text(id, text);
  if (st != 0) return st;
  text += std::string(" ") + tail;
  if (text.size() > kMaxPath) return SUPSYS_ERR_INTERNAL;
  return text_answer(info, text);
}

uint32_t dir_info_name(void* ctx, void* info) {
  TFat12Context* c = as(ctx);
  return info_name(0x5000, c != nullptr ? c->connect : "", info);
}

uint32_t fat12_info_name(void* ctx, void* info) {
  TFat12Context* c = as(ctx);
  return info_name(0x1000, c != nullptr ? c->connect : "", info);
}

uint32_t h_instance(void*, void* info) {
  if (info == nullptr) return SUPSYS_ERR_INVALID_PARAMETER;
  static_cast<TSupSysInfoInstance*>(info)->handle = catalogue();
  return 0;
}

uint32_t flags_answer(void* info, uint8_t set1, uint8_t reader) {
  auto* rec = static_cast<TSupSysInfoFlags*>(info);
  if (rec == nullptr) return SUPSYS_ERR_INVALID_PARAMETER;
  uint64_t count;
  uint8_t byte;
  if (rec->set == 0) {
    count = 1;
    byte = 0;
  } else if (rec->set == SUPSYS_FLAGS_SYSTEM) {
    count = 6;
    byte = set1;
  } else if (rec->set == SUPSYS_FLAGS_READER) {
    count = 4;
    byte = reader;
  } else {
    return SUPSYS_ERR_INVALID_PARAMETER;
  }
  if (rec->buf != nullptr && rec->bits > 0) rec->buf[0] = byte;
  rec->bits = count;
  return 0;
}

uint32_t flags_removable(void*, void* info) { return flags_answer(info, 0, 0xC0); }
uint32_t flags_hdimage(void*, void* info) { return flags_answer(info, 0, 0); }
uint32_t flags_hsm(void*, void* info) { return flags_answer(info, 0, 0x20); }
uint32_t flags_group(void*, void* info) { return flags_answer(info, 0x04, 0xC0); }

const TSupSysInfoIdsEntry kHdimageIds[] = {{0, 0x2000, 6}, {2, 0x2000, 1}, {0x400, 0x2300, 3}};
const TSupSysInfoIdsEntry kHsmIds[] = {{0, 0x3000, 6}, {2, 0x3000, 1}, {0x400, 0x3300, 3}};
const TSupSysInfoIdsEntry kRemovableIds[] = {{0, 0x4000, 6}, {2, 0x4000, 1}, {0x400, 0x4300, 3}};

uint32_t ids_of(void* info, const TSupSysInfoIdsEntry* e) {
  if (info == nullptr) return SUPSYS_ERR_INVALID_PARAMETER;
  *static_cast<TSupSysInfoIds*>(info) = TSupSysInfoIds{3, e};
  return 0;
}
uint32_t ids_hdimage(void*, void* info) { return ids_of(info, kHdimageIds); }
uint32_t ids_hsm(void*, void* info) { return ids_of(info, kHsmIds); }
uint32_t ids_removable(void*, void* info) { return ids_of(info, kRemovableIds); }

uint32_t h_release(void* ctx, void*) {
  context_delete(as(ctx));
  return 0;
}

uint32_t hd_register(void* ctx, void* info, bool hsm) {
  auto* rec = static_cast<TSupSysInfoRegister*>(info);
  if (ctx != nullptr || rec == nullptr) return SUPSYS_ERR_INVALID_PARAMETER;
  TFat12Context* c = context_new(hsm ? Kind::Hsm : Kind::Hdimage);
  if (c == nullptr) return SUPSYS_ERR_NO_MEMORY;
  c->long_names = config_flag("\\config\\KeyDevices\\hdimage\\Default\\long_names");
  c->flags = 1;
  c->hsm = hsm ? 1 : 0;
  uint32_t st = resolve_root(c, false);
  if (st != 0) {
    context_delete(c);
    return st;
  }
  rec->module_ctx = c;
  return 0;
}
uint32_t hdimage_register(void* ctx, void* info) { return hd_register(ctx, info, false); }
uint32_t ehdimage_register(void* ctx, void* info) { return hd_register(ctx, info, true); }

uint32_t hdimage_local_machine(void* ctx, void* info) {
  TFat12Context* c = as(ctx);
  auto* rec = static_cast<TReaderInfoValue32*>(info);
  if (c == nullptr || rec == nullptr) return SUPSYS_ERR_INVALID_PARAMETER;
  bool machine = (rec->value & 1) != 0;
  uint32_t st = resolve_root(c, machine);
  if (st != 0) return st;
  c->local_machine = machine ? 1 : 0;
  return 0;
}

// A connection copy with the common fields; the caller adds the rest.
TFat12Context* copy_common(const TFat12Context* s, bool with_root) {
  TFat12Context* n = context_new(s->kind);
  if (n == nullptr) return nullptr;
  bool ok = true;
  auto dup = [&](char*& dst, const char* src) {
    if (src != nullptr && (dst = text_dup(src)) == nullptr) ok = false;
  };
  if (with_root) dup(n->root, s->root);
  dup(n->label, s->label);
  dup(n->device_key, s->device_key);
  n->long_names = s->long_names;
  n->flags = s->flags;
  n->hsm = s->hsm;
  memcpy(n->nickname, s->nickname, sizeof(n->nickname));
  memcpy(n->connect, s->connect, sizeof(n->connect));
  memcpy(n->mutex_name, s->mutex_name, sizeof(n->mutex_name));
  if (!ok) {
    context_delete(n);
    return nullptr;
  }
  return n;
}

uint32_t hdimage_context_dup(void* ctx, void* info) {
  TFat12Context* c = as(ctx);
  auto* rec = static_cast<TSupSysInfoContextDup*>(info);
  if (c == nullptr || rec == nullptr) return SUPSYS_ERR_INVALID_PARAMETER;
  TFat12Context* n = copy_common(c, true);
  if (n == nullptr) return SUPSYS_ERR_NO_MEMORY;
  rec->new_module_ctx = n;
  return 0;
}

uint32_t dir_register(void* ctx, void* info) {
  auto* rec = static_cast<TSupSysInfoRegister*>(info);
  if (ctx != nullptr || rec == nullptr) return SUPSYS_ERR_INVALID_PARAMETER;
  std::string name = connect_of(rec);
  if (name.empty()) return SUPSYS_ERR_INVALID_PARAMETER;
  std::vector<DirItem> items;
  uint32_t st = read_items(items, nullptr);
  if (st != 0) return st;
  const DirItem* item = nullptr;
  if (name == "PNP DIR") {
    item = &items.front();
  } else {
    for (const DirItem& it : items)
      if (it.name == name) {
        item = &it;
        break;
      }
  }
  if (item == nullptr) return SUPSYS_ERR_NO_MORE_ITEMS;
  TFat12Context* c = context_new(Kind::Dir);
  if (c == nullptr) return SUPSYS_ERR_NO_MEMORY;
  copy_fixed(c->nickname, name);
  copy_fixed(c->connect, name);
  c->check_mode = config_flag(kDirCheckMode);
  std::string root = item->path;
  if (root.back() != '/' && root.back() != '\\') root += "/";
  text_set(c->root, root);
  text_set(c->label, item->label);
  c->long_names = config_flag("\\config\\KeyDevices\\DIR\\" + name + "\\Default\\long_names");
  if (c->root == nullptr || c->label == nullptr) {
    context_delete(c);
    return SUPSYS_ERR_NO_MEMORY;
  }
  rec->module_ctx = c;
  return 0;
}

uint32_t dir_context_dup(void* ctx, void* info) {
  TFat12Context* c = as(ctx);
  auto* rec = static_cast<TSupSysInfoContextDup*>(info);
  if (c == nullptr || rec == nullptr) return SUPSYS_ERR_INVALID_PARAMETER;
  TFat12Context* n = copy_common(c, true);
  if (n == nullptr) return SUPSYS_ERR_NO_MEMORY;
  n->check_mode = config_flag(kDirCheckMode);
  rec->new_module_ctx = n;
  return 0;
}

uint32_t dir_lock(void* ctx, void*) {
  TFat12Context* c = as(ctx);
  if (c == nullptr) return SUPSYS_ERR_INVALID_PARAMETER;
  if (!c->check_mode) return 0;
  std::vector<DirItem> items;
  uint32_t st = read_items(items, nullptr);
  if (st != 0) return st;
  for (const DirItem& it : items)
    if (it.name == c->connect && c->label != nullptr && it.label == c->label) return 0;
  return kNoCarrier;
}

uint32_t unique_answer(void* info, const std::string& s) {
  auto* rec = static_cast<TSupSysInfoText*>(info);
  if (rec == nullptr) return SUPSYS_ERR_INVALID_PARAMETER;
  return text_answer(info, s);
}

uint32_t dir_unique_get(void* ctx, void* info) {
  TFat12Context* c = as(ctx);
  if (c == nullptr || c->label == nullptr) return SUPSYS_ERR_INVALID_PARAMETER;
  return unique_answer(info, c->label);
}

uint32_t fat12_register(void* ctx, void* info) {
  auto* rec = static_cast<TSupSysInfoRegister*>(info);
  if (ctx != nullptr || rec == nullptr) return SUPSYS_ERR_INVALID_PARAMETER;
  std::string name = connect_of(rec);
  TFat12Context* c = context_new(Kind::Fat12);
  if (c == nullptr) return SUPSYS_ERR_NO_MEMORY;
  copy_fixed(c->nickname, name);
  size_t us = name.find_last_of('_');
  copy_fixed(c->connect, us != std::string::npos && us + 1 < name.size() ? name.substr(us + 1, 1) : std::string());
  c->long_names = config_flag(name.empty() ? "\\config\\KeyDevices\\FAT12\\Default\\long_names"
                                           : "\\config\\KeyDevices\\FAT12\\" + name + "\\Default\\long_names");
  uint32_t st = open_mutex(c, "fat12_lock");
  if (st != 0) {
    context_delete(c);
    return st;
  }
  rec->module_ctx = c;
  return 0;
}

uint32_t fat12_context_dup(void* ctx, void* info) {
  TFat12Context* c = as(ctx);
  auto* rec = static_cast<TSupSysInfoContextDup*>(info);
  if (c == nullptr || rec == nullptr) return SUPSYS_ERR_INVALID_PARAMETER;
  TFat12Context* n = copy_common(c, (c->flags & 1) != 0);
  if (n == nullptr) return SUPSYS_ERR_NO_MEMORY;
  if (c->mutex_name[0] != 0) {
    uint32_t st = open_mutex(n, c->mutex_name);
    if (st != 0) {
      context_delete(n);
      return st;
    }
  }
  rec->new_module_ctx = n;
  return 0;
}

uint32_t fat12_connect(void* ctx, void*) {
  TFat12Context* c = as(ctx);
  if (c == nullptr || c->root != nullptr) return SUPSYS_ERR_INVALID_PARAMETER;
  std::string drive = c->connect;
  // The drive character names a folder: only a letter or a digit is accepted.
  if (c->kind == Kind::Fat12 && (drive.size() != 1 || !(static_cast<unsigned char>(drive[0]) < 0x80 &&
                                                        isalnum(static_cast<unsigned char>(drive[0])))))
    return SUPSYS_ERR_INVALID_PARAMETER;
  text_set(c->root, documents() + "/" + (drive.empty() ? std::string() : drive + "/"));
  return c->root != nullptr ? 0 : SUPSYS_ERR_NO_MEMORY;
}

uint32_t fat12_disconnect(void* ctx, void*) {
  TFat12Context* c = as(ctx);
  if (c == nullptr) return SUPSYS_ERR_INVALID_PARAMETER;
  text_set(c->root, std::string());
  return 0;
}

bool label_ok(const std::string& label) {
  return !label.empty() && label != "." && label != ".." && label.find('/') == std::string::npos;
}

uint32_t fat12_default_register(void* ctx, void* info) {
  auto* rec = static_cast<TSupSysInfoRegister*>(info);
  if (ctx != nullptr || rec == nullptr) return SUPSYS_ERR_INVALID_PARAMETER;
  std::string label = connect_of(rec);
  if (!label_ok(label) || label.size() > 250) return SUPSYS_ERR_NO_MORE_ITEMS;
  std::string internal = path_of(rec);
  std::string key;
  if (!device_key_of(internal, key)) return SUPSYS_ERR_NO_MORE_ITEMS;
  TFat12Context* c = context_new(Kind::Removable);
  if (c == nullptr) return SUPSYS_ERR_NO_MEMORY;
  text_set(c->label, label);
  text_set(c->device_key, key);
  copy_fixed(c->nickname, label);
  c->long_names = config_flag(internal + "\\long_names");
  uint32_t st = c->label == nullptr || c->device_key == nullptr ? SUPSYS_ERR_NO_MEMORY : open_mutex(c, label + "_lock");
  if (st != 0) {
    context_delete(c);
    return st;
  }
  rec->module_ctx = c;
  return 0;
}

uint32_t fat12_default_connect_carrier(void* ctx, void*) {
  TFat12Context* c = as(ctx);
  if (c == nullptr || c->label == nullptr || c->device_key == nullptr) return SUPSYS_ERR_INVALID_PARAMETER;
  text_set(c->root, std::string());
  std::vector<std::string> lines;
  uint32_t st = media_script(c->device_key, "find", c->label, lines);
  if (st != 0) return SUPSYS_ERR_NO_MORE_ITEMS;
  if (lines.empty() || lines[0].empty()) return SUPSYS_ERR_NO_MORE_ITEMS;
  std::string path = lines[0];
  if (path.size() >= 1026) return SUPSYS_ERR_MORE_DATA;
  struct stat sb;
  if (::stat(path.c_str(), &sb) != 0 || !S_ISDIR(sb.st_mode)) return SUPSYS_ERR_INVALID_PARAMETER;
  if (path.back() != '/') path += "/";
  if (path.size() > kMaxPath) return SUPSYS_ERR_MORE_DATA;
  text_set(c->root, path);
  return c->root != nullptr ? 0 : SUPSYS_ERR_NO_MEMORY;
}

uint32_t fat12_default_disconnect_carrier(void* ctx, void*) { return fat12_disconnect(ctx, nullptr); }

uint32_t fat12_default_unique_get(void* ctx, void* info) {
  TFat12Context* c = as(ctx);
  if (c == nullptr || c->label == nullptr) return SUPSYS_ERR_INVALID_PARAMETER;
  struct stat sb;
  if (c->root == nullptr || ::stat(c->root, &sb) != 0 || !S_ISDIR(sb.st_mode)) return SUPSYS_ERR_NOT_FOUND;
  std::string label = c->label;
  if (label.size() > kMaxPath) return SUPSYS_ERR_INVALID_PARAMETER;
  std::string name = "FLASH_";
  for (char ch : label)
    if (ch != '-') name += ch;
  return unique_answer(info, name);
}

// ---- group modules ----

struct GroupList {
  std::vector<std::string> names;
  size_t next = 0;
};

uint32_t group_open(TSupSysInfoGroupEnum* rec, std::vector<std::string> names, bool crc) {
  auto* g = new (std::nothrow) GroupList();
  if (g == nullptr) return SUPSYS_ERR_NO_MEMORY;
  g->names = std::move(names);
  size_t longest = 0;
  for (const std::string& n : g->names) longest = n.size() > longest ? n.size() : longest;
  if (rec->capacity == 0 || rec->capacity < longest) rec->capacity = longest;
  rec->module_a = reinterpret_cast<uint64_t>(g);
  rec->mark = 0;
  if (crc && rec->crc != nullptr) {
    std::string multi;
    for (const std::string& n : g->names) multi += n + '\0';
    multi += '\0';
    rec->mark = rec->crc(0, multi.c_str());
  }
  return 0;
}

uint32_t group_next(void*, void* info) {
  auto* rec = static_cast<TSupSysInfoGroupEnum*>(info);
  if (rec == nullptr) return SUPSYS_ERR_INVALID_PARAMETER;
  auto* g = reinterpret_cast<GroupList*>(rec->module_a);
  if (g == nullptr || g->next >= g->names.size()) return SUPSYS_ERR_NO_MORE_ITEMS;
  const std::string& n = g->names[g->next];
  if (rec->name == nullptr || rec->capacity < n.size()) return SUPSYS_ERR_INVALID_PARAMETER;
  memcpy(rec->name, n.c_str(), n.size() + 1);
  rec->capacity = n.size();
  g->next++;
  return 0;
}

uint32_t group_close(void*, void* info) {
  auto* rec = static_cast<TSupSysInfoGroupEnum*>(info);
  if (rec == nullptr) return SUPSYS_ERR_INVALID_PARAMETER;
  delete reinterpret_cast<GroupList*>(rec->module_a);
  rec->module_a = 0;
  return 0;
}

uint32_t dir_group_open(void*, void* info) {
  auto* rec = static_cast<TSupSysInfoGroupEnum*>(info);
  if (rec == nullptr) return SUPSYS_ERR_INVALID_PARAMETER;
  std::vector<DirItem> items;
  uint32_t st = read_items(items, nullptr);
  if (st != 0) return st;
  std::vector<std::string> names;
  for (const DirItem& it : items) names.push_back(it.name);
  st = group_open(rec, std::move(names), false);
  return st;
}

uint32_t dir_group_nickname(void*, void* info) {
  std::string s;
  uint32_t st = catalogue_text(0x5004, s);
  return st != 0 ? st : buf256_answer(info, s);
}
uint32_t dir_group_name(void*, void* info) {
  std::string s;
  uint32_t st = catalogue_text(0x5005, s);
  return st != 0 ? st : text_answer(info, s);
}
uint32_t dir_group_group_nickname(void*, void* info) {
  std::string s;
  uint32_t st = catalogue_text(0x5001, s);
  return st != 0 ? st : buf256_answer(info, s);
}

uint32_t fat12_group_open(void*, void* info) {
  auto* rec = static_cast<TSupSysInfoGroupEnum*>(info);
  if (rec == nullptr) return SUPSYS_ERR_INVALID_PARAMETER;
  std::vector<std::string> names;
  for (int d = 0; d <= 7; ++d) {
    std::string node = "/dev/fd" + std::to_string(d);
    struct stat sb;
    if (::stat(node.c_str(), &sb) == 0) names.push_back("FAT12_" + std::to_string(d));
  }
  uint32_t st = group_open(rec, std::move(names), false);
  rec->capacity = 14;
  return st;
}

uint32_t removable_group_nickname(void*, void* info) { return buf256_answer(info, "PNP FLASH"); }

uint32_t removable_group_register(void* ctx, void* info) {
  auto* rec = static_cast<TSupSysInfoRegister*>(info);
  if (ctx != nullptr || rec == nullptr) return SUPSYS_ERR_INVALID_PARAMETER;
  std::string key;
  if (!device_key_of(path_of(rec), key)) return SUPSYS_ERR_NO_MORE_ITEMS;
  TFat12Context* c = context_new(Kind::RemovableGroup);
  if (c == nullptr) return SUPSYS_ERR_NO_MEMORY;
  text_set(c->device_key, key);
  rec->module_ctx = c;
  return 0;
}

uint32_t removable_group_dup(void* ctx, void* info) {
  TFat12Context* c = as(ctx);
  auto* rec = static_cast<TSupSysInfoContextDup*>(info);
  if (c == nullptr || rec == nullptr) return SUPSYS_ERR_INVALID_PARAMETER;
  TFat12Context* n = copy_common(c, false);
  if (n == nullptr) return SUPSYS_ERR_NO_MEMORY;
  n->copy = 1;
  rec->new_module_ctx = n;
  return 0;
}

uint32_t removable_group_free(void* ctx, void*) {
  TFat12Context* c = as(ctx);
  if (c == nullptr || !c->copy) return SUPSYS_ERR_INVALID_PARAMETER;
  context_delete(c);
  return 0;
}

uint32_t removable_group_unregister(void* ctx, void*) {
  TFat12Context* c = as(ctx);
  if (c == nullptr || c->copy) return SUPSYS_ERR_INVALID_PARAMETER;
  context_delete(c);
  return 0;
}

uint32_t removable_group_open(void* ctx, void* info) {
  TFat12Context* c = as(ctx);
  auto* rec = static_cast<TSupSysInfoGroupEnum*>(info);
  if (c == nullptr || rec == nullptr || c->device_key == nullptr) return SUPSYS_ERR_INVALID_PARAMETER;
  std::vector<std::string> lines;
  if (media_script(c->device_key, "list", "", lines) != 0) return SUPSYS_ERR_NO_MORE_ITEMS;
  if (lines.empty() || lines[0].empty()) return SUPSYS_ERR_NO_MORE_ITEMS;
  std::vector<std::string> labels;
  for (const std::string& l : lines) {
    if (l.empty()) break;
    labels.push_back(l);
  }
  return group_open(rec, std::move(labels), true);
}

// ---- tables (sorted by code) ----

constexpr TSupSysFunction_ kHdimageTable[] = {
    {SUPSYS_FUN_INSTANCE, h_instance},
    {SUPSYS_FUN_CONTEXT_DUP, hdimage_context_dup},
    {SUPSYS_FUN_CONTEXT_FREE, fat12_context_free},
    {SUPSYS_FUN_INFO_IDS, ids_hdimage},
    {SUPSYS_FUN_FLAGS, flags_hdimage},
    {SUPSYS_FUN_VERSIONSUPPORT, supsys_info_versionsupport},
    {SUPSYS_FUN_REGISTER, hdimage_register},
    {SUPSYS_FUN_UNREGISTER, h_release},
    {READER_FUN_LOCAL_MACHINE, hdimage_local_machine},
    {READER_FUN_GET_PARAM, fat12_get_param},
    {READER_FUN_PASSWORD_TYPE, fat12_get_password_type},
    {READER_FUN_TEXT_INFO, fat12_text_info},
    {READER_FUN_FOLDER_ENUM_OPEN, fat12_info_folder_enum_open},
    {READER_FUN_FOLDER_ENUM_NEXT, fat12_info_folder_enum_next},
    {READER_FUN_FOLDER_ENUM_CLOSE, fat12_info_folder_enum_close},
    {READER_FUN_FOLDER_OPEN, fat12_folder_open},
    {READER_FUN_FOLDER_CLOSE, fat12_folder_close},
    {READER_FUN_FOLDER_CLEAR, fat12_folder_clear},
    {READER_FUN_FILE_OPEN, fat12_open},
    {READER_FUN_FILE_CLOSE, fat12_close},
    {READER_FUN_FILE_UNLINK, fat12_unlink},
    {READER_FUN_FILE_READ, fat12_read},
    {READER_FUN_FILE_WRITE, fat12_write},
    {READER_FUN_FILE_CHSIZE, fat12_chsize},
    {READER_FUN_FILE_LENGTH, fat12_length},
    {READER_FUN_FREE_SPACE, fat12_free_space},
};

constexpr TSupSysFunction_ kHsmTable[] = {
    {SUPSYS_FUN_INSTANCE, h_instance},
    {SUPSYS_FUN_CONTEXT_DUP, hdimage_context_dup},
    {SUPSYS_FUN_CONTEXT_FREE, fat12_context_free},
    {SUPSYS_FUN_INFO_IDS, ids_hsm},
    {SUPSYS_FUN_FLAGS, flags_hsm},
    {SUPSYS_FUN_VERSIONSUPPORT, supsys_info_versionsupport},
    {SUPSYS_FUN_REGISTER, ehdimage_register},
    {SUPSYS_FUN_UNREGISTER, h_release},
    {READER_FUN_LOCAL_MACHINE, hdimage_local_machine},
    {READER_FUN_GET_PARAM, fat12_get_param},
    {READER_FUN_PASSWORD_TYPE, fat12_get_password_type},
    {READER_FUN_TEXT_INFO, fat12_text_info},
    {READER_FUN_FOLDER_ENUM_OPEN, fat12_info_folder_enum_open},
    {READER_FUN_FOLDER_ENUM_NEXT, fat12_info_folder_enum_next},
    {READER_FUN_FOLDER_ENUM_CLOSE, fat12_info_folder_enum_close},
    {READER_FUN_FOLDER_OPEN, fat12_folder_open},
    {READER_FUN_FOLDER_CLOSE, fat12_folder_close},
    {READER_FUN_FOLDER_CLEAR, fat12_folder_clear},
    {READER_FUN_FILE_OPEN, fat12_open},
    {READER_FUN_FILE_CLOSE, fat12_close},
    {READER_FUN_FILE_UNLINK, fat12_unlink},
    {READER_FUN_FILE_READ, fat12_read},
    {READER_FUN_FILE_WRITE, fat12_write},
    {READER_FUN_FILE_CHSIZE, fat12_chsize},
    {READER_FUN_FILE_LENGTH, fat12_length},
};

constexpr TSupSysFunction_ kDirTable[] = {
    {SUPSYS_FUN_NICKNAME, h_nickname},
    {SUPSYS_FUN_NAME, dir_info_name},
    {SUPSYS_FUN_INSTANCE, h_instance},
    {SUPSYS_FUN_CONTEXT_DUP, dir_context_dup},
    {SUPSYS_FUN_CONTEXT_FREE, fat12_context_free},
    {SUPSYS_FUN_FLAGS, flags_removable},
    {SUPSYS_FUN_VERSIONSUPPORT, supsys_info_versionsupport},
    {SUPSYS_FUN_REGISTER, dir_register},
    {SUPSYS_FUN_UNREGISTER, h_release},
    {READER_FUN_LOCK, dir_lock},
    {READER_FUN_UNLOCK, h_zero},
    {READER_FUN_CONNECT_CARRIER, h_zero},
    {READER_FUN_DISCONNECT_CARRIER, h_zero},
    {READER_FUN_GET_PARAM, fat12_get_param},
    {READER_FUN_PASSWORD_TYPE, fat12_get_password_type},
    {READER_FUN_TEXT_INFO, fat12_text_info},
    {READER_FUN_UNIQUE, dir_unique_get},
    {READER_FUN_FOLDER_ENUM_OPEN, fat12_info_folder_enum_open},
    {READER_FUN_FOLDER_ENUM_NEXT, fat12_info_folder_enum_next},
    {READER_FUN_FOLDER_ENUM_CLOSE, fat12_info_folder_enum_close},
    {READER_FUN_FOLDER_OPEN, fat12_folder_open},
    {READER_FUN_FOLDER_CLOSE, fat12_folder_close},
    {READER_FUN_FOLDER_CLEAR, fat12_folder_clear},
    {READER_FUN_FILE_OPEN, fat12_open},
    {READER_FUN_FILE_CLOSE, fat12_close},
    {READER_FUN_FILE_UNLINK, fat12_unlink},
    {READER_FUN_FILE_READ, fat12_read},
    {READER_FUN_FILE_WRITE, fat12_write},
    {READER_FUN_FILE_CHSIZE, fat12_chsize},
    {READER_FUN_FILE_LENGTH, fat12_length},
    {READER_FUN_FREE_SPACE, fat12_free_space},
};

constexpr TSupSysFunction_ kFat12Table[] = {
    {SUPSYS_FUN_NICKNAME, h_nickname},
    {SUPSYS_FUN_NAME, fat12_info_name},
    {SUPSYS_FUN_INSTANCE, h_instance},
    {SUPSYS_FUN_CONTEXT_DUP, fat12_context_dup},
    {SUPSYS_FUN_CONTEXT_FREE, fat12_context_free},
    {SUPSYS_FUN_FLAGS, flags_removable},
    {SUPSYS_FUN_VERSIONSUPPORT, supsys_info_versionsupport},
    {SUPSYS_FUN_REGISTER, fat12_register},
    {SUPSYS_FUN_UNREGISTER, h_release},
    {SUPSYS_FUN_CONNECT, fat12_connect},
    {SUPSYS_FUN_DISCONNECT, fat12_disconnect},
    {READER_FUN_LOCK, fat12_lock},
    {READER_FUN_UNLOCK, fat12_unlock},
    {READER_FUN_CONNECT_CARRIER, h_zero},
    {READER_FUN_DISCONNECT_CARRIER, h_zero},
    {READER_FUN_GET_PARAM, fat12_get_param},
    {READER_FUN_PASSWORD_TYPE, fat12_get_password_type},
    {READER_FUN_TEXT_INFO, fat12_text_info},
    {READER_FUN_FOLDER_ENUM_OPEN, fat12_info_locked_folder_enum_open},
    {READER_FUN_FOLDER_ENUM_NEXT, fat12_info_locked_folder_enum_next},
    {READER_FUN_FOLDER_ENUM_CLOSE, fat12_info_locked_folder_enum_close},
    {READER_FUN_FOLDER_OPEN, fat12_folder_open},
    {READER_FUN_FOLDER_CLOSE, fat12_folder_close},
    {READER_FUN_FOLDER_CLEAR, fat12_folder_clear},
    {READER_FUN_FILE_OPEN, fat12_open},
    {READER_FUN_FILE_CLOSE, fat12_close},
    {READER_FUN_FILE_UNLINK, fat12_unlink},
    {READER_FUN_FILE_READ, fat12_read},
    {READER_FUN_FILE_WRITE, fat12_write},
    {READER_FUN_FILE_CHSIZE, fat12_chsize},
    {READER_FUN_FILE_LENGTH, fat12_length},
    {READER_FUN_FREE_SPACE, fat12_free_space},
};

constexpr TSupSysFunction_ kRemovableTable[] = {
    {SUPSYS_FUN_NICKNAME, h_nickname},
    {SUPSYS_FUN_NAME, fat12_info_name},
    {SUPSYS_FUN_INSTANCE, h_instance},
    {SUPSYS_FUN_CONTEXT_DUP, fat12_context_dup},
    {SUPSYS_FUN_CONTEXT_FREE, fat12_context_free},
    {SUPSYS_FUN_INFO_IDS, ids_removable},
    {SUPSYS_FUN_FLAGS, flags_removable},
    {SUPSYS_FUN_VERSIONSUPPORT, supsys_info_versionsupport},
    {SUPSYS_FUN_REGISTER, fat12_default_register},
    {SUPSYS_FUN_UNREGISTER, h_release},
    {SUPSYS_FUN_CONNECT, fat12_connect},
    {SUPSYS_FUN_DISCONNECT, fat12_disconnect},
    {READER_FUN_LOCK, fat12_lock},
    {READER_FUN_UNLOCK, fat12_unlock},
    {READER_FUN_CONNECT_CARRIER, fat12_default_connect_carrier},
    {READER_FUN_DISCONNECT_CARRIER, fat12_default_disconnect_carrier},
    {READER_FUN_GET_PARAM, fat12_get_param},
    {READER_FUN_PASSWORD_TYPE, fat12_get_password_type},
    {READER_FUN_UNIQUE, fat12_default_unique_get},
    {READER_FUN_FOLDER_ENUM_OPEN, fat12_info_locked_folder_enum_open},
    {READER_FUN_FOLDER_ENUM_NEXT, fat12_info_locked_folder_enum_next},
    {READER_FUN_FOLDER_ENUM_CLOSE, fat12_info_locked_folder_enum_close},
    {READER_FUN_FOLDER_OPEN, fat12_folder_open},
    {READER_FUN_FOLDER_CLOSE, fat12_folder_close},
    {READER_FUN_FOLDER_CLEAR, fat12_folder_clear},
    {READER_FUN_FILE_OPEN, fat12_open},
    {READER_FUN_FILE_CLOSE, fat12_close},
    {READER_FUN_FILE_UNLINK, fat12_unlink},
    {READER_FUN_FILE_READ, fat12_read},
    {READER_FUN_FILE_WRITE, fat12_write},
    {READER_FUN_FILE_CHSIZE, fat12_chsize},
    {READER_FUN_FILE_LENGTH, fat12_length},
};

constexpr TSupSysFunction_ kDirGroupTable[] = {
    {SUPSYS_FUN_NICKNAME, dir_group_nickname},
    {SUPSYS_FUN_NAME, dir_group_name},
    {SUPSYS_FUN_INSTANCE, h_instance},
    {SUPSYS_FUN_FLAGS, flags_group},
    {SUPSYS_FUN_GROUP_ENUM_OPEN, dir_group_open},
    {SUPSYS_FUN_GROUP_ENUM_NEXT, group_next},
    {SUPSYS_FUN_GROUP_ENUM_CLOSE, group_close},
    {SUPSYS_FUN_GROUP_NICKNAME, dir_group_group_nickname},
    {SUPSYS_FUN_VERSIONSUPPORT, supsys_info_versionsupport},
};

constexpr TSupSysFunction_ kFat12GroupTable[] = {
    {SUPSYS_FUN_INSTANCE, h_instance},
    {SUPSYS_FUN_FLAGS, flags_group},
    {SUPSYS_FUN_GROUP_ENUM_OPEN, fat12_group_open},
    {SUPSYS_FUN_GROUP_ENUM_NEXT, group_next},
    {SUPSYS_FUN_GROUP_ENUM_CLOSE, group_close},
    {SUPSYS_FUN_VERSIONSUPPORT, supsys_info_versionsupport},
};

constexpr TSupSysFunction_ kRemovableGroupTable[] = {
    {SUPSYS_FUN_NICKNAME, removable_group_nickname},
    {SUPSYS_FUN_CONTEXT_DUP, removable_group_dup},
    {SUPSYS_FUN_CONTEXT_FREE, removable_group_free},
    {SUPSYS_FUN_FLAGS, flags_group},
    {SUPSYS_FUN_GROUP_ENUM_OPEN, removable_group_open},
    {SUPSYS_FUN_GROUP_ENUM_NEXT, group_next},
    {SUPSYS_FUN_GROUP_ENUM_CLOSE, group_close},
    {SUPSYS_FUN_VERSIONSUPPORT, supsys_info_versionsupport},
    {SUPSYS_FUN_REGISTER, removable_group_register},
    {SUPSYS_FUN_UNREGISTER, removable_group_unregister},
};

template <size_t N>
constexpr bool sorted(const TSupSysFunction_ (&t)[N]) {
  for (size_t i = 1; i < N; ++i)
    if (t[i - 1].code >= t[i].code) return false;
  return true;
}
static_assert(sorted(kHdimageTable) && sorted(kHsmTable) && sorted(kDirTable) && sorted(kFat12Table) &&
              sorted(kRemovableTable) && sorted(kDirGroupTable) && sorted(kFat12GroupTable) &&
              sorted(kRemovableGroupTable), "tables are sorted by code");

template <size_t N>
constexpr TSupSysFunctionTable_ table_of(const TSupSysFunction_ (&t)[N]) {
  return TSupSysFunctionTable_{N, t};
}

const TSupSysFunctionTable_ hdimage_table = table_of(kHdimageTable);
const TSupSysFunctionTable_ ehdimage_table = table_of(kHsmTable);
const TSupSysFunctionTable_ dir_table = table_of(kDirTable);
const TSupSysFunctionTable_ fat12_table = table_of(kFat12Table);
const TSupSysFunctionTable_ fat12_default_table = table_of(kRemovableTable);
const TSupSysFunctionTable_ DIR_GROUP_TABLE = table_of(kDirGroupTable);
const TSupSysFunctionTable_ FAT12_GROUP_TABLE = table_of(kFat12GroupTable);
const TSupSysFunctionTable_ FLASH_GROUP_TABLE = table_of(kRemovableGroupTable);

}  // namespace
}  // namespace carriers::fs

extern "C" {

const TSupSysFunctionTable_* hdimage_reader_get_table(void) { return &carriers::fs::hdimage_table; }
const TSupSysFunctionTable_* hsm_reader_get_table(void) { return &carriers::fs::ehdimage_table; }
const TSupSysFunctionTable_* dir_reader_get_table(void) { return &carriers::fs::dir_table; }
const TSupSysFunctionTable_* fat12_reader_get_table(void) { return &carriers::fs::fat12_table; }
const TSupSysFunctionTable_* default_reader_get_table(void) { return &carriers::fs::fat12_default_table; }
const TSupSysFunctionTable_* dir_reader_get_group_table(void) { return &carriers::fs::DIR_GROUP_TABLE; }
const TSupSysFunctionTable_* fat12_reader_get_group_table(void) { return &carriers::fs::FAT12_GROUP_TABLE; }
const TSupSysFunctionTable_* default_reader_get_group_table(void) { return &carriers::fs::FLASH_GROUP_TABLE; }

AZU_EXPORT_SYMBOL(hdimage_reader_get_table, hdimage_reader_get_table)
AZU_EXPORT_SYMBOL(hsm_reader_get_table, hsm_reader_get_table)
AZU_EXPORT_SYMBOL(dir_reader_get_table, dir_reader_get_table)
AZU_EXPORT_SYMBOL(fat12_reader_get_table, fat12_reader_get_table)
AZU_EXPORT_SYMBOL(default_reader_get_table, default_reader_get_table)
AZU_EXPORT_SYMBOL(dir_reader_get_group_table, dir_reader_get_group_table)
AZU_EXPORT_SYMBOL(fat12_reader_get_group_table, fat12_reader_get_group_table)
AZU_EXPORT_SYMBOL(default_reader_get_group_table, default_reader_get_group_table)

__attribute__((constructor)) static void fsstores_register_library(void) {
  support_register_linked_library("librdrfat12.so");
}

}  // extern "C"
