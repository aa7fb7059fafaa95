// The configuration registry over the INI files of the app home.
//
// File format: "[section]" lines hold the full path without its leading backslash, values are
// "name = type:value" with the types long, string, hex, bool and multi. Comment lines and the order
// of sections and values are kept; the order is the enumeration order. Reads reload a file whose
// identity changed; writes lock "<file>.lock", reload, write "<file>.tmp", fsync and rename.
#include "azu/status.h"
#include "azu/support/registry.h"
#include "azu/support/testing.h"
#include "azu/support/trace.h"
#include "internal.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

enum class Type { Long, String, Hex, Bool, Multi };

struct Value {
  std::string name;
  Type type = Type::Long;
  int32_t num = 0;                 // long, bool
  std::string bytes;               // string, hex
  std::vector<std::string> multi;  // multi
};

struct Entry {
  bool is_value = false;
  std::string raw;  // the line as read; empty for a value written by us
  Value v;
};

struct Section {
  std::string path;    // without the leading backslash
  std::string header;  // the line as read; empty for a section made by us
  std::vector<Entry> entries;
};

struct Model {
  std::vector<std::string> preamble;  // lines before the first section
  std::vector<Section> sections;
};

struct Identity {
  bool exists = false;
  dev_t dev = 0;
  ino_t ino = 0;
  off_t size = 0;
  struct timespec mtime = {}, ctime = {};
  bool operator==(const Identity& o) const {
    return exists == o.exists && dev == o.dev && ino == o.ino && size == o.size &&
           mtime.tv_sec == o.mtime.tv_sec && mtime.tv_nsec == o.mtime.tv_nsec &&
           ctime.tv_sec == o.ctime.tv_sec && ctime.tv_nsec == o.ctime.tv_nsec;
  }
};

struct Cached {
  bool loaded = false;
  Identity id;
  Model model;
};

std::mutex g_mutex;
std::map<std::string, Cached> g_files;  // by full file path

// ---- text helpers

char lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

bool iequal(const std::string& a, const std::string& b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i)
    if (lower(a[i]) != lower(b[i])) return false;
  return true;
}

// a starts with prefix + "\" (case-insensitive)
bool under(const std::string& a, const std::string& prefix) {
  if (a.size() <= prefix.size() + 1 || a[prefix.size()] != '\\') return false;
  for (size_t i = 0; i < prefix.size(); ++i)
    if (lower(a[i]) != lower(prefix[i])) return false;
  return true;
}

std::string trim(const std::string& s) {
  size_t b = 0, e = s.size();
  while (b < e && (s[b] == ' ' || s[b] == '\t' || s[b] == '\r')) ++b;
  while (e > b && (s[e - 1] == ' ' || s[e - 1] == '\t' || s[e - 1] == '\r')) --e;
  return s.substr(b, e - b);
}

// ---- paths

struct Path {
  std::vector<std::string> elems;
  std::string file;  // config.ini, local.ini or global.ini
  std::string section(size_t count) const {
    std::string s;
    for (size_t i = 0; i < count; ++i) {
      if (i) s += '\\';
      s += elems[i];
    }
    return s;
  }
  std::string whole() const { return section(elems.size()); }
  std::string parent() const { return section(elems.size() - 1); }
  const std::string& leaf() const { return elems.back(); }
};

bool element_ok(const std::string& e) {
  if (e.empty()) return false;
  if (e.front() == ' ' || e.front() == '\t' || e.back() == ' ' || e.back() == '\t') return false;
  for (unsigned char c : e)
    if (c < 0x20 || c == 0x7f || c == '[' || c == ']' || c == '=') return false;
  return !(e.front() == ';' || e.front() == '#');
}

uint32_t parse_path(const char* text, size_t min_elems, Path& out) {
  if (!text || text[0] != '\\') return AZU_ERROR_INVALID_PARAMETER;
  size_t n = strnlen(text, SUPPORT_REGISTRY_MAX_PATH + 1);
  if (n > SUPPORT_REGISTRY_MAX_PATH) return AZU_ERROR_INVALID_PARAMETER;
  std::string s(text + 1, n - 1);
  size_t pos = 0;
  while (true) {
    size_t next = s.find('\\', pos);
    std::string e = s.substr(pos, next == std::string::npos ? std::string::npos : next - pos);
    if (!element_ok(e)) return AZU_ERROR_INVALID_PARAMETER;
    out.elems.push_back(e);
    if (next == std::string::npos) break;
    pos = next + 1;
  }
  if (out.elems.size() < min_elems) return AZU_ERROR_INVALID_PARAMETER;
  if (iequal(out.elems[0], "local")) out.file = "local.ini";
  else if (iequal(out.elems[0], "global")) out.file = "global.ini";
  else out.file = "config.ini";
  return AZU_OK;
}

mode_t file_mode(const std::string& file) { return file == "local.ini" ? 0600 : 0644; }

std::string file_path(const std::string& file) {
  return support::detail::home() + "/config/" + file;
}

// ---- value text

std::string escape(const std::string& in) {
  std::string out;
  for (unsigned char c : in) {
    switch (c) {
      case '\\': out += "\\\\"; break;
      case '"': out += "\\\""; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      default:
        if (c < 0x20 || c == 0x7f) {
          char b[8];
          std::snprintf(b, sizeof b, "\\%03o", c);
          out += b;
        } else {
          out += static_cast<char>(c);
        }
    }
  }
  return out;
}

int hexval(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Reads a quoted string at s[pos] == '"'; pos ends after the closing quote.
bool unquote(const std::string& s, size_t& pos, std::string& out) {
  if (pos >= s.size() || s[pos] != '"') return false;
  ++pos;
  out.clear();
  while (pos < s.size()) {
    char c = s[pos++];
    if (c == '"') return true;
    if (c != '\\') {
      out += c;
      continue;
    }
    if (pos >= s.size()) return false;
    char e = s[pos++];
    switch (e) {
      case 'n': out += '\n'; break;
      case 'r': out += '\r'; break;
      case 't': out += '\t'; break;
      case 'a': out += '\a'; break;
      case 'b': out += '\b'; break;
      case 'f': out += '\f'; break;
      case 'v': out += '\v'; break;
      case 'x': {
        int v = 0, k = 0;
        while (k < 2 && pos < s.size() && hexval(s[pos]) >= 0) v = v * 16 + hexval(s[pos++]), ++k;
        if (!k) return false;
        out += static_cast<char>(v);
        break;
      }
      default:
        if (e >= '0' && e <= '7') {
          int v = e - '0', k = 1;
          while (k < 3 && pos < s.size() && s[pos] >= '0' && s[pos] <= '7') v = v * 8 + (s[pos++] - '0'), ++k;
          if (v > 255) return false;
          out += static_cast<char>(v);
        } else {
          out += e;  // \\ \" \' \? and others stand for themselves
        }
    }
  }
  return false;
}

bool parse_long(const std::string& t, int32_t& out) {
  if (t.empty()) return false;
  errno = 0;
  char* end = nullptr;
  bool neg = t[0] == '-';
  const char* p = t.c_str() + (neg || t[0] == '+' ? 1 : 0);
  if (*p == '\0' || *p == '-' || *p == '+' || *p == ' ') return false;
  unsigned long long v = std::strtoull(p, &end, (p[0] == '0' && (p[1] == 'x' || p[1] == 'X')) ? 16 : 10);
  if (errno || *end != '\0') return false;
  if (neg) {
    if (v > 2147483648ull) return false;
    out = static_cast<int32_t>(-static_cast<long long>(v));
  } else {
    if (v > 0xffffffffull) return false;
    out = static_cast<int32_t>(static_cast<uint32_t>(v));
  }
  return true;
}

bool parse_value(const std::string& rhs, Value& v) {
  size_t colon = rhs.find(':');
  if (colon == std::string::npos) return false;
  std::string type = trim(rhs.substr(0, colon));
  std::string rest = trim(rhs.substr(colon + 1));
  if (iequal(type, "long")) {
    v.type = Type::Long;
    return parse_long(rest, v.num);
  }
  if (iequal(type, "bool")) {
    v.type = Type::Bool;
    if (rest != "0" && rest != "1") return false;
    v.num = rest == "1";
    return true;
  }
  if (iequal(type, "string")) {
    v.type = Type::String;
    size_t pos = 0;
    return unquote(rest, pos, v.bytes) && trim(rest.substr(pos)).empty();
  }
  if (iequal(type, "hex")) {
    v.type = Type::Hex;
    v.bytes.clear();
    int hi = -1;
    for (char c : rest) {
      if (c == ' ' || c == '\t') continue;
      int d = hexval(c);
      if (d < 0) return false;
      if (hi < 0) {
        hi = d;
      } else {
        v.bytes += static_cast<char>(hi * 16 + d);
        hi = -1;
      }
    }
    return hi < 0;
  }
  if (iequal(type, "multi")) {
    v.type = Type::Multi;
    v.multi.clear();
    size_t pos = 0;
    while (pos < rest.size() && (rest[pos] == ' ' || rest[pos] == '\t')) ++pos;
    if (pos == rest.size()) return true;
    while (true) {
      std::string one;
      if (!unquote(rest, pos, one)) return false;
      v.multi.push_back(one);
      while (pos < rest.size() && (rest[pos] == ' ' || rest[pos] == '\t')) ++pos;
      if (pos == rest.size()) return true;
      if (rest[pos] != ',') return false;
      ++pos;
      while (pos < rest.size() && (rest[pos] == ' ' || rest[pos] == '\t')) ++pos;
    }
  }
  return false;
}

std::string format_value(const Value& v) {
  std::string out = v.name + " = ";
  switch (v.type) {
    case Type::Long: return out + "long:" + std::to_string(v.num);
    case Type::Bool: return out + (v.num ? "bool:1" : "bool:0");
    case Type::String: return out + "string:\"" + escape(v.bytes) + "\"";
    case Type::Hex: {
      static const char digits[] = "0123456789abcdef";
      out += "hex:";
      for (unsigned char c : v.bytes) {
        out += digits[c >> 4];
        out += digits[c & 15];
      }
      return out;
    }
    case Type::Multi: {
      out += "multi:";
      for (size_t i = 0; i < v.multi.size(); ++i) {
        if (i) out += ',';
        out += "\"" + escape(v.multi[i]) + "\"";
      }
      return out;
    }
  }
  return out;
}

// ---- files

void parse_model(const std::string& text, Model& m) {
  m = Model();
  size_t pos = 0;
  while (pos < text.size()) {
    size_t nl = text.find('\n', pos);
    std::string line = text.substr(pos, nl == std::string::npos ? std::string::npos : nl - pos);
    pos = nl == std::string::npos ? text.size() : nl + 1;
    std::string t = trim(line);
    if (t.size() >= 2 && t.front() == '[' && t.back() == ']') {
      Section s;
      s.path = trim(t.substr(1, t.size() - 2));
      if (!s.path.empty() && s.path[0] == '\\') s.path.erase(0, 1);
      s.header = line;
      m.sections.push_back(std::move(s));
      continue;
    }
    Entry e;
    e.raw = line;
    if (!t.empty() && t[0] != ';' && t[0] != '#') {
      size_t eq = t.find('=');
      if (eq != std::string::npos) {
        e.v.name = trim(t.substr(0, eq));
        e.is_value = !e.v.name.empty() && parse_value(trim(t.substr(eq + 1)), e.v);
      }
    }
    if (m.sections.empty()) {
      m.preamble.push_back(line);  // values before any section belong to none
    } else {
      m.sections.back().entries.push_back(std::move(e));
    }
  }
}

std::string serialize(const Model& m) {
  std::string out;
  for (const auto& l : m.preamble) out += l + "\n";
  for (const auto& s : m.sections) {
    if (s.header.empty()) {
      if (!out.empty()) out += "\n";
      out += "[" + s.path + "]\n";
    } else {
      out += s.header + "\n";
    }
    for (const auto& e : s.entries) out += (e.raw.empty() && e.is_value ? format_value(e.v) : e.raw) + "\n";
  }
  return out;
}

Identity identity_of(const struct stat& st) {
  Identity id;
  id.exists = true;
  id.dev = st.st_dev;
  id.ino = st.st_ino;
  id.size = st.st_size;
  id.mtime = st.st_mtim;
  id.ctime = st.st_ctim;
  return id;
}

// Reads the file at path into m; 0, or 5 when it cannot be read. An absent file is empty.
uint32_t load_file(const std::string& path, Model& m, Identity& id) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    if (errno == ENOENT) {
      m = Model();
      id = Identity();
      return AZU_OK;
    }
    return AZU_ERROR_ACCESS_DENIED;
  }
  struct stat st;
  if (fstat(fd, &st) != 0) {
    ::close(fd);
    return AZU_ERROR_ACCESS_DENIED;
  }
  std::string text;
  char buf[16384];
  while (true) {
    ssize_t r = ::read(fd, buf, sizeof buf);
    if (r < 0 && errno == EINTR) continue;
    if (r < 0) {
      ::close(fd);
      return AZU_ERROR_ACCESS_DENIED;
    }
    if (r == 0) break;
    text.append(buf, static_cast<size_t>(r));
  }
  ::close(fd);
  parse_model(text, m);
  id = identity_of(st);
  return AZU_OK;
}

// Runs fn on the current model of a file (reloaded when the file changed), under the cache lock.
uint32_t with_model(const std::string& file, const std::function<uint32_t(const Model&)>& fn) {
  std::string path = file_path(file);
  std::lock_guard<std::mutex> lock(g_mutex);
  Cached& c = g_files[path];
  struct stat st;
  Identity now;
  if (::stat(path.c_str(), &st) == 0) now = identity_of(st);
  else if (errno != ENOENT) return AZU_ERROR_ACCESS_DENIED;
  if (!c.loaded || !(c.id == now)) {
    uint32_t r = load_file(path, c.model, c.id);
    if (r) {
      c.loaded = false;
      return r;
    }
    c.loaded = true;
  }
  return fn(c.model);
}

bool write_all(int fd, const std::string& s) {
  const char* p = s.data();
  size_t left = s.size();
  while (left) {
    ssize_t w = ::write(fd, p, left);
    if (w < 0 && errno == EINTR) continue;
    if (w <= 0) return false;
    p += w;
    left -= static_cast<size_t>(w);
  }
  return true;
}

uint32_t errno_status(int e) { return (e == EACCES || e == EPERM || e == EROFS) ? AZU_ERROR_ACCESS_DENIED : AZU_NTE_FAIL; }

// A write that failed: one error line naming the file (never the value), and the status.
uint32_t write_failed(const char* what, const std::string& path, int e) {
  SUPPORT_TRACE(SUPPORT_TRACE_ERROR, "cannot %s %s: %s", what, path.c_str(), std::strerror(e));
  return errno_status(e);
}

// Changes a file under its lock: reload, fn, write a temporary, fsync, rename. fn answers 0 to
// write the change, anything else to leave the file as it is.
uint32_t modify(const std::string& file, const std::function<uint32_t(Model&)>& fn) {
  if (uint32_t r = support::detail::ensure_layout()) return r;
  std::string path = file_path(file);
  int lock_fd = ::open((path + ".lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  if (lock_fd < 0) return write_failed("lock", path, errno);
  while (flock(lock_fd, LOCK_EX) != 0) {
    if (errno != EINTR) {
      int e = errno;
      ::close(lock_fd);
      return write_failed("lock", path, e);
    }
  }
  Model m;
  Identity id;
  uint32_t r = load_file(path, m, id);
  if (r == AZU_OK) r = fn(m);
  if (r == AZU_OK) {
    std::string tmp = path + ".tmp";
    int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, file_mode(file));
    if (fd < 0) {
      r = write_failed("write", tmp, errno);
    } else {
      fchmod(fd, file_mode(file));
      bool ok = write_all(fd, serialize(m)) && fsync(fd) == 0;
      int e = errno;
      ::close(fd);
      if (!ok || ::rename(tmp.c_str(), path.c_str()) != 0) {
        if (ok) e = errno;
        ::unlink(tmp.c_str());
        r = write_failed("replace", path, e);
      } else {
        std::string dir = path.substr(0, path.find_last_of('/'));
        int dfd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        if (dfd >= 0) {
          fsync(dfd);
          ::close(dfd);
        }
        struct stat st;
        std::lock_guard<std::mutex> lock(g_mutex);
        Cached& c = g_files[path];
        if (::stat(path.c_str(), &st) == 0) {
          c.model = std::move(m);
          c.id = identity_of(st);
          c.loaded = true;
        } else {
          c.loaded = false;
        }
      }
    }
  }
  flock(lock_fd, LOCK_UN);
  ::close(lock_fd);
  return r;
}

// ---- model queries

const Value* find_value(const Model& m, const std::string& section, const std::string& name) {
  for (const auto& s : m.sections) {
    if (!iequal(s.path, section)) continue;
    for (const auto& e : s.entries)
      if (e.is_value && iequal(e.v.name, name)) return &e.v;
  }
  return nullptr;
}

bool section_exists(const Model& m, const std::string& section) {
  for (const auto& s : m.sections)
    if (iequal(s.path, section) || under(s.path, section)) return true;
  return false;
}

void put_value(Model& m, const std::string& section, Value v) {
  for (auto& s : m.sections) {
    if (!iequal(s.path, section)) continue;
    for (auto& e : s.entries) {
      if (e.is_value && iequal(e.v.name, v.name)) {
        v.name = e.v.name;  // a name keeps the case of its first write
        e.v = std::move(v);
        e.raw.clear();
        return;
      }
    }
  }
  for (auto& s : m.sections) {
    if (!iequal(s.path, section)) continue;
    size_t at = 0;
    for (size_t i = 0; i < s.entries.size(); ++i)
      if (!trim(s.entries[i].raw).empty() || s.entries[i].is_value) at = i + 1;
    Entry e;
    e.is_value = true;
    e.v = std::move(v);
    s.entries.insert(s.entries.begin() + static_cast<long>(at), std::move(e));
    return;
  }
  Section s;
  s.path = section;
  // Sections under an existing parent take the parent's spelling of the common part.
  for (const auto& o : m.sections) {
    if (under(section, o.path)) {
      s.path = o.path + section.substr(o.path.size());
      break;
    }
  }
  Entry e;
  e.is_value = true;
  e.v = std::move(v);
  s.entries.push_back(std::move(e));
  m.sections.push_back(std::move(s));
}

uint32_t put(const char* path, Value v) {
  Path p;
  if (uint32_t r = parse_path(path, 2, p)) return r;
  v.name = p.leaf();
  std::string section = p.parent();
  return modify(p.file, [&](Model& m) {
    put_value(m, section, v);
    return AZU_OK;
  });
}

// Reads a value of a path into out (copied under the cache lock).
uint32_t get(const char* path, Value& out) {
  Path p;
  if (uint32_t r = parse_path(path, 2, p)) return r;
  std::string section = p.parent();
  return with_model(p.file, [&](const Model& m) -> uint32_t {
    const Value* v = find_value(m, section, p.leaf());
    if (!v) return AZU_ERROR_FILE_NOT_FOUND;
    out = *v;
    return AZU_OK;
  });
}

uint32_t answer_bytes(const std::string& bytes, void* buf, size_t* len) {
  if (!buf) {
    *len = bytes.size();
    return AZU_OK;
  }
  if (*len < bytes.size()) {
    *len = bytes.size();
    return AZU_ERROR_MORE_DATA;
  }
  if (!bytes.empty()) std::memcpy(buf, bytes.data(), bytes.size());
  *len = bytes.size();
  return AZU_OK;
}

}  // namespace

struct support_registry_search {
  std::vector<std::string> names;
  size_t next = 0;
};

namespace support::testing {
std::string registry_rewritten(const std::string& text) {
  Model m;
  parse_model(text, m);
  return serialize(m);
}

std::vector<std::string> registry_values(const std::string& text) {
  Model m;
  parse_model(text, m);
  std::vector<std::string> out;
  for (const auto& s : m.sections)
    for (const auto& e : s.entries)
      if (e.is_value) out.push_back(format_value(e.v));
  return out;
}
}  // namespace support::testing

namespace support::detail {
void registry_reset() {
  std::lock_guard<std::mutex> lock(g_mutex);
  g_files.clear();
}
}  // namespace support::detail

extern "C" {

uint32_t support_registry_get_long(const char* path, int32_t* value) {
  if (!value) return AZU_ERROR_INVALID_PARAMETER;
  Value v;
  if (uint32_t r = get(path, v)) return r;
  if (v.type != Type::Long) return AZU_ERROR_UNSUPPORTED_TYPE;
  *value = v.num;
  return AZU_OK;
}

uint32_t support_registry_get_bool(const char* path, int* value) {
  if (!value) return AZU_ERROR_INVALID_PARAMETER;
  Value v;
  if (uint32_t r = get(path, v)) return r;
  if (v.type != Type::Long && v.type != Type::Bool) return AZU_ERROR_UNSUPPORTED_TYPE;
  *value = v.num != 0;
  return AZU_OK;
}

uint32_t support_registry_get_string(const char* path, char* buf, size_t* len) {
  if (!len) return AZU_ERROR_INVALID_PARAMETER;
  Value v;
  if (uint32_t r = get(path, v)) return r;
  if (v.type != Type::String) return AZU_ERROR_UNSUPPORTED_TYPE;
  v.bytes += '\0';
  return answer_bytes(v.bytes, buf, len);
}

uint32_t support_registry_get_hex(const char* path, unsigned char* buf, size_t* len) {
  if (!len) return AZU_ERROR_INVALID_PARAMETER;
  Value v;
  if (uint32_t r = get(path, v)) return r;
  if (v.type != Type::Hex) return AZU_ERROR_UNSUPPORTED_TYPE;
  return answer_bytes(v.bytes, buf, len);
}

uint32_t support_registry_get_multi_string(const char* path, char* buf, size_t* len) {
  if (!len) return AZU_ERROR_INVALID_PARAMETER;
  Value v;
  if (uint32_t r = get(path, v)) return r;
  if (v.type != Type::Multi) return AZU_ERROR_UNSUPPORTED_TYPE;
  std::string all;
  for (const auto& s : v.multi) {
    all += s;
    all += '\0';
  }
  all += '\0';
  return answer_bytes(all, buf, len);
}

uint32_t support_registry_put_long(const char* path, int32_t value) {
  Value v;
  v.type = Type::Long;
  v.num = value;
  return put(path, std::move(v));
}

uint32_t support_registry_put_string(const char* path, const char* value) {
  if (!value) return AZU_ERROR_INVALID_PARAMETER;
  Value v;
  v.type = Type::String;
  v.bytes = value;
  return put(path, std::move(v));
}

uint32_t support_registry_put_hex(const char* path, const void* data, size_t len) {
  if (!data && len) return AZU_ERROR_INVALID_PARAMETER;
  Value v;
  v.type = Type::Hex;
  if (len) v.bytes.assign(static_cast<const char*>(data), len);
  return put(path, std::move(v));
}

uint32_t support_registry_put_bool(const char* path, int value) {
  Value v;
  v.type = Type::Bool;
  v.num = value != 0;
  return put(path, std::move(v));
}

uint32_t support_registry_put_multi_string(const char* path, const char* values) {
  if (!values) return AZU_ERROR_INVALID_PARAMETER;
  Value v;
  v.type = Type::Multi;
  for (const char* p = values; *p; p += std::strlen(p) + 1) v.multi.emplace_back(p);
  return put(path, std::move(v));
}

uint32_t support_registry_delete_param(const char* path) {
  Path p;
  if (uint32_t r = parse_path(path, 2, p)) return r;
  std::string section = p.parent();
  return modify(p.file, [&](Model& m) -> uint32_t {
    bool found = false;
    for (auto& s : m.sections) {
      if (!iequal(s.path, section)) continue;
      for (size_t i = 0; i < s.entries.size();) {
        if (s.entries[i].is_value && iequal(s.entries[i].v.name, p.leaf())) {
          s.entries.erase(s.entries.begin() + static_cast<long>(i));
          found = true;
        } else {
          ++i;
        }
      }
    }
    return found ? AZU_OK : AZU_ERROR_FILE_NOT_FOUND;
  });
}

uint32_t support_registry_delete_section(const char* path) {
  Path p;
  if (uint32_t r = parse_path(path, 1, p)) return r;
  std::string section = p.whole();
  return modify(p.file, [&](Model& m) -> uint32_t {
    size_t before = m.sections.size();
    std::erase_if(m.sections, [&](const Section& s) { return iequal(s.path, section) || under(s.path, section); });
    return m.sections.size() != before ? AZU_OK : AZU_ERROR_FILE_NOT_FOUND;
  });
}

uint32_t support_registry_test_section(const char* path) {
  Path p;
  if (uint32_t r = parse_path(path, 1, p)) return r;
  std::string section = p.whole();
  return with_model(p.file, [&](const Model& m) -> uint32_t {
    return section_exists(m, section) ? AZU_OK : AZU_ERROR_FILE_NOT_FOUND;
  });
}

uint32_t support_registry_search_open(const char* path, int kind, support_registry_search** h,
                                      size_t* max_name_len) {
  if (!h || (kind != SUPPORT_REGISTRY_SECTIONS && kind != SUPPORT_REGISTRY_VALUES))
    return AZU_ERROR_INVALID_PARAMETER;
  Path p;
  if (uint32_t r = parse_path(path, 1, p)) return r;
  std::string section = p.whole();
  std::vector<std::string> names;
  uint32_t r = with_model(p.file, [&](const Model& m) -> uint32_t {
    if (!section_exists(m, section)) return AZU_ERROR_FILE_NOT_FOUND;
    auto add = [&](const std::string& n) {
      for (const auto& o : names)
        if (iequal(o, n)) return;
      names.push_back(n);
    };
    for (const auto& s : m.sections) {
      if (kind == SUPPORT_REGISTRY_SECTIONS) {
        if (!under(s.path, section)) continue;
        std::string rest = s.path.substr(section.size() + 1);
        add(rest.substr(0, rest.find('\\')));
      } else if (iequal(s.path, section)) {
        for (const auto& e : s.entries)
          if (e.is_value) add(e.v.name);
      }
    }
    return AZU_OK;
  });
  if (r) return r;
  auto* search = new (std::nothrow) support_registry_search;
  if (!search) return AZU_NTE_NO_MEMORY;
  size_t longest = 0;
  for (const auto& n : names) longest = std::max(longest, n.size());
  search->names = std::move(names);
  if (max_name_len) *max_name_len = longest + 1;
  *h = search;
  return AZU_OK;
}

uint32_t support_registry_get_param(support_registry_search* h, char* name, size_t* len) {
  if (!h || !len) return AZU_ERROR_INVALID_PARAMETER;
  if (h->next >= h->names.size()) return AZU_ERROR_FILE_NOT_FOUND;
  const std::string& n = h->names[h->next];
  if (!name) {
    *len = n.size() + 1;
    return AZU_OK;
  }
  uint32_t r = support::detail::answer_text(n, name, len, AZU_ERROR_MORE_DATA);
  if (r == AZU_OK) ++h->next;
  return r;
}

uint32_t support_registry_search_close(support_registry_search* h) {
  delete h;
  return AZU_OK;
}

uint32_t support_registry_check_access(const char* path, int mode) {
  Path p;
  if (uint32_t r = parse_path(path, 1, p)) return r;
  if (mode < 1 || mode > 3) return AZU_ERROR_INVALID_PARAMETER;
  (void)support::detail::ensure_layout();  // the check below answers for a home we cannot make
  std::string file = file_path(p.file);
  int want = ((mode & SUPPORT_REGISTRY_ACCESS_READ) ? R_OK : 0) | ((mode & SUPPORT_REGISTRY_ACCESS_WRITE) ? W_OK : 0);
  if (faccessat(AT_FDCWD, file.c_str(), want, AT_EACCESS) == 0) return AZU_OK;
  if (errno != ENOENT) return AZU_ERROR_ACCESS_DENIED;
  std::string dir = file.substr(0, file.find_last_of('/'));
  int dir_want = X_OK | ((mode & SUPPORT_REGISTRY_ACCESS_WRITE) ? W_OK : 0) | ((mode & SUPPORT_REGISTRY_ACCESS_READ) ? R_OK : 0);
  return faccessat(AT_FDCWD, dir.c_str(), dir_want, AT_EACCESS) == 0 ? AZU_OK : AZU_ERROR_ACCESS_DENIED;
}

}  // extern "C"
