/*
 * Turns whatever escapes a module method into a single text answer, and reads the call's arguments
 * by position with refusals that name them. A method passes its body to guarded() and builds an
 * Arguments inside it; refuse() logs and throws an Exception handle, which guarded() catches and
 * failureText() turns into the answered text. Arguments keeps a reference to the values, so they
 * must outlive it.
 */
#include "ios/src/ModuleGuard.h"

#include "common/excep.h"

std::string failureText(std::exception_ptr failure) {
  try {
    std::rethrow_exception(failure);
  } catch (KorvaneHandle<Exception>& e) {
    // The handle itself may be empty, and using it through -> would raise a second failure while
    // the first is being answered.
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
  // A value of another type, such as a number, gives an empty handle just as null does, so
  // requiredText() refuses it with the same message.
  return v.isText() ? KorvaneHandle<std::string>(new std::string(v.asText())) : KorvaneHandle<std::string>();
}

namespace {

// "Wrap_Signer.sign" → "Wrap_Signer".
std::string moduleOf(const jshost::Responder& r) {
  const std::string name = r.name();
  // Without a dot find() gives npos, and the whole name is returned.
  return name.substr(0, name.find('.'));
}

// "Wrap_Signer.sign" with three arguments → "-[Wrap_Signer sign::::]".
std::string functionOf(const jshost::Responder& r, size_t argumentCount) {
  std::string name = r.name();
  const size_t dot = name.find('.');
  if (dot != std::string::npos) name[dot] = ' ';
  return "-[" + name + std::string(argumentCount + 1, ':') + "]";
}

}  // namespace

Arguments::Arguments(const std::vector<jshost::Value>& values, const jshost::Responder& r, const char* unitPath)
    : values_(values), function_(functionOf(r, values.size())), unitPath_(unitPath), className_(moduleOf(r)) {}

Arguments::Arguments(const std::vector<jshost::Value>& values, std::string function, const char* unitPath,
                     const char* className)
    : values_(values), function_(std::move(function)), unitPath_(unitPath), className_(className) {}

Arguments::Text Arguments::requiredText(size_t at, const char* name, Where where) const {
  Text t = optionalText(at);
  // Only an empty handle is refused; a text of length zero passes.
  if (t.isEmpty()) refuse(std::string("Argument ") + name + " can not be NULL", where);
  return t;
}

Arguments::Text Arguments::optionalNonEmptyText(size_t at) const {
  Text t = optionalText(at);
  return !t.isEmpty() && t->empty() ? Text() : t;
}

Arguments::Text Arguments::textOrEmpty(size_t at) const {
  Text t = optionalText(at);
  return t.isEmpty() ? Text(new std::string()) : t;
}

jshost::Value Arguments::dictionary(size_t at) const {
  return value(at).isNull() ? jshost::Value(jshost::Dictionary()) : value(at);
}

std::vector<Arguments::Text> Arguments::textArray(size_t at, const char* name, Where where) const {
  std::vector<Text> texts;
  // A value that is not an array counts as an empty list and is not refused.
  if (!value(at).isArray()) return texts;
  const jshost::Array& elements = value(at).asArray();
  for (size_t i = 0; i < elements.size(); ++i) {
    if (!elements[i].isText())
      refuse(std::string("Argument ") + name + " element " + std::to_string(i) + " is not a text", where);
    texts.push_back(Text(new std::string(elements[i].asText())));
  }
  return texts;
}

void Arguments::refuse(const std::string& message, Where where) const {
  // The message goes in as an argument of "%s", so a percent sign in it is printed and not read as
  // a conversion.
  Logger::GetLogger()->error(function_.c_str(), "%s", message.c_str());
  throw KorvaneHandle<Exception>(new Exception(unitPath_.c_str(), static_cast<int32_t>(where.line()), 0,
                                               className_.c_str(), function_.c_str(), KorvaneHandle<Exception>(),
                                               "%s", message.c_str()));
}
