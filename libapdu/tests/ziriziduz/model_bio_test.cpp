// The biometric layer on the card model: the engine answers, host templates, match on card with
// card tickets, ticket login for each login type, and erasure.
#include <gtest/gtest.h>

#include "ticket_maker.h"
#include "zir_fixture.h"

using namespace zirtest;

namespace {

const std::string kPin = "71823645";

// Each byte is the seed XORed with i * 31, cut to eight bits: filled(3, 2) gives 2, 29, 60. Two
// different seeds differ at every position.
Bytes filled(size_t n, uint8_t seed) {
  Bytes b(n);
  for (size_t i = 0; i < n; ++i) b[i] = uint8_t(seed ^ (i * 31));
  return b;
}

// Splits the card ticket into the fields of a login ticket: the first 4 bytes become the id and
// the rest the key, 16 bytes for a card ticket of 20. The card ticket must hold at least 4 bytes.
Bytes ticketAround(uint32_t type, const Bytes& cardTicket, const std::string& pin, bool longLength = false,
                   Bytes before = {}) {
  ticketmaker::Fields f;
  f.loginType = type;
  f.ticketId.assign(cardTicket.begin(), cardTicket.begin() + 4);
  f.ticketKey.assign(cardTicket.begin() + 4, cardTicket.end());
  f.pin = pin;
  f.longLength = longLength;
  f.before = std::move(before);
  return ticketmaker::make(f);
}

// A card of the login type with finger 3 enrolled from the host and a card ticket for it.
struct Enrolled {
  // The order matters: enrolling needs the verified PIN, and the match needs the enrolled finger
  // before it can give a ticket. The PIN stays verified afterwards, so tests of a ticket login
  // must clear it first.
  explicit Enrolled(const std::string& profile) : c(profile) {
    c.pin().loginUser(text(kPin), true);
    c.bio().enrollTemplate(publicData, templ, 3);
    ticket = c.bio().appletMoC(templ, 3);
  }
  ZirCard c;
  Bytes publicData = filled(40, 0x11), templ = filled(300, 0x5C);
  Bytes ticket;
};

}  // namespace

TEST(bio, SupportedAnswersByTheEngineBytes) {
  struct Case {
    vcard::Bytes isd, applet;
    uint16_t appletStatus;
    bool supported;
    uint32_t engine;
  } cases[] = {
      {{0x00, 0x01}, {0x00, 0x00}, 0x9000, false, 99},
      {{0x01, 0x01}, {0x01, 0x01}, 0x9000, true, 2},
      {{0x00, 0x00}, {0x00, 0x00}, 0x6A86, true, 1},
      {{0x00, 0x00}, {0x01, 0x01}, 0x9000, true, 0},
      {{0x00, 0x00}, {0x00, 0x00}, 0x9000, true, 1},
  };
  for (const Case& k : cases) {
    ZirCard c("ziriziduz,isd");
    c.model().config.isd_bytes = k.isd;
    c.model().config.applet_bytes = k.applet;
    c.model().config.applet_status = k.appletStatus;
    // 99 marks a value that was not written: when the answer is no, both outputs must keep it.
    uint32_t engine = 99, method = 99;
    EXPECT_EQ(c.bio().supported(&engine, &method), k.supported);
    EXPECT_EQ(engine, k.engine);
    EXPECT_EQ(method, k.supported ? 0x20u : 99u);
    EXPECT_TRUE(c.bio().supported(nullptr, nullptr) == k.supported);
  }
}

TEST(bio, HostTemplateIsEnrolledAndMatched) {
  Enrolled e("ziriziduz");
  auto& bio = e.c.bio();
  bio.select({});
  EXPECT_EQ(bio.getEnrolledFingers(), Bytes{0x03});
  EXPECT_EQ(bio.readPublicBioData(3), e.publicData);
  ASSERT_EQ(e.ticket.size(), 20u);
  // A failed match costs one try of object 0x23 and a successful one restores the count. Taking
  // the count first keeps the test independent of the configured limit.
  const uint8_t left = e.c.model().objects.at(0x23).left;
  EXPECT_EQ(raised([&] { bio.appletMoC(filled(300, 0x5D), 3); }), 0x6286u);
  EXPECT_EQ(e.c.model().objects.at(0x23).left, left - 1);
  EXPECT_EQ(bio.appletMoC(e.templ, 3).size(), 20u);
  EXPECT_EQ(e.c.model().objects.at(0x23).left, left);
}

TEST(bio, EnrolmentNeedsTheUserPin) {
  ZirCard c;
  EXPECT_EQ(raised([&] { c.bio().enrollTemplate(filled(8, 1), filled(8, 2), 1); }), 0x6900u);
}

TEST(bio, TicketLoginListsTheReferencesOfItsType) {
  // The tickets of types 0x24 and 0x25 carry the PIN and also leave 0x20 verified. The ticket of
  // type 0x23 has no PIN, and 0x20 must stay unverified.
  struct Case {
    uint8_t type;
    std::vector<uint8_t> listed;
  } cases[] = {{0x23, {0x23, 0x24}}, {0x24, {0x20, 0x23, 0x24, 0x25}}, {0x25, {0x20, 0x23, 0x24, 0x25}}};
  for (const Case& k : cases) {
    Enrolled e("ziriziduz,login=" + std::to_string(k.type));
    e.c.layers.applet.selectTokenApp();  // nothing verified
    auto& pin = e.c.pin();
    EXPECT_EQ(pin.pathUser(), (Path{0x3F00, k.type}));
    pin.select(pin.pathUser());
    // The ticket goes through the ordinary PIN login, on the reference selected just before.
    pin.login(ticketAround(k.type, e.ticket, k.type == 0x23 ? "" : kPin));
    for (uint8_t r : {0x20, 0x23, 0x24, 0x25}) {
      const bool want = std::find(k.listed.begin(), k.listed.end(), r) != k.listed.end();
      EXPECT_EQ(pin.securityStatus(r), want) << std::hex << int(k.type) << " " << int(r);
    }
    EXPECT_EQ(pin.info().verified, 255);
  }
}

// The ticket builder's other forms: extra records before record 1 and the FF length form.
TEST(bio, TicketFormsOfTheBuilderLogIn) {
  Enrolled e("ziriziduz,login=0x23");
  for (const Bytes& t : {ticketAround(0x23, e.ticket, "", true), ticketAround(0x23, e.ticket, "", false, hex("0203AABBCC"))}) {
    // Selecting the application drops the earlier login, so each form of the ticket has to log in
    // by itself.
    e.c.layers.applet.selectTokenApp();
    e.c.bio().loginByTicket(t);
    EXPECT_TRUE(e.c.pin().securityStatus(0x23));
  }
  Bytes wrong = e.ticket;
  // The changed bit lies in the first four bytes, so the ticket is well formed but carries a wrong
  // id.
  wrong[0] ^= 1;
  e.c.layers.applet.selectTokenApp();
  EXPECT_EQ(raised([&] { e.c.bio().loginByTicket(ticketAround(0x23, wrong, "")); }), 0x6900u);
}

TEST(bio, FingersAreErasedOneOrAsAList) {
  Enrolled e("ziriziduz");
  auto& bio = e.c.bio();
  bio.enrollTemplate(filled(8, 1), filled(20, 2), 5);
  bio.enrollTemplate(filled(8, 3), filled(20, 4), 7);
  bio.select({});
  EXPECT_EQ(bio.getEnrolledFingers(), (Bytes{3, 5, 7}));
  // The cast picks the overload for a single finger. Bytes, as used below, picks the one for a
  // list.
  bio.eraseTemplate(uint8_t(5));
  EXPECT_EQ(bio.getEnrolledFingers(), (Bytes{3, 7}));
  bio.eraseTemplate(Bytes{3, 7});
  EXPECT_TRUE(bio.getEnrolledFingers().empty());
  // An overlong list is refused as a whole with 0x6B00.
  EXPECT_EQ(raised([&] { bio.eraseTemplate(Bytes(254, 1)); }), 0x6B00u);
}
