// The library's own name, version and abilities, for a host that asks.
#pragma once

#include <string>

#include "common/smartbuffer.h"

class ModuleInfo {
 public:
  static KorvaneHandle<std::string> getModuleVersion();
  static KorvaneHandle<std::string> getModuleName();
  static bool getCadesEnabled();
};
