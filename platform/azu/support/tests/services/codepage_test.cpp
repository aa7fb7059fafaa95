// Code pages: Windows-1251 and UTF-8 to and from wide text.
#include <gtest/gtest.h>
#include <iconv.h>

#include <string>
#include <thread>
#include <vector>

#include "azu/status.h"
#include "azu/support/support.h"
#include "azu/support/testing.h"

namespace {

std::wstring to_wide(uint32_t cp, uint32_t flags, const std::string& s, int* err = nullptr) {
  SetLastError(0);
  int n = MultiByteToWideChar(cp, flags, s.data(), static_cast<int>(s.size()), nullptr, 0);
  if (err != nullptr) *err = static_cast<int>(GetLastError());
  if (n == 0) return L"<fail>";
  std::wstring w(static_cast<size_t>(n), L'\0');
  EXPECT_EQ(MultiByteToWideChar(cp, flags, s.data(), static_cast<int>(s.size()), w.data(), n), n);
  return w;
}

std::string to_bytes(uint32_t cp, const std::wstring& w, int* used = nullptr) {
  int n = WideCharToMultiByte(cp, 0, w.data(), static_cast<int>(w.size()), nullptr, 0, nullptr,
                              used);
  if (n == 0) return "<fail>";
  std::string s(static_cast<size_t>(n), '\0');
  EXPECT_EQ(WideCharToMultiByte(cp, 0, w.data(), static_cast<int>(w.size()), s.data(), n, nullptr,
                                used),
            n);
  return s;
}

const std::string kPrivetUtf8 = "\xD0\x9F\xD1\x80\xD0\xB8\xD0\xB2\xD0\xB5\xD1\x82";  // Привет
const std::string kPrivet1251 = "\xCF\xF0\xE8\xE2\xE5\xF2";

}  // namespace

TEST(CodePage, EveryWindows1251ByteRoundTrips) {
  std::string all;
  for (int b = 0; b < 256; ++b) all.push_back(static_cast<char>(b));

  // The C library's own CP1251 table is the oracle for every byte it defines (all but 0x98).
  iconv_t cd = iconv_open("UTF-32LE", "CP1251");
  ASSERT_NE(cd, reinterpret_cast<iconv_t>(-1));
  for (uint32_t cp : {0u, 1251u}) {
    SCOPED_TRACE(cp);
    std::wstring w = to_wide(cp, 0, all);
    ASSERT_EQ(w.size(), 256u);
    for (int b = 0; b < 256; ++b) {
      char in = static_cast<char>(b);
      char32_t expect = 0;
      char* ip = &in;
      char* op = reinterpret_cast<char*>(&expect);
      size_t il = 1, ol = 4;
      if (b == 0x98) {
        expect = 0x98;
      } else {
        ASSERT_NE(iconv(cd, &ip, &il, &op, &ol), static_cast<size_t>(-1)) << b;
      }
      EXPECT_EQ(static_cast<char32_t>(w[static_cast<size_t>(b)]), expect) << "byte " << b;
    }
    int used = -1;
    EXPECT_EQ(to_bytes(cp, w, &used), all);
    EXPECT_EQ(used, 0);
    // Through UTF-8 and back as well: the retry after invalid UTF-8 relies on it.
    EXPECT_EQ(to_wide(65001, MB_ERR_INVALID_CHARS, to_bytes(65001, w)), w);
  }
  iconv_close(cd);
}

TEST(CodePage, Conversions) {
  struct Case {
    const char* what;
    uint32_t cp;
    uint32_t flags;
    std::string in;
    std::wstring wide;  // L"<fail>" when the conversion must fail
    int error;          // last error on failure
  };
  const Case cases[] = {
      {"Privet UTF-8", 65001, MB_ERR_INVALID_CHARS, kPrivetUtf8, L"Привет", 0},
      {"Privet 1251", 1251, 0, kPrivet1251, L"Привет", 0},
      {"Privet code page 0", 0, 0, kPrivet1251, L"Привет", 0},
      {"four-byte UTF-8", 65001, 0, "\xF0\x9F\x98\x80", std::wstring(1, wchar_t(0x1F600)), 0},
      {"bad continuation strict", 65001, MB_ERR_INVALID_CHARS, "a\xC3\x28", L"<fail>", 1113},
      {"bad continuation", 65001, 0, "a\xC3\x28", L"a\uFFFD(", 0},
      {"truncated strict", 65001, MB_ERR_INVALID_CHARS, "\xE2\x82", L"<fail>", 1113},
      {"truncated", 65001, 0, "\xE2\x82", L"\uFFFD", 0},
      {"surrogate", 65001, 0, "\xED\xA0\x80", L"\uFFFD\uFFFD\uFFFD", 0},
      {"overlong", 65001, 0, "\xC0\xAF", L"\uFFFD\uFFFD", 0},
      {"above U+10FFFF", 65001, 0, "\xF4\x90\x80\x80", L"\uFFFD\uFFFD\uFFFD\uFFFD", 0},
      {"stray byte strict", 65001, MB_ERR_INVALID_CHARS, "\xFF", L"<fail>", 1113},
      {"1251 bytes as UTF-8", 65001, 0, kPrivet1251, std::wstring(6, L'\uFFFD'), 0},
      {"unknown code page", 866, 0, "abc", L"<fail>", 87},
      {"unknown flag for UTF-8", 65001, 1, "abc", L"<fail>", 87},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    int err = 0;
    EXPECT_EQ(to_wide(c.cp, c.flags, c.in, &err), c.wide);
    if (c.wide == L"<fail>") {
      EXPECT_EQ(err, c.error);
    }
  }
  EXPECT_EQ(to_bytes(65001, L"Привет"), kPrivetUtf8);
  EXPECT_EQ(to_bytes(1251, L"Привет"), kPrivet1251);
  EXPECT_EQ(to_bytes(0, L"Привет"), kPrivet1251);
}

TEST(CodePage, CallingRules) {
  // -1: the NUL is converted and counted.
  EXPECT_EQ(MultiByteToWideChar(65001, 0, "abc", -1, nullptr, 0), 4);
  wchar_t w[8];
  wmemset(w, L'x', 8);
  EXPECT_EQ(MultiByteToWideChar(1251, 0, "abc", -1, w, 8), 4);
  EXPECT_EQ(std::wstring(w, 4), std::wstring(L"abc\0", 4));
  EXPECT_EQ(WideCharToMultiByte(65001, 0, L"abc", -1, nullptr, 0, nullptr, nullptr), 4);
  char b[16];
  memset(b, 'x', sizeof b);
  EXPECT_EQ(WideCharToMultiByte(1251, 0, L"abc", -1, b, 16, nullptr, nullptr), 4);
  EXPECT_EQ(std::string(b, 4), std::string("abc\0", 4));

  // Short output: 0 and 122.
  SetLastError(0);
  EXPECT_EQ(MultiByteToWideChar(65001, 0, kPrivetUtf8.c_str(), -1, w, 6), 0);
  EXPECT_EQ(GetLastError(), AZU_ERROR_INSUFFICIENT_BUFFER);
  SetLastError(0);
  EXPECT_EQ(WideCharToMultiByte(65001, 0, L"Привет", 6, b, 11, nullptr, nullptr), 0);
  EXPECT_EQ(GetLastError(), AZU_ERROR_INSUFFICIENT_BUFFER);
  EXPECT_EQ(WideCharToMultiByte(65001, 0, L"Привет", 6, b, 12, nullptr, nullptr), 12);

  // Bad arguments: 87.
  struct Bad {
    const char* what;
    int rc;
  };
  int used = 0;
  const Bad bad[] = {
      {"null source", MultiByteToWideChar(65001, 0, nullptr, 3, w, 8)},
      {"zero length", MultiByteToWideChar(65001, 0, "abc", 0, w, 8)},
      {"length below -1", MultiByteToWideChar(65001, 0, "abc", -2, w, 8)},
      {"null output with a size", MultiByteToWideChar(65001, 0, "abc", 3, nullptr, 8)},
      {"UTF-8 with a default char",
       WideCharToMultiByte(65001, 0, L"abc", 3, b, 16, "?", nullptr)},
      {"UTF-8 with used_default", WideCharToMultiByte(65001, 0, L"abc", 3, b, 16, nullptr, &used)},
      {"unknown code page", WideCharToMultiByte(437, 0, L"abc", 3, b, 16, nullptr, nullptr)},
  };
  for (const Bad& c : bad) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(c.rc, 0);
  }
  SetLastError(0);
  EXPECT_EQ(MultiByteToWideChar(65001, 0, "abc", 0, w, 8), 0);
  EXPECT_EQ(GetLastError(), AZU_ERROR_INVALID_PARAMETER);

  // Characters the single-byte page lacks.
  used = 0;
  EXPECT_EQ(to_bytes(1251, L"a\u65E5b", &used), "a?b");
  EXPECT_EQ(used, 1);
  EXPECT_EQ(WideCharToMultiByte(1251, 0, L"\u65E5", 1, b, 16, "*", &used), 1);
  EXPECT_EQ(b[0], '*');
  // Wide text that is no Unicode scalar value.
  const wchar_t lone[] = {static_cast<wchar_t>(0xD800), 0};
  EXPECT_EQ(to_bytes(65001, lone), "\xEF\xBF\xBD");
  SetLastError(0);
  EXPECT_EQ(WideCharToMultiByte(65001, WC_ERR_INVALID_CHARS, lone, 1, b, 16, nullptr, nullptr), 0);
  EXPECT_EQ(GetLastError(), AZU_ERROR_NO_UNICODE_TRANSLATION);
}

TEST(CodePage, LastErrorIsPerThread) {
  SetLastError(122);
  uint32_t other = 1;
  std::thread t([&] { other = GetLastError(); });
  t.join();
  EXPECT_EQ(other, 0u);
  EXPECT_EQ(GetLastError(), 122u);
}

TEST(CodePage, CurrentEncodingAndSafeConversions) {
  EXPECT_STREQ(get_current_encoding(), "ru_RU.UTF-8");
  wchar_t w[8];
  EXPECT_EQ(safe_mbsrtowcs(nullptr, kPrivetUtf8.c_str(), 0), 6u);
  EXPECT_EQ(safe_mbsrtowcs(w, kPrivetUtf8.c_str(), 8), 6u);
  EXPECT_EQ(std::wstring(w), L"Привет");
  EXPECT_EQ(safe_mbsrtowcs(w, kPrivetUtf8.c_str(), 4), static_cast<size_t>(-1));  // did not fit
  EXPECT_EQ(std::wstring(w), L"При");                                            // terminated
  EXPECT_EQ(safe_mbsrtowcs(w, "a\xFF", 8), static_cast<size_t>(-1));
  EXPECT_EQ(safe_mbsrtowcs(w, nullptr, 8), static_cast<size_t>(-1));

  char b[16];
  EXPECT_EQ(safe_wcsrtombs(nullptr, L"Привет", 0), 12u);
  EXPECT_EQ(safe_wcsrtombs(b, L"Привет", 16), 12u);
  EXPECT_EQ(std::string(b), kPrivetUtf8);
  EXPECT_EQ(safe_wcsrtombs(b, L"Привет", 6), static_cast<size_t>(-1));
  EXPECT_EQ(std::string(b), "\xD0\x9F\xD1\x80");  // whole characters only, terminated
  EXPECT_EQ(safe_wcsrtombs(b, L"x", 0), static_cast<size_t>(-1));

  ASSERT_EQ(support_set_current_encoding("ru_RU.CP1251"), AZU_OK);
  EXPECT_STREQ(get_current_encoding(), "ru_RU.CP1251");
  EXPECT_EQ(safe_wcsrtombs(b, L"Привет", 16), 6u);
  EXPECT_EQ(std::string(b), kPrivet1251);
  EXPECT_EQ(safe_mbsrtowcs(w, kPrivet1251.c_str(), 8), 6u);
  EXPECT_EQ(std::wstring(w), L"Привет");
  EXPECT_EQ(safe_wcsrtombs(b, L"\u65E5", 16), static_cast<size_t>(-1));
  EXPECT_EQ(support_set_current_encoding(""), AZU_ERROR_INVALID_PARAMETER);
  ASSERT_EQ(support_set_current_encoding(nullptr), AZU_OK);
  EXPECT_STREQ(get_current_encoding(), "ru_RU.UTF-8");
  ASSERT_EQ(support_set_current_encoding("ru_RU.CP1251"), AZU_OK);
  support::testing::reset();  // a fresh home starts in the default mode
  EXPECT_STREQ(get_current_encoding(), "ru_RU.UTF-8");
}
