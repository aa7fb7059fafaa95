#include "jshost/queue.h"

#include <cmath>

namespace jshost {

SerialQueue::SerialQueue(std::string name) : name_(std::move(name)), thread_([this] { run(); }) {}

SerialQueue::~SerialQueue() {
  {
    std::lock_guard<std::mutex> l(m_);
    stop_ = true;
  }
  cv_.notify_all();
  if (thread_.joinable()) thread_.join();
}

void SerialQueue::post(Task t) {
  {
    std::lock_guard<std::mutex> l(m_);
    if (stop_) return;
    tasks_.push_back(std::move(t));
  }
  cv_.notify_one();
}

bool SerialQueue::idle() const {
  std::lock_guard<std::mutex> l(m_);
  return tasks_.empty() && !running_;
}

void SerialQueue::shutdown() {
  std::deque<Task> dropped;
  {
    std::lock_guard<std::mutex> l(m_);
    stop_ = true;
    dropped.swap(tasks_);
  }
  cv_.notify_all();
  dropped.clear();
  if (thread_.joinable()) thread_.join();
}

void SerialQueue::run() {
  std::unique_lock<std::mutex> l(m_);
  for (;;) {
    cv_.wait(l, [this] { return stop_ || !tasks_.empty(); });
    if (tasks_.empty()) return;
    Task t = std::move(tasks_.front());
    tasks_.pop_front();
    running_ = true;
    l.unlock();
    t();
    t = nullptr;
    l.lock();
    running_ = false;
  }
}

void EventLoop::post(Task t) {
  {
    std::lock_guard<std::mutex> l(m_);
    tasks_.push_back(std::move(t));
  }
  cv_.notify_one();
}

uint64_t EventLoop::addTimer(double delayMs, bool repeat, Task fire) {
  if (!(delayMs > 0)) delayMs = 0;  // negative and NaN
  if (delayMs > 1e12) delayMs = 1e12;
  uint64_t id = nextTimer_++;
  auto due = Clock::now() + std::chrono::microseconds(static_cast<int64_t>(delayMs * 1000));
  timers_[id] = Timer{due, delayMs, repeat, std::move(fire)};
  order_[{due, id}] = id;
  return id;
}

void EventLoop::clearTimer(uint64_t id) {
  auto it = timers_.find(id);
  if (it == timers_.end()) return;
  order_.erase({it->second.due, id});
  Task keep = std::move(it->second.fire);
  timers_.erase(it);
  keep = nullptr;  // its captures may clear further timers
}

void EventLoop::clearTimers() {
  while (!timers_.empty()) clearTimer(timers_.begin()->first);
}

void EventLoop::stop(int status) {
  {
    std::lock_guard<std::mutex> l(m_);
    if (!stop_) status_ = status;
    stop_ = true;
  }
  cv_.notify_all();
}

bool EventLoop::stopRequested() const {
  std::lock_guard<std::mutex> l(m_);
  return stop_;
}

int EventLoop::run(bool exitWhenIdle, const std::function<bool()>& othersIdle) {
  thread_ = std::this_thread::get_id();
  bool idleOnce = false;
  for (;;) {
    bool ran = false;
    std::deque<Task> now;
    {
      std::lock_guard<std::mutex> l(m_);
      if (stop_) return status_;
      now.swap(tasks_);
    }
    for (auto& t : now) {
      t();
      t = nullptr;
      ran = true;
      if (stopRequested()) break;
    }
    if (stopRequested()) continue;
    // Timers due by now, in (due, creation) order; a timer armed meanwhile waits a turn.
    auto limit = Clock::now();
    std::vector<uint64_t> due;
    for (auto& [key, id] : order_) {
      if (key.first > limit) break;
      due.push_back(id);
    }
    for (uint64_t id : due) {
      auto it = timers_.find(id);
      if (it == timers_.end()) continue;  // cleared by an earlier one
      Task fire;
      order_.erase({it->second.due, id});
      if (it->second.repeat) {
        fire = it->second.fire;
        auto next = Clock::now() + std::chrono::microseconds(static_cast<int64_t>(it->second.delayMs * 1000));
        it->second.due = next;
        order_[{next, id}] = id;
      } else {
        fire = std::move(it->second.fire);
        timers_.erase(it);
      }
      fire();
      fire = nullptr;
      ran = true;
      if (stopRequested()) break;
    }
    if (ran) {
      idleOnce = false;
      continue;
    }
    std::unique_lock<std::mutex> l(m_);
    if (stop_) continue;
    if (!tasks_.empty()) continue;
    if (timers_.empty()) {
      if (exitWhenIdle) {
        l.unlock();
        bool quiet = othersIdle();
        l.lock();
        if (quiet && tasks_.empty()) {
          if (idleOnce) return 0;
          idleOnce = true;
          // One more turn: wait briefly for work in flight to show up.
          cv_.wait_for(l, std::chrono::milliseconds(10));
          continue;
        }
        idleOnce = false;
        cv_.wait_for(l, std::chrono::milliseconds(10), [this] { return stop_ || !tasks_.empty(); });
        continue;
      }
      cv_.wait(l, [this] { return stop_ || !tasks_.empty(); });
      continue;
    }
    auto next = order_.begin()->first.first;
    idleOnce = false;
    cv_.wait_until(l, next, [this] { return stop_ || !tasks_.empty(); });
  }
}

}  // namespace jshost
