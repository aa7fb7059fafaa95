// The core's way into the container format: the header synchronised before an operation, the
// default encryption carrier loaded when a new key set needs one, and the header read record.
#include <gtest/gtest.h>

#include <new>
#include <string>

#include "azu/status.h"
#include "kcar/carrier.h"
#include "kcar/container_load.h"
#include "kcar/encryption.h"
#include "kcar/lifecycle.h"
#include "kcar/services.h"
#include "kcar_test.h"
#include "kcont/header.h"
#include "testcar.h"

namespace {

using kcartest::Env;

const std::vector<uint8_t> kDamaged{0x04, 0x02, 'n', 'o'};

struct Car1 {
  Env env;
  Car1() : env(testcar::config({"TESTCAR1"})) {
    testcar::reset();
    testcar::with("TESTCAR1", [](testcar::Carrier& c) {
      c.password_flags = 0x4;
      c.data[0]["s1.000"][3] = std::vector<uint8_t>(16, 0);
      c.data[0]["s2.000"][3] = std::vector<uint8_t>(16, 0);
    });
    EXPECT_NE(nullptr, env.manager());
  }
  RZ_CALL_CTX_* c() { return env.call(); }
  uint32_t open(const char* name, uint32_t flags, KCAR_CURRENT_PARAMS** cp) {
    RZ_CALL_CTX_* call = c();
    return kcar_open(call, env.p->handle(flags), name, flags, cp) ? 0 : rGetLastError(call);
  }
  void create(const char* name) {
    KCAR_CURRENT_PARAMS* cp = nullptr;
    ASSERT_EQ(0u, open(name, 0x08, &cp));
    CONTAINER_HANDLE* h = env.p->handle(0x08);
    kcar_op_lock(cp);
    ASSERT_EQ(0u, SetContainer(c(), h->prov, cp));
    kcar_release_context(cp);
    kcar_close(c(), h, cp);
  }
  void damage(const char* folder) {
    testcar::with("TESTCAR1", [&](testcar::Carrier& car) { car.data[0][folder][3] = kDamaged; });
  }
  // Opens the container and prepares it with the mode: 0 or the failure.
  uint32_t prepare(const char* name, uint32_t mode, uint32_t* header_version = nullptr) {
    KCAR_CURRENT_PARAMS* cp = nullptr;
    if (uint32_t r = open(name, 0, &cp)) return r;
    CONTAINER_HANDLE* h = env.p->handle(0);
    kcar_op_lock(cp);
    uint32_t r = prepare_for_container_operation(c(), h, cp, mode);
    if (header_version) *header_version = (cp->state & KCAR_STATE_SYNCHRONISED) ? cp->header_version : 0;
    kcar_release_context(cp);
    kcar_close(c(), h, cp);
    return r;
  }
};

TEST(containers, PrepareSynchronisesTheHeader) {
  Car1 t;
  t.create("\\\\.\\TESTCAR1\\alpha");
  uint32_t version = 0;
  ASSERT_EQ(0u, t.prepare("alpha", 0x01, &version));
  EXPECT_EQ(2u, version);
  // A header another process damaged since: the synchronising operation reports it, the others
  // go on without reading it.
  t.damage("s1.000");
  EXPECT_EQ(AZU_NTE_BAD_KEYSET, t.prepare("alpha", 0x01));
  EXPECT_EQ(0u, t.prepare("alpha", 0));
}

TEST(containers, NewKeySetLoadsTheDefaultEncryptionCarrier) {
  Car1 t;
  t.create("\\\\.\\TESTCAR1\\enc");
  testcar::with("TESTCAR1", [](testcar::Carrier& c) { c.support_flags |= 0x20; });  // flag 2: keys under a carrier
  KCAR_CURRENT_PARAMS* cp = nullptr;
  EXPECT_EQ(AZU_SCARD_W_WRONG_CHV, t.open("\\\\.\\TESTCAR1\\new1", 0x08, &cp));  // none set
  KCAR_CURRENT_PARAMS* enc = nullptr;
  ASSERT_EQ(0u, t.open("enc", 0, &enc));
  ASSERT_TRUE(kcar_add_carrier_to_encryption_list(t.c(), t.env.manager(), enc));
  // Its header cannot be read: the new key set cannot be protected and is refused.
  t.damage("s1.000");
  EXPECT_EQ(AZU_NTE_BAD_KEYSET, t.open("\\\\.\\TESTCAR1\\new2", 0x08, &cp));
  EXPECT_EQ(nullptr, cp);
  kcar_remove_carrier_from_encryption_list(t.c(), t.env.manager(), enc);
  kcar_close(t.c(), t.env.p->handle(0), enc);
}

TEST(containers, HeaderReadRecordIsFreedWhole) {
  Car1 t;
  t.create("\\\\.\\TESTCAR1\\alpha");
  KCAR_CURRENT_PARAMS* cp = nullptr;
  ASSERT_EQ(0u, t.open("alpha", 0, &cp));
  CONTAINER_HANDLE* h = t.env.p->handle(0);
  kcar_op_lock(cp);
  ASSERT_EQ(0u, prepare_for_container_operation(t.c(), h, cp, 0));
  void* mem = rAllocMemory(t.c(), sizeof(FKC_KC_READ), RZ_MEM_GENERAL);
  auto* rec = new (mem) FKC_KC_READ;
  ASSERT_EQ(0u, kcont::read_header_info(t.c(), h->prov, cp, *rec));
  EXPECT_NE(nullptr, rec->keys[0].params);
  DeleteLPFKCKCRead(t.c(), rec);  // the sanitizer's leak check sees what is left
  DeleteLPFKCKCRead(t.c(), nullptr);
  kcar_release_context(cp);
  kcar_close(t.c(), h, cp);
}

}  // namespace

namespace {

TEST(containers, VirtualSplitReadersLookInTheirPartsNotTheirFolders) {
  Car1 t;
  t.create("\\\\.\\TESTCAR1\\alpha");
  testcar::with("TESTCAR1", [](testcar::Carrier& c) { c.support_flags |= 0x10; });  // flag 3
  KCAR_CURRENT_PARAMS* cp = nullptr;
  // A reader of virtual split containers finds them on parts only: no part names "alpha".
  EXPECT_EQ(AZU_NTE_BAD_KEYSET, t.open("alpha", 0, &cp));
  // The folder's files are left alone.
  EXPECT_FALSE(testcar::with("TESTCAR1", [](testcar::Carrier& c) { return c.data[0]["s1.000"][6].empty(); }));
}

}  // namespace
