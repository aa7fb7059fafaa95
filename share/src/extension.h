// The share sheet as the controller sees it: the extension context with its input items, the
// extension item with its attachments, and item providers whose loads complete asynchronously.
#ifndef SHARE_EXTENSION_H
#define SHARE_EXTENSION_H

#include <condition_variable>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

namespace share {

using Task = std::function<void()>;

// The type identifiers of the shared content.
constexpr const char* kUTTypeImage = "public.image";
constexpr const char* kUTTypeMovie = "public.movie";
constexpr const char* kUTTypeText = "public.text";
constexpr const char* kUTTypeURL = "public.url";
constexpr const char* kUTTypeFileURL = "public.file-url";

// An open file descriptor shared by the items that read it; closed with the last of them.
class SharedFd {
 public:
  explicit SharedFd(int fd) : fd_(fd) {}
  ~SharedFd();
  SharedFd(const SharedFd&) = delete;
  SharedFd& operator=(const SharedFd&) = delete;
  int get() const { return fd_; }

 private:
  int fd_;
};

// A loaded item: a file URL (with the descriptor it was opened through, when it was), a URL, a
// text, or raw data (of no form a handler takes).
struct LoadedItem {
  enum class Form { FileURL, URL, Text, Data } form = Form::Data;
  std::string text;  // the URL's text, the text, or the data
  std::shared_ptr<SharedFd> fd;
};

struct LoadError {
  std::string description;
};

using LoadHandler = std::function<void(std::optional<LoadedItem>, std::optional<LoadError>)>;

class LoadScheduler;

// One attachment: the types it conforms to and what a load of each gives.
class ItemProvider {
 public:
  struct Spec {
    std::vector<std::string> types;
    std::string value;             // a file URL or path, a URL, or text
    std::shared_ptr<SharedFd> fd;  // the descriptor a file URL was typed through, if any
    bool failLoad = false;         // the load reports an error
    bool wrongForm = false;        // the load delivers an item of no form a handler takes
  };
  ItemProvider(Spec spec, size_t index, std::shared_ptr<LoadScheduler> scheduler);

  bool hasItemConformingToTypeIdentifier(const std::string& type) const;
  // Starts an asynchronous load; the handler runs later on a worker thread.
  void loadItemForTypeIdentifier(const std::string& type, LoadHandler handler);

  // What a load for type gives (the work of the worker thread).
  std::pair<std::optional<LoadedItem>, std::optional<LoadError>> load(const std::string& type) const;

 private:
  Spec spec_;
  size_t index_;
  std::shared_ptr<LoadScheduler> scheduler_;
};

struct ExtensionItem {
  std::optional<std::vector<std::shared_ptr<ItemProvider>>> attachments;
};

// Runs the started loads, each on a worker thread of its own, one after another: in index
// order, or in the order given (indices not in it follow in index order). Nothing completes
// before run().
class LoadScheduler {
 public:
  explicit LoadScheduler(std::vector<size_t> order = {}) : order_(std::move(order)) {}
  ~LoadScheduler();
  void add(size_t index, Task complete);
  size_t started() const;
  void run();
  // Waits for every load to have completed.
  void join();

 private:
  std::vector<size_t> order_;
  mutable std::mutex m_;
  std::vector<std::pair<size_t, Task>> loads_;
  std::thread runner_;
};

// One serial queue: tasks run one at a time, in the order posted, on a thread of its own.
class SerialQueue {
 public:
  SerialQueue();
  ~SerialQueue();
  void post(Task t);
  // Waits until every posted task has run.
  void drain();

 private:
  void serve();
  std::mutex m_;
  std::condition_variable cv_;
  std::deque<Task> tasks_;
  bool busy_ = false, stopping_ = false;
  std::thread thread_;
};

// The platform's main thread: tasks posted from anywhere run on the thread that calls run(),
// which returns the status that ended the request.
class MainThread {
 public:
  void post(Task t);
  int run();
  void finish(int status);

 private:
  std::mutex m_;
  std::condition_variable cv_;
  std::deque<Task> tasks_;
  std::optional<int> status_;
};

// The extension's request: its input items, and its end.
class ExtensionContext {
 public:
  ExtensionContext(std::vector<std::shared_ptr<ExtensionItem>> items, MainThread& main)
      : inputItems_(std::move(items)), main_(main) {}
  const std::vector<std::shared_ptr<ExtensionItem>>& inputItems() const { return inputItems_; }
  // Ends the request with the program status that tells how it went (0 handed over, 5 handed
  // over but not delivered, 4 the error path). The first end counts.
  void completeRequestReturningItems(int status) { main_.finish(status); }
  MainThread& mainThread() { return main_; }

 private:
  std::vector<std::shared_ptr<ExtensionItem>> inputItems_;
  MainThread& main_;
};

}  // namespace share

#endif
