#include "utils/module_info.h"

KorvaneHandle<std::string> ModuleInfo::getModuleVersion() { return new std::string("2.0.3"); }

KorvaneHandle<std::string> ModuleInfo::getModuleName() { return new std::string("velmoragost_wrapper"); }

bool ModuleInfo::getCadesEnabled() { return true; }
