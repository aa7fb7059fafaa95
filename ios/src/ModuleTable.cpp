#include "ios/src/ModuleTable.h"

jshost::ModuleClass moduleClass(const char* className, std::span<const jshost::MethodDescriptor> declared,
                                const std::map<std::string, jshost::Handler>& built, jshost::Value failureTail) {
  jshost::ModuleClass c{className, "", {}, std::move(failureTail)};
  for (const jshost::MethodDescriptor& d : declared) {
    auto handler = built.find(jshost::scriptNameOf(d));
    c.methods.push_back({&d, handler != built.end() ? handler->second : jshost::Handler()});
  }
  return c;
}
