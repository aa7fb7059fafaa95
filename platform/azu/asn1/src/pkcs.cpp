// PBKDF2 parameters, the RSA public key and the AES initial vector.
#include "azu/asn1/pkcs.h"

#include <cstring>

namespace azu::asn1 {

namespace {

const uint8_t kNull[2] = {0x05, 0x00};

ASN1AlgorithmIdentifier default_prf() {
  ASN1AlgorithmIdentifier a{};
  static const uint32_t arcs[] = {1, 2, 840, 113549, 2, 7};
  asn1_objid_set(&a.algorithm, arcs, 6);
  a.present = ASN1_ALGID_PARAMETERS;
  a.parameters.numocts = 2;
  a.parameters.data = kNull;
  return a;
}

bool is_default_prf(const ASN1AlgorithmIdentifier& a) {
  ASN1AlgorithmIdentifier d = default_prf();
  return asn1_objid_equal(&a.algorithm, &d.algorithm) && asn1_algid_has_null_parameters(&a);
}

}  // namespace

int enc_PBKDF2_params(Writer& w, const ASN1PBKDF2_params& v, int tagging) {
  if (v.iterationCount < 1) return w.diag().constraint("pvalue->iterationCount", v.iterationCount);
  size_t mark = w.size();
  if (!is_default_prf(v.prf)) AZU_ASN1_TRY(enc_AlgorithmIdentifier(w, v.prf));
  if (v.present & ASN1_PBKDF2_KEY_LENGTH) {
    if (v.keyLength < 1) return w.diag().constraint("pvalue->keyLength", v.keyLength);
    AZU_ASN1_TRY(put_int64(w, v.keyLength));
  }
  AZU_ASN1_TRY(put_int64(w, v.iterationCount));
  if (v.salt_t == ASN1_PBKDF2_SALT_SPECIFIED) AZU_ASN1_TRY(put_octets(w, v.salt_specified));
  else if (v.salt_t == ASN1_PBKDF2_SALT_OTHER) AZU_ASN1_TRY(enc_AlgorithmIdentifier(w, v.salt_otherSource));
  else return w.fail(ASN1_E_INVALID_CHOICE);
  return finish_record(w, mark, ASN1_TAG_SEQUENCE, tagging);
}

int dec_PBKDF2_params(Reader& r, ASN1PBKDF2_params& v, int tagging, long long length) {
  v = ASN1PBKDF2_params{};
  return r.with(ASN1_TAG_SEQUENCE, tagging, length, [&](Reader& in) {
    if (in.next_is(ASN1_TAG_OCTET_STRING)) {
      AZU_ASN1_TRY(get_octets(in, v.salt_specified));
      v.salt_t = ASN1_PBKDF2_SALT_SPECIFIED;
    } else if (in.next_is(ASN1_TAG_SEQUENCE)) {
      AZU_ASN1_TRY(dec_AlgorithmIdentifier(in, v.salt_otherSource));
      v.salt_t = ASN1_PBKDF2_SALT_OTHER;
    } else {
      Header h;
      AZU_ASN1_TRY(in.peek(h));
      return in.fail(ASN1_E_INVALID_CHOICE);
    }
    AZU_ASN1_TRY(get_int64(in, v.iterationCount));
    if (v.iterationCount < 1) return in.diag().constraint("pvalue->iterationCount", v.iterationCount);
    if (in.next_is(ASN1_TAG_INTEGER)) {
      AZU_ASN1_TRY(get_int64(in, v.keyLength));
      if (v.keyLength < 1) return in.diag().constraint("pvalue->keyLength", v.keyLength);
      v.present |= ASN1_PBKDF2_KEY_LENGTH;
    }
    if (in.next_is(ASN1_TAG_SEQUENCE)) return dec_AlgorithmIdentifier(in, v.prf);
    v.prf = default_prf();
    return ASN1_OK;
  });
}

int enc_RSAPublicKey(Writer& w, const ASN1RSAPublicKey& v, int tagging) {
  size_t mark = w.size();
  AZU_ASN1_TRY(put_bigint(w, v.publicExponent));
  AZU_ASN1_TRY(put_bigint(w, v.modulus));
  return finish_record(w, mark, ASN1_TAG_SEQUENCE, tagging);
}

int dec_RSAPublicKey(Reader& r, ASN1RSAPublicKey& v, int tagging, long long length) {
  v = ASN1RSAPublicKey{};
  return r.with(ASN1_TAG_SEQUENCE, tagging, length, [&](Reader& in) {
    AZU_ASN1_TRY(get_bigint(in, v.modulus));
    return get_bigint(in, v.publicExponent);
  });
}

int enc_AES_IV(Writer& w, const ASN1AES_IV& v, int tagging) {
  return enc_octets_record(w, v.data, v.numocts, 16, 16, tagging);
}

int dec_AES_IV(Reader& r, ASN1AES_IV& v, int tagging, long long length) {
  v = ASN1AES_IV{};
  return dec_octets_record(r, v.data, sizeof v.data, v.numocts, 16, 16, tagging, length);
}

}  // namespace azu::asn1

extern "C" void asn1_pbkdf2_default_prf(ASN1AlgorithmIdentifier* out) {
  if (out) *out = azu::asn1::default_prf();
}

AZU_ASN1_FACADE(PBKDF2_params)
AZU_ASN1_FACADE(RSAPublicKey)
AZU_ASN1_FACADE(AES_IV)
