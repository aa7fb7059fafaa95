// The boundary every script module method runs behind: whatever escapes the method's body is
// answered once in the method's failure shape, with a readable text, and never ends the process.
#pragma once

#include <exception>
#include <functional>
#include <string>

#include "common/smartbuffer.h"
#include "jshost/module.h"

// The text of a caught failure: an Exception's description, a standard exception's what()
// ("Pointer is NULL" for an empty handle), else "Unknown failure".
std::string failureText(std::exception_ptr failure);

// Runs body, which answers the call itself; a failure escaping it is answered as [text, tail]
// (the tail of the module: 0, or null for the request module).
void guarded(const jshost::Responder& r, const std::function<void()>& body);

// The usual success answer: [null, result].
inline void answerResult(const jshost::Responder& r, jshost::Value result) {
  r.callback({jshost::Value(), std::move(result)});
}

// A declared text argument: null (absent) gives an empty handle, as the workers expect.
KorvaneHandle<std::string> textArgument(const jshost::Value& v);
