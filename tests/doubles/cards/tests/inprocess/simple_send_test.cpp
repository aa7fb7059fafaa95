// The in-process host's simple send function (the reader's SendSimpleAPDU builder over its plain
// send function) and the removals of the fault plan: pull, pull-applied and tear.
#include <gtest/gtest.h>

#include <memory>

#include "cards/apdu.h"
#include "cards/fault_plan.h"
#include "cards/inprocess/inprocess.h"
#include "cards/scripted_card.h"

using namespace vcard;

namespace {

uint32_t map_all(uint16_t sw, void*) { return 0x11000000u | sw; }

struct Simple {
  Bytes answer;
  uint32_t status = 0;
};

Simple send(InProcess& h, const char* header_hex, const Bytes& data, uint64_t want) {
  const Bytes header = from_hex(header_hex);
  Simple s;
  s.answer.assign(want == 0 ? 1 : want, 0);
  uint64_t len = want;
  s.status = InProcess::send_simple_apdu(h.context(), 0, map_all, header.data(), data.empty() ? nullptr : data.data(),
                                         data.size(), want == 0 ? nullptr : s.answer.data(),
                                         want == 0 ? nullptr : &len, nullptr);
  s.answer.resize(want == 0 ? 0 : len);
  return s;
}

// A card that keeps the data of every UPDATE BINARY it was given and answers READ BINARY with it.
class Memory : public Card {
 public:
  Bytes atr() const override { return {0x3B, 0x80, 0x80, 0x01, 0x01}; }
  Bytes transmit(const Bytes& capdu) override {
    auto c = parse(capdu);
    if (!c) return reply(sw::kWrongLength);
    if (c->ins == 0xD6) {
      stored = c->data;
      return reply(sw::kOk);
    }
    return reply(stored, sw::kOk);
  }
  void power_off() override { ++power_offs; }
  void power_on() override { ++power_ons; }
  Bytes stored;
  int power_offs = 0, power_ons = 0;
};

}  // namespace

TEST(InProcessSimpleSend, BuildsLcAndLeAndFollows61And6CAsTheReaderDoes) {
  struct Case {
    uint32_t protocol;
    const char* header;
    Bytes data;
    uint64_t want;
    std::vector<std::pair<std::string, std::string>> script;
    const char* answer;
    uint32_t status;
  } cases[] = {
      // T=1 case 4 takes Le; T=0 leaves it off and reads the rest through 61xx.
      {2, "00A40000", {0x3F, 0x00}, 4, {{"00A40000023F0004", "01020304 9000"}}, "01020304", 0},
      {1, "00A40000", {0x3F, 0x00}, 4, {{"00A40000023F00", "6104"}, {"00C0000004", "01020304 9000"}}, "01020304", 0},
      // 6Cxx: the same command again with the length the card named.
      {2, "00B00000", {}, 8, {{"00B0000008", "6C02"}, {"00B0000002", "AABB 9000"}}, "AABB", 0},
      // Case 1 and 3 have no Le; a status word other than 9000 goes through the mapper.
      {2, "00200010", {0x31, 0x32}, 0, {{"00200010023132", "63C2"}}, "", 0x110063C2},
      {1, "80E80000", {}, 0, {{"80E80000", "9000"}}, "", 0},
  };
  for (const auto& c : cases) {
    ScriptedCard card(c.script);
    InProcess host(card);
    host.set_protocol(c.protocol);
    const Simple got = send(host, c.header, c.data, c.want);
    EXPECT_EQ(got.status, c.status) << c.header;
    EXPECT_EQ(to_hex(got.answer), c.answer) << c.header;
    EXPECT_EQ(card.done(), "") << c.header;
  }
}

TEST(InProcessSimpleSend, TheBindingRecordCarriesTheSendFunctionsAndTheCardsAtr) {
  Memory card;
  InProcess host(card);
  host.set_protocol(1);
  const TSCardInfoConnectCarrier r = host.connect_record();
  EXPECT_EQ(r.protocol, 1u);
  EXPECT_EQ(to_hex(r.atr, r.atr_len), "3B80800101");
  EXPECT_EQ(r.reader_ctx, host.context());
  ASSERT_NE(r.SendSimpleAPDU, nullptr);
  ASSERT_NE(r.ber_tlv_search, nullptr);
  EXPECT_EQ(r.GetCardStatus(r.reader_ctx), 0u);
  const uint8_t header[4] = {0x00, 0xD6, 0x00, 0x00}, data[2] = {1, 2};
  EXPECT_EQ(r.SendSimpleAPDU(r.reader_ctx, 0, map_all, header, data, 2, nullptr, nullptr, nullptr), 0u);
  EXPECT_EQ(to_hex(card.stored), "0102");
}

TEST(FaultRemovals, PullTearAndPullAppliedDecideWhatTheCardKeeps) {
  struct Case {
    const char* rule;
    const char* kept;  // what the card holds after the pulled write of 01 02 03 04
  } cases[] = {
      {"00D6:pull", "AA"},
      {"00D6:pull-applied", "01020304"},
      {"00D6:tear=3", "010203"},
      {"00D6:tear=0", "AA"},
      {"00D6:tear=9", "01020304"},  // more than the command carries: the whole command
  };
  for (const auto& c : cases) {
    Memory card;
    card.stored = {0xAA};
    InProcess host(card);
    host.faults().add(c.rule);
    const Simple write = send(host, "00D60000", {1, 2, 3, 4}, 0);
    EXPECT_EQ(write.status, InProcess::kNoCard) << c.rule;
    EXPECT_EQ(to_hex(card.stored), c.kept) << c.rule;
    EXPECT_TRUE(host.removed()) << c.rule;
    EXPECT_EQ(card.power_offs, 1) << c.rule;
    // Out until it is put back: nothing reaches the card.
    EXPECT_EQ(send(host, "00B00000", {}, 4).status, InProcess::kNoCard) << c.rule;
    host.insert();
    EXPECT_EQ(card.power_ons, 1) << c.rule;
    const Simple read = send(host, "00B00000", {}, 4);
    EXPECT_EQ(read.status, 0u) << c.rule;
    EXPECT_EQ(to_hex(read.answer), c.kept) << c.rule;
  }
}

TEST(FaultRemovals, ARuleArmedOnARunningCardCountsFromThen) {
  auto memory = std::make_shared<Memory>();
  FaultingCard card(memory);
  const Bytes write = from_hex("00D6000001AA");
  EXPECT_EQ(to_hex(card.transmit(write)), "9000");
  EXPECT_EQ(to_hex(card.transmit(write)), "9000");
  card.arm("00D6@+2:tear=1");
  EXPECT_EQ(to_hex(card.transmit(from_hex("00D6000001BB"))), "9000");
  EXPECT_THROW(card.transmit(from_hex("00D6000002CCDD")), CardPulled);
  EXPECT_EQ(to_hex(memory->stored), "CC");
  EXPECT_EQ(to_hex(card.transmit(write)), "9000");  // the rule fired once
  EXPECT_THROW(card.arm("00D6:transport=80100069"), std::invalid_argument);
  EXPECT_THROW(card.arm("00D6:tear"), std::invalid_argument);
  EXPECT_THROW(card.arm("00D6@+0:pull"), std::invalid_argument);
}

TEST(FaultRemovals, AModelsOwnRulesPullItInProcess) {
  auto card = make_card("echo:fault=00B0@2:pull");
  InProcess host(*card);
  EXPECT_EQ(send(host, "00B00000", {}, 2).status, 0u);
  EXPECT_EQ(send(host, "00B00000", {}, 2).status, InProcess::kNoCard);
  EXPECT_TRUE(host.removed());
}
