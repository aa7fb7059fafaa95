// The PIN, biometric and secure-BIO layers byte for byte: PIN objects and their counters, the
// security status, the ticket reply, chained match-on-card pieces, the engine answers and the
// reader commands.
#include <gtest/gtest.h>

#include "libapdu/sender.h"
#include "zir_fixture.h"

using namespace zirtest;
using apdutest::repeat;
using apdutest::Script;

namespace {

std::string pinFcp(const std::string& kind, const std::string& counters) { return "62078505 0000" + kind + "00" + counters + "9000"; }

}  // namespace

TEST(pinbytes, CountersOfPinObjects) {
  struct Case {
    const char* what;
    Script script;
    uint8_t left, max, verified;
    uint32_t code;
  } cases[] = {
      {"kind 1", {{"80A4080C043F00002100", pinFcp("01", "35")}, {"80CE000000", "012002000021" "9000"}}, 3, 5, 255, 0},
      {"kind 1, not verified",
       {{"80A4080C043F00002100", pinFcp("01", "35")}, {"80CE000000", "000021" "9000"}}, 3, 5, 255, 0},
      {"kind 15 from the PIN object",
       {{"80A4080C043F00002100", pinFcp("0F", "00")}, {"80A4080C043F00002000", pinFcp("01", "AA")}, {"80CE000000", "9000"}},
       10, 10, 0, 0},
      {"kind 15 without counters",
       {{"80A4080C043F00002100", pinFcp("0F", "00")}, {"80A4080C043F00002000", "6200" "9000"}, {"80CE000000", "9000"}},
       255, 255, 0, 0},
      {"short counters", {{"80A4080C043F00002100", "620685040000 0100" "9000"}}, 255, 255, 16, 0x6281},
  };
  for (const Case& k : cases) {
    ZirScript s(k.script);
    auto& p = s.layers.pin();
    EXPECT_EQ(raised([&] { p.select({0x3F00, 0x0021}); }), k.code) << k.what;
    EXPECT_EQ(s.done(), "") << k.what;
    if (k.code != 0) continue;
    EXPECT_EQ(p.info().triesLeft, k.left) << k.what;
    EXPECT_EQ(p.info().triesMax, k.max) << k.what;
  }
  ZirScript s({{"80A4080C043F00002100", pinFcp("01", "35")}, {"80CE000000", "012002000021" "9000"}});
  s.layers.pin().select({0x3F00, 0x0021});
  EXPECT_EQ(s.layers.pin().info().verified, 255);
  ZirScript t({{"80A4080C043F00002000", pinFcp("01", "35")}, {"80CE000000", "012002000021" "9000"}});
  t.layers.pin().select({0x3F00, 0x0020});
  EXPECT_EQ(t.layers.pin().info().verified, 0);  // 20 is the second byte of a record there
  ZirScript none{Script{}};
  EXPECT_EQ(raised([&] { none.layers.pin().select({}); }), 0x6B00u);
}

// The ticket reply must hold 24 bytes: more would overflow, fewer hand back what was never written.
TEST(pinbytes, TicketReplyOfOtherLengthsIsRefused) {
  for (const std::string& reply : {repeat("11", 23), repeat("11", 25)}) {
    ZirScript s({{"0084000008", repeat("22", 8) + "9000"}, {"8020020010" + repeat("..", 0), reply + "9000"}});
    EXPECT_EQ(raised([&] { s.layers.pin().loginUserGenerateTicket(text("1234"), false); }), 0x6F00u);  // the script stops
  }
}

TEST(pinbytes, ChangeAndLoginCommands) {
  ZirScript s({{"80A4080C043F00001000", "9000"}, {"0020000004" "31323334", "9000"}, {"8028000004000000" "00", "9000"}});
  s.layers.pin().loginAdmin(text("1234"));
  s.layers.pin().logout();
  EXPECT_EQ(s.done(), "");
  ZirScript g({{kNames, kPrivateFcp}, {"80A4080C043F00000100", pinFcp("01", "AA")}, {"80CE000000", "9000"}});
  g.layers.pin().select(g.layers.pin().pathGlobal());
  const size_t before = g.t.host.transcript().count();
  EXPECT_EQ(raised([&] { g.layers.pin().login(text("1234")); }), 0xFACEu);
  EXPECT_EQ(g.t.host.transcript().count(), before);
}

TEST(biobytes, SelectAndChainedMatch) {
  const std::string data = repeat("A5", 300);
  const std::string formatted = "62820133830107818201 2C" + data;
  const Bytes f = hex(formatted);
  ASSERT_EQ(f.size(), 311u);
  ZirScript s({{"80A4080C043F00300000", "9000"},
               {"80A4080C043F00002300", "9000"},
               {"10220200FE" + apdutest::to_hex(Bytes(f.begin(), f.begin() + 254)), "9000"},
               {"0022020039" + apdutest::to_hex(Bytes(f.begin() + 254, f.end())) + "00", "63C2"}});
  auto& bio = s.layers.bio();
  bio.select({0x3F00, 0x3000});
  bio.select({});
  EXPECT_EQ(bio.path(), (Path{0x3F00, 0x0023}));
  EXPECT_EQ(raised([&] { bio.appletMoC(hex(data), 7); }), 0x6286u);
  EXPECT_EQ(s.done(), "");
}

TEST(biobytes, EnrolmentPiecesAtTheBoundary) {
  // 62 81 F7 { 81 L pub, 82 L tmpl, 83 01 f, 84 15 name } of 254 and 255 bytes.
  const auto formatted = [](size_t templ) {
    Bytes inner = hex("8102AABB");
    inner.push_back(0x82);
    if (templ >= 128) inner.push_back(0x81);
    inner.push_back(uint8_t(templ));
    inner.insert(inner.end(), templ, 0x5C);
    const Bytes rest = hex("830103841550726563697365204269 6F4D6174636820332E3000");
    inner.insert(inner.end(), rest.begin(), rest.end());
    Bytes all{0x62, 0x81, uint8_t(inner.size())};
    all.insert(all.end(), inner.begin(), inner.end());
    return all;
  };
  const Bytes one = formatted(218), two = formatted(219);
  ASSERT_EQ(one.size(), 254u);
  ASSERT_EQ(two.size(), 255u);
  ZirScript s({{"802C0000", "6A80"},
               {"80240000FE" + apdutest::to_hex(one) + "00", "9000"},
               {"802C0000", "9000"},
               {"10240000FE" + apdutest::to_hex(Bytes(two.begin(), two.end() - 1)), "9000"},
               {"8024000001" + apdutest::to_hex(Bytes(two.end() - 1, two.end())) + "00", "9000"},
               {"80240000056203EA0103", "9000"}});
  auto& bio = s.layers.bio();
  bio.enrollTemplate(hex("AABB"), Bytes(218, 0x5C), 3);
  bio.enrollTemplate(hex("AABB"), Bytes(219, 0x5C), 3);
  bio.eraseTemplate(uint8_t(3));
  EXPECT_EQ(s.done(), "");
}

TEST(biobytes, EngineAndLoginTypeAnswers) {
  struct Case {
    const char* what;
    Script script;
    uint32_t code;
  } cases[] = {
      {"short ISD answer", {{"00A4040007A0000001510000", "9000"}, {"80CA00B1", "000000000000" "9000"}},
       0x6281},
      {"login type 24",
       {{"00A4040007A0000001510000", "9000"},
        {"80CA00B1", "0000000000000000" "9000"},
        {"00A404000CA000000164 4C415345520001", "9000"},
        {"80A4080C063F0030003002 00", "62048602 0024" "9000"}},
       0},
      {"empty 62", {{"00A4040007A0000001510000", "9000"}, {"80CA00B1", "0000000000000000" "9000"},
                    {"00A404000CA0000001644C415345520001", "9000"}, {"80A4080C063F0030003002 00", "6200" "9000"}},
       0x6281},
  };
  for (const Case& k : cases) {
    ZirScript s(k.script);
    uint32_t method = 0;
    EXPECT_EQ(raised([&] { s.layers.bio().supported(nullptr, &method); }), k.code) << k.what;
    EXPECT_EQ(s.done(), "") << k.what;
    if (k.code == 0) {
      EXPECT_EQ(method, 0x24u);
    }
  }
}

TEST(securebiobytes, ReaderCommands) {
  std::vector<uint32_t> slept;
  supfuncs::ScopedSleep counting([&](uint32_t ms) { slept.push_back(ms); });
  ZirScript s({{"FFC2004303120000", "6A81"},
               {"FFC2004303120000", "6A81"},
               {"FFC2004303120000", "03" + repeat("00", 14) + "9000"},
               {"FFC2004303110101", "9000"},
               {"FFC20043081311000000400000", "9000"},
               {"FFC2004303120000", "0300" + repeat("00", 3) + "9000"}});
  auto& bio = s.layers.bio();
  std::vector<uint8_t> events;
  EXPECT_TRUE(bio.secureBIOWaitForReadiness([&](uint8_t e) { events.push_back(e); }, [] { return false; }));
  EXPECT_EQ(events, (std::vector<uint8_t>{0x14, 0x14, 0x10}));
  EXPECT_EQ(slept.size(), 2u);
  EXPECT_TRUE(bio.secureBIOCaptureStart(true, 1));
  EXPECT_TRUE(bio.secureBIOTransmitParams(0x0011, 0x0040));
  EXPECT_FALSE(bio.secureBIOWaitForReadiness(nullptr, nullptr));  // a 5-byte answer
  EXPECT_EQ(s.done(), "");
}

TEST(securebiobytes, PlaceholderCommands) {
  const std::string ticket = "00220200 4C 624A 830105 8145 7F2E42 8140" + repeat("00", 64) + "00";
  ZirScript s({{"FFC20043081311000000400000", "9000"}, {ticket, repeat("77", 20) + "9000"}});
  EXPECT_EQ(s.layers.bio().secureBIOGenerateTicket(5, 64), hex(repeat("77", 20)));
  EXPECT_EQ(s.done(), "");
  // n = 96: the template's bytes 23-24 hold 00 20 and the 7F 2E length is 62.
  const std::string enrol = "80240000 A5 6281A2 830104 8414" "50726563697365204269 6F4D6174636820332E30"
                            "821C 7F6019A11781010882010987020101880200 05B10781020020820109"
                            "8169 91020100 7F2E62 8160" + repeat("00", 96);
  const Bytes e = hex(enrol);
  const uint16_t offset = uint16_t(e.size() - 96);
  char params[64];
  snprintf(params, sizeof params, "FFC2004308 13%02X%02X0000 6000 00", offset & 0xFF, offset >> 8);
  ZirScript t({{"802C0000", "9000"}, {params, "9000"}, {enrol, "9000"}});
  EXPECT_EQ(raised([&] { t.layers.bio().secureBIOEnrollTemplate(0x0100, 4, 96); }), 0u) << t.done();
  EXPECT_EQ(t.done(), "");
  ZirScript u({{"802C0000", "9000"}, {params, "6A80"}});
  EXPECT_EQ(raised([&] { u.layers.bio().secureBIOEnrollTemplate(0x0100, 4, 96); }), 0x6286u);
  ZirScript v({{"FFC20043081311000000400000", "9000"}, {ticket, repeat("77", 19) + "9000"}});
  EXPECT_EQ(raised([&] { v.layers.bio().secureBIOGenerateTicket(5, 64); }), 0x6281u);
}
