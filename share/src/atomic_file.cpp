#include "share/src/atomic_file.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <vector>

namespace share {

bool writeAll(int fd, const char* data, size_t size) {
  while (size) {
    ssize_t n = ::write(fd, data, size);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return false;
    data += n;
    size -= static_cast<size_t>(n);
  }
  return true;
}

namespace {

std::string folderOf(const std::string& path) {
  size_t slash = path.rfind('/');
  return slash == 0 ? "/" : path.substr(0, slash);
}

}  // namespace

int makeTemporaryBeside(const std::string& path, std::string& name) {
  std::string pattern = folderOf(path) + "/.share-XXXXXX";
  std::vector<char> buf(pattern.begin(), pattern.end());
  buf.push_back('\0');
  int fd = ::mkostemp(buf.data(), O_CLOEXEC);
  if (fd >= 0) name = buf.data();
  return fd;
}

bool commitTemporary(int fd, const std::string& tmp, const std::string& path) {
  bool ok = ::fsync(fd) == 0;
  int e = errno;
  if (::close(fd) != 0 && ok) {
    ok = false;
    e = errno;
  }
  if (ok && ::rename(tmp.c_str(), path.c_str()) != 0) {
    ok = false;
    e = errno;
  }
  if (!ok) {
    ::unlink(tmp.c_str());
    errno = e;
  }
  return ok;
}

void abandonTemporary(int fd, const std::string& tmp) {
  int e = errno;
  ::close(fd);
  ::unlink(tmp.c_str());
  errno = e;
}

bool writeFileAtomically(const std::string& path, std::string_view data) {
  std::string tmp;
  int fd = makeTemporaryBeside(path, tmp);
  if (fd < 0) return false;
  if (!writeAll(fd, data.data(), data.size())) {
    abandonTemporary(fd, tmp);
    return false;
  }
  return commitTemporary(fd, tmp, path);
}

}  // namespace share
