#include "common/log.h"

#include <ctime>

#include "common/excep.h"

static const char* const kUnitPath = "ios/include/wrapper/src/common/log";

std::atomic<Logger*> Logger::m_pThis{nullptr};

namespace {
std::mutex g_create;
}

Logger* Logger::GetLogger() {
  Logger* p = m_pThis.load(std::memory_order_acquire);
  if (p != nullptr) return p;
  std::lock_guard<std::mutex> lock(g_create);
  p = m_pThis.load(std::memory_order_acquire);
  if (p == nullptr) {
    p = new Logger();
    m_pThis.store(p, std::memory_order_release);
  }
  return p;
}

Logger::Logger() : m_levelMask(0), m_fileName(new std::string()), m_file(nullptr) {}

void Logger::start(const char* path, int levelMask) {
  {
    std::lock_guard<std::mutex> lock(m_mutex);
    FILE* f = path != nullptr ? std::fopen(path, "a+") : nullptr;
    if (f != nullptr) {
      if (m_file != nullptr) std::fclose(m_file);
      m_file = f;
      m_fileName = KorvaneHandle<std::string>(new std::string(path));
      m_levelMask.store(levelMask, std::memory_order_release);
      m_pThis.store(this, std::memory_order_release);
      return;
    }
  }
  KORVANE_THROW("Logger", "Error open file");
}

void Logger::stop() {
  std::lock_guard<std::mutex> lock(m_mutex);
  if (m_file != nullptr) std::fclose(m_file);
  m_file = nullptr;
  m_levelMask.store(0, std::memory_order_release);
  m_pThis.store(this, std::memory_order_release);
}

void Logger::clear() {
  {
    std::lock_guard<std::mutex> lock(m_mutex);
    if (m_file != nullptr) std::fclose(m_file);
    m_file = std::fopen(m_fileName->c_str(), "w+");
    if (m_file != nullptr) {
      m_pThis.store(this, std::memory_order_release);
      return;
    }
  }
  KORVANE_THROW("Logger", "Error open file");
}

const char* Logger::levelName(int level) {
  switch (level) {
    case 1: return "ERROR";
    case 2: return "WARNING";
    case 4: return "INFO";
    case 8: return "DEBUG";
    case 16: return "TRACE";
    case 32: return "ZudaveRoz";
    default: return "UNKNOWN";
  }
}

void Logger::write(int level, const char* function, const char* format, va_list args) {
  if (level == 0 || (level & m_levelMask.load(std::memory_order_acquire)) == 0) return;
  std::lock_guard<std::mutex> lock(m_mutex);
  if (m_file == nullptr || (level & m_levelMask.load(std::memory_order_relaxed)) == 0) return;
  char stamp[30];
  std::time_t now = std::time(nullptr);
  std::tm local{};
  localtime_r(&now, &local);
  std::strftime(stamp, sizeof stamp, "%Y-%m-%d %H:%M:%S ", &local);
  char message[1024];
  message[0] = '\0';
  if (format != nullptr) std::vsnprintf(message, sizeof message, format, args);
  std::fprintf(m_file, "%s%s\t%s: %s\n", stamp, levelName(level), function ? function : "", message);
  std::fflush(m_file);
}

void Logger::write(int level, const char* function, const char* format, ...) {
  va_list ap;
  va_start(ap, format);
  write(level, function, format, ap);
  va_end(ap);
}

#define LOGGER_SHORTCUT(name, lvl)                              \
  void Logger::name(const char* function, const char* format, ...) { \
    va_list ap;                                                 \
    va_start(ap, format);                                       \
    write(lvl, function, format, ap);                           \
    va_end(ap);                                                 \
  }
LOGGER_SHORTCUT(error, 1)
LOGGER_SHORTCUT(warn, 2)
LOGGER_SHORTCUT(info, 4)
LOGGER_SHORTCUT(debug, 8)

LoggerFunction::LoggerFunction(Logger* logger, const char* name)
    : m_logger(logger), m_name(new std::string(name ? name : "")) {
  if (m_logger != nullptr) m_logger->write(16, m_name->c_str(), "%s", "Begin");
}

LoggerFunction::~LoggerFunction() {
  if (m_logger != nullptr) m_logger->write(16, m_name->c_str(), "%s", "End");
}
