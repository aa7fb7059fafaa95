// Carrier calls on the fault-injecting test carrier: capture, connect, selection and the restore loop.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>

#include "azu/status.h"
#include "carriers/rdr.h"
#include "carriers/supsys.h"
#include "kcar/carrier.h"
#include "car_fixture.h"

namespace {

using kcartest::Car;
using kcartest::kCar;
using testcar::Fault;

// The codes of the log that rebuild levels (connect, select, folder, file) and the operation.
std::vector<uint32_t> rebuild(const std::vector<uint32_t>& all) {
  std::vector<uint32_t> v;
  for (uint32_t code : all)
    if (code == READER_FUN_CONNECT_CARRIER || code == READER_FUN_SELECT_APPLET || code == READER_FUN_FOLDER_OPEN ||
        code == READER_FUN_FILE_OPEN || code == READER_FUN_LOGOUT)
      v.push_back(code);
  return v;
}

TEST(restore, CascadeRebuildsOnlyTheLevelsEstablishedOnEntry) {
  constexpr uint32_t C = READER_FUN_CONNECT_CARRIER, S = READER_FUN_SELECT_APPLET, D = READER_FUN_FOLDER_OPEN,
                     F = READER_FUN_FILE_OPEN, L = READER_FUN_LOGOUT;
  const struct {
    uint32_t code;
    bool folder, file;
    std::vector<uint32_t> expect;
  } cases[] = {
      {KCAR_STATUS_RECONNECT, true, true, {L, C, S, D, F, L}},
      {KCAR_STATUS_RECONNECT, true, false, {L, C, S, D, L}},
      {KCAR_STATUS_RECONNECT, false, false, {L, C, S, L}},
      {KCAR_STATUS_RESELECT_APPLET, true, true, {L, S, D, F, L}},
      {KCAR_STATUS_REOPEN_FOLDER, true, true, {L, D, F, L}},
      {KCAR_STATUS_REOPEN_FOLDER, true, false, {L, D, L}},
      {KCAR_STATUS_REOPEN_FILE, true, true, {L, F, L}},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(testing::Message() << std::hex << k.code << " folder " << k.folder << " file " << k.file);
    Car car;
    car.establish(k.folder, k.file);
    testcar::fault(kCar, READER_FUN_LOGOUT, Fault{Fault::Status, k.code});
    EXPECT_EQ(0u, car_logout(car.c, car.prov, car.cp));
    EXPECT_EQ(k.expect, rebuild(testcar::codes(kCar)));
    uint8_t want = KCAR_RSTATE_CONNECTED | KCAR_RSTATE_APPLET | (k.folder ? KCAR_RSTATE_FOLDER : 0) |
                   (k.file ? KCAR_RSTATE_FILE : 0);
    EXPECT_EQ(want, car.st()->reader_state & 0x1E);
  }
}

TEST(restore, EndStatesOfTheHandler) {
  const struct {
    const char* what;
    uint32_t code;           // answered by logout
    uint32_t fault_code;     // a second fault, on this function code
    Fault second;
    uint32_t expect;
    const char* trace;
  } cases[] = {
      // Self login for an authentication that yields the entry status again.
      {"auth repeats", 0x252D1230u, READER_FUN_SELF_LOGIN, Fault{Fault::Status, 0x252D1230u}, AZU_NTE_FAIL,
       "Too many restore retries, 0x252d1230"},
      // A reconnect failing with a restore code does not nest.
      {"reconnect fails with restore code", KCAR_STATUS_RECONNECT, READER_FUN_CONNECT_CARRIER,
       Fault{Fault::Status, KCAR_STATUS_RESELECT_APPLET, 0, "", true}, AZU_NTE_FAIL,
       "Cannot connect to carrier, 0x252d1302"},
      // Another carrier: the applet count changed.
      {"applet count changed", KCAR_STATUS_RECONNECT, READER_FUN_CONNECT_CARRIER, Fault{Fault::AppletCount, 0, 2},
       AZU_SCARD_W_REMOVED_CARD, nullptr},
      // Another carrier: its unique name changed under the same applet count.
      {"unique name changed", KCAR_STATUS_RESELECT_APPLET, READER_FUN_UNIQUE, Fault{Fault::Unique, 0, 0, "TC-9999"},
       AZU_SCARD_W_REMOVED_CARD, nullptr},
      // The card went away: returned at once.
      {"removed", 0x80100069u, 0, Fault{}, 0x80100069u, nullptr},
      {"bad data", AZU_NTE_BAD_DATA, 0, Fault{}, AZU_NTE_BAD_DATA, "Cannot handle reader error: 0x80090005"},
      {"carrier error passes", 0x1234u, 0, Fault{}, 0x1234u, nullptr},
      {"format request passes", KCAR_STATUS_NEEDS_FORMAT, 0, Fault{}, KCAR_STATUS_NEEDS_FORMAT, nullptr},
      // The change windows need the dialogs, which this program does not link.
      {"password change window absent", KCAR_STATUS_CHANGE_PW_1, 0, Fault{}, AZU_NTE_SILENT_CONTEXT, nullptr},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.what);
    Car car;
    testcar::with(kCar, [](testcar::Carrier& c) {
      c.role_codes[0x30] = 0x31;  // self login
      c.support_flags = 0xC0 | 0x40;
    });
    car.establish();
    // Unique names are compared once the context knows one.
    car.st()->names->unique = kcar_strdup(car.c, "TC-0001");
    car.st()->kept[0] = static_cast<KCAR_PASSWORD_ENTRY*>(rAllocMemory(car.c, sizeof(KCAR_PASSWORD_ENTRY), RZ_MEM_GENERAL));
    testcar::fault(kCar, READER_FUN_LOGOUT, Fault{Fault::Status, k.code, 0, "", k.code == 0x80100069u});
    if (k.fault_code != 0) testcar::fault(kCar, k.fault_code, k.second);
    azu::test::TraceCapture trace;
    EXPECT_EQ(k.expect, car_logout(car.c, car.prov, car.cp));
    if (k.trace != nullptr) {
      EXPECT_TRUE(trace.contains(k.trace)) << trace.dump();
    }
    if (k.trace != nullptr && k.expect == AZU_NTE_FAIL) {
      EXPECT_TRUE(trace.contains("Cannot handle reader error: 0x80090020")) << trace.dump();
    }
    bool gone = k.expect == AZU_SCARD_W_REMOVED_CARD || k.expect == 0x80100069u;
    EXPECT_EQ(gone, car.st()->kept[0] == nullptr);
    if (k.code == 0x80100069u) {
      size_t logouts = 0;
      for (uint32_t code : testcar::codes(kCar)) logouts += code == READER_FUN_LOGOUT;
      EXPECT_EQ(1u, logouts);  // not retried
    }
  }
}

TEST(restore, AttemptBoundsOfTheWrappers) {
  {
    Car car;
    testcar::with(kCar, [](testcar::Carrier& c) { c.role_codes[0x30] = 0x31; });
    car.establish();
    // A restore action that always succeeds (a self login) while the operation keeps failing.
    ASSERT_EQ(0u, car_file_close(car.c, car.cp));
    testcar::fault(kCar, READER_FUN_FILE_OPEN, Fault{Fault::Status, 0x252D1230u, 0, "", true});
    azu::test::TraceCapture trace;
    EXPECT_EQ(AZU_NTE_FAIL, car_file_open(car.c, car.prov, car.cp, "r", 3));
    size_t opens = 0;
    for (uint32_t code : testcar::codes(kCar)) opens += code == READER_FUN_FILE_OPEN;
    EXPECT_EQ(20u, opens);
    EXPECT_TRUE(trace.contains("Too many restore retries"));
  }
  // Logout gives back the last carrier status after 20 attempts, without the trace.
  Car second;
  testcar::with(kCar, [](testcar::Carrier& c) { c.role_codes[0x30] = 0x31; });
  second.establish();
  testcar::fault(kCar, READER_FUN_LOGOUT, Fault{Fault::Status, 0x252D1230u, 0, "", true});
  azu::test::TraceCapture quiet;
  EXPECT_EQ(0x252D1230u, car_logout(second.c, second.prov, second.cp));
  EXPECT_FALSE(quiet.contains("Too many restore retries"));
}

TEST(restore, PostActionsFinishWithoutASecondReaderCall) {
  Car car;
  testcar::with(kCar, [](testcar::Carrier& c) {
    c.role_codes[0x10] = 0x11;
    c.password_flags = 0x4 | 0x1;
  });
  car.establish(false, false);
  testcar::fault(kCar, READER_FUN_FOLDER_OPEN, Fault{Fault::Status, 0x252D1210u});
  EXPECT_EQ(0u, car_folder_open(car.c, car.prov, car.cp, "new.000", 1));
  size_t opens = 0;
  for (uint32_t code : testcar::codes(kCar)) opens += code == READER_FUN_FOLDER_OPEN;
  EXPECT_EQ(2u, opens);  // the refused one and the post action, none after it
  EXPECT_EQ(0u, car.st()->post.code);
  EXPECT_TRUE(testcar::with(kCar, [](testcar::Carrier& c) { return c.data[0].count("new.000") == 1; }));
  // A second pending action: no nesting.
  car.st()->post.code = 2;
  testcar::fault(kCar, READER_FUN_FOLDER_OPEN, Fault{Fault::Status, 0x252D1210u});
  EXPECT_EQ(AZU_NTE_FAIL, car_folder_open(car.c, car.prov, car.cp, "other.000", 1));
  car.st()->post.code = 0;
}

// A carrier that keeps asking for authentication also refuses the folder open of the post action:
// the retried open inside it records the folder it was handed, which is the recorded one itself.
TEST(restore, APostActionRefusedAgainKeepsItsFolder) {
  Car car;
  testcar::with(kCar, [](testcar::Carrier& c) {
    c.role_codes[0x10] = 0x11;
    c.password_flags = 0x4 | 0x1;
  });
  car.establish(false, false);
  testcar::fault(kCar, READER_FUN_FOLDER_OPEN, Fault{Fault::Status, 0x252D1210u, 0, "", true});
  EXPECT_NE(0u, car_folder_open(car.c, car.prov, car.cp, "new.000", 1));
  EXPECT_EQ(0u, car.st()->post.code);
  EXPECT_EQ(nullptr, car.st()->post.folder);
}

TEST(restore, ConnectAndSelect) {
  {
    // Callbacks refused with 50 still connect.
    Car car;
    testcar::with(kCar, [](testcar::Carrier& c) { c.take_callbacks = false; });
    uint32_t n = 0;
    EXPECT_EQ(0u, car_connect_carrier(car.c, car.prov, car.cp, &n));
    EXPECT_EQ(1u, n);
    EXPECT_TRUE(car.st()->reader_state & KCAR_RSTATE_CONNECTED);
    EXPECT_EQ(AZU_ERROR_INVALID_PARAMETER, car_connect_carrier(car.c, car.prov, car.cp, nullptr));
  }
  {
    // Capabilities with 6 in the low three bits fail a refreshing selection.
    Car car;
    testcar::with(kCar, [](testcar::Carrier& c) { c.universal_flags = 0x06; });
    azu::test::TraceCapture trace;
    EXPECT_EQ(AZU_NTE_FAIL, car_select_applet(car.c, car.prov, car.cp, 0, 1));
    EXPECT_TRUE(trace.contains("Carrier returned bad flags: 6"));
  }
  {
    // SESPAKE for the container password but not for the user PIN: refused.
    Car car;
    testcar::with(kCar, [](testcar::Carrier& c) {
      c.role_codes[0x30] = 0x33;
      c.role_codes[0x20] = 0x22;
      c.password_flags = 0x4 | 0x2;
    });
    EXPECT_EQ(AZU_SCARD_W_UNSUPPORTED_CARD, car_select_applet(car.c, car.prov, car.cp, 0, 1));
  }
  {
    // A missing callback slot is refused.
    Car car;
    CARRIER_CALLBACKS cb = *kcar_carrier_callbacks();
    cb.Carrier_ComputeHash = nullptr;
    EXPECT_EQ(AZU_ERROR_INVALID_PARAMETER, car_set_provider_callbacks(car.c, car.prov, car.cp, &cb));
  }
  {
    // A failed format still answers 0 and leaves the reader released.
    Car car;
    testcar::fault(kCar, READER_FUN_CONNECT_CARRIER, Fault{Fault::Status, 0x1234u});
    EXPECT_EQ(0u, car_format_carrier(car.c, car.prov, car.cp));
    EXPECT_FALSE(car.st()->reader_state & KCAR_RSTATE_LOCKED);
  }
}

TEST(restore, FreshCaptureReselectsAndReopens) {
  // Another context used the carrier in between: the next capture rebuilds applet and folder.
  Car car;
  car.establish(true, false);
  car_release_reader(car.cp);
  EXPECT_EQ(0u, car_capture_reader(car.c, car.prov, car.cp));
  EXPECT_EQ((std::vector<uint32_t>{READER_FUN_SELECT_APPLET, READER_FUN_FOLDER_OPEN}), rebuild(testcar::codes(kCar)));
}

}  // namespace
