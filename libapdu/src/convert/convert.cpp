/*
 * Converts text between narrow strings, UTF-16 and raw bytes, and also holds base64 and byte
 * reversal helpers. IConvert checks an encoding code, 2 for one-byte text or 3 for UTF-8, and
 * passes the work to the IConv primitives. UTF-16 is the middle form between the current narrow
 * encoding and UTF-8. Text that cannot be converted raises malformed, and text built from bytes by
 * IConvert ends before its first zero.
 */
#include "libapdu/convert.h"

#include <utf8.h>

#include <algorithm>
#include <atomic>

#include "azu/support/codepage.h"
#include "libapdu/exception.h"

namespace libapdu {

namespace {

// Set and read through IConv alone; the conversions below do not consult it.
std::atomic<bool> g_is_init{false};

constexpr uint8_t kOneByte = 2;
constexpr uint8_t kUtf8 = 3;

// Runs first in the IConvert methods, so the code after it can treat anything that is not one of
// the two codes as the other.
void check_encoding(uint8_t encoding) {
  if (encoding != kOneByte && encoding != kUtf8) ExternalRaise(status::not_offered);
}

// Narrow text of the provider's current encoding to UTF-16 and back.
std::u16string current_to_wide(const std::string& text) {
  return support_current_encoding_is_utf8() ? IConv::utf82wchar(text) : IConv::char2wchar(text);
}

std::string wide_to_current(const std::u16string& text) {
  return support_current_encoding_is_utf8() ? IConv::wchar2utf8(text) : IConv::wchar2char(text);
}

// Serves both string types. Zero padding is cut, so 41 42 00 00 becomes "AB"; text without a zero
// stays whole.
template <class S>
S before_first_zero(S s) {
  s.resize(std::find(s.begin(), s.end(), typename S::value_type(0)) - s.begin());
  return s;
}

constexpr char kBase64[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

// The padding sign '=' also gives -1, which is how base64_decode finds the end.
int base64_value(char c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == '+') return 62;
  if (c == '/') return 63;
  return -1;
}

}  // namespace

void IConv::init() { g_is_init = true; }
void IConv::setIsInit(bool value) { g_is_init = value; }
bool IConv::isInit() { return g_is_init; }

// An unpaired surrogate makes the library throw, and that is turned into malformed.
std::string IConv::wchar2utf8(const std::u16string& text) {
  std::string out;
  try {
    utf8::utf16to8(text.begin(), text.end(), std::back_inserter(out));
  } catch (const utf8::exception&) {
    ExternalRaise(status::malformed);
  }
  return out;
}

std::u16string IConv::utf82wchar(const std::string& text) {
  std::u16string out;
  try {
    utf8::utf8to16(text.begin(), text.end(), std::back_inserter(out));
  } catch (const utf8::exception&) {
    ExternalRaise(status::malformed);
  }
  return out;
}

std::string IConv::wchar2char(const std::u16string& text) {
  std::string out;
  out.reserve(text.size());
  for (char16_t u : text) {
    const wchar_t w = wchar_t(u);
    char c = 0;
    int defaulted = 0;
    // Surrogates are refused before the call, and a character replaced by the default one raises
    // instead of being silently changed. The output therefore has one byte for each UTF-16 unit.
    if ((u >= 0xD800 && u <= 0xDFFF) || WideCharToMultiByte(CP_1251, 0, &w, 1, &c, 1, nullptr, &defaulted) != 1 ||
        defaulted)
      ExternalRaise(status::malformed);
    out.push_back(c);
  }
  return out;
}

std::u16string IConv::char2wchar(const std::string& text) {
  std::u16string out;
  out.reserve(text.size());
  for (char c : text) {
    wchar_t w = 0;
    if (MultiByteToWideChar(CP_1251, 0, &c, 1, &w, 1) != 1) ExternalRaise(status::malformed);
    out.push_back(char16_t(w));
  }
  return out;
}

Bytes IConv::str2bytes(const std::string& text) { return Bytes(text.begin(), text.end()); }

std::string IConv::bytes2str(const Bytes& bytes) { return std::string(bytes.begin(), bytes.end()); }

// One-byte text is copied as it stands. For UTF-8 it goes through UTF-16, which also checks the
// text when the current encoding is already UTF-8.
Bytes IConvert::string_to_bytes(const std::string& text, uint8_t encoding) {
  check_encoding(encoding);
  if (encoding == kOneByte) return IConv::str2bytes(text);
  return IConv::str2bytes(IConv::wchar2utf8(current_to_wide(text)));
}

Bytes IConvert::wstring_to_bytes(const std::u16string& text, uint8_t encoding) {
  check_encoding(encoding);
  return IConv::str2bytes(encoding == kUtf8 ? IConv::wchar2utf8(text) : IConv::wchar2char(text));
}

std::string IConvert::bytes_to_string(const Bytes& bytes, uint8_t encoding) {
  check_encoding(encoding);
  if (encoding == kOneByte) return before_first_zero(IConv::bytes2str(bytes));
  // The cut comes after the conversion, so bytes behind the first zero must be valid UTF-8 as
  // well, or the call raises.
  return before_first_zero(wide_to_current(IConv::utf82wchar(IConv::bytes2str(bytes))));
}

std::u16string IConvert::bytes_to_wstring(const Bytes& bytes, uint8_t encoding) {
  check_encoding(encoding);
  const std::string s = IConv::bytes2str(bytes);
  return before_first_zero(encoding == kUtf8 ? IConv::utf82wchar(s) : IConv::char2wchar(s));
}

std::string base64_encode(const Bytes& bytes) {
  std::string out;
  out.reserve((bytes.size() + 2) / 3 * 4);
  for (size_t i = 0; i < bytes.size(); i += 3) {
    const size_t n = std::min<size_t>(3, bytes.size() - i);
    uint32_t v = uint32_t(bytes[i]) << 16;
    if (n > 1) v |= uint32_t(bytes[i + 1]) << 8;
    if (n > 2) v |= bytes[i + 2];
    // n input bytes fill n + 1 characters and the rest is padding: the single byte 4D gives
    // "TQ==".
    for (size_t k = 0; k < 4; ++k) out.push_back(k <= n ? kBase64[(v >> (18 - 6 * k)) & 0x3F] : '=');
  }
  return out;
}

// Stops at the first character outside the alphabet, a line break included, and returns what was
// decoded so far. Leftover bits are dropped: "TQ==" collects 12 bits, emits 4D and discards the
// last four.
Bytes base64_decode(const std::string& text) {
  Bytes out;
  uint32_t acc = 0;
  int bits = 0;
  for (char c : text) {
    const int v = base64_value(c);
    if (v < 0) break;
    // Old bits run off the top of acc harmlessly, as they were already written out; fewer than 8
    // are pending between rounds.
    acc = acc << 6 | uint32_t(v);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out.push_back(uint8_t(acc >> bits));
    }
  }
  return out;
}

void reverseBuf(Bytes& bytes) { std::reverse(bytes.begin(), bytes.end()); }

}  // namespace libapdu
