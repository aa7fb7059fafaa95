// Container enumeration: each reader of the list is connected once, its applets and folders are
// walked with a private work context, and the names of every container are formatted when the
// enumeration opens; the calls that follow hand out one record each.
#include "kcar/enum_containers.h"

#include <cstring>

#include <string>
#include <vector>

#include "azu/status.h"
#include "azu/support/trace.h"
#include "carriers/rdr.h"
#include "carriers/supsys.h"
#include "kcar/carrier.h"
#include "kcar/carrier_names.h"
#include "kcar/choice.h"
#include "kcar/context.h"
#include "kcar/files.h"
#include "kcar/names.h"

struct KCAR_ENUM_CONTAINERS {
  uint32_t flags = 0;
  std::vector<std::string> records;  // each with its zero bytes
  size_t next = 0;
};

namespace {

constexpr uint32_t kMaxRecord = 847;
constexpr uint32_t kFormFlags = KCAR_FORM_UNIQUE | KCAR_FORM_FQCN;

std::string take(RZ_CALL_CTX_* ctx, char* text) {
  std::string s = text ? text : "";
  rFreeMemory(ctx, text);
  return s;
}

// The record of one container: the unique name (fully qualified with 0x10) and the plain name
// (prefixed with the reader with 0x10), the fully qualified name alone, or the plain name.
bool make_record(RZ_CALL_CTX_* ctx, const char* reader, CARRIER_NAMES& names, uint32_t flags, std::string& out) {
  if (names.name == nullptr || names.name[0] == 0 || reader == nullptr || reader[0] == 0) return false;
  const std::string plain = names.name;
  const std::string fq_prefix = std::string(KCAR_FQCN_PREFIX) + reader + "\\";
  if (flags & KCAR_FORM_UNIQUE) {
    char* unique = nullptr;
    if (make_unique_name(ctx, &names, &unique) != 0) return false;
    std::string u = take(ctx, unique);
    if (flags & KCAR_FORM_FQCN) u = fq_prefix + u;
    out = u + '\0' + ((flags & KCAR_FORM_FQCN) ? fq_prefix + plain : plain) + '\0';
  } else if (flags & KCAR_FORM_FQCN) {
    out = fq_prefix + plain + '\0';
  } else {
    out = plain + '\0';
  }
  return true;
}

// The containers in the folders of the selected applet.
void folder_records(RZ_CALL_CTX_* ctx, PROV_CONTEXT* prov, KCAR_CURRENT_PARAMS* cp, CARRIER_NAMES base,
                    uint32_t flags, std::vector<std::string>& out) {
  TRdrFolderEnum* e = nullptr;
  size_t longest = 0;
  if (car_folder_enum_open(ctx, prov, cp, &e, &longest, nullptr, 0) != 0) return;
  std::vector<std::string> folders;
  std::string buf(longest + 2, '\0');
  while (car_folder_enum_next(ctx, prov, cp, e, buf.data()) == 0) folders.emplace_back(buf.c_str());
  car_folder_enum_close(ctx, cp, e);
  const std::string reader = get_current_reader_name(cp);
  for (const std::string& f : folders) {
    char* name = nullptr;
    // On carriers whose folders are the names the folder's name is the container's.
    if (cp->universal_flags & KCAR_CARRIER_FOLDER_IS_NAME) {
      name = static_cast<char*>(rAllocMemory(ctx, f.size() + 1, 0));
      if (name == nullptr) continue;
      std::memcpy(name, f.c_str(), f.size() + 1);
    } else if (get_container_name_in_folder(ctx, prov, cp, f.c_str(), &name) != 0 || name == nullptr) {
      rFreeMemory(ctx, name);
      continue;
    }
    CARRIER_NAMES n = base;
    n.folder = const_cast<char*>(f.c_str());
    n.name = name;
    uint16_t crc = 0;
    CRC16l(&crc, name);
    n.name_crc = crc;
    n.name_flags = KCAR_NAME_CRC_VALID;
    std::string rec;
    if (make_record(ctx, reader.c_str(), n, flags, rec)) out.push_back(rec);
    rFreeMemory(ctx, name);
  }
}

// The one container of a carrier without folders.
void carrier_record(RZ_CALL_CTX_* ctx, PROV_CONTEXT* prov, KCAR_CURRENT_PARAMS* cp, CARRIER_NAMES base,
                    uint32_t flags, std::vector<std::string>& out) {
  char* name = nullptr;
  if (get_formatted_carrier_name(ctx, prov, cp, 0, &name) != 0) return;
  std::string plain = take(ctx, name);
  CARRIER_NAMES n = base;
  n.name = plain.data();
  std::string rec;
  if (make_record(ctx, get_current_reader_name(cp), n, flags, rec)) out.push_back(rec);
}

// Every container of one reader; a reader, applet or folder that fails is passed over.
void reader_records(RZ_CALL_CTX_* ctx, PROV_CONTEXT* prov, KCAR_RDR_SLOT* slot, TSupSysContext_* reader,
                    uint32_t flags, std::vector<std::string>& out) {
  uint32_t positions = 0;
  get_start_auth_positions(ctx, prov->flags & 0x7Fu, &positions);
  CARRIER_NAMES empty{};
  KCAR_CURRENT_PARAMS* cp = nullptr;
  if (create_new_current_params(ctx, prov->flags & 0x7Fu, nullptr, &empty, reader, slot, positions, &cp) != 0) return;
  kcar_op_lock(cp);
  uint32_t applets = 0;
  if (supsys_connect(cp->reader) == 0 && car_connect_carrier(ctx, prov, cp, &applets) == 0 &&
      car_local_machine(ctx, prov, cp, (flags & 0x20u) ? 1 : 0) == 0) {
    for (uint32_t i = 0; i < applets; ++i) {
      if (car_select_applet(ctx, prov, cp, i, 1) != 0) continue;
      CARRIER_NAMES base{};
      if (rdr_info_carrier_type(cp->reader, base.media_type) != 0) continue;
      char* unique = nullptr;
      if (get_unique_number(ctx, prov, cp, &unique) != 0) continue;
      base.unique = unique;
      if (cp->universal_flags & KCAR_CARRIER_FOLDERS)
        folder_records(ctx, prov, cp, base, flags, out);
      else
        carrier_record(ctx, prov, cp, base, flags, out);
      rFreeMemory(ctx, unique);
    }
  }
  delete_current_params(ctx, cp, 1, 0);
}

}  // namespace

uint32_t kcar_enum_containers_get_maxlen(uint32_t flags) {
  uint32_t n = (flags & KCAR_FORM_UNIQUE) ? 2 * kMaxRecord : kMaxRecord;
  return (flags & 0x400u) ? n + 2 : n;
}

uint32_t kcar_enum_containers_open(RZ_CALL_CTX_* ctx, PROV_CONTEXT* prov, KCAR_RDR_SLOT* readers,
                                   KCAR_ENUM_CONTAINERS** out, uint32_t* length, uint32_t flags) {
  if (prov == nullptr || length == nullptr || out == nullptr) return AZU_ERROR_INVALID_PARAMETER;
  *out = nullptr;
  if (readers == nullptr || kcar_refresh_rdr_list(ctx, readers) == 0) return AZU_NTE_PROVIDER_DLL_FAIL;
  TSupSysFind_* search = nullptr;
  if (supsys_find_open(readers->list, &search) != 0) return AZU_NTE_PROVIDER_DLL_FAIL;
  auto* e = new (std::nothrow) KCAR_ENUM_CONTAINERS;
  if (e == nullptr) {
    supsys_find_close(search);
    return AZU_NTE_NO_MEMORY;
  }
  e->flags = flags;
  TSupSysContext_* reader = nullptr;
  while (supsys_find_next(search, &reader) == 0) {
    reader_records(ctx, prov, readers, reader, flags & (kFormFlags | 0x20u), e->records);
    supsys_context_free(reader);
    reader = nullptr;
  }
  supsys_find_close(search);
  if (*length == 0) *length = kcar_enum_containers_get_maxlen(flags);
  *out = e;
  return 0;
}

uint32_t kcar_enum_containers_next(KCAR_ENUM_CONTAINERS* e, char* buffer, uint32_t* length) {
  if (e == nullptr || length == nullptr) return AZU_ERROR_NO_MORE_ITEMS;
  const uint32_t longest = kcar_enum_containers_get_maxlen(e->flags);
  if (buffer == nullptr || *length == 0) {
    *length = longest;
    return 0;
  }
  if (e->next >= e->records.size()) return AZU_ERROR_NO_MORE_ITEMS;
  const std::string& r = e->records[e->next];
  if (r.size() > *length) {
    *length = longest;
    return AZU_ERROR_MORE_DATA;
  }
  std::memcpy(buffer, r.data(), r.size());
  ++e->next;
  return 0;
}

void kcar_enum_containers_close(KCAR_ENUM_CONTAINERS* e) { delete e; }

uint32_t kcar_enum_containers_get_flags(const KCAR_ENUM_CONTAINERS* e) {
  if (e == nullptr || e == reinterpret_cast<const KCAR_ENUM_CONTAINERS*>(~uintptr_t{0})) return 0;
  return e->flags;
}

void kcar_enum_containers_set_flag(KCAR_ENUM_CONTAINERS* e, uint32_t flag) {
  if (e != nullptr && e != reinterpret_cast<KCAR_ENUM_CONTAINERS*>(~uintptr_t{0})) e->flags |= flag;
}
