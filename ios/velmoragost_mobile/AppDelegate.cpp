/*
 * Starts the script host and builds the window for it. The run method settles which bundle to
 * load, then gives the host the registered module classes and a launch task that links view,
 * controller, navigation and window.
 */
#include "ios/velmoragost_mobile/AppDelegate.h"

#include <sys/stat.h>

AppDelegate::AppDelegate(std::string programPath, jshost::Options launchOptions)
    : programPath_(std::move(programPath)), launchOptions_(std::move(launchOptions)) {}

bool AppDelegate::didFinishLaunchingWithOptions() {
  auto rootView = std::make_shared<RootView>(RootView{jshost::kRootComponent, {}});
  auto controller = std::make_shared<ViewController>(ViewController{rootView});
  auto navigation = std::make_shared<NavigationController>();
  navigation->rootViewController = controller;
  window = std::make_shared<Window>();
  window->rootViewController = navigation;
  navigation->navigationBarHidden = true;
  window->keyAndVisible = true;
  return true;
}

std::optional<std::string> AppDelegate::sourceURLForBridge() const {
  // A bundle from the options is returned without a look at the disk; only the default one is
  // tested.
  if (launchOptions_.bundle) return launchOptions_.bundle;
  const size_t slash = programPath_.rfind('/');
  // A program at /opt/app/prog looks for /opt/app/resources/main.jsbundle; a path without a slash
  // uses the current folder.
  const std::string folder = slash == std::string::npos ? std::string(".") : programPath_.substr(0, slash);
  const std::string bundle = folder + "/resources/main.jsbundle";
  struct stat st {};
  if (::stat(bundle.c_str(), &st) == 0 && S_ISREG(st.st_mode)) return bundle;
  return std::nullopt;
}

int AppDelegate::run() {
  // Works on a copy, so launchOptions_ keeps what the command line gave.
  jshost::Options o = launchOptions_;
  o.bundle = sourceURLForBridge();
  return jshost::runOnMainThread(o, jshost::moduleClasses(), [this] { didFinishLaunchingWithOptions(); });
}
