#include <openssl/asn1.h>
#include <openssl/x509.h>
// OpenSSL first: the kit header defines structure-type names that OpenSSL uses as types.
#include "azu/tsp/pki_client.h"

#include <atomic>
#include <cctype>
#include <cstring>
#include <ctime>

#include "azu/status.h"
#include "azu/support/codepage.h"

namespace azu::pki {

void throw_hr(uint32_t code) { throw ZudaveRoz::PKI::HResultException(static_cast<HRESULT>(code)); }

// ---- CertificateSet ----

CertificateSet::CertificateSet(const CertificateSet& other) {
  for (PCCERT_CONTEXT c : other.certs_) certs_.push_back(CertDuplicateCertificateContext(c));
}

CertificateSet& CertificateSet::operator=(const CertificateSet& other) {
  if (this != &other) {
    CertificateSet copy(other);
    clear();
    certs_.swap(copy.certs_);
  }
  return *this;
}

CertificateSet::~CertificateSet() { clear(); }

void CertificateSet::clear() {
  for (PCCERT_CONTEXT c : certs_) CertFreeCertificateContext(c);
  certs_.clear();
}

void CertificateSet::add(PCCERT_CONTEXT cert) {
  if (cert == nullptr) return;
  adopt(CertDuplicateCertificateContext(cert));
}

void CertificateSet::adopt(PCCERT_CONTEXT cert) {
  if (cert == nullptr) return;
  for (PCCERT_CONTEXT c : certs_) {
    if (c->cbCertEncoded == cert->cbCertEncoded &&
        std::memcmp(c->pbCertEncoded, cert->pbCertEncoded, c->cbCertEncoded) == 0) {
      CertFreeCertificateContext(cert);
      return;
    }
  }
  certs_.push_back(cert);
}

// ---- Trust ----

namespace {
std::atomic<TrustCheck> g_trust{nullptr};
std::atomic<TlsSource> g_tls{nullptr};
}

void set_trust_check(TrustCheck check) { g_trust.store(check); }

void set_tls_source(TlsSource source) { g_tls.store(source); }

void add_store(CertificateSet& set, HCERTSTORE store) {
  if (store == nullptr) return;
  PCCERT_CONTEXT c = nullptr;
  // Independent copies: the set does not keep the store alive.
  while ((c = CertEnumCertificatesInStore(store, c)) != nullptr) {
    set.adopt(CertCreateCertificateContext(c->dwCertEncodingType, c->pbCertEncoded, c->cbCertEncoded));
  }
}

void add_system_store(CertificateSet& set, const wchar_t* name) {
  HCERTSTORE s = CertOpenStore(CERT_STORE_PROV_SYSTEM, 0, 0,
                               CERT_SYSTEM_STORE_CURRENT_USER | CERT_STORE_READONLY_FLAG, name);
  if (s == nullptr) return;
  add_store(set, s);
  CertCloseStore(s, 0);
}

HCERTSTORE memory_store(const CertificateSet& set) {
  HCERTSTORE s = CertOpenStore(CERT_STORE_PROV_MEMORY, 0, 0, CERT_STORE_CREATE_NEW_FLAG, nullptr);
  if (s == nullptr) throw_hr(CSP_GetLastError() ? CSP_GetLastError() : AZU_NTE_NO_MEMORY);
  for (PCCERT_CONTEXT c : set.items()) {
    if (!CertAddCertificateContextToStore(s, c, CERT_STORE_ADD_NEW, nullptr)) {
      const DWORD err = CSP_GetLastError();
      CertCloseStore(s, 0);
      throw_hr(err ? err : AZU_NTE_FAIL);
    }
  }
  return s;
}

bool same_cert(PCCERT_CONTEXT a, PCCERT_CONTEXT b) {
  return a && b && a->cbCertEncoded == b->cbCertEncoded &&
         std::memcmp(a->pbCertEncoded, b->pbCertEncoded, a->cbCertEncoded) == 0;
}

uint32_t check_trust(PCCERT_CONTEXT cert, HCERTSTORE extra, bool revocation) {
  TrustCheck check = g_trust.load();
  if (check == nullptr) return AZU_E_NOTIMPL;
  return check(cert, extra, revocation);
}

// ---- Text ----

std::string to_utf8(const std::wstring& w) {
  if (w.empty()) return {};
  int n = WideCharToMultiByte(CP_UTF8, 0, w.c_str(), static_cast<int>(w.size()), nullptr, 0, nullptr, nullptr);
  if (n <= 0) throw_hr(AZU_E_INVALIDARG);
  std::string s(static_cast<size_t>(n), '\0');
  WideCharToMultiByte(CP_UTF8, 0, w.c_str(), static_cast<int>(w.size()), s.data(), n, nullptr, nullptr);
  return s;
}

std::wstring to_wide(const std::string& s) {
  if (s.empty()) return {};
  int n = MultiByteToWideChar(CP_UTF8, 0, s.c_str(), static_cast<int>(s.size()), nullptr, 0);
  if (n <= 0) {
    // Not UTF-8: bytes as Latin-1, so nothing is lost silently.
    return std::wstring(s.begin(), s.end());
  }
  std::wstring w(static_cast<size_t>(n), L'\0');
  MultiByteToWideChar(CP_UTF8, 0, s.c_str(), static_cast<int>(s.size()), w.data(), n);
  return w;
}

SecureBytes wide_secret(LPCWSTR w) {
  SecureBytes out;
  if (w == nullptr || *w == 0) return out;
  int len = static_cast<int>(wcslen(w));
  int n = WideCharToMultiByte(CP_UTF8, 0, w, len, nullptr, 0, nullptr, nullptr);
  if (n <= 0) throw_hr(AZU_E_INVALIDARG);
  out.resize(static_cast<size_t>(n));
  WideCharToMultiByte(CP_UTF8, 0, w, len, reinterpret_cast<char*>(out.data()), n, nullptr, nullptr);
  return out;
}

// ---- Connection ----

Connection::Connection(const Connection& o)
    : address(o.address),
      auth_type(o.auth_type),
      user(o.user),
      password(o.password),
      proxy_address(o.proxy_address),
      proxy_auth_type(o.proxy_auth_type),
      proxy_user(o.proxy_user),
      proxy_password(o.proxy_password),
      client_cert(o.client_cert ? CertDuplicateCertificateContext(o.client_cert) : nullptr),
      timeout_ms(o.timeout_ms) {}

Connection& Connection::operator=(const Connection& o) {
  if (this != &o) {
    Connection copy(o);
    std::swap(address, copy.address);
    std::swap(auth_type, copy.auth_type);
    std::swap(user, copy.user);
    std::swap(password, copy.password);
    std::swap(proxy_address, copy.proxy_address);
    std::swap(proxy_auth_type, copy.proxy_auth_type);
    std::swap(proxy_user, copy.proxy_user);
    std::swap(proxy_password, copy.proxy_password);
    std::swap(client_cert, copy.client_cert);
    std::swap(timeout_ms, copy.timeout_ms);
  }
  return *this;
}

Connection::~Connection() {
  if (client_cert) CertFreeCertificateContext(client_cert);
}

namespace {

bool is_https(const std::string& url) {
  static constexpr char kScheme[] = "https:";
  if (url.size() < sizeof kScheme - 1) return false;
  for (size_t i = 0; i < sizeof kScheme - 1; ++i) {
    if (std::tolower(static_cast<unsigned char>(url[i])) != kScheme[i]) return false;
  }
  return true;
}

// The request's TLS set-up; a client certificate over https needs an installed source.
void check_tls(const Connection& c) {
  if (c.client_cert != nullptr && is_https(to_utf8(c.address)) && g_tls.load() == nullptr) throw_hr(AZU_E_NOTIMPL);
}

http::Tls tls_for(const std::string& url, PCCERT_CONTEXT client) {
  TlsSource source = g_tls.load();
  if (source == nullptr || !is_https(url)) return {};
  return source(client);
}

}  // namespace

std::vector<uint8_t> Connection::post(const std::string& content_type, const std::vector<uint8_t>& body,
                                      long& http_status) const {
  http_status = 0;
  check_tls(*this);
  if (address.empty()) throw_hr(AZU_E_INVALIDARG);
  http::Request req;
  req.url = to_utf8(address);
  req.tls = tls_for(req.url, client_cert);
  req.post = true;
  req.content_type = content_type;
  req.body = body;
  req.server.auth_type = auth_type;
  req.server.user = to_utf8(user);
  req.server.password = password;
  req.proxy = to_utf8(proxy_address);
  req.proxy_credentials.auth_type = proxy_auth_type;
  req.proxy_credentials.user = to_utf8(proxy_user);
  req.proxy_credentials.password = proxy_password;
  req.timeout_ms = timeout_ms;
  http::Response resp;
  uint32_t hr = http::perform(req, resp);
  http_status = resp.http_status;
  if (hr != 0) throw_hr(hr);
  return std::move(resp.body);
}

std::vector<uint8_t> Connection::exchange(const std::string& content_type,
                                          const std::function<std::vector<uint8_t>()>& encode,
                                          long& http_status) const {
  http_status = 0;
  check_tls(*this);
  std::vector<uint8_t> query = encode();
  return post(content_type, query, http_status);
}

// ---- Certificates ----

X509* to_x509(PCCERT_CONTEXT cert) {
  if (cert == nullptr) return nullptr;
  const unsigned char* p = cert->pbCertEncoded;
  return d2i_X509(nullptr, &p, static_cast<long>(cert->cbCertEncoded));
}

PCCERT_CONTEXT from_x509(const X509* x) {
  unsigned char* der = nullptr;
  int n = i2d_X509(x, &der);
  if (n <= 0) return nullptr;
  PCCERT_CONTEXT c = CertCreateCertificateContext(X509_ASN_ENCODING | PKCS_7_ASN_ENCODING, der,
                                                  static_cast<DWORD>(n));
  OPENSSL_free(der);
  return c;
}

bool has_eku(PCCERT_CONTEXT cert, const char* oid, bool critical_only) {
  if (cert == nullptr || cert->pCertInfo == nullptr) return false;
  PCERT_EXTENSION ext = CertFindExtension(szOID_ENHANCED_KEY_USAGE, cert->pCertInfo->cExtension,
                                          cert->pCertInfo->rgExtension);
  if (ext == nullptr || (critical_only && !ext->fCritical)) return false;
  DWORD cb = 0;
  if (!CertGetEnhancedKeyUsage(cert, 0, nullptr, &cb) || cb == 0) return false;
  std::vector<uint8_t> buf(cb);
  auto* usage = reinterpret_cast<PCERT_ENHKEY_USAGE>(buf.data());
  if (!CertGetEnhancedKeyUsage(cert, 0, usage, &cb)) return false;
  for (DWORD i = 0; i < usage->cUsageIdentifier; ++i) {
    if (std::strcmp(usage->rgpszUsageIdentifier[i], oid) == 0) return true;
  }
  return false;
}

uint32_t hash_alg_of(const std::string& oid) {
  if (oid.empty()) return 0;
  switch (CertOIDToAlgId(oid.c_str())) {
    case CALG_GR3411: return 0x801E;
    case CALG_GR3411_2012_256: return 0x8021;
    case CALG_GR3411_2012_512: return 0x8022;
    case CALG_SHA1: return 0x8004;
    case CALG_SHA_256: return 0x800C;
    case CALG_SHA_384: return 0x800D;
    case CALG_SHA_512: return 0x800E;
    default: return 0;
  }
}

bool asn1_time_to_systemtime(const ASN1_STRING* t, SYSTEMTIME& st) {
  if (t == nullptr) return false;
  struct tm tm {};
  if (ASN1_TIME_to_tm(t, &tm) != 1) return false;
  int ms = 0;
  // Fractions of a second (GeneralizedTime only): the first three digits after the point.
  const char* s = reinterpret_cast<const char*>(ASN1_STRING_get0_data(t));
  int len = ASN1_STRING_length(t);
  for (int i = 0; i < len; ++i) {
    if (s[i] == '.' || s[i] == ',') {
      int digits = 0;
      for (int j = i + 1; j < len && s[j] >= '0' && s[j] <= '9'; ++j) {
        if (digits < 3) ms = ms * 10 + (s[j] - '0');
        ++digits;
      }
      for (int k = digits; k < 3; ++k) ms *= 10;
      break;
    }
  }
  struct tm check {};
  time_t secs = timegm(&tm);
  if (gmtime_r(&secs, &check) != nullptr) tm.tm_wday = check.tm_wday;
  st.wYear = static_cast<WORD>(tm.tm_year + 1900);
  st.wMonth = static_cast<WORD>(tm.tm_mon + 1);
  st.wDay = static_cast<WORD>(tm.tm_mday);
  st.wDayOfWeek = static_cast<WORD>(tm.tm_wday);
  st.wHour = static_cast<WORD>(tm.tm_hour);
  st.wMinute = static_cast<WORD>(tm.tm_min);
  st.wSecond = static_cast<WORD>(tm.tm_sec);
  st.wMilliseconds = static_cast<WORD>(ms);
  return true;
}

std::vector<uint8_t> take_der(unsigned char* der, int n) {
  if (n <= 0) throw_hr(AZU_NTE_FAIL);
  std::vector<uint8_t> out(der, der + n);
  OPENSSL_free(der);
  return out;
}

void copy_out(const std::vector<uint8_t>& data, BYTE* pb, DWORD* pcb) {
  if (pcb == nullptr) throw_hr(AZU_E_INVALIDARG);
  const DWORD need = static_cast<DWORD>(data.size());
  if (pb == nullptr) {
    *pcb = need;
    return;
  }
  if (*pcb < need) {
    *pcb = need;
    throw_hr(0x800700EAu);
  }
  if (need) std::memcpy(pb, data.data(), need);
  *pcb = need;
}

}  // namespace azu::pki
