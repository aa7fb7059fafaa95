#include "foundation/folders.h"

#include <sys/stat.h>

#include <cerrno>
#include <stdexcept>

#include "azu/support/home.h"

#ifndef APP_BUNDLE_ID
#define APP_BUNDLE_ID "velmoragost_mobile"
#endif

namespace foundation {

std::string homeDir() { return support_home_dir(); }

std::string appBundleId() { return APP_BUNDLE_ID; }

bool plainName(const std::string& name) {
  return !name.empty() && name != "." && name != ".." && name.find('/') == std::string::npos &&
         name.find('\0') == std::string::npos;
}

bool makeFolders(const std::string& path) {
  if (path.empty()) return false;
  for (size_t pos = 1;; ++pos) {
    pos = path.find('/', pos);
    std::string part = path.substr(0, pos);
    if (!part.empty() && ::mkdir(part.c_str(), 0700) != 0 && errno != EEXIST) return false;
    if (pos == std::string::npos) break;
  }
  struct stat st;
  return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

namespace {
std::string made(const std::string& path) {
  if (!makeFolders(path)) throw std::runtime_error("cannot make the folder " + path);
  return path;
}
}  // namespace

std::string documentsDir() { return made(homeDir() + "/Documents"); }

std::string appGroupDir(const std::string& id) {
  if (!plainName(id)) throw std::invalid_argument("bad application group name \"" + id + "\"");
  return made(homeDir() + "/AppGroup/" + id);
}

std::string runDir() {
  std::string dir = made(homeDir() + "/run");
  ::chmod(dir.c_str(), 0700);
  return dir;
}

}  // namespace foundation
