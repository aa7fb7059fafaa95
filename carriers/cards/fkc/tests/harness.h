// A functional key carrier module registered from a fixture configuration and bound to a card
// through the in-process host, as the PC/SC reader binds it; the tests drive it through the reader
// layer and its function codes.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "azu/support/home.h"
#include "azu/support/loader.h"
#include "cards/card.h"
#include "cards/inprocess/inprocess.h"
#include "cards/scripted_card.h"
#include "carriers/rdr.h"
#include "carriers/supsys.h"
#include "test_support.h"

namespace fkctest {

using vcard::Bytes;
using Script = std::vector<std::pair<std::string, std::string>>;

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

struct Bound {
  azu::test::TempHome home;
  TSupSysList_* list = nullptr;
  TSupSysContext_* ctx = nullptr;
  std::unique_ptr<vcard::Card> card;
  std::unique_ptr<vcard::InProcess> host;

  Bound(const std::string& name, std::unique_ptr<vcard::Card> c, const std::string& rest = "") : card(std::move(c)) {
    support_load_library();
    azu::test::write_config(section(name, rest));
    EXPECT_EQ(supsys_register_start(&list, media_list_table()), 0u);
    EXPECT_EQ(supsys_register_all(list), 0u);
    TSupSysFind_* s = nullptr;
    EXPECT_EQ(supsys_find_open(list, &s), 0u);
    EXPECT_EQ(supsys_find_next(s, &ctx), 0u);
    supsys_find_close(s);
    host = std::make_unique<vcard::InProcess>(*card);
    TSCardInfoConnectCarrier r = host->connect_record();
    EXPECT_EQ(supsys_call(ctx, READER_FUN_MEDIA_CONNECT, &r), 0u);
    EXPECT_EQ(r.applets, name == "fkchdimg" ? 10u : 1u);
  }
  Bound(const std::string& name, Script s, const std::string& rest = "")
      : Bound(name, std::make_unique<vcard::ScriptedCard>(std::move(s)), rest) {}
  ~Bound() {
    if (ctx != nullptr) supsys_context_free(ctx);
    if (list != nullptr) supsys_unregister_all(list, 1);
  }
  uint32_t call(uint32_t code, void* info) { return supsys_call(ctx, code, info); }
  std::string done() const { return static_cast<vcard::ScriptedCard&>(*card).done(); }
};

}  // namespace fkctest
