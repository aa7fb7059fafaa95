// Shared helpers of the framework suites: a fresh app home with a configuration.
#pragma once

#include <cstdio>
#include <fstream>
#include <string>

#include "azu/support/home.h"
#include "azu/support/loader.h"
#include "carriers/abi.h"
#include "carriers/rdr.h"
#include "carriers/supsys.h"
#include "test_support.h"

namespace fwtest {

// Replaces config/config.ini of the current home (a new file, so the registry reloads it).
using azu::test::write_config;

struct Home {
  azu::test::TempHome home;
  Home() {
    support_load_library();
    support_register_linked_library("libtest.so");
  }
};

}  // namespace fwtest
