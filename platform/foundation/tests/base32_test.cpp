// Base32 of RFC 4648: its vectors, either case, padding left out, blanks and splits in mid-group,
// and the position of the first character that is no Base32.
#include <gtest/gtest.h>

#include <stdexcept>

#include "foundation/base32.h"

namespace {

std::string decoded(const std::string& text) {
  const foundation::Bytes b = foundation::decodeBase32(text);
  return std::string(b.begin(), b.end());
}

TEST(Base32, DecodesTheRfcVectorsInEitherCaseWithOrWithoutPadding) {
  const struct {
    const char* text;
    const char* bytes;
  } rows[] = {
      {"", ""},
      {"MY======", "f"},
      {"MZXQ====", "fo"},
      {"MZXW6===", "foo"},
      {"MZXW6YQ=", "foob"},
      {"MZXW6YTB", "fooba"},
      {"MZXW6YTBOI======", "foobar"},
      {"mzxw6ytboi======", "foobar"},
      {"MZXW6ytbOI", "foobar"},
      {"MZXW6YTBOI", "foobar"},
      {"MZX W6YT\r\nBOI\n", "foobar"},  // blanks and line ends, a split in mid-group
      {"MZXW6YTBOI====== \n", "foobar"},
      {"MZXW6YTBO", "fooba"},  // leftover bits dropped
      {"M", ""},
  };
  for (const auto& r : rows) EXPECT_EQ(decoded(r.text), r.bytes) << r.text;
  // Chunks joined in mid-group decode as the whole text.
  EXPECT_EQ(decoded(std::string("MZX") + "w6ytb" + "OI======"), "foobar");
}

TEST(Base32, NamesThePositionOfTheFirstBadCharacter) {
  const struct {
    const char* text;
    size_t position;
  } rows[] = {
      {"MZXW1YTB", 4},     // 1 is no Base32 digit
      {"MZXW6YT8", 7},
      {"MZ=XW6YTB", 3},    // "=" only at the end
      {"MZXW6YQ=A", 8},
      {"MZ-XW", 2},
      {"\xD0\xB6MZ", 0},
  };
  for (const auto& r : rows) {
    try {
      foundation::decodeBase32(r.text);
      ADD_FAILURE() << r.text << " decoded";
    } catch (const std::invalid_argument& e) {
      EXPECT_EQ(std::string(e.what()), "Invalid Base32 text at position " + std::to_string(r.position)) << r.text;
    }
  }
}

}  // namespace
