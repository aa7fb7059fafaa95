// velmoragost_mobile_Share: the share extension. The command line stands in for the share
// sheet; the controller appears, the loads complete, and the request's end is the status.
#include <cstdio>
#include <memory>

#include "share/src/ShareViewController.h"
#include "share/src/command_line.h"

int main(int argc, char** argv) {
  using namespace share;
  CommandLine cl;
  std::string why;
  if (!parseCommandLine(argc, argv, cl, why)) {
    std::fprintf(stderr, "velmoragost_mobile_Share: %s\n%s", why.c_str(), usage().c_str());
    return kStatusUsage;
  }

  auto scheduler = std::make_shared<LoadScheduler>(cl.completeOrder);
  std::vector<std::shared_ptr<ExtensionItem>> items;
  if (!cl.noItem) {
    auto item = std::make_shared<ExtensionItem>();
    item->attachments.emplace();
    for (size_t i = 0; i < cl.attachments.size(); ++i)
      item->attachments->push_back(std::make_shared<ItemProvider>(cl.attachments[i], i, scheduler));
    items.push_back(item);
  }
  MainThread mainThread;
  ExtensionContext context(items, mainThread);
  auto controller = std::make_shared<ShareViewController>(context, cl.bundleId, cl.scheme);
  controller->viewDidLoad();
  mainThread.post([&] {
    controller->viewDidAppear(true);
    if (cl.post) controller->didSelectPost();
    // With nothing loading, the sheet would stay until cancelled; here nothing is handed over.
    if (scheduler->started() == 0) mainThread.finish(kStatusNothingShared);
    else scheduler->run();
  });
  int status = mainThread.run();
  scheduler->join();
  controller->drain();
  return status;
}
