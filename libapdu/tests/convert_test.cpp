/*
 * Checks text conversion between narrow, wide and stored forms, plus base64 and buffer reversal.
 * The encoding argument picks the stored form: 2 gives Windows-1251 and 3 gives UTF-8. What narrow
 * text means depends on a process-wide mode, which SingleByteMode switches for one block, so the
 * same call is tried in both modes.
 */
#include "libapdu/convert.h"

#include <gtest/gtest.h>

#include <clocale>
#include <string>

#include "azu/support/codepage.h"
#include "libapdu/exception.h"
#include "test_support.h"

using namespace libapdu;

namespace {

Bytes hex(const std::string& t) {
  auto v = azu::test::from_hex(t);
  return Bytes(v.begin(), v.end());
}
std::string to_hex(const Bytes& b) { return azu::test::to_hex(b.data(), b.size()); }
std::string to_hex(const std::string& s) { return azu::test::to_hex(s.data(), s.size()); }

template <class Fn>
uint32_t raised(Fn fn) {
  try {
    fn();
    return 0;
  } catch (const CAException& e) {
    return e.code;
  }
}

// Runs a block in the single-byte mode of the provider and restores UTF-8 after it.
struct SingleByteMode {
  SingleByteMode() { support_set_current_encoding("ru_RU.CP1251"); }
  // Restoring in the destructor also covers an exception inside the block, which would otherwise
  // leave later tests in the wrong mode.
  ~SingleByteMode() { support_set_current_encoding(nullptr); }
};

const std::string kPrivetUtf8 = "\xD0\x9F\xD1\x80\xD0\xB8\xD0\xB2\xD0\xB5\xD1\x82";  // "Привет"
// The same six letters, one byte each here and two each in UTF-8.
const std::string kPrivet1251 = "\xCF\xF0\xE8\xE2\xE5\xF2";

}  // namespace

TEST(TextConversion, CyrillicInBothEncodingsAndBothProviderModes) {
  // Copied into a string because a later setlocale call may overwrite the returned buffer. The
  // conversions must leave the process locale as they found it.
  const std::string locale_before = std::setlocale(LC_ALL, nullptr);
  EXPECT_EQ(to_hex(IConvert::string_to_bytes(kPrivetUtf8, 3)), to_hex(kPrivetUtf8));
  EXPECT_EQ(IConvert::bytes_to_string(IConv::str2bytes(kPrivetUtf8), 3), kPrivetUtf8);
  std::u16string wide = IConv::utf82wchar(kPrivetUtf8);
  EXPECT_EQ(wide.size(), 6u);
  EXPECT_EQ(to_hex(IConvert::wstring_to_bytes(wide, 2)), "cff0e8e2e5f2");
  EXPECT_EQ(IConvert::bytes_to_wstring(IConv::str2bytes(kPrivet1251), 2), wide);
  {
    SingleByteMode mode;
    // The narrow text is Windows-1251 now; the stored UTF-8 form stays the same.
    EXPECT_EQ(to_hex(IConvert::string_to_bytes(kPrivet1251, 3)), to_hex(kPrivetUtf8));
    EXPECT_EQ(IConvert::bytes_to_string(IConv::str2bytes(kPrivetUtf8), 3), kPrivet1251);
  }
  EXPECT_EQ(std::setlocale(LC_ALL, nullptr), locale_before);
}

TEST(TextConversion, EdgeCases) {
  // Both stored forms end at the first zero, so the byte 42 after it is dropped; bytes2str further
  // down keeps zeros and returns all four bytes.
  EXPECT_EQ(IConvert::bytes_to_string(hex("410042"), 2), "A");
  EXPECT_EQ(IConvert::bytes_to_wstring(hex("41004200"), 3), u"A");
  // U+1F600 lies above 0xFFFF and needs a surrogate pair: 0x1F600 - 0x10000 is 0xF600, whose upper
  // ten bits 0x3D give D83D and lower ten bits 0x200 give DE00.
  EXPECT_EQ(IConv::utf82wchar("\xF0\x9F\x98\x80"), std::u16string({char16_t(0xD83D), char16_t(0xDE00)}));
  EXPECT_EQ(IConv::wchar2utf8(std::u16string({char16_t(0xD83D), char16_t(0xDE00)})), "\xF0\x9F\x98\x80");
  EXPECT_EQ(IConv::bytes2str(hex("00410000")).size(), 4u);

  // An unknown encoding number raises 0xFACE, even for empty input; text that cannot be converted
  // raises 0x6281.
  EXPECT_EQ(raised([] { IConvert::string_to_bytes("x", 4); }), 0xFACEu);
  EXPECT_EQ(raised([] { IConvert::bytes_to_wstring(Bytes{}, 0); }), 0xFACEu);
  EXPECT_EQ(raised([] { IConv::utf82wchar("\xC3"); }), 0x6281u);  // truncated sequence
  // A high surrogate without its partner stands for no character.
  EXPECT_EQ(raised([] { IConv::wchar2utf8(std::u16string(1, char16_t(0xD800))); }), 0x6281u);
  EXPECT_EQ(raised([] { IConv::wchar2char(u"\u4E2D"); }), 0x6281u);  // outside Windows-1251
  EXPECT_EQ(raised([] { IConvert::string_to_bytes("\xFF", 3); }), 0x6281u);  // not UTF-8
}

TEST(Base64, EncodeAndLenientDecode) {
  // The lengths cover two, one and no padding characters, and fbff yields the digits 62 and 63,
  // written as + and /.
  struct Case { const char* bytes; const char* text; } cases[] = {
      {"", ""}, {"66", "Zg=="}, {"666f", "Zm8="}, {"666f6f", "Zm9v"}, {"666f6f626172", "Zm9vYmFy"},
      {"fbff", "+/8="}};
  for (const auto& c : cases) {
    EXPECT_EQ(base64_encode(hex(c.bytes)), c.text);
    EXPECT_EQ(to_hex(base64_decode(c.text)), c.bytes);
  }
  // Zm carries 12 bits, enough for the one byte 66; the remaining four bits are dropped.
  EXPECT_EQ(to_hex(base64_decode("Zm*9v")), "66");  // stops at the first stranger
  EXPECT_EQ(to_hex(base64_decode("Zm9vY")), "666f6f");  // one leftover character gives nothing
  // Padding ends the input as well: Zm9 gives 18 bits and so two bytes, and the text after the
  // sign is ignored.
  EXPECT_EQ(to_hex(base64_decode("Zm9=vYmFy")), "666f");
  Bytes b = hex("010203");
  reverseBuf(b);
  EXPECT_EQ(to_hex(b), "030201");
}
