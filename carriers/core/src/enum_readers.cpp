// Reader enumeration: one reader is taken per step with a private work context; with 0x20 its
// applets are stepped through one record at a time, the state kept between the calls.
#include <strings.h>

#include <algorithm>
#include <cstring>
#include <new>
#include <string>

#include "azu/status.h"
#include "carriers/rdr.h"
#include "carriers/supsys.h"
#include "kcar/carrier.h"
#include "kcar/carrier_names.h"
#include "kcar/choice.h"
#include "kcar/client_settings.h"
#include "kcar/context.h"
#include "kcar/enum_containers.h"
#include "kcar/params.h"

struct KCAR_ENUM_READERS {
  CONTAINER_HANDLE* handle = nullptr;
  KCAR_RDR_SLOT* slot = nullptr;
  TSupSysFind_* search = nullptr;
  KCAR_CURRENT_PARAMS* work = nullptr;  // the context of the current reader
  uint32_t flags = 0;
  bool in_reader = false;               // stepping through the applets of the current reader
  uint32_t applet = 0;
  uint32_t applets = 0;
  bool applet_found = false;
  std::string display;                  // the current reader's display name
  std::string media_type;               // the restriction; empty: none
  KCAR_CARRIER_TYPES types{};
  std::string pending;                  // a record not yet handed out
};

namespace {

constexpr uint32_t kMaxReaderRecord = 298;
constexpr uint32_t kAcceptedFlags = 0x01u | 0x02u | KCAR_ENUM_APPLETS | KCAR_ENUM_CONNECTED;
constexpr const char* kNoMedia = "NO_MEDIA";
constexpr const char* kNoUnique = "NO_UNIQUE";

PROV_CONTEXT* prov_of(KCAR_ENUM_READERS* e) { return e->handle->prov; }

void drop_work(RZ_CALL_CTX_* ctx, KCAR_ENUM_READERS* e) {
  if (e->work == nullptr) return;
  kcar_op_lock(e->work);
  delete_current_params(ctx, e->work, 1, 0);
  e->work = nullptr;
}

// The record of the current reader; marker null: without the unique-number field.
std::string record(KCAR_ENUM_READERS* e, const char* marker) {
  std::string r = e->display + '\0' + get_current_reader_name(e->work) + '\0';
  if (marker != nullptr) r += std::string(marker) + '\0';
  r += static_cast<char>(get_carrier_flags(e->work));
  return r;
}

bool connect(RZ_CALL_CTX_* ctx, KCAR_ENUM_READERS* e) {
  if (kstate(e->work)->reader_state & KCAR_RSTATE_CONNECTED) return true;
  uint32_t n = 0;
  if (supsys_connect(e->work->reader) != 0 || car_connect_carrier(ctx, prov_of(e), e->work, &n) != 0) return false;
  e->applets = n;
  return true;
}

// Takes the next reader of the search whose carrier type fits: true with its work context, false
// when none is left.
bool take_reader(RZ_CALL_CTX_* ctx, KCAR_ENUM_READERS* e) {
  for (;;) {
    drop_work(ctx, e);
    e->display.clear();
    TSupSysContext_* reader = nullptr;
    if (supsys_find_next(e->search, &reader) != 0) return false;
    char name[256] = {};
    size_t len = sizeof name;
    uint32_t positions = 0;
    PROV_CONTEXT* prov = prov_of(e);
    get_start_auth_positions(ctx, prov->flags & 0x7Fu, &positions);
    CARRIER_NAMES empty{};
    bool ok = supsys_register_name(reader, &len, name) == 0 &&
              create_new_current_params(ctx, prov->flags & 0x7Fu, nullptr, &empty, reader, e->slot, positions,
                                        &e->work) == 0;
    supsys_context_free(reader);
    if (!ok) continue;
    char type[RDR_CARRIER_TYPE_LEN] = {};
    if (rdr_info_carrier_type(e->work->reader, type) != 0) continue;
    if (!e->media_type.empty() && strcasecmp(e->media_type.c_str(), type) != 0) continue;
    e->display = name;
    e->applet = 0;
    e->applets = 0;
    e->applet_found = false;
    return true;
  }
}

// The record of the next valid applet of the current reader; false when its applets ran out.
bool next_applet(RZ_CALL_CTX_* ctx, KCAR_ENUM_READERS* e, std::string& out) {
  PROV_CONTEXT* prov = prov_of(e);
  for (; e->applet < e->applets; ++e->applet) {
    if (car_select_applet(ctx, prov, e->work, e->applet, 1) != 0) continue;
    if (!is_valid_applet(ctx, e->handle, e->work, 0, &e->types)) continue;
    e->applet_found = true;
    ++e->applet;
    int unique_numbers = 0;
    if (rdr_get_support_flag(e->work->reader, 1, &unique_numbers) != 0 || !unique_numbers) {
      out = record(e, kNoUnique);
      return true;
    }
    char* unique = nullptr;
    if (get_unique_number(ctx, prov, e->work, &unique) != 0 || unique == nullptr) {
      out = record(e, kNoMedia);
    } else {
      out = record(e, unique);
    }
    rFreeMemory(ctx, unique);
    return true;
  }
  return false;
}

// The next record of the enumeration: 0 or 259.
uint32_t advance(RZ_CALL_CTX_* ctx, KCAR_ENUM_READERS* e, std::string& out) {
  const bool applets = e->flags & KCAR_ENUM_APPLETS;
  const bool connected_only = e->flags & KCAR_ENUM_CONNECTED;
  for (;;) {
    if (!e->in_reader) {
      if (!take_reader(ctx, e)) return AZU_ERROR_NO_MORE_ITEMS;
      kcar_op_lock(e->work);
      const bool connected = (connected_only || applets) && connect(ctx, e);
      if (connected_only && !connected) {
        kcar_release_context(e->work);
        continue;
      }
      if (!applets) {
        out = record(e, nullptr);
        kcar_release_context(e->work);
        return 0;
      }
      if (!connected) {
        out = record(e, kNoMedia);
        kcar_release_context(e->work);
        return 0;
      }
      e->in_reader = true;
    } else {
      kcar_op_lock(e->work);
    }
    const bool found = next_applet(ctx, e, out);
    if (found) {
      kcar_release_context(e->work);
      return 0;
    }
    e->in_reader = false;
    const bool none = !e->applet_found;
    if (none && !connected_only) out = record(e, kNoMedia);
    kcar_release_context(e->work);
    if (none && !connected_only) return 0;
  }
}

}  // namespace

uint32_t kcar_get_enum_readers_maxlen() { return kMaxReaderRecord; }

uint32_t kcar_enum_readers_open(RZ_CALL_CTX_* ctx, CONTAINER_HANDLE* handle, KCAR_RDR_SLOT* readers,
                                KCAR_ENUM_READERS** out, uint32_t flags, uint32_t* length) {
  if (handle == nullptr || handle->prov == nullptr || length == nullptr || out == nullptr)
    return AZU_ERROR_INVALID_PARAMETER;
  *out = nullptr;
  if (flags & ~kAcceptedFlags) return AZU_NTE_BAD_FLAGS;
  if (readers == nullptr) return AZU_NTE_PROVIDER_DLL_FAIL;
  auto* e = new (std::nothrow) KCAR_ENUM_READERS;
  if (e == nullptr) return AZU_NTE_NO_MEMORY;
  e->handle = handle;
  e->slot = readers;
  e->flags = flags;
  if (kcar_get_carrier_types(ctx, handle, &e->types) != 0) {
    delete e;
    return AZU_NTE_PROVIDER_DLL_FAIL;
  }
  char media[256] = {};
  uint32_t r = car_media_type_get(ctx, handle, media);
  if (r != 0 && r != AZU_ERROR_FILE_NOT_FOUND) {
    delete e;
    return r;
  }
  e->media_type = media;
  if (supsys_find_open(readers->list, &e->search) != 0) {
    delete e;
    return AZU_NTE_PROVIDER_DLL_FAIL;
  }
  if (*length == 0) *length = kMaxReaderRecord;
  *out = e;
  return 0;
}

uint32_t kcar_enum_readers_next(RZ_CALL_CTX_* ctx, KCAR_ENUM_READERS* e, char* buffer, uint32_t* length) {
  if (e == nullptr || length == nullptr) return AZU_ERROR_NO_MORE_ITEMS;
  if (e->pending.empty()) {
    if (buffer == nullptr || *length == 0) {
      *length = kMaxReaderRecord;
      return 0;
    }
    if (uint32_t r = advance(ctx, e, e->pending)) return r;
  }
  // A legal record may be longer than 298 bytes (a long nickname and unique number): its own
  // length is answered, so that a caller that grows its buffer gets it.
  const auto need = static_cast<uint32_t>(std::max<size_t>(kMaxReaderRecord, e->pending.size()));
  if (buffer == nullptr || *length == 0) {
    *length = need;
    return 0;
  }
  if (e->pending.size() > *length) {
    *length = need;
    return AZU_ERROR_MORE_DATA;
  }
  std::memcpy(buffer, e->pending.data(), e->pending.size());
  e->pending.clear();
  return 0;
}

void kcar_enum_readers_close(RZ_CALL_CTX_* ctx, KCAR_ENUM_READERS* e) {
  if (e == nullptr) return;
  drop_work(ctx, e);
  if (e->search != nullptr) supsys_find_close(e->search);
  delete e;
}
