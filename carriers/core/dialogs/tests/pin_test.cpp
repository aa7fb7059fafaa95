// The PIN dialog end to end: RZQueryPinEx -> dialog logic -> window bridges -> script backend,
// with the carrier core's callbacks played by a small stand-in. Both window generations.
#include "fixture.h"

namespace {

using namespace rzui_test;

class PinDialog : public ScriptedUi, public ::testing::WithParamInterface<bool> {
 protected:
  void SetUp() override {
    ScriptedUi::SetUp();
    generation(GetParam());
  }
  // The "message" of window i (one-field windows) or its "title" (two-field windows).
  std::string field(size_t i, const char* name) {
    auto lines = transcript_lines();
    if (i >= lines.size()) return "<no window>";
    std::string key = std::string("\"") + name + "\":\"";
    size_t at = lines[i].find(key);
    if (at == std::string::npos) return "<no field>";
    at += key.size();
    return lines[i].substr(at, lines[i].find('"', at) - at);
  }
  PWDFKC_CONTEXT owner;
};

TEST_P(PinDialog, RightAtTheFirstTry) {
  script("pin ok \"1234\"\n");
  auto cfg = make_config(RZUI_MODE_ASK);
  EXPECT_EQ(RZQueryPinEx(&owner, &cfg), 0u);
  EXPECT_EQ(owner.set_password_calls, 1);
  EXPECT_EQ(owner.roles, std::vector<uint32_t>{kMainRole});
  ASSERT_EQ(transcript_lines().size(), 1u);
  EXPECT_EQ(field(0, "title"), "Carrier - Provider");
  EXPECT_EQ(field(0, "message"), "Enter the PIN");
  EXPECT_NE(transcript().find(GetParam() ? "\"modern\"" : "\"old\""), std::string::npos);
}

TEST_P(PinDialog, AWrongEntryBringsTheWindowBackWithTheTriesWarning) {
  script("pin ok \"9999\"\npin ok \"1234\"\n");
  auto cfg = make_config(RZUI_MODE_ASK);
  EXPECT_EQ(RZQueryPinEx(&owner, &cfg), 0u);
  EXPECT_EQ(field(0, "message"), "Enter the PIN");
  EXPECT_EQ(field(1, "message"), "Enter the PIN\\u000aWrong PIN. Tries left: 2");

  owner = PWDFKC_CONTEXT();
  owner.report_unknown_tries = true;
  script("pin ok \"9999\"\npin ok \"1234\"\n");
  EXPECT_EQ(RZQueryPinEx(&owner, &cfg), 0u);
  EXPECT_EQ(field(1, "message"), "Enter the PIN\\u000aWrong PIN");
}

TEST_P(PinDialog, NoTriesLeftUnblocksWhenOfferedElseBlocked) {
  script("pin ok \"0000\"\npin ok \"0000\"\npin ok \"0000\"\n"
         "pin ok \"87654321\"\ntwo ok \"5678\" \"5678\"\n");
  auto cfg = make_config(RZUI_MODE_ASK, RZUI_OPTION_UNBLOCK);
  EXPECT_EQ(RZQueryPinEx(&owner, &cfg), 0u);
  EXPECT_EQ(field(2, "message"), "Enter the PIN\\u000aWrong PIN. Tries left: 1");
  // The unblocking window: the mode 3 header, no warning; then the new PIN.
  EXPECT_EQ(field(3, "message"), "Enter the PUK");
  EXPECT_EQ(field(4, "title"), "Enter the PUK");
  EXPECT_EQ(owner.roles.back(), kUnblockRole);
  EXPECT_EQ(owner.new_role, kMainRole);
  EXPECT_EQ(owner.new_secret, "5678");
  EXPECT_EQ(owner.old_block, std::string("\x12\0\0\0" "87654321", 12) + std::string(1, '\0'));

  owner = PWDFKC_CONTEXT();
  script("pin ok \"0000\"\npin ok \"0000\"\npin ok \"0000\"\n");
  cfg = make_config(RZUI_MODE_ASK);
  EXPECT_EQ(RZQueryPinEx(&owner, &cfg), AZU_SCARD_W_CHV_BLOCKED);
  EXPECT_EQ(owner.set_password_calls, 3);

  // The unblocking offered after the last try, left with Cancel: the PIN is still blocked, and the
  // answer says so. A window that asks to unblock from the start answers a plain cancel.
  owner = PWDFKC_CONTEXT();
  script("pin ok \"0000\"\npin ok \"0000\"\npin ok \"0000\"\npin cancel\n");
  cfg = make_config(RZUI_MODE_ASK, RZUI_OPTION_UNBLOCK);
  EXPECT_EQ(RZQueryPinEx(&owner, &cfg), AZU_SCARD_W_CHV_BLOCKED);
  EXPECT_EQ(field(3, "message"), "Enter the PUK");
  owner = PWDFKC_CONTEXT();
  script("pin cancel\n");
  cfg = make_config(RZUI_MODE_UNBLOCK, RZUI_OPTION_UNBLOCK);
  EXPECT_EQ(RZQueryPinEx(&owner, &cfg), AZU_SCARD_W_CANCELLED_BY_USER);
}

TEST_P(PinDialog, ANewSecretTheCarrierRefusesContinuesAsAChangeWhenOffered) {
  script("two ok \"5678\" \"5678\"\npin ok \"1234\"\ntwo ok \"5678\" \"5678\"\n");
  owner.set_container_answer = AZU_SCARD_W_CARD_NOT_AUTHENTICATED;
  auto cfg = make_config(RZUI_MODE_NEW, RZUI_OPTION_CHANGE);
  EXPECT_EQ(RZQueryPinEx(&owner, &cfg), 0u);
  EXPECT_EQ(owner.set_container_calls, 2);
  EXPECT_EQ(field(1, "message"), "Change the PIN");
  EXPECT_EQ(owner.old_block, std::string("\x22\0\0\0" "1234", 8) + std::string(1, '\0'));
  EXPECT_EQ(owner.pin, "5678");

  owner = PWDFKC_CONTEXT();
  owner.set_container_answer = AZU_SCARD_W_CARD_NOT_AUTHENTICATED;
  script("two ok \"5678\" \"5678\"\n");
  cfg = make_config(RZUI_MODE_NEW);
  EXPECT_EQ(RZQueryPinEx(&owner, &cfg), AZU_SCARD_W_CARD_NOT_AUTHENTICATED);
}

TEST_P(PinDialog, DifferingEntriesAskAgainWithTheNote) {
  script("two ok \"5678\" \"5679\"\ntwo cancel\n");
  auto cfg = make_config(RZUI_MODE_NEW);
  EXPECT_EQ(RZQueryPinEx(&owner, &cfg), AZU_SCARD_W_CANCELLED_BY_USER);
  EXPECT_EQ(field(0, "title"), "Set a new PIN");
  EXPECT_EQ(field(1, "title"), "Set a new PIN\\u000aThe entries differ");
  EXPECT_EQ(owner.set_container_calls, 0);
}

TEST_P(PinDialog, AnOverLongEntryIsNeverCutButAskedAgain) {
  // The position allows 8 bytes; "€" is three.
  script("pin ok \"1234567\xE2\x82\xAC\"\npin ok \"1234\"\n"
         "two ok \"12345678\" \"123456789\"\ntwo ok \"abcd\" \"abcd\"\n");
  auto cfg = make_config(RZUI_MODE_ASK);
  EXPECT_EQ(RZQueryPinEx(&owner, &cfg), 0u);
  EXPECT_EQ(owner.set_password_calls, 1);
  EXPECT_EQ(owner.last_secret, "1234");
  EXPECT_EQ(field(1, "message"), "Enter the PIN\\u000aAt most 8 bytes");
  cfg = make_config(RZUI_MODE_NEW);
  EXPECT_EQ(RZQueryPinEx(&owner, &cfg), 0u);
  EXPECT_EQ(owner.new_secret, "abcd");
  EXPECT_EQ(field(3, "title"), "Set a new PIN\\u000aAt most 8 bytes");
}

TEST_P(PinDialog, CancelAndTheEndOfTheScriptMakeNoCall) {
  for (const char* s : {"pin cancel\n", "", "message ok\n"}) {
    SCOPED_TRACE(s);
    owner = PWDFKC_CONTEXT();
    script(s);
    auto cfg = make_config(RZUI_MODE_ASK);
    EXPECT_EQ(RZQueryPinEx(&owner, &cfg), AZU_SCARD_W_CANCELLED_BY_USER);
    EXPECT_EQ(owner.set_password_calls, 0);
  }
}

TEST_P(PinDialog, TheSaveSwitch) {
  script("pin ok \"1234\" save=on\n");
  auto cfg = make_config(RZUI_MODE_ASK);
  EXPECT_EQ(RZQueryPinEx(&owner, &cfg), 0u);
  if (GetParam()) {
    // The modern window has no switch.
    EXPECT_EQ(owner.flags.back() & CRYPT_PIN_REQUEST_SAVE, 0);
  } else {
    EXPECT_EQ(owner.flags.back(), CRYPT_PIN_REQUEST_SAVE);
    EXPECT_NE(transcript().find("\"switch_shown\":true,\"switch_enabled\":true"), std::string::npos);
  }
  script("pin ok \"1234\" save=on\n");
  cfg.remember_options = 1;
  EXPECT_EQ(RZQueryPinEx(&owner, &cfg), 0u);
  EXPECT_EQ(owner.flags.back() & CRYPT_PIN_REQUEST_SAVE, 0);
}

TEST_P(PinDialog, BadRequestsAndFailingCallbacks) {
  script("pin ok \"1234\"\n");
  EXPECT_EQ(RZQueryPinEx(&owner, nullptr), AZU_NTE_INVALID_PARAMETER);
  auto cfg = make_config(RZUI_MODE_ASK);
  EXPECT_EQ(RZQueryPinEx(nullptr, &cfg), AZU_NTE_INVALID_PARAMETER);
  cfg.get_auth_info = nullptr;
  EXPECT_EQ(RZQueryPinEx(&owner, &cfg), AZU_NTE_INVALID_PARAMETER);
  cfg = make_config(7);
  EXPECT_EQ(RZQueryPinEx(&owner, &cfg), AZU_NTE_FAIL);
  EXPECT_TRUE(transcript().empty());
  cfg = make_config(RZUI_MODE_ASK);
  owner.set_password_override = AZU_ERROR_INVALID_STATE;
  EXPECT_EQ(RZQueryPinEx(&owner, &cfg), AZU_ERROR_INVALID_STATE);
}

INSTANTIATE_TEST_SUITE_P(Generations, PinDialog, ::testing::Values(false, true),
                         [](const auto& i) { return i.param ? "modern" : "old"; });

}  // namespace
