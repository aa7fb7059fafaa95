// Values that cross between the script and the native modules.
#ifndef JSHOST_VALUE_H
#define JSHOST_VALUE_H

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <variant>
#include <vector>

namespace jshost {

class Value;
using Array = std::vector<Value>;
using Dictionary = std::map<std::string, Value>;

// null, bool, int64, uint64, double, UTF-8 text, array, dictionary. Null is also the absent text
// (distinct from the empty text).
class Value {
 public:
  enum class Type { Null, Bool, Int, UInt, Double, Text, Array, Dictionary };

  Value() = default;
  Value(std::nullptr_t) {}
  Value(bool b) : v_(b) {}
  Value(int i) : v_(static_cast<int64_t>(i)) {}
  Value(long i) : v_(static_cast<int64_t>(i)) {}
  Value(long long i) : v_(static_cast<int64_t>(i)) {}
  Value(unsigned i) : v_(static_cast<uint64_t>(i)) {}
  Value(unsigned long i) : v_(static_cast<uint64_t>(i)) {}
  Value(unsigned long long i) : v_(static_cast<uint64_t>(i)) {}
  Value(double d) : v_(d) {}
  Value(const char* s) : v_(std::string(s)) {}
  Value(std::string s) : v_(std::move(s)) {}
  Value(Array a) : v_(std::make_shared<jshost::Array>(std::move(a))) {}
  Value(Dictionary d) : v_(std::make_shared<jshost::Dictionary>(std::move(d))) {}

  Type type() const { return static_cast<Type>(v_.index()); }
  bool isNull() const { return type() == Type::Null; }
  bool isBool() const { return type() == Type::Bool; }
  bool isInt() const { return type() == Type::Int; }
  bool isUInt() const { return type() == Type::UInt; }
  bool isDouble() const { return type() == Type::Double; }
  bool isNumber() const { return isInt() || isUInt() || isDouble(); }
  bool isText() const { return type() == Type::Text; }
  bool isArray() const { return type() == Type::Array; }
  bool isDictionary() const { return type() == Type::Dictionary; }

  bool asBool() const { return std::get<bool>(v_); }
  int64_t asInt() const { return std::get<int64_t>(v_); }
  uint64_t asUInt() const { return std::get<uint64_t>(v_); }
  double asDouble() const { return std::get<double>(v_); }
  const std::string& asText() const { return std::get<std::string>(v_); }
  const jshost::Array& asArray() const { return *std::get<std::shared_ptr<jshost::Array>>(v_); }
  const jshost::Dictionary& asDictionary() const {
    return *std::get<std::shared_ptr<jshost::Dictionary>>(v_);
  }

  // An entry of a dictionary value, or null when this is no dictionary or the key is missing.
  const Value* find(const std::string& key) const;

  bool operator==(const Value& o) const;

 private:
  std::variant<std::monostate, bool, int64_t, uint64_t, double, std::string,
               std::shared_ptr<jshost::Array>, std::shared_ptr<jshost::Dictionary>>
      v_;
};

// The textual form of a value as the modules store it: a missing key (nullptr) "(null)", null
// "<null>", booleans "1"/"0", numbers in decimal (doubles in their shortest round-trip form), text
// as it is, arrays and dictionaries as JSON.
std::string textForm(const Value* v);

// JSON text of a value (compact, keys in order).
std::string toJson(const Value& v);

// Truth of a stored flag: true, 1 or 1.0; never a text.
bool isTrue(const Value* v);

// The 64-bit integer of a value: integers as they are, doubles truncated and saturated, booleans
// 0/1, text its leading decimal integer (saturated), anything else (null, missing) 0.
int64_t toInt64(const Value* v);

// Replaces every invalid UTF-8 sequence of s by U+FFFD.
std::string sanitizeUtf8(const std::string& s);

}  // namespace jshost

#endif
