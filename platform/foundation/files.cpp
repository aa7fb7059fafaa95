#include "foundation/files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <stdexcept>

#include "foundation/folders.h"

namespace foundation {

namespace {

int hexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

std::optional<std::string> percentDecoded(const std::string& s) {
  std::string out;
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] != '%') {
      out += s[i];
      continue;
    }
    if (i + 2 >= s.size()) return std::nullopt;
    const int hi = hexDigit(s[i + 1]), lo = hexDigit(s[i + 2]);
    if (hi < 0 || lo < 0) return std::nullopt;
    out += static_cast<char>(hi * 16 + lo);
    i += 2;
  }
  if (out.find('\0') != std::string::npos) return std::nullopt;
  return out;
}

std::string folderOf(const std::string& path) {
  const size_t slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  return slash == 0 ? "/" : path.substr(0, slash);
}

std::string lastComponent(const std::string& path) {
  std::string p = path;
  while (p.size() > 1 && p.back() == '/') p.pop_back();
  const size_t slash = p.rfind('/');
  return slash == std::string::npos ? p : p.substr(slash + 1);
}

[[noreturn]] void fail(const std::string& path, int error) {
  throw std::runtime_error(path + ": " + std::strerror(error));
}

struct Fd {
  int fd = -1;
  ~Fd() {
    if (fd >= 0) ::close(fd);
  }
};

// A temporary in folder holding the source's bytes, synced; its name, or a throw.
std::string syncedCopyIn(const std::string& folder, const std::string& from) {
  Fd in;
  in.fd = ::open(from.c_str(), O_RDONLY | O_CLOEXEC);
  if (in.fd < 0) fail(from, errno);
  struct stat st;
  if (::fstat(in.fd, &st) != 0) fail(from, errno);
  if (!S_ISREG(st.st_mode)) throw std::runtime_error(from + ": Not a regular file");
  std::string temp = folder + "/.copy-XXXXXX";
  Fd out;
  out.fd = ::mkostemp(temp.data(), O_CLOEXEC);
  if (out.fd < 0) fail(folder, errno);
  try {
    char buffer[65536];
    for (;;) {
      const ssize_t n = ::read(in.fd, buffer, sizeof buffer);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) fail(from, errno);
      if (n == 0) break;
      for (ssize_t done = 0; done < n;) {
        const ssize_t w = ::write(out.fd, buffer + done, static_cast<size_t>(n - done));
        if (w < 0 && errno == EINTR) continue;
        if (w < 0) fail(temp, errno);
        done += w;
      }
    }
    ::fchmod(out.fd, st.st_mode & 07777);
    if (::fsync(out.fd) != 0) fail(temp, errno);
  } catch (...) {
    ::unlink(temp.c_str());
    throw;
  }
  return temp;
}

// Links the synced temporary to the target (never over an existing name) and removes it.
void linkInPlace(const std::string& temp, const std::string& target) {
  const int linked = ::link(temp.c_str(), target.c_str());
  const int error = errno;
  ::unlink(temp.c_str());
  if (linked != 0) fail(target, error);
}

}  // namespace

std::optional<std::string> pathOfFileUrl(const std::string& url) {
  if (!url.empty() && url[0] == '/') return url;
  static const std::string kScheme = "file://";
  if (url.compare(0, kScheme.size(), kScheme) != 0) return std::nullopt;
  const size_t pathStart = url.find('/', kScheme.size());
  if (pathStart == std::string::npos) return std::nullopt;
  const std::string host = url.substr(kScheme.size(), pathStart - kScheme.size());
  if (!host.empty() && host != "localhost") return std::nullopt;
  std::string path = url.substr(pathStart);
  const size_t query = path.find_first_of("?#");
  if (query != std::string::npos) path.resize(query);
  return percentDecoded(path);
}

void copyItem(const std::string& from, const std::string& to) {
  const std::string temp = syncedCopyIn(folderOf(to), from);
  linkInPlace(temp, to);
}

std::optional<std::string> ubiquityContainerDir() {
  const std::string dir = homeDir() + "/iCloud/" APP_ICLOUD_CONTAINER;
  struct stat st;
  if (::stat(dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return std::nullopt;
  return dir;
}

bool moveToUbiquity(const std::string& file, const std::string& folder) {
  const std::string target = folder + "/" + lastComponent(file);
  if (::renameat2(AT_FDCWD, file.c_str(), AT_FDCWD, target.c_str(), RENAME_NOREPLACE) == 0) return true;
  if (errno != EXDEV) return false;
  try {
    struct stat st;
    if (::lstat(file.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return false;
    linkInPlace(syncedCopyIn(folder, file), target);
  } catch (const std::runtime_error&) {
    return false;
  }
  ::unlink(file.c_str());
  return true;
}

}  // namespace foundation
