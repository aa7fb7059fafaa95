// The protected value store, called through the callback table the test carrier took at connect,
// as a media module calls it: scopes, size queries, replacement, removal, argument checks and no
// plain value left in freed memory.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "azu/status.h"
#include "car_fixture.h"
#include "freed_secrets.h"
#include "kcar/keyset.h"

namespace {

using kcartest::Car;

template <typename F>
F slot_as(Carrier_Callback_fn f) {
  return reinterpret_cast<F>(reinterpret_cast<void*>(f));
}

using Create = KCAR_PROTECTED_STORE* (*)(CARRIER_PROVIDER_INFO);
using Destroy = void (*)(KCAR_PROTECTED_STORE*);
using Put = uint32_t (*)(CARRIER_PROVIDER_INFO, KCAR_PROTECTED_STORE*, uint32_t, const char*, const uint8_t*, size_t);
using Get = uint32_t (*)(CARRIER_PROVIDER_INFO, KCAR_PROTECTED_STORE*, uint32_t, const char*, uint8_t*, size_t*);
using Remove = void (*)(KCAR_PROTECTED_STORE*, uint32_t, const char*);

// The five slots of the table the carrier received, and a store made through them.
struct ModuleView {
  Car car;
  CARRIER_CALLBACKS cb{};
  CARRIER_PROVIDER_INFO call{};
  KCAR_PROTECTED_STORE* store = nullptr;

  ModuleView() {
    car.selected();
    cb = testcar::with(kcartest::kCar, [](testcar::Carrier& c) { return c.callbacks; });
    call.call_ctx = car.c;
    call.carrier_ctx = car.cp;
    call.provider_ctx = car.prov;
    store = create()(call);
  }
  ~ModuleView() { destroy()(store); }
  Create create() { return slot_as<Create>(cb.Carrier_ProtectedStore_Create); }
  Destroy destroy() { return slot_as<Destroy>(cb.Carrier_ProtectedStore_Destroy); }
  uint32_t put(uint32_t scope, const char* name, const std::string& v) {
    return slot_as<Put>(cb.Carrier_ProtectedStore_Put)(call, store, scope, name,
                                                                reinterpret_cast<const uint8_t*>(v.data()), v.size());
  }
  uint32_t get(uint32_t scope, const char* name, std::string* out, size_t* len) {
    return slot_as<Get>(cb.Carrier_ProtectedStore_Get)(
        call, store, scope, name, out != nullptr ? reinterpret_cast<uint8_t*>(out->data()) : nullptr, len);
  }
  std::string value(uint32_t scope, const char* name) {
    std::string out(64, '\0');
    size_t len = out.size();
    if (get(scope, name, &out, &len) != 0) return "<none>";
    out.resize(len);
    return out;
  }
  void remove(uint32_t scope, const char* name) {
    slot_as<Remove>(cb.Carrier_ProtectedStore_Remove)(store, scope, name);
  }
};

TEST(pstore, ValuesAreKeptPerNameAndScope) {
  ModuleView m;
  ASSERT_NE(nullptr, m.store);
  EXPECT_EQ(0u, m.put(0, "ticket", "user value"));
  EXPECT_EQ(0u, m.put(1, "ticket", "machine value"));
  EXPECT_EQ("user value", m.value(0, "ticket"));
  EXPECT_EQ("machine value", m.value(1, "ticket"));
  size_t len = 0;
  EXPECT_EQ(AZU_ERROR_FILE_NOT_FOUND, m.get(0, "other", nullptr, &len));
  // A second put under the same name and scope replaces the value; removal is per scope.
  EXPECT_EQ(0u, m.put(0, "ticket", "second"));
  EXPECT_EQ("second", m.value(0, "ticket"));
  m.remove(0, "ticket");
  EXPECT_EQ("<none>", m.value(0, "ticket"));
  EXPECT_EQ("machine value", m.value(1, "ticket"));
  m.remove(0, "never put");
  m.destroy()(nullptr);
}

TEST(pstore, SizeQueriesAndShortBuffers) {
  ModuleView m;
  ASSERT_EQ(0u, m.put(0, "n", "0123456789"));
  size_t len = 0;
  EXPECT_EQ(0u, m.get(0, "n", nullptr, &len));
  EXPECT_EQ(10u, len);
  std::string small(9, '\0');
  len = small.size();
  EXPECT_EQ(AZU_ERROR_MORE_DATA, m.get(0, "n", &small, &len));
  EXPECT_EQ(10u, len);
  std::string exact(10, '\0');
  len = exact.size();
  EXPECT_EQ(0u, m.get(0, "n", &exact, &len));
  EXPECT_EQ("0123456789", exact);
}

TEST(pstore, ArgumentsAreChecked) {
  ModuleView m;
  auto put = slot_as<Put>(m.cb.Carrier_ProtectedStore_Put);
  auto get = slot_as<Get>(m.cb.Carrier_ProtectedStore_Get);
  const uint8_t v[1] = {1};
  size_t len = 1;
  struct Case {
    const char* what;
    uint32_t status;
  };
  const Case cases[] = {
      {"empty value", put(m.call, m.store, 0, "n", v, 0)},
      {"no value", put(m.call, m.store, 0, "n", nullptr, 1)},
      {"no name", put(m.call, m.store, 0, nullptr, v, 1)},
      {"no store", put(m.call, nullptr, 0, "n", v, 1)},
      {"get without length", get(m.call, m.store, 0, "n", nullptr, nullptr)},
      {"get without name", get(m.call, m.store, 0, nullptr, nullptr, &len)},
      {"get without store", get(m.call, nullptr, 0, "n", nullptr, &len)},
  };
  for (const Case& c : cases) EXPECT_EQ(AZU_ERROR_INVALID_PARAMETER, c.status) << c.what;
  CARRIER_PROVIDER_INFO no_provider = m.call;
  no_provider.provider_ctx = nullptr;
  EXPECT_EQ(nullptr, m.create()(no_provider));
  EXPECT_EQ(AZU_ERROR_INVALID_PARAMETER, put(no_provider, m.store, 0, "n", v, 1));
}

// Neither a put, a replaced value, a read nor the store's end leaves the plain value in a freed
// block.
TEST(pstore, NoFreedBlockHoldsAValue) {
  if (!azu::test::FreedSecretScan::available()) GTEST_SKIP() << "needs the AddressSanitizer build";
  const std::string canary = "Pv5Canary81kStoredTicketValue";
  ModuleView m;
  azu::test::FreedSecretScan scan({canary});
  scan.start();
  EXPECT_EQ(0u, m.put(0, "t", canary));
  EXPECT_EQ(0u, m.put(0, "t", canary));
  std::vector<uint8_t> out(canary.size());
  size_t len = out.size();
  EXPECT_EQ(0u, slot_as<Get>(m.cb.Carrier_ProtectedStore_Get)(m.call, m.store, 0, "t", out.data(), &len));
  EXPECT_EQ(0, std::memcmp(canary.data(), out.data(), out.size()));
  std::fill(out.begin(), out.end(), 0);
  m.destroy()(m.store);
  m.store = nullptr;
  scan.stop();
  EXPECT_EQ(0, scan.hits()) << "a freed block held a stored value (SECRETS_TRACE=1 shows where)";
}

}  // namespace
