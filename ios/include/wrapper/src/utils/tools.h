// Small services shared by the object model: time conversions and texts, serial numbers as
// hexadecimal text, code-page and wide-text conversion, Base64 (through the provider, a
// self-contained decoder and a streaming decoder that strips armour lines), reading a whole file
// and writing a blob to a file unchanged or in armoured Base64.
#pragma once

#include <ctime>
#include <functional>
#include <string>

#include "azu/capi/capi.h"
#include "common/smartbuffer.h"

// The file and buffer format chosen by the caller.
struct DataFormat {
  enum DATA_FORMAT : int {
    DER = 0,     // the encoded bytes as they are
    BASE64 = 1,  // Base64 text, armoured where the writer says so
  };
};

class Tools {
 public:
  Tools();

  // Time.
  static void TimetToFileTime(time_t t, FILETIME* ft);
  static KorvaneHandle<std::string> SystimeToStr(SYSTEMTIME st);
  // Empty when the provider cannot convert the time.
  static KorvaneHandle<std::string> FiletimeToStr(FILETIME ft);

  // Text.
  // Upper-case hexadecimal, last byte first (the provider keeps serial numbers least significant
  // byte first).
  static std::string serialNumberToString(const CRYPTOAPI_BLOB* blob);
  // Through mbstowcs under the current locale; empty when the locale cannot convert the text.
  static std::wstring strToWstr(const std::string& text);
  // The text (UTF-8, else the default code page) in codePage.
  std::string convertLPTSTRtoUtf8(const char* text, unsigned int codePage);
  // Base64 lines of at most 64 characters, each ended by LF.
  std::string binaryToLPSTR(const unsigned char* data, unsigned int size);

  // Base64 through the provider; an input the provider refuses gives an empty result.
  static KorvaneHandle<std::string> stringToBase64(const std::string& data, unsigned int flags);
  static KorvaneHandle<std::string> stringFromBase64(const std::string& text, unsigned int flags);

  // Self-contained Base64 decoding.
  static int Base64decode_len(const char* text);
  static int Base64decode(char* out, const char* text);
  static int DecodeBase64Char_int(unsigned int c);
  static int Base64Decode_partial(const char* text, int length, unsigned char* out, int* outSize);

  // The streaming decoder: one object decodes one armoured or bare Base64 file given in
  // consecutive pieces; out may be the piece's own buffer. Returns the bytes written.
  unsigned long convert(const unsigned char* data, unsigned long size, unsigned char* out,
                        unsigned long room, int final);

  // Files. readFile refuses files of 4 GiB or more ("File is too large").
  static KorvaneHandle<std::string> readFile(KorvaneHandle<std::string> path, unsigned int* size);
  // Replaces the file; BASE64 writes the armoured form (request lines for kind 3, CMS lines for
  // any other kind). The old file stays as it was when the write fails.
  static void writeBlobToFile(CRYPTOAPI_BLOB data, KorvaneHandle<std::string> path,
                              DataFormat::DATA_FORMAT format, unsigned int kind);
  // The same for bytes that come in pieces: source(sink) hands every piece to sink in order.
  using PieceSink = std::function<void(const unsigned char* data, size_t size)>;
  using PieceSource = std::function<void(const PieceSink& sink)>;
  static void writeBlobToFile(const PieceSource& source, KorvaneHandle<std::string> path,
                              DataFormat::DATA_FORMAT format, unsigned int kind);

 private:
  int32_t m_atStart;
  std::string m_pending;
};
