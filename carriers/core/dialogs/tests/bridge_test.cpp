// The window bridges on a UI thread with provider threads, in both generations: answers,
// the main-thread rule, the generation read once, hold keeping the caller blocked until release,
// two provider threads with their own answers, an exhausted script.
#include <atomic>
#include <stdexcept>
#include <future>
#include <thread>

#include "fixture.h"

namespace {

using namespace rzui_test;

std::string text(const azu::SecureBytes& b) { return std::string(b.begin(), b.end()); }

class bridge : public ScriptedUi {};
class backend : public ScriptedUi {};

TEST_F(bridge, MessageWindow) {
  for (bool modern : {false, true}) {
    SCOPED_TRACE(modern ? "modern" : "old");
    generation(modern);
    script("message ok\nmessage cancel\n");
    EXPECT_EQ(rzui::ios_display_message("Key expires"), 1);
    EXPECT_EQ(rzui::ios_display_message("Key expires"), 0);
    EXPECT_NE(transcript().find("\"title\":\"RurudaRuz AZU\",\"message\":\"Key expires\""),
              std::string::npos);
  }
}

TEST_F(bridge, PinWindow) {
  for (bool modern : {false, true}) {
    SCOPED_TRACE(modern ? "modern" : "old");
    generation(modern);
    script("pin ok \"abcd\" save=on\npin cancel\n");
    azu::SecureBytes pin(160, 0);
    bool save = false;
    EXPECT_EQ(rzui::ios_read_pin("T", "M", pin, 8, true, &save), 1);
    EXPECT_EQ(text(pin), "abcd");
    EXPECT_EQ(save, !modern);  // the modern window has no switch
    EXPECT_EQ(rzui::ios_read_pin("T", "M", pin, 8, true, &save), 0);
    EXPECT_TRUE(pin.empty());
  }
}

TEST_F(bridge, TwoFieldAndListWindows) {
  for (bool modern : {false, true}) {
    SCOPED_TRACE(modern ? "modern" : "old");
    generation(modern);
    script("two ok \"one\" \"two\"\nlist 2\nlist 0\n");
    azu::SecureBytes a, b;
    EXPECT_EQ(rzui::ios_read_pin_two_fields("New", a, b, 8), 1);
    EXPECT_EQ(text(a), "one");
    EXPECT_EQ(text(b), "two");
    EXPECT_EQ(rzui::ios_enum_containers("Containers", {"c1", "c2", "c3"}), 2);
    EXPECT_EQ(rzui::ios_enum_containers("Containers", {"c1"}), 0);
    EXPECT_NE(transcript().find("\"items\":[\"c1\",\"c2\",\"c3\"],\"answer\":2"), std::string::npos);
  }
}

TEST_F(bridge, OnTheMainThreadOldRunsInlineModernCancels) {
  azu::test::TraceCapture trace(SUPPORT_TRACE_ERROR | SUPPORT_TRACE_INFO);
  generation(false);
  script("message ok\n");
  int32_t r = -1;
  ui::UiThread::instance().performAndWait([&] { r = rzui::ios_display_message("m"); });
  EXPECT_EQ(r, 1);
  EXPECT_EQ(trace.count("You shall not call RurudaRuz AZU from main thread"), 1u);

  generation(true);
  script("message ok\npin ok \"1\"\n");
  azu::SecureBytes pin;
  ui::UiThread::instance().performAndWait([&] {
    r = rzui::ios_display_message("m");
    EXPECT_EQ(rzui::ios_read_pin("T", "M", pin, 8, false, nullptr), 0);
  });
  EXPECT_EQ(r, 0);
  EXPECT_TRUE(transcript().empty());  // no window was shown
  EXPECT_EQ(trace.count("You shall not call RurudaRuz AZU from main thread"), 3u);
  // Other threads are answered as before.
  EXPECT_EQ(rzui::ios_display_message("m"), 1);
}

TEST_F(bridge, TheGenerationIsReadOncePerProcess) {
  azu::test::TraceCapture trace(SUPPORT_TRACE_INFO);
  generation(true);
  script("message ok\nmessage ok\n");
  EXPECT_EQ(rzui::ios_display_message("a"), 1);
  support_registry_put_long("\\config\\Parameters\\ios_modern_controls", 0);
  EXPECT_EQ(rzui::ios_display_message("b"), 1);
  EXPECT_EQ(trace.count("rzui ios_modern_controls = 1"), 1u) << trace.dump();
  EXPECT_EQ(trace.count("rzui ios_modern_controls ="), 1u);
  auto lines = transcript_lines();
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_NE(lines[1].find("\"modern\""), std::string::npos);

  // Absent: the old generation, logged with 0.
  support_registry_delete_param("\\config\\Parameters\\ios_modern_controls");
  rzui::testing::reset_modern_controls();
  trace.clear();
  script("message ok\n");
  EXPECT_EQ(rzui::ios_display_message("c"), 1);
  EXPECT_EQ(trace.count("rzui ios_modern_controls = 0"), 1u);
  EXPECT_NE(transcript().find("\"old\""), std::string::npos);
}

TEST_F(bridge, HoldKeepsTheProviderThreadBlockedUntilRelease) {
  for (bool modern : {false, true}) {
    SCOPED_TRACE(modern ? "modern" : "old");
    generation(modern);
    ui::ScriptBackend* b = script("hold\npin ok \"1234\"\n");
    std::atomic<bool> done{false};
    azu::SecureBytes pin;
    int32_t r = -1;
    std::thread provider([&] {
      r = rzui::ios_read_pin("T", "M", pin, 8, false, nullptr);
      done = true;
    });
    ASSERT_TRUE(b->waitHeld(1, std::chrono::seconds(10)));
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    EXPECT_FALSE(done.load());
    b->release();
    provider.join();
    EXPECT_EQ(r, 1);
    EXPECT_EQ(text(pin), "1234");
  }
}

TEST_F(bridge, TwoProviderThreadsEachGetTheirOwnAnswer) {
  for (bool modern : {false, true}) {
    SCOPED_TRACE(modern ? "modern" : "old");
    generation(modern);
    ui::ScriptBackend* b = script("hold\npin ok \"first\"\npin ok \"second\"\n");
    azu::SecureBytes p1, p2;
    std::thread t1([&] { rzui::ios_read_pin("one", "M", p1, 16, false, nullptr); });
    ASSERT_TRUE(b->waitHeld(1, std::chrono::seconds(10)));
    std::promise<void> second_done;
    std::thread t2([&] {
      rzui::ios_read_pin("two", "M", p2, 16, false, nullptr);
      second_done.set_value();
    });
    auto f = second_done.get_future();
    if (modern) {
      // Only the held window waits: the second thread is answered meanwhile.
      ASSERT_EQ(f.wait_for(std::chrono::seconds(10)), std::future_status::ready);
      EXPECT_EQ(text(p2), "second");
      EXPECT_TRUE(p1.empty());
    } else {
      // The old alert is modal: the second window waits for the first.
      EXPECT_EQ(f.wait_for(std::chrono::milliseconds(300)), std::future_status::timeout);
    }
    b->release();
    t1.join();
    t2.join();
    EXPECT_EQ(text(p1), "first");
    EXPECT_EQ(text(p2), "second");
  }
}

TEST_F(backend, AnExhaustedScriptAnswersCancelAndIsRecorded) {
  for (bool modern : {false, true}) {
    SCOPED_TRACE(modern ? "modern" : "old");
    generation(modern);
    ui::ScriptBackend* b = script("pin ok \"9999\"\n");
    PWDFKC_CONTEXT owner;
    auto cfg = make_config(RZUI_MODE_ASK);
    EXPECT_EQ(RZQueryPinEx(&owner, &cfg), AZU_SCARD_W_CANCELLED_BY_USER);
    EXPECT_EQ(owner.set_password_calls, 1);
    ASSERT_EQ(b->errors().size(), 1u);
    EXPECT_NE(transcript().find("\"script_error\":\"script exhausted\""), std::string::npos);
  }
}

TEST_F(backend, TheCancelBackendAnswersEveryDialog) {
  ui::testing::setBackend(std::make_unique<ui::CancelBackend>());
  for (bool modern : {false, true}) {
    generation(modern);
    PWDFKC_CONTEXT owner;
    auto cfg = make_config(RZUI_MODE_ASK);
    EXPECT_EQ(RZQueryPinEx(&owner, &cfg), AZU_SCARD_W_CANCELLED_BY_USER);
    CRYPTOAPI_MESSAGE_WND_CONFIG m{nullptr, 0, 3, "t", "text"};
    EXPECT_EQ(RZDisplayMessageEx(&m), AZU_SCARD_W_CANCELLED_BY_USER);
    EXPECT_EQ(owner.set_password_calls, 0);
  }
}

TEST_F(bridge, WindowsWithoutACarrierCheck) {
  script("pin ok \"1\"\npin ok \"pw\"\nmessage cancel\n");
  EXPECT_EQ(static_cast<uint32_t>(rzui::ios_fkc_read_pin(nullptr, nullptr)), AZU_SCARD_W_CANCELLED_BY_USER);
  EXPECT_EQ(rzui::show_dialog(nullptr), 1);
  bool ok = false;
  ui::SecureString pw;
  int32_t thumb = -1;
  ui::UiThread::instance().performAndWait([&] {
    ok = rzui::ask_credential("Password:", pw);
    thumb = rzui::show_for_check_ca_thumbprint("Accept ", "AB:CD?");
  });
  EXPECT_TRUE(ok);
  EXPECT_EQ(pw.view(), "pw");
  EXPECT_EQ(thumb, 1);  // "Yes" is the cancel-position button of the old question
  auto lines = transcript_lines();
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_NE(lines[0].find("\"message\":\"Enter PIN:\""), std::string::npos);
  EXPECT_NE(lines[1].find("\"title\":\"ZURU RUV\",\"message\":\"Password:\""), std::string::npos);
  EXPECT_NE(lines[2].find("\"message\":\"Accept AB:CD?\""), std::string::npos);
}

}  // namespace

namespace {

using namespace rzui_test;

// A backend whose windows cannot be shown.
class Broken : public ui::UiBackend {
 public:
  const char* name() const override { return "broken"; }

 protected:
  ui::DialogAnswer run(const ui::DialogSpec&, bool) override { throw std::runtime_error("no window"); }
};

class backend_failure : public ScriptedUi {};

TEST_F(backend_failure, AWindowThatCannotBeShownEndsTheDialogWithoutHanging) {
  ui::testing::setBackend(std::make_unique<Broken>());
  PWDFKC_CONTEXT owner;
  auto cfg = make_config(RZUI_MODE_ASK);
  generation(false);
  EXPECT_EQ(RZQueryPinEx(&owner, &cfg), AZU_E_DIALOG_EXCEPTION);
  generation(true);
  EXPECT_EQ(RZQueryPinEx(&owner, &cfg), AZU_SCARD_W_CANCELLED_BY_USER);
  EXPECT_EQ(owner.set_password_calls, 0);
}

}  // namespace
