// OpenSSL first: the kit's headers name some of its identifiers as macros.
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include "azu/support/http/http.h"

#include <mutex>

#include "azu/status.h"
#include "azu/support/registry.h"
#include "azu/support/trace.h"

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

bool tls_failure(CURLcode rc) {
  switch (rc) {
    case CURLE_SSL_CONNECT_ERROR:
    case CURLE_PEER_FAILED_VERIFICATION:
    case CURLE_SSL_CERTPROBLEM:
    case CURLE_SSL_CIPHER:
    case CURLE_SSL_CACERT_BADFILE:
    case CURLE_SSL_ISSUER_ERROR:
    case CURLE_SSL_CRL_BADFILE:
    case CURLE_SSL_INVALIDCERTSTATUS:
    case CURLE_SSL_PINNEDPUBKEYNOTMATCH:
      return true;
    default:
      return false;
  }
}

bool is_status_code(long status) { return status >= 100 && status <= 999; }

uint32_t map_curl_error(CURLcode rc) {
  if (tls_failure(rc)) return AZU_WININET_E_SECURE_FAILURE;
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

X509* x509_of(const std::vector<uint8_t>& der) {
  const unsigned char* p = der.data();
  return d2i_X509(nullptr, &p, static_cast<long>(der.size()));
}

bool add_trust(SSL_CTX* ctx, const std::vector<std::vector<uint8_t>>& trust) {
  X509_STORE* store = SSL_CTX_get_cert_store(ctx);
  for (const auto& der : trust) {
    X509* x = x509_of(der);
    if (x == nullptr) return false;
    // A certificate the bundle holds already is no failure.
    X509_STORE_add_cert(store, x);
    X509_free(x);
  }
  ERR_clear_error();
  return true;
}

bool use_client(SSL_CTX* ctx, const Tls& tls) {
  if (tls.client_missing) return false;
  if (tls.client_cert.empty()) return true;
  if (tls.client_key == nullptr) return false;
  X509* cert = x509_of(tls.client_cert);
  bool ok = cert != nullptr && SSL_CTX_use_certificate(ctx, cert) == 1;
  X509_free(cert);
  for (size_t i = 0; ok && i < tls.client_chain.size(); ++i) {
    X509* x = x509_of(tls.client_chain[i]);
    ok = x != nullptr && SSL_CTX_add1_chain_cert(ctx, x) == 1;
    X509_free(x);
  }
  return ok && SSL_CTX_use_PrivateKey(ctx, tls.client_key) == 1 && SSL_CTX_check_private_key(ctx) == 1;
}

CURLcode on_ssl_context(CURL*, void* ssl_ctx, void* arg) {
  auto* ctx = static_cast<SSL_CTX*>(ssl_ctx);
  const auto* tls = static_cast<const Tls*>(arg);
  if (!add_trust(ctx, tls->trust) || !use_client(ctx, *tls)) {
    ERR_clear_error();
    return CURLE_SSL_CERTPROBLEM;
  }
  return CURLE_OK;
}

}  // namespace

Tls::Tls(const Tls& o)
    : trust(o.trust),
      client_cert(o.client_cert),
      client_chain(o.client_chain),
      client_key(o.client_key),
      tls12_only(o.tls12_only),
      client_missing(o.client_missing),
      key_status(o.key_status) {
  if (client_key) EVP_PKEY_up_ref(client_key);
}

Tls& Tls::operator=(const Tls& o) {
  if (this != &o) *this = Tls(o);
  return *this;
}

Tls::Tls(Tls&& o) noexcept
    : trust(std::move(o.trust)),
      client_cert(std::move(o.client_cert)),
      client_chain(std::move(o.client_chain)),
      client_key(o.client_key),
      tls12_only(o.tls12_only),
      client_missing(o.client_missing),
      key_status(std::move(o.key_status)) {
  o.client_key = nullptr;
}

Tls& Tls::operator=(Tls&& o) noexcept {
  if (this != &o) {
    EVP_PKEY_free(client_key);
    trust = std::move(o.trust);
    client_cert = std::move(o.client_cert);
    client_chain = std::move(o.client_chain);
    client_key = o.client_key;
    o.client_key = nullptr;
    tls12_only = o.tls12_only;
    client_missing = o.client_missing;
    key_status = std::move(o.key_status);
  }
  return *this;
}

Tls::~Tls() { EVP_PKEY_free(client_key); }

void Tls::adopt_client_key(EVP_PKEY* key) {
  EVP_PKEY_free(client_key);
  client_key = key;
}

CURLcode apply_tls(CURL* h, const Tls& tls) {
  CURLcode rc = curl_easy_setopt(h, CURLOPT_CA_CACHE_TIMEOUT, 0L);
  if (rc == CURLE_OK) rc = curl_easy_setopt(h, CURLOPT_SSL_VERIFYPEER, 1L);
  if (rc == CURLE_OK) rc = curl_easy_setopt(h, CURLOPT_SSL_VERIFYHOST, 2L);
  if (rc == CURLE_OK && tls.tls12_only) {
    rc = curl_easy_setopt(h, CURLOPT_SSLVERSION, static_cast<long>(CURL_SSLVERSION_TLSv1_2) | CURL_SSLVERSION_MAX_TLSv1_2);
  }
  if (rc == CURLE_OK) rc = curl_easy_setopt(h, CURLOPT_SSL_CTX_FUNCTION, on_ssl_context);
  if (rc == CURLE_OK) rc = curl_easy_setopt(h, CURLOPT_SSL_CTX_DATA, const_cast<Tls*>(&tls));
  return rc;
}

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
  if (apply_tls(h, request.tls) != CURLE_OK) return AZU_WININET_E_SECURE_FAILURE;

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

  char reason[CURL_ERROR_SIZE] = {};
  curl_easy_setopt(h, CURLOPT_ERRORBUFFER, reason);
  const CURLcode rc = curl_easy_perform(h);
  if (rc != CURLE_OK) SUPPORT_TRACE(SUPPORT_TRACE_ERROR, "The exchange failed: %d %s", static_cast<int>(rc), reason);
  long status = 0;
  curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &status);
  // libcurl takes whatever digits follow the version ("HTTP/2200000000" gives 200000000): a code
  // that is not three digits is no status, and such an answer is a broken exchange.
  if (!is_status_code(status)) status = 0;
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
    // A handshake that failed in the client key's signature reports the key's own status.
    if (tls_failure(rc) && request.tls.key_status) {
      if (const uint32_t key = request.tls.key_status()) return key;
    }
    return map_curl_error(rc);
  }
  if (status == 0) return AZU_WININET_E_CONNECTION_ABORTED;
  if (status != 200) return AZU_HTTP_E_STATUS_BASE + static_cast<uint32_t>(status);
  return AZU_OK;
}

}  // namespace azu::http
