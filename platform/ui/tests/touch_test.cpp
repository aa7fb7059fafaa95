// The script backend's touch lines: generated taps are the same on every run and go to the screen
// until it is done; taps read from a file; a cancel after some taps; taps that run out cancel the
// screen and are a script error; the transcript counts the taps and never holds their values.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "fake_screen.h"
#include "test_support.h"
#include "ui/backend.h"
#include "ui/script.h"

namespace {

using azu::test::TempDir;

using Screen = uitest::FakeScreen;

class TouchLines : public ::testing::Test {
 protected:
  std::unique_ptr<ui::ScriptBackend> make(const std::string& script) {
    azu::test::write_file(dir.file("s"), script);
    std::remove(dir.file("t.jsonl").c_str());
    return std::make_unique<ui::ScriptBackend>(dir.file("s"), dir.file("t.jsonl"));
  }
  std::string transcript() { return azu::test::read_file(dir.file("t.jsonl")); }
  TempDir dir{"rzui-touch"};
};

TEST_F(TouchLines, GeneratedTapsAreTheSameOnEveryRun) {
  std::vector<Screen::Tap> first;
  for (int run = 0; run < 2; ++run) {
    Screen s(30, true);
    make("touch gen seed=7\n")->gatherTouches(s);
    EXPECT_FALSE(s.cancelled);
    EXPECT_EQ(30u, s.accepted);
    EXPECT_EQ(0.0, s.start);
    double prev = 0;
    for (const Screen::Tap& t : s.taps) {
      const double interval = t.t - prev;
      EXPECT_GE(interval, 0.02 - 1e-9);
      EXPECT_LE(interval, 0.4 + 1e-9);
      EXPECT_TRUE(t.x >= 0 && t.x < ui::kTouchBoardWidth && t.y >= 0 && t.y < ui::kTouchBoardHeight);
      prev = t.t;
    }
    if (run == 0) {
      first = s.taps;
    } else {
      ASSERT_EQ(first.size(), s.taps.size());
      for (size_t i = 0; i < first.size(); ++i) EXPECT_EQ(first[i].x, s.taps[i].x);
    }
    const std::string t = transcript();
    EXPECT_NE(std::string::npos, t.find("\"kind\":\"touch\",\"offered\":" + std::to_string(s.taps.size()) +
                                        ",\"accepted\":30,\"ignored\":" + std::to_string(s.taps.size() - 30)))
        << t;
    EXPECT_NE(std::string::npos, t.find("\"answer\":\"ok\"")) << t;
  }
  Screen other(30, true);
  make("touch gen seed=8\n")->gatherTouches(other);
  EXPECT_NE(first[0].x * 1000 + first[0].y, other.taps[0].x * 1000 + other.taps[0].y);
}

TEST_F(TouchLines, TapsFromAFile) {
  azu::test::write_file(dir.file("taps"), "100000 20 30\n250000 40 50\n");
  Screen s(2, true);
  make("touch taps=" + dir.file("taps") + "\n")->gatherTouches(s);
  ASSERT_EQ(2u, s.taps.size());
  EXPECT_DOUBLE_EQ(0.1, s.taps[0].t);
  EXPECT_DOUBLE_EQ(0.35, s.taps[1].t);
  EXPECT_EQ(40, s.taps[1].x);
  EXPECT_EQ(50, s.taps[1].y);
  EXPECT_FALSE(s.cancelled);
}

TEST_F(TouchLines, CancelAfterSomeTaps) {
  Screen s(1000, true);
  auto b = make("touch cancel after=10\n");
  b->gatherTouches(s);
  EXPECT_TRUE(s.cancelled);
  EXPECT_EQ(10u, s.taps.size());
  EXPECT_TRUE(b->errors().empty());
  EXPECT_NE(std::string::npos, transcript().find("\"answer\":\"cancel\""));
}

// Taps that run out, a missing file, another line or none at all: cancelled, a script error.
TEST_F(TouchLines, ExhaustedTapsCancelWithAnError) {
  const std::string cases[] = {"touch gen seed=1 count=5\n", "touch taps=/nonexistent/taps\n", "pin cancel\n", "",
                               "touch gen\n"};
  for (const std::string& script : cases) {
    SCOPED_TRACE(script);
    Screen s(1000, true);
    auto b = make(script);
    b->gatherTouches(s);
    EXPECT_TRUE(s.cancelled);
    EXPECT_EQ(1u, b->errors().size());
    const std::string t = transcript();
    EXPECT_NE(std::string::npos, t.find("\"script_error\"")) << t;
    EXPECT_NE(std::string::npos, t.find("\"answer\":\"cancel\"")) << t;
  }
}

// A backend without taps cancels the screen at once.
TEST(TouchCancel, CancelBackendCancels) {
  Screen s(1, true);
  ui::CancelBackend().gatherTouches(s);
  EXPECT_TRUE(s.cancelled);
  EXPECT_TRUE(s.taps.empty());
}

}  // namespace
