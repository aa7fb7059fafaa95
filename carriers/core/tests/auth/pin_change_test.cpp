// Setting and changing PINs: the provider's PIN parameters, the change-authentication operations
// and the disable-passwords switch, on the test carrier.
#include <cstring>
#include <string>

#include "auth_fixture.h"
#include "azu/status.h"

namespace authtest {
namespace {

class pin_change : public AuthCar {
 protected:
  KCAR_CHANGE_AUTH_RECORD record(uint8_t op, uint8_t a, const char* a_text, uint8_t b, const char* b_text) {
    KCAR_CHANGE_AUTH_RECORD r{};
    r.operation = op;
    r.target = a;
    if (a_text) std::strncpy(r.target_password, a_text, 160);
    r.authenticating = b;
    if (b_text) std::strncpy(r.authenticating_password, b_text, 160);
    return r;
  }
  uint32_t change_auth(const KCAR_CHANGE_AUTH_RECORD& r, uint32_t flags = 0) {
    CONTAINER_HANDLE* h = handle();
    return entry([&] { return kcar_change_auth(c(), h, &r, flags) ? 0u : rGetLastError(car->c); });
  }
  std::string user_pin() {
    return testcar::with(kCar, [](testcar::Carrier& c) { return c.pins[0x20].pin; });
  }
  size_t count(uint32_t function) {
    size_t n = 0;
    for (uint32_t code : testcar::codes(kCar)) n += code == function;
    return n;
  }
};

TEST_F(pin_change, ChangeAuthenticationOperations) {
  struct {
    const char* what;
    uint32_t extra_flags;
    KCAR_CHANGE_AUTH_RECORD rec;
    uint32_t expect;
  } cases[] = {
      {"reset tries needs the carrier's support", 0, record(243, 2, "", 1, "87654321"), KCAR_CARRIER_CANNOT},
      {"default login restore for the container password", 0x800, record(244, 2, "", 3, ""), AZU_NTE_BAD_TYPE},
      {"position above 5", 0, record(240, 6, "x", 0, ""), AZU_NTE_BAD_TYPE},
      {"neither position", 0, record(240, 0, "", 0, ""), AZU_NTE_BAD_TYPE},
      {"unknown operation", 0, record(239, 2, "", 0, ""), AZU_ERROR_INVALID_PARAMETER},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.what);
    TearDown();
    SetUp();
    card("1234", "87654321", 0x4 | k.extra_flags);
    EXPECT_EQ(k.expect, change_auth(k.rec));
  }
}

TEST_F(pin_change, LogoutCountsTheCarriersNotSupportedAsDone) {
  card("1234");
  testcar::fault(kCar, READER_FUN_LOGOUT, testcar::Fault{testcar::Fault::Status, AZU_NTE_NOT_SUPPORTED});
  EXPECT_EQ(0u, change_auth(record(242, 0, "", 2, "")));
  EXPECT_EQ(AZU_NTE_BAD_TYPE, change_auth(record(242, 2, "", 2, "")));
}

TEST_F(pin_change, CardPinChangedWithTheOldPin) {
  card("1234");
  EXPECT_EQ(KCAR_WRONG_PIN, change_auth(record(240, 2, "5678", 2, "0000")));
  EXPECT_EQ("1234", user_pin());
  EXPECT_EQ(0u, change_auth(record(240, 2, "5678", 2, "1234")));
  EXPECT_EQ("5678", user_pin());
  EXPECT_EQ("5678", saved(0x22));
}

TEST_F(pin_change, WrongSavedOldPinIsRefusedBeforeTheCarrierIsAsked) {
  card("1234", "", 0x4000);  // the carrier changes a PIN presenting the old one
  save(0x22, "1234", 2);
  EXPECT_EQ(KCAR_WRONG_PIN, change_auth(record(240, 2, "5678", 2, "1111")));
  EXPECT_EQ(0u, count(READER_FUN_CHANGE_PIN));
  EXPECT_EQ(0u, change_auth(record(240, 2, "5678", 2, "1234")));
  EXPECT_EQ("5678", user_pin());
}

TEST_F(pin_change, ChangePinRecords) {
  software("pw");
  CONTAINER_HANDLE* h = handle();
  const std::string long_text(161, 'a');
  KCAR_PIN_RECORD too_long{0, long_text.c_str()};
  EXPECT_FALSE(entry([&] { return kcar_change_pin(c(), h, &too_long); }));
  EXPECT_EQ(KCAR_BAD_PIN_LENGTH, rGetLastError(car->c));
  KCAR_PIN_RECORD unknown{7, nullptr};
  EXPECT_FALSE(entry([&] { return kcar_change_pin(c(), h, &unknown); }));
  EXPECT_EQ(AZU_NTE_BAD_DATA, rGetLastError(car->c));
  KCAR_PIN_RECORD window{4, nullptr};
  CONTAINER_HANDLE* silent = handle(PROV_FLAG_SILENT);
  EXPECT_FALSE(entry([&] { return kcar_change_pin(c(), silent, &window); }));
  EXPECT_EQ(AZU_NTE_SILENT_CONTEXT, rGetLastError(car->c));
  EXPECT_FALSE(entry([&] { return kcar_change_pin_enc(c(), h, cp()); }));
  EXPECT_EQ(KCAR_BAD_PIN_LENGTH, rGetLastError(car->c));
}

TEST_F(pin_change, CardPinChangedThroughTheWindow) {
  card("1234");
  script("pin ok \"1234\"\ntwo ok \"5678\" \"5678\"\n");
  CONTAINER_HANDLE* h = handle();
  KCAR_PIN_RECORD window{4, nullptr};
  EXPECT_TRUE(entry([&] { return kcar_change_pin(c(), h, &window); })) << std::hex << rGetLastError(car->c);
  EXPECT_EQ(2u, windows());
  EXPECT_EQ("5678", user_pin());
}

TEST_F(pin_change, RestoreTheDefaultLogin) {
  card("1234", "87654321", 0x800);
  testcar::with(kCar, [](testcar::Carrier& c) {
    c.pins[0x20].default_pin = "0000";
    c.restore_needs_admin = true;
  });
  save(0x22, "1234", 2);
  // The carrier wants the administrator first: the window logs in, the restore runs from there.
  script("pin ok \"87654321\"\n");
  EXPECT_EQ(0u, change_auth(record(244, 2, "", 0, "")));
  EXPECT_EQ("0000", user_pin());
  EXPECT_EQ("<none>", saved(0x22));
  EXPECT_EQ(1u, windows());
  EXPECT_EQ(AZU_NTE_BAD_TYPE, change_auth(record(244, 1, "", 0, "")));
}

TEST_F(pin_change, ResetTriesUnderTheAdministratorPin) {
  card("1234", "87654321", 0x100);
  testcar::with(kCar, [](testcar::Carrier& c) {
    c.pins[0x20].blocked = true;
    c.clear_needs_admin = true;
  });
  EXPECT_EQ(0u, change_auth(record(243, 2, "", 1, "87654321")));
  EXPECT_FALSE(testcar::with(kCar, [](testcar::Carrier& c) { return c.pins[0x20].blocked; }));
  EXPECT_EQ(AZU_NTE_BAD_TYPE, change_auth(record(243, 2, "", 2, "1234")));
}

TEST_F(pin_change, DisablingDefaultPasswordsIsOneWay) {
  card("1234");
  CONTAINER_HANDLE* h = handle();
  // "Do not disable" on fresh marks changes nothing.
  EXPECT_TRUE(entry([&] { return kcar_set_disable_passwords(c(), h, 0, 0); }));
  EXPECT_EQ(0u, st()->no_stored_defaults);
  EXPECT_EQ(0u, st()->no_default_passwords);
  EXPECT_TRUE(entry([&] { return kcar_set_disable_passwords(c(), h, 1, 0); }));
  EXPECT_EQ(1u, st()->no_stored_defaults);
  EXPECT_EQ(1u, st()->no_default_passwords);
  EXPECT_FALSE(entry([&] { return kcar_set_disable_passwords(c(), h, 0, 0); }));
  EXPECT_EQ(AZU_NTE_PERM, rGetLastError(car->c));
  EXPECT_EQ(1u, st()->no_stored_defaults);
}

TEST_F(pin_change, SetPinTextLogsInAndLogoutForgets) {
  card("1234");
  CONTAINER_HANDLE* h = handle();
  KCAR_PIN_RECORD text{0, "1234"};
  ASSERT_TRUE(entry([&] { return kcar_set_pin(c(), h, &text, 0); })) << std::hex << rGetLastError(car->c);
  EXPECT_EQ("1234", saved(0x22));
  KCAR_PIN_RECORD wrong{0, "0000"};
  EXPECT_FALSE(entry([&] { return kcar_set_pin(c(), h, &wrong, 0); }));
  EXPECT_EQ(KCAR_WRONG_PIN, rGetLastError(car->c));
  KCAR_PIN_RECORD out{5, nullptr};
  EXPECT_TRUE(entry([&] { return kcar_set_pin(c(), h, &out, 0); }));
  EXPECT_EQ("<none>", saved(0x22));
}

}  // namespace
}  // namespace authtest
