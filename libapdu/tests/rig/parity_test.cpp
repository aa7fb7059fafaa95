// One table of exchanges through the real transport, over the same token personality served
// in-process and through the rig (vpcd, a private pcscd and the PC/SC reader's send functions):
// the replies agree, 61xx chains, 6Cxx resends, extended commands and long answers included.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <thread>

#include "azu/support/home.h"
#include "cards/card.h"
#include "cards/inprocess/inprocess.h"
#include "cards/link.h"
#include "carriers/framework/pcsc/reader.h"
#include "carriers/framework/pcsc/shared.h"
#include "carriers/pcsc.h"
#include "carriers/supsys.h"
#include "libapdu/exception.h"
#include "libapdu/sender.h"
#include "pcsc/rtpcsc.h"
#include "test_support.h"

using namespace carriers::pcsc;
using namespace std::chrono_literals;

namespace {

constexpr const char* kReader = "Virtual PCD 00 00";

bool wait_present() {
  const auto deadline = std::chrono::steady_clock::now() + 10s;
  while (std::chrono::steady_clock::now() < deadline) {
    rtpcsc::SCARDCONTEXT ctx = 0;
    if (rtpcsc::SCardEstablishContext(rtpcsc::SCARD_SCOPE_SYSTEM, nullptr, nullptr, &ctx) == 0) {
      rtpcsc::SCARD_READERSTATEA state{};
      state.szReader = kReader;
      bool present = false;
      for (int i = 0; i < 20 && !present; ++i) {
        const auto r = static_cast<uint32_t>(rtpcsc::SCardGetStatusChange(ctx, 500, &state, 1));
        if (r != 0 && r != 0x8010000Au) break;
        present = (state.dwEventState & rtpcsc::SCARD_STATE_PRESENT) != 0;
        state.dwCurrentState = state.dwEventState;
      }
      rtpcsc::SCardReleaseContext(ctx);
      if (present) return true;
    }
    std::this_thread::sleep_for(50ms);
  }
  return false;
}

// A card of a profile in the rig's reader, held as a carrier lock leaves it.
struct RigCard {
  explicit RigCard(const std::string& model) {
    link = vcard::Link::for_reader(kReader, std::shared_ptr<vcard::Card>(vcard::make_card(model)));
    EXPECT_TRUE(link->insert());
    EXPECT_TRUE(wait_present());
    ctx = static_cast<TPCSCContext_*>(calloc(1, sizeof(TPCSCContext_)));
    ctx->reader_name = strdup(kReader);
    EXPECT_EQ(get_shared_smartcardhandle(ctx, 3, &ctx->card), 0u);
    ctx->protocol = shared_protocol(ctx->card);
  }
  ~RigCard() {
    if (ctx->transaction_open) end_transaction(ctx, ctx->card);
    if (ctx->card != nullptr) release_shared_smartcardhandle(ctx->card, 0);
    free(ctx->reader_name);
    free(ctx);
  }
  libapdu::CZudaveRozAPDUSender sender(const libapdu::Bytes& atr) {
    return libapdu::CZudaveRozAPDUSender(SendAPDU, SendSecureAPDU, econtext_of(ctx), atr);
  }
  std::unique_ptr<vcard::Link> link;
  TPCSCContext_* ctx = nullptr;
};

std::string hex_of(const libapdu::Bytes& b) { return azu::test::to_hex(b.data(), b.size(), true); }

std::string counting(size_t n) {
  std::string s;
  for (size_t i = 0; i < n; ++i) {
    char b[3];
    snprintf(b, sizeof b, "%02X", unsigned(i * 7 & 0xFF));
    s += b;
  }
  return s;
}

// Every reply of the exchanges, or the status a send raised.
std::vector<std::string> replies(libapdu::ISender& sender, const std::vector<std::string>& commands) {
  std::vector<std::string> out;
  for (const auto& c : commands) {
    const auto v = azu::test::from_hex(c);
    libapdu::Bytes reply;
    try {
      sender.send(libapdu::Bytes(v.begin(), v.end()), reply);
      out.push_back(hex_of(reply));
    } catch (const libapdu::CAException& e) {
      out.push_back("raised " + std::to_string(e.code));
    }
  }
  return out;
}

// The replies of the commands through the real transport over the model in-process and through
// the rig agree, and both hosts saw the same commands (GET RESPONSE and resends included). Each
// case runs in a rig of its own.
void check_parity(const std::string& model, const std::vector<std::string>& commands) {
  azu::test::TempHome home;
  support_load_library();
  auto card = vcard::make_card(model);
  const vcard::Bytes atr = card->atr();
  vcard::InProcess host(*card);
  libapdu::CZudaveRozAPDUSender in_process(&vcard::InProcess::send_apdu, &vcard::InProcess::send_secure_apdu,
                                           host.context(), libapdu::Bytes(atr.begin(), atr.end()));
  const auto want = replies(in_process, commands);
  RigCard rig(model);
  auto through_rig = rig.sender(libapdu::Bytes(atr.begin(), atr.end()));
  const auto got = replies(through_rig, commands);
  ASSERT_EQ(got.size(), want.size());
  for (size_t i = 0; i < got.size(); ++i) EXPECT_EQ(got[i], want[i]) << commands[i].substr(0, 16);
  EXPECT_EQ(rig.link->counters().apdus, host.transcript().count());
}

}  // namespace

// T=0: 61xx chains after Le 00, a wrong Le resent after 6Cxx, the right Le answered at once.
TEST(Parity, GetResponseChainsAndResendsUnderT0) {
  check_parity("etoken:jacarta,t0", {"00A4040008A000000448000101", "8038200000", "8038200010", "8038200220",
                                     "8038200200", "8038200900", "8038200800"});
}

// T=1: short and extended echoes of 300 bytes (the short one through 61 00 and GET RESPONSE), a
// chained command, READ BINARY with short and extended Le, an unknown instruction.
TEST(Parity, ExtendedCommandsAndLongAnswersUnderT1) {
  check_parity("etoken:ziriziduz",
               {"00A404000CA0000001644C415345520001", "80EE000000012C" + counting(300),
                "80EE000000012C" + counting(300) + "0000", "80EE0000FF" + counting(255) + "00",
                "90EE0000E0" + counting(224), "80EE00004C" + counting(76) + "00", "00A4020C021001", "00B0000000",
                "00B0000000" "0000", "00B00FF0000010", "80FF000000"});
}

// Applet selection, status records, the application manager and an absent applet.
TEST(Parity, SelectionAndRecords) {
  check_parity("etoken:jacarta", {"00A4040008A000000448000301", "8030300000", "8030100000",
                                  "00A4040008A000000448FF0000", "80ECA210", "00A4040007A0000003120202"});
}
