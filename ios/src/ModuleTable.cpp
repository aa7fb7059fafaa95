/*
 * Joins declared methods to their handlers by script name, in declaration order. A handler under
 * an undeclared name is dropped silently, and each method points into declared, so that table must
 * outlive the class.
 */
#include "ios/src/ModuleTable.h"

jshost::ModuleClass moduleClass(const char* className, std::span<const jshost::MethodDescriptor> declared,
                                const std::map<std::string, jshost::Handler>& built, jshost::Value failureTail,
                                const MethodTails& methodTails) {
  jshost::ModuleClass c{className, "", {}, std::move(failureTail)};
  for (const jshost::MethodDescriptor& d : declared) {
    const std::string name = jshost::scriptNameOf(d);
    auto handler = built.find(name);
    jshost::Method m{&d, handler != built.end() ? handler->second : jshost::Handler(), std::nullopt};
    if (auto tail = methodTails.find(name); tail != methodTails.end()) m.failureTail = tail->second;
    c.methods.push_back(std::move(m));
  }
  return c;
}
