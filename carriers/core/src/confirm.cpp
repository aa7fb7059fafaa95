// Signature confirmation, the carrier presence check and the container choice.
#include <algorithm>
#include <cstring>
#include <new>
#include <string>

#include "azu/status.h"
#include "azu/support/trace.h"
#include "carriers/rdr.h"
#include "carriers/supsys.h"
#include "kcar/auth.h"
#include "kcar/carrier.h"
#include "kcar/context.h"
#include "kcar/enum_containers.h"
#include "kcar/hash_storage.h"
#include "kcar/keyset.h"
#include "kcar/lifecycle.h"
#include "kcar/manager.h"
#include "kcar/names.h"
#include "kcar/reader_window.h"
#include "rzui/records.h"
#include "azu/support/loader.h"

bool kcar_presence_checked(RZ_CALL_CTX_* ctx, KCAR_CURRENT_PARAMS* cp) {
  KCAR_CONTEXT* mgr = kcar_manager_of(ctx);
  int removable = 0, virtual_split = 0;
  if (mgr != nullptr && mgr->work_without_carrier) return false;
  if (cp->reader == nullptr || rdr_get_support_flag(cp->reader, 0, &removable) != 0 || !removable) return false;
  if (rdr_get_support_flag(cp->reader, 3, &virtual_split) == 0 && virtual_split) return false;
  return !(is_software_password_container(cp) && kcar_protection_kind(cp) != KCAR_PROTECTION_PASSWORD);
}

uint32_t int_kcar_check_carrier(RZ_CALL_CTX_* ctx, CONTAINER_HANDLE* handle, KCAR_CURRENT_PARAMS* cp) {
  if (kstate(cp) == nullptr || !kcar_presence_checked(ctx, cp)) return 0;
  PROV_CONTEXT* prov = handle != nullptr ? handle->prov : nullptr;
  if (car_capture_reader(ctx, prov, cp) == 0) return 0;
  car_release_reader(cp);
  if (wnd_ask_insert_current_reader(ctx, prov, cp) == 0) return 0;
  SUPPORT_TRACE(SUPPORT_TRACE_ERROR, "The key carrier was not inserted.");
  return AZU_SCARD_W_REMOVED_CARD;
}

int kcar_check_carrier(RZ_CALL_CTX_* ctx, CONTAINER_HANDLE* handle) {
  if (handle == nullptr || kstate(handle->carrier) == nullptr) return kcar_answer(ctx, AZU_ERROR_INVALID_PARAMETER);
  if (!handle->check_carrier) return 1;
  KCAR_CURRENT_PARAMS* cp = handle->carrier;
  kcar_op_lock(cp);
  uint32_t r = int_kcar_check_carrier(ctx, handle, cp);
  kcar_release_context(cp);
  return kcar_answer(ctx, r);
}

uint32_t kcar_confirm_signature(RZ_CALL_CTX_* ctx, CONTAINER_HANDLE* handle, void* hash_object, ALG_ID hash_alg,
                                const uint8_t* hash, uint32_t hash_len) {
  KCAR_CONTEXT* mgr = kcar_manager_of(ctx);
  if (ctx == nullptr || mgr == nullptr || handle == nullptr || kstate(handle->carrier) == nullptr)
    return AZU_ERROR_INVALID_PARAMETER;
  if (hash_object == nullptr && !mgr->dtbs_display) return 0;
  KCAR_CURRENT_PARAMS* cp = handle->carrier;
  kcar_op_lock(cp);
  auto done = [&](uint32_t r) {
    kcar_release_context(cp);
    return r;
  };
  if (uint32_t r = prepare_for_container_operation(ctx, handle, cp, 2); r != 0) return done(r);
  if ((kstate(cp)->fkc_options & KCAR_FKC_OPTION_CARRIER_HASH) || (handle->prov->flags & PROV_FLAG_SILENT))
    return done(0);
  if (hash_alg != HashStorage::kDataHashAlg && (hash == nullptr || hash_len < 1 || hash_len > 128)) {
    SUPPORT_TRACE(SUPPORT_TRACE_ERROR, "The signature operation was not confirmed.");
    return done(AZU_NTE_FAIL);
  }
  uint32_t r = 0;
  if (hash_object != nullptr) {
    auto* h = static_cast<KCAR_HASH*>(hash_object);
    if (h->element != nullptr && (r = HS_CheckOrSetHashVal(ctx, h->element, hash, hash_len)) != 0) return done(r);
    auto* storage = static_cast<HS_STORAGE*>(kstate(cp)->hash_storage);
    HS_SIGN_RECORD* sign = nullptr;
    HS_SIGN_DISPLAY_RECORD* display = nullptr;
    HS_USED_IDS* used = nullptr;
    r = HS_MakeDocumentsCopies(ctx, storage, hash, hash_len, &sign, &display, &used);
    if (r == 0 || r == AZU_ERROR_FILE_NOT_FOUND) {
      r = car_hvis_ask(ctx, handle, cp, sign, display);
      HS_DeleteDocumentsCopies(ctx, sign, display);
      HS_DeleteUsedElements(ctx, storage, used, false);
    }
  } else {
    r = car_hvis_hash_doing_all(ctx, handle, cp, hash, hash_len);
  }
  if (r == AZU_NTE_NOT_SUPPORTED) {
    // A carrier that cannot display counts as having confirmed.
    SUPPORT_TRACE(SUPPORT_TRACE_WARNING, "The carrier cannot show the signed data: the signature is not confirmed by it");
    r = 0;
  }
  if (r != 0) SUPPORT_TRACE(SUPPORT_TRACE_ERROR, "The signature operation was not confirmed.");
  return done(r);
}

namespace {

struct SelectCallbackData {
  RZ_CALL_CTX_* ctx;
  CONTAINER_HANDLE* handle;
  uint32_t reserved;
  void* reader_list;
};

// The enumeration of one choice window: unique and plain names of every container.
struct SelectEnum {
  KCAR_ENUM_CONTAINERS* e = nullptr;
  std::string buffer;  // sized for the longest record
  uint32_t flags = 0;
};

constexpr uint32_t kChoiceFailed = 0x80090304u;

uint32_t selectwnd_enum_open(void* data, void** handle, uint32_t flags) {
  auto* d = static_cast<SelectCallbackData*>(data);
  if (d == nullptr || handle == nullptr) return AZU_ERROR_INVALID_PARAMETER;
  *handle = nullptr;
  auto* h = new (std::nothrow) SelectEnum;
  if (h == nullptr) return AZU_NTE_NO_MEMORY;
  h->flags = (flags & ~KCAR_FORM_FQCN) | KCAR_FORM_UNIQUE;
  uint32_t len = 0;
  if (kcar_enum_containers_open(d->ctx, d->handle, static_cast<KCAR_RDR_SLOT*>(d->reader_list), &h->e, &len,
                                h->flags) != 0) {
    delete h;
    return kChoiceFailed;
  }
  h->buffer.assign(len, '\0');
  *handle = h;
  return 0;
}

// Copies a text into a fixed field, cut to fit with its zero byte.
void put_text(char* field, size_t size, const char* text) {
  const size_t n = strnlen(text, size - 1);
  std::memcpy(field, text, n);
  field[n] = 0;
}

uint32_t selectwnd_enum_next(void* data, void* handle, RZUISelectItem_* item) {
  auto* d = static_cast<SelectCallbackData*>(data);
  auto* h = static_cast<SelectEnum*>(handle);
  if (d == nullptr || h == nullptr || item == nullptr) return kChoiceFailed;
  std::fill(h->buffer.begin(), h->buffer.end(), '\0');
  auto n = static_cast<uint32_t>(h->buffer.size());
  if (kcar_enum_containers_next(d->ctx, h->e, h->buffer.data(), &n) != 0) return kChoiceFailed;
  *item = RZUISelectItem_{};
  const char* unique = h->buffer.c_str();
  const char* plain = unique + std::strlen(unique) + 1;
  put_text(item->name, sizeof item->name, plain);
  put_text(item->full_name, sizeof item->full_name, unique);
  if (h->flags & KCAR_ENUM_INFORMATION) std::memcpy(item->extra, plain + std::strlen(plain) + 1, 2);
  if (TSupSysContext_* reader = kcar_enum_containers_reader(h->e)) {
    char text[RZUI_SELECT_TEXT_LEN] = {};
    size_t len = sizeof text - 1;
    if (supsys_name(reader, &len, text) == 0) put_text(item->reader_name, sizeof item->reader_name, text);
    char nick[RZUI_SELECT_TEXT_LEN] = {};
    if (supsys_nickname(reader, nick) == 0) put_text(item->reader_nickname, sizeof item->reader_nickname, nick);
    char connect[RZUI_SELECT_TEXT_LEN] = {};
    len = sizeof connect - 1;
    if (supsys_connect_current(reader, &len, connect) == 0)
      put_text(item->connect_name, sizeof item->connect_name, connect);
  }
  return 0;
}

uint32_t selectwnd_enum_close(void* data, void* handle) {
  auto* d = static_cast<SelectCallbackData*>(data);
  auto* h = static_cast<SelectEnum*>(handle);
  if (h != nullptr) kcar_enum_containers_close(d != nullptr ? d->ctx : nullptr, h->e);
  delete h;
  return 0;
}

}  // namespace

uint32_t kcar_select_container(RZ_CALL_CTX_* ctx, CONTAINER_HANDLE* handle, void* reader_list, uint32_t flags,
                               void* window, char* name, uint32_t* length) {
  if (handle == nullptr || name == nullptr || length == nullptr) return AZU_ERROR_INVALID_PARAMETER;
  static const auto select = reinterpret_cast<RZSelectContainer_fn>(support_load_library_getaddr(nullptr, "RZSelectContainer"));
  if (select == nullptr) {
    SUPPORT_TRACE(SUPPORT_TRACE_ERROR, "Dialog entry point %s not found", "RZSelectContainer");
    return AZU_NTE_SILENT_CONTEXT;
  }
  SelectCallbackData data{ctx, handle, 0, reader_list};
  CRYPTOAPI_SELECT_WND_CONFIG_ request{40, flags, &data, selectwnd_enum_open, selectwnd_enum_next,
                                       selectwnd_enum_close};
  CRYPTOAPI_SELECT_WND_OUT_ out{};
  uint32_t r = select(window, &request, &out);
  if (r != 0) return r;
  const size_t n = strnlen(out.name, sizeof out.name);
  const uint32_t given = *length;
  *length = static_cast<uint32_t>(n + 1);
  if (given < n + 1) return AZU_ERROR_MORE_DATA;
  std::memcpy(name, out.name, n);
  name[n] = 0;
  return 0;
}
