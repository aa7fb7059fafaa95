// Base services: the last error, LocalAlloc/LocalFree, and FILETIME and Unix time against
// calendar time.
#include <cstdlib>
#include <cstring>

#include "azu/capi/capi.h"
#include "azu/support/lasterror.h"
#include "internal.h"

extern "C" {

DWORD CSP_GetLastError(void) { return GetLastError(); }

void CSP_SetLastError(DWORD err) { SetLastError(err); }

HLOCAL LocalAlloc(UINT flags, SIZE_T n) {
  void* p = (flags & LMEM_ZEROINIT) ? std::calloc(n ? n : 1, 1) : std::malloc(n ? n : 1);
  if (!p) SetLastError(AZU_NTE_NO_MEMORY);
  return p;
}

HLOCAL LocalFree(HLOCAL mem) {
  std::free(mem);
  return nullptr;
}

BOOL CSP_FileTimeToSystemTime(const FILETIME* ft, LPSYSTEMTIME st) {
  if (!ft || !st) {
    SetLastError(AZU_E_INVALIDARG);
    return FALSE;
  }
  uint64_t t = (static_cast<uint64_t>(ft->dwHighDateTime) << 32) | ft->dwLowDateTime;
  if (t >= (1ull << 63)) {
    SetLastError(AZU_ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  uint64_t ms_total = t / 10000;
  uint64_t days = ms_total / 86400000ull;
  uint64_t ms_day = ms_total % 86400000ull;
  // Days since 1601-01-01 to days since 1970-01-01, then the civil calendar (proleptic Gregorian).
  int64_t z = static_cast<int64_t>(days) - 134774 + 719468;
  int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  int64_t doe = z - era * 146097;
  int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  int64_t y = yoe + era * 400;
  int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  int64_t mp = (5 * doy + 2) / 153;
  int64_t d = doy - (153 * mp + 2) / 5 + 1;
  int64_t m = mp < 10 ? mp + 3 : mp - 9;
  if (m <= 2) ++y;
  st->wYear = static_cast<WORD>(y);
  st->wMonth = static_cast<WORD>(m);
  st->wDay = static_cast<WORD>(d);
  st->wDayOfWeek = static_cast<WORD>((days + 1) % 7);  // 1601-01-01 was a Monday
  st->wHour = static_cast<WORD>(ms_day / 3600000);
  st->wMinute = static_cast<WORD>(ms_day / 60000 % 60);
  st->wSecond = static_cast<WORD>(ms_day / 1000 % 60);
  st->wMilliseconds = static_cast<WORD>(ms_day % 1000);
  return TRUE;
}

int64_t CSP_SystemTimeToUnixTime(const SYSTEMTIME* st) {
  // Days from the civil calendar (the inverse of the conversion above), then seconds.
  const int64_t days = azu::capi::days_from_civil(st->wYear, st->wMonth, st->wDay);
  return days * 86400 + st->wHour * 3600 + st->wMinute * 60 + st->wSecond;
}

}  // extern "C"
