#include "utils/tools.h"

#include <algorithm>

#include <sys/types.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <memory>
#include <new>
#include <vector>

#include "common/excep.h"
#include "utils/file_writer.h"

static const char* const kUnitPath = "ios/include/wrapper/src/utils/tools";

namespace {

const char kCmsHeader[] = "-----BEGIN CMS-----\r\n";
const char kCmsFooter[] = "-----END CMS-----\r\n";
const char kRequestHeader[] = "-----BEGIN CERTIFICATE REQUEST-----\r\n";
const char kRequestFooter[] = "-----END CERTIFICATE REQUEST-----\r\n";

struct FileCloser {
  void operator()(FILE* f) const {
    if (f != nullptr) std::fclose(f);
  }
};

}  // namespace

Tools::Tools() : m_atStart(1) {}

void Tools::TimetToFileTime(time_t t, FILETIME* ft) {
  LOGGER_FN();
  const uint64_t v = static_cast<uint64_t>(static_cast<int64_t>(t)) * 10000000ULL + 116444736000000000ULL;
  ft->dwLowDateTime = static_cast<DWORD>(v & 0xFFFFFFFFu);
  ft->dwHighDateTime = static_cast<DWORD>(v >> 32);
}

KorvaneHandle<std::string> Tools::SystimeToStr(SYSTEMTIME st) {
  LOGGER_FN();
  char buf[64];
  std::snprintf(buf, sizeof buf, "%d-%02d-%02dT%02d:%02d:%02d.%03dZ", st.wYear, st.wMonth, st.wDay,
                st.wHour, st.wMinute, st.wSecond, st.wMilliseconds);
  return new std::string(buf);
}

KorvaneHandle<std::string> Tools::FiletimeToStr(FILETIME ft) {
  LOGGER_FN();
  SYSTEMTIME st;
  if (!CSP_FileTimeToSystemTime(&ft, &st)) return new std::string();
  return SystimeToStr(st);
}

std::string Tools::serialNumberToString(const CRYPTOAPI_BLOB* blob) {
  LOGGER_FN();
  std::string out;
  if (blob == nullptr || blob->cbData == 0 || blob->pbData == nullptr) return out;
  static const char kDigits[] = "0123456789ABCDEF";
  out.reserve(2 * static_cast<size_t>(blob->cbData));
  for (DWORD i = blob->cbData; i-- > 0;) {
    out += kDigits[blob->pbData[i] >> 4];
    out += kDigits[blob->pbData[i] & 0x0F];
  }
  return out;
}

std::wstring Tools::strToWstr(const std::string& text) {
  LOGGER_FN();
  const size_t n = std::mbstowcs(nullptr, text.c_str(), 0);
  if (n == static_cast<size_t>(-1)) return std::wstring();
  std::wstring out(n + 1, L'\0');
  std::mbstowcs(out.data(), text.c_str(), n + 1);
  out.resize(n);
  return out;
}

std::string Tools::convertLPTSTRtoUtf8(const char* text, unsigned int codePage) {
  LOGGER_FN();
  if (text == nullptr) return std::string();
  unsigned int source = CP_UTF8;
  int wlen = MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, text, -1, nullptr, 0);
  if (wlen == 0) {
    if (CSP_GetLastError() == ERROR_NO_UNICODE_TRANSLATION) {
      wlen = MultiByteToWideChar(CP_ACP, MB_ERR_INVALID_CHARS, text, -1, nullptr, 0);
      if (wlen == 0) KORVANE_THROW("Tools", "MultiByteToWideChar() failed, Error: 0x%08x", CSP_GetLastError());
      source = CP_ACP;
    } else {
      KORVANE_THROW("Tools", "MultiByteToWideChar() failed, Error: 0x%08x", CSP_GetLastError());
    }
  }
  std::unique_ptr<wchar_t[]> wide(new (std::nothrow) wchar_t[static_cast<size_t>(wlen) + 1]);
  if (!wide) KORVANE_THROW("Tools", "Memory allocation failed");
  std::memset(wide.get(), 0, (static_cast<size_t>(wlen) + 1) * sizeof(wchar_t));
  const int converted = MultiByteToWideChar(source, 0, text, -1, wide.get(), wlen);
  if (converted == 0) KORVANE_THROW("Tools", "MultiByteToWideChar() failed, Error: 0x%08x", CSP_GetLastError());
  if (converted != wlen) return std::string();
  const int olen = WideCharToMultiByte(codePage, 0, wide.get(), -1, nullptr, 0, nullptr, nullptr);
  if (olen <= 0) return std::string();
  std::unique_ptr<char[]> out(new (std::nothrow) char[static_cast<size_t>(olen)]);
  if (!out) return std::string();
  if (WideCharToMultiByte(codePage, 0, wide.get(), -1, out.get(), olen, nullptr, nullptr) == 0)
    return std::string();
  return std::string(out.get());
}

std::string Tools::binaryToLPSTR(const unsigned char* data, unsigned int size) {
  LOGGER_FN();
  DWORD len = 0;
  if (!CryptBinaryToStringA(data, size, CRYPT_STRING_BASE64, nullptr, &len))
    KORVANE_THROW("Tools", "CryptBinaryToString. Error: 0x%08x", CSP_GetLastError());
  std::unique_ptr<char[]> buf(new (std::nothrow) char[len ? len : 1]);
  if (!buf) KORVANE_THROW("Tools", "Memory allocation failed");
  if (!CryptBinaryToStringA(data, size, CRYPT_STRING_BASE64, buf.get(), &len))
    KORVANE_THROW("Tools", "CryptBinaryToString. Error: 0x%08x", CSP_GetLastError());
  return std::string(buf.get(), len);
}

KorvaneHandle<std::string> Tools::stringToBase64(const std::string& data, unsigned int flags) {
  LOGGER_FN();
  try {
    const BYTE* p = reinterpret_cast<const BYTE*>(data.data());
    const DWORD n = static_cast<DWORD>(data.size());
    DWORD len = 0;
    if (!CryptBinaryToStringA(p, n, flags, nullptr, &len)) return new std::string();
    std::unique_ptr<char[]> buf(new (std::nothrow) char[len ? len : 1]);
    if (!buf) KORVANE_THROW("Tools", "Memory allocation failed");
    if (!CryptBinaryToStringA(p, n, flags, buf.get(), &len)) return new std::string();
    return new std::string(buf.get(), len);
  } catch (KorvaneHandle<Exception>& e) {
    KORVANE_WRAP("Tools", e, "Error convert to Base64 string");
  }
}

KorvaneHandle<std::string> Tools::stringFromBase64(const std::string& text, unsigned int flags) {
  LOGGER_FN();
  try {
    const DWORD cch = static_cast<DWORD>(text.size());
    DWORD len = 0;
    DWORD found = flags;
    if (!CryptStringToBinaryA(text.c_str(), cch, flags, nullptr, &len, nullptr, &found))
      return new std::string();
    std::unique_ptr<BYTE[]> buf(new (std::nothrow) BYTE[len ? len : 1]);
    if (!buf) KORVANE_THROW("Tools", "Memory allocation failed");
    if (!CryptStringToBinaryA(text.c_str(), cch, found, buf.get(), &len, nullptr, nullptr))
      return new std::string();
    return new std::string(reinterpret_cast<const char*>(buf.get()), len);
  } catch (KorvaneHandle<Exception>& e) {
    KORVANE_WRAP("Tools", e, "Error convert from Base64 string");
  }
}

int Tools::DecodeBase64Char_int(unsigned int c) {
  if (c >= 'A' && c <= 'Z') return static_cast<int>(c - 'A');
  if (c >= 'a' && c <= 'z') return static_cast<int>(c - 'a') + 26;
  if (c >= '0' && c <= '9') return static_cast<int>(c - '0') + 52;
  if (c == '+') return 62;
  if (c == '/') return 63;
  if (c == '=') return -2;
  return -1;
}

namespace {
// Characters before the first one outside the alphabet ("=" included among the outside ones).
size_t alphabetRun(const char* text) {
  size_t n = 0;
  while (text[n] != '\0' && Tools::DecodeBase64Char_int(static_cast<unsigned char>(text[n])) >= 0) ++n;
  return n;
}
}  // namespace

int Tools::Base64decode_len(const char* text) {
  const size_t n = alphabetRun(text);
  return static_cast<int>(((n + 3) / 4) * 3 + 1);
}

int Tools::Base64decode(char* out, const char* text) {
  const size_t n = alphabetRun(text);
  const unsigned char* in = reinterpret_cast<const unsigned char*>(text);
  unsigned char* o = reinterpret_cast<unsigned char*>(out);
  size_t pos = 0;
  size_t remaining = n;
  auto v = [&](size_t i) { return static_cast<unsigned int>(DecodeBase64Char_int(in[i])); };
  while (remaining > 4) {
    const unsigned int bits = (v(pos) << 18) | (v(pos + 1) << 12) | (v(pos + 2) << 6) | v(pos + 3);
    *o++ = static_cast<unsigned char>(bits >> 16);
    *o++ = static_cast<unsigned char>(bits >> 8);
    *o++ = static_cast<unsigned char>(bits);
    pos += 4;
    remaining -= 4;
  }
  if (remaining >= 2) {
    unsigned int bits = (v(pos) << 18) | (v(pos + 1) << 12);
    if (remaining >= 3) bits |= v(pos + 2) << 6;
    if (remaining >= 4) bits |= v(pos + 3);
    *o++ = static_cast<unsigned char>(bits >> 16);
    if (remaining >= 3) *o++ = static_cast<unsigned char>(bits >> 8);
    if (remaining >= 4) *o++ = static_cast<unsigned char>(bits);
  }
  *o = '\0';
  return static_cast<int>(o - reinterpret_cast<unsigned char*>(out));
}

int Tools::Base64Decode_partial(const char* text, int length, unsigned char* out, int* outSize) {
  if (text == nullptr || out == nullptr || outSize == nullptr) return -1;
  if (length < 1) {
    *outSize = 0;
    return 0;
  }
  const int room = *outSize;
  int written = 0;
  int counted = 0;
  unsigned int bits = 0;
  int nbits = 0;
  int groupStart = 0;
  for (int i = 0; i < length; ++i) {
    const int v = DecodeBase64Char_int(static_cast<unsigned char>(text[i]));
    if (v == -1) continue;
    if (counted == 0) groupStart = i;
    ++counted;
    if (v >= 0) {
      bits = (bits << 6) | static_cast<unsigned int>(v);
      nbits += 6;
    }
    if (counted == 4) {
      const int nbytes = nbits / 8;
      if (written + nbytes > room) return -2;
      // The bytes are the top 8 * nbytes bits of what was gathered.
      const unsigned int value = bits >> (nbits - nbytes * 8);
      for (int k = nbytes - 1; k >= 0; --k) out[written++] = static_cast<unsigned char>(value >> (8 * k));
      counted = 0;
      bits = 0;
      nbits = 0;
    }
  }
  *outSize = written;
  if (counted != 0) return groupStart;
  return length;
}

unsigned long Tools::convert(const unsigned char* data, unsigned long size, unsigned char* out,
                             unsigned long room, int final) {
  LOGGER_FN();
  if (size != 0 && data != nullptr) m_pending.append(reinterpret_cast<const char*>(data), size);
  if (m_atStart) {
    size_t i = 0;
    const size_t c = m_pending.size();
    while (i < c && (m_pending[i] == ' ' || m_pending[i] == '\t' || m_pending[i] == '\r' || m_pending[i] == '\n')) ++i;
    if (m_pending.compare(i, 3, "---") == 0) {
      while (i < c && m_pending[i] == '-') ++i;
      while (i < c && m_pending[i] != '-') ++i;
      while (i < c && m_pending[i] == '-') ++i;
    }
    m_pending.erase(0, i);
  }
  size_t c = m_pending.size();
  const size_t window = c < 128 ? c : 128;
  const size_t dash = m_pending.find('-', c - window);
  if (dash != std::string::npos) {
    m_pending.erase(dash);
    c = dash;
    final = 1;
  }
  if (c < 4) {
    // At the end, characters of an unfinished group mean the text was cut.
    if (final && std::any_of(m_pending.begin(), m_pending.end(),
                             [](char ch) { return DecodeBase64Char_int(static_cast<unsigned char>(ch)) != -1; }))
      KORVANE_THROW("Tools", "Error base 64 decode");
    return 0;
  }
  int outSize = room > static_cast<unsigned long>(INT_MAX) ? INT_MAX : static_cast<int>(room);
  const int len = c > static_cast<size_t>(INT_MAX) ? INT_MAX : static_cast<int>(c);
  const int consumed = Base64Decode_partial(m_pending.data(), len, out, &outSize);
  if (consumed < 0) KORVANE_THROW("Tools", "Error base 64 decode");
  if (final && static_cast<size_t>(consumed) < c) KORVANE_THROW("Tools", "Error base 64 decode");
  m_pending.erase(0, static_cast<size_t>(consumed));
  const unsigned long result = static_cast<unsigned long>(outSize);
  if (result != 0) m_atStart = 0;
  return result;
}

KorvaneHandle<std::string> Tools::readFile(KorvaneHandle<std::string> path, unsigned int* size) {
  LOGGER_FN();
  try {
    std::unique_ptr<FILE, FileCloser> f(std::fopen(path->c_str(), "rb"));
    if (!f) KORVANE_THROW("Tools", "fopen. Error: 0x%08x", CSP_GetLastError());
    if (fseeko(f.get(), 0, SEEK_END) != 0) KORVANE_THROW("Tools", "Error fread");
    const off_t end = ftello(f.get());
    if (end < 0) KORVANE_THROW("Tools", "Error fread");
    if (end == 0) KORVANE_THROW("Tools", "File is empty");
    // Lengths are unsigned 32-bit further on; a larger file would be cut silently.
    if (static_cast<unsigned long long>(end) > 0xFFFFFFFFull) KORVANE_THROW("Tools", "File is too large");
    if (fseeko(f.get(), 0, SEEK_SET) != 0) KORVANE_THROW("Tools", "Error fread");
    KorvaneHandle<std::string> content(new std::string(static_cast<size_t>(end), '\0'));
    if (std::fread(content->data(), 1, content->size(), f.get()) != content->size())
      KORVANE_THROW("Tools", "Error fread");
    if (size != nullptr) *size = static_cast<unsigned int>(end);
    return content;
  } catch (KorvaneHandle<Exception>& e) {
    KORVANE_WRAP("Tools", e, "Error readFile");
  } catch (std::exception& e) {
    KORVANE_THROW("Tools", "Error readFile: %s", e.what());
  } catch (...) {
    KORVANE_THROW("Tools", "Error readFile: Unknown error");
  }
}

void Tools::writeBlobToFile(CRYPTOAPI_BLOB data, KorvaneHandle<std::string> path,
                            DataFormat::DATA_FORMAT format, unsigned int kind) {
  writeBlobToFile([&](const PieceSink& sink) { sink(data.pbData, data.cbData); }, path, format, kind);
}

void Tools::writeBlobToFile(const PieceSource& source, KorvaneHandle<std::string> path,
                            DataFormat::DATA_FORMAT format, unsigned int kind) {
  LOGGER_FN();
  FileWriter file;
  if (!file.open(*path)) KORVANE_THROW("Tools", "fopen. Error: 0x%08x", CSP_GetLastError());
  // The pieces are written as they come; the first failure is reported here, after the source.
  bool writeFailed = false;
  DWORD convertError = 0;
  bool convertFailed = false;
  auto put = [&](const void* p, size_t n) {
    if (!writeFailed && !convertFailed && !file.write(p, n)) writeFailed = true;
  };
  if (format == DataFormat::BASE64) {
    const char* header = kind == 3 ? kRequestHeader : kCmsHeader;
    const char* footer = kind == 3 ? kRequestFooter : kCmsFooter;
    put(header, std::strlen(header));
    // Lines of 48 input bytes; a partial group waits for the next piece.
    unsigned char group[48];
    DWORD held = 0;
    auto line = [&](const unsigned char* p, DWORD n) {
      if (writeFailed || convertFailed) return;
      char text[128];
      DWORD len = 0;
      if (!CryptBinaryToStringA(p, n, CRYPT_STRING_BASE64, nullptr, &len) || len > sizeof text ||
          !CryptBinaryToStringA(p, n, CRYPT_STRING_BASE64, text, &len)) {
        convertFailed = true;
        convertError = CSP_GetLastError();
        return;
      }
      put(text, len);
    };
    source([&](const unsigned char* p, size_t n) {
      while (n) {
        if (held == 0 && n >= sizeof group) {
          line(p, sizeof group);
          p += sizeof group;
          n -= sizeof group;
          continue;
        }
        size_t k = std::min<size_t>(n, sizeof group - held);
        std::memcpy(group + held, p, k);
        held += static_cast<DWORD>(k);
        p += k;
        n -= k;
        if (held == sizeof group) {
          line(group, held);
          held = 0;
        }
      }
    });
    if (held) line(group, held);
    put(footer, std::strlen(footer));
  } else {
    source([&](const unsigned char* p, size_t n) { put(p, n); });
  }
  if (convertFailed) KORVANE_THROW("Tools", "CryptBinaryToString. Error: 0x%08x", convertError);
  if (writeFailed) KORVANE_THROW("Tools", "Error fwrite");
  if (!file.commit()) KORVANE_THROW("Tools", "Error fwrite");
}
