// The client half of the app socket: what a program needs to hand a URL to the running
// application, without the host.
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "jshost/urls.h"
#include "jshost/urls/socket.h"

namespace jshost {

bool socketAddress(const std::string& path, sockaddr_un& a) {
  std::memset(&a, 0, sizeof a);
  a.sun_family = AF_UNIX;
  if (path.size() >= sizeof a.sun_path) return false;
  std::memcpy(a.sun_path, path.data(), path.size());
  return true;
}

int connectSocket(const std::string& path) {
  sockaddr_un a;
  if (!socketAddress(path, a)) {
    errno = ENAMETOOLONG;
    return -1;
  }
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    int e = errno;
    ::close(fd);
    errno = e;
    return -1;
  }
  return fd;
}

bool sendAll(int fd, const std::string& s) {
  size_t off = 0;
  while (off < s.size()) {
    ssize_t n = ::send(fd, s.data() + off, s.size() - off, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    off += static_cast<size_t>(n);
  }
  return true;
}

bool sendUrl(const std::string& socketPath, const std::string& url) {
  int fd = connectSocket(socketPath);
  if (fd < 0) return false;
  bool ok = sendAll(fd, url + "\n");
  ::shutdown(fd, SHUT_WR);
  ::close(fd);
  return ok;
}

}  // namespace jshost
