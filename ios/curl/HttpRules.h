// The rules of the HTTP methods that need no network: the Basic value, the final status line,
// redirect decisions, method and header checks, the certificates of libcurl's chain information
// and strict UTF-8.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "azu/support/secure.h"

namespace http_rules {

// "Basic " and the Base64 text (one line, standard alphabet) of login ":" password, in a wiping
// buffer.
azu::SecureBytes basicAuthorization(const std::string& login, const azu::SecureBytes& password);

// The words of the last status line ("HTTP/...") of the header text of all responses received
// (a redirect's or a 100 Continue's come before the final one); empty when there is none.
std::vector<std::string> finalStatusWords(const std::string& headerText);

// Scheme, host (lower case) and port (defaulted to 443 or 80) of an absolute http(s) URL.
struct Origin {
  std::string scheme;
  std::string host;
  long port = 0;
  bool operator==(const Origin&) const = default;
};
std::optional<Origin> originOf(const std::string& url);

// What a redirect response leads to.
struct Redirect {
  bool follow = false;       // false: the answer is final, or refused (refusal set)
  std::string refusal;       // the failure text of a refused redirect
  std::string url;           // the next address
  bool sameOrigin = false;   // caller headers, Authorization and the client certificate go along
  bool becomesGet = false;   // the next request is a GET without a body
};

inline constexpr int kMaxRedirects = 10;

// The decision after one response: status and its resolved Location (empty: none), the method
// that was sent, the request's original origin, whether only https targets are allowed, and how
// many redirects were followed already.
Redirect decideRedirect(long status, const std::string& location, const std::string& sentMethod,
                        const Origin& original, const std::string& currentUrl, bool httpsOnly, int followed);

// An HTTP method token: letters, digits and !#$%&'*+-.^_`|~, at least one.
bool isToken(const std::string& method);
// A header line the wire can carry as one line: no CR, LF or NUL.
bool isHeaderLine(const std::string& line);

// The PEM certificate of each chain entry that has a "Cert:" item (from the BEGIN to the end of
// the END marker); entries without one are skipped.
std::vector<std::string> certificatesOf(const std::vector<std::vector<std::string>>& certInfo);

// Strict UTF-8: no overlong forms, no surrogates, nothing above U+10FFFF, nothing cut short. The
// empty text is valid.
bool isStrictUtf8(const std::string& bytes);

// Standard Base64 of bytes, one line.
std::string base64Line(const std::string& bytes);

}  // namespace http_rules
