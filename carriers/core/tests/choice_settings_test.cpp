// Per-client settings: the configured defaults, the client's own values with key 1 as fallback,
// settings fixed by the configuration, and their effect on opening containers; carriers that ask
// to be formatted during the choice.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <string>

#include "azu/status.h"
#include "kcar/carrier.h"
#include "kcar/client_settings.h"
#include "kcar/lifecycle.h"
#include "kcar/names.h"
#include "kcar/services.h"
#include "carriers/abi.h"
#include "kcar_test.h"
#include "testcar.h"

namespace {

using kcartest::Env;

std::string filter_of(RZ_CALL_CTX_* c, const CONTAINER_HANDLE* h, uint32_t* status) {
  char buf[256] = {};
  uint32_t len = sizeof(buf);
  *status = kcar_get_unique_filter(c, h, &len, buf);
  return buf;
}

TEST(client_settings, DefaultsWithoutConfiguration) {
  Env env;
  ASSERT_NE(nullptr, env.manager());
  RZ_CALL_CTX_* c = env.call();
  CONTAINER_HANDLE* h = env.p->handle(0);
  h->client_id = 7;
  uint32_t st = 0;
  filter_of(c, h, &st);
  EXPECT_EQ(AZU_NTE_NOT_FOUND, st);
  KCAR_CARRIER_TYPES types{};
  ASSERT_EQ(0u, kcar_get_carrier_types(c, h, &types));
  EXPECT_EQ(0xFFFFFFFFu, types.kinds);
  EXPECT_EQ(0u, types.every);
  char media[256];
  EXPECT_EQ(AZU_ERROR_FILE_NOT_FOUND, car_media_type_get(c, h, media));
  // No provider entry: nothing to set either.
  EXPECT_EQ(AZU_NTE_NOT_FOUND, kcar_set_prov_media_type(c, h, "HDIMAGE"));

  // A client's own values; another client still sees the defaults; clean-up forgets them.
  ASSERT_EQ(0u, kcar_set_unique_filter(c, h, "TC-[0-9]+"));
  EXPECT_EQ("TC-[0-9]+", filter_of(c, h, &st));
  const KCAR_CARRIER_TYPES mine{0xFFu, 0xFFu};
  ASSERT_EQ(0u, kcar_set_carrier_types(c, h, &mine));
  ASSERT_EQ(0u, kcar_get_carrier_types(c, h, &types));
  EXPECT_EQ(0x7u, types.kinds);  // masked to the known kinds and operations
  EXPECT_EQ(0x3u, types.every);
  CONTAINER_HANDLE* other = env.p->handle(0);
  other->client_id = 8;
  filter_of(c, other, &st);
  EXPECT_EQ(AZU_NTE_NOT_FOUND, st);
  EXPECT_EQ(AZU_ERROR_INVALID_PARAMETER, kcar_set_unique_filter(c, h, std::string(256, 'a').c_str()));
  ASSERT_EQ(0u, kcar_remote_session_cleanup(c, 7));
  filter_of(c, h, &st);
  EXPECT_EQ(AZU_NTE_NOT_FOUND, st);
  ASSERT_EQ(0u, kcar_get_carrier_types(c, h, &types));
  EXPECT_EQ(0xFFFFFFFFu, types.kinds);
}

TEST(client_settings, ConfiguredValuesAreFixed) {
  Env env(std::string(kcartest::kStores) +
          "[config\\parameters]\nAllowedUniquePattern = string:\"HD-.*\"\nEnabledCarrierTypes = long:2\n"
          "[CRYPTOGRAPHY\\Defaults\\Provider\\Harness Provider]\nMedia = string:\"HDIMAGE\"\n"
          "[CRYPTOGRAPHY\\Defaults\\Provider\\Other Provider]\nType = long:80\n");
  ASSERT_NE(nullptr, env.manager());
  RZ_CALL_CTX_* c = env.call();
  CONTAINER_HANDLE* h = env.p->handle(0);
  h->client_id = 7;
  uint32_t st = 0;
  EXPECT_EQ("HD-.*", filter_of(c, h, &st));
  EXPECT_EQ(0u, st);
  EXPECT_EQ(AZU_NTE_PERM, kcar_set_unique_filter(c, h, "X"));
  KCAR_CARRIER_TYPES types{};
  ASSERT_EQ(0u, kcar_get_carrier_types(c, h, &types));
  EXPECT_EQ(2u, types.kinds);
  EXPECT_EQ(0u, types.every);
  EXPECT_EQ(AZU_NTE_PERM, kcar_set_carrier_types(c, h, &types));
  char media[256];
  ASSERT_EQ(0u, car_media_type_get(c, h, media));
  EXPECT_STREQ("HDIMAGE", media);
  EXPECT_EQ(AZU_NTE_PERM, kcar_set_prov_media_type(c, h, "TESTCAR"));
  uint32_t len = 0;
  ASSERT_EQ(0u, kcar_get_prov_media_type(c, h, &len, nullptr));
  EXPECT_EQ(8u, len);
  // Only the provider the handle belongs to counts: the other entry, with no media type, is settable.
  KCAR_CONTEXT* m = env.manager();
  auto* list = static_cast<car_list_*>(m->provider_settings);
  ASSERT_EQ(2u, list->count);
  EXPECT_EQ(1u, static_cast<KCAR_PROVIDER_SETTINGS*>(list->last->elem)->settable);
}

std::string suffix_of(const char* name) {
  uint16_t crc = 0;
  CRC16l(&crc, name);
  char out[5];
  kcar_crc_suffix(crc, out);
  return out;
}

// A testcar-backed home with container "alpha" and the extra configuration.
struct Opening {
  Env env;
  explicit Opening(const std::string& extra, const std::vector<std::string>& cars = {"TESTCAR1"})
      : env(testcar::config(cars) + extra) {
    testcar::reset();
    for (const auto& name : cars)
      testcar::with(name, [&](testcar::Carrier& car) {
        car.password_flags = 0x4;
        car.unique = "TC-" + name;
        car.data[0]["s1.000"][3] = std::vector<uint8_t>(16, 0);
      });
    EXPECT_NE(nullptr, env.manager());
  }
  uint32_t open(const std::string& name, uint32_t flags) { return open(name.c_str(), flags); }
  uint32_t open(const char* name, uint32_t flags) {
    RZ_CALL_CTX_* c = env.call();
    CONTAINER_HANDLE* h = env.p->handle(flags);
    KCAR_CURRENT_PARAMS* cp = nullptr;
    if (!kcar_open(c, h, name, flags, &cp)) return rGetLastError(c);
    uint32_t r = 0;
    if (flags & 0x08u) {
      kcar_op_lock(cp);
      r = SetContainer(c, h->prov, cp);
      kcar_release_context(cp);
    }
    kcar_close(c, h, cp);
    return r;
  }
};

TEST(client_settings, OpeningFollowsTheSettings) {
  {
    Opening t("");
    ASSERT_EQ(0u, t.open("\\\\.\\TESTCAR1\\alpha", 0x08));
    EXPECT_EQ(0u, t.open("alpha", 0));
  }
  {
    // A filter that does not allow the carrier's number hides its containers.
    Opening t("[config\\parameters]\nAllowedUniquePattern = string:\"TC-TESTCAR[0-9]+\"\n");
    ASSERT_EQ(0u, t.open("\\\\.\\TESTCAR1\\alpha", 0x08));
    EXPECT_EQ(0u, t.open("alpha", 0));
  }
  {
    Opening t("[config\\parameters]\nAllowedUniquePattern = string:\"XX-[0-9]+\"\n");
    EXPECT_NE(0u, t.open("\\\\.\\TESTCAR1\\alpha", 0x08));
  }
  {
    // Functional key carriers only: the ordinary test carrier is not enabled.
    Opening t("[config\\parameters]\nEnabledCarrierTypes = long:2\n");
    EXPECT_EQ(AZU_NTE_PERM, t.open("\\\\.\\TESTCAR1\\alpha", 0x08));
  }
  {
    // ... unless creating is allowed on disabled carriers.
    Opening t("[config\\parameters]\nEnabledCarrierTypes = long:2\nEnabledOperationsForDisabledCarriers = long:2\n");
    EXPECT_EQ(0u, t.open("\\\\.\\TESTCAR1\\alpha", 0x08));
  }
  {
    // The provider's media type: a name of another type is refused, a plain name searches that type.
    Opening t("[CRYPTOGRAPHY\\Defaults\\Provider\\Harness Provider]\nMedia = string:\"testcar\"\n");
    EXPECT_EQ(AZU_NTE_BAD_KEY_STATE, t.open("HDIMAGE\\\\x.000\\0000", 0));
    ASSERT_EQ(0u, t.open("alpha", 0x08));
    EXPECT_EQ(0u, t.open("alpha", 0));
  }
}

TEST(choice, AReaderTheNameDoesNotAddressTakesNoPart) {
  // The store of another kind comes first in the list: it must not end the search for TESTCAR1.
  Opening t(kcartest::kStores);
  ASSERT_EQ(0u, t.open("\\\\.\\TESTCAR1\\alpha", 0x08));
  EXPECT_EQ(0u, t.open("\\\\.\\TESTCAR1\\alpha", 0));
  EXPECT_EQ(0u, t.open("TESTCAR\\TC-TESTCAR1\\s1.000\\" + suffix_of("alpha"), 0));
}

TEST(choice, ACarrierAskingToBeFormattedIsSkipped) {
  Opening t("", {"TESTCAR1", "TESTCAR2"});
  ASSERT_EQ(0u, t.open("\\\\.\\TESTCAR2\\alpha", 0x08));
  testcar::fault("TESTCAR1", READER_FUN_CONNECT_CARRIER,
                 testcar::Fault{testcar::Fault::Status, KCAR_STATUS_NEEDS_FORMAT, 0, {}, true});
  testcar::calls("TESTCAR1", true);
  // Declined (no window to agree in yet) and silent alike: the carrier is left as it is.
  // Formatting would connect again: each open connects that carrier once.
  for (uint32_t flags : {0u, 0x40u}) {
    EXPECT_EQ(0u, t.open("alpha", flags));
    auto codes = testcar::codes("TESTCAR1");
    EXPECT_EQ(1, std::count(codes.begin(), codes.end(), READER_FUN_CONNECT_CARRIER)) << flags;
    testcar::calls("TESTCAR1", true);
  }
  EXPECT_EQ(AZU_NTE_BAD_KEYSET, t.open("\\\\.\\TESTCAR1\\alpha", 0));
}

}  // namespace
