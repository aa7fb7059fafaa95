// Names stored with containers: the header's name when the name file is gone, and carriers whose
// name files have a fixed size.
#include <gtest/gtest.h>

#include <string>

#include "azu/status.h"
#include "kcar/carrier.h"
#include "kcar/choice.h"
#include "kcar/lifecycle.h"
#include "kcar/services.h"
#include "kcar_test.h"
#include "kcont/asn1.h"
#include "testcar.h"

namespace {

using kcartest::Env;

struct Car1 {
  Env env;
  explicit Car1(uint32_t universal = 0x01) : env(testcar::config({"TESTCAR1"})) {
    testcar::reset();
    testcar::with("TESTCAR1", [&](testcar::Carrier& c) {
      c.password_flags = 0x4;
      c.universal_flags = universal;
      c.data[0]["s1.000"][3] = std::vector<uint8_t>(16, 0);
    });
    EXPECT_NE(nullptr, env.manager());
  }
  RZ_CALL_CTX_* c() { return env.call(); }
  uint32_t create(const std::string& name) {
    RZ_CALL_CTX_* call = c();
    CONTAINER_HANDLE* h = env.p->handle(0x08);
    KCAR_CURRENT_PARAMS* cp = nullptr;
    if (!kcar_open(call, h, name.c_str(), 0x08, &cp)) return rGetLastError(call);
    kcar_op_lock(cp);
    uint32_t r = SetContainer(call, h->prov, cp);
    kcar_release_context(cp);
    kcar_close(call, h, cp);
    return r;
  }
  uint32_t open(const char* name) {
    RZ_CALL_CTX_* call = c();
    CONTAINER_HANDLE* h = env.p->handle(0);
    KCAR_CURRENT_PARAMS* cp = nullptr;
    if (!kcar_open(call, h, name, 0, &cp)) return rGetLastError(call);
    kcar_close(call, h, cp);
    return 0;
  }
  void set_file(const char* folder, uint32_t n, std::vector<uint8_t> bytes) {
    testcar::with("TESTCAR1", [&](testcar::Carrier& car) {
      if (bytes.empty()) car.data[0][folder].erase(n);
      else car.data[0][folder][n] = bytes;
    });
  }
};

// The header of the folder with the given stored name (a version 1/2 header keeps it optionally).
std::vector<uint8_t> with_stored_name(const std::vector<uint8_t>& header, const char* name) {
  ASN1CTXT a{};
  EXPECT_EQ(0, rtInitContext(&a));
  rtSetDecodeInPlace(&a, 1);
  xd_setp(&a, header.data(), header.size());
  ASN1GostKeyContainer h{};
  EXPECT_EQ(0, asn1D_GostKeyContainer(&a, &h, ASN1_EXPLICIT, 0));
  h.content.present |= KC_GKC_CONTAINER_NAME;
  h.content.containerName = name;
  ASN1CTXT e{};
  EXPECT_EQ(0, rtInitContext(&e));
  xe_setp(&e, nullptr, 0);
  EXPECT_GT(asn1E_GostKeyContainer(&e, &h, ASN1_EXPLICIT), 0);
  size_t len = 0;
  const uint8_t* p = xe_getp(&e, &len);
  std::vector<uint8_t> out(p, p + len);
  rtFreeContext(&e);
  rtFreeContext(&a);
  return out;
}

TEST(names, HeaderNameServesWithoutTheNameFile) {
  Car1 t;
  ASSERT_EQ(0u, t.create("\\\\.\\TESTCAR1\\alpha"));
  t.set_file("s1.000", 6, {});
  // A header without a name: the container goes by its folder.
  EXPECT_EQ(0u, t.open("s1.000"));
  EXPECT_EQ(AZU_NTE_BAD_KEYSET, t.open("alpha"));
  // A header keeping its name: found by it, no longer by the folder's.
  auto header = testcar::with("TESTCAR1", [](testcar::Carrier& c) { return c.data[0]["s1.000"][3]; });
  t.set_file("s1.000", 3, with_stored_name(header, "kept"));
  EXPECT_EQ(0u, t.open("kept"));
  EXPECT_EQ(AZU_NTE_BAD_KEYSET, t.open("s1.000"));
}

TEST(names, FixedSizeNameFilesMustHoldTheName) {
  struct Case {
    const char* what;
    size_t name_file;  // 0: none
    uint32_t status;
  } cases[] = {
      {"too short a name file", 4, AZU_SCARD_E_CARD_UNSUPPORTED},
      {"room enough", 64, 0},
      {"no name file", 0, 0},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.what);
    Car1 t(0x01 | KCAR_CARRIER_FIXED_NAME_FILE);
    // A never-written fixed-size name file is all zeros: the folder is free, not damaged.
    if (k.name_file) t.set_file("s1.000", 6, std::vector<uint8_t>(k.name_file, 0));
    EXPECT_EQ(k.status, t.create("\\\\.\\TESTCAR1\\alpha"));
  }
}

}  // namespace
