// The process-wide log: a text file written only after `start`. Nothing in the system starts
// it, so by default every call returns after a level test.
#pragma once

#include <atomic>
#include <cstdarg>
#include <cstdio>
#include <mutex>
#include <string>

#include "common/smartbuffer.h"

struct LoggerLevel {
  enum LOGGER_LEVEL {
    LOGGER_LEVEL_ERROR = 1,
    LOGGER_LEVEL_WARNING = 2,
    LOGGER_LEVEL_INFO = 4,
    LOGGER_LEVEL_DEBUG = 8,
    LOGGER_LEVEL_TRACE = 16,
    LOGGER_LEVEL_PROVIDER = 32,
  };
};

class Logger {
 public:
  // The current logger; the first call creates it (thread-safe). It is never destroyed.
  static Logger* GetLogger();

  Logger();
  Logger(const Logger&) = delete;
  Logger& operator=(const Logger&) = delete;

  void start(const char* path, int levelMask);
  void stop();
  void clear();

  void write(int level, const char* function, const char* format, va_list args)
      __attribute__((format(printf, 4, 0)));
  void write(int level, const char* function, const char* format, ...)
      __attribute__((format(printf, 4, 5)));
  void error(const char* function, const char* format, ...) __attribute__((format(printf, 3, 4)));
  void warn(const char* function, const char* format, ...) __attribute__((format(printf, 3, 4)));
  void info(const char* function, const char* format, ...) __attribute__((format(printf, 3, 4)));
  void debug(const char* function, const char* format, ...) __attribute__((format(printf, 3, 4)));

  static const char* levelName(int level);

 private:
  std::atomic<int> m_levelMask;
  KorvaneHandle<std::string> m_fileName;
  FILE* m_file;
  std::mutex m_mutex;  // one written line at a time; guards the file and its name

  static std::atomic<Logger*> m_pThis;
};

// Writes "Begin" on entry and "End" on exit of the operation it is named after, at level 16.
class LoggerFunction {
 public:
  LoggerFunction(Logger* logger, const char* name);
  ~LoggerFunction();
  LoggerFunction(const LoggerFunction&) = delete;
  LoggerFunction& operator=(const LoggerFunction&) = delete;

 private:
  Logger* m_logger;
  KorvaneHandle<std::string> m_name;
};

// The scope tracer of an operation, named after it.
#define LOGGER_FN() LoggerFunction loggerFunction_(Logger::GetLogger(), __func__)
