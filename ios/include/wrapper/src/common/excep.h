// The one exception type of the object model and the reporting idiom every operation follows:
// log at ERROR, then throw a KorvaneHandle<Exception> carrying the unit path, the line, the
// operation and the caught exception, if any.
#pragma once

#include <cstdint>
#include <string>

#include "common/log.h"
#include "common/smartbuffer.h"

class Exception {
 public:
  // The message is the printf expansion of format, cut at 255 characters.
  Exception(const char* unitPath, int32_t line, int32_t code, const char* className,
            const char* functionName, KorvaneHandle<Exception> inner, const char* format, ...)
      __attribute__((format(printf, 8, 9)));
  Exception(const Exception& other) = default;
  Exception& operator=(const Exception& other) = default;
  ~Exception() = default;

  void fillDescription(const std::string& message);
  std::string description() const { return m_description; }
  const char* what() const { return m_description.c_str(); }

  const std::string& className() const { return m_className; }
  const std::string& functionName() const { return m_functionName; }
  int32_t line() const { return m_line; }
  const std::string& unitPath() const { return m_unitPath; }
  int32_t code() const { return m_code; }
  KorvaneHandle<Exception> inner() const { return m_inner; }

 private:
  std::string m_description;
  std::string m_className;
  std::string m_functionName;
  int32_t m_line;
  std::string m_unitPath;
  int32_t m_code;
  KorvaneHandle<Exception> m_inner;
};

// Each unit defines `static const char* const kUnitPath = "ios/include/wrapper/src/...";` and
// reports with these. The arguments are evaluated once for the log line and once more for the
// exception, so a provider's last error is read twice, as the idiom wants.
#define KORVANE_THROW_CODE(code, cls, inner, ...)                                              \
  do {                                                                                         \
    Logger::GetLogger()->error(__func__, __VA_ARGS__);                                         \
    throw KorvaneHandle<Exception>(                                                            \
        new Exception(kUnitPath, __LINE__, (code), (cls), __func__, (inner), __VA_ARGS__));    \
  } while (0)

// A failure detected by the operation itself.
#define KORVANE_THROW(cls, ...) KORVANE_THROW_CODE(0, cls, KorvaneHandle<Exception>(), __VA_ARGS__)
// A layer text over a caught exception.
#define KORVANE_WRAP(cls, inner, ...) KORVANE_THROW_CODE(0, cls, inner, __VA_ARGS__)
