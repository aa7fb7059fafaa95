#include "ui/terminal.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <random>

#include "azu/support/trace.h"
#include "fd_io.h"

namespace ui {

namespace {

constexpr size_t kMaxEntry = 4096;
// Lines of the terminal that a paged list leaves to its header, the Cancel row and the prompt.
constexpr int kListChromeLines = 4;
constexpr int kDefaultLines = 24;
const int kSignals[] = {SIGINT, SIGTERM, SIGHUP, SIGQUIT};
constexpr int kSignalCount = sizeof(kSignals) / sizeof(kSignals[0]);

// The terminal being used and its settings before the window, for the signal handler.
volatile sig_atomic_t g_active = 0;
int g_fd = -1;
struct termios g_saved;
struct sigaction g_old[kSignalCount];

void on_signal(int sig) {
  if (g_active) tcsetattr(g_fd, TCSANOW, &g_saved);
  for (int i = 0; i < kSignalCount; ++i)
    if (kSignals[i] == sig) sigaction(sig, &g_old[i], nullptr);
  raise(sig);
}

// Opens the terminal and puts everything back when it goes: settings, signal actions, the fd.
class Session {
 public:
  explicit Session(const std::string& device) {
    fd_ = ::open(device.c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC);
    if (fd_ < 0) return;
    if (tcgetattr(fd_, &saved_) != 0) {
      ::close(fd_);
      fd_ = -1;
      return;
    }
    g_fd = fd_;
    g_saved = saved_;
    struct sigaction sa;
    std::memset(&sa, 0, sizeof(sa));
    sa.sa_handler = on_signal;
    sigemptyset(&sa.sa_mask);
    for (int i = 0; i < kSignalCount; ++i) sigaction(kSignals[i], &sa, &g_old[i]);
    g_active = 1;
  }
  ~Session() {
    if (fd_ < 0) return;
    restore();
    g_active = 0;
    for (int i = 0; i < kSignalCount; ++i) sigaction(kSignals[i], &g_old[i], nullptr);
    ::close(fd_);
  }
  Session(const Session&) = delete;
  Session& operator=(const Session&) = delete;

  bool ok() const { return fd_ >= 0; }

  void restore() { tcsetattr(fd_, TCSANOW, &saved_); }

  // Every key as it is pressed: no echo, no line editing, no signal keys.
  void raw() {
    struct termios t = saved_;
    t.c_lflag &= ~(ICANON | ECHO | ISIG | IEXTEN);
    t.c_iflag &= ~(IXON | ICRNL | INLCR | IGNCR);
    t.c_cc[VMIN] = 1;
    t.c_cc[VTIME] = 0;
    tcsetattr(fd_, TCSANOW, &t);
  }

  // The terminal's height in lines (24 when it does not say).
  int lines() const {
    struct winsize w;
    std::memset(&w, 0, sizeof w);
    if (ioctl(fd_, TIOCGWINSZ, &w) != 0 || w.ws_row == 0) return kDefaultLines;
    return w.ws_row;
  }

  void write(const std::string& s) { write_all(fd_, s.data(), s.size()); }

  // One byte; false at the end of input (or an error).
  bool get(char& c) {
    for (;;) {
      ssize_t n = ::read(fd_, &c, 1);
      if (n == 1) return true;
      if (n < 0 && errno == EINTR) continue;
      return false;
    }
  }

  // A visible line in the terminal's own line mode; false at the end of input.
  bool line(std::string& out) {
    struct termios t = saved_;
    t.c_lflag |= ICANON | ECHO | ISIG;
    tcsetattr(fd_, TCSANOW, &t);
    out.clear();
    char c;
    for (;;) {
      if (!get(c)) {
        restore();
        return false;
      }
      if (c == '\n') break;
      if (out.size() < 256) out.push_back(c);
    }
    restore();
    while (!out.empty() && (out.back() == '\r' || out.back() == ' ')) out.pop_back();
    while (!out.empty() && out.front() == ' ') out.erase(out.begin());
    return true;
  }

  // An entry read key by key: masked with '*' when secure, echoed otherwise. false for Cancel
  // (Ctrl-C, Ctrl-D on an empty entry, end of input).
  bool entry(SecureString& out, bool secure, const std::string& prompt) {
    struct termios t = saved_;
    t.c_lflag &= ~(ICANON | ECHO | ISIG | IEXTEN);
    t.c_iflag |= ICRNL;
    t.c_cc[VMIN] = 1;
    t.c_cc[VTIME] = 0;
    // The entry mode is on before the prompt shows, so nothing typed after it is echoed.
    tcsetattr(fd_, TCSANOW, &t);
    write(prompt);
    out.clear();
    bool done = false;
    char c;
    while (!done) {
      if (!get(c)) break;
      unsigned char u = static_cast<unsigned char>(c);
      if (c == '\n' || c == '\r') {
        done = true;
      } else if (u == 0x03) {  // Ctrl-C
        break;
      } else if (u == 0x04) {  // Ctrl-D: the end of input on an empty entry
        if (out.empty()) break;
      } else if (u == 0x7F || u == 0x08) {
        if (!out.empty()) {
          // One character back: drop UTF-8 continuation bytes with their lead byte.
          while (!out.empty() && (static_cast<unsigned char>(out.data()[out.size() - 1]) & 0xC0) == 0x80)
            out.pop_back();
          out.pop_back();
          write("\b \b");
        }
      } else if (u == 0x15) {  // Ctrl-U
        while (!out.empty()) {
          if ((static_cast<unsigned char>(out.data()[out.size() - 1]) & 0xC0) != 0x80) write("\b \b");
          out.pop_back();
        }
      } else if (u >= 0x20) {
        if (out.size() < kMaxEntry) {
          out.push_back(c);
          if ((u & 0xC0) != 0x80) write(secure ? std::string("*") : std::string(1, c));
          else if (!secure) write(std::string(1, c));
        }
      }
    }
    c = 0;
    restore();
    write("\n");
    if (!done) out.clear();
    return done;
  }

 private:
  int fd_ = -1;
  struct termios saved_;
};

bool yes(const std::string& s) { return s == "y" || s == "Y" || s == "yes" || s == "Yes"; }

// A number 0 to max typed on a line, else -1.
long chosen_number(const std::string& s, size_t max) {
  char* e = nullptr;
  errno = 0;
  long n = s.empty() ? -1 : std::strtol(s.c_str(), &e, 10);
  if (errno || !e || *e || n < 0 || static_cast<size_t>(n) > max) return -1;
  return n;
}

// A list paged by its screen model, one page of the terminal's height at a time; the end of input
// and ten unusable answers in a row cancel it.
int page_list(Session& tty, ListScreen& screen) {
  const int fit = std::max(1, tty.lines() - kListChromeLines);
  int bad = 0;
  while (screen.result() < 0 && bad < 10) {
    screen.layout(fit);
    std::string page = "\n" + screen.header() + "\n";
    for (int row = 0; row < screen.rowCount(); ++row)
      page += "  " + std::to_string(row + 1) + ") " + screen.rowText(row) + (screen.rowEnabled(row) ? "" : " -") + "\n";
    page += "  0) " + screen.cancelText() + "\n";
    tty.write(page + "Number: ");
    std::string s;
    if (!tty.line(s)) {
      tty.write("\n");
      break;
    }
    const long n = chosen_number(s, static_cast<size_t>(screen.rowCount()));
    if (n < 0) {
      ++bad;
      continue;
    }
    bad = 0;
    screen.choose(static_cast<int>(n) - 1);
  }
  if (screen.result() < 0) screen.choose(-1);
  return screen.result();
}

double monotonic_seconds(uint64_t& micros) {
  struct timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  micros = static_cast<uint64_t>(ts.tv_sec) * 1000000u + static_cast<uint64_t>(ts.tv_nsec) / 1000u;
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}

void write_progress(Session& tty, const TouchScreen& screen) {
  tty.write("\r" + std::to_string(screen.taken()) + "/" + std::to_string(screen.needed()) + "  ");
}

}  // namespace

DialogAnswer TerminalBackend::run(const DialogSpec& spec, bool) {
  DialogAnswer a;
  a.button = 0;
  Session tty(device_);
  if (!tty.ok()) {
    SUPPORT_TRACE(SUPPORT_TRACE_WARNING, "rzui: no terminal (%s: %s), window \"%s\" cancelled",
                  device_.c_str(), std::strerror(errno), spec.title.c_str());
    return a;
  }
  if (spec.kind == WindowKind::List && spec.screen != nullptr) {
    // A list screen shows no title.
    a.button = page_list(tty, *spec.screen);
    return a;
  }
  std::string head = "\n== " + spec.title + " ==\n";
  if (!spec.message.empty()) head += spec.message + "\n";
  tty.write(head);

  switch (spec.kind) {
    case WindowKind::Message: {
      if (!spec.has_button1 && !spec.has_button2) {
        a.button = -1;
        return a;
      }
      std::string choices;
      if (spec.has_button1) choices += "[0] " + spec.button1;
      if (spec.has_button2) choices += std::string(choices.empty() ? "" : "  ") + "[1] " + spec.button2;
      for (int round = 0; round < 10; ++round) {
        tty.write(choices + ": ");
        std::string s;
        if (!tty.line(s)) {
          tty.write("\n");
          a.button = spec.has_button1 ? 0 : -1;
          return a;
        }
        if (s == "0" && spec.has_button1) return a.button = 0, a;
        if (s == "1" && spec.has_button2) return a.button = 1, a;
      }
      a.button = spec.has_button1 ? 0 : -1;
      return a;
    }
    case WindowKind::Field: {
      if (!tty.entry(a.out1, spec.secure1, spec.placeholder1.empty() ? "> " : spec.placeholder1 + ": "))
        return a;
      if (spec.show_switch && spec.switch_enabled) {
        tty.write("Remember password? [y/N] ");
        std::string s;
        if (tty.line(s)) a.save = yes(s);
        else tty.write("\n");
      }
      a.button = 1;
      return a;
    }
    case WindowKind::TwoFields: {
      if (!tty.entry(a.out1, spec.secure1, spec.placeholder1.empty() ? "> " : spec.placeholder1 + ": "))
        return a;
      if (!tty.entry(a.out2, spec.secure2, spec.placeholder2.empty() ? "> " : spec.placeholder2 + ": ")) {
        a.out1.clear();
        return a;
      }
      a.button = 1;
      return a;
    }
    case WindowKind::List: {
      std::string list;
      for (size_t i = 0; i < spec.items.size(); ++i)
        list += "  " + std::to_string(i + 1) + ") " + spec.items[i] + "\n";
      tty.write(list);
      for (int round = 0; round < 10; ++round) {
        tty.write("Number (0 to cancel): ");
        std::string s;
        if (!tty.line(s)) {
          tty.write("\n");
          return a;
        }
        const long n = chosen_number(s, spec.items.size());
        if (n >= 0) {
          a.button = static_cast<int>(n);
          return a;
        }
      }
      return a;
    }
  }
  return a;
}

// Every key press is a tap at its time: the position mixes the microseconds with the key, so the
// entropy comes mainly from the timing. q, Esc, Ctrl-C and the end of input cancel.
void TerminalBackend::gatherTouches(TouchScreen& screen) {
  Session tty(device_);
  if (!tty.ok()) {
    SUPPORT_TRACE(SUPPORT_TRACE_WARNING, "rzui: no terminal (%s: %s), the touch screen is cancelled",
                  device_.c_str(), std::strerror(errno));
    screen.cancel();
    return;
  }
  tty.write("\n== " + screen.label() + " ==\nPress keys at random moments; q or Esc: " + screen.cancelTitle() + "\n");
  tty.raw();
  std::random_device source;
  uint64_t micros = 0;
  screen.begin(monotonic_seconds(micros), [&source] { return static_cast<uint32_t>(source()); });
  write_progress(tty, screen);
  char c = 0;
  while (!screen.done()) {
    if (!tty.get(c) || c == 'q' || c == 0x1B || c == 0x03 || c == 0x04) {
      screen.cancel();
      break;
    }
    const double t = monotonic_seconds(micros);
    const uint64_t key = static_cast<unsigned char>(c);
    const int x = static_cast<int>((micros + 7 * key) % kTouchBoardWidth);
    const int y = static_cast<int>(((micros >> 9) + 13 * key) % kTouchBoardHeight);
    screen.tap(t, x, y);
    write_progress(tty, screen);
  }
  c = 0;
  micros = 0;
  tty.restore();
  tty.write("\n");
}

}  // namespace ui
