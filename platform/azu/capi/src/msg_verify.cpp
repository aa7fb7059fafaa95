// Signature verification of a decoded signed message (GOST R 34.10-2001/2012 and RSA PKCS #1
// v1.5), the certificate control and the detached-signature check.
#include <cstring>
#include <memory>

#include "azu/asn1/objid.h"
#include "azu/crypto/ec.h"
#include "azu/crypto/params.h"
#include "azu/crypto/rsa.h"
#include "msg_env.h"

namespace azu::capi::msg {

namespace {

const Attr* find_attr(const std::vector<Attr>& attrs, const char* oid) {
  for (const Attr& a : attrs)
    if (a.oid == oid) return &a;
  return nullptr;
}

}  // namespace

DWORD hash_bytes(HCRYPTPROV prov, ALG_ID alg, const uint8_t* p1, size_t n1, const uint8_t* p2, size_t n2, Bytes& out) {
  HCRYPTHASH h = 0;
  if (!CryptCreateHash(prov, alg, 0, 0, &h)) return AZU_NTE_BAD_ALGID;
  DWORD st = 0;
  DWORD cb = 0;
  if (!CryptHashData(h, p1, static_cast<DWORD>(n1), 0) || (n2 && !CryptHashData(h, p2, static_cast<DWORD>(n2), 0)) ||
      !CryptGetHashParam(h, HP_HASHVAL, nullptr, &cb, 0)) {
    st = CSP_GetLastError();
  } else {
    out.resize(cb);
    if (!CryptGetHashParam(h, HP_HASHVAL, out.data(), &cb, 0)) st = CSP_GetLastError();
  }
  CryptDestroyHash(h);
  return st;
}

namespace {

bool is_gost_key(const std::string& oid) {
  return oid == "1.2.643.2.2.19" || oid == "1.2.643.7.1.1.1.1" || oid == "1.2.643.7.1.1.1.2";
}

DWORD verify_gost(const CERT_PUBLIC_KEY_INFO& spki, const Bytes& digest, const Blob& sig) {
  LPCRYPT_PARAMS params = nullptr;
  Blob xy;
  if (!gost_public_key(spki.Algorithm.Parameters.pbData, spki.Algorithm.Parameters.cbData, spki.PublicKey.pbData,
                       spki.PublicKey.cbData, params, xy))
    return AZU_NTE_BAD_SIGNATURE;
  uint32_t st = gost3410_verify_digest(params, xy.p, xy.n, digest.data(), digest.size(), sig.p, sig.n);
  return st ? AZU_NTE_BAD_SIGNATURE : 0;
}

DWORD verify_rsa(const CERT_PUBLIC_KEY_INFO& spki, ALG_ID alg, const Bytes& digest, const Blob& sig) {
  Input in(spki.PublicKey.pbData, spki.PublicKey.cbData);
  asn1::Reader seq;
  const uint8_t *n, *e;
  size_t nn, en;
  if (in.r.enter(ASN1_TAG_SEQUENCE, seq) || seq.primitive(ASN1_TAG_INTEGER, n, nn) ||
      seq.primitive(ASN1_TAG_INTEGER, e, en) || in.r.leave(seq))
    return AZU_NTE_BAD_SIGNATURE;
  while (nn > 1 && n[0] == 0) ++n, --nn;
  azu::crypto::RsaPublicKey key{Bytes(n, n + nn), Bytes(e, e + en)};
  uint32_t st = azu::crypto::RsaVerifyPkcs1v15(key, alg, digest.data(), digest.size(), sig.p, sig.n);
  return st ? AZU_NTE_BAD_SIGNATURE : 0;
}

}  // namespace

DWORD verify_with_key(const CERT_PUBLIC_KEY_INFO& spki, ALG_ID hash_alg, const Bytes& digest, const Blob& sig) {
  std::string key_alg = spki.Algorithm.pszObjId ? spki.Algorithm.pszObjId : "";
  if (is_gost_key(key_alg)) return verify_gost(spki, digest, sig);
  if (key_alg == "1.2.840.113549.1.1.1") return verify_rsa(spki, hash_alg, digest, sig);
  return AZU_NTE_BAD_ALGID;
}

bool gost_public_key(const uint8_t* par, size_t par_n, const uint8_t* bits, size_t bits_n, LPCRYPT_PARAMS& params,
                     Blob& xy) {
  // Parameters: SEQUENCE { publicKeyParamSet OID, ... }; key: OCTET STRING of x || y little-endian.
  if (!par_n) return false;
  Input pin(par, par_n);
  asn1::Reader seq;
  std::string curve;
  if (pin.r.enter(ASN1_TAG_SEQUENCE, seq) || get_oid_text(seq, curve)) return false;
  auto oid = asn1::oid_from_text(curve);
  if (!oid) return false;
  params = crypt_params_curve_by_oid(&*oid);
  if (!params || !params->curve) return false;
  Input kin(bits, bits_n);
  const uint8_t* p;
  size_t n;
  if (kin.r.primitive(ASN1_TAG_OCTET_STRING, p, n) || kin.r.finish()) return false;
  xy = {p, n};
  return true;
}

DWORD verify_signer(Message& m, size_t i, const CERT_INFO* info) {
  if (m.flags & AZU_CMSG_STRUCTURE_ONLY_FLAG) return AZU_CRYPT_E_MSG_ERROR;
  if (!content_complete(m)) return AZU_CRYPT_E_STREAM_MSG_NOT_READY;
  const Signer& s = m.signers[i];
  ALG_ID alg = CertOIDToAlgId(s.digest.oid.c_str());
  if (!alg) return AZU_NTE_BAD_ALGID;
  if (DWORD st = finish_digests(m)) return st;
  const Bytes* content_digest = nullptr;
  for (size_t k = 0; k < m.digest_algs.size(); ++k)
    if (m.digest_algs[k].oid == s.digest.oid && !m.digests[k].empty()) content_digest = &m.digests[k];
  if (!content_digest) return AZU_NTE_BAD_ALGID;

  Bytes to_sign;
  if (s.has_signed) {
    const Attr* ct = find_attr(s.auth, szOID_RSA_contentType);
    const Attr* md = find_attr(s.auth, szOID_RSA_messageDigest);
    if (!ct || ct->values.size() != 1 || ct->values[0].n != m.content_type_der.size() ||
        std::memcmp(ct->values[0].p, m.content_type_der.data(), ct->values[0].n) != 0)
      return AZU_CRYPT_E_HASH_VALUE;
    if (!md || md->values.size() != 1) return AZU_CRYPT_E_HASH_VALUE;
    Input in(md->values[0].p, md->values[0].n);
    const uint8_t* p;
    size_t n;
    if (in.r.primitive(ASN1_TAG_OCTET_STRING, p, n) || in.r.finish() || n != content_digest->size() ||
        std::memcmp(p, content_digest->data(), n) != 0)
      return AZU_CRYPT_E_HASH_VALUE;
    // The signature covers the DER of the SET OF attributes: the [0] tag becomes 0x31.
    static const uint8_t kSet = 0x31;
    if (DWORD st = hash_bytes(m.hash_prov, alg, &kSet, 1, s.signed_attrs.p + 1, s.signed_attrs.n - 1, to_sign))
      return st;
  } else {
    to_sign = *content_digest;
  }

  return verify_with_key(info->SubjectPublicKeyInfo, alg, to_sign, s.signature);
}

}  // namespace azu::capi::msg

using namespace azu::capi;
using namespace azu::capi::msg;

extern "C" {

BOOL CryptMsgControl(HCRYPTMSG h, DWORD flags, DWORD type, const void* para) {
  Message* m = message_of(h);
  if (!m) return FALSE;
  if (m->env) return env_control(*m, flags, type, para);
  if (m->encoder) return fail(AZU_CRYPT_E_MSG_ERROR);
  if (flags & ~CMSG_CTRL_FLAG_NO_SIGNATURE_PROTECTION) return fail(AZU_E_INVALIDARG);
  try {
    switch (type) {
      case CMSG_CTRL_VERIFY_SIGNATURE: {
        auto* info = static_cast<const CERT_INFO*>(para);
        if (!info) return fail(AZU_E_INVALIDARG);
        if (!m->signers_done) return fail(AZU_CRYPT_E_STREAM_MSG_NOT_READY);
        for (size_t i = 0; i < m->signers.size(); ++i) {
          if (!signer_matches(m->signers[i], info)) continue;
          DWORD st = verify_signer(*m, i, info);
          return st ? fail(st) : TRUE;
        }
        return fail(AZU_CRYPT_E_SIGNER_NOT_FOUND);
      }
      case CMSG_CTRL_ADD_CERT: {
        auto* blob = static_cast<const CRYPT_DATA_BLOB*>(para);
        if (!blob || !blob->pbData || !blob->cbData) return fail(AZU_E_INVALIDARG);
        if (!m->certs_done) return fail(AZU_CRYPT_E_STREAM_MSG_NOT_READY);
        PCCERT_CONTEXT c =
            CertCreateCertificateContext(X509_ASN_ENCODING | PKCS_7_ASN_ENCODING, blob->pbData, blob->cbData);
        if (!c) return FALSE;
        CertFreeCertificateContext(c);
        Bytes der(blob->pbData, blob->pbData + blob->cbData);
        for (const Bytes& have : m->certs)
          if (have == der) return TRUE;  // an exact duplicate is not added twice
        if (m->certs.size() + m->other_certs.size() >= 4096) return fail(AZU_CRYPT_E_ASN1_LARGE);
        m->all_certs.push_back(der);
        m->certs.push_back(std::move(der));
        return TRUE;
      }
      case CMSG_CTRL_ADD_SIGNER: {
        DWORD st = add_signer(*m, static_cast<const CMSG_SIGNER_ENCODE_INFO*>(para));
        return st ? fail(st) : TRUE;
      }
      case CMSG_CTRL_ADD_CMS_SIGNER_INFO: {
        DWORD st = add_cms_signer(*m, static_cast<const CMSG_CMS_SIGNER_INFO*>(para));
        return st ? fail(st) : TRUE;
      }
      case CMSG_CTRL_ADD_SIGNER_UNAUTH_ATTR: {
        DWORD st = add_unauth_attr(*m, static_cast<const CMSG_CTRL_ADD_SIGNER_UNAUTH_ATTR_PARA*>(para));
        return st ? fail(st) : TRUE;
      }
      default:
        return fail(AZU_CRYPT_E_CONTROL_TYPE);
    }
  } catch (const std::bad_alloc&) {
    return fail(AZU_NTE_NO_MEMORY);
  }
}

BOOL CryptVerifyDetachedMessageSignature(PCRYPT_VERIFY_MESSAGE_PARA para, DWORD index, const BYTE* pb, DWORD cb,
                                         DWORD pieces, const BYTE* rgpb[], DWORD rgcb[], PCCERT_CONTEXT* signer_cert) {
  if (signer_cert) *signer_cert = nullptr;
  if (!para || para->cbSize < sizeof(CRYPT_VERIFY_MESSAGE_PARA) || !encoding_ok(para->dwMsgAndCertEncodingType) || !pb ||
      (pieces && (!rgpb || !rgcb)))
    return fail(AZU_E_INVALIDARG);
  std::unique_ptr<void, BOOL (*)(HCRYPTMSG)> msg(
      CryptMsgOpenToDecode(para->dwMsgAndCertEncodingType, CMSG_DETACHED_FLAG, 0, 0, nullptr, nullptr), CryptMsgClose);
  if (!msg) return FALSE;
  if (!CryptMsgUpdate(msg.get(), pb, cb, TRUE)) return FALSE;
  Message* m = message_of(msg.get());
  if (m->has_content) return fail(AZU_CRYPT_E_MSG_ERROR);  // not a detached signature
  for (DWORD i = 0; i < pieces; ++i)
    if (!CryptMsgUpdate(msg.get(), rgpb[i], rgcb[i], i + 1 == pieces)) return FALSE;
  if (!pieces && !CryptMsgUpdate(msg.get(), nullptr, 0, TRUE)) return FALSE;
  if (index >= m->signers.size()) return fail(AZU_CRYPT_E_INVALID_INDEX);
  const Signer& s = m->signers[index];
  PCCERT_CONTEXT cert = nullptr;
  if (para->pfnGetSignerCertificate) {
    DWORD cbi = 0;
    if (!CryptMsgGetParam(msg.get(), CMSG_SIGNER_CERT_INFO_PARAM, index, nullptr, &cbi)) return FALSE;
    std::vector<uint64_t> block((cbi + 7) / 8 + 1);
    if (!CryptMsgGetParam(msg.get(), CMSG_SIGNER_CERT_INFO_PARAM, index, block.data(), &cbi)) return FALSE;
    HCERTSTORE store = AzuMsgOpenCertStore(msg.get());
    cert = para->pfnGetSignerCertificate(para->pvGetArg, para->dwMsgAndCertEncodingType,
                                         reinterpret_cast<PCERT_INFO>(block.data()), store);
    CertCloseStore(store, 0);
  } else {
    long ci = find_signer_cert(*m, s);
    if (ci >= 0)
      cert = CertCreateCertificateContext(X509_ASN_ENCODING | PKCS_7_ASN_ENCODING, m->certs[ci].data(),
                                          static_cast<DWORD>(m->certs[ci].size()));
  }
  if (!cert) return fail(AZU_CRYPT_E_SIGNER_NOT_FOUND);
  DWORD st = signer_matches(s, cert->pCertInfo) ? verify_signer(*m, index, cert->pCertInfo) : AZU_CRYPT_E_SIGNER_NOT_FOUND;
  if (st) {
    CertFreeCertificateContext(cert);
    return fail(st);
  }
  if (signer_cert) *signer_cert = cert;
  else CertFreeCertificateContext(cert);
  return TRUE;
}

}  // extern "C"
