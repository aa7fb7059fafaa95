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
inline void write_config(const std::string& text) {
  support_load_library();
  std::string dir = std::string(support_home_dir()) + "/config";
  std::string tmp = dir + "/config.ini.new";
  {
    std::ofstream out(tmp);
    out << text;
  }
  std::rename(tmp.c_str(), (dir + "/config.ini").c_str());
}

struct Home {
  azu::test::TempHome home;
  Home() {
    support_load_library();
    support_register_linked_library("libtest.so");
  }
};

}  // namespace fwtest
