// azu-config: the configuration registry from the shell.
//   azu-config get <path>
//   azu-config put <path> long|string|hex|bool|multi <value> [<value>...]
//   azu-config delete <path>            (a value, else the section with its subtree)
//   azu-config search <path>            (sub-sections, then values, in file order)
//   azu-config defaults get|set|remove [--suite NAME] KEY [string|integer|bool|data VALUE]
//                                       the user defaults (the suite's, else the standard ones);
//                                       data is hex; get prints "type:value"
#include "azu/status.h"
#include "azu/support/registry.h"
#include "foundation/user_defaults.h"

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

namespace {

int usage() {
  std::fprintf(stderr,
               "usage: azu-config get <path>\n"
               "       azu-config put <path> long|string|hex|bool|multi <value>...\n"
               "       azu-config delete <path>\n"
               "       azu-config search <path>\n"
               "       azu-config defaults get|set|remove [--suite NAME] KEY [string|integer|bool|data VALUE]\n");
  return 2;
}

int fail(const char* what, const char* path, uint32_t status) {
  const char* reason = status == AZU_ERROR_FILE_NOT_FOUND       ? "not found"
                       : status == AZU_ERROR_INVALID_PARAMETER  ? "invalid path or value"
                       : status == AZU_ERROR_ACCESS_DENIED      ? "access denied"
                       : status == AZU_ERROR_UNSUPPORTED_TYPE   ? "value of another type"
                                                                : "failed";
  std::fprintf(stderr, "azu-config: %s %s: %s (0x%08X)\n", what, path, reason, status);
  return 1;
}

std::string quote(const std::string& s) {
  std::string out = "\"";
  for (unsigned char c : s) {
    if (c == '"' || c == '\\') {
      out += '\\';
      out += static_cast<char>(c);
    } else if (c < 0x20 || c == 0x7f) {
      char b[8];
      std::snprintf(b, sizeof b, "\\%03o", c);
      out += b;
    } else {
      out += static_cast<char>(c);
    }
  }
  return out + "\"";
}

// Prints the value in its own type: long and bool as numbers, a string as it is, hex as digits,
// multi as one quoted string per line.
int get(const char* path) {
  int32_t l = 0;
  uint32_t r = support_registry_get_long(path, &l);
  if (r == AZU_OK) return std::printf("%d\n", l), 0;
  if (r != AZU_ERROR_UNSUPPORTED_TYPE) return fail("get", path, r);
  int b = 0;
  if (support_registry_get_bool(path, &b) == AZU_OK) return std::printf("%d\n", b), 0;
  size_t len = 0;
  if (support_registry_get_string(path, nullptr, &len) == AZU_OK) {
    std::vector<char> buf(len);
    if ((r = support_registry_get_string(path, buf.data(), &len)) != AZU_OK) return fail("get", path, r);
    std::fwrite(buf.data(), 1, len ? len - 1 : 0, stdout);
    std::fputc('\n', stdout);
    return 0;
  }
  if (support_registry_get_hex(path, nullptr, &len) == AZU_OK) {
    std::vector<unsigned char> buf(len + 1);
    if ((r = support_registry_get_hex(path, buf.data(), &len)) != AZU_OK) return fail("get", path, r);
    for (size_t i = 0; i < len; ++i) std::printf("%02x", buf[i]);
    std::fputc('\n', stdout);
    return 0;
  }
  if (support_registry_get_multi_string(path, nullptr, &len) == AZU_OK) {
    std::vector<char> buf(len + 1);
    if ((r = support_registry_get_multi_string(path, buf.data(), &len)) != AZU_OK) return fail("get", path, r);
    for (const char* p = buf.data(); *p; p += std::strlen(p) + 1) std::printf("%s\n", quote(p).c_str());
    return 0;
  }
  return fail("get", path, AZU_NTE_FAIL);
}

bool parse_long(const char* s, int32_t& out) {
  errno = 0;
  char* end = nullptr;
  long long v = std::strtoll(s, &end, 0);
  if (errno || !*s || *end || v < INT32_MIN || v > UINT32_MAX) return false;
  out = static_cast<int32_t>(static_cast<uint32_t>(v));
  return true;
}

int put(const char* path, const char* type, int argc, char** argv) {
  if (argc < 1) return usage();
  std::string t = type;
  uint32_t r;
  if (t == "multi") {
    std::string all;
    for (int i = 0; i < argc; ++i) {
      all += argv[i];
      all += '\0';
    }
    all += '\0';
    r = support_registry_put_multi_string(path, all.data());
  } else if (argc != 1) {
    return usage();
  } else if (t == "long" || t == "bool") {
    int32_t v = 0;
    if (!parse_long(argv[0], v)) {
      std::fprintf(stderr, "azu-config: not a number: %s\n", argv[0]);
      return 2;
    }
    r = t == "long" ? support_registry_put_long(path, v) : support_registry_put_bool(path, v != 0);
  } else if (t == "string") {
    r = support_registry_put_string(path, argv[0]);
  } else if (t == "hex") {
    std::vector<unsigned char> bytes;
    const char* s = argv[0];
    size_t n = std::strlen(s);
    if (n % 2) return std::fprintf(stderr, "azu-config: odd number of hex digits\n"), 2;
    for (size_t i = 0; i < n; i += 2) {
      char two[3] = {s[i], s[i + 1], 0};
      char* end = nullptr;
      unsigned long v = std::strtoul(two, &end, 16);
      if (*end || two[0] == '-' || two[0] == '+' || two[0] == ' ')
        return std::fprintf(stderr, "azu-config: not hex: %s\n", s), 2;
      bytes.push_back(static_cast<unsigned char>(v));
    }
    r = support_registry_put_hex(path, bytes.data(), bytes.size());
  } else {
    return usage();
  }
  return r == AZU_OK ? 0 : fail("put", path, r);
}

int del(const char* path) {
  uint32_t r = support_registry_delete_param(path);
  if (r == AZU_ERROR_FILE_NOT_FOUND || r == AZU_ERROR_INVALID_PARAMETER) {
    uint32_t s = support_registry_delete_section(path);
    if (s != AZU_ERROR_FILE_NOT_FOUND || r == AZU_ERROR_FILE_NOT_FOUND) r = s;
  }
  return r == AZU_OK ? 0 : fail("delete", path, r);
}

int search(const char* path) {
  for (int kind : {SUPPORT_REGISTRY_SECTIONS, SUPPORT_REGISTRY_VALUES}) {
    support_registry_search* h = nullptr;
    size_t max = 0;
    uint32_t r = support_registry_search_open(path, kind, &h, &max);
    if (r != AZU_OK) return fail("search", path, r);
    std::vector<char> name(max + 1);
    while (true) {
      size_t len = name.size();
      r = support_registry_get_param(h, name.data(), &len);
      if (r != AZU_OK) break;
      std::printf(kind == SUPPORT_REGISTRY_SECTIONS ? "%s\\\n" : "%s\n", name.data());
    }
    support_registry_search_close(h);
    if (r != AZU_ERROR_FILE_NOT_FOUND) return fail("search", path, r);
  }
  return 0;
}

// The user defaults of the standard file or of a suite.
int defaults(int argc, char** argv) {
  if (argc < 4) return usage();
  const std::string op = argv[2];
  int i = 3;
  std::string suite;
  if (std::string(argv[i]) == "--suite") {
    if (i + 2 >= argc) return usage();
    suite = argv[i + 1];
    i += 2;
  }
  const std::string key = argv[i++];
  const int rest = argc - i;
  try {
    foundation::UserDefaults& d = suite.empty() ? foundation::UserDefaults::standard()
                                                : foundation::UserDefaults::suite(suite);
    if (op == "get" && rest == 0) {
      std::optional<foundation::PlistValue> v = d.get(key);
      if (!v) {
        std::fprintf(stderr, "azu-config: defaults %s: not found\n", key.c_str());
        return 1;
      }
      switch (v->type()) {
        case foundation::PlistValue::Type::Text: std::printf("string:%s\n", quote(v->asText()).c_str()); break;
        case foundation::PlistValue::Type::Int: std::printf("integer:%lld\n", static_cast<long long>(v->asInt())); break;
        case foundation::PlistValue::Type::Bool: std::printf("bool:%d\n", v->asBool() ? 1 : 0); break;
        case foundation::PlistValue::Type::Data: {
          std::string hex;
          for (uint8_t c : v->asData()) {
            char b[3];
            std::snprintf(b, sizeof b, "%02x", c);
            hex += b;
          }
          std::printf("data:%s\n", hex.c_str());
          break;
        }
        default: std::printf("other\n"); break;
      }
      return 0;
    }
    if (op == "remove" && rest == 0) {
      d.remove(key);
    } else if (op == "set" && rest == 2) {
      const std::string type = argv[i], text = argv[i + 1];
      if (type == "string") {
        d.set(key, foundation::PlistValue(text));
      } else if (type == "integer") {
        char* end = nullptr;
        errno = 0;
        long long n = std::strtoll(text.c_str(), &end, 10);
        if (text.empty() || *end != 0 || errno != 0) return usage();
        d.set(key, foundation::PlistValue(n));
      } else if (type == "bool") {
        if (text != "0" && text != "1") return usage();
        d.set(key, foundation::PlistValue(text == "1"));
      } else if (type == "data") {
        foundation::Bytes bytes;
        if (text.size() % 2 != 0) return usage();
        for (size_t k = 0; k < text.size(); k += 2) {
          char* end = nullptr;
          const std::string two = text.substr(k, 2);
          const long v = std::strtol(two.c_str(), &end, 16);
          if (*end != 0) return usage();
          bytes.push_back(static_cast<uint8_t>(v));
        }
        d.set(key, foundation::PlistValue(bytes));
      } else {
        return usage();
      }
    } else {
      return usage();
    }
    if (!d.synchronize()) {
      std::fprintf(stderr, "azu-config: defaults %s: cannot write %s\n", key.c_str(), d.path().c_str());
      return 1;
    }
    return 0;
  } catch (const std::invalid_argument&) {
    std::fprintf(stderr, "azu-config: defaults: %s is not a plain suite name\n", suite.c_str());
    return 2;
  }
}

}  // namespace

int main(int argc, char** argv) {
  if (argc >= 2 && std::string(argv[1]) == "defaults") return defaults(argc, argv);
  if (argc < 3) return usage();
  std::string cmd = argv[1];
  const char* path = argv[2];
  if (cmd == "get" && argc == 3) return get(path);
  if (cmd == "put" && argc >= 5) return put(path, argv[3], argc - 4, argv + 4);
  if (cmd == "delete" && argc == 3) return del(path);
  if (cmd == "search" && argc == 3) return search(path);
  return usage();
}
