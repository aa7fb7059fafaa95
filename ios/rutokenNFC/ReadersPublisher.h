// A current-value publisher, private to the token-reader module: it holds the latest value,
// hands it to every new subscriber and every later value to every live one, each delivery
// posted to the subscriber's queue. A subscription ends when its token is released; deliveries
// already posted for it are then dropped.
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <utility>
#include <vector>

#include "jshost/queue.h"

template <typename T>
class CurrentValuePublisher {
 public:
  using Receiver = std::function<void(const T&)>;
  using Token = std::shared_ptr<void>;

  explicit CurrentValuePublisher(T initial) : current_(std::move(initial)) {}

  // The current value is delivered first, shortly after; the subscription lives while the token
  // does.
  Token subscribe(jshost::MainQueue& queue, Receiver receiver) {
    auto sub = std::make_shared<Subscriber>(Subscriber{&queue, std::move(receiver)});
    std::lock_guard<std::mutex> lock(mutex_);
    subscribers_.push_back(sub);
    deliver(sub, current_);
    return sub;
  }

  void publish(T value) {
    std::lock_guard<std::mutex> lock(mutex_);
    current_ = std::move(value);
    std::vector<std::weak_ptr<Subscriber>> live;
    for (auto& w : subscribers_)
      if (auto s = w.lock()) {
        deliver(s, current_);
        live.push_back(w);
      }
    subscribers_ = std::move(live);
  }

  T current() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return current_;
  }

 private:
  struct Subscriber {
    jshost::MainQueue* queue;
    Receiver receiver;
  };

  static void deliver(const std::shared_ptr<Subscriber>& s, const T& value) {
    std::weak_ptr<Subscriber> weak = s;
    s->queue->post([weak, value] {
      if (auto live = weak.lock()) live->receiver(value);
    });
  }

  mutable std::mutex mutex_;
  T current_;
  std::vector<std::weak_ptr<Subscriber>> subscribers_;
};
