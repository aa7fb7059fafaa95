// The Rutoken carrier models on their own: what needs the user's session, the block answer, the
// counters that refuse a spent role, and T=0 answers through GET RESPONSE.
#include <gtest/gtest.h>

#include <string>

#include "cards/apdu.h"
#include "cards/card.h"
#include "test_support.h"

namespace {

using vcard::Bytes;

Bytes run(vcard::Card& card, const std::string& hex) { return card.transmit(azu::test::from_hex(hex)); }
std::string hex(const Bytes& b) { return azu::test::to_hex(b.data(), b.size(), true); }

TEST(rutoken_card, ChangesNeedTheUsersSessionAndReadsDoNot) {
  auto card = vcard::make_card("fkc:rutoken");
  const struct {
    const char* command;
    const char* sw;
  } cases[] = {{"80220000 06 51044B455930 00", "6982"},    // a new folder
               {"80230300 09 530102 520101 580101 00", "6982"},   // a key
               {"80250000 20 " "0000000000000000000000000000000000000000000000000000000000000000 40", "6982"},
               {"80220100 00", "6A82"},   // no folder to list
               {"80260502 00", "6A82"},   // no folder open
               {"00CA018C 00", "9000"}};
  for (const auto& c : cases) {
    const Bytes a = run(*card, c.command);
    ASSERT_GE(a.size(), 2u);
    EXPECT_EQ(hex(Bytes(a.end() - 2, a.end())), c.sw) << c.command;
  }
}

TEST(rutoken_card, BlocksCarryTheVerifierDataAndASpentCounterRefusesTheExchange) {
  auto card = vcard::make_card("fkc:rutoken-nfc,set=2,counters=0/10/10,salt=000102030405060708090A0B0C0D0E0F");
  const std::string b = hex(run(*card, "80240200 04 7002F002 00"));
  EXPECT_EQ(b.substr(0, 22), "7002F0028A0101530102" "65");
  EXPECT_NE(b.find("6510000102030405060708090A0B0C0D0E0F6401014104000000004404"), std::string::npos) << b;
  EXPECT_EQ(hex(run(*card, "80240200 04 7002F003 00")), "6A82");
  const std::string step1 = "80240300 4C 6704 01020304 6640 " + std::string(128, '1') + " 7002F002 00";
  EXPECT_EQ(hex(run(*card, step1)), "6983");
}

TEST(rutoken_card, T0AnswersComeThroughGetResponse) {
  auto card = vcard::make_card("fkc:rutoken,t0");
  EXPECT_EQ(hex(card->atr()).substr(0, 6), "3B8900");
  const Bytes first = run(*card, "80210100 00");
  ASSERT_EQ(first.size(), 2u);
  EXPECT_EQ(first[0], 0x61);
  const Bytes rest = run(*card, "00C00000 " + hex(Bytes{first[1]}));
  EXPECT_EQ(rest.size(), first[1] + 2u);
  EXPECT_EQ(hex(Bytes(rest.end() - 2, rest.end())), "9000");
}

}  // namespace
