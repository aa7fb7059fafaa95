// The app home, its layout, the calling user's identity and the test hooks.
#include "azu/status.h"
#include "azu/support/folders.h"
#include "azu/support/home.h"
#include "azu/support/identity.h"
#include "azu/support/secure.h"
#include "azu/support/testing.h"
#include "internal.h"

#include <atomic>
#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <vector>

#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <openssl/rand.h>

namespace support::detail {
namespace {

std::mutex g_mutex;
std::string g_home;            // empty: not computed yet
std::string g_layout_home;     // the home whose layout was made
std::string g_uid_override;    // empty: none
std::atomic<std::size_t> g_wiped{0};
std::vector<void (*)()> g_reset_hooks;

std::string compute_home() {
  const char* v = std::getenv("VELMORAGOST_HOME");
  if (v && *v) return v;
  const char* xdg = std::getenv("XDG_DATA_HOME");
  if (xdg && *xdg) return std::string(xdg) + "/velmoragost_mobile";
  const char* h = std::getenv("HOME");
  std::string base;
  if (h && *h) {
    base = h;
  } else {
    struct passwd pw, *res = nullptr;
    char buf[4096];
    if (getpwuid_r(geteuid(), &pw, buf, sizeof buf, &res) == 0 && res && res->pw_dir) base = res->pw_dir;
    else base = "/tmp";
  }
  return base + "/.local/share/velmoragost_mobile";
}

bool safe_element(const std::string& s) {
  if (s.empty() || s.size() > 255 || s[0] == '.' || s[0] == '-') return false;
  for (unsigned char c : s)
    if (!(std::isalnum(c) || c == '.' || c == '_' || c == '-')) return false;
  return true;
}

// Creates an empty file with the mode when it does not exist.
bool touch(const std::string& path, mode_t mode) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, mode);
  if (fd >= 0) {
    fchmod(fd, mode);
    ::close(fd);
    return true;
  }
  return errno == EEXIST;
}

// secrets/protect.key: 32 random bytes, made once (a racing maker's key wins through link()).
bool make_protect_key(const std::string& secrets) {
  std::string key = secrets + "/protect.key";
  struct stat st;
  if (::stat(key.c_str(), &st) == 0) return true;
  unsigned char bytes[32];
  if (RAND_bytes(bytes, sizeof bytes) != 1) return false;
  std::string tmp = secrets + "/.protect.key." + std::to_string(getpid()) + "." +
                    std::to_string(reinterpret_cast<uintptr_t>(&st));
  int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) {
    explicit_bzero(bytes, sizeof bytes);
    return false;
  }
  fchmod(fd, 0600);
  bool ok = ::write(fd, bytes, sizeof bytes) == static_cast<ssize_t>(sizeof bytes) && fsync(fd) == 0;
  explicit_bzero(bytes, sizeof bytes);
  ::close(fd);
  if (ok && ::link(tmp.c_str(), key.c_str()) != 0 && errno != EEXIST) ok = false;
  ::unlink(tmp.c_str());
  return ok;
}

}  // namespace

std::string home() {
  std::lock_guard<std::mutex> lock(g_mutex);
  if (g_home.empty()) g_home = compute_home();
  return g_home;
}

bool make_dirs(const std::string& path, unsigned mode) {
  struct stat st;
  if (::stat(path.c_str(), &st) == 0) return S_ISDIR(st.st_mode);
  std::size_t slash = path.find_last_of('/');
  if (slash != std::string::npos && slash > 0 && !make_dirs(path.substr(0, slash), mode)) return false;
  if (::mkdir(path.c_str(), mode) != 0 && errno != EEXIST) return false;
  return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

uint32_t ensure_layout() {
  std::string h = home();
  std::string user = user_folder();
  {
    std::lock_guard<std::mutex> lock(g_mutex);
    if (g_layout_home == h + "\n" + user) return AZU_OK;
  }
  bool ok = make_dirs(h, 0755) && make_dirs(h + "/config", 0755) && make_dirs(h + "/secrets", 0700) &&
            make_dirs(h + "/run/mutex", 0755) && make_dirs(h + "/keys", 0755) &&
            make_dirs(h + "/keys/local/" + user, 0700) && make_dirs(h + "/keys/global", 0700) &&
            make_dirs(h + "/keys/hsm/local/" + user, 0700) && make_dirs(h + "/keys/hsm/global", 0700);
  ok = ok && touch(h + "/config/config.ini", 0644) && touch(h + "/config/local.ini", 0600) &&
       touch(h + "/config/global.ini", 0644);
  ok = ok && ::chmod((h + "/secrets").c_str(), 0700) == 0 && make_protect_key(h + "/secrets");
  if (!ok) return AZU_NTE_SYS_ERR;
  std::lock_guard<std::mutex> lock(g_mutex);
  g_layout_home = h + "\n" + user;
  return AZU_OK;
}

std::string user_id() {
  {
    std::lock_guard<std::mutex> lock(g_mutex);
    if (!g_uid_override.empty()) return g_uid_override;
  }
  return std::to_string(static_cast<unsigned long>(geteuid()));
}

static std::string user_name_of(const std::string& uid) {
  char* end = nullptr;
  errno = 0;
  unsigned long n = std::strtoul(uid.c_str(), &end, 10);
  if (errno == 0 && end && *end == '\0' && !uid.empty()) {
    struct passwd pw, *res = nullptr;
    char buf[4096];
    if (getpwuid_r(static_cast<uid_t>(n), &pw, buf, sizeof buf, &res) == 0 && res && res->pw_name &&
        *res->pw_name)
      return res->pw_name;
  }
  return uid;
}

std::string user_folder() {
  std::string uid = user_id();
  std::string name = user_name_of(uid);
  return safe_element(name) ? name : uid;
}

uint32_t answer_text(const std::string& text, char* buf, size_t* len, uint32_t short_status) {
  if (!len) return AZU_ERROR_INVALID_PARAMETER;
  std::size_t need = text.size() + 1;
  if (!buf) {
    *len = need;
    return AZU_OK;
  }
  if (*len < need) {
    *len = need;
    return short_status;
  }
  std::memcpy(buf, text.data(), text.size());
  buf[text.size()] = '\0';
  *len = need;
  return AZU_OK;
}

void count_wiped(std::size_t n) { g_wiped.fetch_add(n, std::memory_order_relaxed); }

}  // namespace support::detail

using namespace support::detail;

extern "C" {

uint32_t support_load_library(void) { return ensure_layout(); }

const char* support_home_dir(void) {
  static thread_local std::string copy;
  copy = home();
  return copy.c_str();
}

uint32_t support_home_path(char* buf, size_t* len) {
  return answer_text(home(), buf, len, AZU_ERROR_MORE_DATA);
}

uint32_t support_user_id(size_t* len, char* buf) {
  return answer_text(user_id(), buf, len, AZU_ERROR_INSUFFICIENT_BUFFER);
}

uint32_t support_user_name(size_t* len, char* buf) {
  return answer_text(user_name_of(user_id()), buf, len, AZU_ERROR_INSUFFICIENT_BUFFER);
}

int support_is_system_user_id(const char* uid) {
  std::string u = uid ? std::string(uid) : user_id();
  return u == "0" ? 1 : 0;
}


void support_secure_wipe(void* p, size_t n) {
  if (!p || !n) return;
  explicit_bzero(p, n);
  count_wiped(n);
}

}  // extern "C"

namespace support::testing {

void reset() {
  std::vector<void (*)()> hooks;
  {
    std::lock_guard<std::mutex> lock(g_mutex);
    g_home.clear();
    g_layout_home.clear();
    g_uid_override.clear();
    hooks = g_reset_hooks;
  }
  registry_reset();
  trace_reset();
  for (auto fn : hooks) fn();
}

void set_user_id(const char* uid) {
  std::lock_guard<std::mutex> lock(g_mutex);
  g_uid_override = uid ? uid : "";
}

std::size_t wiped_bytes() { return g_wiped.load(); }

void add_reset_hook(void (*fn)()) {
  std::lock_guard<std::mutex> lock(g_mutex);
  for (auto f : g_reset_hooks)
    if (f == fn) return;
  g_reset_hooks.push_back(fn);
}

}  // namespace support::testing
