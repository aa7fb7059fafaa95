// Element codecs of the DER run time.
#include <cstring>

#include "azu/asn1/der.h"

namespace azu::asn1 {

namespace {

const uint8_t* keep(Reader& r, const uint8_t* p, size_t n) {
  if (r.env().in_place) return p;
  return r.env().arena->copy(p, n);
}

bool leap(int y) { return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0; }

int days_in(int y, int m) {
  static const int d[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  return m == 2 && leap(y) ? 29 : d[m - 1];
}

bool valid_time(const ASN1DateTime& t) {
  if (t.month < 1 || t.month > 12) return false;
  if (t.day < 1 || t.day > days_in(t.year, t.month)) return false;
  return t.hour < 24 && t.minute < 60 && t.second < 60 && t.nanosecond < 1000000000u;
}

bool digits(const uint8_t* p, size_t n, int& v) {
  v = 0;
  for (size_t i = 0; i < n; ++i) {
    if (p[i] < '0' || p[i] > '9') return false;
    v = v * 10 + (p[i] - '0');
  }
  return true;
}

void put_digits(char* out, int v, int n) {
  for (int i = n - 1; i >= 0; --i) {
    out[i] = static_cast<char>('0' + v % 10);
    v /= 10;
  }
}

bool printable_char(uint8_t c) {
  if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9')) return true;
  return std::strchr(" '()+,-./:=?", c) != nullptr && c != 0;
}

bool valid_utf8(const uint8_t* p, size_t n) {
  size_t i = 0;
  while (i < n) {
    uint8_t c = p[i];
    if (c < 0x80) {
      ++i;
      continue;
    }
    size_t k;
    uint32_t cp;
    if ((c & 0xE0) == 0xC0) { k = 1; cp = c & 0x1F; }
    else if ((c & 0xF0) == 0xE0) { k = 2; cp = c & 0x0F; }
    else if ((c & 0xF8) == 0xF0) { k = 3; cp = c & 0x07; }
    else return false;
    if (n - i - 1 < k) return false;
    for (size_t j = 1; j <= k; ++j) {
      if ((p[i + j] & 0xC0) != 0x80) return false;
      cp = (cp << 6) | (p[i + j] & 0x3F);
    }
    static const uint32_t min_cp[] = {0, 0x80, 0x800, 0x10000};
    if (cp < min_cp[k] || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return false;
    i += k + 1;
  }
  return true;
}

bool valid_chars(StringKind kind, const uint8_t* p, size_t n) {
  for (size_t i = 0; i < n; ++i) {
    if (p[i] == 0) return false;
    if (kind == StringKind::Ia5 && p[i] >= 0x80) return false;
    if (kind == StringKind::Printable && !printable_char(p[i])) return false;
  }
  return kind != StringKind::Utf8 || valid_utf8(p, n);
}

}  // namespace

int enc_bool(Writer& w, bool v) { return w.put_byte(v ? 0xFF : 0x00); }

int dec_bool(Reader& r, const uint8_t* p, size_t n, bool& v) {
  if (n != 1 || (p[0] != 0 && p[0] != 0xFF)) return r.fail(ASN1_E_BAD_VALUE);
  v = p[0] != 0;
  return ASN1_OK;
}

int enc_null(Writer&) { return 0; }

int dec_null(Reader& r, const uint8_t*, size_t n) { return n == 0 ? ASN1_OK : r.fail(ASN1_E_BAD_VALUE); }

int enc_int64(Writer& w, int64_t v) {
  uint8_t b[8];
  uint64_t u = static_cast<uint64_t>(v);
  for (int i = 7; i >= 0; --i) {
    b[i] = static_cast<uint8_t>(u & 0xFF);
    u >>= 8;
  }
  int s = 0;
  while (s < 7 && ((b[s] == 0x00 && !(b[s + 1] & 0x80)) || (b[s] == 0xFF && (b[s + 1] & 0x80)))) ++s;
  return w.put(b + s, static_cast<size_t>(8 - s));
}

static bool minimal_integer(const uint8_t* p, size_t n) {
  if (n == 0) return false;
  if (n > 1 && ((p[0] == 0x00 && !(p[1] & 0x80)) || (p[0] == 0xFF && (p[1] & 0x80)))) return false;
  return true;
}

int dec_int64(Reader& r, const uint8_t* p, size_t n, int64_t& v) {
  if (!minimal_integer(p, n) || n > 8) return r.fail(ASN1_E_BAD_VALUE);
  uint64_t u = (p[0] & 0x80) ? ~0ull : 0ull;
  for (size_t i = 0; i < n; ++i) u = (u << 8) | p[i];
  v = static_cast<int64_t>(u);
  return ASN1_OK;
}

int enc_bigint(Writer& w, const ASN1BigInt& v) {
  if (!v.data || !minimal_integer(v.data, v.numocts)) return w.fail(ASN1_E_BAD_VALUE);
  return w.put(v.data, v.numocts);
}

int dec_bigint(Reader& r, const uint8_t* p, size_t n, ASN1BigInt& v) {
  if (!minimal_integer(p, n)) return r.fail(ASN1_E_BAD_VALUE);
  v.numocts = static_cast<uint32_t>(n);
  v.data = keep(r, p, n);
  return v.data ? ASN1_OK : r.fail(ASN1_E_NO_MEMORY);
}

int enc_octets(Writer& w, const uint8_t* p, size_t n) {
  if (n && !p) return w.fail(ASN1_E_BAD_PARAMETER);
  return w.put(p, n);
}

int dec_octets(Reader& r, const uint8_t* p, size_t n, ASN1DynOctStr& v) {
  if (n > 0xFFFFFFFFu) return r.fail(ASN1_E_BAD_LENGTH);
  v.numocts = static_cast<uint32_t>(n);
  v.data = keep(r, p, n);
  return v.data ? ASN1_OK : r.fail(ASN1_E_NO_MEMORY);
}

int check_size(Diag& d, size_t n, size_t lo, size_t hi, const char* field) {
  if (n < lo || n > hi) return d.constraint(field, static_cast<long long>(n));
  return ASN1_OK;
}

int dec_octets_fixed(Reader& r, const uint8_t* p, size_t n, uint8_t* out, size_t cap, uint32_t& numocts, size_t lo,
                     size_t hi, const char* field) {
  if (n > cap) return r.diag().overflow(field, static_cast<long long>(n));
  AZU_ASN1_TRY(check_size(r.diag(), n, lo, hi, field));
  if (n) std::memcpy(out, p, n);
  numocts = static_cast<uint32_t>(n);
  return ASN1_OK;
}

int enc_bits(Writer& w, uint32_t numbits, const uint8_t* data) {
  size_t bytes = (static_cast<size_t>(numbits) + 7) / 8;
  if (bytes && !data) return w.fail(ASN1_E_BAD_PARAMETER);
  uint8_t unused = static_cast<uint8_t>(bytes * 8 - numbits);
  if (bytes) {
    uint8_t last = static_cast<uint8_t>(data[bytes - 1] & (0xFF << unused));
    AZU_ASN1_TRY(w.put_byte(last));
    AZU_ASN1_TRY(w.put(data, bytes - 1));
  }
  AZU_ASN1_TRY(w.put_byte(unused));
  return static_cast<int>(bytes + 1);
}

int dec_bits(Reader& r, const uint8_t* p, size_t n, ASN1DynBitStr& v) {
  if (n == 0 || p[0] > 7 || (n == 1 && p[0] != 0)) return r.fail(ASN1_E_BAD_VALUE);
  if ((n - 1) > 0x1FFFFFFFu) return r.fail(ASN1_E_BAD_LENGTH);
  uint8_t unused = p[0];
  if (n > 1 && (p[n - 1] & ((1u << unused) - 1))) return r.fail(ASN1_E_BAD_VALUE);  // DER: unused bits zero
  v.numbits = static_cast<uint32_t>((n - 1) * 8 - unused);
  v.data = keep(r, p + 1, n - 1);
  return v.data ? ASN1_OK : r.fail(ASN1_E_NO_MEMORY);
}

int dec_named_bits(Reader& r, const uint8_t* p, size_t n, ASN1NamedBits& v, size_t max_octets) {
  if (max_octets > sizeof v.data) max_octets = sizeof v.data;
  if (n == 0 || p[0] > 7 || (n == 1 && p[0] != 0)) return r.fail(ASN1_E_BAD_VALUE);
  if (n - 1 > max_octets) return r.diag().constraint("pvalue->numbits", static_cast<long long>((n - 1) * 8 - p[0]));
  if (n > 1 && (p[n - 1] & ((1u << p[0]) - 1))) return r.fail(ASN1_E_BAD_VALUE);
  std::memset(v.data, 0, sizeof v.data);
  if (n > 1) std::memcpy(v.data, p + 1, n - 1);
  v.numbits = static_cast<uint32_t>((n - 1) * 8 - p[0]);
  return ASN1_OK;
}

int enc_oid(Writer& w, const ASN1OBJID& v) {
  uint8_t buf[ASN1_OBJID_MAX_CONTENT];
  int n = asn1_objid_encode(&v, buf, sizeof buf);
  if (n < 0) return w.fail(n);
  return w.put(buf, static_cast<size_t>(n));
}

int dec_oid(Reader& r, const uint8_t* p, size_t n, ASN1OBJID& v) {
  int st = asn1_objid_decode(&v, p, n);
  return st ? r.fail(st) : ASN1_OK;
}

int enc_string(Writer& w, StringKind kind, const char* s) {
  if (!s) return w.fail(ASN1_E_BAD_PARAMETER);
  size_t n = std::strlen(s);
  if (!valid_chars(kind, reinterpret_cast<const uint8_t*>(s), n)) return w.fail(ASN1_E_BAD_VALUE);
  return w.put(reinterpret_cast<const uint8_t*>(s), n);
}

int dec_string(Reader& r, StringKind kind, const uint8_t* p, size_t n, const char*& v) {
  if (!valid_chars(kind, p, n)) return r.fail(ASN1_E_BAD_VALUE);
  auto* s = static_cast<char*>(r.env().arena->alloc(n + 1));
  if (!s) return r.fail(ASN1_E_NO_MEMORY);
  if (n) std::memcpy(s, p, n);
  v = s;
  return ASN1_OK;
}

int check_open_value(Reader& r, const Header& h, const uint8_t* p) {
  if (ASN1_TAG_CLASS(h.tag) != ASN1_CLASS_UNIVERSAL) return ASN1_OK;
  const uint32_t number = ASN1_TAG_NUMBER(h.tag);
  const size_t n = h.content_len;
  const bool structured = number == 16 || number == 17;  // SEQUENCE, SET
  if (number == 0 || ASN1_TAG_CONSTRUCTED(h.tag) != structured) return r.fail(ASN1_E_BAD_VALUE);
  switch (number) {
    case 1: {
      bool v;
      return dec_bool(r, p, n, v);
    }
    case 2:
    case 10:
      return minimal_integer(p, n) ? ASN1_OK : r.fail(ASN1_E_BAD_VALUE);
    case 3:
      if (n == 0 || p[0] > 7 || (n == 1 && p[0] != 0)) return r.fail(ASN1_E_BAD_VALUE);
      return (n > 1 && (p[n - 1] & ((1u << p[0]) - 1))) ? r.fail(ASN1_E_BAD_VALUE) : ASN1_OK;
    case 5:
      return dec_null(r, p, n);
    case 6: {
      ASN1OBJID v;
      return dec_oid(r, p, n, v);
    }
    case 12:
      return valid_utf8(p, n) ? ASN1_OK : r.fail(ASN1_E_BAD_VALUE);
    case 28:
      if (n % 4) return r.fail(ASN1_E_BAD_VALUE);
      for (size_t i = 0; i < n; i += 4) {  // characters: at most U+10FFFF, no surrogate
        const uint32_t c = uint32_t(p[i]) << 24 | uint32_t(p[i + 1]) << 16 | uint32_t(p[i + 2]) << 8 | p[i + 3];
        if (c > 0x10FFFF || (c >= 0xD800 && c <= 0xDFFF)) return r.fail(ASN1_E_BAD_VALUE);
      }
      return ASN1_OK;
    case 30:
      if (n % 2) return r.fail(ASN1_E_BAD_VALUE);
      for (size_t i = 0; i < n; i += 2) {  // read as UTF-16: a surrogate only in a high-low pair
        const uint32_t c = uint32_t(p[i]) << 8 | p[i + 1];
        if (c < 0xD800 || c > 0xDFFF) continue;
        const uint32_t low = i + 3 < n ? uint32_t(p[i + 2]) << 8 | p[i + 3] : 0;
        if (c > 0xDBFF || low < 0xDC00 || low > 0xDFFF) return r.fail(ASN1_E_BAD_VALUE);
        i += 2;
      }
      return ASN1_OK;
    default:
      return ASN1_OK;
  }
}

int enc_bmp(Writer& w, const ASN1BMPString& v) {
  if (v.nchars && !v.data) return w.fail(ASN1_E_BAD_PARAMETER);
  for (uint32_t i = v.nchars; i-- > 0;) {
    uint8_t b[2] = {static_cast<uint8_t>(v.data[i] >> 8), static_cast<uint8_t>(v.data[i] & 0xFF)};
    AZU_ASN1_TRY(w.put(b, 2));
  }
  return static_cast<int>(v.nchars * 2);
}

int dec_bmp(Reader& r, const uint8_t* p, size_t n, ASN1BMPString& v) {
  if (n % 2) return r.fail(ASN1_E_BAD_VALUE);
  auto* u = r.env().arena->alloc_array<uint16_t>(n / 2 + 1);
  if (!u) return r.fail(ASN1_E_NO_MEMORY);
  for (size_t i = 0; i < n / 2; ++i) u[i] = static_cast<uint16_t>((p[2 * i] << 8) | p[2 * i + 1]);
  v.nchars = static_cast<uint32_t>(n / 2);
  v.data = u;
  return ASN1_OK;
}

int enc_utc_time(Writer& w, const ASN1DateTime& t) {
  if (!valid_time(t) || t.year < 1950 || t.year > 2049 || t.nanosecond) return w.fail(ASN1_E_BAD_VALUE);
  char s[13];
  put_digits(s, t.year % 100, 2);
  put_digits(s + 2, t.month, 2);
  put_digits(s + 4, t.day, 2);
  put_digits(s + 6, t.hour, 2);
  put_digits(s + 8, t.minute, 2);
  put_digits(s + 10, t.second, 2);
  s[12] = 'Z';
  return w.put(reinterpret_cast<const uint8_t*>(s), sizeof s);
}

int dec_utc_time(Reader& r, const uint8_t* p, size_t n, ASN1DateTime& t) {
  int yy, mo, d, h, mi, s;
  if (n != 13 || p[12] != 'Z' || !digits(p, 2, yy) || !digits(p + 2, 2, mo) || !digits(p + 4, 2, d) ||
      !digits(p + 6, 2, h) || !digits(p + 8, 2, mi) || !digits(p + 10, 2, s))
    return r.fail(ASN1_E_BAD_VALUE);
  ASN1DateTime v{};
  v.year = yy >= 50 ? 1900 + yy : 2000 + yy;
  v.month = static_cast<uint8_t>(mo);
  v.day = static_cast<uint8_t>(d);
  v.hour = static_cast<uint8_t>(h);
  v.minute = static_cast<uint8_t>(mi);
  v.second = static_cast<uint8_t>(s);
  if (!valid_time(v)) return r.fail(ASN1_E_BAD_VALUE);
  t = v;
  return ASN1_OK;
}

int enc_generalized_time(Writer& w, const ASN1DateTime& t) {
  if (!valid_time(t) || t.year < 0 || t.year > 9999) return w.fail(ASN1_E_BAD_VALUE);
  char s[25];
  put_digits(s, t.year, 4);
  put_digits(s + 4, t.month, 2);
  put_digits(s + 6, t.day, 2);
  put_digits(s + 8, t.hour, 2);
  put_digits(s + 10, t.minute, 2);
  put_digits(s + 12, t.second, 2);
  size_t n = 14;
  if (t.nanosecond) {
    char f[9];
    put_digits(f, static_cast<int>(t.nanosecond), 9);
    int k = 9;
    while (f[k - 1] == '0') --k;  // DER: no trailing zeros
    s[n++] = '.';
    std::memcpy(s + n, f, static_cast<size_t>(k));
    n += static_cast<size_t>(k);
  }
  s[n++] = 'Z';
  return w.put(reinterpret_cast<const uint8_t*>(s), n);
}

int dec_generalized_time(Reader& r, const uint8_t* p, size_t n, ASN1DateTime& t) {
  int y, mo, d, h, mi, s;
  if (n < 15 || p[n - 1] != 'Z' || !digits(p, 4, y) || !digits(p + 4, 2, mo) || !digits(p + 6, 2, d) ||
      !digits(p + 8, 2, h) || !digits(p + 10, 2, mi) || !digits(p + 12, 2, s))
    return r.fail(ASN1_E_BAD_VALUE);
  uint32_t ns = 0;
  if (n > 15) {
    size_t k = n - 16;  // fraction digits between '.' and 'Z'
    if (p[14] != '.' || k < 1 || k > 9 || p[n - 2] == '0') return r.fail(ASN1_E_BAD_VALUE);
    int f;
    if (!digits(p + 15, k, f)) return r.fail(ASN1_E_BAD_VALUE);
    ns = static_cast<uint32_t>(f);
    for (size_t i = k; i < 9; ++i) ns *= 10;
  }
  ASN1DateTime v{};
  v.year = y;
  v.month = static_cast<uint8_t>(mo);
  v.day = static_cast<uint8_t>(d);
  v.hour = static_cast<uint8_t>(h);
  v.minute = static_cast<uint8_t>(mi);
  v.second = static_cast<uint8_t>(s);
  v.nanosecond = ns;
  if (!valid_time(v)) return r.fail(ASN1_E_BAD_VALUE);
  t = v;
  return ASN1_OK;
}

int enc_raw(Writer& w, const ASN1OpenType& v) {
  Header h;
  if (!v.data || parse_header(v.data, v.numocts, h, false, true) != ASN1_OK ||
      h.header_len + h.content_len != v.numocts)
    return w.fail(ASN1_E_BAD_VALUE);
  return w.put(v.data, v.numocts);
}

int enc_raw_list(Writer& w, const ASN1OpenTypeList& v) {
  if (v.n && !v.elem) return w.fail(ASN1_E_BAD_PARAMETER);
  int total = 0;
  for (uint32_t i = v.n; i-- > 0;) {
    int k = enc_raw(w, v.elem[i]);
    if (k < 0) return k;
    total += k;
  }
  return total;
}

// ---- Whole elements ----

#define AZU_PUT(tag, body)        \
  size_t mark = w.size();         \
  AZU_ASN1_TRY(body);             \
  return w.wrap(tag, mark)

int put_bool(Writer& w, bool v, ASN1TAG tag) { AZU_PUT(tag, enc_bool(w, v)); }
int put_null(Writer& w, ASN1TAG tag) { AZU_PUT(tag, enc_null(w)); }
int put_int64(Writer& w, int64_t v, ASN1TAG tag) { AZU_PUT(tag, enc_int64(w, v)); }
int put_bigint(Writer& w, const ASN1BigInt& v, ASN1TAG tag) { AZU_PUT(tag, enc_bigint(w, v)); }
int put_octets(Writer& w, const uint8_t* p, size_t n, ASN1TAG tag) { AZU_PUT(tag, enc_octets(w, p, n)); }
int put_octets(Writer& w, const ASN1DynOctStr& v, ASN1TAG tag) { AZU_PUT(tag, enc_octets(w, v.data, v.numocts)); }
int put_bits(Writer& w, uint32_t numbits, const uint8_t* data, ASN1TAG tag) { AZU_PUT(tag, enc_bits(w, numbits, data)); }
int put_oid(Writer& w, const ASN1OBJID& v, ASN1TAG tag) { AZU_PUT(tag, enc_oid(w, v)); }
int put_string(Writer& w, StringKind kind, const char* s, ASN1TAG tag) { AZU_PUT(tag, enc_string(w, kind, s)); }
int put_generalized_time(Writer& w, const ASN1DateTime& t, ASN1TAG tag) { AZU_PUT(tag, enc_generalized_time(w, t)); }
int put_utc_time(Writer& w, const ASN1DateTime& t, ASN1TAG tag) { AZU_PUT(tag, enc_utc_time(w, t)); }

#define AZU_GET(tag, call)            \
  const uint8_t* p;                   \
  size_t n;                           \
  AZU_ASN1_TRY(r.primitive(tag, p, n)); \
  return call

int get_bool(Reader& r, bool& v, ASN1TAG tag) { AZU_GET(tag, dec_bool(r, p, n, v)); }
int get_null(Reader& r, ASN1TAG tag) { AZU_GET(tag, dec_null(r, p, n)); }
int get_int64(Reader& r, int64_t& v, ASN1TAG tag) { AZU_GET(tag, dec_int64(r, p, n, v)); }
int get_bigint(Reader& r, ASN1BigInt& v, ASN1TAG tag) { AZU_GET(tag, dec_bigint(r, p, n, v)); }
int get_octets(Reader& r, ASN1DynOctStr& v, ASN1TAG tag) { AZU_GET(tag, dec_octets(r, p, n, v)); }
int get_bits(Reader& r, ASN1DynBitStr& v, ASN1TAG tag) { AZU_GET(tag, dec_bits(r, p, n, v)); }
int get_named_bits(Reader& r, ASN1NamedBits& v, size_t max_octets, ASN1TAG tag) {
  AZU_GET(tag, dec_named_bits(r, p, n, v, max_octets));
}
int get_oid(Reader& r, ASN1OBJID& v, ASN1TAG tag) { AZU_GET(tag, dec_oid(r, p, n, v)); }
int get_string(Reader& r, StringKind kind, const char*& v, ASN1TAG tag) { AZU_GET(tag, dec_string(r, kind, p, n, v)); }
int get_generalized_time(Reader& r, ASN1DateTime& t, ASN1TAG tag) { AZU_GET(tag, dec_generalized_time(r, p, n, t)); }
int get_utc_time(Reader& r, ASN1DateTime& t, ASN1TAG tag) { AZU_GET(tag, dec_utc_time(r, p, n, t)); }

int check_chars(Diag& d, const char* s, size_t lo, size_t hi, const char* field) {
  if (!s) return d.fail(ASN1_E_BAD_PARAMETER);
  size_t n = 0;
  for (const char* p = s; *p; ++p)
    if ((static_cast<uint8_t>(*p) & 0xC0) != 0x80) ++n;
  return check_size(d, n, lo, hi, field);
}

int put_int64_default(Writer& w, int64_t v, int64_t d, ASN1TAG tag) {
  if (v == d) return 0;
  return put_int64(w, v, tag);
}

int get_int64_default(Reader& r, int64_t& v, int64_t d, ASN1TAG tag) {
  v = d;
  if (!r.next_is(tag)) return ASN1_OK;
  return get_int64(r, v, tag);
}

int put_octets_sized(Writer& w, const ASN1DynOctStr& v, size_t lo, size_t hi, const char* field, ASN1TAG tag) {
  AZU_ASN1_TRY(check_size(w.diag(), v.numocts, lo, hi, field));
  return put_octets(w, v, tag);
}

int get_octets_sized(Reader& r, ASN1DynOctStr& v, size_t lo, size_t hi, const char* field, ASN1TAG tag) {
  const uint8_t* p;
  size_t n;
  AZU_ASN1_TRY(r.primitive(tag, p, n));
  AZU_ASN1_TRY(check_size(r.diag(), n, lo, hi, field));
  return dec_octets(r, p, n, v);
}

int get_octets_fixed(Reader& r, uint8_t* out, size_t cap, uint32_t& numocts, size_t lo, size_t hi, const char* field,
                     ASN1TAG tag) {
  const uint8_t* p;
  size_t n;
  AZU_ASN1_TRY(r.primitive(tag, p, n));
  return dec_octets_fixed(r, p, n, out, cap, numocts, lo, hi, field);
}

int enc_octets_record(Writer& w, const uint8_t* data, uint32_t numocts, size_t lo, size_t hi, int tagging) {
  AZU_ASN1_TRY(check_size(w.diag(), numocts, lo, hi, "pvalue->numocts"));
  size_t mark = w.size();
  AZU_ASN1_TRY(enc_octets(w, data, numocts));
  return finish_record(w, mark, ASN1_TAG_OCTET_STRING, tagging);
}

int dec_octets_record(Reader& r, uint8_t* out, size_t cap, uint32_t& numocts, size_t lo, size_t hi, int tagging,
                      long long length) {
  const uint8_t* p;
  size_t n;
  AZU_ASN1_TRY(r.value(ASN1_TAG_OCTET_STRING, tagging, length, p, n));
  return dec_octets_fixed(r, p, n, out, cap, numocts, lo, hi, "pvalue->numocts");
}

}  // namespace azu::asn1

// ---- Named bits (C) ----

extern "C" {

int asn1_bits_set(ASN1NamedBits* bits, uint32_t n) {
  if (!bits || n >= 32) return ASN1_E_STRING_OVERFLOW;
  if (bits->numbits < n + 1) bits->numbits = n + 1;
  bits->data[n / 8] = static_cast<uint8_t>(bits->data[n / 8] | (0x80u >> (n % 8)));
  return ASN1_OK;
}

int asn1_bits_clear(ASN1NamedBits* bits, uint32_t n) {
  if (!bits || n >= 32) return ASN1_E_STRING_OVERFLOW;
  bits->data[n / 8] = static_cast<uint8_t>(bits->data[n / 8] & ~(0x80u >> (n % 8)));
  // Clearing the last bit shortens the string; zero bits left behind at its end go too, so that a
  // string built with these calls is always the DER minimal form, in whatever order they come.
  if (bits->numbits && n == bits->numbits - 1) {
    bits->numbits -= 1;
    while (bits->numbits && !asn1_bits_test(bits, bits->numbits - 1)) bits->numbits -= 1;
  }
  return ASN1_OK;
}

int asn1_bits_test(const ASN1NamedBits* bits, uint32_t n) {
  if (!bits || n >= bits->numbits || n >= 32) return 0;
  return (bits->data[n / 8] >> (7 - n % 8)) & 1;
}

int asn1_dynbits_test(const ASN1DynBitStr* bits, uint32_t n) {
  if (!bits || !bits->data || n >= bits->numbits) return 0;
  return (bits->data[n / 8] >> (7 - n % 8)) & 1;
}

}  // extern "C"
