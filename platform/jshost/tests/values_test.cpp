// Plain values: textual form, truth, the 64-bit rule, JSON and UTF-8 repair.
#include <gtest/gtest.h>

#include <limits>

#include "jshost/value.h"

using namespace jshost;

TEST(Values, TextualFormTruthAnd64Bit) {
  const int64_t max = std::numeric_limits<int64_t>::max(), min = std::numeric_limits<int64_t>::min();
  struct Case {
    Value v;
    const char* text;
    bool truth;
    int64_t i64;
  } cases[] = {
      {Value(), "<null>", false, 0},
      {Value(true), "1", true, 1},
      {Value(false), "0", false, 0},
      {Value(1), "1", true, 1},
      {Value(1.0), "1", true, 1},
      {Value(2), "2", false, 2},
      {Value(static_cast<int64_t>((1LL << 40) + 5)), "1099511627781", false, (1LL << 40) + 5},
      {Value(min), "-9223372036854775808", false, min},
      {Value(static_cast<uint64_t>(~0ULL)), "18446744073709551615", false, max},
      {Value(0.1), "0.1", false, 0},
      {Value(-3.9), "-3.9", false, -3},
      {Value(1e300), "1e+300", false, max},
      {Value(-1e300), "-1e+300", false, min},
      {Value(std::numeric_limits<double>::quiet_NaN()), "nan", false, 0},
      {Value("true"), "true", false, 0},
      {Value("1"), "1", false, 1},
      {Value("  -42abc"), "  -42abc", false, -42},
      {Value("+7"), "+7", false, 7},
      {Value("99999999999999999999"), "99999999999999999999", false, max},
      {Value("-99999999999999999999"), "-99999999999999999999", false, min},
      {Value("-9223372036854775808"), "-9223372036854775808", false, min},
      {Value("x1"), "x1", false, 0},
      {Value(""), "", false, 0},
      {Value(Array{Value(1), Value("a\"b"), Value(), Value(0.5)}), "[1,\"a\\\"b\",null,0.5]", false, 0},
      {Value(Dictionary{{"k", Value(true)}, {"a", Value(Array{})}}), "{\"a\":[],\"k\":true}", false, 0},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(textForm(&c.v), c.text);
    EXPECT_EQ(isTrue(&c.v), c.truth) << c.text;
    EXPECT_EQ(toInt64(&c.v), c.i64) << c.text;
  }
  EXPECT_EQ(textForm(nullptr), "(null)") << "a missing key";
  EXPECT_FALSE(isTrue(nullptr));
  EXPECT_EQ(toInt64(nullptr), 0);
}

TEST(Values, Utf8Repair) {
  struct Case {
    std::string in, out;
  } cases[] = {
      {"plain", "plain"},
      {"ж😀", "ж😀"},
      {"a\xff" "b", "a\xEF\xBF\xBD" "b"},
      {"\xc3", "\xEF\xBF\xBD"},
      {"\xc0\xaf", "\xEF\xBF\xBD"},                // over-long
      {"\xed\xa0\x80", "\xEF\xBF\xBD"},            // a surrogate
      {"\xf4\x90\x80\x80", "\xEF\xBF\xBD"},        // beyond U+10FFFF
      {std::string("a\0b", 3), std::string("a\0b", 3)},
  };
  for (const auto& c : cases) EXPECT_EQ(sanitizeUtf8(c.in), c.out) << c.in;
}
