#include "common/excep.h"

#include <cstdarg>
#include <cstdio>

Exception::Exception(const char* unitPath, int32_t line, int32_t code, const char* className,
                     const char* functionName, KorvaneHandle<Exception> inner, const char* format,
                     ...)
    : m_className(className ? className : ""),
      m_functionName(functionName ? functionName : ""),
      m_line(line),
      m_unitPath(unitPath ? unitPath : ""),
      m_code(code),
      m_inner(inner) {
  char buf[256];
  buf[0] = '\0';
  if (format != nullptr) {
    va_list ap;
    va_start(ap, format);
    std::vsnprintf(buf, sizeof buf, format, ap);
    va_end(ap);
  }
  fillDescription(buf);
}

void Exception::fillDescription(const std::string& message) {
  std::string d = m_functionName;
  d += ' ';
  d += message;
  d += '\n';
  d += m_unitPath;
  d += ':';
  d += std::to_string(m_line);
  d += '\n';
  if (m_inner.get() != nullptr) d += m_inner.get()->description();
  m_description = std::move(d);
}
