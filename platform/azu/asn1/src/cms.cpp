// CMS records.
#include "azu/asn1/cms.h"

#include <cstring>

namespace azu::asn1 {

namespace {

// A SET SIZE (1..MAX) OF Attribute in the given tag.
int enc_attributes(Writer& w, const ASN1SignedAttributes& v, ASN1TAG tag) {
  AZU_ASN1_TRY(check_size(w.diag(), v.n, 1, 0xFFFFFFFFu, "pvalue->n"));
  if (!v.elem) return w.fail(ASN1_E_BAD_PARAMETER);
  return put_set_of(w, v.n, [&](Writer& one, size_t i) { return enc_Attribute(one, v.elem[i]); }, tag);
}

int dec_attributes_contents(Reader& in, ASN1SignedAttributes& v) {
  AZU_ASN1_TRY(get_list(in, v.n, v.elem, [](Reader& e, ASN1Attribute& a) { return dec_Attribute(e, a); }));
  return check_size(in.diag(), v.n, 1, 0xFFFFFFFFu, "pvalue->n");
}

int enc_recipient_infos(Writer& w, const ASN1RecipientInfos& v, ASN1TAG tag = ASN1_TAG_SET) {
  AZU_ASN1_TRY(check_size(w.diag(), v.n, 1, 0xFFFFFFFFu, "pvalue->n"));
  if (!v.elem) return w.fail(ASN1_E_BAD_PARAMETER);
  return put_set_of(w, v.n, [&](Writer& one, size_t i) { return enc_RecipientInfo(one, v.elem[i]); }, tag);
}

// The originatorInfo element, written back whole; it must carry the [0] tag.
int enc_originator(Writer& w, const ASN1OpenType& v) {
  Header h;
  if (!v.data || parse_header(v.data, v.numocts, h, false, true) != ASN1_OK || !tag_matches(ASN1_CTX(0), h.tag))
    return w.fail(ASN1_E_BAD_TAG);
  return enc_raw(w, v);
}

}  // namespace

int enc_ContentInfo(Writer& w, const ASN1ContentInfo& v, int tagging) {
  size_t mark = w.size();
  AZU_ASN1_TRY(put_wrapped(w, ASN1_CTXC(0), [&] { return enc_raw(w, v.content); }));
  AZU_ASN1_TRY(put_oid(w, v.contentType));
  return finish_record(w, mark, ASN1_TAG_SEQUENCE, tagging);
}

int dec_ContentInfo(Reader& r, ASN1ContentInfo& v, int tagging, long long length) {
  v = ASN1ContentInfo{};
  return r.with(ASN1_TAG_SEQUENCE, tagging, length, [&](Reader& in) {
    AZU_ASN1_TRY(get_oid(in, v.contentType));
    return in.seq(ASN1_CTX(0), [&](Reader& c) { return get_raw(c, v.content); });
  });
}

int enc_Attribute(Writer& w, const ASN1Attribute& v, int tagging) {
  if (v.attrValues.n && !v.attrValues.elem) return w.fail(ASN1_E_BAD_PARAMETER);
  size_t mark = w.size();
  AZU_ASN1_TRY(put_set_of(w, v.attrValues.n,
                          [&](Writer& one, size_t i) { return enc_raw(one, v.attrValues.elem[i]); }));
  AZU_ASN1_TRY(put_oid(w, v.attrType));
  return finish_record(w, mark, ASN1_TAG_SEQUENCE, tagging);
}

int dec_Attribute(Reader& r, ASN1Attribute& v, int tagging, long long length) {
  v = ASN1Attribute{};
  return r.with(ASN1_TAG_SEQUENCE, tagging, length, [&](Reader& in) {
    AZU_ASN1_TRY(get_oid(in, v.attrType));
    return in.seq(ASN1_TAG_SET, [&](Reader& s) { return s.rest(v.attrValues); });
  });
}

int enc_SignedAttributes(Writer& w, const ASN1SignedAttributes& v, int tagging) {
  return enc_attributes(w, v, tagging == ASN1_EXPLICIT ? ASN1_TAG_SET : 0);
}

int dec_SignedAttributes(Reader& r, ASN1SignedAttributes& v, int tagging, long long length) {
  v = ASN1SignedAttributes{};
  return r.with(ASN1_TAG_SET, tagging, length, [&](Reader& in) { return dec_attributes_contents(in, v); });
}

int enc_EncapsulatedContentInfo(Writer& w, const ASN1EncapsulatedContentInfo& v, int tagging) {
  size_t mark = w.size();
  if (v.present & ASN1_ECI_CONTENT)
    AZU_ASN1_TRY(put_wrapped(w, ASN1_CTXC(0), [&] { return put_octets(w, v.eContent); }));
  AZU_ASN1_TRY(put_oid(w, v.eContentType));
  return finish_record(w, mark, ASN1_TAG_SEQUENCE, tagging);
}

int dec_EncapsulatedContentInfo(Reader& r, ASN1EncapsulatedContentInfo& v, int tagging, long long length) {
  v = ASN1EncapsulatedContentInfo{};
  return r.with(ASN1_TAG_SEQUENCE, tagging, length, [&](Reader& in) {
    AZU_ASN1_TRY(get_oid(in, v.eContentType));
    if (in.next_is(ASN1_CTX(0))) {
      AZU_ASN1_TRY(in.seq(ASN1_CTX(0), [&](Reader& c) { return get_octets(c, v.eContent); }));
      v.present |= ASN1_ECI_CONTENT;
    }
    return ASN1_OK;
  });
}

int enc_KEKIdentifier(Writer& w, const ASN1KEKIdentifier& v, int tagging) {
  size_t mark = w.size();
  if (v.present & ASN1_KEKID_OTHER) AZU_ASN1_TRY(enc_raw(w, v.other));
  if (v.present & ASN1_KEKID_DATE) AZU_ASN1_TRY(put_generalized_time(w, v.date));
  AZU_ASN1_TRY(put_octets(w, v.keyIdentifier));
  return finish_record(w, mark, ASN1_TAG_SEQUENCE, tagging);
}

int dec_KEKIdentifier(Reader& r, ASN1KEKIdentifier& v, int tagging, long long length) {
  v = ASN1KEKIdentifier{};
  return r.with(ASN1_TAG_SEQUENCE, tagging, length, [&](Reader& in) {
    AZU_ASN1_TRY(get_octets(in, v.keyIdentifier));
    if (in.next_is(ASN1_TAG_GENERALIZED_TIME)) {
      AZU_ASN1_TRY(get_generalized_time(in, v.date));
      v.present |= ASN1_KEKID_DATE;
    }
    if (in.next_is(ASN1_TAG_SEQUENCE)) {
      AZU_ASN1_TRY(get_raw(in, v.other));
      v.present |= ASN1_KEKID_OTHER;
    }
    return ASN1_OK;
  });
}

int enc_KEKRecipientInfo(Writer& w, const ASN1KEKRecipientInfo& v, int tagging) {
  size_t mark = w.size();
  AZU_ASN1_TRY(put_octets(w, v.encryptedKey));
  AZU_ASN1_TRY(enc_AlgorithmIdentifier(w, v.keyEncryptionAlgorithm));
  AZU_ASN1_TRY(enc_KEKIdentifier(w, v.kekid));
  AZU_ASN1_TRY(put_int64(w, v.version));
  return finish_record(w, mark, ASN1_TAG_SEQUENCE, tagging);
}

int dec_KEKRecipientInfo(Reader& r, ASN1KEKRecipientInfo& v, int tagging, long long length) {
  v = ASN1KEKRecipientInfo{};
  return r.with(ASN1_TAG_SEQUENCE, tagging, length, [&](Reader& in) {
    AZU_ASN1_TRY(get_int64(in, v.version));
    AZU_ASN1_TRY(dec_KEKIdentifier(in, v.kekid));
    AZU_ASN1_TRY(dec_AlgorithmIdentifier(in, v.keyEncryptionAlgorithm));
    return get_octets(in, v.encryptedKey);
  });
}

namespace {
ASN1TAG recipient_tag(int t) {
  switch (t) {
    case ASN1_RI_KTRI: return ASN1_TAG_SEQUENCE;
    case ASN1_RI_KARI: return ASN1_CTXC(1);
    case ASN1_RI_KEKRI: return ASN1_CTXC(2);
    case ASN1_RI_PWRI: return ASN1_CTXC(3);
    case ASN1_RI_ORI: return ASN1_CTXC(4);
    default: return 0;
  }
}
}  // namespace

int enc_RecipientInfo(Writer& w, const ASN1RecipientInfo& v, int) {
  ASN1TAG tag = recipient_tag(v.t);
  if (!tag) return w.fail(ASN1_E_INVALID_CHOICE);
  if (v.t == ASN1_RI_KEKRI) {
    size_t mark = w.size();
    AZU_ASN1_TRY(enc_KEKRecipientInfo(w, v.kekri, ASN1_IMPLICIT));
    return w.wrap(tag, mark);
  }
  Header h;
  if (!v.other.data || parse_header(v.other.data, v.other.numocts, h, false, true) != ASN1_OK ||
      !tag_matches(tag, h.tag))
    return w.fail(ASN1_E_INVALID_CHOICE);
  return enc_raw(w, v.other);
}

int dec_RecipientInfo(Reader& r, ASN1RecipientInfo& v, int, long long) {
  v = ASN1RecipientInfo{};
  Header h;
  AZU_ASN1_TRY(r.peek(h));
  for (int t = ASN1_RI_KTRI; t <= ASN1_RI_ORI; ++t) {
    if (!tag_matches(recipient_tag(t), h.tag)) continue;
    v.t = t;
    if (t == ASN1_RI_KEKRI)
      return r.seq(ASN1_CTX(2), [&](Reader& in) { return dec_KEKRecipientInfo(in, v.kekri, ASN1_IMPLICIT, Reader::kAllContents); });
    return get_raw(r, v.other);
  }
  return r.fail(ASN1_E_INVALID_CHOICE);
}

int enc_RecipientInfos(Writer& w, const ASN1RecipientInfos& v, int tagging) {
  return enc_recipient_infos(w, v, tagging == ASN1_EXPLICIT ? ASN1_TAG_SET : 0);
}

int dec_RecipientInfos(Reader& r, ASN1RecipientInfos& v, int tagging, long long length) {
  v = ASN1RecipientInfos{};
  return r.with(ASN1_TAG_SET, tagging, length, [&](Reader& in) {
    AZU_ASN1_TRY(get_list(in, v.n, v.elem, [](Reader& e, ASN1RecipientInfo& x) { return dec_RecipientInfo(e, x); }));
    return check_size(in.diag(), v.n, 1, 0xFFFFFFFFu, "pvalue->n");
  });
}

int enc_EncryptedContentInfo(Writer& w, const ASN1EncryptedContentInfo& v, int tagging) {
  size_t mark = w.size();
  if (v.present & ASN1_ENCCI_CONTENT) AZU_ASN1_TRY(put_octets(w, v.encryptedContent, ASN1_CTX(0)));
  AZU_ASN1_TRY(enc_AlgorithmIdentifier(w, v.contentEncryptionAlgorithm));
  AZU_ASN1_TRY(put_oid(w, v.contentType));
  return finish_record(w, mark, ASN1_TAG_SEQUENCE, tagging);
}

int dec_EncryptedContentInfo(Reader& r, ASN1EncryptedContentInfo& v, int tagging, long long length) {
  v = ASN1EncryptedContentInfo{};
  return r.with(ASN1_TAG_SEQUENCE, tagging, length, [&](Reader& in) {
    AZU_ASN1_TRY(get_oid(in, v.contentType));
    AZU_ASN1_TRY(dec_AlgorithmIdentifier(in, v.contentEncryptionAlgorithm));
    if (in.next_is(ASN1_CTX(0))) {
      AZU_ASN1_TRY(get_octets(in, v.encryptedContent, ASN1_CTX(0)));
      v.present |= ASN1_ENCCI_CONTENT;
    }
    return ASN1_OK;
  });
}

int enc_EnvelopedData(Writer& w, const ASN1EnvelopedData& v, int tagging) {
  size_t mark = w.size();
  if (v.present & ASN1_ENV_UNPROTECTED) AZU_ASN1_TRY(enc_attributes(w, v.unprotectedAttrs, ASN1_CTXC(1)));
  AZU_ASN1_TRY(enc_EncryptedContentInfo(w, v.encryptedContentInfo));
  AZU_ASN1_TRY(enc_recipient_infos(w, v.recipientInfos));
  if (v.present & ASN1_ENV_ORIGINATOR) AZU_ASN1_TRY(enc_originator(w, v.originatorInfo));
  AZU_ASN1_TRY(put_int64(w, v.version));
  return finish_record(w, mark, ASN1_TAG_SEQUENCE, tagging);
}

int dec_EnvelopedData(Reader& r, ASN1EnvelopedData& v, int tagging, long long length) {
  v = ASN1EnvelopedData{};
  return r.with(ASN1_TAG_SEQUENCE, tagging, length, [&](Reader& in) {
    AZU_ASN1_TRY(get_int64(in, v.version));
    if (in.next_is(ASN1_CTX(0))) {
      AZU_ASN1_TRY(get_raw(in, v.originatorInfo));
      v.present |= ASN1_ENV_ORIGINATOR;
    }
    AZU_ASN1_TRY(dec_RecipientInfos(in, v.recipientInfos));
    AZU_ASN1_TRY(dec_EncryptedContentInfo(in, v.encryptedContentInfo));
    if (in.next_is(ASN1_CTX(1))) {
      AZU_ASN1_TRY(in.seq(ASN1_CTX(1), [&](Reader& a) { return dec_attributes_contents(a, v.unprotectedAttrs); }));
      v.present |= ASN1_ENV_UNPROTECTED;
    }
    return ASN1_OK;
  });
}

int enc_AuthenticatedData(Writer& w, const ASN1AuthenticatedData& v, int tagging) {
  size_t mark = w.size();
  if (v.present & ASN1_AUTH_UNAUTH_ATTRS) AZU_ASN1_TRY(enc_attributes(w, v.unauthAttrs, ASN1_CTXC(3)));
  AZU_ASN1_TRY(put_octets(w, v.mac));
  if (v.present & ASN1_AUTH_ATTRS) AZU_ASN1_TRY(enc_attributes(w, v.authAttrs, ASN1_CTXC(2)));
  AZU_ASN1_TRY(enc_EncapsulatedContentInfo(w, v.encapContentInfo));
  if (v.present & ASN1_AUTH_DIGEST_ALG) {
    size_t m = w.size();
    AZU_ASN1_TRY(enc_AlgorithmIdentifier(w, v.digestAlgorithm, ASN1_IMPLICIT));
    AZU_ASN1_TRY(w.wrap(ASN1_CTXC(1), m));
  }
  AZU_ASN1_TRY(enc_AlgorithmIdentifier(w, v.macAlgorithm));
  AZU_ASN1_TRY(enc_recipient_infos(w, v.recipientInfos));
  if (v.present & ASN1_AUTH_ORIGINATOR) AZU_ASN1_TRY(enc_originator(w, v.originatorInfo));
  AZU_ASN1_TRY(put_int64(w, v.version));
  return finish_record(w, mark, ASN1_TAG_SEQUENCE, tagging);
}

int dec_AuthenticatedData(Reader& r, ASN1AuthenticatedData& v, int tagging, long long length) {
  v = ASN1AuthenticatedData{};
  return r.with(ASN1_TAG_SEQUENCE, tagging, length, [&](Reader& in) {
    AZU_ASN1_TRY(get_int64(in, v.version));
    if (in.next_is(ASN1_CTX(0))) {
      AZU_ASN1_TRY(get_raw(in, v.originatorInfo));
      v.present |= ASN1_AUTH_ORIGINATOR;
    }
    AZU_ASN1_TRY(dec_RecipientInfos(in, v.recipientInfos));
    AZU_ASN1_TRY(dec_AlgorithmIdentifier(in, v.macAlgorithm));
    if (in.next_is(ASN1_CTX(1))) {
      AZU_ASN1_TRY(in.seq(ASN1_CTX(1), [&](Reader& a) {
        return dec_AlgorithmIdentifier(a, v.digestAlgorithm, ASN1_IMPLICIT, Reader::kAllContents);
      }));
      v.present |= ASN1_AUTH_DIGEST_ALG;
    }
    AZU_ASN1_TRY(dec_EncapsulatedContentInfo(in, v.encapContentInfo));
    if (in.next_is(ASN1_CTX(2))) {
      const uint8_t* start = in.cursor();
      AZU_ASN1_TRY(in.seq(ASN1_CTX(2), [&](Reader& a) { return dec_attributes_contents(a, v.authAttrs); }));
      size_t n = static_cast<size_t>(in.cursor() - start);
      auto* der = static_cast<uint8_t*>(in.env().arena->alloc(n));
      if (!der) return in.fail(ASN1_E_NO_MEMORY);
      std::memcpy(der, start, n);
      der[0] = 0x31;  // [2] IMPLICIT SET OF -> SET OF
      v.authAttrsDer.numocts = static_cast<uint32_t>(n);
      v.authAttrsDer.data = der;
      v.present |= ASN1_AUTH_ATTRS;
    }
    AZU_ASN1_TRY(get_octets(in, v.mac));
    if (in.next_is(ASN1_CTX(3))) {
      AZU_ASN1_TRY(in.seq(ASN1_CTX(3), [&](Reader& a) { return dec_attributes_contents(a, v.unauthAttrs); }));
      v.present |= ASN1_AUTH_UNAUTH_ATTRS;
    }
    return ASN1_OK;
  });
}

}  // namespace azu::asn1

extern "C" const ASN1Attribute* asn1_find_attribute(const ASN1SignedAttributes* attrs, const ASN1OBJID* type) {
  if (!attrs || !type || !attrs->elem) return nullptr;
  for (uint32_t i = 0; i < attrs->n; ++i)
    if (asn1_objid_equal(&attrs->elem[i].attrType, type)) return &attrs->elem[i];
  return nullptr;
}

AZU_ASN1_FACADE(ContentInfo)
AZU_ASN1_FACADE(Attribute)
AZU_ASN1_FACADE(SignedAttributes)
AZU_ASN1_FACADE(EncapsulatedContentInfo)
AZU_ASN1_FACADE(KEKIdentifier)
AZU_ASN1_FACADE(KEKRecipientInfo)
AZU_ASN1_FACADE(RecipientInfo)
AZU_ASN1_FACADE(RecipientInfos)
AZU_ASN1_FACADE(EncryptedContentInfo)
AZU_ASN1_FACADE(EnvelopedData)
AZU_ASN1_FACADE(AuthenticatedData)
