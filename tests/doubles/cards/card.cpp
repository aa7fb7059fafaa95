#include "cards/card.h"

#include <algorithm>
#include <mutex>
#include <stdexcept>

namespace vcard {

namespace {

int hex_digit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

struct Registry {
  std::mutex mutex;
  std::map<std::string, Factory> factories;
};

Registry& registry() {
  static Registry r;
  return r;
}

}  // namespace

Bytes from_hex(std::string_view text) {
  Bytes out;
  int high = -1;
  for (char c : text) {
    if (c == ' ' || c == '\t' || c == '\n' || c == '\r') continue;
    int v = hex_digit(c);
    if (v < 0) throw std::invalid_argument("not a hex digit in \"" + std::string(text) + "\"");
    if (high < 0) {
      high = v;
    } else {
      out.push_back(static_cast<uint8_t>(high << 4 | v));
      high = -1;
    }
  }
  if (high >= 0) throw std::invalid_argument("odd number of hex digits in \"" + std::string(text) + "\"");
  return out;
}

std::string to_hex(const uint8_t* data, std::size_t size, bool spaced) {
  static const char digits[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(size * 3);
  for (std::size_t i = 0; i < size; ++i) {
    if (spaced && i) out += ' ';
    out += digits[data[i] >> 4];
    out += digits[data[i] & 15];
  }
  return out;
}

void register_model(const std::string& name, Factory factory) {
  Registry& r = registry();
  std::lock_guard<std::mutex> lock(r.mutex);
  r.factories[name] = std::move(factory);
}

std::unique_ptr<Card> make_card(std::string_view spec) {
  std::string name(spec.substr(0, spec.find(':')));
  std::string args = spec.find(':') == std::string_view::npos ? std::string() : std::string(spec.substr(spec.find(':') + 1));
  Factory factory;
  {
    Registry& r = registry();
    std::lock_guard<std::mutex> lock(r.mutex);
    auto it = r.factories.find(name);
    if (it == r.factories.end()) throw std::invalid_argument("unknown card model \"" + name + "\"");
    factory = it->second;
  }
  auto card = factory(args);
  if (!card) throw std::invalid_argument("card model \"" + name + "\" made no card");
  return card;
}

std::vector<std::string> model_names() {
  Registry& r = registry();
  std::lock_guard<std::mutex> lock(r.mutex);
  std::vector<std::string> names;
  for (const auto& [name, factory] : r.factories) names.push_back(name);
  return names;
}

std::map<std::string, std::string> parse_args(std::string_view args, const std::vector<std::string>& allowed) {
  std::map<std::string, std::string> out;
  while (!args.empty()) {
    std::string_view item = args.substr(0, args.find(','));
    args = item.size() == args.size() ? std::string_view() : args.substr(item.size() + 1);
    if (item.empty()) continue;
    std::size_t eq = item.find('=');
    std::string key(item.substr(0, eq));
    std::string value = eq == std::string_view::npos ? std::string() : std::string(item.substr(eq + 1));
    if (!allowed.empty() && std::find(allowed.begin(), allowed.end(), key) == allowed.end())
      throw std::invalid_argument("unknown card argument \"" + key + "\"");
    out[key] = value;
  }
  return out;
}

}  // namespace vcard
