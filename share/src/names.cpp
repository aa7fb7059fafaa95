/*
 * Takes shared URLs apart, chooses the names their files get in the container, and copies the
 * files there. A name comes from the URL's last path segment, or from a random UUID when that
 * segment cannot be used. The copy reads from an already open descriptor or opens the source
 * itself, fills a temporary file beside the destination and commits it at the end. Failures travel
 * in errno up to copySharedFile(), which reports them, so cleanup on the way must not disturb it.
 */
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
#include "share/src/atomic_file.h"
#include "share/src/extension.h"

namespace share {

namespace {

constexpr size_t kPiece = 64 * 1024;
constexpr size_t kKernelPiece = 1024 * 1024;

// Opens the source once: a regular file once links are followed (a FIFO does not block the open).
int openSource(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) return -1;
  struct stat st;
  // The check is made on the open descriptor, so it holds for the very file that will be read even
  // if the path changes meanwhile.
  int e = ::fstat(fd, &st) != 0 ? errno : S_ISREG(st.st_mode) ? 0 : S_ISDIR(st.st_mode) ? EISDIR : EINVAL;
  if (e) {
    ::close(fd);
    // Set after close(), which may change errno itself.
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
  int out = makeTemporaryBeside(destination, tmp);
  if (out < 0) return false;
  // Both loops read at this explicit offset, so the source descriptor's own position is neither
  // used nor moved, and a shared descriptor can be copied again from the start.
  off_t at = 0;
  // In the kernel where the file systems allow it, else through a buffer of one piece.
  for (;;) {
    ssize_t n = ::copy_file_range(src, &at, out, nullptr, kKernelPiece, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n == 0) return commitTemporary(out, tmp, destination);
    if (n < 0) {
      // The buffered copy takes over only while nothing has been copied, when the kernel cannot
      // serve this pair of files. A later error abandons the temporary file.
      if (at == 0 && (errno == EXDEV || errno == ENOSYS || errno == EOPNOTSUPP || errno == EINVAL)) break;
      abandonTemporary(out, tmp);
      return false;
    }
  }
  std::vector<char> piece(kPiece);
  for (;;) {
    ssize_t n = ::pread(src, piece.data(), piece.size(), at);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 || (n > 0 && !writeAll(out, piece.data(), static_cast<size_t>(n)))) {
      abandonTemporary(out, tmp);
      return false;
    }
    if (n == 0) break;
    at += n;
  }
  return commitTemporary(out, tmp, destination);
}

}  // namespace

bool validUtf8(std::string_view s) {
  size_t i = 0;
  while (i < s.size()) {
    unsigned char c = s[i];
    // The lead byte's top bits give the sequence length; a stray continuation byte or one from
    // 0xF8 up gives 0 and is refused.
    size_t len = c < 0x80 ? 1 : (c >> 5) == 6 ? 2 : (c >> 4) == 14 ? 3 : (c >> 3) == 30 ? 4 : 0;
    if (!len || i + len > s.size()) return false;
    // The mask keeps the payload bits of the lead byte: for length 3, 0x7f >> 3 is 0x0f, the low
    // four bits.
    uint32_t cp = len == 1 ? c : c & (0x7f >> len);
    for (size_t k = 1; k < len; ++k) {
      unsigned char d = s[i + k];
      if ((d >> 6) != 2) return false;
      cp = (cp << 6) | (d & 0x3f);
    }
    static const uint32_t kMin[] = {0, 0, 0x80, 0x800, 0x10000};
    // Refuses overlong forms, surrogates and values past the Unicode range. The bytes C0 80 decode
    // to 0, below the minimum of 0x80 for two bytes.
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
  // Position 5 is just after "file:", so "file:/x" is refused although it has a valid scheme.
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
  // The split comes before decoding, so an encoded slash does not divide the segment.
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
    // "a.tar.gz" gives "gz", and "name." gives an empty extension rather than the default for the
    // type.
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
  // lstat judges a link itself, not its target. A regular file or link keeps the name and will be
  // replaced; a directory, for one, forces a new name.
  if (::lstat(path.c_str(), &st) == 0 && !S_ISREG(st.st_mode) && !S_ISLNK(st.st_mode))
    return root + "/" + uuidText() + "." + extension;
  return path;
}

bool copySharedFile(const std::string& sourceURL, const std::shared_ptr<SharedFd>& fd, const std::string& destination) {
  bool ok;
  if (fd) {
    // An open descriptor takes precedence over the URL. It belongs to the SharedFd and is not
    // closed here.
    ok = copyFrom(fd->get(), destination);
  } else {
    int src = openSource(filePath(sourceURL));
    ok = src >= 0 && copyFrom(src, destination);
    // Kept across close(), because the message below reads errno.
    int e = errno;
    if (src >= 0) ::close(src);
    errno = e;
  }
  if (!ok) {
    consoleLine("Cannot copy item at " + sourceURL + " to " + fileURLOfPath(destination) + ": " + std::strerror(errno));
  }
  return ok;
}

void consoleLine(const std::string& line) {
  std::fwrite(line.data(), 1, line.size(), stdout);
  std::fputc('\n', stdout);
  std::fflush(stdout);
}

}  // namespace share
