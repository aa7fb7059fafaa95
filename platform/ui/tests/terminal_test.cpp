// The terminal backend on a pseudo-terminal: masked entry, the end of input as Cancel, the save
// question, lists, key presses as touch-screen taps, and the terminal's settings back after every
// window and after a signal.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <future>
#include <string>
#include <vector>

#include "fake_screen.h"
#include "ui/terminal.h"

namespace {

class Pty : public ::testing::Test {
 protected:
  void SetUp() override {
    char name[256];
    ASSERT_EQ(openpty(&master, &slave, name, nullptr, nullptr), 0) << std::strerror(errno);
    path = name;
    ASSERT_EQ(tcgetattr(slave, &before), 0);
  }
  void TearDown() override {
    if (master >= 0) ::close(master);
    if (slave >= 0) ::close(slave);
  }
  // Reads what the backend wrote until needle appears (or 10 s pass).
  std::string read_until(const std::string& needle) {
    auto end = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (out.find(needle) == std::string::npos && std::chrono::steady_clock::now() < end) {
      pollfd p{master, POLLIN, 0};
      if (::poll(&p, 1, 100) > 0) {
        char buf[512];
        ssize_t n = ::read(master, buf, sizeof(buf));
        if (n > 0) out.append(buf, static_cast<size_t>(n));
      }
    }
    return out;
  }
  void type(const std::string& s) { ASSERT_EQ(::write(master, s.data(), s.size()), (ssize_t)s.size()); }
  bool restored() {
    termios now;
    if (tcgetattr(slave, &now) != 0) return false;
    return now.c_lflag == before.c_lflag && now.c_iflag == before.c_iflag &&
           now.c_oflag == before.c_oflag && std::memcmp(now.c_cc, before.c_cc, sizeof(now.c_cc)) == 0;
  }
  int master = -1, slave = -1;
  std::string path, out;
  termios before{};
};

TEST_F(Pty, SecretEntryIsMaskedAndSettingsComeBack) {
  ui::TerminalBackend b(path);
  auto f = std::async(std::launch::async, [&] {
    ui::SecureString s;
    bool save = false;
    int r = b.queryField("Sign", "Enter the PIN", s, true, true, true, &save);
    return std::make_tuple(r, std::string(s.view()), save);
  });
  read_until("> ");
  type("12x\x7f" "34\r");
  read_until("Remember password? [y/N] ");
  type("y\n");
  auto [r, pin, save] = f.get();
  EXPECT_EQ(r, 1);
  EXPECT_EQ(pin, "1234");
  EXPECT_TRUE(save);
  EXPECT_NE(out.find("== Sign =="), std::string::npos);
  EXPECT_EQ(out.find("1234"), std::string::npos) << out;
  EXPECT_EQ(out.find("12x"), std::string::npos) << out;
  EXPECT_NE(out.find("***\b \b**"), std::string::npos) << out;
  EXPECT_TRUE(restored());
}

TEST_F(Pty, EndOfInputAndCtrlCAreCancel) {
  for (const char* key : {"\x04", "ab\x03"}) {
    SCOPED_TRACE(key[0] == 4 ? "Ctrl-D" : "Ctrl-C");
    ui::TerminalBackend b(path);
    auto f = std::async(std::launch::async, [&] {
      ui::SecureString s;
      // The switch is shown disabled: no save question.
      bool save = false;
      int r = b.queryField("T", "M", s, true, true, false, &save);
      return std::make_pair(r, s.empty());
    });
    out.clear();
    read_until("> ");
    type(key);
    auto [r, empty] = f.get();
    EXPECT_EQ(r, 0);
    EXPECT_TRUE(empty);
    EXPECT_EQ(out.find("Remember"), std::string::npos);
    EXPECT_TRUE(restored());
  }
}

TEST_F(Pty, MessagesListsAndTwoFields) {
  ui::TerminalBackend b(path);
  auto m = std::async(std::launch::async, [&] { return b.displayMessage("T", "Go on?"); });
  read_until("[0] Cancel  [1] OK: ");
  type("1\n");
  EXPECT_EQ(m.get(), 1);
  auto l = std::async(std::launch::async, [&] { return b.selectList("Containers", {"one", "two"}); });
  read_until("Number (0 to cancel): ");
  type("9\n");  // out of range: asked again
  out.clear();
  read_until("Number (0 to cancel): ");
  type("2\n");
  EXPECT_EQ(l.get(), 2);
  auto t = std::async(std::launch::async, [&] {
    ui::SecureString a, c;
    int r = b.queryTwoFields("New", "", a, c);
    return std::make_tuple(r, std::string(a.view()), std::string(c.view()));
  });
  out.clear();
  read_until("> ");
  type("n1\r");
  out.clear();
  read_until("> ");
  type("n2\r");
  auto [r, a, c] = t.get();
  EXPECT_EQ(r, 1);
  EXPECT_EQ(a, "n1");
  EXPECT_EQ(c, "n2");
  EXPECT_TRUE(restored());
}

TEST_F(Pty, ASignalDuringEntryLeavesTheTerminalAsItWas) {
  pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    ui::TerminalBackend b(path);
    ui::SecureString s;
    b.queryField("T", "M", s, true, false, false, nullptr);
    _exit(0);
  }
  read_until("> ");
  // The entry mode is on now.
  termios during;
  ASSERT_EQ(tcgetattr(slave, &during), 0);
  EXPECT_EQ(during.c_lflag & ECHO, 0u);
  kill(pid, SIGTERM);
  int status = 0;
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFSIGNALED(status));
  EXPECT_EQ(WTERMSIG(status), SIGTERM);
  EXPECT_TRUE(restored());
}

TEST(Terminal, WithoutATerminalEveryWindowIsCancelled) {
  ui::TerminalBackend b("/nonexistent/tty");
  EXPECT_EQ(b.displayMessage("t", "m"), 0);
}

using Taps = uitest::FakeScreen;

// Every key press is a tap at its monotonic time, placed by the microseconds and the key.
TEST_F(Pty, KeyPressesAreTapsAtTheirTime) {
  ui::TerminalBackend b(path);
  Taps screen(3);
  auto f = std::async(std::launch::async, [&] { b.gatherTouches(screen); });
  read_until("0/3");
  EXPECT_NE(out.find("== Tap ==\r\nPress keys at random moments; q or Esc: Stop"), std::string::npos) << out;
  type("a");
  read_until("1/3");
  type("Zb");
  read_until("3/3");
  f.get();
  EXPECT_FALSE(screen.cancelled);
  ASSERT_EQ(screen.taps.size(), 3u);
  const char keys[] = {'a', 'Z', 'b'};
  for (size_t i = 0; i < 3; ++i) {
    const Taps::Tap& t = screen.taps[i];
    EXPECT_GE(t.t, screen.start);
    const uint64_t key = static_cast<unsigned char>(keys[i]);
    bool placed = false;
    // The time stamp in seconds against the microseconds of the same clock reading.
    for (int64_t d = -1; d <= 1; ++d) {
      const uint64_t us = static_cast<uint64_t>(static_cast<int64_t>(t.t * 1e6) + d);
      placed |= t.x == static_cast<int>((us + 7 * key) % 320) && t.y == static_cast<int>(((us >> 9) + 13 * key) % 480);
    }
    EXPECT_TRUE(placed) << i << ": " << t.x << "," << t.y;
  }
  EXPECT_TRUE(restored());
}

TEST_F(Pty, QEscapeAndTheEndOfInputCancelTheTouchScreen) {
  for (const char* key : {"q", "\x1b", "\x04"}) {
    SCOPED_TRACE(static_cast<int>(key[0]));
    ui::TerminalBackend b(path);
    Taps screen(5);
    out.clear();
    auto f = std::async(std::launch::async, [&] { b.gatherTouches(screen); });
    read_until("0/5");
    type(std::string("x") + key);
    f.get();
    EXPECT_TRUE(screen.cancelled);
    EXPECT_EQ(screen.taps.size(), 1u);
    EXPECT_TRUE(restored());
  }
  Taps none(5);
  ui::TerminalBackend("/nonexistent/tty").gatherTouches(none);
  EXPECT_TRUE(none.cancelled);
}

TEST_F(Pty, ASignalWhileGatheringLeavesTheTerminalAsItWas) {
  pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    ui::TerminalBackend b(path);
    Taps screen(100);
    b.gatherTouches(screen);
    _exit(0);
  }
  read_until("0/100");
  termios during;
  ASSERT_EQ(tcgetattr(slave, &during), 0);
  EXPECT_EQ(during.c_lflag & (ICANON | ECHO), 0u);
  kill(pid, SIGTERM);
  int status = 0;
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFSIGNALED(status));
  EXPECT_TRUE(restored());
}

}  // namespace
