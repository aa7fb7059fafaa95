// What the ZIRiziduz layers share: bounded walks of BER-TLV replies and the trace of an operation.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>

#include "azu/support/trace.h"
#include "libapdu/bytes.h"
#include "libapdu/exception.h"
#include "libapdu/layers.h"
#include "libapdu/ticket.h"
#include "libapdu/tlv.h"

namespace libapdu::ziriziduz {

using View = std::span<const uint8_t>;

// The card's share of a login ticket (the secure-BIO login and the PIN ticket login).
constexpr size_t kCardTicket = 20;

inline View viewOf(const Bytes& b) { return View(b.data(), b.size()); }

// The value of the first top-level element with the tag; nothing when the walk ends first.
// A malformed element throws FormatError.
inline std::optional<View> berFind(View data, uint32_t tag) {
  const uint8_t* p = data.data();
  const uint8_t* end = p + data.size();
  while (p < end) {
    CBERTLV e(p, end);
    if (e.tag == tag) return View(e.value, size_t(e.length));
    p = e.next();
  }
  return std::nullopt;
}

// The same inside the first top-level element `outer`, which must be constructed.
inline std::optional<View> berFindIn(View data, uint32_t outer, uint32_t tag) {
  const uint8_t* p = data.data();
  const uint8_t* end = p + data.size();
  while (p < end) {
    CBERTLV e(p, end);
    if (e.tag == outer) {
      if (!e.constructed) throw FormatError("not constructed");
      return berFind(View(e.value, size_t(e.length)), tag);
    }
    p = e.next();
  }
  return std::nullopt;
}

// As berFindIn, with anything missing or malformed raised as a malformed answer.
inline View berRequireIn(View data, uint32_t outer, uint32_t tag) {
  try {
    if (auto v = berFindIn(data, outer, tag)) return *v;
  } catch (const FormatError&) {
  }
  ExternalRaise(uint16_t(status::malformed));
}

// At most the first four bytes, big-endian.
inline uint32_t berNumber(View v) { return record_number(v); }

// SIMPLE-TLV: the value of the first record with the tag; FormatError when the walk ends first
// or a record is malformed.
inline View simpleFind(View data, uint8_t tag) {
  size_t at = 0;
  while (at < data.size()) {
    const SimpleTlv r = read_simple_tlv(data, at);
    if (r.tag == tag) return r.value;
  }
  throw FormatError("no such record");
}

// The value of tag inside the first record outer.
inline View simpleFindIn(View data, uint8_t outer, uint8_t tag) { return simpleFind(simpleFind(data, outer), tag); }

inline std::string hexOf(View v) {
  static const char digits[] = "0123456789ABCDEF";
  std::string s;
  for (uint8_t b : v) {
    s += digits[b >> 4];
    s += digits[b & 15];
  }
  return s;
}

inline std::string pathText(const Path& p) {
  std::string s;
  char part[8];
  for (uint16_t id : p) {
    snprintf(part, sizeof part, s.empty() ? "%04X" : "/%04X", id);
    s += part;
  }
  return s;
}

// Runs one layer operation and traces its name and the status it ends with (never data).
template <class F>
auto traced(const char* operation, F&& f) -> decltype(f()) {
  try {
    if constexpr (std::is_void_v<decltype(f())>) {
      f();
      SUPPORT_TRACE(SUPPORT_TRACE_CALL, "%s res: 0x9000", operation);
    } else {
      auto r = f();
      SUPPORT_TRACE(SUPPORT_TRACE_CALL, "%s res: 0x9000", operation);
      return r;
    }
  } catch (const CAException& e) {
    SUPPORT_TRACE(SUPPORT_TRACE_CALL, "%s res: 0x%x", operation, unsigned(e.code));
    throw;
  }
}

// Identifiers no file may take.
inline bool reservedId(uint16_t id) { return id == 0x0000 || id == 0x3F00 || id == 0x3FFF || id == 0xFFFF; }

// One element with a one-byte tag, and elements one after the other.
inline Bytes tv(uint8_t tag, const Bytes& value) { return TagValue{tag, value}.Format(); }
inline Bytes cat(std::initializer_list<Bytes> parts) {
  Bytes b;
  for (const Bytes& p : parts) b.insert(b.end(), p.begin(), p.end());
  return b;
}

inline void putId(Bytes& b, uint16_t id) {
  b.push_back(uint8_t(id >> 8));
  b.push_back(uint8_t(id));
}

}  // namespace libapdu::ziriziduz
