// The alert layer: localised words from the bundle's table, the button order of the two
// generations, the error alert, the window's lifetime, the time text.
#include <future>
#include <regex>

#include "fixture.h"
#include "rzui/alerts.h"

namespace {

using namespace rzui_test;

class alerts : public ScriptedUi {
 protected:
  void SetUp() override {
    ScriptedUi::SetUp();
    old_bundle = rzui::CSPBundle::sharedInstance().bundle();
    azu::test::write_file(home.file("RZ_Localizable.strings"),
                          "// the dialogs' words\n"
                          "\"Cancel\" = \"Otmena\";\n"
                          "\"Yes\" = \"Da\";\n"
                          "\"%@ failed. Error: %@\" = \"%@: error %@\";\n"
                          "\"5\" = \"access denied\";\n"
                          "\"quoted\" = \"a \\\"b\\\"\";\n");
    rzui::CSPBundle::sharedInstance().setBundle(home.path());
  }
  void TearDown() override {
    rzui::CSPBundle::sharedInstance().setBundle(old_bundle);
    ScriptedUi::TearDown();
  }
  std::string old_bundle;
};

TEST_F(alerts, LocalisedWordsAndMissingKeys) {
  EXPECT_EQ(rzui::RZSimpleLocalizedString("Cancel"), "Otmena");
  EXPECT_EQ(rzui::RZSimpleLocalizedString("quoted"), "a \"b\"");
  EXPECT_EQ(rzui::RZSimpleLocalizedString("<password>"), "<password>");
  // Without the resource bundle the words come from the program's folder: none here.
  rzui::CSPBundle::sharedInstance().setBundle(home.file("absent"));
  EXPECT_EQ(rzui::RZSimpleLocalizedString("Cancel"), "Cancel");
}

TEST_F(alerts, YesAndNoStandAtOppositePositionsInTheTwoGenerations) {
  script("message cancel\nmessage ok\nmessage ok\n");
  // Old: "Yes" at the cancel position.
  EXPECT_TRUE(rzui::ModalAlert::ask("Q", "sure?"));
  EXPECT_TRUE(rzui::ModalAlert::displayMessage("Q", "go?"));
  // Modern: "No" at the cancel position, "Yes" calls the OK completion.
  std::promise<bool> yes;
  rzui::ModalAlert::ask("Q", "sure?", [&] { yes.set_value(false); }, [&] { yes.set_value(true); });
  auto f = yes.get_future();
  ASSERT_EQ(f.wait_for(std::chrono::seconds(10)), std::future_status::ready);
  EXPECT_TRUE(f.get());
}

TEST_F(alerts, ErrorAlertTitle) {
  azu::test::TraceCapture trace;
  script("message ok\n");
  rzui::ModalAlert::alertError("Signing", 5);
  ui::UiThread::instance().performAndWait([] {});
  ui::UiThread::instance().performAndWait([] {});
  EXPECT_NE(transcript().find("\"title\":\"Signing: error access denied\""), std::string::npos)
      << transcript();
  EXPECT_TRUE(trace.contains("Signing failed. Error 5."));
}

TEST_F(alerts, TheAlertWindowLivesAsLongAsTheAlert) {
  auto* b = script("hold\npin ok \"x\"\n");
  auto c = rzui::CustomAlertController::alertControllerWithTitle(
      "T", "M", rzui::CustomAlertController::Style::Alert);
  c->addTextField([](auto& f) { f.secure = true; });
  std::promise<std::string> got;
  c->addAction("OK", rzui::CustomAlertController::ActionStyle::Default,
               [&](rzui::CustomAlertController& a) { got.set_value(std::string(a.textFields()[0].text.view())); });
  EXPECT_FALSE(c->hasAlertWindow());
  c->show();
  ASSERT_TRUE(b->waitHeld(1, std::chrono::seconds(10)));
  EXPECT_TRUE(c->hasAlertWindow());
  b->release();
  auto f = got.get_future();
  ASSERT_EQ(f.wait_for(std::chrono::seconds(10)), std::future_status::ready);
  EXPECT_EQ(f.get(), "x");
  ui::UiThread::instance().performAndWait([] {});
  EXPECT_FALSE(c->hasAlertWindow());
  EXPECT_TRUE(c->textFields()[0].text.empty());
}

TEST_F(alerts, FunctionalKeyCarrierAlertEndsCancelled) {
  script("pin ok \"1234\"\npin cancel\n");
  EXPECT_EQ(rzui::FKCModalAlert::queryField("", "Enter PIN:", nullptr, nullptr, true),
            static_cast<int64_t>(AZU_SCARD_W_CANCELLED_BY_USER));
  EXPECT_EQ(rzui::FKCModalAlert::queryField("", "Enter PIN:", nullptr, nullptr, true),
            static_cast<int64_t>(AZU_SCARD_W_CANCELLED_BY_USER));
}

TEST(alerts_time, TimeText) {
  std::string t = rzui::get_time_milis();
  EXPECT_TRUE(std::regex_match(t, std::regex(R"(\d\d-\d\d-\d{4}  \d\d:\d\d:\d\d\.\d{1,6})"))) << t;
  EXPECT_LE(t.size(), 38u);
}

}  // namespace
