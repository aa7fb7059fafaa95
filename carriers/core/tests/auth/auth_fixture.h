// Authentication on the test carrier: a carrier context as an entry point holds it, whose
// positions the test sets up, and windows answered from a script on a dedicated UI thread.
#pragma once

#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "../car_fixture.h"
#include "azu/support/registry.h"
#include "kcar/auth.h"
#include "kcont/password.h"
#include "rzui/bridges.h"
#include "ui/backend.h"
#include "ui/script.h"
#include "ui/thread.h"

namespace authtest {

using kcartest::kCar;

// A software container password check value for the text (GOST scheme, the default parameters).
inline void protect_with(KCAR_CURRENT_PARAMS* cp, const char* password) {
  cp->keys[0].alg = CALG_GR3410_12_256;
  kcont::make_pbkdf2_protection_params(CALG_GR3410_12_256, cp->protection);
  static const uint8_t salt[8] = {1, 2, 3, 4, 5, 6, 7, 8};
  std::memcpy(cp->password_salt, salt, sizeof(salt));
  cp->password_salt_len = sizeof(salt);
  azu::crypto::Bytes mac;
  ASSERT_EQ(0u, kcont::get_passwd_universal_mac(true, kcont::ByteView(salt, sizeof(salt)), cp->protection, password,
                                                KCAR_TEXT_BYTES, mac));
  std::memcpy(cp->password_mac, mac.data(), std::min<size_t>(mac.size(), sizeof(cp->password_mac)));
  cp->password_mac_len = static_cast<uint32_t>(std::min<size_t>(mac.size(), sizeof(cp->password_mac)));
  cp->container_flags |= KCAR_CONTAINER_PASSWORD;
  cp->protection_kind = KCAR_PROTECTION_PASSWORD;
}

// The carrier context of kcartest::Car with the carrier's positions filled, a handle on it, and a
// script backend for the windows.
class AuthCar : public ::testing::Test {
 protected:
  // Sets the carrier up (before the positions are filled) and fills them.
  template <typename Fn>
  void carrier(Fn fn) {
    testcar::with(kCar, fn);
    ASSERT_EQ(0u, car_select_applet(car->c, car->prov, car->cp, 0, 1));
    car->cp->state |= KCAR_STATE_SYNCHRONISED;
    testcar::calls(kCar, true);
  }
  // A software-password container (position 3 only).
  void software(const char* password) {
    carrier([](testcar::Carrier& c) { c.password_flags = 0x4; });
    if (password != nullptr) protect_with(car->cp, password);
    else car->cp->protection_kind = KCAR_PROTECTION_PASSWORD;
  }
  // A card with a user PIN (and an administrator PIN when admin is given) and no containers.
  void card(const std::string& user, const std::string& admin = "", uint32_t extra_flags = 0) {
    carrier([&](testcar::Carrier& c) {
      c.password_flags = 0x2 | 0x20 | (admin.empty() ? 0 : 0x1) | extra_flags;
      c.role_codes = {{0x20, 0x22}, {0x30, 0x30}};
      c.pins[0x20].pin = user;
      if (!admin.empty()) {
        c.role_codes[0x10] = 0x12;
        c.pins[0x10].pin = admin;
        c.pins[0x10].min_length = 4;
      }
    });
  }
  CONTAINER_HANDLE* handle(uint32_t flags = 0) {
    CONTAINER_HANDLE* h = car->env.p->handle(flags);
    h->carrier = car->cp;
    return h;
  }
  RZ_CALL_CTX_* c() { return car->env.call(); }
  PROV_CONTEXT* prov() { return car->prov; }
  KCAR_CURRENT_PARAMS* cp() { return car->cp; }
  KCAR_CTX_STATE* st() { return car->st(); }
  // Runs an entry point, which takes the context itself.
  template <typename Fn>
  auto entry(Fn fn) {
    kcar_release_context(car->cp);
    auto r = fn();
    kcar_op_lock(car->cp);
    return r;
  }
  // A saved entry of the code, or an empty text when none.
  std::string saved(uint32_t code) {
    KCAR_PASSWORD_ENTRY* e = nullptr;
    EXPECT_EQ(0u, GetMyPasswordEntry(c(), prov(), cp(), code, &e));
    std::string s = e ? std::string(e->text) : std::string("<none>");
    DeletePasswordEntry(c(), e);
    return s;
  }
  void save(uint32_t code, const char* text, uint32_t policy = 0) {
    KCAR_PASSWORD_ENTRY* e = nullptr;
    ASSERT_EQ(0u, CreateNewPassword(c(), cp(), code, text, &e));
    ASSERT_EQ(0u, policy ? SetMyPasswordEx(c(), prov(), cp(), e, policy) : SetMyPassword(c(), prov(), cp(), e));
    DeletePasswordEntry(c(), e);
  }

  // ---- windows ----
  void script(const std::string& text) {
    azu::test::write_file(car->env.home.file("script"), text);
    std::remove(car->env.home.file("t.jsonl").c_str());
    auto b = std::make_unique<ui::ScriptBackend>(car->env.home.file("script"), car->env.home.file("t.jsonl"));
    backend = b.get();
    ui::testing::setBackend(std::move(b));
  }
  std::string transcript() {
    try {
      return azu::test::read_file(car->env.home.file("t.jsonl"));
    } catch (...) {
      return std::string();
    }
  }
  size_t windows() {
    std::string t = transcript();
    return static_cast<size_t>(std::count(t.begin(), t.end(), '\n'));
  }

  void SetUp() override {
    car = std::make_unique<kcartest::Car>();
    rzui::testing::reset_modern_controls();
    ui::UiThread::instance().startDedicated();
  }
  void TearDown() override {
    ui::UiThread::instance().stop();
    ui::testing::setBackend(nullptr);
    rzui::testing::reset_modern_controls();
    car.reset();
  }

  std::unique_ptr<kcartest::Car> car;
  ui::ScriptBackend* backend = nullptr;
};

}  // namespace authtest
