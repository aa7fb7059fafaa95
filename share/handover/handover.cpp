#include "share/handover/handover.h"

#include <json/json.h>

#include <cmath>
#include <cstdio>
#include <memory>
#include <sstream>

namespace share {

namespace {

const char kHex[] = "0123456789ABCDEF";

void appendJSONString(std::string& out, const std::string& s) {
  out += '"';
  for (unsigned char c : s) {
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '/': out += "\\/"; break;
      case '\b': out += "\\b"; break;
      case '\f': out += "\\f"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      default:
        if (c < 0x20) {
          char buf[8];
          std::snprintf(buf, sizeof buf, "\\u%04x", c);
          out += buf;
        } else {
          out += static_cast<char>(c);
        }
    }
  }
  out += '"';
}

void appendNumber(std::string& out, double d) {
  char buf[32];
  if (d == std::trunc(d) && std::fabs(d) < 9007199254740992.0)
    std::snprintf(buf, sizeof buf, "%lld", static_cast<long long>(d));
  else
    std::snprintf(buf, sizeof buf, "%.17g", d);
  out += buf;
}

bool isAlpha(char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); }
bool isDigit(char c) { return c >= '0' && c <= '9'; }

bool keptInPath(unsigned char c) {
  if (isAlpha(static_cast<char>(c)) || isDigit(static_cast<char>(c))) return true;
  static const std::string_view kKept = "-._~!$&'()*+,;=:@/";
  return kKept.find(static_cast<char>(c)) != std::string_view::npos;
}

int hexValue(char c) {
  if (isDigit(c)) return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

std::string recordFault(size_t index, const std::string& what) {
  return "record " + std::to_string(index + 1) + ": " + what;
}

// An optional member: absent or null gives none.
const Json::Value* member(const Json::Value& o, const char* name) {
  const Json::Value* v = o.find(name, name + std::char_traits<char>::length(name));
  return v && !v->isNull() ? v : nullptr;
}

bool isNumber(const Json::Value& v) {
  return v.type() == Json::intValue || v.type() == Json::uintValue || v.type() == Json::realValue;
}

}  // namespace

const char* redirectName(RedirectType kind) {
  switch (kind) {
    case RedirectType::media: return "media";
    case RedirectType::text: return "text";
    case RedirectType::file: return "file";
  }
  return "media";
}

std::string groupIdentifier(const std::string& bundleId) { return "group." + bundleId; }

std::string encodeMediaList(const SharedMediaList& list) {
  std::string out = "[";
  for (size_t i = 0; i < list.size(); ++i) {
    const SharedMediaFile& r = *list[i];
    if (i) out += ',';
    out += "{\"path\":";
    appendJSONString(out, r.path);
    if (r.thumbnail) {
      out += ",\"thumbnail\":";
      appendJSONString(out, *r.thumbnail);
    }
    if (r.duration) {
      out += ",\"duration\":";
      appendNumber(out, *r.duration);
    }
    out += ",\"type\":";
    out += std::to_string(static_cast<int>(r.type));
    out += '}';
  }
  out += ']';
  return out;
}

std::string handOverURL(const std::string& scheme, std::string_view key, RedirectType kind) {
  return scheme + "://dataUrl=" + std::string(key) + "#" + redirectName(kind);
}

bool validScheme(const std::string& scheme) {
  if (scheme.empty() || !isAlpha(scheme[0])) return false;
  for (char c : scheme)
    if (!isAlpha(c) && !isDigit(c) && c != '+' && c != '-' && c != '.') return false;
  return true;
}

std::optional<std::string> parseURL(const std::string& text) {
  size_t colon = text.find("://");
  if (colon == std::string::npos || !validScheme(text.substr(0, colon))) return std::nullopt;
  for (unsigned char c : text)
    if (c <= 0x20 || c == 0x7f) return std::nullopt;
  return text;
}

std::string hostOf(const std::string& url) {
  size_t start = url.find("://");
  if (start == std::string::npos) return "";
  start += 3;
  size_t end = url.find_first_of("/?#", start);
  return url.substr(start, end == std::string::npos ? std::string::npos : end - start);
}

std::string keyOf(const std::string& url) {
  std::string host = hostOf(url);
  return host.substr(host.rfind('=') == std::string::npos ? 0 : host.rfind('=') + 1);
}

std::optional<std::string> fragmentOf(const std::string& url) {
  size_t hash = url.find('#');
  if (hash == std::string::npos) return std::nullopt;
  return url.substr(hash + 1);
}

std::string fileURLOfPath(const std::string& absolutePath) {
  std::string out = "file://";
  for (unsigned char c : absolutePath) {
    if (keptInPath(c)) {
      out += static_cast<char>(c);
    } else {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 15];
    }
  }
  return out;
}

std::string percentDecode(std::string_view text) {
  std::string out;
  for (size_t i = 0; i < text.size(); ++i) {
    int hi = 0, lo = 0;
    if (text[i] == '%' && i + 2 < text.size() && (hi = hexValue(text[i + 1])) >= 0 &&
        (lo = hexValue(text[i + 2])) >= 0) {
      out += static_cast<char>(hi * 16 + lo);
      i += 2;
    } else {
      out += text[i];
    }
  }
  return out;
}

bool decodeMediaList(std::string_view json, std::vector<SharedMediaFile>& out, std::string& why) {
  out.clear();
  if (json.size() > kMaxEntryBytes) {
    why = "the entry is over " + std::to_string(kMaxEntryBytes) + " bytes";
    return false;
  }
  Json::CharReaderBuilder builder;
  Json::CharReaderBuilder::strictMode(&builder.settings_);
  std::unique_ptr<Json::CharReader> reader(builder.newCharReader());
  Json::Value root;
  std::string errors;
  if (!reader->parse(json.data(), json.data() + json.size(), &root, &errors)) {
    why = "not strict JSON: " + errors.substr(0, errors.find('\n'));
    return false;
  }
  if (!root.isArray()) {
    why = "not an array of records";
    return false;
  }
  if (root.size() > kMaxRecords) {
    why = "more than " + std::to_string(kMaxRecords) + " records";
    return false;
  }
  for (Json::ArrayIndex i = 0; i < root.size(); ++i) {
    const Json::Value& o = root[i];
    if (!o.isObject()) {
      why = recordFault(i, "not an object");
      return false;
    }
    SharedMediaFile r;
    const Json::Value* path = member(o, "path");
    if (!path || !path->isString()) {
      why = recordFault(i, "path must be a string");
      return false;
    }
    r.path = path->asString();
    if (const Json::Value* t = member(o, "thumbnail")) {
      if (!t->isString()) {
        why = recordFault(i, "thumbnail must be a string");
        return false;
      }
      r.thumbnail = t->asString();
    }
    if (const Json::Value* d = member(o, "duration")) {
      if (!isNumber(*d) || !std::isfinite(d->asDouble())) {
        why = recordFault(i, "duration must be a finite number");
        return false;
      }
      r.duration = d->asDouble();
    }
    const Json::Value* type = member(o, "type");
    // Integers above the signed range come as unsigned values, and are out of range anyway.
    bool inRange = type && type->type() == Json::intValue && type->asLargestInt() >= 0 && type->asLargestInt() <= 2;
    if (!inRange) {
      why = recordFault(i, "type must be 0, 1 or 2");
      return false;
    }
    r.type = static_cast<SharedMediaType>(type->asInt());
    out.push_back(std::move(r));
  }
  return true;
}

}  // namespace share
