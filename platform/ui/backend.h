// Dialog backends: what stands in for the platform's alert windows. Every window is one
// DialogSpec; the old generation asks and blocks until the answer, the modern generation shows
// the window and hands the answer to a completion later. Backends are called on the UI thread
// only (ui/thread.h).
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "ui/secure_string.h"

namespace ui {

enum class WindowKind { Message, Field, TwoFields, List };

// A list screen's model (the selection list): an item section of rows, which may page the items
// with an "Up" and a "Down" row, and one "Cancel" row. Used on the UI thread.
class ListScreen {
 public:
  virtual ~ListScreen() = default;
  // Lays the item section out for at most fit rows.
  virtual void layout(int fit) = 0;
  virtual std::string header() const = 0;
  virtual int rowCount() const = 0;
  virtual std::string rowText(int row) const = 0;
  // false for a row that does nothing when chosen ("Up" on the first page).
  virtual bool rowEnabled(int row) const = 0;
  virtual std::string cancelText() const = 0;
  // The user chooses a row of the item section, or the Cancel row (-1).
  virtual void choose(int row) = 0;
  // -1 while the list is open, then 0 (cancelled) or the chosen item's position plus 1.
  virtual int result() const = 0;
};

struct DialogSpec {
  WindowKind kind = WindowKind::Message;
  std::string title;    // UTF-8
  std::string message;  // UTF-8
  // Buttons by position: button1 is the cancel position (answer 0), button2 the other one
  // (answer 1). A missing button is left out (modern generation only).
  bool has_button1 = true;
  bool has_button2 = true;
  std::string button1 = "Cancel";
  std::string button2 = "OK";
  // Entry fields (Field: the first, TwoFields: both).
  bool secure1 = true;
  bool secure2 = true;
  std::string placeholder1;
  std::string placeholder2;
  // The "Remember" switch of a one-field window.
  bool show_switch = false;
  bool switch_enabled = false;
  // List windows: the names offered, and the list screen's model that pages them (when set, a
  // backend that shows rows pages through it and answers its result).
  std::vector<std::string> items;
  ListScreen* screen = nullptr;
};

struct DialogAnswer {
  // Message and field windows: 0 for button1, 1 for button2. Lists: 1-based position, 0 Cancel.
  // -1: the window had no button and was dismissed.
  int button = 0;
  SecureString out1;
  SecureString out2;
  bool save = false;  // the switch was shown, enabled and switched on
};

using Completion = std::function<void(DialogAnswer&)>;

// The touch board's size in points.
constexpr int kTouchBoardWidth = 320;
constexpr int kTouchBoardHeight = 480;

// A touch screen's model (the random-gathering screen), fed by the backend on the UI thread.
class TouchScreen {
 public:
  virtual ~TouchScreen() = default;
  // The screen is shown at time t (seconds); its grid origins are drawn from origin (each call
  // answers a number whose low four bits are used).
  virtual void begin(double t, std::function<uint32_t()> origin) = 0;
  // One tap at time t (seconds) at (x, y) on the board: false when the screen ignored it.
  virtual bool tap(double t, int x, int y) = 0;
  virtual bool done() const = 0;
  // The user cancels the screen (it is done then).
  virtual void cancel() = 0;
  // Progress: samples taken of those needed, and the blocks thrown away so far.
  virtual uint64_t taken() const = 0;
  virtual uint64_t needed() const = 0;
  virtual uint64_t rejectedBlocks() const = 0;
  // The screen's texts: what the user is asked to do, and its cancel button.
  virtual std::string label() const = 0;
  virtual std::string cancelTitle() const = 0;
};

class UiBackend {
 public:
  virtual ~UiBackend() = default;
  virtual const char* name() const = 0;

  // Old generation: blocking, on the UI thread.
  // 1 OK, 0 Cancel.
  int displayMessage(const std::string& title, const std::string& msg);
  // Index of the pressed button; out receives the entry. *save becomes true when the switch was
  // shown, enabled and switched on, and is left untouched otherwise.
  int queryField(const std::string& title, const std::string& msg, SecureString& out, bool secure,
                 bool showSwitch, bool switchEnabled, bool* save);
  int queryTwoFields(const std::string& title, const std::string& msg, SecureString& out1,
                     SecureString& out2, bool secure1 = true, bool secure2 = true);
  // 1-based position of the chosen item, 0 for Cancel.
  int selectList(const std::string& title, const std::vector<std::string>& items);
  // Any window of the old generation.
  DialogAnswer ask(const DialogSpec& spec) { return run(spec, false); }

  // Modern generation: returns at once; completion runs exactly once, on the UI thread.
  virtual void show(const DialogSpec& spec, Completion completion);

  // Old generation, on the UI thread: feeds the screen taps until it is done, or cancels it. A
  // backend without taps cancels at once.
  virtual void gatherTouches(TouchScreen& screen);

 protected:
  // Shows one window and waits for its answer. modern tells the transcript which generation asks.
  virtual DialogAnswer run(const DialogSpec& spec, bool modern) = 0;
};

// The process-wide backend, chosen at its first use: RZUI_BACKEND (terminal, script, cancel),
// else \config\Parameters\ui_backend, else terminal when the process has a terminal, else cancel.
UiBackend& backend();
// Makes one by name: "terminal", "script", "cancel"; null for another name.
std::unique_ptr<UiBackend> makeBackend(const std::string& name);

namespace testing {
// Drops the process-wide backend: the next backend() chooses again (environment, registry).
void resetBackend();
// Installs a backend of the test's own (null: choose again at the next use).
void setBackend(std::unique_ptr<UiBackend> b);
}  // namespace testing

// The cancel backend: every window answers Cancel (and a line is traced).
class CancelBackend : public UiBackend {
 public:
  const char* name() const override { return "cancel"; }

 protected:
  DialogAnswer run(const DialogSpec& spec, bool modern) override;
};

}  // namespace ui
