// Values between the script and the modules: the input as JSON (JSValueMakeFromJSONString) and as
// a raw text, taken with fromJS and with argumentFromJS for every kind, then textForm, toJson,
// isTrue, toInt64 and toJS. A value that was taken comes back equal through toJS and fromJS, as the
// script sees it (no null dictionary entries; integers beyond 2^53 as doubles of the same value);
// sanitizeUtf8 gives valid UTF-8 and changes nothing the second time.
#include <JavaScriptCore/JavaScript.h>

#include <string>

#include "fuzz.h"
#include "jshost/jsc/convert.h"
#include "jshost/module.h"
#include "jshost/value.h"

namespace {

using jshost::Kind;
using jshost::Value;

JSGlobalContextRef context = nullptr;

// Whether s is well-formed UTF-8 (no overlong form, no surrogate, nothing above U+10FFFF).
bool valid_utf8(const std::string& s) {
  size_t i = 0;
  while (i < s.size()) {
    const unsigned char c = s[i];
    size_t n = 0;
    uint32_t cp = 0;
    if (c < 0x80) {
      ++i;
      continue;
    } else if ((c & 0xe0) == 0xc0) {
      n = 1, cp = c & 0x1f;
    } else if ((c & 0xf0) == 0xe0) {
      n = 2, cp = c & 0x0f;
    } else if ((c & 0xf8) == 0xf0) {
      n = 3, cp = c & 0x07;
    } else {
      return false;
    }
    if (s.size() - i <= n) return false;
    for (size_t k = 1; k <= n; ++k) {
      const unsigned char d = s[i + k];
      if ((d & 0xc0) != 0x80) return false;
      cp = cp << 6 | (d & 0x3f);
    }
    static const uint32_t kMin[] = {0, 0x80, 0x800, 0x10000};
    if (cp < kMin[n] || cp > 0x10ffff || (cp >= 0xd800 && cp <= 0xdfff)) return false;
    i += n + 1;
  }
  return true;
}

// The value as the script sees it: a dictionary entry that is null (an absent value) has no entry
// there, by design; and the script has one kind of number, so an integer beyond 2^53 (an integer
// argument may be up to 2^63, and is then exactly a script number) comes back as the number
// fromJS reads beyond that bound, a double of the same value.
Value as_the_script_sees(const Value& v) {
  constexpr int64_t kExact = int64_t{1} << 53;
  if (v.type() == Value::Type::Int && (v.asInt() > kExact || v.asInt() < -kExact))
    return Value(static_cast<double>(v.asInt()));
  if (v.isArray()) {
    jshost::Array a;
    for (const Value& e : v.asArray()) a.push_back(as_the_script_sees(e));
    return Value(std::move(a));
  }
  if (v.isDictionary()) {
    jshost::Dictionary d;
    for (const auto& [k, e] : v.asDictionary())
      if (!e.isNull()) d.emplace(k, as_the_script_sees(e));
    return Value(std::move(d));
  }
  return v;
}

void check_value(const Value& v) {
  jshost::textForm(&v);
  jshost::toJson(v);
  jshost::isTrue(&v);
  jshost::toInt64(&v);
  Value back;
  std::string why;
  FUZZ_CHECK(jshost::jsc::fromJS(context, jshost::jsc::toJS(context, v), back, why));
  FUZZ_CHECK(back == as_the_script_sees(v));
}

void take(JSValueRef js) {
  if (!js) return;
  Value v;
  std::string why;
  if (jshost::jsc::fromJS(context, js, v, why)) check_value(v);
  for (Kind k : {Kind::Text, Kind::Integer, Kind::Boolean, Kind::Dictionary, Kind::Array, Kind::URL, Kind::Callback,
                 Kind::Resolve, Kind::Reject}) {
    Value arg;
    if (jshost::jsc::argumentFromJS(context, js, k, arg, why)) check_value(arg);
  }
}

}  // namespace

extern "C" void azu_fuzz_setup() { context = JSGlobalContextCreate(nullptr); }

extern "C" void azu_fuzz_write_seeds(const char* dir) {
  jshost::Dictionary d{{"text", Value("\xd1\x82\xd0\xb5\xd0\xba\xd1\x81\xd1\x82")},
                       {"int", Value(-9007199254740991LL)},
                       {"big", Value(18446744073709551615ULL)},
                       {"double", Value(0.1)},
                       {"flag", Value(true)},
                       {"none", Value()},
                       {"list", Value(jshost::Array{Value(1), Value("two"), Value(jshost::Dictionary{})})}};
  azufuzz::write_seed(dir, "dictionary", jshost::toJson(Value(d)));
  azufuzz::write_seed(dir, "array", jshost::toJson(Value(jshost::Array{Value(1.5e300), Value(""), Value(false)})));
  azufuzz::write_seed(dir, "text", std::string("\"\\ud83d\\ude00 \\u0000 \\ud800\""));
  azufuzz::write_seed(dir, "nested", std::string(200, '[') + std::string(200, ']'));
  azufuzz::write_seed(dir, "raw", std::string("caf\xc3\xa9 \xff\xfe \xed\xa0\x80"));
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string input(reinterpret_cast<const char*>(data), size);
  const std::string clean = jshost::sanitizeUtf8(input);
  FUZZ_CHECK(valid_utf8(clean));
  FUZZ_CHECK(jshost::sanitizeUtf8(clean) == clean);
  if (valid_utf8(input)) FUZZ_CHECK(clean == input);
  JSStringRef json = jshost::jsc::makeString(clean);
  take(JSValueMakeFromJSONString(context, json));
  JSStringRelease(json);
  take(jshost::jsc::makeText(context, input));
  return 0;
}
