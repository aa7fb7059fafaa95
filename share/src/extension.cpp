/*
 * Moves work between threads for the share request. A provider's load is queued with the scheduler
 * under its index, and nothing completes until run() has put the queued loads in order; handlers
 * are then called on worker threads, one at a time. SerialQueue and MainThread share one pattern,
 * a deque guarded by a mutex and a condition variable, and both release the mutex while a task
 * runs, so a task may itself post more.
 */
#include "share/src/extension.h"

#include <unistd.h>

#include <algorithm>

#include "share/handover/handover.h"
#include "share/src/names.h"

namespace share {

SharedFd::~SharedFd() {
  if (fd_ >= 0) ::close(fd_);
}

ItemProvider::ItemProvider(Spec spec, size_t index, std::shared_ptr<LoadScheduler> scheduler)
    : spec_(std::move(spec)), index_(index), scheduler_(std::move(scheduler)) {}

bool ItemProvider::hasItemConformingToTypeIdentifier(const std::string& type) const {
  return std::find(spec_.types.begin(), spec_.types.end(), type) != spec_.types.end();
}

void ItemProvider::loadItemForTypeIdentifier(const std::string& type, LoadHandler handler) {
  // The task holds a plain this, so the provider must stay alive until its load has completed.
  scheduler_->add(index_, [this, type, handler = std::move(handler)] {
    auto [item, error] = load(type);
    handler(std::move(item), std::move(error));
  });
}

std::pair<std::optional<LoadedItem>, std::optional<LoadError>> ItemProvider::load(const std::string& type) const {
  if (spec_.failLoad) return {std::nullopt, LoadError{"the item could not be loaded"}};
  LoadedItem item;
  item.text = spec_.value;
  if (spec_.wrongForm) return {item, std::nullopt};
  const std::string& v = spec_.value;
  bool path = !v.empty() && v[0] == '/';
  if (type == kUTTypeText) {
    item.form = validUtf8(v) ? LoadedItem::Form::Text : LoadedItem::Form::Data;
  } else if (type == kUTTypeURL) {
    // A path becomes a file URL here but keeps the form URL, so no descriptor travels with it.
    if (path) item.text = fileURLOfPath(v);
    item.form = path || absoluteURL(v) ? LoadedItem::Form::URL : LoadedItem::Form::Data;
  } else {
    // Images, movies and file URLs come as file URLs.
    if (path) {
      item.text = fileURLOfPath(v);
      item.form = LoadedItem::Form::FileURL;
    } else if (fileURL(v)) {
      item.form = LoadedItem::Form::FileURL;
    } else {
      item.form = absoluteURL(v) ? LoadedItem::Form::URL : LoadedItem::Form::Data;
    }
    if (item.form == LoadedItem::Form::FileURL) item.fd = spec_.fd;
  }
  return {item, std::nullopt};
}

// Destroying a thread that is still joinable ends the program, so the runner is joined first.
LoadScheduler::~LoadScheduler() { join(); }

void LoadScheduler::add(size_t index, Task complete) {
  std::lock_guard<std::mutex> l(m_);
  loads_.emplace_back(index, std::move(complete));
}

size_t LoadScheduler::started() const {
  std::lock_guard<std::mutex> l(m_);
  return loads_.size();
}

void LoadScheduler::run() {
  std::vector<std::pair<size_t, Task>> loads;
  {
    std::lock_guard<std::mutex> l(m_);
    loads.swap(loads_);
  }
  // With order {2, 0} and four loads, indices 2 and 0 rank 0 and 1, while 1 and 3 rank 2+1=3 and
  // 2+3=5; the loads run as 2, 0, 1, 3.
  auto rank = [this](size_t index) {
    auto it = std::find(order_.begin(), order_.end(), index);
    return it == order_.end() ? order_.size() + index : static_cast<size_t>(it - order_.begin());
  };
  // Stable, so several loads of one attachment keep the order in which they were started.
  std::stable_sort(loads.begin(), loads.end(), [&](const auto& a, const auto& b) { return rank(a.first) < rank(b.first); });
  runner_ = std::thread([loads = std::move(loads)] {
    for (const auto& [index, complete] : loads) {
      (void)index;
      std::thread worker(complete);
      worker.join();
    }
  });
}

void LoadScheduler::join() {
  if (runner_.joinable()) runner_.join();
}

// thread_ is the last member declared, so the mutex, the deque and the flags exist before serve()
// touches them.
SerialQueue::SerialQueue() : thread_([this] { serve(); }) {}

SerialQueue::~SerialQueue() {
  {
    std::lock_guard<std::mutex> l(m_);
    stopping_ = true;
  }
  cv_.notify_all();
  thread_.join();
}

void SerialQueue::post(Task t) {
  {
    std::lock_guard<std::mutex> l(m_);
    tasks_.push_back(std::move(t));
  }
  cv_.notify_all();
}

void SerialQueue::drain() {
  std::unique_lock<std::mutex> l(m_);
  // The running task has already left the deque, so an empty deque alone would not mean that it
  // has finished.
  cv_.wait(l, [this] { return tasks_.empty() && !busy_; });
}

void SerialQueue::serve() {
  std::unique_lock<std::mutex> l(m_);
  for (;;) {
    cv_.wait(l, [this] { return stopping_ || !tasks_.empty(); });
    // Stopping is honoured with an empty deque, so tasks posted before destruction still run.
    if (tasks_.empty()) return;
    Task t = std::move(tasks_.front());
    tasks_.pop_front();
    busy_ = true;
    l.unlock();
    t();
    l.lock();
    busy_ = false;
    cv_.notify_all();
  }
}

void MainThread::post(Task t) {
  {
    std::lock_guard<std::mutex> l(m_);
    tasks_.push_back(std::move(t));
  }
  cv_.notify_all();
}

void MainThread::finish(int status) {
  {
    std::lock_guard<std::mutex> l(m_);
    if (!status_) status_ = status;
  }
  cv_.notify_all();
}

int MainThread::run() {
  std::unique_lock<std::mutex> l(m_);
  for (;;) {
    cv_.wait(l, [this] { return status_ || !tasks_.empty(); });
    // Tasks still waiting run before the status is returned, even when finish() came first.
    if (tasks_.empty()) return *status_;
    Task t = std::move(tasks_.front());
    tasks_.pop_front();
    l.unlock();
    t();
    l.lock();
  }
}

}  // namespace share
