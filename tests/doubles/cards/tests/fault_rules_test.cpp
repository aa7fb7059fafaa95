// The generic fault rules every model takes in its arguments ("fault=PREFIX[@N]:ACTION").
#include <gtest/gtest.h>

#include <fstream>

#include "cards/apdu.h"
#include "cards/card.h"
#include "test_support.h"

using namespace vcard;

namespace {
std::string answer(Card& c, const char* hex) { return to_hex(c.transmit(from_hex(hex))); }
}  // namespace

TEST(FaultRules, ModelsPlayTheirRulesIntoTheirAnswers) {
  auto card = make_card("echo:fault=00B0@2:sw=6A82,fault=00B0@3:truncate=1");
  EXPECT_EQ(answer(*card, "00B0000002"), "00019000");  // echo answers as many bytes as Le asks
  EXPECT_EQ(answer(*card, "00B0000002"), "6A82");      // the second READ BINARY only
  EXPECT_EQ(answer(*card, "00B0000002"), "009000");    // one data byte off, the status word kept
  EXPECT_EQ(answer(*card, "00B0000002"), "00019000");
  auto filled = make_card("echo:fault=00B0:fill=AB,fault=00B0@1:extend=2,fault=00A4:truncate=1");
  EXPECT_EQ(answer(*filled, "00B0000003"), "ABABAB00009000");  // rules act in their order
  EXPECT_EQ(answer(*filled, "00A4040000"), "9000");            // no data to take off
}

TEST(FaultRules, ModelArgumentsStayTheModelsAndBadRulesAreRefused) {
  // safetouch's own "fault=" value has no colon: it stays the model's argument.
  EXPECT_NO_THROW(make_card("safetouch:fault=bare-init"));
  EXPECT_THROW(make_card("echo:fault=00B0:transport=80100069"), std::invalid_argument);
  EXPECT_THROW(make_card("echo:fault=00B:sw=6A82"), std::invalid_argument);
  EXPECT_THROW(make_card("echo:fault=00B0@0:sw=6A82"), std::invalid_argument);
  EXPECT_THROW(make_card("echo:fault=00B0:melt=1"), std::invalid_argument);
}

// A card that keeps its answer: the data come in K-byte pieces to GET RESPONSE, the last carrying
// the card's own status word; a 6C announces the data length and the resend with it gets the answer.
TEST(FaultRules, KeptAnswersComeInPiecesOrAfterTheAskedLe) {
  azu::test::TempDir dir;
  const std::string path = dir.file("five.card");
  std::ofstream(path) << "80CA => 0102030405 6283\n00C0 => 6F00\n80 => 9000\n";
  struct Case {
    const char* rule;
    std::vector<std::pair<const char*, const char*>> exchanges;  // command, answer
  } cases[] = {
      {"pieces=2", {{"80CA000000", "6102"}, {"00C0000002", "01026102"}, {"00C0000002", "03046101"},
                    {"00C0000001", "056283"}, {"00C0000002", "6F00"}}},
      {"pieces=8", {{"80CA000000", "6105"}, {"00C0000005", "01020304056283"}}},
      {"6c", {{"80CA000000", "6C05"}, {"80CA000005", "01020304056283"}, {"80CA000005", "01020304056283"}}},
      {"6c", {{"80CA000002", "6C05"}, {"8010000000", "9000"}, {"80CA000005", "01020304056283"}}},
  };
  for (const auto& c : cases) {
    auto card = make_card("script:" + path + ",fault=80CA@1:" + c.rule);
    for (const auto& [command, expected] : c.exchanges)
      EXPECT_EQ(answer(*card, command), expected) << c.rule << " " << command;
  }
  // A piece asked without the kept answer, and a bad piece size.
  auto forgetful = make_card("script:" + path + ",fault=80CA@1:pieces=2");
  EXPECT_EQ(answer(*forgetful, "80CA000000"), "6102");
  EXPECT_EQ(answer(*forgetful, "8010000000"), "9000");  // another command: the card forgets
  EXPECT_EQ(answer(*forgetful, "00C0000002"), "6F00");
  EXPECT_THROW(make_card("echo:fault=80CA:pieces=0"), std::invalid_argument);
  EXPECT_THROW(make_card("echo:fault=80CA:pieces=257"), std::invalid_argument);
}
