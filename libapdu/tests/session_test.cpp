/*
 * Drives the session calls of the FKN and GOST-2 applets against scripted cards and pins the exact
 * command bytes each call produces. Each script lists the expected commands in order with their
 * answers, and an empty done() shows that the exchange went as listed. An applet is chosen with
 * useAsApplet before its session is used, and refused calls are told apart by the status they
 * raise.
 */
#include <gtest/gtest.h>

#include "libapdu/applets.h"
#include "token_fixture.h"

using namespace apdutest;
using namespace libapdu;

namespace {
// 64 bytes each, so 128 hex digits; the 63-byte point below is one short and is refused.
const std::string kPointHex = repeat("11", 64), kCardPoint = repeat("22", 64);
}  // namespace

// For FKN, Lc 42 is 66 bytes: role 02, then 01, then the 64-byte point.
TEST(Sessions, SespakeFramingOfBothFamilies) {
  // FKN: the SM protocol chooses P2; the role byte and 01 lead the point.
  ScriptedToken fkn(Script{{"8038200400", "0501109000"},
                           {"804E100242" "0201" + kPointHex + "00", kCardPoint + "9000"},
                           {"804E200020" + repeat("33", 32) + "00", repeat("44", 32) + "9000"}});
  auto token = fkn.token();
  token->useAsApplet(applet_type::fkn);
  EXPECT_EQ(to_hex(token->session().startSetZudaveRozSM(hex(kPointHex), 2)), kCardPoint);
  EXPECT_EQ(to_hex(token->session().finishSetZudaveRozSM(hex(repeat("33", 32)))), repeat("44", 32));
  EXPECT_EQ(fkn.card.done(), "");
  // Bad arguments are refused before the protocol is asked.
  EXPECT_EQ(raised([&] { token->session().startSetZudaveRozSM(hex(kPointHex), 3); }), 0x6B00u);
  EXPECT_EQ(raised([&] { token->session().startSetZudaveRozSM(hex(repeat("11", 63)), 2); }), 0x6B00u);
  EXPECT_EQ(raised([&] { token->session().finishSetZudaveRozSM(hex(repeat("33", 31))); }), 0x6B00u);
  EXPECT_EQ(fkn.card.done(), "");

  // GOST-2: role 0 sends no role byte (Lc 41); a 33-byte confirmation answer is malformed.
  ScriptedToken gost2(Script{{"804E100441" "01" + kPointHex + "00", kCardPoint + "9000"},
                             {"804E200020" + repeat("33", 32) + "00", repeat("44", 33) + "9000"}});
  token = gost2.token();
  token->useAsApplet(applet_type::gost2);
  token->session().startSetZudaveRozSM(hex(kPointHex), 0);
  EXPECT_EQ(raised([&] { token->session().finishSetZudaveRozSM(hex(repeat("33", 32))); }), 0x6281u);
  EXPECT_EQ(gost2.card.done(), "");
}

TEST(Sessions, Gost2ModesEndTheSessionInForceFirst) {
  ScriptedToken t(Script{{"80AA1003", "9000"}, {"80AA2000", "9000"}, {"80AA100A", "9000"}});
  auto token = t.token();
  token->useAsApplet(applet_type::gost2);
  token->session().endSession();  // nothing open: nothing sent
  token->session().setLimitedSession();
  // Sends two commands: 80AA2000 ends the limited session, then 80AA100A opens this one.
  token->session().setOfflineSession();
  EXPECT_EQ(t.card.done(), "");
  // Over-long session data is refused before the open session is ended (it stays open).
  ScriptedToken s(Script{{"80AA1003", "9000"}, {"80AA2000", "9000"}, {"80AA1001FF02FD" + repeat("AB", 253), "9000"}});
  token = s.token();
  token->useAsApplet(applet_type::gost2);
  token->session().setLimitedSession();
  // The data follows a two-byte 02 and length prefix: 253 + 2 = 255 just fills a one-byte Lc (FF),
  // while 254 would need 256.
  EXPECT_EQ(raised([&] { token->session().setStrictSession(Bytes(254, 0xAB)); }), 0x6B00u);
  token->session().setStrictSession(Bytes(253, 0xAB));
  EXPECT_EQ(s.card.done(), "");
}

TEST(Sessions, Gost2StatusChanges) {
  // The records differ only in byte 23, which is 00 in the first and 02 in the second.
  std::string record0 = repeat("00", 32), record2 = repeat("00", 23) + "02" + repeat("00", 8);
  ScriptedToken t(Script{{"8038200000", record0 + "9000"}, {"8038200000", record2 + "9000"}, {"804E30000100", "9000"}});
  auto token = t.token();
  token->useAsApplet(applet_type::gost2);
  EXPECT_EQ(raised([&] { token->session().setStatusSM(1); }), 0x6B00u);
  // Byte 23 is 00 here, so the call stops after reading the record and 804E3000 is not sent.
  EXPECT_EQ(raised([&] { token->session().setStatusSM(0); }), 0x6900u);
  // The same call reads the record again instead of reusing the first answer; with 02 in byte 23
  // the change goes out.
  token->session().setStatusSM(0);
  EXPECT_EQ(t.card.done(), "");
}
