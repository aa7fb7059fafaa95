// Threads of the host: serial module queues, the main queue and the JS thread's event loop.
#ifndef JSHOST_QUEUE_H
#define JSHOST_QUEUE_H

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <thread>

namespace jshost {

using Task = std::function<void()>;

// One thread that runs its tasks one at a time in the order they were given.
class SerialQueue {
 public:
  explicit SerialQueue(std::string name);
  ~SerialQueue();  // runs what is queued, then joins
  void post(Task t);
  bool idle() const;  // nothing queued and nothing running
  // Stops taking tasks, drops what is still queued and joins the thread.
  void shutdown();
  const std::string& name() const { return name_; }

 private:
  void run();
  std::string name_;
  mutable std::mutex m_;
  std::condition_variable cv_;
  std::deque<Task> tasks_;
  bool running_ = false, stop_ = false;
  std::thread thread_;
};

// The process main thread's queue (the UI thread; UiMainQueue in ui_queue.h). Carrier dialogs and
// list deliveries run there; module methods never do.
class MainQueue {
 public:
  virtual ~MainQueue() = default;
  virtual void post(Task t) = 0;
  // Runs t on the main thread and waits for it (runs it at once when called there).
  virtual void runAndWait(Task t) = 0;
  virtual bool isMainThread() const = 0;
};

// The JS thread's loop: posted tasks, timers (due time, then creation order), idle detection.
class EventLoop {
 public:
  using Clock = std::chrono::steady_clock;

  void post(Task t);  // any thread
  // Loop thread only. A negative or NaN delay counts as 0.
  uint64_t addTimer(double delayMs, bool repeat, Task fire);
  void clearTimer(uint64_t id);
  void clearTimers();
  size_t timerCount() const { return timers_.size(); }
  // Any thread: ends run() after the current task with this status.
  void stop(int status);
  bool stopRequested() const;
  // Runs until stop(); with exitWhenIdle also once nothing is queued, no timer is armed and
  // othersIdle() holds for a whole turn. Returns the stop status (0 when idle).
  int run(bool exitWhenIdle, const std::function<bool()>& othersIdle);
  bool onLoopThread() const { return std::this_thread::get_id() == thread_; }

 private:
  struct Timer {
    Clock::time_point due;
    double delayMs;
    bool repeat;
    Task fire;
  };
  mutable std::mutex m_;
  std::condition_variable cv_;
  std::deque<Task> tasks_;
  bool stop_ = false;
  int status_ = 0;
  uint64_t nextTimer_ = 1;
  std::map<std::pair<Clock::time_point, uint64_t>, uint64_t> order_;  // (due, id) -> id
  std::map<uint64_t, Timer> timers_;
  std::thread::id thread_;
};

}  // namespace jshost

#endif
