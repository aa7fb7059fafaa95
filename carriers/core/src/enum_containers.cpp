// Container enumeration: one reader is connected per step with a private work context; its
// applets and then the folders of each applet are stepped through, the state kept between the
// calls, and one container record is made per call.
#include "kcar/enum_containers.h"

#include <strings.h>

#include <cstring>
#include <new>
#include <string>
#include <vector>

#include "azu/status.h"
#include "azu/support/trace.h"
#include "carriers/rdr.h"
#include "carriers/supsys.h"
#include "kcar/carrier.h"
#include "kcar/carrier_names.h"
#include "kcar/choice.h"
#include "kcar/client_settings.h"
#include "kcar/context.h"
#include "kcar/files.h"
#include "kcar/names.h"
#include "kcar/lifecycle.h"
#include "kcar/virtual_split.h"
#include "kcont/header.h"

struct KCAR_ENUM_CONTAINERS {
  CONTAINER_HANDLE* handle = nullptr;
  KCAR_RDR_SLOT* slot = nullptr;
  TSupSysFind_* search = nullptr;
  KCAR_CURRENT_PARAMS* work = nullptr;  // the context of the current reader
  uint32_t flags = 0;
  int state = 0;                        // 0 next reader, 1 next applet, 2 next folder
  uint32_t applet = 0;
  uint32_t applets = 0;
  TRdrFolderEnum* folders = nullptr;    // the folder enumeration of the current applet
  std::string folder_buffer;            // sized for its longest folder name
  std::string media_type;               // the restrictions; empty: none
  std::string reader_only;
  KCAR_CARRIER_TYPES types{};
  std::string pending;                  // a record not yet handed out
  VNK_ENUM* virtual_names = nullptr;    // state 3: the containers of a virtual split-container reader
};

namespace {

constexpr uint32_t kMaxRecord = 847;
constexpr uint32_t kFormFlags = KCAR_FORM_UNIQUE | KCAR_FORM_FQCN;
constexpr uint32_t kMachine = 0x20u;
constexpr uint32_t kCheckProviderType = 0x100u;
constexpr uint32_t kInformation = 0x400u;

PROV_CONTEXT* prov_of(KCAR_ENUM_CONTAINERS* e) { return e->handle->prov; }

std::string take(RZ_CALL_CTX_* ctx, char* text) {
  std::string s = text ? text : "";
  rFreeMemory(ctx, text);
  return s;
}

// The key algorithms a provider type offers: each GOST type its own family's signature and
// agreement keys, the other types what their names say; a type not listed checks nothing.
bool suits_provider_type(uint32_t type, ALG_ID alg) {
  static const struct {
    uint32_t type;
    ALG_ID algs[4];
  } kLists[] = {
      {75, {0x2E23u, 0xAA24u, 0xAA25u, 0}},  {80, {0x2E49u, 0xAA46u, 0xAA47u, 0}},
      {81, {0x2E3Du, 0xAA42u, 0xAA43u, 0}},  {24, {0x2400u, 0xA400u, 0, 0}},
      {16, {0x2203u, 0xAA05u, 0, 0}},
  };
  for (const auto& l : kLists) {
    if (l.type != type) continue;
    for (ALG_ID a : l.algs)
      if (a != 0 && a == alg) return true;
    return false;
  }
  return true;
}

}  // namespace

bool header_suits_provider(PROV_CONTEXT* prov, const FKC_KC_READ& h) {
  if (h.flags & FKC_FLAG_NO_KEYS) return true;
  if (!suits_provider_type(prov->info.type, h.keys[0].alg)) return false;
  return !(h.flags & FKC_FLAG_SECOND_KEY) || suits_provider_type(prov->info.type, h.keys[1].alg);
}

namespace {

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

void drop_work(RZ_CALL_CTX_* ctx, KCAR_ENUM_CONTAINERS* e) {
  vnk_enum_close(e->virtual_names);
  e->virtual_names = nullptr;
  if (e->work == nullptr) return;
  kcar_op_lock(e->work);
  if (e->folders != nullptr) car_folder_enum_close(ctx, e->work, e->folders);
  e->folders = nullptr;
  delete_current_params(ctx, e->work, 1, 0);
  e->work = nullptr;
}

// Takes the next reader of the search that fits the restrictions and whose carrier connects:
// true with its work context locked and connected, false when none is left.
bool take_reader(RZ_CALL_CTX_* ctx, KCAR_ENUM_CONTAINERS* e) {
  PROV_CONTEXT* prov = prov_of(e);
  for (;;) {
    drop_work(ctx, e);
    TSupSysContext_* reader = nullptr;
    if (supsys_find_next(e->search, &reader) != 0) return false;
    uint32_t positions = 0;
    get_start_auth_positions(ctx, prov->flags & 0x7Fu, &positions);
    CARRIER_NAMES empty{};
    const bool made = create_new_current_params(ctx, prov->flags & 0x7Fu, nullptr, &empty, reader, e->slot,
                                                positions, &e->work) == 0;
    supsys_context_free(reader);
    if (!made) {
      e->work = nullptr;
      continue;
    }
    kcar_op_lock(e->work);
    char type[RDR_CARRIER_TYPE_LEN] = {};
    uint32_t applets = 0;
    const bool ok =
        rdr_info_carrier_type(e->work->reader, type) == 0 &&
        (e->media_type.empty() || strcasecmp(e->media_type.c_str(), type) == 0) &&
        (e->reader_only.empty() || strcasecmp(e->reader_only.c_str(), get_current_reader_name(e->work)) == 0) &&
        supsys_connect(e->work->reader) == 0 && car_connect_carrier(ctx, prov, e->work, &applets) == 0 &&
        car_local_machine(ctx, prov, e->work, (e->flags & kMachine) ? 1 : 0) == 0;
    if (!ok) {
      kcar_release_context(e->work);
      continue;
    }
    e->applet = 0;
    e->applets = applets;
    return true;
  }
}

// The names of the applet's carrier as the enumeration asks for them.
struct Candidate {
  CARRIER_NAMES names{};
  char* name = nullptr;    // owned
  char* unique = nullptr;  // owned
  uint8_t info[2] = {};
};

void free_candidate(RZ_CALL_CTX_* ctx, Candidate& c) {
  rFreeMemory(ctx, c.name);
  rFreeMemory(ctx, c.unique);
  c.name = c.unique = nullptr;
}

// The configuration's FilterEnumByProviderType decides the provider-type check when it is set,
// else flag 0x100.
bool check_provider_type(KCAR_ENUM_CONTAINERS* e) {
  const KCAR_CONTEXT* m = prov_of(e)->manager;
  const uint32_t filter = m != nullptr ? m->provider_type_filter : 2;
  return filter == 2 ? (e->flags & kCheckProviderType) != 0 : filter != 0;
}

// The header is read for the provider-type check, and for the information bytes on carriers
// whose keys are not on the card.
bool wants_header(KCAR_ENUM_CONTAINERS* e) {
  return check_provider_type(e) || ((e->flags & kInformation) && !(e->work->carrier_flags & KCAR_CARRIER_KEYS_ON_CARD));
}

// Opens the folder and reads its container's name and, when the flags ask, its header: false
// passes the folder over.
bool read_folder(RZ_CALL_CTX_* ctx, KCAR_ENUM_CONTAINERS* e, const char* folder, Candidate& c) {
  PROV_CONTEXT* prov = prov_of(e);
  KCAR_CURRENT_PARAMS* cp = e->work;
  if (car_folder_open(ctx, prov, cp, folder, 0) != 0) return false;
  bool ok = false;
  // On carriers whose folders are the names (a PKCS #11 token's key pairs) the folder's name is the
  // container's; the others keep it in the folder's name file.
  if (cp->universal_flags & KCAR_CARRIER_FOLDER_IS_NAME) {
    const size_t n = std::strlen(folder) + 1;
    c.name = static_cast<char*>(rAllocMemory(ctx, n, 0));
    ok = c.name != nullptr;
    if (ok) std::memcpy(c.name, folder, n);
  } else {
    ok = get_carrier_name(ctx, prov, cp, &c.name, nullptr) == 0 && c.name != nullptr;
    // The listing finishes an unfinished creation or deletion that it meets.
    if (!ok && folder_unfinished(ctx, prov, cp)) {
      car_folder_close(ctx, cp);
      finish_unfinished_folder(ctx, prov, cp, folder);
      return false;
    }
  }
  if (ok && wants_header(e)) {
    FKC_KC_READ h;
    ok = kcont::read_header_info(ctx, prov, cp, h) == 0 && (!check_provider_type(e) || header_suits_provider(prov, h));
    if (ok && (e->flags & kInformation)) {
      const bool second = (h.flags & FKC_FLAG_SECOND_KEY) != 0;
      if ((h.keys[0].key_flags & 0x1u) && (!second || (h.keys[1].key_flags & 0x1u)) && !(h.flags & FKC_FLAG_NO_KEYS))
        c.info[1] |= 0x01u;
    }
    free_header_info(h);
  }
  car_folder_close(ctx, cp);
  c.info[0] = 2;
  return ok;
}

// The next container of the current reader into out: true, or false when its applets ran out.
bool next_in_reader(RZ_CALL_CTX_* ctx, KCAR_ENUM_CONTAINERS* e, std::string& out) {
  PROV_CONTEXT* prov = prov_of(e);
  KCAR_CURRENT_PARAMS* cp = e->work;
  const uint32_t form = e->flags & kFormFlags;
  for (;;) {
    if (e->state == 1) {
      if (e->applet >= e->applets) return false;
      const uint32_t applet = e->applet;
      if (car_select_applet(ctx, prov, cp, applet, 1) != 0 || !is_valid_applet(ctx, e->handle, cp, 0, &e->types)) {
        ++e->applet;
        continue;
      }
      if (kcar_keeps_virtual_split(cp)) {
        // The scan for parts opens containers of other readers: this reader is let go meanwhile.
        ++e->applet;
        kcar_release_context(cp);
        const uint32_t r = vnk_enum_open(ctx, prov, cp, &e->virtual_names);
        kcar_op_lock(cp);
        if (r == 0) e->state = 3;
        continue;
      }
      if (cp->universal_flags & KCAR_CARRIER_FOLDERS) {
        size_t longest = 0;
        if (car_folder_enum_open(ctx, prov, cp, &e->folders, &longest, nullptr, 0) != 0) {
          e->folders = nullptr;
          ++e->applet;
          continue;
        }
        e->folder_buffer.assign(longest + 2, '\0');
        e->state = 2;
        continue;
      }
      // A carrier without folders holds one container.
      ++e->applet;
      Candidate c;
      char* name = nullptr;
      bool ok = get_formatted_carrier_name(ctx, prov, cp, 0, &name) == 0 && name != nullptr;
      if (ok) ok = get_unique_number(ctx, prov, cp, &c.unique) == 0;
      c.name = name;
      ok = ok && rdr_info_carrier_type(cp->reader, c.names.media_type) == 0;
      c.names.unique = c.unique;
      c.names.name = c.name;
      if (ok && make_record(ctx, get_current_reader_name(cp), c.names, form, out)) {
        int icons = 0;
        if ((e->flags & kInformation) && rdr_get_support_flag(cp->reader, 5, &icons) == 0 && icons) c.info[1] |= 0x02u;
        if (e->flags & kInformation) out.append(reinterpret_cast<const char*>(c.info), 2);
        free_candidate(ctx, c);
        return true;
      }
      free_candidate(ctx, c);
      continue;
    }
    if (e->state == 3) {
      std::vector<char> name(vnk_enum_name_length(e->virtual_names) + 1);
      if (vnk_enum_next(e->virtual_names, name.data()) != 0) {
        vnk_enum_close(e->virtual_names);
        e->virtual_names = nullptr;
        e->state = 1;
        continue;
      }
      Candidate c;
      bool ok = get_unique_number(ctx, prov, cp, &c.unique) == 0 && rdr_info_carrier_type(cp->reader, c.names.media_type) == 0;
      c.names.unique = c.unique;
      c.names.name = name.data();
      ok = ok && make_record(ctx, get_current_reader_name(cp), c.names, form, out);
      if (ok && (e->flags & kInformation)) out.append(reinterpret_cast<const char*>(c.info), 2);
      free_candidate(ctx, c);
      if (ok) return true;
      continue;
    }
    // State 2: the folders of the current applet.
    if (car_folder_enum_next(ctx, prov, cp, e->folders, e->folder_buffer.data()) != 0) {
      car_folder_enum_close(ctx, cp, e->folders);
      e->folders = nullptr;
      ++e->applet;
      e->state = 1;
      continue;
    }
    const std::string folder = e->folder_buffer.c_str();
    Candidate c;
    bool ok = read_folder(ctx, e, folder.c_str(), c) && get_unique_number(ctx, prov, cp, &c.unique) == 0 &&
              rdr_info_carrier_type(cp->reader, c.names.media_type) == 0;
    if (ok) {
      c.names.unique = c.unique;
      c.names.name = c.name;
      // Every container goes by its folder and the name's check value; on carriers whose folders
      // are the names that unique name opens too (the folder is the name).
      c.names.folder = const_cast<char*>(folder.c_str());
      uint16_t crc = 0;
      CRC16l(&crc, c.name);
      c.names.name_crc = crc;
      c.names.name_flags = KCAR_NAME_CRC_VALID;
      ok = make_record(ctx, get_current_reader_name(cp), c.names, form, out);
    }
    if (ok) {
      int icons = 0;
      if ((e->flags & kInformation) && rdr_get_support_flag(cp->reader, 5, &icons) == 0 && icons) c.info[1] |= 0x02u;
      if (e->flags & kInformation) out.append(reinterpret_cast<const char*>(c.info), 2);
    }
    free_candidate(ctx, c);
    if (ok) return true;
  }
}

// The next record of the enumeration: 0 or 259.
uint32_t advance(RZ_CALL_CTX_* ctx, KCAR_ENUM_CONTAINERS* e, std::string& out) {
  for (;;) {
    if (e->state == 0) {
      if (!take_reader(ctx, e)) return AZU_ERROR_NO_MORE_ITEMS;
      e->state = 1;
    } else {
      kcar_op_lock(e->work);
    }
    const bool found = next_in_reader(ctx, e, out);
    if (!found) {
      if (e->folders != nullptr) car_folder_enum_close(ctx, e->work, e->folders);
      e->folders = nullptr;
      e->state = 0;
    }
    kcar_release_context(e->work);
    if (found) return 0;
  }
}

}  // namespace

uint32_t kcar_enum_containers_get_maxlen(uint32_t flags) {
  uint32_t n = (flags & KCAR_FORM_UNIQUE) ? 2 * kMaxRecord : kMaxRecord;
  return (flags & kInformation) ? n + 2 : n;
}

uint32_t ins_kcar_enum_containers_open(RZ_CALL_CTX_* ctx, CONTAINER_HANDLE* handle, KCAR_RDR_SLOT* readers,
                                       const void* filter_arg, TSupSysFilter filter, KCAR_ENUM_CONTAINERS** out,
                                       uint32_t* length, uint32_t flags) {
  if (handle == nullptr || handle->prov == nullptr || length == nullptr || out == nullptr)
    return AZU_ERROR_INVALID_PARAMETER;
  *out = nullptr;
  if (readers == nullptr || kcar_refresh_rdr_list(ctx, readers) == 0) return AZU_NTE_PROVIDER_DLL_FAIL;
  auto* e = new (std::nothrow) KCAR_ENUM_CONTAINERS;
  if (e == nullptr) return AZU_NTE_NO_MEMORY;
  e->handle = handle;
  e->slot = readers;
  e->flags = flags;
  auto fail = [&](uint32_t r) {
    kcar_enum_containers_close(ctx, e);
    return r;
  };
  if (kcar_get_carrier_types(ctx, handle, &e->types) != 0) return fail(AZU_NTE_PROVIDER_DLL_FAIL);
  const uint32_t found = filter != nullptr ? supsys_find_open_ext(readers->list, &e->search, filter_arg, filter)
                                           : supsys_find_open(readers->list, &e->search);
  if (found != 0) {
    e->search = nullptr;
    return fail(AZU_NTE_PROVIDER_DLL_FAIL);
  }
  char media[256] = {};
  const uint32_t r = car_media_type_get(ctx, handle, media);
  if (r != 0 && r != AZU_ERROR_FILE_NOT_FOUND) return fail(r);
  e->media_type = media;
  // A handle opened on a carrier enumerates that reader alone.
  if (KCAR_CURRENT_PARAMS* open = handle->carrier; open != nullptr && open->reader != nullptr) {
    kcar_op_lock(open);
    char type[RDR_CARRIER_TYPE_LEN] = {};
    const uint32_t t = rdr_info_carrier_type(open->reader, type);
    e->reader_only = get_current_reader_name(open);
    kcar_release_context(open);
    if (t != 0) return fail(t);
  }
  if (*length == 0) *length = kcar_enum_containers_get_maxlen(flags);
  *out = e;
  return 0;
}

uint32_t kcar_enum_containers_open(RZ_CALL_CTX_* ctx, CONTAINER_HANDLE* handle, KCAR_RDR_SLOT* readers,
                                   KCAR_ENUM_CONTAINERS** out, uint32_t* length, uint32_t flags) {
  return ins_kcar_enum_containers_open(ctx, handle, readers, nullptr, nullptr, out, length, flags);
}

uint32_t kcar_enum_containers_next(RZ_CALL_CTX_* ctx, KCAR_ENUM_CONTAINERS* e, char* buffer, uint32_t* length) {
  if (e == nullptr || length == nullptr) return AZU_ERROR_NO_MORE_ITEMS;
  const uint32_t longest = kcar_enum_containers_get_maxlen(e->flags);
  if (buffer == nullptr || *length == 0) {
    *length = longest;
    return 0;
  }
  if (e->pending.empty()) {
    if (uint32_t r = advance(ctx, e, e->pending)) return r;
  }
  // A record that does not fit is kept and handed out by the next call.
  if (e->pending.size() > *length) {
    *length = longest;
    return AZU_ERROR_MORE_DATA;
  }
  std::memcpy(buffer, e->pending.data(), e->pending.size());
  e->pending.clear();
  return 0;
}

void kcar_enum_containers_close(RZ_CALL_CTX_* ctx, KCAR_ENUM_CONTAINERS* e) {
  if (e == nullptr) return;
  drop_work(ctx, e);
  if (e->search != nullptr) supsys_find_close(e->search);
  vnk_enum_close(e->virtual_names);
  delete e;
}

TSupSysContext_* kcar_enum_containers_reader(const KCAR_ENUM_CONTAINERS* e) {
  return e != nullptr && e->work != nullptr ? e->work->reader : nullptr;
}

uint32_t kcar_enum_containers_get_flags(const KCAR_ENUM_CONTAINERS* e) {
  if (e == nullptr || e == reinterpret_cast<const KCAR_ENUM_CONTAINERS*>(~uintptr_t{0})) return 0;
  return e->flags;
}

void kcar_enum_containers_set_flag(KCAR_ENUM_CONTAINERS* e, uint32_t flag) {
  if (e != nullptr && e != reinterpret_cast<KCAR_ENUM_CONTAINERS*>(~uintptr_t{0})) e->flags |= flag;
}
