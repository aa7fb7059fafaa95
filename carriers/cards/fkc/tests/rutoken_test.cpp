// The Rutoken functional key carrier modules byte for byte on scripted tokens: selection and the
// information answer, the authentication blocks and their counters, SESPAKE steps and password
// data with the token's byte order, folders, the file kept in the context, keys, and the default
// passwords from the settings.
#include <algorithm>
#include <cstring>

#include "azu/support/protect.h"
#include "azu/support/registry.h"
#include "carriers/cards/fkc/common.h"
#include "harness.h"

using namespace fkctest;
using namespace carriers::fkc;

extern "C" const TSupSysFunctionTable_* rutokenfkc_media_get_table(void);
extern "C" const TSupSysFunctionTable_* rutokenfkc_nfc_media_get_table(void);

namespace {

constexpr uint32_t kRtBad = 0x80100065u;
// The information answer: the tag 4C serial, state 03 (both passwords set), and the user block id
// F0 02 as the very last element.
const std::string kInfo =
    "4101 01 4201 01 4301 01 4401 01 4501 01 7301 01 7501 01 4A02 03 00 4601 01 4C08 0011223344556677 "
    "4D01 01 4E01 01 7602 F002";
const Script kSelect = {{"00CA018C 00", "0000000020 9000"}, {"80210100 00", kInfo + " 9000"}};
// An authentication block: set 2, point 1, the salt, counters 10/10/10.
std::string block(const std::string& id, const std::string& set = "02") {
  return "7002 " + id + " 8A01 01 5301 " + set + " 6510 " + kSalt +
         " 6401 01 4104 0000000A 4404 0000000B 4501 0C 5201 01 9000";
}

Script with(Script s, const Script& more) {
  s.insert(s.end(), more.begin(), more.end());
  return s;
}

std::string hex_of(const uint8_t* p, size_t n) { return azu::test::to_hex(p, n, true); }
// 0x01 0x02 ... n bytes, and the same reversed, as hex.
std::string ramp(size_t n, uint8_t from = 1, bool reversed = false) {
  std::vector<uint8_t> v(n);
  for (size_t i = 0; i < n; ++i) v[i] = static_cast<uint8_t>(from + i);
  if (reversed) std::reverse(v.begin(), v.end());
  return hex_of(v.data(), n);
}
void fill_ramp(uint8_t* p, size_t n, uint8_t from = 1) {
  for (size_t i = 0; i < n; ++i) p[i] = static_cast<uint8_t>(from + i);
}

struct Token : Bound {
  explicit Token(Script s, const std::string& name = "rutokenfkc", const std::string& rest = "")
      : Bound(name, std::move(s), rest) {}
};

uint32_t open_named(Token& t, const char* name, uint32_t flags) {
  TReaderInfoOpen rec{8, flags, strlen(name), name, 0};
  return t.call(READER_FUN_FILE_OPEN, &rec);
}

// ---- the tables, the mapper, the names ----

TEST(Rutoken, BothTablesAreFoundByNameFromTheShippedSections) {
  EXPECT_EQ(rutokenfkc_media_get_table()->count, 36u);
  EXPECT_EQ(rutokenfkc_nfc_media_get_table()->count, 36u);
  EXPECT_TRUE(registered_from_shipped("rutokenfkc", rutokenfkc_media_get_table()));
  EXPECT_TRUE(registered_from_shipped("rutokenfkc_nfc", rutokenfkc_nfc_media_get_table()));
}

TEST(Rutoken, StatusWordsMapAsTheTokensTableSays) {
  struct Case {
    const char* sw;
    uint32_t status;
  } cases[] = {{"6982", 0x252D1220u}, {"6FA5", 0x252D1220u}, {"6FA6", 0x252D1220u}, {"6983", 0x8010006Cu},
               {"6985", 0x252D1305u}, {"6FA4", 0x252D1305u}, {"6FA7", 0x252D1305u}, {"6986", 0x252D1303u},
               {"6996", 0x8010006Bu}, {"6A70", 50u},         {"6A81", 2u},          {"6A82", 2u},
               {"6A83", 0x8009000Du}, {"6A84", 0x80090023u}, {"6A89", 0x8009000Fu}, {"6FA9", 0x80090008u},
               {"6FAA", 0x80091007u}, {"6FAB", 0x80091007u}, {"6700", 0x80090020u}, {"63C2", 0x80090020u},
               {"6F8B", 0x252D1400u}};
  // Each word as the answer to the selection's first command.
  for (const auto& c : cases) {
    Token one(Script{{"00CA018C 00", c.sw}});
    TReaderInfoSelectApplet rec{0};
    EXPECT_EQ(one.call(READER_FUN_SELECT_APPLET, &rec), c.status) << c.sw;
  }
  Token ok(Script{{"80240600 00", "6982"}, {"80240600 00", "9000"}});
  EXPECT_EQ(rdr_logout(ok.ctx), 0u);   // "log in as user" counts as logged out
  EXPECT_EQ(rdr_logout(ok.ctx), 0u);
  EXPECT_EQ(ok.done(), "");
}

TEST(Rutoken, UniqueNamesCarryBytesFourToSevenOfTheSerialTag) {
  for (const auto& [name, want] : std::vector<std::pair<std::string, std::string>>{
           {"rutokenfkc", "rutoken_fkc_44556677"}, {"rutokenfkc_nfc", "rutoken_fkc_nfc_44556677"}}) {
    Token t(kSelect, name);
    size_t len = 0;
    EXPECT_EQ(rdr_unique_get(t.ctx, &len, nullptr), 0u);
    EXPECT_EQ(len, want.size());
    ASSERT_EQ(rdr_select_applet(t.ctx, 0), 0u);
    char buf[32] = {};
    len = want.size() - 1;
    EXPECT_EQ(rdr_unique_get(t.ctx, &len, buf), kMoreData) << name;
    len = sizeof(buf) - 1;
    ASSERT_EQ(rdr_unique_get(t.ctx, &len, buf), 0u);
    EXPECT_EQ(std::string(buf), want);
    char nick[64] = {};
    ASSERT_EQ(supsys_call(t.ctx, SUPSYS_FUN_NICKNAME, nick), 0u);
    EXPECT_EQ(std::string(nick), name);
  }
  // A serial of four bytes holds no bytes 4 to 7.
  std::string shortInfo = kInfo;
  shortInfo.replace(shortInfo.find("4C08 0011223344556677"), 21, "4C04 00112233");
  Token t(Script{{"00CA018C 00", "0000000020 9000"}, {"80210100 00", shortInfo + " 9000"}});
  ASSERT_EQ(rdr_select_applet(t.ctx, 0), 0u);
  char buf[32];
  size_t len = sizeof(buf) - 1;
  EXPECT_EQ(rdr_unique_get(t.ctx, &len, buf), kRtBad);
}

// ---- selection ----

TEST(Rutoken, SelectionChecksTheFunctionalBitAndTheInformationTags) {
  struct Case {
    const char* what;
    std::string getdata, info;
    uint32_t status;
  } cases[] = {
      {"no functional applet", "0000000000 9000", "", kNotFound},
      {"short GET DATA answer", "00000000 9000", "", kRtBad},
      {"tag 4E missing", "0000000020 9000", kInfo.substr(0, kInfo.find("4E01")) + "9000", kRtBad},
      {"bit 3 of the state set", "0000000020 9000", "4101 01 4201 01 4301 01 4401 01 4501 01 7301 01 7501 01 4A02 03 08 9000",
       kRtBad},
      {"tag 4A of one byte", "0000000020 9000", "4101 01 4201 01 4301 01 4401 01 4501 01 7301 01 7501 01 4A01 03 9000",
       kRtBad},
  };
  for (const auto& c : cases) {
    Script s{{"00CA018C 00", c.getdata}};
    if (!c.info.empty()) s.push_back({"80210100 00", c.info});
    Token t(s);
    EXPECT_EQ(rdr_select_applet(t.ctx, 0), c.status) << c.what;
    EXPECT_EQ(t.done(), "") << c.what;
  }
}

TEST(Rutoken, SelectionPresetsTheUserDataUntilTheTokensBlockIsKnown) {
  Token t(with(kSelect, {{"80210100 00", kInfo + " 9000"}, {"80240200 04 7002F002 00", block("F002", "01")}}));
  ASSERT_EQ(rdr_select_applet(t.ctx, 0), 0u);
  uint32_t type = 0;
  ASSERT_EQ(rdr_password_type(t.ctx, 0x20, &type), 0u);
  EXPECT_EQ(type, 35u);
  ASSERT_EQ(rdr_password_type(t.ctx, 0x10, &type), 0u);
  EXPECT_EQ(type, 19u);
  EXPECT_EQ(rdr_password_type(t.ctx, 0x40, &type), kBadParameter);
  uint32_t set = 0, a = 0, b = 0;
  uint8_t salt[16], index = 0;
  ASSERT_EQ(rdr_get_sespake_full(t.ctx, 0x20, &set, salt, &index, &a, &b), 0u);   // nothing sent
  EXPECT_EQ(set, 2u);
  EXPECT_EQ(index, 1u);
  // Once the flags named the user block (its tag is the answer's last), the token's block counts.
  uint32_t flags = 0;
  ASSERT_EQ(rdr_all_password_flags(t.ctx, &flags), 0u);
  ASSERT_EQ(rdr_get_sespake_full(t.ctx, 0x20, &set, salt, &index, &a, &b), 0u);
  EXPECT_EQ(set, 1u);
  EXPECT_EQ(hex_of(salt, 16), kSalt);
  EXPECT_EQ(t.done(), "");
}

// ---- parameters and blocks ----

TEST(Rutoken, PasswordFlagsFollowTheStateBitsAndNameTheUserBlock) {
  struct Case {
    const char* state;
    uint32_t flags;
  } cases[] = {{"03 00", 0x223u}, {"02 00", 0x20223u}, {"01 00", 0x623u}, {"00 00", 0x20623u}};
  for (const auto& c : cases) {
    TReaderInfoGetParam p{};
    p.type = RDR_PARAM_PASSWORD_FLAGS;
    Token t(Script{{"80210100 00", "4A02 " + std::string(c.state) + " 7602 F002 9000"}});
    ASSERT_EQ(t.call(READER_FUN_GET_PARAM, &p), 0u) << c.state;
    EXPECT_EQ(p.u.value, c.flags) << c.state;
  }
  TReaderInfoGetParam p{};
  p.type = RDR_PARAM_PASSWORD_FLAGS;
  Token t(Script{{"80210100 00", "4A02 03 00 9000"}, {"80210100 00", "4A02 03 08 7602 F002 9000"},
                 {"80210100 00", "4A02 00 03 9000"}});
  EXPECT_EQ(t.call(READER_FUN_GET_PARAM, &p), kRtBad);   // no user block id
  EXPECT_EQ(t.call(READER_FUN_GET_PARAM, &p), kRtBad);   // bit 3 set
  p.type = RDR_PARAM_FKC_FLAGS;
  p.u.value = 0xFFFF;
  ASSERT_EQ(t.call(READER_FUN_GET_PARAM, &p), 0u);
  EXPECT_EQ(p.u.value, 0xF988u | 0x641u | 0x02u | 0x04u);
  p.type = RDR_PARAM_UNIVERSAL_FLAGS;
  p.u.value = 0xF0;
  ASSERT_EQ(t.call(READER_FUN_GET_PARAM, &p), 0u);
  EXPECT_EQ(p.u.value, 0xEFu);
  EXPECT_EQ(t.done(), "");
}

TEST(Rutoken, CountersReadTheRolesBlockAndRefuseAnUnknownRole) {
  Token t(Script{{"80240200 04 70020000 00", block("0000")},   // the user block before it is known
                 {"80240200 04 7002F001 00", block("F001")},
                 {"80240200 04 7002F001 00", "7002 F001 8A01 01 5301 02 4104 0000000A 9000"}});
  uint32_t counters[3] = {}, present = 0;
  ASSERT_EQ(rdr_get_sespake_counters(t.ctx, 0x20, counters, &present), 0u);
  EXPECT_EQ(present, 1u);
  EXPECT_EQ(counters[0], 10u);
  EXPECT_EQ(counters[1], 11u);
  EXPECT_EQ(counters[2], 12u);
  ASSERT_EQ(rdr_get_sespake_counters(t.ctx, 0x10, counters, &present), 0u);
  EXPECT_EQ(rdr_get_sespake_counters(t.ctx, 0x10, counters, &present), kRtBad);
  EXPECT_EQ(rdr_get_sespake_counters(t.ctx, 0x30, counters, &present), kBadParameter);
  EXPECT_EQ(t.done(), "");   // nothing went out for role 0x30
}

TEST(Rutoken, ABlockWithoutAPasswordAnswersNoPassword) {
  Token t(Script{{"80240200 04 7002F001 00", "7002 F001 8A01 01 5301 00 6510 " + kSalt + " 9000"},
                 {"80240200 04 7002F001 00", "7002 F001 8A01 01 5301 02 6510 " + kSalt + " 9000"}});
  uint32_t set = 0, a = 0, b = 0;
  uint8_t salt[16], index = 0;
  EXPECT_EQ(rdr_get_sespake_full(t.ctx, 0x10, &set, salt, &index, &a, &b), kNoPassword);
  EXPECT_EQ(rdr_get_sespake_full(t.ctx, 0x10, &set, salt, &index, &a, &b), kRtBad);   // a set without its point
  EXPECT_EQ(rdr_get_sespake_full(t.ctx, 0x30, &set, salt, &index, &a, &b), kBadParameter);
  EXPECT_EQ(t.done(), "");
}

TEST(Rutoken, AlgorithmListsOfferNo512BitSespakeSet) {
  Token t(Script{});
  uint32_t ids[50];
  size_t count = 50;
  ASSERT_EQ(rdr_get_sespake_algids(t.ctx, 0x20, ids, &count), 0u);
  EXPECT_EQ(std::vector<uint32_t>(ids, ids + count), (std::vector<uint32_t>{2, 1, 3, 4}));
  count = 50;
  ASSERT_EQ(rdr_get_userkey_algids(t.ctx, ids, &count), 0u);
  EXPECT_EQ(std::vector<uint32_t>(ids, ids + count), (std::vector<uint32_t>{2, 3, 4}));
  TReaderInfoAlgids rec{0, 0, 2, ids};
  EXPECT_EQ(t.call(READER_FUN_ALGID_INFO, &rec), kMoreData);
  EXPECT_EQ(rec.count, 4u);
}

// ---- SESPAKE ----

TEST(Rutoken, SespakeStepsReverseEveryCoordinateAndCheckTheAnswerTags) {
  const std::string u1x = ramp(32, 0x01), u1y = ramp(32, 0x41), u2x = ramp(32, 0x81), u2y = ramp(32, 0xA1);
  const std::string mac_a = ramp(32, 0x10), mac_b = ramp(32, 0x60);
  const std::string step1 = "80240300 4C 6704 04030201 6640 " + ramp(32, 0x01, true) + ramp(32, 0x41, true) +
                            " 7002F001 00";
  const std::string step2 = "80240301 2C 6920 " + mac_a + " 6704 04030201 7002F001 00";
  Token t(Script{{step1, "6840 " + ramp(32, 0x81, true) + ramp(32, 0xA1, true) + " 9000"},
                 {step2, "6920 " + mac_b + " 9000"},
                 {step1, "6841 " + ramp(32, 0x81, true) + ramp(32, 0xA1, true) + " 9000"},
                 {step2, "6920 0102 9000"}});
  uint8_t in[128] = {}, out[128] = {};
  fill_ramp(in, 32, 0x01);
  fill_ramp(in + 64, 32, 0x41);
  ASSERT_EQ(rdr_sespake_first_step(t.ctx, 0x10, 0x01020304, in, out), 0u);
  EXPECT_EQ(hex_of(out, 32), u2x);
  EXPECT_EQ(hex_of(out + 64, 32), u2y);
  uint8_t mac[32], back[32] = {};
  fill_ramp(mac, 32, 0x10);
  ASSERT_EQ(rdr_sespake_second_step(t.ctx, 0x10, 0x01020304, mac, back), 0u);
  EXPECT_EQ(hex_of(back, 32), mac_b);
  EXPECT_EQ(rdr_sespake_first_step(t.ctx, 0x10, 0x01020304, in, out), kRtBad);   // 68 41
  EXPECT_EQ(rdr_sespake_second_step(t.ctx, 0x10, 0x01020304, mac, back), kRtBad);   // short MAC
  TReaderInfoAuthChallenge third{0x10, 1, 3, out, in};
  EXPECT_EQ(t.call(READER_FUN_AUTH_CHALLENGE, &third), kBadStep);
  EXPECT_EQ(rdr_sespake_first_step(t.ctx, 0x30, 1, in, out), kBadParameter);
  EXPECT_EQ(t.done(), "");
}

TEST(Rutoken, NewPasswordDataGoesWithTheReversedPointAndRefusesWideSets) {
  uint8_t salt[16], point[128] = {};
  for (int i = 0; i < 16; ++i) salt[i] = static_cast<uint8_t>(i);
  fill_ramp(point, 32, 0x01);
  fill_ramp(point + 64, 32, 0x41);
  const std::string body = "5301 01 6401 03 6510 " + kSalt + " 6340 " + ramp(32, 0x01, true) + ramp(32, 0x41, true);
  Token t(Script{{"80240000 5E " + body + " 7002F001 00", "6982"},
                 {"80240000 5E " + body + " 7002F002 00", "9000"}});
  std::vector<size_t> wiped;
  static std::vector<size_t>* sink;
  sink = &wiped;
  carriers::testing::set_fkc_wipe_hook([](const void*, size_t n) { sink->push_back(n); });
  EXPECT_EQ(rdr_set_sespake_full(t.ctx, 0x10, 1, salt, 3, point), 0x252D1210u);
  EXPECT_EQ(rdr_set_sespake_full(t.ctx, 0x20, 1, salt, 3, point), 0u);
  carriers::testing::set_fkc_wipe_hook(nullptr);
  EXPECT_EQ(std::count(wiped.begin(), wiped.end(), 0x5Eu), 2);   // each body with its point
  EXPECT_EQ(rdr_set_sespake_full(t.ctx, 0x20, 9, salt, 1, point), kBadParameter);   // 64-byte coordinates
  EXPECT_EQ(t.done(), "");
}

// ---- folders ----

TEST(Rutoken, FoldersAreListedOpenedAndCreatedWithTheirBlocks) {
  const std::string found = "5104 4B455930 8A01 01 7002 F002 9000";
  Token t(Script{{"80220100 00", "5104 4B455930 9000"},
                 {"80220101 00", "5104 4B455931 9000"},
                 {"80220101 00", "6A82"},
                 {"80220500 06 51044B455930 00", found},
                 {"80240200 04 7002F002 00", block("F002")},
                 {"80220000 06 51044B455932 00", "6F8B"},
                 {"80220000 06 51044B455932 00", "00 9000"},
                 {"80220200 06 51044B455932 00", found},
                 {"80240200 04 7002F002 00", block("F002")},
                 {"80220501 00", "00 9000"},
                 {"80220500 06 51044B455933 00", "6F8B"},
                 {"80220500 06 51044B455934 00", "6F00"}});
  TRdrFolderEnum* e = nullptr;
  size_t longest = 0;
  ASSERT_EQ(rdr_folder_enum_open(t.ctx, &e, &longest, nullptr, 0), 0u);
  std::vector<char> name(longest + 1);
  std::vector<std::string> names;
  while (rdr_folder_enum_next(e, name.data()) == 0) names.emplace_back(name.data());
  rdr_folder_enum_close(e);
  EXPECT_EQ(names, (std::vector<std::string>{"KEY0", "KEY1"}));
  ASSERT_EQ(rdr_folder_open(t.ctx, 0, "KEY0"), 0u);
  EXPECT_EQ(rdr_folder_open(t.ctx, 1, "KEY2"), kChangeUser);   // no password known set yet
  t.user_session();
  ASSERT_EQ(rdr_folder_open(t.ctx, 1, "KEY2"), 0u);
  t.host->set_session(false);
  ASSERT_EQ(rdr_set_sm_state(t.ctx, 0, 0), 0u);
  EXPECT_EQ(rdr_folder_open(t.ctx, 0, "KEY3"), kNotFound);
  EXPECT_EQ(rdr_folder_open(t.ctx, 0, "KEY4"), kTooLong);
  EXPECT_EQ(rdr_folder_open(t.ctx, 0, std::string(254, 'a').c_str()), kTooLong);
  EXPECT_EQ(t.done(), "");
}

// The token's "change every password" asks for the password still missing.
TEST(Rutoken, ChangeEveryPasswordNarrowsToThePasswordMissing) {
  const std::pair<const char*, uint32_t> cases[] = {
      {"00", 0x252D1420u}, {"01", 0x252D1420u}, {"02", 0x252D1410u}, {"03", 0x8010001Cu}};
  for (const auto& [state, want] : cases) {
    Token t(Script{{"80210100 00", std::string("4A02 ") + state + " 00 7602 F002 9000"}, {"80220300 00", "6F8B"},
                   {"80220300 00", "6986"}});
    uint32_t flags = 0;
    ASSERT_EQ(rdr_all_password_flags(t.ctx, &flags), 0u);
    EXPECT_EQ(rdr_folder_clear(t.ctx), want) << state;
    EXPECT_EQ(rdr_folder_clear(t.ctx), 0x252D1220u) << state;   // folder again, outside a session
  }
}

// ---- files ----

TEST(Rutoken, TheOpenFileIsTheContextsLastOneAndOffsetsStayBelow7FFF) {
  Token t(Script{{"80260502 00", "8002 0100 9000"},   // header.key
                 {"80260500 00", "8002 0050 9000"},   // cert.key replaces it
                 {"80260100 02 0000 C8", std::string(200 * 2, 'A') + "9000"},
                 {"80260400 00", "8002 0050 9000"}});
  ASSERT_EQ(open_named(t, "header.key", RDR_OPEN_READ), 0u);
  ASSERT_EQ(open_named(t, "cert.key", RDR_OPEN_READ), 0u);
  uint8_t buf[512];
  size_t count = 0;
  ASSERT_EQ(rdr_file_read(t.ctx, 0, 200, buf, &count), 0u);
  EXPECT_EQ(count, 200u);
  EXPECT_EQ(rdr_file_read(t.ctx, 0x7FA0, 0x100, buf, &count), kBadParameter);
  EXPECT_EQ(rdr_file_write(t.ctx, 0x7FFF, 1, buf, &count), kBadParameter);
  t.user_session();
  ASSERT_EQ(open_named(t, "cert.key", RDR_OPEN_READ), 0u);
  ASSERT_EQ(rdr_file_close(t.ctx), 0u);
  EXPECT_EQ(rdr_file_close(t.ctx), kNotFound);
  EXPECT_EQ(rdr_file_read(t.ctx, 0, 10, buf, &count), kNotFound);
  EXPECT_EQ(t.done(), "");
}

// Every connection keeps its own open file, however many are open at once: six duplicates each
// open a file, and each reads its own.
TEST(Rutoken, EveryContextKeepsItsOwnOpenFileWithoutALimit) {
  Script s;
  for (int i = 0; i < 6; ++i) s.push_back({i % 2 ? "80260500 00" : "80260502 00", "8002 0010 9000"});
  for (int i = 0; i < 6; ++i) s.push_back({i % 2 ? "80260100 02 0000 10" : "80260102 02 0000 10", std::string(32, 'B') + "9000"});
  Token t(s);
  auto handler = [](uint64_t code) {
    const TSupSysFunctionTable_* table = rutokenfkc_media_get_table();
    for (uint64_t i = 0; i < table->count; ++i)
      if (table->entries[i].code == code) return table->entries[i].handler;
    return TSupSysHandler{nullptr};
  };
  std::vector<void*> contexts;
  for (int i = 0; i < 6; ++i) {
    TSupSysInfoContextDup dup{};
    ASSERT_EQ(t.call(SUPSYS_FUN_CONTEXT_DUP, &dup), 0u);
    TSCardInfoConnectCarrier r = t.host->connect_record();
    ASSERT_EQ(handler(READER_FUN_MEDIA_CONNECT)(dup.new_module_ctx, &r), 0u);
    const char* name = i % 2 ? "cert.key" : "header.key";
    TReaderInfoOpen open{8, RDR_OPEN_READ, strlen(name), name, 0};
    EXPECT_EQ(handler(READER_FUN_FILE_OPEN)(dup.new_module_ctx, &open), 0u) << i;
    contexts.push_back(dup.new_module_ctx);
  }
  for (void* c : contexts) {
    uint8_t buf[16];
    TReaderInfoRead read{0, 16, buf};
    EXPECT_EQ(handler(READER_FUN_FILE_READ)(c, &read), 0u);
    common_fkc_context_free(c, nullptr);
  }
  EXPECT_EQ(t.done(), "");
}

TEST(Rutoken, WritesGoInChunksOf200AfterTheirOffset) {
  std::vector<uint8_t> data(450);
  for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<uint8_t>(i);
  Token t(Script{{"80260502 00", "8002 01C2 9000"},
                 {"80260202 CA 0000" + hex_of(data.data(), 200) + "00", "9000"},
                 {"80260202 CA 00C8" + hex_of(data.data() + 200, 200) + "00", "9000"},
                 {"80260202 34 0190" + hex_of(data.data() + 400, 50) + "00", "9000"},
                 {"80260302 02 01C2 00", "9000"}});
  ASSERT_EQ(open_named(t, "header.key", 6), 0u);
  int64_t offset = 0;
  while (offset < 450) {
    size_t count = 0;
    ASSERT_EQ(rdr_file_write(t.ctx, offset, 450 - offset, data.data() + offset, &count), 0u);
    offset += static_cast<int64_t>(count);
  }
  uint64_t size = 450;
  ASSERT_EQ(rdr_file_chsize(t.ctx, &size), 0u);
  EXPECT_EQ(t.done(), "");
}

TEST(Rutoken, UnlinkEmptiesTheFileAndAnEmptyFileReadsAsAbsent) {
  Token t(Script{{"80260303 02 0000 00", "9000"},
                 {"80260503 00", "8002 0000 9000"},
                 {"80260503 00", "8002 0000 9000"},
                 {"80260502 00", "8002 FFFF 9000"},
                 {"80260502 00", "8001 01 9000"},
                 {"80260502 00", "6F8B"},
                 {"80260502 00", "6F8B"},
                 {"80260300 02 0000 00", "6A82"}});
  ASSERT_EQ(rdr_file_unlink(t.ctx, RDR_FILE_DEF), 0u);   // def.key
  EXPECT_EQ(rdr_file_open(t.ctx, "r", RDR_FILE_DEF), kNotFound);
  ASSERT_EQ(rdr_file_open(t.ctx, "r+", RDR_FILE_DEF), 0u);
  EXPECT_EQ(open_named(t, "header.key", RDR_OPEN_READ), kBadAnswer);   // FF FF
  EXPECT_EQ(open_named(t, "header.key", RDR_OPEN_READ), kRtBad);      // a one-byte size
  EXPECT_EQ(open_named(t, "header.key", RDR_OPEN_READ), kNotFound);   // "change every password" on a read
  EXPECT_EQ(open_named(t, "header.key", 6), kChangeUser);
  TReaderInfoUnlink cert{8, "cert.key", 0};
  EXPECT_EQ(t.call(READER_FUN_FILE_UNLINK, &cert), 0u);   // never written
  EXPECT_EQ(rdr_file_unlink(t.ctx, RDR_FILE_MASKS), kBadParameter);   // the token keeps no such file
  EXPECT_EQ(rdr_file_open(t.ctx, "r", RDR_FILE_NAME), kBadParameter);
  EXPECT_EQ(t.done(), "");
}

// ---- keys ----

TEST(Rutoken, KeyGenerationReversesThePointAndTakesTheTokensKeyNumber) {
  const std::string x = ramp(32, 0x01, true), y = ramp(32, 0x41, true);
  Token t(Script{{"80230302 09 530104 520101 580102 00", "6982"},
                 {"80230302 09 530104 520101 580102 00", "00 9000"},
                 {"80230402 00", x + y + "07 9000"}});
  uint32_t number = 2;
  uint8_t point[128] = {};
  EXPECT_EQ(rdr_crypt_simple_key_gen(t.ctx, 4, "1.2.643.7.1.2.1.1.1", 2, 1, 0, 0x2E49, nullptr, 0, 0, &number, point),
            0x80090020u);   // the flags never said "log in as user"
  t.user_session();
  ASSERT_EQ(rdr_crypt_simple_key_gen(t.ctx, 4, "1.2.643.7.1.2.1.1.1", 2, 1, 0, 0x2E49, nullptr, 0, 0, &number, point),
            0u);
  EXPECT_EQ(hex_of(point, 32), ramp(32, 0x01));
  EXPECT_EQ(hex_of(point + 64, 32), ramp(32, 0x41));
  EXPECT_EQ(number, 7u);
  EXPECT_EQ(t.done(), "");
}

TEST(Rutoken, SignatureAndAgreementReverseTheirValuesAndNeedAUserSession) {
  uint8_t digest[32], peer[128] = {}, ukm[8], s1[64], s2[64], out[64];
  fill_ramp(digest, 32, 0x01);
  fill_ramp(peer, 32, 0x21);
  fill_ramp(peer + 64, 32, 0x61);
  fill_ramp(ukm, 8, 0xB1);
  const std::string agree = "80250501 48 " + ramp(32, 0x21, true) + ramp(32, 0x61, true) + ramp(8, 0xB1, true) + " 20";
  Token t(Script{{"80250001 20 " + ramp(32, 0x01, true) + " 40", ramp(32, 0x81, true) + ramp(32, 0xC1, true) + "9000"},
                 {"80250001 20 " + ramp(32, 0x01, true) + " 40", ramp(32, 0x81, true) + "9000"},
                 {agree, ramp(32, 0x30) + "9000"}});
  uint64_t l1 = 0, l2 = 0, out_len = 32;
  EXPECT_EQ(rdr_crypt_signature(t.ctx, 1, 0, nullptr, digest, 32, s1, &l1, s2, &l2), 0x80090020u);
  EXPECT_EQ(rdr_crypt_agreement(t.ctx, 1, 0, peer, 32, ukm, 8, nullptr, 0, out, &out_len), 0x80090020u);
  t.user_session();
  ASSERT_EQ(rdr_crypt_signature(t.ctx, 1, 0, nullptr, digest, 32, s1, &l1, s2, &l2), 0u);
  EXPECT_EQ(hex_of(s1, l1), ramp(32, 0x81));
  EXPECT_EQ(hex_of(s2, l2), ramp(32, 0xC1));
  EXPECT_EQ(rdr_crypt_signature(t.ctx, 1, 0, nullptr, digest, 32, s1, &l1, s2, &l2), kRtBad);   // one half
  ASSERT_EQ(rdr_crypt_agreement(t.ctx, 1, 0, peer, 32, ukm, 8, nullptr, 0, out, &out_len), 0u);
  EXPECT_EQ(hex_of(out, out_len), ramp(32, 0x30));   // the agreed key crosses as it came
  EXPECT_EQ(t.done(), "");
  for (const auto& x : t.host->transcript().exchanges()) EXPECT_TRUE(x.secure);
}

// ---- default passwords ----

TEST(Rutoken, DefaultPasswordSettingsArePlainOrProtectedWithTheFactoryValueBehind) {
  azu::test::TempHome home;
  support_load_library();
  auto sealed = [](const std::string& v) {
    size_t n = 0;
    support_protect_data(v.data(), v.size(), nullptr, &n);
    std::string out(n, '\0');
    EXPECT_EQ(support_protect_data(v.data(), v.size(), out.data(), &n), 0u);
    return std::string(out.c_str());
  };
  const std::pair<std::string, const char*> cases[] = {
      {"", "59270164"},         {"11223344", "11223344"},         {sealed("55667788"), "55667788"},
      {"1234", "59270164"},     {"v1:AAAA", "59270164"},          {sealed("abcdefgh"), "59270164"},
      {"112233445", "59270164"}};
  for (const auto& [value, want] : cases) {
    std::string config = "[CONFIG\\KeyCarriers\\rutokenfkc_nfc\\Default]\n";
    if (!value.empty()) config += "DefaultAdminPassword = string:\"" + value + "\"\n";
    azu::test::write_config(config);
    char out[kDefaultPasswordMax + 1];
    read_default_password("\\config\\KeyCarriers\\rutokenfkc_nfc\\Default\\DefaultAdminPassword", "59270164", 8, out);
    EXPECT_STREQ(out, want) << value;
  }
}

TEST(Rutoken, DefaultPasswordsAreAnsweredPerRoleFromTheModulesSettings) {
  Token t(Script{}, "rutokenfkc_nfc", "DefaultUserPassword = string:\"11223344\"\n");
  char buf[161] = {};
  ASSERT_EQ(rdr_get_default_password(t.ctx, 0x10, buf, 160), 0u);
  EXPECT_STREQ(buf, "59270164");
  ASSERT_EQ(rdr_get_default_password(t.ctx, 0x20, buf, 160), 0u);
  EXPECT_STREQ(buf, "11223344");
  TReaderInfoGetParam p{};
  p.type = RDR_PARAM_DEFAULT_PASSWORD;
  p.u.password = TReaderParamPassword{buf, 8, 0x20};
  EXPECT_EQ(t.call(READER_FUN_GET_PARAM, &p), kMoreData);
  p.u.password.role = 0x30;
  p.u.password.capacity = 9;
  EXPECT_EQ(t.call(READER_FUN_GET_PARAM, &p), kBadParameter);
  // A duplicate of the registered context answers the same.
  TSupSysInfoContextDup dup{};
  ASSERT_EQ(t.call(SUPSYS_FUN_CONTEXT_DUP, &dup), 0u);
  p.u.password.role = 0x20;
  p.u.password.capacity = 9;
  ASSERT_EQ(rutokenfkc_nfc_media_get_table()->entries[9].handler(dup.new_module_ctx, &p), 0u);
  EXPECT_STREQ(buf, "11223344");
  common_fkc_context_free(dup.new_module_ctx, nullptr);
}

}  // namespace
