#include <gtest/gtest.h>

#include "token_fixture.h"

using namespace apdutest;
using libapdu::CZudaveRozAPDUSender;

TEST(Transport, CommandShapes) {
  struct Case { const char* command; bool accepted; } cases[] = {
      {"00A40400", true},                 // case 1
      {"00B0000010", true},               // case 2
      {"00D6000002AABB", true},           // case 3
      {"00D6000002AABB00", true},         // case 4
      {"00B00000000100", true},           // case 2E
      {"00D600000000020102", true},       // case 3E
      {"00D6000000000201020100", true},   // case 4E
      {"00D60000000002010210", true},     // extended Lc, one-byte Le
      {"00A404", false},
      {"00D6000005AABB", false},          // B4 = 05 in 6 bytes
      {"00D6000000000201", false}};       // an extended Lc of 2 with one byte of data
  for (const auto& c : cases) {
    Script script;
    if (c.accepted) script.push_back({c.command, "9000"});
    ScriptedToken t(script);
    auto s = t.sender();
    Bytes reply;
    EXPECT_EQ(raised([&] { s->send(hex(c.command), reply); }), c.accepted ? 0u : 0x6B00u) << c.command;
    EXPECT_EQ(t.card.done(), "") << c.command;
  }
}

TEST(Transport, WrongLengthIsResentOnceWithTheCorrectedLe) {
  struct Case { const char* first; const char* resend; } cases[] = {
      {"00CA0183", "00CA018310"},                      // case 1: SW2 appended
      {"00B0000000", "00B0000010"},                    // case 2: Le replaced
      {"00D6000002AABB", "00D6000002AABB10"},          // case 3: SW2 appended, data kept
      {"00D6000002AABB00", "00D6000002AABB10"},        // case 4
      {"00D600000000020102", "00D6000000000201020010"},  // case 3E: a two-byte Le
      {"00B00000000100", "00B00000000010"},            // case 2E: both Le bytes
      {"00D6000000000201020000", "00D6000000000201020010"}};  // case 4E
  for (const auto& c : cases) {
    ScriptedToken t(Script{{c.first, "6C10"}, {c.resend, "6C20"}});
    auto s = t.sender();
    Bytes reply;
    s->send(hex(c.first), reply);
    EXPECT_EQ(to_hex(reply), "6C20") << c.first;  // the second answer is returned whole
    EXPECT_EQ(t.card.done(), "") << c.first;
  }
  ScriptedToken t(Script{{"00B00000000100", "6C00"}, {"00B00000000100", "9000"}});  // extended 00 is 256: 01 00
  Bytes reply;
  t.sender()->send(hex("00B00000000100"), reply);
  EXPECT_EQ(t.card.done(), "");
  ScriptedToken longer(Script{{"00B0000000", "01026C10"}});  // data before 6C: returned as it is
  longer.sender()->send(hex("00B0000000"), reply);
  EXPECT_EQ(to_hex(reply), "01026C10");
}

TEST(Transport, GetResponseChainsAndItsBound) {
  std::string forty(80, 'A');
  ScriptedToken t(Script{{"00B0000000", forty + "6108"}, {"00C0000008", "0102030405060708" "6100"},
                   {"00C0000000", "EE9000"}});
  Bytes reply;
  t.sender()->send(hex("00B0000000"), reply);
  EXPECT_EQ(reply.size(), 40u + 8 + 1 + 2);
  EXPECT_EQ(to_hex(Bytes(reply.end() - 3, reply.end())), "EE9000");
  EXPECT_EQ(t.card.done(), "");

  // A card that answers 61 01 to every GET RESPONSE ends after 256 rounds, not never.
  Script loop{{"00B0000000", "6101"}};
  for (int i = 0; i < 256; ++i) loop.push_back({"00C0000001", "AA6101"});
  ScriptedToken endless(loop);
  auto s = endless.sender();
  EXPECT_EQ(raised([&] { s->send(hex("00B0000000"), reply); }), 0x6281u);
  EXPECT_EQ(endless.card.done(), "");
}

TEST(Transport, TransportStatusesPassUpWithTheReplyKept) {
  ScriptedToken t(Script{{"00B0000000", "01026102"}});
  t.host.faults().add("00C0:transport=80100069");
  auto s = t.sender();
  Bytes reply;
  EXPECT_EQ(raised([&] { s->send(hex("00B0000000"), reply); }), 0x80100069u);
  EXPECT_EQ(to_hex(reply), "0102");

  ScriptedToken secure(Script{});
  s = secure.sender();
  s->setSMState(1);
  EXPECT_EQ(raised([&] { s->send(hex("00A40400"), reply); }), 0x80090020u);  // no session
  ScriptedToken bare(Script{{"00A40400", "9000"}});
  bare.host.set_session(true);
  s = bare.sender();
  s->setSMState(1);
  EXPECT_EQ(raised([&] { s->send(hex("00A40400"), reply); }), 0x252D1305u);
  EXPECT_TRUE(bare.host.transcript().exchanges().at(0).secure);
}
