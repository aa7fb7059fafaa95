#include "share/src/command_line.h"

#include <fcntl.h>
#include <magic.h>
#include <unistd.h>

#include <cerrno>
#include <memory>
#include <mutex>

#include "foundation/folders.h"
#include "share/handover/handover.h"
#include "share/src/ShareViewController.h"
#include "share/src/names.h"

#ifndef APP_URL_SCHEME
#define APP_URL_SCHEME "velmoragostmobile"
#endif

namespace share {

namespace {

constexpr size_t kTypedBytes = 64 * 1024;

std::vector<std::string> splitAt(const std::string& s, char sep) {
  std::vector<std::string> parts;
  size_t start = 0;
  for (;;) {
    size_t at = s.find(sep, start);
    parts.push_back(s.substr(start, at == std::string::npos ? std::string::npos : at - start));
    if (at == std::string::npos) return parts;
    start = at + 1;
  }
}

bool index(const std::string& text, size_t& out) {
  if (text.empty() || text.size() > 9 || text.find_first_not_of("0123456789") != std::string::npos) return false;
  out = std::stoul(text);
  return true;
}

bool pathOrURL(const std::string& v) { return (!v.empty() && v[0] == '/') || absoluteURL(v); }

// The MIME type of a file's first bytes, read at offset 0 of fd; empty when unknown.
std::string mimeType(int fd) {
  static std::mutex m;
  static magic_t cookie = [] {
    magic_t c = magic_open(MAGIC_MIME_TYPE);
    if (c && magic_load(c, nullptr) != 0) {
      magic_close(c);
      c = nullptr;
    }
    return c;
  }();
  std::vector<char> head(kTypedBytes);
  ssize_t n;
  do n = ::pread(fd, head.data(), head.size(), 0);
  while (n < 0 && errno == EINTR);
  std::lock_guard<std::mutex> l(m);
  if (!cookie || n < 0) return "";
  const char* type = magic_buffer(cookie, head.data(), static_cast<size_t>(n));
  return type ? type : "";
}

}  // namespace

std::string usage() {
  return "usage: velmoragost_mobile_Share [--bundle-id ID] [--scheme S] [--post] [--complete-order I,J,...]\n"
         "                                [--fail-load I] [--wrong-form I] (--attach TYPES=VALUE)... | --no-item | --empty\n"
         "       velmoragost_mobile_Share --open-with ARG...\n";
}

ItemProvider::Spec openWithAttachment(const std::string& arg) {
  ItemProvider::Spec spec;
  spec.value = arg;
  bool local = arg[0] == '/' || fileURL(arg);
  if (!local) {
    spec.types = {kUTTypeURL};
    return spec;
  }
  spec.types = {kUTTypeFileURL};
  std::string path = arg[0] == '/' ? arg : filePath(arg);
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) return spec;  // the copy reports it
  spec.fd = std::make_shared<SharedFd>(fd);
  std::string type = mimeType(fd);
  if (type.rfind("image/", 0) == 0) spec.types.push_back(kUTTypeImage);
  if (type.rfind("video/", 0) == 0) spec.types.push_back(kUTTypeMovie);
  return spec;
}

bool parseCommandLine(int argc, char** argv, CommandLine& out, std::string& why) {
  out = CommandLine{};
  out.bundleId = foundation::appBundleId();
  out.scheme = APP_URL_SCHEME;
  std::vector<size_t> failLoad, wrongForm;
  bool openWith = false;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    auto value = [&](std::string& slot) {
      if (i + 1 >= argc) {
        why = a + " needs a value";
        return false;
      }
      slot = argv[++i];
      return true;
    };
    auto indexValue = [&](std::vector<size_t>& into) {
      std::string v;
      if (!value(v)) return false;
      for (const std::string& part : splitAt(v, ',')) {
        size_t n;
        if (!index(part, n)) {
          why = "not an attachment index: " + part;
          return false;
        }
        into.push_back(n);
      }
      return true;
    };
    if (a == "--bundle-id") {
      if (!value(out.bundleId)) return false;
    } else if (a == "--scheme") {
      if (!value(out.scheme)) return false;
    } else if (a == "--post") {
      out.post = true;
    } else if (a == "--complete-order") {
      if (!indexValue(out.completeOrder)) return false;
    } else if (a == "--fail-load") {
      if (!indexValue(failLoad)) return false;
    } else if (a == "--wrong-form") {
      if (!indexValue(wrongForm)) return false;
    } else if (a == "--no-item") {
      out.noItem = true;
    } else if (a == "--empty") {
      out.empty = true;
    } else if (a == "--attach") {
      std::string v;
      if (!value(v)) return false;
      size_t eq = v.find('=');
      if (eq == std::string::npos || eq == 0) {
        why = "not TYPES=VALUE: " + v;
        return false;
      }
      ItemProvider::Spec spec;
      spec.types = splitAt(v.substr(0, eq), ',');
      spec.value = v.substr(eq + 1);
      out.attachments.push_back(std::move(spec));
    } else if (a == "--open-with") {
      openWith = true;
      if (i + 1 >= argc) {
        why = "--open-with needs a path or URL";
        return false;
      }
      for (++i; i < argc; ++i) {
        std::string arg = argv[i];
        if (!pathOrURL(arg)) {
          why = "not an absolute path or URL: " + arg;
          return false;
        }
        out.attachments.push_back(openWithAttachment(arg));
      }
    } else {
      why = "unknown argument " + a;
      return false;
    }
  }
  int forms = (out.noItem ? 1 : 0) + (out.empty ? 1 : 0) + (!out.attachments.empty() || openWith ? 1 : 0);
  if (forms != 1) {
    why = forms ? "give one of --attach, --open-with, --no-item and --empty" : "nothing shared: give --attach, --open-with, --no-item or --empty";
    return false;
  }
  for (auto& spec : out.attachments) {
    ItemProvider probe(spec, 0, nullptr);
    std::optional<std::string> type = ShareViewController::chosenType(probe);
    if (type && *type != kUTTypeText && !pathOrURL(spec.value)) {
      why = "not an absolute path or URL: " + spec.value;
      return false;
    }
  }
  size_t count = out.attachments.size();
  for (const auto* list : {&out.completeOrder, &failLoad, &wrongForm})
    for (size_t n : *list)
      if (n >= count) {
        why = "no attachment " + std::to_string(n);
        return false;
      }
  std::set<size_t> seen(out.completeOrder.begin(), out.completeOrder.end());
  if (seen.size() != out.completeOrder.size()) {
    why = "--complete-order names an attachment twice";
    return false;
  }
  for (size_t n : failLoad) out.attachments[n].failLoad = true;
  for (size_t n : wrongForm) out.attachments[n].wrongForm = true;
  out.failLoad.insert(failLoad.begin(), failLoad.end());
  out.wrongForm.insert(wrongForm.begin(), wrongForm.end());
  return true;
}

}  // namespace share
