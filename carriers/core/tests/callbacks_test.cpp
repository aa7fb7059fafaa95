// The provider callbacks for carriers: argument checks, HMAC sizes, carrier messages, the polling
// of a message a carrier may close, yes/no windows without text and hash checks.
#include <gtest/gtest.h>

#include <pthread.h>

#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

#include <cstring>

#include "azu/crypto/hash.h"
#include "azu/status.h"
#include "car_fixture.h"
#include "kcar/hash_storage.h"
#include "kcar/keyset.h"

namespace {

using kcartest::Car;

CARRIER_PROVIDER_INFO caller(Car& car) {
  CARRIER_PROVIDER_INFO call{};
  call.call_ctx = car.c;
  call.carrier_ctx = car.cp;
  call.provider_ctx = car.prov;
  return call;
}

TEST(callbacks, TableHasEveryRequiredSlot) {
  const CARRIER_CALLBACKS* cb = kcar_carrier_callbacks();
  EXPECT_NE(nullptr, cb->Carrier_Encrypt);
  EXPECT_NE(nullptr, cb->Carrier_Decrypt);
  EXPECT_NE(nullptr, cb->Carrier_ComputeMac);
  EXPECT_NE(nullptr, cb->Carrier_GetCachedPassword);
  EXPECT_EQ(reinterpret_cast<void*>(Carrier_ShowMessage), reinterpret_cast<void*>(cb->Carrier_ShowMessage));
  EXPECT_EQ(reinterpret_cast<void*>(Carrier_ComputeHash), reinterpret_cast<void*>(cb->Carrier_ComputeHash));
}

TEST(callbacks, HmacOutputSizes) {
  Car car;
  CARRIER_PROVIDER_INFO call = caller(car);
  const uint8_t key[32] = {1}, data[4] = {2};
  size_t len = 0;
  EXPECT_EQ(0u, Carrier_ComputeHMAC(call, CALG_GR3411_2012_512, key, 32, 4, data, nullptr, &len));
  EXPECT_EQ(64u, len);
  uint8_t out[32];
  len = sizeof out;
  EXPECT_EQ(AZU_ERROR_MORE_DATA, Carrier_ComputeHMAC(call, CALG_GR3411_2012_512, key, 32, 4, data, out, &len));
  EXPECT_EQ(64u, len);
  len = sizeof out;
  EXPECT_EQ(AZU_NTE_BAD_ALGID, Carrier_ComputeHMAC(call, CALG_SHA1, key, 32, 4, data, out, &len));
  EXPECT_EQ(AZU_ERROR_INVALID_PARAMETER, Carrier_ComputeHMAC(call, CALG_GR3411_2012_256, key, 0, 4, data, out, &len));
}

// The provider's function block is filled: the HMAC a media module asks for is the kit's.
TEST(callbacks, HmacOfTheProvidersFunctionBlock) {
  Car car;
  CARRIER_PROVIDER_INFO call = caller(car);
  const uint8_t key[32] = {1, 2, 3}, data[5] = {'h', 'm', 'a', 'c', 0};
  for (uint32_t alg : {CALG_GR3411_2012_256, CALG_GR3411_2012_512}) {
    uint8_t out[64] = {};
    size_t len = sizeof out;
    ASSERT_EQ(0u, Carrier_ComputeHMAC(call, alg, key, sizeof key, sizeof data, data, out, &len)) << std::hex << alg;
    uint8_t expected[64] = {};
    const size_t n = azu::crypto::hash_length(alg);
    ASSERT_EQ(0u, azu::crypto::hmac(alg, azu::crypto::ByteView(key, sizeof key), azu::crypto::ByteView(data, sizeof data),
                                    azu::crypto::MutableBytes(expected, n)));
    EXPECT_EQ(n, len);
    EXPECT_EQ(0, std::memcmp(expected, out, n));
  }
}

TEST(callbacks, MessagesCheckTheirArguments) {
  Car car;
  CARRIER_PROVIDER_INFO call = caller(car);
  for (uint32_t type : {0u, 4u}) EXPECT_EQ(AZU_ERROR_INVALID_PARAMETER, Carrier_ShowMessage(call, "text", nullptr, nullptr, type));
  EXPECT_EQ(AZU_ERROR_INVALID_PARAMETER, Carrier_ShowMessage(call, nullptr, nullptr, nullptr, 1));
  car.prov->flags |= PROV_FLAG_SILENT;
  EXPECT_EQ(AZU_NTE_SILENT_CONTEXT, Carrier_ShowMessage(call, "text", nullptr, nullptr, 1));
  car.prov->flags &= ~PROV_FLAG_SILENT;
}

// A yes/no window whose text is missing never answers "agreed".
TEST(callbacks, YesNoWithoutTextIsNo) {
  Car car;
  rSetLastError(car.c, 0);
  EXPECT_EQ(0u, carrier_delete_parts(car.c, car.prov));
  EXPECT_EQ(0u, change_expiring_sespake_password(car.c, car.prov));
  EXPECT_EQ(0u, auto_format_warning(car.c, car.prov));
}

std::atomic<int> g_polls{0};
uint32_t third_call_closes(void*) { return ++g_polls >= 3 ? 1u : 0u; }

TEST(callbacks, CarrierClosesItsMessage) {
  Car car;
  g_polls = 0;
  pthread_mutex_t shown;
  pthread_mutex_init(&shown, nullptr);
  pthread_mutex_lock(&shown);
  KCAR_MESSAGE_POLL poll{third_call_closes, nullptr, &car.st()->auto_close, &shown, -1, 500};
  const auto start = std::chrono::steady_clock::now();
  pthread_t thread;
  ASSERT_EQ(0, pthread_create(&thread, nullptr, generic_callback_interrogation, &poll));
  pthread_join(thread, nullptr);
  const auto waited = std::chrono::steady_clock::now() - start;
  EXPECT_GE(waited, std::chrono::milliseconds(900));
  pthread_mutex_unlock(&shown);
  pthread_mutex_destroy(&shown);
  CONTAINER_HANDLE* h = car.env.p->handle(0);
  car.prov->param226_carrier = car.cp;
  uint32_t flag = 7;
  EXPECT_EQ(0u, kcar_should_close_autownd(car.c, h, &flag));
  EXPECT_EQ(1u, flag);
  EXPECT_EQ(0u, kcar_should_close_autownd(car.c, h, &flag));
  EXPECT_EQ(0u, flag);
  car.prov->param226_carrier = nullptr;
  EXPECT_EQ(AZU_NTE_BAD_DATA, kcar_should_close_autownd(car.c, h, &flag));
}

TEST(callbacks, SoftwareHashChecksItsValue) {
  Car car;
  CONTAINER_HANDLE* h = car.env.p->handle(0);
  kcar_release_context(car.cp);
  KCAR_HASH* hash = nullptr;
  ASSERT_EQ(0u, kcar_hash_init(car.c, h, car.cp, CALG_GR3411_2012_256, &hash));
  const std::vector<uint8_t> data{1, 2, 3}, v1(32, 1), v2(32, 2);
  EXPECT_EQ(0u, kcar_hash_data(car.c, h, car.cp, hash, data.data(), data.size()));
  EXPECT_EQ(0u, kcar_hash_check_hashval(car.c, h, car.cp, hash, v1.data(), v1.size()));
  EXPECT_EQ(AZU_NTE_BAD_HASH, kcar_hash_check_hashval(car.c, h, car.cp, hash, v2.data(), v2.size()));
  EXPECT_EQ(0u, kcar_hash_destroy(car.c, h, car.cp, &hash));
  EXPECT_EQ(nullptr, hash);
  kcar_op_lock(car.cp);
}

}  // namespace
