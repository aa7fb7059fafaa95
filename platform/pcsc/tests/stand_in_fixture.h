// The stand-in over the scripted backend, in a home and with settings of the case's own.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "pcsc/rtpcsc.h"
#include "test_support.h"
#include "tests/doubles/pcsc/scripted_backend.h"

class StandIn : public ::testing::Test {
 protected:
  // Writes the settings file; call before the first PC/SC call of the case.
  void settings(const std::string& text) {
    azu::test::write_file(conf_, text);
    rtpcsc::testing::set_backend(&backend);
  }
  void SetUp() override { rtpcsc::testing::set_backend(&backend); }
  void TearDown() override { rtpcsc::testing::set_backend(nullptr); }

  rtpcsc::SCARDCONTEXT context() {
    rtpcsc::SCARDCONTEXT c = 0;
    EXPECT_EQ(rtpcsc::SCardEstablishContext(rtpcsc::SCARD_SCOPE_USER, nullptr, nullptr, &c), 0);
    return c;
  }
  rtpcsc::SCARDHANDLE direct(rtpcsc::SCARDCONTEXT c, const std::string& reader) {
    rtpcsc::SCARDHANDLE h = 0;
    rtpcsc::DWORD proto = 0;
    EXPECT_EQ(rtpcsc::SCardConnect(c, reader.c_str(), rtpcsc::SCARD_SHARE_DIRECT, 0, &h, &proto),
              0);
    return h;
  }

  azu::test::TempHome home;
  std::string conf_ = home.file("framework.conf");
  azu::test::ScopedEnv confEnv{"VELMORAGOST_PCSC_CONF", conf_.c_str()};
  pcsc_double::ScriptedBackend backend;
};
