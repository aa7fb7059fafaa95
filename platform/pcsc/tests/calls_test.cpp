// The PC/SC calls through the stand-in: widths, the service-stop answer and reader kinds.
#include <cstring>

#include "stand_in_fixture.h"

namespace {

using namespace rtpcsc;
using pcsc_double::Bytes;

uint32_t u(LONG rv) { return static_cast<uint32_t>(rv); }

TEST_F(StandIn, EventCountersInTheHighWordPassThrough) {
  backend.add_reader("R");
  backend.bump_event_counter("R", 0x1233);
  backend.insert("R", {});  // one more event: 0x1234
  SCARDCONTEXT c = context();
  SCARD_READERSTATEA s{};
  s.szReader = "R";
  ASSERT_EQ(SCardGetStatusChange(c, 0, &s, 1), 0);
  EXPECT_EQ(s.dwEventState, 0x12340022u);
  EXPECT_EQ(s.cbAtr, 5u);

  // The same counter in the current state: no change, so the wait times out.
  s.dwCurrentState = s.dwEventState & ~SCARD_STATE_CHANGED;
  EXPECT_EQ(u(SCardGetStatusChange(c, 10, &s, 1)), 0x8010000Au);
  SCardReleaseContext(c);
}

TEST_F(StandIn, LengthsBeyond32BitsAnswerInsufficientBuffer) {
  backend.add_reader("R");
  backend.insert("R", {});
  SCARDCONTEXT c = context();
  DWORD n = 0;
  backend.inflate_next_length(0x100000002ull);
  EXPECT_EQ(u(SCardListReaders(c, nullptr, nullptr, &n)), 0x80100008u);
  ASSERT_EQ(SCardListReaders(c, nullptr, nullptr, &n), 0);
  EXPECT_EQ(n, 3u);

  SCARDHANDLE h = 0;
  DWORD proto = 0;
  ASSERT_EQ(SCardConnect(c, "R", SCARD_SHARE_SHARED, SCARD_PROTOCOL_ANY, &h, &proto), 0);
  BYTE cmd[] = {0x00, 0xA4, 0x04, 0x00};
  BYTE answer[16];
  DWORD len = sizeof answer;
  backend.inflate_next_length(0x100000000ull);
  EXPECT_EQ(u(SCardTransmit(h, SCARD_PCI_T1, cmd, sizeof cmd, nullptr, answer, &len)),
            0x80100008u);
  len = sizeof answer;
  ASSERT_EQ(SCardTransmit(h, SCARD_PCI_T1, cmd, sizeof cmd, nullptr, answer, &len), 0);
  EXPECT_EQ(Bytes(answer, answer + len), (Bytes{0x6D, 0x00}));
  SCardReleaseContext(c);
}

TEST_F(StandIn, NoServiceOnAnExistingContextIsServiceStopped) {
  backend.add_reader("R");
  backend.insert("R", {});
  SCARDCONTEXT old = context();
  SCARDHANDLE h = 0;
  DWORD proto = 0;
  ASSERT_EQ(SCardConnect(old, "R", SCARD_SHARE_SHARED, SCARD_PROTOCOL_ANY, &h, &proto), 0);

  backend.stop_service();
  SCARDCONTEXT none = 0;
  EXPECT_EQ(u(SCardEstablishContext(SCARD_SCOPE_SYSTEM, nullptr, nullptr, &none)), 0x8010001Du);
  backend.start_service();

  // pcsc-lite keeps answering "no service" on the old context after the service is back.
  DWORD n = 0;
  EXPECT_EQ(u(SCardListReaders(old, nullptr, nullptr, &n)), 0x8010001Eu);
  EXPECT_EQ(u(SCardBeginTransaction(h)), 0x8010001Eu);
  SCARD_READERSTATEA s{};
  s.szReader = "R";
  EXPECT_EQ(u(SCardGetStatusChange(old, 0, &s, 1)), 0x8010001Eu);
  EXPECT_EQ(u(SCardDisconnect(h, SCARD_LEAVE_CARD)), 0x8010001Eu);

  SCARDCONTEXT fresh = context();
  EXPECT_EQ(SCardListReaders(fresh, nullptr, nullptr, &n), 0);
  SCardReleaseContext(fresh);
}

TEST_F(StandIn, ReaderKindsComeFromTheFirstMatchingLine) {
  settings(
      "# kinds\n"
      "kind \"NFC *\" nfc\n"
      "kind \"NFC Reader 00 01\" usb\n"
      "kind \"Odd*\" 5\n"
      "kind \"Broken\n"
      "kind \"X\" 300\n"
      "nfc-timeout-ms soon\n");
  struct Case {
    const char* reader;
    LONG rv;
    int kind;  // -1: none read
  } cases[] = {
      {"NFC Reader 00 01", 0, 2},  // the first match wins
      {"Odd one", 0, 5},
      {"Plain", LONG(0x8010001Fu), -1},  // no match: the backend's answer
      {"With attribute", 0, 4},          // no match: the backend's own attribute
  };
  for (const Case& k : cases)
    backend.add_reader(k.reader, std::strcmp(k.reader, "With attribute") == 0
                                     ? std::map<DWORD, Bytes>{{SCARD_ATTR_VENDOR_IFD_TYPE, {4}}}
                                     : std::map<DWORD, Bytes>{});
  SCARDCONTEXT c = context();
  for (const Case& k : cases) {
    SCOPED_TRACE(k.reader);
    SCARDHANDLE h = direct(c, k.reader);
    BYTE kind[1] = {0xEE};
    DWORD len = 1;
    EXPECT_EQ(SCardGetAttrib(h, SCARD_ATTR_VENDOR_IFD_TYPE, kind, &len), k.rv);
    if (k.kind >= 0) {
      EXPECT_EQ(len, 1u);
      EXPECT_EQ(kind[0], k.kind);
    }
    EXPECT_EQ(SCardDisconnect(h, SCARD_LEAVE_CARD), 0);
  }
  // A configured kind asks for a byte of room.
  SCARDHANDLE h = direct(c, "Odd one");
  DWORD len = 0;
  BYTE b[1];
  EXPECT_EQ(u(SCardGetAttrib(h, SCARD_ATTR_VENDOR_IFD_TYPE, b, &len)), 0x80100008u);
  EXPECT_EQ(len, 1u);
  SCardReleaseContext(c);
}

}  // namespace
