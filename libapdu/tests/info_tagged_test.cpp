#include <gtest/gtest.h>

#include "fakes/fakes.h"
#include "libapdu/applets.h"
#include "libapdu/info.h"
#include "libapdu/layer_factory.h"
#include "libapdu/token_type.h"
#include "token_fixture.h"

using namespace apdutest;
using namespace libapdu;

namespace {

// A file system over FakeFs that the tests keep a handle on after the applet took it.
FakeFs* g_fs = nullptr;
std::unique_ptr<IAppFS> shared_fake(IApplet&) {
  auto fs = std::make_unique<FakeFs>();
  g_fs = fs.get();
  return fs;
}

}  // namespace

TEST(InfoTagged, RandomPiecesPerFamily) {
  ScriptedToken zir(Script{{"0084000008", repeat("01", 8) + "9000"}, {"0084000008", repeat("01", 8) + "9000"},
                           {"0084000004", repeat("01", 4) + "9000"}});
  auto token = zir.token();
  token->useAsApplet(applet_type::ziriziduz);
  EXPECT_EQ(token->info().rnd(20).size(), 20u);
  EXPECT_EQ(zir.card.done(), "");
  ScriptedToken java(Script{{"8017000014", repeat("02", 20) + "9000"}});
  token = java.token();
  token->useAsApplet(applet_type::java);
  EXPECT_EQ(token->info().rnd(20).size(), 20u);
  EXPECT_EQ(java.card.done(), "");
  ScriptedToken pro(Script{{"00840000F0", repeat("03", 240) + "9000"}, {"00840000F0", repeat("03", 240) + "9000"},
                           {"0084000014", repeat("03", 20) + "9000"}},
                    atr_of(TTokenType::TAladdinPro16));
  token = pro.token();
  token->useAsApplet(applet_type::pro);
  EXPECT_EQ(token->info().rnd(500).size(), 500u);
  EXPECT_EQ(pro.card.done(), "");
  ScriptedToken short_answer(Script{{"0084000008", repeat("01", 7) + "9000"}});
  token = short_answer.token();
  token->useAsApplet(applet_type::ziriziduz);
  EXPECT_EQ(raised([&] { token->info().rnd(8); }), 0x6281u);
}

TEST(InfoTagged, JavaTaggedAnswers) {
  struct Case { const char* p2; const char* data; int what; uint32_t code; const char* want; } cases[] = {
      // what: 0 memoryFree, 1 color, 2 id, 3 version
      {"14", "1406AABBCCDDEEFF", 0, 0, "AABBCCDD"},
      {"07", "0703" "050312345600", 1, 0x6281, nullptr},       // record 07 runs past the data
      {"07", "0705" "0503123456", 1, 0, "56"},
      {"07", "0707" "0505123456789A", 1, 0, "78"},
      {"07", "0000" "0701" "01", 2, 0x6281, nullptr},          // a bad first tag ends the walk
      {"07", "0704" "0102A1A2", 2, 0, "A1A2"},
      {"07", "0700", 2, 0x6281, nullptr},                      // an empty record 07
      {"11", "FF01AA1102", 3, 0x6281, nullptr}};
  for (const auto& c : cases) {
    ScriptedToken t(Script{{std::string("00CA01") + c.p2 + "00", std::string(c.data) + "9000"}});
    auto token = t.token();
    token->useAsApplet(applet_type::java);
    std::string got;
    const uint32_t code = raised([&] {
      IAppInfo& info = token->info();
      if (c.what == 0) {
        char b[16];
        std::snprintf(b, sizeof b, "%08X", info.memoryFree());
        got = b;
      } else if (c.what == 1) {
        char b[4];
        std::snprintf(b, sizeof b, "%02X", info.color());
        got = b;
      } else if (c.what == 2) {
        got = to_hex(info.id(0));
      } else {
        got = to_hex(info.version(0));
      }
    });
    EXPECT_EQ(code, c.code) << c.data;
    if (c.want) {
      EXPECT_EQ(got, c.want) << c.data;
    }
  }
  // A record with length FF 01 00 holds 256 bytes.
  ScriptedToken big(Script{{"00CA011100", "11FF0100" + repeat("AB", 256) + "9000"}});
  auto token = big.token();
  token->useAsApplet(applet_type::java);
  EXPECT_EQ(token->info().version(0).size(), 256u);
  EXPECT_TRUE(token->info().value(2).empty());
  EXPECT_EQ(big.card.done(), "");
}

TEST(InfoTagged, FipsStateIsReadOnceButNotFromALostExchange) {
  libapdu::testing::ScopedLayer<FsClass, FsMaker> fs(FsClass::CFSPro, shared_fake);
  ScriptedToken t(Script{}, atr_of(TTokenType::TAladdinPro16));
  auto token = t.token();
  token->useAsApplet(applet_type::pro);
  // A transport failure is raised and not kept as "not FIPS".
  g_fs->fail_next("select", 0x80100069);
  EXPECT_EQ(raised([&] { token->info().isFips(); }), 0x80100069u);
  g_fs->add_dir({0x3F00, 0x6666});
  g_fs->add_dir({0x3F00, 0x6666, 0x5000});
  g_fs->add_file({0x3F00, 0x6666, 0x5000, 0x0002}, {});
  g_fs->log.clear();
  EXPECT_TRUE(token->info().isFips());
  EXPECT_TRUE(token->info().isFips());
  EXPECT_EQ(g_fs->log.size(), 1u);  // one selection for both calls
  // A missing file is a card's answer: kept as not FIPS.
  ScriptedToken u(Script{}, atr_of(TTokenType::TAladdinPro16));
  auto other = u.token();
  other->useAsApplet(applet_type::pro);
  EXPECT_FALSE(other->info().isFips());
  g_fs->log.clear();
  EXPECT_FALSE(other->info().isFips());
  EXPECT_TRUE(g_fs->log.empty());
}

TEST(InfoTagged, ProAnswersAndItsControlCalls) {
  ScriptedToken t(Script{{"00CA018100", repeat("00", 10) + "A1A2A3A4A5A6" + "0000" "9000"},
                         {"00CA018900", "000000409000"}},
                  atr_of(TTokenType::TAladdinPro16));
  auto token = t.token();
  token->useAsApplet(applet_type::pro);
  EXPECT_EQ(to_hex(token->info().id(2)), "A1A2A3A4A5A6");
  EXPECT_EQ(raised([&] { token->info().id(1); }), 0xFACEu);  // the transport keeps no control call
  libapdu::testing::ScopedLayer<FsClass, FsMaker> fs(FsClass::CFSPro, shared_fake);
  token->useAsApplet(applet_type::pro);
  g_fs->add_dir({});  // the empty path: the family's own file system resolves it to its directory
  EXPECT_EQ(token->info().memoryTotal(), 65536u);
  EXPECT_EQ(t.card.done(), "");
  // The manager's version comes from bytes 12 and 11 of the whole answer.
  ScriptedToken m(Script{{"80CA9F7F00", "9F7F2A000102030405060708AABB9000"}});
  token = m.token();
  token->useAsApplet(applet_type::javaManager);
  EXPECT_EQ(to_hex(token->info().version(0)), "AA08");
  EXPECT_TRUE(token->info().value(1).empty());
  EXPECT_EQ(m.card.done(), "");
}
