// tests/util/netns-run: a private network namespace with only loopback, up.
#include "test_support.h"

#include <gtest/gtest.h>

#include <algorithm>

using azu::test::netns_run;
using azu::test::run_program;
using azu::test::TempDir;

namespace {

TEST(NetnsRun, OnlyLoopbackAndUp) {
  auto r = run_program({netns_run(), "ip", "-o", "link"});
  ASSERT_EQ(r.status, 0) << r.output();
  EXPECT_EQ(std::count(r.out.begin(), r.out.end(), '\n'), 1) << r.out;
  EXPECT_EQ(r.out.rfind("1: lo: <LOOPBACK,UP", 0), 0u) << r.out;
}

TEST(NetnsRun, PassesArgumentsAndStatusThrough) {
  auto r = run_program({netns_run(), "sh", "-c", "printf '%s|' \"$@\"; exit 7", "sh", "a b", "$x", ""});
  EXPECT_EQ(r.status, 7) << r.output();
  EXPECT_EQ(r.out, "a b|$x||");
}

TEST(NetnsRun, HttpServerOnLoopbackAnswersCurl) {
  TempDir dir;
  azu::test::write_file(dir.file("hello.txt"), "hello from loopback\n");
  // The server is bounded in time and killed once curl has its answer.
  const char* script =
      "cd \"$1\" || exit 3\n"
      "timeout 20 /usr/bin/python3 -m http.server --bind 127.0.0.1 8000 >server.log 2>&1 &\n"
      "srv=$!\n"
      "trap 'kill $srv 2>/dev/null' EXIT\n"
      "for i in $(seq 200); do\n"
      "  if curl -fsS --noproxy '*' --max-time 5 http://127.0.0.1:8000/hello.txt; then exit 0; fi\n"
      "  sleep 0.05\n"
      "done\n"
      "cat server.log >&2\n"
      "exit 4\n";
  azu::test::ProcessOptions opts;
  opts.timeout = std::chrono::seconds(40);
  auto r = run_program({netns_run(), "sh", "-c", script, "sh", dir.path()}, opts);
  EXPECT_EQ(r.status, 0) << r.output();
  EXPECT_NE(r.out.find("hello from loopback\n"), std::string::npos) << r.output();
}

}  // namespace
