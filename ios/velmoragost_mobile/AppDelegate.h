// The application delegate: at launch it makes the root view of the script's root component in
// a window and a navigation controller (headless records here), and names the script bundle.
#pragma once

#include <memory>
#include <optional>
#include <string>

#include "jshost/host.h"

struct RootView {
  std::string moduleName;
  jshost::Dictionary initialProperties;
};
struct ViewController {
  std::shared_ptr<RootView> view;
};
struct NavigationController {
  std::shared_ptr<ViewController> rootViewController;
  bool navigationBarHidden = false;
};
struct Window {
  std::shared_ptr<NavigationController> rootViewController;
  bool keyAndVisible = false;
};

class AppDelegate {
 public:
  // programPath: the running program (its folder holds resources/main.jsbundle).
  AppDelegate(std::string programPath, jshost::Options launchOptions);

  // On the main thread, before the bundle loads: the root view for "velmoragost_mobile" with no
  // initial properties, shown in the window. YES.
  bool didFinishLaunchingWithOptions();
  // The bundle: --bundle when given, else resources/main.jsbundle beside the program when it
  // exists, else none (no script runs).
  std::optional<std::string> sourceURLForBridge() const;
  // Serves the main thread with the host until it ends; the launch is its first task.
  int run();

  std::shared_ptr<Window> window;

 private:
  std::string programPath_;
  jshost::Options launchOptions_;
};
