/*
 * Keeps the table of card models and builds cards from it. make_card splits the text at the first
 * colon, moves fault rules from the arguments into a FaultPlan, gives the rest to the model's
 * factory and wraps the card in a FaultingCard if there were rules. The table is shared under one
 * mutex; the hex helpers and parse_args keep no state.
 */
#include "cards/card.h"

#include <algorithm>
#include <mutex>
#include <stdexcept>

#include "cards/fault_plan.h"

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
  // Built on first use, so a static ModelRegistration in another source can register before this
  // one's globals are set up.
  static Registry r;
  return r;
}

}  // namespace

Bytes from_hex(std::string_view text) {
  Bytes out;
  // The first digit of a pair waits here, -1 meaning none. Skipped blanks leave it alone, so "8 0"
  // also gives 80.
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
  // Three characters a byte is enough for the spaced form.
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

namespace {

// Takes the items "fault=PREFIX[@N]:ACTION" out of a model's arguments into the plan (an item
// "fault=VALUE" without a colon is the model's own argument and stays).
std::string take_fault_rules(const std::string& args, FaultPlan& plan) {
  // Example: "a=1,fault=P:X,b" gives the plan the text "P:X" to parse and returns "a=1,b". Empty
  // items vanish.
  std::string rest;
  std::size_t start = 0;
  // start passes size() only after the last item, because end + 1 steps over a comma that may not
  // be there.
  while (start <= args.size()) {
    std::size_t end = args.find(',', start);
    if (end == std::string::npos) end = args.size();
    const std::string item = args.substr(start, end - start);
    if (item.rfind("fault=", 0) == 0 && item.find(':') != std::string::npos) {
      FaultRule rule = FaultRule::parse(item.substr(6));
      if (rule.action == FaultRule::Action::transport)
        throw std::invalid_argument("a card's fault rule cannot give a transport status: " + item);
      plan.add(std::move(rule));
    } else if (!item.empty()) {
      rest += (rest.empty() ? "" : ",") + item;
    }
    start = end + 1;
  }
  return rest;
}

}  // namespace

std::unique_ptr<Card> make_card(std::string_view spec) {
  std::string name(spec.substr(0, spec.find(':')));
  // Only the first colon splits, so the colons inside fault rules stay in the arguments.
  std::string args = spec.find(':') == std::string_view::npos ? std::string() : std::string(spec.substr(spec.find(':') + 1));
  Factory factory;
  {
    Registry& r = registry();
    std::lock_guard<std::mutex> lock(r.mutex);
    auto it = r.factories.find(name);
    if (it == r.factories.end()) throw std::invalid_argument("unknown card model \"" + name + "\"");
    // The factory is copied and called after the lock is released; a factory that itself uses the
    // registry would otherwise block on the mutex.
    factory = it->second;
  }
  FaultPlan plan;
  args = take_fault_rules(args, plan);
  auto card = factory(args);
  if (!card) throw std::invalid_argument("card model \"" + name + "\" made no card");
  // Without rules the caller gets the model's own card, with no wrapper around it.
  if (plan.empty()) return card;
  return std::make_unique<FaultingCard>(std::shared_ptr<Card>(std::move(card)), std::move(plan));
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
    // Equal sizes mean no comma was left, so this item was the last one.
    args = item.size() == args.size() ? std::string_view() : args.substr(item.size() + 1);
    if (item.empty()) continue;
    // The first '=' splits, so "a=1=2" maps a to "1=2". When a key is repeated, the last value
    // wins.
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
