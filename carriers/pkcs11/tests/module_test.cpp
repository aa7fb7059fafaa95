// The module through the real framework: complete sorted tables, an absent code, names, unique
// names and free space.
#include "rig.h"

extern "C" const TSupSysFunctionTable_* cryptoki_reader_get_table(void);
extern "C" const TSupSysFunctionTable_* cryptoki_reader_get_group_table(void);

using namespace p11test;

namespace {

TEST(Module, TablesAreCompleteAndSorted) {
  const struct {
    const TSupSysFunctionTable_* t;
    uint64_t count;
  } rows[] = {{cryptoki_reader_get_table(), 55}, {cryptoki_reader_get_group_table(), 11}};
  for (const auto& r : rows) {
    ASSERT_NE(r.t, nullptr);
    EXPECT_EQ(r.t->count, r.count);
    for (uint64_t i = 0; i < r.t->count; ++i) {
      EXPECT_NE(r.t->entries[i].handler, nullptr);
      EXPECT_EQ(r.t->entries[i].code >> 32, 0u);
      if (i > 0) {
        EXPECT_LT(r.t->entries[i - 1].code, r.t->entries[i].code);
      }
    }
  }
}

TEST(Module, AbsentCodeAnswersNotSupported) {
  Rig rig;
  ASSERT_EQ(rig.start(), 0u);
  TSupSysContext_* c = rig.open();
  ASSERT_NE(c, nullptr);
  EXPECT_EQ(supsys_call(c, 0x7FFE, nullptr), 50u);
}

// Names and unique names (the model and serial), and free space: the token's figure, or 50 when
// the token has CK_UNAVAILABLE_INFORMATION (fault 11).
TEST(Module, UniqueNameAndFreeSpace) {
  Rig rig(std::string(kGostSlot) + "free_memory = 4096\n");
  ASSERT_EQ(rig.start(), 0u);
  TSupSysContext_* c = rig.open();
  ASSERT_NE(c, nullptr);
  char buf[256] = {};
  size_t len = sizeof buf;
  ASSERT_EQ(rdr_unique_get(c, &len, buf), 0u);
  EXPECT_EQ(std::string(buf), "pkcs11_vt1_0a1b2c3d");
  uint64_t size = 0;
  EXPECT_EQ(rdr_get_free_space(c, &size), 0u);
  EXPECT_EQ(size, 4096u);
}

TEST(Module, FreeSpaceUnavailable) {
  Rig rig(std::string(kGostSlot) + "free_memory = unavailable\n");
  ASSERT_EQ(rig.start(), 0u);
  TSupSysContext_* c = rig.open();
  ASSERT_NE(c, nullptr);
  uint64_t size = 0;
  EXPECT_EQ(rdr_get_free_space(c, &size), 50u);
}

// Folders are the key pairs' names; a PIN-less listing shows the public keys.
TEST(Module, FoldersAreTheKeyNames) {
  Rig rig;
  ASSERT_EQ(rig.start(), 0u);
  TSupSysContext_* c = rig.open();
  ASSERT_NE(c, nullptr);
  uint32_t tries = 0;
  ASSERT_EQ(rdr_login_ex(c, kUser, "12345678", &tries), 0u);
  unsigned char point[128];
  for (const char* n : {"one", "two"}) {
    ASSERT_EQ(make_key(c, n, 0x2E49, "1.2.643.7.1.2.1.1.1", point), 0u);
    ASSERT_EQ(rdr_folder_close(c), 0u);
  }
  TRdrFolderEnum* e = nullptr;
  size_t longest = 0;
  ASSERT_EQ(rdr_folder_enum_open(c, &e, &longest, nullptr, 0), 0u);
  std::vector<std::string> names;
  std::string b(longest + 1, '\0');
  while (rdr_folder_enum_next(e, b.data()) == 0) names.emplace_back(b.c_str());
  EXPECT_EQ(rdr_folder_enum_close(e), 0u);
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{"one", "two"}));
}

}  // namespace
