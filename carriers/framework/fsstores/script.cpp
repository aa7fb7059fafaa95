// The media script of the removable-media store: one run at a time, 5 seconds at most, its
// output (at most 1024 bytes) split into lines.
#include <cerrno>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <mutex>
#include <string>
#include <vector>

#include "azu/support/registry.h"
#include "carriers/framework/fsstores/fsstores.h"

namespace carriers::fs {
namespace {

constexpr size_t kMaxOutput = 1024;
constexpr int64_t kLimitUs = 5 * 1000 * 1000;
std::mutex g_script_mutex;

int64_t now_us() {
  struct timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<int64_t>(ts.tv_sec) * 1000000 + ts.tv_nsec / 1000;
}

uint32_t config_text(const std::string& path, std::string& out) {
  char buf[kMaxOutput + 1];
  size_t len = sizeof(buf);
  uint32_t st = support_registry_get_string(path.c_str(), buf, &len);
  if (st != 0) return st;
  out.assign(buf, strnlen(buf, sizeof(buf)));
  return out.empty() ? SUPSYS_ERR_NOT_FOUND : 0;
}

void drain(int fd, std::string& out) {
  char buf[512];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof(buf));
    if (n > 0) {
      size_t room = kMaxOutput - out.size();
      out.append(buf, static_cast<size_t>(n) < room ? static_cast<size_t>(n) : room);
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    break;
  }
}

// Runs the program; 0 when it exited with 0 in time.
uint32_t run(const std::string& program, const char* cmd, const char* arg, std::string& out) {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return SUPSYS_ERR_NO_MORE_ITEMS;
  ::fcntl(fds[0], F_SETFL, ::fcntl(fds[0], F_GETFL) | O_NONBLOCK);
  const char* argv[] = {program.c_str(), cmd, arg, nullptr};
  const char* envp[] = {strcmp(cmd, "list") == 0 ? "test" : "emptyenv", nullptr};
  uid_t ruid = getuid();
  gid_t rgid = getgid();
  pid_t pid = ::fork();
  if (pid < 0) {
    ::close(fds[0]);
    ::close(fds[1]);
    return SUPSYS_ERR_NO_MORE_ITEMS;
  }
  if (pid == 0) {
    ::dup2(fds[1], 1);
    int null = ::open("/dev/null", O_RDWR);
    if (null >= 0) {
      ::dup2(null, 0);
      ::dup2(null, 2);
    }
    if (::setresgid(rgid, rgid, rgid) != 0 || ::setresuid(ruid, ruid, ruid) != 0) _exit(1);
    // Nothing of the provider (lock files, other pipes) reaches the script.
    ::close_range(3, ~0U, 0);
    ::execve(program.c_str(), const_cast<char* const*>(argv), const_cast<char* const*>(envp));
    _exit(1);
  }
  ::close(fds[1]);
  const int64_t start = now_us();
  int status = 0;
  bool ended = false;
  for (;;) {
    int64_t left = kLimitUs - (now_us() - start);
    if (left <= 0) break;
    struct pollfd p{fds[0], POLLIN, 0};
    int slice = static_cast<int>(left / 1000 + 1);
    if (slice > 20) slice = 20;
    int rc = ::poll(&p, 1, slice);
    if (rc < 0 && errno != EINTR) break;
    if (rc > 0) drain(fds[0], out);
    pid_t w = ::waitpid(pid, &status, WNOHANG);
    if (w == pid) {
      ended = true;
      break;
    }
  }
  if (!ended) {
    ::kill(pid, SIGKILL);
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    ::close(fds[0]);
    out.clear();
    return SUPSYS_ERR_NO_MORE_ITEMS;
  }
  drain(fds[0], out);
  ::close(fds[0]);
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    out.clear();
    return SUPSYS_ERR_NO_MORE_ITEMS;
  }
  return 0;
}

}  // namespace

uint32_t media_script(const std::string& device_key, const char* cmd, const char* arg,
                      std::vector<std::string>& lines) {
  lines.clear();
  std::string name;
  std::string program;
  if (config_text(device_key + "\\Script", name) != 0) return SUPSYS_ERR_NO_MORE_ITEMS;
  if (config_text("\\CONFIG\\Apppath\\" + name, program) != 0) return SUPSYS_ERR_NO_MORE_ITEMS;
  std::string out;
  {
    std::lock_guard<std::mutex> lock(g_script_mutex);
    uint32_t st = run(program, cmd, arg != nullptr ? arg : "", out);
    if (st != 0) return st;
  }
  size_t pos = 0;
  while (pos < out.size()) {
    size_t nl = out.find('\n', pos);
    if (nl == std::string::npos) {
      lines.push_back(out.substr(pos));
      break;
    }
    lines.push_back(out.substr(pos, nl - pos));
    pos = nl + 1;
  }
  if (out.size() < 2 && strcmp(cmd, "list") == 0) lines.clear();
  return 0;
}

}  // namespace carriers::fs
