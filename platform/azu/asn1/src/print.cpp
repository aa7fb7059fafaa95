// A readable dump of a DER tree.
#include <cstdio>

#include "azu/asn1/der.h"

namespace azu::asn1 {

std::string tag_name(ASN1TAG tag) {
  static const char* universal[] = {"EOC", "BOOLEAN", "INTEGER", "BIT STRING", "OCTET STRING", "NULL",
                                    "OBJECT IDENTIFIER", "ObjectDescriptor", "EXTERNAL", "REAL", "ENUMERATED",
                                    "EMBEDDED PDV", "UTF8String", "RELATIVE-OID", "TIME", "reserved",
                                    "SEQUENCE", "SET", "NumericString", "PrintableString", "T61String",
                                    "VideotexString", "IA5String", "UTCTime", "GeneralizedTime", "GraphicString",
                                    "VisibleString", "GeneralString", "UniversalString", "CHARACTER STRING",
                                    "BMPString"};
  uint32_t num = ASN1_TAG_NUMBER(tag);
  switch (ASN1_TAG_CLASS(tag)) {
    case ASN1_CLASS_UNIVERSAL:
      if (num < sizeof universal / sizeof universal[0]) return universal[num];
      return "[UNIVERSAL " + std::to_string(num) + "]";
    case ASN1_CLASS_APPLICATION: return "[APPLICATION " + std::to_string(num) + "]";
    case ASN1_CLASS_CONTEXT: return "[" + std::to_string(num) + "]";
    default: return "[PRIVATE " + std::to_string(num) + "]";
  }
}

namespace {

std::string hex(const uint8_t* p, size_t n, size_t max) {
  static const char* d = "0123456789ABCDEF";
  std::string s;
  for (size_t i = 0; i < n && i < max; ++i) {
    s += d[p[i] >> 4];
    s += d[p[i] & 15];
  }
  if (n > max) s += "...";
  return s;
}

std::string value_text(ASN1TAG tag, const uint8_t* p, size_t n) {
  Arena arena;
  Diag diag;
  DecodeEnv env{&arena, &diag, false};
  Reader r(p, n, &env);
  switch (tag) {
    case ASN1_TAG_BOOLEAN: {
      bool v;
      if (dec_bool(r, p, n, v) == ASN1_OK) return v ? "TRUE" : "FALSE";
      break;
    }
    case ASN1_TAG_INTEGER:
    case ASN1_TAG_ENUMERATED: {
      int64_t v;
      if (n <= 8 && dec_int64(r, p, n, v) == ASN1_OK) return std::to_string(v);
      return hex(p, n, 64);
    }
    case ASN1_TAG_OID: {
      ASN1OBJID o;
      if (asn1_objid_decode(&o, p, n) == ASN1_OK) return oid_to_text(o);
      break;
    }
    case ASN1_TAG_NULL: return "";
    case ASN1_TAG_UTF8_STRING:
    case ASN1_TAG_PRINTABLE_STRING:
    case ASN1_TAG_IA5_STRING:
    case ASN1_TAG_UTC_TIME:
    case ASN1_TAG_GENERALIZED_TIME:
    case ASN1_TAG(0, 0, 26): {
      std::string s;
      for (size_t i = 0; i < n && i < 200; ++i) s += (p[i] >= 0x20 && p[i] != 0x7F) ? static_cast<char>(p[i]) : '.';
      return "'" + s + "'";
    }
    case ASN1_TAG_BIT_STRING:
      if (n) return "unused " + std::to_string(p[0]) + " " + hex(p + 1, n - 1, 64);
      break;
    default: break;
  }
  return hex(p, n, 64);
}

int walk(const uint8_t* base, size_t start, size_t end, int depth, std::string& out) {
  if (depth > ASN1_MAX_DEPTH) return ASN1_E_TOO_DEEP;
  size_t i = start;
  while (i < end) {
    Header h;
    int st = parse_header(base + i, end - i, h, false, true);
    if (st) {
      out += std::to_string(i) + ": error: " + asn1_error_text(st) + "\n";
      return st;
    }
    char line[96];
    std::snprintf(line, sizeof line, "%6zu: d=%-2d hl=%zu l=%5zu %s", i, depth, h.header_len, h.content_len,
                  ASN1_TAG_CONSTRUCTED(h.tag) ? "cons" : "prim");
    out += line;
    out += std::string(static_cast<size_t>(depth) * 2 + 1, ' ');
    out += tag_name(h.tag);
    const uint8_t* c = base + i + h.header_len;
    if (!ASN1_TAG_CONSTRUCTED(h.tag)) {
      std::string v = value_text(h.tag, c, h.content_len);
      if (!v.empty()) out += " " + v;
      out += "\n";
    } else {
      out += "\n";
      st = walk(base, i + h.header_len, i + h.header_len + h.content_len, depth + 1, out);
      if (st) return st;
    }
    i += h.header_len + h.content_len;
  }
  return ASN1_OK;
}

}  // namespace

int print_tree(const uint8_t* p, size_t n, std::string& out) {
  if (!p && n) return ASN1_E_BAD_PARAMETER;
  return walk(p, 0, n, 0, out);
}

}  // namespace azu::asn1
