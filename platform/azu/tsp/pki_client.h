// What the kit's time-stamp and OCSP clients share: the HRESULT exception, a small certificate
// collection, the connection settings of one exchange, certificate helpers and the hook through
// which they ask the chain engine for trust.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "azu/capi/capi.h"
#include "azu/support/http/http.h"

typedef LONG HRESULT;

namespace ZudaveRoz::PKI {

// A failure of the kit's client classes. Deliberately not a std::exception, so that callers can
// tell a kit failure from every other kind.
class HResultException {
 public:
  explicit HResultException(HRESULT code) : code_(code) {}
  HRESULT code() const { return code_; }

 private:
  HRESULT code_;
};

}  // namespace ZudaveRoz::PKI

namespace azu::pki {

[[noreturn]] void throw_hr(uint32_t code);

// Certificates held by reference (each context duplicated); copies share the contexts. A
// certificate with the same bytes as one already held is not added twice.
class CertificateSet {
 public:
  CertificateSet() = default;
  CertificateSet(const CertificateSet& other);
  CertificateSet& operator=(const CertificateSet& other);
  ~CertificateSet();

  void add(PCCERT_CONTEXT cert);
  // Takes over one reference of cert (adds nothing and frees it when a twin is held).
  void adopt(PCCERT_CONTEXT cert);
  size_t size() const { return certs_.size(); }
  PCCERT_CONTEXT at(size_t i) const { return certs_.at(i); }
  const std::vector<PCCERT_CONTEXT>& items() const { return certs_; }

 private:
  void clear();
  std::vector<PCCERT_CONTEXT> certs_;
};

// Every certificate of a store (null adds nothing).
void add_store(CertificateSet& set, HCERTSTORE store);
// The current user's system store of that name ("CA", "ROOT", "MY").
void add_system_store(CertificateSet& set, const wchar_t* name);
// A new memory store holding the set (the caller closes it); throws on failure.
HCERTSTORE memory_store(const CertificateSet& set);

// The kit's certificate trust question: 0 when the chain engine builds a trusted chain for cert
// (over the system stores and extra), with revocation checking when asked.
using TrustCheck = uint32_t (*)(PCCERT_CONTEXT cert, HCERTSTORE extra, bool revocation);
// Installs the chain engine's answer (null removes it). Without one, trust questions answer
// E_NOTIMPL (0x80004001): nothing is reported trusted that was not checked.
void set_trust_check(TrustCheck check);
uint32_t check_trust(PCCERT_CONTEXT cert, HCERTSTORE extra, bool revocation);

// The TLS set-up of a request to an https address (trust, and the client certificate with its
// chain and key object when one is given). Installed by the kit's TLS library (azu_tls, capi_tls.h)
// when a program links it; until then an https request carries libcurl's defaults, and one with a
// client certificate fails with E_NOTIMPL.
using TlsSource = http::Tls (*)(PCCERT_CONTEXT client);
void set_tls_source(TlsSource source);  // null removes it

// Where and how a client talks: the service and the proxy, as the callers' records give them (wide
// texts; empty means none). The passwords are wiped on release.
struct Connection {
  std::wstring address;
  DWORD auth_type = 0;
  std::wstring user;
  SecureBytes password;  // UTF-8
  std::wstring proxy_address;
  DWORD proxy_auth_type = 0;
  std::wstring proxy_user;
  SecureBytes proxy_password;  // UTF-8
  PCCERT_CONTEXT client_cert = nullptr;  // presented over https; plain http goes without it
  uint32_t timeout_ms = 0;               // 0: the transport's configured time-out

  Connection() = default;
  Connection(const Connection& other);
  Connection& operator=(const Connection& other);
  ~Connection();

  // POSTs body, over https with the TLS set-up of the client certificate. Fails (throws) with
  // E_INVALIDARG without an address, E_NOTIMPL before any network for a client certificate over
  // https without an installed TLS set-up, or the transport's HRESULT (0x80072F8F for a TLS
  // failure, the key object's status when the handshake failed in its signature); http_status
  // gets the status of the exchange (0 without a response).
  std::vector<uint8_t> post(const std::string& content_type, const std::vector<uint8_t>& body,
                            long& http_status) const;
  // One request and its answer: http_status is reset, the refusals of post come before encode
  // runs, then what encode gives is POSTed as above.
  std::vector<uint8_t> exchange(const std::string& content_type,
                                const std::function<std::vector<uint8_t>()>& encode,
                                long& http_status) const;
};

std::string to_utf8(const std::wstring& w);
std::wstring to_wide(const std::string& s);
SecureBytes wide_secret(LPCWSTR w);

// DER of a context's certificate as an OpenSSL object (caller frees with X509_free); null on error.
struct x509_st* to_x509(PCCERT_CONTEXT cert);
// A kit context for an OpenSSL certificate (caller frees); null on error.
PCCERT_CONTEXT from_x509(const struct x509_st* x);
// True when the two contexts hold the same certificate bytes.
bool same_cert(PCCERT_CONTEXT a, PCCERT_CONTEXT b);
// True when the certificate carries the extended key usage oid; critical_only: in a critical
// extension only.
bool has_eku(PCCERT_CONTEXT cert, const char* oid, bool critical_only);
// The algorithm of a hash OID (0 when unknown).
uint32_t hash_alg_of(const std::string& oid);
// The UTC calendar time of an ASN1_TIME (GeneralizedTime fractions kept to milliseconds).
bool asn1_time_to_systemtime(const struct asn1_string_st* t, SYSTEMTIME& st);
// The n bytes an i2d call wrote to der, as a vector; der is freed. Throws NTE_FAIL when the
// encoding failed (n <= 0).
std::vector<uint8_t> take_der(unsigned char* der, int n);
// Copies a byte result under the two-call rule: null pb gives the size; a short buffer throws
// ERROR_MORE_DATA as HRESULT 0x800700EA with the size set.
void copy_out(const std::vector<uint8_t>& data, BYTE* pb, DWORD* pcb);

}  // namespace azu::pki
