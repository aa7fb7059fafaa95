// velmoragost_mobile: the application program. Start-up first, then the command line, then the
// main thread served with the script host until it ends.
#include <unistd.h>

#include <climits>

#include "ios/velmoragost_mobile/AppDelegate.h"
#include "ios/velmoragost_mobile/ShareReceiver.h"
#include "ios/velmoragost_mobile/startup.h"

namespace {

std::string programPath(const char* argv0) {
  char path[PATH_MAX];
  const ssize_t n = ::readlink("/proc/self/exe", path, sizeof path - 1);
  if (n <= 0) return argv0 != nullptr ? argv0 : "";
  return std::string(path, static_cast<size_t>(n));
}

}  // namespace

int main(int argc, char** argv) {
  startup::staticInit();
  jshost::hostObjects().push_back(ShareReceiver::hostObject());
  jshost::Options o;
  if (auto status = jshost::takeCommandLine(argc, argv, o)) return *status;
  AppDelegate delegate(programPath(argv[0]), o);
  return delegate.run();
}
