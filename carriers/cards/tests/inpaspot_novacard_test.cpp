// InPaSpot and Novacard: mappers, the day count, the retry flag, folder names, the PIN-change roles
// and the selections that move the card's current file.
#include "harness.h"

#include <cstring>

#include "azu/support/testing.h"
#include "cards/scripted_card.h"

using namespace filecardtest;

namespace carriers::cards {
uint32_t inpaspot_day_count();
}

namespace {

using Script = std::vector<std::pair<std::string, std::string>>;

std::unique_ptr<vcard::Card> scripted(Script s) { return std::make_unique<vcard::ScriptedCard>(std::move(s)); }
std::string done(Bound& b) { return static_cast<vcard::ScriptedCard&>(*b.card).done(); }

// Seconds of 00:00 UTC on 1 January of a year.
long long new_year(int year) {
  struct tm t {};
  t.tm_year = year - 1900;
  t.tm_mday = 1;
  return static_cast<long long>(timegm(&t));
}

}  // namespace

TEST(InPaSpot, StatusWordsMapAsTheFamilySays) {
  struct Case {
    const char* sw;
    uint32_t status;
  } cases[] = {{"63C3", 0x8010006B}, {"63C0", 0x8010006C}, {"6983", 0x8010006C}, {"62F3", 0x80090023},
               {"6B00", 0x80090023}, {"6500", 2},          {"6A82", 2},          {"6982", 0x252D1430},
               {"6985", 0x252D1303}, {"6A80", 1330},       {"6D00", 0x252D1302}, {"6F00", 0x80100065}};
  for (const auto& c : cases) {
    Bound b("INPASPOT", scripted({{"80C2030009", "6A82"}, {"8020000008 3132333737373737", c.sw}}));
    uint32_t tries = 0;
    // 6982 to a verify asks for a new card PIN.
    EXPECT_EQ(b.login("123", 0x30, &tries), c.status) << c.sw;
    if (c.status == 0x8010006B) EXPECT_EQ(tries, 3u);
  }
}

TEST(InPaSpot, TheDayCountFollowsTheClockInUtc) {
  struct Case {
    int year;
    uint32_t day;
  } cases[] = {{2016, 1}, {2017, 366}, {2010, 1}};
  for (const auto& c : cases) {
    support::testing::set_wall_clock(new_year(c.year));
    EXPECT_EQ(carriers::cards::inpaspot_day_count(), c.day) << c.year;
  }
  // With flag 02 the login carries it: 1 January 2017 is 00 00 01 6E.
  support::testing::set_wall_clock(new_year(2017));
  Bound b("INPASPOT", scripted({{"80C2030009", "020000000000000000 9000"},
                                {"802000000C 3132333435363738 0000016E", "9000"}}));
  EXPECT_EQ(b.login("12345678", 0x30), 0u);
  EXPECT_EQ(done(b), "");
  support::testing::set_wall_clock(-1);
  // The card model takes the day count of its own clock.
  Bound live("INPASPOT", "card:inpaspot,pin-flags=06,min=6");
  EXPECT_EQ(live.login("12345678", 0x30), 0u);
  uint64_t min = 0, max = 0;
  uint32_t kind = 0;
  ASSERT_EQ(rdr_get_password_info(live.ctx, 0x30, &min, &max, &kind, nullptr), 0u);
  EXPECT_EQ(min, 6u);
  EXPECT_EQ(max, 8u);
}

TEST(InPaSpot, ASecondRefusalInOneLockAsksToChangeEveryPassword) {
  Bound b("INPASPOT", "card:inpaspot");
  ASSERT_EQ(rdr_select_applet(b.ctx, 0), 0u);
  ASSERT_EQ(rdr_folder_open(b.ctx, 0, "A"), 0u);
  ASSERT_EQ(rdr_file_open(b.ctx, "w", RDR_FILE_PRIMARY), 0u);
  uint64_t size = 64;
  EXPECT_EQ(rdr_file_chsize(b.ctx, &size), 0x252D1230u);  // resizing needs the PIN
  EXPECT_EQ(rdr_file_chsize(b.ctx, &size), 0x252D1400u);  // twice in one lock
  EXPECT_EQ(rdr_file_chsize(b.ctx, &size), 0x252D1230u);  // the flag was cleared
  ASSERT_EQ(rdr_lock(b.ctx, nullptr), 0u);                // a new lock clears it too
  ASSERT_EQ(b.login("12345678", 0x30), 0u);
  EXPECT_EQ(rdr_file_chsize(b.ctx, &size), 0u);
  const Bytes data(64, 0x42);
  EXPECT_EQ(b.write_all(0, data), 0u);
  Bytes back(64);
  EXPECT_EQ(b.read_all(0, back), 0u);
  EXPECT_EQ(back, data);
  // The card grows files up to its limit only.
  size = 5000;
  EXPECT_EQ(rdr_file_chsize(b.ctx, &size), 0x8010001Cu);
  TReaderInfoValue64 length{0};
  EXPECT_EQ(b.call(READER_FUN_FILE_LENGTH, &length), 0u);
  EXPECT_EQ(length.value, 4096u);
}

TEST(InPaSpot, FlagsOfAnotherSetAndShortNameBuffersAreRefused) {
  Bound b("INPASPOT", "card:inpaspot,folders=3");
  uint8_t bits[1] = {0xFF};
  TSupSysInfoFlags other{1, 8, bits};
  EXPECT_EQ(b.call(SUPSYS_FUN_FLAGS, &other), 50u);
  TSupSysInfoFlags reader{SUPSYS_FLAGS_READER, 4, bits};
  EXPECT_EQ(b.call(SUPSYS_FUN_FLAGS, &reader), 0u);
  EXPECT_EQ(bits[0], 0xC0);
  char name[32] = {};
  size_t len = 16;
  EXPECT_EQ(rdr_unique_get(b.ctx, &len, name), 234u);
  EXPECT_EQ(len, 17u);
  len = sizeof(name) - 1;
  EXPECT_EQ(rdr_unique_get(b.ctx, &len, name), 0u);
  EXPECT_EQ(std::string(name).rfind("INPASPOT_", 0), 0u);
  EXPECT_EQ(std::strlen(name), 17u);
  TRdrFolderEnum* e = nullptr;
  size_t longest = 0;
  ASSERT_EQ(rdr_folder_enum_open(b.ctx, &e, &longest, nullptr, 0), 0u);
  std::string got, buf(longest + 1, '\0');
  while (rdr_folder_enum_next(e, buf.data()) == 0) got += buf.c_str();
  rdr_folder_enum_close(e);
  EXPECT_EQ(got, "ABC");
}

TEST(Novacard, FolderNamesAreFourHexDigitsOtherThanZero) {
  Bound b("NOVACARD", scripted({{"00A40000", "9000"}, {"00A4000C021A2F", "9000"}, {"00A40000", "9000"},
                                {"00A4000C021A2F", "9000"}}));
  EXPECT_EQ(rdr_folder_open(b.ctx, 0, "1A2F"), 0u);
  EXPECT_EQ(rdr_folder_open(b.ctx, 0, "1a2f"), 0u);  // either case
  for (const char* bad : {"12", "12345", "0000", "1G00", "10 0"}) EXPECT_EQ(rdr_folder_open(b.ctx, 0, bad), 2u) << bad;
  EXPECT_EQ(done(b), "");
}

TEST(Novacard, PinChangeRolesAsATable) {
  // user PIN 12345678 packs to 12 34 56 78; administrator 87654321 to 87 65 43 21; 11112222 to 11 11 22 22.
  struct Case {
    uint32_t role, by;
    const char* auth;
    Script script;
    uint32_t status;
  } cases[] = {
      {0x20, 0x20, "12345678", {{"0024000A08 12345678 11112222", "9000"}}, 0},
      {0x10, 0x10, "87654321", {{"0024000B08 87654321 11112222", "9000"}}, 0},
      {0x20, 0x10, "87654321", {{"0020000B04 87654321", "9000"}, {"002C020A04 11112222", "9000"}}, 0},
      {0x20, 0x10, "00000000", {{"0020000B04 00000000", "63C2"}}, 0x8010006F},
      {0x20, 0x20, "00000000", {{"0024000A08 00000000 11112222", "63C1"}}, 0x8010006F},
      {0x10, 0x20, "12345678", {}, 0x252D1210},  // a user cannot set the administrator's PIN
      {0x20, 0x20, nullptr, {}, 0x252D1220},
      {0x20, 0x10, nullptr, {}, 0x252D1210},
      {0x20, 0x20, "123456789", {}, 0x8010002A},
  };
  for (const auto& c : cases) {
    Bound b("NOVACARD", scripted(c.script));
    TReaderInfoChangePin rec{c.role, 8, "11112222", c.by, c.auth ? std::strlen(c.auth) : 0, c.auth};
    EXPECT_EQ(b.call(READER_FUN_CHANGE_PIN, &rec), c.status) << c.role << " by " << c.by << " " << (c.auth ? c.auth : "-");
    EXPECT_EQ(done(b), "") << c.role << " by " << c.by;
  }
}

TEST(Novacard, ParameterTypeFiveSelectsTheOpenFileAgain) {
  Bound b("NOVACARD", "card:novacard");
  ASSERT_EQ(rdr_select_applet(b.ctx, 0), 0u);
  ASSERT_EQ(rdr_folder_open(b.ctx, 0, "1000"), 0u);
  ASSERT_EQ(b.login("12345678"), 0u);
  ASSERT_EQ(rdr_file_open(b.ctx, "+", RDR_FILE_HEADER), 0u);
  const Bytes data(300, 0x33);
  ASSERT_EQ(b.write_all(0, data), 0u);
  uint32_t flags = 0;
  ASSERT_EQ(rdr_all_password_flags(b.ctx, &flags), 0u);  // selects 0B0B on the card
  EXPECT_EQ(flags & 0x4223u, 0x4223u);
  Bytes back(300);
  ASSERT_EQ(b.read_all(0, back), 0u);  // still header.key, not 0B0B
  EXPECT_EQ(back, data);
  Bound plain("NOVACARD", "card:novacard,no-admin");
  ASSERT_EQ(rdr_all_password_flags(plain.ctx, &flags), 0u);
  EXPECT_EQ(flags & 0x4223u, 0x4022u);
  // The unique name reads the serial number through the card manager and the file stays selected.
  char name[32] = {};
  size_t len = sizeof(name) - 1;
  ASSERT_EQ(rdr_unique_get(b.ctx, &len, name), 0u);
  EXPECT_EQ(std::string(name).substr(0, 17), "NOVACARD_00000000");
  ASSERT_EQ(b.read_all(0, back), 0u);
  EXPECT_EQ(back, data);
}
