// Command line, the run on the UI thread and the immediate exit: the parts of the host that know
// no script engine.
#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <thread>

#include "jshost/host.h"
#include "jshost/ui_queue.h"
#include "ui/thread.h"

namespace jshost {

std::string usage(const char* program) {
  return std::string("usage: ") + (program ? program : "program") +
         " [--bundle PATH] [--open-url URL] [--exit-when-idle] [--help]\n";
}

bool parseCommandLine(int argc, char** argv, Options& o, std::string& message, bool& help) {
  help = false;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    auto value = [&](std::optional<std::string>& slot) {
      if (i + 1 >= argc) {
        message = a + " needs a value";
        return false;
      }
      if (slot) {
        message = a + " given twice";
        return false;
      }
      slot = std::string(argv[++i]);
      return true;
    };
    if (a == "--bundle") {
      if (!value(o.bundle)) return false;
    } else if (a == "--open-url") {
      if (!value(o.openURL)) return false;
    } else if (a == "--exit-when-idle") {
      o.exitWhenIdle = true;
    } else if (a == "--help") {
      help = true;
    } else {
      message = "unknown argument " + a;
      return false;
    }
  }
  return true;
}

std::optional<int> takeCommandLine(int argc, char** argv, Options& o) {
  std::string message;
  bool help = false;
  if (!parseCommandLine(argc, argv, o, message, help)) {
    std::fprintf(stderr, "%s\n%s", message.c_str(), usage(argv[0]).c_str());
    return kStatusUsage;
  }
  if (help) {
    std::fputs(usage(argv[0]).c_str(), stdout);
    return kStatusOk;
  }
  return std::nullopt;
}

void exitNow(int status) {
  std::fflush(stdout);
  std::fflush(stderr);
  ::_exit(status);
}

int runOnMainThread(const Options& o, const std::vector<ModuleClass>& classes, Task launched) {
  // The signals go to one thread of ours; every thread made from here on inherits the mask.
  sigset_t set, old;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &set, &old);

  int status = kStatusOk;
  try {
    ui::UiThread& uiThread = ui::UiThread::instance();
    UiMainQueue mainQueue;
    Host host(o, mainQueue, classes);
    std::atomic<bool> done{false};
    std::thread signals([&] {
      timespec t{0, 100 * 1000 * 1000};
      while (!done.load()) {
        int sig = sigtimedwait(&set, nullptr, &t);
        if (sig != SIGINT && sig != SIGTERM) continue;
        host.stop(128 + sig);
        // This thread keeps the deadline itself: a process ended at once leaves no thread of
        // ours finished and unjoined.
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(2);
        while (!done.load()) {
          if (std::chrono::steady_clock::now() >= deadline) {
            std::fprintf(stderr, "did not stop in time\n");
            exitNow(128 + sig);
          }
          std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        return;
      }
    });
    // The host starts as the UI thread's first task, so that all its main-queue work runs there.
    // That task joins the thread that posted it, which has nothing left to do.
    bool ended = false;
    std::thread starter;
    starter = std::thread([&] {
      while (!uiThread.running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
      uiThread.post([&] {
        starter.join();
        if (launched) launched();
        if (auto early = host.start()) {
          status = *early;
          ended = true;
          uiThread.stop();
        } else {
          host.whenFinished([&uiThread] { uiThread.stop(); });
        }
      });
    });
    uiThread.runHere();
    // A UI thread that ended before running the start task leaves the poster to be joined here.
    if (starter.joinable()) starter.join();
    if (!ended) status = host.finish();
    done = true;
    signals.join();
  } catch (const DeclarationError& e) {
    std::fprintf(stderr, "module table refused: %s\n", e.what());
    status = kStatusScriptError;
  }
  pthread_sigmask(SIG_SETMASK, &old, nullptr);
  return status;
}

}  // namespace jshost
