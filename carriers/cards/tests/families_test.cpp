// Morpho KST, MPCOS-EMV and Gemalto, the RIC family and Rosan: their mappers, transfers, PIN rules
// and the faults the modules mend, on the card models and byte for byte on scripted cards.
#include "harness.h"

#include <cstring>

#include "cards/scripted_card.h"
#include "carriers/cards/simple/common.h"

using namespace filecardtest;

namespace {

using Script = std::vector<std::pair<std::string, std::string>>;

std::unique_ptr<vcard::Card> scripted(Script s) { return std::make_unique<vcard::ScriptedCard>(std::move(s)); }
std::string done(Bound& b) { return static_cast<vcard::ScriptedCard&>(*b.card).done(); }

Bytes pattern(size_t n, uint8_t seed) {
  Bytes b(n);
  for (size_t i = 0; i < n; ++i) b[i] = static_cast<uint8_t>(seed + i * 7);
  return b;
}

// A container's key file written and read back behind the card PIN, on a model.
void keeps_a_key_file(Bound& b, const char* folder, uint32_t role, uint32_t missing_login) {
  rdr_select_applet(b.ctx, 0);
  ASSERT_EQ(rdr_folder_open(b.ctx, 0, folder), 0u);
  const Bytes key = pattern(100, 3);
  EXPECT_EQ(b.write_file(RDR_FILE_PRIMARY, key), missing_login);
  ASSERT_EQ(b.login("12345678", role), 0u);
  ASSERT_EQ(b.write_file(RDR_FILE_PRIMARY, key), 0u);
  Bytes back;
  ASSERT_EQ(b.read_file(RDR_FILE_PRIMARY, back, key.size()), 0u);
  EXPECT_EQ(back, key);
}

// Three wrong PINs: two with the tries left, then blocked, and the right PIN blocked too.
void blocks_after_three(Bound& b, uint32_t role) {
  uint32_t tries = 0;
  EXPECT_EQ(b.login("00000000", role, &tries), 0x8010006Bu);
  EXPECT_EQ(tries, 2u);
  EXPECT_EQ(b.login("00000000", role, &tries), 0x8010006Bu);
  EXPECT_EQ(tries, 1u);
  EXPECT_EQ(b.login("00000000", role), 0x8010006Cu);
  EXPECT_EQ(b.login("12345678", role), 0x8010006Cu);
}

struct Sw {
  const char* sw;
  uint32_t status;
};

}  // namespace

// ---- every family on its model ----------------------------------------------------------------

TEST(Families, EachModelKeepsKeyFilesBehindItsPinAndBlocksAfterThreeWrongOnes) {
  struct Case {
    const char* module;
    const char* model;
    const char* folder;
    uint32_t role, missing_login;
    std::string values;
  } cases[] = {
      {"MORPHOKST", "card:morphokst", "B", 0x30, 0x252D1230, ""},
      {"MPCOSEMV", "card:mpcosemv", "KEYS1", 0x20, 0x252D1220, ""},
      {"MPCOSEMV", "card:mpcosemv,unit=1", "RIRUR", 0x20, 0x252D1220, ""},
      {"GEMALTO", "card:gemalto", "KEYS1", 0x20, 0x252D1220, ""},
      {"RIC", "card:ric", "1F00", 0x20, 0x252D1220, ""},
      {"OSCAR", "card:oscar", "0B00", 0x20, 0x252D1220, ""},
      {"TRUST", "card:trust", "B", 0x20, 0x252D1220, ""},
      {"ROSAN", "card:rosan", "D02", 0x20, 0x252D1220, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.model);
    {
      Bound b(c.module, c.model, c.values);
      keeps_a_key_file(b, c.folder, c.role, c.missing_login);
    }
    Bound b(c.module, c.model, c.values);
    blocks_after_three(b, c.role);
  }
}

// ---- mappers -----------------------------------------------------------------------------------

TEST(Families, StatusWordsMapAsEachFamilySays) {
  const Sw kst[] = {{"63C2", 0x8010006B}, {"63C0", 0x8010006C}, {"6985", 0x252D1230}, {"6A80", 0x80090023},
                    {"6A82", 2},          {"6982", 0x8009001D}, {"6F00", 0x8009001D}};
  for (const auto& c : kst) {
    Bound b("MORPHOKST", scripted({{"8020000008 3132333737373737", c.sw}}));
    EXPECT_EQ(b.login("123", 0x30), c.status) << "KST " << c.sw;
  }
  const Sw emv[] = {{"63C2", 0x8010006B}, {"63C0", 0x8010006C}, {"6983", 0x8010006C}, {"6283", 0x80100010},
                    {"6284", 2},          {"6A82", 2},          {"6300", 0x252D1220}, {"6982", 0x252D1220},
                    {"6985", 0x252D1220}, {"65F0", 0x80100065}, {"6700", 0x80090023}, {"6A84", 0x80090023},
                    {"6D00", 0x252D1302}, {"6F00", 0x8009001D}};
  for (const auto& c : emv) {
    Bound b("MPCOSEMV", scripted({{"0020040008 3132333737373737", c.sw}}));
    EXPECT_EQ(b.login("123", 0x20), c.status) << "EMV " << c.sw;
  }
  const Sw ric[] = {{"63C1", 0x8010006B}, {"63C0", 0x8010006C}, {"6983", 0x8010006C}, {"62F3", 0x80090023},
                    {"6B00", 0x80090023}, {"6982", 0x252D1220}, {"6985", 0x252D1303}, {"6989", 0x80100022},
                    {"6A86", 0x80100022}, {"6D00", 0x80100022}, {"6A82", 2},          {"6F00", 0x80100065}};
  for (const auto& c : ric) {
    Bound b("TRUST", scripted({{"00A4040C05 5249525552", "9000"}, {"0020000008 3132333737373737", c.sw}}));
    EXPECT_EQ(b.login("123", 0x20), c.status) << "RIC " << c.sw;
  }
  const Sw rosan[] = {{"63C2", 0x8010006B}, {"63C0", 0x8010006C}, {"6284", 2},          {"6A82", 2},
                      {"65F0", 0x8010000D}, {"6700", 0x80090023}, {"6707", 0x80090023}, {"6A84", 0x80090023},
                      {"6701", 0x252D1210}, {"6702", 0x252D1220}, {"6982", 0x252D1220}, {"6708", 0x252D1303},
                      {"6709", 0x252D1304}, {"6983", 0x8010006C}, {"6A86", 0x252D1302}, {"6E00", 0x252D1302},
                      {"6F00", 0x80090020}};
  for (const auto& c : rosan) {
    Bound b("ROSAN", scripted({{"B020000007 00313233343536", c.sw}}));
    EXPECT_EQ(b.login("123456", 0x20), c.status) << "Rosan " << c.sw;
  }
}

// ---- Morpho KST ----------------------------------------------------------------------------------

TEST(MorphoKst, DeleteEmptiesTheFileAndTheUniqueNameAndTextsRefuseShortBuffers) {
  Bound b("MORPHOKST", "card:morphokst");
  ASSERT_EQ(rdr_select_applet(b.ctx, 0), 0u);
  ASSERT_EQ(rdr_folder_open(b.ctx, 0, "A"), 0u);
  ASSERT_EQ(b.login("12345678", 0x30), 0u);
  ASSERT_EQ(b.write_file(RDR_FILE_PRIMARY, pattern(200, 1)), 0u);
  // Set size never shrinks: 100 on a 200-byte file leaves 200.
  ASSERT_EQ(rdr_file_open(b.ctx, "+", RDR_FILE_PRIMARY), 0u);
  uint64_t size = 100;
  EXPECT_EQ(rdr_file_chsize(b.ctx, &size), 0u);
  TReaderInfoValue64 length{};
  EXPECT_EQ(b.call(READER_FUN_FILE_LENGTH, &length), 0u);
  EXPECT_EQ(length.value, 200u);
  rdr_file_close(b.ctx);
  // A deleted primary.key is empty on the card, not only of size 0 in the module's eyes.
  TReaderInfoUnlink unlink{0, nullptr, RDR_FILE_PRIMARY};
  EXPECT_EQ(b.call(READER_FUN_FILE_UNLINK, &unlink), 0u);
  EXPECT_NE(b.transcript().print().find("80 D2 00 00"), std::string::npos);
  EXPECT_EQ(b.call(READER_FUN_FILE_LENGTH, &length), 0u);
  EXPECT_EQ(length.value, 0u);
  // The unique name needs 18 characters.
  char name[32] = {};
  TSupSysInfoText shorter{17, name};
  EXPECT_EQ(b.call(READER_FUN_UNIQUE, &shorter), 234u);
  EXPECT_EQ(shorter.length, 18u);
  TSupSysInfoText whole{sizeof(name) - 1, name};
  ASSERT_EQ(b.call(READER_FUN_UNIQUE, &whole), 0u);
  EXPECT_EQ(std::string(name).rfind("MorphoKst_", 0), 0u);
  EXPECT_EQ(strlen(name), 18u);
  // The copyright and company texts: a short buffer answers 234 with the length.
  char text[8] = {};
  for (uint32_t code : {0x0003u, 0x000Bu}) {
    TSupSysInfoText none{0, nullptr};
    EXPECT_EQ(b.call(code, &none), 0u);
    TSupSysInfoText small{3, text};
    EXPECT_EQ(b.call(code, &small), 234u) << code;
    EXPECT_EQ(small.length, none.length) << code;
  }
}

TEST(MorphoKst, AFolderCountOutsideOneToFourIsRefused) {
  struct Case {
    const char* answer;
    std::vector<std::string> listed;
    uint32_t status;
  } cases[] = {{"0002 9000", {"A", "B"}, 0}, {"0000 9000", {}, 0x80100065}, {"0005 9000", {}, 0x80100065},
               {"02 9000", {}, 0x80100065}};
  for (const auto& c : cases) {
    Bound b("MORPHOKST", scripted({{"80CA020002", c.answer}}));
    TRdrFolderEnum* e = nullptr;
    size_t longest = 0;
    ASSERT_EQ(rdr_folder_enum_open(b.ctx, &e, &longest, nullptr, 0), c.status) << c.answer;
    if (c.status != 0) continue;
    std::vector<std::string> names;
    char buf[4];
    while (rdr_folder_enum_next(e, buf) == 0) names.emplace_back(buf);
    rdr_folder_enum_close(e);
    EXPECT_EQ(names, c.listed);
  }
}

// ---- MPCOS-EMV and Gemalto -------------------------------------------------------------------------

namespace {
// A folder KEYS1 (identifier 2000) with a file of 0x20 bytes, on an MPCOS-EMV card of the given
// unit (the ATR's byte 13 says which).
Script emv_open(const char* file_select) {
  return {{"00A4000C02 3F00", "9000"},
          {"00A404000 5 4B45595331 00", "8510 00002000 00000000 0000000000000000 9000"},
          {file_select, "8510 00002004 00000020 0000000000000000 9000"}};
}
}  // namespace

TEST(MpcosEmv, UnalignedReadsAndWritesMoveTheRestOfOneWord) {
  // Unit 4: a read of 10 at offset 6 reads word 1 and hands back its bytes 2 and 3; a write of 3
  // at offset 5 reads word 1, merges and writes the word back.
  Script four = emv_open("00A4020002 2004 00");
  four.insert(four.end(), {{"00B0000104", "A0A1A2A3 9000"},
                           {"00B0000104", "B0B1B2B3 9000"},
                           {"00D6000104 B0 010203", "9000"},
                           {"00B0000208", "0001020304050607 9000"}});
  Bound b("MPCOSEMV", scripted(four));
  ASSERT_EQ(rdr_folder_open(b.ctx, 0, "KEYS1"), 0u);
  ASSERT_EQ(rdr_file_open(b.ctx, "+", RDR_FILE_HEADER), 0u);
  uint8_t buf[16] = {};
  TReaderInfoRead r{6, 10, buf};
  EXPECT_EQ(b.call(READER_FUN_FILE_READ, &r), 0x252D0002u);
  EXPECT_EQ(r.length, 8);
  EXPECT_EQ(buf[0], 0xA2);
  EXPECT_EQ(buf[1], 0xA3);
  const uint8_t data[3] = {1, 2, 3};
  TReaderInfoWrite w{5, 3, data};
  EXPECT_EQ(b.call(READER_FUN_FILE_WRITE, &w), 0u);
  // Aligned: P1-P2 is the word address.
  TReaderInfoRead aligned{8, 8, buf};
  EXPECT_EQ(b.call(READER_FUN_FILE_READ, &aligned), 0u);
  EXPECT_EQ(done(b), "");
}

TEST(MpcosEmv, TheModelsOfBothUnitsKeepBytesAtOddOffsets) {
  for (const char* model : {"card:mpcosemv", "card:mpcosemv,unit=1"}) {
    SCOPED_TRACE(model);
    Bound b("MPCOSEMV", model);
    ASSERT_EQ(rdr_folder_open(b.ctx, 0, "KEYS1"), 0u);
    ASSERT_EQ(b.login("12345678"), 0u);
    ASSERT_EQ(rdr_file_open(b.ctx, "+", RDR_FILE_HEADER), 0u);
    const Bytes all = pattern(700, 5);
    for (size_t at : {0u, 3u, 250u, 251u, 257u}) {
      ASSERT_EQ(b.write_all(static_cast<int64_t>(at), Bytes(all.begin(), all.begin() + 300)), 0u) << at;
      Bytes back(300);
      ASSERT_EQ(b.read_all(static_cast<int64_t>(at), back), 0u) << at;
      EXPECT_EQ(back, Bytes(all.begin(), all.begin() + 300)) << at;
    }
    rdr_file_close(b.ctx);
    // Opening file 3 with no folder asks the core to open it again; file 9 goes to DF 0 + 10.
    Bound fresh("MPCOSEMV", model);
    EXPECT_EQ(rdr_file_open(fresh.ctx, "r", RDR_FILE_HEADER), 0x252D1303u);
  }
}

TEST(Gemalto, PinChangeRolesAndTheCallersFolderAroundPinCommands) {
  struct Case {
    uint32_t role, auth;
    const char* header;  // of the change command, or null when none goes out
    uint32_t status;
  } cases[] = {{0x20, 0x20, "80 24 00 00", 0}, {0x10, 0x10, "80 24 00 01", 0}, {0x20, 0x10, "80 24 01 00", 0},
               {0x10, 0x20, nullptr, 0x252D1210}, {0x30, 0x20, nullptr, 50}, {0x20, 0x30, nullptr, 0x252D1220}};
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.role) + " by " + std::to_string(c.auth));
    Bound b("GEMALTO", "card:gemalto");
    ASSERT_EQ(rdr_folder_open(b.ctx, 0, "KEYS1"), 0u);
    b.transcript().clear();
    const char* auth_pin = c.auth == 0x10 ? "87654321" : "12345678";
    EXPECT_EQ(rdr_auth_change(b.ctx, c.role, "24681357", c.auth, auth_pin), c.status);
    if (c.header == nullptr) {
      EXPECT_EQ(b.transcript().count(), 0u);
      continue;
    }
    EXPECT_NE(b.transcript().print().find(c.header), std::string::npos);
    // The folder that was open before is open again: its files are reached.
    ASSERT_EQ(b.login(c.role == 0x20 ? "24681357" : "12345678", 0x20), 0u);
    EXPECT_EQ(b.write_file(RDR_FILE_PRIMARY, pattern(50, 2)), 0u);
  }
  // A wrong old PIN answers 0x8010006F.
  Bound b("GEMALTO", "card:gemalto");
  EXPECT_EQ(rdr_auth_change(b.ctx, 0x20, "24681357", 0x20, "00000000"), 0x8010006Fu);
  // The login as administrator sends 00 20 00 01 in the root; logout is not supported.
  EXPECT_EQ(b.login("87654321", 0x10), 0u);
  EXPECT_NE(b.transcript().print().find("00 20 00 01 08"), std::string::npos);
  EXPECT_EQ(rdr_logout(b.ctx), 0x80100022u);
}

// ---- RIC family ----------------------------------------------------------------------------------

TEST(RicFamily, OscarTwoPlacesItsFilesByTheConfiguredSizesAndChecksThem) {
  const std::string sizes = "size_1 = long:100\nsize_2 = long:120\nsize_4 = long:100\n";
  // The private card file 0B03 of 512 bytes and the public 0B06 of 300: file 3 is 240 bytes at
  // offset 60 of 0B06; file 4 is 100 bytes at offset 220 of 0B03; file 7 does not exist.
  Bound b("OSCAR2",
          scripted({{"00CA010004", "01020304 9000"},
                    {"00A4000402 0B03 00", "6F04 80020200 9000"},
                    {"00A4000402 0B06 00", "6F04 8002012C 9000"},
                    {"00B0003C10", "00112233445566778899AABBCCDDEEFF 9000"},
                    {"00A4000402 0B03 00", "6F04 80020200 9000"},
                    {"00B000DC10", "00112233445566778899AABBCCDDEEFF 9000"}}),
          sizes + "size_5 = long:120\nsize_6 = long:60\n");
  ASSERT_EQ(rdr_folder_open(b.ctx, 0, "0B00"), 0u);
  uint8_t buf[16];
  size_t n = 0;
  ASSERT_EQ(rdr_file_open(b.ctx, "r", RDR_FILE_HEADER), 0u);
  TReaderInfoValue64 length{};
  EXPECT_EQ(b.call(READER_FUN_FILE_LENGTH, &length), 0u);
  EXPECT_EQ(length.value, 240u);
  EXPECT_EQ(rdr_file_read(b.ctx, 0, 16, buf, &n), 0u);
  rdr_file_close(b.ctx);
  ASSERT_EQ(rdr_file_open(b.ctx, "r", RDR_FILE_MASKS2), 0u);
  EXPECT_EQ(b.call(READER_FUN_FILE_LENGTH, &length), 0u);
  EXPECT_EQ(length.value, 100u);
  EXPECT_EQ(rdr_file_read(b.ctx, 0, 16, buf, &n), 0u);
  rdr_file_close(b.ctx);
  EXPECT_EQ(rdr_file_open(b.ctx, "r", RDR_FILE_DEF), 2u);
  EXPECT_EQ(done(b), "");
  // Sizes that do not fit the card files (512 and 1536 bytes on the model) are refused at the
  // selection.
  struct Case {
    std::string more;
    TRdrFileNumber file;
  } cases[] = {{"size_5 = long:120\nsize_6 = long:2000\n", RDR_FILE_HEADER},
               {"size_5 = long:300\nsize_6 = long:60\n", RDR_FILE_MASKS}};
  for (const auto& c : cases) {
    Bound over("OSCAR2", "card:oscar2", sizes + c.more);
    ASSERT_EQ(rdr_folder_open(over.ctx, 0, "0B00"), c.file == RDR_FILE_MASKS ? 0x80100065u : 0u);
    EXPECT_EQ(rdr_file_open(over.ctx, "r", c.file), 0x80100065u);
  }
}

TEST(RicFamily, MagistraFoldersAreAToPAndItsLoginSelectsTheOpenFileAgain) {
  Bound b("TRUST", "card:trust");
  b.transcript().clear();
  for (const char* name : {"Q", "Z", "AA", "a"}) EXPECT_EQ(rdr_folder_open(b.ctx, 0, name), 2u) << name;
  EXPECT_EQ(b.transcript().count(), 0u);
  TRdrFolderEnum* e = nullptr;
  size_t longest = 0;
  ASSERT_EQ(rdr_folder_enum_open(b.ctx, &e, &longest, nullptr, 0), 0u);
  std::vector<std::string> names;
  char buf[4];
  uint32_t st;
  while ((st = rdr_folder_enum_next(e, buf)) == 0) names.emplace_back(buf);
  rdr_folder_enum_close(e);
  EXPECT_EQ(names, (std::vector<std::string>{"A", "B"}));
  EXPECT_EQ(st, 2u);
  // Folder "B" is base 0110: file 2 is 0112, file 9 is 0109.
  ASSERT_EQ(rdr_folder_open(b.ctx, 0, "B"), 0u);
  ASSERT_EQ(rdr_file_open(b.ctx, "r", RDR_FILE_HEADER), 0u);
  EXPECT_NE(b.transcript().print().find("00 A4 00 04 02 01 13"), std::string::npos);
  // The login selects the applet; the open file is selected again, so the read still hits it.
  ASSERT_EQ(b.login("12345678"), 0u);
  Bytes back(16);
  EXPECT_EQ(b.read_all(0, back), 0u);
  EXPECT_EQ(rdr_logout(b.ctx), 0x80100022u);
  EXPECT_EQ(b.call(READER_FUN_RESTORE_DEFAULT_PIN, nullptr), 0u);
  EXPECT_EQ(b.login("77777777"), 0u);
}

TEST(RicFamily, RicNamesFoldersByHexDigitsAndWritesStopAtTheChunk) {
  Bound b("RIC", "card:ric");
  EXPECT_EQ(rdr_folder_open(b.ctx, 0, "1F0"), 87u);
  EXPECT_EQ(rdr_folder_open(b.ctx, 0, "1f00"), 0u);
  ASSERT_EQ(rdr_file_open(b.ctx, "+", RDR_FILE_HEADER), 0u);
  EXPECT_NE(b.transcript().print().find("00 A4 00 04 02 1F 03"), std::string::npos);
  ASSERT_EQ(b.login("12345678"), 0u);
  // 100 bytes at offset 50 move 14 (to offset 64).
  Bytes data(100, 0x11);
  TReaderInfoWrite w{50, 100, data.data()};
  EXPECT_EQ(b.call(READER_FUN_FILE_WRITE, &w), 0x252D0002u);
  EXPECT_EQ(w.length, 86);
  // A folder without a container file 1 is not there.
  EXPECT_EQ(rdr_folder_open(b.ctx, 0, "1A2F"), 2u);
}

// ---- Rosan ---------------------------------------------------------------------------------------

TEST(Rosan, PinRulesAsATable) {
  struct Case {
    uint32_t role;
    const char* pin;
    uint32_t status;  // 0: sent
  } cases[] = {{0x20, "12345", 0x8010002A}, {0x20, "1234567", 0},    {0x20, "123456789", 0x8010002A},
               {0x10, "1234567", 0x8010002A}, {0x10, "87654321", 0}, {0x20, nullptr, 0x8010002A},
               {0x10, nullptr, 0x8010002A}};
  for (const auto& c : cases) {
    Bound b("ROSAN", "card:rosan");
    b.transcript().clear();
    const uint32_t st = b.login(c.pin, c.role);
    if (c.status != 0) {
      EXPECT_EQ(st, c.status) << (c.pin ? c.pin : "none");
      EXPECT_EQ(b.transcript().count(), 0u);
    } else {
      EXPECT_EQ(b.transcript().count(), 1u) << c.pin;
    }
  }
  // The seven characters go out after the user's role byte.
  Bound b("ROSAN", scripted({{"B020000008 00 31323334353637", "9000"}}));
  EXPECT_EQ(b.login("1234567", 0x20), 0u);
  EXPECT_EQ(done(b), "");
}

TEST(Rosan, TriesAreWrittenOnlyForAWrongPinAndTheAuthenticationStateAsksTheRightRole) {
  Bound b("ROSAN", scripted({{"B020000007 00 303030303030", "63C2"},
                             {"B020000007 00 313233343536", "9000"},
                             {"B020000001 00", "63C0"},
                             {"B020000001 01", "63C1"},
                             {"B020000001 00", "9000"}}));
  uint32_t tries = 0;
  EXPECT_EQ(b.login("000000", 0x20, &tries), 0x8010006Bu);
  EXPECT_EQ(tries, 2u);
  TReaderInfoLoginAscii right{0x20, 6, "123456", 77};
  EXPECT_EQ(b.call(READER_FUN_LOGIN_EX, &right), 0u);
  EXPECT_EQ(right.tries, 77u);  // not the stale 2
  TReaderInfoGetParam state{RDR_PARAM_AUTH_STATE, {}};
  state.u.value = 0x20;
  EXPECT_EQ(b.call(READER_FUN_GET_PARAM, &state), 0x252D1210u);  // the user's PIN is blocked
  state.u.value = 0x10;
  EXPECT_EQ(b.call(READER_FUN_GET_PARAM, &state), 0x252D1210u);
  state.u.value = 0x20;
  EXPECT_EQ(b.call(READER_FUN_GET_PARAM, &state), 0u);
  EXPECT_EQ(done(b), "");
}

TEST(Rosan, FolderNamesTransfersAndTheLogoutKeepTheOpenFile) {
  Bound b("ROSAN", "card:rosan");
  b.transcript().clear();
  for (const char* name : {"D7", "E07", "D00", "D0A"}) EXPECT_EQ(rdr_folder_open(b.ctx, 0, name), 2u) << name;
  EXPECT_EQ(b.transcript().count(), 0u);
  ASSERT_EQ(rdr_folder_open(b.ctx, 0, "D02"), 0u);
  EXPECT_NE(b.transcript().print().find("B0 A4 01 02"), std::string::npos);
  EXPECT_EQ(rdr_file_open(b.ctx, "r", RDR_FILE_CERTIFICATE_KX), 87u);
  ASSERT_EQ(b.login("12345678"), 0u);
  ASSERT_EQ(b.write_file(RDR_FILE_PRIMARY, pattern(128, 4)), 0u);
  ASSERT_EQ(rdr_file_open(b.ctx, "r", RDR_FILE_PRIMARY), 0u);
  // A read past the end is refused whole.
  uint8_t buf[128];
  TReaderInfoRead past{100, 100, buf};
  EXPECT_EQ(b.call(READER_FUN_FILE_READ, &past), 0x80090023u);
  EXPECT_EQ(past.length, 100);
  // The logout selects the application; the open folder and file come back, so the next read
  // reads D02's primary.key and not the root's.
  ASSERT_EQ(rdr_logout(b.ctx), 0u);
  ASSERT_EQ(b.login("12345678"), 0u);
  Bytes back(128);
  ASSERT_EQ(b.read_all(0, back), 0u);
  EXPECT_EQ(back, pattern(128, 4));
  // Changing the administrator PIN with the user's PIN asks for the administrator.
  b.transcript().clear();
  EXPECT_EQ(rdr_auth_change(b.ctx, 0x10, "11223344", 0x20, "12345678"), 0x252D1210u);
  EXPECT_EQ(b.transcript().count(), 0u);
}
