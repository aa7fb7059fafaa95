// Signers made by the kit: the streaming signed-message encoder and CMSG_CTRL_ADD_SIGNER on a
// decoded message. Both build a SignerInfo the same way: the BES signed attributes as a DER SET,
// their digest signed through the installed signer key operation (msg_sign.h).
#include <algorithm>
#include <atomic>
#include <ctime>

#include "azu/capi/msg_sign.h"
#include "codec_attr.h"
#include "msg_env.h"

namespace azu::capi {

namespace {
// Null until an operation is installed, and make_signer_info then returns AZU_NTE_NO_KEY. It is
// atomic so that it can be replaced while other threads are signing.
std::atomic<SignerKeySignFn> g_sign{nullptr};
}  // namespace

// Returns the previous operation, so a caller can put it back later.
SignerKeySignFn set_signer_key_operation(SignerKeySignFn fn) { return g_sign.exchange(fn); }

SignerKeySignFn signer_key_operation() { return g_sign.load(); }

}  // namespace azu::capi

namespace azu::capi::msg {

namespace {

// Limits both routes: an encoder may be opened with exactly 4096 signers, and a decoded message
// that already has 4096 accepts no more.
constexpr size_t kMaxSigners = 4096;

// The two arguments must be different objects, because a vector cannot insert a range of itself.
void append(Bytes& to, const Bytes& b) { to.insert(to.end(), b.begin(), b.end()); }

// Gives a complete element with tag and length: "1.2.840.113549.1.7.1" becomes the 11 bytes of
// kDataOid.
Bytes oid_tlv(const std::string& text) {
  Bytes c;
  oid_contents(text, c);
  return tlv(0x06, c);
}

// AlgorithmIdentifier { oid, NULL }.
Bytes algid_null(const std::string& oid) {
  // An OID with 9 content bytes takes 11 bytes as an element, and the NULL adds 2, so the result
  // starts with 30 0D.
  Bytes body = oid_tlv(oid);
  body.push_back(0x05);
  body.push_back(0x00);
  return tlv(0x30, body);
}

// One row is one permitted pair, so a key that works with several digests has several rows.
struct KeyDigest {
  const char* key;
  const char* digest;
};

// The digests each public key signs with (GOST R 34.10 keys take their own hash only).
constexpr KeyDigest kKeyDigests[] = {
    {"1.2.643.2.2.19", "1.2.643.2.2.9"},
    {"1.2.643.7.1.1.1.1", "1.2.643.7.1.1.2.2"},
    {"1.2.643.7.1.1.1.2", "1.2.643.7.1.1.2.3"},
    {"1.2.840.113549.1.1.1", "1.3.14.3.2.26"},
    {"1.2.840.113549.1.1.1", "2.16.840.1.101.3.4.2.1"},
    {"1.2.840.113549.1.1.1", "2.16.840.1.101.3.4.2.2"},
    {"1.2.840.113549.1.1.1", "2.16.840.1.101.3.4.2.3"},
};

// Compares the OID texts exactly. A key algorithm without a row is refused with every digest.
bool digest_suits_key(const std::string& key, const std::string& digest) {
  return std::any_of(std::begin(kKeyDigests), std::end(kKeyDigests),
                     [&](const KeyDigest& k) { return key == k.key && digest == k.digest; });
}

// What one signer needs before its content has passed.
struct SignerPlan {
  Bytes cert;        // the signer's certificate
  Bytes issuer;      // its issuer Name
  Bytes serial;      // INTEGER contents, most significant first
  std::string digest_oid;
  std::string key_oid;
  ALG_ID hash_alg = 0;
  // Handed to the signer key operation as the caller gave it. Nothing here releases it, unlike
  // SignEncoder::hash_prov.
  HCRYPTPROV prov = 0;
  DWORD key_spec = 0;
  std::vector<Bytes> auth;    // the caller's signed attributes, each one Attribute
  std::vector<Bytes> unauth;  // the caller's unsigned attributes
};

// On failure out may already hold the earlier attributes, so callers have to drop the whole plan.
DWORD encode_attrs(DWORD count, const CRYPT_ATTRIBUTE* attrs, std::vector<Bytes>& out) {
  if (count && !attrs) return AZU_E_INVALIDARG;
  for (DWORD i = 0; i < count; ++i) {
    Bytes der;
    if (DWORD st = encode_attribute(attrs[i], der)) return st;
    out.push_back(std::move(der));
  }
  return 0;
}

// The DER certificate among certs that is the one of info (issuer and serial), or null.
const Bytes* certificate_of(const CERT_INFO* info, const std::vector<Bytes>& certs) {
  // The result points into certs and lasts only while that vector is unchanged, which is why
  // plan_signer copies the bytes at once.
  for (const Bytes& c : certs) {
    PCCERT_CONTEXT ctx =
        CertCreateCertificateContext(X509_ASN_ENCODING | PKCS_7_ASN_ENCODING, c.data(), static_cast<DWORD>(c.size()));
    if (!ctx) continue;
    bool same = CertCompareCertificate(X509_ASN_ENCODING | PKCS_7_ASN_ENCODING, ctx->pCertInfo,
                                       const_cast<PCERT_INFO>(info)) != FALSE;
    CertFreeCertificateContext(ctx);
    if (same) return &c;
  }
  return nullptr;
}

// Checks the caller's structure and copies what signing needs later, apart from the key handle,
// which must stay usable until the signature is made. After an error p may be half filled, and
// both callers discard it.
DWORD plan_signer(const CMSG_SIGNER_ENCODE_INFO* si, const std::vector<Bytes>& certs, SignerPlan& p) {
  if (!si || si->cbSize < sizeof(CMSG_SIGNER_ENCODE_INFO) || !si->pCertInfo || !si->HashAlgorithm.pszObjId ||
      si->pvHashAuxInfo)
    return AZU_E_INVALIDARG;
  const CERT_INFO* info = si->pCertInfo;
  if (!info->Issuer.cbData || !info->Issuer.pbData || !info->SerialNumber.cbData || !info->SerialNumber.pbData ||
      !info->SubjectPublicKeyInfo.Algorithm.pszObjId)
    return AZU_E_INVALIDARG;
  Bytes oid;
  // The decoded bytes are not used. The call only tests the text, since oid_tlv ignores the result
  // of oid_contents when the digest identifier is written later.
  if (!oid_contents(si->HashAlgorithm.pszObjId, oid)) return AZU_E_INVALIDARG;
  p.digest_oid = si->HashAlgorithm.pszObjId;
  p.key_oid = info->SubjectPublicKeyInfo.Algorithm.pszObjId;
  p.hash_alg = CertOIDToAlgId(p.digest_oid.c_str());
  // Key 1.2.840.113549.1.1.1 with digest 1.3.14.3.2.26 passes, while key 1.2.643.7.1.1.1.1 with
  // digest 2.16.840.1.101.3.4.2.1 has no row and is refused.
  if (!p.hash_alg || !digest_suits_key(p.key_oid, p.digest_oid)) return AZU_NTE_BAD_ALGID;
  const Bytes* cert = certificate_of(info, certs);
  if (!cert) return AZU_CRYPT_E_SIGNER_NOT_FOUND;  // signing-certificate-v2 needs its bytes
  p.cert = *cert;
  p.issuer.assign(info->Issuer.pbData, info->Issuer.pbData + info->Issuer.cbData);
  // CERT_INFO keeps the serial least significant byte first and DER needs the opposite, so 02 01
  // is stored as 01 02.
  p.serial = reversed(info->SerialNumber.pbData, info->SerialNumber.cbData);
  p.prov = si->hCryptProv;
  p.key_spec = si->dwKeySpec;
  if (DWORD st = encode_attrs(si->cAuthAttr, si->rgAuthAttr, p.auth)) return st;
  return encode_attrs(si->cUnauthAttr, si->rgUnauthAttr, p.unauth);
}

// The value must already be one complete element. It becomes the single member of the attribute's
// SET.
Bytes attribute(const char* oid, const Bytes& value) {
  Bytes body = oid_tlv(oid);
  append(body, tlv(0x31, value));
  return tlv(0x30, body);
}

// signingTime: UTCTime for 1950 to 2049, else GeneralizedTime, in whole seconds.
Bytes signing_time(std::time_t now) {
  std::tm t{};
  gmtime_r(&now, &t);
  int year = t.tm_year + 1900;
  // Six ints of at most 11 characters, the Z and the terminator come to 68 bytes, so no value can
  // be cut short.
  char text[80];
  // Midnight on 1 January 2031 gives 310101000000Z under tag 17. The same moment in 2050 gives
  // 20500101000000Z under tag 18, because two year digits would be read as 1950.
  if (year >= 1950 && year <= 2049) {
    std::snprintf(text, sizeof text, "%02d%02d%02d%02d%02d%02dZ", year % 100, t.tm_mon + 1, t.tm_mday, t.tm_hour,
                  t.tm_min, t.tm_sec);
    return tlv(0x17, reinterpret_cast<const uint8_t*>(text), std::strlen(text));
  }
  std::snprintf(text, sizeof text, "%04d%02d%02d%02d%02d%02dZ", year, t.tm_mon + 1, t.tm_mday, t.tm_hour, t.tm_min,
                t.tm_sec);
  return tlv(0x18, reinterpret_cast<const uint8_t*>(text), std::strlen(text));
}

// SigningCertificateV2 { certs SEQUENCE OF ESSCertIDv2 { hashAlgorithm, certHash, issuerSerial } }.
DWORD signing_certificate_v2(const SignerPlan& p, HCRYPTPROV hash_prov, Bytes& out) {
  // The certificate is hashed with the signer's own digest algorithm, the same one that id names
  // below.
  Bytes cert_hash;
  if (DWORD st = hash_bytes(hash_prov, p.hash_alg, p.cert.data(), p.cert.size(), nullptr, 0, cert_hash)) return st;
  // Name is a CHOICE, so the [4] tag is explicit and wraps the issuer's own SEQUENCE without
  // replacing its tag.
  Bytes names = tlv(0x30, tlv(0xA4, p.issuer));  // GeneralNames { directoryName }
  append(names, tlv(0x02, p.serial));
  Bytes id = algid_null(p.digest_oid);
  append(id, tlv(0x04, cert_hash));
  append(id, tlv(0x30, names));
  // From the inside out, the three wrappers are the ESSCertIDv2, the list of certificates and the
  // SigningCertificateV2.
  out = tlv(0x30, tlv(0x30, tlv(0x30, id)));
  return 0;
}

// The SET OF Attribute contents in DER order.
Bytes der_set_contents(std::vector<Bytes> attrs) {
  // DER orders a SET OF by the encoded bytes, and vector comparison does just that: an element
  // starting 30 0B goes before one starting 30 0D. The argument is taken by value because sorting
  // rearranges it.
  std::sort(attrs.begin(), attrs.end());
  Bytes out;
  for (const Bytes& a : attrs) append(out, a);
  return out;
}

// The SignerInfo of plan p over content whose digest (with p's algorithm) is given.
DWORD make_signer_info(const SignerPlan& p, const Bytes& content_type_oid, const Bytes& digest, HCRYPTPROV hash_prov,
                       Bytes& out) {
  // Loaded once into a local, so the pointer tested is the one called even if another thread
  // replaces the operation in between.
  SignerKeySignFn sign = g_sign.load();
  if (!sign) return AZU_NTE_NO_KEY;
  Bytes ess;
  if (DWORD st = signing_certificate_v2(p, hash_prov, ess)) return st;
  std::vector<Bytes> attrs{attribute(szOID_RSA_contentType, content_type_oid),
                           attribute(szOID_RSA_signingTime, signing_time(std::time(nullptr))),
                           attribute(szOID_RSA_messageDigest, tlv(0x04, digest)),
                           attribute(szOID_SIGNING_CERTIFICATE_V2, ess)};
  attrs.insert(attrs.end(), p.auth.begin(), p.auth.end());
  // Signed attributes are hashed as a plain SET with tag 31, though the message stores them under
  // another tag. This buffer serves for both.
  Bytes set = tlv(0x31, der_set_contents(std::move(attrs)));
  Bytes to_sign;
  if (DWORD st = hash_bytes(hash_prov, p.hash_alg, set.data(), set.size(), nullptr, 0, to_sign)) return st;
  Bytes sig;
  // The operation receives the finished digest of the attributes, not the attributes themselves.
  // Success with an empty signature is treated as a failure below.
  if (DWORD st = sign(p.prov, p.key_spec, p.hash_alg, to_sign.data(), to_sign.size(), sig)) return st;
  if (sig.empty()) return AZU_NTE_FAIL;

  Bytes ias = p.issuer;
  append(ias, tlv(0x02, p.serial));
  // INTEGER 1, the SignerInfo version that goes with naming the signer by issuer and serial.
  Bytes body = {0x02, 0x01, 0x01};
  append(body, tlv(0x30, ias));
  append(body, algid_null(p.digest_oid));
  // Only the tag byte changes; length and contents stay as they were signed. This must come after
  // the hashing above, since a verifier puts 31 back before it computes the digest.
  set[0] = 0xA0;  // signedAttrs [0] IMPLICIT
  append(body, set);
  append(body, algid_null(p.key_oid));
  append(body, tlv(0x04, sig));
  if (!p.unauth.empty()) {
    Bytes u;
    // These are added after signing and the signature does not cover them.
    for (const Bytes& a : p.unauth) append(u, a);
    append(body, tlv(0xA1, u));
  }
  out = tlv(0x30, body);
  return 0;
}

// ---- the encoder ----

const uint8_t kSignedDataOid[] = {0x06, 0x09, 0x2A, 0x86, 0x48, 0x86, 0xF7, 0x0D, 0x01, 0x07, 0x02};
// Holds tag and length as well as contents, so it can go into the header as it is and also serve
// as the value of the content-type attribute.
const uint8_t kDataOid[] = {0x06, 0x09, 0x2A, 0x86, 0x48, 0x86, 0xF7, 0x0D, 0x01, 0x07, 0x01};

}  // namespace

// State of one streaming encoder. hashes[i] runs over the content for signers[i], and both vectors
// are filled in the same loop of open_signed and keep that pairing.
struct SignEncoder {
  bool detached = false;
  bool started = false;
  bool finished = false;
  std::vector<SignerPlan> signers;
  std::vector<HCRYPTHASH> hashes;     // one per signer
  std::vector<Bytes> certs;
  std::vector<Bytes> crls;
  HCRYPTPROV hash_prov = 0;
  Bytes out;  // one update's output
  // The hashes were created in hash_prov, so they are destroyed before the provider is released.
  ~SignEncoder() {
    for (HCRYPTHASH h : hashes)
      if (h) CryptDestroyHash(h);
    if (hash_prov) CryptReleaseContext(hash_prov, 0);
  }
};

// Defined here because SignEncoder is complete only in this source, while Message owns it through
// a pointer.
void SignEncoderDeleter::operator()(SignEncoder* e) const { delete e; }

namespace {

// Signers that share a digest algorithm share one entry. With no signers the result is an empty
// SET, 31 00.
Bytes digest_algorithms(const SignEncoder& e) {
  std::vector<Bytes> algs;
  for (const SignerPlan& p : e.signers) {
    Bytes a = algid_null(p.digest_oid);
    if (std::find(algs.begin(), algs.end(), a) == algs.end()) algs.push_back(a);
  }
  return tlv(0x31, der_set_contents(std::move(algs)));
}

// Length byte 80 means indefinite, so nothing has to be known about the content size. Attached
// output opens six such levels and detached output four, and final_part must close exactly as
// many.
Bytes header_part(const SignEncoder& e) {
  Bytes h = {0x30, 0x80};
  h.insert(h.end(), std::begin(kSignedDataOid), std::end(kSignedDataOid));
  append(h, {0xA0, 0x80, 0x30, 0x80, 0x02, 0x01, 0x01});
  append(h, digest_algorithms(e));
  append(h, {0x30, 0x80});
  h.insert(h.end(), std::begin(kDataOid), std::end(kDataOid));
  // Opens [0] and a constructed OCTET STRING, to which each update adds one segment. Detached
  // output leaves out both.
  if (!e.detached) append(h, {0xA0, 0x80, 0x24, 0x80});
  return h;
}

// The order is fixed by SignedData: content, certificates [0], CRLs [1], then signer infos.
// Certificates and CRLs are left out altogether when there are none.
DWORD final_part(SignEncoder& e, Bytes& out) {
  if (!e.detached) append(out, {0x00, 0x00, 0x00, 0x00});  // the OCTET STRING and [0]
  append(out, {0x00, 0x00});                                // EncapsulatedContentInfo
  if (!e.certs.empty()) {
    Bytes all;
    for (const Bytes& c : e.certs) append(all, c);
    append(out, tlv(0xA0, all));
  }
  if (!e.crls.empty()) {
    Bytes all;
    for (const Bytes& c : e.crls) append(all, c);
    append(out, tlv(0xA1, all));
  }
  Bytes infos;
  Bytes data_oid(std::begin(kDataOid), std::end(kDataOid));
  for (size_t i = 0; i < e.signers.size(); ++i) {
    Bytes digest, info;
    DWORD cb = 0;
    // The first call asks for the size and the second for the value. Reading the value closes the
    // hash to further data, so this belongs in the final update only.
    if (!CryptGetHashParam(e.hashes[i], HP_HASHVAL, nullptr, &cb, 0)) return CSP_GetLastError();
    digest.resize(cb);
    if (!CryptGetHashParam(e.hashes[i], HP_HASHVAL, digest.data(), &cb, 0)) return CSP_GetLastError();
    if (DWORD st = make_signer_info(e.signers[i], data_oid, digest, e.hash_prov, info)) return st;
    append(infos, info);
  }
  append(out, tlv(0x31, infos));
  // Three end markers of two bytes each. With the three written above for attached output, or the
  // one for detached, they match the six or four levels opened by header_part.
  append(out, {0x00, 0x00, 0x00, 0x00, 0x00, 0x00});  // SignedData, [0], ContentInfo
  return 0;
}

DWORD emit(Message& m, Bytes& out, bool final) {
  DWORD before = CSP_GetLastError();
  // Cleared so that an error set by the callback can be told from an older one. A callback that
  // returns FALSE without setting an error gives AZU_CRYPT_E_MSG_ERROR, and after success the
  // earlier value is put back.
  CSP_SetLastError(0);
  BOOL ok = m.stream.pfnStreamOutput(m.stream.pvArg, out.data(), static_cast<DWORD>(out.size()), final ? TRUE : FALSE);
  DWORD set = CSP_GetLastError();
  if (!ok) return set ? set : AZU_CRYPT_E_MSG_ERROR;
  CSP_SetLastError(before);
  return 0;
}

// Everything is built in a local encoder and given to m only at the end, so any failure on the way
// frees the hashes and the provider and leaves m.sign_enc as it was.
DWORD open_signed(Message& m, const CMSG_SIGNED_ENCODE_INFO* info, bool detached) {
  auto e = std::unique_ptr<SignEncoder>(new SignEncoder);
  e->detached = detached;
  if ((info->cCertEncoded && !info->rgCertEncoded) || (info->cCrlEncoded && !info->rgCrlEncoded) ||
      (info->cSigners && !info->rgSigners) || info->cSigners > kMaxSigners)
    return AZU_E_INVALIDARG;
  for (DWORD i = 0; i < info->cCertEncoded; ++i) {
    const CERT_BLOB& b = info->rgCertEncoded[i];
    if (!b.cbData || !b.pbData) return AZU_E_INVALIDARG;
    Bytes der(b.pbData, b.pbData + b.cbData);
    // Certificates identical byte for byte are written once. They must all be loaded before the
    // signer loop, because plan_signer looks for each signer's certificate among them.
    if (std::find(e->certs.begin(), e->certs.end(), der) == e->certs.end()) e->certs.push_back(std::move(der));
  }
  for (DWORD i = 0; i < info->cCrlEncoded; ++i) {
    const CRL_BLOB& b = info->rgCrlEncoded[i];
    if (!b.cbData || !b.pbData) return AZU_E_INVALIDARG;
    e->crls.emplace_back(b.pbData, b.pbData + b.cbData);
  }
  // Opened without a key container, since it is used only for hashing. Signing goes through the
  // provider in each plan.
  if (!CryptAcquireContextA(&e->hash_prov, nullptr, nullptr, PROV_RSA_AES, CRYPT_VERIFYCONTEXT))
    return CSP_GetLastError();
  for (DWORD i = 0; i < info->cSigners; ++i) {
    SignerPlan p;
    if (DWORD st = plan_signer(&info->rgSigners[i], e->certs, p)) return st;
    HCRYPTHASH h = 0;
    if (!CryptCreateHash(e->hash_prov, p.hash_alg, 0, 0, &h)) return CSP_GetLastError();
    e->hashes.push_back(h);
    e->signers.push_back(std::move(p));
  }
  // Moved by release and reset because m.sign_enc uses SignEncoderDeleter and the local pointer
  // uses the default deleter.
  m.sign_enc.reset(e.release());
  return 0;
}

}  // namespace

// Hashes the data, then builds one block from the header if this is the first update, the data
// segment, and the trailer if it is the last, and hands that block to the callback in one call.
DWORD signed_encode_update(Message& m, const BYTE* pb, size_t cb, bool final) {
  SignEncoder& e = *m.sign_enc;
  if (e.finished) return AZU_CRYPT_E_MSG_ERROR;
  for (HCRYPTHASH h : e.hashes)
    if (cb && !CryptHashData(h, pb, static_cast<DWORD>(cb), 0)) return CSP_GetLastError();
  count_hashed(cb, e.hashes.size());
  Bytes& out = e.out;
  out.clear();
  if (!e.started) out = header_part(e);
  if (cb && !e.detached) {
    // Each update becomes one primitive segment: the three bytes "abc" go out as 04 03 61 62 63.
    // An empty update adds none, and detached content is hashed but not written.
    out.push_back(0x04);
    put_len(out, cb);
    out.insert(out.end(), pb, pb + cb);
  }
  if (final)
    if (DWORD st = final_part(e, out)) return st;
  // The state is settled before the callback, which may throw.
  e.started = true;
  e.finished = final;
  // If the callback fails, the state stays advanced: the header is not sent again, and a final
  // update cannot be repeated.
  DWORD st = emit(m, out, final);
  // The buffer is reused between updates, but one that has grown beyond 262144 bytes is freed so
  // that a single large update does not hold its memory until the message is closed.
  if (out.capacity() > (256u << 10)) Bytes().swap(out);
  return st;
}

// CMSG_CTRL_ADD_SIGNER on a decoded message.
DWORD add_signer(Message& m, const CMSG_SIGNER_ENCODE_INFO* si) {
  if (m.flags & AZU_CMSG_STRUCTURE_ONLY_FLAG) return AZU_CRYPT_E_MSG_ERROR;
  if (!m.done || !m.signers_done) return AZU_CRYPT_E_STREAM_MSG_NOT_READY;
  if (m.signers.size() >= kMaxSigners) return AZU_CRYPT_E_ASN1_LARGE;
  SignerPlan p;
  // Planned before finish_digests is called, so unusable signer information is refused without
  // touching the message's digests.
  if (DWORD st = plan_signer(si, m.certs, p)) return st;
  if (!content_complete(m)) return AZU_CRYPT_E_STREAM_MSG_NOT_READY;
  if (DWORD st = finish_digests(m)) return st;
  Bytes digest;
  // Looks for a digest already computed under the signer's algorithm. digests may be shorter than
  // digest_algs or hold empty entries, hence the two extra tests.
  for (size_t k = 0; k < m.digest_algs.size(); ++k)
    if (m.digest_algs[k].oid == p.digest_oid && k < m.digests.size() && !m.digests[k].empty()) digest = m.digests[k];
  if (digest.empty()) {
    // The message did not hash its content with this algorithm, so the digest is computed from the
    // kept content if possible.
    digest = digest_of_kept(m, p.digest_oid);
    if (digest.empty()) return AZU_NTE_BAD_ALGID;  // the content has passed unhashed
  }
  Signer s;
  if (DWORD st = make_signer_info(p, m.content_type_der, digest, m.hash_prov, s.tlv)) return st;
  // The fresh encoding goes through the same parser that fills a Signer from its tlv, so the
  // fields match what was actually encoded.
  if (DWORD st = parse_signer(s)) return st;
  Bytes alg = algid_null(p.digest_oid);
  // Done before the signer is added, so a failure here leaves the signer list unchanged.
  if (DWORD st = add_digest_algorithm(m, alg, p.digest_oid, digest)) return st;
  m.signers.push_back(std::move(s));
  return 0;
}

}  // namespace azu::capi::msg

using namespace azu::capi;
using namespace azu::capi::msg;

namespace azu::capi::msg {

// Returns a handle that the caller owns, or null with the last error set. Every refusal goes
// through the lambda so that no path returns null without an error code.
HCRYPTMSG open_signed_encoder(DWORD flags, const void* pv, LPSTR inner, PCMSG_STREAM_INFO stream) {
  auto refuse = [](DWORD st) -> HCRYPTMSG {
    CSP_SetLastError(st);
    return nullptr;
  };
  // Any other flag is refused. Of the two accepted, only CMSG_DETACHED_FLAG changes what is done
  // here.
  if (flags & ~(CMSG_DETACHED_FLAG | CMSG_CTRL_FLAG_NO_SIGNATURE_PROTECTION)) return refuse(AZU_E_INVALIDARG);
  auto* info = static_cast<const CMSG_SIGNED_ENCODE_INFO*>(pv);
  if (!info || info->cbSize < sizeof(CMSG_SIGNED_ENCODE_INFO)) return refuse(AZU_E_INVALIDARG);
  // A null inner type is accepted and means the same as the data type, since header_part writes
  // kDataOid in either case.
  if (inner && std::strcmp(inner, szOID_RSA_data) != 0) return refuse(AZU_E_INVALIDARG);
  // Only indefinite streamed output is made.
  if (!stream || !stream->pfnStreamOutput || stream->cbContent != CMSG_INDEFINITE_LENGTH)
    return refuse(AZU_E_INVALIDARG);
  std::unique_ptr<Message> m;
  DWORD st;
  try {
    // Until release is called at the end, m owns the message, so a refusal or a failed allocation
    // destroys it together with whatever was attached to it.
    m = new_encoder(CMSG_SIGNED, *stream);
    st = open_signed(*m, info, (flags & CMSG_DETACHED_FLAG) != 0);
  } catch (const std::bad_alloc&) {
    st = AZU_NTE_NO_MEMORY;
  }
  if (st) return refuse(st);
  return m.release();
}

}  // namespace azu::capi::msg
