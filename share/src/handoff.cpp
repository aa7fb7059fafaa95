/*
 * Hands shared content to the application in two independent steps: an entry in the group's user
 * defaults, and a URL that opens the application. The URL goes to a configured command, else to
 * the running application's socket, else to a newly started process; both process starts go
 * through spawn().
 */
#include "share/src/handoff.h"

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "foundation/folders.h"
#include "foundation/user_defaults.h"
#include "jshost/urls.h"

extern char** environ;

namespace share {

namespace {

void logLine(const std::string& s) {
  std::fprintf(stderr, "%s\n", s.c_str());
  std::fflush(stderr);
}

// Runs argv without a shell; with wait, its exit status, else 0 once it started. -1 when it
// could not start.
int spawn(const std::vector<std::string>& args, bool detached) {
  std::vector<char*> argv;
  // The pointers borrow the strings in args, which must stay unchanged until the process has
  // started.
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawnattr_t attr;
  posix_spawn_file_actions_init(&actions);
  posix_spawnattr_init(&attr);
  if (detached) {
    for (int fd = 0; fd < 3; ++fd)
      posix_spawn_file_actions_addopen(&actions, fd, "/dev/null", fd == 0 ? O_RDONLY : O_WRONLY, 0);
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSID);
  }
  // The child may share these streams, so lines buffered here are written out before it can write
  // its own.
  std::fflush(stdout);
  std::fflush(stderr);
  pid_t pid = -1;
  int e = posix_spawnp(&pid, argv[0], &actions, &attr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attr);
  if (e != 0) {
    // posix_spawnp returns the error number itself, so errno is not consulted.
    logLine("cannot start " + args[0] + ": " + std::strerror(e));
    return -1;
  }
  if (detached) return 0;
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0)
    if (errno != EINTR) return -1;
  // A child ended by a signal gives 128 plus its number, as in a shell: signal 9 gives 137.
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

}  // namespace

std::string programFolder() {
  char path[PATH_MAX];
  // readlink writes no terminating NUL, so the string is built from the returned length.
  ssize_t n = ::readlink("/proc/self/exe", path, sizeof path - 1);
  if (n <= 0) return ".";
  std::string p(path, static_cast<size_t>(n));
  return p.substr(0, p.rfind('/'));
}

void storeSharedData(RedirectType kind, const std::string& bundleId, std::string_view key,
                     const SharedMediaList& media, const std::vector<std::string>& text) {
  foundation::UserDefaults* suite = nullptr;
  try {
    suite = &foundation::UserDefaults::suite(groupIdentifier(bundleId));
  } catch (const std::exception& e) {
    logLine(std::string("the group's user defaults cannot be opened: ") + e.what());
    return;
  }
  // Text ignores media, and the other kinds ignore text.
  if (kind == RedirectType::text) {
    foundation::PlistArray list(text.begin(), text.end());
    suite->set(std::string(key), foundation::PlistValue(std::move(list)));
  } else {
    std::string json = encodeMediaList(media);
    suite->set(std::string(key), foundation::PlistValue(foundation::Bytes(json.begin(), json.end())));
  }
  suite->synchronize();
}

bool openURL(const std::optional<std::string>& url) {
  if (!url) return false;
  // An empty variable counts as unset. Once a command is set its status decides, with no fallback
  // to the socket.
  if (const char* cmd = std::getenv("VELMORAGOST_OPEN_URL_CMD"); cmd && *cmd) return spawn({cmd, *url}, false) == 0;
  std::string socket = foundation::homeDir() + "/run/app.sock";
  if (jshost::sendUrl(socket, *url)) return true;
  // No socket file, or nobody listening on it, means that no application is running and one may be
  // started. Other errors stop here, so a second instance is not started beside one that may be
  // running.
  if (errno != ENOENT && errno != ECONNREFUSED) {
    logLine("the application's socket " + socket + ": " + std::strerror(errno));
    return false;
  }
  const char* app = std::getenv("VELMORAGOST_APP");
  std::string program = app && *app ? app : programFolder() + "/velmoragost_mobile";
  return spawn({program, "--open-url", *url}, true) == 0;
}

}  // namespace share
