// File URLs, copies that never replace their target, and the iCloud container's no-replace move,
// also onto another file system.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/statvfs.h>

#include <filesystem>
#include <stdexcept>

#include "foundation/files.h"
#include "test_support.h"

using namespace azu::test;
namespace fs = std::filesystem;

namespace {

TEST(FileUrls, FileUrlsAndAbsolutePathsOnly) {
  const struct {
    const char* url;
    std::optional<std::string> path;
  } rows[] = {
      {"/tmp/a b", "/tmp/a b"},
      {"file:///tmp/a%20b", "/tmp/a b"},
      {"file://localhost/tmp/%D0%B6", "/tmp/\xD0\xB6"},
      {"file:///tmp/a?x=1", "/tmp/a"},
      {"file://host/tmp/a", std::nullopt},
      {"file:///tmp/%zz", std::nullopt},
      {"file:///tmp/%00", std::nullopt},
      {"file:///tmp/%4", std::nullopt},
      {"http://x/tmp/a", std::nullopt},
      {"tmp/a", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& r : rows) EXPECT_EQ(foundation::pathOfFileUrl(r.url), r.path) << r.url;
}

std::string failureOf(const std::function<void()>& f) {
  try {
    f();
  } catch (const std::runtime_error& e) {
    return e.what();
  }
  return "";
}

bool noTemporaries(const std::string& dir) {
  for (const auto& e : fs::directory_iterator(dir))
    if (e.path().filename().string().rfind(".copy-", 0) == 0) return false;
  return true;
}

TEST(CopyItem, CopiesWholeNeverOverATargetAndOnlyRegularFiles) {
  TempDir dir("files");
  write_file(dir.file("a"), "alpha");
  write_file(dir.file("b"), "beta");
  foundation::copyItem(dir.file("a"), dir.file("c"));
  EXPECT_EQ(read_file(dir.file("c")), "alpha");
  EXPECT_EQ(failureOf([&] { foundation::copyItem(dir.file("a"), dir.file("b")); }), dir.file("b") + ": File exists");
  EXPECT_EQ(read_file(dir.file("b")), "beta");
  EXPECT_EQ(failureOf([&] { foundation::copyItem(dir.path(), dir.file("d")); }), dir.path() + ": Not a regular file");
  EXPECT_FALSE(fs::exists(dir.file("d")));
  EXPECT_TRUE(noTemporaries(dir.path()));
}

// A folder on another file system than dir, when the machine has one.
std::optional<std::string> otherFileSystem(const std::string& dir) {
  struct stat here, shm;
  if (::stat(dir.c_str(), &here) != 0 || ::stat("/dev/shm", &shm) != 0 || here.st_dev == shm.st_dev) return std::nullopt;
  return std::string("/dev/shm");
}

TEST(MoveToUbiquity, MovesUnderItsNameNeverOverOneAlsoAcrossFileSystems) {
  TempDir dir("files");
  fs::create_directories(dir.file("cloud"));
  write_file(dir.file("a.txt"), "first");
  EXPECT_TRUE(foundation::moveToUbiquity(dir.file("a.txt"), dir.file("cloud")));
  EXPECT_EQ(read_file(dir.file("cloud/a.txt")), "first");
  EXPECT_FALSE(fs::exists(dir.file("a.txt")));
  fs::create_directories(dir.file("sub"));
  write_file(dir.file("sub/a.txt"), "second");
  EXPECT_FALSE(foundation::moveToUbiquity(dir.file("sub/a.txt"), dir.file("cloud")));
  EXPECT_EQ(read_file(dir.file("sub/a.txt")), "second");
  EXPECT_EQ(read_file(dir.file("cloud/a.txt")), "first");

  const std::optional<std::string> other = otherFileSystem(dir.path());
  if (!other) GTEST_SKIP() << "no second file system at /dev/shm";
  TempDir shm("files");  // created under $TMPDIR; the source goes to /dev/shm instead
  const std::string source = *other + "/" + fs::path(shm.path()).filename().string() + "-b.txt";
  write_file(source, "across");
  EXPECT_TRUE(foundation::moveToUbiquity(source, dir.file("cloud")));
  EXPECT_EQ(read_file(dir.file("cloud/" + fs::path(source).filename().string())), "across");
  EXPECT_FALSE(fs::exists(source));
  write_file(source, "clash");
  const std::string clash = dir.file("cloud/" + fs::path(source).filename().string());
  EXPECT_FALSE(foundation::moveToUbiquity(source, dir.file("cloud")));
  EXPECT_EQ(read_file(clash), "across");
  EXPECT_EQ(read_file(source), "clash");
  fs::remove(source);
  EXPECT_TRUE(noTemporaries(dir.file("cloud")));
}

TEST(MoveToUbiquity, TheContainerIsTheHomesFolderWhenItExists) {
  TempHome home;
  EXPECT_EQ(foundation::ubiquityContainerDir(), std::nullopt);
  fs::create_directories(home.file("iCloud/iCloud.velmoragost_mobile"));
  EXPECT_EQ(foundation::ubiquityContainerDir(), home.file("iCloud/iCloud.velmoragost_mobile"));
}

}  // namespace
