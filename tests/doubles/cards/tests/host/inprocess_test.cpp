// The kit's host side: the in-process send functions against the reader's contract, the scripted
// card's verdicts and the transcript, and the fault plan's actions as a host plays them.
#include <gtest/gtest.h>

#include "cards/apdu.h"
#include "cards/etoken/etoken_card.h"
#include "cards/inprocess/inprocess.h"
#include "cards/scripted_card.h"

using namespace vcard;

namespace {

using Script = std::vector<std::pair<std::string, std::string>>;

struct Call {
  uint32_t status;
  std::string reply;  // hex of what the reply buffer holds
  uint64_t length;    // the reply length the function wrote
};

Call call(InProcess& host, bool secure, const std::string& command, uint64_t room = 258) {
  const Bytes c = from_hex(command);
  Bytes resp(room + 1, 0xEE);
  uint64_t len = room;
  const auto fn = secure ? &InProcess::send_secure_apdu : &InProcess::send_apdu;
  const uint32_t st = fn(host.context(), c.data(), c.size(), resp.data(), &len);
  const uint64_t shown = st == 0 || st == InProcess::kChannelLost ? len : 0;
  return {st, to_hex(resp.data(), shown), len};
}

}  // namespace

TEST(InProcessHost, TheReadersSendContract) {
  // 61 xx, 6C xx, data and a long answer, then refused calls.
  ScriptedCard plain(Script{{"00B0000000", "61 04"}, {"00B0000004", "0102 6C04"}, {"80EE000000", "01020304 9000"},
                      {"80EE000000", std::string(600, 'A') + "9000"}});
  InProcess host(plain);
  struct Case { bool secure; const char* command; uint64_t room; Call want; } cases[] = {
      {false, "00B0000000", 258, {0, "6104", 2}},           // no following of 61xx on the plain path
      {false, "00B0000004", 258, {0, "01026C04", 4}},
      {false, "80EE000000", 258, {0, "010203049000", 6}},
      {false, "80EE000000", 258, {InProcess::kMoreData, "", 302}},  // 234 with the needed length
      {false, "80", 258, {InProcess::kBadArgument, "", 258}},       // shorter than a header
      {true, "80EE000000", 258, {InProcess::kNoSession, "", 258}},  // the secure path without a session
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.command);
    const Call got = call(host, c.secure, c.command, c.room);
    EXPECT_EQ(got.status, c.want.status);
    EXPECT_EQ(got.reply, c.want.reply);
    EXPECT_EQ(got.length, c.want.length);
  }
  EXPECT_EQ(plain.done(), "");
  EXPECT_EQ(host.transcript().count(), 4u);  // refused calls never reach the card
}

TEST(InProcessHost, SecurePathFollowsOnceAndReportsABareStatusAsTheLostChannel) {
  ScriptedCard card(Script{{"0CB0000000", "6102"}, {"00C0000002", "AABB9000"}, {"0CB0000000", "6C03"},
                     {"0CB0000003", "AABBCC9000"}, {"0CA4000000", "9000"}});
  InProcess host(card);
  host.set_session(true);
  EXPECT_EQ(call(host, true, "0CB0000000").reply, "AABB9000");
  EXPECT_EQ(call(host, true, "0CB0000000").reply, "AABBCC9000");
  const Call bare = call(host, true, "0CA4000000");
  EXPECT_EQ(bare.status, InProcess::kChannelLost);
  EXPECT_EQ(bare.reply, "9000");
  EXPECT_EQ(card.done(), "");
  for (const auto& e : host.transcript().exchanges()) EXPECT_TRUE(e.secure);
  // No card answer at all: 0x8010002F.
  ScriptedCard silent(Script{{"00A40400", ""}});
  InProcess mute(silent);
  EXPECT_EQ(call(mute, false, "00A40400").status, InProcess::kNoAnswer);
}

TEST(InProcessHost, ScriptedCardAndTranscriptNameTheFirstDifferingByte) {
  ScriptedCard card(Script{{"00A4040002 3F00", "9000"}, {"80CA9F7F00", "9000"}});
  InProcess host(card);
  call(host, false, "00A40400023F00");
  EXPECT_EQ(call(host, false, "80CA9F7E00").reply, "6F00");
  EXPECT_NE(card.done().find("byte 3"), std::string::npos) << card.done();
  EXPECT_NE(host.transcript().expect({"00A40400023F00", "80CA9F7F00"}).find("byte 3"), std::string::npos);
  EXPECT_EQ(host.transcript().expect({"00A40400023F00", "80CA9F7E00"}), "");
  ScriptedCard unused(Script{{"00A40400", "9000"}});
  EXPECT_NE(unused.done(), "");  // a pair left over
  ScriptedCard empty{Script{}};
  EXPECT_EQ(empty.done(), "");   // an empty script: nothing may be sent
  empty.transmit(from_hex("00A40400"));
  EXPECT_NE(empty.done(), "");
}

TEST(InProcessHost, EachFaultActionAsTheHostPlaysIt) {
  struct Case { const char* rule; const char* command; uint32_t status; const char* reply; } cases[] = {
      {"80EE:sw=6A82", "80EE000002AABB00", 0, "6A82"},
      {"80EE:truncate=1", "80EE000002AABB00", 0, "AA9000"},  // a data byte off, the status word kept
      {"80EE:extend=2", "80EE000002AABB00", 0, "AABB00009000"},  // two bytes 00 before the status word
      {"80EE:fill=55", "80EE000002AABB00", 0, "55559000"},
      {"80EE:transport=80100069", "80EE000002AABB00", 0x80100069, ""},
      {"80EE@2:sw=6A82", "80EE000002AABB00", 0, "AABB9000"},  // only the second occurrence
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.rule);
    auto card = make_card("etoken:ziriziduz");
    InProcess host(*card);
    host.faults().add(c.rule);
    call(host, false, "00A404000CA0000001644C415345520001");
    const Call got = call(host, false, c.command);
    EXPECT_EQ(got.status, c.status);
    EXPECT_EQ(got.reply, c.reply);
  }
}

TEST(InProcessHost, KeptAnswersAreGivenWithoutAskingTheCard) {
  for (const char* rule : {"0CB0:pieces=3", "0CB0:6c"}) {
    SCOPED_TRACE(rule);
    ScriptedCard card(Script{{"0CB0000000", "AABBCC9000"}});
    InProcess host(card);
    host.set_session(true);
    host.faults().add(rule);
    EXPECT_EQ(call(host, true, "0CB0000000").reply, "AABBCC9000");
    EXPECT_EQ(card.done(), "");  // the card saw the command once; the rest came from the plan
    EXPECT_EQ(host.transcript().count(), 2u);
  }
}
