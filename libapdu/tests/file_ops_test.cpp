/*
 * Exercises the path-level file functions against the in-memory FakeFs and FakePin, joined in a
 * CAdapter. The functions issue select, create and remove calls on the fake, whose log then shows
 * their order, while planned failures and odd PIN paths drive the refusals. The last test uses a
 * real applet to see which layer its adapter points at.
 */
#include "libapdu/file_ops.h"

#include <gtest/gtest.h>

#include "fakes/fakes.h"
#include "libapdu/applets.h"
#include "libapdu/layer_factory.h"
#include "token_fixture.h"

using namespace apdutest;
using namespace libapdu;

namespace {

// The adapter borrows both fakes by address, so they must outlive each call made through it.
CAdapter adapter(FakeFs& fs, FakePin& pin) {
  CAdapter a;
  a.fs = &fs;
  a.pin = &pin;
  return a;
}

}  // namespace

TEST(FileOperations, CreatePathTriesShorterPrefixesOnlyWhileNotFound) {
  FakeFs fs;
  FakePin pin;
  FileCreatePath(adapter(fs, pin), {0x3F00, 0xA000, 0xA001}, CFileInfo{2, 0, 0, 1, 3});
  // The first three selects probe from the full path down to the root, which exists. Creation then
  // goes back up: the parent is selected again before each create, because create adds the id
  // below the current path.
  EXPECT_EQ(fs.log, (std::vector<std::string>{"select 3F00 A000 A001", "select 3F00 A000", "select 3F00",
                                              "select 3F00", "create 3F00 A000", "select 3F00 A000",
                                              "create 3F00 A000 A001"}));
  // Any other failure (here a lost card) is raised, and nothing is created under a shorter prefix.
  FakeFs lost;
  lost.fail_next("select", 0x80100069);
  EXPECT_EQ(raised([&] { FileCreatePath(adapter(lost, pin), {0x3F00, 0xB000}, CFileInfo{}); }), 0x80100069u);
  EXPECT_FALSE(lost.exists({0x3F00, 0xB000}));
  EXPECT_EQ(lost.log.size(), 1u);
}

TEST(FileOperations, DeletePathRemovesFilesThenDirectoriesThenItself) {
  FakeFs fs;
  FakePin pin;
  fs.add_dir({0x3F00, 0xA000});
  fs.add_file({0x3F00, 0xA000, 0x0001}, Bytes(4));
  fs.add_dir({0x3F00, 0xA000, 0xB000});
  fs.log.clear();
  FileDeletePath(adapter(fs, pin), {0x3F00, 0xA000});
  std::vector<std::string> removes;
  for (const auto& l : fs.log)
    if (l.rfind("remove", 0) == 0) removes.push_back(l);
  EXPECT_EQ(removes, (std::vector<std::string>{"remove 3F00 A000 0001", "remove 3F00 A000 B000", "remove 3F00 A000"}));
  EXPECT_FALSE(fs.exists({0x3F00, 0xA000}));
}

// A card that lists a directory under every directory must not recurse without end.
TEST(FileOperations, DeletePathStopsSixteenLevelsDown) {
  FakeFs fs;
  FakePin pin;
  Path p{0x3F00};
  // Builds twenty nested directories, A000 to A013. Removal goes from the bottom up, so hitting
  // the depth limit on the way down leaves both the top and the deepest directory in place.
  for (int i = 0; i < 20; ++i) {
    p.push_back(uint16_t(0xA000 + i));
    fs.add_dir(p);
  }
  EXPECT_EQ(raised([&] { FileDeletePath(adapter(fs, pin), {0x3F00, 0xA000}); }), 0x6400u);
  EXPECT_TRUE(fs.exists({0x3F00, 0xA000}));
  EXPECT_TRUE(fs.exists(p));
}

TEST(FileOperations, CreateAndWriteThenReadBack) {
  FakeFs fs;
  FakePin pin;
  const CAdapter a = adapter(fs, pin);
  FileCreateAndWrite(a, {0x3F00, 0x1001}, FileMakeFileInfo(a, 5, true), hex("0102030405"));
  fs.select({0x3F00, 0x1001});
  EXPECT_EQ(to_hex(FileRead(a)), "0102030405");
  fs.add_file({0x3F00, 0x1002}, {});
  fs.select({0x3F00, 0x1002});
  EXPECT_TRUE(FileRead(a).empty());
}

TEST(FileOperations, DescriptionsCarryTheUserPinReference) {
  FakeFs fs;
  // The reference is the low byte of the last id: 0001 gives 1, while 1100 further down gives 0
  // and is refused just like an empty path.
  FakePin pin({0x3F00, 0x0001});
  const CAdapter a = adapter(fs, pin);
  const CFileInfo f = FileMakeFileInfo(a, 100, true), open = FileMakeFileInfo(a, 7, false), d = FileMakeDirInfo(a);
  EXPECT_EQ(f.type, 1);
  EXPECT_EQ(f.size, 100);
  EXPECT_EQ(f.readAccess, 1);
  EXPECT_EQ(f.writeAccess, 1);
  EXPECT_EQ(f.extra, 3);
  EXPECT_EQ(open.readAccess, 0);
  EXPECT_EQ(d.type, 2);
  EXPECT_EQ(d.readAccess, 0);
  EXPECT_EQ(d.writeAccess, 1);
  // Reference 0 would describe private files as free to all: refused.
  FakePin none(Path{}), zero({0x3F00, 0x1100});
  EXPECT_EQ(raised([&] { FileMakeFileInfo(adapter(fs, none), 1, true); }), 0x6900u);
  EXPECT_EQ(raised([&] { FileMakeDirInfo(adapter(fs, zero)); }), 0x6900u);
}

// An adapter made after a layer was replaced reaches the new layer (the label layers make theirs at
// each call, so a replaced file system is never reached through an old one).
TEST(FileOperations, AdaptersReachTheLayerInPlaceAfterAReplacement) {
  std::vector<FakeFs*> made;
  const FsMaker maker = [&](IApplet&) {
    auto fs = std::make_unique<FakeFs>();
    made.push_back(fs.get());
    return fs;
  };
  // Both replacements must be in place before the applet exists, since its constructor already
  // makes the first file system.
  libapdu::testing::ScopedLayer<FsClass, FsMaker> v1(FsClass::CFSDataStore, maker);
  libapdu::testing::ScopedLayer<FsClass, FsMaker> v2(FsClass::CFSDataStore_v2, maker);
  CAppletDataStore applet(nullptr);
  ASSERT_EQ(made.size(), 1u);
  // made holds plain pointers to objects handed over by unique_ptr, so the first is compared
  // before the switch replaces it.
  EXPECT_EQ(AppletToAdapter(applet).fs, made[0]);
  applet.switchToFileSystem(2);
  ASSERT_EQ(made.size(), 2u);
  const CAdapter a = AppletToAdapter(applet);
  EXPECT_EQ(a.fs, made[1]);
  a.fs->select({0x3F00});
  EXPECT_EQ(made[1]->log, std::vector<std::string>{"select 3F00"});
}
