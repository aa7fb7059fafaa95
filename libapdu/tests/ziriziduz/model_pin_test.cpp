// The PIN layer on the card model: encrypted verification, counters, blocking, change and
// unblock under secure messaging, card tickets and login tickets.
#include <gtest/gtest.h>

#include "ticket_maker.h"
#include "zir_fixture.h"

using namespace zirtest;

namespace {

const std::string kPin = "71823645";

// Tries left, tries allowed and the verified byte in one vector, so one comparison checks all
// three. The verified byte is 255 after a login and 0 before it.
std::vector<int> state(const PinInfo& i) { return {i.triesLeft, i.triesMax, i.verified}; }

// A card ticket is four bytes of ticketId followed by the ticketKey, so 20 bytes split into 4 and
// 16. One that is not empty needs at least four bytes, or the iterator runs past its end.
Bytes ticketOf(uint32_t type, const Bytes& cardTicket, const std::string& pin) {
  ticketmaker::Fields f;
  f.loginType = type;
  if (!cardTicket.empty()) {
    f.ticketId.assign(cardTicket.begin(), cardTicket.begin() + 4);
    f.ticketKey.assign(cardTicket.begin() + 4, cardTicket.end());
  }
  f.pin = pin;
  return ticketmaker::make(f);
}

}  // namespace

TEST(pin, RightWrongRightWithTriesAndVerified) {
  ZirCard c;
  auto& p = c.pin();
  p.select(p.pathUser());
  EXPECT_EQ(p.pathUser(), (Path{0x3F00, 0x0020}));
  EXPECT_EQ(state(p.info()), (std::vector<int>{10, 10, 0}));
  p.login(text(kPin));
  EXPECT_EQ(state(p.info()), (std::vector<int>{10, 10, 255}));
  EXPECT_EQ(raised([&] { p.login(text("00000000")); }), 0x6300u);
  // A wrong PIN costs one try, 10 to 9, but does not take back the verification won by the login
  // before it.
  EXPECT_EQ(state(p.info()), (std::vector<int>{9, 10, 255}));
  p.select(p.pathUser());
  EXPECT_EQ(state(p.info()), (std::vector<int>{9, 10, 255}));
  p.login(text(kPin));
  EXPECT_EQ(state(p.info()), (std::vector<int>{10, 10, 255}));
  p.logout();
  p.select(p.pathUser());
  EXPECT_EQ(state(p.info()), (std::vector<int>{10, 10, 0}));
}

TEST(pin, WrongPinsBlockWith63C0Then6983) {
  ZirCard c("ziriziduz,tries=3");
  auto& p = c.pin();
  p.select(p.pathUser());
  // The wrong PIN that uses up the last try still answers 0x6300, with left going 2, 1, 0. Only
  // the login after it meets the blocked PIN, and there even the right PIN fails.
  for (int left = 2; left >= 0; --left) {
    EXPECT_EQ(raised([&] { p.login(text("11112222")); }), 0x6300u);
    EXPECT_EQ(c.model().objects.at(0x20).left, left);
  }
  EXPECT_EQ(raised([&] { p.login(text(kPin)); }), 0x6983u);
  p.select(p.pathUser());
  EXPECT_EQ(state(p.info()), (std::vector<int>{0, 3, 0}));
}

TEST(pin, EmptyPinIsRefusedBeforeAnyCommand) {
  ZirCard c;
  auto& p = c.pin();
  p.select(p.pathUser());
  // Counted after the select, so that an equal count at the end proves that none of the four
  // refused logins sent a command.
  const size_t before = c.host.host.transcript().count();
  EXPECT_EQ(raised([&] { p.login(Bytes{}); }), 0x6300u);
  EXPECT_EQ(raised([&] { p.loginUser(Bytes{}, true); }), 0x6300u);
  EXPECT_EQ(raised([&] { p.loginUserGenerateTicket(Bytes{}, false); }), 0x6300u);
  // A type 25 ticket with a full 20-byte card ticket is refused too when its PIN is empty.
  EXPECT_EQ(raised([&] { p.login(ticketOf(0x25, Bytes(20, 0x11), "")); }), 0x6300u);
  EXPECT_EQ(c.host.host.transcript().count(), before);
  EXPECT_EQ(c.model().objects.at(0x20).left, 10);
}

TEST(pin, ChangeUnderSecureMessaging) {
  ZirCard c;
  auto& p = c.pin();
  p.select(p.pathUser());
  EXPECT_EQ(raised([&] { p.change(text("12345678")); }), 0x6900u);  // not verified: 6982
  p.login(text(kPin));
  // Taken after the login, so the difference of one belongs to the change alone.
  const int closes = c.z.peer->closes;
  p.change(text("12345678"));
  EXPECT_EQ(c.z.peer->closes, closes + 1);
  EXPECT_EQ(raised([&] { p.login(text(kPin)); }), 0x6300u);
  p.login(text("12345678"));
  // 80 cannot begin a UTF-8 character. The literal is split because a hex escape takes in the hex
  // digits that follow it and would swallow 1234.
  EXPECT_EQ(raised([&] { p.change(text("\x80" "1234")); }), 0x6300u);
}

TEST(pin, AdministratorUnblocksTheUserPin) {
  ZirCard c("ziriziduz,tries=2");
  auto& p = c.pin();
  p.select(p.pathUser());
  for (int i = 0; i < 2; ++i) raised([&] { p.login(text("99999999")); });
  EXPECT_EQ(raised([&] { p.unblock(text("24682468")); }), 0x6900u);  // no administrator yet
  p.loginAdmin(text("87654321"));
  p.select(p.pathUser());
  p.unblock(text("24682468"));
  p.login(text("24682468"));
  EXPECT_EQ(state(p.info()), (std::vector<int>{2, 2, 255}));
}

TEST(pin, CardTicketLogsInWithoutThePin) {
  ZirCard c;
  auto& p = c.pin();
  p.select(p.pathUser());
  const Bytes ticket = p.loginUserGenerateTicket(text(kPin), false);
  ASSERT_EQ(ticket.size(), 20u);
  c.layers.applet.selectTokenApp();  // the card forgets the login
  EXPECT_FALSE(p.securityStatus(0x20));
  p.externalLoginAuthenticateTicket(ticket);
  EXPECT_TRUE(p.securityStatus(0x20));
  Bytes forged = ticket;
  // Byte 10 lies in the key part, after the four bytes of ticketId. The low bit of a DES key byte
  // is parity and does not affect the cipher, so the top bit is flipped.
  forged[10] ^= 0x80;  // not a parity bit
  c.layers.applet.selectTokenApp();
  EXPECT_EQ(raised([&] { p.externalLoginAuthenticateTicket(forged); }), 0x6900u);
  // Lengths 3 and 21 are the caller's error, 0x6B00, while a ticket of the right length with a
  // wrong key gives 0x6900.
  EXPECT_EQ(raised([&] { p.externalLoginAuthenticateTicket(Bytes(3, 0)); }), 0x6B00u);
  EXPECT_EQ(raised([&] { p.externalLoginAuthenticateTicket(Bytes(21, 0)); }), 0x6B00u);
}

TEST(pin, LoginTicketsOfPinTypes) {
  struct Case {
    uint32_t type;
    std::string pin;
    uint32_t code;
    bool verified;
  } cases[] = {
      {0x20, kPin, 0, true},
      {0x24, kPin, 0, true},       // no card-ticket part: the PIN alone
      {0x24, "", 0, false},        // nothing in it: no command
      {0x20, "00000000", 0x6300, false},
      {0x21, kPin, 0, false},      // an unknown type does nothing
  };
  for (const Case& k : cases) {
    ZirCard c;
    auto& p = c.pin();
    p.select(p.pathUser());
    EXPECT_EQ(raised([&] { p.login(ticketOf(k.type, {}, k.pin)); }), k.code) << std::hex << k.type << k.pin;
    EXPECT_EQ(p.securityStatus(0x20), k.verified) << std::hex << k.type << k.pin;
  }
}

// A PIN carried in a ticket gives the same bytes as the PIN typed (UTF-8).
TEST(pin, TicketPinIsConvertedAsTypedPins) {
  ZirCard c;
  // Three Cyrillic letters of two bytes each and two digits make eight bytes. The break before 42
  // ends the hex escape, which would otherwise take in the digits.
  const std::string utf8 = "\xD0\xBF\xD0\xB8\xD0\xBD" "42";  // "пин42"
  c.model().objects.at(0x20).pin = vcard::Bytes(utf8.begin(), utf8.end());
  auto& p = c.pin();
  p.select(p.pathUser());
  ticketmaker::Fields f;
  f.loginType = 0x20;
  f.widePin = U"\u043F\u0438\u043D42";
  p.login(ticketmaker::make(f));
  EXPECT_TRUE(p.securityStatus(0x20));
  EXPECT_EQ(c.model().objects.at(0x20).left, 10);
}

TEST(pin, UndecodableTicketIsTheCallersError) {
  ZirCard c;
  auto& p = c.pin();
  p.select(p.pathUser());
  ticketmaker::Fields f;
  f.bodyLength = 100;  // 208 characters whose first record has the tag 00
  f.before = Bytes(29, 0x00);
  const Bytes t = ticketmaker::make(f);
  ASSERT_EQ(t.size(), 208u);
  const size_t before = c.host.host.transcript().count();
  EXPECT_EQ(raised([&] { p.login(t); }), 0x6B00u);
  EXPECT_EQ(c.host.host.transcript().count(), before);
}

// The names are committed only when the card's answer gave them; a free or never condition is
// no PIN reference.
TEST(pin, PinPathsAreRetriedAfterAFailureAndNeverFree) {
  for (uint8_t condition : {0x00, 0xFF}) {
    // The false leaves the start to the test, so the condition can be changed before pathUser
    // first reads it.
    ZirCard c("ziriziduz", false);
    c.layers.applet.selectTokenApp();
    c.model().files.at({0x3F00, 0x3000, 0x3002}).attributes[1] = condition;
    // Asked twice to show that the failure is not remembered; once attributes[1] of 3002 holds 20,
    // the same object answers with 3F00/0020.
    EXPECT_EQ(raised([&] { c.pin().pathUser(); }), 0x6281u);
    EXPECT_EQ(raised([&] { c.pin().pathUser(); }), 0x6281u);
    c.model().files.at({0x3F00, 0x3000, 0x3002}).attributes[1] = 0x20;
    EXPECT_EQ(c.pin().pathUser(), (Path{0x3F00, 0x0020}));
  }
}
