// Local virtual readers beside the service's readers in every call of the PC/SC stand-in, and
// without the service at all.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "pcsc/rtpcsc.h"
#include "tests/doubles/pcsc/scripted_backend.h"

using namespace rtpcsc;

namespace {

// Answers every command with its header and 90 00; counts what the reader does to it.
class EchoCard final : public LocalCard {
 public:
  std::vector<BYTE> atr() const override { return {0x3B, 0x81, 0x80, 0x01, 0x41, 0x40}; }
  std::vector<BYTE> transmit(const std::vector<BYTE>& c) override {
    std::vector<BYTE> a(c.begin(), c.begin() + 4);
    a.insert(a.end(), {0x90, 0x00});
    return a;
  }
  void power_on() override { ++powered; }
  void begin_transaction() override { ++begun; }
  void end_transaction() override { ++ended; }
  bool present() const override { return inserted; }
  int powered = 0, begun = 0, ended = 0;
  bool inserted = true;
};

class OneReader final : public LocalReaderProvider {
 public:
  std::vector<std::string> readers() override { return {"Local 00 00"}; }
  LocalCard* card(const std::string& reader) override { return reader == "Local 00 00" ? &echo : nullptr; }
  EchoCard echo;
};

class LocalReaders : public ::testing::Test {
 protected:
  void SetUp() override {
    backend.add_reader("Service 00 00");
    rtpcsc::testing::set_backend(&backend);
    register_local_readers(&provider);
  }
  void TearDown() override {
    rtpcsc::testing::unregister_local_readers(&provider);
    rtpcsc::testing::set_backend(nullptr);
  }
  std::vector<std::string> list(SCARDCONTEXT c) {
    DWORD n = 0;
    EXPECT_EQ(SCardListReaders(c, nullptr, nullptr, &n), SCARD_S_SUCCESS);
    std::vector<char> buf(n);
    EXPECT_EQ(SCardListReaders(c, nullptr, buf.data(), &n), SCARD_S_SUCCESS);
    std::vector<std::string> names;
    for (size_t i = 0; i < n && buf[i] != 0; i += names.back().size() + 1) names.emplace_back(buf.data() + i);
    return names;
  }
  // Connects, transmits one command in a transaction and reads the kind attribute.
  void reach(SCARDCONTEXT c) {
    SCARDHANDLE h = 0;
    DWORD proto = 0;
    ASSERT_EQ(SCardConnect(c, "Local 00 00", SCARD_SHARE_SHARED, SCARD_PROTOCOL_ANY, &h, &proto), SCARD_S_SUCCESS);
    EXPECT_EQ(proto, SCARD_PROTOCOL_T1);
    ASSERT_EQ(SCardBeginTransaction(h), SCARD_S_SUCCESS);
    const BYTE cmd[] = {0x00, 0xA4, 0x04, 0x00, 0x00};
    BYTE resp[16];
    DWORD len = sizeof resp;
    ASSERT_EQ(SCardTransmit(h, SCARD_PCI_T1, cmd, sizeof cmd, nullptr, resp, &len), SCARD_S_SUCCESS);
    EXPECT_EQ(std::vector<BYTE>(resp, resp + len), (std::vector<BYTE>{0x00, 0xA4, 0x04, 0x00, 0x90, 0x00}));
    EXPECT_EQ(SCardEndTransaction(h, SCARD_LEAVE_CARD), SCARD_S_SUCCESS);
    BYTE atr[MAX_ATR_SIZE];
    DWORD atr_len = sizeof atr, state = 0, p = 0;
    char name[64];
    DWORD name_len = sizeof name;
    ASSERT_EQ(SCardStatus(h, name, &name_len, &state, &p, atr, &atr_len), SCARD_S_SUCCESS);
    EXPECT_STREQ(name, "Local 00 00");
    EXPECT_EQ(atr_len, 6u);
    BYTE kind = 0;
    DWORD kind_len = 1;
    ASSERT_EQ(SCardGetAttrib(h, SCARD_ATTR_VENDOR_IFD_TYPE, &kind, &kind_len), SCARD_S_SUCCESS);
    EXPECT_EQ(kind, READER_KIND_USB);
    EXPECT_EQ(SCardDisconnect(h, SCARD_LEAVE_CARD), SCARD_S_SUCCESS);
    EXPECT_EQ(provider.echo.begun, provider.echo.ended);
  }

  pcsc_double::ScriptedBackend backend;
  OneReader provider;
};

TEST_F(LocalReaders, AreListedAndReachedBesideTheServicesReaders) {
  SCARDCONTEXT c = 0;
  ASSERT_EQ(SCardEstablishContext(SCARD_SCOPE_USER, nullptr, nullptr, &c), SCARD_S_SUCCESS);
  EXPECT_EQ(list(c), (std::vector<std::string>{"Service 00 00", "Local 00 00"}));
  reach(c);
  EXPECT_EQ(provider.echo.powered, 1);
  EXPECT_EQ(backend.live_handles(), 0);
  SCardReleaseContext(c);
}

TEST_F(LocalReaders, StayReachableWithoutTheService) {
  backend.stop_service();
  SCARDCONTEXT c = 0;
  ASSERT_EQ(SCardEstablishContext(SCARD_SCOPE_USER, nullptr, nullptr, &c), SCARD_S_SUCCESS);
  EXPECT_EQ(list(c), (std::vector<std::string>{"Local 00 00"}));
  reach(c);
  SCARDHANDLE h = 0;
  DWORD proto = 0;
  EXPECT_EQ(SCardConnect(c, "Service 00 00", SCARD_SHARE_SHARED, SCARD_PROTOCOL_ANY, &h, &proto), SCARD_E_UNKNOWN_READER);
  EXPECT_EQ(SCardReleaseContext(c), SCARD_S_SUCCESS);
}

TEST_F(LocalReaders, StatusChangesFollowTheCard) {
  SCARDCONTEXT c = 0;
  ASSERT_EQ(SCardEstablishContext(SCARD_SCOPE_USER, nullptr, nullptr, &c), SCARD_S_SUCCESS);
  SCARD_READERSTATEA st[2] = {};
  st[0].szReader = "Local 00 00";
  st[1].szReader = "Service 00 00";
  ASSERT_EQ(SCardGetStatusChange(c, 0, st, 2), SCARD_S_SUCCESS);
  EXPECT_EQ(st[0].dwEventState & (SCARD_STATE_PRESENT | SCARD_STATE_CHANGED), SCARD_STATE_PRESENT | SCARD_STATE_CHANGED);
  EXPECT_EQ(st[0].cbAtr, 6u);
  st[0].dwCurrentState = st[0].dwEventState & ~SCARD_STATE_CHANGED;
  st[1].dwCurrentState = st[1].dwEventState & ~SCARD_STATE_CHANGED;
  EXPECT_EQ(SCardGetStatusChange(c, 300, st, 2), SCARD_E_TIMEOUT);
  provider.echo.inserted = false;
  ASSERT_EQ(SCardGetStatusChange(c, 1000, st, 2), SCARD_S_SUCCESS);
  EXPECT_EQ(st[0].dwEventState & (SCARD_STATE_EMPTY | SCARD_STATE_CHANGED), SCARD_STATE_EMPTY | SCARD_STATE_CHANGED);
  SCARDHANDLE h = 0;
  DWORD proto = 0;
  EXPECT_EQ(SCardConnect(c, "Local 00 00", SCARD_SHARE_SHARED, SCARD_PROTOCOL_ANY, &h, &proto), SCARD_E_NO_SMARTCARD);
  SCardReleaseContext(c);
}

// A context made while the service was down is renewed by its callers once the service is back
// ("service stopped", as for a service that stops), and the renewed one lists both kinds again;
// without local readers nothing stands in for the service.
TEST_F(LocalReaders, AContextMadeWithoutTheServiceAsksForRenewalOnceItIsBack) {
  backend.stop_service();
  SCARDCONTEXT c = 0;
  ASSERT_EQ(SCardEstablishContext(SCARD_SCOPE_USER, nullptr, nullptr, &c), SCARD_S_SUCCESS);
  backend.start_service();
  DWORD n = 0;
  EXPECT_EQ(SCardListReaders(c, nullptr, nullptr, &n), SCARD_E_SERVICE_STOPPED);
  SCARD_READERSTATEA st = {};
  st.szReader = "Local 00 00";
  EXPECT_EQ(SCardGetStatusChange(c, 300, &st, 1), SCARD_E_SERVICE_STOPPED);
  SCardReleaseContext(c);
  ASSERT_EQ(SCardEstablishContext(SCARD_SCOPE_USER, nullptr, nullptr, &c), SCARD_S_SUCCESS);
  EXPECT_EQ(list(c), (std::vector<std::string>{"Service 00 00", "Local 00 00"}));
  SCardReleaseContext(c);

  rtpcsc::testing::unregister_local_readers(&provider);
  backend.stop_service();
  EXPECT_NE(SCardEstablishContext(SCARD_SCOPE_USER, nullptr, nullptr, &c), SCARD_S_SUCCESS);
  register_local_readers(&provider);
}

}  // namespace
