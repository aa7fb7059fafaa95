// Revocation sources of the chain engine: CRLs of the stores and the URL cache, OCSP through AIA,
// CRLs from the distribution points; the retrieval budget and the failed-URL memory.
#include <openssl/evp.h>
#include "engine.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <ctime>
#include <fstream>
#include <iterator>
#include <map>
#include <mutex>

#include "azu/ocsp/ocsp.h"
#include "azu/support/home.h"
#include "azu/support/http/http.h"
#include "azu/support/testing.h"

namespace azu::chain {

namespace {

using Clock = std::chrono::steady_clock;
constexpr auto kFailedUrlPause = std::chrono::seconds(60);
constexpr time_t kOcspSkew = 5 * 60;

std::mutex g_failed_mutex;
std::map<std::string, Clock::time_point>& failed_urls() {
  static std::map<std::string, Clock::time_point> m;
  return m;
}

// The memory goes with the support services' test reset, so that each test home starts afresh.
void forget_failed_urls() {
  std::lock_guard<std::mutex> lock(g_failed_mutex);
  failed_urls().clear();
}
const bool g_reset_hooked = (support::testing::add_reset_hook(&forget_failed_urls), true);

struct CrlPtr {
  PCCRL_CONTEXT p = nullptr;
  explicit CrlPtr(PCCRL_CONTEXT c) : p(c) {}
  ~CrlPtr() { CertFreeCRLContext(p); }
  CrlPtr(const CrlPtr&) = delete;
  CrlPtr& operator=(const CrlPtr&) = delete;
};

// A CRL from DER, or from PEM as some servers give it; null when it is neither.
PCCRL_CONTEXT crl_from_bytes(const std::vector<uint8_t>& data) {
  if (data.empty()) return nullptr;
  const DWORD saved = CSP_GetLastError();
  PCCRL_CONTEXT c = CertCreateCRLContext(X509_ASN_ENCODING, data.data(), static_cast<DWORD>(data.size()));
  if (!c && data[0] == '-') {
    const std::string text(data.begin(), data.end());
    DWORD cb = 0;
    if (CryptStringToBinaryA(text.c_str(), static_cast<DWORD>(text.size()), CRYPT_STRING_BASE64_ANY, nullptr, &cb, nullptr,
                             nullptr)) {
      std::vector<uint8_t> der(cb);
      if (CryptStringToBinaryA(text.c_str(), static_cast<DWORD>(text.size()), CRYPT_STRING_BASE64_ANY, der.data(), &cb,
                               nullptr, nullptr)) {
        c = CertCreateCRLContext(X509_ASN_ENCODING, der.data(), cb);
      }
    }
  }
  CSP_SetLastError(saved);
  return c;
}

// A CRL decides for issuer's certificates when it names the issuer, is signed by it and is current.
bool crl_accepted(PCCRL_CONTEXT crl, const Cert& issuer) {
  const DWORD saved = CSP_GetLastError();
  const bool ok = issuer.may_sign_crls() &&
                  CertCompareCertificateName(X509_ASN_ENCODING, &crl->pCrlInfo->Issuer, &issuer.ctx->pCertInfo->Subject) &&
                  CertVerifyCRLTimeValidity(nullptr, crl->pCrlInfo) == 0 &&
                  CryptVerifyCertificateSignature(0, X509_ASN_ENCODING, crl->pbCrlEncoded, crl->cbCrlEncoded,
                                                  &issuer.ctx->pCertInfo->SubjectPublicKeyInfo);
  CSP_SetLastError(saved);
  return ok;
}

Revocation crl_status(PCCRL_CONTEXT crl, const Cert& cert) {
  const CRYPT_INTEGER_BLOB& serial = cert.ctx->pCertInfo->SerialNumber;
  for (DWORD i = 0; i < crl->pCrlInfo->cCRLEntry; ++i) {
    const CRYPT_INTEGER_BLOB& s = crl->pCrlInfo->rgCRLEntry[i].SerialNumber;
    if (s.cbData == serial.cbData && std::memcmp(s.pbData, serial.pbData, s.cbData) == 0) return Revocation::Revoked;
  }
  return Revocation::Good;
}

std::vector<uint8_t> read_all(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  if (!f) return {};
  return std::vector<uint8_t>(std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>());
}

std::string sha1_hex(const std::string& text) {
  unsigned char h[EVP_MAX_MD_SIZE];
  unsigned int n = 0;
  EVP_Digest(text.data(), text.size(), h, &n, EVP_sha1(), nullptr);
  static const char* kHex = "0123456789abcdef";
  std::string out;
  for (unsigned int i = 0; i < n; ++i) {
    out += kHex[h[i] >> 4];
    out += kHex[h[i] & 15];
  }
  return out;
}

// Written beside the target and renamed into place, so readers see the old or the new file.
void write_cache(const std::string& url, const std::vector<uint8_t>& der) {
  const std::string path = crl_cache_path(url);
  const std::string dir = path.substr(0, path.rfind('/'));
  const std::string cache = dir.substr(0, dir.rfind('/'));
  mkdir(cache.c_str(), 0700);
  mkdir(dir.c_str(), 0700);
  char tmp[4096];
  snprintf(tmp, sizeof tmp, "%s.%d.tmp", path.c_str(), static_cast<int>(getpid()));
  FILE* f = fopen(tmp, "wb");
  if (!f) return;
  const bool written = fwrite(der.data(), 1, der.size(), f) == der.size();
  const bool flushed = fflush(f) == 0 && fsync(fileno(f)) == 0;
  if (fclose(f) != 0 || !written || !flushed || rename(tmp, path.c_str()) != 0) unlink(tmp);
}

// An accepted CRL of "CA" or "ROOT", else a cached CRL of cert's distribution points; null when none.
PCCRL_CONTEXT local_crl(const Cert& cert, const Cert& issuer) {
  for (const wchar_t* name : {L"CA", L"ROOT"}) {
    HCERTSTORE s = CertOpenStore(CERT_STORE_PROV_SYSTEM, 0, 0, CERT_SYSTEM_STORE_CURRENT_USER | CERT_STORE_READONLY_FLAG,
                                 name);
    if (!s) continue;
    PCCRL_CONTEXT c = nullptr;
    while ((c = CertEnumCRLsInStore(s, c)) != nullptr && !crl_accepted(c, issuer)) {
    }
    CertCloseStore(s, 0);
    if (c) return c;
  }
  for (const std::string& url : cert.urls(false)) {
    PCCRL_CONTEXT c = crl_from_bytes(read_all(crl_cache_path(url)));
    if (c && crl_accepted(c, issuer)) return c;
    CertFreeCRLContext(c);
  }
  return nullptr;
}

// The OCSP answer at url about cert; false when the source failed or did not decide.
bool ocsp_answer(const std::string& url, const Cert& cert, const Cert& issuer, uint32_t timeout_ms, Revocation& out,
                 bool& failed) {
  using ZudaveRoz::PKI::HResultException;
  using ZudaveRoz::PKI::OCSP::Client::CRequest;
  using ZudaveRoz::PKI::OCSP::Client::CResponse;
  try {
    CRequest req;
    req.put_OCSPAddress(azu::pki::to_wide(url).c_str());
    req.put_TimeoutMs(timeout_ms);
    req.put_SRCertIDFromCert(cert.ctx, issuer.ctx, 0, nullptr);
    CResponse resp = req.Send(false);
    if (resp.get_Status() != 0) {
      failed = true;  // the responder could not answer
      return false;
    }
    if (resp.Verify(nullptr, nullptr) != 0) return false;
    const DWORD i = resp.get_SRIndexByCert(cert.ctx, issuer.ctx);
    SYSTEMTIME this_update{}, next_update{};
    const time_t now = time(nullptr);
    if (!resp.get_SRThisUpdate(i, &this_update) || CSP_SystemTimeToUnixTime(&this_update) > now + kOcspSkew) return false;
    if (resp.get_SRNextUpdate(i, &next_update) && CSP_SystemTimeToUnixTime(&next_update) < now - kOcspSkew) return false;
    switch (resp.get_SRStatus(i)) {
      case 0: out = Revocation::Good; return true;
      case 1: out = Revocation::Revoked; return true;
      default: return false;
    }
  } catch (const HResultException& e) {
    // Transport and HTTP failures make the address a failed one; a malformed or foreign answer
    // only leaves the question open.
    const uint32_t code = static_cast<uint32_t>(e.code());
    failed = (code & 0xFFFF0000u) == 0x80070000u || (code & 0xFFFF0000u) == AZU_HTTP_E_STATUS_BASE ||
             (code & 0xFFFFF000u) == 0x80072000u;
    return false;
  }
}

// The CRL at url, fetched, accepted and cached; null when the source failed (failed set) or gave
// no acceptable CRL.
PCCRL_CONTEXT fetch_crl(const std::string& url, const Cert& issuer, uint32_t timeout_ms, bool& failed) {
  azu::http::Request req;
  req.url = url;
  req.post = false;
  req.timeout_ms = timeout_ms;
  azu::http::Response resp;
  if (azu::http::perform(req, resp) != 0) {
    failed = true;
    return nullptr;
  }
  PCCRL_CONTEXT c = crl_from_bytes(resp.body);
  if (!c || !crl_accepted(c, issuer)) {
    CertFreeCRLContext(c);
    return nullptr;
  }
  write_cache(url, std::vector<uint8_t>(c->pbCrlEncoded, c->pbCrlEncoded + c->cbCrlEncoded));
  return c;
}

bool fetched_crl(const std::string& url, const Cert& cert, const Cert& issuer, uint32_t timeout_ms, Revocation& out,
                 bool& failed) {
  CrlPtr c(fetch_crl(url, issuer, timeout_ms, failed));
  if (!c.p) return false;
  out = crl_status(c.p, cert);
  return true;
}

// Whether url may be asked now: not failed a moment ago and budget left (the time-out in timeout).
bool may_ask(const std::string& url, const Budget& budget, uint32_t& timeout) {
  timeout = budget.next();
  return timeout != 0 && !recently_failed(url);
}

}  // namespace

Budget::Budget(uint32_t timeout_ms, bool accumulative)
    : timeout_ms_(timeout_ms), accumulative_(accumulative), deadline_(Clock::now() + std::chrono::milliseconds(timeout_ms)) {}

uint32_t Budget::next() const {
  if (!accumulative_) return timeout_ms_;
  const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline_ - Clock::now()).count();
  return left > 0 ? static_cast<uint32_t>(left) : 0;
}

std::string crl_cache_path(const std::string& url) {
  return std::string(support_home_dir()) + "/cache/crl/" + sha1_hex(url) + ".crl";
}

bool recently_failed(const std::string& url) {
  (void)g_reset_hooked;
  std::lock_guard<std::mutex> lock(g_failed_mutex);
  auto it = failed_urls().find(url);
  if (it == failed_urls().end()) return false;
  if (Clock::now() - it->second < kFailedUrlPause) return true;
  failed_urls().erase(it);
  return false;
}

void note_failure(const std::string& url) {
  std::lock_guard<std::mutex> lock(g_failed_mutex);
  failed_urls()[url] = Clock::now();
}

RevocationResult check_revocation(const Cert& cert, const Cert& issuer, bool cache_only, Budget& budget) {
  RevocationResult r;
  if (PCCRL_CONTEXT c = local_crl(cert, issuer)) {
    r.status = crl_status(c, cert);
    CertFreeCRLContext(c);
    return r;
  }
  const std::vector<std::string> ocsp = cert.urls(true), cdp = cert.urls(false);
  if (cache_only) {
    r.offline = !ocsp.empty() || !cdp.empty();
    return r;
  }
  using Source = bool (*)(const std::string&, const Cert&, const Cert&, uint32_t, Revocation&, bool&);
  const std::pair<const std::vector<std::string>*, Source> sources[] = {{&ocsp, ocsp_answer}, {&cdp, fetched_crl}};
  for (const auto& [urls, ask] : sources) {
    for (const std::string& url : *urls) {
      uint32_t timeout = 0;
      if (!may_ask(url, budget, timeout)) {
        r.offline = true;
        continue;
      }
      bool failed = false;
      if (ask(url, cert, issuer, timeout, r.status, failed)) return r;
      if (failed) {
        note_failure(url);
        r.offline = true;
      }
    }
  }
  return r;
}

PCCRL_CONTEXT current_crl(const Cert& cert, const Cert& issuer, Budget& budget) {
  if (PCCRL_CONTEXT c = local_crl(cert, issuer)) return c;
  for (const std::string& url : cert.urls(false)) {
    uint32_t timeout = 0;
    if (!may_ask(url, budget, timeout)) continue;
    bool failed = false;
    if (PCCRL_CONTEXT c = fetch_crl(url, issuer, timeout, failed)) return c;
    if (failed) note_failure(url);
  }
  return nullptr;
}

}  // namespace azu::chain
