// The shared test helpers: what every suite relies on when it starts programs, forks children,
// switches app homes and reads the trace.
#include "test_support.h"

#include "azu/support/registry.h"
#include "azu/support/trace.h"

#include <gtest/gtest.h>

#include <csignal>
#include <filesystem>
#include <stdexcept>
#include <thread>
#include <unistd.h>

namespace {

using namespace std::chrono_literals;
using azu::test::ProcessOptions;
using azu::test::run_child;
using azu::test::run_program;

TEST(RunProgram, SeparatesStreamsAndKeepsTheStatus) {
  auto r = run_program({"sh", "-c", "echo out; echo err >&2; exit 3"});
  EXPECT_EQ(r.status, 3);
  EXPECT_EQ(r.out, "out\n");
  EXPECT_EQ(r.err, "err\n");
}

TEST(RunProgram, LargeInputAndOutputAtOnceDoNotDeadlock) {
  // More than a pipe holds in both directions: the helper must write and read together.
  std::string input(4 << 20, 'x');
  for (std::size_t i = 0; i < input.size(); i += 4097) input[i] = static_cast<char>('a' + i % 26);
  ProcessOptions opts;
  opts.input = input;
  opts.timeout = 20s;
  auto r = run_program({"sh", "-c", "tee /dev/stderr"}, opts);
  EXPECT_EQ(r.status, 0);
  EXPECT_TRUE(r.out == input) << r.out.size();
  EXPECT_TRUE(r.err == input) << r.err.size();
}

TEST(RunProgram, EnvironmentAndFolder) {
  azu::test::ScopedEnv inherited("AZU_TEST_INHERITED", "yes");
  azu::test::ScopedEnv dropped("AZU_TEST_DROPPED", "no");
  azu::test::TempDir dir;
  ProcessOptions opts;
  opts.env = {"AZU_TEST_SET=a=b c", "AZU_TEST_INHERITED=replaced"};
  opts.env_unset = {"AZU_TEST_DROPPED"};
  opts.cwd = dir.path();
  auto r = run_program({"sh", "-c", "printf '%s|%s|%s|%s' \"$AZU_TEST_SET\" \"$AZU_TEST_INHERITED\" "
                                    "\"${AZU_TEST_DROPPED-unset}\" \"$(pwd -P)\""},
                       opts);
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "a=b c|replaced|unset|" + std::filesystem::canonical(dir.path()).string());

  ProcessOptions clear;
  clear.clear_env = true;
  clear.env = {"ONLY=1"};
  auto c = run_program({"/usr/bin/env"}, clear);
  EXPECT_EQ(c.out, "ONLY=1\n");
}

TEST(RunProgram, ArgumentsReachTheProgramUntouched) {
  auto r = run_program({"printf", "%s|", "a b", "$HOME", "*", "", "'\""});
  EXPECT_EQ(r.out, "a b|$HOME|*||'\"|");
}

TEST(RunProgram, MissingProgram) {
  auto r = run_program({"/nonexistent/program"});
  EXPECT_EQ(r.status, 127);
  EXPECT_NE(r.err.find("cannot run /nonexistent/program"), std::string::npos) << r.err;
}

TEST(RunProgram, TimeoutKillsTheWholeGroup) {
  azu::test::TempDir dir;
  const std::string pidfile = dir.file("pid");
  ProcessOptions opts;
  // Long enough for the shell to start its child and note it on a loaded machine.
  opts.timeout = 2s;
  const auto start = std::chrono::steady_clock::now();
  // A background child holding the output pipe open must not keep the helper waiting.
  auto r = run_program({"sh", "-c", "sleep 30 & echo $! >\"$0\"; wait", pidfile}, opts);
  EXPECT_EQ(r.status, azu::test::kTimedOut);
  EXPECT_LT(std::chrono::steady_clock::now() - start, 10s);
  const pid_t bg = static_cast<pid_t>(std::stol(azu::test::read_file(pidfile)));
  // The background sleep was killed with its group (it may linger briefly as a zombie of init).
  bool gone = false;
  for (int i = 0; i < 100 && !gone; ++i) {
    gone = kill(bg, 0) != 0 || azu::test::read_file("/proc/" + std::to_string(bg) + "/stat").find(" Z ") !=
                                    std::string::npos;
    if (!gone) std::this_thread::sleep_for(20ms);
  }
  EXPECT_TRUE(gone);
}

TEST(RunChild, ReportsHowTheChildEnded) {
  EXPECT_EQ(run_child([] { return 7; }), 7);
  EXPECT_EQ(run_child([] {}), 0);
  EXPECT_EQ(run_child([]() -> int { throw std::runtime_error("boom"); }), 125);
  EXPECT_EQ(run_child([] { raise(SIGKILL); }), 128 + SIGKILL);
  EXPECT_EQ(run_child([] { pause(); }, 200ms), azu::test::kTimedOut);
}

TEST(RunChild, TheChildWorksOnItsOwnCopy) {
  int value = 1;
  EXPECT_EQ(run_child([&value] {
              value = 2;
              return value;
            }),
            2);
  EXPECT_EQ(value, 1);
}

TEST(TempHome, EachHomeIsFreshAndTheOldOneComesBack) {
  azu::test::ScopedEnv outer("VELMORAGOST_HOME", "/nonexistent/outer-home");
  std::string first;
  {
    azu::test::TempHome home;
    first = home.path();
    EXPECT_EQ(std::string(std::getenv("VELMORAGOST_HOME")), first);
    ASSERT_EQ(support_registry_put_long("\\config\\Test\\Value", 5), 0u);
    EXPECT_TRUE(std::filesystem::exists(first));
    {
      // A second home does not see the first one's registry.
      azu::test::TempHome inner;
      int32_t v = 0;
      EXPECT_EQ(support_registry_get_long("\\config\\Test\\Value", &v), 2u);
    }
    EXPECT_EQ(std::string(std::getenv("VELMORAGOST_HOME")), first);
    int32_t v = 0;
    EXPECT_EQ(support_registry_get_long("\\config\\Test\\Value", &v), 0u);
    EXPECT_EQ(v, 5);
  }
  EXPECT_FALSE(std::filesystem::exists(first));
  EXPECT_EQ(std::string(std::getenv("VELMORAGOST_HOME")), "/nonexistent/outer-home");
}

TEST(TraceCapture, SeesLinesOfTheEnabledLevelsWhileAlive) {
  azu::test::TempHome home;
  {
    azu::test::TraceCapture trace(SUPPORT_TRACE_ERROR | SUPPORT_TRACE_WARNING | SUPPORT_TRACE_INFO);
    SUPPORT_TRACE(SUPPORT_TRACE_WARNING, "audit %d", 42);
    SUPPORT_TRACE(SUPPORT_TRACE_INFO, "info line");
    SUPPORT_TRACE(SUPPORT_TRACE_CALL, "res: 0x%x", 0u);
    EXPECT_EQ(trace.count("audit 42", SUPPORT_TRACE_WARNING), 1u) << trace.dump();
    EXPECT_TRUE(trace.contains("info line", SUPPORT_TRACE_INFO)) << trace.dump();
    EXPECT_FALSE(trace.contains("info line", SUPPORT_TRACE_WARNING));
    EXPECT_FALSE(trace.contains("res: 0x0")) << trace.dump();
    trace.clear();
    EXPECT_TRUE(trace.lines().empty());
  }
  EXPECT_EQ(std::getenv("VELMORAGOST_TRACE"), nullptr);
}

}  // namespace
