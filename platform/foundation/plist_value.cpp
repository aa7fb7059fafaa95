#include "foundation/plist_value.h"

#include <plist/plist.h>

#include <cmath>
#include <cstdlib>
#include <limits>

#include "foundation/plist_binary.h"

namespace foundation {

bool PlistValue::operator==(const PlistValue& o) const {
  if (type() != o.type()) return false;
  switch (type()) {
    case Type::Bool: return asBool() == o.asBool();
    case Type::Int: return asInt() == o.asInt();
    // A NaN read back is the value stored: the same, though no NaN compares equal as a number.
    case Type::Double: return asDouble() == o.asDouble() || (std::isnan(asDouble()) && std::isnan(o.asDouble()));
    case Type::Text: return asText() == o.asText();
    case Type::Data: return asData() == o.asData();
    case Type::Array: return asArray() == o.asArray();
    case Type::Dictionary: return asDictionary() == o.asDictionary();
  }
  return false;
}

bool isUtf8(const char* s) {
  const auto* p = reinterpret_cast<const unsigned char*>(s);
  while (*p) {
    const unsigned c = *p;
    int n = 0;
    uint32_t v = 0;
    if (c < 0x80) {
      ++p;
      continue;
    }
    if (c >= 0xC2 && c <= 0xDF) n = 1, v = c & 0x1F;
    else if (c >= 0xE0 && c <= 0xEF) n = 2, v = c & 0x0F;
    else if (c >= 0xF0 && c <= 0xF4) n = 3, v = c & 0x07;
    else return false;
    for (int i = 1; i <= n; ++i) {
      if ((p[i] & 0xC0) != 0x80) return false;
      v = (v << 6) | (p[i] & 0x3F);
    }
    if ((n == 2 && (v < 0x800 || (v >= 0xD800 && v <= 0xDFFF))) || (n == 3 && (v < 0x10000 || v > 0x10FFFF)))
      return false;
    p += n + 1;
  }
  return true;
}

namespace {

constexpr int kMaxDepth = 64;

plist_t toNode(const PlistValue& v) {
  switch (v.type()) {
    case PlistValue::Type::Bool: return plist_new_bool(v.asBool() ? 1 : 0);
    case PlistValue::Type::Int: {
      // libplist keeps integers as 64-bit patterns; a negative one is written as its signed form.
      return plist_new_uint(static_cast<uint64_t>(v.asInt()));
    }
    case PlistValue::Type::Double: return plist_new_real(v.asDouble());
    case PlistValue::Type::Text: return plist_new_string(v.asText().c_str());
    case PlistValue::Type::Data:
      return plist_new_data(reinterpret_cast<const char*>(v.asData().data()), v.asData().size());
    case PlistValue::Type::Array: {
      plist_t a = plist_new_array();
      for (const auto& e : v.asArray()) plist_array_append_item(a, toNode(e));
      return a;
    }
    case PlistValue::Type::Dictionary: {
      plist_t d = plist_new_dict();
      for (const auto& [k, e] : v.asDictionary()) plist_dict_set_item(d, k.c_str(), toNode(e));
      return d;
    }
  }
  return plist_new_bool(0);
}

bool fromNode(plist_t n, PlistValue& out, int depth) {
  if (!n || depth > kMaxDepth) return false;
  switch (plist_get_node_type(n)) {
    case PLIST_BOOLEAN: {
      uint8_t b = 0;
      plist_get_bool_val(n, &b);
      out = PlistValue(b != 0);
      return true;
    }
    case PLIST_UINT: {
      uint64_t u = 0;
      plist_get_uint_val(n, &u);
      out = PlistValue(static_cast<int64_t>(u));
      return true;
    }
    case PLIST_REAL: {
      double d = 0;
      plist_get_real_val(n, &d);
      out = PlistValue(d);
      return true;
    }
    case PLIST_STRING: {
      std::string s;
      if (!readText(n, s)) return false;
      out = PlistValue(std::move(s));
      return true;
    }
    case PLIST_DATA: {
      char* p = nullptr;
      uint64_t len = 0;
      plist_get_data_val(n, &p, &len);
      Bytes b(reinterpret_cast<uint8_t*>(p), reinterpret_cast<uint8_t*>(p) + (p ? len : 0));
      std::free(p);
      out = PlistValue(std::move(b));
      return true;
    }
    case PLIST_ARRAY: {
      PlistArray a;
      uint32_t size = plist_array_get_size(n);
      for (uint32_t i = 0; i < size; ++i) {
        PlistValue e;
        if (!fromNode(plist_array_get_item(n, i), e, depth + 1)) return false;
        a.push_back(std::move(e));
      }
      out = PlistValue(std::move(a));
      return true;
    }
    case PLIST_DICT: {
      PlistDictionary d;
      plist_dict_iter it = nullptr;
      plist_dict_new_iter(n, &it);
      bool ok = true;
      for (;;) {
        char* key = nullptr;
        plist_t val = nullptr;
        plist_dict_next_item(n, it, &key, &val);
        if (!val) {
          std::free(key);
          break;
        }
        PlistValue e;
        if ((key && !isUtf8(key)) || !fromNode(val, e, depth + 1)) ok = false;
        else d[key ? key : ""] = std::move(e);
        std::free(key);
        if (!ok) break;
      }
      std::free(it);
      if (!ok) return false;
      out = PlistValue(std::move(d));
      return true;
    }
    default: return false;  // dates, UIDs, nodes of no kind of ours
  }
}

}  // namespace

Bytes writeBinaryPlist(const PlistDictionary& d) {
  plist_t root = toNode(PlistValue(d));
  return takeBinaryPlist(root);
}

bool readPlist(const Bytes& data, PlistDictionary& out) {
  if (data.empty() || data.size() > std::numeric_limits<uint32_t>::max()) return false;
  if (binaryPlistTextHoldsNul(data.data(), data.size())) return false;
  plist_t root = nullptr;
  // libplist reports a parse error only as a missing node.
  plist_from_memory(reinterpret_cast<const char*>(data.data()), static_cast<uint32_t>(data.size()), &root);
  if (!root) return false;
  PlistValue v;
  bool ok = plist_get_node_type(root) == PLIST_DICT && fromNode(root, v, 0);
  plist_free(root);
  if (!ok) return false;
  out = v.asDictionary();
  return true;
}

}  // namespace foundation
