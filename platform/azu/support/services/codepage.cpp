// Code-page conversions: Windows-1251 from our own table and UTF-8, to and from UTF-32 wide text.
#include "azu/support/codepage.h"

#include <atomic>
#include <cstring>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "azu/status.h"
#include "azu/support/lasterror.h"
#include "azu/support/testing.h"

namespace {

// Windows-1251 bytes 0x80..0xBF; 0xC0..0xFF are U+0410..U+044F and 0x00..0x7F are ASCII. 0x98 has
// no character of its own and decodes to U+0098 so that every byte string survives a round trip.
const char32_t kCp1251High[64] = {
    0x0402, 0x0403, 0x201A, 0x0453, 0x201E, 0x2026, 0x2020, 0x2021,  // 80
    0x20AC, 0x2030, 0x0409, 0x2039, 0x040A, 0x040C, 0x040B, 0x040F,  // 88
    0x0452, 0x2018, 0x2019, 0x201C, 0x201D, 0x2022, 0x2013, 0x2014,  // 90
    0x0098, 0x2122, 0x0459, 0x203A, 0x045A, 0x045C, 0x045B, 0x045F,  // 98
    0x00A0, 0x040E, 0x045E, 0x0408, 0x00A4, 0x0490, 0x00A6, 0x00A7,  // A0
    0x0401, 0x00A9, 0x0404, 0x00AB, 0x00AC, 0x00AD, 0x00AE, 0x0407,  // A8
    0x00B0, 0x00B1, 0x0406, 0x0456, 0x0491, 0x00B5, 0x00B6, 0x00B7,  // B0
    0x0451, 0x2116, 0x0454, 0x00BB, 0x0458, 0x0405, 0x0455, 0x0457,  // B8
};

char32_t cp1251_decode(unsigned char b) {
  if (b < 0x80) return b;
  if (b >= 0xC0) return 0x0410 + (b - 0xC0);
  return kCp1251High[b - 0x80];
}

// The byte of a character, or -1 when the page has none.
int cp1251_encode(char32_t c) {
  if (c < 0x80) return static_cast<int>(c);
  if (c >= 0x0410 && c <= 0x044F) return static_cast<int>(0xC0 + (c - 0x0410));
  for (int i = 0; i < 64; ++i) {
    if (kCp1251High[i] == c) return 0x80 + i;
  }
  return -1;
}

constexpr char32_t kReplacement = 0xFFFD;

// Decodes one UTF-8 sequence at s[0..n). Answers the bytes taken; *ok false for an invalid
// sequence, in which case the bytes taken are its longest valid-looking prefix (at least 1).
size_t utf8_decode(const unsigned char* s, size_t n, char32_t* out, bool* ok) {
  unsigned char b = s[0];
  *ok = false;
  if (b < 0x80) {
    *out = b;
    *ok = true;
    return 1;
  }
  size_t need;
  char32_t c;
  unsigned char lo = 0x80, hi = 0xBF;
  if (b >= 0xC2 && b <= 0xDF) {
    need = 1;
    c = b & 0x1F;
  } else if (b >= 0xE0 && b <= 0xEF) {
    need = 2;
    c = b & 0x0F;
    if (b == 0xE0) lo = 0xA0;
    if (b == 0xED) hi = 0x9F;  // no surrogates
  } else if (b >= 0xF0 && b <= 0xF4) {
    need = 3;
    c = b & 0x07;
    if (b == 0xF0) lo = 0x90;
    if (b == 0xF4) hi = 0x8F;  // nothing above U+10FFFF
  } else {
    return 1;
  }
  size_t i = 1;
  for (; i <= need; ++i) {
    if (i >= n) return i;
    unsigned char t = s[i];
    unsigned char l = (i == 1) ? lo : 0x80;
    unsigned char h = (i == 1) ? hi : 0xBF;
    if (t < l || t > h) return i;
    c = (c << 6) | (t & 0x3F);
  }
  *out = c;
  *ok = true;
  return need + 1;
}

size_t utf8_encode(char32_t c, char* out) {
  if (c < 0x80) {
    out[0] = static_cast<char>(c);
    return 1;
  }
  if (c < 0x800) {
    out[0] = static_cast<char>(0xC0 | (c >> 6));
    out[1] = static_cast<char>(0x80 | (c & 0x3F));
    return 2;
  }
  if (c < 0x10000) {
    out[0] = static_cast<char>(0xE0 | (c >> 12));
    out[1] = static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    out[2] = static_cast<char>(0x80 | (c & 0x3F));
    return 3;
  }
  out[0] = static_cast<char>(0xF0 | (c >> 18));
  out[1] = static_cast<char>(0x80 | ((c >> 12) & 0x3F));
  out[2] = static_cast<char>(0x80 | ((c >> 6) & 0x3F));
  out[3] = static_cast<char>(0x80 | (c & 0x3F));
  return 4;
}

bool valid_scalar(char32_t c) { return c <= 0x10FFFF && !(c >= 0xD800 && c <= 0xDFFF); }

bool single_byte_page(uint32_t cp) { return cp == CP_ACP || cp == CP_1251; }

int fail(uint32_t err) {
  SetLastError(err);
  return 0;
}

// Converts to UTF-32; false on invalid input when strict.
bool decode(uint32_t cp, bool strict, const unsigned char* s, size_t n, std::u32string* out) {
  out->clear();
  out->reserve(n);
  if (single_byte_page(cp)) {
    for (size_t i = 0; i < n; ++i) out->push_back(cp1251_decode(s[i]));
    return true;
  }
  size_t i = 0;
  while (i < n) {
    char32_t c = 0;
    bool ok = false;
    i += utf8_decode(s + i, n - i, &c, &ok);
    if (!ok) {
      if (strict) return false;
      c = kReplacement;
    }
    out->push_back(c);
  }
  return true;
}

const char kDefaultEncoding[] = "ru_RU.UTF-8";
std::atomic<const char*> g_encoding{kDefaultEncoding};
std::mutex g_encoding_mutex;

}  // namespace

extern "C" const char* get_current_encoding(void) { return g_encoding.load(); }

extern "C" uint32_t support_set_current_encoding(const char* name) {
  static std::once_flag hook;
  std::call_once(hook, [] {
    support::testing::add_reset_hook([] { g_encoding.store(kDefaultEncoding); });
  });
  if (name == nullptr) {
    g_encoding.store(kDefaultEncoding);
    return AZU_OK;
  }
  size_t len = strnlen(name, 65);
  if (len == 0 || len > 64) return AZU_ERROR_INVALID_PARAMETER;
  // Names handed out stay valid for the life of the process.
  static std::set<std::string>* names = new std::set<std::string>;
  std::lock_guard<std::mutex> lock(g_encoding_mutex);
  auto it = names->insert(std::string(name, len)).first;
  g_encoding.store(it->c_str());
  return AZU_OK;
}

extern "C" int MultiByteToWideChar(uint32_t code_page, uint32_t flags, const char* src, int cb,
                                   wchar_t* dst, int cch) {
  if (src == nullptr || cb == 0 || cb < -1 || cch < 0 || (dst == nullptr && cch != 0)) {
    return fail(AZU_ERROR_INVALID_PARAMETER);
  }
  if (single_byte_page(code_page)) {
    if (flags & ~(MB_PRECOMPOSED | MB_COMPOSITE | MB_USEGLYPHCHARS | MB_ERR_INVALID_CHARS)) {
      return fail(AZU_ERROR_INVALID_PARAMETER);
    }
  } else if (code_page == CP_UTF8) {
    if (flags & ~MB_ERR_INVALID_CHARS) return fail(AZU_ERROR_INVALID_PARAMETER);
  } else {
    return fail(AZU_ERROR_INVALID_PARAMETER);
  }
  size_t n = (cb == -1) ? strlen(src) + 1 : static_cast<size_t>(cb);
  std::u32string wide;
  if (!decode(code_page, (flags & MB_ERR_INVALID_CHARS) != 0,
              reinterpret_cast<const unsigned char*>(src), n, &wide)) {
    return fail(AZU_ERROR_NO_UNICODE_TRANSLATION);
  }
  if (wide.size() > static_cast<size_t>(INT32_MAX)) return fail(AZU_ERROR_INVALID_PARAMETER);
  int need = static_cast<int>(wide.size());
  if (cch == 0) return need;
  if (need > cch) return fail(AZU_ERROR_INSUFFICIENT_BUFFER);
  for (size_t i = 0; i < wide.size(); ++i) dst[i] = static_cast<wchar_t>(wide[i]);
  return need;
}

extern "C" int WideCharToMultiByte(uint32_t code_page, uint32_t flags, const wchar_t* src, int cch,
                                   char* dst, int cb, const char* default_char, int* used_default) {
  if (src == nullptr || cch == 0 || cch < -1 || cb < 0 || (dst == nullptr && cb != 0)) {
    return fail(AZU_ERROR_INVALID_PARAMETER);
  }
  bool utf8 = false;
  if (single_byte_page(code_page)) {
    if (flags & ~(WC_COMPOSITECHECK | WC_DISCARDNS | WC_SEPCHARS | WC_DEFAULTCHAR |
                  WC_NO_BEST_FIT_CHARS)) {
      return fail(AZU_ERROR_INVALID_PARAMETER);
    }
  } else if (code_page == CP_UTF8) {
    if ((flags & ~WC_ERR_INVALID_CHARS) || default_char != nullptr || used_default != nullptr) {
      return fail(AZU_ERROR_INVALID_PARAMETER);
    }
    utf8 = true;
  } else {
    return fail(AZU_ERROR_INVALID_PARAMETER);
  }
  size_t n = (cch == -1) ? wcslen(src) + 1 : static_cast<size_t>(cch);
  std::string out;
  out.reserve(n);
  bool defaulted = false;
  char defc = (default_char != nullptr) ? default_char[0] : '?';
  for (size_t i = 0; i < n; ++i) {
    char32_t c = static_cast<char32_t>(src[i]);
    if (utf8) {
      if (!valid_scalar(c)) {
        if (flags & WC_ERR_INVALID_CHARS) return fail(AZU_ERROR_NO_UNICODE_TRANSLATION);
        c = kReplacement;
      }
      char buf[4];
      out.append(buf, utf8_encode(c, buf));
    } else {
      int b = cp1251_encode(c);
      if (b < 0) {
        out.push_back(defc);
        defaulted = true;
      } else {
        out.push_back(static_cast<char>(b));
      }
    }
  }
  if (out.size() > static_cast<size_t>(INT32_MAX)) return fail(AZU_ERROR_INVALID_PARAMETER);
  int need = static_cast<int>(out.size());
  if (cb == 0) {
    if (used_default != nullptr) *used_default = defaulted ? 1 : 0;
    return need;
  }
  if (need > cb) return fail(AZU_ERROR_INSUFFICIENT_BUFFER);
  memcpy(dst, out.data(), out.size());
  if (used_default != nullptr) *used_default = defaulted ? 1 : 0;
  return need;
}

namespace {

bool current_is_utf8() {
  const char* e = get_current_encoding();
  return strstr(e, "UTF-8") != nullptr || strstr(e, "utf8") != nullptr ||
         strstr(e, "utf-8") != nullptr || strstr(e, "UTF8") != nullptr;
}

}  // namespace

extern "C" int support_current_encoding_is_utf8(void) { return current_is_utf8() ? 1 : 0; }

extern "C" size_t safe_mbsrtowcs(wchar_t* dst, const char* src, size_t n) {
  if (src == nullptr || (dst != nullptr && n == 0)) return static_cast<size_t>(-1);
  std::u32string wide;
  if (!decode(current_is_utf8() ? CP_UTF8 : CP_1251, true,
              reinterpret_cast<const unsigned char*>(src), strlen(src), &wide)) {
    if (dst != nullptr) dst[0] = L'\0';
    return static_cast<size_t>(-1);
  }
  if (dst == nullptr) return wide.size();
  size_t put = wide.size() < n ? wide.size() : n - 1;
  for (size_t i = 0; i < put; ++i) dst[i] = static_cast<wchar_t>(wide[i]);
  dst[put] = L'\0';
  return put == wide.size() ? put : static_cast<size_t>(-1);
}

extern "C" size_t safe_wcsrtombs(char* dst, const wchar_t* src, size_t n) {
  if (src == nullptr || (dst != nullptr && n == 0)) return static_cast<size_t>(-1);
  bool utf8 = current_is_utf8();
  size_t put = 0;
  size_t total = 0;
  bool fits = true;
  for (const wchar_t* p = src; *p != L'\0'; ++p) {
    char buf[4];
    size_t len;
    char32_t c = static_cast<char32_t>(*p);
    if (utf8) {
      if (!valid_scalar(c)) {
        if (dst != nullptr) dst[put] = '\0';
        return static_cast<size_t>(-1);
      }
      len = utf8_encode(c, buf);
    } else {
      int b = cp1251_encode(c);
      if (b < 0) {
        if (dst != nullptr) dst[put] = '\0';
        return static_cast<size_t>(-1);
      }
      buf[0] = static_cast<char>(b);
      len = 1;
    }
    total += len;
    if (dst != nullptr && fits) {
      if (put + len <= n - 1) {
        memcpy(dst + put, buf, len);
        put += len;
      } else {
        fits = false;  // keep whole characters only
      }
    }
  }
  if (dst == nullptr) return total;
  dst[put] = '\0';
  return fits ? put : static_cast<size_t>(-1);
}
