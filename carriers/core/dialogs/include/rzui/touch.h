// The touch random screen as a portable model: the grid view with its forbidden cells and the
// controller that turns accepted taps into the random source's samples. The backend feeds the
// controller on the UI thread (ui::UiBackend::gatherTouches).
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "kcar/bio_step.h"
#include "ui/backend.h"

namespace rzui {

// The last five accepted taps, shared by every grid view of the process; zeroed when a screen
// closes.
extern int32_t centersX[5];
extern int32_t centersY[5];

// The tap grid: cells of 16 points whose origin is drawn anew at every redraw; each of the last
// five accepted taps blocks the 3 x 3 cells around it.
class GenerateView {
 public:
  GenerateView(int width, int height, std::function<uint32_t()> origin);
  // A redraw: the sizes cut to multiples of 16 and new origins (0 to 15).
  void redraw();
  void addPointToForbidden(int x, int y);
  bool isForbidden(int x, int y) const;
  // The square drawn for remembered tap i, clipped at the right and bottom edges.
  struct Square {
    int x, y, width, height;
  };
  Square square(int i) const;

  int32_t first = 0;
  int32_t touches_done = 0;
  int32_t origin_x = 0;
  int32_t origin_y = 0;
  int32_t sizeX = 0;
  int32_t sizeY = 0;

 private:
  int32_t left_edge(int i) const;
  int32_t top_edge(int i) const;
  int width_;
  int height_;
  std::function<uint32_t()> origin_;
};

// The touch random screen's controller: an accepted tap is a sample of the gathering.
class RndmBioViewController : public ui::TouchScreen {
 public:
  // The texts are set as the screen loads: the localised "Tap to generate random data" and
  // "Cancel".
  explicit RndmBioViewController(TBioWndContext_* context);
  ~RndmBioViewController() override;

  void begin(double t, std::function<uint32_t()> origin) override;
  bool tap(double t, int x, int y) override;
  bool done() const override { return done_; }
  void cancel() override { dismissView(); }
  uint64_t taken() const override { return ctx != nullptr ? ctx->samples_taken : 0; }
  uint64_t needed() const override { return ctx != nullptr ? ctx->samples_needed : 0; }
  uint64_t rejectedBlocks() const override;
  std::string label() const override { return label_; }
  std::string cancelTitle() const override { return button_; }

  // One accepted tap: true when the gathering is complete.
  bool HandleTouch(double t, double x, double y);
  // The cancel button: the gathering ends cancelled.
  void dismissView();

  double prev_tick = 0;
  TBioWndContext_* ctx = nullptr;
  GenerateView* view() { return view_.get(); }

 private:
  bool done_ = false;
  std::unique_ptr<GenerateView> view_;
  std::string label_;
  std::string button_;
};

// Shows the touch random screen on the UI thread and blocks until it is finished; the outcome is
// the context's status. Always 0.
struct ModalRndm {
  static uint32_t show_dialog(TBioWndContext_* context);
};

}  // namespace rzui
