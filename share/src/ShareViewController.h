// The share extension's controller: takes the first shared item, copies its images, videos and
// files into the application group's container or collects its texts and URLs, and hands them
// over once every started load has finished.
#ifndef SHARE_SHARE_VIEW_CONTROLLER_H
#define SHARE_SHARE_VIEW_CONTROLLER_H

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "share/handover/handover.h"
#include "share/src/extension.h"

namespace share {

// How the request ended: the program's status.
constexpr int kStatusDelivered = 0;
constexpr int kStatusNothingShared = 3;
constexpr int kStatusLoadError = 4;
constexpr int kStatusNotDelivered = 5;
constexpr int kStatusUsage = 64;

class ShareViewController : public std::enable_shared_from_this<ShareViewController> {
 public:
  ShareViewController(ExtensionContext& context, std::string bundleId, std::string scheme);

  // The compose sheet's overrides.
  bool isContentValid() const { return true; }
  std::vector<std::string> configurationItems() const { return {}; }
  void viewDidLoad() {}
  void viewDidAppear(bool animated);
  void didSelectPost();

  // The type identifier an attachment of these types is loaded as, in the controller's order of
  // choice (image, text, file URL, URL, movie); none when it conforms to none of them.
  static std::optional<std::string> chosenType(const ItemProvider& provider);

  // Waits for the handler work started so far.
  void drain() { queue_.drain(); }

 private:
  struct LoadContext {
    std::weak_ptr<ShareViewController> controller;
    size_t index;
    std::shared_ptr<ExtensionItem> item;
  };
  enum class Handler { image, video, fileURL, url, text };

  void startLoad(ItemProvider& provider, const std::string& type, LoadContext context);
  static void handle(Handler which, std::optional<LoadedItem> item, std::optional<LoadError> error,
                     const LoadContext& context);
  void work(Handler which, const LoadedItem& item);
  void handleImageItem(const LoadedItem& item);
  void handleVideoItem(const LoadedItem& item);
  void handleFileURLItem(const LoadedItem& item);
  void handleURLItem(const LoadedItem& item);
  void handleTextItem(const LoadedItem& item);
  void loadFinished();
  void showLoadError();

  std::optional<std::string> containerRoot();

  ExtensionContext& context_;
  SerialQueue queue_;

 public:
  const std::string hostAppBundleIdentifier;
  const std::string shareProtocol;
  const std::string sharedKey;
  SharedMediaList sharedMedia;
  std::vector<std::string> sharedText;
  const std::string imageContentType;
  const std::string videoContentType;
  const std::string textContentType;
  const std::string urlContentType;
  const std::string fileURLType;

 private:
  // Handler work only (the serial queue).
  size_t unfinished_ = 0;
  bool intakeDone_ = false;
  bool failed_ = false;
  std::optional<RedirectType> handOverKind_;  // of the highest-index attachment that started a load
  std::optional<std::string> root_;
};

}  // namespace share

#endif
