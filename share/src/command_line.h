// The share sheet's stand-in on Linux: the command line names the shared item's attachments and
// how their loads behave; --open-with takes what a file manager hands over.
#ifndef SHARE_COMMAND_LINE_H
#define SHARE_COMMAND_LINE_H

#include <set>
#include <string>
#include <vector>

#include "share/src/extension.h"

namespace share {

struct CommandLine {
  std::string bundleId;  // defaults: the build settings
  std::string scheme;
  bool post = false;
  std::vector<size_t> completeOrder;
  std::set<size_t> failLoad, wrongForm;
  std::vector<ItemProvider::Spec> attachments;
  bool noItem = false;  // no input item at all
  bool empty = false;   // an item with an empty attachment list
};

// False with what is wrong ("not an absolute path or URL: x.txt").
bool parseCommandLine(int argc, char** argv, CommandLine& out, std::string& why);
std::string usage();

// The attachment a file manager's argument becomes: a path or file URL conforms to
// public.file-url, and by the type libmagic finds in its first 64 KiB (read through the
// descriptor the copy reads later) also to public.image or public.movie; any other URL conforms
// to public.url.
ItemProvider::Spec openWithAttachment(const std::string& arg);

}  // namespace share

#endif
