/*
 * Runs the info objects of the DataStore, FKN, GOST and GOST-2 applets against scripted cards. A
 * ScriptedToken holds command and answer pairs in the order they are expected; a test opens a
 * token on it, picks the applet with useAsApplet and then calls info(). Values are compared
 * directly, errors as the code that raised() hands back, and card.done() must be empty at the end,
 * so a query left unsent or sent twice shows up as well.
 */
#include <gtest/gtest.h>

#include "libapdu/applets.h"
#include "libapdu/info.h"
#include "token_fixture.h"

using namespace apdutest;
using namespace libapdu;

namespace {

// Header 00A40400, length 08 and the eight identifier bytes. The manager's identifier in the test
// below shares the first five of them.
const std::string kDataStoreSelect = "00A4040008A000000448000301";

// A DataStore status record of 30 bytes with the given version and 16-bit free field.
std::string status30(const std::string& version3, const std::string& free2) {
  // 3 + 2 + 2 + 15 + 8 bytes make 30, which puts the free field at offsets 5 and 6.
  return version3 + "0000" + free2 + repeat("00", 15) + "1122334455667788";
}

}  // namespace

TEST(InfoLayers, DataStoreMemoryFallsBackThroughItsRecords) {
  const std::string mgr = "00A4040008A0000004" "48FF0000";
  // No application manager: the status record decides, the token applet is not selected again.
  {
    ScriptedToken t(Script{{mgr, "6A82"}, {"8030300000", status30("010000", "0400") + "9000"}});
    auto token = t.token();
    token->useAsApplet(applet_type::dataStore);
    EXPECT_EQ(token->info().memoryFree(), 0x0400u);
    EXPECT_EQ(t.card.done(), "");
  }
  // Version 1.1 asks 80 30 40 00; a failure of it still gives the 16-bit field.
  {
    // Version bytes 01 01 bring on the extra query that 01 00 above does without. Its 6D00 is not
    // raised, and 0x0400 comes from the record already read.
    ScriptedToken t(Script{{mgr, "6A82"}, {"8030300000", status30("010100", "0400") + "9000"}, {"80304000", "6D00"}});
    auto token = t.token();
    token->useAsApplet(applet_type::dataStore);
    EXPECT_EQ(token->info().memoryFree(), 0x0400u);
    EXPECT_EQ(t.card.done(), "");
  }
  // The manager answers 46 bytes: count 16 x factor 256 x 512 and the free figure; the applet is
  // selected again afterwards. A 45-byte answer gives the fallback, after the reselection too.
  {
    // The data is 16 + 3 + 1 + 4 + 16 + 4 = 44 bytes, and the status word makes it 46.
    std::string answer = repeat("00", 16) + "100000" "00" "00010000" + repeat("00", 16) + "00000100" + "9000";
    ScriptedToken t(Script{{mgr, "9000"}, {"80ECA210", answer}, {kDataStoreSelect, "9000"}});
    auto token = t.token();
    token->useAsApplet(applet_type::dataStore);
    EXPECT_EQ(token->info().memoryTotal(), 16u * 256 * 512);
    EXPECT_EQ(t.card.done(), "");
    // Two hex digits are one byte, taken from the front, so the later fields shift as well and
    // must not be read.
    std::string short_answer = answer.substr(2);
    ScriptedToken s(Script{{mgr, "9000"}, {"80ECA210", short_answer}, {kDataStoreSelect, "9000"}});
    auto token2 = s.token();
    token2->useAsApplet(applet_type::dataStore);
    EXPECT_EQ(token2->info().memoryTotal(), 0xFFFFFFFFu);
    EXPECT_EQ(s.card.done(), "");
  }
}

TEST(InfoLayers, RandomBytesAreExactlyWhatWasAsked) {
  const std::string r32 = repeat("5A", 32) + "9000";
  ScriptedToken fkn(Script{{"803ED00000", r32}});
  auto token = fkn.token();
  token->useAsApplet(applet_type::fkn);
  EXPECT_EQ(token->info().rnd(8).size(), 8u);
  EXPECT_EQ(fkn.card.done(), "");
  ScriptedToken gost2(Script{{"803ED00000", r32}, {"803ED00000", r32}, {"803ED00000", r32}, {"803ED00000", r32}});
  token = gost2.token();
  token->useAsApplet(applet_type::gost2);
  // Four answers of 32 bytes give 128, cut to 100. The zero-length request after it has no
  // exchange left in the script, so it must not reach the card.
  EXPECT_EQ(token->info().rnd(100).size(), 100u);
  EXPECT_TRUE(token->info().rnd(0).empty());
  EXPECT_EQ(gost2.card.done(), "");
  // GOST does send a command for zero bytes. 0x10000, one more than 16 bits can hold, is refused
  // without one.
  ScriptedToken gost(Script{{"8014400002000000", "9000"}});
  token = gost.token();
  token->useAsApplet(applet_type::gost);
  EXPECT_TRUE(token->info().rnd(0).empty());
  EXPECT_EQ(raised([&] { token->info().rnd(0x10000); }), 0x6B00u);
  EXPECT_EQ(gost.card.done(), "");
}

TEST(InfoLayers, FknSecureMessagingProtocolAndSespakeRecords) {
  // Third bytes 18, 08 and 00 give protocols 2, 1 and 0, while a second byte other than 01 makes
  // the record malformed.
  struct Case { const char* record; int32_t protocol; uint32_t code; } cases[] = {
      {"050118", 2, 0}, {"050108", 1, 0}, {"050100", 0, 0}, {"050210", 0, 0x6281}};
  for (const auto& c : cases) {
    ScriptedToken t(Script{{"8038200400", std::string(c.record) + "9000"}});
    auto token = t.token();
    token->useAsApplet(applet_type::fkn);
    int32_t got = -1;
    EXPECT_EQ(raised([&] { got = token->info().getSespakeSMProtocol(); }), c.code) << c.record;
    if (c.code == 0) {
      EXPECT_EQ(got, c.protocol) << c.record;
    }
  }
  ScriptedToken t(Script{});
  auto token = t.token();
  token->useAsApplet(applet_type::fkn);
  // These sizes are accepted ones, so each call below is refused for its one bad argument.
  const Bytes prefix(4), salt(16), point(64);
  EXPECT_EQ(raised([&] { token->info().setSespakeSMInfo(prefix, 1, salt, point, 3); }), 0x6B00u);
  EXPECT_EQ(raised([&] { token->info().setSespakeSMInfo(prefix, 1, Bytes(15), point, 2); }), 0x6B00u);
  EXPECT_EQ(raised([&] { token->info().getSespakeSMInfo(0x0E); }), 0x6B00u);
  EXPECT_EQ(raised([&] { token->info().value(7); }), 0x6B00u);
  EXPECT_EQ(t.card.done(), "");  // nothing was sent
}

TEST(InfoLayers, RecordsAndTheirLengths) {
  // GOST-2: version, identifier and free memory from one 32-byte record; other P2 values refused.
  std::string rec = "020504" "000000" "00010000" + repeat("00", 13) + "02" "A1A2A3A4A5A6A7A8";
  // Four calls need four reads, as the record is not kept between them. Version is at offset 0,
  // free memory at 6 and the identifier at 24.
  ScriptedToken t(Script{{"8038200000", rec + "9000"}, {"8038200000", rec + "9000"}, {"8038200000", rec + "9000"},
                         {"8038200000", rec.substr(2) + "9000"}});
  auto token = t.token();
  token->useAsApplet(applet_type::gost2);
  EXPECT_EQ(to_hex(token->info().version(1)), "020504");
  EXPECT_EQ(to_hex(token->info().id(0)), "A1A2A3A4A5A6A7A8");
  EXPECT_EQ(token->info().memoryFree(), 0x10000u);
  EXPECT_EQ(raised([&] { token->info().version(2); }), 0x6281u);  // 31 bytes
  // The cast is unchecked and holds because the token was opened as gost2 just above.
  auto& gost2 = static_cast<CInfoGost2&>(token->info());
  EXPECT_EQ(raised([&] { gost2.get_info(0x08); }), 0x6B00u);
  EXPECT_EQ(t.card.done(), "");
}
