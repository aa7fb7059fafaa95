// Every freed heap block is scanned for canary PINs while authentication runs through the windows,
// the saved-password store and PIN changes: a copy of a secret freed without zeroing fails the
// test. Needs the AddressSanitizer build (its free hook).
#include <cstring>

#include "auth_fixture.h"
#include "freed_secrets.h"

namespace authtest {
namespace {

// Short enough that the test carrier's own strings keep them inline, never on the heap.
const char kCanary[] = "Qx8Canary27z";
const char kCanary2[] = "Jm4Canary63w";

class secrets : public AuthCar {};

TEST_F(secrets, NoFreedBlockHoldsAPinOrPassword) {
  if (!azu::test::FreedSecretScan::available()) GTEST_SKIP() << "needs the AddressSanitizer build";
  azu::test::FreedSecretScan scan({kCanary, kCanary2});
  card(kCanary, "87654321");
  st()->auth_positions[1] = static_cast<uint16_t>(st()->auth_positions[1] | 0xC);  // the user PIN in the store
  script(std::string("pin ok \"wrong\"\npin ok \"") + kCanary + "\"\ntwo ok \"" + kCanary2 + "\" \"" + kCanary2 +
         "\"\n");
  scan.start();
  // A wrong PIN and the right one through the window; saved in the encrypted store.
  EXPECT_EQ(0u, PerformAuth(c(), prov(), cp(), 0x22));
  KCAR_SAVED_PASSWORD* pw = nullptr;
  EXPECT_EQ(0u, GetMyPassword(c(), prov(), cp(), 0x22, &pw));
  DeletePassword(c(), pw);
  // The change window of the logged-in user: the new PIN twice.
  CONTAINER_HANDLE* h = handle();
  KCAR_PIN_RECORD window{4, nullptr};
  EXPECT_TRUE(entry([&] { return kcar_change_pin(c(), h, &window); }));
  // A PIN given as text, the change-authentication record, forgetting.
  KCAR_PIN_RECORD text{0, kCanary2};
  EXPECT_TRUE(entry([&] { return kcar_set_pin(c(), h, &text, 0); }));
  KCAR_CHANGE_AUTH_RECORD rec{};
  rec.operation = 240;
  rec.target = 2;
  std::strcpy(rec.target_password, kCanary);
  rec.authenticating = 2;
  std::strcpy(rec.authenticating_password, kCanary2);
  EXPECT_TRUE(entry([&] { return kcar_change_auth(c(), h, &rec, 0); }));
  std::memset(&rec, 0, sizeof(rec));
  EXPECT_EQ(0u, Logout(c(), prov(), cp()));
  // A software container password through the same procedure. The test's own files and the test
  // carrier's records are not scanned.
  scan.stop();
  car.reset();
  car = std::make_unique<kcartest::Car>();
  software(kCanary);
  script(std::string("pin ok \"") + kCanary + "\"\n");
  scan.start();
  EXPECT_EQ(0u, PerformAuth(c(), prov(), cp(), 0x30));
  EXPECT_EQ(0u, clear_password_cache(c(), prov()->manager));
  ui::testing::setBackend(nullptr);
  scan.stop();
  EXPECT_EQ(0, scan.hits()) << "a freed block held a secret (SECRETS_TRACE=1 shows where)";
}

}  // namespace
}  // namespace authtest
