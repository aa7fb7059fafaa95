// kcartool's enumeration and extension commands: the container records of every registered
// carrier, and the extensions of one container.
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "azu/asn1/objid.h"
#include "kcar/enum_containers.h"
#include "kcar/extensions.h"
#include "kcar/names.h"
#include "kcar/reader_window.h"
#include "tool.h"

namespace kcartool {
namespace {

// Lists containers and readers, and sets or lists the extensions of one container. cmd_list and
// cmd_enum share each_container, which walks the records and hands the split texts to a callback;
// they differ in the handle they pass, one opened on a single reader and one taken straight from
// the tool. Commands that open a handle start the Tool, open the name, put the carrier on the
// handle, do their work and close it last. Enumerations end with AZU_ERROR_NO_MORE_ITEMS, which is
// turned into success.
bool parse_hex(const char* text, std::vector<uint8_t>& out) {
  const size_t n = std::strlen(text);
  if (n % 2 != 0) return false;
  out.clear();
  for (size_t i = 0; i < n; i += 2) {
    char pair[3] = {text[i], text[i + 1], 0};
    char* end = nullptr;
    const unsigned long v = std::strtoul(pair, &end, 16);
    // Both characters must be consumed: for "1g" strtoul stops after one, end is pair + 1 and the
    // text is refused.
    if (end != pair + 2) return false;
    out.push_back(static_cast<uint8_t>(v));
  }
  return true;
}

// Each record of the enumeration on the handle: fn(texts, information bytes or null).
template <typename Fn>
uint32_t each_container(Tool& t, CONTAINER_HANDLE* h, uint32_t flags, Fn fn) {
  // The reader list is opened first and closed last, around the enumeration that uses it. The
  // callback's information pointer leads into buf, which the next record overwrites, so it must
  // not be kept.
  KCAR_RDR_SLOT* slot = nullptr;
  if (uint32_t r = kcar_open_rdr_list(t.c, nullptr, nullptr, &slot)) return r;
  KCAR_ENUM_CONTAINERS* e = nullptr;
  uint32_t len = 0;
  uint32_t r = kcar_enum_containers_open(t.c, h, slot, &e, &len, flags);
  if (r == 0) {
    const int texts = (flags & KCAR_FORM_UNIQUE) ? 2 : 1;
    std::string buf(len, '\0');
    for (;;) {
      // The length goes in as the capacity and can come back changed, so it is reset from len for
      // each record.
      uint32_t n = len;
      if ((r = kcar_enum_containers_next(t.c, e, buf.data(), &n)) != 0) break;
      std::vector<std::string> fields;
      size_t at = 0;
      for (int i = 0; i < texts; ++i) {
        // The texts lie one after another, each with its terminator. "abc" and "de" start at 0 and
        // 4, which leaves at = 7, where the information bytes begin if they were asked for.
        fields.emplace_back(buf.c_str() + at);
        at += fields.back().size() + 1;
      }
      fn(fields, (flags & KCAR_ENUM_INFORMATION) ? reinterpret_cast<const uint8_t*>(buf.data() + at) : nullptr);
    }
    kcar_enum_containers_close(t.c, e);
    if (r == AZU_ERROR_NO_MORE_ITEMS) r = 0;
  }
  kcar_close_rdr_list(t.c, slot);
  return r;
}

}  // namespace

int cmd_list(const char* reader) {
  Tool t;
  if (uint32_t r = t.start()) return failed(r);
  CONTAINER_HANDLE* h = nullptr;
  KCAR_CURRENT_PARAMS* cp = nullptr;
  // A handle on the reader itself: the enumeration lists that reader alone.
  if (uint32_t r = t.open(reader, 0x80, &h, &cp)) return failed(r);
  h->carrier = cp;
  kcar_op_lock(cp);
  // The name is copied into a string before the context is released, so the callback below does
  // not depend on the lock.
  const std::string rdr = get_current_reader_name(cp);
  kcar_release_context(cp);
  const uint32_t r = each_container(t, h, KCAR_FORM_UNIQUE, [&](const std::vector<std::string>& f, const uint8_t*) {
    char* fqcn = nullptr;
    // f[1] is there because KCAR_FORM_UNIQUE yields two texts. A record whose full name cannot be
    // made is left out of the list without failing the command.
    if (make_fqcn_name(t.c, rdr.c_str(), f[1].c_str(), &fqcn) == 0)
      std::printf("%s\t%s\t%s\n", f[1].c_str(), f[0].c_str(), fqcn);
    rFreeMemory(t.c, fqcn);
  });
  kcar_close(t.c, h, cp);
  return r == 0 ? 0 : failed(r);
}

int cmd_enum(uint32_t flags) {
  Tool t;
  if (uint32_t r = t.start()) return failed(r);
  // No carrier is opened here, so there is none to close. The flags decide the columns: one or two
  // texts, then two information bytes in hex.
  const uint32_t r = each_container(t, t.p.handle(0), flags, [&](const std::vector<std::string>& f, const uint8_t* info) {
    for (size_t i = 0; i < f.size(); ++i) std::printf(i == 0 ? "%s" : "\t%s", f[i].c_str());
    if (info != nullptr) std::printf("\t%02X\t%02X", info[0], info[1]);
    std::printf("\n");
  });
  return r == 0 ? 0 : failed(r);
}

int cmd_ext_set(const char* name, const char* oid, const char* hex) {
  std::vector<uint8_t> value;
  // The value is parsed before the tool starts, so malformed hex never reaches a container.
  if (hex != nullptr && !parse_hex(hex, value)) return failed(AZU_ERROR_INVALID_PARAMETER);
  Tool t;
  if (uint32_t r = t.start()) return failed(r);
  CONTAINER_HANDLE* h = nullptr;
  KCAR_CURRENT_PARAMS* cp = nullptr;
  if (uint32_t r = t.open(name, 0, &h, &cp)) return failed(r);
  h->carrier = cp;
  // Without a hex argument the item carries a null value of length 0.
  const KCAR_EXTENSION_ITEM item{oid, static_cast<uint32_t>(value.size()), hex != nullptr ? value.data() : nullptr};
  const bool ok = kcar_set_extension(t.c, h, &item, 1) != 0;
  // The error is read before kcar_close, which could replace it.
  const uint32_t r = ok ? 0 : rGetLastError(t.c);
  kcar_close(t.c, h, cp);
  return ok ? 0 : failed(r);
}

int cmd_ext_list(const char* name) {
  Tool t;
  if (uint32_t r = t.start()) return failed(r);
  CONTAINER_HANDLE* h = nullptr;
  KCAR_CURRENT_PARAMS* cp = nullptr;
  if (uint32_t r = t.open(name, 0, &h, &cp)) return failed(r);
  h->carrier = cp;
  KCAR_ENUM_EXTENSIONS* e = kcar_enum_extensions_open(t.c, h);
  // Three outcomes: the failure marker gives an error, null gives an empty listing and success,
  // and anything else is an enumeration to walk and close.
  uint32_t r = e == KCAR_ENUM_EXTENSIONS_FAILED ? rGetLastError(t.c) : 0;
  if (e != nullptr && e != KCAR_ENUM_EXTENSIONS_FAILED) {
    // One buffer of the largest length serves every extension; n is set back to that capacity each
    // round and returns the actual length.
    std::vector<uint8_t> value(kcar_enum_extensions_maxlens(e));
    for (;;) {
      ASN1OBJID oid{};
      uint32_t n = static_cast<uint32_t>(value.size());
      if (!kcar_enum_extensions_next(t.c, e, &oid, &n, value.data())) {
        r = rGetLastError(t.c);
        break;
      }
      std::printf("%s\t", azu::asn1::oid_to_text(oid).c_str());
      for (uint32_t i = 0; i < n; ++i) std::printf("%02x", value[i]);
      std::printf("\n");
    }
    kcar_enum_extensions_close(e);
    if (r == AZU_ERROR_NO_MORE_ITEMS) r = 0;
  }
  kcar_close(t.c, h, cp);
  return r == 0 ? 0 : failed(r);
}

}  // namespace kcartool

namespace kcartool {

// One line per reader of the selection list: its nickname, its applet count and the applets'
// statuses, read back from the list entries.
int cmd_readers_wnd() {
  Tool t;
  if (uint32_t r = t.start()) return failed(r);
  KCAR_RDR_SLOT* slot = nullptr;
  if (uint32_t r = kcar_open_rdr_list(t.c, nullptr, nullptr, &slot)) return failed(r);
  uint64_t key = 0;
  if (uint32_t r = kcar_select_wnd_open(t.c, t.p.prov(), 0, nullptr, slot, 0, &key)) return failed(r);
  KCAR_WND_LIST* list = nullptr;
  uint32_t r = list_wnd_open(t.c, key, &list);
  while (r == 0) {
    uint32_t size = 0;
    // Each entry takes two calls, one without a buffer for its size and one that fills it.
    if ((r = list_wnd_get_next(t.c, list, &size, nullptr)) != 0) break;
    std::vector<uint8_t> entry(size);
    if ((r = list_wnd_get_next(t.c, list, &size, entry.data())) != 0) break;
    uint64_t item = 0, applets = 0;
    std::memcpy(&item, entry.data(), 8);
    // The applet count is at offset 56 and the 4-byte statuses start at 64, so the third is read
    // at 72. memcpy avoids relying on the buffer's alignment.
    std::memcpy(&applets, entry.data() + 56, 8);
    // The texts: display name, applet term, ten name and text pairs, then the nickname.
    const char* text = reinterpret_cast<const char*>(entry.data() + KCAR_ICSR_FIXED);
    // An empty text still takes its terminator byte, so unused pairs are stepped over like the
    // rest.
    for (int i = 0; i < 2 + 2 * static_cast<int>(KCAR_WND_MAX_APPLETS); ++i) text += std::strlen(text) + 1;
    std::printf("%s\t%u\t", text, static_cast<unsigned>(applets));
    for (uint64_t i = 0; i < applets; ++i) {
      uint32_t status = 0;
      std::memcpy(&status, entry.data() + 64 + 4 * i, 4);
      std::printf("%s0x%08X", i == 0 ? "" : ",", status);
    }
    std::printf("\n");
    // The entry's first 8 bytes hold a reader handle, which is released here once per entry after
    // printing.
    delete_hselreader(t.c, reinterpret_cast<HSELREADER_*>(item));
  }
  if (list != nullptr) list_wnd_free(t.c, list);
  kcar_select_wnd_close(t.c, key, nullptr);
  kcar_close_rdr_list(t.c, slot);
  // The loop ends only on a nonzero r, so running out of items is the one successful result.
  return r == AZU_ERROR_NO_MORE_ITEMS ? 0 : failed(r);
}

}  // namespace kcartool
