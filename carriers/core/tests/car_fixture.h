// A carrier context on a registered reader, held as an entry point holds it.
#pragma once

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <strings.h>

#include "carriers/rdr.h"
#include "carriers/supsys.h"
#include "kcar/carrier.h"
#include "kcar_test.h"
#include "testcar.h"

namespace kcartest {

inline constexpr const char* kCar = "TESTCAR1";

// A carrier context on TESTCAR1 for container "c1" in folder "c1.000", as an entry point holds it.
struct Car {
  Env env;
  KCAR_RDR_SLOT* slot = nullptr;
  KCAR_CURRENT_PARAMS* cp = nullptr;
  RZ_CALL_CTX_* c = nullptr;
  PROV_CONTEXT* prov = nullptr;

  explicit Car(const char* reader = kCar, const std::string& config = testcar::config({"TESTCAR1", "TESTCAR2"}))
      : env(config) {
    testcar::reset();
    testcar::with(reader, [](testcar::Carrier& car) {
      car.data[0]["c1.000"][3] = {0x30, 0x00};
      car.password_flags = 0x4;
    });
    c = env.call();
    prov = env.p->prov();
    EXPECT_TRUE(env.manager() != nullptr);
    EXPECT_EQ(0u, kcar_open_rdr_list(c, nullptr, nullptr, &slot));
    TSupSysFind_* f = nullptr;
    EXPECT_EQ(0u, supsys_find_open(slot->list, &f));
    TSupSysContext_* r = nullptr;
    TSupSysContext_* found = nullptr;
    while (supsys_find_next(f, &r) == 0) {
      char nick[256] = {};
      supsys_nickname(r, nick);
      if (strcasecmp(nick, reader) == 0 && found == nullptr) {
        found = r;
      } else {
        supsys_context_free(r);
      }
    }
    supsys_find_close(f);
    EXPECT_NE(nullptr, found);
    CARRIER_NAMES n{};
    n.name = const_cast<char*>("c1");
    n.folder = const_cast<char*>("c1.000");
    std::strcpy(n.media_type, "TESTCAR");
    EXPECT_EQ(0u, create_new_current_params(c, 0, nullptr, &n, found, slot, 0x3DA, &cp));
    supsys_context_free(found);
    kcar_op_lock(cp);
  }
  ~Car() {
    kcar_release_context(cp);
    delete_current_params(c, cp, 0, 1);
  }
  KCAR_CTX_STATE* st() { return kstate(cp); }
  // Selects the applet with refresh (the carrier's capabilities become known), as an open does.
  Car& selected() {
    EXPECT_EQ(0u, car_select_applet(c, prov, cp, 0, 1));
    testcar::calls(kCar, true);
    return *this;
  }
  // Selects the applet, opens the folder and header.key: every level established.
  void establish(bool folder = true, bool file = true) {
    ASSERT_EQ(0u, car_select_applet(c, prov, cp, 0, 1));
    if (folder) {
      ASSERT_EQ(0u, car_folder_open(c, prov, cp, "c1.000", 0));
    }
    if (file) {
      ASSERT_EQ(0u, car_file_open(c, prov, cp, "r", 3));
    }
    testcar::calls(kCar, true);
  }
};

}  // namespace kcartest
