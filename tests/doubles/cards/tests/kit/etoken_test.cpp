// The token personalities as a card answers (model "etoken"): profiles, their ATRs and the
// card-wide options.
#include <gtest/gtest.h>

#include "cards/apdu.h"
#include "cards/card.h"
#include "cards/etoken/etoken_card.h"
#include "cards/etoken/personalities.h"

using vcard::Bytes;
using vcard::from_hex;

namespace {

std::string send(vcard::Card& card, const std::string& capdu) { return vcard::to_hex(card.transmit(from_hex(capdu))); }

const char* const kDataStoreSelect = "00A4040008A000000448000301";

std::string status34() {
  // The PIN fields from byte 7 on: none verified, none counted, limits 10, lengths 4 to 32.
  return "010200" + std::string(8, '0') + std::string(12, '0') + "0A0A0A" "040404" "202020" + "1122334455667788" +
         "00008000";
}

}  // namespace

TEST(EtokenModel, ProfilesCarryTheirAtrs) {
  struct Case { const char* spec; const char* atr; } cases[] = {
      {"jacarta", "3BDC18FF8191FE1FC38073C821136601061159000128"},
      {"jacarta-fkn", "3BDC18FF8191FE1FC38073C821136601061159000128"},
      {"java", "3BD518008131FE7D8073C82110F4"},
      {"pro42", "3BF2180000C10A31FE55C80675"},
      {"ziriziduz", "3BD518FF8091FE1FC38073C821100B"},
      {"bench", "3BDC18FF8191FE1FC38073C821136601061159000128"},
  };
  for (const auto& c : cases) EXPECT_EQ(vcard::to_hex(vcard::make_card(std::string("etoken:") + c.spec)->atr()), c.atr);
  EXPECT_THROW(vcard::make_card("etoken:gold"), std::invalid_argument);
  EXPECT_THROW(vcard::make_card("etoken:jacarta,t1"), std::invalid_argument);
  EXPECT_THROW(vcard::make_card("etoken"), std::invalid_argument);
}

TEST(EtokenModel, OptionsShapeTheAnswersWithData) {
  struct Step { const char* command; std::string answer; };
  struct Case { const char* spec; std::vector<Step> steps; } cases[] = {
      {"jacarta", {{kDataStoreSelect, "9000"}, {"8030300000", status34() + "9000"}}},
      // T=0: data through 61xx; a wrong Le draws 6Cxx, the right one takes the data at once.
      {"jacarta,t0",
       {{kDataStoreSelect, "9000"},
        {"8030300000", "6122"},
        {"00C0000010", status34().substr(0, 32) + "6112"},
        {"00C0000012", status34().substr(32) + "9000"},
        {"00C0000012", "6985"},  // nothing waits
        {"8030300010", "6C22"},
        {"8030300022", status34() + "9000"}}},
      {"jacarta,gr-loop", {{kDataStoreSelect, "9000"}, {"8030300000", "6101"}, {"00C0000001", "6101"}, {"00C0000001", "6101"}}},
      // Fault rules of the kit pass through the profile's arguments.
      {"jacarta,fault=803030@2:sw=6A82",
       {{kDataStoreSelect, "9000"}, {"8030300000", status34() + "9000"}, {"8030300000", "6A82"}}},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.spec);
    auto card = vcard::make_card(std::string("etoken:") + c.spec);
    for (const auto& s : c.steps) EXPECT_EQ(send(*card, s.command), s.answer) << s.command;
  }
}

TEST(EtokenModel, LongAnswersAndChainedCommands) {
  auto card = vcard::make_card("etoken:ziriziduz");
  ASSERT_EQ(send(*card, "00A404000CA0000001644C415345520001"), "9000");
  // The group answer is longer than a short command can take.
  EXPECT_EQ(send(*card, "8048008000"), "6100");
  EXPECT_EQ(send(*card, "00C0000000").size(), 2 * 258u);
  // Pieces with class bit 10 are gathered and run as one command.
  EXPECT_EQ(send(*card, "90EE000002AABB"), "9000");
  EXPECT_EQ(send(*card, "80EE000001CC00"), "AABBCC9000");
  EXPECT_EQ(send(*card, "80EE000001DD00"), "DD9000");
  // An extended command takes its long answer directly.
  const std::string data(600, 'E');
  EXPECT_EQ(send(*card, "80EE00000001 2C" + data + "0000"), data + "9000");
}

TEST(EtokenModel, JavaSelectWithoutLeOnTheBenchCard) {
  auto card = vcard::make_card("etoken:bench");
  EXPECT_EQ(send(*card, "00A4040007A0000003120202"), "6A86");
  EXPECT_EQ(send(*card, "00A4040007A000000312020200"), "9000");
  EXPECT_EQ(send(*card, "00A4020C021001"), "9000");
  EXPECT_EQ(send(*card, "00B0000004"), "000102039000");
  EXPECT_EQ(send(*card, "00B00FFE00"), "FEFF9000");  // the end of the 4 KiB file
  EXPECT_EQ(send(*card, "00B0100000"), "6B00");
}

TEST(EtokenModel, ResetDropsSelectionAndPeerState) {
  auto card = vcard::make_card("etoken:jacarta-fkn");
  ASSERT_EQ(send(*card, "00A4040008A000000448000103"), "9000");
  const std::string point(128, '1'), confirmation(64, '2');
  EXPECT_EQ(send(*card, "804E100242" "02" "01" + point + "00").substr(128), "9000");
  card->reset();
  EXPECT_EQ(send(*card, "804E200020" + confirmation + "00"), "6E00");  // nothing selected
  ASSERT_EQ(send(*card, "00A4040008A000000448000103"), "9000");
  EXPECT_EQ(send(*card, "804E200020" + confirmation + "00"), "6985");  // the exchange was dropped
}
