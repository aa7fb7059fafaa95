// The terminal backend: windows on the process's terminal (/dev/tty, never stdin). Secret
// entries are masked; the terminal's settings are put back on every path, a signal included.
// End of input (Ctrl-D on an empty entry, a closed terminal) and Ctrl-C answer Cancel. Without a
// terminal every window answers Cancel and a line is traced. A list with a screen model is paged
// by it, a page of the terminal's height less four lines. The touch screen takes every key press
// as a tap at its monotonic time; q, Esc or the end of input cancel it.
#pragma once

#include <string>

#include "ui/backend.h"

namespace ui {

class TerminalBackend : public UiBackend {
 public:
  // device: the terminal to use (tests hand in a pseudo-terminal).
  explicit TerminalBackend(std::string device = "/dev/tty") : device_(std::move(device)) {}
  const char* name() const override { return "terminal"; }
  void gatherTouches(TouchScreen& screen) override;

 protected:
  DialogAnswer run(const DialogSpec& spec, bool modern) override;

 private:
  std::string device_;
};

}  // namespace ui
