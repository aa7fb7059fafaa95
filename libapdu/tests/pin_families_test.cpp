// The common PIN layer and the DataStore, GOST, GOST-2 and FKN PIN layers byte for byte.
#include <gtest/gtest.h>

#include <cstdio>

#include "libapdu/applets.h"
#include "libapdu/pin_families.h"
#include "token_fixture.h"

using namespace apdutest;
using namespace libapdu;

namespace {

template <class Applet>
struct On {
  explicit On(Script s) : t(std::move(s)), sender(t.sender()), applet(sender.get()) {}
  IAppPin& pin() { return *applet.pin(); }
  ScriptedToken t;
  std::unique_ptr<CZudaveRozAPDUSender> sender;
  Applet applet;
};

std::string h2(unsigned v) {
  char b[4];
  std::snprintf(b, sizeof b, "%02X", v & 0xFF);
  return b;
}
// A DataStore status record of 30 bytes: verified, counted, limit, minimum and maximum for
// PINs 1 to 3 from byte 7 on.
std::string dsStatus(std::array<unsigned, 3> verified, std::array<unsigned, 3> counted, std::array<unsigned, 3> limit,
                     std::array<unsigned, 3> minimum, std::array<unsigned, 3> maximum) {
  std::string s = repeat("00", 7);
  for (const auto& a : {verified, counted, limit, minimum, maximum})
    for (unsigned v : a) s += h2(v);
  return s + repeat("00", 8) + "9000";
}
// A GOST status record: verified byte 0, limit byte 11, counted user 12, counted admin 13.
std::string gostStatus(unsigned verified, unsigned limit, unsigned user, unsigned admin) {
  return h2(verified) + repeat("00", 10) + h2(limit) + h2(user) + h2(admin) + repeat("00", 10) + "9000";
}
// The GOST-2 information record: verified byte 11 (1), limit 12, counted 13, minimum in byte 21.
std::string gost2Status(unsigned verified, unsigned limit, unsigned counted, unsigned min) {
  return repeat("00", 11) + h2(verified) + h2(limit) + h2(counted) + repeat("00", 7) + h2((min - 6) << 5) +
         repeat("00", 10) + "9000";
}
std::vector<int> fields(const PinInfo& i) { return {i.minLength, i.maxLength, i.triesLeft, i.triesMax, i.verified}; }
const std::string kPin = "3132333435363738";

}  // namespace

TEST(pin, PathsPerFamilyAndTheResetInfo) {
  On<CAppletDataStore> ds(Script{});
  EXPECT_EQ(ds.pin().pathUser(), Path{0x0001});
  EXPECT_EQ(ds.pin().pathAdmin(), Path{0x0002});
  EXPECT_EQ(ds.pin().pathGlobal(), Path{0x0003});
  EXPECT_EQ(ds.pin().pathUser(), Path{0x0001});  // not appended again
  On<CAppletGost2> g2(Script{});
  EXPECT_EQ(g2.pin().pathUser(), Path{0x0002});
  EXPECT_EQ(g2.pin().pathAdmin(), Path{0x0001});
  EXPECT_TRUE(g2.pin().pathGlobal().empty());
  EXPECT_EQ(fields(g2.pin().info()), (std::vector<int>{0, 0, 255, 255, 16}));
  On<CAppletGost> g(Script{});
  EXPECT_EQ(g.pin().pathUser(), Path{0x0002});
  EXPECT_EQ(fields(g.pin().info()), (std::vector<int>{0, 0, 255, 255, 16}));
  EXPECT_EQ(raised([&] { g.pin().login(hex(kPin)); }), 0x6300u);  // lengths 0 before a select; nothing sent
  EXPECT_EQ(g.pin().encoding(), 2);
  // FKN: only logout and the paths.
  On<CAppletFKN> f(Script{{"80381000", "9000"}});
  EXPECT_EQ(f.pin().pathUser(), Path{0x0002});
  EXPECT_EQ(raised([&] { f.pin().login(hex(kPin)); }), 0xFACEu);
  EXPECT_EQ(raised([&] { f.pin().info(); }), 0xFACEu);
  EXPECT_EQ(raised([&] { f.pin().select({2}); }), 0xFACEu);
  EXPECT_EQ(raised([&] { f.pin().encoding(); }), 0xFACEu);
  f.pin().logout();
  EXPECT_EQ(f.t.card.done(), "");
}

namespace {
// A family whose path procedure fails once part-way.
class Flaky : public CPinCommon {
 public:
  using CPinCommon::CPinCommon;
  int runs = 0;
  size_t seenInside = 99;

 protected:
  void NamesInitProc() override {
    ++runs;
    userPath.push_back(0x0002);
    seenInside = pathUser().size();  // a call from inside sees the paths as they are
    if (runs == 1) ExternalRaise(0x6F00);
    adminPath.push_back(0x0001);
  }
};
}  // namespace

TEST(pin, ANamesProcedureThatFailsLeavesNoPartialPathsAndRunsAgain) {
  CAppletGost2 applet(nullptr);
  Flaky p(applet);
  EXPECT_EQ(raised([&] { p.pathUser(); }), 0x6F00u);
  EXPECT_EQ(p.seenInside, 1u);
  EXPECT_EQ(p.pathAdmin(), Path{0x0001});
  EXPECT_EQ(p.pathUser(), Path{0x0002});
  EXPECT_EQ(p.runs, 2);
}

TEST(pin, DataStoreStatusLoginChangeLogout) {
  const std::string status = dsStatus({0, 1, 0}, {0, 2, 0}, {10, 15, 5}, {1, 4, 6}, {8, 10, 12});
  On<CAppletDataStore> c(Script{{"8030300000", status},
                                {"8010100006" "01" "04" "31323334", "6703"},
                                {"8010100006" "01" "04" "31323334", "9000"},
                                {"801020000" "3" "01" "01" "41" "00", "9000"},
                                {"801030000000", "9000"},
                                {"8030300000", dsStatus({0, 0, 0}, {12, 0, 0}, {10, 10, 10}, {4, 4, 4}, {8, 8, 8})}});
  EXPECT_EQ(raised([&] { c.pin().select({}); }), 0x6B00u);  // an empty path: nothing sent
  c.pin().select({0x0002});  // bytes 8, 11, 14, 17 and 20
  EXPECT_EQ(fields(c.pin().info()), (std::vector<int>{4, 10, 13, 15, 255}));
  EXPECT_EQ(raised([&] { c.pin().login(hex("313233")); }), 0x6300u);  // too short, nothing sent
  EXPECT_EQ(raised([&] { c.pin().login(hex(repeat("31", 11))); }), 0x6300u);
  EXPECT_EQ(raised([&] { c.pin().login(hex("31323334")); }), 0x6300u);  // the card's 6703
  EXPECT_EQ(c.pin().info().triesLeft, 12);
  c.pin().login(hex("31323334"));
  EXPECT_EQ(fields(c.pin().info()), (std::vector<int>{4, 10, 15, 15, 255}));
  EXPECT_EQ(raised([&] { c.pin().change(hex(repeat("31", 11))); }), 0x6B00u);
  c.pin().change(hex("41"));  // no lower bound
  c.pin().logout();
  EXPECT_EQ(c.pin().info().verified, 0);
  c.pin().select({0x0001});  // counted above the limit: no tries, never a wrapped count
  EXPECT_EQ(c.pin().info().triesLeft, 0);
  EXPECT_EQ(c.t.card.done(), "");
  On<CAppletDataStore> d(Script{{"8030300000", status}, {"8030300000", repeat("00", 29) + "9000"}});
  EXPECT_EQ(raised([&] { d.pin().select({0x0004}); }), 0x6B00u);  // after its status command
  EXPECT_EQ(raised([&] { d.pin().select({0x0001}); }), 0x6281u);
  EXPECT_EQ(d.t.card.done(), "");
}

TEST(pin, GostKeepsTheLastPinForChangesAndLogsOut) {
  const std::string next = "3232323232323232", third = "3333333333333333";
  On<CAppletGost> c(Script{{"801510000101", gostStatus(0, 10, 1, 3)},
                           {"801510000101", gostStatus(0, 10, 1, 3)},
                           {"801020000A" "01" "08" + kPin, "6DA0"},
                           {"801020000A" "01" "08" + kPin, "9000"},
                           {"8010100013" "01" "08" "08" + kPin + next, "9000"},
                           {"8010100013" "01" "08" "08" + next + third, "9000"},  // the new PIN as the old one
                           {"801520000101", "6E01"},
                           {"801510000101", gostStatus(0, 3, 5, 0)}});
  c.pin().select({0x0001});
  EXPECT_EQ(c.pin().info().triesLeft, 7);  // the administrator's count, byte 13
  c.pin().select({0x0002});
  EXPECT_EQ(fields(c.pin().info()), (std::vector<int>{6, 32, 9, 10, 0}));
  EXPECT_EQ(raised([&] { c.pin().change(hex(next)); }), 0x6900u);  // no login yet: nothing sent
  EXPECT_EQ(raised([&] { c.pin().login(hex(kPin)); }), 0x6300u);
  EXPECT_EQ(raised([&] { c.pin().change(hex(next)); }), 0x6900u);  // after a failed login
  c.pin().login(hex(kPin));
  c.pin().change(hex(next));
  c.pin().change(hex(third));
  EXPECT_EQ(raised([&] { c.pin().change(hex(repeat("31", 33))); }), 0x6B00u);
  c.pin().logout();  // 6E01: nobody was logged in
  EXPECT_EQ(raised([&] { c.pin().change(hex(next)); }), 0x6900u);
  c.pin().select({0x0002});
  EXPECT_EQ(c.pin().info().triesLeft, 0);  // counted 5 against a limit of 3
  EXPECT_EQ(c.t.card.done(), "");
}

TEST(pin, Gost2OnePinAndItsMustChangeAnswer) {
  On<CAppletGost2> c(Script{{"8038200000", gost2Status(0, 10, 2, 8)},
                            {"800A10000A" "02" "08" + kPin, "671F"},
                            {"8038200000", gost2Status(1, 10, 0, 8)},
                            {"800A20000A" "02" "08" "3232323232323232", "9000"},
                            {"80381000", "9000"},
                            {"8038200000", repeat("00", 31) + "9000"}});
  c.pin().select({});  // the path is not looked at
  EXPECT_EQ(fields(c.pin().info()), (std::vector<int>{8, 32, 8, 10, 0}));
  EXPECT_EQ(raised([&] { c.pin().change(hex("3232323232323232")); }), 0x6283u);  // not verified: nothing sent
  EXPECT_EQ(raised([&] { c.pin().login(hex("31323334353637")); }), 0x6300u);
  EXPECT_EQ(raised([&] { c.pin().login(hex(kPin)); }), 0x671Fu);
  EXPECT_EQ(c.pin().info().verified, 0);  // kept; the next select reads the card
  c.pin().select({0x0002});
  EXPECT_EQ(c.pin().info().verified, 255);
  EXPECT_EQ(raised([&] { c.pin().change(hex("31323334353637")); }), 0x6B00u);
  c.pin().change(hex("3232323232323232"));
  c.pin().logout();
  EXPECT_EQ(c.pin().info().verified, 0);
  EXPECT_EQ(raised([&] { c.pin().select({}); }), 0x6281u);
  EXPECT_EQ(c.t.card.done(), "");
}
