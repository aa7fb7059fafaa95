// Verification of a signer as CMS, CAdES-T or CAdES-X Long Type 1, from what the message carries.
#include <cstring>
#include <new>

#include "azu/ocsp/ocsp.h"
#include "azu/status.h"
#include "azu/tsp/tsp.h"
#include "internal.h"

namespace azu::cades {

namespace {

using ZudaveRoz::PKI::HResultException;

// In seconds, 300. With a signature stamp at 12:00:00, check_revocation accepts a response
// produced at 11:55:00 and refuses one produced at 11:54:59.
constexpr int64_t kProducedAtSkew = 5 * 60;

// A check that failed, with the status it gives and the reason.
struct Verdict {
  DWORD status;
  DWORD error;
};
// Verdict and Failure end differently. CadesMsgVerifySignature turns a Verdict into dwStatus and
// dwError and returns TRUE, while a Failure makes the call itself return FALSE.
[[noreturn]] void verdict(DWORD status, DWORD error) { throw Verdict{status, error}; }

// Owns the store and closes it when the scope ends, also when a verdict is thrown. It must not be
// copied, since each copy would close the same handle.
struct StorePtr {
  HCERTSTORE p = nullptr;
  explicit StorePtr(HCERTSTORE s) : p(s) {}
  ~StorePtr() { CertCloseStore(p, 0); }
};

FILETIME filetime_of(const SYSTEMTIME& st) {
  // FILETIME counts 100 ns ticks from 1601, and 11644473600 is the number of seconds from there to
  // 1970. A second is 10000000 ticks and a millisecond 10000, so 1970-01-01 00:00:00.005 gives
  // 116444736000050000.
  const uint64_t t = static_cast<uint64_t>(CSP_SystemTimeToUnixTime(&st) + 11644473600ll) * 10000000ull + st.wMilliseconds * 10000ull;
  return FILETIME{static_cast<DWORD>(t), static_cast<DWORD>(t >> 32)};
}

// A time-stamp token over data: imprint, signature and ESS binding, and a trusted TSA certificate
// with the critical timeStamping usage. Its genTime when all holds.
SYSTEMTIME checked_stamp(const Bytes& token, const Bytes& data, DWORD status) {
  // The caller chooses the status, so the same steps serve the signature stamp and the CAdES-C
  // stamp. A verdict thrown inside the try passes both handlers, which only translate library
  // errors and Failure into that status.
  try {
    ZudaveRoz::PKI::TSP::Client::CStamp stamp;
    stamp.Import(token.data(), static_cast<DWORD>(token.size()), nullptr);
    DWORD cb = 0;
    // The first call asks for the size only; the second fills the buffer.
    stamp.get_DataHash(nullptr, &cb);
    Bytes imprint(cb);
    stamp.get_DataHash(imprint.data(), &cb);
    if (hash_of(stamp.get_DataHashAlgOID(), data) != imprint) verdict(status, AZU_CRYPT_E_HASH_VALUE);
    if (HRESULT hr = stamp.Verify(nullptr, nullptr)) verdict(status, static_cast<DWORD>(hr));
    PCCERT_CONTEXT tsa = stamp.get_TSACertificate(nullptr);
    if (!tsa) verdict(status, AZU_CRYPT_E_NOT_FOUND);
    // The result is kept so that the TSA certificate is freed before a verdict can leave the
    // function.
    const HRESULT hr = stamp.VerifyCertificate(tsa, nullptr, 0);
    CertFreeCertificateContext(tsa);
    if (hr) verdict(status, static_cast<DWORD>(hr));
    return stamp.get_Time();
  } catch (const HResultException& e) {
    verdict(status, static_cast<DWORD>(e.code()));
  } catch (const Failure& f) {
    verdict(status, f.error);
  }
}

// Declared by the caller and filled by check_chain, so the chain is released even when the policy
// check throws after it was built.
struct ChainPtr {
  PCCERT_CHAIN_CONTEXT p = nullptr;
  ~ChainPtr() { CertFreeCertificateChain(p); }
};

// The signer's chain at the moment, to a "ROOT" anchor, without revocation.
void check_chain(PCCERT_CONTEXT cert, HCERTSTORE extra, const SYSTEMTIME& at, ChainPtr& chain) {
  CERT_CHAIN_PARA para{};
  para.cbSize = sizeof para;
  // Validity is judged at the given moment and not now, so a certificate that has expired since
  // the signature was stamped can still pass.
  FILETIME ft = filetime_of(at);
  if (!CertGetCertificateChain(nullptr, cert, &ft, extra, &para, 0, nullptr, &chain.p)) {
    verdict(CADES_VERIFY_INVALID_CHAIN, CSP_GetLastError());
  }
  CERT_CHAIN_POLICY_PARA policy{sizeof policy, 0, nullptr};
  CERT_CHAIN_POLICY_STATUS status{};
  status.cbSize = sizeof status;
  // The return value tells whether the policy could be checked, and dwError tells the outcome.
  // Both are needed, because a bad chain is reported with a TRUE return.
  if (!CertVerifyCertificateChainPolicy(CERT_CHAIN_POLICY_BASE, chain.p, &policy, &status) || status.dwError) {
    verdict(CADES_VERIFY_INVALID_CHAIN, status.dwError ? status.dwError : CSP_GetLastError());
  }
}

// The OtherHash of a reference: OCTET STRING (SHA-1) or SEQUENCE { AlgorithmIdentifier, OCTET STRING }.
struct RefHash {
  std::string oid;
  Bytes value;
};

// Dotted text from the content octets of an OID. Each octet gives 7 bits, and a set top bit means
// the number goes on: 2A 86 48 becomes 1.2.840, since 6 * 128 + 72 is 840.
std::string oid_text(const azu::pki::DerElement& e) {
  std::string out;
  uint64_t v = 0;
  bool first = true;
  for (size_t i = 0; i < e.length; ++i) {
    v = (v << 7) | (e.content[i] & 0x7F);
    if (e.content[i] & 0x80) continue;
    if (first) {
      // The first number packs two arcs as 40 * top + second. Under tops 0 and 1 the second arc
      // stays below 40, so 80 and above belongs to top 2: 42 gives 1.2 and 85 gives 2.5.
      const uint64_t top = v < 80 ? v / 40 : 2;
      out = std::to_string(top) + "." + std::to_string(v - top * 40);
      first = false;
    } else {
      out += "." + std::to_string(v);
    }
    v = 0;
  }
  return out;
}

RefHash ref_hash(const azu::pki::DerElement& e) {
  if (e.tag == 0x04) return RefHash{"1.3.14.3.2.26", Bytes(e.content, e.content + e.length)};
  std::vector<azu::pki::DerElement> kids, alg;
  if (e.tag != 0x30 || !azu::pki::der_children(e, kids) || kids.size() != 2 || kids[1].tag != 0x04 ||
      !azu::pki::der_children(kids[0], alg) || alg.empty() || alg[0].tag != 0x06) {
    verdict(CADES_VERIFY_INVALID_REFS, AZU_CRYPT_E_ASN1_BADTAG);
  }
  return RefHash{oid_text(alg[0]), Bytes(kids[1].content, kids[1].content + kids[1].length)};
}

// Hashes each value with the reference's own algorithm until one fits, so the order of the values
// does not matter. With no values the answer is false.
bool matches_one(const RefHash& h, const std::vector<Bytes>& values) {
  for (const Bytes& v : values) {
    if (hash_of(h.oid, v) == h.value) return true;
  }
  return false;
}

std::vector<azu::pki::DerElement> kids_or(const azu::pki::DerElement& e, DWORD status) {
  std::vector<azu::pki::DerElement> kids;
  if (!azu::pki::der_children(e, kids)) verdict(status, AZU_CRYPT_E_ASN1_BADTAG);
  return kids;
}

struct Values {
  std::vector<Bytes> certs, crls, ocsps;
};

std::vector<Bytes> items_of(const CADES_BLOB_ARRAY* arr) {
  std::vector<Bytes> out;
  // A null array gives an empty list. The bytes are copied, which lets read_values free the arrays
  // right after.
  for (DWORD i = 0; arr && i < arr->cBlob; ++i) out.emplace_back(arr->rgBlob[i].pbData, arr->rgBlob[i].pbData + arr->rgBlob[i].cbData);
  return out;
}

Values read_values(const Signer& s) {
  Values v;
  PCADES_BLOB_ARRAY certs = nullptr, crls = nullptr, ocsps = nullptr;
  auto* info = const_cast<PCMSG_SIGNER_INFO>(s.info);
  if (!CadesMsgGetCertificateValuesEx(info, &certs) || !CadesMsgGetRevocationValuesEx(info, &crls, &ocsps)) {
    CadesFreeBlobArray(certs);
    verdict(CADES_VERIFY_INVALID_REFS, CSP_GetLastError());
  }
  v.certs = items_of(certs);
  v.crls = items_of(crls);
  v.ocsps = items_of(ocsps);
  CadesFreeBlobArray(certs);
  CadesFreeBlobArray(crls);
  CadesFreeBlobArray(ocsps);
  return v;
}

// Every reference of 2.21 and 2.22 is matched by a value's hash.
void check_refs(const Signer& s, const Values& v) {
  const Bytes cert_refs = s.unsigned_value(szOID_aa_ets_certificateRefs);
  // Within a certificate reference the first child is the hash; a reference with no children is
  // refused before parts[0] is read.
  for (const auto& id : children_of(cert_refs.data(), cert_refs.size(), 0x30)) {
    auto parts = kids_or(id, CADES_VERIFY_INVALID_REFS);
    if (parts.empty() || !matches_one(ref_hash(parts[0]), v.certs)) verdict(CADES_VERIFY_INVALID_REFS, AZU_CRYPT_E_HASH_VALUE);
  }
  const Bytes rev_refs = s.unsigned_value(szOID_aa_ets_revocationRefs);
  for (const auto& ref : children_of(rev_refs.data(), rev_refs.size(), 0x30)) {
    for (const auto& choice : kids_or(ref, CADES_VERIFY_INVALID_REFS)) {
      // [0] CRLListID { SEQUENCE OF CrlValidatedID { crlHash, ... } }; [1] OcspListID { SEQUENCE OF
      // OcspResponsesID { OcspIdentifier, ocspRepHash OPTIONAL } }.
      auto list = kids_or(choice, CADES_VERIFY_INVALID_REFS);
      if (list.size() != 1) verdict(CADES_VERIFY_INVALID_REFS, AZU_CRYPT_E_ASN1_BADTAG);
      auto seq = kids_or(list[0], CADES_VERIFY_INVALID_REFS);
      if (seq.size() != 1) verdict(CADES_VERIFY_INVALID_REFS, AZU_CRYPT_E_ASN1_BADTAG);
      for (const auto& id : kids_or(seq[0], CADES_VERIFY_INVALID_REFS)) {
        auto parts = kids_or(id, CADES_VERIFY_INVALID_REFS);
        if (choice.tag == 0xA0) {
          if (parts.empty() || !matches_one(ref_hash(parts[0]), v.crls)) verdict(CADES_VERIFY_INVALID_REFS, AZU_CRYPT_E_HASH_VALUE);
        } else if (choice.tag == 0xA1) {
          // A response entry with a single part carries no hash, so there is nothing to compare.
          // For a CRL entry the hash is required, and an empty entry is refused.
          if (parts.size() >= 2 && !matches_one(ref_hash(parts[1]), v.ocsps)) {
            verdict(CADES_VERIFY_INVALID_REFS, AZU_CRYPT_E_HASH_VALUE);
          }
        }
      }
    }
  }
}

// issuer signed the CRL, which names issuer and does not list cert.
bool crl_covers(const Bytes& der, PCCERT_CONTEXT cert, PCCERT_CONTEXT issuer) {
  // The last error is put back at the end, so trying a CRL that does not fit leaves no trace in
  // it.
  const DWORD saved = CSP_GetLastError();
  PCCRL_CONTEXT crl = CertCreateCRLContext(X509_ASN_ENCODING, der.data(), static_cast<DWORD>(der.size()));
  // The conditions run in order and stop at the first false one: a CRL that does not parse is
  // never dereferenced, and the entry loop below is then skipped too.
  bool ok = crl && CertCompareCertificateName(X509_ASN_ENCODING, &crl->pCrlInfo->Issuer, &issuer->pCertInfo->Subject) &&
            CryptVerifyCertificateSignature(0, X509_ASN_ENCODING, crl->pbCrlEncoded, crl->cbCrlEncoded,
                                            &issuer->pCertInfo->SubjectPublicKeyInfo);
  for (DWORD i = 0; ok && i < crl->pCrlInfo->cCRLEntry; ++i) {
    const CRYPT_INTEGER_BLOB& s = crl->pCrlInfo->rgCRLEntry[i].SerialNumber;
    const CRYPT_INTEGER_BLOB& c = cert->pCertInfo->SerialNumber;
    if (s.cbData == c.cbData && std::memcmp(s.pbData, c.pbData, s.cbData) == 0) ok = false;
  }
  CertFreeCRLContext(crl);
  CSP_SetLastError(saved);
  return ok;
}

// The embedded OCSP response answers good for the signer, from an authorised responder, produced
// no earlier than the signature time stamp allows; every intermediate CA is covered by a CRL.
void check_revocation(const Values& v, const CERT_SIMPLE_CHAIN& chain, HCERTSTORE extra, const SYSTEMTIME& stamp_time) {
  // Element 0 is the signer and element 1 its issuer. Both are needed to find the answer for the
  // signer, so a chain of one certificate is refused.
  if (v.ocsps.empty() || chain.cElement < 2) verdict(CADES_VERIFY_INVALID_REVOCATION, AZU_CRYPT_E_NO_REVOCATION_CHECK);
  PCCERT_CONTEXT cert = chain.rgpElement[0]->pCertContext, issuer = chain.rgpElement[1]->pCertContext;
  try {
    ZudaveRoz::PKI::OCSP::Client::CResponse resp;
    resp.Import(v.ocsps[0].data(), static_cast<DWORD>(v.ocsps[0].size()), nullptr);
    PCCERT_CONTEXT responder = resp.get_OCSPCertificate(extra);
    // A responder that was not found becomes an error code here, so that one test after the
    // release handles both cases.
    const HRESULT hr = responder ? resp.Verify(responder, nullptr) : static_cast<HRESULT>(AZU_CRYPT_E_NOT_FOUND);
    CertFreeCertificateContext(responder);
    if (hr) verdict(CADES_VERIFY_INVALID_REVOCATION, static_cast<DWORD>(hr));
    if (resp.get_SRStatus(resp.get_SRIndexByCert(cert, issuer)) != 0) {
      verdict(CADES_VERIFY_INVALID_REVOCATION, AZU_CRYPT_E_REVOKED);
    }
    const SYSTEMTIME produced = resp.get_ProducedAt();
    if (CSP_SystemTimeToUnixTime(&produced) < CSP_SystemTimeToUnixTime(&stamp_time) - kProducedAtSkew) {
      verdict(CADES_VERIFY_INVALID_REVOCATION, AZU_CRYPT_E_REVOCATION_OFFLINE);
    }
  } catch (const HResultException& e) {
    verdict(CADES_VERIFY_INVALID_REVOCATION, static_cast<DWORD>(e.code()));
  }
  // The signer is answered by OCSP and the last element has no issuer above it, so both are left
  // out. For signer, intermediate and root only i = 1 is checked, against element 2; a chain of
  // two needs no CRL.
  for (DWORD i = 1; i + 1 < chain.cElement; ++i) {
    bool covered = false;
    for (const Bytes& crl : v.crls) {
      covered = covered || crl_covers(crl, chain.rgpElement[i]->pCertContext, chain.rgpElement[i + 1]->pCertContext);
    }
    if (!covered) verdict(CADES_VERIFY_INVALID_REVOCATION, AZU_CRYPT_E_REVOCATION_OFFLINE);
  }
}

// The first failed check decides the status, so the order matters: signature, signing certificate,
// signature stamp, chain at the stamp's time, and for the long type the CAdES-C stamp, the
// references and the revocation. Type 0 stops after the signing certificate.
void verify_signer(HCRYPTMSG msg, const Signer& s, DWORD type, HCERTSTORE given, PCCERT_CONTEXT cert) {
  if (!cert) verdict(CADES_VERIFY_INVALID_SIGNING_CERT, AZU_CRYPT_E_SIGNER_NOT_FOUND);
  if (!CryptMsgControl(msg, 0, CMSG_CTRL_VERIFY_SIGNATURE, cert->pCertInfo)) {
    const DWORD err = CSP_GetLastError();
    // These two errors speak of the state of the message and not of the signature, so the call
    // fails and no status is given.
    if (err == AZU_CRYPT_E_STREAM_MSG_NOT_READY || err == AZU_CRYPT_E_MSG_ERROR) fail_with(err);
    verdict(CADES_VERIFY_INVALID_SIGNATURE, err);
  }
  bool missing = false;
  // A signing-certificate attribute that does not match fails for each type. One that is absent is
  // accepted for type 0 only.
  if (!signing_cert_matches(s, cert, missing) && (!missing || type != 0)) {
    verdict(missing ? CADES_VERIFY_MISSING_ATTRIBUTES : CADES_VERIFY_INVALID_SIGNING_CERT,
            missing ? AZU_CRYPT_E_ATTRIBUTES_MISSING : AZU_CRYPT_E_HASH_VALUE);
  }
  if (type == 0) return;
  const Bytes token = s.unsigned_value(szOID_aa_signatureTimeStampToken);
  if (token.empty()) verdict(CADES_VERIFY_MISSING_ATTRIBUTES, AZU_CRYPT_E_ATTRIBUTES_MISSING);
  // Presence is checked before the stamps, so an absent attribute is reported as missing and not
  // as an invalid value.
  if (type == CADES_X_LONG_TYPE_1) {
    for (const char* oid : {szOID_aa_ets_certificateRefs, szOID_aa_ets_revocationRefs, szOID_aa_ets_certValues,
                            szOID_aa_ets_revocationValues, szOID_aa_ets_escTimeStamp}) {
      if (!s.unsigned_attr(oid)) verdict(CADES_VERIFY_MISSING_ATTRIBUTES, AZU_CRYPT_E_ATTRIBUTES_MISSING);
    }
  }
  const SYSTEMTIME stamp_time = checked_stamp(token, s.signature, CADES_VERIFY_INVALID_TIME_STAMP);
  StorePtr extra(merged_store(msg, given));
  Values values;
  if (type == CADES_X_LONG_TYPE_1) {
    values = read_values(s);
    // The carried certificates must enter the store before the chain is built, so that an
    // intermediate found only in the message can be used.
    add_encoded_certs(extra.p, values.certs);
  }
  // Declared after the store, so the chain is freed before the store is closed. It stays alive for
  // check_revocation.
  ChainPtr chain;
  check_chain(cert, extra.p, stamp_time, chain);
  if (type != CADES_X_LONG_TYPE_1) return;
  // The time of this stamp is not used; the signature stamp's time stays the reference moment.
  checked_stamp(s.unsigned_value(szOID_aa_ets_escTimeStamp), cades_c_input(s), CADES_VERIFY_INVALID_CADES_C);
  // Parsing and hashing the references can raise Failure. It is translated here, so that malformed
  // references give a status and do not fail the call.
  try {
    check_refs(s, values);
  } catch (const Failure& f) {
    verdict(CADES_VERIFY_INVALID_REFS, f.error);
  }
  check_revocation(values, *chain.p->rgpChain[0], extra.p, stamp_time);
}

}  // namespace

}  // namespace azu::cades

using namespace azu::cades;

extern "C" {

// Looks only at which attributes are present and verifies none of them. The types nest: CADES_T
// adds the signature stamp to the signing-certificate attribute, and the long type adds five more.
BOOL CadesMsgIsType(HCRYPTMSG msg, DWORD index, DWORD type, BOOL* result) {
  if (!msg || !result) {
    CSP_SetLastError(AZU_E_INVALIDARG);
    return FALSE;
  }
  *result = FALSE;
  try {
    Signer s = read_signer(msg, index);
    bool is = s.signed_attr(szOID_aa_signingCertificateV2) || s.signed_attr(szOID_aa_signingCertificate);
    if (type == CADES_T || type == CADES_X_LONG_TYPE_1) is = is && s.unsigned_attr(szOID_aa_signatureTimeStampToken);
    if (type == CADES_X_LONG_TYPE_1) {
      for (const char* oid : {szOID_aa_ets_certificateRefs, szOID_aa_ets_revocationRefs, szOID_aa_ets_certValues,
                              szOID_aa_ets_revocationValues, szOID_aa_ets_escTimeStamp}) {
        is = is && s.unsigned_attr(oid);
      }
    } else if (type != CADES_BES && type != CADES_T) {
      fail_with(AZU_E_INVALIDARG);
    }
    *result = is ? TRUE : FALSE;
    return TRUE;
  } catch (const Failure& f) {
    CSP_SetLastError(f.error);
    return FALSE;
  }
}

// TRUE means that the verification ran; the outcome is in dwStatus, which stays 0 when no check
// failed. The output is cleared first, so it is null whenever FALSE is returned after a non-null
// out was given.
BOOL CadesMsgVerifySignature(HCRYPTMSG msg, DWORD index, PCADES_VERIFICATION_PARA para, PCADES_VERIFICATION_INFO* out) {
  if (out) *out = nullptr;
  if (!msg || !para || para->dwSize < sizeof(CADES_VERIFICATION_PARA) || !out) {
    CSP_SetLastError(AZU_E_INVALIDARG);
    return FALSE;
  }
  // Other types, CADES_BES among them, are verified as plain CMS.
  const DWORD type = para->dwCadesType == CADES_T || para->dwCadesType == CADES_X_LONG_TYPE_1 ? para->dwCadesType : 0;
  try {
    Signer s = read_signer(msg, index);
    auto* info = new CADES_VERIFICATION_INFO{};
    info->dwSize = sizeof *info;
    // The record owns this certificate, which CadesFreeVerificationInfo releases. It may be null;
    // verify_signer then gives the invalid signing certificate status.
    info->pSignerCert = find_signer_cert(msg, *s.info, para->hStore);
    try {
      verify_signer(msg, s, type, para->hStore, info->pSignerCert);
    } catch (const Verdict& v) {
      info->dwStatus = v.status;
      info->dwError = v.error;
    } catch (...) {
      // Only a Verdict is a result. For other exceptions the record and its certificate are freed
      // before the outer handlers set the last error.
      CadesFreeVerificationInfo(info);
      throw;
    }
    *out = info;
    return TRUE;
  } catch (const Failure& f) {
    CSP_SetLastError(f.error);
  } catch (const std::bad_alloc&) {
    CSP_SetLastError(AZU_NTE_NO_MEMORY);
  }
  return FALSE;
}

BOOL CadesFreeVerificationInfo(PCADES_VERIFICATION_INFO info) {
  if (info) {
    CertFreeCertificateContext(info->pSignerCert);
    delete info;
  }
  return TRUE;
}

}  // extern "C"
