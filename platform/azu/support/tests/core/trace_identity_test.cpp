// The trace (line format, levels, destinations), the app home and the calling user's identity.
#include "azu/status.h"
#include "azu/support/home.h"
#include "azu/support/identity.h"
#include "azu/support/testing.h"
#include "azu/support/trace.h"
#include "test_support.h"

#include <gtest/gtest.h>

#include <regex>
#include <string>

#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

using azu::test::ScopedEnv;
using azu::test::TempDir;
using azu::test::TempHome;

namespace {
void traced_function() { dbtrace_print(SUPPORT_TRACE_WARNING, __func__, 42, "res: 0x%x %s", 0x57u, "done\n"); }
}  // namespace

TEST(Trace, LineFormatAndLevels) {
  TempHome home;
  {
    azu::test::TraceCapture cap;  // default levels: error and warning
    EXPECT_TRUE(support_print_is(nullptr, SUPPORT_TRACE_ERROR));
    EXPECT_TRUE(support_print_is(nullptr, SUPPORT_TRACE_WARNING));
    EXPECT_FALSE(support_print_is(nullptr, SUPPORT_TRACE_INFO));
    EXPECT_FALSE(support_print_is(nullptr, SUPPORT_TRACE_CALL));
    traced_function();
    dbtrace_print(SUPPORT_TRACE_INFO, "f", 1, "not shown");
    auto lines = cap.lines();
    ASSERT_EQ(lines.size(), 1u) << cap.dump();
    EXPECT_EQ(lines[0].level, SUPPORT_TRACE_WARNING);
    static const std::regex kLine(
        R"(\d{4}-\d\d-\d\d \d\d:\d\d:\d\d\.\d{3} \d+:\d+ WARNING traced_function\(#42\): res: 0x57 done)");
    EXPECT_TRUE(std::regex_match(lines[0].text, kLine)) << lines[0].text;
    EXPECT_NE(lines[0].text.find(" " + std::to_string(getpid()) + ":"), std::string::npos);
  }
  {
    azu::test::TraceCapture cap(SUPPORT_TRACE_INFO | SUPPORT_TRACE_CALL);
    EXPECT_FALSE(support_print_is(nullptr, SUPPORT_TRACE_WARNING));
    SUPPORT_TRACE(SUPPORT_TRACE_CALL, "res: 0x%x", 0u);
    SUPPORT_TRACE(SUPPORT_TRACE_ERROR, "hidden");
    SUPPORT_TRACE(SUPPORT_TRACE_INFO, "info %d", 3);
    EXPECT_EQ(cap.count(" CALL "), 1u) << cap.dump();
    EXPECT_EQ(cap.count("info 3", SUPPORT_TRACE_INFO), 1u);
    EXPECT_FALSE(cap.contains("hidden"));
  }
}

TEST(Trace, FileFromEnvironment) {
  TempDir dir;
  std::string file = dir.file("trace.log");
  {
    ScopedEnv mask("VELMORAGOST_TRACE", "0x1");
    ScopedEnv to("VELMORAGOST_TRACE_FILE", file.c_str());
    support::testing::reset();
    dbtrace_print(SUPPORT_TRACE_ERROR, "one", 1, "first");
    dbtrace_print(SUPPORT_TRACE_WARNING, "two", 2, "masked");
    dbtrace_print(SUPPORT_TRACE_ERROR, "three", 3, "third");
  }
  support::testing::reset();
  std::string text = azu::test::read_file(file);
  EXPECT_NE(text.find("ERROR one(#1): first\n"), std::string::npos) << text;
  EXPECT_NE(text.find("ERROR three(#3): third\n"), std::string::npos) << text;
  EXPECT_EQ(text.find("masked"), std::string::npos);
  struct stat st;
  ASSERT_EQ(::stat(file.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
}

TEST(Home, ResolutionAndLayout) {
  TempDir dir;
  {
    ScopedEnv h("VELMORAGOST_HOME", nullptr);
    ScopedEnv x("XDG_DATA_HOME", dir.file("xdg").c_str());
    support::testing::reset();
    EXPECT_EQ(std::string(support_home_dir()), dir.file("xdg/velmoragost_mobile"));
  }
  {
    ScopedEnv h("VELMORAGOST_HOME", nullptr);
    ScopedEnv x("XDG_DATA_HOME", nullptr);
    ScopedEnv u("HOME", dir.file("user").c_str());
    support::testing::reset();
    EXPECT_EQ(std::string(support_home_dir()), dir.file("user/.local/share/velmoragost_mobile"));
  }
  {
    // A home that cannot be made.
    azu::test::write_file(dir.file("plain"), "x");
    ScopedEnv h("VELMORAGOST_HOME", dir.file("plain/home").c_str());
    support::testing::reset();
    EXPECT_EQ(support_load_library(), AZU_NTE_SYS_ERR);
  }
  TempHome home;
  EXPECT_EQ(std::string(support_home_dir()), home.path());
  ASSERT_EQ(support_load_library(), 0u);
  ASSERT_EQ(support_load_library(), 0u);
  char user[256];
  size_t len = sizeof user;
  ASSERT_EQ(support_user_name(&len, user), 0u);
  struct Row {
    std::string rel;
    bool folder;
    unsigned mode;
  };
  const Row rows[] = {{"config/config.ini", false, 0644},
                      {"config/local.ini", false, 0600},
                      {"config/global.ini", false, 0644},
                      {"secrets", true, 0700},
                      {"secrets/protect.key", false, 0600},
                      {"run/mutex", true, 0755},
                      {std::string("keys/local/") + user, true, 0700},
                      {"keys/global", true, 0700},
                      {std::string("keys/hsm/local/") + user, true, 0700},
                      {"keys/hsm/global", true, 0700}};
  for (const Row& r : rows) {
    SCOPED_TRACE(r.rel);
    struct stat st;
    ASSERT_EQ(::stat(home.file(r.rel).c_str(), &st), 0);
    EXPECT_EQ(S_ISDIR(st.st_mode), r.folder);
    EXPECT_EQ(st.st_mode & 0777, r.mode);
  }
  char buf[4096];
  len = sizeof buf;
  ASSERT_EQ(support_home_path(buf, &len), 0u);
  EXPECT_EQ(std::string(buf), home.path());
}

TEST(Identity, UserIdNameAndOverride) {
  TempHome home;
  const std::string uid = std::to_string(geteuid());
  size_t len = 0;
  ASSERT_EQ(support_user_id(&len, nullptr), 0u);
  EXPECT_EQ(len, uid.size() + 1);
  char buf[64];
  len = sizeof buf;
  ASSERT_EQ(support_user_id(&len, buf), 0u);
  EXPECT_EQ(std::string(buf), uid);
  len = uid.size();  // no room for the NUL
  EXPECT_EQ(support_user_id(&len, buf), AZU_ERROR_INSUFFICIENT_BUFFER);
  EXPECT_EQ(len, uid.size() + 1);
  struct passwd* pw = getpwuid(geteuid());
  len = sizeof buf;
  ASSERT_EQ(support_user_name(&len, buf), 0u);
  EXPECT_EQ(std::string(buf), pw ? pw->pw_name : uid);
  EXPECT_EQ(support_is_system_user_id(nullptr), geteuid() == 0);
  EXPECT_TRUE(support_is_system_user_id("0"));
  EXPECT_FALSE(support_is_system_user_id("1000"));

  support::testing::set_user_id("4242");
  len = sizeof buf;
  ASSERT_EQ(support_user_id(&len, buf), 0u);
  EXPECT_EQ(std::string(buf), "4242");
  EXPECT_FALSE(support_is_system_user_id(nullptr));
  len = sizeof buf;
  ASSERT_EQ(support_user_name(&len, buf), 0u);
  struct passwd* other = getpwuid(4242);
  EXPECT_EQ(std::string(buf), other ? other->pw_name : "4242");
  support::testing::reset();
  len = sizeof buf;
  ASSERT_EQ(support_user_id(&len, buf), 0u);
  EXPECT_EQ(std::string(buf), uid) << "reset drops the override";
}
