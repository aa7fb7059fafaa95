// The touch random screen's models: the forbidden cells (wrapping around the board, the last five
// taps remembered), the sample each accepted tap gives (interval and signed offsets), a gathering
// through the bridge answered by the script backend, and the tap points forgotten at the end.
#include <gtest/gtest.h>

#include <vector>

#include "rzui/bridges.h"
#include "rzui/touch.h"
#include "test_support.h"
#include "ui/script.h"
#include "ui/thread.h"

namespace {

using rzui::GenerateView;
using rzui::RndmBioViewController;

// Origins drawn from a fixed list.
std::function<uint32_t()> origins(std::vector<uint32_t> values) {
  auto at = std::make_shared<size_t>(0);
  return [values, at] { return values[(*at)++ % values.size()]; };
}

TEST(touch, SizesAreCutToCellsAndTheEdgesAreForbidden) {
  GenerateView v(330, 487, origins({3, 5}));
  EXPECT_EQ(320, v.sizeX);
  EXPECT_EQ(480, v.sizeY);
  EXPECT_EQ(3, v.origin_x);
  EXPECT_EQ(5, v.origin_y);
  EXPECT_TRUE(v.isForbidden(320, 10));
  EXPECT_TRUE(v.isForbidden(10, 480));
  EXPECT_FALSE(v.isForbidden(319, 479));
}

// A tap blocks the 3 x 3 cells around its cell; near the left edge the blocked square wraps to
// the right edge, while the drawn square is cut.
TEST(touch, ForbiddenCellsWrapAroundTheBoard) {
  GenerateView v(320, 480, origins({0, 0}));
  v.addPointToForbidden(40, 40);  // cell 32..47: blocked 16..63 both ways
  EXPECT_TRUE(v.isForbidden(16, 16));
  EXPECT_TRUE(v.isForbidden(63, 63));
  EXPECT_FALSE(v.isForbidden(64, 40));
  EXPECT_FALSE(v.isForbidden(15, 40));
  GenerateView w(320, 480, origins({0, 0}));
  w.first = 0;
  w.touches_done = 0;
  w.addPointToForbidden(5, 100);  // cell 0..15: blocked -16..31, wrapping to 304..319
  EXPECT_TRUE(w.isForbidden(310, 100));
  EXPECT_TRUE(w.isForbidden(20, 100));
  EXPECT_FALSE(w.isForbidden(300, 100));
  const GenerateView::Square sq = w.square(0);
  EXPECT_EQ(-16, sq.x);
  EXPECT_EQ(48, sq.width);
  w.addPointToForbidden(315, 470);  // clipped at the right and the bottom when drawn
  const GenerateView::Square clipped = w.square(1);
  EXPECT_EQ(320 - 288, clipped.width);
  EXPECT_EQ(480 - 448, clipped.height);
}

// The ring keeps five taps: the sixth overwrites the first.
TEST(touch, TheSixthTapOverwritesTheFirst) {
  GenerateView v(320, 480, origins({0, 0}));
  const int xs[] = {8, 72, 136, 200, 264};
  for (int x : xs) v.addPointToForbidden(x, 8);
  EXPECT_TRUE(v.isForbidden(8, 8));
  v.addPointToForbidden(8, 200);
  EXPECT_EQ(1, v.first);
  EXPECT_EQ(6, v.touches_done);
  EXPECT_EQ(200, rzui::centersY[0]);
  EXPECT_FALSE(v.isForbidden(8, 8));
  EXPECT_TRUE(v.isForbidden(8, 200));
}

// A gathering of one 43-byte block, its buffers owned here.
struct Gathering {
  std::vector<uint8_t> out = std::vector<uint8_t>(43), nibbles = std::vector<uint8_t>(86);
  std::vector<uint32_t> values = std::vector<uint32_t>(129);
  TBioWndContext_ w;
  Gathering() {
    w.samples_needed = w.block_size = w.output_length = 43;
    w.output = w.buffer = out.data();
    w.nibbles = nibbles.data();
    w.x_values = values.data();
    w.y_values = values.data() + 43;
    w.interval_values = values.data() + 86;
  }
  Gathering(const Gathering&) = delete;
  Gathering& operator=(const Gathering&) = delete;
};

// An accepted tap is a sample: the interval since the previous accepted tap in microseconds and
// the offsets to the origins modulo 16 with the sign of the difference.
TEST(touch, AcceptedTapsAreSamples) {
  Gathering g;
  TBioWndContext_& w = g.w;
  std::vector<uint32_t>& values = g.values;
  {
    RndmBioViewController c(&w);
    c.begin(1.0, origins({9, 9}));
    EXPECT_TRUE(c.tap(1.25, 100, 100));
    EXPECT_FALSE(c.tap(1.5, 101, 101));  // the same cells: ignored
    EXPECT_TRUE(c.tap(1.75, 200, 300));
    // The first two taps prime; the third is the first sample and mixes the second's interval.
    EXPECT_TRUE(c.tap(2.0, 3, 200));
    EXPECT_EQ(1u, w.samples_taken);
    EXPECT_EQ(500000u, w.last_interval);
    EXPECT_EQ(static_cast<uint32_t>((3 - c.view()->origin_x) % 16) & 0xFF, values[0]);
    EXPECT_EQ(2.0, c.prev_tick);
    c.cancel();
    EXPECT_TRUE(c.done());
    EXPECT_EQ(0x8010006Eu, w.status);
    EXPECT_FALSE(c.tap(2.5, 250, 50));
  }
  // The remembered points go when the screen closes.
  for (int i = 0; i < 5; ++i) EXPECT_EQ(0, rzui::centersX[i] | rzui::centersY[i]);
}

// The bridge shows the screen on the UI thread and the script's taps complete the gathering.
TEST(touch, ScriptTapsCompleteAGatheringThroughTheBridge) {
  azu::test::TempDir dir{"rzui-touch"};
  azu::test::write_file(dir.file("s"), "touch gen seed=3\n");
  ui::testing::setBackend(std::make_unique<ui::ScriptBackend>(dir.file("s"), dir.file("t")));
  ui::UiThread::instance().startDedicated();
  Gathering g;
  TBioWndContext_& w = g.w;
  EXPECT_EQ(0, rzui::show_dialog(&w));
  ui::UiThread::instance().stop();
  ui::testing::setBackend(nullptr);
  EXPECT_EQ(0u, w.status);
  EXPECT_GE(w.samples_taken, 43u);
  EXPECT_NE(std::vector<uint8_t>(43, 0), g.out);
  EXPECT_NE(std::string::npos, azu::test::read_file(dir.file("t")).find("\"kind\":\"touch\""));
}

}  // namespace
