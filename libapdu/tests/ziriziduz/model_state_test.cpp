// The card model's saved state and digest, and the applet's start over the real layers: the
// login type reaches the file system.
#include <gtest/gtest.h>

#include "libapdu/file_ops.h"
#include "test_support.h"
#include "zir_fixture.h"

using namespace zirtest;

TEST(model, StateIsSavedLoadedAndDigested) {
  azu::test::TempDir dir("zir-state");
  ZirCard c;
  c.loginUser();
  const CAdapter a = AppletToAdapter(c.layers.applet);
  FileCreatePath(a, {0xE00E, 0x0B00}, FileMakeDirInfo(a));
  FileCreateAndWrite(a, {0xE00E, 0x0B00, 0xF001}, FileMakeFileInfo(a, 32, true), Bytes(32, 0x42));
  c.fs().select(ziriziduz::kPrivateDir);
  c.fs().create(0x0046, CFileInfo{4, 32, 0, 0, 3}, Bytes{});
  uint8_t r = 5;
  c.keys().genKeyPair(r, false);
  const std::string digest = c.model().digest();
  c.model().save(dir.file("card.state"));

  ZirCard d("ziriziduz", false);
  EXPECT_NE(d.model().digest(), digest);
  d.model().load(dir.file("card.state"));
  EXPECT_EQ(d.model().digest(), digest);
  d.start();
  d.loginUser();
  d.fs().select({0xE00E, 0x0B00, 0xF001});
  EXPECT_EQ(FileRead(AppletToAdapter(d.layers.applet)), Bytes(32, 0x42));
  d.keys().select({0x3F00, 0x3000, 0x3002, 0x0205});
  EXPECT_EQ(d.keys().info().publicKey.size(), 65u);

  // Counters and the session are not part of the digest; contents are.
  d.model().objects.at(0x20).left = 3;
  d.model().verified.clear();
  EXPECT_EQ(d.model().digest(), digest);
  d.model().files.at({0x3F00, 0x3000, 0xC000}).data[0] ^= 1;
  EXPECT_NE(d.model().digest(), digest);
  EXPECT_THROW(d.model().load(dir.file("missing")), std::runtime_error);
}

TEST(model, StartHandsTheLoginTypeToTheFileSystem) {
  for (uint8_t type : {0x20, 0x23, 0x24, 0x25}) {
    ZirCard c("ziriziduz,login=" + std::to_string(type));
    EXPECT_EQ(c.fs().login(), type);
    EXPECT_EQ(c.bio().loginType(), type);
  }
  ZirCard c("ziriziduz", false);
  c.model().files.at(ziriziduz::kPrivateDir).attributes[1] = 0x21;
  c.start();
  EXPECT_EQ(c.fs().login(), 0);
}

// With login type 24 a file made under the PIN login type follows the token's type on its select.
TEST(model, AccessConditionsOfOldFilesFollowTheLoginType) {
  ZirCard c("ziriziduz,login=0x24", false);
  auto& base = c.model().files.at({0x3F00, 0x3000, 0x3002, 0x5000});
  base.attributes = {0x00, 0x20, 0x00, 0x20, 0x00, 0x20, 0x00, 0x20, 0x00, 0x20, 0x00, 0x20};
  c.start();
  c.fs().select({});
  EXPECT_EQ(lib(base.attributes), hex("002400240024002400240024"));
  EXPECT_EQ(c.fs().attributes(), hex("002000200020002000200020"));
}
