// The shared store handlers on a real temporary root (HDIMAGE under a fresh home).
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <thread>

#include "helpers.h"

using fstest::Carrier;

namespace {

struct Store : ::testing::Test {
  azu::test::TempHome home;
  void SetUp() override { fstest::write_config(fstest::kStores); }
  static void make_container(const std::string& dir, const char* file) {
    ::mkdir(dir.c_str(), 0700);
    if (file != nullptr) azu::test::write_file(dir + "/" + file, "x");
  }
};

TEST(StoreRules, ShortNamesAndErrnoMap) {
  struct N {
    const char* name;
    bool ok;
  } names[] = {{"keys.tmp", true},    {"KEYS-1.ABC", true}, {"abcdefgh.123", true}, {"a", true},
               {".", true},           {"my_keys", false},   {"long-folder-name1", false},
               {"abc.defg", false},   {"a.b.c", false},     {"abcdefghi.12", true}, {"abcdefghi.123", false},
               {"", false},           {"k\xc3\xa9y", false}};
  for (const N& n : names) EXPECT_EQ(carriers::fs::short_name_ok(n.name, strlen(n.name)), n.ok) << n.name;
  struct E {
    int err;
    uint32_t st;
  } errs[] = {{0, 0},          {ENOENT, 2},          {EACCES, 2},          {ENOTDIR, 2},
              {EISDIR, 2},     {ENOMEM, 0x8009000E}, {EMFILE, 0x80100017}, {ENFILE, 0x80100017},
              {ENOSPC, 0x80100017}, {EROFS, 0x80100034}, {EIO, 0x80100065}};
  for (const E& e : errs) EXPECT_EQ(carriers::fs::os_error(e.err), e.st) << e.err;
}

TEST_F(Store, ListingRules) {
  Carrier c("HDIMAGE");
  ASSERT_EQ(c.status, 0u);
  std::string r = c.root();
  ASSERT_FALSE(r.empty());
  make_container(r + "namekey", "name.key");
  make_container(r + "hdr.000", "header.key");
  make_container(r + "masks", "masks.key");
  make_container(r + ".hidden", "header.key");
  make_container(r + "my_keys", "header.key");
  make_container(r + "long-folder-name1", "header.key");
  azu::test::write_file(r + "plain.000", "not a folder");
  EXPECT_EQ(fstest::folders(c.ctx), (std::vector<std::string>{"hdr.000", "namekey"}));
  c.store()->long_names = 1;
  EXPECT_EQ(fstest::folders(c.ctx), (std::vector<std::string>{"hdr.000", "long-folder-name1", "my_keys", "namekey"}));
}

TEST_F(Store, NewNames) {
  Carrier c("HDIMAGE");
  ASSERT_EQ(c.status, 0u);
  std::string r = c.root();
  auto next_name = [&](const char* given, std::string& out) {
    TRdrFolderEnum* e = nullptr;
    size_t longest = 0;
    uint32_t st = rdr_folder_enum_open(c.ctx, &e, &longest, given, RDR_ENUM_NEW_NAME);
    if (st != 0) return st;
    EXPECT_EQ(longest, 12u);
    std::string name(longest + 1, '\0');
    st = rdr_folder_enum_next(e, name.data());
    out = name.c_str();
    std::string again(longest + 1, '\0');
    EXPECT_EQ(rdr_folder_enum_next(e, again.data()), 2u);  // one name per enumeration
    rdr_folder_enum_close(e);
    return st;
  };
  std::string n;
  EXPECT_EQ(next_name("my key!", n), 0u);
  EXPECT_EQ(n, "mygkeyh.000");
  EXPECT_EQ(next_name("my_key_long_name", n), 0u);
  EXPECT_EQ(n, "myrkeyrl.000");
  ::mkdir((r + "mygkeyh.000").c_str(), 0700);
  azu::test::write_file(r + "mygkeyh.001", "a plain file is in the way too");
  EXPECT_EQ(next_name("my key!", n), 0u);
  EXPECT_EQ(n, "mygkeyh.002");
  for (unsigned i = 0; i < 0xfff; ++i) {
    char name[16];
    snprintf(name, sizeof(name), "full.%03x", i);
    ::mkdir((r + name).c_str(), 0700);
  }
  EXPECT_EQ(next_name("full", n), 2u);
  ::rmdir((r + "full.ffe").c_str());
  EXPECT_EQ(next_name("full", n), 0u);
  EXPECT_EQ(n, "full.ffe");
}

TEST_F(Store, FolderOpenTable) {
  Carrier c("HDIMAGE");
  ASSERT_EQ(c.status, 0u);
  std::string r = c.root();
  EXPECT_EQ(rdr_folder_open(c.ctx, 0, "missing.000"), 2u);
  EXPECT_EQ(c.store()->folder, nullptr);
  EXPECT_EQ(rdr_folder_open(c.ctx, 1, "made.000"), 0u);
  EXPECT_STREQ(c.store()->folder, "made.000");
  EXPECT_EQ(rdr_folder_open(c.ctx, 0, "made.000"), 0u);  // same folder: nothing happens
  EXPECT_EQ(rdr_folder_close(c.ctx), 0u);
  EXPECT_EQ(rdr_folder_open(c.ctx, 1, "made.000"), 0x8009000Fu);
  EXPECT_EQ(c.store()->folder, nullptr);
  EXPECT_EQ(rdr_folder_open(c.ctx, 0, "made.000"), 0u);
  EXPECT_EQ(rdr_folder_open(c.ctx, 0, nullptr), 0u);  // no name: closes
  EXPECT_EQ(c.store()->folder, nullptr);
  EXPECT_EQ(rdr_folder_open(c.ctx, 1, "thirteen.char"), 87u);
  EXPECT_EQ(rdr_folder_open(c.ctx, 1, "under_score"), 0x8009000Eu);
  EXPECT_FALSE(fstest::exists(r + "under_score"));
}

TEST_F(Store, UnsafeNamesStayInsideTheRoot) {
  Carrier c("HDIMAGE");
  ASSERT_EQ(c.status, 0u);
  std::string r = c.root();
  ::mkdir((r + "box.000").c_str(), 0700);
  for (uint32_t long_names : {0u, 1u}) {
    c.store()->long_names = long_names;
    for (const char* bad : {"..", ".", "a/b", "/abs", ".x", "../esc"}) {
      SCOPED_TRACE(bad);
      TReaderInfoFolderOpen rec{strlen(bad), bad, 8, 7};
      EXPECT_EQ(supsys_call(c.ctx, READER_FUN_FOLDER_OPEN, &rec), 87u);
      rec.flags = 3;
      EXPECT_EQ(supsys_call(c.ctx, READER_FUN_FOLDER_OPEN, &rec), 87u);
      EXPECT_EQ(c.store()->folder, nullptr);
      ASSERT_EQ(rdr_folder_open(c.ctx, 0, "box.000"), 0u);
      TReaderInfoOpen open{8, 7, strlen(bad), bad, 0};
      EXPECT_EQ(supsys_call(c.ctx, READER_FUN_FILE_OPEN, &open), 87u);
      TReaderInfoUnlink un{strlen(bad), bad, 0};
      EXPECT_EQ(supsys_call(c.ctx, READER_FUN_FILE_UNLINK, &un), 87u);
      rdr_folder_close(c.ctx);
    }
    // A NUL inside the given length.
    const char nul[] = "ab\0cd";
    TReaderInfoFolderOpen rec{5, nul, 8, 7};
    EXPECT_EQ(supsys_call(c.ctx, READER_FUN_FOLDER_OPEN, &rec), 87u);
    TReaderInfoOpen open{8, 7, 5, nul, 0};
    EXPECT_EQ(supsys_call(c.ctx, READER_FUN_FILE_OPEN, &open), 87u);
  }
  // Clearing with no folder current never touches the root.
  EXPECT_EQ(rdr_folder_clear(c.ctx), 0u);
  EXPECT_TRUE(fstest::exists(r));
  std::string parent = r.substr(0, r.size() - 1);
  parent = parent.substr(0, parent.find_last_of('/'));
  for (const char* leaked : {"/esc", "/b", "/x"}) EXPECT_FALSE(fstest::exists(parent + leaked));
  EXPECT_FALSE(fstest::exists("/abs"));
}

TEST_F(Store, FileOperations) {
  Carrier c("HDIMAGE");
  ASSERT_EQ(c.status, 0u);
  char buf[100];
  size_t count = 0;
  uint64_t len = 0;
  // Nothing open
  EXPECT_EQ(rdr_file_read(c.ctx, 0, 10, buf, &count), 0x80100010u);
  EXPECT_EQ(rdr_file_write(c.ctx, 0, 10, buf, &count), 0x80100010u);
  EXPECT_EQ(rdr_file_length(c.ctx, &len), 0x80100010u);
  len = 5;
  EXPECT_EQ(rdr_file_chsize(c.ctx, &len), 0x80100010u);
  EXPECT_EQ(rdr_file_close(c.ctx), 0u);
  EXPECT_EQ(rdr_file_open(c.ctx, "r", RDR_FILE_HEADER), 2u);

  ASSERT_EQ(rdr_folder_open(c.ctx, 1, "files.000"), 0u);
  ASSERT_EQ(rdr_file_open(c.ctx, "w+", RDR_FILE_HEADER), 0u);
  EXPECT_EQ(rdr_file_open(c.ctx, "r", RDR_FILE_NAME), 87u);
  EXPECT_EQ(rdr_file_unlink(c.ctx, RDR_FILE_HEADER), 87u);
  std::string data(40, 'd');
  EXPECT_EQ(rdr_file_write(c.ctx, 0, 40, data.data(), &count), 0u);
  EXPECT_EQ(count, 40u);
  EXPECT_EQ(rdr_file_write(c.ctx, -1, 4, data.data(), &count), 87u);
  EXPECT_EQ(rdr_file_read(c.ctx, -1, 4, buf, &count), 87u);
  EXPECT_EQ(rdr_file_read(c.ctx, 0, -4, buf, &count), 87u);
  EXPECT_EQ(rdr_file_read(c.ctx, 0, 100, buf, &count), 0u);
  EXPECT_EQ(count, 40u);  // 60 left unread
  EXPECT_EQ(rdr_file_length(c.ctx, &len), 0u);
  EXPECT_EQ(len, 40u);
  len = 10;
  EXPECT_EQ(rdr_file_chsize(c.ctx, &len), 0u);
  EXPECT_EQ(rdr_file_length(c.ctx, &len), 0u);
  EXPECT_EQ(len, 10u);
  EXPECT_EQ(rdr_file_close(c.ctx), 0u);
  uint64_t space = 0;
  EXPECT_EQ(rdr_get_free_space(c.ctx, &space), 0u);
  EXPECT_EQ(space, ~0ull);
  // A folder that still holds files is not removed.
  EXPECT_NE(rdr_folder_clear(c.ctx), 0u);
  EXPECT_TRUE(fstest::exists(c.root() + "files.000/header.key"));
}

TEST_F(Store, ClearRemovesAnEmptiedFolder) {
  Carrier c("HDIMAGE");
  ASSERT_EQ(c.status, 0u);
  ASSERT_EQ(rdr_folder_open(c.ctx, 1, "gone.000"), 0u);
  ASSERT_EQ(rdr_file_open(c.ctx, "w", RDR_FILE_NAME), 0u);
  ASSERT_EQ(rdr_file_close(c.ctx), 0u);
  EXPECT_EQ(rdr_file_unlink(c.ctx, RDR_FILE_NAME), 0u);
  EXPECT_EQ(rdr_file_unlink(c.ctx, RDR_FILE_NAME), 2u);
  EXPECT_EQ(rdr_folder_clear(c.ctx), 0u);
  EXPECT_FALSE(fstest::exists(c.root() + "gone.000"));
  EXPECT_EQ(c.store()->folder, nullptr);
}

TEST_F(Store, PermissionsUnderUmask077) {
  mode_t old = ::umask(077);
  {
    Carrier c("HDIMAGE");
    ASSERT_EQ(c.status, 0u);
    EXPECT_EQ(fstest::mode_of(c.root()), 0700u);
    ASSERT_EQ(rdr_folder_open(c.ctx, 1, "user.000"), 0u);
    ASSERT_EQ(rdr_file_open(c.ctx, "w", RDR_FILE_HEADER), 0u);
    rdr_file_close(c.ctx);
    EXPECT_EQ(fstest::mode_of(c.root() + "user.000"), 0700u);
    EXPECT_EQ(fstest::mode_of(c.root() + "user.000/header.key"), 0600u);
    ASSERT_EQ(rdr_local_machine(c.ctx, 1), 0u);
    EXPECT_EQ(c.store()->local_machine, 1u);
    EXPECT_NE(c.root().find("/keys/global/"), std::string::npos) << c.root();
    ASSERT_EQ(rdr_folder_open(c.ctx, 1, "mach.000"), 0u);
    ASSERT_EQ(rdr_file_open(c.ctx, "w", RDR_FILE_HEADER), 0u);
    rdr_file_close(c.ctx);
    EXPECT_EQ(fstest::mode_of(c.root() + "mach.000"), 0770u);
    EXPECT_EQ(fstest::mode_of(c.root() + "mach.000/header.key"), 0660u);
  }
  ::umask(old);
}

TEST_F(Store, ParametersAndText) {
  Carrier c("HDIMAGE");
  ASSERT_EQ(c.status, 0u);
  TReaderInfoGetParam p{};
  p.type = 6;
  p.u.value = 0xFF;
  EXPECT_EQ(supsys_call(c.ctx, READER_FUN_GET_PARAM, &p), 0u);
  EXPECT_EQ(p.u.value, 0xE5u);
  c.store()->long_names = 1;
  p.u.value = 0x18;
  EXPECT_EQ(supsys_call(c.ctx, READER_FUN_GET_PARAM, &p), 0u);
  EXPECT_EQ(p.u.value, 0x07u);
  uint32_t flags = 0;
  EXPECT_EQ(rdr_all_password_flags(c.ctx, &flags), 0u);
  EXPECT_EQ(flags, 4u);
  EXPECT_EQ(rdr_get_fkc_flags(c.ctx, &flags), 0x80090029u);
  uint32_t type = 0;
  EXPECT_EQ(rdr_password_type(c.ctx, 0x31, &type), 0u);
  EXPECT_EQ(type, 0x30u);
  EXPECT_EQ(rdr_password_type(c.ctx, 0x20, &type), 87u);
  char text[64];
  size_t len = 35;
  EXPECT_EQ(rdr_get_applet_text_info(c.ctx, &len, text), 0u);
  EXPECT_STREQ(text, "Use HDD file system as key storage.");
  len = 34;
  EXPECT_EQ(rdr_get_applet_text_info(c.ctx, &len, text), 234u);
  EXPECT_EQ(len, 35u);
  len = 0;
  EXPECT_EQ(rdr_get_applet_text_info(c.ctx, &len, nullptr), 0u);
  EXPECT_EQ(len, 35u);
  char ctype[256];
  EXPECT_EQ(rdr_info_carrier_type(c.ctx, ctype), 0u);
  EXPECT_STREQ(ctype, "HDIMAGE");
}

int g_fail_errno = 0;
const char* g_fail_op = "";
int seam(const char* op, const char*) { return strcmp(op, g_fail_op) == 0 ? g_fail_errno : 0; }

TEST_F(Store, RefusedOperationsAreReported) {
  Carrier c("HDIMAGE");
  ASSERT_EQ(c.status, 0u);
  ASSERT_EQ(rdr_folder_open(c.ctx, 1, "seam.000"), 0u);
  ASSERT_EQ(rdr_file_open(c.ctx, "w+", RDR_FILE_PRIMARY), 0u);
  std::string data(100, 'p');
  size_t count = 0;
  ASSERT_EQ(rdr_file_write(c.ctx, 0, 100, data.data(), &count), 0u);
  carriers::testing::set_fs_errno_seam(seam);
  struct Case {
    const char* op;
    int err;
    uint32_t st;
  } cases[] = {{"chsize", EROFS, 0x80100034}, {"chsize", EPERM, 0x80100065}, {"write", ENOSPC, 0x80100017}};
  for (const Case& k : cases) {
    g_fail_op = k.op;
    g_fail_errno = k.err;
    uint64_t size = 10;
    uint32_t st = strcmp(k.op, "chsize") == 0 ? rdr_file_chsize(c.ctx, &size)
                                              : rdr_file_write(c.ctx, 0, 1, data.data(), &count);
    EXPECT_EQ(st, k.st) << k.op;
  }
  g_fail_op = "";
  uint64_t len = 0;
  EXPECT_EQ(rdr_file_length(c.ctx, &len), 0u);
  EXPECT_EQ(len, 100u);  // the refused truncation left the file as it was
  EXPECT_EQ(rdr_file_close(c.ctx), 0u);
  g_fail_op = "open";
  g_fail_errno = EACCES;
  EXPECT_EQ(rdr_file_open(c.ctx, "r", RDR_FILE_PRIMARY), 0x80090010u);
  g_fail_errno = EROFS;
  EXPECT_EQ(rdr_file_open(c.ctx, "w", RDR_FILE_PRIMARY), 0x80100034u);
  g_fail_op = "close";
  ASSERT_EQ(rdr_file_open(c.ctx, "r", RDR_FILE_PRIMARY), 0u);
  g_fail_errno = EIO;
  EXPECT_EQ(rdr_file_close(c.ctx), 0x80100065u);
  EXPECT_EQ(c.store()->file, nullptr);
  carriers::testing::set_fs_errno_seam(nullptr);
}

TEST_F(Store, PermissionDeniedForAnotherUser) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to drop to another user";
  Carrier c("HDIMAGE");
  ASSERT_EQ(c.status, 0u);
  ASSERT_EQ(rdr_folder_open(c.ctx, 1, "priv.000"), 0u);
  ASSERT_EQ(rdr_file_open(c.ctx, "w", RDR_FILE_HEADER), 0u);
  rdr_file_close(c.ctx);
  ::chmod(c.root().c_str(), 0755);
  ::chmod((c.root() + "priv.000").c_str(), 0755);
  int rc = azu::test::run_child([&]() -> int {
    if (::setgid(65534) != 0 || ::setuid(65534) != 0) return 10;
    return rdr_file_open(c.ctx, "r", RDR_FILE_HEADER) == 0x80090010u ? 0 : 11;
  });
  EXPECT_EQ(rc, 0);
}

TEST_F(Store, HsmIsItsOwnRoot) {
  Carrier h("HDIMAGE");
  Carrier s("HSM");
  ASSERT_EQ(h.status, 0u);
  ASSERT_EQ(s.status, 0u);
  EXPECT_NE(h.root(), s.root());
  EXPECT_NE(s.root().find("/keys/hsm/local/"), std::string::npos) << s.root();
  EXPECT_EQ(s.root().rfind(h.root(), 0), std::string::npos);  // neither inside the other
  EXPECT_EQ(h.root().rfind(s.root(), 0), std::string::npos);
}

}  // namespace
