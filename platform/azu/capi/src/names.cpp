// Distinguished names: parsing and encoding, the key table, name strings both ways and the
// simple display name.
#include <algorithm>
#include <cwctype>

#include "internal.h"

namespace azu::capi {

using asn1::Reader;
using asn1::Writer;

namespace {

struct KeyRow {
  const char* key;
  const char* oid;
};
// Keys of the X.500 text, first match wins when turning an OID into its key.
constexpr KeyRow kKeys[] = {
    {"CN", "2.5.4.3"},
    {"SN", "2.5.4.4"},
    {"SERIALNUMBER", "2.5.4.5"},
    {"C", "2.5.4.6"},
    {"L", "2.5.4.7"},
    {"S", "2.5.4.8"},
    {"STREET", "2.5.4.9"},
    {"O", "2.5.4.10"},
    {"OU", "2.5.4.11"},
    {"T", "2.5.4.12"},
    {"PostalCode", "2.5.4.17"},
    {"G", "2.5.4.42"},
    {"I", "2.5.4.43"},
    {"E", "1.2.840.113549.1.9.1"},
    {"DC", "0.9.2342.19200300.100.1.25"},
    {"INN", "1.2.643.3.131.1.1"},
    {"INNLE", "1.2.643.100.4"},
    {"OGRN", "1.2.643.100.1"},
    {"OGRNIP", "1.2.643.100.5"},
    {"SNILS", "1.2.643.100.3"},
};

bool is_string_tag(ASN1TAG tag) {
  if (ASN1_TAG_CLASS(tag) != ASN1_CLASS_UNIVERSAL || ASN1_TAG_CONSTRUCTED(tag)) return false;
  switch (ASN1_TAG_NUMBER(tag)) {
    case 12: case 18: case 19: case 20: case 21: case 22: case 25: case 26: case 27: case 28: case 30:
      return true;
    default:
      return false;
  }
}

void put_utf8(std::string& out, uint32_t c) {
  if (c > 0x10FFFF || (c >= 0xD800 && c <= 0xDFFF)) c = 0xFFFD;
  if (c < 0x80) {
    out += static_cast<char>(c);
  } else if (c < 0x800) {
    out += static_cast<char>(0xC0 | (c >> 6));
    out += static_cast<char>(0x80 | (c & 0x3F));
  } else if (c < 0x10000) {
    out += static_cast<char>(0xE0 | (c >> 12));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (c & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (c >> 18));
    out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (c & 0x3F));
  }
}

std::string hex_upper(const uint8_t* p, size_t n) {
  static const char* d = "0123456789ABCDEF";
  std::string s;
  for (size_t i = 0; i < n; ++i) {
    s += d[p[i] >> 4];
    s += d[p[i] & 15];
  }
  return s;
}

bool ieq(const std::string& a, const char* b) {
  size_t n = std::strlen(b);
  if (a.size() != n) return false;
  for (size_t i = 0; i < n; ++i)
    if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(b[i]))) return false;
  return true;
}

}  // namespace

const char* name_key(const std::string& oid) {
  for (const auto& k : kKeys)
    if (oid == k.oid) return k.key;
  return "";
}

std::string key_oid(const std::string& key) {
  for (const auto& k : kKeys)
    if (ieq(key, k.key)) return k.oid;
  return "";
}

DWORD rdn_value_type(ASN1TAG tag) {
  if (ASN1_TAG_CLASS(tag) != ASN1_CLASS_UNIVERSAL || ASN1_TAG_CONSTRUCTED(tag)) return CERT_RDN_ENCODED_BLOB;
  switch (ASN1_TAG_NUMBER(tag)) {
    case 4: return CERT_RDN_OCTET_STRING;
    case 12: return CERT_RDN_UTF8_STRING;
    case 18: return CERT_RDN_NUMERIC_STRING;
    case 19: return CERT_RDN_PRINTABLE_STRING;
    case 20: return CERT_RDN_TELETEX_STRING;
    case 21: return CERT_RDN_VIDEOTEX_STRING;
    case 22: return CERT_RDN_IA5_STRING;
    case 25: return CERT_RDN_GRAPHIC_STRING;
    case 26: return CERT_RDN_VISIBLE_STRING;
    case 27: return CERT_RDN_GENERAL_STRING;
    case 28: return CERT_RDN_UNIVERSAL_STRING;
    case 30: return CERT_RDN_BMP_STRING;
    default: return CERT_RDN_ENCODED_BLOB;
  }
}

ASN1TAG rdn_value_tag(DWORD type) {
  static const uint32_t nums[] = {0, 0, 4, 18, 19, 20, 21, 22, 25, 26, 27, 28, 30, 12};
  if (type < 2 || type > 13) return 0;
  return ASN1_TAG(ASN1_CLASS_UNIVERSAL, 0, nums[type]);
}

int parse_name(const uint8_t* p, size_t n, std::vector<NameRdn>& out) {
  Input in(p, n);
  Reader name;
  AZU_ASN1_TRY(in.r.enter(ASN1_TAG_SEQUENCE, name));
  out.clear();
  while (!name.at_end()) {
    Reader set;
    AZU_ASN1_TRY(name.enter(ASN1_TAG_SET, set));
    NameRdn rdn;
    if (set.at_end()) return set.fail(ASN1_E_MISSING);
    while (!set.at_end()) {
      Reader atv;
      AZU_ASN1_TRY(set.enter(ASN1_TAG_SEQUENCE, atv));
      NameAttr a;
      AZU_ASN1_TRY(get_oid_text(atv, a.oid));
      asn1::Header h;
      AZU_ASN1_TRY(atv.peek(h));
      const uint8_t* v;
      size_t vn;
      AZU_ASN1_TRY(atv.raw(v, vn));
      AZU_ASN1_TRY(asn1::check_open_value(atv, h, v + h.header_len));
      a.tag = h.tag;
      a.whole = {v, vn};
      a.value = is_string_tag(h.tag) ? Blob{v + h.header_len, h.content_len} : Blob{v, vn};
      AZU_ASN1_TRY(set.leave(atv));
      rdn.push_back(std::move(a));
    }
    AZU_ASN1_TRY(name.leave(set));
    out.push_back(std::move(rdn));
  }
  AZU_ASN1_TRY(in.r.leave(name));
  return in.r.finish();
}

std::string value_utf8(ASN1TAG tag, const Blob& v) {
  std::string s;
  switch (rdn_value_type(tag)) {
    case CERT_RDN_BMP_STRING:
      for (size_t i = 0; i + 1 < v.n; i += 2) {
        uint32_t c = (static_cast<uint32_t>(v.p[i]) << 8) | v.p[i + 1];
        if (c >= 0xD800 && c < 0xDC00 && i + 3 < v.n) {
          uint32_t lo = (static_cast<uint32_t>(v.p[i + 2]) << 8) | v.p[i + 3];
          if (lo >= 0xDC00 && lo < 0xE000) {
            c = 0x10000 + ((c - 0xD800) << 10) + (lo - 0xDC00);
            i += 2;
          }
        }
        put_utf8(s, c);
      }
      return s;
    case CERT_RDN_UNIVERSAL_STRING:
      for (size_t i = 0; i + 3 < v.n; i += 4)
        put_utf8(s, (static_cast<uint32_t>(v.p[i]) << 24) | (static_cast<uint32_t>(v.p[i + 1]) << 16) |
                        (static_cast<uint32_t>(v.p[i + 2]) << 8) | v.p[i + 3]);
      return s;
    case CERT_RDN_TELETEX_STRING:
    // Octets above 127 lie outside these alphabets: read as Latin-1, as openssl reads them, so that
    // the text stays UTF-8.
    case CERT_RDN_NUMERIC_STRING:
    case CERT_RDN_PRINTABLE_STRING:
    case CERT_RDN_IA5_STRING:
    case CERT_RDN_VISIBLE_STRING:
      for (size_t i = 0; i < v.n; ++i) put_utf8(s, v.p[i]);
      return s;
    default:
      return std::string(reinterpret_cast<const char*>(v.p), v.n);
  }
}

// A NUL would end the text there and hide what follows: a value holding one is given whole in its
// DER form ("#" and hex), as values that are not strings are.
std::string nul_free(const NameAttr& a, std::string text) {
  return text.find('\0') == std::string::npos ? text : "#" + hex_upper(a.whole.p, a.whole.n);
}

std::string utf8_of(const std::wstring& w) {
  std::string s;
  for (wchar_t c : w) put_utf8(s, static_cast<uint32_t>(c));
  return s;
}

std::wstring wide_of_utf8(const std::string& s) {
  std::wstring w;
  size_t i = 0;
  while (i < s.size()) {
    auto b = static_cast<unsigned char>(s[i]);
    uint32_t c = 0xFFFD;
    size_t k = b < 0x80 ? 1 : (b >> 5) == 6 ? 2 : (b >> 4) == 14 ? 3 : (b >> 3) == 30 ? 4 : 0;
    if (k == 0 || i + k > s.size()) {
      ++i;
    } else {
      c = k == 1 ? b : b & (0x7F >> k);
      bool ok = true;
      for (size_t j = 1; j < k; ++j) {
        auto t = static_cast<unsigned char>(s[i + j]);
        if ((t & 0xC0) != 0x80) ok = false;
        c = (c << 6) | (t & 0x3F);
      }
      i += ok ? k : 1;
      if (!ok) c = 0xFFFD;
    }
    w += static_cast<wchar_t>(c);
  }
  return w;
}

int encode_name(const std::vector<std::vector<EncAttr>>& rdns, std::vector<uint8_t>& out) {
  Writer w;
  int st = asn1::put_wrapped(w, ASN1_TAG_SEQUENCE, [&]() -> int {
    size_t mark = w.size();
    for (size_t i = rdns.size(); i-- > 0;) {
      const auto& rdn = rdns[i];
      AZU_ASN1_TRY(asn1::put_set_of(w, rdn.size(), [&](Writer& one, size_t k) -> int {
        const EncAttr& a = rdn[k];
        return asn1::put_wrapped(one, ASN1_TAG_SEQUENCE, [&]() -> int {
          size_t m = one.size();
          if (a.tag == 0) {
            asn1::Header h;
            if (a.value.empty() || asn1::parse_header(a.value.data(), a.value.size(), h, false, true) != ASN1_OK ||
                h.header_len + h.content_len != a.value.size())
              return one.fail(ASN1_E_BAD_VALUE);
            AZU_ASN1_TRY(one.put(a.value.data(), a.value.size()));
          } else {
            AZU_ASN1_TRY(one.put(a.value.data(), a.value.size()));
            AZU_ASN1_TRY(one.wrap(a.tag, m));
          }
          std::vector<uint8_t> oid;
          if (!oid_contents(a.oid, oid)) return one.fail(ASN1_E_BAD_OID);
          size_t m2 = one.size();
          AZU_ASN1_TRY(one.put(oid.data(), oid.size()));
          AZU_ASN1_TRY(one.wrap(ASN1_TAG_OID, m2));
          return static_cast<int>(one.size() - m);
        });
      }));
    }
    return static_cast<int>(w.size() - mark);
  });
  if (st < 0) return st;
  out = w.bytes();
  return ASN1_OK;
}

namespace {

bool is_blank(wchar_t c) { return c == L' ' || c == L'\t' || c == L'\r' || c == L'\n'; }

// The text of one name in the CertNameToStr forms.
std::string name_text(const std::vector<NameRdn>& rdns, DWORD type) {
  DWORD form = type & 0xFFFFu;
  bool crlf = type & CERT_NAME_STR_CRLF_FLAG;
  bool no_quote = type & CERT_NAME_STR_NO_QUOTING_FLAG;
  std::string out;
  for (size_t i = 0; i < rdns.size(); ++i) {
    if (i) out += crlf ? "\r\n" : ", ";
    for (size_t k = 0; k < rdns[i].size(); ++k) {
      const NameAttr& a = rdns[i][k];
      if (k) out += " + ";
      if (form == CERT_OID_NAME_STR) {
        out += a.oid + "=";
      } else if (form == CERT_X500_NAME_STR) {
        const char* key = name_key(a.oid);
        out += *key ? std::string(key) : "OID." + a.oid;
        out += "=";
      }
      std::string v;
      if (rdn_value_type(a.tag) == CERT_RDN_ENCODED_BLOB || rdn_value_type(a.tag) == CERT_RDN_OCTET_STRING) {
        out += "#" + hex_upper(a.whole.p, a.whole.n);
        continue;
      }
      v = value_utf8(a.tag, a.value);
      if (v.find('\0') != std::string::npos) {
        out += nul_free(a, v);
        continue;
      }
      bool quote = false;
      if (!no_quote) {
        // The reader trims blanks (space, tab, CR, LF) around an unquoted value, so a value that
        // starts or ends with one is quoted to read back the same.
        quote = v.empty() || is_blank(v.front()) || is_blank(v.back()) ||
                v.find_first_of(",+=\"\r\n<>#;") != std::string::npos;
      }
      if (quote) {
        out += '"';
        for (char c : v) {
          if (c == '"') out += '"';
          out += c;
        }
        out += '"';
      } else {
        out += v;
      }
    }
  }
  return out;
}

DWORD give_text(const std::string& s, LPSTR psz, DWORD csz) {
  size_t need = s.size() + 1;
  if (!psz || csz == 0) return static_cast<DWORD>(need);
  size_t n = std::min<size_t>(need, csz);
  std::memcpy(psz, s.data(), n - 1);
  psz[n - 1] = 0;
  return static_cast<DWORD>(n);
}

// ---- X.500 text parsing ----

struct TextAttr {
  std::string oid;
  std::wstring value;
};

bool printable(const std::wstring& v) {
  for (wchar_t c : v) {
    if ((c >= L'A' && c <= L'Z') || (c >= L'a' && c <= L'z') || (c >= L'0' && c <= L'9')) continue;
    if (std::wcschr(L" '()+,-./:=?", c) && c != 0) continue;
    return false;
  }
  return true;
}

EncAttr typed(const TextAttr& t) {
  EncAttr a;
  a.oid = t.oid;
  std::string u = utf8_of(t.value);
  a.value.assign(u.begin(), u.end());
  bool ascii = std::all_of(t.value.begin(), t.value.end(), [](wchar_t c) { return c >= 0 && c < 0x80; });
  bool digits = std::all_of(t.value.begin(), t.value.end(), [](wchar_t c) { return (c >= L'0' && c <= L'9') || c == L' '; });
  const char* key = name_key(t.oid);
  std::string k = key;
  if (k == "C" && printable(t.value)) {
    a.tag = ASN1_TAG_PRINTABLE_STRING;
  } else if (k == "E" && ascii) {
    a.tag = ASN1_TAG_IA5_STRING;
  } else if ((k == "INN" || k == "INNLE" || k == "OGRN" || k == "OGRNIP" || k == "SNILS") && digits) {
    a.tag = ASN1_TAG(ASN1_CLASS_UNIVERSAL, 0, 18);
  } else if (printable(t.value)) {
    a.tag = ASN1_TAG_PRINTABLE_STRING;
  } else {
    a.tag = ASN1_TAG_UTF8_STRING;
  }
  return a;
}


// Parses the text into RDNs in text order; on failure *err points at the fault.
bool parse_x500(const wchar_t* s, bool no_plus, std::vector<std::vector<TextAttr>>& out, const wchar_t*& err) {
  const wchar_t* p = s;
  out.clear();
  std::vector<TextAttr> rdn;
  auto skip = [&] { while (*p && is_blank(*p)) ++p; };
  skip();
  if (!*p) return true;
  while (true) {
    skip();
    const wchar_t* key_start = p;
    while (*p && *p != L'=' && *p != L',' && *p != L';' && *p != L'+') ++p;
    if (*p != L'=') {
      err = key_start;
      return false;
    }
    std::wstring key(key_start, p);
    while (!key.empty() && is_blank(key.back())) key.pop_back();
    std::string k = utf8_of(key);
    std::string oid;
    if (k.size() > 4 && ieq(k.substr(0, 4), "OID.")) k = k.substr(4);
    std::vector<uint8_t> tmp;
    if (!k.empty() && k[0] >= '0' && k[0] <= '9') {
      if (!oid_contents(k, tmp)) {
        err = key_start;
        return false;
      }
      oid = k;
    } else {
      oid = key_oid(k);
    }
    if (oid.empty()) {
      err = key_start;
      return false;
    }
    ++p;  // '='
    skip();
    std::wstring value;
    if (*p == L'"') {
      const wchar_t* q = p;
      ++p;
      while (true) {
        if (!*p) {
          err = q;
          return false;
        }
        if (*p == L'"') {
          if (p[1] == L'"') {
            value += L'"';
            p += 2;
            continue;
          }
          ++p;
          break;
        }
        value += *p++;
      }
      skip();
      if (*p && *p != L',' && *p != L';' && !(*p == L'+' && !no_plus)) {
        err = p;
        return false;
      }
    } else {
      const wchar_t* v0 = p;
      while (*p && *p != L',' && *p != L';' && !(*p == L'+' && !no_plus)) {
        if (*p == L'"') {
          err = p;
          return false;
        }
        ++p;
      }
      value.assign(v0, p);
      while (!value.empty() && is_blank(value.back())) value.pop_back();
    }
    rdn.push_back({oid, value});
    if (!*p) {
      out.push_back(std::move(rdn));
      return true;
    }
    if (*p == L'+') {
      ++p;
      continue;
    }
    out.push_back(std::move(rdn));
    rdn.clear();
    ++p;  // ',' or ';'
    skip();
    if (!*p) {
      err = p;
      return false;
    }
  }
}

}  // namespace
}  // namespace azu::capi

using namespace azu::capi;

extern "C" {

DWORD CertNameToStrA(DWORD enc, PCERT_NAME_BLOB name, DWORD type, LPSTR psz, DWORD csz) {
  std::string text;
  if (!encoding_ok(enc) || !name || (name->cbData && !name->pbData)) {
    CSP_SetLastError(AZU_E_INVALIDARG);
  } else {
    std::vector<NameRdn> rdns;
    int st = parse_name(name->pbData, name->cbData, rdns);
    if (st) {
      CSP_SetLastError(asn1_status(st));
    } else {
      try {
        text = name_text(rdns, type);
      } catch (const std::bad_alloc&) {
        CSP_SetLastError(AZU_NTE_NO_MEMORY);
        text.clear();
      }
    }
  }
  return give_text(text, psz, csz);
}

DWORD CertGetNameStringA(PCCERT_CONTEXT ctx, DWORD type, DWORD flags, void* para, LPSTR psz, DWORD cch) {
  (void)type;
  (void)para;
  std::string text;
  if (!ctx || !ctx->pCertInfo) {
    CSP_SetLastError(AZU_E_INVALIDARG);
    return give_text(text, psz, cch);
  }
  const CERT_NAME_BLOB& b = (flags & CERT_NAME_ISSUER_FLAG) ? ctx->pCertInfo->Issuer : ctx->pCertInfo->Subject;
  std::vector<NameRdn> rdns;
  if (parse_name(b.pbData, b.cbData, rdns) == ASN1_OK) {
    static const char* order[] = {"2.5.4.3", "2.5.4.10", "2.5.4.11", "1.2.840.113549.1.9.1"};
    const NameAttr* pick = nullptr;
    for (const char* oid : order) {
      for (const auto& rdn : rdns)
        for (const auto& a : rdn)
          if (!pick && a.oid == oid) pick = &a;
      if (pick) break;
    }
    if (!pick && !rdns.empty()) pick = &rdns[0][0];
    if (pick) {
      if (rdn_value_type(pick->tag) == CERT_RDN_ENCODED_BLOB)
        text.clear();
      else
        text = nul_free(*pick, value_utf8(pick->tag, pick->value));
    }
  }
  return give_text(text, psz, cch);
}

BOOL CertStrToNameW(DWORD enc, LPCWSTR text, DWORD type, void* reserved, BYTE* pb, DWORD* pcb, LPCWSTR* err) {
  (void)reserved;
  if (err) *err = nullptr;
  if (!encoding_ok(enc) || !text || !pcb) return fail(AZU_E_INVALIDARG);
  std::vector<std::vector<TextAttr>> parsed;
  const wchar_t* bad = nullptr;
  std::vector<uint8_t> der;
  try {
    if (!parse_x500(text, (type & CERT_NAME_STR_NO_PLUS_FLAG) != 0, parsed, bad)) {
      if (err) *err = bad;
      return fail(AZU_CRYPT_E_INVALID_X500_STRING);
    }
    if (type & CERT_NAME_STR_REVERSE_FLAG) std::reverse(parsed.begin(), parsed.end());
    std::vector<std::vector<EncAttr>> rdns;
    for (const auto& r : parsed) {
      std::vector<EncAttr> one;
      for (const auto& a : r) one.push_back(typed(a));
      rdns.push_back(std::move(one));
    }
    int st = encode_name(rdns, der);
    if (st) return fail(AZU_CRYPT_E_INVALID_X500_STRING);
  } catch (const std::bad_alloc&) {
    return fail(AZU_NTE_NO_MEMORY);
  }
  if (!pb) {
    *pcb = static_cast<DWORD>(der.size());
    return TRUE;
  }
  if (*pcb < der.size()) {
    *pcb = static_cast<DWORD>(der.size());
    return fail(AZU_ERROR_MORE_DATA);
  }
  std::memcpy(pb, der.data(), der.size());
  *pcb = static_cast<DWORD>(der.size());
  return TRUE;
}

}  // extern "C"
