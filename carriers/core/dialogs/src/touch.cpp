// The touch random screen: grid, forbidden cells, the accepted taps as samples.
#include "rzui/touch.h"

#include <cmath>
#include <memory>

#include "azu/crypto/hash.h"
#include "rzui/alerts.h"
#include "ui/backend.h"

namespace rzui {

int32_t centersX[5] = {};
int32_t centersY[5] = {};

namespace {

constexpr int kCell = 16;
constexpr int kSquare = 48;
constexpr uint32_t kCancelled = 0x8010006Eu;

void forget_centers() {
  azu::crypto::wipe(centersX, sizeof centersX);
  azu::crypto::wipe(centersY, sizeof centersY);
}

}  // namespace

GenerateView::GenerateView(int width, int height, std::function<uint32_t()> origin)
    : width_(width), height_(height), origin_(std::move(origin)) {
  redraw();
}

void GenerateView::redraw() {
  sizeX = width_ - width_ % kCell;
  sizeY = height_ - height_ % kCell;
  origin_x = origin_ ? static_cast<int32_t>(origin_() % kCell) : 0;
  origin_y = origin_ ? static_cast<int32_t>(origin_() % kCell) : 0;
}

void GenerateView::addPointToForbidden(int x, int y) {
  centersX[first % 5] = x;
  centersY[first % 5] = y;
  first = (first + 1) % 5;
  ++touches_done;
}

// The edges of the 3 x 3 cells around remembered tap i (integer division cut towards zero).
int32_t GenerateView::left_edge(int i) const { return origin_x + ((centersX[i] - origin_x) / kCell) * kCell - kCell; }
int32_t GenerateView::top_edge(int i) const { return origin_y + ((centersY[i] - origin_y) / kCell) * kCell - kCell; }

GenerateView::Square GenerateView::square(int i) const {
  Square s{left_edge(i), top_edge(i), kSquare, kSquare};
  if (s.x + kSquare >= sizeX) s.width = sizeX - s.x;
  if (s.y + kSquare >= sizeY) s.height = sizeY - s.y;
  return s;
}

// The blocked squares wrap around the board: a part past the right edge continues at the left,
// a part past the bottom at the top.
bool GenerateView::isForbidden(int x, int y) const {
  if (x >= sizeX || y >= sizeY) return true;
  if (sizeX <= 0 || sizeY <= 0) return true;
  for (int i = 0; i < touches_done && i < 5; ++i) {
    const int left = ((sizeX + left_edge(i)) % sizeX + sizeX) % sizeX;
    const int top = ((sizeY + top_edge(i)) % sizeY + sizeY) % sizeY;
    const bool in_x = (x >= left && x < left + kSquare) || (left + kSquare > sizeX && x < left + kSquare - sizeX);
    const bool in_y = (y >= top && y < top + kSquare) || (top + kSquare > sizeY && y < top + kSquare - sizeY);
    if (in_x && in_y) return true;
  }
  return false;
}

RndmBioViewController::RndmBioViewController(TBioWndContext_* context)
    : ctx(context), label_(RZSimpleLocalizedString("Tap to generate random data")),
      button_(RZSimpleLocalizedString("Cancel")) {}

RndmBioViewController::~RndmBioViewController() { forget_centers(); }

void RndmBioViewController::begin(double t, std::function<uint32_t()> origin) {
  prev_tick = t;
  done_ = false;
  view_ = std::make_unique<GenerateView>(ui::kTouchBoardWidth, ui::kTouchBoardHeight, std::move(origin));
}

uint64_t RndmBioViewController::rejectedBlocks() const {
  if (ctx == nullptr || ctx->block_size == 0) return 0;
  return (ctx->samples_needed - ctx->block_size) / ctx->block_size;
}

bool RndmBioViewController::tap(double t, int x, int y) {
  if (done_ || view_ == nullptr || view_->isForbidden(x, y)) return false;
  view_->addPointToForbidden(x, y);
  if (HandleTouch(t, x, y)) {
    done_ = true;
  } else {
    view_->redraw();
  }
  return true;
}

bool RndmBioViewController::HandleTouch(double t, double x, double y) {
  const uint32_t interval = static_cast<uint32_t>((t - prev_tick) * 1000000.0);
  // The remainder keeps the dividend's sign: -15 to 15.
  const int32_t dx = static_cast<int32_t>(x - view_->origin_x) % kCell;
  const int32_t dy = static_cast<int32_t>(y - view_->origin_y) % kCell;
  if (bio_next_step(ctx, BIO_SAMPLE_TAP, interval, dx, dy) == 1) return true;
  prev_tick = t;
  return false;
}

void RndmBioViewController::dismissView() {
  if (ctx != nullptr) ctx->status = kCancelled;
  done_ = true;
}

uint32_t ModalRndm::show_dialog(TBioWndContext_* context) {
  // Without a context there is nothing to gather into: no screen, answered as cancelled.
  if (context == nullptr) return 1;
  RndmBioViewController controller(context);
  ui::backend().gatherTouches(controller);
  if (!controller.done()) controller.dismissView();
  return 0;
}

}  // namespace rzui
