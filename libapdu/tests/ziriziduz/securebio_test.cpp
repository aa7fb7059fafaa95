// Secure BIO on the reader model: detection, the readiness wait, captures with their events,
// cancel and failure, and enrolment and match from the reader's captures.
#include <gtest/gtest.h>

#include "libapdu/sender.h"
#include "ticket_maker.h"
#include "zir_fixture.h"

using namespace zirtest;
using vcard::etoken::CapturePlan;
using vcard::etoken::SecureBioReader;

namespace {

// The card model behind a secure-BIO reader, with the waits counted instead of taken.
struct ZirReader {
  explicit ZirReader(CapturePlan plan = {})
      : reader(vcard::etoken::make_profile("ziriziduz"), std::move(plan)),
        z(*static_cast<vcard::etoken::EtokenCard&>(reader.card()).find<vcard::etoken::ZiriziduzApplet>()),
        host(reader),
        sender(host.sender()),
        layers(sender.get()),
        sleep([this](uint32_t ms) { slept.push_back(ms); }) {
    layers.applet.selectTokenApp();
    layers.applet.init();
  }
  CBioZiriziduz& bio() { return layers.bio(); }
  // One capture; its length.
  uint16_t capture(std::vector<uint8_t>* events = nullptr, uint32_t* reason = nullptr) {
    EXPECT_TRUE(bio().secureBIOWaitForReadiness(nullptr, [] { return false; }));
    EXPECT_TRUE(bio().secureBIOCaptureStart(false, 1));
    uint16_t length = 0;
    std::vector<uint8_t> seen;
    bio().secureBIOCapture(length, [&](uint8_t e) { seen.push_back(e); }, [] { return false; }, reason);
    if (events != nullptr) *events = seen;
    return length;
  }

  SecureBioReader reader;
  vcard::etoken::ZiriziduzApplet& z;
  apdutest::HostedCard host;
  std::unique_ptr<CZudaveRozAPDUSender> sender;
  Layers layers;
  std::vector<uint32_t> slept;
  supfuncs::ScopedSleep sleep;
};

}  // namespace

TEST(securebio, ReaderIsDetectedAndACardAloneIsNot) {
  ZirReader r;
  EXPECT_TRUE(r.bio().secureBIO());
  ZirCard c;
  EXPECT_FALSE(c.bio().secureBIO());
}

TEST(securebio, ReadinessWaitReportsItsEvents) {
  CapturePlan plan;
  plan.not_ready = 2;
  ZirReader r(plan);
  std::vector<uint8_t> events;
  EXPECT_TRUE(r.bio().secureBIOWaitForReadiness([&](uint8_t e) { events.push_back(e); }, [] { return false; }));
  EXPECT_EQ(events, (std::vector<uint8_t>{0x14, 0x14, 0x10}));
  EXPECT_EQ(r.slept, (std::vector<uint32_t>{500, 500}));  // about one second
}

// Without a way to cancel it, a reader that never gets ready ends the wait after a minute.
TEST(securebio, ReadinessWaitWithoutCancelEnds) {
  CapturePlan plan;
  plan.not_ready = 100000;
  ZirReader r(plan);
  EXPECT_FALSE(r.bio().secureBIOWaitForReadiness(nullptr, nullptr));
  EXPECT_EQ(r.slept.size(), CBioZiriziduz::kReadinessLimitMs / CBioZiriziduz::kPauseMs);
  int polls = 0;
  EXPECT_FALSE(r.bio().secureBIOWaitForReadiness(nullptr, [&] { return ++polls > 5; }));
  EXPECT_EQ(polls, 6);
}

TEST(securebio, CaptureReportsProgressAndItsLength) {
  CapturePlan plan;
  plan.sub_states = {0, 1, 1, 2};
  plan.length = 120;
  ZirReader r(plan);
  std::vector<uint8_t> events;
  uint32_t reason = 0;
  EXPECT_EQ(r.capture(&events, &reason), 120);
  EXPECT_EQ(events, (std::vector<uint8_t>{0x10, 0x11, 0x12, 0x11}));
  EXPECT_EQ(reason, 0u);
}

TEST(securebio, CancelledAndFailedCapturesHaveNoLength) {
  ZirReader r;
  uint16_t length = 7;
  uint32_t reason = 0;
  r.bio().secureBIOCapture(length, [](uint8_t) {}, [] { return true; }, &reason);
  EXPECT_EQ(length, 0);
  EXPECT_EQ(reason, 1u);
  EXPECT_EQ(r.reader.cancels, 1);
  CapturePlan failing;
  failing.fails = true;
  ZirReader f(failing);
  reason = 0;
  EXPECT_EQ(f.capture(nullptr, &reason), 0);
  EXPECT_EQ(reason, 2u);
  const int reads = f.reader.status_reads;
  EXPECT_EQ(raised([&] { f.bio().secureBIOCapture(length, nullptr, [] { return false; }, nullptr); }), 0x6B00u);
  EXPECT_EQ(raised([&] { f.bio().secureBIOCapture(length, [](uint8_t) {}, nullptr, nullptr); }), 0x6B00u);
  EXPECT_EQ(f.reader.status_reads, reads);
}

TEST(securebio, EnrolmentAndMatchFromTheReadersCaptures) {
  ZirReader r;
  r.layers.pin().loginUser(text("71823645"), true);
  const uint16_t n = r.capture();
  ASSERT_EQ(n, 96);
  r.bio().secureBIOEnrollTemplate(0x0100, 4, n);
  EXPECT_EQ(lib(r.z.model.fingers.at(4).templ), lib(SecureBioReader::capture_of("right-index", n)));
  ASSERT_EQ(r.reader.placeholders.size(), 1u);
  const Bytes ticket = r.bio().secureBIOGenerateTicket(4, r.capture());
  ASSERT_EQ(ticket.size(), 20u);
  EXPECT_EQ(r.reader.placeholders.back(), (std::pair<uint16_t, uint16_t>{17, 96}));

  r.layers.applet.selectTokenApp();
  ticketmaker::Fields f;
  f.loginType = 0x23;
  f.ticketId.assign(ticket.begin(), ticket.begin() + 4);
  f.ticketKey.assign(ticket.begin() + 4, ticket.end());
  r.bio().loginByTicket(ticketmaker::make(f));
  EXPECT_TRUE(r.layers.pin().securityStatus(0x23));

  r.reader.plan.finger = "left-thumb";
  EXPECT_EQ(raised([&] { r.bio().secureBIOGenerateTicket(4, r.capture()); }), 0x6300u);
}

TEST(securebio, PlaceholderLengthsOutsideOneCommandAreRefused) {
  ZirReader r;
  const size_t before = r.host.host.transcript().count();
  for (uint16_t n : {0, 126, 300}) {
    EXPECT_EQ(raised([&] { r.bio().secureBIOGenerateTicket(1, n); }), 0x6B00u);
    EXPECT_EQ(raised([&] { r.bio().secureBIOEnrollTemplate(0, 1, n); }), 0x6B00u);
  }
  EXPECT_EQ(r.host.host.transcript().count(), before);
}

TEST(securebio, PlaceholderThatIsNotZeroIsNotForwarded) {
  ZirReader r;
  ASSERT_TRUE(r.bio().secureBIOTransmitParams(5, 4));
  Bytes reply;
  r.sender->send(hex("80EE000006AA00000001BB00"), reply);
  EXPECT_EQ(reply, hex("6A80"));
  r.sender->send(hex("80EE000002AABB00"), reply);
  EXPECT_EQ(reply, hex("AABB9000"));
}
