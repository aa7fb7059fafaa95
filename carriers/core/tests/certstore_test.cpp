// The carrier's GUID: a version 5 identifier of its unique number, checked against Python's uuid
// module, with its size rules and refusals.
#include <gtest/gtest.h>

#include "azu/status.h"
#include "car_fixture.h"
#include "kcar/certstore.h"

namespace {

using kcartest::Car;

// Python's uuid5 of the name in the carrier namespace, memory form, lower-case hex.
std::string python_guid(const std::string& name) {
  auto r = azu::test::run_program(
      {"python3", "-c",
       "import sys,uuid;print(uuid.uuid5(uuid.UUID(bytes=bytes.fromhex('53594D16A7A45C02A048433496682FA6')),"
       "sys.argv[1]).bytes_le.hex())",
       name});
  EXPECT_TRUE(r.ok()) << r.output();
  return r.out.substr(0, r.out.find('\n'));
}

TEST(certstore, GuidIsTheVersionFiveIdentifierOfTheUniqueNumber) {
  for (const char* unique : {"11223344", "TC-0001", "\xD0\x9A\xD0\xB0\xD1\x80\xD1\x82\xD0\xB0-7"}) {
    uint8_t guid[16];
    ASSERT_EQ(0u, kcar_guid_of_unique(unique, guid));
    EXPECT_EQ(python_guid(unique), azu::test::to_hex(guid, 16)) << unique;
  }
  uint8_t guid[16];
  EXPECT_EQ(AZU_NTE_FAIL, kcar_guid_of_unique("", guid));
}

TEST(certstore, GuidOfAnOpenCarrier) {
  Car car;
  CONTAINER_HANDLE* h = car.env.p->handle(0);
  h->carrier = car.cp;
  char* own = car.st()->names->unique;
  car.st()->names->unique = const_cast<char*>("11223344");
  uint32_t len = 0;
  EXPECT_TRUE(kcar_get_smartcard_guid(car.c, h, nullptr, &len));
  EXPECT_EQ(16u, len);
  uint8_t guid[16] = {};
  len = 15;
  EXPECT_FALSE(kcar_get_smartcard_guid(car.c, h, guid, &len));
  EXPECT_EQ(AZU_ERROR_MORE_DATA, rGetLastError(car.c));
  EXPECT_EQ(16u, len);
  len = 16;
  ASSERT_TRUE(kcar_get_smartcard_guid(car.c, h, guid, &len));
  EXPECT_EQ(python_guid("11223344"), azu::test::to_hex(guid, 16));
  car.st()->names->unique = nullptr;
  EXPECT_FALSE(kcar_get_smartcard_guid(car.c, h, guid, &len));
  EXPECT_EQ(AZU_NTE_BAD_TYPE, rGetLastError(car.c));
  car.st()->names->unique = own;
  // A handle without a carrier context gives a reason now.
  h->carrier = nullptr;
  EXPECT_FALSE(kcar_get_smartcard_guid(car.c, h, guid, &len));
  EXPECT_EQ(AZU_ERROR_INVALID_PARAMETER, rGetLastError(car.c));
}

}  // namespace
