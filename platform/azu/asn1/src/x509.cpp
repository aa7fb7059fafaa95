// X.509 profile records.
#include "azu/asn1/x509.h"

namespace azu::asn1 {

namespace {
const uint8_t kNull[2] = {0x05, 0x00};
}

int enc_AlgorithmIdentifier(Writer& w, const ASN1AlgorithmIdentifier& v, int tagging) {
  size_t mark = w.size();
  if (v.present & ASN1_ALGID_PARAMETERS) AZU_ASN1_TRY(enc_raw(w, v.parameters));
  AZU_ASN1_TRY(put_oid(w, v.algorithm));
  return finish_record(w, mark, ASN1_TAG_SEQUENCE, tagging);
}

int dec_AlgorithmIdentifier(Reader& r, ASN1AlgorithmIdentifier& v, int tagging, long long length) {
  v = ASN1AlgorithmIdentifier{};
  return r.with(ASN1_TAG_SEQUENCE, tagging, length, [&](Reader& in) {
    AZU_ASN1_TRY(get_oid(in, v.algorithm));
    if (!in.at_end()) {
      Header h;
      AZU_ASN1_TRY(in.peek(h));
      AZU_ASN1_TRY(get_raw(in, v.parameters));
      AZU_ASN1_TRY(check_open_value(in, h, v.parameters.data + h.header_len));
      v.present |= ASN1_ALGID_PARAMETERS;
    }
    return ASN1_OK;
  });
}

int enc_Extension(Writer& w, const ASN1Extension& v, int tagging) {
  size_t mark = w.size();
  AZU_ASN1_TRY(put_octets(w, v.extnValue));
  if (v.critical) AZU_ASN1_TRY(put_bool(w, true));
  AZU_ASN1_TRY(put_oid(w, v.extnID));
  return finish_record(w, mark, ASN1_TAG_SEQUENCE, tagging);
}

int dec_Extension(Reader& r, ASN1Extension& v, int tagging, long long length) {
  v = ASN1Extension{};
  return r.with(ASN1_TAG_SEQUENCE, tagging, length, [&](Reader& in) {
    AZU_ASN1_TRY(get_oid(in, v.extnID));
    if (in.next_is(ASN1_TAG_BOOLEAN)) {
      bool c = false;
      AZU_ASN1_TRY(get_bool(in, c));
      v.critical = c ? 1 : 0;
    }
    return get_octets(in, v.extnValue);
  });
}

int enc_Extensions(Writer& w, const ASN1Extensions& v, int tagging) {
  AZU_ASN1_TRY(check_size(w.diag(), v.n, 1, 0xFFFFFFFFu, "pvalue->n"));
  if (!v.elem) return w.fail(ASN1_E_BAD_PARAMETER);
  size_t mark = w.size();
  for (uint32_t i = v.n; i-- > 0;) AZU_ASN1_TRY(enc_Extension(w, v.elem[i]));
  return finish_record(w, mark, ASN1_TAG_SEQUENCE, tagging);
}

int dec_Extensions(Reader& r, ASN1Extensions& v, int tagging, long long length) {
  v = ASN1Extensions{};
  return r.with(ASN1_TAG_SEQUENCE, tagging, length, [&](Reader& in) {
    return get_list(in, v.n, v.elem, [](Reader& e, ASN1Extension& x) { return dec_Extension(e, x); });
  });
}

int enc_SubjectPublicKeyInfo(Writer& w, const ASN1SubjectPublicKeyInfo& v, int tagging) {
  size_t mark = w.size();
  AZU_ASN1_TRY(put_bits(w, v.subjectPublicKey.numbits, v.subjectPublicKey.data));
  AZU_ASN1_TRY(enc_AlgorithmIdentifier(w, v.algorithm));
  return finish_record(w, mark, ASN1_TAG_SEQUENCE, tagging);
}

int dec_SubjectPublicKeyInfo(Reader& r, ASN1SubjectPublicKeyInfo& v, int tagging, long long length) {
  v = ASN1SubjectPublicKeyInfo{};
  return r.with(ASN1_TAG_SEQUENCE, tagging, length, [&](Reader& in) {
    AZU_ASN1_TRY(dec_AlgorithmIdentifier(in, v.algorithm));
    return get_bits(in, v.subjectPublicKey);
  });
}

int enc_ExtKeyUsageSyntax(Writer& w, const ASN1ExtKeyUsageSyntax& v, int tagging) {
  AZU_ASN1_TRY(check_size(w.diag(), v.n, 1, 0xFFFFFFFFu, "pvalue->n"));
  if (!v.elem) return w.fail(ASN1_E_BAD_PARAMETER);
  size_t mark = w.size();
  for (uint32_t i = v.n; i-- > 0;) AZU_ASN1_TRY(put_oid(w, v.elem[i]));
  return finish_record(w, mark, ASN1_TAG_SEQUENCE, tagging);
}

int dec_ExtKeyUsageSyntax(Reader& r, ASN1ExtKeyUsageSyntax& v, int tagging, long long length) {
  v = ASN1ExtKeyUsageSyntax{};
  return r.with(ASN1_TAG_SEQUENCE, tagging, length, [&](Reader& in) {
    AZU_ASN1_TRY(get_list(in, v.n, v.elem, [](Reader& e, ASN1OBJID& x) { return get_oid(e, x); }));
    return check_size(in.diag(), v.n, 1, 0xFFFFFFFFu, "pvalue->n");
  });
}

int enc_PrivateKeyUsagePeriod(Writer& w, const ASN1PrivateKeyUsagePeriod& v, int tagging) {
  size_t mark = w.size();
  if (v.present & ASN1_PKUP_NOT_AFTER) AZU_ASN1_TRY(put_generalized_time(w, v.notAfter, ASN1_CTX(1)));
  if (v.present & ASN1_PKUP_NOT_BEFORE) AZU_ASN1_TRY(put_generalized_time(w, v.notBefore, ASN1_CTX(0)));
  return finish_record(w, mark, ASN1_TAG_SEQUENCE, tagging);
}

int dec_PrivateKeyUsagePeriod(Reader& r, ASN1PrivateKeyUsagePeriod& v, int tagging, long long length) {
  v = ASN1PrivateKeyUsagePeriod{};
  return r.with(ASN1_TAG_SEQUENCE, tagging, length, [&](Reader& in) {
    if (in.next_is(ASN1_CTX(0))) {
      AZU_ASN1_TRY(get_generalized_time(in, v.notBefore, ASN1_CTX(0)));
      v.present |= ASN1_PKUP_NOT_BEFORE;
    }
    if (in.next_is(ASN1_CTX(1))) {
      AZU_ASN1_TRY(get_generalized_time(in, v.notAfter, ASN1_CTX(1)));
      v.present |= ASN1_PKUP_NOT_AFTER;
    }
    return ASN1_OK;
  });
}

}  // namespace azu::asn1

extern "C" int asn1_algid_has_null_parameters(const ASN1AlgorithmIdentifier* a) {
  return a && (a->present & ASN1_ALGID_PARAMETERS) && a->parameters.numocts == 2 && a->parameters.data &&
         a->parameters.data[0] == 0x05 && a->parameters.data[1] == 0x00;
}

extern "C" void asn1_algid_set_null_parameters(ASN1AlgorithmIdentifier* a) {
  if (!a) return;
  a->present |= ASN1_ALGID_PARAMETERS;
  a->parameters.numocts = 2;
  a->parameters.data = azu::asn1::kNull;
}

AZU_ASN1_FACADE(AlgorithmIdentifier)
AZU_ASN1_FACADE(Extension)
AZU_ASN1_FACADE(Extensions)
AZU_ASN1_FACADE(SubjectPublicKeyInfo)
AZU_ASN1_FACADE(ExtKeyUsageSyntax)
AZU_ASN1_FACADE(PrivateKeyUsagePeriod)
