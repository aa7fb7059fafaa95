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
