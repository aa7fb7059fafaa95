// The reader enumeration over two test carriers: plain records, one record per applet with its
// unique number, the markers of carriers without media or unique numbers, the connected-only
// restriction, size queries that do not advance, and records longer than 298 bytes.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "azu/status.h"
#include "azu/support/loader.h"
#include "kcar/enum_containers.h"
#include "kcar_test.h"
#include "testcar.h"

namespace {

using testcar::Fault;

struct Readers {
  kcartest::Env env;
  KCAR_RDR_SLOT* slot = nullptr;
  CONTAINER_HANDLE* handle = nullptr;
  explicit Readers(const std::vector<std::string>& names = {"TESTCAR1", "TESTCAR2"}) : env(testcar::config(names)) {
    testcar::reset();
    // Carriers with a container password, so that their applets are usable.
    for (const std::string& name : names)
      testcar::with(name, [](testcar::Carrier& c) { c.password_flags = 0x4; });
    EXPECT_NE(nullptr, env.manager());
    EXPECT_EQ(0u, kcar_open_rdr_list(env.call(), nullptr, nullptr, &slot));
    handle = env.p->handle(0);
  }
  // Every record of the flags, each split at its zero bytes (the flags byte last).
  std::vector<std::vector<std::string>> all(uint32_t flags) {
    KCAR_ENUM_READERS* e = nullptr;
    uint32_t len = 0;
    EXPECT_EQ(0u, kcar_enum_readers_open(env.call(), handle, slot, &e, flags, &len));
    EXPECT_EQ(298u, len);
    std::vector<std::vector<std::string>> out;
    std::string buf(1024, '\0');
    for (;;) {
      uint32_t n = static_cast<uint32_t>(buf.size());
      uint32_t r = kcar_enum_readers_next(env.call(), e, buf.data(), &n);
      if (r == AZU_ERROR_NO_MORE_ITEMS) break;
      EXPECT_EQ(0u, r);
      if (r != 0) break;
      std::vector<std::string> fields;
      size_t at = 0;
      const size_t texts = (flags & KCAR_ENUM_APPLETS) ? 3 : 2;
      for (size_t i = 0; i < texts; ++i) {
        fields.emplace_back(buf.c_str() + at);
        at += fields.back().size() + 1;
      }
      char hex[8];
      std::snprintf(hex, sizeof hex, "%02X", static_cast<uint8_t>(buf[at]));
      fields.emplace_back(hex);
      out.push_back(fields);
    }
    kcar_enum_readers_close(env.call(), e);
    std::sort(out.begin(), out.end());
    return out;
  }
};

using Rows = std::vector<std::vector<std::string>>;

TEST(enum, ReadersAndTheirApplets) {
  Readers r;
  testcar::with("TESTCAR1", [](testcar::Carrier& c) {
    c.applets = 2;
    c.unique = "11223344";
  });
  testcar::with("TESTCAR2", [](testcar::Carrier& c) { c.support_flags = 0x80; });  // no unique numbers
  // The flags byte: 0x01 removable, 0x02 unique numbers.
  EXPECT_EQ((Rows{{"TESTCAR1", "TESTCAR1", "03"}, {"TESTCAR2", "TESTCAR2", "01"}}), r.all(0));
  EXPECT_EQ((Rows{{"TESTCAR1", "TESTCAR1", "11223344", "03"},
                  {"TESTCAR1", "TESTCAR1", "11223344", "03"},
                  {"TESTCAR2", "TESTCAR2", "NO_UNIQUE", "01"}}),
            r.all(KCAR_ENUM_APPLETS));
}

TEST(enum, CarriersThatDoNotConnect) {
  Readers r;
  testcar::fault("TESTCAR2", READER_FUN_CONNECT_CARRIER, Fault{Fault::Status, 0x80100069u, 0, "", true});
  const Rows with_marker = r.all(KCAR_ENUM_APPLETS);
  ASSERT_EQ(2u, with_marker.size());
  EXPECT_EQ("NO_MEDIA", with_marker[1][2]);
  EXPECT_EQ(1u, r.all(KCAR_ENUM_APPLETS | KCAR_ENUM_CONNECTED).size());
  EXPECT_EQ(1u, r.all(KCAR_ENUM_CONNECTED).size());
  EXPECT_EQ(2u, r.all(0).size()) << "without a restriction nothing is connected";
}

TEST(enum, SizesFlagsAndLongRecords) {
  const std::string nick = "TESTCAR" + std::string(53, 'N');
  // The framework finds a module's table getter by its nickname.
  std::string getter = nick + "_reader_get_table";
  std::transform(getter.begin(), getter.end(), getter.begin(), ::tolower);
  support_register_symbol(getter.c_str(), support_load_library_getaddr(nullptr, "testcar_reader_get_table"));
  Readers r({"TESTCAR1", nick});
  KCAR_ENUM_READERS* e = nullptr;
  uint32_t len = 0;
  EXPECT_EQ(AZU_NTE_BAD_FLAGS, kcar_enum_readers_open(r.env.call(), r.handle, r.slot, &e, 0x10, &len));
  EXPECT_EQ(AZU_ERROR_INVALID_PARAMETER, kcar_enum_readers_open(r.env.call(), r.handle, r.slot, &e, 0, nullptr));
  EXPECT_EQ(298u, kcar_get_enum_readers_maxlen());

  // A 60-character nickname (twice: display name and nickname) and a 255-character unique
  // number make a legal record of 379 bytes.
  const std::string unique(255, 'u');
  testcar::with(nick, [&](testcar::Carrier& c) { c.unique = unique; });
  ASSERT_EQ(0u, kcar_enum_readers_open(r.env.call(), r.handle, r.slot, &e, KCAR_ENUM_APPLETS, &len));
  std::string buf(298, '\0');
  uint32_t n = 0;
  EXPECT_EQ(0u, kcar_enum_readers_next(r.env.call(), e, nullptr, &n));
  EXPECT_EQ(298u, n) << "a size query before the first record";
  std::vector<std::string> uniques;
  for (int guard = 0; guard < 8; ++guard) {
    n = 298;
    uint32_t st = kcar_enum_readers_next(r.env.call(), e, buf.data(), &n);
    if (st == AZU_ERROR_NO_MORE_ITEMS) break;
    if (st == AZU_ERROR_MORE_DATA) {
      ASSERT_EQ(379u, n);
      uint32_t q = 0;
      EXPECT_EQ(0u, kcar_enum_readers_next(r.env.call(), e, nullptr, &q));
      EXPECT_EQ(n, q) << "the size query answers the waiting record and does not advance";
      buf.assign(n, '\0');
      ASSERT_EQ(0u, kcar_enum_readers_next(r.env.call(), e, buf.data(), &n));
    } else {
      ASSERT_EQ(0u, st);
    }
    const char* third = buf.c_str() + std::strlen(buf.c_str()) + 1;
    third += std::strlen(third) + 1;
    uniques.emplace_back(third);
    buf.assign(298, '\0');
  }
  kcar_enum_readers_close(r.env.call(), e);
  std::sort(uniques.begin(), uniques.end());
  EXPECT_EQ((std::vector<std::string>{"TC-0001", unique}), uniques);
}

}  // namespace
