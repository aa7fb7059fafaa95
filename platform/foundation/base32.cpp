#include "foundation/base32.h"

#include <stdexcept>

namespace foundation {

namespace {

int valueOf(char c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a';
  if (c >= '2' && c <= '7') return c - '2' + 26;
  return -1;
}

bool blank(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

[[noreturn]] void invalidAt(size_t position) {
  throw std::invalid_argument("Invalid Base32 text at position " + std::to_string(position));
}

}  // namespace

Bytes decodeBase32(const std::string& text) {
  Bytes out;
  out.reserve(text.size() * 5 / 8);
  uint32_t bits = 0;
  int held = 0;
  bool padding = false;
  for (size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (blank(c)) continue;
    if (c == '=') {
      padding = true;
      continue;
    }
    const int v = valueOf(c);
    if (v < 0 || padding) invalidAt(i);
    bits = (bits << 5) | static_cast<uint32_t>(v);
    held += 5;
    if (held >= 8) {
      held -= 8;
      out.push_back(static_cast<uint8_t>(bits >> held));
      bits &= (1u << held) - 1;
    }
  }
  return out;
}

}  // namespace foundation
