#include "jshost/jsc/convert.h"

#include <cmath>
#include <vector>

namespace jshost::jsc {

std::string toUtf8(JSStringRef s) {
  const JSChar* p = JSStringGetCharactersPtr(s);
  size_t n = JSStringGetLength(s);
  std::string out;
  out.reserve(n);
  for (size_t i = 0; i < n; ++i) {
    uint32_t c = p[i];
    if (c >= 0xD800 && c <= 0xDBFF && i + 1 < n && p[i + 1] >= 0xDC00 && p[i + 1] <= 0xDFFF) {
      c = 0x10000 + ((c - 0xD800) << 10) + (p[i + 1] - 0xDC00);
      ++i;
    } else if (c >= 0xD800 && c <= 0xDFFF) {
      c = 0xFFFD;  // a lone surrogate
    }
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
  return out;
}

JSStringRef makeString(const std::string& utf8) {
  std::string s = sanitizeUtf8(utf8);
  std::vector<JSChar> u;
  u.reserve(s.size());
  const auto* p = reinterpret_cast<const unsigned char*>(s.data());
  size_t n = s.size();
  for (size_t i = 0; i < n;) {
    uint32_t c = p[i];
    size_t len = c < 0x80 ? 1 : (c & 0xE0) == 0xC0 ? 2 : (c & 0xF0) == 0xE0 ? 3 : 4;
    if (len == 2) c &= 0x1F;
    else if (len == 3) c &= 0x0F;
    else if (len == 4) c &= 0x07;
    for (size_t k = 1; k < len; ++k) c = (c << 6) | (p[i + k] & 0x3F);
    i += len;
    if (c >= 0x10000) {
      c -= 0x10000;
      u.push_back(static_cast<JSChar>(0xD800 + (c >> 10)));
      u.push_back(static_cast<JSChar>(0xDC00 + (c & 0x3FF)));
    } else {
      u.push_back(static_cast<JSChar>(c));
    }
  }
  // The engine reads a null pointer as the null string, which no property name may be: an empty
  // text is made from a pointer to something.
  static const JSChar kNoCharacter = 0;
  return JSStringCreateWithCharacters(u.empty() ? &kNoCharacter : u.data(), u.size());
}

JSValueRef makeText(JSContextRef ctx, const std::string& utf8) {
  JSStringRef s = makeString(utf8);
  JSValueRef v = JSValueMakeString(ctx, s);
  JSStringRelease(s);
  return v;
}

std::string textOf(JSContextRef ctx, JSValueRef v) {
  JSValueRef exc = nullptr;
  JSStringRef s = JSValueToStringCopy(ctx, v, &exc);
  if (!s) return "";
  std::string out = toUtf8(s);
  JSStringRelease(s);
  return out;
}

JSValueRef toJS(JSContextRef ctx, const Value& v) {
  switch (v.type()) {
    case Value::Type::Null: return JSValueMakeNull(ctx);
    case Value::Type::Bool: return JSValueMakeBoolean(ctx, v.asBool());
    case Value::Type::Int: return JSValueMakeNumber(ctx, static_cast<double>(v.asInt()));
    case Value::Type::UInt: return JSValueMakeNumber(ctx, static_cast<double>(v.asUInt()));
    case Value::Type::Double: return JSValueMakeNumber(ctx, v.asDouble());
    case Value::Type::Text: return makeText(ctx, v.asText());
    case Value::Type::Array: {
      // Each item goes into the array as it is made: values parked in heap memory are no roots of
      // the collector, which may run while a later item is made.
      const auto& a = v.asArray();
      JSObjectRef array = JSObjectMakeArray(ctx, 0, nullptr, nullptr);
      for (size_t i = 0; i < a.size(); ++i)
        JSObjectSetPropertyAtIndex(ctx, array, static_cast<unsigned>(i), toJS(ctx, a[i]), nullptr);
      return array;
    }
    case Value::Type::Dictionary: {
      JSObjectRef o = JSObjectMake(ctx, nullptr, nullptr);
      for (const auto& [k, e] : v.asDictionary()) {
        if (e.isNull()) continue;  // an absent value has no entry
        JSStringRef name = makeString(k);
        JSObjectSetProperty(ctx, o, name, toJS(ctx, e), kJSPropertyAttributeNone, nullptr);
        JSStringRelease(name);
      }
      return o;
    }
  }
  return JSValueMakeUndefined(ctx);
}

namespace {

constexpr int kMaxDepth = 64;
constexpr double kMaxItems = 1 << 24;
constexpr double kSafe = 9007199254740992.0;  // 2^53

Value number(double d) {
  if (std::isfinite(d) && std::trunc(d) == d && std::fabs(d) <= kSafe) return Value(static_cast<int64_t>(d));
  return Value(d);
}

bool convert(JSContextRef ctx, JSValueRef v, Value& out, std::string& why, int depth,
             std::vector<JSObjectRef>& path) {
  switch (JSValueGetType(ctx, v)) {
    case kJSTypeUndefined:
    case kJSTypeNull: out = Value(); return true;
    case kJSTypeBoolean: out = Value(JSValueToBoolean(ctx, v)); return true;
    case kJSTypeNumber: out = number(JSValueToNumber(ctx, v, nullptr)); return true;
    case kJSTypeString: {
      JSStringRef s = JSValueToStringCopy(ctx, v, nullptr);
      out = Value(toUtf8(s));
      JSStringRelease(s);
      return true;
    }
    case kJSTypeObject: break;
    default: why = "a value of no plain kind"; return false;
  }
  if (depth >= kMaxDepth) {
    why = "nested too deeply";
    return false;
  }
  JSObjectRef o = JSValueToObject(ctx, v, nullptr);
  if (!o) {
    why = "an unreadable object";
    return false;
  }
  if (JSObjectIsFunction(ctx, o)) {
    why = "a function";
    return false;
  }
  for (JSObjectRef p : path)
    if (JSValueIsStrictEqual(ctx, p, o)) {
      why = "a cycle";
      return false;
    }
  path.push_back(o);
  bool ok = true;
  if (JSValueIsArray(ctx, v)) {
    JSStringRef lengthName = JSStringCreateWithUTF8CString("length");
    double n = JSValueToNumber(ctx, JSObjectGetProperty(ctx, o, lengthName, nullptr), nullptr);
    JSStringRelease(lengthName);
    if (!(n <= kMaxItems)) {
      why = "an array too long";
      path.pop_back();
      return false;
    }
    Array a;
    for (unsigned i = 0; ok && i < static_cast<unsigned>(n); ++i) {
      JSValueRef exc = nullptr;
      JSValueRef e = JSObjectGetPropertyAtIndex(ctx, o, i, &exc);
      Value item;
      ok = !exc && convert(ctx, e, item, why, depth + 1, path);
      a.push_back(std::move(item));
    }
    if (ok) out = Value(std::move(a));
  } else {
    JSPropertyNameArrayRef names = JSObjectCopyPropertyNames(ctx, o);
    size_t n = JSPropertyNameArrayGetCount(names);
    Dictionary d;
    for (size_t i = 0; ok && i < n; ++i) {
      JSStringRef name = JSPropertyNameArrayGetNameAtIndex(names, i);
      JSValueRef exc = nullptr;
      JSValueRef e = JSObjectGetProperty(ctx, o, name, &exc);
      if (exc) {
        ok = false;
        why = "an unreadable property";
        break;
      }
      if (JSValueIsUndefined(ctx, e)) continue;
      Value item;
      ok = convert(ctx, e, item, why, depth + 1, path);
      if (ok) d[toUtf8(name)] = std::move(item);
    }
    JSPropertyNameArrayRelease(names);
    if (ok) out = Value(std::move(d));
  }
  path.pop_back();
  return ok;
}

}  // namespace

bool fromJS(JSContextRef ctx, JSValueRef v, Value& out, std::string& why) {
  std::vector<JSObjectRef> path;
  return convert(ctx, v, out, why, 0, path);
}

bool argumentFromJS(JSContextRef ctx, JSValueRef v, Kind k, Value& out, std::string& why) {
  bool absent = JSValueIsNull(ctx, v) || JSValueIsUndefined(ctx, v);
  switch (k) {
    case Kind::Text:
    case Kind::URL:
      if (absent) {
        out = Value();
        return true;
      }
      if (!JSValueIsString(ctx, v)) {
        why = "not a text";
        return false;
      }
      return fromJS(ctx, v, out, why);
    case Kind::Integer: {
      if (absent) {
        out = Value(0);
        return true;
      }
      if (!JSValueIsNumber(ctx, v)) {
        why = "not a number";
        return false;
      }
      double d = JSValueToNumber(ctx, v, nullptr);
      if (!std::isfinite(d) || std::trunc(d) >= 9223372036854775808.0 || std::trunc(d) < -9223372036854775808.0) {
        why = "not an integer in range";
        return false;
      }
      out = Value(static_cast<int64_t>(std::trunc(d)));
      return true;
    }
    case Kind::Boolean:
      if (absent) {
        out = Value(false);
        return true;
      }
      if (JSValueIsBoolean(ctx, v)) {
        out = Value(JSValueToBoolean(ctx, v));
        return true;
      }
      if (JSValueIsNumber(ctx, v)) {
        double d = JSValueToNumber(ctx, v, nullptr);
        out = Value(!std::isnan(d) && d != 0);
        return true;
      }
      why = "not a Boolean";
      return false;
    case Kind::Dictionary:
      if (absent) {
        out = Value();
        return true;
      }
      if (!JSValueIsObject(ctx, v) || JSValueIsArray(ctx, v) ||
          JSObjectIsFunction(ctx, JSValueToObject(ctx, v, nullptr))) {
        why = "not a dictionary";
        return false;
      }
      return fromJS(ctx, v, out, why);
    case Kind::Array:
      if (absent) {
        out = Value();
        return true;
      }
      if (!JSValueIsArray(ctx, v)) {
        why = "not an array";
        return false;
      }
      return fromJS(ctx, v, out, why);
    case Kind::Callback:
    case Kind::Resolve:
    case Kind::Reject: break;
  }
  why = "not a plain argument";
  return false;
}

}  // namespace jshost::jsc
