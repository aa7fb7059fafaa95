// The authentication procedure on the test carrier with windows answered by the script backend:
// the software tries counter, saved and default passwords, card PINs, unblocking, the callback
// media modules use for saved PINs.
#include <cstring>
#include <string>

#include "auth_fixture.h"
#include "azu/status.h"

namespace authtest {
namespace {

// Runs the whole authentication procedure, from saved and default passwords through the check to
// the windows, and verifies what each outcome leaves behind. A test prepares a software container
// or a card, optionally scripts the window answers, and then either checks one text directly or
// calls PerformAuth or AutoAuth. The script is consumed in order, one line for each window, so the
// number of windows shown is part of most results. Software containers count tries in
// st()->password_tries, whereas a card counts them itself and the provider mirrors the number in
// its descriptor.
class procedure : public AuthCar {
 protected:
  // Wraps a text in a password entry, has it checked and frees the entry whatever the result, so a
  // test can compare the returned code directly. The code defaults to 0x30, the container
  // password.
  uint32_t check(const char* text, uint32_t mode = 0, uint32_t code = 0x30) {
    KCAR_PASSWORD_ENTRY* e = nullptr;
    EXPECT_EQ(0u, CreateNewPassword(c(), cp(), code, text, &e));
    uint32_t r = ShowPassword(c(), prov(), cp(), e, mode);
    DeletePasswordEntry(c(), e);
    return r;
  }
  // Counts how often a function code occurs in the calls recorded for the carrier, refused ones
  // included.
  size_t count(uint32_t function) {
    size_t n = 0;
    for (uint32_t code : testcar::codes(kCar)) n += code == function;
    return n;
  }
};

TEST_F(procedure, SoftwareTriesAreUsedBeforeTheCheck) {
  software("right");
  // Two numbers are needed: the manager's is the configured limit a success resets to, the state's
  // is the counter that runs down.
  prov()->manager->password_tries = 3;
  st()->password_tries = 3;
  // The try is taken off before the comparison, so the third wrong password still answers "wrong"
  // although it leaves 0.
  for (uint32_t left : {2u, 1u, 0u}) {
    EXPECT_EQ(KCAR_WRONG_PIN, check("wrong"));
    EXPECT_EQ(left, st()->password_tries);
  }
  // With the counter at 0 even the right password is refused, since the counter is looked at
  // first.
  EXPECT_EQ(KCAR_PIN_BLOCKED, check("right"));
  // A new context starts with the configured number; a right password resets the counter.
  st()->password_tries = 3;
  EXPECT_EQ(KCAR_WRONG_PIN, check("wrong"));
  EXPECT_EQ(0u, check("right"));
  EXPECT_EQ(3u, st()->password_tries);
}

// Only the empty text fits a container without a password; any other text counts as wrong, and
// AutoAuth succeeds without asking.
TEST_F(procedure, ContainerWithoutPassword) {
  software(nullptr);
  EXPECT_EQ(KCAR_WRONG_PIN, check("anything"));
  EXPECT_EQ(0u, check(""));
  EXPECT_EQ(0u, AutoAuth(c(), prov(), cp(), 0x30));
}

TEST_F(procedure, WrongPasswordThenRightWithTheTriesWarning) {
  software("right");
  script("pin ok \"wrong\"\npin ok \"right\"\n");
  EXPECT_EQ(0u, PerformAuth(c(), prov(), cp(), 0x30));
  EXPECT_EQ(2u, windows());
  std::string t = transcript();
  // The first transcript line belongs to the first window, which must not warn. The warning is
  // searched from the line break on: one wrong password out of five leaves 4.
  size_t second = t.find('\n');
  ASSERT_NE(std::string::npos, second);
  EXPECT_EQ(std::string::npos, t.substr(0, second).find("Tries left"));
  EXPECT_NE(std::string::npos, t.find("Tries left: 4", second)) << t;
  EXPECT_EQ("right", saved(0x30));
  // The container format reads it back with the form the check accepted.
  KCAR_SAVED_PASSWORD* pw = nullptr;
  ASSERT_EQ(0u, GetMyPassword(c(), prov(), cp(), 0x30, &pw));
  EXPECT_STREQ("right", pw->text);
  EXPECT_NE(0u, pw->text_form);
  // GetMyPassword hands over an object that the caller has to free.
  DeletePassword(c(), pw);
}

// The saved "old" is tried without a window and fails; the window's answer then replaces it, so
// the next authentication won't start with the stale one.
TEST_F(procedure, StaleSavedContainerPasswordIsDroppedAndAskedAgain) {
  software("new");
  save(0x30, "old");
  script("pin ok \"new\"\n");
  EXPECT_EQ(0u, PerformAuth(c(), prov(), cp(), 0x30));
  EXPECT_EQ(1u, windows());
  EXPECT_EQ("new", saved(0x30));
}

TEST_F(procedure, StaleSavedCardPinIsTriedOnceThenTheWindowAsks) {
  card("1234");
  save(0x22, "9999", 2);
  script("pin ok \"1234\"\n");
  EXPECT_EQ(0u, PerformAuth(c(), prov(), cp(), 0x22));
  EXPECT_EQ(1u, windows());
  // One login with the saved "9999" and one with the typed "1234". A third would mean the stale
  // PIN was sent again, wasting one of the card's tries.
  EXPECT_EQ(2u, count(READER_FUN_LOGIN_EX));
  EXPECT_EQ("1234", saved(0x22));
}

// When no window may help, the result must be a real error. AutoAuth answers the position's code
// 0x30 in such a case, which these two callers must not pass on.
TEST_F(procedure, SilentSoftwareAuthenticationNeverAnswersARestoreCode) {
  software("pw");
  EXPECT_EQ(KCAR_NOT_AUTHENTICATED, DoSoftwareAuthentication(c(), prov(), cp(), 0x30, nullptr));
  prov()->flags |= PROV_FLAG_SILENT;
  EXPECT_EQ(KCAR_NOT_AUTHENTICATED, PerformAuth(c(), prov(), cp(), 0x30));
  prov()->flags &= ~PROV_FLAG_SILENT;
}

// Unlike the software counter, a card reports the block at once: the wrong PIN that uses up the
// last try already answers KCAR_PIN_BLOCKED. With 3 tries the same PIN is just wrong and leaves 2.
TEST_F(procedure, CardWithNoTriesLeftIsBlocked) {
  card("1234");
  testcar::with(kCar, [](testcar::Carrier& c) { c.pins[0x20].tries = 1; });
  EXPECT_EQ(KCAR_PIN_BLOCKED, check("0000", 0, 0x22));
  EXPECT_EQ(0u, st()->auth[1].tries_left);
  testcar::with(kCar, [](testcar::Carrier& c) {
    c.pins[0x20].tries = 3;
    c.pins[0x20].blocked = false;
  });
  EXPECT_EQ(KCAR_WRONG_PIN, check("0000", 0, 0x22));
  EXPECT_EQ(2u, st()->auth[1].tries_left);
}

TEST_F(procedure, UnblockByChangingUnderTheAdministratorPin) {
  card("1234", "87654321", 0x200);
  testcar::with(kCar, [](testcar::Carrier& c) {
    c.pins[0x20].blocked = true;
    c.pins[0x20].tries = 0;
    c.pins[0x20].blocked_state = 0x252D1210u;  // the administrator must log in
  });
  // The first window takes the administrator PIN, the second the new user PIN typed twice. No
  // window asks for the user PIN afterwards, because the change itself completes the
  // authentication.
  script("pin ok \"87654321\"\ntwo ok \"5678\" \"5678\"\n");
  EXPECT_EQ(0u, PerformAuth(c(), prov(), cp(), 0x22));
  EXPECT_EQ(2u, windows());
  auto user = testcar::with(kCar, [](testcar::Carrier& c) { return c.pins[0x20]; });
  EXPECT_FALSE(user.blocked);
  EXPECT_EQ("5678", user.pin);
}

TEST_F(procedure, ADeclinedUnblockLeavesTheOperationBlocked) {
  card("1234", "87654321", 0x200);
  testcar::with(kCar, [](testcar::Carrier& c) {
    c.pins[0x20].blocked = true;
    c.pins[0x20].tries = 0;
    c.pins[0x20].blocked_state = 0x252D1210u;
  });
  script("pin cancel\n");  // the administrator's window of the unblock, closed
  // Closing the window doesn't answer KCAR_CANCELLED: the caller still learns that the PIN is
  // blocked.
  EXPECT_EQ(KCAR_PIN_BLOCKED, PerformAuth(c(), prov(), cp(), 0x22));
  EXPECT_EQ(1u, windows());
  EXPECT_TRUE(testcar::with(kCar, [](testcar::Carrier& c) { return c.pins[0x20].blocked; }));
}

TEST_F(procedure, UnblockByAdministratorLoginAndTriesReset) {
  card("1234", "87654321", 0x100);
  testcar::with(kCar, [](testcar::Carrier& c) {
    c.pins[0x20].blocked = true;
    c.pins[0x20].tries = 0;
  });
  // Here the user PIN stays as it was: the administrator logs in, the tries are cleared once, and
  // the second window asks for the old PIN.
  script("pin ok \"87654321\"\npin ok \"1234\"\n");
  EXPECT_EQ(0u, PerformAuth(c(), prov(), cp(), 0x22));
  EXPECT_EQ(2u, windows());
  EXPECT_EQ(1u, count(READER_FUN_CLEAR_TRIES));
  EXPECT_TRUE(testcar::with(kCar, [](testcar::Carrier& c) { return c.pins[0x20].authenticated; }));
}

TEST_F(procedure, BlockedWithoutUnblockingStaysBlocked) {
  card("1234");
  testcar::with(kCar, [](testcar::Carrier& c) { c.pins[0x20].blocked = true; });
  script("pin ok \"1234\"\n");
  EXPECT_EQ(KCAR_PIN_BLOCKED, PerformAuth(c(), prov(), cp(), 0x22));
  // The scripted answer is never used, as asking for a PIN that can't be accepted would be
  // pointless.
  EXPECT_EQ(0u, windows());
}

TEST_F(procedure, ConfiguredDefaultPasswordUpTo160Characters) {
  // 160 is the longest password allowed; 20 covers an ordinary length.
  for (size_t n : {160u, 20u}) {
    SCOPED_TRACE(n);
    TearDown();
    SetUp();
    software(nullptr);
    const std::string pw(n, 'd');
    protect_with(cp(), pw.c_str());
    ASSERT_EQ(0u, car_passwd_default_set(c(), prov(), cp(), 0x30, pw.c_str()));
    EXPECT_EQ(0u, AutoAuth(c(), prov(), cp(), 0x30));
    EXPECT_EQ(pw, saved(0x30));
  }
  // A wrong stored default is cleared.
  DeleteMyPasswordStatus(c(), cp(), 0x30);
  // The saved password had to be forgotten first, or AutoAuth would succeed with it and never
  // reach the default. The container still has the 20-character password, so "not it" fails, and
  // the position's code 0x30 says that authentication is still needed.
  ASSERT_EQ(0u, car_passwd_default_set(c(), prov(), cp(), 0x30, "not it"));
  EXPECT_EQ(0x30u, AutoAuth(c(), prov(), cp(), 0x30));
  char* left = nullptr;
  EXPECT_EQ(AZU_ERROR_FILE_NOT_FOUND, car_get_default_passwd(c(), prov(), cp(), 0x30, &left));
}

TEST_F(procedure, CarriersOwnDefaultPinNeedsNoWindow) {
  card("0000", "", 0x400);  // the user PIN is still the carrier's default
  testcar::with(kCar, [](testcar::Carrier& c) { c.pins[0x20].default_pin = "0000"; });
  // An empty script answers no window, so success can only come from the default PIN.
  script("");
  EXPECT_EQ(0u, PerformAuth(c(), prov(), cp(), 0x22));
  EXPECT_EQ(0u, windows());
  EXPECT_EQ("0000", saved(0x22));
  // The provider's PIN information says so.
  st()->names->name_flags &= static_cast<uint8_t>(~KCAR_NAME_NO_CONTAINER);
  uint8_t info[16] = {};
  uint32_t len = sizeof(info);
  CONTAINER_HANDLE* h = handle();
  ASSERT_TRUE(entry([&] { return kcar_pin_info(c(), h, &len, info); }));
  EXPECT_EQ(5u, info[0]);
  EXPECT_EQ(0x22u, info[12]);
  // Switched off, the default is not tried.
  DeleteMyPasswordStatus(c(), cp(), 0x22);
  st()->no_default_passwords = 1;
  // The procedure now goes on to a window, and without a scripted answer that ends as cancelled.
  EXPECT_EQ(KCAR_CANCELLED, PerformAuth(c(), prov(), cp(), 0x22));
}

TEST_F(procedure, CachedPasswordCallbackForMediaModules) {
  card("1234");
  save(0x22, "1234", 2);
  CARRIER_PROVIDER_INFO info{};
  info.call_ctx = c();
  info.carrier_ctx = cp();
  info.provider_ctx = prov();
  char buf[8] = {};
  KCAR_CACHED_PASSWORD_BUFFER pair{4, buf};
  // The text needs 5 bytes with its terminator, but the length reported is 4 without it. A caller
  // must therefore allocate one byte more than it is told.
  EXPECT_EQ(AZU_ERROR_MORE_DATA, Carrier_GetCachedPassword(info, 0x22, &pair));
  EXPECT_EQ(4u, pair.length);
  pair = {5, buf};
  EXPECT_EQ(0u, Carrier_GetCachedPassword(info, 0x22, &pair));
  EXPECT_STREQ("1234", buf);
  // A null buffer is a size query and succeeds, unlike a buffer that is too small.
  pair = {0, nullptr};
  EXPECT_EQ(0u, Carrier_GetCachedPassword(info, 0x22, &pair));
  EXPECT_EQ(4u, pair.length);
  EXPECT_EQ(AZU_NTE_BAD_KEY_STATE, Carrier_GetCachedPassword(info, 0x30, &pair));
  EXPECT_EQ(AZU_ERROR_INVALID_PARAMETER, Carrier_GetCachedPassword(info, 0, &pair));
  DeleteMyPasswordStatus(c(), cp(), 0x22);
  EXPECT_EQ(AZU_ERROR_FILE_NOT_FOUND, Carrier_GetCachedPassword(info, 0x22, &pair));
}

}  // namespace
}  // namespace authtest
