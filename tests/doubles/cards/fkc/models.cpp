// The model "fkc": the functional key carrier cards by the name in their first argument.
#include <map>
#include <mutex>
#include <stdexcept>

#include "cards/fkc/fkc_core.h"

namespace vcard::fkc {

namespace {

struct Cards {
  std::mutex lock;
  std::map<std::string, FkcFactory> factories;
};
Cards& cards() {
  static Cards c;
  return c;
}

std::unique_ptr<Card> make_fkc_card(const std::string& args) {
  const std::size_t comma = args.find(',');
  const std::string kind = args.substr(0, comma);
  const std::string options = comma == std::string::npos ? std::string() : args.substr(comma + 1);
  FkcFactory factory;
  std::string known;
  {
    Cards& c = cards();
    std::lock_guard<std::mutex> hold(c.lock);
    auto it = c.factories.find(kind);
    if (it != c.factories.end()) factory = it->second;
    for (const auto& [name, _] : c.factories) known += (known.empty() ? "" : ", ") + name;
  }
  if (!factory) throw std::invalid_argument("fkc: no card \"" + kind + "\" (cards: " + known + ")");
  return factory(options);
}

const ModelRegistration registration("fkc", make_fkc_card);

}  // namespace

void register_fkc_card(const std::string& kind, FkcFactory factory) {
  Cards& c = cards();
  std::lock_guard<std::mutex> hold(c.lock);
  c.factories[kind] = std::move(factory);
}

}  // namespace vcard::fkc
