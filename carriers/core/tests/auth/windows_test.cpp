// The password windows end to end: carrier core -> RZQueryPinEx -> script backend -> callbacks;
// the new container password, cancel, silent handles and the catalogue texts.
#include <cstring>
#include <string>

#include "auth_fixture.h"
#include "azu/status.h"

namespace authtest {
namespace {

class windows_wnd : public AuthCar {
 protected:
  // A new software container whose key set waits for its password.
  void new_container(KCAR_SET_INFO& set) {
    software(nullptr);
    set.flags = KCAR_SET_PASSWORD;
    set.protection_kind = KCAR_PROTECTION_PASSWORD;
    cp()->set_info = &set;
    st()->container_state |= KCAR_CSTATE_NEW | KCAR_CSTATE_AWAITING_PASSWORD;
  }
  void TearDown() override {
    if (car) cp()->set_info = nullptr;
    AuthCar::TearDown();
  }
};

TEST_F(windows_wnd, NewContainerTakesItsPasswordFromTheWindow) {
  KCAR_SET_INFO set;
  new_container(set);
  script("two ok \"Secret-1\" \"Secret-2\"\ntwo ok \"Secret-1\" \"Secret-1\"\n");
  EXPECT_EQ(0u, PerformAuth(c(), prov(), cp(), 0x30));
  EXPECT_EQ(2u, windows());  // the differing confirmation brings the window back
  EXPECT_EQ("Secret-1", saved(0x30));
  EXPECT_EQ(0u, st()->container_state & KCAR_CSTATE_AWAITING_PASSWORD);
  EXPECT_TRUE(set.flags & KCAR_SET_PASSWORD);
}

TEST_F(windows_wnd, SilentHandleNeverMakesAPasswordlessContainer) {
  KCAR_SET_INFO set;
  new_container(set);
  script("two ok \"a\" \"a\"\n");
  prov()->flags |= PROV_FLAG_SILENT;
  EXPECT_EQ(AZU_NTE_SILENT_CONTEXT, PerformAuth(c(), prov(), cp(), 0x30));
  EXPECT_EQ(AZU_NTE_SILENT_CONTEXT, CallPasswordWindow(c(), prov(), cp(), RZUI_MODE_ASK, 0x30, 0, 0));
  prov()->flags &= ~PROV_FLAG_SILENT;
  EXPECT_EQ(0u, windows());
  EXPECT_TRUE(set.flags & KCAR_SET_PASSWORD);
}

TEST_F(windows_wnd, CancelAndAnExhaustedScriptAnswerCancelled) {
  software("pw");
  script("pin cancel\n");
  EXPECT_EQ(KCAR_CANCELLED, PerformAuth(c(), prov(), cp(), 0x30));
  EXPECT_EQ(KCAR_CANCELLED, PerformAuth(c(), prov(), cp(), 0x30));
  EXPECT_NE(std::string::npos, transcript().find("script exhausted"));
  EXPECT_EQ(0u, st()->container_state & KCAR_CSTATE_WINDOW_OPEN);
}

TEST_F(windows_wnd, TheWindowShowsTheCarrierAndTheContainer) {
  software("pw");
  script("pin ok \"pw\"\n");
  ASSERT_EQ(0u, PerformAuth(c(), prov(), cp(), 0x30));
  std::string t = transcript();
  EXPECT_NE(std::string::npos, t.find("Password - Key carrier")) << t;
  EXPECT_NE(std::string::npos, t.find("Harness Provider: enter the password of the key container")) << t;
}

TEST_F(windows_wnd, CatalogueFormatsNeedExactlyTwoStrings) {
  struct {
    const char* text;
    const char* fallback;
    const char* expect;
  } cases[] = {
      {"%s asks for the %s", "unused %s %s", "P asks for the T"},
      {"%d and %s", "%s: %s", "P: T"},
      {"%s %s %s", "%s: %s", "P: T"},
      {"%n", nullptr, nullptr},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.text);
    char* t = kcar_strdup(c(), k.text);
    uint32_t r = include_strings_to_string(c(), &t, "P", "T", k.fallback);
    if (k.expect == nullptr) {
      EXPECT_EQ(KCAR_MISSING_TEXT, r);
    } else {
      ASSERT_EQ(0u, r);
      EXPECT_STREQ(k.expect, t);
    }
    rFreeMemory(c(), t);
  }
  char* title = nullptr;
  ASSERT_EQ(0u, get_full_title(c(), 2140, &title));
  EXPECT_STREQ("Password - Key carrier", title);
  rFreeMemory(c(), title);
  EXPECT_EQ(AZU_NTE_FAIL, get_full_title(c(), 1, &title));
}

TEST_F(windows_wnd, SecondBlockOfAnOldPassword) {
  card("1234");
  st()->auth[1].min_length = 0;  // a role that takes an empty password
  struct {
    const char* what;
    std::string block;
    uint32_t expect, role;
    const char* text;
  } cases[] = {
      {"role and terminator: an empty old password", std::string("\x22\0\0\0\0", 5), 0, 0x22, ""},
      {"a text", std::string("\x22\0\0\0" "1234\0", 9), 0, 0x22, "1234"},
      {"position 0: none", std::string("\0\0\0\0x\0", 6), 0, 0, nullptr},
      {"four bytes", std::string("\x22\0\0\0", 4), AZU_ERROR_INVALID_PARAMETER, 0, nullptr},
      {"an inner zero", std::string("\x22\0\0\0" "12\0" "4\0", 9), AZU_ERROR_INVALID_PARAMETER, 0, nullptr},
      {"no final zero", std::string("\x22\0\0\0" "1234", 8), AZU_ERROR_INVALID_PARAMETER, 0, nullptr},
      {"an absent position", std::string("\x12\0\0\0" "1\0", 6), AZU_ERROR_INVALID_PARAMETER, 0, nullptr},
      {"a role above 0x5F", std::string("\x62\0\0\0\0", 5), AZU_ERROR_INVALID_PARAMETER, 0, nullptr},
  };
  for (auto& k : cases) {
    SCOPED_TRACE(k.what);
    CRYPT_PIN_WND_SOURCE_PARAM src{};
    src.old_block_length = static_cast<uint32_t>(k.block.size());
    src.old_block = reinterpret_cast<unsigned char*>(k.block.data());
    uint32_t role = 0;
    KCAR_PASSWORD_ENTRY* old = nullptr;
    EXPECT_EQ(k.expect, wnd_old_password(c(), cp(), &src, &role, &old));
    EXPECT_EQ(k.role, role);
    if (k.text != nullptr) {
      ASSERT_NE(nullptr, old);
      EXPECT_STREQ(k.text, old->text);
    } else {
      EXPECT_EQ(nullptr, old);
    }
    DeletePasswordEntry(c(), old);
  }
  CRYPT_PIN_WND_SOURCE_PARAM none{};
  uint32_t role = 1;
  KCAR_PASSWORD_ENTRY* old = nullptr;
  EXPECT_EQ(0u, wnd_old_password(c(), cp(), &none, &role, &old));
  none.old_block_length = 5;
  EXPECT_EQ(AZU_ERROR_INVALID_PARAMETER, wnd_old_password(c(), cp(), &none, &role, &old));
}

TEST_F(windows_wnd, WindowInformationForAWindowHandle) {
  uint32_t len = 10;
  uint8_t buf[56] = {};
  EXPECT_FALSE(kcar_pin_info_wnd(c(), nullptr, &len, buf));
  EXPECT_EQ(56u, len);
  EXPECT_EQ(AZU_ERROR_MORE_DATA, rGetLastError(car->c));
  len = sizeof(buf);
  EXPECT_FALSE(kcar_pin_info_wnd(c(), nullptr, &len, buf));
  EXPECT_EQ(KCAR_BAD_AUTH_CHANGE, rGetLastError(car->c));
}

}  // namespace
}  // namespace authtest
