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
