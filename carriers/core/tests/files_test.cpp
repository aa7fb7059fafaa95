// Container files and folders: bounded whole-file reads, writes that leave no old tail, creation
// modes, the default-container file at the root, attempt bounds; on the test carrier and HDIMAGE.
#include <gtest/gtest.h>

#include <vector>

#include "azu/status.h"
#include "car_fixture.h"
#include "kcar/files.h"
#include "kcar/services.h"

namespace {

using kcartest::Car;
using kcartest::kCar;
using testcar::Fault;

std::vector<uint8_t> stored(uint32_t file, const std::string& folder = "c1.000") {
  return testcar::with(kCar, [&](testcar::Carrier& c) { return c.data[0][folder][file]; });
}
void put(uint32_t file, std::vector<uint8_t> bytes, const std::string& folder = "c1.000") {
  testcar::with(kCar, [&](testcar::Carrier& c) { c.data[0][folder][file] = std::move(bytes); });
}

std::vector<std::string> args_of(uint32_t code) {
  std::vector<std::string> v;
  for (const auto& c : testcar::calls(kCar))
    if (c.code == code) v.push_back(c.arg);
  return v;
}

TEST(files, EncodedReadStopsAtTheRecord) {
  Car car;
  car.selected();
  std::vector<uint8_t> rec = {0x30, 100};
  for (int i = 0; i < 100; ++i) rec.push_back(static_cast<uint8_t>(i));
  std::vector<uint8_t> file = rec;
  file.resize(300, 0xEE);  // old bytes after the record
  put(3, file);
  put(6, {0x30, 0x03, 0x0C, 0x01, 'a', 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF});
  uint8_t* bytes = nullptr;
  size_t len = 0;
  ASSERT_EQ(0u, car_read_encoded_file(car.c, car.prov, car.cp, 3, nullptr, RZ_MEM_GENERAL, &bytes, &len));
  ASSERT_EQ(102u, len);
  EXPECT_EQ(0, std::memcmp(bytes, rec.data(), 102));
  rFreeMemory(car.c, bytes);
  EXPECT_EQ((std::vector<std::string>{"0+16", "16+86"}), args_of(READER_FUN_FILE_READ));
  EXPECT_FALSE(car.st()->reader_state & KCAR_RSTATE_FILE);
  // The name file's first read asks at most 10 bytes.
  testcar::calls(kCar, true);
  ASSERT_EQ(0u, car_read_encoded_file(car.c, car.prov, car.cp, 6, nullptr, RZ_MEM_GENERAL, &bytes, &len));
  EXPECT_EQ(5u, len);
  rFreeMemory(car.c, bytes);
  EXPECT_EQ((std::vector<std::string>{"0+10"}), args_of(READER_FUN_FILE_READ));
  // The whole-file read takes every byte.
  ASSERT_EQ(0u, car_read_linear_file(car.c, car.prov, car.cp, 3, RZ_MEM_GENERAL, &bytes, &len));
  EXPECT_EQ(300u, len);
  rFreeMemory(car.c, bytes);
}

TEST(files, ReadFailures) {
  const struct {
    const char* what;
    std::vector<uint8_t> bytes;
    bool present;
    uint32_t expect;
  } cases[] = {
      {"missing", {}, false, AZU_ERROR_FILE_NOT_FOUND},
      {"empty", {}, true, AZU_NTE_BAD_KEYSET},
      // A damaged header is not an absent one: its folder must never look free.
      {"not a SEQUENCE", {0x04, 0x02, 1, 2}, true, AZU_NTE_BAD_KEYSET},
      {"record longer than the file", {0x30, 0x10, 1, 2}, true, AZU_SCARD_W_UNSUPPORTED_CARD},
      {"65536 bytes", std::vector<uint8_t>(65536, 0x30), true, AZU_SCARD_W_UNSUPPORTED_CARD},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.what);
    Car car;
  car.selected();
    car.selected();
    if (k.present) {
      put(3, k.bytes);
    } else {
      testcar::with(kCar, [](testcar::Carrier& c) { c.data[0]["c1.000"].erase(3); });
    }
    uint8_t* bytes = nullptr;
    size_t len = 0;
    EXPECT_EQ(k.expect, car_read_encoded_file(car.c, car.prov, car.cp, 3, nullptr, RZ_MEM_GENERAL, &bytes, &len));
    EXPECT_EQ(nullptr, bytes);
    EXPECT_FALSE(car.st()->reader_state & KCAR_RSTATE_FILE);
  }
}

TEST(files, ReadsSurvivePartialTransfersAndAreBounded) {
  {
    Car car;
  car.selected();
    car.selected();
    put(3, {0x30, 0x04, 1, 2, 3, 4});
    testcar::fault(kCar, READER_FUN_FILE_READ, Fault{Fault::Partial});
    uint8_t* bytes = nullptr;
    size_t len = 0;
    ASSERT_EQ(0u, car_read_encoded_file(car.c, car.prov, car.cp, 3, nullptr, RZ_MEM_GENERAL, &bytes, &len));
    EXPECT_EQ(6u, len);
    EXPECT_EQ(4, bytes[5]);
    rFreeMemory(car.c, bytes);
  }
  {
    Car car;
  car.selected();
    car.selected();
    testcar::with(kCar, [](testcar::Carrier& c) { c.role_codes[0x30] = 0x31; });
    car.selected();
    put(3, {0x30, 0x00});
    testcar::fault(kCar, READER_FUN_FILE_READ, Fault{Fault::Status, 0x252D1230u, 0, "", true});
    uint8_t* bytes = nullptr;
    size_t len = 0;
    azu::test::TraceCapture trace;
    EXPECT_EQ(AZU_NTE_FAIL, car_read_encoded_file(car.c, car.prov, car.cp, 3, nullptr, RZ_MEM_GENERAL, &bytes, &len));
    EXPECT_EQ(19u, args_of(READER_FUN_FILE_READ).size());
    EXPECT_TRUE(trace.contains("Too many restore retries"));
  }
  {
    // A reader that cannot tell a file's length: 65535.
    Car car;
  car.selected();
    car.selected();
    put(3, {1, 2, 3});
    testcar::fault(kCar, READER_FUN_FILE_LENGTH, Fault{Fault::Status, AZU_ERROR_NOT_SUPPORTED});
    uint64_t len = 0;
    EXPECT_EQ(0u, car_file_length(car.c, car.prov, car.cp, 3, &len));
    EXPECT_EQ(65535u, len);
  }
}

TEST(files, WritesLeaveNoOldTail) {
  {
    // Ten bytes over fifty: the file is cut to the record (the old tail may hold key material).
    Car car;
  car.selected();
    car.selected();
    put(2, std::vector<uint8_t>(50, 0xAB));
    std::vector<uint8_t> fresh(10, 0x11);
    ASSERT_EQ(0u, car_file_write(car.c, car.prov, car.cp, 2, fresh.data(), fresh.size()));
    EXPECT_EQ(fresh, stored(2));
  }
  {
    // A carrier that cannot resize: the tail is zeroed.
    Car car;
  car.selected();
    car.selected();
    put(2, std::vector<uint8_t>(50, 0xAB));
    testcar::fault(kCar, READER_FUN_FILE_CHSIZE, Fault{Fault::Status, AZU_ERROR_NOT_SUPPORTED});
    std::vector<uint8_t> fresh(10, 0x11);
    ASSERT_EQ(0u, car_file_write(car.c, car.prov, car.cp, 2, fresh.data(), fresh.size()));
    std::vector<uint8_t> want(50, 0);
    std::fill(want.begin(), want.begin() + 10, 0x11);
    EXPECT_EQ(want, stored(2));
  }
}

TEST(files, CreationModes) {
  for (uint32_t file : {1u, 2u, 3u, 4u, 5u, 6u}) {
    SCOPED_TRACE(file);
    Car car;
  car.selected();
    car.selected();
    std::vector<uint8_t> data = {0x30, 0x01, 0x00};
    testcar::with(kCar, [](testcar::Carrier& c) { c.data[0]["c1.000"].clear(); });
    ASSERT_EQ(0u, car_file_write(car.c, car.prov, car.cp, file, data.data(), data.size()));
    EXPECT_EQ(data, stored(file));
    std::vector<std::string> opens = args_of(READER_FUN_FILE_OPEN);
    ASSERT_EQ(2u, opens.size());  // "r+" refused, then the create mode
    bool key = file == 1 || file == 2 || file == 4 || file == 5;
    EXPECT_EQ(std::to_string(file) + (key ? ":14" : ":6"), opens[1]);
    EXPECT_EQ((std::vector<std::string>{"3"}), args_of(READER_FUN_FILE_CHSIZE));
  }
  // create_file keeps a file that is long enough.
  Car car;
  car.selected();
  put(4, std::vector<uint8_t>(64, 1));
  uint64_t present = 64;
  EXPECT_EQ(0u, create_file(car.c, car.prov, car.cp, 4, &present, 32));
  EXPECT_TRUE(testcar::calls(kCar).empty() || args_of(READER_FUN_FILE_UNLINK).empty());
  // A file of unknown length is opened in place, never deleted: one long enough is left as it is
  // (the write that follows cuts its tail), a shorter one grows.
  testcar::calls(kCar, true);
  uint64_t unknown = ~uint64_t{0};
  EXPECT_EQ(0u, create_file(car.c, car.prov, car.cp, 4, &unknown, 32));
  EXPECT_EQ(64u, stored(4).size());
  EXPECT_EQ(0u, create_file(car.c, car.prov, car.cp, 4, &unknown, 100));
  const std::vector<uint8_t> grown = stored(4);
  ASSERT_EQ(100u, grown.size());
  EXPECT_EQ(std::vector<uint8_t>(64, 1), std::vector<uint8_t>(grown.begin(), grown.begin() + 64));
  EXPECT_TRUE(args_of(READER_FUN_FILE_UNLINK).empty());
  // Fill wipes up to the maximum.
  uint64_t max = 8;
  EXPECT_EQ(0u, car_file_fill(car.c, car.prov, car.cp, 4, 0, &max));
  std::vector<uint8_t> four = stored(4);
  EXPECT_EQ(std::vector<uint8_t>(8, 0), std::vector<uint8_t>(four.begin(), four.begin() + 8));
  EXPECT_EQ(0u, car_file_unlink(car.c, car.prov, car.cp, 4));
  EXPECT_EQ(AZU_ERROR_FILE_NOT_FOUND, car_file_unlink(car.c, car.prov, car.cp, 4));
}

TEST(files, DefaultFileLivesAtTheRoot) {
  Car car;
  car.selected();
  put(7, {0x30, 0x00}, "");
  ASSERT_EQ(0u, car_my_folder_open(car.c, car.prov, car.cp));
  testcar::calls(kCar, true);
  ASSERT_EQ(0u, car_file_open(car.c, car.prov, car.cp, "r", 7));
  std::vector<uint32_t> want = {READER_FUN_FOLDER_CLOSE, READER_FUN_FOLDER_OPEN, READER_FUN_FILE_OPEN};
  std::vector<uint32_t> got;
  for (uint32_t c : testcar::codes(kCar))
    if (c == READER_FUN_FOLDER_CLOSE || c == READER_FUN_FOLDER_OPEN || c == READER_FUN_FILE_OPEN) got.push_back(c);
  EXPECT_EQ(want, got);
  EXPECT_EQ((std::vector<std::string>{""}), args_of(READER_FUN_FOLDER_OPEN));
  EXPECT_FALSE(car.st()->reader_state & KCAR_RSTATE_FOLDER);
  EXPECT_EQ(0u, car_file_close(car.c, car.cp));
  // A context without a container has no folder to open.
  car.st()->names->name_flags |= KCAR_NAME_NO_CONTAINER;
  EXPECT_EQ(AZU_SCARD_E_NO_CONTAINER, car_file_open(car.c, car.prov, car.cp, "r", 3));
}

TEST(files, QueriesAndFilters) {
  Car car;
  car.selected();
  uint32_t free_bytes = 0;
  EXPECT_EQ(0u, car_get_free_space(car.c, car.prov, car.cp, &free_bytes));
  EXPECT_EQ(1u << 20, free_bytes);
  testcar::fault(kCar, READER_FUN_FREE_SPACE, Fault{Fault::Status, AZU_ERROR_NOT_SUPPORTED});
  EXPECT_EQ(AZU_ERROR_NOT_SUPPORTED, car_get_free_space(car.c, car.prov, car.cp, &free_bytes));
  char buf[64] = {};
  size_t len = sizeof(buf) - 1;
  EXPECT_EQ(0u, car_unique_get(car.c, car.prov, car.cp, &len, buf));
  EXPECT_STREQ("TC-0001", buf);
  EXPECT_EQ(1, is_allowed_unique("TC-0001", "TC-[0-9]+"));
  EXPECT_EQ(0, is_allowed_unique("XTC-0001", "TC-[0-9]+"));
  EXPECT_EQ(0, is_allowed_unique("TC-0001", "("));
}

TEST(files, HdimageRoundTrip) {
  Car car("HDIMAGE", kcartest::kStores);
  ASSERT_EQ(0u, car_select_applet(car.c, car.prov, car.cp, 0, 1));
  ASSERT_EQ(0u, car_folder_open(car.c, car.prov, car.cp, "c1.000", 1));
  std::vector<uint8_t> rec = {0x30, 0x03, 0x02, 0x01, 0x05};
  std::vector<uint8_t> longer(40, 0x7F);
  ASSERT_EQ(0u, car_file_write(car.c, car.prov, car.cp, 3, longer.data(), longer.size()));
  ASSERT_EQ(0u, car_file_write(car.c, car.prov, car.cp, 3, rec.data(), rec.size()));
  uint64_t flen = 0;
  ASSERT_EQ(0u, car_file_length(car.c, car.prov, car.cp, 3, &flen));
  EXPECT_EQ(rec.size(), flen);
  uint8_t* bytes = nullptr;
  size_t len = 0;
  ASSERT_EQ(0u, car_read_encoded_file(car.c, car.prov, car.cp, 3, nullptr, RZ_MEM_GENERAL, &bytes, &len));
  EXPECT_EQ(rec, std::vector<uint8_t>(bytes, bytes + len));
  rFreeMemory(car.c, bytes);
}

}  // namespace
