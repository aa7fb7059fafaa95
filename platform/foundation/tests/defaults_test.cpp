// User defaults: values through the file, changes from other instances and processes, damage.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <limits>
#include <thread>

#include "azu/support/testing.h"
#include "foundation/folders.h"
#include "foundation/user_defaults.h"
#include "test_support.h"

using foundation::Bytes;
using foundation::PlistArray;
using foundation::PlistDictionary;
using foundation::PlistValue;
using foundation::UserDefaults;
using namespace azu::test;

namespace {

PlistValue sample() {
  return PlistValue(PlistDictionary{
      {"int40", PlistValue(static_cast<int64_t>((1LL << 40) + 5))},
      {"negative", PlistValue(-5)},
      {"min", PlistValue(std::numeric_limits<int64_t>::min())},
      {"max", PlistValue(std::numeric_limits<int64_t>::max())},
      {"double", PlistValue(-0.1)},
      {"nan", PlistValue(std::numeric_limits<double>::quiet_NaN())},  // a stored NaN is the same value again
      {"text", PlistValue("ж \xF0\x9F\x98\x80")},
      {"empty", PlistValue("")},
      {"data", PlistValue(Bytes{0, 1, 0, 255})},
      {"flag", PlistValue(true)},
      {"nested", PlistValue(PlistArray{PlistValue(PlistDictionary{{"k", PlistValue(PlistArray{})}}),
                                       PlistValue(false), PlistValue(Bytes{})})},
  });
}

}  // namespace

TEST(UserDefaults, ValuesSurviveTheFile) {
  TempHome home;
  const PlistValue values = sample();
  UserDefaults& d = UserDefaults::standard();
  EXPECT_EQ(d.path(), home.path() + "/Library/Preferences/velmoragost_mobile.plist");
  for (const auto& [k, v] : values.asDictionary()) d.set(k, v);
  d.set("gone", PlistValue(1));
  d.remove("gone");
  EXPECT_EQ(d.get("int40"), values.asDictionary().at("int40")) << "an unsaved change reads back";
  struct stat st;
  EXPECT_NE(::stat(d.path().c_str(), &st), 0) << "nothing written before synchronize";
  ASSERT_TRUE(d.synchronize());

  UserDefaults fresh(d.path());  // as another process sees the file
  for (const auto& [k, v] : values.asDictionary()) EXPECT_EQ(fresh.get(k), v) << k;
  EXPECT_FALSE(fresh.get("gone"));
  ASSERT_EQ(::stat(d.path().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  std::string bin = read_file(d.path());
  EXPECT_EQ(bin.substr(0, 8), "bplist00") << "written binary";

  // The platform's reader takes our file.
  auto r = run_program({"/usr/bin/python3", "-c",
                        "import plistlib,sys; p=plistlib.load(open(sys.argv[1],'rb'));"
                        "print(p['int40'], p['negative'], p['min'], p['data'].hex(), p['text'])",
                        d.path()});
  ASSERT_TRUE(r.ok()) << r.output();
  EXPECT_EQ(r.out, "1099511627781 -5 -9223372036854775808 000100ff ж \xF0\x9F\x98\x80\n");
}

TEST(UserDefaults, ReadsAgainWhatAnotherWriterSaved) {
  TempHome home;
  std::string path = home.file("p.plist");
  UserDefaults a(path), b(path);
  EXPECT_FALSE(b.get("k"));
  a.set("k", PlistValue("one"));
  ASSERT_TRUE(a.synchronize());
  EXPECT_EQ(b.get("k"), PlistValue("one"));
  b.set("other", PlistValue(2));
  ASSERT_TRUE(b.synchronize());
  EXPECT_EQ(a.get("other"), PlistValue(2));
  EXPECT_EQ(a.get("k"), PlistValue("one")) << "b kept a's key";
  a.remove("k");
  ASSERT_TRUE(a.synchronize());
  EXPECT_FALSE(b.get("k"));
  EXPECT_EQ(b.get("other"), PlistValue(2));
}

// A writer killed before its rename leaves its temporary behind; a later writer, perhaps with the
// same process id and counter, removes them all and still saves.
TEST(UserDefaults, StaleTemporariesAreRemovedAndDoNotBlockASave) {
  TempHome home;
  std::string path = home.file("t.plist");
  for (int n = 0; n < 64; ++n) write_file(path + ".tmp." + std::to_string(::getpid()) + "." + std::to_string(n), "x");
  write_file(path + ".tmp.1.0", "x");
  UserDefaults d(path);
  d.set("k", PlistValue("v"));
  ASSERT_TRUE(d.synchronize());
  EXPECT_EQ(UserDefaults(path).get("k"), PlistValue("v"));
  for (int n = 0; n < 64; ++n) {
    struct stat st;
    EXPECT_NE(::stat((path + ".tmp." + std::to_string(::getpid()) + "." + std::to_string(n)).c_str(), &st), 0);
  }
}

TEST(UserDefaults, TwoProcessesSynchronisingTwoKeysLoseNeither) {
  TempHome home;
  const int rounds = 40;
  auto writer = [&](const char* key) {
    return [&, key]() -> int {
      UserDefaults& s = UserDefaults::suite("group.shared");
      for (int i = 1; i <= rounds; ++i) {
        s.set(key, PlistValue(i));
        if (!s.synchronize()) return 1;
      }
      return 0;
    };
  };
  std::thread ta([&] { EXPECT_EQ(run_child(writer("a")), 0); });
  std::thread tb([&] { EXPECT_EQ(run_child(writer("b")), 0); });
  ta.join();
  tb.join();
  UserDefaults& s = UserDefaults::suite("group.shared");
  EXPECT_EQ(s.path(), home.path() + "/AppGroup/group.shared/Library/Preferences/group.shared.plist");
  EXPECT_EQ(s.get("a"), PlistValue(rounds));
  EXPECT_EQ(s.get("b"), PlistValue(rounds));
}

TEST(UserDefaults, DamagedFileReadsAsEmptyAndIsReplacedOnSave) {
  TempHome home;
  std::string path = home.file("d.plist");
  for (std::string junk : {std::string("bplist00\x01\x02garbage", 17), std::string("<plist><dict><key>a"),
                           std::string("<?xml version=\"1.0\"?><plist><array/></plist>")}) {
    write_file(path, junk);
    UserDefaults d(path);
    EXPECT_FALSE(d.get("a"));
    d.set("a", PlistValue(1));
    ASSERT_TRUE(d.synchronize());
    UserDefaults again(path);
    EXPECT_EQ(again.get("a"), PlistValue(1));
  }
}

TEST(UserDefaults, SuiteNamesArePlainNames) {
  TempHome home;
  for (const char* bad : {"", ".", "..", "../x", "a/b"})
    EXPECT_THROW(UserDefaults::suite(bad), std::invalid_argument) << bad;
  EXPECT_THROW(foundation::appGroupDir("../x"), std::invalid_argument);
}

TEST(Folders, HomeAndPrivateFolders) {
  {
    TempHome home;
    EXPECT_EQ(foundation::homeDir(), home.path());
    std::string docs = foundation::documentsDir();
    EXPECT_EQ(docs, home.path() + "/Documents");
    std::string group = foundation::appGroupDir("group.x");
    EXPECT_EQ(group, home.path() + "/AppGroup/group.x");
    for (const std::string& p : {docs, group, home.path() + "/AppGroup", foundation::runDir()}) {
      struct stat st;
      ASSERT_EQ(::stat(p.c_str(), &st), 0) << p;
      EXPECT_EQ(st.st_mode & 0777, 0700u) << p;
    }
  }
  TempDir dir;
  ScopedEnv noHome("VELMORAGOST_HOME", nullptr);
  {
    ScopedEnv xdg("XDG_DATA_HOME", dir.path().c_str());
    support::testing::reset();
    EXPECT_EQ(foundation::homeDir(), dir.path() + "/velmoragost_mobile");
  }
  ScopedEnv noXdg("XDG_DATA_HOME", nullptr);
  ScopedEnv h("HOME", dir.path().c_str());
  support::testing::reset();
  EXPECT_EQ(foundation::homeDir(), dir.path() + "/.local/share/velmoragost_mobile");
}
