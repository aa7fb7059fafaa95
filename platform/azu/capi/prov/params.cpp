// Provider parameters: the container and reader enumerations, the container's names and key
// fingerprints, the carrier's GUID, the version values, and the PIN of the container.
#include <cstddef>
#include <cstring>
#include <string>
#include <vector>

#include "azu/asn1/objid.h"

#include "core.h"
#include "kcar/prov_context.h"
#include "kcar/carrier_names.h"
#include "kcar/certstore.h"
#include "kcar/auth.h"
#include "kcar/encryption.h"
#include "kcar/enum_containers.h"
#include "kcar/extensions.h"
#include "kcar/keyset.h"
#include "kcar/params.h"
#include "kcar/split.h"

#ifndef AZU_BUILD_NUMBER
// Fallback when the build defines no number; parameter PP_BUILD_NUMBERS answers this value twice,
// as an array of two 32-bit words.
#define AZU_BUILD_NUMBER 1
#endif

namespace azu::capi::prov {
namespace {

// enum_containers sets this bit on the open enumeration after a successful read and masks it off
// again when it compares flags. Without the masking, each call after a delivered record would look
// like a change of flags and restart the enumeration.
constexpr DWORD kEnumMarker = 0x10000u;  // a name was delivered into a buffer

// Works on a half-opened state too, since each handle is tested by itself. The enumeration goes
// before the reader list it was opened over, and both fields end as null, so a second call does
// nothing and the next enum_containers call knows that it has to reopen.
void close_enumeration(Call& c, Session* s) {
  if (s->enumeration) kcar_enum_containers_close(*c, s->enumeration);
  if (s->enum_readers) kcar_close_rdr_list(*c, s->enum_readers);
  s->enumeration = nullptr;
  s->enum_readers = nullptr;
}

// Returns 0 or an error code. A failure after the reader list was opened leaves s->enum_readers
// set, so the caller must run close_enumeration on the error path as well as before reopening.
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

// Delivers one container record per call and keeps its position in the session between calls. The
// size query is answered before the lock is taken, so it neither opens nor moves the enumeration.
BOOL enum_containers(Session* s, BYTE* pb, DWORD* pcb, DWORD flags) {
  if (flags & ~(CRYPT_FIRST | CRYPT_NEXT | kEnumFlags)) return fail(AZU_NTE_BAD_FLAGS);
  DWORD eflags = flags & kEnumFlags;
  // The 0x20 bit follows from how the handle was acquired. It becomes part of eflags, so it counts
  // both in the length answer and in the comparison that decides on reopening.
  if (s->handle.acquire_flags & PROV_FLAG_MACHINE_KEYSET) eflags |= 0x20u;
  // A size query never advances: it answers the longest record.
  if (pb == nullptr) {
    *pcb = kcar_enum_containers_get_maxlen(eflags);
    return TRUE;
  }
  std::lock_guard<std::mutex> g(s->lock);
  Call c(s->tc);
  // The position survives only while the caller asks with the same flags. For example, an
  // enumeration opened with 0x08 reads 0x10008 after its first record; masked, that is 0x08 again,
  // so a further call with 0x08 goes on, while a call with 0 closes it and starts from the first
  // container.
  if ((flags & CRYPT_FIRST) || s->enumeration == nullptr ||
      (kcar_enum_containers_get_flags(s->enumeration) & ~kEnumMarker) != eflags) {
    close_enumeration(c, s);
    if (DWORD r = open_enumeration(c, s, eflags)) {
      // The failed open may have left the reader list behind; closing here returns the session to
      // the null state from which the next call can open again.
      close_enumeration(c, s);
      return fail(r);
    }
  }
  uint32_t len = *pcb;
  // A zero-length buffer is answered with the longest record size before the next record is
  // requested, so no name is skipped. Unlike the null-buffer query, it reports AZU_ERROR_MORE_DATA
  // and may already have opened the enumeration.
  if (len == 0) {
    *pcb = kcar_enum_containers_get_maxlen(eflags);
    return fail(AZU_ERROR_MORE_DATA);
  }
  // len carries the buffer size in; on AZU_ERROR_MORE_DATA it is handed to the caller as the size
  // to retry with.
  uint32_t r = kcar_enum_containers_next(*c, s->enumeration, reinterpret_cast<char*>(pb), &len);
  if (r == AZU_ERROR_MORE_DATA) {
    *pcb = len;
    return fail(AZU_ERROR_MORE_DATA);
  }
  if (r) return fail(r);
  kcar_enum_containers_set_flag(s->enumeration, kEnumMarker);
  // The record's length: up to the last zero byte.
  DWORD n = 0;
  // Flag 0x08 means two zero-terminated texts in a row, otherwise there is one. Texts of 3 and 2
  // characters give n = 4, then 4 + 3 = 7; with KCAR_ENUM_INFORMATION two more bytes are counted,
  // so *pcb becomes 9. Those two are added as a fixed count because strlen cannot measure them.
  const int texts = (eflags & 0x08u) ? 2 : 1;
  for (int i = 0; i < texts; ++i) n += static_cast<DWORD>(std::strlen(reinterpret_cast<char*>(pb) + n) + 1);
  *pcb = (eflags & KCAR_ENUM_INFORMATION) ? n + 2 : n;
  return TRUE;
}

// The reader enumeration has its own pair of session fields, so closing or restarting it leaves a
// container enumeration on the same handle undisturbed. As there, the enumeration is closed before
// its list.
void close_reader_enumeration(Call& c, Session* s) {
  if (s->readers) kcar_enum_readers_close(*c, s->readers);
  if (s->reader_list) kcar_close_rdr_list(*c, s->reader_list);
  s->readers = nullptr;
  s->reader_list = nullptr;
}

// Has the same contract as open_enumeration: 0 or an error code, and after an error the caller
// must call close_reader_enumeration to release a list that was already opened.
DWORD open_reader_enumeration(Call& c, Session* s, DWORD flags) {
  kcar_register_default_readers();
  if (!init_carrier_context(*c)) return AZU_NTE_PROVIDER_DLL_FAIL;
  if (uint32_t r = kcar_open_rdr_list(*c, nullptr, nullptr, &s->reader_list)) return r;
  uint32_t len = 0;
  // Kept in the session so that enum_readers can tell whether a later call asks for a different
  // kind of record and must start again.
  s->reader_flags = flags;
  return kcar_enum_readers_open(*c, &s->handle, s->reader_list, &s->readers, flags, &len);
}

// The reader records: CRYPT_FIRST (or other flags) reopens; a size query does not advance.
BOOL enum_readers(Session* s, BYTE* pb, DWORD* pcb, DWORD flags) {
  // CRYPT_FIRST and CRYPT_NEXT steer the position and are left out of rflags; otherwise a
  // CRYPT_FIRST call followed by a CRYPT_NEXT call would count as a change of flags and restart
  // the list.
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
  // With a null buffer *pcb is not read, so the caller need not initialise it for a size query.
  uint32_t len = pb != nullptr ? *pcb : 0;
  uint32_t r = kcar_enum_readers_next(*c, s->readers, reinterpret_cast<char*>(pb), &len);
  // Both cases write the length back but differ in the result: status 0 with a null buffer is a
  // successful size query, while AZU_ERROR_MORE_DATA stays a failure even though *pcb now holds
  // the needed size.
  if (r == AZU_ERROR_MORE_DATA || (r == 0 && pb == nullptr)) {
    *pcb = len;
    return r == 0 ? TRUE : fail(r);
  }
  if (r) return fail(r);
  // The record's length: its texts with their zero bytes, then the flags byte.
  DWORD n = 0;
  // KCAR_ENUM_APPLETS adds a third text to the record. Without it, texts of 1 and 2 characters
  // take 2 + 3 = 5 bytes, and the flags byte after them makes *pcb 6.
  const int texts = (rflags & KCAR_ENUM_APPLETS) ? 3 : 2;
  for (int i = 0; i < texts; ++i) n += static_cast<DWORD>(std::strlen(reinterpret_cast<char*>(pb) + n) + 1);
  *pcb = n + 1;
  return TRUE;
}

// Passes the caller's buffer straight to the carrier core. *pcb is written on success and on
// AZU_ERROR_MORE_DATA; after other errors it keeps the caller's value.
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

// Parameters 42 and 46: the serialised user or root store of the container's carrier.
BOOL carrier_store(Session* s, BYTE* pb, DWORD* pcb, bool root) {
  Call c(s->tc);
  uint32_t len = pb != nullptr ? *pcb : 0;
  // The root flag is the sole difference between the two parameters; the length rules are those of
  // smartcard_guid.
  if (!kcar_get_certstore(*c, &s->handle, pb, &len, root)) {
    DWORD e = c.error();
    if (e == AZU_ERROR_MORE_DATA) *pcb = len;
    return fail(e);
  }
  *pcb = len;
  return TRUE;
}

// Parameter 46 set: a CRYPT_DATA_BLOB of a serialised store whose certificates the container keeps.
BOOL set_root_store(Session* s, const BYTE* pb) {
  // pb points to the blob structure, not to the store bytes, so the memory behind pbData must stay
  // valid during the call. An empty blob is refused before the carrier core is called, so it
  // cannot serve to clear the store.
  const auto* blob = reinterpret_cast<const CRYPT_DATA_BLOB*>(pb);
  if (blob == nullptr || blob->pbData == nullptr || blob->cbData == 0) return fail(AZU_ERROR_INVALID_PARAMETER);
  Call c(s->tc);
  if (!kcar_set_root_certstore(*c, &s->handle, blob->pbData, blob->cbData)) return c.fail_last();
  return TRUE;
}

// A status of the carrier core as the answer.
BOOL answer(DWORD status) { return status == 0 ? TRUE : fail(status); }

// Parameter 108 with a split type: the record {u16 n, u16 k, n HCRYPTPROV} of the parts, each
// handle's open container a part. n >= k > 0, at most 255 parts, and with type 9 at most 16 (the
// part index of a virtual part has four bits).
BOOL change_pin_split(Session* s, uint8_t type, const uint8_t* rec) {
  if (rec == nullptr) return fail(AZU_NTE_BAD_KEY_STATE);
  uint16_t n = 0, k = 0;
  // The record is a packed byte sequence, so its fields are copied out with memcpy instead of
  // being read through a typed pointer that might be misaligned.
  std::memcpy(&n, rec, 2);
  std::memcpy(&k, rec + 2, 2);
  // For example, n = 20 with k = 3 passes for KCAR_SPLIT_PARTS but fails for KCAR_SPLIT_VIRTUAL.
  // The check comes before the loop because n also decides how many handles are read from the
  // record.
  if (n == 0 || k == 0 || k > n || n > 255 || (type == KCAR_SPLIT_VIRTUAL && n > 16)) return fail(AZU_SCARD_W_WRONG_CHV);
  // Entries start as null, and one whose handle is zero or has no open container stays null.
  std::vector<KCAR_CURRENT_PARAMS*> parts(n, nullptr);
  for (uint16_t i = 0; i < n; ++i) {
    HCRYPTPROV h = 0;
    // Handles follow the two 16-bit counts without padding: with 8-byte handles, part 2 is read at
    // offset 4 + 2 * 8 = 20.
    std::memcpy(&h, rec + 4 + i * sizeof h, sizeof h);
    // Passing false asks for the session without demanding a container, so a missing one shows up
    // as a null carrier and is judged by the split type on the next lines.
    Session* part = h != 0 ? session_of(h, false) : nullptr;
    if (part != nullptr) parts[i] = part->carrier();
    // A virtual split may go on with gaps, which reach kcar_change_pin_nk as null entries; the
    // other types stop at the first one, before any PIN is changed.
    if (parts[i] == nullptr && type != KCAR_SPLIT_VIRTUAL) return fail(AZU_NTE_BAD_FLAGS);
  }
  Call c(s->tc);
  if (!kcar_change_pin_nk(*c, &s->handle, parts.data(), n, k, type)) return c.fail_last();
  return TRUE;
}

// Parameters 214 to 216: the reader selection list, only on handles acquired for a selection
// interface (a flag of 0xF0000000).
constexpr DWORD kSelectionHandle = 0xF0000000u;

// Shares s->wnd with set_wnd_reader, which is why both hold the session lock around the carrier
// call. *pcb is read even when pb is null, so the caller must set it before each call.
BOOL wnd_list(Session* s, BYTE* pb, DWORD* pcb, DWORD flags, bool icon) {
  // One bit of the mask is enough to pass this test; the four bits need not all be set.
  if (!(s->handle.acquire_flags & kSelectionHandle)) return fail(AZU_NTE_BAD_DATA);
  std::lock_guard<std::mutex> g(s->lock);
  Call c(s->tc);
  // The length is written back whatever the status, unlike in the getters that write it only on
  // success or AZU_ERROR_MORE_DATA.
  uint32_t len = *pcb;
  const uint32_t r = icon ? kcar_get_wnd_reader_icon(*c, &s->wnd, &len, pb, flags)
                          : kcar_get_wnd_list(*c, &s->wnd, &len, pb, flags);
  *pcb = len;
  return answer(r);
}

// Hands a selection request to the state that wnd_list reads from. The set call carries no length,
// so pb must point to at least a whole KCAR_WND_REQUEST.
BOOL set_wnd_reader(Session* s, const BYTE* pb) {
  if (!(s->handle.acquire_flags & kSelectionHandle)) return fail(AZU_NTE_BAD_DATA);
  if (pb == nullptr) return fail(AZU_ERROR_INVALID_PARAMETER);
  // The request is copied into a local first, so the caller's buffer needs no particular
  // alignment.
  KCAR_WND_REQUEST request{};
  std::memcpy(&request, pb, sizeof request);
  std::lock_guard<std::mutex> g(s->lock);
  Call c(s->tc);
  return answer(kcar_set_wnd_reader_info(*c, &s->wnd, &request));
}

// The container's name texts through the length protocol of the carrier core.
BOOL container_text(Session* s, DWORD param, BYTE* pb, DWORD* pcb) {
  Call c(s->tc);
  // A null buffer is passed on with length 0, which makes the call a size query whatever *pcb held
  // before.
  uint32_t len = pb ? *pcb : 0;
  char* buf = reinterpret_cast<char*>(pb);
  // Every param other than PP_CONTAINER is treated as the full name; the table calls this with
  // PP_CONTAINER and PP_FQCN alone.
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

// The fingerprint has a fixed size of 8 bytes and is computed before the buffer is looked at, so a
// missing key is reported even to a size query.
BOOL key_fingerprint(Session* s, DWORD key_spec, BYTE* pb, DWORD* pcb) {
  uint8_t fp[8];
  if (DWORD e = container_fingerprint(s, key_spec, fp)) return fail(e);
  return put_value(fp, sizeof(fp), pb, pcb);
}

// A text through the length protocol of the carrier core's BOOL getters.
template <typename Get>
BOOL length_protocol(Session* s, BYTE* pb, DWORD* pcb, Get get) {
  // The getter is called once, with len holding the buffer size on entry and the needed or written
  // size on return. A result of 0 means failure, and the error is then taken from the call
  // context. Table entries with binary answers use it too and cast the char pointer back to bytes.
  Call c(s->tc);
  uint32_t len = pb ? *pcb : 0;
  if (!get(*c, &len, reinterpret_cast<char*>(pb))) {
    DWORD e = c.error();
    if (e == AZU_ERROR_MORE_DATA) *pcb = len;
    return fail(e);
  }
  *pcb = len;
  return TRUE;
}

BOOL unique_name(Session* s, BYTE* pb, DWORD* pcb) {
  Call c(s->tc);
  char* text = nullptr;
  // On success text is a buffer owned by this function, to be released with rFreeMemory on the
  // same call context.
  if (!kcar_get_unique_name(*c, s->carrier(), &text)) return c.fail_last();
  // The result is kept in ok so that the text can be freed on both outcomes, including a buffer
  // that is too small. The length counts the closing zero byte.
  const BOOL ok = put_value(text, static_cast<DWORD>(std::strlen(text) + 1), pb, pcb);
  rFreeMemory(*c, text);
  return ok;
}

// Parameters 105/106: the carrier's parameter sets for new keys as NUL-terminated dotted OIDs,
// ended by an empty text.
BOOL key_oids(Session* s, BYTE* pb, DWORD* pcb) {
  Call c(s->tc);
  uint32_t count = 0;
  // The first call has no list and fetches just the count; the second fills a list of that size.
  if (uint32_t r = kcar_get_key_oids(*c, &s->handle, nullptr, &count)) return fail(r);
  std::vector<LPCRYPT_PARAMS> list(count);
  // With no parameter sets the second call is skipped and the answer is the single zero byte of
  // the empty closing text.
  if (count != 0) {
    if (uint32_t r = kcar_get_key_oids(*c, &s->handle, list.data(), &count)) return fail(r);
  }
  std::string texts;
  // The second call may change count, so the loop is bounded by the list size as well. Entries
  // without an OID text are left out, because an empty text in the middle would read as the end of
  // the list.
  for (uint32_t i = 0; i < count && i < list.size(); ++i)
    if (list[i] != nullptr && list[i]->oid_text != nullptr) texts += std::string(list[i]->oid_text) + '\0';
  // For the texts 1.2 and 1.3 the answer is 4 + 4 + 1 = 9 bytes.
  texts += '\0';
  return put_value(texts.data(), static_cast<DWORD>(texts.size()), pb, pcb);
}

// Parameter 110: the container window with any of the flags 0x710, else the longest container
// record of the flags.
BOOL select_container(Session* s, BYTE* pb, DWORD* pcb, DWORD flags) {
  DWORD eflags = flags & kEnumFlags;
  if (s->handle.acquire_flags & PROV_FLAG_MACHINE_KEYSET) eflags |= 0x20u;
  // Bit 0x10 lies both in kEnumFlags and in 0x710, so it alone opens the window, whereas 0x08
  // alone gets the length. That length is itself the answer, a DWORD placed in pb, not a size
  // reported through *pcb.
  if (!(flags & 0x710u)) {
    const DWORD n = kcar_enum_containers_get_maxlen(eflags);
    return put_value(&n, sizeof n, pb, pcb);
  }
  Call c(s->tc);
  KCAR_RDR_SLOT* readers = nullptr;
  kcar_register_default_readers();
  if (uint32_t r = kcar_open_rdr_list(*c, nullptr, nullptr, &readers)) return fail(r);
  char name[1024] = {};
  uint32_t len = sizeof name;
  // The window bits and the machine bit are passed on; the remaining enumeration flags have no
  // effect on this path.
  uint32_t r = kcar_select_container(*c, &s->handle, readers, (flags & 0x710u) | (eflags & 0x20u), nullptr, name, &len);
  // The list is closed before r is examined, so a failed or abandoned selection releases it too.
  kcar_close_rdr_list(*c, readers);
  if (r != 0) return fail(r);
  return put_value(name, len, pb, pcb);
}

// Parameter 133: one extension of the open container per call: the dotted OID, a zero byte, then
// the value. CRYPT_FIRST starts again; a size query answers the longest record without advancing.
BOOL enum_extensions(Session* s, BYTE* pb, DWORD* pcb, DWORD flags) {
  // The open enumeration lives in the session, so the lock covers the whole call, from reopening
  // to the copy of the value.
  std::lock_guard<std::mutex> g(s->lock);
  Call c(s->tc);
  if ((flags & CRYPT_FIRST) || s->extensions == nullptr) {
    // The old enumeration has to be closed before the field is overwritten, or its handle would be
    // lost.
    if (s->extensions != nullptr) kcar_enum_extensions_close(s->extensions);
    s->extensions = kcar_enum_extensions_open(*c, &s->handle);
    // The open call has two special results: this marker for an error and null for nothing to
    // enumerate. The marker is replaced by null so that a later call does not take it for an open
    // enumeration and use or close it.
    if (s->extensions == KCAR_ENUM_EXTENSIONS_FAILED) {
      s->extensions = nullptr;
      return c.fail_last();
    }
    if (s->extensions == nullptr) return fail(AZU_ERROR_NO_MORE_ITEMS);
  }
  // An upper bound made from the longest OID text and the longest value, which may belong to
  // different extensions; a buffer of this size fits each record.
  const DWORD longest =
      kcar_enum_extensions_max_oid_text(s->extensions) + 1 + kcar_enum_extensions_maxlens(s->extensions);
  if (pb == nullptr) {
    *pcb = longest;
    return TRUE;
  }
  ASN1OBJID oid{};
  uint32_t n = 0;
  // The call without a data buffer yields the OID and the value length. The code relies on it
  // leaving the position alone: the second call must deliver the same extension, and a caller
  // whose buffer was too small must be able to ask again.
  if (!kcar_enum_extensions_next(*c, s->extensions, &oid, &n, nullptr)) return c.fail_last();
  const std::string text = azu::asn1::oid_to_text(oid);
  // An OID text of 7 characters with a 10-byte value needs 7 + 1 + 10 = 18 bytes.
  const DWORD need = static_cast<DWORD>(text.size() + 1 + n);
  if (*pcb < need) {
    *pcb = need;
    return fail(AZU_ERROR_MORE_DATA);
  }
  std::memcpy(pb, text.c_str(), text.size() + 1);
  // This call delivers the value behind the text's zero byte and moves on to the next extension.
  // It runs after the size check, which guarantees room for n bytes there.
  if (!kcar_enum_extensions_next(*c, s->extensions, &oid, &n, pb + text.size() + 1)) return c.fail_last();
  *pcb = need;
  return TRUE;
}

// Parameter 140: the encryption-carrier names; with flag 0x2000 the protecting container's name.
BOOL encryption_carriers(Session* s, BYTE* pb, DWORD* pcb, DWORD flags) {
  if (flags & 0x2000u) {
    // The table does not demand a container for parameter 140, because the plain list of names
    // works without one, so this branch has to check for itself.
    if (s->carrier() == nullptr) return fail(AZU_NTE_BAD_KEYSET);
    return length_protocol(s, pb, pcb, [&](RZ_CALL_CTX_* c, uint32_t* len, char* buf) {
      return kcar_get_sec_enc_carrier_name(c, &s->handle, buf, len);
    });
  }
  return length_protocol(s, pb, pcb, [&](RZ_CALL_CTX_* c, uint32_t* len, char* buf) {
    // Returning 0 makes length_protocol fail with the error held in the call context.
    if (!init_carrier_context(c)) return 0;
    return kcar_get_encryption_carrier_names(c, s->tc->prov.manager, buf, len, flags & 0x08u);
  });
}

// Callers pass the carrier call as status and the variable it fills as v. This works in either
// order of argument evaluation, because v is a reference and is read after the call has finished.
// An array keeps its full size here: parameter 115 answers 3 * 4 = 12 bytes.
template <typename T>
BOOL value_of(DWORD status, const T& v, BYTE* pb, DWORD* pcb) {
  if (status != 0) return fail(status);
  return put_value(&v, sizeof v, pb, pcb);
}

// A 32-bit value of a set.
bool u32_of(const BYTE* pb, uint32_t& v) {
  // On null v stays untouched, and the callers report AZU_ERROR_INVALID_PARAMETER. Otherwise four
  // bytes must be readable at pb, at any alignment.
  if (pb == nullptr) return false;
  std::memcpy(&v, pb, sizeof v);
  return true;
}

// One provider parameter: whether it needs an open container, the flags its get accepts, and its
// get and set (null: not answered that way).
struct ParamEntry {
  DWORD id;
  // Applies to get and set alike; both entry points hand it to session_of. Handlers of entries
  // with false must cope with a session that has no open container.
  bool container;
  // CryptGetProvParam refuses bits outside this mask before the handler runs. There is no
  // counterpart for set, whose flags reach the handler unfiltered.
  DWORD get_flags;
  // Called with a non-null length pointer; pb may be null for a size query.
  BOOL (*get)(Session*, BYTE*, DWORD*, DWORD);
  // Receives no buffer length, so each handler relies on the caller having supplied the full
  // record of its parameter.
  BOOL (*set)(Session*, const BYTE*, DWORD);
};

constexpr DWORD kFirstNext = CRYPT_FIRST | CRYPT_NEXT;

// The lambda must stay without captures, since it is stored as a plain function pointer in
// ParamEntry. The macro is variadic because commas in a handler body would otherwise split it into
// several arguments. The void casts quiet warnings about parameters that a handler does not use.
#define AZU_GET(...) \
  [](Session* s, BYTE* pb, DWORD* pcb, DWORD flags) -> BOOL { (void)s; (void)pb; (void)pcb; (void)flags; __VA_ARGS__ }
#define AZU_SET(...) [](Session* s, const BYTE* pb, DWORD flags) -> BOOL { (void)s; (void)pb; (void)flags; __VA_ARGS__ }

// The dispatch table of both entry points. Rows need no order, but an id may appear once only, as
// param_entry stops at the first match; get and set of one parameter therefore share a row.
const ParamEntry kParams[] = {
    {PP_ENUMCONTAINERS, false, kFirstNext | kEnumFlags, AZU_GET(return enum_containers(s, pb, pcb, flags);), nullptr},
    {PP_VERSION, false, 0, AZU_GET(return put_value(&kVersion, sizeof(kVersion), pb, pcb);), nullptr},
    {PP_CONTAINER, true, 0, AZU_GET(return container_text(s, PP_CONTAINER, pb, pcb);), nullptr},
    {PP_KEYEXCHANGE_PIN, true, 0, nullptr, AZU_SET({
       KCAR_PIN_RECORD record{};
       record.type = pb ? 0 : 5;
       record.text = reinterpret_cast<const char*>(pb);
       Call c(s->tc);
       if (!kcar_set_pin(*c, &s->handle, &record, flags)) return c.fail_last();
       return TRUE;
     })},
    {36, true, 0, AZU_GET(return unique_name(s, pb, pcb);), nullptr},
    {43, true, 0, AZU_GET(return length_protocol(s, pb, pcb, [&](RZ_CALL_CTX_* c, uint32_t* len, char* buf) {
                           // This inner lambda may capture s because length_protocol takes it as a
                           // template argument. It also puts the arguments in the order this
                           // getter expects, length before buffer.
                           return kcar_get_smartcard_reader(c, &s->handle, len, buf);
                         });),
     nullptr},
    {42, true, 0, AZU_GET(return carrier_store(s, pb, pcb, false);), nullptr},
    {PP_SMARTCARD_GUID, true, 0, AZU_GET(return smartcard_guid(s, pb, pcb);), nullptr},
    {46, true, 0, AZU_GET(return carrier_store(s, pb, pcb, true);), AZU_SET(return set_root_store(s, pb);)},
    {105, true, 0, AZU_GET(return key_oids(s, pb, pcb);), nullptr},
    {106, true, 0, AZU_GET(return key_oids(s, pb, pcb);), nullptr},
    {110, false, kEnumFlags | 0x710u, AZU_GET(return select_container(s, pb, pcb, flags);), nullptr},
    {PP_FQCN, true, 0, AZU_GET(return container_text(s, PP_FQCN, pb, pcb);), nullptr},
    {108, true, 0, nullptr, AZU_SET({
       if (pb == nullptr) return fail(AZU_NTE_BAD_KEY_STATE);
       // u8 type, then a pointer to the new text (types 2, 9 and 10: to the split record).
       KCAR_PIN_RECORD record{};
       std::memcpy(&record.type, pb, 1);
       std::memcpy(&record.text, pb + offsetof(KCAR_PIN_RECORD, text), sizeof record.text);
       if (record.type == KCAR_SPLIT_PARTS || record.type == KCAR_SPLIT_VIRTUAL || record.type == KCAR_SPLIT_VIRTUAL_NAMED)
         return change_pin_split(s, record.type, reinterpret_cast<const uint8_t*>(record.text));
       Call c(s->tc);
       if (!kcar_change_pin(*c, &s->handle, &record)) return c.fail_last();
       return TRUE;
     })},
    {PP_ENUMREADERS, false, kFirstNext | KCAR_ENUM_APPLETS | KCAR_ENUM_CONNECTED,
     AZU_GET(return enum_readers(s, pb, pcb, flags);), nullptr},
    {115, false, 0,
     AZU_GET({
       uint32_t v[3] = {};
       Call c(s->tc);
       return value_of(kcar_cache_size_get(*c, &s->handle, v), v, pb, pcb);
     }),
     AZU_SET({
       uint32_t v = 0;
       if (!u32_of(pb, v)) return fail(AZU_ERROR_INVALID_PARAMETER);
       Call c(s->tc);
       return answer(kcar_cache_size_set(*c, &s->handle, v, flags));
     })},
    {120, false, 0, AZU_GET(return length_protocol(s, pb, pcb, [&](RZ_CALL_CTX_* c, uint32_t* len, char* buf) {
                           return kcar_pin_info(c, &s->handle, len, reinterpret_cast<uint8_t*>(buf));
                         });),
     nullptr},
    {123, true, 0xFu, AZU_GET(return length_protocol(s, pb, pcb, [&](RZ_CALL_CTX_* c, uint32_t* len, char* buf) {
                               // The table lets the four low flag bits through for this parameter,
                               // and they go to the carrier core unchanged.
                               return kcar_get_passwd_term(c, &s->handle, buf, len, flags);
                             });),
     nullptr},
    {124, true, 0, AZU_GET({
       Call c(s->tc);
       uint32_t len = 0;
       if (!kcar_same_media(*c, &s->handle, &len)) return c.fail_last();
       *pcb = len;
       return TRUE;
     }),
     nullptr},
    {126, false, 0, nullptr, AZU_SET({
       Call c(s->tc);
       if (!kcar_clear_passwd(*c, &s->handle, flags)) return c.fail_last();
       return TRUE;
     })},
    {PP_SECURITY_LEVEL, false, 0, AZU_GET(return put_value(&kSecurityLevel, sizeof(kSecurityLevel), pb, pcb);), nullptr},
    {133, true, kFirstNext, AZU_GET(return enum_extensions(s, pb, pcb, flags);), nullptr},
    {135, true, 0, nullptr, AZU_SET({
       Call c(s->tc);
       return answer(kcar_set_as_default(*c, &s->handle));
     })},
    {PP_BUILD_NUMBERS, false, 0, AZU_GET({
       const uint32_t builds[2] = {AZU_BUILD_NUMBER, AZU_BUILD_NUMBER};
       return put_value(builds, sizeof(builds), pb, pcb);
     }),
     nullptr},
    {214, false, 0, nullptr, AZU_SET(return set_wnd_reader(s, pb);)},
    {215, false, 0x3u, AZU_GET(return wnd_list(s, pb, pcb, flags, false);), nullptr},
    {216, false, ~0u, AZU_GET(return wnd_list(s, pb, pcb, flags, true);), nullptr},
    {140, false, 0x2000u | 0x08u, AZU_GET(return encryption_carriers(s, pb, pcb, flags);), AZU_SET({
       if (s->carrier() == nullptr) return fail(AZU_NTE_BAD_KEYSET);
       Call c(s->tc);
       if (!kcar_add_carrier_to_encryption_list(*c, s->tc->prov.manager, s->carrier())) return c.fail_last();
       return TRUE;
     })},
    {146, true, 0x1u, AZU_GET({
       KCAR_KEYSET_ENUM v{};
       Call c(s->tc);
       return value_of(kcar_get_keyset_enum(*c, &s->handle, &v), v, pb, pcb);
     }),
     nullptr},
    {164, true, 0,
     AZU_GET({
       uint32_t v = 0;
       Call c(s->tc);
       return value_of(kcar_get_container_version(*c, &s->handle, &v), v, pb, pcb);
     }),
     AZU_SET({
       uint32_t v = 0;
       if (!u32_of(pb, v)) return fail(AZU_ERROR_INVALID_PARAMETER);
       Call c(s->tc);
       return answer(kcar_set_container_version(*c, &s->handle, v));
     })},
    {165, true, 0,
     AZU_GET({
       uint32_t v = 0;
       Call c(s->tc);
       return value_of(kcar_password_cache_get(*c, &s->handle, &v), v, pb, pcb);
     }),
     AZU_SET({
       uint32_t v = 0;
       if (!u32_of(pb, v)) return fail(AZU_ERROR_INVALID_PARAMETER);
       Call c(s->tc);
       return answer(kcar_password_cache_set(*c, &s->handle, v));
     })},
    {PP_SIGNATURE_KEY_FP, true, 0, AZU_GET(return key_fingerprint(s, AT_SIGNATURE, pb, pcb);), nullptr},
    {PP_EXCHANGE_KEY_FP, true, 0, AZU_GET(return key_fingerprint(s, AT_KEYEXCHANGE, pb, pcb);), nullptr},
    {218, true, 0, AZU_GET(return length_protocol(s, pb, pcb, [&](RZ_CALL_CTX_* c, uint32_t* len, char* buf) {
                           return kcar_auth_info(c, &s->handle, len, reinterpret_cast<uint8_t*>(buf));
                         });),
     nullptr},
    {219, true, 0, nullptr, AZU_SET({
       if (pb == nullptr) return fail(AZU_ERROR_INVALID_PARAMETER);
       Call c(s->tc);
       if (!kcar_change_auth(*c, &s->handle, reinterpret_cast<const KCAR_CHANGE_AUTH_RECORD*>(pb), flags))
         return c.fail_last();
       return TRUE;
     })},
    {220, true, 0, nullptr, AZU_SET({
       if (pb == nullptr) return fail(AZU_ERROR_INVALID_PARAMETER);
       Call c(s->tc);
       if (!kcar_change_auth(*c, &s->handle, reinterpret_cast<const KCAR_CHANGE_AUTH_RECORD*>(pb), flags))
         return c.fail_last();
       return TRUE;
     })},
    {221, true, 0, nullptr, AZU_SET({
       uint32_t v = 0;
       if (!u32_of(pb, v)) return fail(AZU_ERROR_INVALID_PARAMETER);
       Call c(s->tc);
       if (!kcar_set_disable_passwords(*c, &s->handle, v == 0, flags)) return c.fail_last();
       return TRUE;
     })},
    // {u32 type, u32 length} and the data.
    {222, true, 0, nullptr, AZU_SET({
       if (pb == nullptr) return fail(AZU_ERROR_INVALID_PARAMETER);
       uint32_t head[2];
       std::memcpy(head, pb, sizeof head);
       Call c(s->tc);
       return answer(kcar_set_container_param(*c, &s->handle, head[0], pb + sizeof head, head[1]));
     })},
    {223, true, 0, AZU_GET({
       uint8_t v = 0;
       Call c(s->tc);
       return value_of(kcar_get_carrier_flags(*c, &s->handle, &v), v, pb, pcb);
     }),
     nullptr},
    {225, true, 0,
     AZU_GET({
       uint32_t v = 0;
       Call c(s->tc);
       return value_of(kcar_get_hardware_store_flags(*c, &s->handle, &v), v, pb, pcb);
     }),
     AZU_SET({
       uint32_t v = 0;
       if (!u32_of(pb, v)) return fail(AZU_ERROR_INVALID_PARAMETER);
       Call c(s->tc);
       return answer(kcar_set_hardware_store_flags(*c, &s->handle, v));
     })},
    {229, true, 0, AZU_GET({
       uint32_t v = 0;
       Call c(s->tc);
       return value_of(kcar_get_free_space(*c, &s->handle, &v), v, pb, pcb);
     }),
     nullptr},
};

#undef AZU_GET
#undef AZU_SET

// A linear search that returns null for an unknown id. The result points into the static table, so
// it stays valid and must not be freed.
const ParamEntry* param_entry(DWORD id) {
  for (const ParamEntry& e : kParams)
    if (e.id == id) return &e;
  return nullptr;
}

}  // namespace
}  // namespace azu::capi::prov

using namespace azu::capi;
using namespace azu::capi::prov;

extern "C" {

// Looks up the table row, resolves the session, checks type and flags, then calls the handler. pcb
// is checked first, so the handlers can write to it without a test.
BOOL CryptGetProvParam(HCRYPTPROV h, DWORD param, BYTE* pb, DWORD* pcb, DWORD flags) {
  if (pcb == nullptr) return fail(AZU_E_INVALIDARG);
  const ParamEntry* e = param_entry(param);
  // A container is demanded only if the parameter can be read and needs one. A handle without a
  // container therefore gets AZU_NTE_BAD_TYPE for an unknown parameter, not a complaint about the
  // container.
  Session* s = session_of(h, e != nullptr && e->get != nullptr && e->container);
  if (s == nullptr) return FALSE;
  if (e == nullptr || e->get == nullptr) return fail(AZU_NTE_BAD_TYPE);
  // PP_VERSION, with a mask of 0, fails here for any flag, while parameter 216 accepts all bits
  // and leaves the judgement to its handler.
  if (flags & ~e->get_flags) return fail(AZU_NTE_BAD_FLAGS);
  return e->get(s, pb, pcb, flags);
}

// Follows the same path as CryptGetProvParam but without a flag check. pb is passed on even when
// null, because for some parameters null has a meaning: for PP_KEYEXCHANGE_PIN it selects record
// type 5 instead of 0.
BOOL CryptSetProvParam(HCRYPTPROV h, DWORD param, const BYTE* pb, DWORD flags) {
  const ParamEntry* e = param_entry(param);
  Session* s = session_of(h, e != nullptr && e->set != nullptr && e->container);
  if (s == nullptr) return FALSE;
  if (e == nullptr || e->set == nullptr) return fail(AZU_NTE_BAD_TYPE);
  return e->set(s, pb, flags);
}

}  // extern "C"
