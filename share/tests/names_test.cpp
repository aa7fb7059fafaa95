// The names shared files are copied under, and the copy into the container.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <regex>

#include "share/src/names.h"
#include "share/src/video.h"
#include "test_support.h"

using namespace share;
using namespace azu::test;

namespace {

const std::regex kUuid("[0-9A-F]{8}-[0-9A-F]{4}-[0-9A-F]{4}-[0-9A-F]{4}-[0-9A-F]{12}");

bool isUuidName(const std::string& name, const std::string& ext) {
  return name.size() == 37 + ext.size() && std::regex_match(name.substr(0, 36), kUuid) && name.substr(36) == "." + ext;
}

std::string console(const std::function<void()>& fn) {
  testing::internal::CaptureStdout();
  fn();
  return testing::internal::GetCapturedStdout();
}

}  // namespace

TEST(Names, ExtensionsAndOwnNames) {
  struct Case {
    const char* url;
    SharedMediaType type;
    const char* extension;
    const char* ownName;  // the file's name when it keeps its own, else empty: a UUID name
  } cases[] = {
      {"file:///d/photo", SharedMediaType::image, "PNG", "photo"},
      {"file:///d/clip", SharedMediaType::video, "MP4", "clip"},
      {"file:///d/a.b.JPEG", SharedMediaType::image, "JPEG", "a.b.JPEG"},
      {"file:///d/name.", SharedMediaType::image, "", "name."},
      {"file:///d/note.txt", SharedMediaType::file, "txt", "note.txt"},
      {"file:///d/sub/", SharedMediaType::file, "TXT", "sub"},
      {"file:///d/with%20space%C3%A9.pdf", SharedMediaType::file, "pdf", "with space\xC3\xA9.pdf"},
      // Names that would leave the root, replace it or take the suite's folder.
      {"file:///", SharedMediaType::file, "TXT", ""},
      {"file:///d/.", SharedMediaType::file, "", ""},
      {"file:///d/..", SharedMediaType::file, "", ""},
      {"file:///d/sub/..%2Fvictim", SharedMediaType::file, "TXT", ""},
      {"file:///d/a.b%2Fc", SharedMediaType::file, "TXT", ""},
      {"file:///d/lib/Library", SharedMediaType::file, "TXT", ""},
      {"file:///d/nul%00.x", SharedMediaType::file, "x", ""},
      {"file:///d/x.a%00b", SharedMediaType::file, "TXT", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.url);
    EXPECT_EQ(fileExtension(c.url, c.type), c.extension);
    std::string name = sharedFileName(c.url);
    if (*c.ownName) EXPECT_EQ(name, c.ownName);
    else EXPECT_TRUE(isUuidName(name, fileExtension(c.url, SharedMediaType::file))) << name;
  }
  EXPECT_EQ(lastPathComponent("file:///d/sub/..%2Fvictim"), "../victim");
  EXPECT_EQ(filePath("file:///d/sub/..%2Fvictim"), "/d/sub/../victim");
  EXPECT_TRUE(std::regex_match(uuidText(), kUuid));
}

TEST(Names, ThumbnailNames) {
  EXPECT_EQ(thumbnailName("ABC.MOV"), "QUJDLk1PVg.jpg");
  EXPECT_EQ(thumbnailName("ABCD.MOV"), "QUJDRC5NT1Y=.jpg");
  EXPECT_EQ(thumbnailName("0C6E2F0A-1B2C-4D5E-8F90-A1B2C3D4E5F6.mp4"),
            "MEM2RTJGMEEtMUIyQy00RDVFLThGOTAtQTFCMkMzRDRFNUY2Lm1wNA.jpg");
  // A copy named <UUID>.a? has a Base64 name ending in "LmE/": the "/" would make a folder of it.
  std::string name = thumbnailName("0C6E2F0A-1B2C-4D5E-8F90-A1B2C3D4E5F6.a?");
  EXPECT_EQ(name.substr(name.size() - 8), "LmE_.jpg");
  EXPECT_EQ(name.find('/'), std::string::npos);
}

TEST(Copy, ReplacesRegularFilesAndLinksOnly) {
  TempDir d;
  write_file(d.file("src"), "new");
  write_file(d.file("target"), "target");
  ::mkdir(d.file("root").c_str(), 0700);
  std::string root = d.file("root");

  // The same name twice: the second copy replaces the first.
  write_file(root + "/note.txt", "old");
  ASSERT_TRUE(copySharedFile(fileURLOfPath(d.file("src")), nullptr, root + "/note.txt"));
  EXPECT_EQ(read_file(root + "/note.txt"), "new");

  // A symbolic link at the destination is replaced; its target stays as it was.
  ASSERT_EQ(::symlink(d.file("target").c_str(), (root + "/link").c_str()), 0);
  EXPECT_EQ(destinationIn(root, "link", "TXT"), root + "/link");
  ASSERT_TRUE(copySharedFile(fileURLOfPath(d.file("src")), nullptr, root + "/link"));
  struct stat st;
  ASSERT_EQ(::lstat((root + "/link").c_str(), &st), 0);
  EXPECT_TRUE(S_ISREG(st.st_mode));
  EXPECT_EQ(read_file(d.file("target")), "target");

  // A folder at the destination is never removed: the copy takes a UUID name.
  ::mkdir((root + "/folder").c_str(), 0700);
  std::string other = destinationIn(root, "folder", "TXT");
  EXPECT_TRUE(isUuidName(other.substr(root.size() + 1), "TXT")) << other;
}

TEST(Copy, FailuresKeepTheEarlierFileAndLeaveNoTemporary) {
  TempDir d;
  std::string root = d.file("root");
  ::mkdir(root.c_str(), 0700);
  write_file(root + "/note.txt", "earlier");
  ::mkdir(d.file("folder").c_str(), 0700);
  struct Case {
    std::string source;
    std::string error;
  } cases[] = {
      {fileURLOfPath(d.file("gone/note.txt")), "No such file or directory"},
      {fileURLOfPath(d.file("folder")), "Is a directory"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.source);
    bool ok = true;
    std::string out = console([&] { ok = copySharedFile(c.source, nullptr, root + "/note.txt"); });
    EXPECT_FALSE(ok);
    EXPECT_EQ(out, "Cannot copy item at " + c.source + " to " + fileURLOfPath(root + "/note.txt") + ": " + c.error + "\n");
    EXPECT_EQ(read_file(root + "/note.txt"), "earlier");
  }
  // A copy that fails on the way (a folder refuses the rename onto it) leaves nothing.
  write_file(d.file("src"), "new");
  ::mkdir((root + "/sub").c_str(), 0700);
  write_file(root + "/sub/x", "x");
  std::string out = console([&] { EXPECT_FALSE(copySharedFile(fileURLOfPath(d.file("src")), nullptr, root + "/sub")); });
  EXPECT_NE(out.find("Cannot copy item at "), std::string::npos);
  auto names = run_program({"ls", "-A", root});
  EXPECT_EQ(names.out, "note.txt\nsub\n") << "no temporary is left";
}

TEST(Copy, StreamsInPieces) {
  TempDir d;
  make_sparse_file(d.file("big"), 64 << 20);
  HeapPeak peak;
  ASSERT_TRUE(copySharedFile(fileURLOfPath(d.file("big")), nullptr, d.file("copy")));
  EXPECT_LT(peak.stop(), 1u << 20);
  struct stat st;
  ASSERT_EQ(::stat(d.file("copy").c_str(), &st), 0);
  EXPECT_EQ(st.st_size, 64 << 20);
  EXPECT_TRUE(run_program({"cmp", d.file("big"), d.file("copy")}).ok());
}
