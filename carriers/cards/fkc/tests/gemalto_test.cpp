// The Gemalto and NXP modules byte for byte on scripted cards: the self-test words, the card check
// once per context, the selection answers and their lengths, roles, files and their bounds, folders,
// the unique name, the SESPAKE steps and the key answers, the two-step signature relayed, and the
// default-password setting.
#include <cstring>
#include <tuple>

#include "azu/support/protect.h"
#include "azu/support/registry.h"
#include "azu/support/trace.h"
#include "carriers/cards/fkc/common.h"
#include "harness.h"

using namespace fkctest;
using namespace carriers::fkc;

extern "C" const TSupSysFunctionTable_* gemfkc_media_get_table(void);
extern "C" const TSupSysFunctionTable_* nxpfkc_media_get_table(void);

namespace {

const std::string kSecureOk = "00 9000";
const std::string kCardManager = "00A40400 00";
const std::string kScpQuery = "00CA0067 00";
const std::string kFdcQuery = "00CA01FF 00";
const std::string kSelectGemalto = "00A40400 09 5A6556757649 5A5501 27";
const std::string kSelectNxp = "00A40400 06 A00000000301 26";
const std::string kScp03 = "A0 03 800103 9000";

std::string hex_byte(unsigned v) {
  char b[4];
  snprintf(b, sizeof b, "%02X", v & 0xFFu);
  return b;
}
// Both roles on set 1, index 1, the salt; then cardMaxFDC and two bytes (Gemalto) or two bytes (NXP).
std::string selected(bool gemalto, unsigned card_max = 10, const std::string& user_set = "01") {
  const std::string roles = user_set + "01" + kSalt + "01 01" + kSalt;
  return roles + (gemalto ? hex_byte(card_max) : "") + "0000 9000";
}
std::string fdc(unsigned current) { return "0000" + hex_byte(current) + "9000"; }

struct Gem : Bound {
  explicit Gem(Script s, const std::string& rest = "", const std::string& name = "gemfkc")
      : Bound(name, std::move(s), rest) {}
  TFKCHDImgContext& fkc() { return *fkc_of(ctx->module_ctx); }
};
// A Gemalto card past its check (cardMax 10, current 10), then the rest of the script.
Script checked(Script rest) {
  Script s{{kCardManager, "9000"}, {kScpQuery, kScp03}, {kFdcQuery, fdc(10)}, {kSelectGemalto, selected(true)}};
  s.insert(s.end(), rest.begin(), rest.end());
  return s;
}

// ---- status words ----

TEST(Gemalto, SelfTestFailuresAreTracedAndRefusedOtherWordsGoToTheSharedMapper) {
  struct Case {
    uint16_t sw;
    uint32_t status;
    const char* text;
  } cases[] = {{0x6F22, 0x8010006Au, "GOST MAC"},
               {0x6F27, 0x8010006Au, "GOST Hash 3411 (length 256 bits)"},
               {0x6F2A, 0x8010006Au, "GOST CFB"},
               {0x6F2B, 0x8010006Au, "GOST CNT"},
               {0x6F2C, 0x8010006Au, "GOST Encrypt Decrypt"},
               {0x6F2D, 0x8010006Au, "GOST ECC Add"},
               {0x6F2E, 0x8010006Au, "GOST ECC Mul"},
               {0x6F2F, 0x8010006Au, "GOST ECC Mod Inverse"},
               {0x6F28, 0x80090020u, nullptr},  // between the self-test words, not one of them
               {0x6982, 0x8010006Au, nullptr},
               {0x63C2, kWrongPin, nullptr},
               {0x9000, 0u, nullptr}};
  for (const Case& c : cases) {
    azu::test::TraceCapture trace;
    uint32_t tries = 0;
    EXPECT_EQ(gem::get_gemalto_error(c.sw, &tries), c.status) << std::hex << c.sw;
    if (c.text != nullptr)
      EXPECT_TRUE(trace.contains(std::string("Gemalto auto test error on ") + c.text)) << trace.dump();
    else
      EXPECT_FALSE(trace.contains("auto test")) << std::hex << c.sw;
  }
}

// ---- the card check ----

TEST(Gemalto, TheCardCheckRefusesWornOrUnprotectedCardsWithItsTraceVerbatim) {
  struct Case {
    const char* max_fdc;  // the setting, or null
    std::string scp;      // the card manager's 00 67 answer
    unsigned current;
    uint32_t want;
    const char* trace;  // null: none of the check's traces
  } cases[] = {
      {nullptr, kScp03, 10, 0u, nullptr},
      {nullptr, kScp03, 0, 0x8010006Au, "RegMaxFDC exceeded"},
      {nullptr, kScp03, 11, 0x8010006Au, "CurrentFDC is more than cardMaxFDC"},
      {"3", kScp03, 8, 0u, nullptr},
      {"3", kScp03, 7, 0x8010006Au, "RegMaxFDC exceeded"},
      {"20", kScp03, 0, 0x8010006Au, "RegMaxFDC exceeded"},  // above cardMax: cardMax counts
      {"20", kScp03, 1, 0u, nullptr},
      {"0", kScp03, 1, 0u, nullptr},
      {nullptr, "61 02 0102 9000", 10, 0x8010006Au, "No SCP supported"},
      {nullptr, "A0 03 800102 9000", 10, 0u, "SCP differs from SCP03"},
      {nullptr, "A0 03 800103 A0 03 800102 9000", 10, 0u, "More than one SCP supported"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.trace != nullptr ? c.trace : "passes");
    azu::test::TraceCapture trace;
    Script s{{kCardManager, "9000"}, {kScpQuery, c.scp}, {kFdcQuery, fdc(c.current)}, {kSelectGemalto, selected(true)}};
    const bool refused_at_once = c.current > 10;
    // A later selection repeats only the applet's SELECT and answers the stored result.
    if (!refused_at_once) s.push_back({kSelectGemalto, selected(true)});
    Gem b(std::move(s), c.max_fdc != nullptr ? std::string("MaxFDC = long:") + c.max_fdc + "\n" : "");
    EXPECT_EQ(rdr_select_applet(b.ctx, 0), c.want);
    if (!refused_at_once) {
      EXPECT_EQ(rdr_select_applet(b.ctx, 0), c.want);
    }
    EXPECT_EQ(b.done(), "");
    for (const char* t : {"RegMaxFDC exceeded", "CurrentFDC is more than cardMaxFDC", "No SCP supported",
                          "SCP differs from SCP03", "More than one SCP supported"})
      EXPECT_EQ(trace.count(std::string("Gemalto check card error. ") + t), c.trace != nullptr && !strcmp(c.trace, t) ? 1u : 0u)
          << t << "\n" << trace.dump();
  }
}

TEST(Gemalto, ShortAnswersOfTheCheckAndTheSelectionAreUnexpected) {
  // No byte 2 in the counter's answer: unexpected, and the check, run once, has not passed.
  Gem g(Script{{kCardManager, "9000"}, {kScpQuery, kScp03}, {kFdcQuery, "0000 9000"},
               {kSelectGemalto, selected(false)}, {kSelectGemalto, selected(true)}});
  EXPECT_EQ(rdr_select_applet(g.ctx, 0), kBadAnswer);
  EXPECT_EQ(rdr_select_applet(g.ctx, 0), kBadAnswer);  // 38 bytes from the Gemalto card
  EXPECT_EQ(rdr_select_applet(g.ctx, 0), 0x8010006Au);
  EXPECT_EQ(g.done(), "");
  // The NXP card manager is never asked, and its answer is 38 bytes.
  Gem n(Script{{kSelectNxp, selected(true)}, {kSelectNxp, selected(false)}}, "", "nxpfkc");
  EXPECT_EQ(rdr_select_applet(n.ctx, 0), kBadAnswer);
  ASSERT_EQ(rdr_select_applet(n.ctx, 0), 0u);
  EXPECT_EQ(n.fkc().user.coord_len, 32u);
  EXPECT_EQ(n.fkc().admin.u.salt[15], 0x0F);
  EXPECT_EQ(n.done(), "");
}

TEST(Gemalto, TheCheckSurvivesAReconnectionAndADuplicateStartsUncheckedWithTheLimit) {
  Gem b(checked({{kSelectGemalto, selected(true)}}), "MaxFDC = long:3\n");
  ASSERT_EQ(rdr_select_applet(b.ctx, 0), 0u);
  // Reconnected through the same context: the stored result, with the applet's SELECT alone.
  ASSERT_EQ(b.connect(), 0u);
  ASSERT_EQ(rdr_select_applet(b.ctx, 0), 0u);
  EXPECT_EQ(b.fkc().gem_max_fdc, 3u);
  TSupSysInfoContextDup dup{};
  ASSERT_EQ(b.call(SUPSYS_FUN_CONTEXT_DUP, &dup), 0u);
  auto* copy = fkc_of(dup.new_module_ctx);
  EXPECT_EQ(copy->gem_max_fdc, 3u);
  EXPECT_EQ(copy->gem_selected, 0u);
  EXPECT_EQ(copy->gem_check, 0u);
  common_fkc_context_free(dup.new_module_ctx, nullptr);
  EXPECT_EQ(b.done(), "");
}

// ---- parameters and SESPAKE data ----

TEST(Gemalto, CountersAndPasswordFlagsCheckTheirLengthAndTheRole) {
  Gem b(Script{{"00CA0180 0C", repeat("00", 11) + "9000"},
               {"00CA0140 0C", "00000003 00000009 0000000A 9000"},
               {"00CA0105 02", "03 9000"},
               {"00CA0105 02", "01 00 9000"}});
  uint32_t counters[3] = {}, present = 0, flags = 0;
  EXPECT_EQ(rdr_get_sespake_counters(b.ctx, 0x20, counters, &present), kBadAnswer);
  EXPECT_EQ(rdr_get_sespake_counters(b.ctx, 0x30, counters, &present), kBadParameter);  // nothing sent
  ASSERT_EQ(rdr_get_sespake_counters(b.ctx, 0x10, counters, &present), 0u);
  EXPECT_EQ(present, 1u);
  EXPECT_EQ(counters[2], 10u);  // big-endian, as the core expects them
  EXPECT_EQ(rdr_all_password_flags(b.ctx, &flags), kBadAnswer);
  ASSERT_EQ(rdr_all_password_flags(b.ctx, &flags), 0u);
  EXPECT_EQ(flags, 0x40223u | 0x400u);  // user unset, administrator set
  EXPECT_EQ(b.fkc().password_state, 0x01);
  uint32_t type = 0;
  EXPECT_EQ(rdr_password_type(b.ctx, 0x20, &type), 0u);
  EXPECT_EQ(type, 35u);
  EXPECT_EQ(rdr_password_type(b.ctx, 0x10, &type), 0u);
  EXPECT_EQ(type, 19u);
  EXPECT_EQ(rdr_password_type(b.ctx, 0x30, &type), kBadParameter);
  for (const auto& [param, in, want] : {std::tuple{RDR_PARAM_FKC_FLAGS, 0xFFFFu, 0xFDABu}, {RDR_PARAM_FKC_FLAGS, 0u, 0x1C23u},
                                        {RDR_PARAM_UNIVERSAL_FLAGS, 0xFFu, 0xEFu}, {RDR_PARAM_UNIVERSAL_FLAGS, 0u, 0x0Fu}}) {
    TReaderInfoGetParam p{};
    p.type = param;
    p.u.value = in;
    ASSERT_EQ(b.call(READER_FUN_GET_PARAM, &p), 0u);
    EXPECT_EQ(p.u.value, want) << param << " " << in;
  }
  TReaderInfoGetParam unknown{};
  unknown.type = 99;
  EXPECT_EQ(b.call(READER_FUN_GET_PARAM, &unknown), kBadParamType);
  uint32_t mode = 9, c1 = 9, third = 9, c2 = 9, fifth = 9;
  ASSERT_EQ(rdr_get_sm_params(b.ctx, &mode, &c1, &third, &c2, &fifth), 0u);
  EXPECT_EQ(mode, 0u);  // type 0, the envelope padded
  EXPECT_EQ(fifth, 1u);
  EXPECT_EQ(b.done(), "");
}

TEST(Gemalto, SespakeStepsCarryTheSessionIdAndTheLeadingByteOfEachPlatform) {
  const std::string x = repeat("11", 32), y = repeat("22", 32);
  for (const bool gemalto : {true, false}) {
    SCOPED_TRACE(gemalto ? "gemfkc" : "nxpfkc");
    const std::string lead = gemalto ? "04" : "", le = gemalto ? "41" : "40";
    Script s = gemalto ? checked({}) : Script{{kSelectNxp, selected(false)}};
    s.insert(s.end(), {{"00804001 44 04030201" + x + y + le, lead + x + repeat("33", 31) + "9000"},
                       {"00804001 44 04030201" + x + y + le, lead + repeat("33", 32) + repeat("44", 32) + "9000"},
                       {"00805000 24 04030201" + repeat("55", 32) + "20", repeat("66", 32) + "9000"},
                       {"00807000 24 04030201" + repeat("55", 32) + "20", repeat("66", 31) + "9000"}});
    Gem b(std::move(s), "", gemalto ? "gemfkc" : "nxpfkc");
    ASSERT_EQ(rdr_select_applet(b.ctx, 0), 0u);
    uint8_t host[128] = {}, card[128] = {}, mac[32], back[32] = {};
    memset(host, 0x11, 32);
    memset(host + 64, 0x22, 32);
    memset(mac, 0x55, 32);
    EXPECT_EQ(rdr_sespake_first_step(b.ctx, 0x20, 0x01020304, host, card), kBadAnswer);
    ASSERT_EQ(rdr_sespake_first_step(b.ctx, 0x20, 0x01020304, host, card), 0u);
    EXPECT_EQ(card[0], 0x33);
    EXPECT_EQ(card[95], 0x44);
    ASSERT_EQ(rdr_sespake_second_step(b.ctx, 0x20, 0x01020304, mac, back), 0u);
    EXPECT_EQ(back[31], 0x66);
    EXPECT_EQ(b.fkc().sm_role, 0x20u);
    EXPECT_EQ(rdr_sespake_second_step(b.ctx, 0x10, 0x01020304, mac, back), kBadAnswer);
    EXPECT_EQ(b.fkc().sm_role, 0x10u);  // set whatever step 2 gave
    // Unknown roles send nothing; so does anything while the session is on.
    EXPECT_EQ(rdr_sespake_first_step(b.ctx, 0x30, 1, host, card), kBadParameter);
    EXPECT_EQ(rdr_sespake_second_step(b.ctx, 0x30, 1, mac, back), kBadParameter);
    TReaderInfoAuthChallenge bad{0x20, 1, 3, back, mac};
    EXPECT_EQ(b.call(READER_FUN_AUTH_CHALLENGE, &bad), kBadStep);
    b.user_session();
    EXPECT_EQ(rdr_sespake_first_step(b.ctx, 0x20, 1, host, card), 0x252D1305u);
    EXPECT_EQ(b.done(), "");
  }
}

TEST(Gemalto, SespakeDataComeFromTheSelectionAndAreSetUnderTheSession) {
  uint8_t salt[16], point[128] = {};
  for (int i = 0; i < 16; ++i) salt[i] = static_cast<uint8_t>(0xF0 + i);
  memset(point, 0x0A, 64);
  memset(point + 64, 0x0B, 64);
  const std::string new_salt = "F0F1F2F3F4F5F6F7F8F9FAFBFCFDFEFF";
  Gem b(checked({{"00240105 52 01 02" + new_salt + repeat("0A", 32) + repeat("0B", 32) + "00", kSecureOk},
                 {"00240124 92 09 03" + new_salt + repeat("0A", 64) + repeat("0B", 64) + "00", kSecureOk}}));
  ASSERT_EQ(rdr_select_applet(b.ctx, 0), 0u);
  uint32_t set = 0, va = 0, vb = 0;
  uint8_t got[16] = {}, index = 0;
  ASSERT_EQ(rdr_get_sespake_full(b.ctx, 0x10, &set, got, &index, &va, &vb), 0u);
  EXPECT_EQ(set, 1u);
  EXPECT_EQ(got[15], 0x0F);
  EXPECT_EQ(rdr_get_sespake_full(b.ctx, 0x30, &set, got, &index, &va, &vb), kBadParameter);
  EXPECT_EQ(rdr_set_sespake_full(b.ctx, 0x20, 1, salt, 2, point), kLoginUser);  // nothing sent
  EXPECT_EQ(rdr_set_sespake_full(b.ctx, 0x10, 1, salt, 2, point), kLoginAdmin);
  b.user_session();
  EXPECT_EQ(rdr_set_sespake_full(b.ctx, 0x30, 1, salt, 2, point), kBadParameter);
  b.fkc().password_state = 0;
  ASSERT_EQ(rdr_set_sespake_full(b.ctx, 0x20, 1, salt, 2, point), 0u);
  EXPECT_EQ(b.fkc().password_state, 0x02);
  ASSERT_EQ(rdr_set_sespake_full(b.ctx, 0x10, 9, salt, 3, point), 0u);  // a 512-bit set
  EXPECT_EQ(b.fkc().admin.coord_len, 64u);
  EXPECT_EQ(b.fkc().admin.index, 3);
  EXPECT_EQ(b.fkc().password_state, 0x03);
  EXPECT_EQ(b.done(), "");
}

TEST(Gemalto, AUserWithoutPasswordAnswersNoPassword) {
  Gem b(Script{{kSelectNxp, selected(false, 0, "FF")}}, "", "nxpfkc");
  ASSERT_EQ(rdr_select_applet(b.ctx, 0), 0u);
  uint32_t set = 0, va = 0, vb = 0;
  uint8_t salt[16] = {}, index = 0;
  EXPECT_EQ(rdr_get_sespake_full(b.ctx, 0x20, &set, salt, &index, &va, &vb), kNoPassword);
  EXPECT_EQ(b.done(), "");
}

TEST(Gemalto, AlgorithmIdsAndTheUniqueNameOfEachPlatform) {
  uint32_t ids[50];
  size_t count = 50;
  Gem g(Script{{"00CA009F 08", "01020304050607 9000"}, {"00CA009F 08", "0102030405060708 9000"},
               {"00CA009F 08", "A1B2C3D4E5F60718 9000"}});
  ASSERT_EQ(rdr_get_userkey_algids(g.ctx, ids, &count), 0u);
  ASSERT_EQ(count, 1u);
  EXPECT_EQ(ids[0], 2u);
  count = 50;
  ASSERT_EQ(rdr_get_sespake_algids(g.ctx, 0, ids, &count), 0u);
  ASSERT_EQ(count, 5u);
  EXPECT_EQ(ids[4], 10u);
  TReaderInfoAlgids short_list{0, 0, 4, ids};
  EXPECT_EQ(g.call(READER_FUN_ALGID_INFO, &short_list), kMoreData);
  EXPECT_EQ(short_list.count, 5u);
  char name[32];
  size_t len = 22;
  EXPECT_EQ(rdr_unique_get(g.ctx, &len, name), kMoreData);  // nothing sent
  EXPECT_EQ(len, 23u);
  EXPECT_EQ(rdr_unique_get(g.ctx, &len, name), kBadAnswer);
  ASSERT_EQ(rdr_unique_get(g.ctx, &len, name), 0u);
  EXPECT_STREQ(name, "GEMFKC_0102030405060708");
  // Exactly 23 bytes of room: the name without its terminator, nothing written past it.
  char exact[24];
  memset(exact, '#', sizeof exact);
  TSupSysInfoText text{23, exact};
  ASSERT_EQ(g.call(READER_FUN_UNIQUE, &text), 0u);
  EXPECT_EQ(std::string(exact, 23), "GEMFKC_A1B2C3D4E5F60718");
  EXPECT_EQ(exact[23], '#');
  EXPECT_EQ(g.done(), "");
  Gem n(Script{{"00CA009F 08", "0102030405060708 9000"}}, "", "nxpfkc");
  len = sizeof name;
  ASSERT_EQ(rdr_unique_get(n.ctx, &len, name), 0u);
  EXPECT_STREQ(name, "NXPFKC_0102030405060708");
  EXPECT_EQ(n.done(), "");
}

// ---- folders ----

TEST(Gemalto, FoldersAreListedCreatedOnlyUnderTheSessionAndBoundedInLength) {
  const std::string hex_key1 = "4B455931";
  Gem b(Script{{"00A40000 00", "4B455930 9000"}, {"00A40002 00", "4B455931 9000"}, {"00A40002 00", "6A82"},
               {"00A40100 04 " + hex_key1, "9000"},
               {"00E00000 04 " + hex_key1 + " 00", kSecureOk}, {"00A40100 04 " + hex_key1, "9000"},
               {"00E00000 04 " + hex_key1 + " 00", "00 6700"},
               {"00A40100 04 " + hex_key1, "6A82"}});
  TRdrFolderEnum* e = nullptr;
  size_t longest = 0;
  ASSERT_EQ(rdr_folder_enum_open(b.ctx, &e, &longest, nullptr, 0), 0u);
  std::vector<char> name(longest + 1);
  std::vector<std::string> names;
  while (rdr_folder_enum_next(e, name.data()) == 0) names.emplace_back(name.data());
  rdr_folder_enum_close(e);
  EXPECT_EQ(names, (std::vector<std::string>{"KEY0", "KEY1"}));
  EXPECT_EQ(rdr_folder_open(b.ctx, 0, "KEY1"), 0u);
  b.fkc().password_state = 0x01;
  EXPECT_EQ(rdr_folder_open(b.ctx, 1, "KEY1"), kChangeUser);  // no session: nothing sent
  b.user_session();
  EXPECT_EQ(rdr_folder_open(b.ctx, 1, "KEY1"), 0u);
  EXPECT_EQ(rdr_folder_open(b.ctx, 1, "KEY1"), kTooLong);  // the card's wrong length
  EXPECT_EQ(rdr_folder_open(b.ctx, 0, "KEY1"), kNotFound);
  EXPECT_EQ(rdr_folder_open(b.ctx, 1, std::string(97, 'n').c_str()), kTooLong);
  EXPECT_EQ(rdr_folder_open(b.ctx, 0, std::string(97, 'n').c_str()), kTooLong);
  EXPECT_EQ(b.done(), "");
}

TEST(Gemalto, TheDefaultFolderIsCopiedOnlyWithItsTerminator) {
  Gem b(Script{{"00CA01A0 00", "9000"}, {"00CA01A0 00", "4B455931 9000"}, {"00CA01A0 00", "4B455931 9000"},
               {"00DA01A0 04 4B455932 00", kSecureOk}});
  char buf[8];
  EXPECT_EQ(rdr_get_default_folder(b.ctx, buf, sizeof buf), 50u);
  EXPECT_EQ(rdr_get_default_folder(b.ctx, buf, 4), kBadAnswer);  // four bytes and no room for the end
  ASSERT_EQ(rdr_get_default_folder(b.ctx, buf, 5), 0u);
  EXPECT_STREQ(buf, "KEY1");
  EXPECT_EQ(rdr_set_default_folder(b.ctx, "KEY2"), kChangeAll);
  b.user_session();
  EXPECT_EQ(rdr_set_default_folder(b.ctx, "KEY2"), 0u);
  EXPECT_EQ(b.done(), "");
}

// ---- files ----

TEST(Gemalto, OnlyTheHeaderFileOpensAndItsSizeComesFromTheCard) {
  Gem b(Script{{"00A40200 02", "01 9000"}, {"00A40200 02", "FFFF 9000"}, {"00A40200 02", "01C2 9000"},
               {"00E40100 00", kSecureOk}});
  uint64_t size = 1;
  EXPECT_EQ(rdr_file_open(b.ctx, "r", RDR_FILE_DEF), kBadParameter);  // def.key: nothing sent
  EXPECT_EQ(rdr_file_open(b.ctx, "r", RDR_FILE_HEADER), kBadAnswer);
  EXPECT_EQ(rdr_file_open(b.ctx, "r", RDR_FILE_HEADER), kBadAnswer);  // FF FF is no size
  ASSERT_EQ(rdr_file_open(b.ctx, "r+", RDR_FILE_HEADER), 0u);
  EXPECT_EQ(rdr_file_length(b.ctx, &size), 0u);
  EXPECT_EQ(size, 450u);
  EXPECT_EQ(rdr_file_unlink(b.ctx, RDR_FILE_DEF), kBadParameter);
  EXPECT_EQ(rdr_file_unlink(b.ctx, RDR_FILE_HEADER), kChangeAll);
  b.user_session();
  EXPECT_EQ(rdr_file_unlink(b.ctx, RDR_FILE_HEADER), 0u);
  EXPECT_EQ(b.done(), "");
}

TEST(Gemalto, ContentMovesInChunksOf200BelowTheFileIdentifierBit) {
  Bytes data(450, 0x5A);
  Gem b(Script{{"00B00000 C8", repeat("01", 200) + "9000"},
               {"00B000C8 64", repeat("02", 99) + "9000"},
               {"00B000C8 64", repeat("02", 100) + "9000"},
               {"00D00000 C8" + repeat("5A", 200) + "02", "00C8 9000"},
               {"00D000C8 C8" + repeat("5A", 200) + "02", "00C8 9000"},
               {"00D00190 32" + repeat("5A", 50) + "02", "0032 9000"},
               {"00D00000 02 5A5A 02", "0003 9000"},      // more than it was given
               {"00D00000 02 5A5A 02", "02 9000"},        // one byte
               {"000A0000 02 01C2 00", kSecureOk},
               {"00B07F00 10", repeat("03", 16) + "9000"}});
  uint8_t buf[300];
  size_t n = 0;
  ASSERT_EQ(rdr_file_read(b.ctx, 0, 300, buf, &n), 0u);
  ASSERT_EQ(n, 200u);
  EXPECT_EQ(rdr_file_read(b.ctx, 200, 100, buf + 200, &n), kBadAnswer);
  ASSERT_EQ(rdr_file_read(b.ctx, 200, 100, buf + 200, &n), 0u);
  EXPECT_EQ(buf[299], 0x02);
  EXPECT_EQ(rdr_file_write(b.ctx, 0, 450, data.data(), &n), kChangeAll);
  b.user_session();
  std::vector<size_t> calls;
  for (int64_t at = 0; at < 450; at += static_cast<int64_t>(n)) {
    ASSERT_EQ(rdr_file_write(b.ctx, at, 450 - at, data.data() + at, &n), 0u);
    calls.push_back(n);
  }
  EXPECT_EQ(calls, (std::vector<size_t>{200, 200, 50}));
  EXPECT_EQ(rdr_file_write(b.ctx, 0, 2, data.data(), &n), kBadAnswer);
  EXPECT_EQ(rdr_file_write(b.ctx, 0, 2, data.data(), &n), kBadAnswer);
  uint64_t size = 450;
  ASSERT_EQ(rdr_file_chsize(b.ctx, &size), 0u);
  EXPECT_EQ(rdr_file_length(b.ctx, &size), 0u);
  EXPECT_EQ(size, 450u);
  EXPECT_EQ(rdr_file_read(b.ctx, 0x7F00, 16, buf, &n), 0u);
  EXPECT_EQ(rdr_file_read(b.ctx, 0x7FF0, 16, buf, &n), kBadParameter);  // would end past 0x7FFF
  EXPECT_EQ(rdr_file_write(b.ctx, 0x7FF0, 16, buf, &n), kBadParameter);
  EXPECT_EQ(rdr_file_write(b.ctx, 0x8000, 1, buf, &n), kBadParameter);
  EXPECT_EQ(rdr_file_read(b.ctx, -1, 4, buf, &n), kBadParameter);
  size = 0x8000;
  EXPECT_EQ(rdr_file_chsize(b.ctx, &size), kBadParameter);
  EXPECT_EQ(b.done(), "");
}

// ---- keys ----

TEST(Gemalto, KeysPassInTheCardsOrderWithEachPlatformsKeyNumber) {
  const std::string x = repeat("0A", 32), y = repeat("0B", 32);
  for (const bool gemalto : {true, false}) {
    SCOPED_TRACE(gemalto ? "gemfkc" : "nxpfkc");
    const std::string number = gemalto ? "0105" : "05", gen = gemalto ? "00460205 03 AABBCC 42" : "00460205 03 AABBCC 41";
    Gem b(Script{{gen, x + y + number + "9000"},
                 {gen, x + y + "9000"},
                 {gen, x + y + "010203 9000"},
                 {"002A8000 4A 05 08 0102030405060708" + repeat("11", 32) + repeat("22", 32) + "20",
                  repeat("77", 32) + "9000"},
                 {"002A8000 4A 05 08 0102030405060708" + repeat("11", 32) + repeat("22", 32) + "20",
                  repeat("77", 31) + "9000"},
                 {"002A8002 4A 05 08 0102030405060708" + repeat("11", 32) + repeat("22", 32) + "40",
                  repeat("78", 64) + "9000"}},
          "", gemalto ? "gemfkc" : "nxpfkc");
    const uint8_t params[3] = {0xAA, 0xBB, 0xCC};
    uint8_t point[128];
    uint32_t got = 5;
    EXPECT_EQ(rdr_crypt_simple_key_gen(b.ctx, 2, "1.2.643.2.2.35.1", 2, 2, 0, 0x2E49, const_cast<uint8_t*>(params), 3,
                                       0, &got, point),
              kChangeAll);
    b.user_session();
    ASSERT_EQ(rdr_crypt_simple_key_gen(b.ctx, 2, "1.2.643.2.2.35.1", 2, 2, 0, 0x2E49, const_cast<uint8_t*>(params), 3,
                                       0, &got, point),
              0u);
    EXPECT_EQ(got, gemalto ? 0x105u : 5u);
    EXPECT_EQ(point[0], 0x0A);
    EXPECT_EQ(point[64], 0x0B);
    for (int i = 0; i < 2; ++i) {  // without the key number, then one byte too many
      got = 5;
      EXPECT_EQ(rdr_crypt_simple_key_gen(b.ctx, 2, "1.2.643.2.2.35.1", 2, 2, 0, 0x2E49, const_cast<uint8_t*>(params),
                                         3, 0, &got, point),
                kBadAnswer);
    }
    uint8_t peer[128] = {}, ukm[8] = {1, 2, 3, 4, 5, 6, 7, 8}, out[64];
    memset(peer, 0x11, 32);
    memset(peer + 64, 0x22, 32);
    uint64_t out_len = 32;
    ASSERT_EQ(rdr_crypt_agreement(b.ctx, 5, 0, peer, 32, ukm, 8, nullptr, 0, out, &out_len), 0u);
    EXPECT_EQ(out[31], 0x77);
    out_len = 32;
    EXPECT_EQ(rdr_crypt_agreement(b.ctx, 5, 0, peer, 32, ukm, 8, nullptr, 0, out, &out_len), kBadAnswer);
    out_len = 64;
    ASSERT_EQ(rdr_crypt_agreement(b.ctx, 5, 0, peer, 32, ukm, 8, nullptr, 0, out, &out_len), 0u);
    EXPECT_EQ(out_len, 64u);
    EXPECT_EQ(b.done(), "");
  }
}

TEST(Gemalto, TheTwoStepSignatureRelaysTheCardsThirdsAndItsValue) {
  std::string digest;
  uint8_t d[32];
  for (int i = 0; i < 32; ++i) {
    d[i] = static_cast<uint8_t>(i);
    digest += hex_byte(i);
  }
  Gem b(Script{{"002A9E9C 25 05 04030201" + digest + "60", repeat("01", 32) + repeat("02", 32) + repeat("03", 32) + "9000"},
               {"002A9E9C 25 05 04030201" + digest + "60", repeat("01", 95) + "9000"},
               {"002A9E9D 25 05 04030201" + repeat("44", 32) + "20", repeat("55", 32) + "9000"},
               {"002A9E9D 25 05 04030201" + repeat("44", 32) + "20", repeat("55", 33) + "9000"}});
  uint8_t o1[64], o2[64], o3[64], v[32], out[64];
  memset(v, 0x44, 32);
  uint64_t l1 = 0, l2 = 0, l3 = 0, lo = 0;
  EXPECT_EQ(rdr_crypt_weak_signature_1(b.ctx, 5, 0x01020304, 0, nullptr, d, 32, o1, &l1, o2, &l2, o3, &l3), kChangeAll);
  b.user_session();
  ASSERT_EQ(rdr_crypt_weak_signature_1(b.ctx, 5, 0x01020304, 0, nullptr, d, 32, o1, &l1, o2, &l2, o3, &l3), 0u);
  EXPECT_EQ(l1, 32u);
  EXPECT_EQ(l3, 32u);
  EXPECT_EQ(o1[31], 0x01);
  EXPECT_EQ(o2[0], 0x02);
  EXPECT_EQ(o3[0], 0x03);
  EXPECT_EQ(rdr_crypt_weak_signature_1(b.ctx, 5, 0x01020304, 0, nullptr, d, 32, o1, &l1, o2, &l2, o3, &l3), kBadAnswer);
  ASSERT_EQ(rdr_crypt_weak_signature_2(b.ctx, 5, v, 32, 0x01020304, out, &lo), 0u);
  EXPECT_EQ(lo, 32u);
  EXPECT_EQ(out[0], 0x55);
  EXPECT_EQ(rdr_crypt_weak_signature_2(b.ctx, 5, v, 32, 0x01020304, out, &lo), kBadAnswer);
  EXPECT_EQ(b.done(), "");
}

TEST(Gemalto, LogoutAndClearingTheFolder) {
  Gem b(Script{{"00220000", "9000"}, {"00E40000 00", kSecureOk}});
  EXPECT_EQ(rdr_logout(b.ctx), 0u);
  EXPECT_EQ(rdr_folder_clear(b.ctx), kChangeAll);
  b.user_session();
  EXPECT_EQ(rdr_folder_clear(b.ctx), 0u);
  EXPECT_EQ(b.done(), "");
}

// ---- the default password ----

TEST(Gemalto, EachModuleReadsItsOwnDefaultPasswordSetting) {
  azu::test::TempHome home;
  support_load_library();
  azu::test::write_config("");
  char sealed[256];
  size_t sealed_len = sizeof sealed;
  ASSERT_EQ(support_protect_data("246810", 6, sealed, &sealed_len), 0u);
  struct Case {
    const TSupSysFunctionTable_* table;
    const char* module;
    const char* setting;  // null: absent
    const char* want;
  } cases[] = {{gemfkc_media_get_table(), "gemfkc", nullptr, "123456"},
               {gemfkc_media_get_table(), "gemfkc", sealed, "246810"},
               {nxpfkc_media_get_table(), "nxpfkc", "654321", "654321"},
               {nxpfkc_media_get_table(), "nxpfkc", "65432a", "123456"}};
  for (const Case& c : cases) {
    auto handler = [&](uint64_t code) {
      for (uint64_t i = 0; i < c.table->count; ++i)
        if (c.table->entries[i].code == code) return c.table->entries[i].handler;
      return static_cast<TSupSysHandler>(nullptr);
    };
    if (c.setting != nullptr) {
      const std::string path = std::string("\\config\\KeyCarriers\\") + c.module + "\\Default\\DefaultPassword";
      ASSERT_EQ(support_registry_put_string(path.c_str(), c.setting), 0u);
    }
    TSupSysInfoRegister reg{};
    ASSERT_EQ(handler(SUPSYS_FUN_REGISTER)(nullptr, &reg), 0u);
    char buf[16] = {};
    TReaderInfoGetParam p{};
    p.type = RDR_PARAM_DEFAULT_PASSWORD;
    p.u.password = TReaderParamPassword{buf, 15, 0x20};
    EXPECT_EQ(handler(READER_FUN_GET_PARAM)(reg.module_ctx, &p), 0u);
    EXPECT_STREQ(buf, c.want) << c.module << " " << (c.setting ? c.setting : "(absent)");
    p.u.password = TReaderParamPassword{buf, 5, 0x10};  // six bytes cannot hold it with its end
    EXPECT_EQ(handler(READER_FUN_GET_PARAM)(reg.module_ctx, &p), kMoreData);
    p.u.password = TReaderParamPassword{buf, 15, 0x30};
    EXPECT_EQ(handler(READER_FUN_GET_PARAM)(reg.module_ctx, &p), kBadParameter);
    handler(SUPSYS_FUN_UNREGISTER)(reg.module_ctx, nullptr);
  }
}

}  // namespace
