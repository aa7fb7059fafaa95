// The provider kit's HTTP transport: one POST or GET per call over libcurl, for the time-stamp,
// OCSP, chain and CAdES engines.
//
// - One easy handle per request; the library is initialised once per process; safe from many
//   threads; no signals.
// - No redirects (a 3xx is an HTTP error), at most 16 MiB of response body, only http and https.
// - The proxy environment variables are ignored: a proxy comes only from the request.
// - Authentication kinds, the same for server and proxy: 1 Basic, 2 NTLM, 8 Digest, 16 Negotiate
//   (bits, combinable); 0 or an empty user name means none.
// - Time-out: the request's own, else \config\Parameters\http_timeout_ms, else 30 s.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "azu/support/secure.h"

namespace azu::http {

inline constexpr uint32_t kAuthBasic = 1;
inline constexpr uint32_t kAuthNtlm = 2;
inline constexpr uint32_t kAuthDigest = 8;
inline constexpr uint32_t kAuthNegotiate = 16;

inline constexpr size_t kMaxResponse = 16u * 1024u * 1024u;
inline constexpr uint32_t kDefaultTimeoutMs = 30000;

// A user name and password; the password's buffer is wiped when it is released.
struct Credentials {
  uint32_t auth_type = 0;
  std::string user;
  SecureBytes password;

  void set_password(const std::string& text) { password.assign(text.begin(), text.end()); }
};

struct Request {
  std::string url;
  bool post = true;            // POST with body and content_type; false: GET
  std::string content_type;    // e.g. "application/timestamp-query"
  std::vector<uint8_t> body;
  Credentials server;
  std::string proxy;           // empty: no proxy
  Credentials proxy_credentials;
  uint32_t timeout_ms = 0;     // 0: the configured default
};

struct Response {
  long http_status = 0;        // 0 when no response came
  std::string content_type;
  std::vector<uint8_t> body;
};

// Performs the exchange. Answers 0 for HTTP 200, else:
//   0x80072EE7 name not resolved, 0x80072EFD cannot connect, 0x80072EE2 time-out,
//   0x80072EFE connection broken and other transport errors, 0x80190000 + status for any HTTP
//   status other than 200, 0x8007007A for a response above 16 MiB, 0x80070057 for a bad request.
// The HTTP status is kept in the response whenever one came.
uint32_t perform(const Request& request, Response& response);

// The configured time-out (\config\Parameters\http_timeout_ms when positive, else 30000).
uint32_t configured_timeout_ms();

}  // namespace azu::http
