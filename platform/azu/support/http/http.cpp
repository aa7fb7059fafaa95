#include "azu/support/http/http.h"

#include <curl/curl.h>

#include <mutex>

#include "azu/status.h"
#include "azu/support/registry.h"

namespace azu::http {
namespace {

std::once_flag g_init_once;
CURLcode g_init_result = CURLE_OK;

void global_init() {
  std::call_once(g_init_once, [] { g_init_result = curl_global_init(CURL_GLOBAL_DEFAULT); });
}

struct Sink {
  Response* response;
  bool too_large = false;
};

size_t on_body(char* data, size_t size, size_t count, void* arg) {
  auto* sink = static_cast<Sink*>(arg);
  const size_t n = size * count;
  if (n > kMaxResponse - sink->response->body.size()) {
    sink->too_large = true;
    return 0;  // aborts the transfer
  }
  sink->response->body.insert(sink->response->body.end(), data, data + n);
  return n;
}

unsigned long curl_auth(uint32_t kind) {
  unsigned long a = 0;
  if (kind & kAuthBasic) a |= CURLAUTH_BASIC;
  if (kind & kAuthNtlm) a |= CURLAUTH_NTLM;
  if (kind & kAuthDigest) a |= CURLAUTH_DIGEST;
  if (kind & kAuthNegotiate) a |= CURLAUTH_NEGOTIATE;
  return a;
}

// The password as a NUL-terminated copy that wipes itself.
SecureBytes c_text(const SecureBytes& s) {
  SecureBytes out(s.begin(), s.end());
  out.push_back(0);
  return out;
}

uint32_t map_curl_error(CURLcode rc) {
  switch (rc) {
    case CURLE_COULDNT_RESOLVE_HOST:
    case CURLE_COULDNT_RESOLVE_PROXY:
      return AZU_WININET_E_NAME_NOT_RESOLVED;
    case CURLE_COULDNT_CONNECT:
      return AZU_WININET_E_CANNOT_CONNECT;
    case CURLE_OPERATION_TIMEDOUT:
      return AZU_WININET_E_TIMEOUT;
    case CURLE_FILESIZE_EXCEEDED:
      return AZU_E_HTTP_RESPONSE_TOO_LARGE;
    case CURLE_URL_MALFORMAT:
    case CURLE_UNSUPPORTED_PROTOCOL:
      return AZU_E_INVALIDARG;
    default:
      return AZU_WININET_E_CONNECTION_ABORTED;
  }
}

struct EasyHandle {
  CURL* h = curl_easy_init();
  curl_slist* headers = nullptr;
  ~EasyHandle() {
    curl_slist_free_all(headers);
    if (h) curl_easy_cleanup(h);
  }
};

}  // namespace

uint32_t configured_timeout_ms() {
  int32_t v = 0;
  if (support_registry_get_long("\\config\\Parameters\\http_timeout_ms", &v) == AZU_OK && v > 0) {
    return static_cast<uint32_t>(v);
  }
  return kDefaultTimeoutMs;
}

uint32_t perform(const Request& request, Response& response) {
  response = Response{};
  if (request.url.empty()) return AZU_E_INVALIDARG;
  global_init();
  if (g_init_result != CURLE_OK) return AZU_WININET_E_CONNECTION_ABORTED;

  EasyHandle e;
  if (e.h == nullptr) return AZU_NTE_NO_MEMORY;
  CURL* h = e.h;
  Sink sink{&response};
  const long timeout = static_cast<long>(request.timeout_ms ? request.timeout_ms : configured_timeout_ms());
  // The password copies live until the transfer ends.
  SecureBytes server_password = c_text(request.server.password);
  SecureBytes proxy_password = c_text(request.proxy_credentials.password);

  curl_easy_setopt(h, CURLOPT_URL, request.url.c_str());
  curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 0L);
  curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, timeout);
  curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT_MS, timeout);
  curl_easy_setopt(h, CURLOPT_MAXFILESIZE_LARGE, static_cast<curl_off_t>(kMaxResponse));
  curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, on_body);
  curl_easy_setopt(h, CURLOPT_WRITEDATA, &sink);
  // The proxy comes only from the request: "" switches off the environment's proxies.
  curl_easy_setopt(h, CURLOPT_PROXY, request.proxy.c_str());

  if (request.server.auth_type != 0 && !request.server.user.empty()) {
    curl_easy_setopt(h, CURLOPT_HTTPAUTH, curl_auth(request.server.auth_type));
    curl_easy_setopt(h, CURLOPT_USERNAME, request.server.user.c_str());
    curl_easy_setopt(h, CURLOPT_PASSWORD, reinterpret_cast<const char*>(server_password.data()));
  }
  if (!request.proxy.empty() && request.proxy_credentials.auth_type != 0 &&
      !request.proxy_credentials.user.empty()) {
    curl_easy_setopt(h, CURLOPT_PROXYAUTH, curl_auth(request.proxy_credentials.auth_type));
    curl_easy_setopt(h, CURLOPT_PROXYUSERNAME, request.proxy_credentials.user.c_str());
    curl_easy_setopt(h, CURLOPT_PROXYPASSWORD, reinterpret_cast<const char*>(proxy_password.data()));
  }

  if (request.post) {
    std::string ct = "Content-Type: " + request.content_type;
    e.headers = curl_slist_append(e.headers, ct.c_str());
    e.headers = curl_slist_append(e.headers, "Expect:");
    curl_easy_setopt(h, CURLOPT_HTTPHEADER, e.headers);
    curl_easy_setopt(h, CURLOPT_POST, 1L);
    curl_easy_setopt(h, CURLOPT_POSTFIELDS, request.body.data());
    curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(request.body.size()));
  } else {
    curl_easy_setopt(h, CURLOPT_HTTPGET, 1L);
  }

  const CURLcode rc = curl_easy_perform(h);
  long status = 0;
  curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &status);
  response.http_status = status;
  char* ct = nullptr;
  if (curl_easy_getinfo(h, CURLINFO_CONTENT_TYPE, &ct) == CURLE_OK && ct != nullptr) {
    response.content_type = ct;
  }
  if (sink.too_large) {
    response.body.clear();
    return AZU_E_HTTP_RESPONSE_TOO_LARGE;
  }
  if (rc != CURLE_OK) {
    // A refusal that came with a status (407 from a proxy ending the tunnel, for one) is an HTTP
    // error, not a transport one.
    if (status != 0 && status != 200 && rc != CURLE_OPERATION_TIMEDOUT) {
      return AZU_HTTP_E_STATUS_BASE + static_cast<uint32_t>(status);
    }
    return map_curl_error(rc);
  }
  if (status != 200) return AZU_HTTP_E_STATUS_BASE + static_cast<uint32_t>(status & 0xFFFF);
  return AZU_OK;
}

}  // namespace azu::http
