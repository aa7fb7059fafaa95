// Base64 text both ways, with and without the "-----BEGIN ...-----" lines.
#include "internal.h"

namespace azu::capi {
namespace {

const char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
const char kHeader[] = "-----BEGIN CERTIFICATE-----";
const char kFooter[] = "-----END CERTIFICATE-----";

std::string encode(const BYTE* p, size_t n) {
  std::string s;
  s.reserve((n + 2) / 3 * 4);
  for (size_t i = 0; i < n; i += 3) {
    uint32_t v = static_cast<uint32_t>(p[i]) << 16;
    if (i + 1 < n) v |= static_cast<uint32_t>(p[i + 1]) << 8;
    if (i + 2 < n) v |= p[i + 2];
    s += kAlphabet[(v >> 18) & 63];
    s += kAlphabet[(v >> 12) & 63];
    s += i + 1 < n ? kAlphabet[(v >> 6) & 63] : '=';
    s += i + 2 < n ? kAlphabet[v & 63] : '=';
  }
  return s;
}

int value_of(char c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == '+') return 62;
  if (c == '/') return 63;
  return -1;
}

bool is_space(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

// Bare Base64 of s[0..n): blanks and line ends skipped, '=' padding only at the end.
bool decode(const char* s, size_t n, std::vector<uint8_t>& out) {
  out.clear();
  uint32_t acc = 0;
  int bits = 0;
  size_t count = 0, pad = 0;
  for (size_t i = 0; i < n; ++i) {
    char c = s[i];
    if (is_space(c)) continue;
    if (c == '=') {
      ++pad;
      if (pad > 2) return false;
      continue;
    }
    int v = value_of(c);
    if (v < 0 || pad) return false;
    acc = (acc << 6) | static_cast<uint32_t>(v);
    bits += 6;
    ++count;
    if (bits >= 8) {
      bits -= 8;
      out.push_back(static_cast<uint8_t>(acc >> bits));
    }
  }
  if (count == 0 || count % 4 == 1) return false;
  if (pad && (count + pad) % 4 != 0) return false;
  // Unused trailing bits must be zero.
  if (bits && (acc & ((1u << bits) - 1))) return false;
  return true;
}

const char* find(const char* s, size_t n, const char* what, size_t from = 0) {
  size_t k = std::strlen(what);
  for (size_t i = from; i + k <= n; ++i)
    if (std::memcmp(s + i, what, k) == 0) return s + i;
  return nullptr;
}

// The Base64 between a BEGIN line and an END line; false when either is missing.
bool armoured(const char* s, size_t n, const char*& body, size_t& body_n, size_t& skip) {
  const char* b = find(s, n, "-----BEGIN");
  if (!b) return false;
  size_t at = static_cast<size_t>(b - s) + 10;
  const char* close = find(s, n, "-----", at);
  if (!close) return false;
  size_t start = static_cast<size_t>(close - s) + 5;
  const char* e = find(s, n, "-----END", start);
  if (!e) return false;
  if (!find(s, n, "-----", static_cast<size_t>(e - s) + 8)) return false;
  skip = static_cast<size_t>(b - s);
  body = s + start;
  body_n = static_cast<size_t>(e - body);
  return true;
}

}  // namespace
}  // namespace azu::capi

using namespace azu::capi;

extern "C" {

BOOL CryptBinaryToStringA(const BYTE* pb, DWORD cb, DWORD flags, LPSTR psz, DWORD* pcch) {
  if (!pcch || (cb && !pb)) return fail(AZU_E_INVALIDARG);
  bool nocrlf = flags & CRYPT_STRING_NOCRLF;
  DWORD form = flags & ~CRYPT_STRING_NOCRLF;
  if (form != CRYPT_STRING_BASE64 && form != CRYPT_STRING_BASE64HEADER) return fail(AZU_E_INVALIDARG);
  std::string text;
  try {
    std::string b64 = encode(pb, cb);
    const char* eol = nocrlf ? "" : "\n";
    if (form == CRYPT_STRING_BASE64HEADER) text = std::string(kHeader) + eol;
    if (nocrlf) {
      text += b64;
    } else {
      for (size_t i = 0; i < b64.size(); i += 64) {
        text.append(b64, i, 64);
        text += '\n';
      }
    }
    if (form == CRYPT_STRING_BASE64HEADER) text += std::string(kFooter) + eol;
  } catch (const std::bad_alloc&) {
    return fail(AZU_NTE_NO_MEMORY);
  }
  if (text.size() + 1 > 0xFFFFFFFFu) return fail(AZU_E_INVALIDARG);
  DWORD need = static_cast<DWORD>(text.size() + 1);
  if (!psz) {
    *pcch = need;
    return TRUE;
  }
  if (*pcch < need) {
    *pcch = need;
    return fail(AZU_ERROR_MORE_DATA);
  }
  std::memcpy(psz, text.c_str(), need);
  *pcch = need - 1;
  return TRUE;
}

BOOL CryptStringToBinaryA(LPCSTR psz, DWORD cch, DWORD flags, BYTE* pb, DWORD* pcb, DWORD* pdwSkip,
                          DWORD* pdwFlags) {
  if (!psz || !pcb) return fail(AZU_E_INVALIDARG);
  if (flags != CRYPT_STRING_BASE64HEADER && flags != CRYPT_STRING_BASE64 && flags != CRYPT_STRING_BASE64_ANY)
    return fail(AZU_E_INVALIDARG);
  size_t n = cch ? cch : std::strlen(psz);
  if (cch) {
    const void* nul = std::memchr(psz, 0, n);
    if (nul) n = static_cast<size_t>(static_cast<const char*>(nul) - psz);
  }
  std::vector<uint8_t> out;
  DWORD found = 0;
  size_t skip = 0;
  try {
    const char* body = psz;
    size_t body_n = n;
    bool armour = false;
    if (flags != CRYPT_STRING_BASE64) armour = armoured(psz, n, body, body_n, skip);
    if (flags == CRYPT_STRING_BASE64HEADER && !armour) return fail(AZU_ERROR_INVALID_DATA);
    if (!armour) {
      while (skip < n && is_space(psz[skip])) ++skip;
      body = psz + skip;
      body_n = n - skip;
    }
    if (!decode(body, body_n, out)) return fail(AZU_ERROR_INVALID_DATA);
    found = armour ? CRYPT_STRING_BASE64HEADER : CRYPT_STRING_BASE64;
  } catch (const std::bad_alloc&) {
    return fail(AZU_NTE_NO_MEMORY);
  }
  if (pdwSkip) *pdwSkip = static_cast<DWORD>(skip);
  if (pdwFlags) *pdwFlags = found;
  if (!pb) {
    *pcb = static_cast<DWORD>(out.size());
    return TRUE;
  }
  if (*pcb < out.size()) {
    *pcb = static_cast<DWORD>(out.size());
    return fail(AZU_ERROR_MORE_DATA);
  }
  std::memcpy(pb, out.data(), out.size());
  *pcb = static_cast<DWORD>(out.size());
  return TRUE;
}

}  // extern "C"
