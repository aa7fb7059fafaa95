// The boundary every script module method runs behind: whatever escapes the method's body is
// answered once in the method's failure shape, with a readable text, and never ends the process.
// Arguments is the one reader of a call's arguments for every module.
#pragma once

#include <cstddef>
#include <exception>
#include <functional>
#include <source_location>
#include <string>
#include <vector>

#include "common/smartbuffer.h"
#include "jshost/module.h"

// The text of a caught failure: an Exception's description, a standard exception's what()
// ("Pointer is NULL" for an empty handle), else "Unknown failure".
std::string failureText(std::exception_ptr failure);

// Runs body, which answers the call itself; a failure escaping it is answered as [text, tail]
// (the tail of the method: 0, or null where its module or the method says so).
void guarded(const jshost::Responder& r, const std::function<void()>& body);

// The usual success answer: [null, result].
inline void answerResult(const jshost::Responder& r, jshost::Value result) {
  r.callback({jshost::Value(), std::move(result)});
}

// A declared text argument: null (absent) gives an empty handle, as the workers expect.
KorvaneHandle<std::string> textArgument(const jshost::Value& v);

// The arguments of one call. A refusal is raised, before any other work of the call, under the
// module method's function name in the module's own unit (the line is the reading call's).
class Arguments {
 public:
  using Text = KorvaneHandle<std::string>;
  using Where = std::source_location;

  // The function name "-[<Module> <method>:…:]", one colon per argument, the callback included.
  Arguments(const std::vector<jshost::Value>& values, const jshost::Responder& r, const char* unitPath);
  // A function name of the module's own (Wrap_CertRequest's "-[Wrap_CertRequest getRequest]").
  Arguments(const std::vector<jshost::Value>& values, std::string function, const char* unitPath,
            const char* className);

  const jshost::Value& value(size_t at) const { return values_.at(at); }
  const std::string& function() const { return function_; }

  // A declared text that may not be null: "Argument <name> can not be NULL".
  Text requiredText(size_t at, const char* name, Where where = Where::current()) const;
  // A text the script may leave out: an empty handle for null.
  Text optionalText(size_t at) const { return textArgument(value(at)); }
  // An empty text counts as left out.
  Text optionalNonEmptyText(size_t at) const;
  // A text whose null counts as the empty text (passwords).
  Text textOrEmpty(size_t at) const;
  // A dictionary whose null counts as an empty one.
  jshost::Value dictionary(size_t at) const;
  // An array of texts (null counts as empty): "Argument <name> element <i> is not a text".
  std::vector<Text> textArray(size_t at, const char* name, Where where = Where::current()) const;
  long integer(size_t at) const { return static_cast<long>(value(at).asInt()); }
  bool boolean(size_t at) const { return value(at).asBool(); }

  // Raises message under this call's function name, logged at ERROR.
  [[noreturn]] void refuse(const std::string& message, Where where = Where::current()) const;

 private:
  const std::vector<jshost::Value>& values_;
  std::string function_;
  std::string unitPath_;
  std::string className_;
};
