// Provider parameters: the container and reader enumerations, the container's names and key
// fingerprints, the carrier's GUID, the version values, and the PIN of the container.
#include <cstring>

#include "core.h"
#include "kcar/prov_context.h"
#include "kcar/carrier_names.h"
#include "kcar/certstore.h"
#include "kcar/enum_containers.h"

#ifndef AZU_BUILD_NUMBER
#define AZU_BUILD_NUMBER 1
#endif

namespace azu::capi::prov {
namespace {

constexpr DWORD kEnumMarker = 0x10000u;  // a name was delivered into a buffer

void close_enumeration(Call& c, Session* s) {
  if (s->enumeration) kcar_enum_containers_close(*c, s->enumeration);
  if (s->enum_readers) kcar_close_rdr_list(*c, s->enum_readers);
  s->enumeration = nullptr;
  s->enum_readers = nullptr;
}

DWORD open_enumeration(Call& c, Session* s, DWORD flags) {
  kcar_register_default_readers();
  if (!init_carrier_context(*c)) return AZU_NTE_PROVIDER_DLL_FAIL;
  if (uint32_t r = kcar_open_rdr_list(*c, nullptr, nullptr, &s->enum_readers)) return r;
  uint32_t len = 0;
  return kcar_enum_containers_open(*c, &s->handle, s->enum_readers, &s->enumeration, &len, flags);
}

// The caller's container enumeration flags: the name forms, the provider-type check and the
// information bytes.
constexpr DWORD kEnumFlags = 0x08u | 0x10u | KCAR_ENUM_PROVIDER_TYPE | KCAR_ENUM_INFORMATION;

BOOL enum_containers(Session* s, BYTE* pb, DWORD* pcb, DWORD flags) {
  if (flags & ~(CRYPT_FIRST | CRYPT_NEXT | kEnumFlags)) return fail(AZU_NTE_BAD_FLAGS);
  DWORD eflags = flags & kEnumFlags;
  if (s->handle.acquire_flags & PROV_FLAG_MACHINE_KEYSET) eflags |= 0x20u;
  // A size query never advances: it answers the longest record.
  if (pb == nullptr) {
    *pcb = kcar_enum_containers_get_maxlen(eflags);
    return TRUE;
  }
  std::lock_guard<std::mutex> g(s->lock);
  Call c(s->tc);
  if ((flags & CRYPT_FIRST) || s->enumeration == nullptr ||
      (kcar_enum_containers_get_flags(s->enumeration) & ~kEnumMarker) != eflags) {
    close_enumeration(c, s);
    if (DWORD r = open_enumeration(c, s, eflags)) {
      close_enumeration(c, s);
      return fail(r);
    }
  }
  uint32_t len = *pcb;
  if (len == 0) {
    *pcb = kcar_enum_containers_get_maxlen(eflags);
    return fail(AZU_ERROR_MORE_DATA);
  }
  uint32_t r = kcar_enum_containers_next(*c, s->enumeration, reinterpret_cast<char*>(pb), &len);
  if (r == AZU_ERROR_MORE_DATA) {
    *pcb = len;
    return fail(AZU_ERROR_MORE_DATA);
  }
  if (r) return fail(r);
  kcar_enum_containers_set_flag(s->enumeration, kEnumMarker);
  // The record's length: up to the last zero byte.
  DWORD n = 0;
  const int texts = (eflags & 0x08u) ? 2 : 1;
  for (int i = 0; i < texts; ++i) n += static_cast<DWORD>(std::strlen(reinterpret_cast<char*>(pb) + n) + 1);
  *pcb = (eflags & KCAR_ENUM_INFORMATION) ? n + 2 : n;
  return TRUE;
}

void close_reader_enumeration(Call& c, Session* s) {
  if (s->readers) kcar_enum_readers_close(*c, s->readers);
  if (s->reader_list) kcar_close_rdr_list(*c, s->reader_list);
  s->readers = nullptr;
  s->reader_list = nullptr;
}

DWORD open_reader_enumeration(Call& c, Session* s, DWORD flags) {
  kcar_register_default_readers();
  if (!init_carrier_context(*c)) return AZU_NTE_PROVIDER_DLL_FAIL;
  if (uint32_t r = kcar_open_rdr_list(*c, nullptr, nullptr, &s->reader_list)) return r;
  uint32_t len = 0;
  s->reader_flags = flags;
  return kcar_enum_readers_open(*c, &s->handle, s->reader_list, &s->readers, flags, &len);
}

// The reader records: CRYPT_FIRST (or other flags) reopens; a size query does not advance.
BOOL enum_readers(Session* s, BYTE* pb, DWORD* pcb, DWORD flags) {
  if (flags & ~(CRYPT_FIRST | CRYPT_NEXT | KCAR_ENUM_APPLETS | KCAR_ENUM_CONNECTED)) return fail(AZU_NTE_BAD_FLAGS);
  const DWORD rflags = flags & (KCAR_ENUM_APPLETS | KCAR_ENUM_CONNECTED);
  std::lock_guard<std::mutex> g(s->lock);
  Call c(s->tc);
  if ((flags & CRYPT_FIRST) || s->readers == nullptr || s->reader_flags != rflags) {
    close_reader_enumeration(c, s);
    if (DWORD r = open_reader_enumeration(c, s, rflags)) {
      close_reader_enumeration(c, s);
      return fail(r);
    }
  }
  uint32_t len = pb != nullptr ? *pcb : 0;
  uint32_t r = kcar_enum_readers_next(*c, s->readers, reinterpret_cast<char*>(pb), &len);
  if (r == AZU_ERROR_MORE_DATA || (r == 0 && pb == nullptr)) {
    *pcb = len;
    return r == 0 ? TRUE : fail(r);
  }
  if (r) return fail(r);
  // The record's length: its texts with their zero bytes, then the flags byte.
  DWORD n = 0;
  const int texts = (rflags & KCAR_ENUM_APPLETS) ? 3 : 2;
  for (int i = 0; i < texts; ++i) n += static_cast<DWORD>(std::strlen(reinterpret_cast<char*>(pb) + n) + 1);
  *pcb = n + 1;
  return TRUE;
}

BOOL smartcard_guid(Session* s, BYTE* pb, DWORD* pcb) {
  Call c(s->tc);
  uint32_t len = pb != nullptr ? *pcb : 0;
  if (!kcar_get_smartcard_guid(*c, &s->handle, pb, &len)) {
    DWORD e = c.error();
    if (e == AZU_ERROR_MORE_DATA) *pcb = len;
    return fail(e);
  }
  *pcb = len;
  return TRUE;
}

// The container's name texts through the length protocol of the carrier core.
BOOL container_text(Session* s, DWORD param, BYTE* pb, DWORD* pcb) {
  Call c(s->tc);
  uint32_t len = pb ? *pcb : 0;
  char* buf = reinterpret_cast<char*>(pb);
  int ok = param == PP_CONTAINER ? kcar_get_container_name(*c, s->carrier(), &len, buf)
                                 : kcar_get_fqcn(*c, s->carrier(), &len, buf);
  if (!ok) {
    DWORD e = c.error();
    if (e == AZU_ERROR_MORE_DATA) *pcb = len;
    return fail(e);
  }
  *pcb = len;
  return TRUE;
}

BOOL key_fingerprint(Session* s, DWORD key_spec, BYTE* pb, DWORD* pcb) {
  uint8_t fp[8];
  if (DWORD e = container_fingerprint(s, key_spec, fp)) return fail(e);
  return put_value(fp, sizeof(fp), pb, pcb);
}

}  // namespace
}  // namespace azu::capi::prov

using namespace azu::capi;
using namespace azu::capi::prov;

extern "C" {

BOOL CryptGetProvParam(HCRYPTPROV h, DWORD param, BYTE* pb, DWORD* pcb, DWORD flags) {
  if (pcb == nullptr) return fail(AZU_E_INVALIDARG);
  const bool container = param == PP_CONTAINER || param == PP_FQCN || param == PP_SIGNATURE_KEY_FP ||
                         param == PP_EXCHANGE_KEY_FP || param == PP_SMARTCARD_GUID;
  Session* s = session_of(h, container);
  if (s == nullptr) return FALSE;
  if (param != PP_ENUMCONTAINERS && param != PP_ENUMREADERS && flags != 0) return fail(AZU_NTE_BAD_FLAGS);
  switch (param) {
    case PP_ENUMCONTAINERS: return enum_containers(s, pb, pcb, flags);
    case PP_ENUMREADERS: return enum_readers(s, pb, pcb, flags);
    case PP_SMARTCARD_GUID: return smartcard_guid(s, pb, pcb);
    case PP_CONTAINER:
    case PP_FQCN: return container_text(s, param, pb, pcb);
    case PP_SIGNATURE_KEY_FP: return key_fingerprint(s, AT_SIGNATURE, pb, pcb);
    case PP_EXCHANGE_KEY_FP: return key_fingerprint(s, AT_KEYEXCHANGE, pb, pcb);
    case PP_VERSION: return put_value(&kVersion, sizeof(kVersion), pb, pcb);
    case PP_SECURITY_LEVEL: return put_value(&kSecurityLevel, sizeof(kSecurityLevel), pb, pcb);
    case PP_BUILD_NUMBERS: {
      const uint32_t builds[2] = {AZU_BUILD_NUMBER, AZU_BUILD_NUMBER};
      return put_value(builds, sizeof(builds), pb, pcb);
    }
    default: return fail(AZU_NTE_BAD_TYPE);
  }
}

BOOL CryptSetProvParam(HCRYPTPROV h, DWORD param, const BYTE* pb, DWORD flags) {
  Session* s = session_of(h, param == PP_KEYEXCHANGE_PIN);
  if (s == nullptr) return FALSE;
  if (param != PP_KEYEXCHANGE_PIN) return fail(AZU_NTE_BAD_TYPE);
  KCAR_PIN_RECORD record{};
  record.type = pb ? 0 : 5;
  record.text = reinterpret_cast<const char*>(pb);
  Call c(s->tc);
  if (!kcar_set_pin(*c, &s->handle, &record, flags)) return c.fail_last();
  return TRUE;
}

}  // extern "C"
