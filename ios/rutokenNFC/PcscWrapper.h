// The token-reader module's side of the PC/SC framework: the reader list with its kinds, kept
// current by a monitor thread, and the NFC reading steps.
//
// Two contexts: `context` serves the module's queue (the two NFC steps), `monitorContext` the
// construction and then only the monitor (listing, kinds, states, the wait). pcsc-lite holds
// every call of a context while a status wait runs on it, so one shared context would stall an
// NFC step behind the monitor's endless wait. Each context is renewed by its own thread after
// "service stopped" or "invalid handle".
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "ios/rutokenNFC/ReadersPublisher.h"
#include "pcsc/rtpcsc.h"

enum class ReaderType { unknown = 0, bt = 1, nfc = 2, vcr = 3, usb = 4 };

struct Reader {
  std::string name;
  ReaderType type = ReaderType::unknown;
  bool operator==(const Reader&) const = default;
};

enum class ReaderStatus { success = 0, unknownError = 1, readerUnavailable = 2, timeout = 3, cancelled = 4 };

// The text the script receives for a status (the tablet text for readerUnavailable on a pad).
std::string describe(ReaderStatus status);

// A new NUL-ended UTF-8 copy of text; the caller frees it with free().
char* allocatePointerForString(const std::string& text);

// The monitor's reader-state array; it owns the name copies of its entries.
class StatesHolder {
 public:
  StatesHolder() = default;
  ~StatesHolder();
  StatesHolder(StatesHolder&& other) noexcept;
  StatesHolder& operator=(StatesHolder&& other) noexcept;
  StatesHolder(const StatesHolder&) = delete;
  StatesHolder& operator=(const StatesHolder&) = delete;

  std::vector<rtpcsc::SCARD_READERSTATEA> states;

 private:
  void release();
};

class PcscWrapper {
 public:
  // None when a PC/SC context cannot be had.
  static std::unique_ptr<PcscWrapper> create();
  // Cancels the monitor's wait and joins it (tests only: the application keeps the wrapper for
  // the life of the process).
  ~PcscWrapper();

  ReaderStatus startNfc(const std::string& onReader, const std::string& waitMessage,
                        const std::string& workMessage);
  ReaderStatus stopNfc(const std::string& onReader, const std::string& withMessage);

  CurrentValuePublisher<std::vector<Reader>>& readersPublisher() { return readersPublisher_; }

  // The monitor's pause after a failed wait: from 100 ms, doubling up to 2 s.
  static constexpr std::chrono::milliseconds kFirstPause{100};
  static constexpr std::chrono::milliseconds kLongestPause{2000};

 private:
  PcscWrapper() = default;

  // On the monitor's context (construction and monitor thread).
  std::vector<std::string> listReaders();
  StatesHolder getReaderStates(const std::vector<std::string>& names);
  ReaderType readerType(const std::string& name);
  void publish(const std::vector<std::string>& names);
  void appendNotification(StatesHolder& holder);
  StatesHolder freshStates();
  bool renewMonitorContext();
  void monitor(StatesHolder holder);
  bool pause(std::chrono::milliseconds length);

  // On the module's queue.
  rtpcsc::LONG connectDirect(const std::string& reader, rtpcsc::SCARDHANDLE* card);
  void renewContextAfter(rtpcsc::LONG rv);

  const std::string newReaderNotification = rtpcsc::PNP_NOTIFICATION;
  rtpcsc::SCARDCONTEXT context = 0;
  std::atomic<rtpcsc::SCARDCONTEXT> monitorContext{0};
  CurrentValuePublisher<std::vector<Reader>> readersPublisher_{{}};

  std::mutex stopMutex_;
  std::condition_variable stopCv_;
  bool stopping_ = false;
  bool monitorDone_ = false;
  std::thread monitor_;
};
