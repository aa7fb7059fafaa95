// Authentication positions filled from the carrier, the policy filter, the provider's PIN answers,
// logging out; the carrier's login calls with their PIN conversion and post actions.
#include <cstring>
#include <string>

#include "auth_fixture.h"
#include "azu/status.h"
#include "azu/support/codepage.h"

namespace authtest {
namespace {

// Runs the authentication core against the test carrier and compares what the provider derives
// with what the carrier was told and what it received. The fixture sets up a carrier, container
// and provider; a test then changes the carrier's record or the state behind st(), makes one call
// and reads back results, flags or the recorded carrier calls. Carrier properties that shape the
// positions go in through carrier() or card() before anything is read, so a test needing a second
// carrier tears the fixture down and sets it up again. Descriptors are indexed from zero: position
// 2, code 0x22, is st()->auth[1].
class positions : public AuthCar {};

// Each row pairs carrier bits with the flags that must appear and those that must not. Bits 0x2
// and 0x20 give position 2 and make it the main one, so the main code is 0x22. The last two rows
// check dependent bits: 0x80, 0x100 and 0x200 are dropped without an unblocking position, and
// 0x20, 0x40 and 0x800 without position 2.
TEST_F(positions, FlagsAndDescriptorsFromTheCarrier) {
  struct Case {
    const char* what;
    uint32_t password_flags;
    uint32_t main, unblock;
    uint32_t flags_set, flags_clear;
  } cases[] = {
      {"container password only", 0x4, 0x30, 0, KCAR_AUTH_POS3, KCAR_AUTH_POS2 | KCAR_AUTH_MAIN_IS_2},
      {"user PIN is the main position", 0x2 | 0x20, 0x22, 0, KCAR_AUTH_POS2 | KCAR_AUTH_MAIN_IS_2, KCAR_AUTH_POS3},
      {"administrator unblocks by change", 0x2 | 0x20 | 0x1 | 0x200, 0x22, 0x12,
       KCAR_AUTH_POS1 | KCAR_AUTH_UNBLOCK_CHANGE, KCAR_AUTH_UNBLOCK_LOGIN},
      {"unblocking bits need an unblocking position", 0x2 | 0x20 | 0x80 | 0x100 | 0x200, 0x22, 0, 0,
       KCAR_AUTH_UNBLOCK_LOGIN | KCAR_AUTH_UNBLOCK_RESET | KCAR_AUTH_UNBLOCK_CHANGE},
      {"main-position bits need position 2", 0x4 | 0x20 | 0x40 | 0x800, 0x30, 0, 0,
       KCAR_AUTH_MAIN_IS_2 | KCAR_AUTH_POS2_UNBLOCKS | KCAR_AUTH_RESTORE_1},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.what);
    // A fresh fixture for each row keeps flags and descriptors of the previous carrier out of the
    // result.
    TearDown();
    SetUp();
    carrier([&](testcar::Carrier& c) {
      c.password_flags = k.password_flags;
      // Each pair joins the carrier's role number to the provider's code: the limits are set on
      // role 0x20, while the provider names the same PIN 0x22.
      c.role_codes = {{0x30, 0x30}, {0x20, 0x22}, {0x10, 0x12}};
      c.pins[0x20].min_length = 6;
      c.pins[0x20].max_length = 12;
      c.pins[0x20].phrase = "on the back of the card";
    });
    EXPECT_EQ(k.main, auth_main_code(cp()));
    EXPECT_EQ(k.unblock, auth_unblocking_code(cp()));
    // Masking lets a row ignore flags it doesn't mention. With flags_set 0 this comparison holds
    // by itself, and the row rests on flags_clear below.
    EXPECT_EQ(k.flags_set, st()->auth_flags & k.flags_set);
    EXPECT_EQ(0u, st()->auth_flags & k.flags_clear);
    if (k.password_flags & 0x2) {
      const KCAR_AUTH_DESCRIPTOR& d = st()->auth[1];
      EXPECT_EQ(6u, d.min_length);
      EXPECT_EQ(12u, d.max_length);
      EXPECT_EQ("on the back of the card", d.phrase);
      EXPECT_EQ(10u, d.tries_left);
    }
    if (k.password_flags & 0x4) {
      EXPECT_EQ(160u, st()->auth[2].max_length);
    }
  }
}

// The length argument works both ways: a null buffer asks for the size, and 19 bytes, one short of
// the needed 20, fail with AZU_ERROR_MORE_DATA instead of giving a partial answer.
TEST_F(positions, AuthenticationInformationOfOnePosition) {
  card("1234");
  CONTAINER_HANDLE* h = handle();
  uint32_t len = 0;
  ASSERT_TRUE(entry([&] { return kcar_auth_info(c(), h, &len, nullptr); }));
  EXPECT_EQ(20u, len);
  uint8_t buf[64] = {};
  len = 19;
  EXPECT_FALSE(entry([&] { return kcar_auth_info(c(), h, &len, buf); }));
  EXPECT_EQ(AZU_ERROR_MORE_DATA, rGetLastError(car->c));
  // Reset to the full capacity of 64, because the call reads it as the room available and then
  // overwrites it with the 20 bytes used.
  len = sizeof(buf);
  ASSERT_TRUE(entry([&] { return kcar_auth_info(c(), h, &len, buf); }));
  EXPECT_EQ(20u, len);
  EXPECT_EQ(1u, buf[0]);            // one entry
  EXPECT_EQ(0x2u, buf[4]);          // main position 2
  EXPECT_EQ(2u, buf[8]);            // position 2
  EXPECT_EQ(2u, buf[9]);            // card PIN
  EXPECT_EQ(4u, buf[12]);           // minimum
  EXPECT_EQ(16u, buf[16]);          // maximum
}

// A password passes only if all patterns match: "abc1" fits both, while "abcd" fits the first and
// fails for want of a digit. Pattern failures, a text of 161 characters and a null text share one
// error code, and the last two are refused even without a list.
TEST_F(positions, PasswordFilter) {
  car_list_ list;
  car_list_init(&list, mp_work_terminator);
  EXPECT_EQ(0u, password_filter("anything", &list));
  // Whole-text patterns.
  car_list_push_back(c(), &list, kcar_strdup(c(), "[a-z0-9]+"));
  car_list_push_back(c(), &list, kcar_strdup(c(), ".*[0-9].*"));
  EXPECT_EQ(0u, password_filter("abc1", &list));
  EXPECT_EQ(KCAR_BAD_PIN_LENGTH, password_filter("abcd", &list));
  EXPECT_EQ(KCAR_BAD_PIN_LENGTH, password_filter(std::string(161, '1').c_str(), nullptr));
  EXPECT_EQ(KCAR_BAD_PIN_LENGTH, password_filter(nullptr, nullptr));
  car_list_clear(c(), &list);
}

// With the flag set, the tail starts after the last underscore, so the first text gives "456" and
// not "123_456". A text with no underscore, or with its only one in front, comes back whole, which
// avoids cutting "_lead" down to "lead".
TEST_F(positions, UniqueTailForPasswords) {
  struct {
    const char* text;
    int flag;
    const char* expect;
  } cases[] = {{"rutok_123_456", 1, "456"}, {"plain", 1, "plain"}, {"_lead", 1, "_lead"}, {"a_b", 0, "a_b"}};
  for (const auto& k : cases) EXPECT_STREQ(k.expect, get_unique_for_password_string(k.text, k.flag)) << k.text;
}

TEST_F(positions, PasswordWordAndPinInformation) {
  software(nullptr);
  CONTAINER_HANDLE* h = handle();
  char term[64] = {};
  uint32_t len = sizeof(term);
  ASSERT_TRUE(entry([&] { return kcar_get_passwd_term(c(), h, term, &len, 0); }));
  EXPECT_STREQ("password", term);
  EXPECT_FALSE(entry([&] { return kcar_get_passwd_term(c(), h, term, &len, 2); }));
  EXPECT_EQ(AZU_NTE_BAD_FLAGS, rGetLastError(car->c));
  // A container without a password: source type 5; with one: 0.
  uint8_t info[16] = {};
  // len still holds the length from the password word calls, so it is set again to the size of
  // info.
  len = sizeof(info);
  ASSERT_TRUE(entry([&] { return kcar_pin_info(c(), h, &len, info); }));
  EXPECT_EQ(5u, info[0]);
  EXPECT_EQ(160u, info[8]);
  EXPECT_EQ(0x30u, info[12]);
  // The container gets its password while the handle stays open; the changed source type shows
  // that the answer follows the container's present state.
  protect_with(cp(), "pw");
  ASSERT_TRUE(entry([&] { return kcar_pin_info(c(), h, &len, info); }));
  EXPECT_EQ(0u, info[0]);
}

TEST_F(positions, PasswordWordOfTheContainerOnACardWithoutContainers) {
  carrier([](testcar::Carrier& c) { c.password_flags = 0x4; });
  // Set before the handle is made. With this flag, asking for the container's password word (3)
  // fails even as a size query with a null buffer.
  st()->names->name_flags |= KCAR_NAME_NO_CONTAINER;
  CONTAINER_HANDLE* h = handle();
  uint32_t len = 0;
  EXPECT_FALSE(entry([&] { return kcar_get_passwd_term(c(), h, nullptr, &len, 3); }));
  EXPECT_EQ(AZU_NTE_BAD_FLAGS, rGetLastError(car->c));
}

TEST_F(positions, LogoutOfASoftwareContainerKeepsTheCarrierLoggedIn) {
  software("pw");
  save(0x30, "pw");
  ASSERT_EQ("pw", saved(0x30));
  EXPECT_EQ(0u, Logout(c(), prov(), cp()));
  EXPECT_EQ("<none>", saved(0x30));
  // The container password is checked in software, so the logout must forget it without sending
  // the carrier a logout that would end other logins.
  for (uint32_t code : testcar::codes(kCar)) EXPECT_NE(READER_FUN_LOGOUT, code);
  // A card position is logged out on the carrier.
  TearDown();
  // Starting over keeps the carrier calls of the software half apart from those of the card half.
  SetUp();
  card("1234");
  save(0x22, "1234", 2);
  EXPECT_EQ(0u, Logout(c(), prov(), cp()));
  EXPECT_EQ("<none>", saved(0x22));
  bool logged_out = false;
  for (uint32_t code : testcar::codes(kCar)) logged_out |= code == READER_FUN_LOGOUT;
  EXPECT_TRUE(logged_out);
}

// ---- carrier login calls ----

class carrier_calls : public AuthCar {};

// The wrong-PIN answers here are intended: the login only has to reach the carrier, whose
// last_login shows the exact bytes it received.
TEST_F(carrier_calls, PinConversionToUtf8) {
  card("1234");
  testcar::with(kCar, [](testcar::Carrier& c) { c.pins[0x20].utf8 = true; });
  // The carrier's own setting was changed after card(), so the descriptor of position 2 is
  // switched to UTF-8 by hand as well.
  st()->auth[1].utf8 = 1;
  // A 160-byte single-byte PIN whose UTF-8 form is longer than 160 bytes.
  const std::string cyrillic(160, '\xE0');
  // In CP1251 the byte E0 is a Cyrillic letter that takes two bytes in UTF-8, so 160 bytes grow to
  // 320. The length must therefore be checked after the conversion, not only before it. The
  // setting holds until the null call below.
  support_set_current_encoding("ru_RU.CP1251");
  uint32_t tries = 0;
  EXPECT_EQ(KCAR_BAD_PIN_LENGTH, car_simple_login(c(), prov(), cp(), 0x22, cyrillic.c_str(), &tries));
  KCAR_PASSWORD_ENTRY cur{}, next{};
  cur.code = next.code = 0x22;
  std::memcpy(cur.text, "1234", 4);
  // Fills 160 bytes of the new text, the longest password allowed, so the refusal comes from the
  // converted length.
  std::memcpy(next.text, cyrillic.data(), 160);
  EXPECT_EQ(KCAR_BAD_PIN_LENGTH, car_change_password_under_login(c(), prov(), cp(), &cur, &next, 1));
  // A short one reaches the carrier in UTF-8.
  EXPECT_EQ(KCAR_WRONG_PIN, car_simple_login(c(), prov(), cp(), 0x22, "\xE0\xE1", &tries));
  // Two CP1251 letters, E0 and E1, arrive as the four bytes D0 B0 D0 B1.
  EXPECT_EQ("\xD0\xB0\xD0\xB1", testcar::with(kCar, [](testcar::Carrier& c) { return c.pins[0x20].last_login; }));
  // Under a UTF-8 code page nothing is converted.
  support_set_current_encoding(nullptr);
  EXPECT_EQ(KCAR_WRONG_PIN, car_simple_login(c(), prov(), cp(), 0x22, "\xD0\xB0", &tries));
  // The two bytes arrive unchanged; converting them a second time as CP1251 would have made four.
  EXPECT_EQ("\xD0\xB0", testcar::with(kCar, [](testcar::Carrier& c) { return c.pins[0x20].last_login; }));
}

// The carrier's code is passed through as it is, not turned into one of the KCAR_ results. It
// equals what car_get_auth_state answers for a position that isn't logged in.
TEST_F(carrier_calls, ChangeWithoutAuthenticationReturnsTheLoginRequest) {
  card("1234");
  testcar::with(kCar, [](testcar::Carrier& c) { c.change_needs_login = true; });
  KCAR_PASSWORD_ENTRY cur{}, next{};
  cur.code = next.code = 0x22;
  std::memcpy(next.text, "5678", 4);
  // No current text: the carrier wants the user logged in, and the caller authenticates itself.
  EXPECT_EQ(0x252D1220u, car_change_password_under_login(c(), prov(), cp(), &cur, &next, 0));
}

// One call covers the whole exchange: the carrier refuses the first clear, a window takes the
// administrator PIN, and the clear is repeated under that login.
TEST_F(carrier_calls, ClearTriesAfterTheAdministratorLogsInThroughTheWindow) {
  card("1234", "87654321", 0x100);
  testcar::with(kCar, [](testcar::Carrier& c) {
    c.clear_needs_admin = true;
    c.pins[0x20].blocked = true;
    c.pins[0x20].tries = 0;
  });
  script("pin ok \"87654321\"\n");
  EXPECT_EQ(0u, car_clear_tries(c(), prov(), cp(), 0x22));
  size_t clears = 0;
  for (uint32_t code : testcar::codes(kCar)) clears += code == READER_FUN_CLEAR_TRIES;
  EXPECT_EQ(2u, clears);  // the refused one and the one the window performed
  EXPECT_FALSE(testcar::with(kCar, [](testcar::Carrier& c) { return c.pins[0x20].blocked; }));
  EXPECT_EQ(1u, windows());
}

TEST_F(carrier_calls, AuthenticationStates) {
  card("1234");
  // Before the login the state is the carrier's login request, afterwards it is 0; the same
  // position is asked both times, so only the login can explain the difference.
  EXPECT_EQ(0x252D1220u, car_get_auth_state(c(), prov(), cp(), 0x22));
  uint32_t tries = 0;
  ASSERT_EQ(0u, car_simple_login(c(), prov(), cp(), 0x22, "1234", &tries));
  EXPECT_EQ(0u, car_get_auth_state(c(), prov(), cp(), 0x22));
  // A SESPAKE role the carrier calls authenticated.
  EXPECT_EQ(AZU_NTE_NOT_SUPPORTED, car_get_auth_state(c(), prov(), cp(), 0x23));
}

}  // namespace
}  // namespace authtest
