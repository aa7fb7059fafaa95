/*
 * Builds and judges parts of HTTP exchanges with plain functions that work from their arguments
 * alone and keep nothing between calls, so they can run in any order. Redirects are the one longer
 * path: decideRedirect has originOf parse both the target and the current address, then compares
 * the target with the origin its caller passes in. originOf leaves the parsing to libcurl through
 * UrlHandle. Base64 text comes from CryptBinaryToStringA, called once for the length and once for
 * the characters.
 */
#include "ios/curl/HttpRules.h"

// The kit's header first: the system's socket header then keeps its own CMSG_DATA.
#include "azu/capi/capi.h"

#include <curl/curl.h>

#include <algorithm>
#include <cctype>
#include <cstring>
#include <memory>

namespace http_rules {

namespace {

// CRYPT_STRING_BASE64 alone breaks long text with CR LF, which would split a header line; NOCRLF
// leaves the breaks out.
constexpr unsigned kBase64Line = CRYPT_STRING_BASE64 | CRYPT_STRING_NOCRLF;

std::string lower(std::string s) {
  // The lambda takes unsigned char because std::tolower is undefined for negative values, which
  // bytes from 0x80 up can be in a plain char.
  std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return s;
}

bool isRedirectStatus(long status) {
  return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

std::vector<std::string> words(const std::string& line) {
  std::vector<std::string> out;
  size_t i = 0;
  while (i < line.size()) {
    while (i < line.size() && std::isspace(static_cast<unsigned char>(line[i]))) ++i;
    size_t j = i;
    while (j < line.size() && !std::isspace(static_cast<unsigned char>(line[j]))) ++j;
    // After trailing space i and j both stand at the end of the line; without this test an empty
    // word would be added.
    if (j > i) out.push_back(line.substr(i, j - i));
    i = j;
  }
  return out;
}

// Owns one libcurl URL handle for a scope. curl_url returns null when memory runs out, so originOf
// tests u before using it; curl_url_cleanup accepts null.
struct UrlHandle {
  CURLU* u = curl_url();
  ~UrlHandle() { curl_url_cleanup(u); }
  std::string part(CURLUPart which) const {
    char* text = nullptr;
    // CURLU_DEFAULT_PORT makes an https URL without a port answer 443. A part that is missing or
    // cannot be read becomes empty text.
    if (curl_url_get(u, which, &text, CURLU_DEFAULT_PORT) != CURLUE_OK || text == nullptr) return {};
    std::string s(text);
    curl_free(text);
    return s;
  }
};

}  // namespace

azu::SecureBytes basicAuthorization(const std::string& login, const azu::SecureBytes& password) {
  // Base64 is reversible, so the joined text and its encoded form are both held in SecureBytes,
  // like the password itself.
  azu::SecureBytes joined(login.begin(), login.end());
  joined.push_back(':');
  joined.insert(joined.end(), password.begin(), password.end());
  DWORD n = 0;
  azu::SecureBytes out;
  const char prefix[] = "Basic ";
  out.assign(prefix, prefix + sizeof prefix - 1);
  if (!CryptBinaryToStringA(joined.data(), static_cast<DWORD>(joined.size()), kBase64Line, nullptr, &n) || n == 0)
    return out;
  azu::SecureBytes text(n);
  if (!CryptBinaryToStringA(joined.data(), static_cast<DWORD>(joined.size()), kBase64Line,
                            reinterpret_cast<char*>(text.data()), &n))
    return out;
  // n counts the text without its terminating NUL.
  out.insert(out.end(), text.begin(), text.begin() + std::min<size_t>(n, std::strlen(reinterpret_cast<char*>(text.data()))));
  return out;
}

std::vector<std::string> finalStatusWords(const std::string& headerText) {
  std::vector<std::string> last;
  size_t start = 0;
  while (start < headerText.size()) {
    size_t end = headerText.find('\n', start);
    if (end == std::string::npos) end = headerText.size();
    std::string line = headerText.substr(start, end - start);
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (line.rfind("HTTP/", 0) == 0) last = words(line);
    // A last line without a newline has end at size(), so start becomes size() + 1 and the loop
    // ends.
    start = end + 1;
  }
  return last;
}

std::optional<Origin> originOf(const std::string& url) {
  UrlHandle h;
  // With flags 0 no default scheme is filled in, so a relative address fails here and gives
  // nullopt.
  if (h.u == nullptr || curl_url_set(h.u, CURLUPART_URL, url.c_str(), 0) != CURLUE_OK) return std::nullopt;
  Origin o{lower(h.part(CURLUPART_SCHEME)), lower(h.part(CURLUPART_HOST)), 0};
  if (o.scheme != "http" && o.scheme != "https") return std::nullopt;
  const std::string port = h.part(CURLUPART_PORT);
  o.port = port.empty() ? (o.scheme == "https" ? 443 : 80) : std::strtol(port.c_str(), nullptr, 10);
  return o;
}

Redirect decideRedirect(long status, const std::string& location, const std::string& sentMethod,
                        const Origin& original, const std::string& currentUrl, bool httpsOnly, int followed) {
  Redirect r;
  if (!isRedirectStatus(status) || location.empty()) return r;
  // The limit is tested before the target is parsed. With followed at 9 the tenth redirect still
  // goes ahead; at 10 the next is refused.
  if (followed >= kMaxRedirects) {
    r.refusal = "Maximum (" + std::to_string(kMaxRedirects) + ") redirects followed";
    return r;
  }
  const std::optional<Origin> target = originOf(location);
  const std::optional<Origin> current = originOf(currentUrl);
  // Leaving https is refused whatever httpsOnly says; httpsOnly also refuses a hop from http to
  // http.
  const bool downgrade = target && current && current->scheme == "https" && target->scheme != "https";
  if (!target || downgrade || (httpsOnly && target->scheme != "https")) {
    r.refusal = "Redirect to a non-HTTPS address refused: " + location;
    return r;
  }
  r.follow = true;
  r.url = location;
  // The comparison is with the original origin, not the current one: on a path from A to B and on
  // to another page of B, both hops give false, and a return to A gives true again.
  r.sameOrigin = *target == original;
  // 303 turns every method but HEAD into GET, 301 and 302 only POST; 307 and 308 keep method and
  // body.
  r.becomesGet = (status == 303 && sentMethod != "HEAD") || ((status == 301 || status == 302) && sentMethod == "POST");
  return r;
}

bool isToken(const std::string& method) {
  static const char kExtra[] = "!#$%&'*+-.^_`|~";
  if (method.empty()) return false;
  return std::all_of(method.begin(), method.end(), [](char c) {
    const auto u = static_cast<unsigned char>(c);
    // strchr also finds the terminating NUL of kExtra, so a NUL byte in the method would pass
    // without the c != 0 test.
    return std::isalnum(u) || (c != 0 && std::strchr(kExtra, c) != nullptr);
  });
}

// The length 3 is given because a plain literal would end at its NUL and leave that byte out of
// the forbidden set.
bool isHeaderLine(const std::string& line) { return line.find_first_of(std::string("\r\n\0", 3)) == std::string::npos; }

std::vector<std::string> certificatesOf(const std::vector<std::vector<std::string>>& certInfo) {
  static const std::string kBegin = "-----BEGIN CERTIFICATE-----";
  static const std::string kEnd = "-----END CERTIFICATE-----";
  std::vector<std::string> out;
  for (const auto& entry : certInfo) {
    for (const std::string& item : entry) {
      if (item.rfind("Cert:", 0) != 0) continue;
      const size_t begin = item.find(kBegin);
      const size_t end = begin == std::string::npos ? begin : item.find(kEnd, begin);
      if (end != std::string::npos) out.push_back(item.substr(begin, end + kEnd.size() - begin));
      // One certificate per entry at most: the first "Cert:" item ends the search, even when its
      // markers are missing.
      break;
    }
  }
  return out;
}

bool isStrictUtf8(const std::string& bytes) {
  size_t i = 0;
  const size_t n = bytes.size();
  while (i < n) {
    const auto c = static_cast<unsigned char>(bytes[i]);
    size_t len = 0;
    // min is the smallest code point that needs this length. C0 AF decodes to 0x2F, below 0x80, so
    // the check after the loop rejects it as overlong.
    uint32_t cp = 0, min = 0;
    if (c < 0x80) {
      ++i;
      continue;
    } else if ((c & 0xE0) == 0xC0) {
      len = 2, cp = c & 0x1F, min = 0x80;
    } else if ((c & 0xF0) == 0xE0) {
      len = 3, cp = c & 0x0F, min = 0x800;
    } else if ((c & 0xF8) == 0xF0) {
      len = 4, cp = c & 0x07, min = 0x10000;
    } else {
      return false;
    }
    if (i + len > n) return false;
    for (size_t k = 1; k < len; ++k) {
      const auto b = static_cast<unsigned char>(bytes[i + k]);
      if ((b & 0xC0) != 0x80) return false;
      cp = (cp << 6) | (b & 0x3F);
    }
    if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return false;
    i += len;
  }
  return true;
}

std::string base64Line(const std::string& bytes) {
  if (bytes.empty()) return {};
  const auto* p = reinterpret_cast<const BYTE*>(bytes.data());
  DWORD n = 0;
  if (!CryptBinaryToStringA(p, static_cast<DWORD>(bytes.size()), kBase64Line, nullptr, &n) || n == 0) return {};
  std::string out(n, '\0');
  if (!CryptBinaryToStringA(p, static_cast<DWORD>(bytes.size()), kBase64Line, out.data(), &n)) return {};
  out.resize(std::strlen(out.c_str()));
  return out;
}

}  // namespace http_rules
