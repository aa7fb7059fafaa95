// The configured folder list and SafeTouch hashing, where the selected media module has neither.
#include "carriers/framework/pcsc/folders.h"

#include <cstdlib>
#include <cstring>
#include <new>
#include <string>
#include <vector>

#include "azu/support/registry.h"
#include "carriers/framework/pcsc/reader.h"
#include "carriers/pcsc.h"
#include "carriers/supsys.h"

namespace carriers::pcsc {
namespace {

constexpr uint32_t kHashChunk = 224;
constexpr uint64_t kWrapperSize = 24;

TPCSCContext_* as(void* ctx) { return static_cast<TPCSCContext_*>(ctx); }

// The selected module has the code.
bool module_answers(TPCSCContext_* c, uint32_t code) {
  return c->selected != nullptr && c->selected->ctx != nullptr && supsys_fun(c->selected->ctx, code) == 0;
}

uint32_t forward_selected(TPCSCContext_* c, uint32_t code, void* info) {
  if (!module_answers(c, code)) return SUPSYS_ERR_NOT_SUPPORTED;
  return supsys_call(c->selected->ctx, code, info);
}

// ---- folder list ----

struct ConfiguredFolders {
  std::vector<std::string> names;
  size_t next = 0;
};

// 24 bytes: the mode and two slots (the configured list and cursor, or the module's own state).
struct FolderWrapper {
  uint64_t forwarded;
  uint64_t a;
  uint64_t b;
};
static_assert(sizeof(FolderWrapper) == kWrapperSize, "24-byte wrapper");

FolderWrapper* wrapper_of(const TReaderInfoFolderEnum* rec) {
  return rec != nullptr ? reinterpret_cast<FolderWrapper*>(rec->module_a) : nullptr;
}

// "\CONFIG\KeyCarriers\<nickname>\<connect or Default>\Folders" of the selected module.
uint32_t configured_folders(TPCSCContext_* c, std::vector<std::string>& names) {
  const TPCSCModuleListElem_* e = c->selected;
  std::string path = std::string("\\CONFIG\\KeyCarriers\\") + e->nickname + "\\" +
                     (e->ctx->connect_name != nullptr ? e->ctx->connect_name : "Default") + "\\Folders";
  size_t len = 0;
  uint32_t st = support_registry_get_string(path.c_str(), nullptr, &len);
  if (st == SUPSYS_ERR_NOT_FOUND) return 0;
  if (st != 0) return st;
  std::string text(len + 1, '\0');
  st = support_registry_get_string(path.c_str(), text.data(), &len);
  if (st != 0) return st;
  text.resize(strnlen(text.c_str(), text.size()));
  if (text.empty()) return 0;
  size_t start = 0;
  for (;;) {
    size_t slash = text.find('\\', start);
    names.push_back(text.substr(start, slash == std::string::npos ? std::string::npos : slash - start));
    if (slash == std::string::npos) break;
    start = slash + 1;
  }
  return 0;
}

}  // namespace

uint32_t pcsc_folder_enum_open(void* ctx, void* info) {
  TPCSCContext_* c = as(ctx);
  auto* rec = static_cast<TReaderInfoFolderEnum*>(info);
  if (c == nullptr || rec == nullptr) return SUPSYS_ERR_INVALID_PARAMETER;
  if (c->selected == nullptr) return RDR_STATUS_SELECT_AGAIN;
  auto* w = static_cast<FolderWrapper*>(calloc(1, sizeof(FolderWrapper)));
  if (w == nullptr) return SUPSYS_ERR_NO_MEMORY;
  // A module that has the code but answers 50 for its selected applet leaves the enumeration to
  // the configured folder list too.
  uint32_t forwarded = SUPSYS_ERR_NOT_SUPPORTED;
  if (module_answers(c, READER_FUN_FOLDER_ENUM_OPEN)) {
    forwarded = supsys_call(c->selected->ctx, READER_FUN_FOLDER_ENUM_OPEN, rec);
    if (forwarded != 0 && forwarded != SUPSYS_ERR_NOT_SUPPORTED) {
      free(w);
      return forwarded;
    }
  }
  if (forwarded == 0) {
    w->forwarded = 1;
    w->a = rec->module_a;
    w->b = rec->module_b;
  } else {
    if (rec->mode & RDR_ENUM_NEW_NAME) {
      free(w);
      return kStNoFolder;
    }
    auto* list = new (std::nothrow) ConfiguredFolders();
    if (list == nullptr) {
      free(w);
      return SUPSYS_ERR_NO_MEMORY;
    }
    uint32_t st = configured_folders(c, list->names);
    if (st != 0) {
      delete list;
      free(w);
      return st;
    }
    size_t longest = 0;
    for (const std::string& n : list->names) longest = n.size() > longest ? n.size() : longest;
    rec->length = longest;
    w->a = reinterpret_cast<uint64_t>(list);
  }
  rec->module_a = reinterpret_cast<uint64_t>(w);
  rec->module_b = kWrapperSize;
  return 0;
}

uint32_t pcsc_folder_enum_next(void* ctx, void* info) {
  TPCSCContext_* c = as(ctx);
  auto* rec = static_cast<TReaderInfoFolderEnum*>(info);
  FolderWrapper* w = wrapper_of(rec);
  if (c == nullptr || w == nullptr) return SUPSYS_ERR_INVALID_PARAMETER;
  if (w->forwarded) {
    rec->module_a = w->a;
    rec->module_b = w->b;
    uint32_t st = forward_selected(c, READER_FUN_FOLDER_ENUM_NEXT, rec);
    w->a = rec->module_a;
    w->b = rec->module_b;
    rec->module_a = reinterpret_cast<uint64_t>(w);
    rec->module_b = kWrapperSize;
    return st;
  }
  auto* list = reinterpret_cast<ConfiguredFolders*>(w->a);
  if (list->next >= list->names.size()) return SUPSYS_ERR_NOT_FOUND;
  const std::string& n = list->names[list->next++];
  if (rec->name != nullptr) {
    size_t k = n.size() < rec->length ? n.size() : static_cast<size_t>(rec->length);
    memcpy(rec->name, n.data(), k);
    rec->name[k] = 0;
  }
  rec->length = n.size();
  return 0;
}

uint32_t pcsc_folder_enum_close(void* ctx, void* info) {
  TPCSCContext_* c = as(ctx);
  auto* rec = static_cast<TReaderInfoFolderEnum*>(info);
  FolderWrapper* w = wrapper_of(rec);
  if (c == nullptr || w == nullptr) return SUPSYS_ERR_INVALID_PARAMETER;
  uint32_t st = 0;
  if (w->forwarded) {
    rec->module_a = w->a;
    rec->module_b = w->b;
    st = forward_selected(c, READER_FUN_FOLDER_ENUM_CLOSE, rec);
  } else {
    delete reinterpret_cast<ConfiguredFolders*>(w->a);
  }
  free(w);
  rec->module_a = 0;
  rec->module_b = 0;
  return st;
}

// ---- SafeTouch hashing ----

bool is_safetouch(const char* name) {
  return name != nullptr && (strstr(name, "SAFETECH SafeTouch") != nullptr || strstr(name, "SafeTech SafeTouch") != nullptr);
}

namespace {

struct ReaderHash {
  uint8_t handle;
  uint32_t algid;
  uint32_t finished;
  uint8_t value[RDR_HASH_MAX];
  uint32_t size;
};

bool algorithm(uint32_t algid, uint8_t* byte, uint32_t* size) {
  switch (algid) {
    case 0x8004: *byte = 2; *size = 20; return true;
    case 0x801E: *byte = 1; *size = 32; return true;
    case 0x8021: *byte = 4; *size = 32; return true;
    case 0x8022: *byte = 5; *size = 64; return true;
    default: return false;
  }
}

uint32_t status_of(uint16_t sw) {
  switch (sw) {
    case 0x9000: return 0;
    case 0x6B00: return SUPSYS_ERR_NOT_SUPPORTED;
    case 0x6600: return kStCancelled;
    default: return SUPSYS_ERR_INVALID_PARAMETER;
  }
}

// Sends a hashing command; the answer's data goes to data (at most capacity - 2 bytes).
uint32_t hash_command(TPCSCContext_* c, const std::vector<uint8_t>& cmd, uint64_t capacity, std::vector<uint8_t>& data) {
  std::vector<uint8_t> resp(capacity);
  uint64_t len = capacity;
  uint32_t st = ::SendAPDU(econtext_of(c), cmd.data(), cmd.size(), resp.data(), &len);
  if (st != 0) return st;
  if (len < 2) return SUPSYS_ERR_INVALID_PARAMETER;
  st = status_of(static_cast<uint16_t>(resp[len - 2] << 8 | resp[len - 1]));
  if (st == 0) data.assign(resp.begin(), resp.begin() + static_cast<long>(len - 2));
  return st;
}

uint8_t alg_byte(const ReaderHash* h) {
  uint8_t b = 0;
  uint32_t size = 0;
  algorithm(h->algid, &b, &size);
  return b;
}

// GETVAL's command unless the value is kept; a value of another length than the algorithm's
// leaves the hash unfinished.
uint32_t finish(TPCSCContext_* c, ReaderHash* h) {
  if (h->finished) return 0;
  std::vector<uint8_t> value;
  uint32_t st = hash_command(c, {0xF0, 0x01, alg_byte(h), 0x03, 0x01, h->handle, 0x00}, h->size + 2u, value);
  if (st != 0) return st;
  if (value.size() != h->size) return SUPSYS_ERR_INVALID_PARAMETER;
  memcpy(h->value, value.data(), h->size);
  h->finished = 1;
  return 0;
}

// 50 when the reader module does not stand in: the selected module hashes, or this is no SafeTouch.
bool stands_in(TPCSCContext_* c, uint32_t code, void* info, uint32_t* st) {
  if (module_answers(c, code)) {
    *st = supsys_call(c->selected->ctx, code, info);
    return false;
  }
  if (!is_safetouch(c->reader_name)) {
    *st = SUPSYS_ERR_NOT_SUPPORTED;
    return false;
  }
  return true;
}

}  // namespace

uint32_t pcsc_hash_init(void* ctx, void* info) {
  TPCSCContext_* c = as(ctx);
  auto* rec = static_cast<TReaderInfoHashInit*>(info);
  if (c == nullptr || rec == nullptr) return SUPSYS_ERR_INVALID_PARAMETER;
  uint32_t st = 0;
  if (!stands_in(c, READER_FUN_HASH_INIT, info, &st)) return st;
  uint8_t byte = 0;
  uint32_t size = 0;
  if (!algorithm(rec->algid, &byte, &size)) return SUPSYS_ERR_NOT_SUPPORTED;
  auto* h = static_cast<ReaderHash*>(calloc(1, sizeof(ReaderHash)));
  if (h == nullptr) return SUPSYS_ERR_NO_MEMORY;
  h->algid = rec->algid;
  h->size = size;
  std::vector<uint8_t> data;
  st = hash_command(c, {0xF0, 0x01, byte, 0x01, 0x00}, 10, data);
  if (st == 0 && data.empty()) st = SUPSYS_ERR_INVALID_PARAMETER;  // a bare 9000 names no handle
  if (st != 0) {
    free(h);
    return st;
  }
  h->handle = data[0];
  rec->handle = h;
  return 0;
}

uint32_t pcsc_hash_data(void* ctx, void* info) {
  TPCSCContext_* c = as(ctx);
  auto* rec = static_cast<TReaderInfoHashData*>(info);
  if (c == nullptr || rec == nullptr) return SUPSYS_ERR_INVALID_PARAMETER;
  uint32_t st = 0;
  if (!stands_in(c, READER_FUN_HASH_DATA, info, &st)) return st;
  auto* h = static_cast<ReaderHash*>(rec->handle);
  rec->taken = 0;
  if (h == nullptr || h->finished || (rec->data == nullptr && rec->left != 0)) return SUPSYS_ERR_INVALID_PARAMETER;
  uint32_t chunk = rec->left < kHashChunk ? static_cast<uint32_t>(rec->left) : kHashChunk;
  std::vector<uint8_t> cmd = {0xF0, 0x01, alg_byte(h), 0x02, static_cast<uint8_t>(chunk + 1), h->handle};
  cmd.insert(cmd.end(), rec->data, rec->data + chunk);
  std::vector<uint8_t> none;
  st = hash_command(c, cmd, 2, none);
  if (st == 0) rec->taken = chunk;
  return st;
}

uint32_t pcsc_hash_getval(void* ctx, void* info) {
  TPCSCContext_* c = as(ctx);
  auto* rec = static_cast<TReaderInfoHashVal*>(info);
  if (c == nullptr || rec == nullptr) return SUPSYS_ERR_INVALID_PARAMETER;
  uint32_t st = 0;
  if (!stands_in(c, READER_FUN_HASH_GETVAL, info, &st)) return st;
  auto* h = static_cast<ReaderHash*>(rec->handle);
  if (h == nullptr) return SUPSYS_ERR_INVALID_PARAMETER;
  st = finish(c, h);
  if (st != 0) return st;
  memcpy(rec->value, h->value, h->size);
  rec->length = h->size;
  return 0;
}

uint32_t pcsc_hash_destroy(void* ctx, void* info) {
  TPCSCContext_* c = as(ctx);
  if (c == nullptr) return SUPSYS_ERR_INVALID_PARAMETER;
  uint32_t st = 0;
  if (!stands_in(c, READER_FUN_HASH_DESTROY, info, &st)) return st;
  auto* h = static_cast<ReaderHash*>(info);
  if (h == nullptr) return SUPSYS_ERR_INVALID_PARAMETER;
  st = finish(c, h);
  free(h);
  return st;
}

}  // namespace carriers::pcsc
