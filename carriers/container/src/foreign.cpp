// The foreign key format: "primary.key" holds a CMS AuthenticatedData (in a ContentInfo) whose
// content is a PKCS #15 token with the keys as direct-protected EnvelopedData values; "masks.key"
// holds a ForeignPrivateMasks with the random state and the initial vectors of the GOST 28147-89
// layers under protecting containers.
#include <algorithm>
#include <cstring>
#include <deque>

#include "azu/asn1/cms.h"
#include "azu/asn1/der.h"
#include "azu/asn1/pkcs.h"
#include "azu/asn1/pkcs15.h"
#include "azu/crypto/aes.h"
#include "azu/crypto/gost89.h"
#include "azu/crypto/hash.h"
#include "azu/crypto/oids.h"
#include "kcar/services.h"
#include "kcont/asn1.h"
#include "kcont/format.h"
#include "kcont/header.h"
#include "kcont/keys.h"
#include "kcont/password.h"
#include "key_files.h"

namespace kcont {

using namespace detail;
using azu::SecureBytes;
using azu::crypto::ByteView;
using azu::crypto::MutableBytes;
namespace hash_alg = azu::crypto::hash_alg;

namespace {

constexpr uint32_t kKekIterations = 1991;
// The most PBKDF2 iterations a file may ask for: a copied container with a count of billions would
// hang its load for hours. About 500 times what our writer uses.
constexpr int64_t kMaxKekIterations = 1000000;
constexpr size_t kKeyIdLen = 8;
constexpr size_t kSaltLen = 8;
constexpr size_t kMacKeyLen = 40;
constexpr size_t kContentKeyLen = 32;
constexpr size_t kLayerIvLen = 8;
constexpr size_t kSeedLen = 32;
constexpr size_t kStatusLen = 12;
constexpr size_t kStatusMacLen = 16;
constexpr uint32_t kErrAuthMac = 0x80090002u;

const uint8_t kNull[] = {0x05, 0x00};

bool is_foreign_ec(ALG_ID a) { return a == CALG_ECDSA || a == CALG_ECDH; }
bool is_rsa(ALG_ID a) { return a == CALG_RSA_SIGN || a == CALG_RSA_KEYX; }

// Buffers that the records being encoded point into, wiped when the writer is done.
struct Keep {
  std::deque<SecureBytes> held;
  ASN1DynOctStr hold(ByteView b) {
    held.emplace_back(b.begin(), b.end());
    return {static_cast<uint32_t>(held.back().size()), held.back().data()};
  }
  ASN1DynOctStr hold(std::vector<uint8_t>&& b) {
    ASN1DynOctStr s = hold(ByteView(b));
    azu::crypto::wipe(b.data(), b.size());
    return s;
  }
};

// The GOST 28147-89 layer of a protecting container: counter mode with key meshing under the
// container's exchange key cut to 32 bytes, with the S-box of the container's cipher set.
uint32_t crypt_layer(KCAR_CURRENT_PARAMS* other, ByteView iv, MutableBytes data) {
  SecureBytes key;
  ALG_ID alg = 0;
  LPCRYPT_PARAMS cipher = nullptr;
  if (uint32_t st = container_key(other, key, alg, cipher)) return st;
  if (key.size() < 32 || iv.size() != kLayerIvLen) return kErrRefused;
  const char* sbox = crypt_params_is_28147(cipher) ? cipher->oid_text : azu::crypto::gost89_sbox::arc31_1_a;
  return azu::crypto::gost89_crypt(azu::crypto::Gost89Mode::cnt, true, ByteView(key.data(), 32), iv, sbox,
                                   azu::crypto::kMesh, data, data) ? kErrRefused : 0;
}

// The key-encryption key of the token's password entry: PBKDF2 of RFC 8018 over the password's
// bytes (one zero byte without a password).
uint32_t derive_kek(const char* text, ByteView salt, uint32_t iterations, uint32_t prf, size_t len, SecureBytes& kek) {
  static const uint8_t zero = 0;
  ByteView pw = text && *text ? ByteView(reinterpret_cast<const uint8_t*>(text), std::strlen(text)) : ByteView(&zero, 1);
  kek.assign(len, 0);
  return azu::crypto::pbkdf2(prf, pw, salt, iterations, MutableBytes(kek.data(), kek.size())) ? kErrNoMemory : 0;
}

// A KEKRecipientInfo (version 4) wrapping key under the KEK with AES key wrap with padding.
uint32_t make_recipient(Keep& keep, ByteView key_id, ByteView kek, ByteView key, ASN1RecipientInfo& ri) {
  azu::crypto::Bytes wrapped;
  if (azu::crypto::aes_key_wrap(kek, key, wrapped, true)) return kErrBadContainer;
  ri = ASN1RecipientInfo{};
  ri.t = ASN1_RI_KEKRI;
  ri.kekri.version = 4;
  ri.kekri.kekid.keyIdentifier = keep.hold(key_id);
  ri.kekri.keyEncryptionAlgorithm.algorithm = id_aes256_wrap_pad;
  ri.kekri.encryptedKey = keep.hold(ByteView(wrapped));
  return 0;
}

// A direct-protected EnvelopedData (version 2) of the plain key value: a random content key
// wrapped for the token's KEK, the value in AES-256-CBC with a random IV.
uint32_t envelope(RZ_CALL_CTX_* ctx, const KCAR_SET_INFO& set, Keep& keep, ByteView key_id, ByteView kek, ByteView plain,
                  ASN1RecipientInfo& ri, ASN1ObjectValue& out) {
  SecureBytes cek(kContentKeyLen);
  uint8_t iv[16];
  if (uint32_t st = draw(ctx, set, cek.data(), cek.size())) return st;
  if (uint32_t st = draw(ctx, set, iv, sizeof iv)) return st;
  if (uint32_t st = make_recipient(keep, key_id, kek, cek, ri)) return st;
  azu::crypto::Bytes enc;
  if (azu::crypto::aes256_cbc_encrypt(cek, ByteView(iv, 16), plain, enc)) return kErrBadContainer;
  int st = 0;
  ASN1AES_IV aes_iv{16, {}};
  std::memcpy(aes_iv.data, iv, 16);
  ASN1DynOctStr iv_der = keep.hold(encode(azu::asn1::enc_AES_IV, aes_iv, st));
  if (st < 0) return kErrBadContainer;
  out = ASN1ObjectValue{};
  out.t = ASN1_OBJVAL_DIRECT_PROTECTED;
  ASN1EnvelopedData& env = out.directProtected;
  env.version = 2;
  env.recipientInfos = {1, &ri};
  ASN1EncryptedContentInfo& eci = env.encryptedContentInfo;
  eci.present = ASN1_ENCCI_CONTENT;
  eci.contentType = id_data;
  eci.contentEncryptionAlgorithm.algorithm = id_aes256_CBC;
  eci.contentEncryptionAlgorithm.present = ASN1_ALGID_PARAMETERS;
  eci.contentEncryptionAlgorithm.parameters = {iv_der.numocts, iv_der.data};
  eci.encryptedContent = keep.hold(ByteView(enc));
  return 0;
}

// The plain value of an elliptic-curve key object: the DER INTEGER of the private value.
uint32_t ec_private_value(const KEY_MATERIAL* priv, SecureBytes& der) {
  SecureBytes le;
  if (!priv || UnmaskKeyMaterial(priv, le) || le.empty()) return kErrBadContainer;
  SecureBytes be(le.rbegin(), le.rend());
  size_t skip = 0;
  while (skip + 1 < be.size() && be[skip] == 0) ++skip;
  SecureBytes magnitude;
  if (be[skip] & 0x80) magnitude.push_back(0);
  magnitude.insert(magnitude.end(), be.begin() + static_cast<long>(skip), be.end());
  ASN1PKCS15ECPrivateKey v{{static_cast<uint32_t>(magnitude.size()), magnitude.data()}};
  int st = 0;
  std::vector<uint8_t> out = encode(azu::asn1::enc_PKCS15ECPrivateKey, v, st);
  der.assign(out.begin(), out.end());
  azu::crypto::wipe(out.data(), out.size());
  return st < 0 ? kErrBadContainer : 0;
}

// The token's identifier of a key: SHA-256 of its public key (the two point coordinates, or the
// DER RSA public key): the given public material, else the one attached to the private key, else
// computed from it.
uint32_t key_identifier(ALG_ID alg, const KEY_MATERIAL* priv, const KEY_MATERIAL* pub, uint8_t out[32]) {
  KEY_MATERIAL* own = nullptr;
  if (!pub && priv) pub = KeyMaterialGetPublic(priv);
  if (!pub && (!priv || get_public_material_from_private(alg, priv, &own))) return kErrBadContainer;
  const uint8_t* p = nullptr;
  size_t n = 0;
  azu::crypto::Bytes d;
  uint32_t st = KeyMaterialPublicBytes(pub ? pub : own, &p, &n) || n == 0 ||
                        azu::crypto::hash_data(hash_alg::sha256, ByteView(p, n), d) || d.size() != 32
                    ? kErrBadContainer
                    : 0;
  DestroyKeyMaterial(own);
  if (!st) std::memcpy(out, d.data(), 32);
  return st;
}

ASN1Attribute attribute(Keep& keep, const ASN1OBJID& type, std::vector<uint8_t>&& value, ASN1OpenType& slot) {
  ASN1DynOctStr v = keep.hold(std::move(value));
  slot = {v.numocts, v.data};
  ASN1Attribute a{};
  a.attrType = type;
  a.attrValues = {1, &slot};
  return a;
}

}  // namespace

uint32_t format_foreign(RZ_CALL_CTX_* ctx, KCAR_CURRENT_PARAMS* cp, const KCAR_SET_INFO& set,
                        const KCAR_SAVED_PASSWORD* pw, std::vector<uint8_t>& key_rec, std::vector<uint8_t>& mask_rec) {
  Keep keep;
  // The mask record: seed and random state with their CMAC.
  SecureBytes r(kSeedLen + kStatusLen);
  if (uint32_t st = draw(ctx, set, r.data(), r.size())) return st;
  uint8_t status_mac[kStatusMacLen];
  if (azu::crypto::aes256_cmac(ByteView(r.data(), kSeedLen), ByteView(r.data() + kSeedLen, kStatusLen),
                               MutableBytes(status_mac, sizeof status_mac)))
    return kErrInternal;
  // The token's password entry.
  uint8_t key_id[kKeyIdLen], salt[kSaltLen];
  if (uint32_t st = draw(ctx, set, key_id, sizeof key_id)) return st;
  if (uint32_t st = draw(ctx, set, salt, sizeof salt)) return st;
  const char* text = password_text(cp, set, pw);
  const uint32_t iterations = text && *text ? kKekIterations : 1;
  SecureBytes kek;
  if (derive_kek(text, ByteView(salt, sizeof salt), iterations, hash_alg::sha256, 32, kek)) return kErrBadContainer;
  ASN1PBKDF2_params kdf{};
  kdf.salt_t = ASN1_PBKDF2_SALT_SPECIFIED;
  kdf.salt_specified = keep.hold(ByteView(salt, sizeof salt));
  kdf.iterationCount = iterations;
  kdf.prf.algorithm = id_hmacWithSHA256;
  asn1_algid_set_null_parameters(&kdf.prf);
  int es = 0;
  ASN1DynOctStr kdf_der = keep.hold(encode(azu::asn1::enc_PBKDF2_params, kdf, es));
  if (es < 0) return kErrBadContainer;
  ASN1KeyManagementInfoEntry km{};
  km.keyId = keep.hold(ByteView(key_id, sizeof key_id));
  km.keyInfo_t = ASN1_KEYINFO_PASSWORD;
  km.passwordInfo.algId.algorithm = id_PBKDF2;
  km.passwordInfo.algId.present = ASN1_ALGID_PARAMETERS;
  km.passwordInfo.algId.parameters = {kdf_der.numocts, kdf_der.data};
  // One key object per slot with a key: secret-key objects for secret keys, private-key objects
  // for the others.
  const bool secret = is_secret_alg(set.keys[0].alg);
  ASN1PrivateKeyType objects[2] = {};
  ASN1SecretKeyType secrets[2] = {};
  ASN1RecipientInfo key_ri[2] = {};
  uint32_t n = 0;
  for (int i = 0; i < 2; ++i) {
    const KCAR_KEY_RECORD& k = set.keys[i];
    if (!k.priv || (i == 1 && !(set.flags & KCAR_SET_SECOND_KEY))) continue;
    uint8_t id[32];
    ByteView key_id_of = ByteView(id, 32);
    SecureBytes plain;
    ASN1CommonObjectAttributes* coa = nullptr;
    ASN1CommonKeyAttributes* cka = nullptr;
    ASN1ObjectValue* value = nullptr;
    if (secret) {
      // The key bytes; the identifier is the key's check value.
      if (!is_secret_alg(k.alg) || k.fingerprint_len < 8 || UnmaskKeyMaterial(k.priv, plain)) return kErrBadContainer;
      key_id_of = ByteView(k.fingerprint, 8);
      ASN1GenericSecretKeyObject& o = secrets[n].genericSecretKey;
      secrets[n].t = ASN1_SKTYPE_GENERIC;
      coa = &o.commonObjectAttributes;
      cka = &o.classAttributes;
      value = &o.typeAttributes.value;
      for (uint32_t u : {ASN1_P15_USAGE_ENCRYPT, ASN1_P15_USAGE_DECRYPT, ASN1_P15_USAGE_WRAP, ASN1_P15_USAGE_UNWRAP})
        asn1_bits_set(&cka->usage, u);
    } else if (key_identifier(k.alg, k.priv, k.pub, id)) {
      return kErrBadContainer;
    } else if (is_foreign_ec(k.alg) && k.params && k.params->kind == CRYPT_PARAMS_CURVE_OTHER) {
      if (uint32_t st = ec_private_value(k.priv, plain)) return st;
      ASN1PrivateECKeyObject& o = objects[n].privateECKey;
      objects[n].t = ASN1_PKTYPE_EC;
      coa = &o.commonObjectAttributes;
      cka = &o.classAttributes;
      value = &o.typeAttributes.value;
      asn1_bits_set(&cka->usage, ASN1_P15_USAGE_SIGN);
    } else if (is_rsa(k.alg)) {
      // The value is the key material itself, the DER of the PKCS #15 RSA private key.
      KEY_MATERIAL* pub = nullptr;
      uint32_t bits = 0;
      const uint8_t* p = nullptr;
      size_t len = 0;
      uint32_t st = UnmaskKeyMaterial(k.priv, plain) || rsa_public_material(k.priv, &pub) ||
                            KeyMaterialPublicBytes(pub, &p, &len) || get_len_from_rsa_pubkey(p, len, bits)
                        ? kErrBadContainer : 0;
      DestroyKeyMaterial(pub);
      if (st) return st;
      ASN1PrivateRSAKeyObject& o = objects[n].privateRSAKey;
      objects[n].t = ASN1_PKTYPE_RSA;
      o.typeAttributes.modulusLength = bits;
      coa = &o.commonObjectAttributes;
      cka = &o.classAttributes;
      value = &o.typeAttributes.value;
      for (uint32_t u : {ASN1_P15_USAGE_DECRYPT, ASN1_P15_USAGE_SIGN, ASN1_P15_USAGE_SIGN_RECOVER, ASN1_P15_USAGE_UNWRAP})
        asn1_bits_set(&cka->usage, u);
    } else {
      return kErrBadContainer;  // an elliptic-curve key without its curve, or a key the token does not hold
    }
    // A split part keeps no key of its own: its values are zeros.
    if (set.protection_kind == KCAR_PROTECTION_SPLIT) std::fill(plain.begin(), plain.end(), 0);
    coa->present = ASN1_COA_FLAGS;
    asn1_bits_set(&coa->flags, ASN1_P15_OBJ_PRIVATE);
    cka->iD = keep.hold(key_id_of);
    cka->native = 0;
    if (uint32_t st = envelope(ctx, set, keep, ByteView(key_id, sizeof key_id), kek, plain, key_ri[n], *value)) return st;
    ++n;
  }
  if (n == 0) return kErrBadContainer;
  ASN1PKCS15Objects list{};
  list.t = secret ? ASN1_P15_SECRET_KEYS : ASN1_P15_PRIVATE_KEYS;
  if (secret) list.secretKeys = {ASN1_POO_OBJECTS, n, secrets, {}};
  else list.privateKeys = {ASN1_POO_OBJECTS, n, objects, {}};
  ASN1PKCS15Token token{};
  token.present = ASN1_P15TOKEN_KEYMGMT;
  token.keyManagementInfo = {1, &km};
  token.n = 1;
  token.pkcs15Objects = &list;
  std::vector<uint8_t> token_der = encode(azu::asn1::enc_PKCS15Token, token, es);
  if (es < 0) return kErrBadContainer;
  SecureBytes content(token_der.begin(), token_der.end());
  azu::crypto::wipe(token_der.data(), token_der.size());
  // The authenticated attributes and their MAC over the plain token.
  azu::crypto::Bytes digest;
  if (azu::crypto::hash_data(hash_alg::sha256, content, digest)) return kErrBadContainer;
  ASN1OpenType slots[2];
  ASN1Attribute attrs[2] = {
      attribute(keep, id_contentType, azu::asn1::encode_to_vector([](azu::asn1::Writer& w) {
        return azu::asn1::put_oid(w, id_data);
      }), slots[0]),
      attribute(keep, id_messageDigest, azu::asn1::encode_to_vector([&](azu::asn1::Writer& w) {
        return azu::asn1::put_octets(w, digest.data(), digest.size());
      }), slots[1])};
  ASN1SignedAttributes auth_attrs{2, attrs};
  std::vector<uint8_t> attrs_der = encode(azu::asn1::enc_SignedAttributes, auth_attrs, es);
  if (es < 0) return kErrBadContainer;
  SecureBytes mac_key(kMacKeyLen);
  if (uint32_t st = draw(ctx, set, mac_key.data(), mac_key.size())) return st;
  uint8_t mac[32];
  if (azu::crypto::hmac(hash_alg::sha256, mac_key, attrs_der, MutableBytes(mac, sizeof mac))) return kErrBadContainer;
  ASN1RecipientInfo mac_ri{};
  if (uint32_t st = make_recipient(keep, ByteView(key_id, sizeof key_id), kek, mac_key, mac_ri)) return st;
  // The GOST 28147-89 layers over the token: the secondary container first, then the protecting one.
  ASN1ForeignPrivateMasks masks{};
  uint8_t ivs[2][kLayerIvLen];
  auto layer = [&](KCAR_CURRENT_PARAMS* other, uint8_t* iv, uint32_t flag, ASN1DynOctStr& stored) -> uint32_t {
    if (uint32_t st = draw(ctx, set, iv, kLayerIvLen)) return st;
    if (uint32_t st = crypt_layer(other, ByteView(iv, kLayerIvLen), MutableBytes(content.data(), content.size()))) return st;
    masks.present |= flag;
    stored = {kLayerIvLen, iv};
    return 0;
  };
  if (set.secondary_encryption_carrier)
    if (uint32_t st = layer(set.secondary_encryption_carrier, ivs[1], KC_FPM_SECONDARY_IV, masks.secondaryEncryptionIv))
      return st;
  if (set.protection_kind == KCAR_PROTECTION_CONTAINER)
    if (uint32_t st = layer(set.encryption_carrier, ivs[0], KC_FPM_ENC_IV, masks.encryptionIv)) return st;
  ASN1AuthenticatedData ad{};
  ad.version = 0;
  ad.recipientInfos = {1, &mac_ri};
  ad.macAlgorithm.algorithm = id_hmacWithSHA256;
  asn1_algid_set_null_parameters(&ad.macAlgorithm);
  ad.present = ASN1_AUTH_DIGEST_ALG | ASN1_AUTH_ATTRS;
  ad.digestAlgorithm.algorithm = id_sha256;
  ad.encapContentInfo.present = ASN1_ECI_CONTENT;
  ad.encapContentInfo.eContentType = pkcs15_ct_PKCS15Token;
  ad.encapContentInfo.eContent = {static_cast<uint32_t>(content.size()), content.data()};
  ad.authAttrs = auth_attrs;
  ad.mac = {sizeof mac, mac};
  std::vector<uint8_t> ad_der = encode(azu::asn1::enc_AuthenticatedData, ad, es);
  if (es < 0) return kErrBadContainer;
  ASN1ContentInfo ci{};
  ci.contentType = id_ct_authData;
  ci.content = {static_cast<uint32_t>(ad_der.size()), ad_der.data()};
  key_rec = encode(azu::asn1::enc_ContentInfo, ci, es);
  if (es < 0) return kErrBadContainer;
  masks.seed = {kSeedLen, r.data()};
  masks.randomStatus = {kStatusLen, r.data() + kSeedLen};
  masks.statusMac = {kStatusMacLen, status_mac};
  mask_rec = encode(azu::asn1::enc_ForeignPrivateMasks, masks, es);
  return es < 0 ? kErrRefused : 0;
}

namespace {

// The AuthenticatedData of a key file, decoded into ctx (in place: its strings point into p).
bool decode_auth_data(ASN1CTXT* ctx, const uint8_t* p, size_t n, ASN1AuthenticatedData& ad) {
  ASN1ContentInfo ci{};
  xd_setp(ctx, p, n);
  if (asn1D_ContentInfo(ctx, &ci, ASN1_EXPLICIT, 0) != 0 || !(ci.contentType == id_ct_authData)) return false;
  xd_setp(ctx, ci.content.data, ci.content.numocts);
  return asn1D_AuthenticatedData(ctx, &ad, ASN1_EXPLICIT, 0) == 0 && xd_getpos(ctx) == ci.content.numocts;
}

bool null_or_absent(const ASN1AlgorithmIdentifier& a) {
  return !(a.present & ASN1_ALGID_PARAMETERS) || asn1_algid_has_null_parameters(&a);
}

// The PRF of PBKDF2 parameters (absent: HMAC-SHA-1), or 0 when not one the kit computes
// (HMAC-SHA-224 has no hash of the kit).
uint32_t prf_of(const ASN1AlgorithmIdentifier& prf) {
  if (!null_or_absent(prf)) return 0;
  if (prf.algorithm == hMAC_SHA1) return hash_alg::sha1;
  if (prf.algorithm == id_hmacWithSHA256) return hash_alg::sha256;
  if (prf.algorithm == id_hmacWithSHA384) return hash_alg::sha384;
  if (prf.algorithm == id_hmacWithSHA512) return hash_alg::sha512;
  return 0;
}

// A PBKDF2 key of the requested length from the entry's algorithm; false for any other form.
bool create_PBKDF2_key_material(const ASN1AlgorithmIdentifier& alg, const char* text, size_t len, SecureBytes& key) {
  if (!(alg.algorithm == id_PBKDF2) || !(alg.present & ASN1_ALGID_PARAMETERS)) return false;
  Asn1Ctx actx;
  if (!actx.ok) return false;
  ASN1PBKDF2_params p{};
  xd_setp(actx.get(), alg.parameters.data, alg.parameters.numocts);
  if (asn1D_PBKDF2_params(actx.get(), &p, ASN1_EXPLICIT, 0) != 0) return false;
  if (p.salt_t != ASN1_PBKDF2_SALT_SPECIFIED || p.salt_specified.numocts == 0 || p.iterationCount <= 0 ||
      p.iterationCount > kMaxKekIterations)
    return false;
  if ((p.present & ASN1_PBKDF2_KEY_LENGTH) && static_cast<uint64_t>(p.keyLength) != len) return false;
  uint32_t prf = prf_of(p.prf);
  return prf && derive_kek(text, ByteView(p.salt_specified.data, p.salt_specified.numocts),
                           static_cast<uint32_t>(p.iterationCount), prf, len, key) == 0;
}

struct Kek {
  ByteView id;
  SecureBytes key;
};

// Unwraps a recipient's key with the KEK of the same identifier (AES key wrap of RFC 3394 or
// RFC 5649, no parameters).
bool decrypt_random_key_on_KEK(const ASN1RecipientInfo& ri, const std::deque<Kek>& keks, SecureBytes& out) {
  if (ri.t != ASN1_RI_KEKRI || ri.kekri.version != 4) return false;
  const ASN1KEKRecipientInfo& k = ri.kekri;
  const ASN1OBJID& a = k.keyEncryptionAlgorithm.algorithm;
  const bool padded = a == id_aes128_wrap_pad || a == id_aes192_wrap_pad || a == id_aes256_wrap_pad;
  const size_t kek_len = (a == id_aes128_wrap || a == id_aes128_wrap_pad) ? 16
                         : (a == id_aes192_wrap || a == id_aes192_wrap_pad) ? 24
                         : (a == id_aes256_wrap || a == id_aes256_wrap_pad) ? 32 : 0;
  if (!kek_len || (k.keyEncryptionAlgorithm.present & ASN1_ALGID_PARAMETERS) || k.encryptedKey.numocts == 0) return false;
  ByteView want(k.kekid.keyIdentifier.data, k.kekid.keyIdentifier.numocts);
  for (const Kek& e : keks) {
    if (e.id.size() != want.size() || !azu::crypto::equal_ct(e.id, want)) continue;
    if (e.key.size() < kek_len) return false;
    return azu::crypto::aes_key_unwrap(ByteView(e.key.data(), kek_len), ByteView(k.encryptedKey.data, k.encryptedKey.numocts),
                                       out, padded) == 0;
  }
  return false;
}

// Decrypts an encrypted content (id-data, AES-256-CBC with a 16-byte IV) with the content key.
bool check_and_decrypt_EncryptedContentInfo(const ASN1EncryptedContentInfo& eci, ByteView key, SecureBytes& plain) {
  if (!(eci.contentType == id_data) || !(eci.contentEncryptionAlgorithm.algorithm == id_aes256_CBC) ||
      !(eci.contentEncryptionAlgorithm.present & ASN1_ALGID_PARAMETERS) || !(eci.present & ASN1_ENCCI_CONTENT) ||
      key.size() != 32)
    return false;
  Asn1Ctx actx;
  ASN1AES_IV iv{};
  xd_setp(actx.get(), eci.contentEncryptionAlgorithm.parameters.data, eci.contentEncryptionAlgorithm.parameters.numocts);
  if (!actx.ok || asn1D_AES_IV(actx.get(), &iv, ASN1_EXPLICIT, 0) != 0 || iv.numocts != 16) return false;
  return azu::crypto::aes256_cbc_decrypt(key, ByteView(iv.data, 16),
                                         ByteView(eci.encryptedContent.data, eci.encryptedContent.numocts), plain) == 0;
}

// A private-key object of the container key k: an elliptic-curve object for an ECDSA or ECDH key,
// an RSA object for an RSA key; identifier, usage, flags and its value.
uint32_t load_key_object(const ASN1PrivateKeyType& obj, const KCAR_KEY_INFO& k, const std::deque<Kek>& keks,
                         KEY_MATERIAL*& out) {
  const bool rsa = is_rsa(k.alg);
  if (rsa ? obj.t != ASN1_PKTYPE_RSA : (obj.t != ASN1_PKTYPE_EC || !is_foreign_ec(k.alg) || !k.params || !k.params->curve))
    return kErrRefused;
  const ASN1CommonObjectAttributes& oa = rsa ? obj.privateRSAKey.commonObjectAttributes : obj.privateECKey.commonObjectAttributes;
  const ASN1CommonKeyAttributes& ka = rsa ? obj.privateRSAKey.classAttributes : obj.privateECKey.classAttributes;
  const ASN1ObjectValue& v = rsa ? obj.privateRSAKey.typeAttributes.value : obj.privateECKey.typeAttributes.value;
  auto has = [&](uint32_t bit) { return asn1_bits_test(&ka.usage, bit) > 0; };
  // Decrypt, signRecover and unwrap: all three for an RSA key, none for an elliptic-curve key.
  const bool rsa_usage = has(ASN1_P15_USAGE_DECRYPT) && has(ASN1_P15_USAGE_SIGN_RECOVER) && has(ASN1_P15_USAGE_UNWRAP);
  const bool no_rsa_usage = !has(ASN1_P15_USAGE_DECRYPT) && !has(ASN1_P15_USAGE_SIGN_RECOVER) && !has(ASN1_P15_USAGE_UNWRAP);
  if (!has(ASN1_P15_USAGE_SIGN) || !(rsa ? rsa_usage : no_rsa_usage) || has(ASN1_P15_USAGE_VERIFY) ||
      has(ASN1_P15_USAGE_VERIFY_RECOVER) || has(ASN1_P15_USAGE_ENCRYPT) || has(ASN1_P15_USAGE_WRAP) || ka.native)
    return kErrRefused;
  if ((oa.present & ASN1_COA_FLAGS) && oa.flags.numbits && asn1_bits_test(&oa.flags, ASN1_P15_OBJ_PRIVATE) <= 0)
    return kErrRefused;
  if (v.t != ASN1_OBJVAL_DIRECT_PROTECTED || v.directProtected.recipientInfos.n != 1) return kErrRefused;
  SecureBytes cek, plain;
  if (!decrypt_random_key_on_KEK(v.directProtected.recipientInfos.elem[0], keks, cek) ||
      !check_and_decrypt_EncryptedContentInfo(v.directProtected.encryptedContentInfo, cek, plain))
    return kErrRefused;
  if (rsa) {
    // The value itself, once it reads as an RSA private key.
    azu::crypto::RsaPrivateKey key;
    if (CreateKeyMaterial(plain.data(), plain.size(), KEY_MATERIAL_KIND_PRIVATE, KEY_MATERIAL_MASK_XOR, nullptr, &out) ||
        rsa_private_of(out, key))
      return kErrRefused;
  } else {
    Asn1Ctx actx;
    rtSetDecodeInPlace(actx.get(), 1);  // the private value stays in the wiped buffer
    ASN1PKCS15ECPrivateKey d{};
    xd_setp(actx.get(), plain.data(), plain.size());
    if (!actx.ok || asn1D_PKCS15ECPrivateKey(actx.get(), &d, ASN1_EXPLICIT, 0) != 0 || xd_getpos(actx.get()) != plain.size())
      return kErrRefused;
    const size_t len = k.params->curve->coord_len;
    ByteView be(d.value.data, d.value.numocts);
    while (!be.empty() && be.front() == 0) be = be.subspan(1);
    if (be.empty() || be.size() > len || (d.value.numocts && (d.value.data[0] & 0x80))) return kErrRefused;
    SecureBytes le(len, 0);
    for (size_t i = 0; i < be.size(); ++i) le[i] = be[be.size() - 1 - i];
    if (CreateKeyMaterial(le.data(), len, KEY_MATERIAL_KIND_PRIVATE, KEY_MATERIAL_MASK_MUL, k.params, &out)) return kErrRefused;
  }
  KeyMaterialSetAlgorithm(out, k.alg);
  // The identifier is the SHA-256 of the public key: the header's, or (a version 1/2 header keeps
  // only the fingerprint) the one of the key itself, which verify_fp then holds to the fingerprint.
  uint8_t id[32];
  if (key_identifier(k.alg, out, k.pub, id) || ka.iD.numocts != 32 ||
      !azu::crypto::equal_ct(ByteView(ka.iD.data, 32), ByteView(id, 32)))
    return kErrRefused;
  return 0;
}

// A secret-key object of the container key k: the identifier is its check value, the usage
// encrypt, decrypt, wrap and unwrap without sign, verify and verifyRecover, the value its bytes.
uint32_t load_secret_object(const ASN1SecretKeyType& obj, const KCAR_KEY_INFO& k, const std::deque<Kek>& keks,
                            KEY_MATERIAL*& out) {
  if (obj.t != ASN1_SKTYPE_GENERIC || !is_secret_alg(k.alg)) return kErrRefused;
  const ASN1GenericSecretKeyObject& o = obj.genericSecretKey;
  const ASN1CommonKeyAttributes& ka = o.classAttributes;
  auto has = [&](uint32_t bit) { return asn1_bits_test(&ka.usage, bit) > 0; };
  if (ka.iD.numocts != k.fingerprint_len || k.fingerprint_len == 0 ||
      !azu::crypto::equal_ct(ByteView(ka.iD.data, ka.iD.numocts), ByteView(k.fingerprint, k.fingerprint_len)))
    return kErrRefused;
  if (!has(ASN1_P15_USAGE_ENCRYPT) || !has(ASN1_P15_USAGE_DECRYPT) || !has(ASN1_P15_USAGE_WRAP) ||
      !has(ASN1_P15_USAGE_UNWRAP) || has(ASN1_P15_USAGE_SIGN) || has(ASN1_P15_USAGE_VERIFY) ||
      has(ASN1_P15_USAGE_VERIFY_RECOVER) || ka.native)
    return kErrRefused;
  const ASN1ObjectValue& v = o.typeAttributes.value;
  if (v.t != ASN1_OBJVAL_DIRECT_PROTECTED || v.directProtected.recipientInfos.n != 1) return kErrRefused;
  SecureBytes cek, plain;
  if (!decrypt_random_key_on_KEK(v.directProtected.recipientInfos.elem[0], keks, cek) ||
      !check_and_decrypt_EncryptedContentInfo(v.directProtected.encryptedContentInfo, cek, plain) || plain.empty() ||
      CreateKeyMaterial(plain.data(), plain.size(), KEY_MATERIAL_KIND_PRIVATE, KEY_MATERIAL_MASK_XOR, k.params, &out))
    return kErrRefused;
  KeyMaterialSetAlgorithm(out, k.alg);
  return 0;
}

// The mask file: lengths, the CMAC of the random state (the generator is seeded only after it
// holds) and the layer IVs.
uint32_t read_foreign_masks(RZ_CALL_CTX_* ctx, void* hprov, KCAR_CURRENT_PARAMS* cp, bool second, FileBytes& mf,
                            Asn1Ctx& actx, ASN1ForeignPrivateMasks& masks) {
  if (uint32_t st = car_read_linear_file(ctx, hprov, cp, second ? RDR_FILE_MASKS2 : RDR_FILE_MASKS, RZ_MEM_MASK, &mf.p, &mf.n))
    return st;
  xd_setp(actx.get(), mf.p, mf.n);
  if (asn1D_ForeignPrivateMasks(actx.get(), &masks, ASN1_EXPLICIT, 0) != 0) return kErrRefused;
  if (masks.seed.numocts != kSeedLen || masks.randomStatus.numocts != kStatusLen || masks.statusMac.numocts != kStatusMacLen)
    return kErrRefused;
  uint8_t mac[kStatusMacLen];
  if (azu::crypto::aes256_cmac(ByteView(masks.seed.data, kSeedLen), ByteView(masks.randomStatus.data, kStatusLen),
                               MutableBytes(mac, sizeof mac)) ||
      !azu::crypto::equal_ct(ByteView(mac, sizeof mac), ByteView(masks.statusMac.data, kStatusMacLen)))
    return kErrRefused;
  SecureBytes seed(masks.seed.data, masks.seed.data + kSeedLen);
  seed.insert(seed.end(), masks.randomStatus.data, masks.randomStatus.data + kStatusLen);
  return init_prsg_in_carrier(cp, seed);
}

// The authenticated attributes: a content type of id-data and the SHA-256 of the token.
bool attributes_hold(const ASN1AuthenticatedData& ad, ByteView token) {
  if (!(ad.present & ASN1_AUTH_ATTRS) || ad.authAttrs.n < 2) return false;
  bool type_ok = false, digest_ok = false;
  azu::crypto::Bytes digest;
  if (azu::crypto::hash_data(hash_alg::sha256, token, digest)) return false;
  for (uint32_t i = 0; i < ad.authAttrs.n; ++i) {
    const ASN1Attribute& a = ad.authAttrs.elem[i];
    if (a.attrValues.n != 1) return false;
    ByteView v(a.attrValues.elem[0].data, a.attrValues.elem[0].numocts);
    if (a.attrType == id_contentType) {
      std::vector<uint8_t> want = azu::asn1::encode_to_vector([](azu::asn1::Writer& w) { return azu::asn1::put_oid(w, id_data); });
      type_ok = v.size() == want.size() && std::memcmp(v.data(), want.data(), want.size()) == 0;
      if (!type_ok) return false;
    } else if (a.attrType == id_messageDigest) {
      digest_ok = v.size() == 34 && v[0] == 0x04 && v[1] == 32 && azu::crypto::equal_ct(v.subspan(2), digest);
      if (!digest_ok) return false;
    }
  }
  return type_ok && digest_ok;
}

}  // namespace

uint32_t load_foreign_random(RZ_CALL_CTX_* ctx, void* hprov, KCAR_CURRENT_PARAMS* cp, bool second) {
  if (!cp) return kErrInvalidParameter;
  FileBytes mf(ctx);
  Asn1Ctx actx;
  if (!actx.ok) return kErrNoMemory;
  ASN1ForeignPrivateMasks masks{};
  return read_foreign_masks(ctx, hprov, cp, second, mf, actx, masks);
}

bool is_foreign_key_file(const uint8_t* p, size_t n, uint32_t& status) {
  status = 0;
  Asn1Ctx actx;
  if (!actx.ok) return false;
  rtSetDecodeInPlace(actx.get(), 1);
  ASN1AuthenticatedData ad{};
  if (!decode_auth_data(actx.get(), p, n, ad)) return false;
  const ASN1EncapsulatedContentInfo& e = ad.encapContentInfo;
  if (!(e.eContentType == pkcs15_ct_PKCS15Token) || !(e.present & ASN1_ECI_CONTENT) || e.eContent.numocts == 0)
    status = kErrBadKeyFile;
  return true;
}

uint32_t load_foreign(RZ_CALL_CTX_* ctx, void* hprov, KCAR_CURRENT_PARAMS* cp, bool second, const uint8_t* key_file,
                      size_t key_len) {
  Asn1Ctx actx;
  if (!actx.ok) return kErrNoMemory;
  rtSetDecodeInPlace(actx.get(), 1);
  ASN1AuthenticatedData ad{};
  if (!decode_auth_data(actx.get(), key_file, key_len, ad)) return kErrBadKeyFile;
  FileBytes mf(ctx);
  ASN1ForeignPrivateMasks masks{};
  if (uint32_t st = read_foreign_masks(ctx, hprov, cp, second, mf, actx, masks)) return st;
  SecureBytes token(ad.encapContentInfo.eContent.data, ad.encapContentInfo.eContent.data + ad.encapContentInfo.eContent.numocts);
  auto unlayer = [&](KCAR_CURRENT_PARAMS* other, uint32_t flag, const ASN1DynOctStr& iv) -> uint32_t {
    if (!(masks.present & flag) || iv.numocts != kLayerIvLen) return kErrRefused;
    return crypt_layer(other, ByteView(iv.data, kLayerIvLen), MutableBytes(token.data(), token.size()));
  };
  if (cp->protection_kind == KCAR_PROTECTION_CONTAINER)
    if (uint32_t st = unlayer(cp->encryption_carrier, KC_FPM_ENC_IV, masks.encryptionIv)) return st;
  if (cp->secondary_encryption_carrier)
    if (uint32_t st = unlayer(cp->secondary_encryption_carrier, KC_FPM_SECONDARY_IV, masks.secondaryEncryptionIv))
      return st;
  SecureBytes text;
  uint32_t form = KCAR_TEXT_BYTES;
  bool have = false;
  if (uint32_t ps = GetPasswordForLoadKey(ctx, hprov, cp, text, form, have)) return ps;
  if (!have && cp->protection_kind == KCAR_PROTECTION_PASSWORD && (cp->container_flags & KCAR_CONTAINER_PASSWORD))
    return need_password(0);
  const char* pw = have ? reinterpret_cast<const char*>(text.data()) : nullptr;
  // The token and the key-encryption keys of its password entries.
  Asn1Ctx tctx;
  if (!tctx.ok) return kErrNoMemory;
  ASN1PKCS15Token t{};
  xd_setp(tctx.get(), token.data(), token.size());
  if (asn1D_PKCS15Token(tctx.get(), &t, ASN1_EXPLICIT, 0) != 0 || xd_getpos(tctx.get()) != token.size() || t.version != 0 ||
      !(t.present & ASN1_P15TOKEN_KEYMGMT) || t.keyManagementInfo.n == 0)
    return kErrRefused;
  std::deque<Kek> keks;
  for (uint32_t i = 0; i < t.keyManagementInfo.n; ++i) {
    const ASN1KeyManagementInfoEntry& e = t.keyManagementInfo.elem[i];
    if (e.keyInfo_t != ASN1_KEYINFO_PASSWORD) return kErrRefused;
    keks.push_back({ByteView(e.keyId.data, e.keyId.numocts), {}});
    if (!create_PBKDF2_key_material(e.passwordInfo.algId, pw, 32, keks.back().key)) return kErrNoMemory;
  }
  // The AuthenticatedData: its form, the MAC key, the attributes and the MAC.
  if (ad.version != 0 || (ad.present & (ASN1_AUTH_ORIGINATOR | ASN1_AUTH_UNAUTH_ATTRS)) || ad.recipientInfos.n != 1)
    return kErrInternal;
  SecureBytes mac_key;
  if (!decrypt_random_key_on_KEK(ad.recipientInfos.elem[0], keks, mac_key)) return kErrInternal;
  if (!(ad.macAlgorithm.algorithm == id_hmacWithSHA256) || !asn1_algid_has_null_parameters(&ad.macAlgorithm) ||
      !(ad.present & ASN1_AUTH_DIGEST_ALG) || !(ad.digestAlgorithm.algorithm == id_sha256) ||
      !null_or_absent(ad.digestAlgorithm) || !attributes_hold(ad, token))
    return kErrInternal;
  uint8_t mac[32];
  if (azu::crypto::hmac(hash_alg::sha256, mac_key, ByteView(ad.authAttrsDer.data, ad.authAttrsDer.numocts),
                        MutableBytes(mac, sizeof mac)))
    return kErrInternal;
  if (ad.mac.numocts != sizeof mac || !azu::crypto::equal_ct(ByteView(mac, sizeof mac), ByteView(ad.mac.data, sizeof mac)))
    return kErrAuthMac;
  // The key objects, one per container key in slot order: secret-key objects for a container of
  // secret keys, private-key objects otherwise.
  const bool secret = is_secret_alg(cp->keys[0].alg);
  if (t.n != 1 || t.pkcs15Objects[0].t != (secret ? ASN1_P15_SECRET_KEYS : ASN1_P15_PRIVATE_KEYS)) return kErrRefused;
  const ASN1PKCS15Objects& objs = t.pkcs15Objects[0];
  const int list_t = secret ? objs.secretKeys.t : objs.privateKeys.t;
  const uint32_t list_n = secret ? objs.secretKeys.n : objs.privateKeys.n;
  const uint32_t want = cp->keys[1].key_spec ? 2 : 1;
  if (list_t != ASN1_POO_OBJECTS || list_n != want) return kErrRefused;
  Copies c;
  for (uint32_t i = 0; i < want; ++i) {
    uint32_t st = secret ? load_secret_object(objs.secretKeys.elem[i], cp->keys[i], keks, c.k[i])
                         : load_key_object(objs.privateKeys.elem[i], cp->keys[i], keks, c.k[i]);
    if (st) return st;
    if (verify_fp(cp->keys[i], c.k[i])) return kErrRefused;
  }
  install(cp, c.k[0], c.k[1]);
  c.k[0] = c.k[1] = nullptr;
  return 0;
}

}  // namespace kcont
