// Choosing the carrier for a container, and the names read from container folders.
#include "kcar/choice.h"

#include <cstring>
#include <string>
#include <strings.h>

#include "azu/status.h"
#include "azu/support/identity.h"
#include "azu/support/trace.h"
#include "carriers/rdr.h"
#include "carriers/supsys.h"
#include "kcar/carrier.h"
#include "kcar/carrier_names.h"
#include "kcar/client_settings.h"
#include "kcar/files.h"
#include "kcar/keyset.h"
#include "kcar/lifecycle.h"
#include "kcar/lockrank.h"
#include "kcar/reader_window.h"
#include "kcar/services.h"
#include "kcont/asn1.h"
#include "kcont/header.h"
#include "kcont/names.h"

namespace {

PROV_CONTEXT* prov_of(RZ_CALL_CTX_* ctx) { return ctx ? static_cast<PROV_CONTEXT*>(ctx->provider) : nullptr; }

bool folders(const KCAR_CURRENT_PARAMS* cp) { return (cp->universal_flags & KCAR_CARRIER_FOLDERS) != 0; }
bool by_name(const KCAR_CURRENT_PARAMS* cp) { return (cp->universal_flags & KCAR_CARRIER_FOLDER_IS_NAME) != 0; }
bool makes_folders(const KCAR_CURRENT_PARAMS* cp) { return (cp->universal_flags & 0x04u) != 0; }

void set_text(RZ_CALL_CTX_* ctx, char** slot, const char* text) {
  rFreeMemory(ctx, *slot);
  *slot = text ? kcar_strdup(ctx, text) : nullptr;
}

int filter_cc(const TSupSysContext_*, const void* user, const TSupSysContext_* reader) {
  return does_rdr_match(static_cast<const SEARCH_PATTERN*>(user), const_cast<TSupSysContext_*>(reader)) == 0 ? 0 : 1;
}

bool window_allowed(KCAR_CONTEXT* mgr, uint32_t flags) {
  return !(flags & 0x40u) && !(mgr != nullptr && mgr->no_reader_search_window);
}

// True when the file holds only zero bytes (a slot never written, as fixed-size files come).
bool blank_file(RZ_CALL_CTX_* ctx, PROV_CONTEXT* prov, KCAR_CURRENT_PARAMS* cp, uint32_t number) {
  uint8_t* bytes = nullptr;
  size_t len = 0;
  if (car_read_linear_file(ctx, prov, cp, number, RZ_MEM_GENERAL, &bytes, &len) != 0) return false;
  bool blank = true;
  for (size_t i = 0; i < len; ++i) blank = blank && bytes[i] == 0;
  rFreeMemory(ctx, bytes);
  return blank;
}

// The container name a well-formed header stores: the optional name of a version 1/2 header, the
// name field of a version 4 one. Empty when it stores none.
std::string header_stored_name(const KCAR_CURRENT_PARAMS* cp, const uint8_t* bytes, size_t len, int* kind) {
  size_t off = 0, inner = 0;
  *kind = 0;
  if (kcont::parse_header_universal(!(cp->carrier_flags & KCAR_CARRIER_KEYS_ON_CARD), bytes, len, kind, &off,
                                    &inner) != 0)
    return std::string();
  ASN1CTXT a{};
  if (rtInitContext(&a) != 0) return std::string();
  rtSetDecodeInPlace(&a, 1);
  xd_setp(&a, bytes, len);
  std::string name;
  if (*kind == 1) {
    ASN1GostKeyContainer h{};
    if (asn1D_GostKeyContainer(&a, &h, ASN1_EXPLICIT, 0) == 0 && (h.content.present & KC_GKC_CONTAINER_NAME) &&
        h.content.containerName != nullptr)
      name = h.content.containerName;
  } else {
    ASN1VAdaKeyHeader h{};
    if (asn1D_VAdaKeyHeader(&a, &h, ASN1_EXPLICIT, 0) == 0 && h.tbsHeader.containerName != nullptr)
      name = h.tbsHeader.containerName;
  }
  rtFreeContext(&a);
  return name;
}

}  // namespace

uint32_t get_carrier_name(RZ_CALL_CTX_* ctx, PROV_CONTEXT* prov, KCAR_CURRENT_PARAMS* cp, char** name, bool* damaged) {
  if (damaged) *damaged = false;
  if (kstate(cp) == nullptr) return AZU_ERROR_INVALID_PARAMETER;
  if (name) {
    rFreeMemory(ctx, *name);
    *name = nullptr;
  }
  std::string text;
  uint32_t r = kcont::read_name(ctx, prov, cp, text);
  if (r == AZU_NTE_BAD_KEYSET && folder_unfinished(ctx, prov, cp)) return AZU_ERROR_FILE_NOT_FOUND;
  if (r == 0) {
    if (text.empty() || text.size() > KCAR_MAX_NAME) return AZU_NTE_BAD_KEYSET;
    if (name && (*name = kcar_strdup(ctx, text.c_str())) == nullptr) return AZU_NTE_NO_MEMORY;
    return 0;
  }
  bool name_damaged = r == AZU_NTE_BAD_KEYSET && !blank_file(ctx, prov, cp, 6);
  if (r != AZU_ERROR_FILE_NOT_FOUND && r != AZU_NTE_BAD_KEYSET) return r;
  uint8_t* bytes = nullptr;
  size_t len = 0;
  r = car_read_linear_file(ctx, prov, cp, 3, RZ_MEM_GENERAL, &bytes, &len);
  if (r == AZU_ERROR_FILE_NOT_FOUND) {
    // Nothing but perhaps a damaged name file: no container, but not an empty folder either.
    if (damaged) *damaged = name_damaged;
    return name_damaged ? AZU_NTE_BAD_KEYSET : AZU_ERROR_FILE_NOT_FOUND;
  }
  if (r != 0 && r != AZU_NTE_BAD_KEYSET) {
    SUPPORT_TRACE(SUPPORT_TRACE_ERROR, "read_header");
    return r;
  }
  bool blank = true;
  for (size_t i = 0; i < len; ++i) blank = blank && bytes[i] == 0;
  bool decodes = r == 0 && kcont::check_header_correctness(true, bytes, len) == 0;
  int kind = 0;
  std::string stored = decodes ? header_stored_name(cp, bytes, len, &kind) : std::string();
  rFreeMemory(ctx, bytes);
  if (!decodes) {
    // A header that holds something but does not decode may be recoverable key material.
    if (damaged) *damaged = !blank || name_damaged;
    return AZU_NTE_BAD_KEYSET;
  }
  if (name_damaged) {
    if (damaged) *damaged = true;
    return AZU_NTE_BAD_KEYSET;
  }
  KCAR_CTX_STATE* st = kstate(cp);
  const char* found = nullptr;
  if (!stored.empty()) {
    if (stored.size() > KCAR_MAX_NAME) return AZU_NTE_BAD_KEYSET;
    found = stored.c_str();
  } else if (kind == 1 && !by_name(cp)) {
    // A version 1/2 header without a name: the container goes by its folder.
    found = st->names->folder;
  }
  if (found == nullptr) return AZU_NTE_BAD_KEYSET;
  if (name && (*name = kcar_strdup(ctx, found)) == nullptr) return AZU_NTE_NO_MEMORY;
  return 0;
}

bool folder_unfinished(RZ_CALL_CTX_* ctx, PROV_CONTEXT* prov, KCAR_CURRENT_PARAMS* cp) {
  uint64_t length = 0;
  return makes_folders(cp) && car_file_length_by_id(ctx, prov, cp, RDR_FILE_NAME, &length) == 0 && length > 0 &&
         blank_file(ctx, prov, cp, RDR_FILE_NAME);
}

std::string kcar_folder_mark_lock_name(const char* reader, const char* folder) {
  std::string n = "folder_lock_";
  for (const char* c = reader ? reader : ""; *c; ++c) n += *c == ' ' ? '_' : *c;
  n += '\\';
  n += folder ? folder : "";
  return n;
}

FolderMarkLock::FolderMarkLock(RZ_CALL_CTX_* ctx, PROV_CONTEXT* prov, KCAR_CURRENT_PARAMS* cp, const char* folder) {
  // Folders that are the names keep no name file, so no marker.
  if (cp == nullptr || !makes_folders(cp) || by_name(cp) || folder == nullptr) return;
  if ((status_ = car_capture_reader(ctx, prov, cp)) != 0) return;
  const KCAR_CONTEXT* mgr = kcar_manager_of(ctx);
  const uint32_t flags = (mgr && mgr->no_file_mutexes) ? UBI_MUTEX_PROCESS_LOCAL : UBI_MUTEX_SYSTEM;
  const std::string name = kcar_folder_mark_lock_name(get_current_reader_name(cp), folder);
  if ((status_ = ubi_mutex_open(&mutex_, name.c_str(), flags)) != 0) {
    mutex_ = nullptr;
    return;
  }
  if ((status_ = ubi_mutex_lock(mutex_)) != 0) {
    ubi_mutex_close(mutex_);
    mutex_ = nullptr;
    return;
  }
  kcar_lock_rank_acquired(KCAR_RANK_FOLDER_MARK, "folder marker mutex");
}

FolderMarkLock::~FolderMarkLock() {
  if (mutex_ == nullptr) return;
  ubi_mutex_unlock(mutex_);
  ubi_mutex_close(mutex_);
  kcar_lock_rank_released(KCAR_RANK_FOLDER_MARK);
}

bool finish_unfinished_folder(RZ_CALL_CTX_* ctx, PROV_CONTEXT* prov, KCAR_CURRENT_PARAMS* cp, const char* folder) {
  if (!makes_folders(cp) || car_folder_open(ctx, prov, cp, folder, 0) != 0) return false;
  // A live creation or deletion in another process holds the marker: wait for it, then look again.
  FolderMarkLock marker(ctx, prov, cp, folder);
  if (marker.status() != 0 || !folder_unfinished(ctx, prov, cp)) {
    car_folder_close(ctx, cp);
    return false;
  }
  SUPPORT_TRACE(SUPPORT_TRACE_WARNING, "Finishing the unfinished container folder \"%s\"", folder);
  uint32_t unlink_failure = 0;
  uint32_t r = kcont::remove_container_files(ctx, prov, cp, false, &unlink_failure);
  if (r == 0) r = unlink_failure;
  if (r == 0) r = car_folder_clear(ctx, prov, cp);
  if (r != 0) {
    SUPPORT_TRACE(SUPPORT_TRACE_ERROR, "Cannot finish the folder \"%s\", err: 0x%x", folder, r);
    car_folder_close(ctx, cp);
    return false;
  }
  return true;
}

uint32_t get_container_name_in_folder(RZ_CALL_CTX_* ctx, PROV_CONTEXT* prov, KCAR_CURRENT_PARAMS* cp,
                                      const char* folder, char** name, bool* damaged) {
  if (damaged) *damaged = false;
  uint32_t r = car_folder_open(ctx, prov, cp, folder, 0);
  if (r != 0) return r;
  char* got = nullptr;
  // On carriers whose folders are the names the folder that opens is the container's name.
  if (by_name(cp)) {
    got = kcar_strdup(ctx, folder);
    r = got != nullptr ? 0 : AZU_NTE_NO_MEMORY;
  } else {
    r = get_carrier_name(ctx, prov, cp, &got, damaged);
  }
  car_folder_close(ctx, cp);
  if (r == 0 && name) {
    rFreeMemory(ctx, *name);
    *name = got;
  } else {
    rFreeMemory(ctx, got);
  }
  return r;
}

namespace {

// Walks the folders: fn(folder) returns true to stop.
template <typename Fn>
uint32_t walk_folders(RZ_CALL_CTX_* ctx, PROV_CONTEXT* prov, KCAR_CURRENT_PARAMS* cp, const char* filter,
                      uint32_t mode, Fn fn) {
  TRdrFolderEnum* e = nullptr;
  size_t longest = 0;
  uint32_t r = car_folder_enum_open(ctx, prov, cp, &e, &longest, filter, mode);
  if (r != 0) return r;
  std::string buf(longest + 2, '\0');
  // The enumeration stays open while folders are opened: the names are gathered first.
  std::vector<std::string> names;
  while ((r = car_folder_enum_next(ctx, prov, cp, e, buf.data())) == 0) {
    names.emplace_back(buf.c_str());
    if (mode != 0) break;
  }
  car_folder_enum_close(ctx, cp, e);
  if (r != 0 && r != AZU_ERROR_FILE_NOT_FOUND && r != AZU_ERROR_NO_MORE_ITEMS) return r;
  for (const std::string& n : names)
    if (fn(n)) break;
  return 0;
}

}  // namespace

uint32_t is_exist_container(RZ_CALL_CTX_* ctx, CONTAINER_HANDLE*, KCAR_CURRENT_PARAMS* cp, const CARRIER_NAMES* n,
                            char** out) {
  if (kstate(cp) == nullptr || n == nullptr || out == nullptr) return AZU_ERROR_INVALID_PARAMETER;
  PROV_CONTEXT* prov = prov_of(ctx);
  *out = nullptr;
  if (n->folder != nullptr) {
    if (!folders(cp)) return AZU_NTE_BAD_KEYSET;
    char* stored = nullptr;
    if (get_container_name_in_folder(ctx, prov, cp, n->folder, &stored) != 0) return AZU_ERROR_FILE_NOT_FOUND;
    bool ok = true;
    if (n->name_flags & KCAR_NAME_CRC_VALID) {
      uint16_t a = 0, b = 0;
      CRC16l(&a, stored);
      CRC16l_broken(&b, stored);
      ok = a == n->name_crc || b == n->name_crc;
    }
    rFreeMemory(ctx, stored);
    if (!ok) return AZU_ERROR_FILE_NOT_FOUND;
    *out = kcar_strdup(ctx, n->folder);
    return *out ? 0 : AZU_NTE_NO_MEMORY;
  }
  if (n->name == nullptr) return AZU_NTE_BAD_KEYSET;
  if (folders(cp) && by_name(cp)) {
    uint32_t r = car_folder_open(ctx, prov, cp, n->name, 0);
    if (r != 0) return r;
    car_folder_close(ctx, cp);
    *out = kcar_strdup(ctx, n->name);
    return *out ? 0 : AZU_NTE_NO_MEMORY;
  }
  if (folders(cp)) {
    std::string found;
    uint32_t r = walk_folders(ctx, prov, cp, nullptr, 0, [&](const std::string& f) {
      char* stored = nullptr;
      if (get_container_name_in_folder(ctx, prov, cp, f.c_str(), &stored) == 0 && std::strcmp(stored, n->name) == 0)
        found = f;
      rFreeMemory(ctx, stored);
      return !found.empty();
    });
    if (r != 0) return r;
    if (found.empty()) return AZU_ERROR_FILE_NOT_FOUND;
    *out = kcar_strdup(ctx, found.c_str());
    return *out ? 0 : AZU_NTE_NO_MEMORY;
  }
  char* stored = nullptr;
  uint32_t r = get_carrier_name(ctx, prov, cp, &stored);
  bool same = r == 0 && std::strcmp(stored, n->name) == 0;
  rFreeMemory(ctx, stored);
  if (!same) return AZU_ERROR_FILE_NOT_FOUND;
  *out = kcar_strdup(ctx, n->name);
  return *out ? 0 : AZU_NTE_NO_MEMORY;
}

uint32_t is_exist_free_space(RZ_CALL_CTX_* ctx, CONTAINER_HANDLE*, KCAR_CURRENT_PARAMS* cp) {
  uint32_t free_bytes = 0;
  uint32_t r = car_get_free_space(ctx, prov_of(ctx), cp, &free_bytes);
  if (r == AZU_ERROR_NOT_SUPPORTED) return 0;
  if (r != 0) return r;
  return free_bytes < KCAR_MIN_FREE_SPACE ? AZU_NTE_TOKEN_KEYSET_STORAGE_FULL : 0;
}

uint32_t is_exist_free_folder(RZ_CALL_CTX_* ctx, CONTAINER_HANDLE*, KCAR_CURRENT_PARAMS* cp, uint32_t,
                              const CARRIER_NAMES* n, char** out) {
  if (kstate(cp) == nullptr || n == nullptr || out == nullptr) return AZU_ERROR_INVALID_PARAMETER;
  *out = nullptr;
  if (n->name == nullptr || n->folder != nullptr) return AZU_NTE_BAD_KEYSET;
  PROV_CONTEXT* prov = prov_of(ctx);
  if (kcar_keeps_virtual_split(cp)) {
    uint32_t r = vnk_find(ctx, nullptr, cp, n->name);
    return r == 0 ? AZU_NTE_EXISTS : r == AZU_ERROR_FILE_NOT_FOUND ? 0 : r;
  }
  if (folders(cp) && by_name(cp)) {
    uint32_t r = car_folder_open(ctx, prov, cp, n->name, 0);
    if (r == 0) {
      car_folder_close(ctx, cp);
      return AZU_NTE_EXISTS;
    }
    return r == AZU_ERROR_FILE_NOT_FOUND ? 0 : r;
  }
  if (folders(cp)) {
    std::string candidate, fallback;
    bool exists = false;
    uint32_t r = walk_folders(ctx, prov, cp, nullptr, 0, [&](const std::string& f) {
      char* stored = nullptr;
      bool damaged = false;
      uint32_t s = get_container_name_in_folder(ctx, prov, cp, f.c_str(), &stored, &damaged);
      if (s == 0 && std::strcmp(stored, n->name) == 0) exists = true;
      rFreeMemory(ctx, stored);
      if (exists) return true;
      // A folder whose header is there but does not decode is never handed to a new container.
      if (damaged) return false;
      // An unfinished creation or deletion is finished (removed), never reused.
      if (s == AZU_ERROR_FILE_NOT_FOUND && finish_unfinished_folder(ctx, prov, cp, f.c_str())) return false;
      if (s == AZU_ERROR_FILE_NOT_FOUND && makes_folders(cp) && candidate.empty()) candidate = f;
      if (s == AZU_NTE_BAD_KEYSET) {
        if (!makes_folders(cp) && candidate.empty()) candidate = f;
        if (makes_folders(cp) && fallback.empty()) fallback = f;
      }
      return false;
    });
    if (r != 0) return r;
    if (exists) return AZU_NTE_EXISTS;
    if (candidate.empty() && makes_folders(cp)) {
      r = walk_folders(ctx, prov, cp, n->name, RDR_ENUM_NEW_NAME, [&](const std::string& f) {
        candidate = f;
        return true;
      });
      if (r != 0 && fallback.empty()) return r;
    }
    if (candidate.empty() && !fallback.empty()) {
      candidate = fallback;
      kstate(cp)->container_state |= KCAR_CSTATE_FOLDER_MARK2;
    }
    if (candidate.empty()) return AZU_NTE_TOKEN_KEYSET_STORAGE_FULL;
    *out = kcar_strdup(ctx, candidate.c_str());
    return *out ? 0 : AZU_NTE_NO_MEMORY;
  }
  char* stored = nullptr;
  uint32_t r = get_carrier_name(ctx, prov, cp, &stored);
  bool same = r == 0 && std::strcmp(stored, n->name) == 0;
  rFreeMemory(ctx, stored);
  if (r != 0) return r == AZU_NTE_BAD_KEYSET || r == AZU_ERROR_FILE_NOT_FOUND ? 0 : r;
  return same ? AZU_NTE_EXISTS : AZU_NTE_TOKEN_KEYSET_STORAGE_FULL;
}

namespace {

// A carrier whose name files have a fixed size: the folder's existing name file must hold the
// encoded name. 0, 0x8010001C, or a failure.
uint32_t check_namekey_len_in_folder(RZ_CALL_CTX_* ctx, KCAR_CURRENT_PARAMS* cp, const char* name, const char* folder) {
  std::vector<uint8_t> encoded;
  char* own = cp->container_name;
  cp->container_name = const_cast<char*>(name);
  uint32_t r = kcont::format_name(cp, encoded);
  cp->container_name = own;
  if (r != 0) return r;
  PROV_CONTEXT* prov = prov_of(ctx);
  if ((r = car_folder_open(ctx, prov, cp, folder, 0)) != 0) return r;
  uint64_t present = 0;
  r = car_file_length_by_id(ctx, prov, cp, 6, &present);
  uint32_t c = car_folder_close(ctx, cp);
  if (r == AZU_ERROR_FILE_NOT_FOUND) return c;
  if (r != 0) return r;
  if (c != 0) return c;
  return present != 0 && present < encoded.size() ? AZU_SCARD_E_CARD_UNSUPPORTED : 0;
}

}  // namespace

uint32_t check_contname_restrictions(RZ_CALL_CTX_* ctx, KCAR_CURRENT_PARAMS* cp, const char* name, const char* folder) {
  if (name == nullptr) return 0;
  const size_t len = std::strlen(name);
  if (makes_folders(cp)) {
    if (by_name(cp)) return 0;
    return len > KCAR_MAX_NAME ? AZU_SCARD_E_CARD_UNSUPPORTED : 0;
  }
  if (by_name(cp)) return AZU_SCARD_E_CARD_UNSUPPORTED;
  if ((cp->universal_flags & KCAR_CARRIER_FIXED_NAME_FILE) && folder != nullptr)
    return check_namekey_len_in_folder(ctx, cp, name, folder);
  return len > KCAR_MAX_NAME ? AZU_SCARD_E_CARD_UNSUPPORTED : 0;
}

uint32_t check_creation_with_container_name(RZ_CALL_CTX_* ctx, CONTAINER_HANDLE* handle, KCAR_CURRENT_PARAMS* cp,
                                            uint32_t flags, const CARRIER_NAMES* n, char** folder) {
  if (kcar_keeps_virtual_split(cp)) {
    uint32_t r = vnk_find(ctx, handle, cp, n->name);
    if (r == 0) return AZU_NTE_EXISTS;
    return r == AZU_ERROR_FILE_NOT_FOUND ? check_contname_restrictions(ctx, cp, n->name, nullptr) : r;
  }
  char* f = nullptr;
  uint32_t r = is_exist_free_folder(ctx, handle, cp, flags, n, &f);
  if (r == 0) r = check_contname_restrictions(ctx, cp, n->name, f);
  if (r == 0 && folder) {
    *folder = f;
  } else {
    rFreeMemory(ctx, f);
  }
  return r;
}

int is_applet_enabled(KCAR_CURRENT_PARAMS* cp, uint32_t flags, const KCAR_CARRIER_TYPES* types, const char* filter) {
  if (filter != nullptr) {
    KCAR_CTX_STATE* st = kstate(cp);
    const char* u = st && st->names ? st->names->unique : nullptr;
    if (u != nullptr && !is_allowed_unique(u, filter)) return 0;
  }
  if (types == nullptr) return 1;
  if (types->every & ((flags & 0x08u) ? 0x02u : 0x01u)) return 1;
  if (!(cp->universal_flags & KCAR_CARRIER_FKC)) return (types->kinds & 0x01u) != 0;
  const bool sm = (kstate(cp)->fkc_options & 0x01u) != 0;
  return (types->kinds & (sm ? 0x04u : 0x02u)) != 0;
}

int is_valid_applet(RZ_CALL_CTX_* ctx, CONTAINER_HANDLE* handle, KCAR_CURRENT_PARAMS* cp, uint32_t flags,
                    const KCAR_CARRIER_TYPES* types) {
  char filter[256] = {};
  uint32_t len = sizeof(filter);
  uint32_t r = kcar_manager_of(ctx) != nullptr ? kcar_get_unique_filter(ctx, handle, &len, filter) : AZU_NTE_NOT_FOUND;
  if (r != 0 && r != AZU_NTE_NOT_FOUND) return 0;
  int reports_unique = 0;
  if (r == 0 && rdr_get_support_flag(cp->reader, 1, &reports_unique) == 0 && reports_unique) {
    KCAR_CTX_STATE* st = kstate(cp);
    char* read = nullptr;
    const char* unique = st && st->names ? st->names->unique : nullptr;
    if (unique == nullptr) {
      // Read only for the test: the names stay as they are.
      if (get_unique_number(ctx, prov_of(ctx), cp, &read) != 0) return 0;
      unique = read;
    }
    const bool allowed = unique != nullptr && is_allowed_unique(unique, filter);
    rFreeMemory(ctx, read);
    if (!allowed) return 0;
  }
  return is_applet_enabled(cp, flags, types, nullptr);
}

uint32_t get_default_folder_on_carrier(RZ_CALL_CTX_* ctx, PROV_CONTEXT* prov, KCAR_CURRENT_PARAMS* cp, char** folder,
                                       char** name) {
  if (kstate(cp) == nullptr || name == nullptr) return AZU_ERROR_INVALID_PARAMETER;
  *name = nullptr;
  if (folder) *folder = nullptr;
  char* def = nullptr;
  uint32_t r = car_get_default_folder(ctx, prov, cp, &def);
  if (r == AZU_ERROR_NOT_SUPPORTED && folders(cp)) {
    std::string text;
    if (kcont::read_default(ctx, prov, cp, text) == 0 && !text.empty()) def = kcar_strdup(ctx, text.c_str());
  }
  auto take = [&](const char* f, const char* n) {
    *name = kcar_strdup(ctx, n);
    if (folder && f) *folder = kcar_strdup(ctx, f);
    return *name != nullptr;
  };
  if (def != nullptr && def[0] != 0) {
    bool done = false;
    if (by_name(cp)) {
      if (car_folder_open(ctx, prov, cp, def, 0) == 0) {
        car_folder_close(ctx, cp);
        done = take(nullptr, def);
      }
    } else {
      char* n = nullptr;
      if (get_container_name_in_folder(ctx, prov, cp, def, &n) == 0) done = take(def, n);
      rFreeMemory(ctx, n);
    }
    if (done) {
      rFreeMemory(ctx, def);
      return 0;
    }
  }
  rFreeMemory(ctx, def);
  if (folders(cp)) {
    bool done = false;
    uint32_t w = walk_folders(ctx, prov, cp, nullptr, 0, [&](const std::string& f) {
      if (by_name(cp)) {
        if (car_folder_open(ctx, prov, cp, f.c_str(), 0) == 0) {
          car_folder_close(ctx, cp);
          done = take(nullptr, f.c_str());
        }
      } else {
        char* n = nullptr;
        if (get_container_name_in_folder(ctx, prov, cp, f.c_str(), &n) == 0) done = take(f.c_str(), n);
        rFreeMemory(ctx, n);
      }
      return done;
    });
    return w == 0 && done ? 0 : AZU_NTE_BAD_KEYSET;
  }
  char* n = nullptr;
  r = get_carrier_name(ctx, prov, cp, &n);
  if (r == 0 && take(nullptr, n)) {
    rFreeMemory(ctx, n);
    return 0;
  }
  rFreeMemory(ctx, n);
  return AZU_NTE_BAD_KEYSET;
}

uint32_t set_default_folder_on_carrier(RZ_CALL_CTX_* ctx, PROV_CONTEXT* prov, KCAR_CURRENT_PARAMS* cp) {
  KCAR_CTX_STATE* st = kstate(cp);
  if (st == nullptr) return AZU_ERROR_INVALID_PARAMETER;
  uint32_t r = car_set_this_folder_default(ctx, prov, cp);
  if (r != AZU_ERROR_NOT_SUPPORTED) return r;
  if (!folders(cp)) return 0;
  const char* f = by_name(cp) ? st->names->name : st->names->folder;
  if (f == nullptr) return AZU_NTE_BAD_KEY_STATE;
  return kcont::write_default(ctx, prov, cp, f);
}

uint32_t check_current_applet(RZ_CALL_CTX_* ctx, CONTAINER_HANDLE* handle, KCAR_CURRENT_PARAMS* c, uint32_t flags,
                              const SEARCH_PATTERN* p) {
  KCAR_CTX_STATE* st = kstate(c);
  if (st == nullptr || p == nullptr) return AZU_ERROR_INVALID_PARAMETER;
  PROV_CONTEXT* prov = prov_of(ctx);
  char type[RDR_CARRIER_TYPE_LEN] = {};
  uint32_t r = rdr_info_carrier_type(c->reader, type);
  if (r != 0) return r;
  if (p->reader != nullptr && strcasecmp(p->reader, get_current_reader_name(c)) != 0) return KCAR_MISMATCH;
  if (p->names.media_type[0] != 0 && strcasecmp(p->names.media_type, type) != 0) return KCAR_MISMATCH;
  char* unique = nullptr;
  if (p->names.unique != nullptr) {
    if (get_unique_number(ctx, prov, c, &unique) != 0 || unique == nullptr || unique[0] == 0 ||
        strcasecmp(unique, p->names.unique) != 0) {
      rFreeMemory(ctx, unique);
      return KCAR_MISMATCH;
    }
  }
  const bool creating = (flags & 0x08u) != 0;
  char* folder = nullptr;
  char* name = nullptr;
  uint8_t name_flags = 0;
  auto done = [&](uint32_t s) {
    rFreeMemory(ctx, unique);
    rFreeMemory(ctx, folder);
    rFreeMemory(ctx, name);
    return s;
  };
  KCAR_CARRIER_TYPES types{0xFFFFFFFFu, 0};
  if (kcar_manager_of(ctx) != nullptr && (r = kcar_get_carrier_types(ctx, handle, &types)) != 0) return done(r);
  if (!is_valid_applet(ctx, handle, c, flags, &types)) return done(AZU_NTE_PERM);
  if (creating) {
    if ((r = is_exist_free_space(ctx, handle, c)) != 0) return done(r);
    if (p->names.folder != nullptr || (p->names.name_flags & KCAR_NAME_CRC_VALID)) return done(AZU_NTE_BAD_KEYSET);
    if ((c->universal_flags & KCAR_CARRIER_FKC) && !(st->fkc_options & 0x06u)) return done(AZU_NTE_NOT_SUPPORTED);
  }
  const bool machine = (flags & 0x20u) != 0;
  if (p->names.folder != nullptr) {
    r = is_exist_container(ctx, handle, c, &p->names, &folder);
    if (r == AZU_NTE_PERM && machine) r = AZU_NTE_BAD_KEYSET;
    if (r != 0) return done(r);
    r = get_container_name_in_folder(ctx, prov, c, folder, &name);
    if (r != 0) return done(r);
    if (by_name(c)) set_text(ctx, &folder, nullptr);
  } else if (p->names.name != nullptr) {
    if (creating) {
      r = check_creation_with_container_name(ctx, handle, c, flags, &p->names, &folder);
    } else if (kcar_keeps_virtual_split(c)) {
      r = vnk_find(ctx, handle, c, p->names.name);
      if (r == AZU_ERROR_FILE_NOT_FOUND) r = AZU_NTE_BAD_KEYSET;
    } else {
      r = is_exist_container(ctx, handle, c, &p->names, &folder);
      if (r == AZU_NTE_PERM && machine) r = AZU_NTE_BAD_KEYSET;
      if (r == 0 && !folders(c)) set_text(ctx, &folder, nullptr);
      if (r == 0 && by_name(c)) set_text(ctx, &folder, nullptr);
    }
    if (r != 0) return done(r);
    name = kcar_strdup(ctx, p->names.name);
  } else {
    r = get_default_folder_on_carrier(ctx, prov, c, &folder, &name);
    if (!creating) {
      if (r == AZU_NTE_BAD_KEYSET && (flags & 0x80u) && !(flags & 0x10u)) {
        name_flags |= KCAR_NAME_NO_CONTAINER;
      } else if (r != 0) {
        return done(r);
      }
    } else {
      if (r == 0) return done(AZU_NTE_EXISTS);
      if (r != AZU_NTE_BAD_KEYSET) return done(r);
      if (machine) return done(AZU_NTE_BAD_KEYSET);
      char user[256] = {};
      size_t len = sizeof(user) - 1;
      if ((r = support_user_name(&len, user)) != 0) return done(r);
      CARRIER_NAMES n{};
      n.name = user;
      set_text(ctx, &folder, nullptr);
      if ((r = check_creation_with_container_name(ctx, handle, c, flags, &n, &folder)) != 0) return done(r);
      name = kcar_strdup(ctx, user);
    }
  }
  if (!RZC_RWLOCK_WRLOCK_impl(ctx, &st->lock)) {
    SUPPORT_TRACE(SUPPORT_TRACE_ERROR, "Cannot acquire lock");
    return done(AZU_NTE_FAIL);
  }
  CARRIER_NAMES* n = st->names;
  std::swap(n->name, name);
  std::swap(n->folder, folder);
  if (unique != nullptr) std::swap(n->unique, unique);
  std::strncpy(n->media_type, type, sizeof(n->media_type) - 1);
  n->name_flags = name_flags;
  n->name_crc = 0;
  if (n->name != nullptr && !by_name(c)) {
    uint16_t crc = 0;
    CRC16l(&crc, n->name);
    n->name_crc = crc;
    n->name_flags |= KCAR_NAME_CRC_VALID;
  }
  c->container_name = n->name;
  c->folder_name = n->folder;
  RZC_RWLOCK_UNLOCK(ctx, &st->lock);
  return done(0);
}

namespace {

// Connects the candidate's reader module and carrier, formatting a carrier that asks for it when
// the user agrees, and applies the key-set scope. 0, or why the reader is skipped.
uint32_t connect_candidate(RZ_CALL_CTX_* ctx, PROV_CONTEXT* prov, KCAR_CURRENT_PARAMS* cand,
                           uint32_t flags, uint32_t* applets) {
  uint32_t r = supsys_connect(cand->reader);
  if (r != 0) return r;
  r = car_connect_carrier(ctx, prov, cand, applets);
  if (r == KCAR_STATUS_NEEDS_FORMAT) {
    if ((flags & 0x40u) || ask_carrier_format(ctx, cand, prov) != 0) return r;
    if ((r = car_format_carrier(ctx, prov, cand)) != 0) return r;
    r = car_connect_carrier(ctx, prov, cand, applets);
  }
  if (r != 0) return r;
  return car_local_machine(ctx, prov, cand, (flags & 0x20u) ? 1 : 0);
}

// The answers by which a carrier or applet says it is not the one sought (or not there at all).
bool not_here(uint32_t s) {
  return s == 0 || s == KCAR_MISMATCH || s == AZU_ERROR_FILE_NOT_FOUND || s == AZU_NTE_BAD_KEYSET ||
         s == AZU_NTE_KEYSET_ENTRY_BAD || s == AZU_NTE_PERM;
}

// An applet's answer becomes the search's status, except that "not here" never replaces an earlier
// applet's real failure: a damaged applet is reported as damaged, not as a missing container.
void note_status(uint32_t& end, uint32_t s) {
  if (not_here(s) && !not_here(end)) return;
  end = s;
}

// Whether a failed selection is the carrier saying the applet is absent or unusable here, which
// passes the applet over; any other failure is noted like an applet's own answer.
bool selection_passes_over(uint32_t s) {
  return not_here(s) || s == AZU_SCARD_W_UNSUPPORTED_CARD || s == AZU_NTE_NOT_SUPPORTED ||
         s == AZU_ERROR_NOT_SUPPORTED || s == AZU_ERROR_INVALID_PARAMETER;
}

}  // namespace

uint32_t make_choice_carrier(RZ_CALL_CTX_* ctx, CONTAINER_HANDLE* handle, const SEARCH_PATTERN* p, uint32_t positions,
                             uint32_t flags, KCAR_CURRENT_PARAMS** out) {
  if (ctx == nullptr || p == nullptr || out == nullptr) return AZU_ERROR_INVALID_PARAMETER;
  *out = nullptr;
  PROV_CONTEXT* prov = prov_of(ctx);
  KCAR_CONTEXT* mgr = kcar_manager_of(ctx);
  KCAR_RDR_SLOT* slot = nullptr;
  uint32_t r = kcar_open_rdr_list(ctx, p->reader, p->names.media_type[0] ? p->names.media_type : nullptr, &slot);
  if (r != 0) return r;
  const bool window = window_allowed(mgr, flags);
  const bool creating = (flags & 0x08u) != 0;
  if (flags & 0x00040000u) {
    // The reader selection window decides at once.
    uint32_t w = AZU_NTE_SILENT_CONTEXT;
    if (window) w = select_reader_from_wnd(ctx, prov, flags & 0x38u, &p->names, slot, 0, out);
    kcar_close_rdr_list(ctx, slot);
    return w;
  }
  TSupSysFind_* search = nullptr;
  r = supsys_find_open_ext_cc(slot->list, &search, p, filter_cc);
  if (r != 0) {
    kcar_close_rdr_list(ctx, slot);
    return r == KCAR_STATUS_AMBIGUOUS ? AZU_NTE_SILENT_CONTEXT : r;
  }
  KCAR_CURRENT_PARAMS* found = nullptr;
  bool any_reader = false, exists_noticed = false;
  uint32_t end = 0;
  bool ended = false;
  CARRIER_NAMES names{};
  names.folder = p->names.folder;
  names.name = p->names.name;
  std::memcpy(names.media_type, p->names.media_type, sizeof(names.media_type));
  names.name_crc = p->names.name_crc;
  names.name_flags = p->names.name_flags;
  TSupSysContext_* reader = nullptr;
  while (!ended && supsys_find_next_cc(nullptr, search, &reader) == 0) {
    // The walk applies its filter only for a caller's module context, which the choice has not:
    // a reader the name does not address must not take part (it could end the search).
    if (does_rdr_match(p, reader) != 0) {
      supsys_context_free(reader);
      continue;
    }
    any_reader = true;
    int unique_flag = 0;
    rdr_get_support_flag(reader, 1, &unique_flag);
    if (p->names.unique != nullptr && !unique_flag) {
      supsys_context_free(reader);
      end = AZU_NTE_KEYSET_ENTRY_BAD;
      continue;
    }
    const bool type_or_reader = p->reader != nullptr || p->names.media_type[0] != 0;
    bool reader_done = false;
    uint32_t applet = 0;
    while (!reader_done && !ended) {
      KCAR_CURRENT_PARAMS* cand = nullptr;
      r = create_new_current_params(ctx, flags, nullptr, &names, reader, slot, positions, &cand);
      if (r != 0) {
        end = r;
        ended = true;
        break;
      }
      kcar_op_lock(cand);
      uint32_t applets = 0;
      bool usable = connect_candidate(ctx, prov, cand, flags, &applets) == 0;
      bool kept = false;
      for (; usable && applet < applets && !ended; ++applet) {
        if (uint32_t sel = car_select_applet(ctx, prov, cand, applet, 1)) {
          if (!selection_passes_over(sel)) note_status(end, sel);
          continue;
        }
        uint32_t s = check_current_applet(ctx, handle, cand, flags, p);
        if (s == 0) {
          if (found != nullptr) {
            end = KCAR_STATUS_AMBIGUOUS;
            ended = true;
            break;
          }
          found = cand;
          kept = true;
          ++applet;
          // A silent open goes on as well: a second carrier holding the same name makes the
          // choice ambiguous rather than silently taking the first. A creation on a named reader
          // takes the first applet with room: another applet of that carrier with room is no
          // second holder of the name.
          if (p->names.unique != nullptr || (type_or_reader && !unique_flag) || (creating && p->reader != nullptr))
            ended = true;
          break;
        }
        if (s == KCAR_MISMATCH && p->names.unique != nullptr) continue;
        if (p->names.unique != nullptr || (type_or_reader && !unique_flag) || s == AZU_NTE_NO_MEMORY ||
            (creating && !window && s != AZU_NTE_PERM && p->reader != nullptr)) {
          end = s;
          ended = true;
          break;
        }
        if (s == AZU_NTE_EXISTS) exists_noticed = true;
        note_status(end, s);
      }
      if (!kept) {
        delete_current_params(ctx, cand, 1, 0);
        reader_done = true;
      } else {
        kcar_release_context(found);
        reader_done = applet >= applets;
      }
    }
    supsys_context_free(reader);
    reader = nullptr;
  }
  supsys_find_close(search);
  uint32_t status = 0;
  bool searched_out = false;  // the readers ran out without a fitting carrier
  if (end == KCAR_STATUS_AMBIGUOUS && ended) {
    status = end;
  } else if (found != nullptr) {
    if (creating && exists_noticed && window) status = KCAR_STATUS_AMBIGUOUS;
  } else if (ended) {
    status = end == AZU_ERROR_FILE_NOT_FOUND || end == KCAR_MISMATCH ? AZU_NTE_BAD_KEYSET : end;
  } else if (end != 0 && end != KCAR_MISMATCH && end != AZU_NTE_KEYSET_ENTRY_BAD && end != AZU_NTE_BAD_KEYSET &&
             end != AZU_ERROR_FILE_NOT_FOUND) {
    status = end;
  } else {
    searched_out = true;
  }
  if (status != 0 || found == nullptr) {
    if (found != nullptr) {
      kcar_op_lock(found);
      delete_current_params(ctx, found, 1, 0);
      found = nullptr;
    }
    if (searched_out) {
      if ((flags & 0x10u) && !(mgr && mgr->select_on_delete)) {
        status = AZU_NTE_BAD_KEYSET;
      } else if (!any_reader || p->names.unique != nullptr) {
        SUPPORT_TRACE(SUPPORT_TRACE_ERROR, "Cannot find any suitable reader");
        status = AZU_NTE_KEYSET_ENTRY_BAD;
      } else {
        SUPPORT_TRACE(SUPPORT_TRACE_ERROR, "Cannot find the container");
        status = AZU_NTE_BAD_KEYSET;
      }
    }
    if (status == KCAR_STATUS_AMBIGUOUS) status = AZU_NTE_SILENT_CONTEXT;
    const bool deleting_unasked = (flags & 0x10u) && !(mgr && mgr->select_on_delete);
    if (window && !deleting_unasked) {
      // The user picks the reader and applet. Where this platform has no window, the choice's
      // own answer stands: "not implemented" would hide why nothing was found.
      const uint32_t w = select_reader_from_wnd(ctx, prov, flags & 0x38u, &p->names, slot, 0, out);
      if (w != AZU_E_NOTIMPL) status = w;
    }
    kcar_close_rdr_list(ctx, slot);
    return status;
  }
  kcar_op_lock(found);
  KCAR_CTX_STATE* st = kstate(found);
  auto fail = [&](uint32_t s) {
    delete_current_params(ctx, found, 1, 1);
    return s;
  };
  if (found->reader == nullptr) return fail(AZU_NTE_BAD_KEYSET);
  if (!(st->reader_state & KCAR_RSTATE_APPLET) && (r = car_select_applet(ctx, prov, found, st->current_applet, 0)) != 0)
    return fail(r);
  if (st->names->media_type[0] == 0 && (r = rdr_info_carrier_type(found->reader, st->names->media_type)) != 0)
    return fail(r);
  if (st->names->unique == nullptr) {
    char* u = nullptr;
    if ((r = get_unique_number(ctx, prov, found, &u)) != 0) return fail(r);
    st->names->unique = u;
  }
  if (get_current_reader_name(found)[0] == 0) {
    SUPPORT_TRACE(SUPPORT_TRACE_ERROR, "Cannot update reader name");
    return fail(AZU_NTE_BAD_KEYSET);
  }
  kcar_release_context(found);
  *out = found;
  return 0;
}

uint32_t get_formatted_carrier_name(RZ_CALL_CTX_* ctx, PROV_CONTEXT* prov, KCAR_CURRENT_PARAMS* cp, uint32_t flags,
                                    char** out) {
  KCAR_CTX_STATE* st = kstate(cp);
  if (st == nullptr || out == nullptr || cp->reader == nullptr) return AZU_ERROR_INVALID_PARAMETER;
  *out = nullptr;
  CARRIER_NAMES* n = st->names;
  uint32_t r = 0;
  if (n->media_type[0] == 0 && (r = rdr_info_carrier_type(cp->reader, n->media_type)) != 0) return r;
  const bool none = (n->name_flags & KCAR_NAME_NO_CONTAINER) != 0;
  if (none && flags != KCAR_FORM_FQCN) return AZU_NTE_BAD_FLAGS;
  int unique_flag = 0;
  if (rdr_get_support_flag(cp->reader, 1, &unique_flag) == 0 && unique_flag) {
    char* u = nullptr;
    if ((r = get_unique_number(ctx, prov, cp, &u)) != 0) return r;
    if (!RZC_RWLOCK_WRLOCK_impl(ctx, &st->lock)) {
      rFreeMemory(ctx, u);
      SUPPORT_TRACE(SUPPORT_TRACE_ERROR, "Cannot acquire lock");
      return AZU_NTE_FAIL;
    }
    std::swap(n->unique, u);
    RZC_RWLOCK_UNLOCK(ctx, &st->lock);
    rFreeMemory(ctx, u);
  }
  if (!none && !by_name(cp) && !(st->container_state & KCAR_CSTATE_NEW)) {
    if ((cp->universal_flags & KCAR_CARRIER_FOLDERS) && !(st->reader_state & KCAR_RSTATE_FOLDER) &&
        (r = car_my_folder_open(ctx, prov, cp)) != 0)
      return r;
    char* stored = nullptr;
    if ((r = get_carrier_name(ctx, prov, cp, &stored)) != 0) return r;
    if (!RZC_RWLOCK_WRLOCK_impl(ctx, &st->lock)) {
      rFreeMemory(ctx, stored);
      SUPPORT_TRACE(SUPPORT_TRACE_ERROR, "Cannot acquire lock");
      return AZU_NTE_FAIL;
    }
    std::swap(n->name, stored);
    cp->container_name = n->name;
    RZC_RWLOCK_UNLOCK(ctx, &st->lock);
    rFreeMemory(ctx, stored);
  }
  char* text = nullptr;
  if (flags & KCAR_FORM_UNIQUE) {
    if ((r = make_unique_name(ctx, n, &text)) != 0) return r;
  } else if (!none && n->name != nullptr) {
    if ((text = kcar_strdup(ctx, n->name)) == nullptr) return AZU_NTE_NO_MEMORY;
  }
  if (flags & KCAR_FORM_FQCN) {
    char* fq = nullptr;
    r = make_fqcn_name(ctx, get_current_reader_name(cp), none ? nullptr : text, &fq);
    rFreeMemory(ctx, text);
    if (r != 0) return r;
    text = fq;
  }
  if (text == nullptr) return AZU_NTE_BAD_FLAGS;
  *out = text;
  return 0;
}

int kcar_get_fqcn(RZ_CALL_CTX_* ctx, KCAR_CURRENT_PARAMS* cp, uint32_t* length, char* buffer) {
  KCAR_CTX_STATE* st = kstate(cp);
  if (st == nullptr || st->names == nullptr || cp->reader == nullptr || length == nullptr) {
    rSetLastError(ctx, AZU_ERROR_INVALID_PARAMETER);
    return 0;
  }
  char* text = nullptr;
  kcar_op_lock(cp);
  uint32_t r = get_formatted_carrier_name(ctx, prov_of(ctx), cp, KCAR_FORM_FQCN, &text);
  kcar_release_context(cp);
  if (r == 0) r = text ? kcar_text_out(text, buffer, length) : AZU_NTE_BAD_KEY_STATE;
  rFreeMemory(ctx, text);
  if (r != 0) {
    rSetLastError(ctx, r);
    return 0;
  }
  return 1;
}
