// The emulator module byte for byte on scripted cards: its table, the shared mapper and helpers,
// applet selection, folders, logins, hashing, files and the on-card key answers, with the faults
// the module mends (short answers, unchecked outputs, unbounded offsets, stale folder data).
#include <algorithm>
#include <cstring>

#include "azu/support/registry.h"
#include "carriers/cards/fkc/common.h"
#include "harness.h"

using namespace fkctest;
using namespace carriers::fkc;

extern "C" const TSupSysFunctionTable_* fkchdimg_media_get_table(void);

namespace {

const std::string kApplets = applet(1, 3, 1, "applet-1") + applet(2, 2, 1, "pin-1") + applet(3, 3, 1) +
                             applet(10, 3, 1, "abc");
// A SESPAKE selection answer: user on set 1, index 1, the salt; administrator without a password.
const std::string kSespakeSelected = "86 1E 1701 03 2001 01 2101 01 2310 " + kSalt + " 3001 FF 9000";
const std::string kSelectApplet1 = "00A40400 0B 0301 6170706C65742D31 00 00";

// ---- the shared part ----

TEST(Common, StatusWordsMapAsTheTableSays) {
  struct Case {
    uint16_t sw;
    uint32_t status;
  } cases[] = {{0x9000, 0},           {0x63C3, kWrongPin},  {0x63C0, kPinBlocked},   {0x6700, 0x80090005u},
               {0x6701, 0x252D1210u}, {0x6702, 0x252D1220u}, {0x6703, 0x252D1230u},   {0x6704, 0x252D1302u},
               {0x6A86, 0x252D1302u}, {0x6A88, 0x252D1302u}, {0x6D00, 0x252D1302u},   {0x6705, 0x252D1305u},
               {0x6706, 0xA52D0001u}, {0x6707, 0x80090023u}, {0x6A84, 0x80090023u},   {0x6708, 0x252D1303u},
               {0x670A, 0x252D1420u}, {0x670B, 0x252D1410u}, {0x670C, 0x252D1400u},   {0x6F8B, 0x252D1400u},
               {0x6981, 0x8010006Eu}, {0x6982, 0x8010006Au}, {0x6983, 0x8010001Cu},   {0x6A70, 50u},
               {0x6A81, 2u},          {0x6A82, 2u},          {0x6A83, 0x8009000Du},   {0x6A89, 0x8009000Fu},
               {0x6CFF, 234u},        {0x6F00, 0x80090020u}, {0x6B00, 0x80090020u}};
  for (const auto& c : cases) {
    uint32_t tries = 99;
    EXPECT_EQ(get_fkc_error(c.sw, &tries), c.status) << std::hex << c.sw;
    EXPECT_EQ(tries, c.sw == 0x63C3 ? 3u : 99u) << std::hex << c.sw;
  }
  EXPECT_EQ(get_fkc_error(0x63C5, nullptr), kWrongPin);
}

TEST(Common, TlvSearchStaysInsideTheGivenLength) {
  const uint8_t b[] = {0x51, 0x02, 0x41, 0x42, 0x53, 0x01, 0x07, 0x54, 0x05, 0x01};
  size_t n = 0;
  const uint8_t* v = getTLV(0x53, b, 7, &n);
  ASSERT_NE(v, nullptr);
  EXPECT_EQ(n, 1u);
  EXPECT_EQ(v[0], 0x07);
  EXPECT_EQ(getTLV(0x53, b, 6, &n), nullptr);   // its value lies past the length
  EXPECT_EQ(getTLV(0x54, b, sizeof b, &n), nullptr);  // its length byte runs past the buffer
  EXPECT_EQ(getTLV(0x41, b, sizeof b, &n), nullptr);  // not inside values
  uint8_t r[3];
  const uint8_t s[3] = {1, 2, 3};
  memcpy_rev(r, s, 3);
  EXPECT_EQ(r[0], 3);
  EXPECT_EQ(r[2], 1);
  for (auto [curve, len] : std::vector<std::pair<uint32_t, uint64_t>>{{3, 32}, {9, 64}, {12, 24}, {15, 48}, {14, 32}, {0, 32}})
    EXPECT_EQ(get_coord_length_by_algid(curve), len) << curve;
  for (auto [set, len] : std::vector<std::pair<uint32_t, uint64_t>>{{1, 32}, {4, 32}, {6, 0}, {8, 64}, {11, 64}, {255, 0}})
    EXPECT_EQ(coord_length_of_paramset(set), len) << set;
}

TEST(Common, NoSessionAnswerFollowsThePasswordState) {
  TFKCHDImgContext c{};
  const uint32_t want[4] = {kChangeAll, kChangeUser, kChangeAdmin, kLoginUser};
  for (uint8_t state = 0; state < 4; ++state) {
    c.password_state = state;
    EXPECT_EQ(no_session_answer(c), want[state]) << int(state);
  }
}

TEST(Common, FlagsCallHookAndFolderListingAnswerAsTheSharedHandlersDo) {
  uint8_t buf[4] = {0xFF, 0xFF, 0xFF, 0xFF};
  TSupSysInfoFlags f{SUPSYS_FLAGS_SYSTEM, 20, buf};
  EXPECT_EQ(common_fkc_info_flags(nullptr, &f), 0u);
  EXPECT_EQ(f.bits, 6u);
  EXPECT_EQ(buf[0], 0);
  EXPECT_EQ(buf[1], 0xFF);
  f.set = 0x3000;
  EXPECT_EQ(common_fkc_info_flags(nullptr, &f), kNotSupported);

  auto throwing = [](void*, void*) -> uint32_t { throw std::bad_alloc(); };
  TSupSysInfoHook hook{0x1234, throwing, nullptr};
  EXPECT_EQ(common_fkc_call(nullptr, &hook), kInternal);
  hook.handler = nullptr;
  EXPECT_EQ(common_fkc_call(nullptr, &hook), kNotSupported);

  TFKCHDImgContext c{};
  ASSERT_EQ(new_folder_list(c), 0u);
  c.folders->push_back("KEY0");
  char name[256];
  TReaderInfoFolderEnum e{};
  e.name = name;
  e.length = 255;
  EXPECT_EQ(common_fkc_info_folder_enum_next(&c, &e), kBadParameter);
  e.length = 256;
  EXPECT_EQ(common_fkc_info_folder_enum_next(&c, &e), 0u);
  EXPECT_STREQ(name, "KEY0");
  EXPECT_EQ(e.length, 4u);
  e.length = 256;
  EXPECT_EQ(common_fkc_info_folder_enum_next(&c, &e), kNotFound);
  EXPECT_EQ(common_fkc_info_folder_enum_close(&c, nullptr), 0u);
  EXPECT_EQ(c.folders, nullptr);
}

// ---- the emulator's table and selection ----

TEST(Emulator, IsFoundByNameFromTheShippedSectionWithItsAppletCount) {
  EXPECT_EQ(fkchdimg_media_get_table()->count, 57u);
  azu::test::TempHome home;
  support_load_library();
  azu::test::write_config("");
  const std::string shipped = std::string(getenv("AZU_SOURCE_DIR")) + "/carriers/framework/config/readers.ini";
  ASSERT_EQ(supsys_install_shipped_sections(shipped.c_str()), 0u);
  int32_t kind = 0;
  EXPECT_EQ(support_registry_get_long("\\config\\KeyCarriers\\fkchdimg\\Default\\02\\Auth_type", &kind), 0u);
  EXPECT_EQ(kind, 2);
  TSupSysList_* list = nullptr;
  ASSERT_EQ(supsys_register_start(&list, media_list_table()), 0u);
  ASSERT_EQ(supsys_register_all(list), 0u);
  TSupSysFind_* s = nullptr;
  ASSERT_EQ(supsys_find_open(list, &s), 0u);
  bool found = false;
  for (TSupSysContext_* ctx = nullptr; supsys_find_next(s, &ctx) == 0;) {
    char nick[256] = {};
    if (supsys_call(ctx, SUPSYS_FUN_NICKNAME, nick) == 0 && strcmp(nick, "fkchdimg") == 0) found = ctx->table == fkchdimg_media_get_table();
    supsys_context_free(ctx);
  }
  supsys_find_close(s);
  supsys_unregister_all(list, 1);
  EXPECT_TRUE(found);
}

TEST(Emulator, SelectionSendsKindFlagAndIdentifierAndReadsBothSespakeParts) {
  Bound b("fkchdimg",
          Script{{"00A40400 06 0301 616263 00 00", "86 0C 1701 03 2001 FF 3001 02 3101 03 9000"},
                 {"00A40400 03 0301 00 00", kSespakeSelected},
                 {"00A40400 03 0301 00 00", "86 05 1701 03 2001 FF 9000"}},
          kApplets);
  EXPECT_EQ(rdr_select_applet(b.ctx, 9), 0u);
  uint32_t set = 0, a = 0, c = 0;
  uint8_t salt[16], index = 0;
  EXPECT_EQ(rdr_get_sespake_full(b.ctx, 0x20, &set, salt, &index, &a, &c), kNoPassword);
  EXPECT_EQ(rdr_get_sespake_full(b.ctx, 0x10, &set, salt, &index, &a, &c), 0u);
  EXPECT_EQ(set, 2u);
  EXPECT_EQ(index, 3u);
  // Without an identifier the selection is the kind, the flag and one zero byte.
  EXPECT_EQ(rdr_select_applet(b.ctx, 2), 0u);
  EXPECT_EQ(rdr_get_sespake_full(b.ctx, 0x20, &set, salt, &index, &a, &c), 0u);
  EXPECT_EQ(set, 1u);
  EXPECT_EQ(salt[15], 0x0F);
  // The administrator part is required also after a user without a password.
  EXPECT_EQ(rdr_select_applet(b.ctx, 2), kBadAnswer);
  EXPECT_EQ(b.done(), "");
}

TEST(Emulator, SelectionAnswersAreCheckedTagByTag) {
  Bound b("fkchdimg",
          Script{{kSelectApplet1, "9000"},
                 {kSelectApplet1, "86 12 1701 02 2201 20 2401 06 3201 20 3401 08 4201 00 9000"},
                 {kSelectApplet1, "86 15 1701 02 2201 20 2401 06 3201 20 3401 08 4201 00 4401 00 9000"}},
          kApplets);
  EXPECT_EQ(rdr_select_applet(b.ctx, 0), kNotFound);     // no header tag: no such applet
  EXPECT_EQ(rdr_select_applet(b.ctx, 0), kBadAnswer);    // the 44 tag missing
  EXPECT_EQ(rdr_select_applet(b.ctx, 0), 0u);
  uint64_t mn = 0, mx = 0;
  uint32_t kind = 0;
  EXPECT_EQ(rdr_get_password_info(b.ctx, 0x10, &mn, &mx, &kind, nullptr), 0u);
  EXPECT_EQ(mx, 0x20u);
  EXPECT_EQ(mn, 8u);
  EXPECT_EQ(rdr_select_applet(b.ctx, 4), 2u);   // applet 5 is not configured
  EXPECT_EQ(b.done(), "");
}

TEST(Emulator, AFolderWithoutParametersLeavesNoContainerPasswordBehind) {
  Bound b("fkchdimg",
          Script{{kSelectApplet1, kSespakeSelected},
                 {"00A40100 04 4B455930 00", "86 06 2001 01 2101 02 9000"},
                 {"00A40100 04 4B455931 00", "9000"}},
          kApplets);
  ASSERT_EQ(rdr_select_applet(b.ctx, 0), 0u);
  uint32_t set = 0, a = 0, c = 0;
  uint8_t salt[16], index = 0;
  ASSERT_EQ(rdr_folder_open(b.ctx, 0, "KEY0"), 0u);
  EXPECT_EQ(rdr_get_sespake_full(b.ctx, 0x30, &set, salt, &index, &a, &c), 0u);
  EXPECT_EQ(index, 2u);
  ASSERT_EQ(rdr_folder_open(b.ctx, 0, "KEY1"), 0u);
  EXPECT_EQ(rdr_get_sespake_full(b.ctx, 0x30, &set, salt, &index, &a, &c), kNoPassword);
  EXPECT_EQ(b.done(), "");
}

TEST(Emulator, ANewFolderNameIsTheFirstFreeOneAfterThePrefix) {
  Bound b("fkchdimg",
          Script{{"00A40100 04 4B455930 00", "9000"},
                 {"00A40100 04 4B455931 00", "9000"},
                 {"00A40100 04 4B455932 00", "6A82"}},
          kApplets);
  TRdrFolderEnum* e = nullptr;
  size_t longest = 0;
  ASSERT_EQ(rdr_folder_enum_open(b.ctx, &e, &longest, "KEY", 1), 0u);
  std::vector<char> name(longest + 1);
  ASSERT_EQ(rdr_folder_enum_next(e, name.data()), 0u);
  EXPECT_STREQ(name.data(), "KEY2");
  EXPECT_EQ(rdr_folder_enum_next(e, name.data()), 2u);
  rdr_folder_enum_close(e);
  // A six-letter prefix leaves no room for a digit.
  ASSERT_EQ(rdr_folder_enum_open(b.ctx, &e, &longest, "ABCDEF", 1), 0u);
  EXPECT_EQ(rdr_folder_enum_next(e, name.data()), 2u);
  rdr_folder_enum_close(e);
  EXPECT_EQ(b.done(), "");
}

// ---- logins and parameters ----

TEST(Emulator, PinLoginSendsRoleAndPinAndReportsTheTriesLeft) {
  Bound b("fkchdimg", Script{{"00200000 05 20 31323334 00", "63C2"}, {"00200000 05 20 31323334 00", "09 9000"}}, kApplets);
  std::vector<size_t> wiped;
  static std::vector<size_t>* sink = nullptr;
  sink = &wiped;
  carriers::testing::set_fkc_wipe_hook([](const void*, size_t n) { sink->push_back(n); });
  uint32_t tries = 77;
  EXPECT_EQ(rdr_login_ex(b.ctx, 0x20, "1234", &tries), kWrongPin);
  EXPECT_EQ(tries, 2u);
  EXPECT_EQ(rdr_login_ex(b.ctx, 0x20, "1234", &tries), 0u);
  EXPECT_EQ(tries, 9u);
  carriers::testing::set_fkc_wipe_hook(nullptr);
  EXPECT_GE(std::count(wiped.begin(), wiped.end(), 5u), 2);  // each VERIFY body
  EXPECT_EQ(b.done(), "");
}

TEST(Emulator, CountersNeedTwelveBytesAndAKnownRole) {
  Bound b("fkchdimg",
          Script{{"00CA0180 00", repeat("00", 11) + "9000"},
                 {"00CA0140 00", "0000000A 00000009 00000008 9000"}},
          kApplets);
  uint32_t counters[3] = {}, present = 0;
  EXPECT_EQ(rdr_get_sespake_counters(b.ctx, 0x20, counters, &present), kBadAnswer);
  EXPECT_EQ(rdr_get_sespake_counters(b.ctx, 0x30, counters, &present), kBadParameter);  // nothing sent
  ASSERT_EQ(rdr_get_sespake_counters(b.ctx, 0x10, counters, &present), 0u);
  EXPECT_EQ(present, 1u);
  EXPECT_EQ(counters[0], 10u);
  EXPECT_EQ(counters[2], 8u);
  EXPECT_EQ(b.done(), "");
}

TEST(Emulator, SespakeStepsCarryTheSessionIdAndCheckTheCardsAnswerLength) {
  const std::string x = repeat("11", 32), y = repeat("22", 32);
  Bound b("fkchdimg",
          Script{{kSelectApplet1, kSespakeSelected},
                 {"00804001 44 04030201" + x + y + "00", x + repeat("33", 31) + "9000"},
                 {"00804001 44 04030201" + x + y + "00", x + y + "9000"},
                 {"00805000 24 04030201" + repeat("44", 32) + "00", repeat("55", 32) + "9000"}},
          kApplets);
  ASSERT_EQ(rdr_select_applet(b.ctx, 0), 0u);
  uint8_t host[128] = {}, card[128] = {};
  memset(host, 0x11, 32);
  memset(host + 64, 0x22, 32);
  EXPECT_EQ(rdr_sespake_first_step(b.ctx, 0x20, 0x01020304, host, card), kBadAnswer);
  EXPECT_EQ(rdr_sespake_first_step(b.ctx, 0x20, 0x01020304, host, card), 0u);
  EXPECT_EQ(card[64], 0x22);
  uint8_t mac[32], back[32] = {};
  memset(mac, 0x44, 32);
  EXPECT_EQ(rdr_sespake_second_step(b.ctx, 0x20, 0x01020304, mac, back), 0u);
  EXPECT_EQ(back[31], 0x55);
  TReaderInfoAuthChallenge bad{0x20, 1, 3, back, mac};
  EXPECT_EQ(b.call(READER_FUN_AUTH_CHALLENGE, &bad), kBadStep);
  EXPECT_EQ(b.done(), "");
}

// ---- hashing and files ----

TEST(Emulator, HashingGoesInChunksOf200AndTheValueMustFit) {
  Bytes data(450, 0xAB);
  Bound b("fkchdimg",
          Script{{"00EA0000 04 21800000 00", "9000"},
                 {"00EA0100 CB C80000" + repeat("AB", 200) + "00", "00C8 9000"},
                 {"00EA0100 CB C80000" + repeat("AB", 200) + "00", "00C8 9000"},
                 {"00EA0100 35 320000" + repeat("AB", 50) + "00", "0032 9000"},
                 {"00EA0200 00", "41" + repeat("01", 65) + "9000"},
                 {"00EA0200 00", "20" + repeat("01", 32) + "9000"}},
          kApplets);
  TRdrHash* h = nullptr;
  ASSERT_EQ(rdr_crypt_hash_init(b.ctx, 0x8021, &h), 0u);
  size_t taken = 0;
  ASSERT_EQ(rdr_crypt_hash_data(b.ctx, h, data.data(), data.size(), &taken), 0u);
  uint8_t value[64];
  size_t len = sizeof value;
  EXPECT_EQ(rdr_crypt_hash_getval(b.ctx, h, value, &len), kBadAnswer);  // 65 bytes: refused
  len = sizeof value;
  EXPECT_EQ(rdr_crypt_hash_getval(b.ctx, h, value, &len), 0u);
  EXPECT_EQ(len, 32u);
  rdr_crypt_hash_destroy(b.ctx, h);
  EXPECT_EQ(b.done(), "");
}

TEST(Emulator, FileSizesAndOffsetsAreChecked) {
  Bound b("fkchdimg",
          Script{{"00A40206 0A 6865616465722E6B6579 00", "9000"},
                 {"00A40206 0A 6865616465722E6B6579 00", "8102FFFF 9000"},
                 {"00A40206 0A 6865616465722E6B6579 00", "81020010 9000"},
                 {"00B07F00 10", repeat("01", 16) + "9000"}},
          kApplets);
  EXPECT_EQ(rdr_file_open(b.ctx, "r+", RDR_FILE_HEADER), kBadAnswer);
  EXPECT_EQ(rdr_file_open(b.ctx, "r+", RDR_FILE_HEADER), kBadAnswer);
  ASSERT_EQ(rdr_file_open(b.ctx, "r+", RDR_FILE_HEADER), 0u);
  uint64_t size = 0;
  EXPECT_EQ(rdr_file_length(b.ctx, &size), 0u);
  EXPECT_EQ(size, 16u);
  uint8_t buf[300];
  size_t n = 0;
  EXPECT_EQ(rdr_file_read(b.ctx, 0x7F00, 16, buf, &n), 0u);
  EXPECT_EQ(rdr_file_read(b.ctx, 0x7F80, 200, buf, &n), kBadParameter);  // would reach 0x8000
  EXPECT_EQ(rdr_file_write(b.ctx, 0x7FF0, 0x20, buf, &n), kBadParameter);
  EXPECT_EQ(b.done(), "");
}

// ---- keys ----

TEST(Emulator, KeyGenerationSendsTheTemplateAndReadsTheKeyNumberWhenGiven) {
  const std::string x = repeat("0A", 64), y = repeat("0B", 64);
  Bound b("fkchdimg",
          Script{{"00460000 1A 8606 2001 01 2101 09 2201 00 23044A2E0000 2401 00 2501 01 2801 01 00", x + y + "07 9000"},
                 {"00460000 1A 8606 2001 02 2101 02 2201 01 23044A2E0000 2401 01 2501 00 2801 00 00", x + y + "9000"}},
          kApplets);
  uint8_t point[128] = {};
  uint32_t number = 1;
  ASSERT_EQ(rdr_crypt_simple_key_gen(b.ctx, 9, "1.2.643.7.1.2.1.2.1", 3, 1, 1, 0x2E4A, nullptr, 0, 0x8000, &number, point),
            0u);
  EXPECT_EQ(number, 7u);
  EXPECT_EQ(point[63], 0x0A);
  EXPECT_EQ(point[64], 0x0B);
  number = 5;
  uint8_t p32[128] = {};
  // 2 x 64 bytes for a 32-byte curve: refused.
  EXPECT_EQ(rdr_crypt_simple_key_gen(b.ctx, 2, "1.2.643.2.2.36.0", 1, 2, 0, 0x2E4A, nullptr, 0, 0, &number, p32),
            kBadAnswer);
  EXPECT_EQ(b.done(), "");
}

TEST(Emulator, SignatureAndAgreementOutputsMustMatchWhatTheRecordTakes) {
  const std::string half = repeat("5A", 32);
  Bound b("fkchdimg",
          Script{{"00EA0000 04 54800000 00", "9000"},
                 {"00EA0100 23 200000" + repeat("66", 32) + " 00", "0020 9000"},
                 {"00EA0200 00", "20" + repeat("66", 32) + "9000"},
                 {"002A9E9A 03 000120 00", half + "9000"},
                 {"00EA0000 04 54800000 00", "9000"},
                 {"00EA0100 23 200000" + repeat("66", 32) + " 00", "0020 9000"},
                 {"00EA0200 00", "20" + repeat("66", 32) + "9000"},
                 {"002A9E9A 03 000120 00", half + half + "9000"},
                 {"002A8000 4B 00 01 08 0102030405060708" + repeat("11", 32) + repeat("22", 32) + "00", repeat("77", 40) + "9000"},
                 {"002A8000 4B 00 01 08 0102030405060708" + repeat("11", 32) + repeat("22", 32) + "00", repeat("77", 32) + "9000"},
                 {"002A9E9C 26 04030201 00 01" + repeat("66", 32) + "00", repeat("99", 96) + "9000"}},
          kApplets);
  uint8_t digest[32];
  memset(digest, 0x66, 32);
  uint8_t s1[64], s2[64];
  uint64_t l1 = 0, l2 = 0;
  EXPECT_EQ(rdr_crypt_signature(b.ctx, 1, 2, nullptr, digest, 32, s1, &l1, s2, &l2), kBadAnswer);
  ASSERT_EQ(rdr_crypt_signature(b.ctx, 1, 2, nullptr, digest, 32, s1, &l1, s2, &l2), 0u);
  EXPECT_EQ(l1, 32u);
  EXPECT_EQ(l2, 32u);
  uint8_t peer[128] = {};
  memset(peer, 0x11, 32);
  memset(peer + 64, 0x22, 32);
  const uint8_t ukm[8] = {1, 2, 3, 4, 5, 6, 7, 8};
  uint8_t out[32];
  uint64_t out_len = sizeof out;
  EXPECT_EQ(rdr_crypt_agreement(b.ctx, 1, 0, peer, 32, ukm, 8, nullptr, 0, out, &out_len), kInternal);  // 40 bytes
  out_len = 16;
  EXPECT_EQ(rdr_crypt_agreement(b.ctx, 1, 0, peer, 32, ukm, 8, nullptr, 0, out, &out_len), kMoreData);
  uint8_t a[64], c[64], d[64];
  uint64_t al = 0, cl = 0, dl = 0;
  ASSERT_EQ(rdr_crypt_weak_signature_1(b.ctx, 1, 0x01020304, 2, nullptr, digest, 32, a, &al, c, &cl, d, &dl), 0u);
  EXPECT_EQ(al, 32u);
  EXPECT_EQ(dl, 32u);
  EXPECT_EQ(b.done(), "");
}

TEST(Emulator, PublicKeyParametersAskOnlyForWhatTheRecordAsks) {
  const std::string x = repeat("0C", 32), y = repeat("0D", 32);
  Bound b("fkchdimg",
          Script{{"00CA01D0 07 01 00 00 00 00 01 00 00", "86 47 2201 20 2320" + x + "2420" + y + "9000"},
                 {"00CA01D0 07 02 00 00 01 00 00 00 00", "86 06 2501 06 2601 00 9000"},
                 {"00CA01D0 07 02 00 00 01 00 00 00 00", "86 06 2501 02 2601 01 9000"}},
          kApplets);
  uint8_t point[128] = {};
  ASSERT_EQ(rdr_crypt_get_public_key(b.ctx, 1, point), 0u);
  EXPECT_EQ(point[31], 0x0C);
  EXPECT_EQ(point[64], 0x0D);
  char oid[64] = {};
  EXPECT_EQ(rdr_crypt_get_public_key_oid(b.ctx, 2, oid), kUnknownCurve);
  ASSERT_EQ(rdr_crypt_get_public_key_oid(b.ctx, 2, oid), 0u);
  EXPECT_STREQ(oid, "1.2.643.2.2.36.0");
  EXPECT_EQ(b.done(), "");
}

TEST(Emulator, RsaLengthsAreSixteenBitFieldsAndAnEmptyListIsRefused) {
  Bound b("fkchdimg", Script{{"00CA01B1 00", "00 9000"}, {"00CA01B1 00", "03 0800 0400 1000 9000"}}, kApplets);
  uint32_t l[3] = {};
  EXPECT_EQ(rdr_get_available_rsa_length(b.ctx, l), kBadAnswer);
  ASSERT_EQ(rdr_get_available_rsa_length(b.ctx, l), 0u);
  EXPECT_EQ(l[0], 1024u);
  EXPECT_EQ(l[1], 4096u);
  EXPECT_EQ(l[2], 0u);
  EXPECT_EQ(b.done(), "");
}

}  // namespace
