// A module class from its complete declaration table and the handlers built so far. A declared
// method without a handler stays hidden from the script.
#pragma once

#include <map>
#include <span>
#include <string>

#include "jshost/module.h"

// The failure tails of the methods that answer another shape than their module's, by script name.
using MethodTails = std::map<std::string, jshost::Value>;

jshost::ModuleClass moduleClass(const char* className, std::span<const jshost::MethodDescriptor> declared,
                                const std::map<std::string, jshost::Handler>& built,
                                jshost::Value failureTail = jshost::Value(0), const MethodTails& methodTails = {});
