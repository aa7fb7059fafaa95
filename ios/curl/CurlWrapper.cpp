/*
 * Sends HTTP requests through libcurl and follows redirects itself, with a new easy handle for
 * each hop, so that every hop gets only the headers and certificate meant for it. The CurlWrapper
 * methods fill a Call and pass it to run, which loops: transfer performs one hop,
 * http_rules::decideRedirect judges the result, and the loop goes on, refuses or returns the
 * reply. One deadline covers the whole loop. A Call borrows its body, authorization and file by
 * pointer, so they must outlive run, which returns only when the last hop is over.
 */
#include "ios/curl/CurlWrapper.h"

#include <curl/curl.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <optional>

#include "azu/capi/capi_tls.h"
#include "azu/crypto/engine.h"
#include "azu/support/trace.h"
#include "ios/curl/HttpRules.h"
#include "utils/file_writer.h"

CurlWrapper* curlWrapper = nullptr;

namespace {

using Clock = std::chrono::steady_clock;

constexpr char kTooLarge[] = "Reply larger than 64 MiB";

std::once_flag g_started;
// Written only inside start's call_once; deadlineMs calls start before reading it, so go through
// that method.
long g_deadline_ms = CurlWrapper::kDeadlineMs;

// The first request starts the GOST engine and libcurl, and reads the test deadline.
void start() {
  std::call_once(g_started, [] {
    azu::crypto::ensure_gost_engine();
    curl_global_init(CURL_GLOBAL_DEFAULT);
    if (const char* v = std::getenv("VELMORAGOST_HTTP_TIMEOUT_MS")) {
      char* end = nullptr;
      const long ms = std::strtol(v, &end, 10);
      // Taken only if the whole value is a number from 100 to kDeadlineMs: "250" sets 250 ms,
      // while "250ms" and "50" leave the default. The variable can therefore shorten the deadline
      // but not extend it.
      if (end != v && *end == 0 && ms >= 100 && ms <= CurlWrapper::kDeadlineMs) g_deadline_ms = ms;
    }
  });
}

// Where a hop's body goes: memory up to the cap, or (for a file download) the file, only while the
// response is a 200.
struct Sink {
  CURL* handle = nullptr;
  std::string memory;
  FileWriter* file = nullptr;
  bool tooLarge = false;
  bool writeFailed = false;
  bool discard = false;  // getServerCert: the body is not used
};

// Returning anything but n makes libcurl abort the hop with a write error. The two flags record
// the reason, since the curl code alone does not tell a full buffer from a failed file.
size_t onBody(char* data, size_t size, size_t count, void* arg) {
  auto* sink = static_cast<Sink*>(arg);
  const size_t n = size * count;
  if (sink->discard) return n;
  if (sink->file != nullptr) {
    long status = 0;
    curl_easy_getinfo(sink->handle, CURLINFO_RESPONSE_CODE, &status);
    // The body of a redirect or an error page is dropped but reported as consumed, so the transfer
    // finishes normally and the file stays free of it.
    if (status != 200) return n;
    if (!sink->file->write(data, n)) {
      sink->writeFailed = true;
      return 0;
    }
    return n;
  }
  // memory never grows past kMaxReply, so the subtraction cannot wrap around, as a sum of the two
  // sizes could.
  if (n > CurlWrapper::kMaxReply - sink->memory.size()) {
    sink->tooLarge = true;
    return 0;
  }
  sink->memory.append(data, n);
  return n;
}

size_t onHeader(char* data, size_t size, size_t count, void* arg) {
  auto* headers = static_cast<std::string*>(arg);
  const size_t n = size * count;
  // Headers have a cap of their own, apart from the body's; going over it also ends the hop with a
  // write error.
  if (headers->size() + n > CurlWrapper::kMaxReply) return 0;
  headers->append(data, n);
  return n;
}

// The upload's bytes from a cursor.
struct Upload {
  const azu::SecureBytes* bytes = nullptr;
  size_t at = 0;
};

size_t onRead(char* out, size_t size, size_t count, void* arg) {
  auto* up = static_cast<Upload*>(arg);
  // Hands out at most what is left: 10 bytes read through a 4-byte buffer go out as 4, 4 and 2,
  // and the next call returns 0, which libcurl takes as the end of the upload.
  const size_t n = std::min(size * count, up->bytes->size() - up->at);
  if (n) std::memcpy(out, up->bytes->data() + up->at, n);
  up->at += n;
  return n;
}

// Only libcurl's own text lines, cut before any query string; headers and data never.
int onDebug(CURL*, curl_infotype type, char* data, size_t size, void*) {
  if (type != CURLINFO_TEXT) return 0;
  std::string line(data, size);
  const size_t q = line.find('?');
  if (q != std::string::npos) line.resize(q);
  while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.pop_back();
  SUPPORT_TRACE(SUPPORT_TRACE_INFO, "curl: %s", line.c_str());
  return 0;
}

// scheme://host:port of a URL, for the trace (never its path or query).
std::string whereOf(const std::string& url) {
  const std::optional<http_rules::Origin> o = http_rules::originOf(url);
  return o ? o->scheme + "://" + o->host + ":" + std::to_string(o->port) : std::string("(not an http address)");
}

enum class BodyKind { none, post, upload };

// One call: what goes to the first hop and what the redirects may keep.
struct Call {
  std::string url;
  std::string method;  // what is sent: "GET", "POST" or a custom method
  BodyKind body = BodyKind::none;
  const uint8_t* data = nullptr;
  size_t size = 0;
  const azu::SecureBytes* uploadBytes = nullptr;
  std::vector<std::string> bodyHeaders;    // follow the body wherever it goes
  std::vector<std::string> callerHeaders;  // the original origin only
  const azu::SecureBytes* authorization = nullptr;  // the original origin only
  bool withClientCert = false;
  PCCERT_CONTEXT clientCert = nullptr;
  bool httpsOnly = false;
  bool certInfo = false;
  FileWriter* file = nullptr;
};

struct Hop {
  CURLcode rc = CURLE_OK;
  long status = 0;
  std::string location;
  std::string headers;
  Sink sink;
  bool keyFailed = false;
  std::vector<std::vector<std::string>> certInfo;
};

struct Handle {
  CURL* h = curl_easy_init();
  curl_slist* list = nullptr;
  // libcurl keeps only a pointer to the header list, so the list must live through the transfer;
  // it is freed here together with the handle, on each way out of transfer.
  ~Handle() {
    curl_slist_free_all(list);
    if (h) curl_easy_cleanup(h);
  }
  void add(const char* line) { list = curl_slist_append(list, line); }
};

// The client certificate goes only to the original origin; any other hop gets the settings without
// one. When a certificate was asked for but none was given, client_missing carries that fact along
// instead of letting the call pass as one that needs no certificate.
azu::http::Tls tlsFor(const Call& call, bool sameOrigin) {
  if (!call.withClientCert || !sameOrigin) return azu::capi::tls_settings(nullptr);
  if (call.clientCert == nullptr) {
    azu::http::Tls tls = azu::capi::tls_settings(nullptr);
    tls.client_missing = true;
    return tls;
  }
  return azu::capi::tls_settings(call.clientCert);
}

void setMethod(CURL* h, const Call& call, Upload& up) {
  switch (call.body) {
    case BodyKind::none:
      curl_easy_setopt(h, CURLOPT_HTTPGET, 1L);
      // Replaces only the method word; the request is still sent as one without a body.
      if (call.method != "GET") curl_easy_setopt(h, CURLOPT_CUSTOMREQUEST, call.method.c_str());
      break;
    case BodyKind::post:
      curl_easy_setopt(h, CURLOPT_POST, 1L);
      curl_easy_setopt(h, CURLOPT_POSTFIELDS, call.data);
      // The explicit size lets a body contain zero bytes; without it libcurl would measure the
      // data with strlen. The data itself is not copied.
      curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(call.size));
      if (call.method != "POST") curl_easy_setopt(h, CURLOPT_CUSTOMREQUEST, call.method.c_str());
      break;
    case BodyKind::upload:
      curl_easy_setopt(h, CURLOPT_UPLOAD, 1L);
      curl_easy_setopt(h, CURLOPT_READFUNCTION, onRead);
      curl_easy_setopt(h, CURLOPT_READDATA, &up);
      curl_easy_setopt(h, CURLOPT_INFILESIZE_LARGE, static_cast<curl_off_t>(call.uploadBytes->size()));
      // An upload is a PUT by default, so the caller's method is set every time.
      curl_easy_setopt(h, CURLOPT_CUSTOMREQUEST, call.method.c_str());
      break;
  }
}

Hop transfer(const Call& call, const std::string& url, bool sameOrigin, long leftMs) {
  Hop hop;
  Handle e;
  if (e.h == nullptr) {
    hop.rc = CURLE_OUT_OF_MEMORY;
    return hop;
  }
  CURL* h = e.h;
  hop.sink.handle = h;
  hop.sink.file = call.file;
  hop.sink.discard = call.certInfo;
  // An upload starts again from its first byte on every hop.
  Upload up{call.uploadBytes, 0};
  const azu::http::Tls tls = tlsFor(call, sameOrigin);

  curl_easy_setopt(h, CURLOPT_URL, url.c_str());
  curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 0L);
  // leftMs is what remains of the whole call's time. It must be above 0, because libcurl reads 0
  // here as no limit; run checks that before it calls.
  curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, leftMs);
  curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT_MS, leftMs);
  // The star matches every host, so proxy settings from the environment are not used.
  curl_easy_setopt(h, CURLOPT_NOPROXY, "*");
  // Keeps libcurl from using signals for its timeouts, which would not work with several threads.
  curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(h, CURLOPT_VERBOSE, 0L);
  if (support_print_is(nullptr, SUPPORT_TRACE_INFO)) {
    curl_easy_setopt(h, CURLOPT_DEBUGFUNCTION, onDebug);
    curl_easy_setopt(h, CURLOPT_VERBOSE, 1L);  // feeds the debug function only
  }
  curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, onBody);
  curl_easy_setopt(h, CURLOPT_WRITEDATA, &hop.sink);
  curl_easy_setopt(h, CURLOPT_HEADERFUNCTION, onHeader);
  curl_easy_setopt(h, CURLOPT_HEADERDATA, &hop.headers);
  // Lets libcurl refuse a reply whose announced length is too big before its body arrives; onBody
  // covers a reply that announces no length. A download to a file has no such limit.
  if (call.file == nullptr) curl_easy_setopt(h, CURLOPT_MAXFILESIZE_LARGE, static_cast<curl_off_t>(CurlWrapper::kMaxReply));
  azu::http::apply_tls(h, tls);
  if (call.certInfo) {
    curl_easy_setopt(h, CURLOPT_SSL_VERIFYPEER, 0L);
    curl_easy_setopt(h, CURLOPT_SSL_VERIFYHOST, 0L);
    curl_easy_setopt(h, CURLOPT_CERTINFO, 1L);
  }
  setMethod(h, call, up);

  if (call.body != BodyKind::none) {
    for (const std::string& line : call.bodyHeaders) e.add(line.c_str());
  }
  // The Authorization line lives in a wiping buffer of ours until the header list is freed.
  azu::SecureBytes authorization;
  if (sameOrigin) {
    for (const std::string& line : call.callerHeaders) e.add(line.c_str());
    if (call.authorization != nullptr) {
      const char name[] = "Authorization: ";
      authorization.assign(name, name + sizeof name - 1);
      authorization.insert(authorization.end(), call.authorization->begin(), call.authorization->end());
      // curl_slist_append expects a C string, so the terminator has to be added by hand; the one
      // of name was left out above by sizeof name - 1.
      authorization.push_back(0);
      e.add(reinterpret_cast<const char*>(authorization.data()));
    }
  }
  if (e.list) curl_easy_setopt(h, CURLOPT_HTTPHEADER, e.list);

  hop.rc = curl_easy_perform(h);
  curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &hop.status);
  char* location = nullptr;
  // With following switched off, libcurl still works out the address it would have gone to,
  // already made absolute from a relative Location. The string belongs to the handle and is copied
  // before that is cleaned up.
  if (curl_easy_getinfo(h, CURLINFO_REDIRECT_URL, &location) == CURLE_OK && location) hop.location = location;
  // A failure to use the client key reaches curl as a general handshake error; a nonzero key
  // status names the real cause, and failureText then reports a certificate problem.
  if (hop.rc != CURLE_OK && tls.key_status) {
    if (const uint32_t status = tls.key_status()) {
      hop.keyFailed = true;
      SUPPORT_TRACE(SUPPORT_TRACE_ERROR, "The client certificate was not presented to %s: 0x%08x", whereOf(url).c_str(),
                    status);
    }
  }
  if (call.certInfo && hop.rc == CURLE_OK) {
    curl_certinfo* info = nullptr;
    if (curl_easy_getinfo(h, CURLINFO_CERTINFO, &info) == CURLE_OK && info) {
      for (int i = 0; i < info->num_of_certs; ++i) {
        std::vector<std::string> entry;
        // Each certificate is a linked list of text lines owned by the handle, so they are copied
        // out while it still exists.
        for (curl_slist* s = info->certinfo[i]; s; s = s->next) entry.emplace_back(s->data);
        hop.certInfo.push_back(std::move(entry));
      }
    }
  }
  return hop;
}

HttpReply failure(const std::string& text) {
  HttpReply r;
  r.body = text;
  return r;
}

// The specific causes come first: after onBody stops at the cap, hop.rc is only a write error, and
// its text would hide that the reply was too large. The check by libcurl and the one in onBody
// give the same message.
std::string failureText(const Hop& hop) {
  if (hop.sink.tooLarge || hop.rc == CURLE_FILESIZE_EXCEEDED) return kTooLarge;
  if (hop.keyFailed) return curl_easy_strerror(CURLE_SSL_CERTPROBLEM);
  return curl_easy_strerror(hop.rc);
}

// Takes the Call by value because redirects rewrite it. Failures come back as a reply with the
// error text as its body; certInfo is filled only when a final response is reached.
HttpReply run(Call call, std::vector<std::vector<std::string>>* certInfo = nullptr) {
  start();
  const auto deadline = Clock::now() + std::chrono::milliseconds(CurlWrapper::deadlineMs());
  const std::optional<http_rules::Origin> original = http_rules::originOf(call.url);
  std::string url = call.url;
  bool sameOrigin = true;
  for (int followed = 0;; ++followed) {
    // Each hop gets only the rest of the time: with a deadline of 1000 ms and a first hop of 700
    // ms, the second has about 300 ms.
    const long left = static_cast<long>(
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count());
    if (left <= 0) return failure(curl_easy_strerror(CURLE_OPERATION_TIMEDOUT));
    Hop hop = transfer(call, url, sameOrigin, left);
    if (hop.rc != CURLE_OK) {
      SUPPORT_TRACE(SUPPORT_TRACE_ERROR, "The request to %s failed: %s", whereOf(url).c_str(), curl_easy_strerror(hop.rc));
      HttpReply failed = failure(failureText(hop));
      failed.saveFailed = hop.sink.writeFailed;
      return failed;
    }
    // The comparison is with the original origin, not just the previous hop. call.method may
    // already have been changed by an earlier redirect, so a POST that became a GET is judged as a
    // GET from then on. followed is the number of redirects taken before this response, 0 at
    // first.
    const http_rules::Redirect next = original ? http_rules::decideRedirect(hop.status, hop.location, call.method,
                                                                            *original, url, call.httpsOnly, followed)
                                               : http_rules::Redirect{};
    if (!next.refusal.empty()) {
      SUPPORT_TRACE(SUPPORT_TRACE_ERROR, "A redirect from %s was refused", whereOf(url).c_str());
      return failure(next.refusal);
    }
    if (!next.follow) {
      HttpReply r;
      r.code = hop.status;
      r.words = http_rules::finalStatusWords(hop.headers);
      r.body = std::move(hop.sink.memory);
      if (certInfo) *certInfo = std::move(hop.certInfo);
      return r;
    }
    SUPPORT_TRACE(SUPPORT_TRACE_INFO, "Redirect to %s", whereOf(next.url).c_str());
    url = next.url;
    sameOrigin = next.sameOrigin;
    if (next.becomesGet) {
      // The change lasts for all later hops. With the body kind set to none, transfer also leaves
      // out bodyHeaders, so no Content-Type or Content-Length describes a body that is no longer
      // sent.
      call.method = "GET";
      call.body = BodyKind::none;
    }
  }
}



}  // namespace

long CurlWrapper::deadlineMs() {
  start();
  return g_deadline_ms;
}

// Every method other than "GET" is sent as a POST with the body, whatever its name. The
// authorization and the client certificate are left out on a redirect to another origin, while the
// two content headers follow the body.
HttpReply CurlWrapper::getRequest(const std::string& url, const std::string& method,
                                  const azu::SecureBytes* authorization, const std::string& body,
                                  const std::string& contentType, bool withClientCert, PCCERT_CONTEXT clientCert) {
  Call call;
  call.url = url;
  call.httpsOnly = true;
  call.authorization = authorization;
  call.withClientCert = withClientCert;
  call.clientCert = clientCert;
  if (method == "GET") {
    call.method = "GET";
  } else {
    call.method = "POST";
    call.body = BodyKind::post;
    call.data = reinterpret_cast<const uint8_t*>(body.data());
    call.size = body.size();
    call.bodyHeaders = {addHeader("Content-Type: ", contentType), addHeader("Content-Length: ", std::to_string(body.size()))};
  }
  return run(std::move(call));
}

// upload takes precedence over the method and streams the body through onRead. Without it only
// "POST" carries the body; other methods go out with none.
HttpReply CurlWrapper::request(const std::string& url, const std::string& method, const azu::SecureBytes& body,
                               const std::vector<std::string>& headers, bool upload) {
  Call call;
  call.url = url;
  call.method = method;
  call.callerHeaders = headers;
  if (upload) {
    call.body = BodyKind::upload;
    call.uploadBytes = &body;
  } else if (method == "POST") {
    call.body = BodyKind::post;
    call.data = body.data();
    call.size = body.size();
  }
  return run(std::move(call));
}

// Collects the reply in memory, so the size cap applies. The method is only a word on a request
// without a body, even when it is "POST".
HttpReply CurlWrapper::downloadFile(const std::string& url, const std::string& method,
                                    const std::vector<std::string>& headers) {
  Call call;
  call.url = url;
  call.method = method;
  call.callerHeaders = headers;
  return run(std::move(call));
}

// Streams a 200 response into out and leaves the reply's body empty; any other final status comes
// back with its code and nothing written. If out refuses a write, the hop stops and the reply has
// saveFailed set.
HttpReply CurlWrapper::loadFile(const std::string& url, const std::string& method, const std::vector<std::string>& headers,
                                FileWriter& out) {
  Call call;
  call.url = url;
  call.method = method;
  call.callerHeaders = headers;
  call.file = &out;
  return run(std::move(call));
}

// The chain comes from the last hop, so after a redirect it describes the server that finally
// answered. When the request fails, info stays empty and chain is still overwritten with what
// certificatesOf makes of an empty list.
HttpReply CurlWrapper::getServerCert(const std::string& url, const std::string& method, std::vector<std::string>& chain) {
  Call call;
  call.url = url;
  call.method = method;
  call.certInfo = true;
  std::vector<std::vector<std::string>> info;
  HttpReply r = run(std::move(call), &info);
  chain = http_rules::certificatesOf(info);
  return r;
}
