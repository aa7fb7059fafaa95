// A small stand-in for the carrier core behind the PIN dialog (its three callbacks over one
// secret with tries, an optional unblocking secret), and a fixture that answers windows from a
// script on a dedicated UI thread.
#pragma once

#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "azu/status.h"
#include "azu/support/registry.h"
#include "azu/support/trace.h"
#include "rzui/bridges.h"
#include "rzui/records.h"
#include "test_support.h"
#include "ui/backend.h"
#include "ui/script.h"
#include "ui/thread.h"

struct PWDFKC_CONTEXT {
  std::string pin = "1234";
  std::string puk = "87654321";
  uint32_t tries = 3;
  uint32_t puk_tries = 3;
  bool report_unknown_tries = false;  // tries count 0x8000
  uint32_t set_container_answer = 0;  // 0: accept
  uint32_t set_password_override = 0;
  int get_auth_info_calls = 0;
  int set_password_calls = 0;
  int set_container_calls = 0;
  std::vector<uint32_t> roles;  // of set_password
  std::vector<uint8_t> flags;
  std::string last_secret;        // the last entry handed to set_password
  std::string new_secret;         // the last new secret handed to set_container
  uint32_t new_role = 0;
  std::string old_block;          // the role bytes and the old secret of set_container
};

namespace rzui_test {

constexpr uint32_t kMainRole = 0x22;
constexpr uint32_t kUnblockRole = 0x12;

inline uint32_t get_auth_info(PWDFKC_CONTEXT* o, void*, PWDFKC_AUTH_INFO* info) {
  ++o->get_auth_info_calls;
  std::memset(info, 0, sizeof(*info));
  info->counters[PWDFKC_SLOT_MAIN_TRIES] = o->report_unknown_tries ? PWDFKC_TRIES_UNKNOWN : o->tries;
  info->counters[PWDFKC_SLOT_UNBLOCK_TRIES] = o->puk_tries;
  if (o->tries == 0) info->flags |= PWDFKC_FLAG_MAIN_BLOCKED;
  if (o->puk_tries == 0) info->flags |= PWDFKC_FLAG_UNBLOCK_BLOCKED;
  return 0;
}

inline uint32_t set_password(PWDFKC_CONTEXT* o, void*, CRYPT_PIN_WND_SOURCE_PARAM* p) {
  ++o->set_password_calls;
  o->roles.push_back(p->role);
  o->flags.push_back(p->request_flags);
  o->last_secret.assign(p->secret ? p->secret : "");
  if (o->set_password_override) return o->set_password_override;
  EXPECT_EQ(p->secret_length, o->last_secret.size() + 1);
  bool unblock = p->role == kUnblockRole;
  uint32_t& tries = unblock ? o->puk_tries : o->tries;
  const std::string& want = unblock ? o->puk : o->pin;
  if (tries == 0) return AZU_SCARD_W_CHV_BLOCKED;
  if (o->last_secret == want) {
    tries = 3;
    return 0;
  }
  --tries;
  return AZU_SCARD_W_WRONG_CHV;
}

inline uint32_t set_container(PWDFKC_CONTEXT* o, void*, CRYPT_PIN_WND_SOURCE_PARAM* p) {
  ++o->set_container_calls;
  o->new_role = p->role;
  o->new_secret.assign(p->secret ? p->secret : "");
  o->old_block.assign(reinterpret_cast<const char*>(p->old_block ? p->old_block : (const unsigned char*)""),
                      p->old_block_length);
  if (o->set_container_answer) {
    uint32_t a = o->set_container_answer;
    o->set_container_answer = 0;  // once
    return a;
  }
  o->pin = o->new_secret;
  o->tries = 3;
  return 0;
}

inline CRYPTOAPI_PASSWORD_FKC_WND_CONFIG make_config(uint32_t mode, uint8_t options = 0) {
  CRYPTOAPI_PASSWORD_FKC_WND_CONFIG c;
  std::memset(&c, 0, sizeof(c));
  c.mode = mode;
  c.mode_options = options;
  c.remember_options = 3;
  c.title = "Carrier - Provider";
  c.headers[0] = "Enter the PIN";
  c.headers[1] = "Set a new PIN";
  c.headers[2] = "Enter the PUK";
  c.headers[3] = "Change the PIN";
  c.main = {kMainRole, "PIN", "The entries differ", nullptr, 4, 8, 0, nullptr};
  if (options & RZUI_OPTION_UNBLOCK) c.unblock = {kUnblockRole, "PUK", nullptr, nullptr, 4, 16, 0, nullptr};
  c.get_auth_info = get_auth_info;
  c.set_password = set_password;
  c.set_container = set_container;
  return c;
}

// Windows answered from a script on a dedicated UI thread, in the generation asked for.
class ScriptedUi : public ::testing::Test {
 protected:
  void SetUp() override {
    rzui::testing::reset_modern_controls();
    ui::UiThread::instance().startDedicated();
  }
  void TearDown() override {
    ui::UiThread::instance().stop();
    ui::testing::setBackend(nullptr);
    rzui::testing::reset_modern_controls();
  }
  void generation(bool modern) {
    support_registry_put_long("\\config\\Parameters\\ios_modern_controls", modern ? 1 : 0);
    rzui::testing::reset_modern_controls();
  }
  ui::ScriptBackend* script(const std::string& text) {
    azu::test::write_file(home.file("script"), text);
    std::remove(home.file("t.jsonl").c_str());
    auto b = std::make_unique<ui::ScriptBackend>(home.file("script"), home.file("t.jsonl"));
    ui::ScriptBackend* raw = b.get();
    ui::testing::setBackend(std::move(b));
    return raw;
  }
  std::string transcript() {
    try {
      return azu::test::read_file(home.file("t.jsonl"));
    } catch (...) {
      return std::string();
    }
  }
  std::vector<std::string> transcript_lines() {
    std::vector<std::string> v;
    std::string t = transcript(), line;
    for (char c : t) {
      if (c == '\n') {
        v.push_back(line);
        line.clear();
      } else {
        line.push_back(c);
      }
    }
    return v;
  }
  azu::test::TempHome home;
  // The built-in texts: no provider catalogue unless a test makes one.
  azu::test::ScopedEnv no_catalogues{"VELMORAGOST_NLS_DIR", home.file("no-nls").c_str()};
};

// The selection windows' suite: the container choice and the list screen.
class select : public ScriptedUi {};

}  // namespace rzui_test
