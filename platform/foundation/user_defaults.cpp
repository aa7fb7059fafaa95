#include "foundation/user_defaults.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>
#include <stdexcept>

#include "foundation/folders.h"

#ifndef APP_BUNDLE_ID
#define APP_BUNDLE_ID "velmoragost_mobile"
#endif

namespace foundation {

namespace {

void logLine(const std::string& s) {
  std::fprintf(stderr, "user defaults: %s\n", s.c_str());
  std::fflush(stderr);
}

UserDefaults& byPath(const std::string& path) {
  static std::mutex m;
  static std::map<std::string, std::unique_ptr<UserDefaults>> all;
  std::lock_guard<std::mutex> l(m);
  auto& slot = all[path];
  if (!slot) slot = std::make_unique<UserDefaults>(path);
  return *slot;
}

bool readAll(int fd, Bytes& out) {
  uint8_t buf[65536];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return false;
    if (n == 0) return true;
    out.insert(out.end(), buf, buf + n);
  }
}

bool writeAll(int fd, const Bytes& b) {
  size_t off = 0;
  while (off < b.size()) {
    ssize_t n = ::write(fd, b.data() + off, b.size() - off);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    off += static_cast<size_t>(n);
  }
  return true;
}

std::string folderOf(const std::string& path) { return path.substr(0, path.rfind('/')); }

// Removes every "<path>.tmp.*" beside the file.
void removeStaleTemporaries(const std::string& path) {
  const std::string folder = folderOf(path);
  const std::string prefix = path.substr(path.rfind('/') + 1) + ".tmp.";
  DIR* d = ::opendir(folder.c_str());
  if (d == nullptr) return;
  while (const dirent* e = ::readdir(d))
    if (std::strncmp(e->d_name, prefix.c_str(), prefix.size()) == 0) ::unlink((folder + "/" + e->d_name).c_str());
  ::closedir(d);
}

}  // namespace

UserDefaults& UserDefaults::standard() {
  return byPath(homeDir() + "/Library/Preferences/" APP_BUNDLE_ID ".plist");
}

UserDefaults& UserDefaults::suite(const std::string& name) {
  if (!plainName(name)) throw std::invalid_argument("bad user-defaults suite name \"" + name + "\"");
  return byPath(homeDir() + "/AppGroup/" + name + "/Library/Preferences/" + name + ".plist");
}

UserDefaults::UserDefaults(std::string path) : path_(std::move(path)) {}

PlistDictionary UserDefaults::readFile(Stamp& stamp) {
  stamp = Stamp{};
  int fd = ::open(path_.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return {};  // no file yet: no values
  struct stat st;
  Bytes data;
  bool ok = ::fstat(fd, &st) == 0 && readAll(fd, data);
  ::close(fd);
  if (!ok) {
    logLine(path_ + " cannot be read, taken as empty");
    return {};
  }
  stamp = Stamp{st.st_dev, st.st_ino, st.st_size,
                static_cast<long long>(st.st_mtim.tv_sec) * 1000000000LL + st.st_mtim.tv_nsec};
  PlistDictionary d;
  if (!data.empty() && !readPlist(data, d)) {
    logLine(path_ + " is damaged, taken as empty");
    return {};
  }
  return d;
}

void UserDefaults::reloadIfChanged() {
  struct stat st;
  Stamp now;
  if (::stat(path_.c_str(), &st) == 0)
    now = Stamp{st.st_dev, st.st_ino, st.st_size,
                static_cast<long long>(st.st_mtim.tv_sec) * 1000000000LL + st.st_mtim.tv_nsec};
  if (loaded_ && now == stamp_) return;
  values_ = readFile(stamp_);
  loaded_ = true;
}

std::optional<PlistValue> UserDefaults::get(const std::string& key) {
  std::lock_guard<std::mutex> l(m_);
  auto c = changes_.find(key);
  if (c != changes_.end()) return c->second;
  reloadIfChanged();
  auto it = values_.find(key);
  if (it == values_.end()) return std::nullopt;
  return it->second;
}

void UserDefaults::set(const std::string& key, PlistValue value) {
  std::lock_guard<std::mutex> l(m_);
  changes_[key] = std::move(value);
}

void UserDefaults::remove(const std::string& key) {
  std::lock_guard<std::mutex> l(m_);
  changes_[key] = std::nullopt;
}

bool UserDefaults::synchronize() {
  std::lock_guard<std::mutex> l(m_);
  if (changes_.empty()) {
    reloadIfChanged();
    return true;
  }
  std::string folder = folderOf(path_);
  if (!makeFolders(folder)) {
    logLine("cannot make " + folder);
    return false;
  }
  std::string lockPath = path_ + ".lock";
  int lock = ::open(lockPath.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  if (lock < 0) {
    logLine("cannot open " + lockPath + ": " + std::strerror(errno));
    return false;
  }
  while (::flock(lock, LOCK_EX) != 0 && errno == EINTR) {
  }
  Stamp stamp;
  PlistDictionary merged = readFile(stamp);
  for (const auto& [k, v] : changes_) {
    if (v) merged[k] = *v;
    else merged.erase(k);
  }
  // Temporaries that a writer killed before its rename left behind: under the lock none is in
  // use, and one with this process's id and counter would make the exclusive create below fail.
  removeStaleTemporaries(path_);
  static std::atomic<unsigned> counter{0};
  std::string tmp = path_ + ".tmp." + std::to_string(::getpid()) + "." + std::to_string(counter++);
  Bytes bin = writeBinaryPlist(merged);
  int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  bool ok = fd >= 0 && writeAll(fd, bin) && ::fsync(fd) == 0;
  if (fd >= 0 && ::close(fd) != 0) ok = false;
  if (ok) ok = ::rename(tmp.c_str(), path_.c_str()) == 0;
  if (!ok) {
    logLine("cannot write " + path_ + ": " + std::strerror(errno));
    ::unlink(tmp.c_str());
    ::close(lock);
    return false;
  }
  int dir = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dir >= 0) {
    ::fsync(dir);
    ::close(dir);
  }
  changes_.clear();
  values_ = std::move(merged);
  struct stat st;
  if (::stat(path_.c_str(), &st) == 0)
    stamp_ = Stamp{st.st_dev, st.st_ino, st.st_size,
                   static_cast<long long>(st.st_mtim.tv_sec) * 1000000000LL + st.st_mtim.tv_nsec};
  loaded_ = true;
  ::close(lock);
  return true;
}

}  // namespace foundation
