// Opened URLs: the app socket of the home, one UTF-8 URL per line.
#ifndef JSHOST_URLS_H
#define JSHOST_URLS_H

#include <atomic>
#include <functional>
#include <optional>
#include <string>
#include <thread>

namespace jshost {

constexpr size_t kMaxUrlLength = 8192;

// The lines of one app-socket client, as they arrive in pieces: each line (CR dropped) that is not
// empty and at most kMaxUrlLength bytes is a URL; a longer line is dropped whole.
class UrlLineReader {
 public:
  // onUrl gets each URL; onDropped is told of each line dropped as overlong.
  UrlLineReader(std::function<void(std::string)> onUrl, std::function<void()> onDropped)
      : onUrl_(std::move(onUrl)), onDropped_(std::move(onDropped)) {}
  void feed(const char* data, size_t n);
  // The client is gone: its last line, when it did not end in LF.
  void finish();

 private:
  void endLine();
  std::function<void(std::string)> onUrl_;
  std::function<void()> onDropped_;
  std::string line_;
  bool overlong_ = false;
};

class UrlChannel {
 public:
  enum class Opened { Listening, Forwarded, Skipped };
  ~UrlChannel();
  // Listens on socketPath, replacing a stale socket. When another instance answers there, the
  // forward URL (if any) goes to it and the answer is Forwarded. A path that does not fit a
  // socket address, or a socket that cannot be made, is logged and Skipped.
  Opened open(const std::string& socketPath, const std::optional<std::string>& forward,
              std::function<void(std::string)> onUrl);
  void close();

 private:
  void serve();
  void readClient(int fd);
  int listenFd_ = -1;
  int wake_[2] = {-1, -1};
  std::string path_;
  std::function<void(std::string)> onUrl_;
  std::thread thread_;
};

// Sends one URL to the instance listening on socketPath. False when none answers (errno set).
// The client half: in platform_jshost_urls, which programs without the host link.
bool sendUrl(const std::string& socketPath, const std::string& url);

}  // namespace jshost

#endif
