#include <openssl/bn.h>
#include <openssl/cms.h>
#include <openssl/err.h>
#include <openssl/objects.h>
#include <openssl/pkcs7.h>
#include <openssl/ts.h>
#include <openssl/x509v3.h>
// OpenSSL first: the kit header defines structure-type names that OpenSSL uses as types.
#include "azu/tsp/tsp.h"

#include <cstring>
#include <memory>

#include "azu/crypto/engine.h"
#include "azu/crypto/random.h"
#include "azu/status.h"
#include "azu/tsp/der_walk.h"

namespace ZudaveRoz::PKI::TSP::Client {

using azu::pki::CertificateSet;
using azu::pki::throw_hr;

namespace {

constexpr const char* kTimeStampingEku = "1.3.6.1.5.5.7.3.8";
constexpr const char* kSigningCertificate = "1.2.840.113549.1.9.16.2.12";
constexpr const char* kSigningCertificateV2 = "1.2.840.113549.1.9.16.2.47";
constexpr const char* kSha256 = "2.16.840.1.101.3.4.2.1";
constexpr const char* kSha1 = "1.3.14.3.2.26";

template <class T, void (*F)(T*)>
struct Deleter {
  void operator()(T* p) const { F(p); }
};
using CmsPtr = std::unique_ptr<CMS_ContentInfo, Deleter<CMS_ContentInfo, CMS_ContentInfo_free>>;
using X509Ptr = std::unique_ptr<X509, Deleter<X509, X509_free>>;
using TsRespPtr = std::unique_ptr<TS_RESP, Deleter<TS_RESP, TS_RESP_free>>;
using TsReqPtr = std::unique_ptr<TS_REQ, Deleter<TS_REQ, TS_REQ_free>>;
using TstPtr = std::unique_ptr<TS_TST_INFO, Deleter<TS_TST_INFO, TS_TST_INFO_free>>;
using Pkcs7Ptr = std::unique_ptr<PKCS7, Deleter<PKCS7, PKCS7_free>>;

void engine() { azu::crypto::ensure_gost_engine(); }

std::string oid_text(const ASN1_OBJECT* o) {
  char buf[128];
  int n = OBJ_obj2txt(buf, sizeof buf, o, 1);
  if (n <= 0 || n >= static_cast<int>(sizeof buf)) return {};
  return std::string(buf, static_cast<size_t>(n));
}

// The contents octets of an INTEGER (as encoded, sign byte kept).
std::vector<uint8_t> integer_contents(const ASN1_INTEGER* i) {
  std::vector<uint8_t> out;
  if (i == nullptr) return out;
  unsigned char* der = nullptr;
  int n = i2d_ASN1_INTEGER(i, &der);
  if (n > 0) {
    azu::pki::DerElement e;
    if (azu::pki::der_read(der, der + n, e)) out.assign(e.content, e.content + e.length);
  }
  OPENSSL_free(der);
  return out;
}

CmsPtr decode_cms(const std::vector<uint8_t>& der) {
  const unsigned char* p = der.data();
  CmsPtr cms(d2i_CMS_ContentInfo(nullptr, &p, static_cast<long>(der.size())));
  if (!cms || p != der.data() + der.size()) return nullptr;
  return cms;
}

CMS_SignerInfo* only_signer(CMS_ContentInfo* cms) {
  STACK_OF(CMS_SignerInfo)* sis = CMS_get0_SignerInfos(cms);
  if (sis == nullptr || sk_CMS_SignerInfo_num(sis) != 1) return nullptr;
  return sk_CMS_SignerInfo_value(sis, 0);
}

// True when the signer's ESS signing-certificate(-v2) attribute names cert by its hash (the first
// identifier of the list is the signer's).
bool ess_names(CMS_SignerInfo* si, PCCERT_CONTEXT cert) {
  for (const char* attr_oid : {kSigningCertificateV2, kSigningCertificate}) {
    ASN1_OBJECT* obj = OBJ_txt2obj(attr_oid, 1);
    ASN1_STRING* v = static_cast<ASN1_STRING*>(CMS_signed_get0_data_by_OBJ(si, obj, -3, V_ASN1_SEQUENCE));
    ASN1_OBJECT_free(obj);
    if (v == nullptr) continue;
    const uint8_t* p = ASN1_STRING_get0_data(v);
    const uint8_t* end = p + ASN1_STRING_length(v);
    azu::pki::DerElement top, certs, first;
    std::vector<azu::pki::DerElement> kids;
    if (!azu::pki::der_read(p, end, top) || top.tag != 0x30) return false;
    if (!azu::pki::der_children(top, kids) || kids.empty() || kids[0].tag != 0x30) return false;
    certs = kids[0];
    if (!azu::pki::der_children(certs, kids) || kids.empty() || kids[0].tag != 0x30) return false;
    first = kids[0];
    if (!azu::pki::der_children(first, kids) || kids.empty()) return false;
    std::string hash_oid = attr_oid == kSigningCertificate ? kSha1 : kSha256;
    size_t at = 0;
    if (attr_oid == kSigningCertificateV2 && kids[0].tag == 0x30) {
      std::vector<azu::pki::DerElement> alg;
      if (!azu::pki::der_children(kids[0], alg) || alg.empty() || alg[0].tag != 0x06) return false;
      const unsigned char* q = alg[0].start;
      ASN1_OBJECT* o = d2i_ASN1_OBJECT(nullptr, &q, static_cast<long>(alg[0].total()));
      if (o == nullptr) return false;
      hash_oid = oid_text(o);
      ASN1_OBJECT_free(o);
      at = 1;
    }
    if (at >= kids.size() || kids[at].tag != 0x04) return false;
    const uint32_t alg = azu::pki::hash_alg_of(hash_oid);
    if (alg == 0) return false;
    azu::crypto::Bytes h;
    if (azu::crypto::hash_data(alg, {cert->pbCertEncoded, cert->cbCertEncoded}, h) != 0) return false;
    return h.size() == kids[at].length && std::memcmp(h.data(), kids[at].content, h.size()) == 0;
  }
  return false;  // a token without the binding is not accepted
}

bool signer_is(CMS_SignerInfo* si, PCCERT_CONTEXT cert) {
  X509Ptr x(azu::pki::to_x509(cert));
  return x && CMS_SignerInfo_cert_cmp(si, x.get()) == 0 && ess_names(si, cert);
}

}  // namespace

// ---------------- CRequest ----------------

CRequest::CRequest() = default;

CRequest::CRequest(const CRequest& o)
    : hash_oid_(o.hash_oid_),
      hash_alg_(o.hash_alg_),
      hash_(o.hash_.valid() ? o.hash_.duplicate() : azu::crypto::Hash()),
      data_hash_(o.data_hash_),
      have_hash_(o.have_hash_),
      cert_req_(o.cert_req_),
      use_nonce_(o.use_nonce_),
      policy_(o.policy_),
      conn_(o.conn_),
      http_status_(o.http_status_) {}

CRequest& CRequest::operator=(const CRequest& o) {
  if (this != &o) {
    CRequest copy(o);
    hash_oid_ = std::move(copy.hash_oid_);
    hash_alg_ = copy.hash_alg_;
    hash_ = std::move(copy.hash_);
    data_hash_ = std::move(copy.data_hash_);
    have_hash_ = copy.have_hash_;
    cert_req_ = copy.cert_req_;
    use_nonce_ = copy.use_nonce_;
    policy_ = std::move(copy.policy_);
    conn_ = copy.conn_;
    http_status_ = copy.http_status_;
  }
  return *this;
}

CRequest::~CRequest() = default;

void CRequest::put_DataHashAlg(const char* oid) {
  const std::string text = oid ? oid : "";
  const uint32_t alg = azu::pki::hash_alg_of(text);
  if (alg == 0) throw_hr(AZU_NTE_BAD_ALGID);
  azu::crypto::Hash h;
  uint32_t rc = azu::crypto::Hash::create(alg, h);
  if (rc != 0) throw_hr(rc);
  hash_oid_ = text;
  hash_alg_ = alg;
  hash_ = std::move(h);
  data_hash_.clear();
  have_hash_ = false;
}

std::string CRequest::get_DataHashAlgOID() const { return hash_oid_; }

void CRequest::AddData(const BYTE* pb, DWORD cb) {
  if (!hash_.valid()) throw_hr(AZU_E_INVALID_STATE);  // no algorithm yet
  if (have_hash_) throw_hr(AZU_NTE_BAD_HASH_STATE);   // a ready hash was given
  if (cb != 0 && pb == nullptr) throw_hr(AZU_E_INVALIDARG);
  uint32_t rc = hash_.update({pb, cb});
  if (rc != 0) throw_hr(rc);
}

void CRequest::put_DataHash(const BYTE* pb, DWORD cb) {
  if (pb == nullptr || cb == 0) throw_hr(AZU_E_INVALIDARG);
  if (hash_alg_ != 0 && cb != azu::crypto::hash_length(hash_alg_)) throw_hr(AZU_NTE_BAD_LEN);
  data_hash_.assign(pb, pb + cb);
  have_hash_ = true;
}

std::vector<uint8_t> CRequest::hash_value() {
  if (have_hash_) return data_hash_;
  if (!hash_.valid()) throw_hr(AZU_E_INVALID_STATE);
  // The running hash stays open: more data may follow.
  azu::crypto::Hash copy = hash_.duplicate();
  if (!copy.valid()) throw_hr(AZU_NTE_FAIL);
  azu::crypto::Bytes v = copy.final();
  if (v.empty()) throw_hr(AZU_NTE_FAIL);
  return v;
}

void CRequest::get_DataHash(BYTE* pb, DWORD* pcb) { azu::pki::copy_out(hash_value(), pb, pcb); }

void CRequest::put_ClientCertificate(PCCERT_CONTEXT cert) {
  if (conn_.client_cert) CertFreeCertificateContext(conn_.client_cert);
  conn_.client_cert = cert ? CertDuplicateCertificateContext(cert) : nullptr;
}

std::vector<uint8_t> CRequest::Encode(std::vector<uint8_t>* nonce_out) {
  engine();
  if (hash_oid_.empty()) throw_hr(AZU_E_INVALID_STATE);
  std::vector<uint8_t> digest = hash_value();
  TsReqPtr req(TS_REQ_new());
  TS_MSG_IMPRINT* imprint = TS_MSG_IMPRINT_new();
  X509_ALGOR* algor = X509_ALGOR_new();
  ASN1_OBJECT* obj = OBJ_txt2obj(hash_oid_.c_str(), 1);
  bool ok = req && imprint && algor && obj;
  if (ok) {
    // SHA family with NULL parameters, GOST hashes without.
    const bool sha = hash_oid_.rfind("2.16.840.1.101.3.4.2.", 0) == 0 || hash_oid_ == kSha1;
    ok = X509_ALGOR_set0(algor, obj, sha ? V_ASN1_NULL : V_ASN1_UNDEF, nullptr) == 1;
    if (ok) obj = nullptr;
  }
  ok = ok && TS_MSG_IMPRINT_set_algo(imprint, algor) == 1 &&
       TS_MSG_IMPRINT_set_msg(imprint, digest.data(), static_cast<int>(digest.size())) == 1 &&
       TS_REQ_set_version(req.get(), 1) == 1 && TS_REQ_set_msg_imprint(req.get(), imprint) == 1 &&
       TS_REQ_set_cert_req(req.get(), cert_req_ ? 1 : 0) == 1;
  ASN1_OBJECT_free(obj);
  X509_ALGOR_free(algor);
  TS_MSG_IMPRINT_free(imprint);
  if (!ok) throw_hr(AZU_NTE_FAIL);
  if (!policy_.empty()) {
    ASN1_OBJECT* pol = OBJ_txt2obj(policy_.c_str(), 1);
    if (pol == nullptr) throw_hr(AZU_E_INVALIDARG);
    ok = TS_REQ_set_policy_id(req.get(), pol) == 1;
    ASN1_OBJECT_free(pol);
    if (!ok) throw_hr(AZU_NTE_FAIL);
  }
  if (nonce_out) nonce_out->clear();
  if (use_nonce_) {
    uint8_t n[8];
    if (azu::crypto::system_random(n, sizeof n) != 0) throw_hr(AZU_NTE_FAIL);
    n[0] = static_cast<uint8_t>((n[0] & 0x7F) | 0x01);  // positive, eight contents octets
    BIGNUM* bn = BN_bin2bn(n, sizeof n, nullptr);
    ASN1_INTEGER* ai = bn ? BN_to_ASN1_INTEGER(bn, nullptr) : nullptr;
    ok = ai && TS_REQ_set_nonce(req.get(), ai) == 1;
    ASN1_INTEGER_free(ai);
    BN_free(bn);
    if (!ok) throw_hr(AZU_NTE_FAIL);
    if (nonce_out) nonce_out->assign(n, n + sizeof n);
  }
  unsigned char* der = nullptr;
  int len = i2d_TS_REQ(req.get(), &der);
  return azu::pki::take_der(der, len);
}

CStamp CRequest::Send(bool verify) {
  std::vector<uint8_t> nonce;
  std::vector<uint8_t> answer =
      conn_.exchange("application/timestamp-query", [&] { return Encode(&nonce); }, http_status_);

  CStamp stamp;
  stamp.parse_response(answer);
  if (stamp.status_ >= 2) return stamp;  // a refusal, kept whole
  // Granted: the token must answer this very request.
  if (!stamp.has_token_) throw_hr(AZU_NTE_BAD_DATA);
  if (stamp.hash_oid_ != hash_oid_ || stamp.hash_ != hash_value()) throw_hr(AZU_CRYPT_E_HASH_VALUE);
  if (use_nonce_ && (!stamp.has_nonce_ || stamp.nonce_ != nonce)) throw_hr(AZU_NTE_BAD_DATA);
  if (verify) {
    HRESULT hr = stamp.Verify(nullptr, nullptr);
    if (hr != 0) throw_hr(static_cast<uint32_t>(hr));
  }
  return stamp;
}

// ---------------- CStamp ----------------

void CStamp::need_token() const {
  if (!has_token_) throw_hr(AZU_E_INVALID_STATE);
}

void CStamp::need_response() const {
  if (!has_token_ && !has_response_) throw_hr(AZU_E_INVALID_STATE);
}

void CStamp::parse_response(const std::vector<uint8_t>& resp) {
  engine();
  const unsigned char* p = resp.data();
  TsRespPtr r(d2i_TS_RESP(nullptr, &p, static_cast<long>(resp.size())));
  if (!r || p != resp.data() + resp.size()) throw_hr(AZU_NTE_BAD_DATA);
  TS_STATUS_INFO* si = TS_RESP_get_status_info(r.get());
  const long status = ASN1_INTEGER_get(TS_STATUS_INFO_get0_status(si));
  if (status < 0 || status > 5) throw_hr(AZU_NTE_BAD_DATA);
  CStamp s;
  s.has_response_ = true;
  s.response_ = resp;
  s.status_ = static_cast<DWORD>(status);
  if (const ASN1_BIT_STRING* bits = TS_STATUS_INFO_get0_failure_info(si)) {
    for (int n = 0; n < 32; ++n) {
      if (ASN1_BIT_STRING_get_bit(bits, n)) s.fail_info_ |= 1u << n;
    }
  }
  if (const STACK_OF(ASN1_UTF8STRING)* texts = TS_STATUS_INFO_get0_text(si)) {
    for (int i = 0; i < sk_ASN1_UTF8STRING_num(texts); ++i) {
      const ASN1_UTF8STRING* t = sk_ASN1_UTF8STRING_value(texts, i);
      if (!s.status_string_.empty()) s.status_string_ += L"\n";
      s.status_string_ += azu::pki::to_wide(
          std::string(reinterpret_cast<const char*>(ASN1_STRING_get0_data(t)), ASN1_STRING_length(t)));
    }
  }
  if (PKCS7* token = TS_RESP_get_token(r.get())) {
    unsigned char* der = nullptr;
    int n = i2d_PKCS7(token, &der);
    if (n <= 0) throw_hr(AZU_NTE_BAD_DATA);
    s.token_.assign(der, der + n);
    OPENSSL_free(der);
    s.parse_token();
  }
  // A granted stamp always carries its token.
  if (s.status_ < 2 && !s.has_token_) throw_hr(AZU_NTE_BAD_DATA);
  *this = std::move(s);
}

void CStamp::parse_token() {
  const unsigned char* p = token_.data();
  Pkcs7Ptr p7(d2i_PKCS7(nullptr, &p, static_cast<long>(token_.size())));
  if (!p7 || p != token_.data() + token_.size()) throw_hr(AZU_CRYPT_E_ASN1_CORRUPT);
  TstPtr tst(PKCS7_to_TS_TST_INFO(p7.get()));
  if (!tst) throw_hr(AZU_CRYPT_E_UNEXPECTED_MSG_TYPE);
  TS_MSG_IMPRINT* mi = TS_TST_INFO_get_msg_imprint(tst.get());
  const ASN1_OBJECT* alg = nullptr;
  X509_ALGOR_get0(&alg, nullptr, nullptr, TS_MSG_IMPRINT_get_algo(mi));
  hash_oid_ = oid_text(alg);
  const ASN1_OCTET_STRING* h = TS_MSG_IMPRINT_get_msg(mi);
  hash_.assign(ASN1_STRING_get0_data(h), ASN1_STRING_get0_data(h) + ASN1_STRING_length(h));
  policy_ = oid_text(TS_TST_INFO_get_policy_id(tst.get()));
  serial_ = integer_contents(TS_TST_INFO_get_serial(tst.get()));
  if (!azu::pki::asn1_time_to_systemtime(TS_TST_INFO_get_time(tst.get()), time_)) {
    throw_hr(AZU_CRYPT_E_ASN1_CORRUPT);
  }
  accuracy_ms_ = 0;
  if (TS_ACCURACY* acc = TS_TST_INFO_get_accuracy(tst.get())) {
    const ASN1_INTEGER* secs = TS_ACCURACY_get_seconds(acc);
    const ASN1_INTEGER* millis = TS_ACCURACY_get_millis(acc);
    const ASN1_INTEGER* micros = TS_ACCURACY_get_micros(acc);
    int64_t v = 0;
    if (secs) v += static_cast<int64_t>(ASN1_INTEGER_get(secs)) * 1000;
    if (millis) v += ASN1_INTEGER_get(millis);
    if (micros) v += ASN1_INTEGER_get(micros) / 1000;
    accuracy_ms_ = v;
  }
  ordering_ = TS_TST_INFO_get_ordering(tst.get()) != 0;
  const ASN1_INTEGER* nonce = TS_TST_INFO_get_nonce(tst.get());
  has_nonce_ = nonce != nullptr;
  nonce_ = integer_contents(nonce);
  tsa_name_.clear();
  tsa_name_der_.clear();
  if (GENERAL_NAME* gn = TS_TST_INFO_get_tsa(tst.get())) {
    unsigned char* der = nullptr;
    int n = i2d_GENERAL_NAME(gn, &der);
    if (n > 0) tsa_name_der_.assign(der, der + n);
    OPENSSL_free(der);
    int type = 0;
    void* value = GENERAL_NAME_get0_value(gn, &type);
    if (type == GEN_DIRNAME) {
      unsigned char* nd = nullptr;
      int nn = i2d_X509_NAME(static_cast<X509_name_st*>(value), &nd);
      if (nn > 0) {
        CERT_NAME_BLOB blob{static_cast<DWORD>(nn), nd};
        DWORD cch = CertNameToStrA(X509_ASN_ENCODING, &blob, CERT_X500_NAME_STR, nullptr, 0);
        std::string text(cch, '\0');
        CertNameToStrA(X509_ASN_ENCODING, &blob, CERT_X500_NAME_STR, text.data(), cch);
        text.resize(cch ? cch - 1 : 0);
        tsa_name_ = azu::pki::to_wide(text);
      }
      OPENSSL_free(nd);
    } else if (type == GEN_DNS || type == GEN_URI || type == GEN_EMAIL) {
      auto* s = static_cast<ASN1_IA5STRING*>(value);
      tsa_name_ = azu::pki::to_wide(
          std::string(reinterpret_cast<const char*>(ASN1_STRING_get0_data(s)), ASN1_STRING_length(s)));
    }
  }
  has_token_ = true;
}

void CStamp::Import(const BYTE* pb, DWORD cb, const CRequest*) {
  if (pb == nullptr || cb == 0) throw_hr(AZU_E_INVALIDARG);
  engine();
  std::vector<uint8_t> der(pb, pb + cb);
  azu::pki::DerElement top;
  std::vector<azu::pki::DerElement> kids;
  if (!azu::pki::der_read(der.data(), der.data() + der.size(), top) || top.tag != 0x30 ||
      top.total() != der.size() || !azu::pki::der_children(top, kids) || kids.empty()) {
    throw_hr(AZU_CRYPT_E_ASN1_CORRUPT);
  }
  if (kids[0].tag == 0x30) {  // a TimeStampResp: its status first
    CStamp s;
    s.parse_response(der);
    *this = std::move(s);
    return;
  }
  CStamp s;
  s.token_ = std::move(der);
  s.parse_token();
  *this = std::move(s);
}

void CStamp::Export(BYTE* pb, DWORD* pcb) const {
  need_response();
  azu::pki::copy_out(has_token_ ? token_ : response_, pb, pcb);
}

DWORD CStamp::get_Status() const {
  need_response();
  return status_;
}

DWORD CStamp::get_FailInfo() const {
  need_response();
  return fail_info_;
}

std::wstring CStamp::get_StatusString() const {
  need_response();
  return status_string_;
}

std::string CStamp::get_DataHashAlgOID() const {
  need_token();
  return hash_oid_;
}

void CStamp::get_DataHash(BYTE* pb, DWORD* pcb) const {
  need_token();
  azu::pki::copy_out(hash_, pb, pcb);
}

std::string CStamp::get_PolicyID() const {
  need_token();
  return policy_;
}

void CStamp::get_SerialNumber(BYTE* pb, DWORD* pcb) const {
  need_token();
  azu::pki::copy_out(serial_, pb, pcb);
}

SYSTEMTIME CStamp::get_Time() const {
  need_token();
  return time_;
}

int64_t CStamp::get_Accuracy() const {
  need_token();
  return accuracy_ms_;
}

bool CStamp::get_Ordering() const {
  need_token();
  return ordering_;
}

bool CStamp::get_HasNonce() const {
  need_token();
  return has_nonce_;
}

std::vector<uint8_t> CStamp::get_Nonce() const {
  need_token();
  return nonce_;
}

std::wstring CStamp::get_TsaName() const {
  need_token();
  return tsa_name_;
}

void CStamp::get_TsaNameBlob(BYTE* pb, DWORD* pcb) const {
  need_token();
  azu::pki::copy_out(tsa_name_der_, pb, pcb);
}

HCERTSTORE CStamp::get_Certificates() const {
  need_token();
  return azu::pki::memory_store(token_certificates());
}

CertificateSet CStamp::token_certificates() const {
  CmsPtr cms = decode_cms(token_);
  if (!cms) throw_hr(AZU_CRYPT_E_ASN1_CORRUPT);
  CertificateSet out;
  STACK_OF(X509)* certs = CMS_get1_certs(cms.get());
  for (int i = 0; i < sk_X509_num(certs); ++i) out.adopt(azu::pki::from_x509(sk_X509_value(certs, i)));
  sk_X509_pop_free(certs, X509_free);
  return out;
}

PCCERT_CONTEXT CStamp::get_TSACertificate(HCERTSTORE extra) const {
  need_token();
  CmsPtr cms = decode_cms(token_);
  if (!cms) throw_hr(AZU_CRYPT_E_ASN1_CORRUPT);
  CMS_SignerInfo* si = only_signer(cms.get());
  if (si == nullptr) throw_hr(AZU_NTE_BAD_DATA);
  CertificateSet candidates = token_certificates();
  azu::pki::add_store(candidates, extra);
  for (PCCERT_CONTEXT c : candidates.items()) {
    if (signer_is(si, c)) return CertDuplicateCertificateContext(c);
  }
  return nullptr;
}

HRESULT CStamp::Verify(PCCERT_CONTEXT cert, const void*) const {
  need_token();
  engine();
  CmsPtr cms = decode_cms(token_);
  if (!cms) return static_cast<HRESULT>(AZU_CRYPT_E_ASN1_CORRUPT);
  CMS_SignerInfo* si = only_signer(cms.get());
  if (si == nullptr) return static_cast<HRESULT>(AZU_NTE_BAD_DATA);
  PCCERT_CONTEXT signer = cert ? CertDuplicateCertificateContext(cert) : get_TSACertificate(nullptr);
  if (signer == nullptr) return static_cast<HRESULT>(AZU_CRYPT_E_NOT_FOUND);
  X509Ptr x(azu::pki::to_x509(signer));
  const bool bound = x && CMS_SignerInfo_cert_cmp(si, x.get()) == 0 && ess_names(si, signer);
  CertFreeCertificateContext(signer);
  if (!bound) return static_cast<HRESULT>(AZU_TRUST_E_TIME_STAMP);
  STACK_OF(X509)* sk = sk_X509_new_null();
  sk_X509_push(sk, x.get());
  const int ok = CMS_verify(cms.get(), sk, nullptr, nullptr, nullptr,
                            CMS_NO_SIGNER_CERT_VERIFY | CMS_NOINTERN | CMS_BINARY);
  sk_X509_free(sk);
  ERR_clear_error();
  return ok == 1 ? 0 : static_cast<HRESULT>(AZU_NTE_BAD_SIGNATURE);
}

HRESULT CStamp::VerifyCertificate(PCCERT_CONTEXT cert, HCERTSTORE extra, DWORD) const {
  if (cert == nullptr) return static_cast<HRESULT>(AZU_E_INVALIDARG);
  if (!azu::pki::has_eku(cert, kTimeStampingEku, true)) return static_cast<HRESULT>(AZU_CERT_E_WRONG_USAGE);
  return static_cast<HRESULT>(azu::pki::check_trust(cert, extra, false));
}

}  // namespace ZudaveRoz::PKI::TSP::Client
