// Opening, creating and deleting containers through the carrier choice, on the test carrier and
// on the HDIMAGE store.
#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>

#include "azu/status.h"
#include "azu/support/home.h"
#include "azu/support/identity.h"
#include "azu/support/loader.h"
#include "kcar/carrier_names.h"
#include "kcar/choice.h"
#include "kcar/lifecycle.h"
#include "kcar/services.h"
#include "kcar_test.h"
#include "car_fixture.h"
#include "testcar.h"

namespace {

using kcartest::Env;

const std::vector<uint8_t> kBlank(16, 0);                            // a free slot of a fixed folder
const std::vector<uint8_t> kDamaged{0x04, 0x10, 'k', 'e', 'y', 's'};  // header bytes that do not decode

struct TestcarEnv {
  Env env;
  explicit TestcarEnv(const std::string& extra = "") : env(testcar::config({"TESTCAR1"}) + extra) {
    testcar::reset();
    testcar::with("TESTCAR1", [](testcar::Carrier& c) {
      c.password_flags = 0x4;
      c.data[0]["s0.000"][3] = kDamaged;
      c.data[0]["s1.000"][3] = kBlank;
      c.data[0]["s2.000"][3] = kBlank;
    });
    EXPECT_NE(nullptr, env.manager());
  }
  RZ_CALL_CTX_* c() { return env.call(); }
  // Creates a container without keys: 0 or the failure.
  uint32_t create(const char* name, uint32_t flags = 0x08) {
    CONTAINER_HANDLE* h = env.p->handle(flags);
    KCAR_CURRENT_PARAMS* cp = nullptr;
    RZ_CALL_CTX_* call = c();
    if (!kcar_open(call, h, name, flags, &cp)) return rGetLastError(call);
    kcar_op_lock(cp);
    uint32_t r = SetContainer(call, h->prov, cp);
    kcar_release_context(cp);
    kcar_close(call, h, cp);
    return r;
  }
  uint32_t open(const char* name, uint32_t flags, KCAR_CURRENT_PARAMS** cp) {
    *cp = nullptr;
    RZ_CALL_CTX_* call = c();
    return kcar_open(call, env.p->handle(flags), name, flags, cp) ? 0 : rGetLastError(call);
  }
  std::vector<uint8_t> file(const std::string& folder, uint32_t n) {
    return testcar::with("TESTCAR1", [&](testcar::Carrier& car) {
      auto& f = car.data[0];
      return f.count(folder) && f[folder].count(n) ? f[folder][n] : std::vector<uint8_t>{};
    });
  }
};

TEST(open, RefusedBeforeTheName) {
  TestcarEnv t;
  KCAR_CURRENT_PARAMS* cp = nullptr;
  EXPECT_EQ(AZU_ERROR_INVALID_PARAMETER, open_carrier(t.c(), nullptr, "alpha", 0, &cp));
  char suffix[5];
  uint16_t crc = 0;
  CRC16l(&crc, "alpha");
  kcar_crc_suffix(crc, suffix);
  const std::string unique = std::string("TESTCAR\\TC-0001\\s1.000\\") + suffix;
  struct Case {
    const char* name;
    uint32_t flags;
    uint32_t status;
  } cases[] = {
      {"TOKEN\\0A1B2C\\alpha.000\\38G7", 0xF0000000u | 0x08u, AZU_NTE_BAD_FLAGS},  // flags before the name
      {"alpha", 0x10000000u | 0x10u, AZU_NTE_BAD_FLAGS},
      {"TOKEN\\0A1B2C\\alpha.000\\38G7", 0, AZU_SCARD_E_CARD_UNSUPPORTED},
      {unique.c_str(), 0x08u, AZU_SCARD_E_CARD_UNSUPPORTED},  // a new key set with a folder part
      {"\\\\.\\TESTCAR1\\nobody", 0, AZU_NTE_BAD_KEYSET},
      {"TESTCAR\\TC-9999\\s1.000\\0000", 0, AZU_NTE_KEYSET_ENTRY_BAD},  // no carrier with that number
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    EXPECT_EQ(k.status, t.open(k.name, k.flags, &cp));
    EXPECT_EQ(nullptr, cp);
  }
}

TEST(open, CreateReopenDeleteOnTheTestCarrier) {
  TestcarEnv t;
  ASSERT_EQ(0u, t.create("\\\\.\\TESTCAR1\\alpha"));
  // The damaged header is never handed to the new container: the next free slot is taken and the
  // damaged one keeps its bytes.
  EXPECT_EQ(kDamaged, t.file("s0.000", 3));
  EXPECT_FALSE(t.file("s1.000", 6).empty());
  EXPECT_NE(kBlank, t.file("s1.000", 3));
  // The same name again on the only carrier: the container exists.
  EXPECT_EQ(AZU_NTE_EXISTS, t.create("\\\\.\\TESTCAR1\\alpha", 0x08 | 0x40));

  KCAR_CURRENT_PARAMS* a = nullptr;
  KCAR_CURRENT_PARAMS* b = nullptr;
  ASSERT_EQ(0u, t.open("alpha", 0, &a));
  ASSERT_EQ(0u, t.open("\\\\.\\TESTCAR1\\alpha", 0, &b));
  EXPECT_EQ(a, b);  // one context for both handles
  EXPECT_STREQ("s1.000", kstate(a)->names->folder);
  char* unique = nullptr;
  ASSERT_TRUE(kcar_get_unique_name(t.c(), a, &unique));
  uint32_t len = 0;
  ASSERT_TRUE(kcar_get_fqcn(t.c(), a, &len, nullptr));
  std::string fqcn(len, '\0');
  ASSERT_TRUE(kcar_get_fqcn(t.c(), a, &len, fqcn.data()));
  EXPECT_STREQ("\\\\.\\TESTCAR1\\alpha", fqcn.c_str());
  CONTAINER_HANDLE* h = t.env.p->handle(0);
  EXPECT_EQ(KCAR_CONTEXT_STAYS, kcar_close(t.c(), h, a));  // still held by the second handle
  EXPECT_EQ(0u, kcar_close(t.c(), h, b));                   // cache limit 0: destroyed at the last close

  // Deleting by the unique name clears the folder; a second open finds nothing.
  KCAR_CURRENT_PARAMS* d = nullptr;
  EXPECT_EQ(0u, t.open(unique, 0x10, &d));
  EXPECT_EQ(nullptr, d);
  rFreeMemory(t.c(), unique);
  EXPECT_TRUE(t.file("s1.000", 3).empty());
  EXPECT_EQ(kDamaged, t.file("s0.000", 3));
  EXPECT_EQ(AZU_NTE_BAD_KEYSET, t.open("alpha", 0, &d));
}

TEST(open, DeletionStates) {
  TestcarEnv t;
  KCAR_CURRENT_PARAMS* cp = nullptr;
  // A new key set never written: nothing to delete.
  ASSERT_EQ(0u, t.open("\\\\.\\TESTCAR1\\beta", 0x08, &cp));
  EXPECT_EQ(AZU_ERROR_FILE_NOT_FOUND, kcar_delete(t.c(), t.env.p->handle(0x08), cp));
  // A verify-only handle may not delete.
  ASSERT_EQ(0u, t.create("\\\\.\\TESTCAR1\\gamma"));
  ASSERT_EQ(0u, t.open("gamma", 0, &cp));
  EXPECT_EQ(AZU_NTE_BAD_TYPE, kcar_delete(t.c(), t.env.p->handle(0xF0000000u), cp));
  // Deleting twice through one context: the second is a no-op.
  CONTAINER_HANDLE* h = t.env.p->handle(0);
  KCAR_CURRENT_PARAMS* again = kcar_get_same_params(t.c(), cp);
  ASSERT_EQ(cp, again);
  EXPECT_EQ(0u, kcar_delete(t.c(), h, cp));
  EXPECT_TRUE(kstate(again)->container_state & KCAR_CSTATE_DELETED);
  kcar_op_lock(again);
  EXPECT_EQ(0u, delete_physical_container(t.c(), h, again, 0));
  kcar_release_context(again);
  kcar_close(t.c(), h, again);
  // A name that addresses only the carrier: the carrier itself opens, and cannot be deleted.
  ASSERT_EQ(0u, t.open("\\\\.\\TESTCAR1", 0x80, &cp));
  EXPECT_TRUE(kstate(cp)->names->name_flags & KCAR_NAME_NO_CONTAINER);
  EXPECT_EQ(AZU_SCARD_E_NO_CONTAINER, kcar_delete(t.c(), h, cp));
  EXPECT_EQ(AZU_NTE_BAD_KEYSET, t.open("\\\\.\\TESTCAR1", 0, &cp));
}

// A cached context whose preparation fails is given back: it keeps only its own holders.
TEST(open, FailedPreopenOfACachedContextGivesTheHolderBack) {
  TestcarEnv t;
  KCAR_CURRENT_PARAMS* cp = nullptr;
  ASSERT_EQ(0u, t.open("\\\\.\\TESTCAR1\\delta", 0x08, &cp));
  ASSERT_EQ(1, kstate(cp)->use_count);
  // From now on new key sets on this reader need an encryption carrier, and none is set.
  testcar::with("TESTCAR1", [](testcar::Carrier& c) { c.support_flags |= 0x20; });
  KCAR_CURRENT_PARAMS* second = nullptr;
  EXPECT_EQ(AZU_SCARD_W_WRONG_CHV, t.open("\\\\.\\TESTCAR1\\delta", 0x08, &second));
  EXPECT_EQ(nullptr, second);
  EXPECT_EQ(1, kstate(cp)->use_count);
  kcar_close(t.c(), t.env.p->handle(0x08), cp);
}

TEST(open, FreeSpaceAndCreationLock) {
  kcartest::Car car;
  car.selected();
  for (auto [space, status] : {std::pair<uint64_t, uint32_t>{4095, AZU_NTE_TOKEN_KEYSET_STORAGE_FULL}, {4096, 0u}}) {
    testcar::with(kcartest::kCar, [space = space](testcar::Carrier& c) { c.free_space = space; });
    EXPECT_EQ(status, is_exist_free_space(car.c, nullptr, car.cp)) << space;
  }
  testcar::with(kcartest::kCar, [](testcar::Carrier& c) { c.free_space = 4095; });
  CONTAINER_HANDLE* h = car.env.p->handle(0x08);
  EXPECT_EQ(AZU_NTE_TOKEN_KEYSET_STORAGE_FULL, create_container_folder(car.c, h, car.cp));
  EXPECT_EQ("create_lock_My_Reader_1", kcar_creation_lock_name("My Reader 1"));
}

// A failed write of a new container removes the folder it filled; a header write that fails on
// an existing container leaves its previous header.
TEST(open, FailedWrites) {
  TestcarEnv t;
  testcar::fault("TESTCAR1", READER_FUN_FILE_WRITE, testcar::Fault{testcar::Fault::Status, 1392});
  EXPECT_EQ(1392u, t.create("\\\\.\\TESTCAR1\\eps"));
  EXPECT_TRUE(t.file("s1.000", 6).empty());
  EXPECT_TRUE(t.file("s1.000", 3).empty());

  ASSERT_EQ(0u, t.create("\\\\.\\TESTCAR1\\eps"));
  const std::string folder = t.file("s1.000", 6).empty() ? "s2.000" : "s1.000";
  const std::vector<uint8_t> before = t.file(folder, 3);
  ASSERT_FALSE(before.empty());
  KCAR_CURRENT_PARAMS* cp = nullptr;
  ASSERT_EQ(0u, t.open("eps", 0, &cp));
  CONTAINER_HANDLE* h = t.env.p->handle(0);
  // The write of the new header fails: the previous one stays (and is written back).
  testcar::fault("TESTCAR1", READER_FUN_FILE_WRITE, testcar::Fault{testcar::Fault::Status, 1392});
  kcar_op_lock(cp);
  EXPECT_EQ(1392u, SetContainer(t.c(), h->prov, cp));
  kcar_release_context(cp);
  EXPECT_EQ(before, t.file(folder, 3));
  kcar_close(t.c(), h, cp);
}

TEST(choice, NamesDefaultsAndAmbiguity) {
  TestcarEnv t;
  ASSERT_EQ(0u, t.create("\\\\.\\TESTCAR1\\alpha"));
  ASSERT_EQ(0u, t.create("\\\\.\\TESTCAR1\\beta"));
  KCAR_CURRENT_PARAMS* cp = nullptr;
  // No name: the first folder holding a container.
  ASSERT_EQ(0u, t.open("\\\\.\\TESTCAR1", 0, &cp));
  EXPECT_STREQ("alpha", kstate(cp)->names->name);
  // Made the default (def.key), beta is opened without a name.
  KCAR_CURRENT_PARAMS* b = nullptr;
  ASSERT_EQ(0u, t.open("beta", 0, &b));
  kcar_op_lock(b);
  EXPECT_EQ(0u, set_default_folder_on_carrier(t.c(), t.env.p->prov(), b));
  kcar_release_context(b);
  kcar_close(t.c(), t.env.p->handle(0), b);
  kcar_close(t.c(), t.env.p->handle(0), cp);
  ASSERT_EQ(0u, t.open("\\\\.\\TESTCAR1", 0, &cp));
  EXPECT_STREQ("beta", kstate(cp)->names->name);
  kcar_close(t.c(), t.env.p->handle(0), cp);
  // Creating over the default without a name: the container exists.
  EXPECT_EQ(AZU_NTE_EXISTS, t.create("\\\\.\\TESTCAR1", 0x08 | 0x40));
}

TEST(choice, UniqueNamesMatchTheOlderCaseFolding) {
  TestcarEnv t;
  ASSERT_EQ(0u, t.create("\\\\.\\TESTCAR1\\ABC"));
  uint16_t now = 0, older = 0;
  CRC16l(&now, "ABC");
  CRC16l_broken(&older, "ABC");
  ASSERT_NE(now, older);
  for (uint16_t crc : {now, older}) {
    char suffix[5];
    kcar_crc_suffix(crc, suffix);
    const std::string unique = std::string("TESTCAR\\TC-0001\\s1.000\\") + suffix;
    KCAR_CURRENT_PARAMS* cp = nullptr;
    ASSERT_EQ(0u, t.open(unique.c_str(), 0, &cp)) << unique;
    EXPECT_STREQ("ABC", kstate(cp)->names->name);
    kcar_close(t.c(), t.env.p->handle(0), cp);
  }
  KCAR_CURRENT_PARAMS* cp = nullptr;
  EXPECT_EQ(AZU_NTE_BAD_KEYSET, t.open("TESTCAR\\TC-0001\\s1.000\\0000", 0, &cp));
}

TEST(choice, OneNameOnTwoCarriers) {
  Env env(testcar::config({"TESTCAR1", "TESTCAR2"}));
  testcar::reset();
  for (const char* car : {"TESTCAR1", "TESTCAR2"})
    testcar::with(car, [car](testcar::Carrier& c) {
      c.password_flags = 0x4;
      c.unique = std::string("U-") + car;
      c.data[0]["s1.000"][3] = kBlank;
    });
  ASSERT_NE(nullptr, env.manager());
  for (const char* name : {"\\\\.\\TESTCAR1\\dup", "\\\\.\\TESTCAR2\\dup"}) {
    RZ_CALL_CTX_* c = env.call();
    CONTAINER_HANDLE* h = env.p->handle(0x08);
    KCAR_CURRENT_PARAMS* cp = nullptr;
    ASSERT_TRUE(kcar_open(c, h, name, 0x08, &cp)) << name;
    kcar_op_lock(cp);
    ASSERT_EQ(0u, SetContainer(c, h->prov, cp));
    kcar_release_context(cp);
    kcar_close(c, h, cp);
  }
  // The choice needs the reader window, which a silent open may not show (and which this
  // platform does not have for the others).
  RZ_CALL_CTX_* c = env.call();
  KCAR_CURRENT_PARAMS* cp = nullptr;
  EXPECT_FALSE(kcar_open(c, env.p->handle(0x40), "dup", 0x40, &cp));
  EXPECT_EQ(AZU_NTE_SILENT_CONTEXT, rGetLastError(c));
  c = env.call();
  EXPECT_FALSE(kcar_open(c, env.p->handle(0), "dup", 0, &cp));
  EXPECT_EQ(AZU_NTE_SILENT_CONTEXT, rGetLastError(c));
  // A fully qualified name picks one.
  c = env.call();
  ASSERT_TRUE(kcar_open(c, env.p->handle(0x40), "\\\\.\\TESTCAR2\\dup", 0x40, &cp));
  EXPECT_STREQ("U-TESTCAR2", kstate(cp)->names->unique);
  kcar_close(c, env.p->handle(0), cp);
}

// A carrier with two applets, both fitting a bare reader name: the window decides where it may
// be shown; a silent open, or a platform without the window, answers that the choice needs it.
TEST(choice, TwoFittingAppletsGoToTheReaderWindow) {
  TestcarEnv t;
  testcar::with("TESTCAR1", [](testcar::Carrier& c) { c.applets = 2; });
  KCAR_CURRENT_PARAMS* cp = nullptr;
  for (uint32_t flags : {0x80u | 0x40u, 0x80u}) EXPECT_EQ(AZU_NTE_SILENT_CONTEXT, t.open("\\\\.\\TESTCAR1", flags, &cp));
  ASSERT_EQ(0u, support_register_symbol("RZSelectReader", reinterpret_cast<void*>(&kcartest::first_applet_window)));
  EXPECT_EQ(AZU_NTE_SILENT_CONTEXT, t.open("\\\\.\\TESTCAR1", 0x80 | 0x40, &cp));
  ASSERT_EQ(0u, t.open("\\\\.\\TESTCAR1", 0x80, &cp));
  EXPECT_STREQ("TESTCAR1", get_current_reader_name(cp));
  kcar_close(t.c(), t.env.p->handle(0), cp);
}

// An applet that fails (its selection or its lookup) is reported as failing, not hidden behind a
// later applet's "not found"; applets that are merely absent still give "not found".
TEST(choice, AFailingAppletIsNotReportedAsNotFound) {
  struct Case {
    const char* what;
    uint32_t fun;
    uint32_t status;
    bool always;  // else only the first call (the first applet's) fails
    const char* arg;
    uint32_t expected;
  } cases[] = {
      {"selection fails", READER_FUN_SELECT_APPLET, AZU_NTE_FAIL, true, "0", AZU_NTE_FAIL},
      {"lookup fails", READER_FUN_FOLDER_ENUM_OPEN, AZU_NTE_FAIL, false, "", AZU_NTE_FAIL},
      {"applet absent", READER_FUN_SELECT_APPLET, AZU_ERROR_FILE_NOT_FOUND, true, "0", AZU_NTE_BAD_KEYSET},
  };
  for (const Case& k : cases) {
    TestcarEnv t;
    testcar::with("TESTCAR1", [](testcar::Carrier& c) { c.applets = 3; });
    testcar::fault("TESTCAR1", k.fun, testcar::Fault{testcar::Fault::Status, k.status, 0, "", k.always, k.arg});
    KCAR_CURRENT_PARAMS* cp = nullptr;
    EXPECT_EQ(k.expected, t.open("\\\\.\\TESTCAR1\\nothing", 0x40, &cp)) << k.what;
  }
}

TEST(choice, NameRestrictionsAndTheUsersName) {
  kcartest::Car car;
  car.selected();
  const std::string longest(KCAR_MAX_NAME, 'n'), too_long(KCAR_MAX_NAME + 1, 'n');
  struct Case {
    uint32_t flags;  // carrier capabilities: 0x02 folders named by the container, 0x04 makes folders
    const std::string* name;
    uint32_t status;
  } cases[] = {
      {0x01, nullptr, 0},
      {0x01, &longest, 0},
      {0x01, &too_long, AZU_SCARD_E_CARD_UNSUPPORTED},
      {0x05, &too_long, AZU_SCARD_E_CARD_UNSUPPORTED},
      {0x07, &too_long, 0},
      {0x03, &longest, AZU_SCARD_E_CARD_UNSUPPORTED},
  };
  for (const Case& k : cases) {
    car.cp->universal_flags = k.flags;
    EXPECT_EQ(k.status, check_contname_restrictions(car.c, car.cp, k.name ? k.name->c_str() : nullptr, nullptr))
        << k.flags << " " << (k.name ? k.name->size() : 0);
  }
}

TEST(choice, CreatingWithoutANameTakesTheUsersName) {
  TestcarEnv t;
  char user[256] = {};
  size_t len = sizeof(user) - 1;
  ASSERT_EQ(0u, support_user_name(&len, user));
  ASSERT_EQ(0u, t.create("\\\\.\\TESTCAR1"));
  KCAR_CURRENT_PARAMS* cp = nullptr;
  ASSERT_EQ(0u, t.open((std::string("\\\\.\\TESTCAR1\\") + user).c_str(), 0, &cp));
  EXPECT_STREQ(user, kstate(cp)->names->name);
  kcar_close(t.c(), t.env.p->handle(0), cp);
}

TEST(open, InitCarrierCntKeepsTheContextAndThePresenceCheck) {
  TestcarEnv t;
  ASSERT_EQ(0u, t.create("\\\\.\\TESTCAR1\\zeta"));
  RZ_CALL_CTX_* c = t.c();
  EXPECT_FALSE(InitCarrierCnt(c, nullptr, "zeta"));
  EXPECT_EQ(AZU_ERROR_INVALID_PARAMETER, rGetLastError(c));
  for (auto [flags, check] : {std::pair<uint8_t, uint32_t>{0xC0, 1}, {0x40, 0}}) {  // removable or not
    testcar::with("TESTCAR1", [flags = flags](testcar::Carrier& car) { car.support_flags = flags; });
    CONTAINER_HANDLE* h = t.env.p->handle(0);
    c = t.c();
    ASSERT_TRUE(InitCarrierCnt(c, h, "zeta"));
    ASSERT_NE(nullptr, h->carrier);
    EXPECT_EQ(check, h->check_carrier);
    EXPECT_EQ(0u, kcar_close(c, h, h->carrier));
  }
  CONTAINER_HANDLE* h = t.env.p->handle(0);
  c = t.c();
  EXPECT_FALSE(InitCarrierCnt(c, h, "nobody"));
  EXPECT_EQ(AZU_NTE_BAD_KEYSET, rGetLastError(c));
}

// With a cache limit the closed context stays idle; deleting the container takes it from the cache.
TEST(open, DeleteThroughTheCache) {
  TestcarEnv t("[config\\parameters]\ncached = long:1\n");
  ASSERT_EQ(0u, t.create("\\\\.\\TESTCAR1\\eta"));
  KCAR_CURRENT_PARAMS* cp = nullptr;
  ASSERT_EQ(0u, t.open("eta", 0, &cp));
  EXPECT_EQ(KCAR_CONTEXT_STAYS, kcar_close(t.c(), t.env.p->handle(0), cp));
  KCAR_CURRENT_PARAMS* d = cp;
  EXPECT_EQ(0u, t.open("eta", 0x10, &d));
  EXPECT_EQ(nullptr, d);
  EXPECT_TRUE(t.file("s1.000", 3).empty());
  EXPECT_EQ(AZU_NTE_BAD_KEYSET, t.open("eta", 0, &d));
}

}  // namespace
