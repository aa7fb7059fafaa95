// Names of open carrier contexts.
#include "kcar/carrier_names.h"

#include <cstring>
#include <strings.h>

#include "azu/status.h"
#include "carriers/rdr.h"
#include "kcar/carrier.h"
#include "kcar/files.h"

int does_rdr_match(const SEARCH_PATTERN* p, TSupSysContext_* reader) {
  if (p == nullptr || reader == nullptr) return -1;
  char type[RDR_CARRIER_TYPE_LEN] = {};
  if (rdr_info_carrier_type(reader, type) != 0) return -1;
  char nick[256] = {};
  size_t len = sizeof(nick) - 1;
  if (rdr_default_internal_register_name(reader, &len, nick, nullptr) != 0) return -1;
  const char* mt = p->names.media_type;
  if (mt[0] != 0 && strcasecmp(mt, type) != 0) return 1;
  if (p->reader != nullptr && strcasecmp(p->reader, nick) != 0) return 1;
  if (mt[0] == 0 && p->reader == nullptr && p->default_reader != nullptr && strcasecmp(p->default_reader, nick) != 0)
    return 1;
  return 0;
}

uint32_t get_unique_number(RZ_CALL_CTX_* ctx, PROV_CONTEXT* prov, KCAR_CURRENT_PARAMS* cp, char** out) {
  if (cp == nullptr || out == nullptr) return AZU_ERROR_INVALID_PARAMETER;
  *out = nullptr;
  int flag = 0;
  if (cp->reader == nullptr || rdr_get_support_flag(cp->reader, 1, &flag) != 0 || !flag) return 0;
  char buf[257] = {};
  size_t len = 256;
  uint32_t r = car_unique_get(ctx, prov, cp, &len, buf);
  if (r != 0) return r;
  buf[len < 256 ? len : 256] = 0;
  *out = kcar_strdup(ctx, buf);
  return *out == nullptr ? AZU_NTE_NO_MEMORY : 0;
}

static int fail(RZ_CALL_CTX_* ctx, uint32_t st) {
  rSetLastError(ctx, st);
  return 0;
}

int kcar_get_container_name(RZ_CALL_CTX_* ctx, KCAR_CURRENT_PARAMS* cp, uint32_t* length, char* buffer) {
  KCAR_CTX_STATE* st = kstate(cp);
  if (st == nullptr || length == nullptr) return fail(ctx, AZU_ERROR_INVALID_PARAMETER);
  const char* text = nullptr;
  if (st->names->name_flags & KCAR_NAME_NO_CONTAINER) text = "";
  else if ((text = st->names->name) == nullptr) return fail(ctx, AZU_NTE_BAD_KEY_STATE);
  uint32_t r = kcar_text_out(text, buffer, length);
  return r == 0 ? 1 : fail(ctx, r);
}

int kcar_get_unique_name(RZ_CALL_CTX_* ctx, KCAR_CURRENT_PARAMS* cp, char** out) {
  KCAR_CTX_STATE* st = kstate(cp);
  // A false answer always carries its reason, a missing context too.
  if (st == nullptr || out == nullptr) return fail(ctx, AZU_ERROR_INVALID_PARAMETER);
  uint32_t r = make_unique_name(ctx, st->names, out);
  return r == 0 ? 1 : fail(ctx, r);
}

uint32_t make_reader_name_ascii(RZ_CALL_CTX_* ctx, KCAR_CURRENT_PARAMS* cp, uint32_t* length, char* buffer) {
  (void)ctx;
  KCAR_CTX_STATE* st = kstate(cp);
  if (st == nullptr || st->names == nullptr || cp->reader == nullptr || length == nullptr)
    return AZU_ERROR_INVALID_PARAMETER;
  int removable = 0;
  if (rdr_get_support_flag(cp->reader, 0, &removable) != 0 || !removable) return AZU_NTE_NOT_SUPPORTED;
  return kcar_text_out(get_current_reader_name(cp), buffer, length);
}

char* enc_get_container_name(RZ_CALL_CTX_* ctx, KCAR_CURRENT_PARAMS* cp) {
  KCAR_CTX_STATE* st = kstate(cp);
  if (st == nullptr) {
    rSetLastError(ctx, AZU_ERROR_INVALID_PARAMETER);
    return nullptr;
  }
  if (st->names->name_flags & KCAR_NAME_NO_CONTAINER) {
    rSetLastError(ctx, AZU_SCARD_E_NO_CONTAINER);
    return nullptr;
  }
  if (st->names->name == nullptr || std::strlen(st->names->name) > 4095) {
    rSetLastError(ctx, AZU_NTE_BAD_KEY_STATE);
    return nullptr;
  }
  char* copy = kcar_strdup(ctx, st->names->name);
  if (copy == nullptr) rSetLastError(ctx, AZU_NTE_NO_MEMORY);
  return copy;
}

char* enc_get_unique_name(RZ_CALL_CTX_* ctx, KCAR_CURRENT_PARAMS* cp) {
  KCAR_CTX_STATE* st = kstate(cp);
  if (st == nullptr) {
    rSetLastError(ctx, AZU_ERROR_INVALID_PARAMETER);
    return nullptr;
  }
  if (st->names->name_flags & KCAR_NAME_NO_CONTAINER) {
    rSetLastError(ctx, AZU_SCARD_E_NO_CONTAINER);
    return nullptr;
  }
  char* out = nullptr;
  uint32_t r = make_unique_name(ctx, st->names, &out);
  if (r != 0) rSetLastError(ctx, r);
  return out;
}

char* auth_get_some_name(RZ_CALL_CTX_* ctx, KCAR_CURRENT_PARAMS* cp, uint32_t kind) {
  if (kind == 1) return enc_get_container_name(ctx, cp);
  if (kind == 2) return enc_get_unique_name(ctx, cp);
  KCAR_CONTEXT* mgr = kcar_manager_of(ctx);
  return (mgr != nullptr && mgr->short_names) ? enc_get_container_name(ctx, cp) : enc_get_unique_name(ctx, cp);
}
