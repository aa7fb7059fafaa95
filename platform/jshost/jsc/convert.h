// Values between JavaScriptCore and the host.
#ifndef JSHOST_JSC_CONVERT_H
#define JSHOST_JSC_CONVERT_H

#include <JavaScriptCore/JavaScript.h>

#include <string>

#include "jshost/module.h"
#include "jshost/value.h"

namespace jshost::jsc {

std::string toUtf8(JSStringRef s);
JSStringRef makeString(const std::string& utf8);  // caller releases
JSValueRef makeText(JSContextRef ctx, const std::string& utf8);
std::string textOf(JSContextRef ctx, JSValueRef v);  // String(v); "" when that throws

JSValueRef toJS(JSContextRef ctx, const Value& v);

// A script value as a plain value: numbers integral within 2^53 become int64. False with why
// on a value that cannot be taken (a function, a cycle or a structure nested too deeply).
bool fromJS(JSContextRef ctx, JSValueRef v, Value& out, std::string& why);

// One declared argument. False with why on a kind mismatch.
bool argumentFromJS(JSContextRef ctx, JSValueRef v, Kind k, Value& out, std::string& why);

}  // namespace jshost::jsc

#endif
