// The base services: the sticky thread-local last error, LocalAlloc, FILETIME conversion and the
// code pages as the kit's callers use them.
#include <gtest/gtest.h>

#include <ctime>
#include <thread>

#include "azu/capi/capi.h"
#include "azu/capi/tests/kit_util.h"
#include "azu/support/lasterror.h"

namespace {

TEST(LastError, IsStickyThreadLocalAndTheSupportLibrarysSlot) {
  CSP_SetLastError(0x12345678u);
  EXPECT_EQ(GetLastError(), 0x12345678u);  // one slot with the support library
  // Successful calls leave it as it was.
  DWORD cch = 0;
  ASSERT_TRUE(CryptBinaryToStringA(reinterpret_cast<const BYTE*>("abc"), 3, CRYPT_STRING_BASE64, nullptr, &cch));
  void* p = LocalAlloc(LPTR, 16);
  LocalFree(p);
  EXPECT_EQ(CSP_GetLastError(), 0x12345678u);
  // A status set deep in the support library is what the kit's caller reads.
  SetLastError(0x8010006Eu);
  EXPECT_EQ(CSP_GetLastError(), 0x8010006Eu);

  DWORD seen = 1;
  std::thread([&] { seen = CSP_GetLastError(); CSP_SetLastError(7); }).join();
  EXPECT_EQ(seen, 0u);
  EXPECT_EQ(CSP_GetLastError(), 0x8010006Eu);
}

TEST(LocalAlloc, LptrIsZeroFilledAndFreeAnswersNull) {
  auto* p = static_cast<unsigned char*>(LocalAlloc(LPTR, 4096));
  ASSERT_NE(p, nullptr);
  for (int i = 0; i < 4096; ++i) ASSERT_EQ(p[i], 0) << i;
  EXPECT_EQ(LocalFree(p), nullptr);
  EXPECT_EQ(LocalFree(nullptr), nullptr);
}

TEST(FileTime, CalendarTableAndTheUpperBound) {
  struct Row {
    uint64_t ft;
    WORD y, mo, d, h, mi, s, ms, dow;
  } rows[] = {
      {0, 1601, 1, 1, 0, 0, 0, 0, 1},                                 // the zero time is valid (a Monday)
      {116444736000000000ull, 1970, 1, 1, 0, 0, 0, 0, 4},             // Unix epoch, a Thursday
      {116444736000000000ull + 9999, 1970, 1, 1, 0, 0, 0, 0, 4},      // below a millisecond
      {125911584000000000ull, 2000, 1, 1, 0, 0, 0, 0, 6},
      {125962560000000000ull + 12345670000ull, 2000, 2, 29, 0, 20, 34, 567, 2},  // leap day
      {(1ull << 63) - 1, 30828, 9, 14, 2, 48, 5, 477, 4},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.ft);
    FILETIME f = kit::ft_of(r.ft);
    SYSTEMTIME st{};
    ASSERT_TRUE(CSP_FileTimeToSystemTime(&f, &st));
    EXPECT_EQ(st.wYear, r.y);
    EXPECT_EQ(st.wMonth, r.mo);
    EXPECT_EQ(st.wDay, r.d);
    EXPECT_EQ(st.wHour, r.h);
    EXPECT_EQ(st.wMinute, r.mi);
    EXPECT_EQ(st.wSecond, r.s);
    EXPECT_EQ(st.wMilliseconds, r.ms);
    EXPECT_EQ(st.wDayOfWeek, r.dow);
    // And back to whole seconds since the Unix epoch.
    EXPECT_EQ(CSP_SystemTimeToUnixTime(&st), static_cast<int64_t>(r.ft / 10000000) - 11644473600LL);
  }
  FILETIME big = kit::ft_of(1ull << 63);
  SYSTEMTIME st{};
  CSP_SetLastError(0);
  EXPECT_FALSE(CSP_FileTimeToSystemTime(&big, &st));
  EXPECT_NE(CSP_GetLastError(), 0u);
  EXPECT_FALSE(CSP_FileTimeToSystemTime(nullptr, &st));
}

TEST(FileTime, AgreesWithTheCLibraryOverCenturiesBothWays) {
  // Every 997 hours and a few seconds from 1900 to 2100, against gmtime_r.
  for (int64_t t = -2208988800LL; t < 4102444800LL; t += 997 * 3600 + 13) {
    FILETIME f = kit::ft_of(kit::ft_of_unix(t) + 1230000);  // plus 123 ms
    SYSTEMTIME st{};
    ASSERT_TRUE(CSP_FileTimeToSystemTime(&f, &st));
    time_t tt = static_cast<time_t>(t);
    struct tm tm {};
    gmtime_r(&tt, &tm);
    ASSERT_EQ(st.wYear, tm.tm_year + 1900) << t;
    ASSERT_EQ(st.wMonth, tm.tm_mon + 1) << t;
    ASSERT_EQ(st.wDay, tm.tm_mday) << t;
    ASSERT_EQ(st.wHour, tm.tm_hour) << t;
    ASSERT_EQ(st.wMinute, tm.tm_min) << t;
    ASSERT_EQ(st.wSecond, tm.tm_sec) << t;
    ASSERT_EQ(st.wDayOfWeek, tm.tm_wday) << t;
    ASSERT_EQ(st.wMilliseconds, 123) << t;
    ASSERT_EQ(CSP_SystemTimeToUnixTime(&st), t);
  }
}

TEST(CodePages, InvalidUtf8Gives1113AndTheDefaultPageTakesAnyBytes) {
  const char bad[] = "\xC0\xC1\xF0\x28 text";
  CSP_SetLastError(0);
  EXPECT_EQ(MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, bad, -1, nullptr, 0), 0);
  EXPECT_EQ(CSP_GetLastError(), 1113u);
  // The callers' fallback: the default code page (Windows-1251) always decodes.
  int n = MultiByteToWideChar(CP_ACP, 0, bad, -1, nullptr, 0);
  ASSERT_EQ(n, static_cast<int>(sizeof bad));  // the NUL is counted
  std::wstring w(static_cast<size_t>(n), L'\0');
  ASSERT_EQ(MultiByteToWideChar(CP_ACP, 0, bad, -1, w.data(), n), n);
  EXPECT_EQ(w[0], L'\u0410');  // 0xC0 is CYRILLIC CAPITAL A in 1251
  EXPECT_EQ(w[1], L'\u0411');
  EXPECT_EQ(w[n - 1], L'\0');
  // Valid UTF-8 becomes UTF-32, one wchar_t per character, even outside the BMP.
  const char good[] = "\xD0\x96\xE2\x82\xAC\xF0\x9F\x98\x80";
  wchar_t out[8] = {};
  ASSERT_EQ(MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, good, -1, out, 8), 4);
  EXPECT_EQ(out[0], L'\u0416');
  EXPECT_EQ(out[1], L'\u20AC');
  EXPECT_EQ(static_cast<uint32_t>(out[2]), 0x1F600u);
  char back[16] = {};
  ASSERT_EQ(WideCharToMultiByte(CP_UTF8, 0, out, -1, back, sizeof back, nullptr, nullptr), 10);
  EXPECT_STREQ(back, good);
}

}  // namespace
