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
// - TLS: libcurl's CA bundle plus the request's trust certificates, the host name checked; a
//   client certificate with its chain and a key object (Tls, apply_tls). The same set-up serves
//   every HTTPS handle of the tree.
#pragma once

#include <curl/curl.h>

#include <cstddef>
#include <cstdint>
#include <functional>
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

// The TLS set-up of one exchange. The Tls holds one reference of its key object.
struct Tls {
  std::vector<std::vector<uint8_t>> trust;         // DER certificates trusted beside the CA bundle
  std::vector<uint8_t> client_cert;                // DER; empty: no client certificate
  std::vector<std::vector<uint8_t>> client_chain;  // DER intermediates of the client certificate
  struct evp_pkey_st* client_key = nullptr;        // the client certificate's key object
  bool tls12_only = false;                         // at most TLS 1.2 (GOST client keys)
  bool client_missing = false;  // a client certificate was asked for that cannot be had: refuse
  // Why a handshake that needed the client key failed: the key object's last status (0 when it
  // signed or was not asked), or why there is no key object. Unset: nothing to tell.
  std::function<uint32_t()> key_status;

  Tls() = default;
  Tls(const Tls& other);
  Tls& operator=(const Tls& other);
  Tls(Tls&& other) noexcept;
  Tls& operator=(Tls&& other) noexcept;
  ~Tls();
  // Takes over one reference of key (the one held before is released).
  void adopt_client_key(struct evp_pkey_st* key);
};

// Applies tls to an easy handle: no CA cache, the TLS 1.2 cap when asked, peer and host checks on,
// and one SSL context callback that adds the trust certificates and sets the client certificate,
// its chain and key (any failure there answers CURLE_SSL_CERTPROBLEM). tls must outlive the
// transfer.
CURLcode apply_tls(CURL* handle, const Tls& tls);

struct Request {
  std::string url;
  bool post = true;            // POST with body and content_type; false: GET
  std::string content_type;    // e.g. "application/timestamp-query"
  std::vector<uint8_t> body;
  Credentials server;
  std::string proxy;           // empty: no proxy
  Credentials proxy_credentials;
  uint32_t timeout_ms = 0;     // 0: the configured default
  Tls tls;                     // applied to https requests
};

struct Response {
  long http_status = 0;        // 0 when no response came
  std::string content_type;
  std::vector<uint8_t> body;
};

// Performs the exchange. Answers 0 for HTTP 200, else:
//   0x80072EE7 name not resolved, 0x80072EFD cannot connect, 0x80072EE2 time-out,
//   0x80072EFE connection broken, an answer whose status is not three digits and other transport
//   errors, 0x80072F8F for a TLS failure (the peer's verification or the handshake), the key
//   object's own status when the handshake failed in its signature (0x8010006E after a cancelled
//   PIN window), 0x80190000 + status for any HTTP status other than 200, 0x8007007A for a
//   response above 16 MiB, 0x80070057 for a bad request.
// The HTTP status is kept in the response whenever one came.
uint32_t perform(const Request& request, Response& response);

// The configured time-out (\config\Parameters\http_timeout_ms when positive, else 30000).
uint32_t configured_timeout_ms();

}  // namespace azu::http
