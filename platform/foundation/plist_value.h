// Property-list values: what user defaults hold.
#ifndef FOUNDATION_PLIST_VALUE_H
#define FOUNDATION_PLIST_VALUE_H

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <variant>
#include <vector>

namespace foundation {

class PlistValue;
using PlistArray = std::vector<PlistValue>;
using PlistDictionary = std::map<std::string, PlistValue>;
using Bytes = std::vector<uint8_t>;

// bool, int64, double, text, data, array or dictionary.
class PlistValue {
 public:
  enum class Type { Bool, Int, Double, Text, Data, Array, Dictionary };

  PlistValue() : v_(false) {}
  PlistValue(bool b) : v_(b) {}
  PlistValue(int i) : v_(static_cast<int64_t>(i)) {}
  PlistValue(long i) : v_(static_cast<int64_t>(i)) {}
  PlistValue(long long i) : v_(static_cast<int64_t>(i)) {}
  PlistValue(double d) : v_(d) {}
  PlistValue(const char* s) : v_(std::string(s)) {}
  PlistValue(std::string s) : v_(std::move(s)) {}
  PlistValue(Bytes b) : v_(std::move(b)) {}
  PlistValue(PlistArray a) : v_(std::make_shared<PlistArray>(std::move(a))) {}
  PlistValue(PlistDictionary d) : v_(std::make_shared<PlistDictionary>(std::move(d))) {}

  Type type() const { return static_cast<Type>(v_.index()); }
  bool asBool() const { return std::get<bool>(v_); }
  int64_t asInt() const { return std::get<int64_t>(v_); }
  double asDouble() const { return std::get<double>(v_); }
  const std::string& asText() const { return std::get<std::string>(v_); }
  const Bytes& asData() const { return std::get<Bytes>(v_); }
  const PlistArray& asArray() const { return *std::get<std::shared_ptr<PlistArray>>(v_); }
  const PlistDictionary& asDictionary() const { return *std::get<std::shared_ptr<PlistDictionary>>(v_); }

  bool operator==(const PlistValue& o) const;

 private:
  std::variant<bool, int64_t, double, std::string, Bytes, std::shared_ptr<PlistArray>,
               std::shared_ptr<PlistDictionary>>
      v_;
};

// A binary property list of a dictionary, and back. Reading gives false on anything but a
// well-formed dictionary of the kinds above (either plist form is read).
Bytes writeBinaryPlist(const PlistDictionary& d);
bool readPlist(const Bytes& data, PlistDictionary& out);

// Well-formed UTF-8 (no overlong forms, surrogates or values above U+10FFFF). A binary plist's
// ASCII strings may hold any byte; such a text would not write back as it was read, so readers
// take it for no text.
bool isUtf8(const char* s);

}  // namespace foundation

#endif
