#include "ui/thread.h"

#include <condition_variable>
#include <deque>
#include <exception>
#include <mutex>
#include <thread>

#include "azu/support/trace.h"

namespace ui {

struct UiThread::State {
  mutable std::mutex mu;
  std::condition_variable cv;
  std::condition_variable served;
  std::deque<std::function<void()>> queue;
  bool serving = false;
  bool stopping = false;
  std::thread::id main_id;
  std::thread dedicated;
};

UiThread& UiThread::instance() {
  static UiThread t;
  return t;
}

UiThread::State& UiThread::state() const {
  static State s;
  return s;
}

void UiThread::runHere() {
  State& s = state();
  {
    std::unique_lock<std::mutex> lock(s.mu);
    if (s.serving) {
      SUPPORT_TRACE(SUPPORT_TRACE_ERROR, "rzui: a UI thread runs already");
      return;
    }
    s.serving = true;
    s.stopping = false;
    s.main_id = std::this_thread::get_id();
  }
  s.served.notify_all();
  for (;;) {
    std::function<void()> fn;
    {
      std::unique_lock<std::mutex> lock(s.mu);
      s.cv.wait(lock, [&] { return !s.queue.empty() || s.stopping; });
      if (s.queue.empty()) {  // stopping and drained: later posts run on their callers
        s.serving = false;
        s.main_id = std::thread::id();
        break;
      }
      fn = std::move(s.queue.front());
      s.queue.pop_front();
    }
    try {
      fn();
    } catch (const std::exception& e) {
      SUPPORT_TRACE(SUPPORT_TRACE_ERROR, "rzui: a posted request failed: %s", e.what());
    } catch (...) {
      SUPPORT_TRACE(SUPPORT_TRACE_ERROR, "rzui: a posted request failed");
    }
  }
}

void UiThread::startDedicated() {
  State& s = state();
  std::unique_lock<std::mutex> lock(s.mu);
  if (s.serving || s.dedicated.joinable()) return;
  s.dedicated = std::thread([this] { runHere(); });
  s.served.wait(lock, [&] { return s.serving; });
}

void UiThread::stop() {
  State& s = state();
  std::thread t;
  {
    std::lock_guard<std::mutex> lock(s.mu);
    s.stopping = true;
    t = std::move(s.dedicated);
  }
  s.cv.notify_all();
  if (t.joinable() && t.get_id() != std::this_thread::get_id()) t.join();
}

bool UiThread::isMainThread() const {
  State& s = state();
  std::lock_guard<std::mutex> lock(s.mu);
  return s.serving && s.main_id == std::this_thread::get_id();
}

bool UiThread::running() const {
  State& s = state();
  std::lock_guard<std::mutex> lock(s.mu);
  return s.serving && !s.stopping;
}

void UiThread::performAndWait(const std::function<void()>& fn) {
  if (isMainThread() || !running()) {
    fn();
    return;
  }
  std::mutex done_mu;
  std::condition_variable done_cv;
  bool done = false;
  std::exception_ptr error;
  post([&] {
    try {
      fn();
    } catch (...) {
      error = std::current_exception();
    }
    std::lock_guard<std::mutex> lock(done_mu);
    done = true;
    done_cv.notify_all();
  });
  std::unique_lock<std::mutex> lock(done_mu);
  done_cv.wait(lock, [&] { return done; });
  if (error) std::rethrow_exception(error);
}

void UiThread::post(std::function<void()> fn) {
  State& s = state();
  {
    std::lock_guard<std::mutex> lock(s.mu);
    if (s.serving) {
      // Queued even while stopping: runHere drains the queue before it returns.
      s.queue.push_back(std::move(fn));
      s.cv.notify_one();
      return;
    }
  }
  fn();
}

}  // namespace ui
