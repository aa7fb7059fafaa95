// Enhancement of a signer: the signature time stamp (CAdES-T), then for CAdES-X Long Type 1 the
// chain, the signer's OCSP response, the intermediate CAs' CRLs, their references and values and
// the CAdES-C time stamp.
#include <openssl/x509.h>
// OpenSSL first: the kit header defines structure-type names that OpenSSL uses as types.
#include "azu/capi/chain/engine.h"
#include "internal.h"

#include <algorithm>
#include <memory>

#include "azu/ocsp/ocsp.h"
#include "azu/status.h"
#include "azu/support/trace.h"
#include "azu/tsp/tsp.h"

namespace azu::cades {

namespace {

using ZudaveRoz::PKI::HResultException;

constexpr uint32_t kRetrievalBudgetMs = 15000;
// The decoder's add-signer control (a CMSG_SIGNER_ENCODE_INFO).
constexpr DWORD kCtrlAddSigner = 6;

struct ChainPtr {
  PCCERT_CHAIN_CONTEXT p = nullptr;
  ~ChainPtr() { CertFreeCertificateChain(p); }
};
struct CertFree {
  void operator()(PCCERT_CONTEXT c) const { CertFreeCertificateContext(c); }
};
using CertPtr = std::unique_ptr<const CERT_CONTEXT, CertFree>;
struct StorePtr {
  HCERTSTORE p = nullptr;
  explicit StorePtr(HCERTSTORE s) : p(s) {}
  ~StorePtr() { CertCloseStore(p, 0); }
};

void add_unsigned(HCRYPTMSG msg, DWORD index, const Bytes& attr) {
  CMSG_CTRL_ADD_SIGNER_UNAUTH_ATTR_PARA para{};
  para.cbSize = sizeof para;
  para.dwSignerIndex = index;
  para.blob.cbData = static_cast<DWORD>(attr.size());
  para.blob.pbData = const_cast<BYTE*>(attr.data());
  if (!CryptMsgControl(msg, 0, CMSG_CTRL_ADD_SIGNER_UNAUTH_ATTR, &para)) fail_with(CSP_GetLastError());
}

std::string stamp_hash_oid(const CADES_SIGN_PARA& para, const Signer& s) {
  return para.szHashAlgorithm && *para.szHashAlgorithm ? para.szHashAlgorithm : s.digest_oid;
}

// A time-stamp token over data from the record's TSA.
Bytes time_stamp(const CADES_SIGN_PARA& para, const std::string& hash_oid, const Bytes& data) {
  const CADES_SERVICE_CONNECTION_PARA* tsa = para.pTspConnectionPara;
  if (tsa == nullptr || tsa->wszUri == nullptr || *tsa->wszUri == 0) fail_with(AZU_E_INVALIDARG);
  try {
    ZudaveRoz::PKI::TSP::Client::CRequest req;
    req.put_DataHashAlg(hash_oid.c_str());
    req.AddData(data.data(), static_cast<DWORD>(data.size()));
    req.put_TSAAddress(tsa->wszUri);
    if (const CADES_AUTH_PARA* a = tsa->pAuthPara) {
      req.put_TSAAuthType(a->dwAuthType);
      req.put_TSAUserName(a->wszUsername);
      req.put_TSAPassword(a->wszPassword);
      if (a->pClientCertificate) req.put_ClientCertificate(a->pClientCertificate);
    }
    apply_proxy(para.pProxyPara, req);
    ZudaveRoz::PKI::TSP::Client::CStamp stamp = req.Send(false);
    const DWORD status = stamp.get_Status();
    if (status >= 2) {
      SUPPORT_TRACE(SUPPORT_TRACE_INFO, "the TSA refused the time stamp: status %u", static_cast<unsigned>(status));
      fail_with(AZU_TRUST_E_TIME_STAMP);
    }
    DWORD cb = 0;
    stamp.Export(nullptr, &cb);
    Bytes token(cb);
    stamp.Export(token.data(), &cb);
    token.resize(cb);
    return token;
  } catch (const HResultException& e) {
    fail_with(static_cast<DWORD>(e.code()));
  }
}

// The attributes a signer will carry: those it has, which are kept, and the new ones, which are
// appended together once everything was obtained (a failure leaves the message as it was).
struct Attributes {
  const Signer& signer;
  std::vector<Bytes> added;

  // The attribute of that type: the signer's own, else a new one with the value make gives.
  template <class Make>
  Bytes ensure(const char* oid, Make&& make) {
    Bytes have = signer.unsigned_attribute(oid);
    if (!have.empty()) return have;
    added.push_back(attribute(oid, make()));
    return added.back();
  }
};

Bytes signature_stamp(const CADES_SIGN_PARA& para, Attributes& attrs) {
  const Signer& s = attrs.signer;
  return attrs.ensure(szOID_aa_signatureTimeStampToken, [&] { return time_stamp(para, stamp_hash_oid(para, s), s.signature); });
}

Bytes integer_of(const CRYPT_INTEGER_BLOB& le) {
  Bytes be(le.pbData, le.pbData + le.cbData);
  std::reverse(be.begin(), be.end());
  return tlv(0x02, be);
}

// OtherHashAlgAndValue ::= SEQUENCE { hashAlgorithm AlgorithmIdentifier, hashValue OCTET STRING }
Bytes other_hash(const std::string& oid, const Bytes& data) {
  Bytes alg = tlv(0x30, oid_element(oid));
  append(alg, tlv(0x04, hash_of(oid, data)));
  return tlv(0x30, alg);
}

// OtherCertID ::= SEQUENCE { otherCertHash, issuerSerial IssuerSerial { GeneralNames { [4] Name }, serial } }
Bytes other_cert_id(const std::string& oid, PCCERT_CONTEXT c) {
  Bytes id = other_hash(oid, Bytes(c->pbCertEncoded, c->pbCertEncoded + c->cbCertEncoded));
  const CERT_NAME_BLOB& issuer = c->pCertInfo->Issuer;
  Bytes serial = tlv(0x30, tlv(0xA4, issuer.pbData, issuer.cbData));
  append(serial, integer_of(c->pCertInfo->SerialNumber));
  append(id, tlv(0x30, serial));
  return tlv(0x30, id);
}

// The BasicOCSPResponse of a successful OCSPResponse { status, [0] { SEQUENCE { type, OCTET STRING } } }.
Bytes basic_response(const Bytes& response) {
  auto top = children_of(response.data(), response.size(), 0x30);
  if (top.size() < 2 || top[1].tag != 0xA0) fail_with(AZU_CRYPT_E_ASN1_BADTAG);
  std::vector<azu::pki::DerElement> inner, bytes;
  if (!azu::pki::der_children(top[1], inner) || inner.size() != 1 || !azu::pki::der_children(inner[0], bytes) ||
      bytes.size() != 2 || bytes[1].tag != 0x04) {
    fail_with(AZU_CRYPT_E_ASN1_BADTAG);
  }
  return Bytes(bytes[1].content, bytes[1].content + bytes[1].length);
}

// OcspIdentifier ::= SEQUENCE { ocspResponderID ResponderID, producedAt GeneralizedTime } from a
// BasicOCSPResponse { tbsResponseData { [0] version?, responderID, producedAt, ... }, ... }.
Bytes ocsp_identifier(const Bytes& basic) {
  auto top = children_of(basic.data(), basic.size(), 0x30);
  if (top.empty() || top[0].tag != 0x30) fail_with(AZU_CRYPT_E_ASN1_BADTAG);
  std::vector<azu::pki::DerElement> tbs;
  if (!azu::pki::der_children(top[0], tbs)) fail_with(AZU_CRYPT_E_ASN1_BADTAG);
  size_t at = !tbs.empty() && tbs[0].tag == 0xA0 ? 1 : 0;
  if (tbs.size() < at + 2 || tbs[at + 1].tag != 0x18) fail_with(AZU_CRYPT_E_ASN1_BADTAG);
  Bytes id = bytes_of(tbs[at]);
  append(id, bytes_of(tbs[at + 1]));
  return tlv(0x30, id);
}

struct OcspEvidence {
  Bytes basic;
  CertPtr responder;
};

std::wstring ocsp_address(const CADES_SIGN_PARA& para, const azu::chain::Cert& cert) {
  if (para.cAdditionalOCSPServices > 0 && para.rgAdditionalOCSPServices && para.rgAdditionalOCSPServices[0] &&
      *para.rgAdditionalOCSPServices[0]) {
    return para.rgAdditionalOCSPServices[0];
  }
  const std::vector<std::string> urls = cert.urls(true);
  if (urls.empty()) fail_with(AZU_CRYPT_E_NO_REVOCATION_CHECK);
  return azu::pki::to_wide(urls.front());
}

OcspEvidence signer_ocsp(const CADES_SIGN_PARA& para, PCCERT_CONTEXT signer, PCCERT_CONTEXT issuer) {
  azu::chain::Cert subject(CertDuplicateCertificateContext(signer));
  const std::wstring url = ocsp_address(para, subject);
  using ZudaveRoz::PKI::OCSP::Client::CRequest;
  using ZudaveRoz::PKI::OCSP::Client::CResponse;
  try {
    CRequest req;
    req.put_OCSPAddress(url.c_str());
    req.put_UseNonce(false);  // evidence for later checks (see CRequest::put_UseNonce)
    apply_proxy(para.pProxyPara, req);
    req.put_SRCertIDFromCert(signer, issuer, 0, nullptr);
    CResponse resp = req.Send(false);
    if (resp.get_Status() != 0) fail_with(AZU_CRYPT_E_REVOCATION_OFFLINE);
    if (resp.Verify(nullptr, nullptr) != 0) fail_with(AZU_TRUST_E_CERT_SIGNATURE);
    switch (resp.get_SRStatus(resp.get_SRIndexByCert(signer, issuer))) {
      case 0: break;
      case 1: fail_with(AZU_CRYPT_E_REVOKED);
      default: fail_with(AZU_CRYPT_E_NO_REVOCATION_CHECK);
    }
    OcspEvidence e;
    DWORD cb = 0;
    resp.Export(nullptr, &cb);
    Bytes der(cb);
    resp.Export(der.data(), &cb);
    e.basic = basic_response(der);
    e.responder.reset(resp.get_OCSPCertificate(nullptr));
    return e;
  } catch (const HResultException& ex) {
    fail_with(static_cast<DWORD>(ex.code()));
  }
}

void long_form(HCRYPTMSG msg, const CADES_SIGN_PARA& para, const Bytes& stamp_attr, Attributes& attrs) {
  const Signer& s = attrs.signer;
  StorePtr extra(merged_store(msg, para.hAdditionalStore));
  CertPtr signer(para.pSignerCert ? CertDuplicateCertificateContext(para.pSignerCert)
                                  : find_signer_cert(msg, *s.info, nullptr));
  if (!signer.get()) fail_with(AZU_CRYPT_E_SIGNER_NOT_FOUND);

  // 1. The chain, without revocation.
  CERT_CHAIN_PARA cpara{};
  cpara.cbSize = sizeof cpara;
  ChainPtr chain;
  if (!CertGetCertificateChain(nullptr, signer.get(), nullptr, extra.p, &cpara, 0, nullptr, &chain.p)) {
    fail_with(CSP_GetLastError());
  }
  CERT_CHAIN_POLICY_PARA policy{sizeof policy, 0, nullptr};
  CERT_CHAIN_POLICY_STATUS status{};
  status.cbSize = sizeof status;
  if (!CertVerifyCertificateChainPolicy(CERT_CHAIN_POLICY_BASE, chain.p, &policy, &status)) fail_with(CSP_GetLastError());
  if (status.dwError) fail_with(status.dwError);
  const CERT_SIMPLE_CHAIN& simple = *chain.p->rgpChain[0];
  if (simple.cElement < 2) fail_with(AZU_CERT_E_CHAINING);

  // 2. The signer's OCSP response.
  OcspEvidence ocsp = signer_ocsp(para, signer.get(), simple.rgpElement[1]->pCertContext);

  // 3. A CRL for every CA between the signer and the anchor.
  std::vector<Bytes> crls;
  azu::chain::Budget budget(kRetrievalBudgetMs, true);
  for (DWORD i = 1; i + 1 < simple.cElement; ++i) {
    azu::chain::Cert ca(CertDuplicateCertificateContext(simple.rgpElement[i]->pCertContext));
    azu::chain::Cert issuer(CertDuplicateCertificateContext(simple.rgpElement[i + 1]->pCertContext));
    PCCRL_CONTEXT crl = azu::chain::current_crl(ca, issuer, budget);
    if (!crl) fail_with(AZU_CRYPT_E_REVOCATION_OFFLINE);
    crls.emplace_back(crl->pbCrlEncoded, crl->pbCrlEncoded + crl->cbCrlEncoded);
    CertFreeCRLContext(crl);
  }

  // 4. References and values. The certificate values: the chain's CAs and the responder.
  std::vector<PCCERT_CONTEXT> values;
  for (DWORD i = 1; i < simple.cElement; ++i) values.push_back(simple.rgpElement[i]->pCertContext);
  bool responder_listed = ocsp.responder.get() == nullptr;
  for (PCCERT_CONTEXT c : values) responder_listed = responder_listed || azu::pki::same_cert(c, ocsp.responder.get());
  if (!responder_listed) values.push_back(ocsp.responder.get());

  const std::string& alg = s.digest_oid;
  Bytes cert_refs, cert_values;
  for (PCCERT_CONTEXT c : values) {
    append(cert_refs, other_cert_id(alg, c));
    append(cert_values, Bytes(c->pbCertEncoded, c->pbCertEncoded + c->cbCertEncoded));
  }
  // CrlOcspRef ::= SEQUENCE { crlids [0] CRLListID OPTIONAL, ocspids [1] OcspListID OPTIONAL }
  Bytes ocsp_id = ocsp_identifier(ocsp.basic);
  append(ocsp_id, other_hash(alg, ocsp.basic));
  Bytes rev_refs = tlv(0x30, tlv(0xA1, tlv(0x30, tlv(0x30, tlv(0x30, ocsp_id)))));
  Bytes crl_values;
  for (const Bytes& crl : crls) {
    append(rev_refs, tlv(0x30, tlv(0xA0, tlv(0x30, tlv(0x30, tlv(0x30, other_hash(alg, crl)))))));
    append(crl_values, crl);
  }
  // RevocationValues ::= SEQUENCE { crlVals [0] SEQUENCE OF CertificateList, ocspVals [1] SEQUENCE OF BasicOCSPResponse }
  Bytes rev_values;
  if (!crls.empty()) rev_values = tlv(0xA0, tlv(0x30, crl_values));
  append(rev_values, tlv(0xA1, tlv(0x30, ocsp.basic)));

  const Bytes refs_attr = attrs.ensure(szOID_aa_ets_certificateRefs, [&] { return tlv(0x30, cert_refs); });
  const Bytes rev_refs_attr = attrs.ensure(szOID_aa_ets_revocationRefs, [&] { return tlv(0x30, rev_refs); });
  attrs.ensure(szOID_aa_ets_certValues, [&] { return tlv(0x30, cert_values); });
  attrs.ensure(szOID_aa_ets_revocationValues, [&] { return tlv(0x30, rev_values); });

  // 5. The CAdES-C time stamp over the signature and 2.14, 2.21, 2.22 as the signer will carry them.
  attrs.ensure(szOID_aa_ets_escTimeStamp, [&] {
    return time_stamp(para, stamp_hash_oid(para, s), cades_c_input(s.signature, {stamp_attr, refs_attr, rev_refs_attr}));
  });
}

}  // namespace

}  // namespace azu::cades

using namespace azu::cades;

extern "C" {

BOOL CadesMsgEnhanceSignature(HCRYPTMSG msg, DWORD index, PCADES_SIGN_PARA para) {
  if (!msg || !para || para->dwSize < sizeof(CADES_SIGN_PARA) ||
      (para->dwCadesType != CADES_T && para->dwCadesType != CADES_X_LONG_TYPE_1)) {
    CSP_SetLastError(AZU_E_INVALIDARG);
    return FALSE;
  }
  try {
    Signer s = read_signer(msg, index);
    if (!s.signed_attr(szOID_aa_signingCertificateV2) && !s.signed_attr(szOID_aa_signingCertificate)) {
      fail_with(AZU_CRYPT_E_ATTRIBUTES_MISSING);
    }
    Attributes attrs{s, {}};
    const Bytes stamp_attr = signature_stamp(*para, attrs);
    if (para->dwCadesType == CADES_X_LONG_TYPE_1) long_form(msg, *para, stamp_attr, attrs);
    for (const Bytes& a : attrs.added) add_unsigned(msg, index, a);
    return TRUE;
  } catch (const Failure& f) {
    CSP_SetLastError(f.error);
    return FALSE;
  } catch (const std::bad_alloc&) {
    CSP_SetLastError(AZU_NTE_NO_MEMORY);
    return FALSE;
  }
}

BOOL CadesMsgAddEnhancedSignature(HCRYPTMSG msg, PCADES_SIGN_MESSAGE_PARA para) {
  if (!msg || !para || para->dwSize < sizeof(CADES_SIGN_MESSAGE_PARA) || !para->pSignerEncodeInfo ||
      !para->pCadesSignPara) {
    CSP_SetLastError(AZU_E_INVALIDARG);
    return FALSE;
  }
  DWORD count = 0;
  DWORD size = sizeof count;
  if (!CryptMsgGetParam(msg, CMSG_SIGNER_COUNT_PARAM, 0, &count, &size)) return FALSE;
  // The decoder's own control adds the signer (its attributes, its signature, its digest); its
  // failure and last error are passed on unchanged.
  if (!CryptMsgControl(msg, 0, kCtrlAddSigner, para->pSignerEncodeInfo)) return FALSE;
  return CadesMsgEnhanceSignature(msg, count, para->pCadesSignPara);
}

}  // extern "C"
