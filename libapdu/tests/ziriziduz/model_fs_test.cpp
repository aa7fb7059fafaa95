// The file system and file creation on the card model: the carrier's tree, named directories,
// removal and the recovery of a missing base directory.
#include <gtest/gtest.h>

#include "libapdu/file_ops.h"
#include "zir_fixture.h"

using namespace zirtest;

namespace {

const Path kTree{0xE00E, 0x0B00, 0xCC00};

Path under(Path p, uint16_t id) {
  p.push_back(id);
  return p;
}

// The numbered directories of the base directory the model holds.
size_t namedDirectories(vcard::etoken::ZiriziduzModel& m) {
  // The model keeps named directories side by side below 0x5000 whatever their depth, so a path of
  // five elements with 0x5000 in fourth place is one of them.
  size_t n = 0;
  for (const auto& [path, node] : m.files)
    if (path.size() == 5 && path[3] == 0x5000) ++n;
  return n;
}

// Each byte is the seed plus i * 7, cut to eight bits. File 0xF001 has the seed 1 and starts 1, 8,
// 15.
Bytes pattern(size_t n, uint8_t seed) {
  Bytes b(n);
  for (size_t i = 0; i < n; ++i) b[i] = uint8_t(seed + i * 7);
  return b;
}

}  // namespace

TEST(fs, CarrierTreeIsWrittenReadListedResizedAndRemoved) {
  ZirCard c;
  c.loginUser();
  const CAdapter a = AppletToAdapter(c.layers.applet);
  FileCreatePath(a, kTree, FileMakeDirInfo(a));
  // One directory for each of the three elements of kTree.
  EXPECT_EQ(namedDirectories(c.model()), 3u);
  // Size, content and access all follow from the id: 0xF003 has 300 bytes and is public, 0xF004
  // has 400 and is private. A mix-up between files therefore shows.
  for (uint16_t id = 0xF001; id <= 0xF007; ++id)
    FileCreateAndWrite(a, under(kTree, id), FileMakeFileInfo(a, uint16_t(100 * (id - 0xF000)), id % 2 == 0),
                       pattern(100 * (id - 0xF000), uint8_t(id)));
  for (uint16_t id = 0xF001; id <= 0xF007; ++id) {
    c.fs().select(under(kTree, id));
    EXPECT_EQ(FileRead(a), pattern(100 * (id - 0xF000), uint8_t(id))) << std::hex << id;
    EXPECT_EQ(c.fs().info().type, 1);
    EXPECT_EQ(c.fs().info().readAccess, id % 2 == 0 ? 0x20 : 0x00);
  }
  // list(1) gives files and list(2) directories. Each level shows its direct children, so 0x0B00
  // appears under 0xE00E but not in the base directory.
  c.fs().select(kTree);
  EXPECT_EQ(c.fs().list(1), (std::vector<uint16_t>{0xF001, 0xF002, 0xF003, 0xF004, 0xF005, 0xF006, 0xF007}));
  c.fs().select({0xE00E});
  EXPECT_EQ(c.fs().list(2), std::vector<uint16_t>{0x0B00});
  c.fs().select({});
  EXPECT_EQ(c.fs().list(2), std::vector<uint16_t>{0xE00E});

  c.fs().select(under(kTree, 0xF001));
  c.fs().resize(0x0400);
  EXPECT_EQ(c.fs().info().size, 0x0400);
  // Selecting the file anew checks that the new size lasts beyond the selection in which it was
  // set.
  c.fs().select(under(kTree, 0xF001));
  EXPECT_EQ(c.fs().info().size, 0x0400);

  // Deleting the top element must take the nested directories and their files along.
  FileDeletePath(a, {0xE00E});
  EXPECT_EQ(namedDirectories(c.model()), 0u);
  EXPECT_EQ(raised([&] { c.fs().select(kTree); }), 0x6A82u);
}

TEST(fs, PrivateFilesNeedTheUserPin) {
  ZirCard c;
  c.loginUser();
  const CAdapter a = AppletToAdapter(c.layers.applet);
  FileCreatePath(a, {0xE00E}, FileMakeDirInfo(a));
  FileCreateAndWrite(a, {0xE00E, 0xF002}, FileMakeFileInfo(a, 16, true), Bytes(16, 0x5A));
  c.pin().logout();
  // Selecting a private file still works after the logout. The refusal comes with the read.
  c.fs().select({0xE00E, 0xF002});
  Bytes b(16);
  EXPECT_EQ(raised([&] { c.fs().read(b, 0); }), 0x6900u);  // 6982
}

// A named directory found by its name goes with the named directories below it; elsewhere they
// would stay behind and turn up under a later directory of the same path.
TEST(fs, NamedDirectoryIsRemovedWithItsNamedSubdirectories) {
  ZirCard c;
  c.loginUser();
  const CAdapter a = AppletToAdapter(c.layers.applet);
  FileCreatePath(a, kTree, FileMakeDirInfo(a));
  FileCreatePath(a, {0xE00E, 0x0C00}, FileMakeDirInfo(a));
  FileCreatePath(a, {0x1111}, FileMakeDirInfo(a));
  c.fs().selectByName({0xE00E});
  c.fs().remove();
  // Five directories exist before the removal: 0xE00E, the three below it, and 0x1111. Just the
  // last may remain.
  EXPECT_EQ(namedDirectories(c.model()), 1u);
  FileCreatePath(a, {0xE00E}, FileMakeDirInfo(a));
  c.fs().select({0xE00E});
  // The new directory has the path of the removed one, so any leftover of the old subtree would be
  // listed here.
  EXPECT_TRUE(c.fs().list(2).empty());
  c.fs().select({});
  // 0xE00E was created after 0x1111 but is listed first, because it took over the freed lower
  // number.
  EXPECT_EQ(c.fs().list(2), (std::vector<uint16_t>{0xE00E, 0x1111}));  // 0001 is free again
}

TEST(fs, RemovingTheBaseDirectoryDeletesEveryNamedDirectoryAndKeepsIt) {
  ZirCard c;
  c.loginUser();
  const CAdapter a = AppletToAdapter(c.layers.applet);
  FileCreatePath(a, {0xE00E, 0x0B00}, FileMakeDirInfo(a));
  FileCreatePath(a, {0x1111}, FileMakeDirInfo(a));
  c.fs().select({});
  c.fs().remove();
  EXPECT_EQ(namedDirectories(c.model()), 0u);
  // The base directory must still be selectable as a directory, although everything below it is
  // gone.
  c.fs().select({});
  EXPECT_EQ(c.fs().info().type, 2);
}

// A file created in the base directory could never be selected: refused before anything is sent.
TEST(fs, FilesAreNotCreatedInTheBaseDirectory) {
  ZirCard c;
  c.loginUser();
  c.fs().select({});
  // The unchanged count shows that the refusal left no file behind in the model.
  const size_t before = c.model().files.size();
  for (uint8_t kind : {1, 4})
    EXPECT_EQ(raised([&] { c.fs().create(0xF001, CFileInfo{kind, 32, 0, 0x20, 3}, Bytes{}); }), 0x6B00u);
  EXPECT_EQ(c.model().files.size(), before);
}

TEST(fs, MissingBaseDirectoryIsCreatedOnItsSelection) {
  ZirCard c("ziriziduz,no-base");
  c.loginUser();
  EXPECT_EQ(c.model().files.count({0x3F00, 0x3000, 0x3002, 0x5000}), 0u);
  // The selection itself creates the directory: the check above finds none, and the one below
  // reads its attributes.
  c.fs().select({});
  EXPECT_EQ(c.fs().physical(), ziriziduz::kBasePath);
  const auto& base = c.model().files.at({0x3F00, 0x3000, 0x3002, 0x5000});
  EXPECT_EQ(lib(base.attributes), hex("002000200020002000200020"));
}

TEST(fs, ExistingNamedDirectoryIsNotCreatedTwice) {
  ZirCard c;
  c.loginUser();
  const CAdapter a = AppletToAdapter(c.layers.applet);
  FileCreatePath(a, {0xE00E}, FileMakeDirInfo(a));
  // create works in the current directory, so the base is selected again for the second attempt to
  // meet the same name.
  c.fs().select({});
  EXPECT_EQ(raised([&] { c.fs().create(0xE00E, FileMakeDirInfo(a), Bytes{}); }), 0x6A89u);
}
