// Object identifier records: text and DER contents conversions.
#include "azu/asn1/objid.h"

#include <cstring>
#include <stdexcept>

namespace {

bool valid_record(const ASN1OBJID* oid) {
  if (oid == nullptr || oid->count < 2 || oid->count > ASN1_OBJID_MAX_ARCS) return false;
  if (oid->arcs[0] > 2) return false;
  if (oid->arcs[0] < 2 && oid->arcs[1] >= 40) return false;
  // The first two arcs share one sub-identifier, which must itself fit 32 bits.
  if (oid->arcs[0] == 2 && oid->arcs[1] > 0xFFFFFFFFu - 80u) return false;
  return true;
}

size_t base128_len(uint32_t v) {
  size_t n = 1;
  while (v >>= 7) ++n;
  return n;
}

}  // namespace

extern "C" {

int asn1_objid_equal(const ASN1OBJID* a, const ASN1OBJID* b) {
  if (a == b) return 1;
  if (a == nullptr || b == nullptr) return 0;
  if (a->count != b->count || a->count > ASN1_OBJID_MAX_ARCS) return 0;
  return std::memcmp(a->arcs, b->arcs, a->count * sizeof(uint32_t)) == 0 ? 1 : 0;
}

int asn1_objid_set(ASN1OBJID* out, const uint32_t* arcs, size_t count) {
  if (out == nullptr || (arcs == nullptr && count != 0) || count > ASN1_OBJID_MAX_ARCS) return ASN1_E_BAD_OID;
  ASN1OBJID tmp{};
  tmp.count = static_cast<uint32_t>(count);
  if (count) std::memcpy(tmp.arcs, arcs, count * sizeof(uint32_t));
  if (!valid_record(&tmp)) return ASN1_E_BAD_OID;
  *out = tmp;
  return ASN1_OK;
}

int asn1_objid_from_text(ASN1OBJID* out, const char* text, size_t len) {
  if (out == nullptr || text == nullptr) return ASN1_E_BAD_OID;
  if (len == static_cast<size_t>(-1)) len = std::strlen(text);
  ASN1OBJID tmp{};
  size_t i = 0;
  while (true) {
    if (i >= len || text[i] < '0' || text[i] > '9') return ASN1_E_BAD_OID;
    if (text[i] == '0' && i + 1 < len && text[i + 1] >= '0' && text[i + 1] <= '9') return ASN1_E_BAD_OID;
    uint64_t v = 0;
    while (i < len && text[i] >= '0' && text[i] <= '9') {
      v = v * 10 + static_cast<uint64_t>(text[i] - '0');
      if (v > 0xFFFFFFFFull) return ASN1_E_BAD_OID;
      ++i;
    }
    if (tmp.count >= ASN1_OBJID_MAX_ARCS) return ASN1_E_BAD_OID;
    tmp.arcs[tmp.count++] = static_cast<uint32_t>(v);
    if (i == len) break;
    if (text[i] != '.') return ASN1_E_BAD_OID;
    ++i;
  }
  if (!valid_record(&tmp)) return ASN1_E_BAD_OID;
  *out = tmp;
  return ASN1_OK;
}

int asn1_objid_to_text(const ASN1OBJID* oid, char* out, size_t cap) {
  if (!valid_record(oid)) return ASN1_E_BAD_OID;
  char buf[ASN1_OBJID_MAX_ARCS * 11 + 1];
  size_t n = 0;
  for (uint32_t i = 0; i < oid->count; ++i) {
    if (i) buf[n++] = '.';
    char digits[10];
    size_t d = 0;
    uint32_t v = oid->arcs[i];
    do {
      digits[d++] = static_cast<char>('0' + v % 10);
      v /= 10;
    } while (v);
    while (d) buf[n++] = digits[--d];
  }
  if (out == nullptr || cap < n + 1) return ASN1_E_BUFFER_OVERFLOW;
  std::memcpy(out, buf, n);
  out[n] = '\0';
  return static_cast<int>(n);
}

int asn1_objid_decode(ASN1OBJID* out, const uint8_t* content, size_t len) {
  if (out == nullptr || content == nullptr || len == 0) return ASN1_E_BAD_OID;
  ASN1OBJID tmp{};
  size_t i = 0;
  bool first = true;
  while (i < len) {
    if (content[i] == 0x80) return ASN1_E_BAD_OID;  // non-minimal sub-identifier
    uint64_t v = 0;
    while (true) {
      if (i >= len) return ASN1_E_BAD_OID;  // last octet has bit 8 set
      uint8_t b = content[i++];
      v = (v << 7) | (b & 0x7Fu);
      if (v > 0xFFFFFFFFull) return ASN1_E_BAD_OID;
      if ((b & 0x80u) == 0) break;
    }
    if (first) {
      first = false;
      uint32_t a0 = v < 40 ? 0 : v < 80 ? 1 : 2;
      tmp.arcs[0] = a0;
      tmp.arcs[1] = static_cast<uint32_t>(v - 40u * a0);
      tmp.count = 2;
    } else {
      if (tmp.count >= ASN1_OBJID_MAX_ARCS) return ASN1_E_BAD_OID;
      tmp.arcs[tmp.count++] = static_cast<uint32_t>(v);
    }
  }
  *out = tmp;
  return ASN1_OK;
}

int asn1_objid_encode(const ASN1OBJID* oid, uint8_t* out, size_t cap) {
  if (!valid_record(oid)) return ASN1_E_BAD_OID;
  uint32_t subs[ASN1_OBJID_MAX_ARCS];
  size_t nsub = 0;
  subs[nsub++] = oid->arcs[0] * 40u + oid->arcs[1];
  for (uint32_t i = 2; i < oid->count; ++i) subs[nsub++] = oid->arcs[i];
  size_t total = 0;
  for (size_t i = 0; i < nsub; ++i) total += base128_len(subs[i]);
  if (out == nullptr && cap == 0) return static_cast<int>(total);
  if (out == nullptr || cap < total) return ASN1_E_BUFFER_OVERFLOW;
  size_t pos = 0;
  for (size_t i = 0; i < nsub; ++i) {
    size_t n = base128_len(subs[i]);
    for (size_t k = 0; k < n; ++k) {
      uint8_t b = static_cast<uint8_t>((subs[i] >> (7 * (n - 1 - k))) & 0x7Fu);
      if (k + 1 < n) b |= 0x80u;
      out[pos++] = b;
    }
  }
  return static_cast<int>(total);
}

}  // extern "C"

namespace azu::asn1 {

std::optional<ASN1OBJID> oid_from_text(std::string_view text) {
  ASN1OBJID o{};
  if (asn1_objid_from_text(&o, text.data(), text.size()) != ASN1_OK) return std::nullopt;
  return o;
}

ASN1OBJID oid(std::string_view text) {
  auto o = oid_from_text(text);
  if (!o) throw std::invalid_argument("platform/azu/asn1/src/objid: bad object identifier text");
  return *o;
}

std::string oid_to_text(const ASN1OBJID& o) {
  char buf[ASN1_OBJID_MAX_ARCS * 11 + 1];
  int n = asn1_objid_to_text(&o, buf, sizeof buf);
  if (n < 0) return std::string();
  return std::string(buf, static_cast<size_t>(n));
}

}  // namespace azu::asn1
