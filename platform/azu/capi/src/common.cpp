// DER reading helpers shared by the certificate, CRL and codec functions.
#include <algorithm>

#include "internal.h"

namespace azu::capi {

using asn1::Reader;

DWORD asn1_status(int st) {
  switch (st) {
    case ASN1_E_TRUNCATED: return AZU_CRYPT_E_ASN1_EOD;
    case ASN1_E_BAD_TAG: return AZU_CRYPT_E_ASN1_BADTAG;
    case ASN1_E_TOO_MANY: return AZU_CRYPT_E_ASN1_EXTENDED;
    case ASN1_E_CONSTRAINT: return AZU_CRYPT_E_ASN1_CONSTRAINT;
    case ASN1_E_STRING_OVERFLOW: return AZU_CRYPT_E_ASN1_LARGE;
    case ASN1_E_NO_MEMORY: return AZU_CRYPT_E_ASN1_MEMORY;
    case ASN1_E_INVALID_CHOICE: return AZU_CRYPT_E_ASN1_CHOICE;
    default: return AZU_CRYPT_E_ASN1_CORRUPT;
  }
}

void put_len(std::vector<uint8_t>& out, size_t n) {
  if (n < 0x80) {
    out.push_back(static_cast<uint8_t>(n));
    return;
  }
  uint8_t tmp[8];
  int k = 0;
  while (n) {
    tmp[k++] = static_cast<uint8_t>(n & 0xFF);
    n >>= 8;
  }
  out.push_back(static_cast<uint8_t>(0x80 | k));
  while (k) out.push_back(tmp[--k]);
}

std::vector<uint8_t> tlv(uint8_t tag, const uint8_t* p, size_t n) {
  std::vector<uint8_t> out;
  out.reserve(n + 6);
  out.push_back(tag);
  put_len(out, n);
  if (n) out.insert(out.end(), p, p + n);
  return out;
}

bool oid_text(const uint8_t* p, size_t n, std::string& out) {
  if (n == 0) return false;
  out.clear();
  bool first = true;
  uint64_t v = 0;
  bool in_arc = false;
  for (size_t i = 0; i < n; ++i) {
    if (!in_arc && p[i] == 0x80) return false;  // leading zero septet
    if (v > (UINT64_MAX >> 7)) return false;
    v = (v << 7) | (p[i] & 0x7Fu);
    in_arc = true;
    if (p[i] & 0x80) continue;
    if (first) {
      uint64_t a = v < 40 ? 0 : v < 80 ? 1 : 2;
      out = std::to_string(a) + "." + std::to_string(v - 40 * a);
      first = false;
    } else {
      out += "." + std::to_string(v);
    }
    v = 0;
    in_arc = false;
  }
  return !in_arc;
}

bool oid_contents(const std::string& text, std::vector<uint8_t>& out) {
  std::vector<uint64_t> arcs;
  size_t i = 0;
  while (i <= text.size()) {
    size_t j = i;
    uint64_t v = 0;
    while (j < text.size() && text[j] >= '0' && text[j] <= '9') {
      if (v > (UINT64_MAX - 9) / 10) return false;
      v = v * 10 + static_cast<uint64_t>(text[j] - '0');
      ++j;
    }
    if (j == i || (text[i] == '0' && j - i > 1)) return false;
    arcs.push_back(v);
    if (j == text.size()) break;
    if (text[j] != '.') return false;
    i = j + 1;
  }
  if (arcs.size() < 2 || arcs[0] > 2 || (arcs[0] < 2 && arcs[1] >= 40)) return false;
  if (arcs[1] > UINT64_MAX - 80) return false;
  out.clear();
  auto put = [&](uint64_t v) {
    uint8_t tmp[10];
    int k = 0;
    do {
      tmp[k++] = static_cast<uint8_t>(v & 0x7F);
      v >>= 7;
    } while (v);
    while (k > 1) out.push_back(tmp[--k] | 0x80);
    out.push_back(tmp[0]);
  };
  put(arcs[0] * 40 + arcs[1]);
  for (size_t k = 2; k < arcs.size(); ++k) put(arcs[k]);
  return true;
}

int get_oid_text(Reader& r, std::string& out) {
  const uint8_t* p;
  size_t n;
  AZU_ASN1_TRY(r.primitive(ASN1_TAG_OID, p, n));
  if (!oid_text(p, n, out)) return r.fail(ASN1_E_BAD_OID);
  return ASN1_OK;
}

FILETIME filetime_of(const ASN1DateTime& t) {
  // Days from 1601-01-01 of the civil date.
  int64_t days = days_from_civil(t.year, t.month, t.day) + 134774;
  uint64_t v = 0;
  if (days >= 0) {
    v = static_cast<uint64_t>(days) * 86400ull + t.hour * 3600ull + t.minute * 60ull + t.second;
    v = v * 10000000ull + t.nanosecond / 100;
  }
  FILETIME ft;
  ft.dwLowDateTime = static_cast<DWORD>(v);
  ft.dwHighDateTime = static_cast<DWORD>(v >> 32);
  return ft;
}

int get_time(Reader& r, FILETIME& out) {
  ASN1DateTime t{};
  if (r.next_is(ASN1_TAG_UTC_TIME)) {
    AZU_ASN1_TRY(asn1::get_utc_time(r, t));
  } else {
    AZU_ASN1_TRY(asn1::get_generalized_time(r, t));
  }
  if (t.year < 1601) return r.fail(ASN1_E_BAD_VALUE);
  out = filetime_of(t);
  return ASN1_OK;
}

int get_algid(Reader& r, AlgId& out) {
  Reader in;
  AZU_ASN1_TRY(r.enter(ASN1_TAG_SEQUENCE, in));
  AZU_ASN1_TRY(get_oid_text(in, out.oid));
  out.params = {};
  if (!in.at_end()) {
    asn1::Header h;
    AZU_ASN1_TRY(in.peek(h));
    const uint8_t* p;
    size_t n;
    AZU_ASN1_TRY(in.raw(p, n));
    AZU_ASN1_TRY(asn1::check_open_value(in, h, p + h.header_len));
    out.params = {p, n};
  }
  return r.leave(in);
}

int dec_bitblob(Reader& r, const uint8_t* p, size_t n, BitBlob& out) {
  if (n == 0 || p[0] > 7 || (n == 1 && p[0] != 0)) return r.fail(ASN1_E_BAD_VALUE);
  if (n > 1 && (p[n - 1] & ((1u << p[0]) - 1))) return r.fail(ASN1_E_BAD_VALUE);  // unused bits must be zero
  out.unused = p[0];
  out.bits = {p + 1, n - 1};
  return ASN1_OK;
}

int get_extensions(Reader& r, std::vector<Ext>& out) {
  out.clear();
  while (!r.at_end()) {
    Reader e;
    AZU_ASN1_TRY(r.enter(ASN1_TAG_SEQUENCE, e));
    Ext x;
    AZU_ASN1_TRY(get_oid_text(e, x.oid));
    if (e.next_is(ASN1_TAG_BOOLEAN)) {
      bool c = false;
      AZU_ASN1_TRY(asn1::get_bool(e, c));
      x.critical = c;
    }
    const uint8_t* p;
    size_t n;
    AZU_ASN1_TRY(e.primitive(ASN1_TAG_OCTET_STRING, p, n));
    x.value = {p, n};
    AZU_ASN1_TRY(r.leave(e));
    out.push_back(std::move(x));
  }
  return ASN1_OK;
}

std::vector<uint8_t> reversed(const uint8_t* p, size_t n) {
  std::vector<uint8_t> v(p, p + n);
  std::reverse(v.begin(), v.end());
  return v;
}

bool integer_ok(const uint8_t* p, size_t n) {
  if (n == 0) return false;
  if (n > 1 && ((p[0] == 0 && !(p[1] & 0x80)) || (p[0] == 0xFF && (p[1] & 0x80)))) return false;
  return true;
}

void put_algid(Flat& f, CRYPT_ALGORITHM_IDENTIFIER& dst, const AlgId& a) {
  dst.pszObjId = f.str(a.oid);
  dst.Parameters.cbData = static_cast<DWORD>(a.params.n);
  dst.Parameters.pbData = f.bytes(a.params);
}

void put_extensions(Flat& f, DWORD& count, PCERT_EXTENSION& arr, const std::vector<Ext>& exts) {
  count = static_cast<DWORD>(exts.size());
  arr = nullptr;
  if (exts.empty()) return;
  arr = f.make<CERT_EXTENSION>(exts.size());
  for (size_t i = 0; i < exts.size(); ++i) {
    arr[i].pszObjId = f.str(exts[i].oid);
    arr[i].fCritical = exts[i].critical ? TRUE : FALSE;
    arr[i].Value.cbData = static_cast<DWORD>(exts[i].value.n);
    arr[i].Value.pbData = f.bytes(exts[i].value);
  }
}

}  // namespace azu::capi
