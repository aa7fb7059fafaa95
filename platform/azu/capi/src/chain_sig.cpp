// Name comparison and the signature check of signed blobs (certificates, CRLs, requests), which the
// chain engine and its callers build on.
#include <cstring>

#include "msg.h"

using namespace azu::capi;

extern "C" {

BOOL CertCompareCertificateName(DWORD enc, PCERT_NAME_BLOB a, PCERT_NAME_BLOB b) {
  if (!encoding_ok(enc) || !a || !b) return fail(AZU_E_INVALIDARG);
  if (a->cbData == b->cbData && (a->cbData == 0 || std::memcmp(a->pbData, b->pbData, a->cbData) == 0)) return TRUE;
  return fail(0);
}

BOOL CryptVerifyCertificateSignature(HCRYPTPROV, DWORD enc, const BYTE* pb, DWORD cb, PCERT_PUBLIC_KEY_INFO key) {
  if (!encoding_ok(enc) || !pb || !cb || !key) return fail(AZU_E_INVALIDARG);
  // SEQUENCE { toBeSigned ANY, signatureAlgorithm AlgorithmIdentifier, signature BIT STRING }
  Input in(pb, cb);
  azu::asn1::Reader seq;
  const uint8_t* tbs;
  size_t tbs_n;
  AlgId alg;
  const uint8_t* bits;
  size_t bits_n;
  int st = in.r.enter(ASN1_TAG_SEQUENCE, seq);
  if (!st) st = seq.raw(tbs, tbs_n);
  if (!st) st = get_algid(seq, alg);
  if (!st) st = seq.primitive(ASN1_TAG_BIT_STRING, bits, bits_n);
  if (!st) st = in.r.leave(seq);
  if (!st) st = in.r.finish();
  if (st) return fail(asn1_status(st));
  if (bits_n < 2 || bits[0] != 0) return fail(AZU_NTE_BAD_SIGNATURE);
  const ALG_ID hash_alg = CertOIDToAlgId(alg.oid.c_str());
  if (!hash_alg) return fail(AZU_NTE_BAD_ALGID);
  HCRYPTPROV prov = 0;
  if (!CryptAcquireContextA(&prov, nullptr, nullptr, PROV_RSA_AES, CRYPT_VERIFYCONTEXT)) return FALSE;
  msg::Bytes digest;
  DWORD err = msg::hash_bytes(prov, hash_alg, tbs, tbs_n, nullptr, 0, digest);
  CryptReleaseContext(prov, 0);
  if (!err) err = msg::verify_with_key(*key, hash_alg, digest, Blob{bits + 1, bits_n - 1});
  return err ? fail(err) : TRUE;
}

}  // extern "C"
