// The generic fault rules every model takes in its arguments ("fault=PREFIX[@N]:ACTION").
#include <gtest/gtest.h>

#include "cards/apdu.h"
#include "cards/card.h"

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
