#include "share/src/names.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <uuid/uuid.h>

#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <vector>

#include "foundation/folders.h"
#include "share/src/extension.h"

namespace share {

namespace {

constexpr size_t kPiece = 64 * 1024;

std::string base64(std::string_view bytes) {
  static const char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  size_t i = 0;
  for (; i + 2 < bytes.size(); i += 3) {
    uint32_t n = (uint8_t(bytes[i]) << 16) | (uint8_t(bytes[i + 1]) << 8) | uint8_t(bytes[i + 2]);
    for (int s = 18; s >= 0; s -= 6) out += kAlphabet[(n >> s) & 63];
  }
  size_t left = bytes.size() - i;
  if (left) {
    uint32_t n = uint8_t(bytes[i]) << 16;
    if (left == 2) n |= uint8_t(bytes[i + 1]) << 8;
    out += kAlphabet[(n >> 18) & 63];
    out += kAlphabet[(n >> 12) & 63];
    out += left == 2 ? kAlphabet[(n >> 6) & 63] : '=';
    out += '=';
  }
  return out;
}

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

std::string folderOf(const std::string& path) {
  size_t slash = path.rfind('/');
  return slash == 0 ? "/" : path.substr(0, slash);
}

// A temporary file beside path, or -1 (errno set).
int makeTemporary(const std::string& path, std::string& name) {
  std::string pattern = folderOf(path) + "/.share-XXXXXX";
  std::vector<char> buf(pattern.begin(), pattern.end());
  buf.push_back('\0');
  int fd = ::mkostemp(buf.data(), O_CLOEXEC);
  if (fd >= 0) name = buf.data();
  return fd;
}

// Syncs and closes fd and renames tmp onto path; on failure tmp is removed (errno kept).
bool commit(int fd, const std::string& tmp, const std::string& path) {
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

void abandon(int fd, const std::string& tmp) {
  int e = errno;
  ::close(fd);
  ::unlink(tmp.c_str());
  errno = e;
}

// Opens the source once: a regular file once links are followed (a FIFO does not block the open).
int openSource(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) return -1;
  struct stat st;
  int e = ::fstat(fd, &st) != 0 ? errno : S_ISREG(st.st_mode) ? 0 : S_ISDIR(st.st_mode) ? EISDIR : EINVAL;
  if (e) {
    ::close(fd);
    errno = e;
    return -1;
  }
  ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) & ~O_NONBLOCK);
  return fd;
}

// Copies src (from its start) to the destination through a temporary name.
bool copyFrom(int src, const std::string& destination) {
  struct stat st;
  if (::fstat(src, &st) != 0) return false;
  if (!S_ISREG(st.st_mode)) {
    errno = S_ISDIR(st.st_mode) ? EISDIR : EINVAL;
    return false;
  }
  std::string tmp;
  int out = makeTemporary(destination, tmp);
  if (out < 0) return false;
  std::vector<char> piece(kPiece);
  off_t at = 0;
  for (;;) {
    ssize_t n = ::pread(src, piece.data(), piece.size(), at);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 || (n > 0 && !writeAll(out, piece.data(), static_cast<size_t>(n)))) {
      abandon(out, tmp);
      return false;
    }
    if (n == 0) break;
    at += n;
  }
  return commit(out, tmp, destination);
}

}  // namespace

bool validUtf8(std::string_view s) {
  size_t i = 0;
  while (i < s.size()) {
    unsigned char c = s[i];
    size_t len = c < 0x80 ? 1 : (c >> 5) == 6 ? 2 : (c >> 4) == 14 ? 3 : (c >> 3) == 30 ? 4 : 0;
    if (!len || i + len > s.size()) return false;
    uint32_t cp = len == 1 ? c : c & (0x7f >> len);
    for (size_t k = 1; k < len; ++k) {
      unsigned char d = s[i + k];
      if ((d >> 6) != 2) return false;
      cp = (cp << 6) | (d & 0x3f);
    }
    static const uint32_t kMin[] = {0, 0, 0x80, 0x800, 0x10000};
    if (cp < kMin[len] || cp > 0x10ffff || (cp >= 0xd800 && cp <= 0xdfff)) return false;
    i += len;
  }
  return true;
}

bool absoluteURL(std::string_view text) {
  size_t colon = text.find(':');
  return colon != std::string_view::npos && validScheme(std::string(text.substr(0, colon)));
}

bool fileURL(std::string_view text) {
  if (!absoluteURL(text)) return false;
  std::string scheme(text.substr(0, text.find(':')));
  for (char& c : scheme) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return scheme == "file" && text.substr(5, 2) == "//";
}

std::string encodedPath(const std::string& url) {
  size_t start = url.find("://");
  if (start == std::string::npos) return "";
  start = url.find('/', start + 3);
  if (start == std::string::npos) return "";
  size_t end = url.find_first_of("?#", start);
  return url.substr(start, end == std::string::npos ? std::string::npos : end - start);
}

std::string filePath(const std::string& url) { return percentDecode(encodedPath(url)); }

std::string lastPathComponent(const std::string& url) {
  std::string path = encodedPath(url);
  if (!path.empty() && path.back() == '/') path.pop_back();
  return percentDecode(path.substr(path.rfind('/') == std::string::npos ? 0 : path.rfind('/') + 1));
}

std::string uuidText() {
  uuid_t u;
  uuid_generate_random(u);
  char text[37];
  uuid_unparse_upper(u, text);
  return text;
}

std::string fileExtension(const std::string& url, SharedMediaType type) {
  std::string name = lastPathComponent(url);
  size_t dot = name.rfind('.');
  if (dot != std::string::npos) {
    std::string ext = name.substr(dot + 1);
    if (ext.find('/') == std::string::npos && ext.find('\0') == std::string::npos) return ext;
  }
  switch (type) {
    case SharedMediaType::image: return "PNG";
    case SharedMediaType::video: return "MP4";
    case SharedMediaType::file: return "TXT";
  }
  return "TXT";
}

bool usableName(const std::string& name) { return foundation::plainName(name) && name != "Library"; }

std::string sharedFileName(const std::string& url) {
  std::string name = lastPathComponent(url);
  if (usableName(name)) return name;
  return uuidText() + "." + fileExtension(url, SharedMediaType::file);
}

std::string destinationIn(const std::string& root, const std::string& name, const std::string& extension) {
  std::string path = root + "/" + name;
  struct stat st;
  if (::lstat(path.c_str(), &st) == 0 && !S_ISREG(st.st_mode) && !S_ISLNK(st.st_mode))
    return root + "/" + uuidText() + "." + extension;
  return path;
}

std::string thumbnailName(const std::string& videoName) {
  std::string b = base64(videoName);
  for (size_t at; (at = b.find("==")) != std::string::npos;) b.erase(at, 2);
  for (char& c : b)
    if (c == '/') c = '_';
  return b + ".jpg";
}

bool copySharedFile(const std::string& sourceURL, const std::shared_ptr<SharedFd>& fd, const std::string& destination) {
  bool ok;
  if (fd) {
    ok = copyFrom(fd->get(), destination);
  } else {
    int src = openSource(filePath(sourceURL));
    ok = src >= 0 && copyFrom(src, destination);
    int e = errno;
    if (src >= 0) ::close(src);
    errno = e;
  }
  if (!ok) {
    consoleLine("Cannot copy item at " + sourceURL + " to " + fileURLOfPath(destination) + ": " + std::strerror(errno));
  }
  return ok;
}

bool writeFileAtomically(const std::string& path, std::string_view data) {
  std::string tmp;
  int fd = makeTemporary(path, tmp);
  if (fd < 0) return false;
  if (!writeAll(fd, data.data(), data.size())) {
    abandon(fd, tmp);
    return false;
  }
  return commit(fd, tmp, path);
}

void consoleLine(const std::string& line) {
  std::fwrite(line.data(), 1, line.size(), stdout);
  std::fputc('\n', stdout);
  std::fflush(stdout);
}

}  // namespace share
