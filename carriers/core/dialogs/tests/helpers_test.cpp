// The window helper functions: context set-up, texts and limits by mode, the answer check, the
// record the callbacks take, the code-page conversions and the strength score.
#include <cstdlib>

#include "azu/support/codepage.h"
#include "fixture.h"
#include "rzui/wnd_helpers.h"

namespace {

using namespace rzui_test;

std::string take(char* p) {
  std::string s = p ? p : "<null>";
  std::free(p);
  return s;
}

class Helpers : public ::testing::Test {
 protected:
  void TearDown() override { done_window_context(&ctx); }
  void open(uint32_t mode, uint8_t options = RZUI_OPTION_UNBLOCK) {
    cfg = make_config(mode, options);
    ASSERT_EQ(init_window_context(&ctx, &owner, &cfg), 0u);
  }
  azu::test::TempHome home;
  PWDFKC_CONTEXT owner;
  CRYPTOAPI_PASSWORD_FKC_WND_CONFIG cfg{};
  RZUIFKCWndPasswdContext_ ctx{};
};

TEST_F(Helpers, SetUpReadsTimeoutsAndAuthInformation) {
  open(RZUI_MODE_ASK);
  EXPECT_EQ(ctx.short_timeout, 60);
  EXPECT_EQ(ctx.timeout, 600);
  EXPECT_EQ(ctx.timeout2, 600);
  EXPECT_EQ(ctx.mode, 1u);
  EXPECT_EQ(ctx.state1, 1u);
  EXPECT_EQ(ctx.state2, 1u);
  EXPECT_EQ(ctx.state3, 0u);
  ASSERT_NE(ctx.auth_info, nullptr);
  EXPECT_EQ(ctx.auth_info->counters[0], 3u);
  done_window_context(&ctx);

  support_registry_put_long("\\config\\Parameters\\dialog_timeout", 30);
  open(RZUI_MODE_ASK);
  EXPECT_EQ(ctx.short_timeout, 30);
  EXPECT_EQ(ctx.timeout, 30);
  EXPECT_EQ(ctx.timeout2, 30);
  done_window_context(&ctx);

  int calls = owner.get_auth_info_calls;
  cfg.get_auth_info = nullptr;
  EXPECT_EQ(init_window_context(&ctx, &owner, &cfg), AZU_NTE_INVALID_PARAMETER);
  EXPECT_EQ(init_window_context(nullptr, &owner, &cfg), AZU_NTE_INVALID_PARAMETER);
  EXPECT_EQ(owner.get_auth_info_calls, calls);
}

TEST_F(Helpers, TextsAndLimitsFollowTheMode) {
  struct Case {
    uint32_t mode;
    const char* header;
    const char* old_term;
    const char* new_term;
    uint32_t ask_status;
    int32_t ask_max;
    uint32_t new_status;
  } cases[] = {
      {1, "Enter the PIN", "PIN", "<null>", 0, 8, AZU_ERROR_INVALID_STATE},
      {2, "Set a new PIN", "<null>", "PIN", AZU_ERROR_INVALID_STATE, 0, 0},
      {3, "Enter the PUK", "PUK", "PIN", 0, 16, 0},
      {4, "Change the PIN", "PIN", "PIN", 0, 8, 0},
      {5, "<null>", "<null>", "<null>", AZU_ERROR_INVALID_STATE, 0, AZU_ERROR_INVALID_STATE},
  };
  open(RZUI_MODE_ASK);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.mode);
    ctx.mode = c.mode;
    EXPECT_EQ(take(get_header_string(&ctx)), c.header);
    EXPECT_EQ(take(get_old_password_term(&ctx)), c.old_term);
    EXPECT_EQ(take(get_new_password_term(&ctx)), c.new_term);
    int32_t mx = -99, mn = -99;
    EXPECT_EQ(get_ask_pass_restrictions(&ctx, &mx, &mn), c.ask_status);
    if (c.ask_status == 0) {
      EXPECT_EQ(mx, c.ask_max);
    }
    EXPECT_EQ(get_new_pass_restrictions(&ctx, &mx, &mn), c.new_status);
    uint64_t tries = 0;
    EXPECT_EQ(get_lowest_counter(&ctx, &tries), 0u);
  }
  EXPECT_EQ(get_ask_pass_restrictions(nullptr, nullptr, nullptr), AZU_ERROR_INVALID_PARAMETER);
  EXPECT_EQ(get_lowest_counter(nullptr, nullptr), AZU_ERROR_INVALID_PARAMETER);
  EXPECT_EQ(take(get_title_string(nullptr)), "<null>");
  EXPECT_EQ(need_old_password(nullptr), 0);
}

TEST_F(Helpers, LowestCounterReadsTheAskedPosition) {
  owner.tries = 2;
  owner.puk_tries = 9;
  open(RZUI_MODE_ASK);
  uint64_t tries = 0;
  ASSERT_EQ(get_lowest_counter(&ctx, &tries), 0u);
  EXPECT_EQ(tries, 2u);
  ctx.mode = 3;
  ASSERT_EQ(get_lowest_counter(&ctx, &tries), 0u);
  EXPECT_EQ(tries, 9u);
}

TEST_F(Helpers, CounterNames) {
  open(RZUI_MODE_ASK);
  cfg.counters[0] = {1, "Tries"};
  cfg.counters[1] = {0, "hidden"};
  EXPECT_EQ(take(get_counter_name_by_id(&ctx, 0)), "Tries");
  EXPECT_EQ(take(get_counter_name_by_id(&ctx, 1)), "<null>");
  EXPECT_EQ(take(get_counter_name_by_id(&ctx, 13)), "<null>");
}

TEST_F(Helpers, OnConfirmation) {
  struct Case {
    const char* name;
    uint32_t mode;
    const char* secret;
    const char* new_secret;
    const char* confirmation;
    int answer;
    uint32_t mode_after;
    int set_password_calls;
  } cases[] = {
      {"too short", 1, "123", nullptr, nullptr, RZUI_CONFIRM_TOO_SHORT, 1, 0},
      {"too long", 1, "123456789", nullptr, nullptr, RZUI_CONFIRM_TOO_LONG, 1, 0},
      {"missing secret", 1, nullptr, nullptr, nullptr, RZUI_CONFIRM_FAILED, 1, 0},
      {"right", 1, "1234", nullptr, nullptr, RZUI_CONFIRM_DONE, 1, 1},
      {"wrong", 1, "9999", nullptr, nullptr, RZUI_CONFIRM_WRONG, 1, 1},
      {"mismatch", 2, nullptr, "5678", "5679", RZUI_CONFIRM_MISMATCH, 2, 0},
      {"new too long", 2, nullptr, "123456789", "123456789", RZUI_CONFIRM_NEW_TOO_LONG, 2, 0},
      {"new set", 2, nullptr, "5678", "5678", RZUI_CONFIRM_DONE, 2, 0},
      {"change", 4, "1234", "5678", "5678", RZUI_CONFIRM_DONE, 4, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    owner = PWDFKC_CONTEXT();
    open(c.mode);
    EXPECT_EQ(on_confirmation(&ctx, nullptr, c.secret, c.new_secret, c.confirmation, 0, 0), c.answer);
    EXPECT_EQ(ctx.mode, c.mode_after);
    EXPECT_EQ(owner.set_password_calls, c.set_password_calls);
    done_window_context(&ctx);
  }
}

TEST_F(Helpers, OnConfirmationBlockedPositions) {
  // The last try goes: with an unblocking position that is not blocked, unblocking (mode 3).
  owner.tries = 1;
  open(RZUI_MODE_ASK);
  EXPECT_EQ(on_confirmation(&ctx, nullptr, "9999", nullptr, nullptr, 0, 0), RZUI_CONFIRM_BLOCKED_UNBLOCK);
  EXPECT_EQ(ctx.mode, 3u);
  done_window_context(&ctx);
  // With the unblocking position blocked too: blocked for good.
  owner = PWDFKC_CONTEXT();
  owner.tries = 1;
  owner.puk_tries = 0;
  open(RZUI_MODE_ASK);
  EXPECT_EQ(on_confirmation(&ctx, nullptr, "9999", nullptr, nullptr, 0, 0), RZUI_CONFIRM_BLOCKED);
  EXPECT_EQ(ctx.result, AZU_SCARD_W_CHV_BLOCKED);
  done_window_context(&ctx);
  // A new secret refused for want of the old one: a change (mode 4) when offered.
  owner = PWDFKC_CONTEXT();
  owner.set_container_answer = AZU_SCARD_W_CARD_NOT_AUTHENTICATED;
  open(RZUI_MODE_NEW, RZUI_OPTION_CHANGE);
  EXPECT_EQ(on_confirmation(&ctx, nullptr, nullptr, "5678", "5678", 0, 0), RZUI_CONFIRM_OLD_NEEDED);
  EXPECT_EQ(ctx.mode, 4u);
  done_window_context(&ctx);
  owner = PWDFKC_CONTEXT();
  owner.set_container_answer = AZU_SCARD_W_CARD_NOT_AUTHENTICATED;
  open(RZUI_MODE_NEW, 0);
  EXPECT_EQ(on_confirmation(&ctx, nullptr, nullptr, "5678", "5678", 0, 0), RZUI_CONFIRM_FAILED);
  EXPECT_EQ(ctx.result, AZU_SCARD_W_CARD_NOT_AUTHENTICATED);
}

TEST(PassParam, RecordsCarryUtf8TextsAndTheOldBlock) {
  CRYPT_PIN_WND_SOURCE_PARAM r{};
  r.request_flags = 0x80;
  ASSERT_EQ(init_pass_param_struct(0x22, "old", 1, 1, 0x33, "new", &r), 0u);
  EXPECT_EQ(r.role, 0x33u);
  EXPECT_STREQ(r.secret, "new");
  EXPECT_EQ(r.secret_length, 4u);
  EXPECT_EQ(r.request_flags, 0x83);
  ASSERT_EQ(r.old_block_length, 8u);
  EXPECT_EQ(std::string(reinterpret_cast<char*>(r.old_block), 8), std::string("\x22\0\0\0old\0", 8));
  ASSERT_EQ(init_pass_param_struct(0x22, "pin", 0, 0, 0, nullptr, &r), 0u);
  EXPECT_EQ(r.role, 0x22u);
  EXPECT_STREQ(r.secret, "pin");
  EXPECT_EQ(r.old_block, nullptr);
  EXPECT_EQ(r.request_flags, 0x80);
  rzui_free_pass_param_struct(&r);

  // In the single-byte mode texts are converted from Windows-1251.
  ASSERT_EQ(support_set_current_encoding("ru_RU.CP1251"), 0u);
  ASSERT_EQ(init_pass_param_struct(0x22, "\xCF\xC8\xCD", 0, 0, 0, nullptr, &r), 0u);
  EXPECT_STREQ(r.secret, "\xD0\x9F\xD0\x98\xD0\x9D");  // ПИН
  EXPECT_EQ(r.secret_length, 7u);
  EXPECT_EQ(std_2utf8len("\xCF\xC8\xCD"), 6u);
  char out[7];
  EXPECT_EQ(std_2utf8lcpy(out, "\xCF\xC8\xCD", sizeof(out), 100), out);
  EXPECT_EQ(std_2utf8lcpy(out, "\xCF\xC8\xCD", 6, 100), nullptr);  // no room for the NUL
  EXPECT_EQ(std_2utf8lcpy(out, "\xCF\xC8\xCD", sizeof(out), 1), out);
  EXPECT_STREQ(out, "\xD0\x9F");
  support_set_current_encoding(nullptr);
  rzui_free_pass_param_struct(&r);
  EXPECT_EQ(std_2utf8lcpy(out, "abc", 3, 100), nullptr);
  EXPECT_EQ(std_2utf8len(nullptr), 0u);
}

TEST(PasswordStrength, ShannonEntropyAgainstTheThreshold) {
  struct Case {
    const char* pw;
    double threshold;
    uint32_t secure;
  } cases[] = {
      {"abcd", 1.5, 1},  // H = 2
      {"aabb", 1.5, 0},  // H = 1
      {"aaaa", 0.0, 1},  // H = 0
      {"", -1000.0, 0},  // never secure
      {"\xFF\x01\xFF\x01", 1.0, 1},
  };
  for (const auto& c : cases) {
    uint32_t s = 7;
    EXPECT_EQ(is_passwd_secure(c.pw, &s, c.threshold), 0u);
    EXPECT_EQ(s, c.secure) << c.pw;
  }
  char a = static_cast<char>(0xFF), b = 1;
  EXPECT_EQ(TCHAR_COMPARE(&a, &b), -1);  // signed bytes
}

}  // namespace
