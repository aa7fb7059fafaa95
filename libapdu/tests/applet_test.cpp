#include <gtest/gtest.h>

#include "libapdu/applets.h"
#include "libapdu/layer_factory.h"
#include "libapdu/token_type.h"
#include "token_fixture.h"

using namespace apdutest;
using namespace libapdu;

namespace {

// A file system whose destructor still talks to the card, as a real layer's clean-up may.
class ClosingFs : public IAppFS {
 public:
  explicit ClosingFs(IApplet& applet) : applet_(applet) {}
  ~ClosingFs() override {
    Bytes reply;
    applet_.sender()->send({0x80, 0xEE, 0x00, 0x00}, reply);
  }

 private:
  IApplet& applet_;
};

// A file system that takes the login type, as the ZIRiziduz one does.
class SinkFs : public IAppFS, public ILoginTypeSink {
 public:
  void select(Path) override {}
  CFileInfo info() override { return {1, 120, 0, 0, 3}; }
  void read(Bytes& buffer, uint16_t) override {
    std::fill(buffer.begin(), buffer.end(), 0);
    buffer[97] = 4;
  }
  void setLoginType(uint8_t type) override { *last = type; }
  static inline uint8_t* last = nullptr;
};

class NoopPin : public IAppPin {
 public:
  void logout() override {}
};

class TicketBio : public IAppBio {
 public:
  uint32_t loginType() override { return 0x1024; }
};


}  // namespace

TEST(Applets, ExistenceByTheSelectAnswer) {
  struct Case { uint16_t type; const char* select; const char* answer; bool exists; } cases[] = {
      {applet_type::dataStore, "00A4040008A000000448000301", "9000", true},
      {applet_type::dataStore, "00A4040008A000000448000301", "6A82", false},
      {applet_type::gost2, "00A4040008A000000448000101", "9000", true},
      {applet_type::fkn, "00A4040008A000000448000103", "6D00", false},
      {applet_type::gost, "00A404000AA0000004480101010602", "9000", true}};
  for (const auto& c : cases) {
    ScriptedToken t(Script{{c.select, c.answer}});
    EXPECT_EQ(t.token()->checkIfExist(c.type), c.exists) << std::hex << c.type;
    EXPECT_EQ(t.card.done(), "");
  }
  // Java: 6A 86 draws the same SELECT with Le 00, whose answer is judged.
  ScriptedToken java(Script{{"00A4040007A0000003120202", "6A86"}, {"00A4040007A000000312020200", "9000"}});
  EXPECT_TRUE(java.token()->checkIfExist(applet_type::java));
  EXPECT_EQ(java.card.done(), "");
  // PRO by the ATR alone; nothing is sent.
  ScriptedToken pro(Script{}, atr_of(TTokenType::TAladdinPro42b));
  EXPECT_TRUE(pro.token()->checkIfExist(applet_type::pro));
  ScriptedToken other(Script{});
  EXPECT_FALSE(other.token()->checkIfExist(applet_type::pro));
  EXPECT_EQ(raised([&] { other.token()->checkIfExist(0x3000); }), 0xFACEu);
  EXPECT_EQ(other.card.done(), "");
  // A transport failure is no answer: it raises.
  ScriptedToken lost(Script{{"00A4040008A000000448000301", "9000"}});
  lost.host.faults().add("00A4:transport=80100069");
  EXPECT_EQ(raised([&] { lost.token()->checkIfExist(applet_type::dataStore); }), 0x80100069u);
}

TEST(Applets, SelectionAndStartUp) {
  // GOST: SELECT, then 80 15 10 00 01 01 whose answer must hold 16 bytes with its status word.
  ScriptedToken gost(Script{{"00A404000AA0000004480101010602", "9000"},
                            {"801510000101", "0102030405060708090A0B0C0D0E9000"}});
  auto token = gost.token();
  token->selectApplet(applet_type::gost);
  EXPECT_EQ(gost.card.done(), "");
  ScriptedToken short_gost(Script{{"00A404000AA0000004480101010602", "9000"}, {"801510000101", "01029000"}});
  EXPECT_EQ(raised([&] { short_gost.token()->selectApplet(applet_type::gost); }), 0x6400u);
  // A refused SELECT goes through the family's status words: ZIRiziduz turns 6B00 into 6400.
  ScriptedToken zir(Script{{"00A404000CA000000164"
                            "4C415345520001", "6B00"}});
  EXPECT_EQ(raised([&] { zir.token()->switchToApplet(applet_type::ziriziduz); }), 0x6400u);
  // GOST-2 start-up asks the PIN status.
  ScriptedToken gost2(Script{{"00A4040008A000000448000101", "9000"}, {"8038200000", "9000"}});
  gost2.token()->selectApplet(applet_type::gost2);
  EXPECT_EQ(gost2.card.done(), "");
}

TEST(Applets, ZiriziduzStartUpHandsTheLoginTypeToItsFileSystem) {
  uint8_t login = 0;
  SinkFs::last = &login;
  libapdu::testing::ScopedLayer<FsClass, FsMaker> fs(FsClass::CFSZiriziduz, [](IApplet&) { return std::make_unique<SinkFs>(); });
  libapdu::testing::ScopedLayer<PinClass, PinMaker> pin(PinClass::CPinZiriziduz,
                                               [](IApplet&) { return std::make_unique<NoopPin>(); });
  libapdu::testing::ScopedLayer<BioClass, BioMaker> bio(BioClass::CBioZiriziduz,
                                               [](IApplet&) { return std::make_unique<TicketBio>(); });
  ScriptedToken t(Script{{"00A404000CA0000001644C415345520001", "9000"}});
  auto token = t.token();
  token->selectApplet(applet_type::ziriziduz);
  EXPECT_EQ(login, 0x24);  // the low byte of the biometric layer's login type
  EXPECT_EQ(t.card.done(), "");
}

TEST(Applets, ProNeedsAProModelAndChoosesItsKeyLayerAtStartUp) {
  ScriptedToken not_pro(Script{});
  auto token = not_pro.token();
  token->useAsApplet(applet_type::dataStore);
  IApplet* before = &static_cast<CToken&>(*token).applet();
  EXPECT_EQ(raised([&] { token->useAsApplet(applet_type::pro); }), 0xFACEu);
  EXPECT_EQ(&static_cast<CToken&>(*token).applet(), before);  // the current applet stays

  ScriptedToken pro(Script{}, atr_of(TTokenType::TAladdinPro16));
  auto pro_token = pro.token();
  pro_token->switchToApplet(applet_type::pro);  // sends nothing
  EXPECT_EQ(pro.card.done(), "");
}

// Fault 2: the token destroys its applet while the transport still lives.
TEST(Applets, LayersThatSendWhenDestroyedFindTheTransportAlive) {
  libapdu::testing::ScopedLayer<FsClass, FsMaker> fs(FsClass::CFSDataStore,
                                            [](IApplet& a) { return std::make_unique<ClosingFs>(a); });
  ScriptedToken t(Script{{"80EE0000", "9000"}});
  {
    auto token = t.token();
    token->useAsApplet(applet_type::dataStore);
  }
  EXPECT_EQ(t.card.done(), "");
}

TEST(Applets, FreshTokenAndMissingApplet) {
  ScriptedToken t(Script{});
  auto token = t.token();
  EXPECT_EQ(raised([&] { token->fs().select({0x3F00}); }), 0xFACEu);
  EXPECT_EQ(raised([&] { token->crypto().info(); }), 0xFACEu);
  EXPECT_EQ(raised([&] { token->useAsApplet(0x3000); }), 0xFACEu);
  token->switchToFileSystem(1);  // the plain applet does nothing
  EXPECT_EQ(t.card.done(), "");
}
