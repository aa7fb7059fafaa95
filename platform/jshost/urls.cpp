#include "jshost/urls.h"

#include "jshost/urls/socket.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>

namespace jshost {

namespace {

void logLine(const std::string& s) {
  std::fprintf(stderr, "%s\n", s.c_str());
  std::fflush(stderr);
}

}  // namespace

UrlChannel::~UrlChannel() { close(); }

UrlChannel::Opened UrlChannel::open(const std::string& socketPath,
                                    const std::optional<std::string>& forward,
                                    std::function<void(std::string)> onUrl) {
  sockaddr_un a;
  if (!socketAddress(socketPath, a)) {
    logLine("app socket skipped, path too long: " + socketPath);
    return Opened::Skipped;
  }
  // One instance at a time decides who owns the socket (the lock is on its folder).
  std::string folder = socketPath.substr(0, socketPath.rfind('/') + 1);
  int lock = ::open(folder.empty() ? "." : folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (lock >= 0) ::flock(lock, LOCK_EX);
  auto unlock = [&] {
    if (lock >= 0) ::close(lock);
  };
  int peer = connectSocket(socketPath);
  if (peer >= 0) {
    if (forward) sendAll(peer, *forward + "\n");
    ::shutdown(peer, SHUT_WR);
    ::close(peer);
    unlock();
    return Opened::Forwarded;
  }
  struct stat st;
  if (::lstat(socketPath.c_str(), &st) == 0) {
    if (!S_ISSOCK(st.st_mode)) {
      logLine("app socket skipped, not a socket: " + socketPath);
      unlock();
      return Opened::Skipped;
    }
    ::unlink(socketPath.c_str());  // stale: nobody answers on it
  }
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(fd, 16) != 0) {
    logLine("app socket skipped: " + socketPath + ": " + std::strerror(errno));
    if (fd >= 0) ::close(fd);
    unlock();
    return Opened::Skipped;
  }
  ::chmod(socketPath.c_str(), 0600);
  unlock();
  if (::pipe2(wake_, O_CLOEXEC) != 0) {
    ::close(fd);
    ::unlink(socketPath.c_str());
    logLine("app socket skipped: no pipe");
    return Opened::Skipped;
  }
  listenFd_ = fd;
  path_ = socketPath;
  onUrl_ = std::move(onUrl);
  thread_ = std::thread([this] { serve(); });
  return Opened::Listening;
}

void UrlChannel::close() {
  if (thread_.joinable()) {
    char c = 1;
    (void)!::write(wake_[1], &c, 1);
    thread_.join();
  }
  if (listenFd_ >= 0) {
    ::close(listenFd_);
    ::unlink(path_.c_str());
    listenFd_ = -1;
  }
  for (int& w : wake_) {
    if (w >= 0) ::close(w);
    w = -1;
  }
}

void UrlChannel::serve() {
  for (;;) {
    pollfd p[2] = {{listenFd_, POLLIN, 0}, {wake_[0], POLLIN, 0}};
    int r = ::poll(p, 2, -1);
    if (r < 0 && errno == EINTR) continue;
    if (r < 0 || (p[1].revents & POLLIN)) return;
    if (p[0].revents & POLLIN) {
      int c = ::accept4(listenFd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (c >= 0) {
        readClient(c);
        ::close(c);
      }
    }
  }
}

void UrlLineReader::feed(const char* data, size_t n) {
  for (size_t i = 0; i < n; ++i) {
    const char ch = data[i];
    if (ch == '\n') {
      endLine();
    } else if (ch != '\r' && !overlong_) {
      if (line_.size() >= kMaxUrlLength) {
        overlong_ = true;
        line_.clear();
      } else {
        line_ += ch;
      }
    }
  }
}

void UrlLineReader::finish() { endLine(); }

void UrlLineReader::endLine() {
  if (overlong_) onDropped_();
  else if (!line_.empty()) onUrl_(line_);
  line_.clear();
  overlong_ = false;
}

// Reads one client's lines; a client that stays silent for 2 s or talks for more than 5 s is cut,
// and a line over the bound is dropped.
void UrlChannel::readClient(int fd) {
  UrlLineReader lines(onUrl_, [] { logLine("opened URL over 8 KiB dropped"); });
  char buf[4096];
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  for (;;) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now()).count();
    if (left <= 0) break;
    pollfd p[2] = {{fd, POLLIN, 0}, {wake_[0], POLLIN, 0}};
    int r = ::poll(p, 2, static_cast<int>(std::min<long long>(left, 2000)));
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0 || (p[1].revents & POLLIN)) break;
    ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    lines.feed(buf, static_cast<size_t>(n));
  }
  lines.finish();
}

}  // namespace jshost
