#include "jshost/value.h"

#include <charconv>
#include <cmath>
#include <limits>

namespace jshost {

const Value* Value::find(const std::string& key) const {
  if (!isDictionary()) return nullptr;
  const auto& d = asDictionary();
  auto it = d.find(key);
  return it == d.end() ? nullptr : &it->second;
}

bool Value::operator==(const Value& o) const {
  if (type() != o.type()) return false;
  switch (type()) {
    case Type::Null: return true;
    case Type::Bool: return asBool() == o.asBool();
    case Type::Int: return asInt() == o.asInt();
    case Type::UInt: return asUInt() == o.asUInt();
    case Type::Double: return asDouble() == o.asDouble();
    case Type::Text: return asText() == o.asText();
    case Type::Array: return asArray() == o.asArray();
    case Type::Dictionary: return asDictionary() == o.asDictionary();
  }
  return false;
}

namespace {

std::string doubleText(double d) {
  if (std::isnan(d)) return "nan";
  if (std::isinf(d)) return d > 0 ? "inf" : "-inf";
  char buf[64];
  auto r = std::to_chars(buf, buf + sizeof buf, d);
  return std::string(buf, r.ptr);
}

void jsonText(std::string& out, const std::string& s) {
  out += '"';
  for (unsigned char c : s) {
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      case '\b': out += "\\b"; break;
      case '\f': out += "\\f"; break;
      default:
        if (c < 0x20) {
          static const char hex[] = "0123456789abcdef";
          out += "\\u00";
          out += hex[c >> 4];
          out += hex[c & 15];
        } else {
          out += static_cast<char>(c);
        }
    }
  }
  out += '"';
}

void json(std::string& out, const Value& v) {
  switch (v.type()) {
    case Value::Type::Null: out += "null"; break;
    case Value::Type::Bool: out += v.asBool() ? "true" : "false"; break;
    case Value::Type::Int: out += std::to_string(v.asInt()); break;
    case Value::Type::UInt: out += std::to_string(v.asUInt()); break;
    case Value::Type::Double:
      if (std::isfinite(v.asDouble())) out += doubleText(v.asDouble());
      else out += "null";
      break;
    case Value::Type::Text: jsonText(out, sanitizeUtf8(v.asText())); break;
    case Value::Type::Array: {
      out += '[';
      bool first = true;
      for (const auto& e : v.asArray()) {
        if (!first) out += ',';
        first = false;
        json(out, e);
      }
      out += ']';
      break;
    }
    case Value::Type::Dictionary: {
      out += '{';
      bool first = true;
      for (const auto& [k, e] : v.asDictionary()) {
        if (!first) out += ',';
        first = false;
        jsonText(out, sanitizeUtf8(k));
        out += ':';
        json(out, e);
      }
      out += '}';
      break;
    }
  }
}

int64_t saturate(double d) {
  if (std::isnan(d)) return 0;
  d = std::trunc(d);
  if (d >= 9223372036854775808.0) return std::numeric_limits<int64_t>::max();
  if (d < -9223372036854775808.0) return std::numeric_limits<int64_t>::min();
  return static_cast<int64_t>(d);
}

}  // namespace

std::string toJson(const Value& v) {
  std::string out;
  json(out, v);
  return out;
}

std::string textForm(const Value* v) {
  if (!v) return "(null)";
  switch (v->type()) {
    case Value::Type::Null: return "<null>";
    case Value::Type::Bool: return v->asBool() ? "1" : "0";
    case Value::Type::Int: return std::to_string(v->asInt());
    case Value::Type::UInt: return std::to_string(v->asUInt());
    case Value::Type::Double: return doubleText(v->asDouble());
    case Value::Type::Text: return v->asText();
    case Value::Type::Array:
    case Value::Type::Dictionary: return toJson(*v);
  }
  return "";
}

bool isTrue(const Value* v) {
  if (!v) return false;
  switch (v->type()) {
    case Value::Type::Bool: return v->asBool();
    case Value::Type::Int: return v->asInt() == 1;
    case Value::Type::UInt: return v->asUInt() == 1;
    case Value::Type::Double: return v->asDouble() == 1.0;
    default: return false;
  }
}

int64_t toInt64(const Value* v) {
  if (!v) return 0;
  switch (v->type()) {
    case Value::Type::Bool: return v->asBool() ? 1 : 0;
    case Value::Type::Int: return v->asInt();
    case Value::Type::UInt:
      return v->asUInt() > static_cast<uint64_t>(std::numeric_limits<int64_t>::max())
                 ? std::numeric_limits<int64_t>::max()
                 : static_cast<int64_t>(v->asUInt());
    case Value::Type::Double: return saturate(v->asDouble());
    case Value::Type::Text: {
      const std::string& s = v->asText();
      size_t i = 0;
      while (i < s.size() && (s[i] == ' ' || s[i] == '\t' || s[i] == '\n' || s[i] == '\r')) ++i;
      bool neg = false;
      if (i < s.size() && (s[i] == '+' || s[i] == '-')) neg = s[i++] == '-';
      // Accumulate negatively so that the minimum is reachable.
      int64_t acc = 0;
      const int64_t min = std::numeric_limits<int64_t>::min();
      bool over = false;
      for (; i < s.size() && s[i] >= '0' && s[i] <= '9'; ++i) {
        int d = s[i] - '0';
        if (over) continue;
        if (acc < (min + d) / 10) {
          over = true;
          continue;
        }
        acc = acc * 10 - d;
      }
      if (over) return neg ? min : std::numeric_limits<int64_t>::max();
      if (neg) return acc;
      return acc == min ? std::numeric_limits<int64_t>::max() : -acc;
    }
    default: return 0;
  }
}

std::string sanitizeUtf8(const std::string& s) {
  std::string out;
  out.reserve(s.size());
  const auto* p = reinterpret_cast<const unsigned char*>(s.data());
  size_t n = s.size(), i = 0;
  while (i < n) {
    unsigned char c = p[i];
    if (c < 0x80) {
      out += static_cast<char>(c);
      ++i;
      continue;
    }
    size_t len = 0;
    uint32_t cp = 0, min = 0;
    if ((c & 0xE0) == 0xC0) len = 2, cp = c & 0x1F, min = 0x80;
    else if ((c & 0xF0) == 0xE0) len = 3, cp = c & 0x0F, min = 0x800;
    else if ((c & 0xF8) == 0xF0) len = 4, cp = c & 0x07, min = 0x10000;
    bool good = len != 0 && i + len <= n;
    for (size_t k = 1; good && k < len; ++k) {
      if ((p[i + k] & 0xC0) != 0x80) good = false;
      else cp = (cp << 6) | (p[i + k] & 0x3F);
    }
    if (good && (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF))) good = false;
    if (good) {
      out.append(s, i, len);
      i += len;
    } else {
      out += "\xEF\xBF\xBD";
      // Skip the lead byte and any continuation bytes that belong to it.
      ++i;
      while (i < n && (p[i] & 0xC0) == 0x80 && len > 1) {
        ++i;
        --len;
      }
    }
  }
  return out;
}

}  // namespace jshost
