// A functional key carrier module registered from a fixture configuration and bound to a card
// through the in-process host, as the PC/SC reader binds it; the tests drive it through the reader
// layer and its function codes.
#pragma once

#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "azu/support/home.h"
#include "azu/support/loader.h"
#include "bound_reader.h"
#include "cards/card.h"
#include "cards/scripted_card.h"
#include "carriers/rdr.h"
#include "carriers/supsys.h"
#include "test_support.h"

namespace fkctest {

using vcard::Bytes;
using Script = std::vector<std::pair<std::string, std::string>>;

// The salt the scripted role records carry.
inline const std::string kSalt = "000102030405060708090A0B0C0D0E0F";

// byte (hex) n times over.
inline std::string repeat(const std::string& byte, size_t n) {
  std::string s;
  for (size_t i = 0; i < n; ++i) s += byte;
  return s;
}

// The section of one module, with extra sections and values after its default connect.
inline std::string section(const std::string& name, const std::string& rest = "") {
  return "[CONFIG\\KeyCarriers\\" + name + "]\nDLL = string:\"librdrfkc.so\"\n[CONFIG\\KeyCarriers\\" + name +
         "\\Default]\n" + rest;
}

// An emulator applet's values (number from 1).
inline std::string applet(int n, int kind, int functional, const char* unique = nullptr) {
  char head[96];
  snprintf(head, sizeof(head), "[CONFIG\\KeyCarriers\\fkchdimg\\Default\\%02X]\n", n);
  std::string s = head;
  s += "Auth_type = long:" + std::to_string(kind) + "\nIs_functional = long:" + std::to_string(functional) + "\n";
  if (unique != nullptr) s += std::string("Unique = string:\"") + unique + "\"\n";
  return s;
}

// Whether the shipped reader sections, installed into a fresh home, register a module whose
// nickname is nick with this table.
inline bool registered_from_shipped(const char* nick, const TSupSysFunctionTable_* table) {
  azu::test::TempHome home;
  support_load_library();
  azu::test::write_config("");
  const std::string shipped = std::string(getenv("AZU_SOURCE_DIR")) + "/carriers/framework/config/readers.ini";
  EXPECT_EQ(supsys_install_shipped_sections(shipped.c_str()), 0u);
  TSupSysList_* list = nullptr;
  EXPECT_EQ(supsys_register_start(&list, media_list_table()), 0u);
  EXPECT_EQ(supsys_register_all(list), 0u);
  TSupSysFind_* s = nullptr;
  EXPECT_EQ(supsys_find_open(list, &s), 0u);
  bool found = false;
  for (TSupSysContext_* ctx = nullptr; supsys_find_next(s, &ctx) == 0;) {
    char name[256] = {};
    if (supsys_call(ctx, SUPSYS_FUN_NICKNAME, name) == 0 && strcmp(name, nick) == 0) found = ctx->table == table;
    supsys_context_free(ctx);
  }
  supsys_find_close(s);
  supsys_unregister_all(list, 1);
  return found;
}

struct Bound : azu::test::BoundReader {
  Bound(const std::string& name, std::unique_ptr<vcard::Card> c, const std::string& rest = "") {
    support_load_library();
    azu::test::write_config(section(name, rest));
    bind(std::move(c));
    TSCardInfoConnectCarrier r = host->connect_record();
    EXPECT_EQ(supsys_call(ctx, READER_FUN_MEDIA_CONNECT, &r), 0u);
    EXPECT_EQ(r.applets, name == "fkchdimg" ? 10u : 1u);
  }
  Bound(const std::string& name, Script s, const std::string& rest = "")
      : Bound(name, std::make_unique<vcard::ScriptedCard>(std::move(s)), rest) {}
  std::string done() const { return static_cast<vcard::ScriptedCard&>(*card).done(); }
  // A secure-messaging session of the user's, on the host and in the module.
  void user_session() {
    host->set_session(true);
    EXPECT_EQ(rdr_set_sm_state(ctx, 1, 0x20), 0u);
  }
};

}  // namespace fkctest
