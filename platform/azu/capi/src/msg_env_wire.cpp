// Enveloped messages on the wire: the content ciphers and their parameters, and the two key
// transports of GOST recipients (GOST 28147-89 key wrap over VKO, and KExp15 over KEG).
#include <algorithm>
#include <atomic>
#include <functional>
#include <cstring>

#include "azu/asn1/objid.h"
#include "azu/crypto/algid.h"
#include "azu/crypto/ec.h"
#include "azu/crypto/kdf.h"
#include "azu/crypto/random.h"
#include "msg_env.h"

namespace azu::capi {

namespace {
// One agreement for the whole process, atomic so that it can be replaced while other threads are
// decrypting.
std::atomic<RecipientKeyAgreeFn> g_agree{nullptr};
}

// Returns the previous function so that a caller can put it back. Null uninstalls it, after which
// unwrapping gives NTE_NO_KEY.
RecipientKeyAgreeFn set_recipient_key_agreement(RecipientKeyAgreeFn fn) { return g_agree.exchange(fn); }

namespace msg {
RecipientKeyAgreeFn installed_key_agreement() { return g_agree.load(); }
}  // namespace msg

}  // namespace azu::capi

namespace azu::capi::msg {

namespace {

using crypto::BlockAlg;
using crypto::ByteView;
using crypto::MutableBytes;

constexpr const char* kOidGost89 = "1.2.643.2.2.21";
constexpr const char* kOidMagma = "1.2.643.7.1.1.5.1.1";
constexpr const char* kOidMagmaOmac = "1.2.643.7.1.1.5.1.2";
constexpr const char* kOidKuz = "1.2.643.7.1.1.5.2.1";
constexpr const char* kOidKuzOmac = "1.2.643.7.1.1.5.2.2";
constexpr const char* kOidMagmaKexp = "1.2.643.7.1.1.7.1.1";
constexpr const char* kOidKuzKexp = "1.2.643.7.1.1.7.2.1";
// Written as the parameter of the KExp15 key-encryption algorithms. Unwrapping does not read it:
// the kind of the ephemeral key decides there.
constexpr const char* kOidAgree256 = "1.2.643.7.1.1.6.1";
constexpr const char* kOidAgree512 = "1.2.643.7.1.1.6.2";
constexpr const char* kOidKey2001 = "1.2.643.2.2.19";
constexpr const char* kOidKey2001Dh = "1.2.643.2.2.98";
constexpr const char* kOidKey256 = "1.2.643.7.1.1.1.1";
constexpr const char* kOidKey512 = "1.2.643.7.1.1.1.2";

// ACPKM sections of the 2015 content ciphers (those of the engine's CMS encryptor).
constexpr size_t kSectionMagma = 8192;
// Bytes encrypted before the key is changed: 8192 bytes are 1024 Magma blocks of 8, and 262144 are
// 16384 Kuznyechik blocks of 16. Both ends must use the same sizes, or the output diverges after
// the first section.
constexpr size_t kSectionKuznyechik = 262144;

enum class KeyKind { none, k2001, k256, k512 };

// Two OIDs share the k2001 kind. The result none also serves unwrap_content_key as the sign that
// the algorithm is not a plain public-key OID.
KeyKind key_kind(const std::string& oid) {
  if (oid == kOidKey2001 || oid == kOidKey2001Dh) return KeyKind::k2001;
  if (oid == kOidKey256) return KeyKind::k256;
  if (oid == kOidKey512) return KeyKind::k512;
  return KeyKind::none;
}

bool is_magma(ContentCipher c) { return c == ContentCipher::magma || c == ContentCipher::magma_omac; }
bool is_omac(ContentCipher c) { return c == ContentCipher::magma_omac || c == ContentCipher::kuznyechik_omac; }
// Whatever is not Magma counts as Kuznyechik, gost89 included, so callers must deal with gost89
// before asking.
BlockAlg block_alg(ContentCipher c) { return is_magma(c) ? BlockAlg::magma : BlockAlg::kuznyechik; }
// The CTR IV is half a block; the ukm parameter is the IV and an 8-byte seed.
size_t iv_len(ContentCipher c) { return is_magma(c) ? 4 : 8; }

Bytes random_bytes(size_t n) {
  Bytes b(n);
  // Throws because the result is the value itself; CryptMsgOpenToEncode catches it.
  if (crypto::system_random(b.data(), n)) throw std::runtime_error("random");
  return b;
}

struct PointDeleter {
  void operator()(ELLIPTIC_POINT* p) const { DestroyEllipticPoint(p); }
};
struct MaterialDeleter {
  void operator()(KEY_MATERIAL* m) const { DestroyKeyMaterial(m); }
};
using Point = std::unique_ptr<ELLIPTIC_POINT, PointDeleter>;
using Material = std::unique_ptr<KEY_MATERIAL, MaterialDeleter>;

// A point of x || y (little-endian) that must lie on the curve: 0 or NTE_BAD_DATA.
DWORD make_point(LPCRYPT_PARAMS params, const Blob& xy, Point& out) {
  // The two coordinates have equal length, so an odd size cannot be split. 64 bytes give x in the
  // first 32 and y in the last 32.
  if (xy.n == 0 || xy.n % 2) return AZU_NTE_BAD_DATA;
  size_t half = xy.n / 2;
  ELLIPTIC_POINT* p = nullptr;
  if (CreateEllipticPoint_32(params, xy.p, half, xy.p + half, half, &p)) return AZU_NTE_BAD_DATA;
  // Owned before the curve test, so a point that fails it is still freed by the caller's holder.
  // Check the status before using out, which is then non-null.
  out.reset(p);
  return IsEllipticPoint_Common(p) ? 0 : AZU_NTE_BAD_DATA;
}

// The agreement of one side: VKO of our key (the encoder's ephemeral one, or the recipient's
// through the installed agreement) with the other side's point.
using Agree = std::function<DWORD(const uint8_t* ukm_le, size_t n, RecipientAgreement kind, SecureBytes& out)>;

// KEK of the GOST 28147-89 key transport: VKO with the 8-byte UKM (little-endian as it stands).
DWORD transport_kek(const Agree& agree, KeyKind k, const uint8_t ukm[8], SecureBytes& kek) {
  // The wrapping key is 32 bytes for every kind, so 512-bit keys also use the 256-bit agreement
  // here. Only 2001 keys take the older one.
  return agree(ukm, 8, k == KeyKind::k2001 ? RecipientAgreement::vko2001 : RecipientAgreement::vko2012_256, kek);
}

// KEG: 64 bytes of VKO with ukm[0..16) read big-endian; 256-bit keys through KDF_TREE.
DWORD keg(const Agree& agree, KeyKind k, const uint8_t ukm[32], SecureBytes& keys) {
  // The 32-byte ukm is used in parts: bytes 0 to 15 enter the agreement, 16 to 23 seed the KDF for
  // 256-bit keys, and the callers take the KExp15 IV from byte 24 on.
  uint8_t le[16];
  bool zero = true;
  for (size_t i = 0; i < 16; ++i) {
    // Reverses the order because the agreement expects little-endian: the first ukm byte becomes
    // the last.
    le[i] = ukm[15 - i];
    zero = zero && ukm[i] == 0;
  }
  if (zero) le[15] = 1;
  if (k == KeyKind::k512) {
    DWORD st = agree(le, 16, RecipientAgreement::vko2012_512, keys);
    // The callers cut the result into two 32-byte keys, so any length other than 64 has to be
    // refused here.
    return st ? st : keys.size() == 64 ? 0 : AZU_NTE_BAD_DATA;
  }
  SecureBytes vko;
  DWORD st = agree(le, 16, RecipientAgreement::vko2012_256, vko);
  if (st) return st;
  // The KDF fills the buffer it is given, so the size is set first. One 32-byte agreement value is
  // stretched to the 64 bytes that a 512-bit key yields directly.
  keys.assign(64, 0);
  static const uint8_t label[] = {'k', 'd', 'f', ' ', 't', 'r', 'e', 'e'};
  return crypto::kdf_tree_gostr3411_2012_256(vko, ByteView(label, 8), ByteView(ukm + 16, 8), 1, keys);
}

// What is needed of a recipient's certificate key. The OID and parameters are kept as they came,
// because they are written again for the ephemeral key, which must lie on the same curve.
struct RecipientKey {
  KeyKind kind = KeyKind::none;
  std::string alg_oid;
  Bytes alg_params;  // the SubjectPublicKeyInfo parameters, whole
  LPCRYPT_PARAMS params = nullptr;
  Point point;
};

DWORD recipient_key(const CERT_INFO* info, RecipientKey& out) {
  const CERT_PUBLIC_KEY_INFO& spki = info->SubjectPublicKeyInfo;
  if (!spki.Algorithm.pszObjId) return AZU_CRYPT_E_UNKNOWN_ALGO;
  out.alg_oid = spki.Algorithm.pszObjId;
  out.kind = key_kind(out.alg_oid);
  if (out.kind == KeyKind::none) return AZU_CRYPT_E_UNKNOWN_ALGO;
  Blob xy;
  // Splits the certificate's key into its curve and raw coordinates. Parameters it does not accept
  // are reported as an unknown algorithm rather than as bad data.
  if (!gost_public_key(spki.Algorithm.Parameters.pbData, spki.Algorithm.Parameters.cbData, spki.PublicKey.pbData,
                       spki.PublicKey.cbData, out.params, xy))
    return AZU_CRYPT_E_UNKNOWN_ALGO;
  out.alg_params.assign(spki.Algorithm.Parameters.pbData,
                        spki.Algorithm.Parameters.pbData + spki.Algorithm.Parameters.cbData);
  return make_point(out.params, xy, out.point);
}

// SubjectPublicKeyInfo contents of the ephemeral key: the recipient's algorithm, OCTET STRING of
// x || y.
Bytes ephemeral_spki_contents(const RecipientKey& rk, const KEY_MATERIAL* eph) {
  // Returns the contents without an outer tag, because the two transports wrap them differently:
  // the GOST 28147-89 one in [0], the KExp15 one in a SEQUENCE.
  const uint8_t* xy;
  size_t n;
  if (KeyMaterialPublicBytes(KeyMaterialGetPublic(eph), &xy, &n)) throw std::runtime_error("public key");
  Bytes alg = cat(oid_tlv(rk.alg_oid.c_str()), rk.alg_params);
  // The leading zero is the BIT STRING's count of unused bits; read_ephemeral insists on it.
  Bytes bits = cat(Bytes{0}, tlv(0x04, xy, n));
  return cat(tlv(0x30, alg), tlv(0x03, bits));
}

ALG_ID agreement_alg(KeyKind k) {
  // The last branch takes every remaining kind, so none must be excluded beforehand, as
  // recipient_key does.
  return k == KeyKind::k2001 ? AZU_ALG_DH_GR3410EL : k == KeyKind::k256 ? AZU_ALG_DH_GR3410_12_256 : AZU_ALG_DH_GR3410_12_512;
}

// One KeyTransRecipientInfo for the recipient (a fresh ephemeral key on its curve).
DWORD make_recipient_info(ContentCipher c, const SecureBytes& cek, const CERT_INFO* info, Bytes& out) {
  // Issuer and serial are the only way a recipient is identified here, so an empty one could not
  // be matched to a certificate.
  if (!info->SerialNumber.cbData || !info->Issuer.cbData) return AZU_E_INVALIDARG;
  RecipientKey rk;
  if (DWORD st = recipient_key(info, rk)) return st;
  // 2001 keys go only with the GOST 28147-89 transport; unwrap_kexp15 refuses the same pairing.
  if (c != ContentCipher::gost89 && rk.kind == KeyKind::k2001) return AZU_CRYPT_E_UNKNOWN_ALGO;
  KEY_MATERIAL* raw = nullptr;
  // A new key pair for each recipient. Its public half travels in the message, so the recipient
  // can compute the same agreement with the private key.
  if (GenerateEllipticKeyMaterial(rk.params, agreement_alg(rk.kind), &raw)) return AZU_NTE_FAIL;
  Material eph(raw);
  const ELLIPTIC_POINT* peer = rk.point.get();
  // Captures the ephemeral key and the peer by reference, so it must not outlive this call.
  Agree agree = [&](const uint8_t* ukm, size_t n, RecipientAgreement kind, SecureBytes& v) -> DWORD {
    if (kind == RecipientAgreement::vko2001) return vko_gost3410_2001(eph.get(), peer, ukm, n, v);
    return vko_gost3410_2012(eph.get(), peer, ukm, n,
                             kind == RecipientAgreement::vko2012_512 ? CALG_GR3411_2012_512 : CALG_GR3411_2012_256, v);
  };
  Bytes key_alg, encrypted_key;
  if (c == ContentCipher::gost89) {
    Bytes ukm = random_bytes(8);
    SecureBytes kek;
    if (DWORD st = transport_kek(agree, rk.kind, ukm.data(), kek)) return st;
    // The parameter set follows the recipient's key kind and is written into the transport
    // parameters, where unwrapping reads it. It is independent of the set named for the content
    // cipher.
    const char* sbox = rk.kind == KeyKind::k2001 ? crypto::gost89_sbox::arc31_1_a : crypto::gost89_sbox::tc26_z;
    SecureBytes wrapped(crypto::kGost89WrappedKeySize);
    if (DWORD st = crypto::gost89_wrap_key(kek, ukm, cek, sbox, true, wrapped)) return st;
    // The wrapped key is 44 bytes: ukm at 0 to 7, encrypted key at 8 to 39, MAC at 40 to 43. The
    // ukm is sent as a separate field, and unwrap_transport joins the three again in this order.
    Bytes enc = tlv(0x04, wrapped.data() + 8, 32), mac = tlv(0x04, wrapped.data() + 40, 4);
    Bytes params = cat(oid_tlv(sbox), tlv(0xA0, ephemeral_spki_contents(rk, eph.get())), tlv(0x04, ukm));
    encrypted_key = tlv(0x30, cat(tlv(0x30, cat(enc, mac)), tlv(0xA0, params)));
    key_alg = tlv(0x30, cat(oid_tlv(rk.alg_oid.c_str()), rk.alg_params));
  } else {
    Bytes ukm = random_bytes(32);
    SecureBytes keys;
    if (DWORD st = keg(agree, rk.kind, ukm.data(), keys)) return st;
    BlockAlg alg = block_alg(c);
    Bytes psexp;
    // The two halves of keys and the IV at ukm[24] must match the kimp15 call in unwrap_kexp15.
    // Magma uses ukm[24..28), Kuznyechik ukm[24..32).
    if (DWORD st = crypto::kexp15(alg, cek, ByteView(keys.data(), 32), ByteView(keys.data() + 32, 32),
                                  ByteView(ukm.data() + 24, iv_len(c)), psexp))
      return st;
    Bytes spki = tlv(0x30, ephemeral_spki_contents(rk, eph.get()));
    encrypted_key = tlv(0x30, cat(tlv(0x04, psexp), spki, tlv(0x04, ukm)));
    Bytes agree_oid = tlv(0x30, oid_tlv(rk.kind == KeyKind::k512 ? kOidAgree512 : kOidAgree256));
    key_alg = tlv(0x30, cat(oid_tlv(is_magma(c) ? kOidMagmaKexp : kOidKuzKexp), agree_oid));
  }
  // IssuerAndSerialNumber: the serial back to big-endian, its sign byte as it stands.
  Bytes serial(info->SerialNumber.pbData, info->SerialNumber.pbData + info->SerialNumber.cbData);
  // CERT_INFO holds the serial little-endian. Stored as A2 F1 00, it is written as 00 F1 A2, and
  // the leading zero keeps the INTEGER positive.
  std::reverse(serial.begin(), serial.end());
  Bytes issuer(info->Issuer.pbData, info->Issuer.pbData + info->Issuer.cbData);
  Bytes ias = tlv(0x30, cat(issuer, tlv(0x02, serial)));
  // The bytes 02 01 00 are version 0, which goes with naming the recipient by issuer and serial.
  out = tlv(0x30, cat(Bytes{0x02, 0x01, 0x00}, ias, key_alg, tlv(0x04, encrypted_key)));
  return 0;
}

// Reads SEQUENCE { OCTET STRING ukm } (the 2015 ciphers) or SEQUENCE { OCTET STRING iv, OID set }.
bool read_cipher_params(const Blob& params, Bytes& octets, std::string& set) {
  if (!params.n) return false;
  Input in(params.p, params.n);
  asn1::Reader seq;
  const uint8_t* p;
  size_t n;
  if (in.r.enter(ASN1_TAG_SEQUENCE, seq) || seq.primitive(ASN1_TAG_OCTET_STRING, p, n)) return false;
  octets.assign(p, p + n);
  // The OID is optional. Without it set keeps the caller's empty value, which the 2015 ciphers
  // require and which distinguishes the two forms.
  if (!seq.at_end() && get_oid_text(seq, set)) return false;
  // Both calls must succeed, so extra bytes inside or after the SEQUENCE make the parameters
  // malformed.
  return !in.r.leave(seq) && !in.r.finish();
}

// A SubjectPublicKeyInfo (whole) of an ephemeral key: its kind and point.
DWORD read_ephemeral(asn1::Reader& spki_body, KeyKind& kind, Point& point) {
  // Expects a reader already inside the outer element, which lets the [0] form and the SEQUENCE
  // form share this code.
  AlgId alg;
  if (get_algid(spki_body, alg)) return AZU_NTE_BAD_DATA;
  kind = key_kind(alg.oid);
  if (kind == KeyKind::none) return AZU_CRYPT_E_UNKNOWN_ALGO;
  const uint8_t* bits;
  size_t n;
  if (spki_body.primitive(ASN1_TAG_BIT_STRING, bits, n) || n < 1 || bits[0] != 0) return AZU_NTE_BAD_DATA;
  LPCRYPT_PARAMS params = nullptr;
  Blob xy;
  if (!gost_public_key(alg.params.p, alg.params.n, bits + 1, n - 1, params, xy)) return AZU_NTE_BAD_DATA;
  // The point comes from the message, so it has to pass the curve test before a private key is
  // applied to it.
  return make_point(params, xy, point);
}

Agree installed_agreement(HCRYPTPROV prov, DWORD spec, const ELLIPTIC_POINT* peer) {
  // Copies the raw peer pointer, so the point must outlive the returned function; both callers
  // hold it in a local. The installed function is looked up on each call, not when this object is
  // made.
  return [=](const uint8_t* ukm, size_t n, RecipientAgreement kind, SecureBytes& v) -> DWORD {
    RecipientKeyAgreeFn fn = installed_key_agreement();
    if (!fn) return AZU_NTE_NO_KEY;
    return fn(prov, spec, peer, ukm, n, kind, v);
  };
}

DWORD unwrap_transport(const Recipient& r, HCRYPTPROV prov, DWORD spec, SecureBytes& cek) {
  // GostR3410-KeyTransport: {{key (32), [0] mask?, mac (4)}, [0] {set, [0] ephemeral SPKI, ukm (8)}}
  Input in(r.encrypted_key.data(), r.encrypted_key.size());
  asn1::Reader kt, ek, tp, eph;
  const uint8_t *enc, *mac, *ukm;
  size_t enc_n, mac_n, ukm_n;
  std::string sbox;
  if (in.r.enter(ASN1_TAG_SEQUENCE, kt) || kt.enter(ASN1_TAG_SEQUENCE, ek) ||
      ek.primitive(ASN1_TAG_OCTET_STRING, enc, enc_n))
    return AZU_NTE_BAD_DATA;
  // The optional mask is stepped over and takes no part in the unwrapping.
  if (ek.next_is(ASN1_TAG(2, 0, 0))) {
    const uint8_t* skip;
    size_t skip_n;
    if (ek.primitive(ASN1_TAG(2, 0, 0), skip, skip_n)) return AZU_NTE_BAD_DATA;
  }
  // Exact sizes are required because the fields are copied below with fixed lengths of 32 and 4.
  if (ek.primitive(ASN1_TAG_OCTET_STRING, mac, mac_n) || kt.leave(ek) || enc_n != 32 || mac_n != 4)
    return AZU_NTE_BAD_DATA;
  if (kt.enter(ASN1_TAG(2, 1, 0), tp) || get_oid_text(tp, sbox) || tp.enter(ASN1_TAG(2, 1, 0), eph))
    return AZU_NTE_BAD_DATA;
  if (!crypto::gost89_sbox_known(sbox.c_str())) return AZU_CRYPT_E_UNKNOWN_ALGO;
  KeyKind kind;
  Point point;
  // The ephemeral key's kind, not the recipient's algorithm OID, selects the agreement.
  if (DWORD st = read_ephemeral(eph, kind, point)) return st;
  if (tp.leave(eph) || tp.primitive(ASN1_TAG_OCTET_STRING, ukm, ukm_n) || ukm_n != 8) return AZU_NTE_BAD_DATA;
  SecureBytes kek;
  if (DWORD st = transport_kek(installed_agreement(prov, spec, point.get()), kind, ukm, kek)) return st;
  Bytes wrapped(ukm, ukm + 8);
  wrapped.insert(wrapped.end(), enc, enc + 32);
  wrapped.insert(wrapped.end(), mac, mac + 4);
  // Sized beforehand, since the unwrapping writes into the buffer it is given.
  cek.assign(32, 0);
  // Each unwrapping failure becomes NTE_BAD_DATA, so the caller cannot tell the causes apart; a
  // key that does not belong to the message ends here too.
  return crypto::gost89_unwrap_key(kek, wrapped, sbox.c_str(), true, cek) ? AZU_NTE_BAD_DATA : 0;
}

DWORD unwrap_kexp15(const Recipient& r, BlockAlg alg, HCRYPTPROV prov, DWORD spec, SecureBytes& cek) {
  // PSKeyTransport: {psexp, ephemeral SPKI, ukm (32)}
  Input in(r.encrypted_key.data(), r.encrypted_key.size());
  asn1::Reader kt, eph;
  const uint8_t *psexp, *ukm;
  size_t psexp_n, ukm_n;
  if (in.r.enter(ASN1_TAG_SEQUENCE, kt) || kt.primitive(ASN1_TAG_OCTET_STRING, psexp, psexp_n) ||
      kt.enter(ASN1_TAG_SEQUENCE, eph))
    return AZU_NTE_BAD_DATA;
  KeyKind kind;
  Point point;
  if (DWORD st = read_ephemeral(eph, kind, point)) return st;
  if (kind == KeyKind::k2001) return AZU_CRYPT_E_UNKNOWN_ALGO;
  if (kt.leave(eph) || kt.primitive(ASN1_TAG_OCTET_STRING, ukm, ukm_n) || ukm_n != 32) return AZU_NTE_BAD_DATA;
  size_t block = crypto::block_size(alg);
  // The exported key is the 32-byte content key plus a MAC of one block: 40 bytes for Magma, 48
  // for Kuznyechik.
  if (psexp_n != 32 + block) return AZU_NTE_BAD_DATA;
  SecureBytes keys;
  if (DWORD st = keg(installed_agreement(prov, spec, point.get()), kind, ukm, keys)) return st;
  cek.assign(32, 0);
  // Half a block gives the IV length, 4 or 8 bytes, the same as iv_len on the encoding side.
  DWORD st = crypto::kimp15(alg, ByteView(psexp, psexp_n), ByteView(keys.data(), 32), ByteView(keys.data() + 32, 32),
                            ByteView(ukm + 24, block / 2), cek);
  return st ? AZU_NTE_BAD_DATA : 0;
}

}  // namespace

// out is written only on a match, so it must not be read after false.
bool content_cipher_of(const std::string& oid, ContentCipher& out) {
  static const struct {
    const char* oid;
    ContentCipher c;
  } table[] = {{kOidGost89, ContentCipher::gost89},         {kOidMagma, ContentCipher::magma},
               {kOidKuz, ContentCipher::kuznyechik},        {kOidMagmaOmac, ContentCipher::magma_omac},
               {kOidKuzOmac, ContentCipher::kuznyechik_omac}};
  for (const auto& e : table)
    if (oid == e.oid) {
      out = e.c;
      return true;
    }
  return false;
}

DWORD ContentStream::start(ContentCipher c, bool encrypt, const SecureBytes& cek, const Blob& params) {
  cipher_ = c;
  encrypt_ = encrypt;
  Bytes octets;
  std::string set;
  if (!read_cipher_params(params, octets, set)) return AZU_NTE_BAD_DATA;
  if (c == ContentCipher::gost89) {
    // GOST 28147-89 takes an 8-byte IV and names its parameter set, which must be a known one.
    if (octets.size() != 8) return AZU_NTE_BAD_DATA;
    if (!crypto::gost89_sbox_known(set.c_str())) return AZU_CRYPT_E_UNKNOWN_ALGO;
    return crypto::Gost89Cipher::create(crypto::Gost89Mode::cfb, encrypt, cek, octets, set.c_str(), crypto::kMesh, g89_);
  }
  // The octets are the IV followed by an 8-byte seed: 4 + 8 = 12 for Magma, 8 + 8 = 16 for
  // Kuznyechik. The length is enforced for the plain variants too, though they do not use the
  // seed.
  if (!set.empty() || octets.size() != iv_len(c) + 8) return AZU_NTE_BAD_DATA;
  BlockAlg alg = block_alg(c);
  size_t section = is_magma(c) ? kSectionMagma : kSectionKuznyechik;
  ByteView iv(octets.data(), iv_len(c));
  // The plain variants use the content key directly and leave omac_ unset, so has_tag() stays
  // false for them.
  if (!is_omac(c)) return crypto::BlockCipher::create(alg, crypto::BlockMode::ctr_acpkm, encrypt, cek, iv, block_, section);
  // KDF_TREE(CEK, "kdf tree", seed): the cipher key, then the OMAC key.
  static const uint8_t label[] = {'k', 'd', 'f', ' ', 't', 'r', 'e', 'e'};
  // The tagged variants never use the content key itself: it yields one key for encryption and
  // another for the tag.
  SecureBytes keys(64);
  if (DWORD st = crypto::kdf_tree_gostr3411_2012_256(cek, ByteView(label, 8), ByteView(octets.data() + iv_len(c), 8),
                                                     1, keys))
    return st;
  if (DWORD st = crypto::BlockCipher::create(alg, crypto::BlockMode::ctr_acpkm, encrypt, ByteView(keys.data(), 32), iv,
                                             block_, section))
    return st;
  return crypto::Omac::create(alg, ByteView(keys.data() + 32, 32), omac_);
}

DWORD ContentStream::update(uint8_t* p, size_t n) {
  if (!n) return 0;
  // The tag covers plaintext and the buffer is overwritten in place, so OMAC must run before
  // encryption here and after decryption below. Swapping either order would compute it over
  // ciphertext.
  if (omac_.valid() && encrypt_)
    if (DWORD st = omac_.update(ByteView(p, n))) return st;
  DWORD st = cipher_ == ContentCipher::gost89 ? g89_.update(ByteView(p, n), MutableBytes(p, n))
                                              : block_.update(ByteView(p, n), MutableBytes(p, n));
  if (st) return st;
  if (omac_.valid() && !encrypt_) return omac_.update(ByteView(p, n));
  return 0;
}

// Call once, after the last content byte: the tag was encrypted as a continuation of the content,
// so block_ must stand exactly at its end, and both the cipher and OMAC states are used up here.
DWORD ContentStream::check_tag(const Bytes& encrypted_tag) {
  size_t len = omac_.length();
  // Also catches a message without the tag attribute, whose size is 0, and keeps the loop below
  // within both buffers.
  if (encrypted_tag.size() != len) return AZU_NTE_BAD_DATA;
  Bytes expected = encrypted_tag, actual(len);
  if (DWORD st = block_.update(expected, expected)) return st;
  if (DWORD st = omac_.final(actual)) return st;
  uint8_t diff = 0;
  // Differences are gathered over the full length rather than stopping at the first, so the time
  // taken does not show where the tags part.
  for (size_t i = 0; i < len; ++i) diff |= static_cast<uint8_t>(expected[i] ^ actual[i]);
  return diff ? AZU_NTE_BAD_DATA : 0;
}

DWORD make_recipient_infos(ContentCipher c, const SecureBytes& cek, DWORD count, PCERT_INFO const* recipients,
                           Bytes& out) {
  Bytes items;
  for (DWORD i = 0; i < count; ++i) {
    if (!recipients[i]) return AZU_E_INVALIDARG;
    Bytes ri;
    // The first recipient that fails ends the whole call and leaves out untouched, so a message is
    // never built for only some of the recipients.
    if (DWORD st = make_recipient_info(c, cek, recipients[i], ri)) return st;
    items.insert(items.end(), ri.begin(), ri.end());
  }
  out = tlv(0x31, items);  // one kind of element: any order is DER order for a SET OF this size
  return 0;
}

DWORD unwrap_content_key(const Recipient& r, HCRYPTPROV prov, DWORD spec, SecureBytes& cek) {
  // A public-key OID as the key-encryption algorithm marks the GOST 28147-89 transport; the two
  // KExp15 OIDs name their block cipher themselves.
  if (key_kind(r.key_alg) != KeyKind::none) return unwrap_transport(r, prov, spec, cek);
  if (r.key_alg == kOidMagmaKexp || r.key_alg == kOidKuzKexp) {
    BlockAlg alg = r.key_alg == kOidMagmaKexp ? BlockAlg::magma : BlockAlg::kuznyechik;
    return unwrap_kexp15(r, alg, prov, spec, cek);
  }
  return AZU_CRYPT_E_UNKNOWN_ALGO;
}

DWORD parse_recipient_infos(const uint8_t* p, size_t n, std::vector<Recipient>& out) {
  Input in(p, n);
  asn1::Reader set;
  if (in.r.enter(ASN1_TAG_SET, set)) return AZU_CRYPT_E_ASN1_BADTAG;
  while (!set.at_end()) {
    // Bounds the number of entries built from a single SET, which may hold many very small
    // elements.
    if (out.size() >= 4096) return AZU_CRYPT_E_ASN1_LARGE;
    Recipient r;
    if (!set.next_is(ASN1_TAG_SEQUENCE)) {  // another RecipientInfo choice: counted only
      const uint8_t* q;
      size_t qn;
      if (set.raw(q, qn)) return AZU_CRYPT_E_ASN1_CORRUPT;
      // Stored with key_trans false, so it adds to the CMS recipient count but can never be chosen
      // for decryption.
      out.push_back(std::move(r));
      continue;
    }
    r.key_trans = true;
    asn1::Reader ri;
    int64_t version = 0;
    const uint8_t* q;
    size_t qn;
    int st = set.enter(ASN1_TAG_SEQUENCE, ri);
    // From here each step runs only while st is 0, so the first failure falls through to the
    // single check below and nothing is stored for a broken entry.
    if (!st) st = asn1::get_int64(ri, version);
    if (!st && ri.next_is(ASN1_TAG(2, 0, 0))) {
      r.by_key_id = true;
      // The identifier is read past but not kept, which leaves issuer and serial_le empty.
      st = ri.primitive(ASN1_TAG(2, 0, 0), q, qn);
    } else if (!st) {
      asn1::Reader ias;
      st = ri.enter(ASN1_TAG_SEQUENCE, ias);
      if (!st) st = ias.raw(q, qn);
      // raw() accepts any element, so the tag is checked here: a Name is a SEQUENCE. The length
      // test comes first to keep q[0] readable.
      if (!st && (qn == 0 || q[0] != 0x30)) st = ASN1_E_BAD_TAG;
      if (!st) r.issuer.assign(q, q + qn);
      if (!st) st = ias.primitive(ASN1_TAG_INTEGER, q, qn);
      if (!st && qn == 0) st = ASN1_E_BAD_VALUE;
      // Reversed into the little-endian order of CERT_INFO, so a caller can compare it with a
      // certificate directly.
      if (!st) r.serial_le = reversed(q, qn);
      if (!st) st = ri.leave(ias);
    }
    AlgId alg;
    if (!st) st = get_algid(ri, alg);
    if (!st) st = ri.primitive(ASN1_TAG_OCTET_STRING, q, qn);
    if (!st) r.encrypted_key.assign(q, q + qn);
    if (!st) st = set.leave(ri);
    if (st) return asn1_status(st);
    r.key_alg = alg.oid;
    // Copied because the parsed view points into the input, which the recipient list outlives.
    r.key_alg_params.assign(alg.params.p, alg.params.p + alg.params.n);
    out.push_back(std::move(r));
  }
  int st = in.r.leave(set);
  if (!st) st = in.r.finish();
  return st ? asn1_status(st) : 0;
}

}  // namespace azu::capi::msg

namespace azu::capi::msg {

// Builds the identifier that the header carries and that ContentStream::start reads back. The GOST
// 28147-89 form holds an 8-byte IV and the parameter set's OID.
Bytes new_content_algorithm(ContentCipher c) {
  if (c == ContentCipher::gost89)
    return tlv(0x30, cat(oid_tlv(kOidGost89), tlv(0x30, cat(tlv(0x04, random_bytes(8)), oid_tlv(crypto::gost89_sbox::tc26_z)))));
  // The OMAC variants would get the plain OID here, so they must be refused earlier, as
  // CryptMsgOpenToEncode does. The random part is 12 bytes for Magma and 16 for Kuznyechik, the
  // lengths that start() demands.
  const char* oid = is_magma(c) ? kOidMagma : kOidKuz;
  return tlv(0x30, cat(oid_tlv(oid), tlv(0x30, tlv(0x04, random_bytes(iv_len(c) + 8)))));
}

}  // namespace azu::capi::msg
