// A touch screen for the backends' suites: records the taps offered, is done after `want` accepted
// ones, and with left_column_blocked ignores every tap in the left 16 points.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "ui/backend.h"

namespace uitest {

struct FakeScreen : ui::TouchScreen {
  explicit FakeScreen(uint64_t want, bool left_column_blocked = false) : want(want), blocked(left_column_blocked) {}
  void begin(double t, std::function<uint32_t()> o) override {
    start = t;
    origin = std::move(o);
    origins.push_back(origin() & 15);
  }
  bool tap(double t, int x, int y) override {
    taps.push_back({t, x, y});
    if (blocked && x < 16) return false;
    ++accepted;
    return true;
  }
  bool done() const override { return cancelled || accepted >= want; }
  void cancel() override { cancelled = true; }
  uint64_t taken() const override { return accepted; }
  uint64_t needed() const override { return want; }
  uint64_t rejectedBlocks() const override { return 0; }
  std::string label() const override { return "Tap"; }
  std::string cancelTitle() const override { return "Stop"; }
  struct Tap {
    double t;
    int x, y;
  };
  uint64_t want;
  bool blocked;
  uint64_t accepted = 0;
  bool cancelled = false;
  double start = -1;
  std::function<uint32_t()> origin;
  std::vector<uint32_t> origins;
  std::vector<Tap> taps;
};

}  // namespace uitest
