// The JavaScript application host: loads the bundle on its JS thread, offers the registered
// native modules to the script and serves their calls on one serial queue per module.
#ifndef JSHOST_HOST_H
#define JSHOST_HOST_H

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "jshost/module.h"
#include "jshost/queue.h"

namespace jshost {

// Program statuses.
constexpr int kStatusOk = 0;
constexpr int kStatusScriptFailure = 1;  // set by the script
constexpr int kStatusNoBundle = 2;
constexpr int kStatusScriptError = 3;    // uncaught error, or no root component
constexpr int kStatusUsage = 64;

constexpr const char* kRootComponent = "velmoragost_mobile";

struct Options {
  std::optional<std::string> bundle;
  std::optional<std::string> openURL;
  bool exitWhenIdle = false;
};

// Parses --bundle PATH, --open-url URL, --exit-when-idle, --help. False (with the text to print)
// on a bad command line; help is set for --help.
bool parseCommandLine(int argc, char** argv, Options& o, std::string& message, bool& help);
std::string usage(const char* program);
// The command line of a host program: a status to end with at once (64 after printing the fault
// and the usage to stderr, 0 after printing the usage for --help), or nothing when it runs on.
std::optional<int> takeCommandLine(int argc, char** argv, Options& o);

class Host {
 public:
  // The classes are bound now; a malformed table throws DeclarationError.
  Host(Options o, MainQueue& mainQueue, const std::vector<ModuleClass>& classes = moduleClasses());
  ~Host();
  Host(const Host&) = delete;
  Host& operator=(const Host&) = delete;

  // Checks the bundle, takes the app socket and starts the JS thread. A status when the program
  // ends here (2: no readable bundle, 0: the URL went to the running instance); nothing when the
  // host runs. Without a bundle nothing starts and the host is idle at once.
  std::optional<int> start();
  // Called once on a host thread when the host has ended (to stop the main loop).
  void whenFinished(Task t);
  // Asks the host to end with a status (any thread).
  void stop(int status);
  // Waits for the end, joins every thread, releases the JS context. The program status.
  int finish();

  // The main queue as the modules use it (work posted through it keeps the host busy).
  MainQueue& mainQueue();

  struct Impl;

 private:
  std::unique_ptr<Impl> impl_;
};

// The host's main queue for module code (carrier dialogs, list deliveries); null without a host.
MainQueue* mainQueue();

// Serves platform/ui's UI thread on the calling (main) thread with the host's main queue on it;
// launched (the application delegate's launch, when given) and then the host's start are its
// first task. SIGINT/SIGTERM end it in order (else the process ends with 128+signal after 2 s). A
// refused module table ends start-up with status 3. The program status.
int runOnMainThread(const Options& o, const std::vector<ModuleClass>& classes = moduleClasses(),
                    Task launched = {});

// Flushes stdio and ends the process at once with status, running no static destructors.
[[noreturn]] void exitNow(int status);

}  // namespace jshost

#endif
