// The azu-config tool against a temporary home.
#include "test_support.h"

#include <gtest/gtest.h>

#include <string>

using azu::test::ProcessOptions;
using azu::test::run_program;
using azu::test::TempHome;

TEST(AzuConfig, PutGetSearchDelete) {
  TempHome home;
  const std::string tool = azu::test::binary_dir() + "/bin/azu-config";
  ProcessOptions opts;
  opts.env = {"VELMORAGOST_HOME=" + home.path()};
  struct Row {
    std::vector<std::string> args;
    int status;
    std::string out;
  };
  const Row rows[] = {
      {{"put", "\\CONFIG\\Parameters\\Cached", "long", "12"}, 0, ""},
      {{"get", "\\config\\parameters\\cached"}, 0, "12\n"},
      {{"put", "\\config\\parameters\\name", "string", "some text"}, 0, ""},
      {{"put", "\\config\\parameters\\blob", "hex", "00A1ff"}, 0, ""},
      {{"put", "\\config\\parameters\\flag", "bool", "1"}, 0, ""},
      {{"put", "\\config\\parameters\\list", "multi", "a", "b c"}, 0, ""},
      {{"put", "\\config\\parameters\\Sub\\x", "long", "-3"}, 0, ""},
      {{"get", "\\config\\parameters\\name"}, 0, "some text\n"},
      {{"get", "\\config\\parameters\\blob"}, 0, "00a1ff\n"},
      {{"get", "\\config\\parameters\\flag"}, 0, "1\n"},
      {{"get", "\\config\\parameters\\list"}, 0, "\"a\"\n\"b c\"\n"},
      {{"get", "\\config\\parameters\\sub\\x"}, 0, "-3\n"},
      {{"search", "\\config\\parameters"}, 0, "Sub\\\nCached\nname\nblob\nflag\nlist\n"},
      {{"delete", "\\config\\parameters\\name"}, 0, ""},
      {{"delete", "\\config\\parameters\\sub"}, 0, ""},
      {{"search", "\\config\\parameters"}, 0, "Cached\nblob\nflag\nlist\n"},
      {{"get", "\\config\\parameters\\name"}, 1, ""},
      {{"delete", "\\config\\parameters\\name"}, 1, ""},
      {{"put", "\\config\\parameters\\n", "long", "twelve"}, 2, ""},
      {{"put", "\\config\\parameters\\n", "float", "1"}, 2, ""},
      {{"get", "no-backslash"}, 1, ""},
      {{"frobnicate", "\\config"}, 2, ""},
  };
  for (const Row& r : rows) {
    std::vector<std::string> argv = {tool};
    argv.insert(argv.end(), r.args.begin(), r.args.end());
    SCOPED_TRACE(r.args[0] + " " + r.args[1]);
    auto res = run_program(argv, opts);
    EXPECT_EQ(res.status, r.status) << res.output();
    EXPECT_EQ(res.out, r.out);
    if (r.status) {
      EXPECT_FALSE(res.err.empty());
    }
  }
}
