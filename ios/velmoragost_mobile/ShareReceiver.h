// The receiver of the share program's hand-over: AppHost.share.read(url) reads the entry the URL
// names in the application group's user defaults and answers the script with what was shared.
// The entry stays; the next share replaces it.
#pragma once

#include <stdexcept>
#include <string>

#include "jshost/module.h"
#include "jshost/value.h"

class ShareReceiver {
 public:
  // A refused entry or URL; the promise rejects with "E_ShareData" and this text.
  struct DataError : std::runtime_error {
    using std::runtime_error::runtime_error;
  };

  // By the URL's fragment: media and file {kind, key, files: [{path, thumbnail?, duration?,
  // type}]}, text {kind: "text", key, text: "text:" + the texts joined with ",", items}, any other
  // {kind: "url", url} (nothing read). Throws DataError.
  static jshost::Value read(const std::string& url);

  // The host object "share" with its one method.
  static jshost::HostObject hostObject();
};
