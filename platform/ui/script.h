// The script backend: windows answered from a file, for tests and CI (syntax in README.md).
// A window that does not match the next line, and every window after the end of the script, is
// answered Cancel and recorded as a script error, so nothing waits for an answer that never
// comes. Every window is written to the transcript file as one JSON line, entries masked.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "ui/backend.h"

namespace ui {

class ScriptBackend : public UiBackend {
 public:
  // script: the file of answers (read at the first window); transcript: the JSON-lines file
  // (appended; empty: none).
  ScriptBackend(std::string script, std::string transcript);
  // RZUI_SCRIPT and RZUI_TRANSCRIPT.
  static std::unique_ptr<ScriptBackend> fromEnvironment();

  const char* name() const override { return "script"; }
  void show(const DialogSpec& spec, Completion completion) override;
  // The next line must be a "touch" line: its taps go to the screen until it is done; taps that
  // run out cancel it and are a script error.
  void gatherTouches(TouchScreen& screen) override;

  // Lets the oldest window kept open by "hold" be answered (or, when none waits yet, the next
  // one that will).
  void release();
  // Windows kept open by "hold" now.
  std::size_t heldWindows() const;
  // Waits until at least n windows are held; false when the time ran out.
  bool waitHeld(std::size_t n, std::chrono::milliseconds timeout) const;
  // The script errors so far, in order.
  std::vector<std::string> errors() const;

 protected:
  DialogAnswer run(const DialogSpec& spec, bool modern) override;

 private:
  struct Step;
  struct Taken;
  void load_locked();
  Taken take(const DialogSpec& spec);
  Taken take_touch(std::shared_ptr<Step>& step);
  void record_touch(const Taken& t, uint64_t offered, uint64_t accepted, const TouchScreen& screen);
  void write_transcript(const std::string& line);
  void record(const DialogSpec& spec, bool modern, const Taken& t, const DialogAnswer& a);
  void error_locked(const std::string& text);

  std::string script_;
  std::string transcript_;
  mutable std::mutex mu_;
  mutable std::condition_variable cv_;
  bool loaded_ = false;
  std::string load_error_;
  std::deque<std::shared_ptr<Step>> steps_;
  std::vector<std::string> errors_;
  std::size_t windows_ = 0;
  std::size_t permits_ = 0;       // release() calls not used yet
  std::size_t blocked_old_ = 0;   // old-generation windows waiting for release()
  struct Pending {
    DialogSpec spec;
    std::shared_ptr<DialogAnswer> answer;
    Completion completion;
    std::string error;
  };
  std::deque<Pending> pending_;   // modern windows waiting for release()
  std::deque<std::size_t> held_numbers_;
};

}  // namespace ui
