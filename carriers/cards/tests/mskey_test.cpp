// The MS_KEY module on the mskey card model and, byte for byte, on scripted cards.
#include "harness.h"

#include <cstring>

#include "cards/scripted_card.h"
#include "carriers/cards/simple/common.h"

using namespace filecardtest;

namespace {

std::vector<std::string> folders(TSupSysContext_* ctx) {
  TRdrFolderEnum* e = nullptr;
  size_t longest = 0;
  std::vector<std::string> names;
  if (rdr_folder_enum_open(ctx, &e, &longest, nullptr, 0) != 0) return names;
  std::string buf(longest + 1, '\0');
  uint32_t st;
  while ((st = rdr_folder_enum_next(e, buf.data())) == 0) names.emplace_back(buf.c_str());
  names.push_back("end " + std::to_string(st));
  rdr_folder_enum_close(e);
  return names;
}

Bytes pattern(size_t n, uint8_t seed) {
  Bytes b(n);
  for (size_t i = 0; i < n; ++i) b[i] = static_cast<uint8_t>(seed + i * 7);
  return b;
}

}  // namespace

TEST(MsKey, KeepsFilesInLetteredFoldersBehindTheUserPin) {
  Bound b("MSKEY", "card:mskey,folders=ABC");
  ASSERT_EQ(rdr_select_applet(b.ctx, 0), 0u);
  EXPECT_EQ(folders(b.ctx), (std::vector<std::string>{"A", "B", "C", "end 2"}));
  ASSERT_EQ(rdr_folder_open(b.ctx, 0, "B"), 0u);
  const Bytes key = pattern(100, 1);
  EXPECT_EQ(b.write_file(RDR_FILE_PRIMARY, key), 0x252D1220u);  // writing needs the PIN
  EXPECT_EQ(b.login("12345678"), 0u);
  ASSERT_EQ(b.write_file(RDR_FILE_PRIMARY, key), 0u);
  EXPECT_NE(b.transcript().print().find("00 A4 00 04 02 00 12 FF"), std::string::npos);  // 00 (base 0x10 + 2)
  Bytes back;
  ASSERT_EQ(b.read_file(RDR_FILE_PRIMARY, back, 100), 0u);
  EXPECT_EQ(back, key);
  // File 7 is one for every folder; 8 to 10 do not exist here.
  EXPECT_EQ(rdr_file_open(b.ctx, "r", RDR_FILE_DEF), 0u);
  EXPECT_NE(b.transcript().print().find("00 A4 00 04 02 00 07 FF"), std::string::npos);
  rdr_file_close(b.ctx);
  EXPECT_EQ(rdr_file_open(b.ctx, "r", RDR_FILE_CERTIFICATE_KX), 87u);
}

TEST(MsKey, FoldersPastPAnswerNotFoundInsteadOfAliasingTheFirstSixteen) {
  Bound b("MSKEY", "card:mskey,folders=AP");
  ASSERT_EQ(rdr_select_applet(b.ctx, 0), 0u);
  b.transcript().clear();
  for (const char* name : {"Q", "Z", "AA", "a", "1"}) EXPECT_EQ(rdr_folder_open(b.ctx, 0, name), 2u) << name;
  EXPECT_EQ(b.transcript().count(), 0u);  // refused without a command
  EXPECT_EQ(rdr_folder_open(b.ctx, 0, "P"), 0u);
  const std::vector<std::string> listed = folders(b.ctx);
  EXPECT_EQ(listed.front(), "A");
  EXPECT_EQ(listed.back(), "end 2");  // B is missing on this card: the probe ends the list
}

TEST(MsKey, ChunksStopAtTheChunkBoundaryAndAtTheEndOfTheFile) {
  Bound b("MSKEY", "card:mskey");
  ASSERT_EQ(rdr_select_applet(b.ctx, 0), 0u);
  ASSERT_EQ(rdr_folder_open(b.ctx, 0, "A"), 0u);
  ASSERT_EQ(b.login("12345678"), 0u);
  // header.key is 2048 bytes on this card; chunks are 192 bytes.
  // Reads stop at the chunk and the end of the file; writes also at the next chunk boundary.
  struct Case {
    int64_t offset, length;
    uint32_t status;
    int64_t read_left, write_left;
  } cases[] = {
      {0, 0, 0, 0, 0},
      {0, 191, 0, 0, 0},
      {0, 192, 0, 0, 0},
      {0, 193, 0x252D0002, 1, 1},
      {100, 200, 0x252D0002, 8, 108},
      {2000, 100, 0x80090023, 52, 52},
  };
  ASSERT_EQ(rdr_file_open(b.ctx, "+", RDR_FILE_HEADER), 0u);
  for (const auto& c : cases) {
    Bytes buf(static_cast<size_t>(c.length) + 1, 0x5A);
    TReaderInfoWrite w{c.offset, c.length, buf.data()};
    EXPECT_EQ(b.call(READER_FUN_FILE_WRITE, &w), c.status) << "write " << c.offset << "+" << c.length;
    EXPECT_EQ(w.length, c.write_left) << "write " << c.offset << "+" << c.length;
    TReaderInfoRead r{c.offset, c.length, buf.data()};
    EXPECT_EQ(b.call(READER_FUN_FILE_READ, &r), c.status) << "read " << c.offset << "+" << c.length;
    EXPECT_EQ(r.length, c.read_left) << "read " << c.offset << "+" << c.length;
  }
  Bytes one(1);
  TReaderInfoRead at_end{2048, 1, one.data()};
  EXPECT_EQ(b.call(READER_FUN_FILE_READ, &at_end), 0x80090023u);
  // Through the core's loop over the reader layer the whole file moves.
  const Bytes all = pattern(2048, 9);
  ASSERT_EQ(b.write_all(0, all), 0u);
  Bytes back(2048);
  ASSERT_EQ(b.read_all(0, back), 0u);
  EXPECT_EQ(back, all);
  // A fixed size: asking for less gives back the file's size.
  uint64_t size = 100;
  EXPECT_EQ(rdr_file_chsize(b.ctx, &size), 0u);
  EXPECT_EQ(size, 2048u);
  size = 4096;
  EXPECT_EQ(rdr_file_chsize(b.ctx, &size), 0x80090023u);
}

TEST(MsKey, WrongPinShowsTriesAndABlockedPinRefusesTheRightOne) {
  Bound b("MSKEY", "card:mskey");
  uint32_t tries = 0;
  EXPECT_EQ(b.login("00000000", 0x20, &tries), 0x8010006Bu);
  EXPECT_EQ(tries, 2u);
  EXPECT_EQ(b.login("123456789"), 87u);  // longer than 8: refused without a command
  EXPECT_EQ(b.login("00000000", 0x20, &tries), 0x8010006Bu);
  EXPECT_EQ(tries, 1u);
  EXPECT_EQ(b.login("00000000"), 0x8010006Cu);
  EXPECT_EQ(b.login("12345678"), 0x8010006Cu);
}

TEST(MsKey, StatusWordsMapAsTheFamilySays) {
  struct Case {
    const char* sw;
    uint32_t status;
  } cases[] = {{"63C2", 0x8010006B}, {"63C0", 0x8010006C}, {"6982", 0x252D1220}, {"62F3", 0x80090023},
               {"6B00", 0x80090023}, {"65F0", 0x80100065}, {"6A82", 2},          {"6985", 0x80090020},
               {"6F00", 0x80090020}};
  for (const auto& c : cases) {
    Bound b("MSKEY", std::make_unique<vcard::ScriptedCard>(
                         std::vector<std::pair<std::string, std::string>>{{"0020007D083132333737373737", c.sw}}));
    EXPECT_EQ(b.login("123"), c.status) << c.sw;  // padded with the empty PIN's digit
  }
}

TEST(MsKey, TheUniqueNameSelectsTheOpenFileAgain) {
  Bound b("MSKEY", std::make_unique<vcard::ScriptedCard>(std::vector<std::pair<std::string, std::string>>{
                       {"00A400040200 13 FF", "620B 8002 0080 820101 83020013 9000"},
                       {"00A4040C07 4D534B45594B43", "9000"},
                       {"00CA000104", "01A2B3C4 9000"},
                       {"00A400040200 13 FF", "620B 8002 0080 820101 83020013 9000"},
                       {"00B0000010", "00112233445566778899AABBCCDDEEFF 9000"},
                   }));
  ASSERT_EQ(rdr_folder_open(b.ctx, 0, "B"), 0u);
  ASSERT_EQ(rdr_file_open(b.ctx, "r", RDR_FILE_HEADER), 0u);
  char name[32] = {};
  size_t len = sizeof(name) - 1;
  ASSERT_EQ(rdr_unique_get(b.ctx, &len, name), 0u);
  EXPECT_STREQ(name, "MSkey_01A2B3C4");
  uint8_t buf[16];
  size_t count = 0;
  EXPECT_EQ(rdr_file_read(b.ctx, 0, 16, buf, &count), 0u);
  EXPECT_EQ(static_cast<vcard::ScriptedCard&>(*b.card).done(), "");
}

namespace {
std::vector<std::vector<uint8_t>> g_wiped;
void on_wipe(const void* p, size_t n) {
  const auto* b = static_cast<const uint8_t*>(p);
  g_wiped.emplace_back(b, b + n);
}
}  // namespace

TEST(MsKey, EveryPinBlockIsZeroedAfterItsCommand) {
  Bound b("MSKEY", "card:mskey");
  g_wiped.clear();
  carriers::testing::set_card_wipe_hook(on_wipe);
  EXPECT_EQ(b.login("00000000"), 0x8010006Bu);
  EXPECT_EQ(b.login("12345678"), 0u);
  EXPECT_EQ(rdr_auth_change(b.ctx, 0x20, "11112222", 0x20, "12345678"), 0u);
  carriers::testing::set_card_wipe_hook(nullptr);
  ASSERT_EQ(g_wiped.size(), 3u);
  for (const auto& w : g_wiped) EXPECT_EQ(w, Bytes(8, 0));
}
