#include "ui/script.h"

#include <fcntl.h>
#include <fstream>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <exception>

#include "azu/support/secure.h"
#include "azu/support/trace.h"
#include "fd_io.h"
#include "ui/thread.h"

namespace ui {

struct ScriptBackend::Step {
  enum Kind { Pin, Two, Message, List, Hold, Touch, Bad } kind = Bad;
  enum TouchMode { Generate, FromFile, Cancel } touch = Generate;
  uint64_t seed = 0;
  uint64_t count = 1000;  // generated taps; for a cancel, the taps before it
  std::string file;       // taps=FILE
  bool ok = false;
  SecureString a;
  SecureString b;
  bool save = false;
  long n = 0;
  int line = 0;
  std::string problem;  // for Bad lines; never quotes the line's text
};

struct ScriptBackend::Taken {
  DialogAnswer answer;
  bool held = false;
  std::string error;
  std::size_t window = 0;
};

namespace {

const char* kind_word(WindowKind k) {
  switch (k) {
    case WindowKind::Message: return "message";
    case WindowKind::Field: return "pin";
    case WindowKind::TwoFields: return "two";
    case WindowKind::List: return "list";
  }
  return "?";
}

bool is_space(char c) { return c == ' ' || c == '\t' || c == '\r'; }

struct Cursor {
  const char* p;
  const char* end;
  void skip() {
    while (p < end && is_space(*p)) ++p;
  }
  bool at_end() {
    skip();
    return p >= end;
  }
  std::string word() {
    skip();
    std::string w;
    while (p < end && !is_space(*p) && *p != '"') w.push_back(*p++);
    return w;
  }
  // A double-quoted text with \" and \\ escapes.
  bool quoted(SecureString& out) {
    skip();
    if (p >= end || *p != '"') return false;
    ++p;
    out.clear();
    while (p < end && *p != '"') {
      char c = *p++;
      if (c == '\\') {
        if (p >= end || (*p != '"' && *p != '\\')) return false;
        c = *p++;
      }
      out.push_back(c);
    }
    if (p >= end) return false;
    ++p;
    return true;
  }
};

}  // namespace

namespace {

// A number of the whole text, within limit.
bool number_of(const std::string& v, uint64_t limit, uint64_t& out) {
  if (v.empty() || v[0] == '-') return false;
  char* e = nullptr;
  errno = 0;
  const unsigned long long n = std::strtoull(v.c_str(), &e, 10);
  if (errno || e == nullptr || *e != 0 || n > limit) return false;
  out = n;
  return true;
}

// SplitMix64: the generator of the taps and grid origins of "touch gen" and "touch cancel".
struct SplitMix64 {
  uint64_t state;
  uint64_t next() {
    uint64_t z = (state += 0x9E3779B97F4A7C15ull);
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
    return z ^ (z >> 31);
  }
};

// The options of a "touch" line (the word "touch" taken).
template <class StepT, class Bad>
void parse_touch(Cursor& c, StepT& st, Bad& bad) {
  const std::string mode = c.word();
  bool seeded = false;
  if (mode == "gen") st.touch = StepT::Generate;
  else if (mode == "cancel") st.touch = StepT::Cancel, st.count = 0;
  else if (mode.rfind("taps=", 0) == 0 && mode.size() > 5) st.touch = StepT::FromFile, st.file = mode.substr(5);
  else return bad("\"touch\" takes gen, cancel or taps=FILE");
  while (!c.at_end()) {
    const std::string opt = c.word();
    const size_t eq = opt.find('=');
    const std::string key = opt.substr(0, eq), value = eq == std::string::npos ? "" : opt.substr(eq + 1);
    if (key == "seed" && number_of(value, UINT64_MAX, st.seed)) seeded = true;
    else if (key == "count" && st.touch == StepT::Generate && number_of(value, 1000000, st.count)) continue;
    else if (key == "after" && st.touch == StepT::Cancel && number_of(value, 1000000, st.count)) continue;
    else return bad("unknown option \"" + key + "\" of \"touch " + mode + "\"");
  }
  if (st.touch == StepT::Generate && !seeded) bad("\"touch gen\" needs seed=S");
}

}  // namespace

ScriptBackend::ScriptBackend(std::string script, std::string transcript)
    : script_(std::move(script)), transcript_(std::move(transcript)) {}

std::unique_ptr<ScriptBackend> ScriptBackend::fromEnvironment() {
  const char* s = std::getenv("RZUI_SCRIPT");
  const char* t = std::getenv("RZUI_TRANSCRIPT");
  return std::make_unique<ScriptBackend>(s ? s : "", t ? t : "");
}

void ScriptBackend::error_locked(const std::string& text) {
  errors_.push_back(text);
  SUPPORT_TRACE(SUPPORT_TRACE_ERROR, "rzui script: %s", text.c_str());
}

void ScriptBackend::load_locked() {
  if (loaded_) return;
  loaded_ = true;
  if (script_.empty()) {
    load_error_ = "RZUI_SCRIPT is not set";
    return;
  }
  int fd = ::open(script_.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    load_error_ = "cannot read the script " + script_ + ": " + std::strerror(errno);
    return;
  }
  azu::SecureBytes data;
  unsigned char chunk[4096];
  for (;;) {
    ssize_t n = ::read(fd, chunk, sizeof(chunk));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    if (data.size() + static_cast<size_t>(n) > (1u << 20)) {
      load_error_ = "the script " + script_ + " is larger than 1 MiB";
      break;
    }
    data.insert(data.end(), chunk, chunk + n);
  }
  support_secure_wipe(chunk, sizeof(chunk));
  ::close(fd);
  if (!load_error_.empty()) return;

  const char* text = reinterpret_cast<const char*>(data.data());
  size_t len = data.size();
  size_t pos = 0;
  int line_no = 0;
  while (pos < len) {
    size_t eol = pos;
    while (eol < len && text[eol] != '\n') ++eol;
    ++line_no;
    Cursor c{text + pos, text + eol};
    pos = eol + 1;
    if (c.at_end() || *c.p == '#') continue;
    auto st = std::make_shared<Step>();
    st->line = line_no;
    std::string w = c.word();
    auto bad = [&](const std::string& why) {
      st->kind = Step::Bad;
      st->a.clear();
      st->b.clear();
      st->problem = why;
    };
    if (w == "pin" || w == "two") {
      st->kind = w == "pin" ? Step::Pin : Step::Two;
      std::string v = c.word();
      if (v == "cancel") {
        st->ok = false;
        if (!c.at_end()) bad("text after \"" + w + " cancel\"");
      } else if (v == "ok") {
        st->ok = true;
        if (!c.quoted(st->a)) {
          bad("\"" + w + " ok\" needs a quoted entry");
        } else if (st->kind == Step::Two && !c.quoted(st->b)) {
          bad("\"two ok\" needs two quoted entries");
        } else {
          while (!c.at_end() && st->kind != Step::Bad) {
            std::string opt = c.word();
            if (st->kind == Step::Pin && opt == "save=on") st->save = true;
            else if (st->kind == Step::Pin && opt == "save=off") st->save = false;
            else bad("unknown option \"" + opt + "\"");
          }
        }
      } else {
        bad("\"" + w + "\" takes ok or cancel");
      }
    } else if (w == "message") {
      st->kind = Step::Message;
      std::string v = c.word();
      if (v == "ok") st->ok = true;
      else if (v == "cancel") st->ok = false;
      else bad("\"message\" takes ok or cancel");
      if (st->kind != Step::Bad && !c.at_end()) bad("text after \"message " + v + "\"");
    } else if (w == "list") {
      st->kind = Step::List;
      std::string v = c.word();
      char* e = nullptr;
      errno = 0;
      long n = v.empty() ? -1 : std::strtol(v.c_str(), &e, 10);
      if (v.empty() || errno || !e || *e || n < 0 || n > 100000) bad("\"list\" takes a number, 0 for Cancel");
      else st->n = n;
      if (st->kind != Step::Bad && !c.at_end()) bad("text after \"list " + v + "\"");
    } else if (w == "touch") {
      st->kind = Step::Touch;
      parse_touch(c, *st, bad);
    } else if (w == "hold") {
      st->kind = Step::Hold;
      if (!c.at_end()) bad("text after \"hold\"");
    } else {
      bad("unknown window \"" + w + "\"");
    }
    steps_.push_back(std::move(st));
  }
}

ScriptBackend::Taken ScriptBackend::take(const DialogSpec& spec) {
  std::lock_guard<std::mutex> lock(mu_);
  load_locked();
  Taken t;
  t.window = ++windows_;
  t.answer.button = 0;
  if (!load_error_.empty()) {
    t.error = load_error_;
    error_locked("window " + std::to_string(t.window) + ": " + t.error);
    return t;
  }
  while (!steps_.empty() && steps_.front()->kind == Step::Hold) {
    t.held = true;
    steps_.pop_front();
  }
  if (steps_.empty()) {
    t.error = "script exhausted";
    error_locked("window " + std::to_string(t.window) + " (" + kind_word(spec.kind) + " \"" +
                 spec.title + "\"): " + t.error);
    return t;
  }
  std::shared_ptr<Step> st = steps_.front();
  steps_.pop_front();
  std::string where = "line " + std::to_string(st->line);
  if (st->kind == Step::Bad) {
    t.error = where + ": " + st->problem;
  } else {
    static const Step::Kind want[] = {Step::Message, Step::Pin, Step::Two, Step::List};
    Step::Kind w = want[static_cast<int>(spec.kind)];
    if (st->kind != w) {
      static const char* names[] = {"pin", "two", "message", "list", "hold", "touch", "?"};
      t.error = where + ": a " + kind_word(spec.kind) + " window \"" + spec.title +
                "\" met a \"" + names[st->kind] + "\" line";
    } else if (st->kind == Step::List) {
      t.answer.button = static_cast<int>(st->n);
    } else if (st->ok) {
      if (spec.kind == WindowKind::Message && !spec.has_button2) {
        t.error = where + ": \"message ok\" for a window without an OK button";
      } else {
        t.answer.button = 1;
        t.answer.out1 = st->a;
        t.answer.out2 = st->b;
        // The switch can only be on when the window shows it enabled.
        t.answer.save = st->save && spec.show_switch && spec.switch_enabled;
      }
    } else if (spec.kind == WindowKind::Message && !spec.has_button1) {
      t.error = where + ": \"message cancel\" for a window without a cancel button";
    }
  }
  if (!t.error.empty()) {
    t.answer = DialogAnswer{};
    error_locked("window " + std::to_string(t.window) + ": " + t.error);
  }
  return t;
}

namespace {

void json_text(std::string& out, const std::string& s) {
  out.push_back('"');
  for (unsigned char c : s) {
    if (c == '"' || c == '\\') {
      out.push_back('\\');
      out.push_back(static_cast<char>(c));
    } else if (c < 0x20) {
      char buf[8];
      std::snprintf(buf, sizeof(buf), "\\u%04x", c);
      out += buf;
    } else {
      out.push_back(static_cast<char>(c));
    }
  }
  out.push_back('"');
}

}  // namespace

void ScriptBackend::record(const DialogSpec& spec, bool modern, const Taken& t,
                           const DialogAnswer& a) {
  if (transcript_.empty()) return;
  std::string j = "{\"window\":" + std::to_string(t.window);
  j += ",\"generation\":";
  j += modern ? "\"modern\"" : "\"old\"";
  j += ",\"kind\":\"";
  j += kind_word(spec.kind);
  j += "\",\"title\":";
  json_text(j, spec.title);
  j += ",\"message\":";
  json_text(j, spec.message);
  if (spec.kind == WindowKind::Field) {
    j += ",\"switch_shown\":";
    j += spec.show_switch ? "true" : "false";
    j += ",\"switch_enabled\":";
    j += spec.switch_enabled ? "true" : "false";
  }
  if (spec.kind == WindowKind::List) {
    j += ",\"items\":[";
    for (size_t i = 0; i < spec.items.size(); ++i) {
      if (i) j += ",";
      json_text(j, spec.items[i]);
    }
    j += "]";
  }
  if (t.held) j += ",\"held\":true";
  j += ",\"answer\":";
  if (spec.kind == WindowKind::List) {
    j += std::to_string(a.button);
  } else {
    j += a.button == 1 ? "\"ok\"" : "\"cancel\"";
    if (a.button == 1 && (spec.kind == WindowKind::Field || spec.kind == WindowKind::TwoFields)) {
      // Entries are never written: each stands as a mask.
      j += spec.kind == WindowKind::Field ? ",\"entries\":[\"***\"]" : ",\"entries\":[\"***\",\"***\"]";
      if (spec.kind == WindowKind::Field) {
        j += ",\"save\":";
        j += a.save ? "true" : "false";
      }
    }
  }
  if (!t.error.empty()) {
    j += ",\"script_error\":";
    json_text(j, t.error);
  }
  j += "}\n";
  write_transcript(j);
}

void ScriptBackend::write_transcript(const std::string& j) {
  std::lock_guard<std::mutex> lock(mu_);
  int fd = ::open(transcript_.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
  if (fd < 0) {
    SUPPORT_TRACE(SUPPORT_TRACE_ERROR, "rzui script: cannot write the transcript %s: %s",
                  transcript_.c_str(), std::strerror(errno));
    return;
  }
  write_all(fd, j.data(), j.size());
  ::close(fd);
}

ScriptBackend::Taken ScriptBackend::take_touch(std::shared_ptr<Step>& step) {
  std::lock_guard<std::mutex> lock(mu_);
  load_locked();
  Taken t;
  t.window = ++windows_;
  if (!load_error_.empty()) t.error = load_error_;
  else if (steps_.empty()) t.error = "script exhausted";
  if (t.error.empty()) {
    step = steps_.front();
    steps_.pop_front();
    const std::string where = "line " + std::to_string(step->line);
    if (step->kind == Step::Bad) t.error = where + ": " + step->problem;
    else if (step->kind != Step::Touch) t.error = where + ": the touch screen met another line";
  }
  if (!t.error.empty()) {
    step.reset();
    error_locked("window " + std::to_string(t.window) + " (touch): " + t.error);
  }
  return t;
}

void ScriptBackend::record_touch(const Taken& t, uint64_t offered, uint64_t accepted, const TouchScreen& screen) {
  if (transcript_.empty()) return;
  std::string j = "{\"window\":" + std::to_string(t.window) + ",\"generation\":\"old\",\"kind\":\"touch\"";
  j += ",\"offered\":" + std::to_string(offered) + ",\"accepted\":" + std::to_string(accepted);
  j += ",\"ignored\":" + std::to_string(offered - accepted);
  j += ",\"blocks_rejected\":" + std::to_string(screen.rejectedBlocks());
  j += t.answer.button == 1 ? ",\"answer\":\"ok\"" : ",\"answer\":\"cancel\"";
  if (!t.error.empty()) {
    j += ",\"script_error\":";
    json_text(j, t.error);
  }
  j += "}\n";
  write_transcript(j);
}

void ScriptBackend::gatherTouches(TouchScreen& screen) {
  std::shared_ptr<Step> st;
  Taken t = take_touch(st);
  SplitMix64 gen{st ? st->seed : 0};
  uint64_t offered = 0, accepted = 0;
  double now = 0;
  screen.begin(now, [&gen] { return static_cast<uint32_t>(gen.next()); });
  auto feed = [&](uint64_t interval_us, int x, int y) {
    now += static_cast<double>(interval_us) / 1e6;
    ++offered;
    if (screen.tap(now, x, y)) ++accepted;
  };
  auto generated = [&](uint64_t count) {
    for (uint64_t i = 0; i < count && !screen.done(); ++i) {
      const uint64_t interval = 20000 + gen.next() % 380001;
      const int x = static_cast<int>(gen.next() % kTouchBoardWidth);
      const int y = static_cast<int>(gen.next() % kTouchBoardHeight);
      feed(interval, x, y);
    }
  };
  if (st && st->touch == Step::FromFile) {
    std::ifstream in(st->file);
    if (!in) t.error = "cannot read the taps " + st->file;
    uint64_t interval = 0;
    int x = 0, y = 0;
    while (in && !screen.done() && (in >> interval >> x >> y)) feed(interval, x, y);
  } else if (st) {
    generated(st->count);
  }
  if (screen.done()) {
    t.answer.button = 1;
  } else {
    screen.cancel();
    if (st && st->touch != Step::Cancel && t.error.empty()) t.error = "touch taps exhausted";
  }
  if (!t.error.empty() && st) {
    std::lock_guard<std::mutex> lock(mu_);
    error_locked("window " + std::to_string(t.window) + " (touch): " + t.error);
  }
  record_touch(t, offered, accepted, screen);
}

DialogAnswer ScriptBackend::run(const DialogSpec& spec, bool modern) {
  Taken t = take(spec);
  if (t.held) {
    // The window stays open, and the UI thread with it (the old alert is modal), until release().
    std::unique_lock<std::mutex> lock(mu_);
    ++blocked_old_;
    cv_.notify_all();
    cv_.wait(lock, [&] { return permits_ > 0; });
    --permits_;
    --blocked_old_;
  }
  record(spec, modern, t, t.answer);
  return std::move(t.answer);
}

void ScriptBackend::show(const DialogSpec& spec, Completion completion) {
  UiThread::instance().post([this, spec, completion = std::move(completion)]() mutable {
    Taken t;
    try {
      t = take(spec);
    } catch (const std::exception& e) {
      SUPPORT_TRACE(SUPPORT_TRACE_ERROR, "rzui script: window \"%s\" failed: %s", spec.title.c_str(), e.what());
      t = Taken{};
    }
    if (t.held) {
      std::unique_lock<std::mutex> lock(mu_);
      if (permits_ == 0) {
        // Only this window waits: the UI thread goes on serving others.
        Pending p;
        p.spec = spec;
        p.answer = std::make_shared<DialogAnswer>(std::move(t.answer));
        p.completion = std::move(completion);
        p.error = t.error;
        pending_.push_back(std::move(p));
        held_numbers_.push_back(t.window);
        cv_.notify_all();
        return;
      }
      --permits_;
    }
    record(spec, true, t, t.answer);
    if (completion) completion(t.answer);
  });
}

void ScriptBackend::release() {
  std::unique_lock<std::mutex> lock(mu_);
  if (pending_.empty()) {
    ++permits_;
    cv_.notify_all();
    return;
  }
  Pending p = std::move(pending_.front());
  pending_.pop_front();
  size_t window = held_numbers_.front();
  held_numbers_.pop_front();
  lock.unlock();
  auto shared = std::make_shared<Pending>(std::move(p));
  UiThread::instance().post([this, shared, window] {
    Taken t;
    t.window = window;
    t.held = true;
    t.error = shared->error;
    record(shared->spec, true, t, *shared->answer);
    if (shared->completion) shared->completion(*shared->answer);
  });
}

std::size_t ScriptBackend::heldWindows() const {
  std::lock_guard<std::mutex> lock(mu_);
  return blocked_old_ + pending_.size();
}

bool ScriptBackend::waitHeld(std::size_t n, std::chrono::milliseconds timeout) const {
  std::unique_lock<std::mutex> lock(mu_);
  return cv_.wait_for(lock, timeout, [&] { return blocked_old_ + pending_.size() >= n; });
}

std::vector<std::string> ScriptBackend::errors() const {
  std::lock_guard<std::mutex> lock(mu_);
  return errors_;
}

}  // namespace ui
