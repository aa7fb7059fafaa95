#include "foundation/keyed_archive.h"

#include <plist/plist.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "foundation/plist_binary.h"

namespace foundation {

void ArchiveCoder::encodeObject(const std::string& key, const std::optional<std::string>& text) {
  Field f;
  if (text) {
    f.kind = Field::Kind::Text;
    f.text = *text;
  }
  fields_[key] = std::move(f);
}

void ArchiveCoder::encodeInt64(const std::string& key, int64_t v) {
  Field f;
  f.kind = Field::Kind::Int;
  f.i = v;
  fields_[key] = std::move(f);
}

void ArchiveCoder::encodeBool(const std::string& key, bool v) {
  Field f;
  f.kind = Field::Kind::Bool;
  f.b = v;
  fields_[key] = std::move(f);
}

std::optional<std::string> ArchiveDecoder::decodeObject(const std::string& key) const {
  auto it = fields_.fields_.find(key);
  if (it == fields_.fields_.end() || it->second.kind != ArchiveCoder::Field::Kind::Text) return std::nullopt;
  return it->second.text;
}

int64_t ArchiveDecoder::decodeInt64(const std::string& key) const {
  auto it = fields_.fields_.find(key);
  if (it == fields_.fields_.end() || it->second.kind != ArchiveCoder::Field::Kind::Int) return 0;
  return it->second.i;
}

bool ArchiveDecoder::decodeBool(const std::string& key) const {
  auto it = fields_.fields_.find(key);
  if (it == fields_.fields_.end() || it->second.kind != ArchiveCoder::Field::Kind::Bool) return false;
  return it->second.b;
}

bool ArchiveDecoder::containsValue(const std::string& key) const {
  auto it = fields_.fields_.find(key);
  return it != fields_.fields_.end() && it->second.kind != ArchiveCoder::Field::Kind::Absent;
}

namespace {

constexpr const char* kArchiver = "NSKeyedArchiver";
constexpr uint64_t kVersion = 100000;
constexpr size_t kMaxArchive = 64u << 20;

plist_t classNode(const std::string& name, const std::vector<std::string>& chain) {
  plist_t c = plist_new_dict();
  plist_dict_set_item(c, "$classname", plist_new_string(name.c_str()));
  plist_t list = plist_new_array();
  for (const auto& n : chain) plist_array_append_item(list, plist_new_string(n.c_str()));
  plist_dict_set_item(c, "$classes", list);
  return c;
}

}  // namespace

Bytes archiveList(const ArchiveClass& cls, size_t count,
                  const std::function<void(size_t, ArchiveCoder&)>& encode) {
  std::vector<plist_t> objects;
  objects.push_back(plist_new_string("$null"));
  objects.push_back(nullptr);  // the list, made once its class has its place
  plist_t items = plist_new_array();
  uint64_t elementClass = 0;
  for (size_t i = 0; i < count; ++i) {
    ArchiveCoder coder;
    encode(i, coder);
    size_t at = objects.size();
    objects.push_back(plist_new_dict());
    plist_array_append_item(items, plist_new_uid(at));
    for (const auto& [key, f] : coder.fields()) {
      plist_t v = nullptr;
      switch (f.kind) {
        case ArchiveCoder::Field::Kind::Text:
          objects.push_back(plist_new_string(f.text.c_str()));
          v = plist_new_uid(objects.size() - 1);
          break;
        case ArchiveCoder::Field::Kind::Int: v = plist_new_uint(static_cast<uint64_t>(f.i)); break;
        case ArchiveCoder::Field::Kind::Bool: v = plist_new_bool(f.b ? 1 : 0); break;
        default: v = plist_new_uid(0); break;  // the null reference
      }
      plist_dict_set_item(objects[at], key.c_str(), v);
    }
    if (!elementClass) {
      objects.push_back(classNode(cls.name, cls.classes));
      elementClass = objects.size() - 1;
    }
    plist_dict_set_item(objects[at], "$class", plist_new_uid(elementClass));
  }
  objects.push_back(classNode("NSMutableArray", {"NSMutableArray", "NSArray", "NSObject"}));
  plist_t list = plist_new_dict();
  plist_dict_set_item(list, "NS.objects", items);
  plist_dict_set_item(list, "$class", plist_new_uid(objects.size() - 1));
  objects[1] = list;

  plist_t all = plist_new_array();
  for (plist_t o : objects) plist_array_append_item(all, o);
  plist_t top = plist_new_dict();
  plist_dict_set_item(top, "root", plist_new_uid(1));
  plist_t root = plist_new_dict();
  plist_dict_set_item(root, "$version", plist_new_uint(kVersion));
  plist_dict_set_item(root, "$archiver", plist_new_string(kArchiver));
  plist_dict_set_item(root, "$top", top);
  plist_dict_set_item(root, "$objects", all);
  return takeBinaryPlist(root);
}

namespace {

// Reading: every reference is checked against the object table, every node against its kind.
struct Reader {
  plist_t objects = nullptr;
  uint32_t count = 0;

  plist_t deref(plist_t uidNode) const {
    if (!uidNode || plist_get_node_type(uidNode) != PLIST_UID) return nullptr;
    uint64_t v = 0;
    plist_get_uid_val(uidNode, &v);
    if (v >= count) return nullptr;
    return plist_array_get_item(objects, static_cast<uint32_t>(v));
  }
  static bool text(plist_t n, std::string& out) {
    if (!n || plist_get_node_type(n) != PLIST_STRING) return false;
    return readText(n, out);
  }
  static plist_t item(plist_t dict, const char* key) {
    if (!dict || plist_get_node_type(dict) != PLIST_DICT) return nullptr;
    return plist_dict_get_item(dict, key);
  }
  // The class name of an archived object, or "" when it has none that can be read.
  std::string className(plist_t object) const {
    std::string name;
    plist_t cls = deref(item(object, "$class"));
    if (!cls || plist_get_node_type(cls) != PLIST_DICT || !text(plist_dict_get_item(cls, "$classname"), name)) return "";
    return name;
  }
};

// The archive's root object (a dictionary), with r set up over its object table; null when the
// data is no keyed archive.
plist_t rootObject(plist_t root, Reader& r) {
  std::string archiver;
  if (plist_get_node_type(root) != PLIST_DICT) return nullptr;
  if (!Reader::text(plist_dict_get_item(root, "$archiver"), archiver) || archiver != kArchiver) return nullptr;
  r.objects = plist_dict_get_item(root, "$objects");
  if (!r.objects || plist_get_node_type(r.objects) != PLIST_ARRAY) return nullptr;
  r.count = plist_array_get_size(r.objects);
  plist_t object = r.deref(Reader::item(plist_dict_get_item(root, "$top"), "root"));
  if (!object || plist_get_node_type(object) != PLIST_DICT) return nullptr;
  return object;
}

// The parsed property list of data, freed with the guard; null for anything unreadable.
struct ParsedArchive {
  plist_t root = nullptr;
  explicit ParsedArchive(const Bytes& data) {
    if (data.empty() || data.size() > kMaxArchive || binaryPlistTextHoldsNul(data.data(), data.size())) return;
    plist_from_memory(reinterpret_cast<const char*>(data.data()), static_cast<uint32_t>(data.size()), &root);
  }
  ~ParsedArchive() {
    if (root) plist_free(root);
  }
  ParsedArchive(const ParsedArchive&) = delete;
  ParsedArchive& operator=(const ParsedArchive&) = delete;
};

// A text object: a plain string, or an archived NSString.
bool textObject(const Reader& r, plist_t target, std::string& out) {
  if (!target) return false;
  if (Reader::text(target, out)) return true;
  const std::string cn = r.className(target);
  return (cn == "NSString" || cn == "NSMutableString") && Reader::text(plist_dict_get_item(target, "NS.string"), out);
}

}  // namespace

Bytes archiveTextDictionary(const std::map<std::string, std::string>& dictionary) {
  std::vector<plist_t> objects;
  objects.push_back(plist_new_string("$null"));
  objects.push_back(nullptr);  // the dictionary, made once its entries have their places
  plist_t keys = plist_new_array();
  plist_t values = plist_new_array();
  for (const auto& [key, value] : dictionary) {
    objects.push_back(plist_new_string(key.c_str()));
    plist_array_append_item(keys, plist_new_uid(objects.size() - 1));
  }
  for (const auto& [key, value] : dictionary) {
    objects.push_back(plist_new_string(value.c_str()));
    plist_array_append_item(values, plist_new_uid(objects.size() - 1));
  }
  objects.push_back(classNode("NSMutableDictionary", {"NSMutableDictionary", "NSDictionary", "NSObject"}));
  plist_t d = plist_new_dict();
  plist_dict_set_item(d, "NS.keys", keys);
  plist_dict_set_item(d, "NS.objects", values);
  plist_dict_set_item(d, "$class", plist_new_uid(objects.size() - 1));
  objects[1] = d;

  plist_t all = plist_new_array();
  for (plist_t o : objects) plist_array_append_item(all, o);
  plist_t top = plist_new_dict();
  plist_dict_set_item(top, "root", plist_new_uid(1));
  plist_t root = plist_new_dict();
  plist_dict_set_item(root, "$version", plist_new_uint(kVersion));
  plist_dict_set_item(root, "$archiver", plist_new_string(kArchiver));
  plist_dict_set_item(root, "$top", top);
  plist_dict_set_item(root, "$objects", all);
  return takeBinaryPlist(root);
}

std::map<std::string, std::string> unarchiveTextDictionary(const Bytes& data) {
  const std::map<std::string, std::string> none;
  ParsedArchive parsed(data);
  if (!parsed.root) return none;
  Reader r;
  plist_t d = rootObject(parsed.root, r);
  if (!d) return none;
  const std::string cls = r.className(d);
  if (cls != "NSMutableDictionary" && cls != "NSDictionary") return none;
  plist_t keys = plist_dict_get_item(d, "NS.keys");
  plist_t values = plist_dict_get_item(d, "NS.objects");
  if (!keys || !values || plist_get_node_type(keys) != PLIST_ARRAY || plist_get_node_type(values) != PLIST_ARRAY)
    return none;
  const uint32_t n = plist_array_get_size(keys);
  if (plist_array_get_size(values) != n) return none;
  std::map<std::string, std::string> result;
  for (uint32_t i = 0; i < n; ++i) {
    std::string key, value;
    if (!textObject(r, r.deref(plist_array_get_item(keys, i)), key) ||
        !textObject(r, r.deref(plist_array_get_item(values, i)), value))
      return none;
    result[key] = value;
  }
  return result;
}

std::vector<ArchiveDecoder> unarchiveList(const Bytes& data, const std::string& className) {
  std::vector<ArchiveDecoder> out;
  ParsedArchive parsed(data);
  if (!parsed.root) return out;
  plist_t root = parsed.root;

  Reader r;
  plist_t list = rootObject(root, r);
  if (!list) return out;
  std::string listClass = r.className(list);
  if (listClass != "NSMutableArray" && listClass != "NSArray") return out;
  plist_t items = plist_dict_get_item(list, "NS.objects");
  if (!items || plist_get_node_type(items) != PLIST_ARRAY) return out;

  std::vector<ArchiveDecoder> result;
  uint32_t n = plist_array_get_size(items);
  for (uint32_t i = 0; i < n; ++i) {
    plist_t element = r.deref(plist_array_get_item(items, i));
    if (!element || plist_get_node_type(element) != PLIST_DICT || r.className(element) != className) return out;
    ArchiveDecoder d;
    plist_dict_iter it = nullptr;
    plist_dict_new_iter(element, &it);
    for (;;) {
      char* key = nullptr;
      plist_t v = nullptr;
      plist_dict_next_item(element, it, &key, &v);
      if (!v) {
        std::free(key);
        break;
      }
      std::string k = key ? key : "";
      std::free(key);
      if (k == "$class") continue;
      ArchiveCoder::Field f;
      f.kind = ArchiveCoder::Field::Kind::Other;
      switch (plist_get_node_type(v)) {
        case PLIST_UID: {
          uint64_t ref = 0;
          plist_get_uid_val(v, &ref);
          if (ref == 0) {
            f.kind = ArchiveCoder::Field::Kind::Absent;
            break;
          }
          plist_t target = r.deref(v);
          if (!target) {
            std::free(it);
            return out;  // a reference out of range is a damaged archive
          }
          if (Reader::text(target, f.text)) {
            f.kind = ArchiveCoder::Field::Kind::Text;
          } else {
            std::string cn = r.className(target);
            if ((cn == "NSString" || cn == "NSMutableString") &&
                Reader::text(plist_dict_get_item(target, "NS.string"), f.text))
              f.kind = ArchiveCoder::Field::Kind::Text;
          }
          break;
        }
        case PLIST_UINT: {
          uint64_t u = 0;
          plist_get_uint_val(v, &u);
          f.kind = ArchiveCoder::Field::Kind::Int;
          f.i = static_cast<int64_t>(u);
          break;
        }
        case PLIST_BOOLEAN: {
          uint8_t b = 0;
          plist_get_bool_val(v, &b);
          f.kind = ArchiveCoder::Field::Kind::Bool;
          f.b = b != 0;
          break;
        }
        default: break;
      }
      d.fields_.fields_[k] = std::move(f);
    }
    std::free(it);
    result.push_back(std::move(d));
  }
  return result;
}

}  // namespace foundation
