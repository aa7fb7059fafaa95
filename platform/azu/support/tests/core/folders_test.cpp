// Key-store folders from configuration-style names; directory listing.
#include "azu/status.h"
#include "azu/support/folders.h"
#include "azu/support/identity.h"
#include "azu/support/testing.h"
#include "test_support.h"

#include <gtest/gtest.h>

#include <cstring>
#include <map>
#include <string>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

using azu::test::TempHome;

namespace {

std::string user_name() {
  char buf[512];
  size_t len = sizeof buf;
  EXPECT_EQ(support_user_name(&len, buf), 0u);
  return buf;
}

}  // namespace

TEST(Folders, Path2DirTable) {
  TempHome home;
  support::testing::set_user_id("1000");
  std::string user = user_name();
  ASSERT_FALSE(user.empty());
  struct Row {
    const char* cfg;
    uint32_t status;
    std::string dir;  // relative to the home
    unsigned mode;
  };
  const Row rows[] = {
      {"\\protected_local", 0, "keys/local/" + user, 0700},
      {"\\PROTECTED_LOCAL\\hsm_keys", 0, "keys/hsm/local/" + user, 0700},
      {"\\protected_global", 0, "keys/global", 0700},
      {"\\protected_global\\hsm_keys", 0, "keys/hsm/global", 0700},
      {"\\protected_local\\store1", 0, "keys/local/" + user + "/store1", 0700},
      {"\\protected_local\\..", AZU_ERROR_INVALID_PARAMETER, "", 0},
      {"\\protected_local\\.", AZU_ERROR_INVALID_PARAMETER, "", 0},
      {"\\protected_global\\..\\..\\etc", AZU_ERROR_INVALID_PARAMETER, "", 0},
      {"\\protected_local\\a/b", AZU_ERROR_INVALID_PARAMETER, "", 0},
      {"\\protected_local\\\\x", AZU_ERROR_INVALID_PARAMETER, "", 0},
      {"protected_local", AZU_ERROR_INVALID_PARAMETER, "", 0},
      {"\\..", AZU_ERROR_INVALID_PARAMETER, "", 0},
      {"\\elsewhere", AZU_ERROR_FILE_NOT_FOUND, "", 0},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.cfg);
    char buf[4096];
    size_t len = sizeof buf;
    ASSERT_EQ(support_path2dir(r.cfg, buf, &len), r.status);
    if (r.status) continue;
    EXPECT_EQ(std::string(buf), home.file(r.dir));
    EXPECT_EQ(len, std::strlen(buf) + 1);
    struct stat st;
    ASSERT_EQ(::stat(buf, &st), 0);
    EXPECT_TRUE(S_ISDIR(st.st_mode));
    EXPECT_EQ(st.st_mode & 0777, r.mode);
  }
  // The per-user root gets 0700 back every time it is resolved.
  ASSERT_EQ(::chmod(home.file("keys/local/" + user).c_str(), 0755), 0);
  size_t len = 0;
  ASSERT_EQ(support_path2dir("\\protected_local", nullptr, &len), 0u);
  EXPECT_EQ(len, home.file("keys/local/" + user).size() + 1);
  struct stat st;
  ASSERT_EQ(::stat(home.file("keys/local/" + user).c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  char small[8];
  len = sizeof small;
  EXPECT_EQ(support_path2dir("\\protected_local", small, &len), AZU_ERROR_MORE_DATA);
  EXPECT_EQ(len, home.file("keys/local/" + user).size() + 1);
}

TEST(Folders, NextentKinds) {
  azu::test::TempDir dir;
  ASSERT_EQ(::mkdir(dir.file("sub").c_str(), 0700), 0);
  azu::test::write_file(dir.file("file"), "x");
  azu::test::write_file(dir.file(".hidden"), "x");
  ASSERT_EQ(::mkdir(dir.file(".hiddendir").c_str(), 0700), 0);
  ASSERT_EQ(::symlink("sub", dir.file("link_to_sub").c_str()), 0);
  ASSERT_EQ(::symlink("nowhere", dir.file("dangling").c_str()), 0);
  ASSERT_EQ(::mkfifo(dir.file("fifo").c_str(), 0600), 0);

  support_dir* d = nullptr;
  size_t max = 0;
  ASSERT_EQ(support_opendir(dir.path().c_str(), &d, &max), 0u);
  EXPECT_EQ(max, 255u);
  std::map<std::string, int> kinds;
  bool short_seen = false;
  while (true) {
    char name[256];
    size_t len = short_seen ? sizeof name : 2;  // the first call is short: the entry is kept
    int kind = -1;
    uint32_t r = support_nextent(d, name, &len, &kind);
    if (r == AZU_ERROR_MORE_DATA) {
      EXPECT_GT(len, 2u);
      short_seen = true;
      continue;
    }
    if (r == AZU_ERROR_FILE_NOT_FOUND) break;
    ASSERT_EQ(r, 0u);
    short_seen = true;
    kinds[name] = kind;
  }
  EXPECT_EQ(support_closedir(d), 0u);
  const std::map<std::string, int> expected = {
      {".", 0}, {"..", 0}, {".hidden", 0}, {".hiddendir", 0}, {"sub", 2}, {"file", 1},
      {"link_to_sub", 2}, {"dangling", 0}, {"fifo", 1}};
  EXPECT_EQ(kinds, expected);
  EXPECT_EQ(support_opendir(dir.file("absent").c_str(), &d, &max), AZU_ERROR_FILE_NOT_FOUND);
  EXPECT_EQ(support_thread_actualize_uids(), 0u);
  EXPECT_EQ(support_thread_deactualize_uids(), 0u);
}
