// Names of open carrier contexts on the test carrier.
#include <gtest/gtest.h>

#include "azu/status.h"
#include "car_fixture.h"
#include "kcar/carrier_names.h"

namespace {

using kcartest::Car;

TEST(names, ReaderFilter) {
  Car car;
  const struct {
    const char* text;
    const char* default_reader;
    int expect;
  } cases[] = {
      {"abc", nullptr, 0},
      {"\\\\.\\testcar1\\abc", nullptr, 0},
      {"\\\\.\\TESTCAR2\\abc", nullptr, 1},
      {"testcar\\\\abc", nullptr, 0},
      {"TOKEN\\\\abc", nullptr, 1},
      {"abc", "TESTCAR2", 1},          // only a name: the default reader decides
      {"abc", "testcar1", 0},
      {"TESTCAR\\\\abc", "TESTCAR2", 0},  // a type given: the default reader is not asked
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.text);
    SEARCH_PATTERN* p = nullptr;
    ASSERT_EQ(0u, search_pattern_create(car.c, k.text, &p));
    p->default_reader = k.default_reader;
    EXPECT_EQ(k.expect, does_rdr_match(p, car.cp->reader));
    search_pattern_destroy(car.c, p);
  }
  EXPECT_EQ(-1, does_rdr_match(nullptr, car.cp->reader));
}

TEST(names, NamesOfAnOpenContext) {
  Car car;
  car.selected();
  char* unique = nullptr;
  ASSERT_EQ(0u, get_unique_number(car.c, car.prov, car.cp, &unique));
  EXPECT_STREQ("TC-0001", unique);
  rFreeMemory(car.c, unique);
  testcar::with(kcartest::kCar, [](testcar::Carrier& c) { c.support_flags = 0x80; });  // no unique numbers
  ASSERT_EQ(0u, get_unique_number(car.c, car.prov, car.cp, &unique));
  EXPECT_EQ(nullptr, unique);

  char buf[16];
  uint32_t len = 0;
  ASSERT_TRUE(kcar_get_container_name(car.c, car.cp, &len, buf));
  EXPECT_EQ(3u, len);
  len = sizeof(buf);
  ASSERT_TRUE(kcar_get_container_name(car.c, car.cp, &len, buf));
  EXPECT_STREQ("c1", buf);
  char* u = nullptr;
  ASSERT_TRUE(kcar_get_unique_name(car.c, car.cp, &u));
  char suffix[5];
  uint16_t crc = 0;
  CRC16l(&crc, "c1");
  kcar_crc_suffix(crc, suffix);
  EXPECT_EQ(std::string("TESTCAR\\\\c1.000\\") + suffix, u);
  rFreeMemory(car.c, u);
  char* a = auth_get_some_name(car.c, car.cp, 1);
  EXPECT_STREQ("c1", a);
  rFreeMemory(car.c, a);

  len = sizeof(buf);
  ASSERT_EQ(0u, make_reader_name_ascii(car.c, car.cp, &len, buf));
  EXPECT_STREQ("TESTCAR1", buf);
  testcar::with(kcartest::kCar, [](testcar::Carrier& c) { c.support_flags = 0x40; });  // not removable
  EXPECT_EQ(AZU_NTE_NOT_SUPPORTED, make_reader_name_ascii(car.c, car.cp, &len, buf));

  // A context without a container.
  KCAR_CTX_STATE* st = car.st();
  st->names->name_flags |= KCAR_NAME_NO_CONTAINER;
  len = sizeof(buf);
  ASSERT_TRUE(kcar_get_container_name(car.c, car.cp, &len, buf));
  EXPECT_STREQ("", buf);
  rSetLastError(car.c, 0);
  EXPECT_EQ(nullptr, enc_get_container_name(car.c, car.cp));
  EXPECT_EQ(AZU_SCARD_E_NO_CONTAINER, rGetLastError(car.c));
  st->names->name_flags = 0;
  rFreeMemory(car.c, st->names->name);
  st->names->name = nullptr;
  car.cp->container_name = nullptr;
  // No name: a false answer always carries its reason.
  rSetLastError(car.c, 0);
  EXPECT_FALSE(kcar_get_container_name(car.c, car.cp, &len, buf));
  EXPECT_EQ(AZU_NTE_BAD_KEY_STATE, rGetLastError(car.c));
  EXPECT_FALSE(kcar_get_unique_name(car.c, car.cp, &u));
  EXPECT_EQ(AZU_ERROR_INVALID_PARAMETER, rGetLastError(car.c));
  rSetLastError(car.c, 0);
  EXPECT_FALSE(kcar_get_unique_name(car.c, nullptr, &u));
  EXPECT_EQ(AZU_ERROR_INVALID_PARAMETER, rGetLastError(car.c));
}

}  // namespace
