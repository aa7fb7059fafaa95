#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/objects.h>
#include <openssl/ocsp.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>
// OpenSSL first: the kit header defines structure-type names that OpenSSL uses as types.
#include "azu/ocsp/ocsp.h"

#include <cstring>
#include <memory>

#include "azu/crypto/engine.h"
#include "azu/crypto/random.h"
#include "azu/status.h"
#include "azu/tsp/der_walk.h"

namespace ZudaveRoz::PKI::OCSP::Client {

using azu::pki::CertificateSet;
using azu::pki::throw_hr;

namespace {

template <class T, void (*F)(T*)>
struct Deleter {
  void operator()(T* p) const { F(p); }
};
using X509Ptr = std::unique_ptr<X509, Deleter<X509, X509_free>>;
using BasicPtr = std::unique_ptr<OCSP_BASICRESP, Deleter<OCSP_BASICRESP, OCSP_BASICRESP_free>>;
using RespPtr = std::unique_ptr<OCSP_RESPONSE, Deleter<OCSP_RESPONSE, OCSP_RESPONSE_free>>;
using ReqPtr = std::unique_ptr<OCSP_REQUEST, Deleter<OCSP_REQUEST, OCSP_REQUEST_free>>;
using CertIdPtr = std::unique_ptr<OCSP_CERTID, Deleter<OCSP_CERTID, OCSP_CERTID_free>>;

constexpr size_t kNonceLength = 16;

void engine() { azu::crypto::ensure_gost_engine(); }

std::string oid_text(const ASN1_OBJECT* o) {
  char buf[128];
  int n = OBJ_obj2txt(buf, sizeof buf, o, 1);
  if (n <= 0 || n >= static_cast<int>(sizeof buf)) return {};
  return std::string(buf, static_cast<size_t>(n));
}

// issuer issued cert: names and key identifiers agree, issuer may sign certificates, and cert's
// signature verifies with issuer's key.
bool issued_by(X509* cert, X509* issuer) {
  bool ok = X509_check_issued(issuer, cert) == X509_V_OK;
  if (ok) {
    EVP_PKEY* key = X509_get0_pubkey(issuer);
    ok = key != nullptr && X509_verify(cert, key) == 1;
  }
  ERR_clear_error();
  return ok;
}

PCCERT_CONTEXT find_issuer(X509* cert, const CertificateSet& candidates) {
  for (PCCERT_CONTEXT c : candidates.items()) {
    X509Ptr x(azu::pki::to_x509(c));
    if (x && issued_by(cert, x.get())) return CertDuplicateCertificateContext(c);
  }
  return nullptr;
}

CertificateSet system_candidates() {
  CertificateSet set;
  for (const wchar_t* name : {L"CA", L"ROOT", L"MY"}) azu::pki::add_system_store(set, name);
  return set;
}

bool digest_equals(const EVP_MD* md, const unsigned char* data, size_t n, const ASN1_OCTET_STRING* want) {
  unsigned char h[EVP_MAX_MD_SIZE];
  unsigned int hn = 0;
  if (EVP_Digest(data, n, h, &hn, md, nullptr) != 1) return false;
  return want != nullptr && static_cast<int>(hn) == ASN1_STRING_length(want) &&
         std::memcmp(h, ASN1_STRING_get0_data(want), hn) == 0;
}

bool name_hash_is(const EVP_MD* md, const X509_name_st* name, const ASN1_OCTET_STRING* want) {
  unsigned char* der = nullptr;
  int n = i2d_X509_NAME(name, &der);
  bool ok = n > 0 && digest_equals(md, der, static_cast<size_t>(n), want);
  OPENSSL_free(der);
  return ok;
}

bool key_hash_is(const EVP_MD* md, X509* x, const ASN1_OCTET_STRING* want) {
  const ASN1_BIT_STRING* key = X509_get0_pubkey_bitstr(x);
  return key != nullptr && digest_equals(md, ASN1_STRING_get0_data(key),
                                         static_cast<size_t>(ASN1_STRING_length(key)), want);
}

// The issuer half of a CertID: the hashes of its name and key under the CertID's algorithm.
struct IssuerId {
  const EVP_MD* md = nullptr;
  ASN1_OCTET_STRING* name_hash = nullptr;
  ASN1_OCTET_STRING* key_hash = nullptr;
  ASN1_INTEGER* serial = nullptr;
  bool matches_issuer(X509* x) const {
    return md && name_hash_is(md, X509_get_subject_name(x), name_hash) && key_hash_is(md, x, key_hash);
  }
};

IssuerId issuer_id(OCSP_CERTID* id) {
  IssuerId out;
  ASN1_OBJECT* alg = nullptr;
  if (OCSP_id_get0_info(&out.name_hash, &alg, &out.key_hash, &out.serial, id) == 1 && alg) {
    out.md = EVP_get_digestbyobj(alg);
  }
  return out;
}

BasicPtr decode_basic(const std::vector<uint8_t>& der) {
  const unsigned char* p = der.data();
  BasicPtr b(d2i_OCSP_BASICRESP(nullptr, &p, static_cast<long>(der.size())));
  if (!b || p != der.data() + der.size()) return nullptr;
  return b;
}

OCSP_SINGLERESP* single(OCSP_BASICRESP* b, DWORD i) {
  if (static_cast<int64_t>(i) >= OCSP_resp_count(b)) throw_hr(AZU_E_INVALIDARG);
  OCSP_SINGLERESP* sr = OCSP_resp_get0(b, static_cast<int>(i));
  if (sr == nullptr) throw_hr(AZU_E_INVALIDARG);
  return sr;
}

CertificateSet response_certs(OCSP_BASICRESP* b) {
  CertificateSet set;
  const STACK_OF(X509)* certs = OCSP_resp_get0_certs(b);
  for (int i = 0; i < sk_X509_num(certs); ++i) set.adopt(azu::pki::from_x509(sk_X509_value(certs, i)));
  return set;
}

}  // namespace

// ---------------- CRequest ----------------

void CRequest::put_ClientCertificate(PCCERT_CONTEXT cert) {
  if (conn_.client_cert) CertFreeCertificateContext(conn_.client_cert);
  conn_.client_cert = cert ? CertDuplicateCertificateContext(cert) : nullptr;
}

void CRequest::put_SRCertIDFromCert(PCCERT_CONTEXT cert, PCCERT_CONTEXT issuer, DWORD, const char* hash_oid) {
  if (cert == nullptr) throw_hr(AZU_E_INVALIDARG);
  engine();
  const EVP_MD* md = EVP_sha1();
  if (hash_oid != nullptr && *hash_oid != 0) {
    ASN1_OBJECT* o = OBJ_txt2obj(hash_oid, 1);
    md = o ? EVP_get_digestbyobj(o) : nullptr;
    ASN1_OBJECT_free(o);
    if (md == nullptr) throw_hr(AZU_NTE_BAD_ALGID);
  }
  X509Ptr subject(azu::pki::to_x509(cert));
  if (!subject) throw_hr(AZU_CRYPT_E_ASN1_CORRUPT);
  PCCERT_CONTEXT found = issuer ? CertDuplicateCertificateContext(issuer) : find_issuer(subject.get(), system_candidates());
  if (found == nullptr) throw_hr(AZU_CRYPT_E_NOT_FOUND);
  X509Ptr iss(azu::pki::to_x509(found));
  issuers_.adopt(found);
  if (!iss) throw_hr(AZU_CRYPT_E_ASN1_CORRUPT);
  CertIdPtr id(OCSP_cert_to_id(md, subject.get(), iss.get()));
  if (!id) throw_hr(AZU_NTE_FAIL);
  unsigned char* der = nullptr;
  int n = i2d_OCSP_CERTID(id.get(), &der);
  if (n <= 0) throw_hr(AZU_NTE_FAIL);
  cert_ids_.emplace_back(der, der + n);
  OPENSSL_free(der);
}

std::vector<uint8_t> CRequest::Encode(std::vector<uint8_t>* nonce_out) const {
  if (cert_ids_.empty()) throw_hr(AZU_E_INVALID_STATE);
  engine();
  ReqPtr req(OCSP_REQUEST_new());
  if (!req) throw_hr(AZU_NTE_NO_MEMORY);
  for (const auto& der : cert_ids_) {
    const unsigned char* p = der.data();
    OCSP_CERTID* id = d2i_OCSP_CERTID(nullptr, &p, static_cast<long>(der.size()));
    if (id == nullptr || OCSP_request_add0_id(req.get(), id) == nullptr) {
      OCSP_CERTID_free(id);
      throw_hr(AZU_NTE_FAIL);
    }
  }
  if (use_nonce_) {
    unsigned char nonce[kNonceLength];
    if (azu::crypto::system_random(nonce, sizeof nonce) != 0) throw_hr(AZU_NTE_FAIL);
    if (OCSP_request_add1_nonce(req.get(), nonce, sizeof nonce) != 1) throw_hr(AZU_NTE_FAIL);
    if (nonce_out) nonce_out->assign(nonce, nonce + sizeof nonce);
  }
  unsigned char* der = nullptr;
  int n = i2d_OCSP_REQUEST(req.get(), &der);
  return azu::pki::take_der(der, n);
}

CResponse CRequest::Send(bool verify) {
  std::vector<uint8_t> nonce;
  std::vector<uint8_t> answer =
      conn_.exchange("application/ocsp-request", [&] { return Encode(&nonce); }, http_status_);
  CResponse resp;
  resp.Import(answer.data(), static_cast<DWORD>(answer.size()), nullptr);
  if (resp.bare_) throw_hr(AZU_NTE_BAD_DATA);  // a responder answers with an OCSPResponse
  resp.known_issuers_ = issuers_;
  if (resp.status_ == 0) {
    // The nonce: equal when it came back, accepted when it did not.
    BasicPtr b = decode_basic(resp.basic_);
    if (!b) throw_hr(AZU_NTE_BAD_DATA);
    int idx = OCSP_BASICRESP_get_ext_by_NID(b.get(), NID_id_pkix_OCSP_Nonce, -1);
    if (use_nonce_ && idx >= 0) {
      X509_EXTENSION* ext = OCSP_BASICRESP_get_ext(b.get(), idx);
      const ASN1_OCTET_STRING* v = X509_EXTENSION_get_data(ext);
      // The value is an OCTET STRING holding our nonce (RFC 8954); some responders send it bare.
      const uint8_t* p = ASN1_STRING_get0_data(v);
      const size_t n = static_cast<size_t>(ASN1_STRING_length(v));
      std::vector<uint8_t> got(p, p + n);
      azu::pki::DerElement e;
      if (azu::pki::der_read(p, p + n, e) && e.tag == 0x04 && e.total() == n) got.assign(e.content, e.content + e.length);
      if (got != nonce) throw_hr(AZU_NTE_BAD_DATA);
    }
    if (verify) {
      HRESULT hr = resp.Verify(nullptr, nullptr);
      if (hr != 0) throw_hr(static_cast<uint32_t>(hr));
    }
  }
  return resp;
}

// ---------------- CResponse ----------------

void CResponse::Import(const BYTE* pb, DWORD cb, const CRequest*) {
  if (pb == nullptr || cb == 0) throw_hr(AZU_E_INVALIDARG);
  engine();
  std::vector<uint8_t> der(pb, pb + cb);
  azu::pki::DerElement top;
  std::vector<azu::pki::DerElement> kids;
  if (!azu::pki::der_read(der.data(), der.data() + der.size(), top) || top.tag != 0x30 ||
      top.total() != der.size() || !azu::pki::der_children(top, kids) || kids.empty()) {
    throw_hr(AZU_CRYPT_E_ASN1_CORRUPT);
  }
  CResponse r;
  r.der_ = der;
  if (kids[0].tag == 0x30) {  // BasicOCSPResponse: tbsResponseData first
    if (!decode_basic(der)) throw_hr(AZU_CRYPT_E_ASN1_CORRUPT);
    r.bare_ = true;
    r.status_ = 0;
    r.basic_ = der;
  } else {
    const unsigned char* p = der.data();
    RespPtr resp(d2i_OCSP_RESPONSE(nullptr, &p, static_cast<long>(der.size())));
    if (!resp || p != der.data() + der.size()) throw_hr(AZU_CRYPT_E_ASN1_CORRUPT);
    r.status_ = static_cast<DWORD>(OCSP_response_status(resp.get()));
    if (r.status_ == OCSP_RESPONSE_STATUS_SUCCESSFUL) {
      BasicPtr b(OCSP_response_get1_basic(resp.get()));
      if (!b) throw_hr(AZU_CRYPT_E_ASN1_CORRUPT);
      unsigned char* bd = nullptr;
      int n = i2d_OCSP_BASICRESP(b.get(), &bd);
      if (n <= 0) throw_hr(AZU_CRYPT_E_ASN1_CORRUPT);
      r.basic_.assign(bd, bd + n);
      OPENSSL_free(bd);
    }
  }
  r.has_ = true;
  *this = std::move(r);
}

void CResponse::Export(BYTE* pb, DWORD* pcb) const {
  if (!has_) throw_hr(AZU_E_INVALID_STATE);
  azu::pki::copy_out(der_, pb, pcb);
}

DWORD CResponse::get_Status() const {
  if (!has_) throw_hr(AZU_E_INVALID_STATE);
  return status_;
}

void CResponse::need_basic() const {
  if (!has_ || basic_.empty()) throw_hr(AZU_E_INVALID_STATE);
}

#define BASIC()                            \
  need_basic();                            \
  BasicPtr b = decode_basic(basic_);       \
  if (!b) throw_hr(AZU_CRYPT_E_ASN1_CORRUPT)

std::string CResponse::get_SignatureAlgorithmOid() const {
  BASIC();
  const X509_ALGOR* alg = OCSP_resp_get0_tbs_sigalg(b.get());
  const ASN1_OBJECT* o = nullptr;
  X509_ALGOR_get0(&o, nullptr, nullptr, alg);
  return oid_text(o);
}

HCERTSTORE CResponse::get_Certificates() const {
  BASIC();
  return azu::pki::memory_store(response_certs(b.get()));
}

SYSTEMTIME CResponse::get_ProducedAt() const {
  BASIC();
  SYSTEMTIME st{};
  if (!azu::pki::asn1_time_to_systemtime(OCSP_resp_get0_produced_at(b.get()), st)) {
    throw_hr(AZU_CRYPT_E_ASN1_CORRUPT);
  }
  return st;
}

DWORD CResponse::get_SRNumber() const {
  BASIC();
  return static_cast<DWORD>(OCSP_resp_count(b.get()));
}

DWORD CResponse::get_SRIndexByCert(PCCERT_CONTEXT cert, PCCERT_CONTEXT issuer) const {
  BASIC();
  if (cert == nullptr) throw_hr(AZU_E_INVALIDARG);
  X509Ptr x(azu::pki::to_x509(cert));
  X509Ptr iss(issuer ? azu::pki::to_x509(issuer) : nullptr);
  if (!x || (issuer && !iss)) throw_hr(AZU_CRYPT_E_ASN1_CORRUPT);
  for (int i = 0; i < OCSP_resp_count(b.get()); ++i) {
    IssuerId id = issuer_id(const_cast<OCSP_CERTID*>(OCSP_SINGLERESP_get0_id(OCSP_resp_get0(b.get(), i))));
    if (id.md == nullptr || ASN1_INTEGER_cmp(id.serial, X509_get0_serialNumber(x.get())) != 0) continue;
    if (!name_hash_is(id.md, X509_get_issuer_name(x.get()), id.name_hash)) continue;
    if (iss && !key_hash_is(id.md, iss.get(), id.key_hash)) continue;
    return static_cast<DWORD>(i);
  }
  throw_hr(AZU_CRYPT_E_NOT_FOUND);
}

namespace {
struct SingleStatus {
  int status = -1;
  int reason = OCSP_REVOKED_STATUS_NOSTATUS;
  ASN1_GENERALIZEDTIME* rev = nullptr;
  ASN1_GENERALIZEDTIME* this_update = nullptr;
  ASN1_GENERALIZEDTIME* next_update = nullptr;
};
SingleStatus single_status(OCSP_SINGLERESP* sr) {
  SingleStatus s;
  s.status = OCSP_single_get0_status(sr, &s.reason, &s.rev, &s.this_update, &s.next_update);
  return s;
}
bool put_time(const ASN1_GENERALIZEDTIME* t, SYSTEMTIME* out) {
  if (t == nullptr) return false;
  SYSTEMTIME st{};
  if (!azu::pki::asn1_time_to_systemtime(t, st)) throw_hr(AZU_CRYPT_E_ASN1_CORRUPT);
  if (out == nullptr) throw_hr(AZU_E_INVALIDARG);
  *out = st;
  return true;
}
}  // namespace

DWORD CResponse::get_SRStatus(DWORD i) const {
  BASIC();
  SingleStatus s = single_status(single(b.get(), i));
  switch (s.status) {
    case V_OCSP_CERTSTATUS_GOOD: return 0;
    case V_OCSP_CERTSTATUS_REVOKED: return 1;
    case V_OCSP_CERTSTATUS_UNKNOWN: return 2;
    default: throw_hr(AZU_CRYPT_E_ASN1_CORRUPT);
  }
}

bool CResponse::get_SRRevTime(DWORD i, SYSTEMTIME* st) const {
  BASIC();
  return put_time(single_status(single(b.get(), i)).rev, st);
}

bool CResponse::get_SRThisUpdate(DWORD i, SYSTEMTIME* st) const {
  BASIC();
  return put_time(single_status(single(b.get(), i)).this_update, st);
}

bool CResponse::get_SRNextUpdate(DWORD i, SYSTEMTIME* st) const {
  BASIC();
  return put_time(single_status(single(b.get(), i)).next_update, st);
}

LONG CResponse::get_SRRevReason(DWORD i) const {
  BASIC();
  SingleStatus s = single_status(single(b.get(), i));
  return s.status == V_OCSP_CERTSTATUS_REVOKED && s.reason >= 0 ? s.reason : -1;
}

PCCERT_CONTEXT CResponse::get_OCSPCertificate(HCERTSTORE extra) const {
  BASIC();
  const ASN1_OCTET_STRING* by_key = nullptr;
  const X509_name_st* by_name = nullptr;
  if (OCSP_resp_get0_id(b.get(), &by_key, &by_name) != 1) throw_hr(AZU_CRYPT_E_ASN1_CORRUPT);
  CertificateSet candidates = response_certs(b.get());
  azu::pki::add_store(candidates, extra);
  for (PCCERT_CONTEXT c : candidates.items()) {
    X509Ptr x(azu::pki::to_x509(c));
    if (!x) continue;
    const bool match = by_name ? X509_NAME_cmp(by_name, X509_get_subject_name(x.get())) == 0
                               : key_hash_is(EVP_sha1(), x.get(), by_key);
    if (match) return CertDuplicateCertificateContext(c);
  }
  return nullptr;
}

HRESULT CResponse::authorised(PCCERT_CONTEXT responder) const {
  BASIC();
  X509Ptr r(azu::pki::to_x509(responder));
  if (!r) return static_cast<HRESULT>(AZU_CRYPT_E_ASN1_CORRUPT);
  if (OCSP_resp_count(b.get()) <= 0) return static_cast<HRESULT>(AZU_NTE_BAD_DATA);
  const bool ocsp_signer = (X509_get_extension_flags(r.get()) & EXFLAG_XKUSAGE) &&
                           (X509_get_extended_key_usage(r.get()) & XKU_OCSP_SIGN);
  CertificateSet issuers;  // looked up once, when a delegated responder needs them
  bool issuers_read = false;
  for (int i = 0; i < OCSP_resp_count(b.get()); ++i) {
    IssuerId id = issuer_id(const_cast<OCSP_CERTID*>(OCSP_SINGLERESP_get0_id(OCSP_resp_get0(b.get(), i))));
    if (id.md == nullptr) return static_cast<HRESULT>(AZU_NTE_BAD_ALGID);
    if (id.matches_issuer(r.get())) continue;  // the issuer answers itself
    if (!ocsp_signer) return static_cast<HRESULT>(AZU_CERT_E_WRONG_USAGE);
    if (!issuers_read) {
      issuers = known_issuers_;
      const CertificateSet carried = response_certs(b.get());
      for (PCCERT_CONTEXT c : carried.items()) issuers.add(c);
      for (const wchar_t* name : {L"CA", L"ROOT", L"MY"}) azu::pki::add_system_store(issuers, name);
      issuers_read = true;
    }
    bool delegated = false;
    for (PCCERT_CONTEXT c : issuers.items()) {
      X509Ptr x(azu::pki::to_x509(c));
      if (x && id.matches_issuer(x.get()) && issued_by(r.get(), x.get())) {
        delegated = true;
        break;
      }
    }
    if (!delegated) return static_cast<HRESULT>(AZU_CERT_E_WRONG_USAGE);
  }
  return 0;
}

HRESULT CResponse::Verify(PCCERT_CONTEXT responder, const void*) const {
  BASIC();
  PCCERT_CONTEXT signer = responder ? CertDuplicateCertificateContext(responder) : get_OCSPCertificate(nullptr);
  if (signer == nullptr) return static_cast<HRESULT>(AZU_CRYPT_E_NOT_FOUND);
  X509Ptr x(azu::pki::to_x509(signer));
  HRESULT hr = 0;
  if (!x) {
    hr = static_cast<HRESULT>(AZU_CRYPT_E_ASN1_CORRUPT);
  } else {
    // The signature with that certificate, which must be the one the ResponderID names; no chain
    // here (authorisation below, trust in VerifyCertificate).
    STACK_OF(X509)* sk = sk_X509_new_null();
    sk_X509_push(sk, x.get());
    X509_STORE* empty = X509_STORE_new();
    const int ok = OCSP_basic_verify(b.get(), sk, empty,
                                     OCSP_NOINTERN | OCSP_NOVERIFY | OCSP_NOCHECKS | OCSP_NOEXPLICIT);
    X509_STORE_free(empty);
    sk_X509_free(sk);
    ERR_clear_error();
    hr = ok == 1 ? authorised(signer) : static_cast<HRESULT>(AZU_NTE_BAD_SIGNATURE);
  }
  CertFreeCertificateContext(signer);
  return hr;
}

HRESULT CResponse::VerifyCertificate(PCCERT_CONTEXT cert, DWORD, HCERTSTORE extra) const {
  if (cert == nullptr) return static_cast<HRESULT>(AZU_E_INVALIDARG);
  HRESULT hr = authorised(cert);
  if (hr != 0) return hr;
  return static_cast<HRESULT>(azu::pki::check_trust(cert, extra, false));
}

}  // namespace ZudaveRoz::PKI::OCSP::Client
