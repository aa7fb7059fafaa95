// jshost_probe: the host with the HostProbe modules, for the script tests of the host.
#include "jshost/host.h"

int main(int argc, char** argv) {
  jshost::Options o;
  if (auto status = jshost::takeCommandLine(argc, argv, o)) return *status;
  return jshost::runOnMainThread(o);
}
