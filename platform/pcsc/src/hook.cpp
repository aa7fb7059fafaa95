/*
 * Forks twice and execs a program with fixed arguments, so that the hook runs on its own while the
 * caller waits just for the short-lived intermediate child. Standard input comes from /dev/null
 * when that can be opened.
 */
#include "hook.h"

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "azu/support/trace.h"

namespace rtpcsc::detail {

void runDetached(const std::string& program, const std::vector<std::string>& args) {
  // Built before the fork: the child of a threaded process should not allocate memory. The
  // pointers borrow from program and args.
  std::vector<char*> argv;
  argv.push_back(const_cast<char*>(program.c_str()));
  for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  int devnull = ::open("/dev/null", O_RDWR | O_CLOEXEC);

  // The intermediate child starts the hook and leaves at once, so the hook is nobody's child.
  pid_t child = ::fork();
  if (child < 0) {
    SUPPORT_TRACE(SUPPORT_TRACE_ERROR, "NFC hook %s: fork failed: %s", program.c_str(),
                  strerror(errno));
    if (devnull >= 0) ::close(devnull);
    return;
  }
  if (child == 0) {
    ::setsid();
    if (::fork() != 0) ::_exit(0);
    if (devnull >= 0) ::dup2(devnull, STDIN_FILENO);
    ::close_range(3, ~0u, 0);
    ::execvp(argv[0], argv.data());
    ::_exit(127);
  }
  if (devnull >= 0) ::close(devnull);
  int status = 0;
  while (::waitpid(child, &status, 0) < 0 && errno == EINTR) {
  }
}

}  // namespace rtpcsc::detail
