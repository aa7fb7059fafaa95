// Text the applets store (PINs, labels, container names) and the byte encodings they store it in.
// Wide text is UTF-16. Encoding 2 is the one-byte set Windows-1251; encoding 3 is UTF-8. A narrow
// text given to or returned by IConvert under encoding 3 is in the provider's current encoding
// (UTF-8, or Windows-1251 in a single-byte locale). The C library's locale is never touched.
#pragma once

#include <cstdint>
#include <string>

#include "libapdu/bytes.h"

namespace libapdu {

class IConv {
 public:
  // Kept for the callers that mark the conversions initialised; they change nothing.
  static void init();
  static void setIsInit(bool value);
  static bool isInit();

  // UTF-16 and UTF-8; a lone surrogate or malformed UTF-8 raises 0x6281.
  static std::string wchar2utf8(const std::u16string& text);
  static std::u16string utf82wchar(const std::string& text);
  // Windows-1251, a character at a time; a character outside the set raises 0x6281.
  static std::string wchar2char(const std::u16string& text);
  static std::u16string char2wchar(const std::string& text);
  // The bytes unchanged, zero bytes included.
  static Bytes str2bytes(const std::string& text);
  static std::string bytes2str(const Bytes& bytes);
};

class IConvert {
 public:
  // Encodings other than 2 and 3 raise 0xFACE.
  static Bytes string_to_bytes(const std::string& text, uint8_t encoding);
  static Bytes wstring_to_bytes(const std::u16string& text, uint8_t encoding);
  // The results end before the first zero byte or character.
  static std::string bytes_to_string(const Bytes& bytes, uint8_t encoding);
  static std::u16string bytes_to_wstring(const Bytes& bytes, uint8_t encoding);
};

// RFC 4648 Base64 with "=" padding and no line breaks.
std::string base64_encode(const Bytes& bytes);
// Decodes up to the first "=" or character outside the alphabet; a final group of two or three
// characters gives one or two bytes, a single leftover character nothing.
Bytes base64_decode(const std::string& text);

// Reverses the byte order in place.
void reverseBuf(Bytes& bytes);

}  // namespace libapdu
