// The framework stand-in over the real pcsc-lite of a private pcscd with vpcd: what it assumes of
// pcsc-lite holds there (the event counter, a card arriving during an NFC session, the answers
// of a restarted service, vpcd's missing kind attribute).
#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <string>

#include "cards/card.h"
#include "cards/link.h"
#include "pcsc/rtpcsc.h"
#include "test_support.h"

namespace {

using namespace rtpcsc;
using namespace std::chrono_literals;

constexpr const char* kReader = "Virtual PCD 00 00";

uint32_t u(LONG rv) { return static_cast<uint32_t>(rv); }

int runner(const std::string& form) {
  return azu::test::run_program({azu::test::source_dir() + "/tests/peers/run-pcsc", form}).status;
}

class LiveStandIn : public ::testing::Test {
 protected:
  void settings(const std::string& text) {
    azu::test::write_file(conf_, text);
    rtpcsc::testing::set_backend(nullptr);  // the settings are read again
  }
  void SetUp() override { settings("kind \"Virtual PCD 00 00\" nfc\nnfc-timeout-ms 400\n"); }
  void TearDown() override {
    if (c) SCardReleaseContext(c);
  }
  SCARDCONTEXT context() {
    SCARDCONTEXT ctx = 0;
    EXPECT_EQ(SCardEstablishContext(SCARD_SCOPE_SYSTEM, nullptr, nullptr, &ctx), 0);
    return ctx;
  }
  SCARDHANDLE direct(const char* reader = kReader) {
    SCARDHANDLE h = 0;
    DWORD proto = 0;
    EXPECT_EQ(SCardConnect(c, reader, SCARD_SHARE_DIRECT, 0, &h, &proto), 0);
    return h;
  }
  LONG startSession(SCARDHANDLE h) {
    const char in[] = "wait\0work\0";
    DWORD returned = 0;
    return SCardControl(h, NFC_CONTROL_START, in, sizeof in, nullptr, 0, &returned);
  }
  int endReason(SCARDHANDLE h) {
    BYTE b = 0xEE;
    DWORD returned = 0;
    EXPECT_EQ(SCardControl(h, NFC_CONTROL_END_REASON, nullptr, 0, &b, 1, &returned), 0);
    return b;
  }

  azu::test::TempHome home;
  std::string conf_ = home.file("framework.conf");
  azu::test::ScopedEnv confEnv{"VELMORAGOST_PCSC_CONF", conf_.c_str()};
  SCARDCONTEXT c = context();
};

TEST_F(LiveStandIn, KindsAreOursAndVpcdHasNone) {
  settings("kind \"Virtual PCD 00 00\" vcr\n");
  SCardReleaseContext(c);
  c = context();
  BYTE kind[1] = {0};
  DWORD len = 1;
  SCARDHANDLE h = direct();
  EXPECT_EQ(SCardGetAttrib(h, SCARD_ATTR_VENDOR_IFD_TYPE, kind, &len), 0);
  EXPECT_EQ(kind[0], READER_KIND_VCR);
  SCardDisconnect(h, SCARD_LEAVE_CARD);
  h = direct("Virtual PCD 00 01");
  len = 1;
  EXPECT_EQ(u(SCardGetAttrib(h, SCARD_ATTR_VENDOR_IFD_TYPE, kind, &len)), 0x8010001Fu);
  // The NFC codes of a reader of no configured kind go to pcsc-lite.
  DWORD returned = 0;
  EXPECT_NE(SCardControl(h, NFC_CONTROL_START, "a\0b\0", 5, nullptr, 0, &returned), 0);
  SCardDisconnect(h, SCARD_LEAVE_CARD);
}

TEST_F(LiveStandIn, ACardArrivingInASessionReports0x122WithTheEventCounter) {
  settings("kind \"Virtual PCD 00 00\" nfc\nnfc-timeout-ms 10000\n");
  SCARDHANDLE h = direct();
  ASSERT_EQ(startSession(h), 0);
  auto wait = std::async(std::launch::async, [&] {
    SCARD_READERSTATEA s{};
    s.szReader = kReader;
    s.dwCurrentState = SCARD_STATE_EMPTY;
    LONG rv = SCardGetStatusChange(c, INFINITE, &s, 1);
    return std::make_pair(rv, s.dwEventState);
  });
  std::this_thread::sleep_for(200ms);
  auto link = vcard::Link::for_reader(kReader, vcard::make_card("echo"));
  ASSERT_TRUE(link->insert());
  ASSERT_EQ(wait.wait_for(10s), std::future_status::ready);
  auto [rv, state] = wait.get();
  EXPECT_EQ(rv, 0);
  EXPECT_EQ(state & 0xFFFF, 0x122u) << std::hex << state;  // in use through our direct handle
  EXPECT_NE(state >> 16, 0u) << std::hex << state;         // pcsc-lite's event counter
  EXPECT_EQ(endReason(h), 0);
  SCardDisconnect(h, SCARD_LEAVE_CARD);
}

TEST_F(LiveStandIn, TheDeadlineEndsAWaitOnAnEmptyReader) {
  SCARDHANDLE h = direct();
  ASSERT_EQ(startSession(h), 0);
  SCARD_READERSTATEA s{};
  s.szReader = kReader;
  s.dwCurrentState = SCARD_STATE_EMPTY;
  auto begun = std::chrono::steady_clock::now();
  ASSERT_EQ(SCardGetStatusChange(c, INFINITE, &s, 1), 0);
  EXPECT_GE(std::chrono::steady_clock::now() - begun, 350ms);
  EXPECT_EQ(s.dwEventState & 0xFFFF, SCARD_STATE_EMPTY | SCARD_STATE_CHANGED);
  EXPECT_EQ(endReason(h), 2);
  SCardDisconnect(h, SCARD_LEAVE_CARD);
}

TEST_F(LiveStandIn, ARestartedServiceAnswersServiceStoppedOnOldContexts) {
  ASSERT_EQ(runner("--stop-pcscd"), 0);
  SCARDCONTEXT none = 0;
  EXPECT_EQ(u(SCardEstablishContext(SCARD_SCOPE_SYSTEM, nullptr, nullptr, &none)), 0x8010001Du);
  ASSERT_EQ(runner("--start-pcscd"), 0);
  // pcsc-lite itself keeps answering "no service" on the old context.
  DWORD n = 0;
  LONG rv = SCardListReaders(c, nullptr, nullptr, &n);
  if (u(rv) == 0x80100013u) rv = SCardListReaders(c, nullptr, nullptr, &n);  // the lost socket first
  EXPECT_EQ(u(rv), 0x8010001Eu);
  // A new context works once the new pcscd answers.
  SCARDCONTEXT fresh = 0;
  for (int i = 0; i < 50 && SCardEstablishContext(SCARD_SCOPE_SYSTEM, nullptr, nullptr, &fresh) != 0; ++i)
    std::this_thread::sleep_for(100ms);
  ASSERT_NE(fresh, 0u);
  EXPECT_EQ(SCardListReaders(fresh, nullptr, nullptr, &n), 0);
  SCardReleaseContext(fresh);
}

}  // namespace
