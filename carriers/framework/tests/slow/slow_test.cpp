// A media script that runs past the time limit is killed and fails the run.
#include <gtest/gtest.h>

#include <chrono>

#include "carriers/framework/tests/fsstores/helpers.h"

namespace {

TEST(MediaScript, KilledAfterFiveSeconds) {
  azu::test::TempHome home;
  std::string script = home.path() + "/slow.sh";
  std::string pidfile = home.path() + "/slow.pid";
  fstest::write_script(script, "echo $$ > " + pidfile + "\nsleep 6\necho /tmp\n");
  fstest::write_config("[CONFIG\\KeyDevices\\FLASH]\nScript = string:\"media\"\n[CONFIG\\Apppath]\nmedia = string:\"" +
                       script + "\"\n");
  std::vector<std::string> lines;
  auto t0 = std::chrono::steady_clock::now();
  EXPECT_EQ(carriers::fs::media_script("\\CONFIG\\KeyDevices\\FLASH", "find", "L", lines), 0x80100017u);
  auto took = std::chrono::steady_clock::now() - t0;
  EXPECT_GE(took, std::chrono::milliseconds(4900));
  EXPECT_LT(took, std::chrono::milliseconds(5900));
  EXPECT_TRUE(lines.empty());
  // The killed script was reaped: no zombie of it is left.
  std::string pid = azu::test::read_file(pidfile);
  while (!pid.empty() && pid.back() == '\n') pid.pop_back();
  std::string stat = "/proc/" + pid + "/stat";
  EXPECT_FALSE(fstest::exists(stat)) << "the script process is still there";
}

}  // namespace
