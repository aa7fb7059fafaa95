// Trace capture through the support services' sink.
#include "test_support.h"

#include "azu/support/testing.h"
#include "azu/support/trace.h"

#include <string>

namespace azu::test {

TraceCapture::TraceCapture(unsigned mask) {
  if (mask != 0) {
    if (const char* old = std::getenv("VELMORAGOST_TRACE")) {
      had_old_mask_ = true;
      old_mask_ = old;
    }
    setenv("VELMORAGOST_TRACE", std::to_string(mask).c_str(), 1);
    set_mask_ = true;
    support::testing::reset();
  }
  support_trace_set_sink(&TraceCapture::sink, this);
}

TraceCapture::~TraceCapture() {
  support_trace_set_sink(nullptr, nullptr);
  if (set_mask_) {
    if (had_old_mask_) {
      setenv("VELMORAGOST_TRACE", old_mask_.c_str(), 1);
    } else {
      unsetenv("VELMORAGOST_TRACE");
    }
    support::testing::reset();
  }
}

void TraceCapture::sink(void* arg, unsigned level, const char* line) {
  auto* self = static_cast<TraceCapture*>(arg);
  std::lock_guard<std::mutex> lock(self->mu_);
  self->lines_.push_back(Line{level, line ? line : ""});
}

std::vector<TraceCapture::Line> TraceCapture::lines() const {
  std::lock_guard<std::mutex> lock(mu_);
  return lines_;
}

std::size_t TraceCapture::count(std::string_view needle, unsigned level_mask) const {
  std::lock_guard<std::mutex> lock(mu_);
  std::size_t n = 0;
  for (const auto& l : lines_) {
    if ((l.level & level_mask) != 0 && l.text.find(needle) != std::string::npos) ++n;
  }
  return n;
}

std::string TraceCapture::dump() const {
  std::lock_guard<std::mutex> lock(mu_);
  std::string s;
  for (const auto& l : lines_) {
    s += l.text;
    s += '\n';
  }
  return s;
}

void TraceCapture::clear() {
  std::lock_guard<std::mutex> lock(mu_);
  lines_.clear();
}

}  // namespace azu::test
