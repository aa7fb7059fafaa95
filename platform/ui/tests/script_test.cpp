// The script backend: the line syntax, answers Cancel with a script error on a mismatch, a bad
// line or the end of the script, the transcript with masked entries, and hold/release in both
// generations.
#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <thread>

#include "test_support.h"
#include "ui/backend.h"
#include "ui/script.h"
#include "ui/thread.h"
#include "azu/support/registry.h"
#include <algorithm>
#include <cstdio>

namespace {

using azu::test::TempDir;

ui::DialogSpec pin_window(bool show_switch = false, bool enabled = false) {
  ui::DialogSpec s;
  s.kind = ui::WindowKind::Field;
  s.title = "PIN";
  s.message = "Enter the PIN";
  s.show_switch = show_switch;
  s.switch_enabled = enabled;
  return s;
}

ui::DialogSpec window(ui::WindowKind k) {
  ui::DialogSpec s;
  s.kind = k;
  s.title = "T";
  if (k == ui::WindowKind::List) s.items = {"a", "b", "c"};
  return s;
}

class ScriptTest : public ::testing::Test {
 protected:
  std::unique_ptr<ui::ScriptBackend> make(const std::string& script) {
    azu::test::write_file(dir.file("s"), script);
    return std::make_unique<ui::ScriptBackend>(dir.file("s"), dir.file("t.jsonl"));
  }
  std::string transcript() { return azu::test::read_file(dir.file("t.jsonl")); }
  TempDir dir{"rzui-script"};
};

TEST_F(ScriptTest, EachLineAnswersItsWindow) {
  auto b = make(
      "# comment and blank lines are skipped\n\n"
      "pin ok \"1234\" save=on\n"
      "pin ok \"q\\\"\\\\x\"\n"
      "pin cancel\n"
      "two ok \"a\" \"b\"\n"
      "message ok\n"
      "message cancel\n"
      "list 2\n"
      "list 0\n"
      "pin ok \"s\" save=on\n");
  ui::DialogAnswer a = b->ask(pin_window(true, true));
  EXPECT_EQ(a.button, 1);
  EXPECT_EQ(a.out1.view(), "1234");
  EXPECT_TRUE(a.save);
  a = b->ask(pin_window());
  EXPECT_EQ(a.out1.view(), "q\"\\x");
  EXPECT_FALSE(a.save);
  EXPECT_EQ(b->ask(pin_window()).button, 0);
  a = b->ask(window(ui::WindowKind::TwoFields));
  EXPECT_EQ(a.button, 1);
  EXPECT_EQ(a.out1.view(), "a");
  EXPECT_EQ(a.out2.view(), "b");
  EXPECT_EQ(b->ask(window(ui::WindowKind::Message)).button, 1);
  EXPECT_EQ(b->ask(window(ui::WindowKind::Message)).button, 0);
  EXPECT_EQ(b->ask(window(ui::WindowKind::List)).button, 2);
  EXPECT_EQ(b->ask(window(ui::WindowKind::List)).button, 0);
  // save=on cannot switch on a switch the window shows disabled.
  a = b->ask(pin_window(true, false));
  EXPECT_EQ(a.button, 1);
  EXPECT_FALSE(a.save);
  EXPECT_TRUE(b->errors().empty());
}

TEST_F(ScriptTest, MismatchBadLinesAndTheEndOfTheScriptAnswerCancel) {
  struct Case {
    const char* script;
    ui::WindowKind kind;
    const char* error_part;
  } cases[] = {
      {"message ok\n", ui::WindowKind::Field, "met a \"message\" line"},
      {"pin ok \"1\"\n", ui::WindowKind::TwoFields, "met a \"pin\" line"},
      {"pin ok 1234\n", ui::WindowKind::Field, "needs a quoted entry"},
      {"two ok \"a\"\n", ui::WindowKind::TwoFields, "needs two quoted entries"},
      {"pin ok \"1\" save=maybe\n", ui::WindowKind::Field, "unknown option"},
      {"list x\n", ui::WindowKind::List, "takes a number"},
      {"dance\n", ui::WindowKind::Message, "unknown window"},
      {"", ui::WindowKind::Field, "script exhausted"},
      {"pin ok \"unterminated\n", ui::WindowKind::Field, "needs a quoted entry"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.script);
    auto b = make(c.script);
    ui::DialogAnswer a = b->ask(window(c.kind));
    EXPECT_EQ(a.button, 0);
    EXPECT_TRUE(a.out1.empty());
    ASSERT_EQ(b->errors().size(), 1u);
    EXPECT_NE(b->errors()[0].find(c.error_part), std::string::npos) << b->errors()[0];
    EXPECT_NE(transcript().find("\"script_error\""), std::string::npos);
    std::remove(dir.file("t.jsonl").c_str());
  }
}

TEST_F(ScriptTest, MissingScriptCancelsEveryWindow) {
  ui::ScriptBackend b(dir.file("absent"), "");
  EXPECT_EQ(b.ask(pin_window()).button, 0);
  EXPECT_EQ(b.ask(window(ui::WindowKind::Message)).button, 0);
  ASSERT_EQ(b.errors().size(), 2u);
  EXPECT_NE(b.errors()[0].find("cannot read the script"), std::string::npos);
}

TEST_F(ScriptTest, TranscriptRecordsEveryWindowWithEntriesMasked) {
  auto b = make("pin ok \"S3cr3t-PIN\" save=on\ntwo ok \"N3w-S3cr3t\" \"N3w-S3cr3t\"\nlist 1\n");
  ui::DialogSpec p = pin_window(true, true);
  p.title = "Title \"quoted\"\n";
  b->ask(p);
  b->ask(window(ui::WindowKind::TwoFields));
  b->ask(window(ui::WindowKind::List));
  b->ask(window(ui::WindowKind::Message));  // past the end
  std::string t = transcript();
  EXPECT_EQ(t.find("S3cr3t"), std::string::npos) << t;
  EXPECT_EQ(std::count(t.begin(), t.end(), '\n'), 4);
  EXPECT_NE(t.find("{\"window\":1,\"generation\":\"old\",\"kind\":\"pin\",\"title\":\"Title "
                   "\\\"quoted\\\"\\u000a\",\"message\":\"Enter the PIN\",\"switch_shown\":true,"
                   "\"switch_enabled\":true,\"answer\":\"ok\",\"entries\":[\"***\"],\"save\":true}"),
            std::string::npos)
      << t;
  EXPECT_NE(t.find("\"kind\":\"two\""), std::string::npos);
  EXPECT_NE(t.find("\"items\":[\"a\",\"b\",\"c\"],\"answer\":1"), std::string::npos) << t;
  EXPECT_NE(t.find("\"answer\":\"cancel\",\"script_error\":\"script exhausted\""),
            std::string::npos)
      << t;
}

class HoldTest : public ScriptTest {
 protected:
  void SetUp() override { ui::UiThread::instance().startDedicated(); }
  void TearDown() override { ui::UiThread::instance().stop(); }
};

TEST_F(HoldTest, OldGenerationKeepsTheCallerBlockedUntilRelease) {
  auto b = make("hold\npin ok \"1\"\n");
  std::atomic<bool> done{false};
  ui::DialogAnswer got;
  std::thread provider([&] {
    ui::UiThread::instance().performAndWait([&] { got = b->ask(pin_window()); });
    done = true;
  });
  ASSERT_TRUE(b->waitHeld(1, std::chrono::seconds(10)));
  // No time-out: the window stays open for as long as nobody releases it.
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  EXPECT_FALSE(done.load());
  EXPECT_EQ(b->heldWindows(), 1u);
  b->release();
  provider.join();
  EXPECT_TRUE(done.load());
  EXPECT_EQ(got.button, 1);
  EXPECT_EQ(got.out1.view(), "1");
  EXPECT_NE(transcript().find("\"held\":true"), std::string::npos);
}

TEST_F(HoldTest, ModernGenerationHoldsOnlyItsWindow) {
  auto b = make("hold\npin ok \"first\"\npin ok \"second\"\n");
  std::promise<std::string> first, second;
  b->show(pin_window(), [&](ui::DialogAnswer& a) {
    EXPECT_TRUE(ui::UiThread::instance().isMainThread());
    first.set_value(std::string(a.out1.view()));
  });
  ASSERT_TRUE(b->waitHeld(1, std::chrono::seconds(10)));
  // The UI thread is free: the next window is shown and answered while the first stays open.
  b->show(pin_window(), [&](ui::DialogAnswer& a) { second.set_value(std::string(a.out1.view())); });
  auto f2 = second.get_future();
  ASSERT_EQ(f2.wait_for(std::chrono::seconds(10)), std::future_status::ready);
  EXPECT_EQ(f2.get(), "second");
  auto f1 = first.get_future();
  EXPECT_EQ(f1.wait_for(std::chrono::milliseconds(200)), std::future_status::timeout);
  b->release();
  ASSERT_EQ(f1.wait_for(std::chrono::seconds(10)), std::future_status::ready);
  EXPECT_EQ(f1.get(), "first");
  EXPECT_EQ(b->heldWindows(), 0u);
}

class ChoiceTest : public ::testing::Test {
 protected:
  void TearDown() override { ui::testing::resetBackend(); }
  azu::test::TempHome home;
};

TEST_F(ChoiceTest, EnvironmentThenRegistry) {
  struct Case {
    const char* env;
    const char* reg;
    const char* want;
  } cases[] = {
      {"cancel", nullptr, "cancel"},
      {"script", "cancel", "script"},
      {"SCRIPT", nullptr, "script"},
      {"no-such", nullptr, "cancel"},
      {nullptr, "script", "script"},
      {nullptr, "cancel", "cancel"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.env ? c.env : "-") + "/" + (c.reg ? c.reg : "-"));
    azu::test::ScopedEnv env("RZUI_BACKEND", c.env);
    if (c.reg) support_registry_put_string("\\config\\Parameters\\ui_backend", c.reg);
    else support_registry_delete_param("\\config\\Parameters\\ui_backend");
    ui::testing::resetBackend();
    EXPECT_STREQ(ui::backend().name(), c.want);
  }
}

TEST(CancelBackend, AnswersCancelToEveryWindow) {
  ui::CancelBackend b;
  ui::SecureString out;
  bool save = false;
  EXPECT_EQ(b.displayMessage("t", "m"), 0);
  EXPECT_EQ(b.queryField("t", "m", out, true, true, true, &save), 0);
  EXPECT_FALSE(save);
  EXPECT_EQ(b.selectList("t", {"a"}), 0);
}

}  // namespace
