// Certificates as the chain engine sees them: names, key identifiers, CA flags and addresses.
#include <openssl/err.h>
#include "engine.h"

#include <cstring>

#include "azu/tsp/pki_client.h"

namespace azu::chain {

// The context's reference passes to this object, whose destructor gives it back, so callers that
// keep their own must duplicate it first. x stays null when the conversion fails, and add_store
// drops such a certificate.
Cert::Cert(PCCERT_CONTEXT c) : ctx(c), x(azu::pki::to_x509(c)) {
  if (x) X509_check_purpose(x, -1, 0);  // caches the extension flags
  // Errors left by parsing would stay in the thread's OpenSSL queue and look like the failure of a
  // later, unrelated call.
  ERR_clear_error();
}

Cert::~Cert() {
  X509_free(x);
  CertFreeCertificateContext(ctx);
}

bool Cert::same(const Cert& o) const { return azu::pki::same_cert(ctx, o.ctx); }

// The names are compared first, so the signature is verified only when subject and issuer match. A
// certificate that merely repeats its own name as issuer fails on the signature.
bool Cert::self_signed() const { return names_issuer(*this, *this) && signed_by(ctx, ctx); }

// A certificate without basicConstraints is no CA here, even a root with no extensions at all. A
// missing key usage restricts nothing, but one that is present must include keyCertSign.
bool Cert::is_ca() const {
  const uint32_t flags = X509_get_extension_flags(x);
  if (!(flags & EXFLAG_BCONS) || !(flags & EXFLAG_CA)) return false;
  return !(flags & EXFLAG_KUSAGE) || (X509_get_key_usage(x) & KU_KEY_CERT_SIGN);
}

bool Cert::may_sign_crls() const {
  return !(X509_get_extension_flags(x) & EXFLAG_KUSAGE) || (X509_get_key_usage(x) & KU_CRL_SIGN);
}

namespace {
// The match is case-sensitive and leaves out other schemes such as ldap, which the retrieval code
// is not given.
bool is_http(const std::string& url) { return url.rfind("http://", 0) == 0 || url.rfind("https://", 0) == 0; }

std::string uri_of(const GENERAL_NAME* gn) {
  if (gn == nullptr || gn->type != GEN_URI) return {};
  const ASN1_IA5STRING* s = gn->d.uniformResourceIdentifier;
  return std::string(reinterpret_cast<const char*>(ASN1_STRING_get0_data(s)), static_cast<size_t>(ASN1_STRING_length(s)));
}
}  // namespace

std::vector<std::string> Cert::urls(bool ocsp) const {
  std::vector<std::string> out;
  if (ocsp) {
    auto* aia = static_cast<AUTHORITY_INFO_ACCESS*>(X509_get_ext_d2i(x, NID_info_access, nullptr, nullptr));
    // An absent extension gives null, for which the count is -1: the loop does not run, and the
    // free call accepts null.
    for (int i = 0; i < sk_ACCESS_DESCRIPTION_num(aia); ++i) {
      const ACCESS_DESCRIPTION* ad = sk_ACCESS_DESCRIPTION_value(aia, i);
      if (OBJ_obj2nid(ad->method) != NID_ad_OCSP) continue;
      std::string u = uri_of(ad->location);
      if (is_http(u)) out.push_back(u);
    }
    AUTHORITY_INFO_ACCESS_free(aia);
  } else {
    auto* cdp = static_cast<CRL_DIST_POINTS*>(X509_get_ext_d2i(x, NID_crl_distribution_points, nullptr, nullptr));
    for (int i = 0; i < sk_DIST_POINT_num(cdp); ++i) {
      const DIST_POINT* dp = sk_DIST_POINT_value(cdp, i);
      // Type 0 is the full name. The other form, a name relative to the issuer, shares the same
      // union and carries no address, so reading fullname from it would be wrong.
      if (dp->distpoint == nullptr || dp->distpoint->type != 0) continue;
      const GENERAL_NAMES* names = dp->distpoint->name.fullname;
      for (int j = 0; j < sk_GENERAL_NAME_num(names); ++j) {
        std::string u = uri_of(sk_GENERAL_NAME_value(names, j));
        if (is_http(u)) out.push_back(u);
      }
    }
    CRL_DIST_POINTS_free(cdp);
  }
  ERR_clear_error();
  return out;
}

bool signed_by(PCCERT_CONTEXT subject, PCCERT_CONTEXT issuer) {
  // A failed match is normal while an issuer is being searched for, so the caller's last error is
  // put back.
  const DWORD saved = CSP_GetLastError();
  const BOOL ok = CryptVerifyCertificateSignature(0, X509_ASN_ENCODING, subject->pbCertEncoded, subject->cbCertEncoded,
                                                  &issuer->pCertInfo->SubjectPublicKeyInfo);
  CSP_SetLastError(saved);
  return ok != FALSE;
}

bool names_issuer(const Cert& subject, const Cert& issuer) {
  const DWORD saved = CSP_GetLastError();
  const BOOL names = CertCompareCertificateName(X509_ASN_ENCODING, &subject.ctx->pCertInfo->Issuer,
                                                &issuer.ctx->pCertInfo->Subject);
  CSP_SetLastError(saved);
  if (!names) return false;
  // The identifiers tell apart CA certificates of one name with different keys, as after a key
  // renewal. If either is missing, the names suffice and the signature decides.
  const ASN1_OCTET_STRING* aki = X509_get0_authority_key_id(subject.x);
  const ASN1_OCTET_STRING* ski = X509_get0_subject_key_id(issuer.x);
  return aki == nullptr || ski == nullptr || ASN1_OCTET_STRING_cmp(aki, ski) == 0;
}

}  // namespace azu::chain
