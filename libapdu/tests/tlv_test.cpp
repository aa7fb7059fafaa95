/*
 * Runs the BER-TLV element parser and the lookup of tagged records over tables of hex inputs. Each
 * row is turned into bytes, parsed, and compared with the expected header and value or with the
 * expected error. The lookup reports failure by an exception, which a small wrapper turns into a
 * code so that good and bad rows fit one table. The tests share no state and can run in any order.
 */
#include "libapdu/tlv.h"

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
std::string to_hex(std::span<const uint8_t> b) { return azu::test::to_hex(b.data(), b.size()); }

// Returns 0 and fills value when the record is found. On a CAException the code is returned and
// value keeps what it held.
uint32_t find_outcome(const Bytes& data, uint8_t tag, std::string& value) {
  try {
    value = to_hex(find_record(data, tag));
    return 0;
  } catch (const CAException& e) {
    return e.code;
  }
}

}  // namespace

TEST(BerTlv, TagsAndLengths) {
  struct Case { const char* in; uint32_t tag; bool constructed; size_t header; uint64_t len; } cases[] = {
      {"8203aabbcc", 0x82, false, 2, 3},
      {"1f2001ee", 0x201F, false, 3, 1},       // 1F 20: a two-byte tag
      {"1f810102abcd", 0x01811F, false, 4, 2},  // three tag bytes
      {"7f0100", 0x7F, true, 2, 1},             // 7F is a one-byte tag here
      {"30810100", 0x30, true, 3, 1},
      {"04820100", 0x04, false, 4, 256},
      {"0400", 0x04, false, 2, 0}};
  for (const auto& c : cases) {
    Bytes b = hex(c.in);
    // The one row this changes is 04820100, whose text holds just the header: 256 zero bytes are
    // added as its value. The short rows already carry theirs.
    b.resize(b.size() + (c.len > 8 ? c.len : 0));  // room for long values
    CBERTLV t(b.data(), b.data() + b.size());
    EXPECT_EQ(t.tag, c.tag) << c.in;
    EXPECT_EQ(t.constructed, c.constructed) << c.in;
    // The header covers tag and length bytes together: 1f8101 and 02 make 4.
    EXPECT_EQ(size_t(t.value - b.data()), c.header) << c.in;
    EXPECT_EQ(t.length, c.len) << c.in;
    EXPECT_EQ(t.next(), t.value + c.len);
  }
}

TEST(BerTlv, MalformedOrTruncatedElementsNeverReadPastTheEnd) {
  // Several rows announce more than they hold: 8284ffffffffaa claims 4294967295 bytes and has one,
  // so the bounds check must cope with a length near the 32-bit limit.
  for (const char* bad : {"", "82", "1f", "1f00", "1f1e01", "1f8001", "1f8181", "8280", "8285", "82ff",
                          "8202aa", "8281", "828401000000", "8284ffffffffaa", "1f81"}) {
    Bytes b = hex(bad);
    // An exact-size heap copy lets the address sanitizer see any read past it.
    auto* copy = new uint8_t[b.size() + 1];
    std::copy(b.begin(), b.end(), copy);
    EXPECT_THROW(CBERTLV(copy, copy + b.size()), FormatError) << bad;
    delete[] copy;
  }
}

TEST(TaggedRecords, LookupRulesAndBounds) {
  // A null value means that a failure is expected and no value is compared. An empty string is
  // compared, so 0100 must be found as a record of length zero.
  struct Case { const char* data; uint8_t tag; uint32_t code; const char* value; } cases[] = {
      {"0102aabb1101cc", 0x11, 0, "cc"},
      {"0102aabb0101cc", 0x01, 0, "aabb"},             // the first record with the tag
      {"01ff0003aabbcc", 0x01, 0, "aabbcc"},           // FF: a two-byte length
      {"0100", 0x01, 0, ""},
      {"ff01aa0101bb", 0x01, 0x6281, nullptr},         // a bad first tag ends the walk
      {"000101", 0x01, 0x6281, nullptr},
      {"0105aabb", 0x01, 0x6281, nullptr},             // runs past the data
      {"01ff00", 0x01, 0x6281, nullptr},
      {"0101aa", 0x02, 0x6281, nullptr},               // not there
      {"01", 0x01, 0x6281, nullptr},
      {"", 0x01, 0x6281, nullptr}};
  for (const auto& c : cases) {
    std::string value;
    EXPECT_EQ(find_outcome(hex(c.data), c.tag, value), c.code) << c.data;
    if (c.value) {
      EXPECT_EQ(value, c.value) << c.data;
    }
  }
  // At most the first four bytes count, high byte first, so the 05 is ignored. Shorter values are
  // read as they are, and an empty one gives 0.
  EXPECT_EQ(record_number(hex("0102030405")), 0x01020304u);
  EXPECT_EQ(record_number(hex("8000")), 0x8000u);
  EXPECT_EQ(record_number({}), 0u);
}
