// The keyed archive of the platform ("NSKeyedArchiver" property lists): a list of objects of one
// class (an NSMutableArray of the objects, each with its keyed fields), and a dictionary of texts.
#ifndef FOUNDATION_KEYED_ARCHIVE_H
#define FOUNDATION_KEYED_ARCHIVE_H

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "foundation/plist_value.h"

namespace foundation {

// The class of the archived objects: its name and its chain ("DSSCertInfoModel", "NSObject").
struct ArchiveClass {
  std::string name;
  std::vector<std::string> classes;
};

// The fields of one object being archived.
class ArchiveCoder {
 public:
  // A text object; an absent text is kept as the null reference.
  void encodeObject(const std::string& key, const std::optional<std::string>& text);
  void encodeInt64(const std::string& key, int64_t v);
  void encodeBool(const std::string& key, bool v);

  struct Field {
    enum class Kind { Absent, Text, Int, Bool, Other } kind = Kind::Absent;
    std::string text;
    int64_t i = 0;
    bool b = false;
  };
  const std::map<std::string, Field>& fields() const { return fields_; }

 private:
  std::map<std::string, Field> fields_;
  friend class ArchiveDecoder;
  friend std::vector<class ArchiveDecoder> unarchiveList(const Bytes&, const std::string&);
};

// The fields of one unarchived object. A field that is missing, or of another kind than asked,
// reads as missing: no text, 0, false.
class ArchiveDecoder {
 public:
  std::optional<std::string> decodeObject(const std::string& key) const;
  int64_t decodeInt64(const std::string& key) const;
  bool decodeBool(const std::string& key) const;
  bool containsValue(const std::string& key) const;

 private:
  ArchiveCoder fields_;
  friend std::vector<ArchiveDecoder> unarchiveList(const Bytes&, const std::string&);
};

// Archives count objects of cls; encode(i, coder) gives the fields of object i.
Bytes archiveList(const ArchiveClass& cls, size_t count,
                  const std::function<void(size_t, ArchiveCoder&)>& encode);

// The objects of an archived list of className objects. Anything else (no archive, a root that
// is no array, an element of another class, a reference out of range, any structural fault)
// gives an empty list.
std::vector<ArchiveDecoder> unarchiveList(const Bytes& data, const std::string& className);

// A dictionary of texts as the platform archives one: an NSMutableDictionary ("NS.keys",
// "NS.objects"; classes NSMutableDictionary, NSDictionary, NSObject).
Bytes archiveTextDictionary(const std::map<std::string, std::string>& dictionary);

// The texts of an archived NSMutableDictionary or NSDictionary. Anything else (no archive, a
// root of another class, a key or value that is no text, any structural fault) is empty.
std::map<std::string, std::string> unarchiveTextDictionary(const Bytes& data);

}  // namespace foundation

#endif
