#include "share/src/ShareViewController.h"

#include <unistd.h>

#include <climits>
#include <cmath>
#include <cstdio>
#include <cstdlib>

#include "foundation/folders.h"
#include "share/src/handoff.h"
#include "share/src/names.h"
#include "share/src/video_plugin.h"

namespace share {

namespace {

void alertLine(const std::string& s) {
  std::fprintf(stderr, "%s\n", s.c_str());
  std::fflush(stderr);
}

std::string absolute(const std::string& path) {
  if (!path.empty() && path[0] == '/') return path;
  char cwd[PATH_MAX];
  if (!::getcwd(cwd, sizeof cwd)) return path;
  return std::string(cwd) + "/" + path;
}

}  // namespace

ShareViewController::ShareViewController(ExtensionContext& context, std::string bundleId, std::string scheme)
    : context_(context),
      hostAppBundleIdentifier(std::move(bundleId)),
      shareProtocol(std::move(scheme)),
      sharedKey(kSharedKey),
      imageContentType(kUTTypeImage),
      videoContentType(kUTTypeMovie),
      textContentType(kUTTypeText),
      urlContentType(kUTTypeURL),
      fileURLType(kUTTypeFileURL) {}

std::optional<std::string> ShareViewController::chosenType(const ItemProvider& provider) {
  for (const char* type : {kUTTypeImage, kUTTypeText, kUTTypeFileURL, kUTTypeURL, kUTTypeMovie})
    if (provider.hasItemConformingToTypeIdentifier(type)) return std::string(type);
  return std::nullopt;
}

void ShareViewController::viewDidAppear(bool) {
  const auto& items = context_.inputItems();
  if (items.empty() || !items[0] || !items[0]->attachments || items[0]->attachments->empty()) return;
  std::shared_ptr<ExtensionItem> item = items[0];
  const auto& attachments = *item->attachments;
  size_t started = 0;
  std::optional<RedirectType> kind;
  for (size_t i = 0; i < attachments.size(); ++i) {
    std::optional<std::string> type = chosenType(*attachments[i]);
    if (!type) continue;
    startLoad(*attachments[i], *type, LoadContext{weak_from_this(), i, item});
    ++started;
    kind = *type == kUTTypeImage || *type == kUTTypeMovie ? RedirectType::media
           : *type == kUTTypeFileURL                      ? RedirectType::file
                                                          : RedirectType::text;
  }
  // Handler work comes after this on the queue: no load completes before the intake is done.
  queue_.post([self = shared_from_this(), started, kind] {
    self->unfinished_ += started;
    self->handOverKind_ = kind;
    self->intakeDone_ = true;
  });
}

void ShareViewController::didSelectPost() { consoleLine("didSelectPost"); }

void ShareViewController::startLoad(ItemProvider& provider, const std::string& type, LoadContext context) {
  Handler which = type == kUTTypeImage   ? Handler::image
                  : type == kUTTypeText  ? Handler::text
                  : type == kUTTypeFileURL ? Handler::fileURL
                  : type == kUTTypeURL   ? Handler::url
                                         : Handler::video;
  provider.loadItemForTypeIdentifier(type, [which, context](std::optional<LoadedItem> item, std::optional<LoadError> error) {
    handle(which, std::move(item), std::move(error), context);
  });
}

void ShareViewController::handle(Handler which, std::optional<LoadedItem> item, std::optional<LoadError> error,
                                 const LoadContext& context) {
  std::shared_ptr<ShareViewController> self = context.controller.lock();
  if (!self) return;
  self->queue_.post([self, which, item = std::move(item), error = std::move(error)] {
    if (self->failed_) return;  // the request has ended on the error path
    LoadedItem::Form wanted = which == Handler::url    ? LoadedItem::Form::URL
                              : which == Handler::text ? LoadedItem::Form::Text
                                                       : LoadedItem::Form::FileURL;
    if (error || !item || item->form != wanted) {
      self->showLoadError();
      return;
    }
    self->work(which, *item);
    if (!self->failed_) self->loadFinished();
  });
}

void ShareViewController::work(Handler which, const LoadedItem& item) {
  switch (which) {
    case Handler::image: return handleImageItem(item);
    case Handler::video: return handleVideoItem(item);
    case Handler::fileURL: return handleFileURLItem(item);
    case Handler::url: return handleURLItem(item);
    case Handler::text: return handleTextItem(item);
  }
}

std::optional<std::string> ShareViewController::containerRoot() {
  if (!root_) {
    try {
      root_ = absolute(foundation::appGroupDir(groupIdentifier(hostAppBundleIdentifier)));
    } catch (const std::exception& e) {
      alertLine(std::string("the application group's container: ") + e.what());
    }
  }
  return root_;
}

void ShareViewController::handleImageItem(const LoadedItem& item) {
  std::optional<std::string> root = containerRoot();
  if (!root) return showLoadError();
  std::string ext = fileExtension(item.text, SharedMediaType::image);
  std::string destination = destinationIn(*root, uuidText() + "." + ext, ext);
  if (copySharedFile(item.text, item.fd, destination))
    sharedMedia.push_back(std::make_shared<SharedMediaFile>(
        SharedMediaFile{fileURLOfPath(destination), std::nullopt, std::nullopt, SharedMediaType::image}));
}

void ShareViewController::handleVideoItem(const LoadedItem& item) {
  std::optional<std::string> root = containerRoot();
  if (!root) return showLoadError();
  std::string ext = fileExtension(item.text, SharedMediaType::video);
  std::string destination = destinationIn(*root, uuidText() + "." + ext, ext);
  if (!copySharedFile(item.text, item.fd, destination)) return;
  if (auto record = videoRecord(destination)) sharedMedia.push_back(std::make_shared<SharedMediaFile>(*record));
}

void ShareViewController::handleFileURLItem(const LoadedItem& item) {
  std::optional<std::string> root = containerRoot();
  if (!root) return showLoadError();
  std::string destination = destinationIn(*root, sharedFileName(item.text), fileExtension(item.text, SharedMediaType::file));
  if (copySharedFile(item.text, item.fd, destination))
    sharedMedia.push_back(std::make_shared<SharedMediaFile>(
        SharedMediaFile{fileURLOfPath(destination), std::nullopt, std::nullopt, SharedMediaType::file}));
}

void ShareViewController::handleURLItem(const LoadedItem& item) { sharedText.push_back(item.text); }

void ShareViewController::handleTextItem(const LoadedItem& item) { sharedText.push_back(item.text); }

void ShareViewController::loadFinished() {
  if (--unfinished_ > 0 || !intakeDone_ || !handOverKind_) return;
  RedirectType kind = *handOverKind_;
  storeSharedData(kind, hostAppBundleIdentifier, sharedKey, sharedMedia, sharedText);
  std::optional<std::string> url = parseURL(handOverURL(shareProtocol, sharedKey, kind));
  context_.mainThread().post([self = shared_from_this(), url] {
    bool delivered = openURL(url);
    self->context_.completeRequestReturningItems(delivered ? kStatusDelivered : kStatusNotDelivered);
  });
}

void ShareViewController::showLoadError() {
  failed_ = true;
  consoleLine("[ERROR] Error loading data!");
  context_.mainThread().post([self = shared_from_this()] {
    alertLine("alert: Error: Error loading data [Error]");
    self->context_.completeRequestReturningItems(kStatusLoadError);
    alertLine("alert dismissed");
  });
}

}  // namespace share
