/*
 * Turns command-line text and files into checked values, and bytes back into hex. Bad input does
 * not come back as a return value: it goes through fail(), which throws, so callers use results
 * without testing them.
 */
#include "rdrtool_util.h"

#include <cctype>
#include <cstdlib>
#include <fstream>

#include "carriers/abi.h"
#include "libapdu/exception.h"

namespace rdrtool {
namespace {

int digit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

void fail(uint32_t status) { throw libapdu::CAException(status); }

libapdu::Bytes hex_bytes(std::string_view text, bool spaces) {
  libapdu::Bytes out;
  // The pending high digit, or -1 between bytes; one left over at the end means an odd number of
  // digits.
  int high = -1;
  for (char c : text) {
    if (spaces && std::isspace(static_cast<unsigned char>(c)) != 0) continue;
    const int d = digit(c);
    if (d < 0) fail(SUPSYS_ERR_INVALID_PARAMETER);
    if (high < 0) {
      high = d;
    } else {
      out.push_back(static_cast<uint8_t>(high << 4 | d));
      high = -1;
    }
  }
  if (high >= 0) fail(SUPSYS_ERR_INVALID_PARAMETER);
  return out;
}

std::string to_hex(const uint8_t* p, size_t n, bool upper) {
  const char* digits = upper ? "0123456789ABCDEF" : "0123456789abcdef";
  std::string s;
  for (size_t i = 0; i < n; ++i) {
    s += digits[p[i] >> 4];
    s += digits[p[i] & 15];
  }
  return s;
}

uint64_t number(const std::string& s, uint64_t max) {
  char* end = nullptr;
  if (s.empty() || s[0] == '-') fail(SUPSYS_ERR_INVALID_PARAMETER);
  // Base 0 also reads a leading 0 as octal, so "010" is 8.
  const unsigned long long n = strtoull(s.c_str(), &end, 0);
  if (*end != 0 || n > max) fail(SUPSYS_ERR_INVALID_PARAMETER);
  return n;
}

libapdu::Bytes read_secret_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) fail(SUPSYS_ERR_NOT_FOUND);
  libapdu::Bytes data;
  char buf[4096];
  // The last, partial block sets the fail state, so gcount() decides whether it still holds data.
  while (in.read(buf, sizeof(buf)) || in.gcount() > 0) {
    data.insert(data.end(), buf, buf + in.gcount());
    support_secure_wipe(buf, sizeof(buf));
  }
  return data;
}

}  // namespace rdrtool
