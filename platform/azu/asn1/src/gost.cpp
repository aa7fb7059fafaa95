// GOST parameter records.
#include "azu/asn1/gost.h"

namespace azu::asn1 {

int enc_GostR3410_PublicKeyParameters(Writer& w, const ASN1GostR3410_PublicKeyParameters& v, int tagging) {
  if ((v.present & ASN1_GOSTKEY_ENCRYPTION) && !(v.present & ASN1_GOSTKEY_DIGEST)) return w.fail(ASN1_E_MISSING);
  size_t mark = w.size();
  if (v.present & ASN1_GOSTKEY_ENCRYPTION) AZU_ASN1_TRY(put_oid(w, v.encryptionParamSet));
  if (v.present & ASN1_GOSTKEY_DIGEST) AZU_ASN1_TRY(put_oid(w, v.digestParamSet));
  AZU_ASN1_TRY(put_oid(w, v.publicKeyParamSet));
  return finish_record(w, mark, ASN1_TAG_SEQUENCE, tagging);
}

int dec_GostR3410_PublicKeyParameters(Reader& r, ASN1GostR3410_PublicKeyParameters& v, int tagging,
                                      long long length) {
  v = ASN1GostR3410_PublicKeyParameters{};
  return r.with(ASN1_TAG_SEQUENCE, tagging, length, [&](Reader& in) {
    AZU_ASN1_TRY(get_oid(in, v.publicKeyParamSet));
    if (in.next_is(ASN1_TAG_OID)) {
      AZU_ASN1_TRY(get_oid(in, v.digestParamSet));
      v.present |= ASN1_GOSTKEY_DIGEST;
    }
    if (in.next_is(ASN1_TAG_OID)) {
      AZU_ASN1_TRY(get_oid(in, v.encryptionParamSet));
      v.present |= ASN1_GOSTKEY_ENCRYPTION;
    }
    return ASN1_OK;
  });
}

int enc_Gost28147_89_IV(Writer& w, const ASN1Gost28147_89_IV& v, int tagging) {
  return enc_octets_record(w, v.data, v.numocts, 8, 8, tagging);
}

int dec_Gost28147_89_IV(Reader& r, ASN1Gost28147_89_IV& v, int tagging, long long length) {
  v = ASN1Gost28147_89_IV{};
  return dec_octets_record(r, v.data, sizeof v.data, v.numocts, 8, 8, tagging, length);
}

int enc_Gost28147_89_MAC(Writer& w, const ASN1Gost28147_89_MAC& v, int tagging) {
  return enc_octets_record(w, v.data, v.numocts, 1, 4, tagging);
}

int dec_Gost28147_89_MAC(Reader& r, ASN1Gost28147_89_MAC& v, int tagging, long long length) {
  v = ASN1Gost28147_89_MAC{};
  return dec_octets_record(r, v.data, sizeof v.data, v.numocts, 1, 4, tagging, length);
}

int enc_Gost28147_89_Parameters(Writer& w, const ASN1Gost28147_89_Parameters& v, int tagging) {
  size_t mark = w.size();
  AZU_ASN1_TRY(put_oid(w, v.encryptionParamSet));
  AZU_ASN1_TRY(enc_Gost28147_89_IV(w, v.iv));
  return finish_record(w, mark, ASN1_TAG_SEQUENCE, tagging);
}

int dec_Gost28147_89_Parameters(Reader& r, ASN1Gost28147_89_Parameters& v, int tagging, long long length) {
  v = ASN1Gost28147_89_Parameters{};
  return r.with(ASN1_TAG_SEQUENCE, tagging, length, [&](Reader& in) {
    AZU_ASN1_TRY(dec_Gost28147_89_IV(in, v.iv));
    return get_oid(in, v.encryptionParamSet);
  });
}

}  // namespace azu::asn1

AZU_ASN1_FACADE(GostR3410_PublicKeyParameters)
AZU_ASN1_FACADE(Gost28147_89_IV)
AZU_ASN1_FACADE(Gost28147_89_MAC)
AZU_ASN1_FACADE(Gost28147_89_Parameters)
