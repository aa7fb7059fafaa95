// NFC sessions of nfc and vcr readers: the three control codes, the bounded status wait and its
// three ends, and the hook.
#include <sys/stat.h>

#include <chrono>
#include <future>
#include <thread>
#include <algorithm>
#include <cstring>

#include "azu/support/trace.h"

#include "stand_in_fixture.h"

namespace {

using namespace rtpcsc;
using namespace std::chrono_literals;
using pcsc_double::Bytes;

uint32_t u(LONG rv) { return static_cast<uint32_t>(rv); }

const char kStart[] = "wait\0work\0";  // with the array's own NUL: "wait\0work\0\0"

class NfcSession : public StandIn {
 protected:
  void SetUp() override {
    StandIn::SetUp();
    settings("kind \"NFC*\" nfc\nkind \"Phone\" vcr\nnfc-timeout-ms " + std::to_string(timeoutMs) +
             "\n" + extra);
    backend.add_reader("NFC");
    backend.add_reader("USB");
    backend.set_control("USB", [](DWORD code, const Bytes&, Bytes& out) {
      out = {BYTE(code)};
      return LONG(0);
    });
    c = context();
    h = direct(c, "NFC");
  }
  void TearDown() override {
    SCardReleaseContext(c);
    StandIn::TearDown();
  }

  LONG control(SCARDHANDLE card, DWORD code, const void* in, DWORD inLength, BYTE* out = nullptr,
               DWORD outLength = 0) {
    DWORD returned = 0;
    return SCardControl(card, code, in, inLength, out, outLength, &returned);
  }
  LONG start() { return control(h, NFC_CONTROL_START, kStart, sizeof kStart); }
  int endReason() {
    BYTE b = 0xEE;
    EXPECT_EQ(control(h, NFC_CONTROL_END_REASON, nullptr, 0, &b, 1), 0);
    return b;
  }
  // The NFC method's wait: until the reader is no longer empty.
  std::pair<LONG, DWORD> waitForCard(DWORD timeout = INFINITE) {
    SCARD_READERSTATEA s{};
    s.szReader = "NFC";
    s.dwCurrentState = SCARD_STATE_EMPTY;
    LONG rv = SCardGetStatusChange(c, timeout, &s, 1);
    return {rv, s.dwEventState};
  }

  int timeoutMs = 300;
  std::string extra;
  SCARDCONTEXT c = 0;
  SCARDHANDLE h = 0;
};

TEST_F(NfcSession, StartTakesTwoTextsAndOneMoreNul) {
  struct Case {
    std::string in;
    uint32_t rv;
  } cases[] = {
      {std::string("A\0B\0\0", 5), 0},
      {std::string("\0\0\0", 3), 0},
      {std::string("A\0B\0", 4), 0x80100004u},
      {std::string("A\0B\0\0\0", 6), 0x80100004u},
      {std::string("A\0B", 3), 0x80100004u},
      {std::string("AB", 2), 0x80100004u},
      {std::string(), 0x80100004u},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(::testing::PrintToString(k.in));
    EXPECT_EQ(u(control(h, NFC_CONTROL_START, k.in.data(), DWORD(k.in.size()))), k.rv);
  }
  EXPECT_EQ(u(control(h, NFC_CONTROL_START, nullptr, 5)), 0x80100004u);
}

TEST_F(NfcSession, EndReasonNeedsOneByteAndIsZeroAtFirst) {
  BYTE b[1];
  EXPECT_EQ(u(control(h, NFC_CONTROL_END_REASON, nullptr, 0, b, 0)), 0x80100008u);
  EXPECT_EQ(endReason(), 0);
}

TEST_F(NfcSession, OtherReadersSendTheCodesToTheBackend) {
  SCARDHANDLE usb = direct(c, "USB");
  BYTE out[4] = {};
  DWORD returned = 0;
  ASSERT_EQ(SCardControl(usb, NFC_CONTROL_END_REASON, nullptr, 0, out, sizeof out, &returned), 0);
  EXPECT_EQ(returned, 1u);
  EXPECT_EQ(out[0], 4);
  EXPECT_EQ(backend.count("control 4"), 1u);
  EXPECT_EQ(backend.count("control 1"), 0u);
  ASSERT_EQ(start(), 0);
  EXPECT_EQ(backend.count("control 1"), 0u);  // the nfc reader's codes stay above the seam
}

TEST_F(NfcSession, ACardEndsTheSessionWithReasonZero) {
  ASSERT_EQ(start(), 0);
  auto wait = std::async(std::launch::async, [&] { return waitForCard(); });
  ASSERT_TRUE(backend.wait_for_waits(1));
  backend.insert("NFC", {});
  auto [rv, state] = wait.get();
  EXPECT_EQ(rv, 0);
  // A counter of 1, in use through our direct handle, present, changed.
  EXPECT_EQ(state, 0x10122u);
  EXPECT_EQ(endReason(), 0);
}

TEST_F(NfcSession, TheDeadlineEndsTheSessionWithReasonTwo) {
  ASSERT_EQ(start(), 0);
  auto begun = std::chrono::steady_clock::now();
  auto [rv, state] = waitForCard();
  auto took = std::chrono::steady_clock::now() - begun;
  EXPECT_EQ(rv, 0);
  EXPECT_EQ(state, SCARD_STATE_EMPTY | SCARD_STATE_CHANGED);
  EXPECT_GE(took, 250ms);
  EXPECT_LT(took, 5s);
  EXPECT_EQ(endReason(), 2);
  // No session now: a short wait times out as a plain one.
  EXPECT_EQ(u(waitForCard(20).first), 0x8010000Au);
}

class LongNfcSession : public NfcSession {
 protected:
  LongNfcSession() { timeoutMs = 60000; }
};

TEST_F(LongNfcSession, CancelEndsTheSessionAndWakesEveryWait) {
  ASSERT_EQ(start(), 0);
  // A second context waits on the same reader, as the reader list's monitor does.
  SCARDCONTEXT monitor = context();
  auto other = std::async(std::launch::async, [&] {
    SCARD_READERSTATEA s[2] = {};
    s[0].szReader = "NFC";
    s[0].dwCurrentState = SCARD_STATE_EMPTY;
    s[1].szReader = "USB";
    s[1].dwCurrentState = SCARD_STATE_EMPTY;
    LONG rv = SCardGetStatusChange(monitor, INFINITE, s, 2);
    return std::make_pair(rv, s[0].dwEventState);
  });
  auto wait = std::async(std::launch::async, [&] { return waitForCard(); });
  ASSERT_TRUE(backend.wait_for_waits(2));
  rtpcsc::testing::end_nfc_session("NFC");
  ASSERT_EQ(wait.wait_for(5s), std::future_status::ready);
  auto [rv, state] = wait.get();
  EXPECT_EQ(rv, 0);
  EXPECT_EQ(state, SCARD_STATE_EMPTY | SCARD_STATE_CHANGED);
  ASSERT_EQ(other.wait_for(5s), std::future_status::ready);
  EXPECT_EQ(other.get(), std::make_pair(LONG(0), SCARD_STATE_EMPTY | SCARD_STATE_CHANGED));
  EXPECT_EQ(endReason(), 3);
  SCardReleaseContext(monitor);
}

TEST_F(NfcSession, StopEndsTheSessionAndARestartMovesTheDeadline) {
  ASSERT_EQ(start(), 0);
  std::this_thread::sleep_for(200ms);
  ASSERT_EQ(start(), 0);  // restarted: 300 ms from now
  auto begun = std::chrono::steady_clock::now();
  EXPECT_EQ(waitForCard().first, 0);
  EXPECT_GE(std::chrono::steady_clock::now() - begun, 250ms);
  EXPECT_EQ(endReason(), 2);

  ASSERT_EQ(start(), 0);
  EXPECT_EQ(control(h, NFC_CONTROL_STOP, "done", 4), 0);
  EXPECT_EQ(endReason(), 0);
  EXPECT_EQ(u(waitForCard(20).first), 0x8010000Au);  // no session bounds it any more
}

class NfcHook : public NfcSession {
 protected:
  void SetUp() override {
    log = home.file("hook.log");
    std::string hook = home.file("hook");
    azu::test::write_file(hook, "#!/bin/sh\nprintf '%s|' \"$@\" >> '" + log +
                                    "'\necho >> '" + log + "'\n");
    ::chmod(hook.c_str(), 0700);
    extra = "nfc-hook " + hook + "\n";
    NfcSession::SetUp();
  }
  // The hook runs detached: wait for its lines.
  std::string lines(size_t n) {
    for (int i = 0; i < 500; ++i) {
      std::string text;
      try {
        text = azu::test::read_file(log);
      } catch (...) {
      }
      if (size_t(std::count(text.begin(), text.end(), '\n')) >= n) return text;
      std::this_thread::sleep_for(10ms);
    }
    return "(no hook lines)";
  }
  std::string log;
};

TEST_F(NfcHook, StartAndStopRunTheHookWithTheirMessages) {
  azu::test::TraceCapture trace(SUPPORT_TRACE_INFO);
  std::string in = "Приложите карту";
  in += '\0';
  in += "Идёт; $(чтение)";
  in += std::string(2, '\0');
  ASSERT_EQ(control(h, NFC_CONTROL_START, in.data(), DWORD(in.size())), 0);
  EXPECT_EQ(lines(1), "start|NFC|Приложите карту|Идёт; $(чтение)|\n");
  ASSERT_EQ(control(h, NFC_CONTROL_STOP, "Готово", DWORD(strlen("Готово"))), 0);
  EXPECT_EQ(lines(2),
            "start|NFC|Приложите карту|Идёт; $(чтение)|\nstop|NFC|Готово|\n");
  EXPECT_TRUE(trace.contains("Приложите карту", SUPPORT_TRACE_INFO)) << trace.dump();
}

}  // namespace
