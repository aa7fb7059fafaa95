// The script model: patterns, anchors, answers in turn, the default and the file's errors.
#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>

#include "cards/apdu.h"
#include "test_support.h"

namespace vcard {
namespace {

std::unique_ptr<Card> script_card(const azu::test::TempDir& dir, const std::string& text) {
  const std::string path = dir.file("c.card");
  std::ofstream(path) << text;
  return make_card("script:" + path);
}

std::string answer(Card& card, const std::string& hex) { return to_hex(card.transmit(from_hex(hex))); }

TEST(ScriptModel, MatchesPatternsInOrder) {
  azu::test::TempDir dir;
  auto card = script_card(dir,
                          "# a comment line\n"
                          "atr 3B 00   # T=0\n"
                          "00A4 04 00 02 AABB 05$ => 6C03\n"
                          "00A4040002AABB => 0102 9000\n"
                          "00B0....02$ => 6282 | 0A0B 9000 | 9000\n"
                          "80 => 6E00\n");
  EXPECT_EQ(to_hex(card->atr()), "3B00");
  const std::pair<const char*, const char*> rows[] = {
      {"00A4040002AABB05", "6C03"},      // anchored line
      {"00A4040002AABB03", "01029000"},  // the prefix line, not the anchored one
      {"00A4040002AABB", "01029000"},
      {"00B0123402", "6282"},            // ".." takes any byte; answers in turn
      {"00B0FFFF02", "0A0B9000"},
      {"00B0000002", "9000"},
      {"00B0000002", "9000"},            // the last answer repeats
      {"00B000000201", "6D00"},          // anchored: one byte too many
      {"80CA0000", "6E00"},
      {"00CA", "6D00"},                  // shorter than the pattern: no match; no default line
  };
  for (const auto& [command, expected] : rows) EXPECT_EQ(answer(*card, command), expected) << command;
}

TEST(ScriptModel, DefaultLineAndFixtures) {
  azu::test::TempDir dir;
  auto card = script_card(dir, "00A4 => 9000\n* => 6A81\n00B0 => 9000\n");
  EXPECT_EQ(answer(*card, "00A40400"), "9000");
  EXPECT_EQ(answer(*card, "00B00000"), "6A81");  // the first match wins: "*" comes before it
  EXPECT_EQ(to_hex(card->atr()), "3B80800101");

  const std::string scripts = azu::test::source_dir() + "/tests/doubles/cards/scripts/";
  auto gr = make_card("script:" + scripts + "getresponse.card");
  EXPECT_EQ(answer(*gr, "00A4040007A000000003101004"), "6104");
  EXPECT_EQ(answer(*gr, "00C0000004"), "010203049000");
  auto sixc = make_card("script:" + scripts + "sixc.card");
  EXPECT_EQ(answer(*sixc, "00A4040002AABB05"), "6C03");
  EXPECT_EQ(answer(*sixc, "00A4040002AABB03"), "0102039000");
  EXPECT_EQ(answer(*sixc, "00A4040003"), "6D00");
  auto token = make_card("script:" + scripts + "token.card");
  EXPECT_EQ(answer(*token, "0020000108 3132333435363738"), "63C2");
}

TEST(ScriptModel, RefusesBadScripts) {
  azu::test::TempDir dir;
  const char* bad[] = {
      "00A4 =>\n",            // no answer
      "00A4 => 90\n",         // no status word
      "00A => 9000\n",        // half a byte
      "00G4 => 9000\n",       // not hex
      "=> 9000\n",            // no pattern
      "atr\n",                // no ATR bytes
      "select 00A4\n",        // neither a rule nor an ATR
  };
  for (const char* text : bad) EXPECT_THROW(script_card(dir, text), std::invalid_argument) << text;
  EXPECT_THROW(make_card("script:" + dir.file("missing.card")), std::invalid_argument);
  EXPECT_THROW(make_card("script"), std::invalid_argument);
}

TEST(Registry, MakesModelsByName) {
  const auto names = model_names();
  for (const char* name : {"echo", "script"})
    EXPECT_NE(std::find(names.begin(), names.end(), name), names.end()) << name;
  EXPECT_THROW(make_card("no-such-model"), std::invalid_argument);
  EXPECT_THROW(make_card("echo:t1"), std::invalid_argument);
  EXPECT_EQ(to_hex(make_card("echo")->atr()), "3B80800101");
  EXPECT_EQ(to_hex(make_card("echo:t0")->atr()), "3B00");
}

TEST(EchoModel, AnswersAsItsCommandsAsk) {
  auto t1 = make_card("echo");
  EXPECT_EQ(to_hex(t1->transmit(from_hex("00A40400023F00"))), "9000");
  Bytes r = t1->transmit(from_hex("00B0000000"));
  ASSERT_EQ(r.size(), 258u);
  EXPECT_EQ(r[255], 0xFF);
  EXPECT_EQ(t1->transmit(from_hex("00B00000000000")).size(), 65538u);  // extended Le 0000
  EXPECT_EQ(t1->transmit(from_hex("00D0000301AA")), from_hex("000102 9000"));
  EXPECT_EQ(to_hex(t1->transmit(from_hex("00CA0000"))), "6D00");
  EXPECT_EQ(to_hex(t1->transmit(from_hex("00B00000FF01"))), "6700");

  auto t0 = make_card("echo:t0");
  EXPECT_EQ(to_hex(t0->transmit(from_hex("00D0040001AA"))), "6100");  // 1024 bytes wait
  std::size_t got = 0, commands = 1;
  Bytes last;
  do {
    last = t0->transmit(from_hex("00C0000000"));
    got += last.size() - 2;
    ++commands;
  } while (status_of(last) != 0x9000);
  EXPECT_EQ(got, 1024u);
  EXPECT_EQ(commands, 5u);
}

}  // namespace
}  // namespace vcard
