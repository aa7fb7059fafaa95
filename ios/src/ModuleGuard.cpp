#include "ios/src/ModuleGuard.h"

#include "common/excep.h"

std::string failureText(std::exception_ptr failure) {
  try {
    std::rethrow_exception(failure);
  } catch (KorvaneHandle<Exception>& e) {
    return e.isEmpty() ? std::string("Unknown failure") : e->description();
  } catch (const std::exception& e) {
    return e.what();
  } catch (...) {
    return "Unknown failure";
  }
}

void guarded(const jshost::Responder& r, const std::function<void()>& body) {
  try {
    body();
  } catch (...) {
    jshost::answerFailure(r, failureText(std::current_exception()));
  }
}

KorvaneHandle<std::string> textArgument(const jshost::Value& v) {
  return v.isText() ? KorvaneHandle<std::string>(new std::string(v.asText())) : KorvaneHandle<std::string>();
}
