// The host's threads: serial queues, the main loop and the event loop's timer order.
#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <memory>

#include "jshost/queue.h"
#include "jshost/ui_queue.h"
#include "ui/thread.h"

using namespace jshost;

TEST(Queues, SerialQueueRunsInOrderOffTheCaller) {
  std::vector<int> seen;
  std::thread::id runner;
  {
    SerialQueue q("q");
    for (int i = 0; i < 50; ++i)
      q.post([&, i] {
        if (i % 7 == 0) std::this_thread::sleep_for(std::chrono::milliseconds(1));
        seen.push_back(i);
        runner = std::this_thread::get_id();
      });
  }
  ASSERT_EQ(seen.size(), 50u);
  for (int i = 0; i < 50; ++i) EXPECT_EQ(seen[i], i);
  EXPECT_NE(runner, std::this_thread::get_id());
}

TEST(Queues, MainQueueIsTheUiThread) {
  ui::UiThread::instance().startDedicated();
  UiMainQueue main;
  EXPECT_FALSE(main.isMainThread());
  bool waitOnMain = false;
  main.runAndWait([&] { waitOnMain = main.isMainThread(); });
  EXPECT_TRUE(waitOnMain);
  std::atomic<int> posted{0};
  main.post([&] { posted = main.isMainThread() ? 1 : 2; });
  ui::UiThread::instance().stop();  // runs what is queued first
  EXPECT_EQ(posted.load(), 1);
}

TEST(Queues, EventLoopTimersAndIdleExit) {
  EventLoop loop;
  std::vector<std::string> log;
  loop.post([&] {
    loop.addTimer(200, false, [&] { log.push_back("t200"); });
    loop.addTimer(0, false, [&] { log.push_back("t0a"); });
    loop.addTimer(-1, false, [&] { log.push_back("neg"); });
    loop.addTimer(std::nan(""), false, [&] { log.push_back("nan"); });
    uint64_t gone = loop.addTimer(0, false, [&] { log.push_back("cleared"); });
    loop.clearTimer(gone);
    auto n = std::make_shared<int>(0);
    auto self = std::make_shared<uint64_t>(0);
    *self = loop.addTimer(1, true, [&, n, self] {
      log.push_back("i" + std::to_string(++*n));
      if (*n == 3) loop.clearTimer(*self);
    });
    loop.post([&] { log.push_back("task"); });
  });
  EXPECT_EQ(loop.run(true, [] { return true; }), 0) << "ends once idle";
  EXPECT_EQ(log, (std::vector<std::string>{"t0a", "neg", "nan", "task", "i1", "i2", "i3", "t200"}));
  EXPECT_EQ(loop.timerCount(), 0u);
}

TEST(Queues, EventLoopStaysWhileOthersAreBusy) {
  EventLoop loop;
  std::atomic<bool> busy{true};
  std::thread t([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    busy = false;
  });
  auto t0 = std::chrono::steady_clock::now();
  EXPECT_EQ(loop.run(true, [&] { return !busy.load(); }), 0);
  EXPECT_GE(std::chrono::steady_clock::now() - t0, std::chrono::milliseconds(100));
  t.join();
  EventLoop stopped;
  stopped.post([&] { stopped.stop(7); });
  EXPECT_EQ(stopped.run(false, [] { return false; }), 7);
}
