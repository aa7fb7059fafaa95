// CurlWrapper: the HTTP(S) client of the main module's requests, over libcurl and the kit's TLS
// set-up (azu/capi/capi_tls.h).
//
// - Each call, and each redirect hop, has one easy handle, one header list and its own buffers,
//   all released before it answers; nothing is kept between calls.
// - Only http and https; no proxy; no signals; one deadline of 60 s per call over every hop
//   (VELMORAGOST_HTTP_TIMEOUT_MS, 100 to 60000, read at the first request, shortens it for tests).
// - Redirects (301, 302, 303, 307, 308) are followed by our own loop (http_rules::decideRedirect):
//   caller headers, the Authorization line and the client certificate go only to the original
//   origin; https never leads to http; at most 10 hops.
// - Replies held in memory stop at 64 MiB; a file download streams to disk without that bound.
// - libcurl's verbose output is off; with the trace's info bit only its text lines are traced (no
//   query strings), never headers or data.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "azu/capi/capi.h"
#include "azu/support/secure.h"

class FileWriter;

// The outcome of one call: the final response, or a failed transfer (code -1, body the failure
// text, no words).
struct HttpReply {
  long code = -1;
  std::vector<std::string> words;  // the final status line's words
  std::string body;
  bool saveFailed = false;  // loadFile: the file refused bytes
  bool failed() const { return code == -1; }
};

class CurlWrapper {
 public:
  static constexpr size_t kMaxReply = size_t{64} << 20;
  static constexpr long kDeadlineMs = 60000;

  CurlWrapper() = default;

  // "GET" exactly: a GET without a body; anything else: a POST of body with the content type and
  // its length. With an authorisation value its line is sent; with a client certificate (the "MY"
  // certificate found by its thumbprint, or null for a thumbprint not found) the handshake offers
  // it; only https redirects are followed.
  HttpReply getRequest(const std::string& url, const std::string& method, const azu::SecureBytes* authorization,
                       const std::string& body, const std::string& contentType, bool withClientCert,
                       PCCERT_CONTEXT clientCert);
  // upload: body goes as the request's upload (its length announced) under the method; else
  // "POST" posts body and any other method goes without one. The header lines go as given.
  HttpReply request(const std::string& url, const std::string& method, const azu::SecureBytes& body,
                    const std::vector<std::string>& headers, bool upload);
  // The method with the header lines; the reply held in memory (at most 64 MiB).
  HttpReply downloadFile(const std::string& url, const std::string& method, const std::vector<std::string>& headers);
  // The same, the final 200 reply's body streamed into out as it arrives.
  HttpReply loadFile(const std::string& url, const std::string& method, const std::vector<std::string>& headers,
                     FileWriter& out);
  // The server's chain, whatever it is (no verification): one PEM text per certificate.
  HttpReply getServerCert(const std::string& url, const std::string& method, std::vector<std::string>& chain);

  // name (with its ": ") and value joined into one header line.
  static std::string addHeader(const std::string& name, const std::string& value) { return name + value; }

  // The deadline of one call in milliseconds (the test setting when valid, else 60000).
  static long deadlineMs();
};

extern CurlWrapper* curlWrapper;  // made by start-up, last of the workers
