#include "cards/fkc/models.h"

#include <map>
#include <mutex>
#include <stdexcept>

namespace vcard::fkc {

namespace {

struct Kinds {
  std::mutex mutex;
  std::map<std::string, Factory> factories;
};
Kinds& kinds() {
  static Kinds k;
  return k;
}

// "KIND[,OPTIONS]": the kind's factory with the options.
std::unique_ptr<Card> make_kind(const std::string& args) {
  const size_t comma = args.find(',');
  const std::string kind = args.substr(0, comma);
  Factory factory;
  {
    Kinds& k = kinds();
    std::lock_guard<std::mutex> lock(k.mutex);
    auto it = k.factories.find(kind);
    if (it == k.factories.end()) throw std::invalid_argument("fkc: unknown kind \"" + kind + "\"");
    factory = it->second;
  }
  return factory(comma == std::string::npos ? std::string() : args.substr(comma + 1));
}

const ModelRegistration registration("fkc", make_kind);

}  // namespace

void register_kind(const std::string& kind, Factory factory) {
  Kinds& k = kinds();
  std::lock_guard<std::mutex> lock(k.mutex);
  k.factories[kind] = std::move(factory);
}

}  // namespace vcard::fkc
