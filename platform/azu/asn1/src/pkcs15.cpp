// PKCS #15 token records.
#include "azu/asn1/pkcs15.h"

namespace azu::asn1 {

namespace {

constexpr size_t kBitsOctets = sizeof(ASN1NamedBits::data);

// Writes a whole element kept as it was read, after checking that its tag is one of the allowed.
int enc_kept(Writer& w, const ASN1OpenType& v, std::initializer_list<ASN1TAG> allowed) {
  Header h;
  if (!v.data || parse_header(v.data, v.numocts, h, false, true) != ASN1_OK) return w.fail(ASN1_E_BAD_VALUE);
  for (ASN1TAG t : allowed)
    if (tag_matches(t, h.tag)) return enc_raw(w, v);
  return w.fail(ASN1_E_INVALID_CHOICE);
}

bool is_key_info(Reader& r) { return r.next_is(ASN1_TAG_INTEGER) || r.next_is(ASN1_TAG_SEQUENCE); }

// The three key object kinds share one shape.
template <class Obj, class EncType>
int enc_object(Writer& w, const Obj& v, int tagging, ASN1TAG tag, EncType&& enc_type) {
  size_t mark = w.size();
  AZU_ASN1_TRY(put_wrapped(w, ASN1_CTXC(1), [&] { return enc_type(w, v.typeAttributes); }));
  if (v.present & ASN1_P15OBJ_SUBCLASS) AZU_ASN1_TRY(enc_kept(w, v.subClassAttributes, {ASN1_CTX(0)}));
  AZU_ASN1_TRY(enc_CommonKeyAttributes(w, v.classAttributes));
  AZU_ASN1_TRY(enc_CommonObjectAttributes(w, v.commonObjectAttributes));
  return finish_record(w, mark, tag, tagging);
}

template <class Obj, class DecType>
int dec_object_contents(Reader& in, Obj& v, DecType&& dec_type) {
  AZU_ASN1_TRY(dec_CommonObjectAttributes(in, v.commonObjectAttributes));
  AZU_ASN1_TRY(dec_CommonKeyAttributes(in, v.classAttributes));
  if (in.next_is(ASN1_CTX(0))) {
    AZU_ASN1_TRY(get_raw(in, v.subClassAttributes));
    v.present |= ASN1_P15OBJ_SUBCLASS;
  }
  return in.seq(ASN1_CTX(1), [&](Reader& t) { return dec_type(t, v.typeAttributes); });
}

int enc_rsa_attrs(Writer& w, const ASN1PrivateRSAKeyAttributes& v) {
  size_t mark = w.size();
  AZU_ASN1_TRY(enc_raw_list(w, v.extElem));
  if (v.present & ASN1_RSAATTR_KEYINFO) AZU_ASN1_TRY(enc_kept(w, v.keyInfo, {ASN1_TAG_INTEGER, ASN1_TAG_SEQUENCE}));
  AZU_ASN1_TRY(put_int64(w, v.modulusLength));
  AZU_ASN1_TRY(enc_ObjectValue(w, v.value));
  return static_cast<int>(w.size() - mark);
}

int dec_rsa_attrs(Reader& in, ASN1PrivateRSAKeyAttributes& v) {
  v = ASN1PrivateRSAKeyAttributes{};
  AZU_ASN1_TRY(dec_ObjectValue(in, v.value));
  AZU_ASN1_TRY(get_int64(in, v.modulusLength));
  if (is_key_info(in)) {
    AZU_ASN1_TRY(get_raw(in, v.keyInfo));
    v.present |= ASN1_RSAATTR_KEYINFO;
  }
  return in.rest(v.extElem);
}

int enc_ec_attrs(Writer& w, const ASN1PrivateECKeyAttributes& v) {
  size_t mark = w.size();
  AZU_ASN1_TRY(enc_raw_list(w, v.extElem));
  if (v.present & ASN1_ECATTR_KEYINFO) AZU_ASN1_TRY(enc_kept(w, v.keyInfo, {ASN1_TAG_INTEGER, ASN1_TAG_SEQUENCE}));
  AZU_ASN1_TRY(enc_ObjectValue(w, v.value));
  return static_cast<int>(w.size() - mark);
}

int dec_ec_attrs(Reader& in, ASN1PrivateECKeyAttributes& v) {
  v = ASN1PrivateECKeyAttributes{};
  AZU_ASN1_TRY(dec_ObjectValue(in, v.value));
  if (is_key_info(in)) {
    AZU_ASN1_TRY(get_raw(in, v.keyInfo));
    v.present |= ASN1_ECATTR_KEYINFO;
  }
  return in.rest(v.extElem);
}

int enc_secret_attrs(Writer& w, const ASN1GenericSecretKeyAttributes& v) {
  size_t mark = w.size();
  AZU_ASN1_TRY(enc_raw_list(w, v.extElem));
  AZU_ASN1_TRY(enc_ObjectValue(w, v.value));
  return static_cast<int>(w.size() - mark);
}

int dec_secret_attrs(Reader& in, ASN1GenericSecretKeyAttributes& v) {
  v = ASN1GenericSecretKeyAttributes{};
  AZU_ASN1_TRY(dec_ObjectValue(in, v.value));
  return in.rest(v.extElem);
}

template <class List, class Elem, class Enc>
int enc_path_or_objects(Writer& w, const List& v, Enc&& enc_one) {
  if (v.t == ASN1_POO_OBJECTS) {
    if (v.n && !v.elem) return w.fail(ASN1_E_BAD_PARAMETER);
    return put_wrapped(w, ASN1_CTXC(0), [&] {
      int total = 0;
      for (uint32_t i = v.n; i-- > 0;) {
        int k = enc_one(w, v.elem[i]);
        if (k < 0) return k;
        total += k;
      }
      return total;
    });
  }
  if (v.t == ASN1_POO_OTHER) return enc_kept(w, v.other, {ASN1_TAG_SEQUENCE, ASN1_CTX(1), ASN1_CTX(2), ASN1_CTX(3),
                                                          ASN1_CTX(4), ASN1_CTX(5), ASN1_CTX(6), ASN1_CTX(7)});
  return w.fail(ASN1_E_INVALID_CHOICE);
}

template <class List, class Elem, class Dec>
int dec_path_or_objects(Reader& r, List& v, Dec&& dec_one) {
  if (r.next_is(ASN1_CTX(0))) {
    v.t = ASN1_POO_OBJECTS;
    return r.seq(ASN1_CTX(0), [&](Reader& in) { return get_list(in, v.n, v.elem, dec_one); });
  }
  v.t = ASN1_POO_OTHER;
  return get_raw(r, v.other);
}

}  // namespace

int enc_PasswordInfo(Writer& w, const ASN1PasswordInfo& v, int tagging) {
  size_t mark = w.size();
  AZU_ASN1_TRY(enc_raw_list(w, v.extElem));
  AZU_ASN1_TRY(enc_AlgorithmIdentifier(w, v.algId));
  if (v.present & ASN1_PWDINFO_HINT) AZU_ASN1_TRY(put_string(w, StringKind::Utf8, v.hint, ASN1_TAG_UTF8_STRING));
  return finish_record(w, mark, ASN1_TAG_SEQUENCE, tagging);
}

int dec_PasswordInfo(Reader& r, ASN1PasswordInfo& v, int tagging, long long length) {
  v = ASN1PasswordInfo{};
  return r.with(ASN1_TAG_SEQUENCE, tagging, length, [&](Reader& in) {
    if (in.next_is(ASN1_TAG_UTF8_STRING)) {
      AZU_ASN1_TRY(get_string(in, StringKind::Utf8, v.hint, ASN1_TAG_UTF8_STRING));
      v.present |= ASN1_PWDINFO_HINT;
    }
    AZU_ASN1_TRY(dec_AlgorithmIdentifier(in, v.algId));
    return in.rest(v.extElem);
  });
}

int enc_KeyManagementInfo(Writer& w, const ASN1KeyManagementInfo& v, int tagging) {
  if (v.n && !v.elem) return w.fail(ASN1_E_BAD_PARAMETER);
  size_t mark = w.size();
  for (uint32_t i = v.n; i-- > 0;) {
    const ASN1KeyManagementInfoEntry& e = v.elem[i];
    AZU_ASN1_TRY(put_wrapped(w, ASN1_TAG_SEQUENCE, [&] {
      size_t m = w.size();
      if (e.keyInfo_t == ASN1_KEYINFO_PASSWORD) {
        AZU_ASN1_TRY(put_wrapped(w, ASN1_CTXC(0), [&] { return enc_PasswordInfo(w, e.passwordInfo, ASN1_IMPLICIT); }));
      } else if (e.keyInfo_t == ASN1_KEYINFO_RECIPIENT) {
        AZU_ASN1_TRY(enc_RecipientInfo(w, e.recipientInfo));
      } else {
        return w.fail(ASN1_E_INVALID_CHOICE);
      }
      AZU_ASN1_TRY(put_octets(w, e.keyId));
      return static_cast<int>(w.size() - m);
    }));
  }
  return finish_record(w, mark, ASN1_TAG_SEQUENCE, tagging);
}

int dec_KeyManagementInfo(Reader& r, ASN1KeyManagementInfo& v, int tagging, long long length) {
  v = ASN1KeyManagementInfo{};
  return r.with(ASN1_TAG_SEQUENCE, tagging, length, [&](Reader& in) {
    return get_list(in, v.n, v.elem, [](Reader& l, ASN1KeyManagementInfoEntry& e) {
      return l.seq(ASN1_TAG_SEQUENCE, [&](Reader& s) {
        AZU_ASN1_TRY(get_octets(s, e.keyId));
        if (s.next_is(ASN1_CTX(0))) {
          e.keyInfo_t = ASN1_KEYINFO_PASSWORD;
          return s.seq(ASN1_CTX(0), [&](Reader& p) {
            return dec_PasswordInfo(p, e.passwordInfo, ASN1_IMPLICIT, Reader::kAllContents);
          });
        }
        e.keyInfo_t = ASN1_KEYINFO_RECIPIENT;
        return dec_RecipientInfo(s, e.recipientInfo);
      });
    });
  });
}

int enc_CommonObjectAttributes(Writer& w, const ASN1CommonObjectAttributes& v, int tagging) {
  size_t mark = w.size();
  AZU_ASN1_TRY(enc_raw_list(w, v.extElem));
  if (v.present & ASN1_COA_AUTHID) AZU_ASN1_TRY(put_octets(w, v.authId));
  if (v.present & ASN1_COA_FLAGS) AZU_ASN1_TRY(put_bits(w, v.flags.numbits, v.flags.data));
  if (v.present & ASN1_COA_LABEL) AZU_ASN1_TRY(put_string(w, StringKind::Utf8, v.label, ASN1_TAG_UTF8_STRING));
  return finish_record(w, mark, ASN1_TAG_SEQUENCE, tagging);
}

int dec_CommonObjectAttributes(Reader& r, ASN1CommonObjectAttributes& v, int tagging, long long length) {
  v = ASN1CommonObjectAttributes{};
  return r.with(ASN1_TAG_SEQUENCE, tagging, length, [&](Reader& in) {
    if (in.next_is(ASN1_TAG_UTF8_STRING)) {
      AZU_ASN1_TRY(get_string(in, StringKind::Utf8, v.label, ASN1_TAG_UTF8_STRING));
      v.present |= ASN1_COA_LABEL;
    }
    if (in.next_is(ASN1_TAG_BIT_STRING)) {
      AZU_ASN1_TRY(get_named_bits(in, v.flags, kBitsOctets));
      v.present |= ASN1_COA_FLAGS;
    }
    if (in.next_is(ASN1_TAG_OCTET_STRING)) {
      AZU_ASN1_TRY(get_octets(in, v.authId));
      v.present |= ASN1_COA_AUTHID;
    }
    return in.rest(v.extElem);
  });
}

int enc_CommonKeyAttributes(Writer& w, const ASN1CommonKeyAttributes& v, int tagging) {
  size_t mark = w.size();
  AZU_ASN1_TRY(enc_raw_list(w, v.extElem));
  if (v.present & ASN1_CKA_END_DATE) AZU_ASN1_TRY(put_generalized_time(w, v.endDate, ASN1_CTX(0)));
  if (v.present & ASN1_CKA_START_DATE) AZU_ASN1_TRY(put_generalized_time(w, v.startDate));
  if (v.present & ASN1_CKA_KEY_REFERENCE) AZU_ASN1_TRY(put_int64(w, v.keyReference));
  if (v.present & ASN1_CKA_ACCESS_FLAGS) AZU_ASN1_TRY(put_bits(w, v.accessFlags.numbits, v.accessFlags.data));
  if (!v.native) AZU_ASN1_TRY(put_bool(w, false));
  AZU_ASN1_TRY(put_bits(w, v.usage.numbits, v.usage.data));
  AZU_ASN1_TRY(put_octets(w, v.iD));
  return finish_record(w, mark, ASN1_TAG_SEQUENCE, tagging);
}

int dec_CommonKeyAttributes(Reader& r, ASN1CommonKeyAttributes& v, int tagging, long long length) {
  v = ASN1CommonKeyAttributes{};
  v.native = 1;
  return r.with(ASN1_TAG_SEQUENCE, tagging, length, [&](Reader& in) {
    AZU_ASN1_TRY(get_octets(in, v.iD));
    AZU_ASN1_TRY(get_named_bits(in, v.usage, kBitsOctets));
    if (in.next_is(ASN1_TAG_BOOLEAN)) {
      bool b = true;
      AZU_ASN1_TRY(get_bool(in, b));
      v.native = b ? 1 : 0;
    }
    if (in.next_is(ASN1_TAG_BIT_STRING)) {
      AZU_ASN1_TRY(get_named_bits(in, v.accessFlags, kBitsOctets));
      v.present |= ASN1_CKA_ACCESS_FLAGS;
    }
    if (in.next_is(ASN1_TAG_INTEGER)) {
      AZU_ASN1_TRY(get_int64(in, v.keyReference));
      v.present |= ASN1_CKA_KEY_REFERENCE;
    }
    if (in.next_is(ASN1_TAG_GENERALIZED_TIME)) {
      AZU_ASN1_TRY(get_generalized_time(in, v.startDate));
      v.present |= ASN1_CKA_START_DATE;
    }
    if (in.next_is(ASN1_CTX(0))) {
      AZU_ASN1_TRY(get_generalized_time(in, v.endDate, ASN1_CTX(0)));
      v.present |= ASN1_CKA_END_DATE;
    }
    return in.rest(v.extElem);
  });
}

int enc_ObjectValue(Writer& w, const ASN1ObjectValue& v, int) {
  switch (v.t) {
    case ASN1_OBJVAL_DIRECT_PROTECTED:
      return put_wrapped(w, ASN1_CTXC(2), [&] { return enc_EnvelopedData(w, v.directProtected, ASN1_IMPLICIT); });
    case ASN1_OBJVAL_DIRECT: return enc_kept(w, v.other, {ASN1_CTX(0)});
    case ASN1_OBJVAL_INDIRECT_PROTECTED: return enc_kept(w, v.other, {ASN1_CTX(1)});
    case ASN1_OBJVAL_INDIRECT:
      return enc_kept(w, v.other, {ASN1_TAG_SEQUENCE, ASN1_TAG_PRINTABLE_STRING, ASN1_CTX(3)});
    default: return w.fail(ASN1_E_INVALID_CHOICE);
  }
}

int dec_ObjectValue(Reader& r, ASN1ObjectValue& v, int, long long) {
  v = ASN1ObjectValue{};
  Header h;
  AZU_ASN1_TRY(r.peek(h));
  if (tag_matches(ASN1_CTX(2), h.tag)) {
    v.t = ASN1_OBJVAL_DIRECT_PROTECTED;
    return r.seq(ASN1_CTX(2), [&](Reader& in) {
      return dec_EnvelopedData(in, v.directProtected, ASN1_IMPLICIT, Reader::kAllContents);
    });
  }
  if (tag_matches(ASN1_CTX(0), h.tag)) v.t = ASN1_OBJVAL_DIRECT;
  else if (tag_matches(ASN1_CTX(1), h.tag)) v.t = ASN1_OBJVAL_INDIRECT_PROTECTED;
  else if (h.tag == ASN1_TAG_SEQUENCE || h.tag == ASN1_TAG_PRINTABLE_STRING || tag_matches(ASN1_CTX(3), h.tag))
    v.t = ASN1_OBJVAL_INDIRECT;
  else
    return r.fail(ASN1_E_INVALID_CHOICE);
  return get_raw(r, v.other);
}

int enc_PrivateKeyType(Writer& w, const ASN1PrivateKeyType& v, int) {
  switch (v.t) {
    case ASN1_PKTYPE_RSA:
      return enc_object(w, v.privateRSAKey, ASN1_EXPLICIT, ASN1_TAG_SEQUENCE, enc_rsa_attrs);
    case ASN1_PKTYPE_EC:
      return enc_object(w, v.privateECKey, ASN1_EXPLICIT, ASN1_CTXC(0), enc_ec_attrs);
    case ASN1_PKTYPE_OTHER:
      return enc_kept(w, v.other, {ASN1_CTX(1), ASN1_CTX(2), ASN1_CTX(3), ASN1_CTX(4), ASN1_CTX(5), ASN1_CTX(6)});
    default: return w.fail(ASN1_E_INVALID_CHOICE);
  }
}

int dec_PrivateKeyType(Reader& r, ASN1PrivateKeyType& v, int, long long) {
  v = ASN1PrivateKeyType{};
  Header h;
  AZU_ASN1_TRY(r.peek(h));
  if (h.tag == ASN1_TAG_SEQUENCE) {
    v.t = ASN1_PKTYPE_RSA;
    return r.seq(ASN1_TAG_SEQUENCE, [&](Reader& in) { return dec_object_contents(in, v.privateRSAKey, dec_rsa_attrs); });
  }
  if (tag_matches(ASN1_CTX(0), h.tag)) {
    v.t = ASN1_PKTYPE_EC;
    return r.seq(ASN1_CTX(0), [&](Reader& in) { return dec_object_contents(in, v.privateECKey, dec_ec_attrs); });
  }
  if (ASN1_TAG_CLASS(h.tag) != ASN1_CLASS_CONTEXT) return r.fail(ASN1_E_INVALID_CHOICE);
  v.t = ASN1_PKTYPE_OTHER;  // DH, DSA, KEA and later alternatives, kept whole
  return get_raw(r, v.other);
}

int enc_SecretKeyType(Writer& w, const ASN1SecretKeyType& v, int) {
  if (v.t == ASN1_SKTYPE_GENERIC)
    return enc_object(w, v.genericSecretKey, ASN1_EXPLICIT, ASN1_TAG_SEQUENCE, enc_secret_attrs);
  if (v.t == ASN1_SKTYPE_OTHER) {
    Header h;
    if (!v.other.data || parse_header(v.other.data, v.other.numocts, h, false, true) != ASN1_OK ||
        ASN1_TAG_CLASS(h.tag) != ASN1_CLASS_CONTEXT)
      return w.fail(ASN1_E_INVALID_CHOICE);
    return enc_raw(w, v.other);
  }
  return w.fail(ASN1_E_INVALID_CHOICE);
}

int dec_SecretKeyType(Reader& r, ASN1SecretKeyType& v, int, long long) {
  v = ASN1SecretKeyType{};
  Header h;
  AZU_ASN1_TRY(r.peek(h));
  if (h.tag == ASN1_TAG_SEQUENCE) {
    v.t = ASN1_SKTYPE_GENERIC;
    return r.seq(ASN1_TAG_SEQUENCE,
                 [&](Reader& in) { return dec_object_contents(in, v.genericSecretKey, dec_secret_attrs); });
  }
  if (ASN1_TAG_CLASS(h.tag) != ASN1_CLASS_CONTEXT) return r.fail(ASN1_E_INVALID_CHOICE);
  v.t = ASN1_SKTYPE_OTHER;
  return get_raw(r, v.other);
}

int enc_PKCS15Objects(Writer& w, const ASN1PKCS15Objects& v, int) {
  if (v.t == ASN1_P15_PRIVATE_KEYS)
    return put_wrapped(w, ASN1_CTXC(0), [&] {
      return enc_path_or_objects<ASN1PrivateKeys, ASN1PrivateKeyType>(
          w, v.privateKeys, [](Writer& o, const ASN1PrivateKeyType& e) { return enc_PrivateKeyType(o, e); });
    });
  if (v.t == ASN1_P15_SECRET_KEYS)
    return put_wrapped(w, ASN1_CTXC(3), [&] {
      return enc_path_or_objects<ASN1SecretKeys, ASN1SecretKeyType>(
          w, v.secretKeys, [](Writer& o, const ASN1SecretKeyType& e) { return enc_SecretKeyType(o, e); });
    });
  if (v.t < 0) return w.fail(ASN1_E_INVALID_CHOICE);
  return enc_kept(w, v.other, {ASN1_CTX(static_cast<uint32_t>(v.t))});
}

int dec_PKCS15Objects(Reader& r, ASN1PKCS15Objects& v, int, long long) {
  v = ASN1PKCS15Objects{};
  Header h;
  AZU_ASN1_TRY(r.peek(h));
  if (ASN1_TAG_CLASS(h.tag) != ASN1_CLASS_CONTEXT || ASN1_TAG_NUMBER(h.tag) > 0x7FFFFFFF)
    return r.fail(ASN1_E_INVALID_CHOICE);
  v.t = static_cast<int>(ASN1_TAG_NUMBER(h.tag));
  if (v.t == ASN1_P15_PRIVATE_KEYS)
    return r.seq(ASN1_CTX(0), [&](Reader& in) {
      return dec_path_or_objects<ASN1PrivateKeys, ASN1PrivateKeyType>(
          in, v.privateKeys, [](Reader& e, ASN1PrivateKeyType& x) { return dec_PrivateKeyType(e, x); });
    });
  if (v.t == ASN1_P15_SECRET_KEYS)
    return r.seq(ASN1_CTX(3), [&](Reader& in) {
      return dec_path_or_objects<ASN1SecretKeys, ASN1SecretKeyType>(
          in, v.secretKeys, [](Reader& e, ASN1SecretKeyType& x) { return dec_SecretKeyType(e, x); });
    });
  return get_raw(r, v.other);  // other object lists and alternatives added later, kept whole
}

int enc_PKCS15Token(Writer& w, const ASN1PKCS15Token& v, int tagging) {
  if (v.n && !v.pkcs15Objects) return w.fail(ASN1_E_BAD_PARAMETER);
  size_t mark = w.size();
  AZU_ASN1_TRY(put_wrapped(w, ASN1_TAG_SEQUENCE, [&] {
    int total = 0;
    for (uint32_t i = v.n; i-- > 0;) {
      int k = enc_PKCS15Objects(w, v.pkcs15Objects[i]);
      if (k < 0) return k;
      total += k;
    }
    return total;
  }));
  if (v.present & ASN1_P15TOKEN_KEYMGMT)
    AZU_ASN1_TRY(put_wrapped(w, ASN1_CTXC(0), [&] { return enc_KeyManagementInfo(w, v.keyManagementInfo, ASN1_IMPLICIT); }));
  AZU_ASN1_TRY(put_int64(w, v.version));
  return finish_record(w, mark, ASN1_TAG_SEQUENCE, tagging);
}

int dec_PKCS15Token(Reader& r, ASN1PKCS15Token& v, int tagging, long long length) {
  v = ASN1PKCS15Token{};
  return r.with(ASN1_TAG_SEQUENCE, tagging, length, [&](Reader& in) {
    AZU_ASN1_TRY(get_int64(in, v.version));
    if (in.next_is(ASN1_CTX(0))) {
      AZU_ASN1_TRY(in.seq(ASN1_CTX(0), [&](Reader& k) {
        return dec_KeyManagementInfo(k, v.keyManagementInfo, ASN1_IMPLICIT, Reader::kAllContents);
      }));
      v.present |= ASN1_P15TOKEN_KEYMGMT;
    }
    return in.seq(ASN1_TAG_SEQUENCE, [&](Reader& l) {
      return get_list(l, v.n, v.pkcs15Objects, [](Reader& e, ASN1PKCS15Objects& o) { return dec_PKCS15Objects(e, o); });
    });
  });
}

int enc_PKCS15ECPrivateKey(Writer& w, const ASN1PKCS15ECPrivateKey& v, int tagging) {
  size_t mark = w.size();
  AZU_ASN1_TRY(enc_bigint(w, v.value));
  return finish_record(w, mark, ASN1_TAG_INTEGER, tagging);
}

int dec_PKCS15ECPrivateKey(Reader& r, ASN1PKCS15ECPrivateKey& v, int tagging, long long length) {
  v = ASN1PKCS15ECPrivateKey{};
  const uint8_t* p;
  size_t n;
  AZU_ASN1_TRY(r.value(ASN1_TAG_INTEGER, tagging, length, p, n));
  return dec_bigint(r, p, n, v.value);
}

int enc_PKCS15RSAPrivateKey(Writer& w, const ASN1PKCS15RSAPrivateKey& v, int tagging) {
  size_t mark = w.size();
  for (int i = 7; i >= 0; --i)
    if (v.present & (1u << i)) AZU_ASN1_TRY(put_bigint(w, v.part[i], ASN1_CTX(i)));
  return finish_record(w, mark, ASN1_TAG_SEQUENCE, tagging);
}

int dec_PKCS15RSAPrivateKey(Reader& r, ASN1PKCS15RSAPrivateKey& v, int tagging, long long length) {
  v = ASN1PKCS15RSAPrivateKey{};
  return r.with(ASN1_TAG_SEQUENCE, tagging, length, [&](Reader& in) {
    for (int i = 0; i < 8; ++i) {
      if (!in.next_is(ASN1_CTX(i))) continue;
      AZU_ASN1_TRY(get_bigint(in, v.part[i], ASN1_CTX(i)));
      v.present |= 1u << i;
    }
    return ASN1_OK;
  });
}

}  // namespace azu::asn1

AZU_ASN1_FACADE(PasswordInfo)
AZU_ASN1_FACADE(KeyManagementInfo)
AZU_ASN1_FACADE(CommonObjectAttributes)
AZU_ASN1_FACADE(CommonKeyAttributes)
AZU_ASN1_FACADE(ObjectValue)
AZU_ASN1_FACADE(PrivateKeyType)
AZU_ASN1_FACADE(SecretKeyType)
AZU_ASN1_FACADE(PKCS15Objects)
AZU_ASN1_FACADE(PKCS15Token)
AZU_ASN1_FACADE(PKCS15ECPrivateKey)
AZU_ASN1_FACADE(PKCS15RSAPrivateKey)
