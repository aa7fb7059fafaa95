// Codecs of the container records on the kit's DER run time.
#include <cstring>

#include "kcont/asn1.h"

namespace azu::asn1 {
namespace {

// [n] IMPLICIT around a constructed value whose encoder writes its contents only.
template <class F>
int put_ctx(Writer& w, uint32_t n, F&& contents) {
  // The encoders here fill the writer from the back: whatever is put first ends up last in the
  // output. The mark therefore has to be taken before contents() runs, so that wrap() puts the [n]
  // header in front of exactly the bytes that contents() added.
  size_t mark = w.size();
  AZU_ASN1_TRY(contents());
  return w.wrap(ASN1_CTXC(n), mark);
}

// [n] IMPLICIT around a constructed value: enters the element, which must be constructed as the
// writer makes it, and lets body read its contents whole.
template <class F>
int get_ctx(Reader& r, uint32_t n, F&& body) {
  // The callback gets a reader of its own, limited to this element, so a nested decoder that reads
  // all contents stops at the end of [n] and not at the end of the outer record.
  Reader in;
  AZU_ASN1_TRY(r.enter(ASN1_CTXC(n), in));
  AZU_ASN1_TRY(body(in));
  // Only after leave() does the outer reader carry on with the element behind this one, so a body
  // must report its failure through its return value and must not skip this step.
  return r.leave(in);
}

// Length argument for decoders called with ASN1_IMPLICIT inside get_ctx. The [n] header has
// already been consumed by enter() and replaces the record's own SEQUENCE header, so the decoder
// is told to take everything in the reader as its contents.
constexpr long long kAll = Reader::kAllContents;

// Accepts exactly 32 or 64 octets. Lengths between them, such as 48, fail as well as 0 or 65, and
// the refused length is handed to the diagnostics. The encoder calls this before writing, the
// decoder right after each read.
int check_private_key(Diag& d, size_t n) {
  if (n != 32 && n != 64) return d.constraint("pvalue->numocts", static_cast<long long>(n));
  return ASN1_OK;
}

// Writes a MAC whose upper limit is fixed at 4 octets while lo sets the lower one. With lo = 1 the
// lengths 1 to 4 pass and 0 or 5 fail; with lo = 4 only exactly 4 passes. The check runs first so
// that a bad count never reaches put_octets.
int put_mac(Writer& w, const ASN1Gost28147_89_MAC& m, ASN1TAG tag, size_t lo, const char* field) {
  AZU_ASN1_TRY(check_size(w.diag(), m.numocts, lo, 4, field));
  return put_octets(w, m.data, m.numocts, tag);
}

// Counterpart of put_mac with the same lo to 4 range. The octets land in the fixed array inside m,
// whose size is passed along, so the decoded MAC does not depend on the lifetime of the input.
// Keep lo equal on both sides, or a record that encodes may not decode.
int get_mac(Reader& r, ASN1Gost28147_89_MAC& m, ASN1TAG tag, size_t lo, const char* field) {
  return get_octets_fixed(r, m.data, sizeof m.data, m.numocts, lo, 4, field, tag);
}

// Named bits are held in at most 32 bits, and a larger count is refused before put_bits reads the
// data. The default tag is the plain BIT STRING; a caller passes a context tag where the field is
// tagged IMPLICIT.
int put_named(Writer& w, const ASN1NamedBits& b, ASN1TAG tag = ASN1_TAG_BIT_STRING) {
  if (b.numbits > 32) return w.fail(ASN1_E_BAD_PARAMETER);
  return put_bits(w, b.numbits, b.data, tag);
}

// The stored bytes of the element just read (from start to the reader's cursor).
int keep_stored(Reader& in, const uint8_t* start, ASN1OpenType& out) {
  // The span runs from the first header byte to the end of the contents. An element with a 2-byte
  // header and 20 content bytes gives n = 22. It is right only if start was taken from this same
  // reader immediately before the element was decoded and nothing has been read since.
  size_t n = static_cast<size_t>(in.cursor() - start);
  out.numocts = static_cast<uint32_t>(n);
  // In place, the result points straight into the input buffer, so that buffer must outlive the
  // decoded record and stay unchanged.
  if (in.env().in_place) {
    out.data = start;
    return ASN1_OK;
  }
  // Otherwise the bytes are duplicated in the arena of the environment and belong to it; the
  // record must not free them. A null result is reported as out of memory.
  out.data = in.env().arena->copy(start, n);
  return out.data ? ASN1_OK : in.fail(ASN1_E_NO_MEMORY);
}

}  // namespace

// ---- VAdaPrivateKeyParameters ----

int enc_VAdaPrivateKeyParameters(Writer& w, const ASN1VAdaPrivateKeyParameters& v, int tagging) {
  // Fields are put in the reverse of the order in which the decoder reads them, because the writer
  // grows towards the front. The attributes come first in the finished record although they are
  // put last. A new field has to be added at mirrored places in both functions.
  size_t mark = w.size();
  if (v.present & KC_PKP_ALGORITHM)
    AZU_ASN1_TRY(put_ctx(w, 0, [&] { return enc_AlgorithmIdentifier(w, v.privateKeyAlgorithm, ASN1_IMPLICIT); }));
  // Optional in this record, so the flag decides and not the value. In the container content and
  // in both headers the attributes are mandatory and are written without a flag.
  if (v.present & KC_PKP_ATTRIBUTES) AZU_ASN1_TRY(put_named(w, v.attributes));
  return finish_record(w, mark, ASN1_TAG_SEQUENCE, tagging);
}

// Resets v before reading, so a reused struct keeps no flags or pointers from an earlier decode.
// After a failure v may be partly filled and should not be used. When neither optional element is
// there, the result is a record with present left at its reset value.
int dec_VAdaPrivateKeyParameters(Reader& r, ASN1VAdaPrivateKeyParameters& v, int tagging, long long length) {
  v = ASN1VAdaPrivateKeyParameters{};
  return r.with(ASN1_TAG_SEQUENCE, tagging, length, [&](Reader& in) {
    AZU_ASN1_TRY(get_optional(in, ASN1_TAG_BIT_STRING, v.present, KC_PKP_ATTRIBUTES,
                              [&](Reader& x) { return get_named_bits(x, v.attributes, 1); }));
    // The tag is tested here in its plain form, while get_ctx enters the constructed form. An
    // element numbered [0] is thus claimed by this field first, and a primitive one is then
    // refused by enter() and not taken as absent.
    return get_optional(in, ASN1_CTX(0), v.present, KC_PKP_ALGORITHM, [&](Reader& x) {
      return get_ctx(x, 0, [&](Reader& c) { return dec_AlgorithmIdentifier(c, v.privateKeyAlgorithm, ASN1_IMPLICIT, kAll); });
    });
  });
}

// ---- Gost_Private_EncryptedKey ----

int enc_Gost_Private_EncryptedKey(Writer& w, const ASN1Gost_Private_EncryptedKey& v, int tagging) {
  // Key lengths are checked before the first byte is written, so a bad length leaves the writer as
  // it was. The mask is checked only when its flag is set; a leftover count in an unused maskKey
  // does no harm.
  AZU_ASN1_TRY(check_private_key(w.diag(), v.encryptedKey.numocts));
  if (v.present & KC_EK_MASK) AZU_ASN1_TRY(check_private_key(w.diag(), v.maskKey.numocts));
  size_t mark = w.size();
  // A lower limit of 4 together with the fixed upper limit of 4 makes this MAC exactly 4 octets
  // long, stricter than the 1 to 4 accepted for the other MACs written through put_mac.
  AZU_ASN1_TRY(put_mac(w, v.macKey, ASN1_TAG_OCTET_STRING, 4, "pvalue->macKey.numocts"));
  if (v.present & KC_EK_MASK) AZU_ASN1_TRY(put_octets(w, v.maskKey, ASN1_CTX(0)));
  AZU_ASN1_TRY(put_octets(w, v.encryptedKey));
  return finish_record(w, mark, ASN1_TAG_SEQUENCE, tagging);
}

// Reads key, optional mask [0], then MAC. Both the key and the MAC are plain OCTET STRINGs, so
// only their position tells them apart; the mask needs its context tag to be recognised as present
// or missing between them.
int dec_Gost_Private_EncryptedKey(Reader& r, ASN1Gost_Private_EncryptedKey& v, int tagging, long long length) {
  v = ASN1Gost_Private_EncryptedKey{};
  return r.with(ASN1_TAG_SEQUENCE, tagging, length, [&](Reader& in) {
    AZU_ASN1_TRY(get_octets(in, v.encryptedKey));
    // The size is known only once the element has been read, so here the check follows the read,
    // whereas the encoder checks up front.
    AZU_ASN1_TRY(check_private_key(in.diag(), v.encryptedKey.numocts));
    AZU_ASN1_TRY(get_optional(in, ASN1_CTX(0), v.present, KC_EK_MASK, [&](Reader& x) {
      AZU_ASN1_TRY(get_octets(x, v.maskKey, ASN1_CTX(0)));
      return check_private_key(x.diag(), v.maskKey.numocts);
    }));
    return get_mac(in, v.macKey, ASN1_TAG_OCTET_STRING, 4, "pvalue->macKey.numocts");
  });
}

// ---- CertificateLink ----

int enc_CertificateLink(Writer& w, const ASN1CertificateLink& v, int tagging) {
  size_t mark = w.size();
  AZU_ASN1_TRY(put_mac(w, v.certificateMac, ASN1_TAG_OCTET_STRING, 1, "pvalue->numocts"));
  // The location is mandatory in the record, so a null pointer is written as an empty string and
  // the element is still there. The decoder fails without it, and after a round trip a null
  // location has become an empty one.
  AZU_ASN1_TRY(put_string(w, StringKind::Ia5, v.certificateLocation ? v.certificateLocation : "", ASN1_TAG_IA5_STRING));
  return finish_record(w, mark, ASN1_TAG_SEQUENCE, tagging);
}

// Reads the location first and the MAC second, the mirror of the encoder. The record is used under
// two different tags, [8] and [9], in the container content, which is why callers there pass
// ASN1_IMPLICIT and enter the tag themselves.
int dec_CertificateLink(Reader& r, ASN1CertificateLink& v, int tagging, long long length) {
  v = ASN1CertificateLink{};
  return r.with(ASN1_TAG_SEQUENCE, tagging, length, [&](Reader& in) {
    AZU_ASN1_TRY(get_string(in, StringKind::Ia5, v.certificateLocation, ASN1_TAG_IA5_STRING));
    return get_mac(in, v.certificateMac, ASN1_TAG_OCTET_STRING, 1, "pvalue->numocts");
  });
}

// ---- GostKeyContainerContent ----

int enc_GostKeyContainerContent(Writer& w, const ASN1GostKeyContainerContent& v, int tagging) {
  // Presence is taken from these flags alone. A field that is filled in but whose flag is clear is
  // silently left out, so callers must set both.
  const uint32_t p = v.present;
  size_t mark = w.size();
  // The highest tag goes first because output is built from the end: the sequence starts here with
  // [13] and works down to [0], which opens the finished record. Moving a line moves the element
  // in the encoding, and the decoder would no longer find it.
  if (p & KC_GKC_SECONDARY_ENC_NAME)
    AZU_ASN1_TRY(put_string(w, StringKind::Ia5, v.secondaryEncryptionContainerName, ASN1_CTX(13)));
  if (p & KC_GKC_EXTENSIONS)
    AZU_ASN1_TRY(put_ctx(w, 12, [&] { return enc_Extensions(w, v.extensions, ASN1_IMPLICIT); }));
  // Level 1 is the DEFAULT value, which DER requires to be left out, so a record with level 1
  // carries no INTEGER here and one with level 2 does. There is no presence flag; the decoder
  // restores 1 when the element is missing.
  AZU_ASN1_TRY(put_int64_default(w, v.containerLevel, 1));
  // Keeps its own SEQUENCE tag and has no context number. That stays unambiguous because the other
  // plain SEQUENCE in this record, the primary key parameters, is mandatory and comes much
  // earlier.
  if (p & KC_GKC_PASSWORD_POLICY) AZU_ASN1_TRY(enc_AlgorithmIdentifier(w, v.passwordPolicy));
  if (p & KC_GKC_SECONDARY_FP) AZU_ASN1_TRY(put_octets(w, v.secondaryFingerprint, ASN1_CTX(11)));
  if (p & KC_GKC_PRIMARY_FP) AZU_ASN1_TRY(put_octets(w, v.primaryFingerprint, ASN1_CTX(10)));
  if (p & KC_GKC_SECONDARY_CERT_LINK)
    AZU_ASN1_TRY(put_ctx(w, 9, [&] { return enc_CertificateLink(w, v.secondaryCertificateLink, ASN1_IMPLICIT); }));
  if (p & KC_GKC_PRIMARY_CERT_LINK)
    AZU_ASN1_TRY(put_ctx(w, 8, [&] { return enc_CertificateLink(w, v.primaryCertificateLink, ASN1_IMPLICIT); }));
  if (p & KC_GKC_ENC_CONTAINER_NAME)
    AZU_ASN1_TRY(put_string(w, StringKind::Ia5, v.encryptionContainerName, ASN1_CTX(7)));
  if (p & KC_GKC_SECONDARY_CERT) AZU_ASN1_TRY(put_octets(w, v.secondaryCertificate, ASN1_CTX(6)));
  if (p & KC_GKC_PRIMARY_CERT) AZU_ASN1_TRY(put_octets(w, v.primaryCertificate, ASN1_CTX(5)));
  // The secondary parameters are the same record type as the primary ones at the end of this
  // function, but they are optional and take [4] in place of the SEQUENCE tag, so a reader can
  // tell the two apart.
  if (p & KC_GKC_SECONDARY_PARAMS)
    AZU_ASN1_TRY(put_ctx(w, 4, [&] { return enc_VAdaPrivateKeyParameters(w, v.secondaryKeyParameters, ASN1_IMPLICIT); }));
  if (p & KC_GKC_ENCRYPTED_KEY)
    AZU_ASN1_TRY(put_ctx(w, 3, [&] { return enc_Gost_Private_EncryptedKey(w, v.encryptedPrivateKey, ASN1_IMPLICIT); }));
  if (p & KC_GKC_PASSWORD_MAC) AZU_ASN1_TRY(put_mac(w, v.passwordMac, ASN1_CTX(2), 1, "pvalue->numocts"));
  // The primary key parameters and the attributes are the two elements written whatever the flags
  // or values say. Together they fix the point in the record at which the decoder knows that the
  // leading optional fields are over.
  AZU_ASN1_TRY(enc_VAdaPrivateKeyParameters(w, v.primaryKeyParameters));
  AZU_ASN1_TRY(put_named(w, v.attributes));
  if (p & KC_GKC_CONTAINER_NAME) AZU_ASN1_TRY(put_string(w, StringKind::Ia5, v.containerName, ASN1_TAG_IA5_STRING));
  if (p & KC_GKC_CONTAINER_TYPE)
    AZU_ASN1_TRY(put_ctx(w, 0, [&] { return enc_AlgorithmIdentifier(w, v.containerType, ASN1_IMPLICIT); }));
  return finish_record(w, mark, ASN1_TAG_SEQUENCE, tagging);
}

// Walks the elements front to back in one pass. Each optional tag is tried once, at its own place,
// so order matters: if [6] came before [5], the [5] test would see [6] and count the primary
// certificate as missing, and no later step would pick up the [5].
int dec_GostKeyContainerContent(Reader& r, ASN1GostKeyContainerContent& v, int tagging, long long length) {
  v = ASN1GostKeyContainerContent{};
  return r.with(ASN1_TAG_SEQUENCE, tagging, length, [&](Reader& in) {
    // A reference, not a copy as in the encoder: get_optional records what it finds through it,
    // straight into the record's presence flags.
    uint32_t& p = v.present;
    AZU_ASN1_TRY(get_optional(in, ASN1_CTX(0), p, KC_GKC_CONTAINER_TYPE, [&](Reader& x) {
      return get_ctx(x, 0, [&](Reader& c) { return dec_AlgorithmIdentifier(c, v.containerType, ASN1_IMPLICIT, kAll); });
    }));
    // The name has no context number, so its IA5String tag alone marks it. It can be optional
    // because the next mandatory element is a BIT STRING, which cannot be mistaken for it.
    AZU_ASN1_TRY(get_optional(in, ASN1_TAG_IA5_STRING, p, KC_GKC_CONTAINER_NAME, [&](Reader& x) {
      return get_string(x, StringKind::Ia5, v.containerName, ASN1_TAG_IA5_STRING);
    }));
    AZU_ASN1_TRY(get_named_bits(in, v.attributes, 1));
    AZU_ASN1_TRY(dec_VAdaPrivateKeyParameters(in, v.primaryKeyParameters));
    AZU_ASN1_TRY(get_optional(in, ASN1_CTX(2), p, KC_GKC_PASSWORD_MAC, [&](Reader& x) {
      // The tag is given twice on purpose: get_optional uses it to decide whether the element is
      // there, and get_mac needs it to read the header, because IMPLICIT tagging has replaced the
      // OCTET STRING tag.
      return get_mac(x, v.passwordMac, ASN1_CTX(2), 1, "pvalue->numocts");
    }));
    AZU_ASN1_TRY(get_optional(in, ASN1_CTX(3), p, KC_GKC_ENCRYPTED_KEY, [&](Reader& x) {
      return get_ctx(x, 3, [&](Reader& c) { return dec_Gost_Private_EncryptedKey(c, v.encryptedPrivateKey, ASN1_IMPLICIT, kAll); });
    }));
    AZU_ASN1_TRY(get_optional(in, ASN1_CTX(4), p, KC_GKC_SECONDARY_PARAMS, [&](Reader& x) {
      return get_ctx(x, 4, [&](Reader& c) { return dec_VAdaPrivateKeyParameters(c, v.secondaryKeyParameters, ASN1_IMPLICIT, kAll); });
    }));
    AZU_ASN1_TRY(get_optional(in, ASN1_CTX(5), p, KC_GKC_PRIMARY_CERT,
                              [&](Reader& x) { return get_octets(x, v.primaryCertificate, ASN1_CTX(5)); }));
    AZU_ASN1_TRY(get_optional(in, ASN1_CTX(6), p, KC_GKC_SECONDARY_CERT,
                              [&](Reader& x) { return get_octets(x, v.secondaryCertificate, ASN1_CTX(6)); }));
    AZU_ASN1_TRY(get_optional(in, ASN1_CTX(7), p, KC_GKC_ENC_CONTAINER_NAME, [&](Reader& x) {
      return get_string(x, StringKind::Ia5, v.encryptionContainerName, ASN1_CTX(7));
    }));
    AZU_ASN1_TRY(get_optional(in, ASN1_CTX(8), p, KC_GKC_PRIMARY_CERT_LINK, [&](Reader& x) {
      return get_ctx(x, 8, [&](Reader& c) { return dec_CertificateLink(c, v.primaryCertificateLink, ASN1_IMPLICIT, kAll); });
    }));
    AZU_ASN1_TRY(get_optional(in, ASN1_CTX(9), p, KC_GKC_SECONDARY_CERT_LINK, [&](Reader& x) {
      return get_ctx(x, 9, [&](Reader& c) { return dec_CertificateLink(c, v.secondaryCertificateLink, ASN1_IMPLICIT, kAll); });
    }));
    AZU_ASN1_TRY(get_optional(in, ASN1_CTX(10), p, KC_GKC_PRIMARY_FP,
                              [&](Reader& x) { return get_octets(x, v.primaryFingerprint, ASN1_CTX(10)); }));
    AZU_ASN1_TRY(get_optional(in, ASN1_CTX(11), p, KC_GKC_SECONDARY_FP,
                              [&](Reader& x) { return get_octets(x, v.secondaryFingerprint, ASN1_CTX(11)); }));
    // Tested against the plain SEQUENCE tag. By now the primary key parameters have been consumed,
    // so a SEQUENCE at this point can only be the password policy.
    AZU_ASN1_TRY(get_optional(in, ASN1_TAG_SEQUENCE, p, KC_GKC_PASSWORD_POLICY,
                              [&](Reader& x) { return dec_AlgorithmIdentifier(x, v.passwordPolicy); }));
    // The second 1 is the value stored when no INTEGER is found. It must stay equal to the default
    // used by the encoder, or records with a left-out level would change their meaning.
    AZU_ASN1_TRY(get_int64_default(in, v.containerLevel, 1));
    AZU_ASN1_TRY(get_optional(in, ASN1_CTX(12), p, KC_GKC_EXTENSIONS, [&](Reader& x) {
      return get_ctx(x, 12, [&](Reader& c) { return dec_Extensions(c, v.extensions, ASN1_IMPLICIT, kAll); });
    }));
    return get_optional(in, ASN1_CTX(13), p, KC_GKC_SECONDARY_ENC_NAME, [&](Reader& x) {
      return get_string(x, StringKind::Ia5, v.secondaryEncryptionContainerName, ASN1_CTX(13));
    });
  });
}

// ---- GostKeyContainer ----

int enc_GostKeyContainer(Writer& w, const ASN1GostKeyContainer& v, int tagging) {
  size_t mark = w.size();
  // The MAC follows the content in the finished record and so is put first. Nothing is computed
  // here: headerMac must already be filled in by the caller.
  AZU_ASN1_TRY(put_mac(w, v.headerMac, ASN1_TAG_OCTET_STRING, 1, "pvalue->numocts"));
  // Encodes from the structured content and does not look at content_der, so changing the stored
  // bytes has no effect on the output.
  AZU_ASN1_TRY(enc_GostKeyContainerContent(w, v.content));
  return finish_record(w, mark, ASN1_TAG_SEQUENCE, tagging);
}

int dec_GostKeyContainer(Reader& r, ASN1GostKeyContainer& v, int tagging, long long length) {
  v = ASN1GostKeyContainer{};
  return r.with(ASN1_TAG_SEQUENCE, tagging, length, [&](Reader& in) {
    // Remembers where the content element begins, its header included, since after the nested
    // decode the cursor is already behind it.
    const uint8_t* start = in.cursor();
    AZU_ASN1_TRY(dec_GostKeyContainerContent(in, v.content));
    // Keeps the content exactly as it was stored, next to its decoded form, so the original bytes
    // are at hand without encoding again. This must stay directly behind the content decode; after
    // get_mac the span would take in the MAC as well.
    AZU_ASN1_TRY(keep_stored(in, start, v.content_der));
    return get_mac(in, v.headerMac, ASN1_TAG_OCTET_STRING, 1, "pvalue->numocts");
  });
}

// ---- VAdaPublicKeyInfo (CHOICE of two EXPLICIT alternatives; no tag of its own) ----

int enc_VAdaPublicKeyInfo(Writer& w, const ASN1VAdaPublicKeyInfo& v, int) {
  // Both alternatives are EXPLICIT: the inner element keeps its own header and wrap() adds the
  // context header around it. The tagging argument is unnamed because a CHOICE has no tag that
  // could be replaced, and for the same reason finish_record is not used.
  size_t mark = w.size();
  if (v.t == KC_PKI_PUBLIC_KEY) {
    AZU_ASN1_TRY(put_bits(w, v.publicKey.numbits, v.publicKey.data));
    AZU_ASN1_TRY(w.wrap(ASN1_CTXC(0), mark));
  } else if (v.t == KC_PKI_CERTIFICATE) {
    AZU_ASN1_TRY(put_octets(w, v.keyCertificate));
    AZU_ASN1_TRY(w.wrap(ASN1_CTXC(1), mark));
  } else {
    // A selector that names neither alternative, such as one never set, is an error, because a
    // CHOICE cannot be empty. Nothing has been written at this point.
    return w.fail(ASN1_E_INVALID_CHOICE);
  }
  // Returns the bytes added, both headers included. A 512-bit key has 64 octets plus the
  // unused-bits octet, so 65; its BIT STRING header makes 67 and the [0] header makes 69. Callers
  // test the result with AZU_ASN1_TRY, which lets such counts pass.
  return static_cast<int>(w.size() - mark);
}

// Looks at the next header without consuming it and lets its tag pick the alternative. The tagging
// and length arguments are ignored, since the record has no header of its own; the caller must
// make sure that there is an element to look at.
int dec_VAdaPublicKeyInfo(Reader& r, ASN1VAdaPublicKeyInfo& v, int, long long) {
  v = ASN1VAdaPublicKeyInfo{};
  Header h;
  AZU_ASN1_TRY(r.peek(h));
  Reader in;
  if (tag_matches(ASN1_CTX(0), h.tag)) {
    AZU_ASN1_TRY(r.enter(ASN1_CTXC(0), in));
    AZU_ASN1_TRY(get_bits(in, v.publicKey));
    // The selector is set only after the value has been read, so a failed decode does not leave v
    // claiming a key that was never filled in. The certificate branch keeps the same order.
    v.t = KC_PKI_PUBLIC_KEY;
  } else if (tag_matches(ASN1_CTX(1), h.tag)) {
    AZU_ASN1_TRY(r.enter(ASN1_CTXC(1), in));
    AZU_ASN1_TRY(get_octets(in, v.keyCertificate));
    v.t = KC_PKI_CERTIFICATE;
  } else {
    return r.fail(ASN1_E_INVALID_CHOICE);
  }
  // Shared end of both branches: whichever element was entered, r continues behind its outer
  // context header.
  return r.leave(in);
}

// ---- VAdaKeyInfo ----

int enc_VAdaKeyInfo(Writer& w, const ASN1VAdaKeyInfo& v, int tagging) {
  size_t mark = w.size();
  // The choice is written first because it comes second in the finished record, behind the private
  // key parameters. An unset selector in publicKeyInfo makes the whole record fail here.
  AZU_ASN1_TRY(enc_VAdaPublicKeyInfo(w, v.publicKeyInfo));
  AZU_ASN1_TRY(enc_VAdaPrivateKeyParameters(w, v.privateKeyParameters));
  return finish_record(w, mark, ASN1_TAG_SEQUENCE, tagging);
}

int dec_VAdaKeyInfo(Reader& r, ASN1VAdaKeyInfo& v, int tagging, long long length) {
  v = ASN1VAdaKeyInfo{};
  return r.with(ASN1_TAG_SEQUENCE, tagging, length, [&](Reader& in) {
    AZU_ASN1_TRY(dec_VAdaPrivateKeyParameters(in, v.privateKeyParameters));
    // A CHOICE has no single tag to ask for, so a missing one is caught here and reported as a
    // missing element before dec_VAdaPublicKeyInfo peeks at a header that is not there.
    if (in.at_end()) return in.fail(ASN1_E_MISSING);
    return dec_VAdaPublicKeyInfo(in, v.publicKeyInfo);
  });
}

// ---- VAdaSoftAuthInfo, VAdaSoftPassword ----

int enc_VAdaSoftAuthInfo(Writer& w, const ASN1VAdaSoftAuthInfo& v, int tagging) {
  size_t mark = w.size();
  // Both fields are mandatory; the algorithm put after this one stands in front of the data in the
  // finished record, so a reader learns the type before the octets.
  AZU_ASN1_TRY(put_octets(w, v.authData));
  AZU_ASN1_TRY(enc_AlgorithmIdentifier(w, v.authType));
  return finish_record(w, mark, ASN1_TAG_SEQUENCE, tagging);
}

int dec_VAdaSoftAuthInfo(Reader& r, ASN1VAdaSoftAuthInfo& v, int tagging, long long length) {
  v = ASN1VAdaSoftAuthInfo{};
  return r.with(ASN1_TAG_SEQUENCE, tagging, length, [&](Reader& in) {
    AZU_ASN1_TRY(dec_AlgorithmIdentifier(in, v.authType));
    return get_octets(in, v.authData);
  });
}

int enc_VAdaSoftPassword(Writer& w, const ASN1VAdaSoftPassword& v, int tagging) {
  size_t mark = w.size();
  // The MAC and the salt are both plain OCTET STRINGs of unchecked length. Only their order
  // separates them: algorithm, salt, MAC in the finished record. Swapping two lines on one side
  // alone would still decode, but with the values exchanged.
  AZU_ASN1_TRY(put_octets(w, v.passwordMac));
  AZU_ASN1_TRY(put_octets(w, v.salt));
  AZU_ASN1_TRY(enc_AlgorithmIdentifier(w, v.protectionAlgorithm));
  return finish_record(w, mark, ASN1_TAG_SEQUENCE, tagging);
}

// Reads in the order algorithm, salt, MAC. The last two share one tag, so this order is the only
// thing that assigns them to the right fields.
int dec_VAdaSoftPassword(Reader& r, ASN1VAdaSoftPassword& v, int tagging, long long length) {
  v = ASN1VAdaSoftPassword{};
  return r.with(ASN1_TAG_SEQUENCE, tagging, length, [&](Reader& in) {
    AZU_ASN1_TRY(dec_AlgorithmIdentifier(in, v.protectionAlgorithm));
    AZU_ASN1_TRY(get_octets(in, v.salt));
    return get_octets(in, v.passwordMac);
  });
}

// ---- TBSRzKeyHeader, VAdaKeyHeader ----

int enc_TBSRzKeyHeader(Writer& w, const ASN1TBSRzKeyHeader& v, int tagging) {
  const uint32_t p = v.present;
  size_t mark = w.size();
  // Names in this header are UTF-8, unlike the IA5 names in GostKeyContainerContent, so the string
  // kind must be kept the same here and in the decoder. As there, tags go from the highest down
  // because the output is built from its end.
  if (p & KC_TBS_SECONDARY_ENC_NAME)
    AZU_ASN1_TRY(put_string(w, StringKind::Utf8, v.secondaryEncryptionContainerName, ASN1_CTX(5)));
  if (p & KC_TBS_EXTENSIONS)
    AZU_ASN1_TRY(put_ctx(w, 4, [&] { return enc_Extensions(w, v.extensions, ASN1_IMPLICIT); }));
  if (p & KC_TBS_SECONDARY_KEY)
    AZU_ASN1_TRY(put_ctx(w, 3, [&] { return enc_VAdaKeyInfo(w, v.secondaryKeyInfo, ASN1_IMPLICIT); }));
  if (p & KC_TBS_PRIMARY_KEY)
    AZU_ASN1_TRY(put_ctx(w, 2, [&] { return enc_VAdaKeyInfo(w, v.primaryKeyInfo, ASN1_IMPLICIT); }));
  if (p & KC_TBS_AUTH_INFO)
    AZU_ASN1_TRY(put_ctx(w, 1, [&] { return enc_VAdaSoftAuthInfo(w, v.authInfo, ASN1_IMPLICIT); }));
  // Stands between the attributes and [1] in the finished record and is left out when the level is
  // 1. The plain INTEGER tag is enough, since the neighbours are a BIT STRING and context-tagged
  // elements.
  AZU_ASN1_TRY(put_int64_default(w, v.containerLevel, 1));
  AZU_ASN1_TRY(put_named(w, v.attributes));
  // Mandatory here, though optional in GostKeyContainerContent. A null name is therefore written
  // as an empty string and not left out.
  AZU_ASN1_TRY(put_string(w, StringKind::Utf8, v.containerName ? v.containerName : "", ASN1_TAG_UTF8_STRING));
  if (p & KC_TBS_CONTAINER_TYPE)
    AZU_ASN1_TRY(put_ctx(w, 0, [&] { return enc_AlgorithmIdentifier(w, v.containerType, ASN1_IMPLICIT); }));
  return finish_record(w, mark, ASN1_TAG_SEQUENCE, tagging);
}

// Reads the optional type, then the three universal-tagged fields, then [1] to [5] in rising
// order. The key infos under [2] and [3] are the same record type, so only the tag number tells
// the primary key from the secondary one.
int dec_TBSRzKeyHeader(Reader& r, ASN1TBSRzKeyHeader& v, int tagging, long long length) {
  v = ASN1TBSRzKeyHeader{};
  return r.with(ASN1_TAG_SEQUENCE, tagging, length, [&](Reader& in) {
    uint32_t& p = v.present;
    AZU_ASN1_TRY(get_optional(in, ASN1_CTX(0), p, KC_TBS_CONTAINER_TYPE, [&](Reader& x) {
      return get_ctx(x, 0, [&](Reader& c) { return dec_AlgorithmIdentifier(c, v.containerType, ASN1_IMPLICIT, kAll); });
    }));
    AZU_ASN1_TRY(get_string(in, StringKind::Utf8, v.containerName, ASN1_TAG_UTF8_STRING));
    AZU_ASN1_TRY(get_named_bits(in, v.attributes, 1));
    AZU_ASN1_TRY(get_int64_default(in, v.containerLevel, 1));
    AZU_ASN1_TRY(get_optional(in, ASN1_CTX(1), p, KC_TBS_AUTH_INFO, [&](Reader& x) {
      return get_ctx(x, 1, [&](Reader& c) { return dec_VAdaSoftAuthInfo(c, v.authInfo, ASN1_IMPLICIT, kAll); });
    }));
    AZU_ASN1_TRY(get_optional(in, ASN1_CTX(2), p, KC_TBS_PRIMARY_KEY, [&](Reader& x) {
      return get_ctx(x, 2, [&](Reader& c) { return dec_VAdaKeyInfo(c, v.primaryKeyInfo, ASN1_IMPLICIT, kAll); });
    }));
    AZU_ASN1_TRY(get_optional(in, ASN1_CTX(3), p, KC_TBS_SECONDARY_KEY, [&](Reader& x) {
      return get_ctx(x, 3, [&](Reader& c) { return dec_VAdaKeyInfo(c, v.secondaryKeyInfo, ASN1_IMPLICIT, kAll); });
    }));
    AZU_ASN1_TRY(get_optional(in, ASN1_CTX(4), p, KC_TBS_EXTENSIONS, [&](Reader& x) {
      return get_ctx(x, 4, [&](Reader& c) { return dec_Extensions(c, v.extensions, ASN1_IMPLICIT, kAll); });
    }));
    return get_optional(in, ASN1_CTX(5), p, KC_TBS_SECONDARY_ENC_NAME, [&](Reader& x) {
      return get_string(x, StringKind::Utf8, v.secondaryEncryptionContainerName, ASN1_CTX(5));
    });
  });
}

int enc_VAdaKeyHeader(Writer& w, const ASN1VAdaKeyHeader& v, int tagging) {
  size_t mark = w.size();
  // The signature and its algorithm have separate flags, and neither this function nor the decoder
  // ties them together; a caller that needs both has to test both.
  if (v.present & KC_VKH_SIGNATURE)
    AZU_ASN1_TRY(put_bits(w, v.headerSignature.numbits, v.headerSignature.data, ASN1_CTX(1)));
  if (v.present & KC_VKH_SIG_ALG)
    AZU_ASN1_TRY(put_ctx(w, 0, [&] { return enc_AlgorithmIdentifier(w, v.headerSignatureAlgorithm, ASN1_IMPLICIT); }));
  // The signed part is encoded anew from its fields and tbs_der is not consulted. The encoder does
  // not sign either: a signature already in v is written as it is, even if tbsHeader has changed
  // since.
  AZU_ASN1_TRY(enc_TBSRzKeyHeader(w, v.tbsHeader));
  return finish_record(w, mark, ASN1_TAG_SEQUENCE, tagging);
}

int dec_VAdaKeyHeader(Reader& r, ASN1VAdaKeyHeader& v, int tagging, long long length) {
  v = ASN1VAdaKeyHeader{};
  return r.with(ASN1_TAG_SEQUENCE, tagging, length, [&](Reader& in) {
    // Start of the to-be-signed element. It has to be taken before the nested decode, because
    // tbs_der must cover that element from its header on and nothing of the algorithm or signature
    // behind it.
    const uint8_t* start = in.cursor();
    AZU_ASN1_TRY(dec_TBSRzKeyHeader(in, v.tbsHeader));
    AZU_ASN1_TRY(keep_stored(in, start, v.tbs_der));
    AZU_ASN1_TRY(get_optional(in, ASN1_CTX(0), v.present, KC_VKH_SIG_ALG, [&](Reader& x) {
      return get_ctx(x, 0, [&](Reader& c) { return dec_AlgorithmIdentifier(c, v.headerSignatureAlgorithm, ASN1_IMPLICIT, kAll); });
    }));
    return get_optional(in, ASN1_CTX(1), v.present, KC_VKH_SIGNATURE,
                        [&](Reader& x) { return get_bits(x, v.headerSignature, ASN1_CTX(1)); });
  });
}

// ---- Key and mask records ----

int enc_GostPrivateKeys(Writer& w, const ASN1GostPrivateKeys& v, int tagging) {
  size_t mark = w.size();
  // The MAC is a plain OCTET STRING just like the primary key. It can still be optional, because
  // the key is mandatory and always comes first.
  if (v.present & KC_GPK_MAC) AZU_ASN1_TRY(put_mac(w, v.keysMac, ASN1_TAG_OCTET_STRING, 1, "pvalue->numocts"));
  if (v.present & KC_GPK_SECONDARY) AZU_ASN1_TRY(put_octets(w, v.secondaryKey, ASN1_CTX(0)));
  AZU_ASN1_TRY(put_octets(w, v.primaryKey));
  return finish_record(w, mark, ASN1_TAG_SEQUENCE, tagging);
}

int dec_GostPrivateKeys(Reader& r, ASN1GostPrivateKeys& v, int tagging, long long length) {
  v = ASN1GostPrivateKeys{};
  return r.with(ASN1_TAG_SEQUENCE, tagging, length, [&](Reader& in) {
    AZU_ASN1_TRY(get_octets(in, v.primaryKey));
    AZU_ASN1_TRY(get_optional(in, ASN1_CTX(0), v.present, KC_GPK_SECONDARY,
                              [&](Reader& x) { return get_octets(x, v.secondaryKey, ASN1_CTX(0)); }));
    // With no [0] element the record may simply be two OCTET STRINGs in a row: the first was taken
    // as the primary key, so a second one here is the MAC. If there is none, the record is
    // accepted without it.
    return get_optional(in, ASN1_TAG_OCTET_STRING, v.present, KC_GPK_MAC, [&](Reader& x) {
      return get_mac(x, v.keysMac, ASN1_TAG_OCTET_STRING, 1, "pvalue->numocts");
    });
  });
}

int enc_GostPrivateMasks(Writer& w, const ASN1GostPrivateMasks& v, int tagging) {
  // The random status must have 12 to 16 octets: 12 and 16 pass, 11 and 17 fail. The count is
  // tested before anything is written, and before put_octets reads that many octets from the
  // array.
  AZU_ASN1_TRY(check_size(w.diag(), v.randomStatus.numocts, 12, 16, "pvalue->numocts"));
  size_t mark = w.size();
  AZU_ASN1_TRY(put_mac(w, v.masksMac, ASN1_TAG_OCTET_STRING, 1, "pvalue->numocts"));
  AZU_ASN1_TRY(put_octets(w, v.randomStatus.data, v.randomStatus.numocts));
  AZU_ASN1_TRY(put_octets(w, v.masks));
  return finish_record(w, mark, ASN1_TAG_SEQUENCE, tagging);
}

// The masks, the random status and the MAC all have the OCTET STRING tag, so position decides
// which is which. The masks may have any length here; the other two must keep to the encoder's
// ranges, 12 to 16 and 1 to 4.
int dec_GostPrivateMasks(Reader& r, ASN1GostPrivateMasks& v, int tagging, long long length) {
  v = ASN1GostPrivateMasks{};
  return r.with(ASN1_TAG_SEQUENCE, tagging, length, [&](Reader& in) {
    AZU_ASN1_TRY(get_octets(in, v.masks));
    AZU_ASN1_TRY(get_octets_fixed(in, v.randomStatus.data, sizeof v.randomStatus.data, v.randomStatus.numocts, 12,
                                  16, "pvalue->numocts"));
    return get_mac(in, v.masksMac, ASN1_TAG_OCTET_STRING, 1, "pvalue->numocts");
  });
}

int enc_VAdaPrivateKeysLengthParams(Writer& w, const ASN1VAdaPrivateKeysLengthParams& v, int tagging) {
  size_t mark = w.size();
  // Two INTEGERs with the same tag: the primary length comes first in the finished record, so it
  // is put second. The codec does not test the values, so their range is for the caller to check.
  AZU_ASN1_TRY(put_int64(w, v.secondaryKeyBits));
  AZU_ASN1_TRY(put_int64(w, v.primaryKeyBits));
  return finish_record(w, mark, ASN1_TAG_SEQUENCE, tagging);
}

int dec_VAdaPrivateKeysLengthParams(Reader& r, ASN1VAdaPrivateKeysLengthParams& v, int tagging, long long length) {
  v = ASN1VAdaPrivateKeysLengthParams{};
  return r.with(ASN1_TAG_SEQUENCE, tagging, length, [&](Reader& in) {
    AZU_ASN1_TRY(get_int64(in, v.primaryKeyBits));
    return get_int64(in, v.secondaryKeyBits);
  });
}

int enc_VAdaPrivateKeys(Writer& w, const ASN1VAdaPrivateKeys& v, int tagging) {
  size_t mark = w.size();
  // The two octet fields [0] and [2] are primitive and go through put_octets, while the algorithm
  // [1] is constructed and needs put_ctx. The decoder splits them in the same way, and a mix-up
  // would give an element the other side refuses.
  if (v.present & KC_VPK_MAC) AZU_ASN1_TRY(put_octets(w, v.mac, ASN1_CTX(2)));
  if (v.present & KC_VPK_MAC_ALG)
    AZU_ASN1_TRY(put_ctx(w, 1, [&] { return enc_AlgorithmIdentifier(w, v.macAlgorithm, ASN1_IMPLICIT); }));
  // Carried as plain octets: the codec does not look at what is inside, so a caller has to decode
  // the contents in a step of its own.
  if (v.present & KC_VPK_LENGTH_PARAMS) AZU_ASN1_TRY(put_octets(w, v.lengthParams, ASN1_CTX(0)));
  AZU_ASN1_TRY(put_octets(w, v.encryptedKeys));
  AZU_ASN1_TRY(enc_AlgorithmIdentifier(w, v.keysAlgorithm));
  return finish_record(w, mark, ASN1_TAG_SEQUENCE, tagging);
}

// The algorithm and the encrypted keys are mandatory; the three tagged fields behind them are
// independent of each other, so a MAC without a MAC algorithm decodes without complaint and shows
// only in the flags.
int dec_VAdaPrivateKeys(Reader& r, ASN1VAdaPrivateKeys& v, int tagging, long long length) {
  v = ASN1VAdaPrivateKeys{};
  return r.with(ASN1_TAG_SEQUENCE, tagging, length, [&](Reader& in) {
    AZU_ASN1_TRY(dec_AlgorithmIdentifier(in, v.keysAlgorithm));
    AZU_ASN1_TRY(get_octets(in, v.encryptedKeys));
    AZU_ASN1_TRY(get_optional(in, ASN1_CTX(0), v.present, KC_VPK_LENGTH_PARAMS,
                              [&](Reader& x) { return get_octets(x, v.lengthParams, ASN1_CTX(0)); }));
    AZU_ASN1_TRY(get_optional(in, ASN1_CTX(1), v.present, KC_VPK_MAC_ALG, [&](Reader& x) {
      return get_ctx(x, 1, [&](Reader& c) { return dec_AlgorithmIdentifier(c, v.macAlgorithm, ASN1_IMPLICIT, kAll); });
    }));
    return get_optional(in, ASN1_CTX(2), v.present, KC_VPK_MAC,
                        [&](Reader& x) { return get_octets(x, v.mac, ASN1_CTX(2)); });
  });
}

// Has the same layout as VAdaPrivateKeys, with tags [0] to [2] behind two mandatory fields, but
// uses its own set of presence flags. Do not mix the KC_VPM_ and KC_VPK_ constants.
int enc_VAdaPrivateMasks(Writer& w, const ASN1VAdaPrivateMasks& v, int tagging) {
  size_t mark = w.size();
  if (v.present & KC_VPM_MAC) AZU_ASN1_TRY(put_octets(w, v.mac, ASN1_CTX(2)));
  if (v.present & KC_VPM_MAC_ALG)
    AZU_ASN1_TRY(put_ctx(w, 1, [&] { return enc_AlgorithmIdentifier(w, v.macAlgorithm, ASN1_IMPLICIT); }));
  if (v.present & KC_VPM_ENC_PARAMS) AZU_ASN1_TRY(put_octets(w, v.encryptionParams, ASN1_CTX(0)));
  AZU_ASN1_TRY(put_octets(w, v.masks));
  AZU_ASN1_TRY(enc_AlgorithmIdentifier(w, v.masksAlgorithm));
  return finish_record(w, mark, ASN1_TAG_SEQUENCE, tagging);
}

// Nothing in the encoding names the record type, so input laid out like VAdaPrivateKeys can be
// read here too. The caller has to know which of the two it holds.
int dec_VAdaPrivateMasks(Reader& r, ASN1VAdaPrivateMasks& v, int tagging, long long length) {
  v = ASN1VAdaPrivateMasks{};
  return r.with(ASN1_TAG_SEQUENCE, tagging, length, [&](Reader& in) {
    AZU_ASN1_TRY(dec_AlgorithmIdentifier(in, v.masksAlgorithm));
    AZU_ASN1_TRY(get_octets(in, v.masks));
    AZU_ASN1_TRY(get_optional(in, ASN1_CTX(0), v.present, KC_VPM_ENC_PARAMS,
                              [&](Reader& x) { return get_octets(x, v.encryptionParams, ASN1_CTX(0)); }));
    AZU_ASN1_TRY(get_optional(in, ASN1_CTX(1), v.present, KC_VPM_MAC_ALG, [&](Reader& x) {
      return get_ctx(x, 1, [&](Reader& c) { return dec_AlgorithmIdentifier(c, v.macAlgorithm, ASN1_IMPLICIT, kAll); });
    }));
    return get_optional(in, ASN1_CTX(2), v.present, KC_VPM_MAC,
                        [&](Reader& x) { return get_octets(x, v.mac, ASN1_CTX(2)); });
  });
}

int enc_VAdaPrivateMasksEncV2Params(Writer& w, const ASN1VAdaPrivateMasksEncV2Params& v, int tagging) {
  size_t mark = w.size();
  // The counter precedes the seed in the finished record, so the seed is put first. Their tags
  // differ, so input with the two exchanged is refused and not misread.
  AZU_ASN1_TRY(put_octets(w, v.seed));
  AZU_ASN1_TRY(put_int64(w, v.keyCounter));
  return finish_record(w, mark, ASN1_TAG_SEQUENCE, tagging);
}

int dec_VAdaPrivateMasksEncV2Params(Reader& r, ASN1VAdaPrivateMasksEncV2Params& v, int tagging, long long length) {
  v = ASN1VAdaPrivateMasksEncV2Params{};
  return r.with(ASN1_TAG_SEQUENCE, tagging, length, [&](Reader& in) {
    AZU_ASN1_TRY(get_int64(in, v.keyCounter));
    return get_octets(in, v.seed);
  });
}

// The secondary parameters are the mandatory part and open the record as a full nested SEQUENCE;
// the primary ones are optional and follow as [0]. This is the reverse of the order that the names
// suggest, so take care when editing.
int enc_VAdaPrivateMasksProtectedParams(Writer& w, const ASN1VAdaPrivateMasksProtectedParams& v, int tagging) {
  size_t mark = w.size();
  if (v.present & KC_VPP_PRIMARY) AZU_ASN1_TRY(put_octets(w, v.primaryEncParams, ASN1_CTX(0)));
  AZU_ASN1_TRY(enc_VAdaPrivateMasksEncV2Params(w, v.secondaryEncParams));
  return finish_record(w, mark, ASN1_TAG_SEQUENCE, tagging);
}

int dec_VAdaPrivateMasksProtectedParams(Reader& r, ASN1VAdaPrivateMasksProtectedParams& v, int tagging,
                                        long long length) {
  v = ASN1VAdaPrivateMasksProtectedParams{};
  return r.with(ASN1_TAG_SEQUENCE, tagging, length, [&](Reader& in) {
    AZU_ASN1_TRY(dec_VAdaPrivateMasksEncV2Params(in, v.secondaryEncParams));
    // The primary parameters arrive as raw octets, whereas the secondary ones have been decoded
    // into fields; the two halves of v are not of the same kind.
    return get_optional(in, ASN1_CTX(0), v.present, KC_VPP_PRIMARY,
                        [&](Reader& x) { return get_octets(x, v.primaryEncParams, ASN1_CTX(0)); });
  });
}

int enc_ForeignPrivateMasks(Writer& w, const ASN1ForeignPrivateMasks& v, int tagging) {
  size_t mark = w.size();
  if (v.present & KC_FPM_SECONDARY_IV) AZU_ASN1_TRY(put_octets(w, v.secondaryEncryptionIv, ASN1_CTX(1)));
  if (v.present & KC_FPM_ENC_IV) AZU_ASN1_TRY(put_octets(w, v.encryptionIv, ASN1_CTX(0)));
  // Three untagged OCTET STRINGs in a row, which read seed, random status, status MAC in the
  // finished record. Their lengths are not checked here, so a changed order would pass unnoticed
  // and fill the wrong fields.
  AZU_ASN1_TRY(put_octets(w, v.statusMac));
  AZU_ASN1_TRY(put_octets(w, v.randomStatus));
  AZU_ASN1_TRY(put_octets(w, v.seed));
  return finish_record(w, mark, ASN1_TAG_SEQUENCE, tagging);
}

// The first three reads must follow the encoder's layout exactly, as tags cannot reveal a mix-up.
// The two optional vectors can be told apart, since they carry [0] and [1].
int dec_ForeignPrivateMasks(Reader& r, ASN1ForeignPrivateMasks& v, int tagging, long long length) {
  v = ASN1ForeignPrivateMasks{};
  return r.with(ASN1_TAG_SEQUENCE, tagging, length, [&](Reader& in) {
    AZU_ASN1_TRY(get_octets(in, v.seed));
    AZU_ASN1_TRY(get_octets(in, v.randomStatus));
    AZU_ASN1_TRY(get_octets(in, v.statusMac));
    AZU_ASN1_TRY(get_optional(in, ASN1_CTX(0), v.present, KC_FPM_ENC_IV,
                              [&](Reader& x) { return get_octets(x, v.encryptionIv, ASN1_CTX(0)); }));
    return get_optional(in, ASN1_CTX(1), v.present, KC_FPM_SECONDARY_IV,
                        [&](Reader& x) { return get_octets(x, v.secondaryEncryptionIv, ASN1_CTX(1)); });
  });
}

// ---- Name, default container, split part, certificate list, key transport ----

int enc_GostKeyContainerName(Writer& w, const ASN1GostKeyContainerName& v, int tagging) {
  size_t mark = w.size();
  // Extra elements belong at the end of the record and so are put before everything else. They are
  // written as raw encodings, which lets elements unknown to this codec survive a decode and
  // encode.
  AZU_ASN1_TRY(enc_raw_list(w, v.extElem));
  if (v.present & KC_GKN_UTF8_NAME) AZU_ASN1_TRY(put_string(w, StringKind::Utf8, v.utf8Name, ASN1_CTX(0)));
  AZU_ASN1_TRY(put_string(w, StringKind::Ia5, v.containerName ? v.containerName : "", ASN1_TAG_IA5_STRING));
  return finish_record(w, mark, ASN1_TAG_SEQUENCE, tagging);
}

int dec_GostKeyContainerName(Reader& r, ASN1GostKeyContainerName& v, int tagging, long long length) {
  v = ASN1GostKeyContainerName{};
  return r.with(ASN1_TAG_SEQUENCE, tagging, length, [&](Reader& in) {
    AZU_ASN1_TRY(get_string(in, StringKind::Ia5, v.containerName, ASN1_TAG_IA5_STRING));
    AZU_ASN1_TRY(get_optional(in, ASN1_CTX(0), v.present, KC_GKN_UTF8_NAME, [&](Reader& x) {
      return get_string(x, StringKind::Utf8, v.utf8Name, ASN1_CTX(0));
    }));
    // Takes whatever is left after the known fields and keeps it undecoded. An element other than
    // [0] behind the container name ends up here, while a [0] is always tried as the UTF-8 name
    // first.
    return in.rest(v.extElem);
  });
}

int enc_GostPrivateDefaultContainer(Writer& w, const ASN1GostPrivateDefaultContainer& v, int tagging) {
  // A null string is tested as an empty one, which falls below the minimum of 1, so the function
  // ends here and the put_string below never sees a null pointer. That is why it needs no fallback
  // of its own.
  AZU_ASN1_TRY(check_chars(w.diag(), v.utf8String ? v.utf8String : "", 1, 64, "pvalue->utf8String"));
  size_t mark = w.size();
  AZU_ASN1_TRY(put_string(w, StringKind::Utf8, v.utf8String, ASN1_TAG_UTF8_STRING));
  return finish_record(w, mark, ASN1_TAG_SEQUENCE, tagging);
}

int dec_GostPrivateDefaultContainer(Reader& r, ASN1GostPrivateDefaultContainer& v, int tagging, long long length) {
  v = ASN1GostPrivateDefaultContainer{};
  return r.with(ASN1_TAG_SEQUENCE, tagging, length, [&](Reader& in) {
    AZU_ASN1_TRY(get_string(in, StringKind::Utf8, v.utf8String, ASN1_TAG_UTF8_STRING));
    // Applies the same limits of 1 and 64 as the encoder, once the string is available. An empty
    // name is therefore refused even though it is a well-formed UTF8String.
    return check_chars(in.diag(), v.utf8String, 1, 64, "pvalue->utf8String");
  });
}

int enc_GostKeyPartInfo(Writer& w, const ASN1GostKeyPartInfo& v, int tagging) {
  size_t mark = w.size();
  // Holds the same value as mark, because the container list is the last field and is put first.
  // The two marks serve different wraps: this one closes the inner SEQUENCE, the other the whole
  // record.
  size_t list = w.size();
  // Runs from the last name to the first so that the names come out in array order: n = 3 puts
  // indexes 2, 1, 0. Testing before the decrement keeps the unsigned index from wrapping into the
  // loop, and n = 0 skips it, leaving an empty SEQUENCE. A null entry becomes an empty string.
  for (uint32_t i = v.n; i-- > 0;)
    AZU_ASN1_TRY(put_string(w, StringKind::Ia5, v.containers[i] ? v.containers[i] : "", ASN1_TAG_IA5_STRING));
  AZU_ASN1_TRY(w.wrap(ASN1_TAG_SEQUENCE, list));
  AZU_ASN1_TRY(put_int64(w, v.requiredParts));
  AZU_ASN1_TRY(put_int64(w, v.totalParts));
  return finish_record(w, mark, ASN1_TAG_SEQUENCE, tagging);
}

int dec_GostKeyPartInfo(Reader& r, ASN1GostKeyPartInfo& v, int tagging, long long length) {
  v = ASN1GostKeyPartInfo{};
  return r.with(ASN1_TAG_SEQUENCE, tagging, length, [&](Reader& in) {
    AZU_ASN1_TRY(get_int64(in, v.totalParts));
    AZU_ASN1_TRY(get_int64(in, v.requiredParts));
    // The list has a SEQUENCE of its own, so its end is known and the names cannot run into
    // whatever follows the record. The count comes from the elements found, not from the part
    // numbers read before.
    return in.seq(ASN1_TAG_SEQUENCE, [&](Reader& l) {
      // Each call gets a reader and a reference to one slot of the list, so get_string stores the
      // pointer directly in its place.
      return get_list(l, v.n, v.containers, [&](Reader& e, const char*& s) {
        return get_string(e, StringKind::Ia5, s, ASN1_TAG_IA5_STRING);
      });
    });
  });
}

int enc_GostVirtualKeyPartInfo(Writer& w, const ASN1GostVirtualKeyPartInfo& v, int tagging) {
  size_t mark = w.size();
  // The four known fields carry [0] to [3] and are all mandatory; any further elements follow them
  // raw and are put first for that reason.
  AZU_ASN1_TRY(enc_raw_list(w, v.extElem));
  AZU_ASN1_TRY(put_int64(w, v.partIndex, ASN1_CTX(3)));
  AZU_ASN1_TRY(put_octets(w, v.containerId, ASN1_CTX(2)));
  AZU_ASN1_TRY(put_ctx(w, 1, [&] { return enc_GostKeyPartInfo(w, v.partInfo, ASN1_IMPLICIT); }));
  AZU_ASN1_TRY(put_string(w, StringKind::Ia5, v.containerName ? v.containerName : "", ASN1_CTX(0)));
  return finish_record(w, mark, ASN1_TAG_SEQUENCE, tagging);
}

int dec_GostVirtualKeyPartInfo(Reader& r, ASN1GostVirtualKeyPartInfo& v, int tagging, long long length) {
  v = ASN1GostVirtualKeyPartInfo{};
  return r.with(ASN1_TAG_SEQUENCE, tagging, length, [&](Reader& in) {
    AZU_ASN1_TRY(get_string(in, StringKind::Ia5, v.containerName, ASN1_CTX(0)));
    // Called without get_optional, because the element is mandatory: if the next tag is not [1],
    // enter() fails and so does the record.
    AZU_ASN1_TRY(get_ctx(in, 1, [&](Reader& c) { return dec_GostKeyPartInfo(c, v.partInfo, ASN1_IMPLICIT, kAll); }));
    AZU_ASN1_TRY(get_octets(in, v.containerId, ASN1_CTX(2)));
    AZU_ASN1_TRY(get_int64(in, v.partIndex, ASN1_CTX(3)));
    return in.rest(v.extElem);
  });
}

// Similar to TBSRzKeyHeader, but every known field is context-tagged, there are no name or type
// fields, and raw extra elements may follow. The numbers are shifted: the primary key is [3] here
// and [2] there, so lines cannot be copied between the two.
int enc_TBSRzVirtualKeyHeader(Writer& w, const ASN1TBSRzVirtualKeyHeader& v, int tagging) {
  size_t mark = w.size();
  AZU_ASN1_TRY(enc_raw_list(w, v.extElem));
  if (v.present & KC_VTBS_EXTENSIONS)
    AZU_ASN1_TRY(put_ctx(w, 5, [&] { return enc_Extensions(w, v.extensions, ASN1_IMPLICIT); }));
  if (v.present & KC_VTBS_SECONDARY_KEY)
    AZU_ASN1_TRY(put_ctx(w, 4, [&] { return enc_VAdaKeyInfo(w, v.secondaryKeyInfo, ASN1_IMPLICIT); }));
  if (v.present & KC_VTBS_PRIMARY_KEY)
    AZU_ASN1_TRY(put_ctx(w, 3, [&] { return enc_VAdaKeyInfo(w, v.primaryKeyInfo, ASN1_IMPLICIT); }));
  // The authentication data has no flag: it is mandatory in this header and optional in
  // TBSRzKeyHeader.
  AZU_ASN1_TRY(put_ctx(w, 2, [&] { return enc_VAdaSoftAuthInfo(w, v.authInfo, ASN1_IMPLICIT); }));
  // The default rule is the same as elsewhere, level 1 is left out, but a level that is written
  // carries [1] in place of the INTEGER tag, and the decoder has to ask for that same tag.
  AZU_ASN1_TRY(put_int64_default(w, v.containerLevel, 1, ASN1_CTX(1)));
  AZU_ASN1_TRY(put_named(w, v.attributes, ASN1_CTX(0)));
  return finish_record(w, mark, ASN1_TAG_SEQUENCE, tagging);
}

// Attributes and authentication data must be there, while the level falls back to 1 if [1] is
// missing. Extra elements are collected only after [5] has been tried, so they have to stand
// behind all known fields.
int dec_TBSRzVirtualKeyHeader(Reader& r, ASN1TBSRzVirtualKeyHeader& v, int tagging, long long length) {
  v = ASN1TBSRzVirtualKeyHeader{};
  return r.with(ASN1_TAG_SEQUENCE, tagging, length, [&](Reader& in) {
    AZU_ASN1_TRY(get_named_bits(in, v.attributes, 1, ASN1_CTX(0)));
    AZU_ASN1_TRY(get_int64_default(in, v.containerLevel, 1, ASN1_CTX(1)));
    AZU_ASN1_TRY(get_ctx(in, 2, [&](Reader& c) { return dec_VAdaSoftAuthInfo(c, v.authInfo, ASN1_IMPLICIT, kAll); }));
    AZU_ASN1_TRY(get_optional(in, ASN1_CTX(3), v.present, KC_VTBS_PRIMARY_KEY, [&](Reader& x) {
      return get_ctx(x, 3, [&](Reader& c) { return dec_VAdaKeyInfo(c, v.primaryKeyInfo, ASN1_IMPLICIT, kAll); });
    }));
    AZU_ASN1_TRY(get_optional(in, ASN1_CTX(4), v.present, KC_VTBS_SECONDARY_KEY, [&](Reader& x) {
      return get_ctx(x, 4, [&](Reader& c) { return dec_VAdaKeyInfo(c, v.secondaryKeyInfo, ASN1_IMPLICIT, kAll); });
    }));
    AZU_ASN1_TRY(get_optional(in, ASN1_CTX(5), v.present, KC_VTBS_EXTENSIONS, [&](Reader& x) {
      return get_ctx(x, 5, [&](Reader& c) { return dec_Extensions(c, v.extensions, ASN1_IMPLICIT, kAll); });
    }));
    return in.rest(v.extElem);
  });
}

// Same outer shape and the same KC_VKH_ flags as VAdaKeyHeader; only the signed part differs. A
// change to the signature fields has to be made in both pairs of functions.
int enc_VAdaVirtualKeyHeader(Writer& w, const ASN1VAdaVirtualKeyHeader& v, int tagging) {
  size_t mark = w.size();
  if (v.present & KC_VKH_SIGNATURE)
    AZU_ASN1_TRY(put_bits(w, v.headerSignature.numbits, v.headerSignature.data, ASN1_CTX(1)));
  if (v.present & KC_VKH_SIG_ALG)
    AZU_ASN1_TRY(put_ctx(w, 0, [&] { return enc_AlgorithmIdentifier(w, v.headerSignatureAlgorithm, ASN1_IMPLICIT); }));
  AZU_ASN1_TRY(enc_TBSRzVirtualKeyHeader(w, v.tbsHeader));
  return finish_record(w, mark, ASN1_TAG_SEQUENCE, tagging);
}

int dec_VAdaVirtualKeyHeader(Reader& r, ASN1VAdaVirtualKeyHeader& v, int tagging, long long length) {
  v = ASN1VAdaVirtualKeyHeader{};
  return r.with(ASN1_TAG_SEQUENCE, tagging, length, [&](Reader& in) {
    const uint8_t* start = in.cursor();
    AZU_ASN1_TRY(dec_TBSRzVirtualKeyHeader(in, v.tbsHeader));
    // Saves the signed part byte for byte, any extra elements included, before the algorithm and
    // signature move the cursor on. The encoder does not read this copy.
    AZU_ASN1_TRY(keep_stored(in, start, v.tbs_der));
    AZU_ASN1_TRY(get_optional(in, ASN1_CTX(0), v.present, KC_VKH_SIG_ALG, [&](Reader& x) {
      return get_ctx(x, 0, [&](Reader& c) { return dec_AlgorithmIdentifier(c, v.headerSignatureAlgorithm, ASN1_IMPLICIT, kAll); });
    }));
    return get_optional(in, ASN1_CTX(1), v.present, KC_VKH_SIGNATURE,
                        [&](Reader& x) { return get_bits(x, v.headerSignature, ASN1_CTX(1)); });
  });
}

int enc_GostPrivateCertificateStore(Writer& w, const ASN1GostPrivateCertificateStore& v, int tagging) {
  // A count without an array is a caller error and is stopped before the callback below indexes
  // elem. A count of 0 with a null array is fine and gives an empty SET.
  if (v.n && !v.elem) return w.fail(ASN1_E_BAD_PARAMETER);
  size_t mark = w.size();
  // DER wants the elements of a SET OF sorted by their encoded bytes, so each one is encoded on
  // its own through the writer passed in, by index. Callers should not count on the elements
  // keeping their array order.
  AZU_ASN1_TRY(put_set_of(w, v.n, [&](Writer& one, size_t i) { return enc_raw(one, v.elem[i]); }, 0));
  return finish_record(w, mark, ASN1_TAG_SET, tagging);
}

int dec_GostPrivateCertificateStore(Reader& r, ASN1GostPrivateCertificateStore& v, int tagging, long long length) {
  v = ASN1GostPrivateCertificateStore{};
  return r.with(ASN1_TAG_SET, tagging, length, [&](Reader& in) {
    // Elements are kept as raw encodings and are not parsed, so an entry that is no valid
    // certificate shows up only when someone decodes it later.
    AZU_ASN1_TRY(get_list(in, v.n, v.elem, [&](Reader& e, ASN1OpenType& o) { return get_raw(e, o); }));
    // Gives an empty store one fixed form, a count of 0 with a null array, whatever get_list left
    // in the pointer.
    if (v.n == 0) v.elem = nullptr;
    return ASN1_OK;
  });
}

int enc_GostKeyTransportKExp15(Writer& w, const ASN1GostKeyTransportKExp15& v, int tagging) {
  size_t mark = w.size();
  // The finished record reads iv, data, mac: three OCTET STRINGs without tags of their own and
  // without length checks, told apart by position only.
  AZU_ASN1_TRY(put_octets(w, v.mac));
  AZU_ASN1_TRY(put_octets(w, v.data));
  AZU_ASN1_TRY(put_octets(w, v.iv));
  return finish_record(w, mark, ASN1_TAG_SEQUENCE, tagging);
}

// Must read in the order iv, data, mac. Any other order would decode without an error and hand the
// caller exchanged values.
int dec_GostKeyTransportKExp15(Reader& r, ASN1GostKeyTransportKExp15& v, int tagging, long long length) {
  v = ASN1GostKeyTransportKExp15{};
  return r.with(ASN1_TAG_SEQUENCE, tagging, length, [&](Reader& in) {
    AZU_ASN1_TRY(get_octets(in, v.iv));
    AZU_ASN1_TRY(get_octets(in, v.data));
    return get_octets(in, v.mac);
  });
}

}  // namespace azu::asn1

// Stands outside the namespace, with one line for every record that has an enc_ and dec_ pair
// above. The argument is the exact suffix of those function names, so renaming a pair means
// changing its line here, and a new record needs a line of its own.
AZU_ASN1_FACADE(VAdaPrivateKeyParameters)
AZU_ASN1_FACADE(Gost_Private_EncryptedKey)
AZU_ASN1_FACADE(CertificateLink)
AZU_ASN1_FACADE(GostKeyContainerContent)
AZU_ASN1_FACADE(GostKeyContainer)
AZU_ASN1_FACADE(VAdaPublicKeyInfo)
AZU_ASN1_FACADE(VAdaKeyInfo)
AZU_ASN1_FACADE(VAdaSoftAuthInfo)
AZU_ASN1_FACADE(VAdaSoftPassword)
AZU_ASN1_FACADE(TBSRzKeyHeader)
AZU_ASN1_FACADE(VAdaKeyHeader)
AZU_ASN1_FACADE(GostPrivateKeys)
AZU_ASN1_FACADE(GostPrivateMasks)
AZU_ASN1_FACADE(VAdaPrivateKeysLengthParams)
AZU_ASN1_FACADE(VAdaPrivateKeys)
AZU_ASN1_FACADE(VAdaPrivateMasks)
AZU_ASN1_FACADE(VAdaPrivateMasksEncV2Params)
AZU_ASN1_FACADE(VAdaPrivateMasksProtectedParams)
AZU_ASN1_FACADE(ForeignPrivateMasks)
AZU_ASN1_FACADE(GostKeyContainerName)
AZU_ASN1_FACADE(GostPrivateDefaultContainer)
AZU_ASN1_FACADE(GostKeyPartInfo)
AZU_ASN1_FACADE(GostVirtualKeyPartInfo)
AZU_ASN1_FACADE(TBSRzVirtualKeyHeader)
AZU_ASN1_FACADE(VAdaVirtualKeyHeader)
AZU_ASN1_FACADE(GostPrivateCertificateStore)
AZU_ASN1_FACADE(GostKeyTransportKExp15)
