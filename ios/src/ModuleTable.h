// A module class from its complete declaration table and the handlers built so far. A declared
// method without a handler stays hidden from the script.
#pragma once

#include <map>
#include <span>
#include <string>

#include "jshost/module.h"

jshost::ModuleClass moduleClass(const char* className, std::span<const jshost::MethodDescriptor> declared,
                                const std::map<std::string, jshost::Handler>& built,
                                jshost::Value failureTail = jshost::Value(0));
