// The UI thread: requests run on it, in order; nested requests run inline; failures reach the
// caller; without a UI thread nothing waits.
#include <gtest/gtest.h>

#include <atomic>
#include <stdexcept>
#include <thread>
#include <vector>

#include "ui/thread.h"

namespace {

class UiThreadTest : public ::testing::Test {
 protected:
  void SetUp() override { ui::UiThread::instance().startDedicated(); }
  void TearDown() override { ui::UiThread::instance().stop(); }
};

TEST_F(UiThreadTest, RequestsRunOnTheUiThreadInOrderAndNestedOnesInline) {
  auto& t = ui::UiThread::instance();
  EXPECT_FALSE(t.isMainThread());
  std::thread::id ui_id;
  bool nested_on_main = false;
  t.performAndWait([&] {
    ui_id = std::this_thread::get_id();
    // A request made on the UI thread itself runs at once instead of waiting for itself.
    t.performAndWait([&] { nested_on_main = t.isMainThread(); });
  });
  EXPECT_NE(ui_id, std::this_thread::get_id());
  EXPECT_TRUE(nested_on_main);

  std::vector<int> order;
  for (int i = 0; i < 5; ++i) t.post([&order, i] { order.push_back(i); });
  t.performAndWait([] {});
  EXPECT_EQ(order, (std::vector<int>{0, 1, 2, 3, 4}));
}

TEST_F(UiThreadTest, AFailureReachesTheCallerAndTheThreadGoesOn) {
  auto& t = ui::UiThread::instance();
  EXPECT_THROW(t.performAndWait([] { throw std::runtime_error("boom"); }), std::runtime_error);
  t.post([] { throw std::runtime_error("posted"); });
  int v = 0;
  t.performAndWait([&] { v = 7; });
  EXPECT_EQ(v, 7);
}

TEST_F(UiThreadTest, ManyProviderThreadsAreServedOneAtATime) {
  auto& t = ui::UiThread::instance();
  std::atomic<int> inside{0}, most{0}, done{0};
  std::vector<std::thread> workers;
  for (int i = 0; i < 8; ++i)
    workers.emplace_back([&] {
      for (int k = 0; k < 50; ++k)
        t.performAndWait([&] {
          int n = ++inside;
          most = std::max(most.load(), n);
          --inside;
          ++done;
        });
    });
  for (auto& w : workers) w.join();
  EXPECT_EQ(done.load(), 400);
  EXPECT_EQ(most.load(), 1);
}

TEST(UiThreadStopped, WithoutAUiThreadRequestsRunOnTheCaller) {
  auto& t = ui::UiThread::instance();
  ASSERT_FALSE(t.running());
  bool ran = false;
  t.performAndWait([&] { ran = true; });
  EXPECT_TRUE(ran);
  ran = false;
  t.post([&] { ran = true; });
  EXPECT_TRUE(ran);
}

TEST(UiThreadStopped, StopRunsWhatIsQueued) {
  auto& t = ui::UiThread::instance();
  t.startDedicated();
  std::atomic<int> n{0};
  t.post([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    ++n;
  });
  t.post([&] { ++n; });
  t.stop();
  EXPECT_EQ(n.load(), 2);
  EXPECT_FALSE(t.running());
}

}  // namespace

#include "test_support.h"

namespace {

TEST(UiThreadMain, TheProcessMainThreadServesWhileAWorkerDoesTheWork) {
  // As the app does: the main thread serves windows, a worker runs the command and ends it.
  int status = azu::test::run_child([]() -> int {
    auto& t = ui::UiThread::instance();
    std::thread::id main_id = std::this_thread::get_id();
    int result = 1;
    std::thread worker([&] {
      while (!t.running()) std::this_thread::yield();
      std::thread::id ran_on;
      t.performAndWait([&] { ran_on = std::this_thread::get_id(); });
      result = ran_on == main_id && !t.isMainThread() ? 0 : 2;
      t.stop();
    });
    t.runHere();
    worker.join();
    return result;
  });
  EXPECT_EQ(status, 0);
}

}  // namespace
