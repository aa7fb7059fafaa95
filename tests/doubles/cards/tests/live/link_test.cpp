// vcard::Link in a rig: pcscd sees the card inserted, removed and swapped, counts power-ons and
// resets, and a round trip stays well under a millisecond (quick ACKs kept).
#include <PCSC/winscard.h>
#include <gtest/gtest.h>

#include <chrono>

#include "cards/apdu.h"
#include "cards/link.h"

namespace vcard {
namespace {

constexpr const char* kReader = "Virtual PCD 00 00";

class LinkLive : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_EQ(SCardEstablishContext(SCARD_SCOPE_SYSTEM, nullptr, nullptr, &ctx_), SCARD_S_SUCCESS); }
  void TearDown() override { SCardReleaseContext(ctx_); }

  // Waits for the reader's card to be present (or absent); answers the ATR seen.
  Bytes wait_card(bool present) {
    SCARD_READERSTATE state{};
    state.szReader = kReader;
    state.dwCurrentState = SCARD_STATE_UNAWARE;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (std::chrono::steady_clock::now() < deadline) {
      LONG rc = SCardGetStatusChange(ctx_, 500, &state, 1);
      if (rc != SCARD_S_SUCCESS && rc != static_cast<LONG>(SCARD_E_TIMEOUT)) break;
      if (((state.dwEventState & SCARD_STATE_PRESENT) != 0) == present)
        return Bytes(state.rgbAtr, state.rgbAtr + state.cbAtr);
      state.dwCurrentState = state.dwEventState;
    }
    ADD_FAILURE() << "the card did not become " << (present ? "present" : "absent");
    return {};
  }

  SCARDCONTEXT ctx_ = 0;
};

TEST_F(LinkLive, InsertRemoveAndSwapAreSeenByPcscd) {
  auto link = Link::for_reader(kReader, make_card("echo"));
  EXPECT_EQ(to_hex(wait_card(false)), "");
  ASSERT_TRUE(link->insert());
  EXPECT_EQ(to_hex(wait_card(true)), "3B80800101");
  link->remove();
  EXPECT_FALSE(link->inserted());
  wait_card(false);
  ASSERT_TRUE(link->swap(make_card("echo:t0")));
  EXPECT_EQ(to_hex(wait_card(true)), "3B00");
  ASSERT_TRUE(link->swap(make_card("echo")));
  EXPECT_EQ(to_hex(wait_card(true)), "3B80800101");
  // A replaced ATR is what the next insertion reports.
  link->set_atr(from_hex("3B 02 14 50"));
  link->remove();
  wait_card(false);
  ASSERT_TRUE(link->insert());
  EXPECT_EQ(to_hex(wait_card(true)), "3B021450");
}

TEST_F(LinkLive, CountsPowerResetsAndCommands) {
  auto link = Link::for_reader(kReader, make_card("echo"));
  ASSERT_TRUE(link->insert());
  wait_card(true);
  SCARDHANDLE card;
  DWORD protocol;
  ASSERT_EQ(SCardConnect(ctx_, kReader, SCARD_SHARE_SHARED, SCARD_PROTOCOL_T1, &card, &protocol), SCARD_S_SUCCESS);
  uint8_t answer[300];
  DWORD n = sizeof answer;
  const Bytes select = from_hex("00A4040000");
  ASSERT_EQ(SCardTransmit(card, SCARD_PCI_T1, select.data(), select.size(), nullptr, answer, &n), SCARD_S_SUCCESS);
  EXPECT_EQ(to_hex(answer, n), "9000");
  const uint64_t resets = link->counters().resets;
  ASSERT_EQ(SCardReconnect(card, SCARD_SHARE_SHARED, SCARD_PROTOCOL_T1, SCARD_RESET_CARD, &protocol), SCARD_S_SUCCESS);
  EXPECT_EQ(link->counters().resets, resets + 1);
  SCardDisconnect(card, SCARD_LEAVE_CARD);
  const auto c = link->counters();
  EXPECT_GE(c.power_ons, 1u);
  ASSERT_FALSE(c.log.empty());
  EXPECT_EQ(to_hex(c.log.back().header, true), "00 A4 04 00");
  EXPECT_EQ(c.log.back().answer, 2u);
  EXPECT_EQ(c.log.back().ne, 256u);
  EXPECT_GE(c.bytes_sent, select.size());
  EXPECT_GE(c.bytes_received, 2u);
}

TEST_F(LinkLive, HundredRoundTripsTakeLessThanASecond) {
  auto link = Link::for_reader(kReader, make_card("echo"));
  ASSERT_TRUE(link->insert());
  wait_card(true);
  SCARDHANDLE card;
  DWORD protocol;
  ASSERT_EQ(SCardConnect(ctx_, kReader, SCARD_SHARE_SHARED, SCARD_PROTOCOL_T1, &card, &protocol), SCARD_S_SUCCESS);
  ASSERT_EQ(SCardBeginTransaction(card), SCARD_S_SUCCESS);
  const Bytes select = from_hex("00A40400023F00");
  const auto start = std::chrono::steady_clock::now();
  for (int i = 0; i < 100; ++i) {
    uint8_t answer[2];
    DWORD n = sizeof answer;
    ASSERT_EQ(SCardTransmit(card, SCARD_PCI_T1, select.data(), select.size(), nullptr, answer, &n), SCARD_S_SUCCESS);
  }
  // Without quick ACKs each round trip meets vpcd's delayed ACK: about 5 s for these 100.
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(1));
  SCardEndTransaction(card, SCARD_LEAVE_CARD);
  SCardDisconnect(card, SCARD_LEAVE_CARD);
  EXPECT_EQ(link->counters().apdus, 100u);
}

}  // namespace
}  // namespace vcard
