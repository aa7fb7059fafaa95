/*
 * Checks how IAPDUDefinitions splits a command into header, data and expected length, and how its
 * add functions write length fields. Commands are written as hex and results compared as
 * lower-case hex. Refused input is checked for its status code and, in the parsing test, for
 * outputs left untouched.
 */
#include "libapdu/apdu_definitions.h"

#include <gtest/gtest.h>

#include <string>

#include "libapdu/exception.h"
#include "test_support.h"

using namespace libapdu;

namespace {

Bytes hex(const std::string& t) {
  auto v = azu::test::from_hex(t);
  return Bytes(v.begin(), v.end());
}
std::string to_hex(const Bytes& b) { return azu::test::to_hex(b.data(), b.size()); }

// Returns 0 when nothing is thrown. The plain function pointer admits only lambdas without
// captures.
uint32_t raised(void (*fn)()) {
  try {
    fn();
    return 0;
  } catch (const CAException& e) {
    return e.code;
  }
}

}  // namespace

TEST(CommandParsing, ShortAndExtendedForms) {
  // The bytes 00 01 00 after the header are the extended length 256, matching the 256 bytes
  // appended next; the later 02 00 asks for 512.
  Bytes big_data = hex("00D60000000100");
  big_data.insert(big_data.end(), 256, 0xAB);
  Bytes big_data_le = big_data;
  big_data_le.insert(big_data_le.end(), {0x00, 0x02, 0x00});
  struct Case { Bytes command; const char* data; size_t data_len; uint16_t le; } cases[] = {
      {hex("00A40400"), "", 0, 0},
      {hex("00B0000010"), "", 0, 16},
      {hex("00B0000000"), "", 0, 0},
      {hex("00B00000000100"), "", 0, 256},  // case 2 extended
      {hex("00D6000002AABB"), "aabb", 2, 0},
      {hex("00D6000002AABB00"), "aabb", 2, 0},
      {hex("00D6000002AABB0010"), "aabb", 2, 16},
      {hex("00D6000002AABB000100"), "aabb", 2, 256},
      {big_data, nullptr, 256, 0},     // case 3 extended
      {big_data_le, nullptr, 256, 512}};  // case 4 extended
  for (const auto& c : cases) {
    Bytes header, data;
    // The odd start value shows that parse_capdu writes le even when the command has none and the
    // result must be 0.
    uint16_t le = 0xEEEE;
    IAPDUDefinitions::parse_capdu(c.command, header, data, le);
    EXPECT_EQ(to_hex(header), to_hex(Bytes(c.command.begin(), c.command.begin() + 4)));
    EXPECT_EQ(data.size(), c.data_len) << to_hex(c.command);
    // The two big cases carry no expected text, so only their size is compared.
    if (c.data) {
      EXPECT_EQ(to_hex(data), c.data);
    }
    EXPECT_EQ(le, c.le) << to_hex(c.command);
  }
}

TEST(CommandParsing, MalformedCommandsAreRefusedBeforeAnythingIsCopied) {
  // In order: a header one byte short, a length of 5 with one byte present, and tails of three and
  // four bytes after the data, where at most two are accepted.
  for (const char* bad : {"00A404", "00D6000005AA", "00D6000002AABB010203", "00D6000002AABB01020304"}) {
    Bytes header = hex("11"), data = hex("22");
    uint16_t le = 7;
    try {
      IAPDUDefinitions::parse_capdu(hex(bad), header, data, le);
      ADD_FAILURE() << bad;
    } catch (const CAException& e) {
      EXPECT_EQ(e.code, 0x6B00u) << bad;
    }
    EXPECT_EQ(to_hex(header), "11");
    EXPECT_EQ(to_hex(data), "22");
    EXPECT_EQ(le, 7);
  }
  // A tail of 256 bytes would look like no tail if its size were cut to one byte, since 256 mod
  // 256 is 0.
  Bytes long_tail = hex("00D6000002AABB");
  long_tail.insert(long_tail.end(), 256, 0);
  Bytes h, d;
  uint16_t le;
  EXPECT_THROW(IAPDUDefinitions::parse_capdu(long_tail, h, d, le), CAException);
}

TEST(CommandBuilding, LengthForms) {
  Bytes b;
  // With 0xFF as the last argument, 254 still takes one length byte. 255 switches to FF 00 FF, so
  // the total is 3 + 255 = 258.
  IAPDUDefinitions::add_12(b, Bytes(254, 1), 0xFF);
  EXPECT_EQ(b.size(), 255u);
  EXPECT_EQ(b[0], 254);
  b.clear();
  IAPDUDefinitions::add_12(b, Bytes(255, 1), 0xFF);
  EXPECT_EQ(to_hex(Bytes(b.begin(), b.begin() + 3)), "ff00ff");
  EXPECT_EQ(b.size(), 258u);
  b.clear();
  IAPDUDefinitions::add_tagw(b, 0x80, 0x1234);
  IAPDUDefinitions::add_w(b, 0xABCD);
  EXPECT_EQ(to_hex(b), "80021234abcd");
  // A single length byte ends at 255, so 256 bytes must raise.
  EXPECT_EQ(raised([] {
              Bytes x;
              IAPDUDefinitions::add_1(x, Bytes(256));
            }),
            0x6281u);
}
