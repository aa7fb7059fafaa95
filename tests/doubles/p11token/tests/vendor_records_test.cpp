// The test token's vendor records at the offsets the token libraries use: the 240-byte extended
// token information (token type at byte 8, administrator and user tries at 88 and 104), the packed
// second-maker list with its reader of the 200-byte record at byte 170 (tries at 108 and 116), and
// the third maker's counter entry by name; the standard build has none of them.
#include <dlfcn.h>
#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>

#include "p11/pkcs11_std.h"
#include "test_support.h"

namespace {

// Falls back to the current directory when P11_LIB_DIR is unset. The slash in the result makes
// dlopen take it as a path instead of searching the library directories.
std::string lib(const char* name) {
  const char* d = getenv("P11_LIB_DIR");
  return std::string(d != nullptr ? d : ".") + "/" + name;
}

// Copies the bytes out because fields may sit at unaligned offsets. The caller must leave eight
// readable bytes from the offset on.
uint64_t word(const uint8_t* rec, size_t at) {
  uint64_t v = 0;
  memcpy(&v, rec + at, sizeof v);
  return v;
}

// One configured and initialised token per test. f stays null when the library or its entry point
// is not found, so the tests assert on it before use. The destructor body finalises the token
// before the members, and with them the environment and the home, are destroyed.
struct Token {
  azu::test::TempHome home;
  std::unique_ptr<azu::test::ScopedEnv> env;
  void* handle = nullptr;
  CK_FUNCTION_LIST* f = nullptr;
  explicit Token(const char* name) {
    azu::test::write_file(home.file("t.conf"),
                          "[slot 1]\ndescription = VelmoTest Rutoken\nmodel = VT-1\nserial = 0A1B2C3D\n"
                          "user_pin = 12345678\nso_pin = 87654321\nuser_tries = 3\nso_tries = 5\ntoken_type = 65\n"
                          "state = " + home.file("t.state") + "\n");
    // Set before the library is loaded and initialised, so the configuration path is in place at
    // both moments.
    env = std::make_unique<azu::test::ScopedEnv>("P11TOKEN_CONFIG", home.file("t.conf").c_str());
    handle = dlopen(lib(name).c_str(), RTLD_NOW | RTLD_LOCAL);
    EXPECT_NE(handle, nullptr) << dlerror();
    auto get = handle ? reinterpret_cast<CK_RV (*)(CK_FUNCTION_LIST**)>(dlsym(handle, "C_GetFunctionList")) : nullptr;
    if (get != nullptr && get(&f) == CKR_OK) EXPECT_EQ(f->C_Initialize(nullptr), CKR_OK);
  }
  ~Token() {
    if (f != nullptr) f->C_Finalize(nullptr);
  }
  template <typename Fn>
  Fn sym(const char* name) const {
    return handle ? reinterpret_cast<Fn>(dlsym(handle, name)) : nullptr;
  }
  // Costs one user try: the configured 3 become 2. A failed ASSERT leaves this helper alone, not
  // the calling test.
  void wrong_user_pin() {
    CK_SESSION_HANDLE s = 0;
    ASSERT_EQ(f->C_OpenSession(1, CKF_SERIAL_SESSION | CKF_RW_SESSION, nullptr, nullptr, &s), CKR_OK);
    EXPECT_EQ(f->C_Login(s, CKU_USER, (CK_UTF8CHAR*)"11111111", 8), CKR_PIN_INCORRECT);
    f->C_CloseSession(s);
  }
};

TEST(VendorRecords, ExtendedTokenInformationAtItsOffsets) {
  Token t("libp11token-vendor.so");
  ASSERT_NE(t.f, nullptr);
  auto info = t.sym<CK_RV (*)(CK_SLOT_ID, void*)>("C_EX_GetTokenInfoExtended");
  ASSERT_NE(info, nullptr);
  t.wrong_user_pin();
  uint8_t rec[240] = {};
  const uint64_t size = 240;
  // The record's first eight bytes carry its own size into the call.
  memcpy(rec, &size, sizeof size);
  ASSERT_EQ(info(1, rec), CKR_OK);
  EXPECT_EQ(word(rec, 8), 65u);
  // The administrator's 5 tries are untouched by the wrong user PIN, while the user's fall from 3
  // to 2.
  EXPECT_EQ(word(rec, 88), 5u);
  EXPECT_EQ(word(rec, 104), 2u);
}

TEST(VendorRecords, SecondMakersListReadsItsRecordAtByte170) {
  Token t("libp11token-vendor.so");
  ASSERT_NE(t.f, nullptr);
  auto get = t.sym<CK_RV (*)(void**)>("JC_GetFunctionList");
  ASSERT_NE(get, nullptr);
  void* list = nullptr;
  ASSERT_EQ(get(&list), CKR_OK);
  ASSERT_NE(list, nullptr);
  CK_RV (*read)(CK_SLOT_ID, uint8_t*) = nullptr;
  // 170 is not a multiple of eight, so the function pointer is copied out bytewise instead of
  // being read in place.
  memcpy(&read, static_cast<const uint8_t*>(list) + 170, sizeof read);
  ASSERT_NE(read, nullptr);
  t.wrong_user_pin();
  uint8_t rec[200] = {};
  ASSERT_EQ(read(1, rec), CKR_OK);
  uint64_t max = 0, used = 0;
  memcpy(&max, rec + 108, sizeof max);
  memcpy(&used, rec + 116, sizeof used);
  // Checks the difference alone: 3 tries less 1 failed login leaves 2.
  EXPECT_EQ(max - used, 2u);
}

TEST(VendorRecords, ThirdMakersCounterAndTheStandardBuildWithoutExtensions) {
  Token t("libp11token-vendor.so");
  ASSERT_NE(t.f, nullptr);
  auto counter = t.sym<CK_RV (*)(CK_SESSION_HANDLE, CK_ULONG, CK_BYTE*)>("C_ISBC_GetPinCounter");
  ASSERT_NE(counter, nullptr);
  t.wrong_user_pin();
  CK_SESSION_HANDLE s = 0;
  ASSERT_EQ(t.f->C_OpenSession(1, CKF_SERIAL_SESSION, nullptr, nullptr, &s), CKR_OK);
  CK_BYTE pin = 0;
  EXPECT_EQ(counter(s, 1, &pin), CKR_OK);
  EXPECT_EQ(pin, 2u);
  t.f->C_CloseSession(s);
  void* standard = dlopen(lib("libp11token.so").c_str(), RTLD_NOW | RTLD_LOCAL);
  ASSERT_NE(standard, nullptr);
  // dlsym on this handle does not look in the vendor build, which was loaded with RTLD_LOCAL and
  // is still open.
  for (const char* name : {"C_EX_GetFunctionListExtended", "C_EX_GetTokenInfoExtended", "C_EX_SlotManage",
                           "C_EX_UnblockUserPIN", "JC_GetFunctionList", "C_ISBC_GetPinCounter"})
    EXPECT_EQ(dlsym(standard, name), nullptr) << name;
  dlclose(standard);
}

}  // namespace
