// jshost_probe: the host with the HostProbe modules, for the script tests of the host.
#include <cstdio>

#include "jshost/host.h"

int main(int argc, char** argv) {
  jshost::Options o;
  std::string message;
  bool help = false;
  if (!jshost::parseCommandLine(argc, argv, o, message, help)) {
    std::fprintf(stderr, "%s\n%s", message.c_str(), jshost::usage(argv[0]).c_str());
    return jshost::kStatusUsage;
  }
  if (help) {
    std::fputs(jshost::usage(argv[0]).c_str(), stdout);
    return 0;
  }
  return jshost::runOnMainThread(o);
}
