// The UI thread: the one thread that builds, shows and answers windows, as the platform's main
// thread does. One process-wide instance. The app runs it on the process main thread with
// runHere(); tests start a dedicated one. Provider work runs on other threads and reaches the
// UI thread with performAndWait() or post().
#pragma once

#include <functional>

namespace ui {

class UiThread {
 public:
  static UiThread& instance();

  // Makes the calling thread the UI thread and serves requests until stop(). Requests still
  // queued when stop() is called are run before it returns, so no caller is left waiting.
  void runHere();
  // Starts a thread of its own that runs runHere(); answers once it serves. Does nothing when a
  // UI thread runs already.
  void startDedicated();
  // Ends runHere() (and joins the dedicated thread when there is one). Safe to call twice.
  void stop();

  // Runs fn on the UI thread and waits until it has returned; an exception of fn reaches the
  // caller. On the UI thread itself fn runs inline (the nested run loop of the platform). Without
  // a running UI thread fn runs on the caller, so nothing waits for ever.
  void performAndWait(const std::function<void()>& fn);
  // Queues fn for the UI thread and returns at once. Without a running UI thread fn runs on the
  // caller before post() returns.
  void post(std::function<void()> fn);

  // True on the thread that serves the requests.
  bool isMainThread() const;
  // True while a thread serves the requests.
  bool running() const;

  UiThread(const UiThread&) = delete;
  UiThread& operator=(const UiThread&) = delete;

 private:
  UiThread() = default;
  struct State;
  State& state() const;
};

}  // namespace ui
