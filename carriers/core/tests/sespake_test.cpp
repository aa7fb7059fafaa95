// SESPAKE logins against the card side of the test carrier, the secure-messaging sessions after
// them (every write and read of the carrier then passes the session keys of both sides), the
// session reuse, the counters, a changed verifier and the mends of the exchange.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <vector>

#include "azu/status.h"
#include "car_fixture.h"
#include "freed_secrets.h"
#include "kcar/auth.h"
#include "kcar/services.h"
#include "kcar/sespake.h"
#include "kcar/sm_cache.h"

namespace {

using kcartest::Car;

constexpr uint32_t kUserSespake = 0x23;
constexpr const char* kPassword = "Sesame-1";

// The fixture's carrier as a SESPAKE card: the user role of kind 3 with a verifier of the
// password, secure messaging of the type (carrier option 0x1).
void make_sespake(Car& car, uint32_t sm_type, uint32_t paramset = 2) {
  testcar::with(kcartest::kCar, [&](testcar::Carrier& c) {
    c.sespake = true;
    c.role_codes = {{0x20, kUserSespake}};
    c.password_flags = 0x22;
    c.pins[0x20] = testcar::PinRole{};
    c.fkc_flags = 0x1;
    c.sm_type = sm_type;
    vcard::Bytes salt(16);
    for (size_t i = 0; i < salt.size(); ++i) salt[i] = static_cast<uint8_t>(i * 7 + 1);
    c.responder.verifier = vcard::sespake::make_verifier(paramset, kPassword, salt, 1, false);
  });
  car.selected();
}

KCAR_PASSWORD_ENTRY entry_of(const char* text, uint32_t code = kUserSespake) {
  KCAR_PASSWORD_ENTRY e{};
  e.code = code;
  std::strncpy(e.text, text, 160);
  return e;
}

uint32_t login(Car& car, const char* text) {
  KCAR_PASSWORD_ENTRY e = entry_of(text);
  return ShowPassword(car.c, car.prov, car.cp, &e, 0);
}

size_t count(const std::vector<testcar::Call>& calls, uint32_t code) {
  return static_cast<size_t>(std::count_if(calls.begin(), calls.end(), [&](const testcar::Call& c) { return c.code == code; }));
}

std::vector<uint8_t> stored(uint32_t file) {
  return testcar::with(kcartest::kCar, [&](testcar::Carrier& c) { return c.data[0]["c1.000"][file]; });
}

std::vector<uint8_t> pattern(size_t n, uint8_t seed) {
  std::vector<uint8_t> v(n);
  for (size_t i = 0; i < n; ++i) v[i] = static_cast<uint8_t>(seed + i * 13);
  return v;
}

// Writes then reads file 5 of the folder through the core's file calls.
void round_trip(Car& car, const std::vector<uint8_t>& data, std::vector<uint8_t>& back) {
  ASSERT_EQ(0u, car_folder_open(car.c, car.prov, car.cp, "c1.000", 0));
  ASSERT_EQ(0u, car_file_write(car.c, car.prov, car.cp, 5, data.data(), data.size()));
  uint8_t* bytes = nullptr;
  size_t len = 0;
  ASSERT_EQ(0u, car_read_linear_file(car.c, car.prov, car.cp, 5, 0, &bytes, &len));
  back.assign(bytes, bytes + len);
  rFreeMemory(car.c, bytes);
}

// Every session type the card knows: a login switches secure messaging on, the card stores what
// the host wrote (decrypted and its MAC checked with the card's own keys) and the host reads back
// what it wrote; several writes keep both counters in step.
TEST(Sespake, LoginOpensSecureMessagingOfEveryType) {
  for (uint32_t type : {0u, 2u, 3u}) {
    SCOPED_TRACE(type);
    Car car;
    make_sespake(car, type);
    ASSERT_EQ(0u, login(car, kPassword));
    EXPECT_EQ(kUserSespake, car.cp->sm_session_id);
    EXPECT_TRUE(testcar::with(kcartest::kCar, [](testcar::Carrier& c) { return c.sm_on; }));
    for (uint8_t seed : {1, 2, 3}) {
      const std::vector<uint8_t> data = pattern(100 + seed * 37, seed);
      std::vector<uint8_t> back;
      round_trip(car, data, back);
      EXPECT_EQ(data, stored(5));
      EXPECT_EQ(data, back);
    }
  }
}

// A card whose session key differs from the host's stores other bytes than the host wrote and
// hands out reads that decrypt to other bytes than it holds.
TEST(Sespake, MismatchedCardKeyCorruptsVisibly) {
  Car car;
  make_sespake(car, 2);
  ASSERT_EQ(0u, login(car, kPassword));
  const std::vector<uint8_t> data = pattern(64, 9);
  std::vector<uint8_t> back;
  round_trip(car, data, back);
  ASSERT_EQ(data, back);
  testcar::with(kcartest::kCar, [](testcar::Carrier& c) { c.sm->corrupt_key(); });
  uint8_t* bytes = nullptr;
  size_t len = 0;
  ASSERT_EQ(0u, car_read_linear_file(car.c, car.prov, car.cp, 5, 0, &bytes, &len));
  EXPECT_NE(data, std::vector<uint8_t>(bytes, bytes + len));
  rFreeMemory(car.c, bytes);
  const std::vector<uint8_t> other = pattern(64, 10);
  car_file_write(car.c, car.prov, car.cp, 5, other.data(), other.size());
  EXPECT_NE(other, stored(5));
}

// A second login of the position with the same password takes the cached session: no round.
// Another password does not match the session's check value and runs a full exchange.
TEST(Sespake, SecondLoginReusesTheCachedSession) {
  Car car;
  make_sespake(car, 2);
  ASSERT_EQ(0u, login(car, kPassword));
  EXPECT_EQ(2u, count(testcar::calls(kcartest::kCar, true), READER_FUN_AUTH_CHALLENGE));
  ASSERT_EQ(0u, car_deselect_applet(car.c, car.cp));
  testcar::calls(kcartest::kCar, true);
  ASSERT_EQ(0u, login(car, kPassword));
  const auto calls = testcar::calls(kcartest::kCar, true);
  EXPECT_EQ(0u, count(calls, READER_FUN_AUTH_CHALLENGE));
  EXPECT_EQ(1u, count(calls, READER_FUN_SET_SM_STATE));
  std::vector<uint8_t> back;
  round_trip(car, pattern(40, 4), back);
  EXPECT_EQ(pattern(40, 4), back);
  EXPECT_EQ(KCAR_WRONG_PIN, login(car, "Sesame-2"));
  EXPECT_EQ(2u, count(testcar::calls(kcartest::kCar, true), READER_FUN_AUTH_CHALLENGE));
}

// The refusals: a wrong password (MAC_B mismatch), a MAC_B altered in its last byte, a
// neutral shared point (no second round), a spent counter (no round at all); none caches a
// session or leaves secure messaging on.
TEST(Sespake, RefusedExchangesCacheNothing) {
  struct Case {
    const char* what;
    const char* password;
    void (*arrange)(testcar::Carrier&);
    uint32_t status;
    size_t rounds;
  };
  const Case cases[] = {
      {"wrong password", "Sesame-0", [](testcar::Carrier&) {}, KCAR_WRONG_PIN, 2},
      {"MAC_B last byte", kPassword, [](testcar::Carrier& c) { c.flip_mac_b = true; }, KCAR_WRONG_PIN, 2},
      {"neutral point", kPassword, [](testcar::Carrier& c) { c.responder.fixed_beta = {0}; }, 0x8010006Au, 1},
      {"counter spent", kPassword,
       [](testcar::Carrier& c) {
         c.responder.has_counters = true;
         c.responder.counters[0] = c.responder.counters[1] = 5;
         c.responder.counters[2] = 0;
       },
       KCAR_PIN_BLOCKED, 0},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.what);
    Car car;
    make_sespake(car, 2);
    testcar::with(kcartest::kCar, k.arrange);
    EXPECT_EQ(k.status, login(car, k.password));
    EXPECT_EQ(k.rounds, count(testcar::calls(kcartest::kCar, true), READER_FUN_AUTH_CHALLENGE));
    EXPECT_EQ(0u, car.cp->sm_session_id);
    EXPECT_EQ(0, is_exist_sm_context(car.c, car.prov, car.cp, kUserSespake, kPassword));
    EXPECT_FALSE(testcar::with(kcartest::kCar, [](testcar::Carrier& c) { return c.sm_on; }));
  }
}

// Counters about to run out (3, 10, 10): a silent handle logs in all the same.
TEST(Sespake, LowCountersStillLogInSilently) {
  Car car;
  make_sespake(car, 2);
  testcar::with(kcartest::kCar, [](testcar::Carrier& c) {
    c.responder.has_counters = true;
    c.responder.counters[0] = c.responder.counter_limits[0] = 3;
  });
  car.st()->open_flags |= PROV_FLAG_SILENT;
  EXPECT_EQ(0u, login(car, kPassword));
  EXPECT_EQ(kUserSespake, car.cp->sm_session_id);
}

// Type 1 needs a MAC cipher of its own kind: AES answers 0x80090020 and caches nothing.
TEST(Sespake, TypeOneWithForeignMacCipherIsRefused) {
  Car car;
  make_sespake(car, 2);
  car.st()->sm_mode = 1;
  car.st()->sm_mac_cipher = 0x6610;
  EXPECT_EQ(AZU_NTE_FAIL, login(car, kPassword));
  EXPECT_EQ(0, is_exist_sm_context(car.c, car.prov, car.cp, kUserSespake, kPassword));
}

// A changed verifier: only the new password logs in afterwards, and the old session is gone.
TEST(Sespake, ChangedVerifierTakesOnlyTheNewPassword) {
  Car car;
  make_sespake(car, 2);
  ASSERT_EQ(0u, login(car, kPassword));
  const KCAR_PASSWORD_ENTRY fresh = entry_of("Sesame-2");
  ASSERT_EQ(0u, car_change_password_sespake(car.c, car.prov, car.cp, &fresh, 0));
  EXPECT_EQ(0u, car.cp->sm_session_id);
  const vcard::sespake::Verifier v = testcar::with(kcartest::kCar, [](testcar::Carrier& c) { return c.responder.verifier; });
  EXPECT_NE(0u, vcard::sespake::coord_len(v.paramset));
  EXPECT_GE(v.index, 1);
  EXPECT_LE(v.index, 3);
  EXPECT_EQ(KCAR_WRONG_PIN, login(car, kPassword));
  EXPECT_EQ(0u, login(car, "Sesame-2"));
}

// The index drawing: never 0, and a generator that only gives zero bytes runs out.
TEST(Sespake, NewIndexIsNeverZero) {
  Car car;
  for (int i = 0; i < 64; ++i) {
    uint8_t ind = 0;
    ASSERT_EQ(0u, get_new_ind(car.c, car.prov, 30, &ind));
    EXPECT_GE(ind, 1);
    EXPECT_LE(ind, 3);
  }
  PROV_CONTEXT zeros = *car.prov;
  zeros.random.generate = [](RZ_CALL_CTX_*, void*, unsigned char* buf, uint32_t len, uint32_t, void*, void*, void*) {
    std::memset(buf, 0, len);
    return 0u;
  };
  uint8_t ind = 9;
  EXPECT_EQ(0x8009001Du, get_new_ind(car.c, &zeros, 30, &ind));
}

// No freed block keeps the password, the card's key stream or a session key after a login with
// secure messaging and a verifier change.
TEST(Sespake, NoFreedBlockKeepsTheSecrets) {
  if (!azu::test::FreedSecretScan::available()) GTEST_SKIP() << "needs the AddressSanitizer build";
  azu::test::FreedSecretScan scan({kPassword, "Sesame-2"});
  {
    Car car;
    make_sespake(car, 3);
    scan.start();
    ASSERT_EQ(0u, login(car, kPassword));
    std::vector<uint8_t> back;
    round_trip(car, pattern(50, 3), back);
    const KCAR_PASSWORD_ENTRY fresh = entry_of("Sesame-2");
    ASSERT_EQ(0u, car_change_password_sespake(car.c, car.prov, car.cp, &fresh, 0));
  }
  scan.stop();
  EXPECT_EQ(0, scan.hits());
}

}  // namespace
