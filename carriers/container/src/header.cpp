// Header writing and reading.
#include "kcont/header.h"
#include "kcont/split_header.h"
#include "kcont/load.h"

#include <cstring>

#include "azu/asn1/der.h"
#include "azu/crypto/eddsa.h"
#include "azu/crypto/hash.h"
#include "azu/crypto/oids.h"
#include "azu/support/trace.h"
#include "kcar/services.h"
#include "kcont/asn1.h"
#include "kcont/format.h"
#include "kcont/keys.h"
#include "kcont/password.h"
#include "key_files.h"

namespace kcont {

using azu::asn1::Writer;
using azu::crypto::ByteView;
namespace hash_alg = azu::crypto::hash_alg;

namespace {

// Limit in bytes for the encoded content that format_v12 builds: 32000 still passes, 32001 is
// refused. The limit is taken before the MAC is computed and does not count the outer container.
constexpr size_t kMaxContent = 32000;
// Longest container name accepted on reading, counted with strlen and so without its final zero.
// It is applied in read_v4 and in check_nk2 for the name inside the split record.
constexpr size_t kMaxNameBytes = 260;

// Ties a decoder context to a scope. Whatever rtMemAlloc or an asn1D_ call places into the context
// goes away with rtFreeContext in the destructor, so this object must outlive each decoded
// structure that is still read or encoded. The constructor cannot return an error, therefore ok
// has to be tested before get() is used.
struct Asn1Ctx {
  ASN1CTXT c{};
  bool ok = false;
  Asn1Ctx() { ok = rtInitContext(&c) == 0; }
  ~Asn1Ctx() { rtFreeContext(&c); }
  ASN1CTXT* get() { return &c; }
};

// The three predicates of this group put the signature id, the exchange id and one further id of a
// key family together. Choices made from them (hash, MAC set, parameter kind) must come out the
// same when a header is written and when it is read.
bool is_2001(ALG_ID a) { return a == CALG_GR3410EL || a == AZU_ALG_DH_GR3410EL || a == 0xAA25u; }
bool is_512(ALG_ID a) { return a == CALG_GR3410_12_512 || a == AZU_ALG_DH_GR3410_12_512 || a == 0xAA43u; }
bool is_256(ALG_ID a) { return a == CALG_GR3410_12_256 || a == AZU_ALG_DH_GR3410_12_256 || a == 0xAA47u; }
bool is_gost_ec(ALG_ID a) { return is_2001(a) || is_512(a) || is_256(a); }
// The 28147 set of the version 1/2 header MAC for 2001 keys.
LPCRYPT_PARAMS set_a() {
  static const ASN1OBJID a = azu::asn1::oid("1.2.643.2.2.31.1");
  return crypt_params_by_oid(CRYPT_PARAMS_CIPHER_28147, &a);
}

bool is_rsa(ALG_ID a) { return a == CALG_RSA_SIGN || a == CALG_RSA_KEYX; }
bool is_ecdsa(ALG_ID a) { return a == CALG_ECDSA || a == CALG_ECDH; }

// Together with is_symmetric this splits secret keys in two. For the remaining ones
// is_foreign_symmetric is true, and sign_tbs and read_v4 then use SHA-256 in place of
// Streebog-256, so moving an algorithm from one group to the other changes which stored headers
// can be read.
bool is_gost_secret(ALG_ID a) {
  return a == AZU_ALG_G28147 || a == AZU_ALG_MAGMA || a == AZU_ALG_KUZNYECHIK || a == AZU_ALG_GOST_GENERIC_SECRET;
}
bool is_symmetric(ALG_ID a) { return is_secret_alg(a); }
bool is_foreign_symmetric(ALG_ID a) { return is_symmetric(a) && !is_gost_secret(a); }

// Secret keys whose length varies: a known length goes into the identifier's parameters.
bool variable_length_secret(ALG_ID a) {
  return a == CALG_RC2 || a == CALG_RC4 || a == AZU_ALG_GENERIC_SECRET || a == AZU_ALG_GOST_GENERIC_SECRET;
}

// The AlgorithmIdentifier of a secret key: its cipher OID, or the module's own for the secrets
// without a published one; a GOST 28147-89 key names its own parameter set. Algorithms without a
// known identifier: 87.
uint32_t sym_algid(ASN1CTXT* ctx, const KCAR_KEY_RECORD& k, ASN1AlgorithmIdentifier& out) {
  // Starts from an empty identifier, so that no parameters of an earlier use remain when the key
  // has a fixed length.
  out = ASN1AlgorithmIdentifier{};
  // A key_len of zero means the length is not known. The parameter is then left out, and
  // key_params_from in turn leaves key_len untouched when it finds none.
  if (variable_length_secret(k.alg) && k.key_len) {
    // The variable key length in bits, as an INTEGER parameter.
    int st = 0;
    std::vector<uint8_t> der = azu::asn1::encode_to_vector([&](Writer& w) {
      // Bytes become bits: a 16-byte key gives 128, encoded as 02 02 00 80. The reader divides by
      // 8 again.
      return azu::asn1::put_int64(w, static_cast<int64_t>(k.key_len) * 8);
    }, &st);
    // The caller encodes the header long after der is gone, so the parameter bytes are moved into
    // memory of the context and the identifier points there.
    auto* keep = static_cast<uint8_t*>(rtMemAlloc(ctx, der.size()));
    if (st < 0 || !keep) return st < 0 ? kErrBadContainer : kErrNoMemory;
    std::memcpy(keep, der.data(), der.size());
    out.present = ASN1_ALGID_PARAMETERS;
    out.parameters = {static_cast<uint32_t>(der.size()), keep};
  }
  switch (k.alg) {
    case CALG_DES: out.algorithm = desCBC; return 0;
    case CALG_RC2: out.algorithm = rc2_cbc; return 0;
    case CALG_3DES: out.algorithm = des_ede3_cbc; return 0;
    case CALG_RC4: out.algorithm = rc4; return 0;
    case CALG_AES_128: out.algorithm = id_aes128_CBC; return 0;
    case CALG_AES_192: out.algorithm = id_aes192_CBC; return 0;
    case CALG_AES_256: out.algorithm = id_aes256_CBC; return 0;
    case AZU_ALG_MAGMA: out.algorithm = oid::cipher_magma; return 0;
    case AZU_ALG_KUZNYECHIK: out.algorithm = oid::cipher_kuznyechik; return 0;
    // For this cipher the algorithm OID is that of the key's parameter set. Without a set of the
    // 28147 kind that has an OID there is nothing to write, and key_params_from could not find the
    // set again.
    case AZU_ALG_G28147:
      if (!k.params || !crypt_params_is_28147(k.params) || !k.params->oid) return kErrInvalidParameter;
      out.algorithm = *k.params->oid;
      return 0;
    default:
      if (const ASN1OBJID* own = secret_key_oid(k.alg)) {
        out.algorithm = *own;
        return 0;
      }
      return kErrInvalidParameter;
  }
}

// The hash of a signature by the key.
uint32_t sign_hash_of(ALG_ID a) {
  if (is_2001(a)) return hash_alg::gostr3411_94;
  if (is_512(a)) return hash_alg::streebog512;
  if (is_256(a)) return hash_alg::streebog256;
  // The callers deal with secret, Ed25519 and RSA keys before they ask here, so what arrives at
  // this point is an ECDSA or ECDH key. It gets SHA-256 whatever the size of its curve.
  return hash_alg::sha256;
}

// The AlgorithmIdentifier of an ECDSA or ECDH key: id-ecPublicKey with the named curve (RFC 5480).
uint32_t ecdsa_algid(const KCAR_KEY_RECORD& k, std::vector<uint8_t>& der) {
  // The curve is recorded by OID alone, so a key without a parameter set, with a set of another
  // kind or with a set that has no OID cannot be described.
  if (!k.params || k.params->kind != CRYPT_PARAMS_CURVE_OTHER || !k.params->oid) return kErrBadContainer;
  int st = 0;
  der = azu::asn1::encode_to_vector([&](Writer& w) {
    return azu::asn1::put_wrapped(w, ASN1_TAG_SEQUENCE, [&] {
      // The writer fills its buffer from the end towards the front. The curve is therefore put
      // first and the algorithm OID second, which leaves the algorithm in front as the SEQUENCE
      // requires.
      AZU_ASN1_TRY(azu::asn1::put_oid(w, *k.params->oid));
      return azu::asn1::put_oid(w, id_ecPublicKey);
    });
  }, &st);
  return st < 0 ? kErrBadContainer : 0;
}

// Builds an identifier that holds no more than an OID and, if asked, a NULL. Ed25519 gives the 7
// bytes 30 05 06 03 2B 65 70; rsaEncryption with null_params gives 15 bytes ending in 05 00. The
// NULL is put before the OID because the writer works backwards.
uint32_t bare_algid(const ASN1OBJID& oid, std::vector<uint8_t>& der, bool null_params = false) {
  int st = 0;
  der = azu::asn1::encode_to_vector([&](Writer& w) {
    return azu::asn1::put_wrapped(w, ASN1_TAG_SEQUENCE, [&] {
      if (null_params) AZU_ASN1_TRY(azu::asn1::put_null(w));
      return azu::asn1::put_oid(w, oid);
    });
  }, &st);
  return st < 0 ? kErrBadContainer : 0;
}

// The AlgorithmIdentifier of an asymmetric key, decoded into ctx.
uint32_t key_algid(ASN1CTXT* ctx, const KCAR_KEY_RECORD& k, LPCRYPT_PARAMS hash, LPCRYPT_PARAMS cipher,
                   ASN1AlgorithmIdentifier& out) {
  // The identifier is first encoded to DER by key family and then decoded again, so that callers
  // get one structure to place into a header whatever helper produced it. The hash and cipher sets
  // matter just for the GOST keys; callers pass null for a secondary key.
  std::vector<uint8_t> der;
  uint32_t st = kErrRefused;  // keys of other algorithms are not written here
  if (is_gost_ec(k.alg)) st = b_2_AlgorithmIdentifier(nullptr, k.alg, k.params, hash, cipher, is_2001(k.alg) ? 1 : 0, der);
  else if (is_ecdsa(k.alg)) st = ecdsa_algid(k, der);
  else if (k.alg == AZU_ALG_EDDSA) st = bare_algid(id_Ed25519, der);  // RFC 8410: no parameters
  else if (is_rsa(k.alg)) st = bare_algid(id_rsaEncryption, der, true);  // RFC 8017: NULL parameters
  if (st) return st;
  // The decoded structure may refer to the bytes it was read from, so they are copied into memory
  // that lives as long as the context and not left in the local vector.
  uint8_t* keep = static_cast<uint8_t*>(rtMemAlloc(ctx, der.size()));
  if (!keep) return kErrNoMemory;
  std::memcpy(keep, der.data(), der.size());
  xd_setp(ctx, keep, der.size());
  return asn1D_AlgorithmIdentifier(ctx, &out, ASN1_EXPLICIT, 0) == 0 ? 0 : kErrInternal;
}

// The key set's extensions decoded into ctx (false: none).
uint32_t set_extensions(ASN1CTXT* ctx, const KCAR_SET_INFO& set, ASN1Extensions& out, bool& present) {
  // Checks the stored extensions by decoding them before they go into a header: bytes that do not
  // decode are refused and not copied through.
  present = false;
  if (set.extensions.empty()) return 0;
  uint8_t* keep = static_cast<uint8_t*>(rtMemAlloc(ctx, set.extensions.size()));
  if (!keep) return kErrNoMemory;
  std::memcpy(keep, set.extensions.data(), set.extensions.size());
  xd_setp(ctx, keep, set.extensions.size());
  if (asn1D_Extensions(ctx, &out, ASN1_EXPLICIT, 0) != 0) return kErrRefused;
  // An extension list that decodes to zero entries counts as absent, so the caller leaves the
  // optional field out instead of writing an empty SEQUENCE.
  present = out.n > 0;
  return 0;
}

// Finds the public part of a key: the separate public material if there is one, otherwise what the
// private material yields. The pointer handed back is borrowed and must not be freed; the key has
// to stay alive until the header is encoded. A key with neither part ends in kErrHeaderSignature.
uint32_t key_public_bytes(const KCAR_KEY_RECORD& k, const uint8_t*& p, size_t& n) {
  const KEY_MATERIAL* pub = k.pub ? k.pub : (k.priv ? KeyMaterialGetPublic(k.priv) : nullptr);
  if (!pub) return kErrHeaderSignature;
  return KeyMaterialPublicBytes(pub, &p, &n) ? kErrHeaderSignature : 0;
}

// Writes the usage flags and the key spec and marks just the attributes as present. The algorithm
// is marked by the caller once key_algid has succeeded. The exportable property is a separate
// member of the record and is merged into the flag word here.
void fill_key_params(const KCAR_KEY_RECORD& k, ASN1VAdaPrivateKeyParameters& p) {
  p.present |= KC_PKP_ATTRIBUTES;
  p.attributes = ASN1NamedBits{};
  set_private_key_attribute(p.attributes, k.key_flags | (k.exportable ? kKeyFlagExportable : 0), k.key_spec);
}

// Runs one of the structure encoders with an explicit tag and collects its bytes. A failure shows
// as a negative st, not as an exception.
template <class T>
std::vector<uint8_t> encode(int (*enc)(Writer&, const T&, int), const T& v, int& st) {
  return azu::asn1::encode_to_vector([&](Writer& w) { return enc(w, v, ASN1_EXPLICIT); }, &st);
}

// Null when there is no other carrier or it has no name; the callers answer that with kErrRefused.
// The name is borrowed, so the other carrier's context must live until the header has been
// encoded.
const char* other_name(const KCAR_CURRENT_PARAMS* other) {
  return other && other->container_name ? other->container_name : nullptr;
}

// The GostKeyPartInfo of a split part: the key set's own when it was built afresh (flag 0x40),
// else the copy the carrier context took from the header; none to be had is 0x8009000B.
uint32_t split_part_info(const KCAR_CURRENT_PARAMS* cp, const KCAR_SET_INFO& set, ByteView& out) {
  // Without a context the key set's own copy is the one source left, so a missing cp leads to it
  // just as the rebuild flag does.
  const std::vector<uint8_t>& p = (set.flags & KCAR_SET_REBUILD_PARTS) || !cp ? set.part_info : cp->part_info;
  std::vector<uint8_t> checked;
  // The unpacking serves as a check of ranges and trailing bytes, and its copy is dropped. The
  // view handed out refers to p, which belongs to the key set or the context, and stays valid
  // after this function returns.
  if (p.empty() || unpack_auth_params_nk(p.data(), p.size(), checked)) return kErrRefused;
  out = ByteView(p);
  return 0;
}

// Builds the header form that is protected by a 4-byte MAC. The content is filled and encoded
// alone, the MAC is computed over these bytes, and then the whole container is encoded with the
// MAC in it. Much of the structure points into set, cp and ctx, so these must stay unchanged until
// the last encode.
uint32_t format_v12(KCAR_CURRENT_PARAMS* cp, const KCAR_SET_INFO& set, std::vector<uint8_t>& out) {
  Asn1Ctx ctx;
  if (!ctx.ok) return kErrNoMemory;
  ASN1GostKeyContainer hdr{};
  ASN1GostKeyContainerContent& c = hdr.content;
  const KCAR_KEY_RECORD& k0 = set.keys[0];
  ByteView part;
  if (set.protection_kind == KCAR_PROTECTION_SPLIT)
    if (uint32_t st = split_part_info(cp, set, part)) return st;
  // The container type, the fingerprint of the primary key and the names of the encryption
  // containers belong to version 2. With another version number they are left out, and read_v12
  // refuses a header that has no container type.
  if (set.header_version == 2) {
    c.present |= KC_GKC_CONTAINER_TYPE;
    c.containerType.algorithm = oid::private_keys_v2_full;
    // A split part is told apart by its own type OID, and its part record travels as the
    // parameters of that type. read_v12 takes it from the same place.
    if (set.protection_kind == KCAR_PROTECTION_SPLIT) {
      c.containerType.algorithm = oid::private_keys_v2_partof;
      c.containerType.present |= ASN1_ALGID_PARAMETERS;
      c.containerType.parameters = {static_cast<uint32_t>(part.size()), part.data()};
    }
  }
  // Level 0 stands for not set and is written as 1.
  c.containerLevel = set.container_level ? set.container_level : 1;
  c.attributes = container_attributes_v12(set.flags);
  fill_key_params(k0, c.primaryKeyParameters);
  if (uint32_t st = key_algid(ctx.get(), k0, set.hash_params, set.cipher_params, c.primaryKeyParameters.privateKeyAlgorithm))
    return st;  // a header without the key's algorithm could not be read again
  c.primaryKeyParameters.present |= KC_PKP_ALGORITHM;
  if (set.header_version == 2) {
    c.present |= KC_GKC_PRIMARY_FP;
    // The 8 bytes have a second use: for a password-protected container read_v12 takes this
    // fingerprint as the password salt, which is why this form has no salt field.
    c.primaryFingerprint = {8, k0.fingerprint};
    // The reader recognises this protection by the presence of the name alone, so a container
    // protected this way cannot be written without one.
    if (set.protection_kind == KCAR_PROTECTION_CONTAINER) {
      const char* n = other_name(set.encryption_carrier);
      if (!n) return kErrRefused;
      c.present |= KC_GKC_ENC_CONTAINER_NAME;
      c.encryptionContainerName = n;
    }
    if (set.secondary_encryption_carrier) {
      const char* n = other_name(set.secondary_encryption_carrier);
      if (!n) return kErrRefused;
      c.present |= KC_GKC_SECONDARY_ENC_NAME;
      c.secondaryEncryptionContainerName = n;
    }
  }
  if (set.protection_kind == KCAR_PROTECTION_PASSWORD) {
    c.present |= KC_GKC_PASSWORD_MAC;
    // This form holds exactly 4 bytes of the password MAC, and the reader demands at least 4 when
    // the password flag is set.
    c.passwordMac.numocts = 4;
    std::memcpy(c.passwordMac.data, set.password_mac, 4);
  }
  if (k0.cert_len) {
    c.present |= KC_GKC_PRIMARY_CERT;
    c.primaryCertificate = {k0.cert_len, k0.cert};
  }
  const KCAR_KEY_RECORD& k1 = set.keys[1];
  // Both conditions are needed: the flag states that a second key is meant, and a zero algorithm
  // would leave nothing to build its identifier from.
  if ((set.flags & KCAR_SET_SECOND_KEY) && k1.alg) {
    if (k1.cert_len) {
      c.present |= KC_GKC_SECONDARY_CERT;
      c.secondaryCertificate = {k1.cert_len, k1.cert};
    }
    c.present |= KC_GKC_SECONDARY_PARAMS;
    fill_key_params(k1, c.secondaryKeyParameters);
    // The hash and cipher sets hold for the whole container and are recorded with the primary key,
    // so none are given for the second one.
    if (uint32_t st = key_algid(ctx.get(), k1, nullptr, nullptr, c.secondaryKeyParameters.privateKeyAlgorithm)) return st;
    c.secondaryKeyParameters.present |= KC_PKP_ALGORITHM;
    if (!is_rsa(k1.alg)) {
      c.present |= KC_GKC_SECONDARY_FP;
      c.secondaryFingerprint = {8, k1.fingerprint};
    }
  }
  bool ext = false;
  if (uint32_t es = set_extensions(ctx.get(), set, c.extensions, ext)) return es;
  if (ext) c.present |= KC_GKC_EXTENSIONS;
  int st = 0;
  // The MAC covers the encoded content, so that has to exist before the outer structure. Encoding
  // it again inside hdr gives the same bytes, provided that c is not changed in between.
  std::vector<uint8_t> content = encode(azu::asn1::enc_GostKeyContainerContent, c, st);
  if (st < 0 || content.empty() || content.size() > kMaxContent) return kErrRefused;
  // The choice must match the one in read_v12: the fixed set for 2001 keys, the container's cipher
  // set for the others. A difference would make the MAC of an intact header fail.
  LPCRYPT_PARAMS mac_set = is_2001(k0.alg) ? set_a()
                                           : set.cipher_params;
  hdr.headerMac.numocts = 4;
  if (uint32_t rc = get_content_imito_1_2(mac_set, content, hdr.headerMac.data)) return rc;
  out = encode(azu::asn1::enc_GostKeyContainer, hdr, st);
  return st < 0 || out.empty() ? kErrRefused : 0;
}

// Chooses what stands for the public key in the header. A certificate takes precedence over the
// bare key, since the reader can extract the key from it. The structure borrows its bytes from k.
uint32_t public_info(const KCAR_KEY_RECORD& k, bool no_keys, ASN1VAdaPublicKeyInfo& pi) {
  pi.t = KC_PKI_PUBLIC_KEY;
  // Without keys the field still has to exist, so an empty bit string of the plain kind is
  // written. read_v4 insists on that kind for such a header and does not look at its bits.
  if (no_keys) {
    pi.publicKey = {0, nullptr};
    return 0;
  }
  if (k.cert_len) {
    pi.t = KC_PKI_CERTIFICATE;
    pi.keyCertificate = {k.cert_len, k.cert};
    return 0;
  }
  const uint8_t* p = nullptr;
  size_t n = 0;
  if (uint32_t st = key_public_bytes(k, p, n)) return st;
  // The length of a BIT STRING is counted in bits: a 64-byte point is given as 512.
  pi.publicKey = {static_cast<uint32_t>(n * 8), p};
  return 0;
}

// Protects an encoded tbsHeader and fills in the two signature fields of h, for version 4 and
// split headers alike. h.headerSignature points into sig, so the caller owns that buffer and must
// keep it unchanged until h is encoded. What read_v4 verifies has to follow the same choices of
// algorithm and byte order.
template <class Header>
uint32_t sign_tbs(RZ_CALL_CTX_* ctx, KCAR_CURRENT_PARAMS* cp, const KCAR_SET_INFO& set, const std::vector<uint8_t>& tbs,
                  Header& h, std::vector<uint8_t>& sig) {
  const KCAR_KEY_RECORD& k0 = set.keys[0];
  h.present |= KC_VKH_SIG_ALG | KC_VKH_SIGNATURE;
  // A container without keys or with a secret key has no private key to sign with. The signature
  // field then holds the plain digest of the tbsHeader, which detects damage but proves no origin.
  if ((set.flags & KCAR_SET_NO_KEYS) || is_symmetric(k0.alg)) {
    const bool sha = !(set.flags & KCAR_SET_NO_KEYS) && is_foreign_symmetric(k0.alg);
    azu::crypto::Bytes d;
    if (uint32_t st = azu::crypto::hash_data(sha ? hash_alg::sha256 : hash_alg::streebog256, tbs, d)) return st;
    sig.assign(d.begin(), d.end());
    h.headerSignatureAlgorithm.algorithm = sha ? id_sha256 : oid::streebog256;
  } else if (k0.alg == AZU_ALG_EDDSA) {
    // Ed25519 signs the tbsHeader itself.
    azu::SecureBytes seed;
    sig.assign(azu::crypto::ED25519_SIGNATURE_LEN, 0);
    if (!k0.priv || UnmaskKeyMaterial(k0.priv, seed) ||
        azu::crypto::EllipticSignEdDSA(seed.data(), seed.size(), tbs.data(), tbs.size(), sig.data()))
      return kErrRefused;
    h.headerSignatureAlgorithm.algorithm = id_Ed25519;
  } else if (is_rsa(k0.alg)) {
    // PKCS #1 v1.5 over SHA-256, kept in the provider's byte order (least significant first).
    azu::crypto::Bytes d;
    azu::crypto::RsaPrivateKey key;
    std::vector<uint8_t> be;
    if (azu::crypto::hash_data(hash_alg::sha256, tbs, d)) return kErrRefused;
    // With the keys on the card there is no private material to unmask here, so the digest is
    // handed to the card and the result comes back in be, most significant byte first like that of
    // RsaSignPkcs1v15.
    if (cp && (cp->carrier_flags & KCAR_CARRIER_KEYS_ON_CARD)) {
      // A key on the card signs the header there.
      if (uint32_t st = sign_rsa_header_on_card(ctx, cp, set, d.data(), d.size(), be))
        return st == kErrSilent || st == kErrWrongPassword || st == kErrCancelled ? st : kErrRefused;
    } else if (rsa_private_of(k0.priv, key) || azu::crypto::RsaSignPkcs1v15(key, hash_alg::sha256, d.data(), d.size(), be)) {
      return kErrRefused;
    }
    // Reverses the whole value: 01 02 03 is stored as 03 02 01. read_v4 turns it round again
    // before it verifies.
    sig.assign(be.rbegin(), be.rend());
    h.headerSignatureAlgorithm.algorithm = sha256WithRSAEncryption;
  } else {
    azu::crypto::Bytes d;
    if (azu::crypto::hash_data(sign_hash_of(k0.alg), tbs, d)) return kErrRefused;
    // Room for the two halves of a signature: a curve with 32-byte coordinates gives 64 bytes. If
    // the curve is not known, 128 bytes are provided.
    sig.assign(static_cast<size_t>(2 * (k0.params && k0.params->curve ? k0.params->curve->coord_len : 64)), 0);
    size_t len = sig.size();
    // A key on the card signs the header there.
    uint32_t st = cp && (cp->carrier_flags & KCAR_CARRIER_KEYS_ON_CARD)
                      ? sign_header_on_card(ctx, cp, set, tbs.data(), tbs.size(), d.data(), d.size(), sig.data(), &len)
                      : create_signature_internal(ctx, k0.params, nullptr, d.data(), d.size(), k0.priv, sig.data(), &len,
                                                  is_gost_ec(k0.alg));
    // A refused dialog, a wrong password and a cancelled request reach the caller unchanged,
    // because the user or the calling mode caused them. Other failures are folded into
    // kErrRefused.
    if (st) return st == kErrSilent || st == kErrWrongPassword || st == kErrCancelled ? st : kErrRefused;
    // len went in as the room available and came back as the bytes used. The buffer is cut to it
    // before the bit count and the pointer are taken below.
    sig.resize(len);
    // The OID comes from the same mapping that read_v4 uses for its expected value, so an exchange
    // key is labelled in the way the reader looks for.
    const ASN1OBJID* o = AlgID_2_SIGN_ASN1OBJID(k0.alg);
    if (!o) return kErrRefused;
    h.headerSignatureAlgorithm.algorithm = *o;
  }
  // Taken last, when sig has its final size: resizing it afterwards could move the buffer and
  // leave the pointer behind.
  h.headerSignature = {static_cast<uint32_t>(sig.size() * 8), sig.data()};
  return 0;
}

// The key descriptions of a version 4 header: the primary key and, with a second key, the
// secondary one.
uint32_t v4_key_infos(ASN1CTXT* ctx, const KCAR_SET_INFO& set, ASN1VAdaKeyInfo& primary, ASN1VAdaKeyInfo& secondary,
                      bool& second) {
  // Used for version 4 and for split headers. Identifiers go into ctx, while fingerprints,
  // certificates and public bytes are borrowed from set, so both must last until the header is
  // encoded.
  const bool no_keys = set.flags & KCAR_SET_NO_KEYS;
  const KCAR_KEY_RECORD& k0 = set.keys[0];
  if (is_symmetric(k0.alg)) {
    // A secret key: its cipher identifier and, as its public part, its 8-byte check value.
    ASN1VAdaPrivateKeyParameters& p = primary.privateKeyParameters;
    p.present |= KC_PKP_ATTRIBUTES | KC_PKP_ALGORITHM;
    set_private_key_attribute(p.attributes, k0.key_flags, kKeySpecSymmetric);
    if (uint32_t st = sym_algid(ctx, k0, p.privateKeyAlgorithm)) return st;
    // The check value is written as exactly 64 bits and read_v4 accepts no other length, so a
    // shorter fingerprint cannot be used.
    if (k0.fingerprint_len < 8) return kErrRefused;
    primary.publicKeyInfo.t = KC_PKI_PUBLIC_KEY;
    primary.publicKeyInfo.publicKey = {64, k0.fingerprint};
  } else {
    fill_key_params(k0, primary.privateKeyParameters);
    if (uint32_t st = key_algid(ctx, k0, set.hash_params, set.cipher_params,
                                primary.privateKeyParameters.privateKeyAlgorithm))
      return st;
    primary.privateKeyParameters.present |= KC_PKP_ALGORITHM;
    if (uint32_t st = public_info(k0, no_keys, primary.publicKeyInfo)) return st;
  }
  // Here the flag alone decides. If it is set but keys[1] has no algorithm, key_algid refuses and
  // the header is not written.
  second = (set.flags & KCAR_SET_SECOND_KEY) != 0;
  if (second) {
    const KCAR_KEY_RECORD& k1 = set.keys[1];
    fill_key_params(k1, secondary.privateKeyParameters);
    if (uint32_t st = key_algid(ctx, k1, nullptr, nullptr, secondary.privateKeyParameters.privateKeyAlgorithm))
      return st;
    secondary.privateKeyParameters.present |= KC_PKP_ALGORITHM;
    if (uint32_t st = public_info(k1, no_keys, secondary.publicKeyInfo)) return st;
  }
  return 0;
}

// Builds the signed header form: the tbsHeader is filled and encoded, sign_tbs signs or hashes
// those bytes, and the complete header is encoded with the result. The locals auth_data, tbs and
// sig back pointers inside h and must not be moved or changed before the encode that reads them.
uint32_t format_v4(RZ_CALL_CTX_* call, KCAR_CURRENT_PARAMS* cp, const KCAR_SET_INFO& set, std::vector<uint8_t>& out) {
  Asn1Ctx ctx;
  if (!ctx.ok) return kErrNoMemory;
  const bool on_card = cp && (cp->carrier_flags & KCAR_CARRIER_KEYS_ON_CARD);
  ASN1VAdaKeyHeader h{};
  ASN1TBSRzKeyHeader& t = h.tbsHeader;
  t.present |= KC_TBS_CONTAINER_TYPE | KC_TBS_PRIMARY_KEY;
  t.containerType.algorithm = oid::private_keys_v4;
  // The name is recorded just for keys on a card. Other carriers get an empty string, not a null,
  // as the reader measures it with strlen.
  t.containerName = on_card && cp->container_name ? cp->container_name : "";
  bool second = false;
  if (uint32_t st = v4_key_infos(ctx.get(), set, t.primaryKeyInfo, t.secondaryKeyInfo, second)) return st;
  if (second) t.present |= KC_TBS_SECONDARY_KEY;
  // Of the flags of an on-card container just the one for missing keys goes into the attributes.
  // read_v4 likewise ignores the password and backup bits there.
  t.attributes = container_attributes_v4(on_card ? (set.flags & KCAR_SET_NO_KEYS) : set.flags);
  t.containerLevel = set.container_level ? set.container_level : 1;
  // Declared outside the switch since t.authInfo.authData points into it until the tbsHeader has
  // been encoded.
  std::vector<uint8_t> auth_data;
  // The low four bits of the first auth_kind entry select the way of authentication, and zero is
  // the case in which the header itself describes it. The reader applies the same test, so both
  // sides must change together.
  const bool soft_position = cp && (cp->auth_kind[0] & 0xFu) == 0;
  if (!on_card && soft_position && set.protection_kind != 0) {
    t.present |= KC_TBS_AUTH_INFO;
    int st = 0;
    switch (set.protection_kind) {
      case KCAR_PROTECTION_PASSWORD: {
        t.authInfo.authType.algorithm = oid::auth_password;
        ASN1VAdaSoftPassword pw{};
        if (!set.protection.algorithm) return kErrBadContainer;
        pw.protectionAlgorithm.algorithm = *set.protection.algorithm;
        // The protection algorithm is written even without a password. Salt and MAC follow when a
        // password is set, and read_auth looks at them under that same condition.
        if (set.flags & KCAR_SET_PASSWORD) {
          pw.salt = {set.password_salt_len, set.password_salt};
          pw.passwordMac = {set.protection.check_len, set.password_mac};
        }
        auth_data = encode(azu::asn1::enc_VAdaSoftPassword, pw, st);
        if (st < 0) return kErrRefused;
        break;
      }
      case KCAR_PROTECTION_CONTAINER: {
        const char* n = other_name(set.encryption_carrier);
        if (!n) return kErrRefused;
        t.authInfo.authType.algorithm = oid::auth_encryption_cont;
        // The final zero is part of the data: a name of three letters gives 4 bytes. read_auth
        // refuses a name that does not end in zero.
        auth_data.assign(n, n + std::strlen(n) + 1);
        break;
      }
      case KCAR_PROTECTION_SPLIT: {
        ByteView part;
        if (uint32_t st = split_part_info(cp, set, part)) return st;
        t.authInfo.authType.algorithm = oid::auth_shared;
        auth_data.assign(part.begin(), part.end());
        break;
      }
      // This kind marks a split record whose names are incomplete. There is no form for it in this
      // header, so writing is refused.
      case KCAR_PROTECTION_OTHER:
        return kErrRefused;
      default:
        return kErrBadContainer;
    }
    t.authInfo.authData = {static_cast<uint32_t>(auth_data.size()), auth_data.data()};
  }
  if (set.secondary_encryption_carrier) {
    const char* n = other_name(set.secondary_encryption_carrier);
    if (!n) return kErrRefused;
    t.present |= KC_TBS_SECONDARY_ENC_NAME;
    t.secondaryEncryptionContainerName = n;
  }
  bool ext = false;
  if (uint32_t es = set_extensions(ctx.get(), set, t.extensions, ext)) return es;
  if (ext) t.present |= KC_TBS_EXTENSIONS;
  int st = 0;
  // These exact bytes are hashed or signed. The tbsHeader is encoded a second time inside h below,
  // so t must not change after this line, or the stored part would differ from the signed one.
  std::vector<uint8_t> tbs = encode(azu::asn1::enc_TBSRzKeyHeader, t, st);
  if (st < 0 || tbs.empty()) return kErrRefused;
  std::vector<uint8_t> sig;
  if (uint32_t rc = sign_tbs(call, cp, set, tbs, h, sig)) return rc;
  out = encode(azu::asn1::enc_VAdaKeyHeader, h, st);
  return st < 0 || out.empty() ? kErrRefused : 0;
}

// ---- reading ----

// Ed25519 keys (and RSA keys): no curve set (the kit keeps none for Ed25519); the container keeps
// the TC26 Z cipher set and no hash set.
uint32_t eddsa_params_from(int index, FKC_KC_READ& r, ALG_ID alg = AZU_ALG_EDDSA) {
  r.keys[index].alg = alg;
  r.keys[index].params = nullptr;
  // The primary key alone settles the container's hash and cipher sets. A secondary key with
  // another index must leave them as they are.
  if (index == 0) {
    r.hash_params = nullptr;
    r.cipher_params = crypt_params_by_oid(CRYPT_PARAMS_CIPHER_28147, &id_tc26_gost_28147_paramSetISO);
    if (!r.cipher_params) return kErrBadContainer;
  }
  return 0;
}

// RSA keys: absent or NULL parameters; a key of spec 1 is the exchange key.
uint32_t rsa_params_from(const ASN1AlgorithmIdentifier& a, uint32_t spec, int index, FKC_KC_READ& r) {
  if ((a.present & ASN1_ALGID_PARAMETERS) && !asn1_algid_has_null_parameters(&a)) return kErrBadContainer;
  r.keys[index].alg = spec == kKeySpecExchange ? CALG_RSA_KEYX : CALG_RSA_SIGN;
  return eddsa_params_from(index, r, r.keys[index].alg);
}

// ECDSA and ECDH keys: the parameters are the OID of the curve; the container keeps the
// Streebog-512 hash set and the TC26 Z cipher set.
uint32_t ecdsa_params_from(const ASN1AlgorithmIdentifier& a, int index, FKC_KC_READ& r) {
  azu::asn1::Arena arena;
  azu::asn1::Diag diag;
  azu::asn1::DecodeEnv env{&arena, &diag};
  azu::asn1::Reader rd(a.parameters.data, a.parameters.numocts, &env);
  ASN1OBJID curve{};
  // finish() demands that the OID is the whole of the parameters, so trailing bytes make the
  // header invalid.
  if (azu::asn1::get_oid(rd, curve) != 0 || rd.finish() != 0) return kErrBadContainer;
  KCAR_KEY_INFO& k = r.keys[index];
  k.params = crypt_params_by_oid(CRYPT_PARAMS_CURVE_OTHER, &curve);
  if (!k.params) return kErrBadContainer;
  // As with the other key families, the sets of the container come from the key with index 0.
  if (index == 0) {
    r.hash_params = crypt_params_default(CRYPT_PARAMS_STREEBOG_512);
    r.cipher_params = crypt_params_by_oid(CRYPT_PARAMS_CIPHER_28147, &id_tc26_gost_28147_paramSetISO);
    if (!r.hash_params || !r.cipher_params) return kErrBadContainer;
  }
  return 0;
}

// Turns the stored description of a key into r.keys[index] and, for index 0, also into the hash
// and cipher sets of the container. It has to run before the public key, the protection parameters
// or the signature are handled, as these depend on the algorithm and parameters found here.
uint32_t key_params_from(const ASN1VAdaPrivateKeyParameters& p, int index, FKC_KC_READ& r) {
  KCAR_KEY_INFO& k = r.keys[index];
  uint32_t flags = 0, spec = 0;
  if (!get_private_key_attribute(p.attributes, flags, spec) || (spec != 1 && spec != 2)) return kErrBadContainer;
  k.key_flags = flags;
  k.key_spec = spec;
  if (!(p.present & KC_PKP_ALGORITHM)) return kErrBadContainer;
  // The OIDs of secret keys are tried first; an OID unknown there (zero) goes through the general
  // mapping.
  ALG_ID alg = secret_key_alg(p.privateKeyAlgorithm.algorithm);
  if (alg == 0) alg = ASN1OBJID_2_AlgID(&p.privateKeyAlgorithm.algorithm);
  LPCRYPT_PARAMS own = nullptr;
  // For this cipher the OID names the parameter set too, the counterpart of what sym_algid writes.
  // An OID without a set is refused further down.
  if (alg == AZU_ALG_G28147) own = crypt_params_by_oid(CRYPT_PARAMS_CIPHER_28147, &p.privateKeyAlgorithm.algorithm);
  if (is_symmetric(alg)) {
    if (alg == AZU_ALG_MAGMA) own = crypt_params_default(CRYPT_PARAMS_MAGMA);
    if (alg == AZU_ALG_KUZNYECHIK) own = crypt_params_default(CRYPT_PARAMS_KUZNYECHIK);
    if (alg == AZU_ALG_G28147 && !own) return kErrBadContainer;
    k.alg = alg;
    k.params = own;
    // Secret keys keep a further property in the same attribute bits, which this call takes over
    // into the flags set above.
    get_symmetric_key_rewritable_attribute(p.attributes, k.key_flags);
    if (variable_length_secret(alg) && (p.privateKeyAlgorithm.present & ASN1_ALGID_PARAMETERS)) {
      azu::asn1::Arena arena;
      azu::asn1::Diag diag;
      azu::asn1::DecodeEnv env{&arena, &diag};
      azu::asn1::Reader rd(p.privateKeyAlgorithm.parameters.data, p.privateKeyAlgorithm.parameters.numocts, &env);
      int64_t bits = 0;
      // The value has to be the only element, not negative and a whole number of bytes: 128 gives
      // 16, while 129 is refused.
      if (azu::asn1::get_int64(rd, bits) != 0 || rd.finish() != 0 || bits < 0 || bits % 8) return kErrBadContainer;
      k.key_len = static_cast<uint32_t>(bits / 8);
    }
    if (index == 0) {
      r.cipher_params = own;
      // The foreign ciphers get no hash set. make_protection_params later receives this null as it
      // is.
      r.hash_params = is_gost_secret(alg) ? crypt_params_default(CRYPT_PARAMS_STREEBOG_256) : nullptr;
    }
    return 0;
  }
  if (alg == AZU_ALG_EDDSA) return eddsa_params_from(index, r);
  if (is_rsa(alg)) return rsa_params_from(p.privateKeyAlgorithm, spec, index, r);
  if (!is_gost_ec(alg) && !is_ecdsa(alg)) return kErrBadContainer;  // keys of other algorithms are not read here
  // The stored OID does not tell a signature key from an exchange key, so the spec decides:
  // CALG_ECDSA with the exchange spec becomes CALG_ECDH. The algorithm must be final before it is
  // stored in k.alg.
  if (spec == kKeySpecExchange) alg = exchange_alg_of(alg);
  k.alg = alg;
  // GOST and ECDSA keys need parameters, since the curve is named there and has no default.
  if (!(p.privateKeyAlgorithm.present & ASN1_ALGID_PARAMETERS)) return kErrBadContainer;
  if (is_ecdsa(alg)) return ecdsa_params_from(p.privateKeyAlgorithm, index, r);
  ASN1GostR3410_PublicKeyParameters gp{};
  Asn1Ctx ctx;
  if (!ctx.ok) return kErrNoMemory;
  xd_setp(ctx.get(), p.privateKeyAlgorithm.parameters.data, p.privateKeyAlgorithm.parameters.numocts);
  if (asn1D_GostR3410_PublicKeyParameters(ctx.get(), &gp, ASN1_EXPLICIT, 0) != 0) return kErrBadContainer;
  k.params = crypt_params_curve_by_oid(&gp.publicKeyParamSet);
  if (!k.params) return kErrBadContainer;
  if (index == 0) {
    if (gp.present & ASN1_GOSTKEY_DIGEST) {
      // The digest OID is looked up among the sets of the hash that belongs to the key family, so
      // an OID of a different hash finds nothing and the header is refused below.
      CRYPT_PARAMS_KIND kind = is_2001(alg) ? CRYPT_PARAMS_HASH_94 : is_512(alg) ? CRYPT_PARAMS_STREEBOG_512 : CRYPT_PARAMS_STREEBOG_256;
      r.hash_params = crypt_params_by_oid(kind, &gp.digestParamSet);
    } else {
      // The digest set is optional in the key parameters. If it is absent, the default for the
      // algorithm stands in for it.
      r.hash_params = get_def_hash_params_by_algid(nullptr, alg);
    }
    if (gp.present & ASN1_GOSTKEY_ENCRYPTION) {
      r.cipher_params = crypt_params_by_oid(CRYPT_PARAMS_CIPHER_28147, &gp.encryptionParamSet);
    } else {
      const char* def = (alg == CALG_GR3410EL || alg == AZU_ALG_DH_GR3410EL) ? "1.2.643.2.2.31.1" : "1.2.643.7.1.2.5.1.1";
      ASN1OBJID o = azu::asn1::oid(def);
      r.cipher_params = crypt_params_by_oid(CRYPT_PARAMS_CIPHER_28147, &o);
    }
    if (!r.hash_params || !r.cipher_params) return kErrBadContainer;
  }
  return 0;
}

// Compares what the reader reports about a secondary encryption container with what the header
// says. A mismatch in either direction is refused: a name where the reader reports none, or no
// name where it reports one. A failed query counts as not set.
uint32_t secondary_check(KCAR_CURRENT_PARAMS* cp, bool present, const char* name, FKC_KC_READ& r) {
  int flag = 0;
  bool set = rdr_get_support_flag(cp->reader, 2, &flag) == 0 && flag != 0;
  if (set != present) return kErrRefused;
  if (present) r.secondary_encryption_container_name = name;
  return 0;
}

// Takes a decoded MAC-protected header over into r and checks the MAC at the end, because the
// cipher set for it comes from the header itself. Until this returns 0 the contents of r are
// unverified. raw_header, content_offset and content_length must have been filled in before the
// call.
uint32_t read_v12(KCAR_CURRENT_PARAMS* cp, const ASN1GostKeyContainer& h, FKC_KC_READ& r) {
  const ASN1GostKeyContainerContent& c = h.content;
  r.container_level = static_cast<uint32_t>(c.containerLevel);
  // The starting assumption; a split container type or the name of an encryption container
  // replaces it below.
  r.protection_kind = KCAR_PROTECTION_PASSWORD;
  if (!(c.present & KC_GKC_CONTAINER_TYPE)) return kErrRefused;
  if (c.containerType.algorithm == oid::private_keys_v2_full) {
    r.header_version = 2;
  } else if (c.containerType.algorithm == oid::private_keys_v2_partof) {
    r.header_version = 2;
    r.protection_kind = KCAR_PROTECTION_SPLIT;
    if (!(c.containerType.present & ASN1_ALGID_PARAMETERS)) return kErrRefused;
    // Validates the part record and keeps a copy of its DER in r, independent of the decoder's
    // memory.
    if (uint32_t st = unpack_auth_params_nk(c.containerType.parameters.data, c.containerType.parameters.numocts, r.part_info))
      return st;
  } else {
    return kErrRefused;  // version 1 and unknown forms
  }
  if (uint32_t st = secondary_check(cp, c.present & KC_GKC_SECONDARY_ENC_NAME, c.secondaryEncryptionContainerName, r))
    return st;
  // Looked at after the container type, so the presence of this name overrides the split kind as
  // well.
  if (c.present & KC_GKC_ENC_CONTAINER_NAME) {
    r.protection_kind = KCAR_PROTECTION_CONTAINER;
    r.encryption_container_name = c.encryptionContainerName;
  }
  const uint32_t p = c.present;
  // The primary fingerprint is mandatory because it identifies the key and may serve as the salt.
  // A header that carries an encrypted key inside it is not accepted.
  if (!(p & KC_GKC_PRIMARY_FP) || (p & KC_GKC_ENCRYPTED_KEY)) return kErrBadContainer;
  if ((p & (KC_GKC_SECONDARY_CERT | KC_GKC_SECONDARY_CERT_LINK)) && !(p & KC_GKC_SECONDARY_FP)) return kErrBadContainer;
  if (c.primaryFingerprint.numocts < 8) return kErrBadContainer;
  if ((p & KC_GKC_SECONDARY_FP) && c.secondaryFingerprint.numocts < 8) return kErrBadContainer;
  // Copies at most as many bytes as the field holds, so a longer fingerprint is cut. The minimum
  // of 8 bytes was checked above, before the copy.
  auto keep_fp = [](KCAR_KEY_INFO& k, const ASN1DynOctStr& fp) {
    k.fingerprint_len = std::min<uint32_t>(fp.numocts, sizeof k.fingerprint);
    std::memcpy(k.fingerprint, fp.data, k.fingerprint_len);
  };
  keep_fp(r.keys[0], c.primaryFingerprint);
  if (p & KC_GKC_SECONDARY_FP) {
    keep_fp(r.keys[1], c.secondaryFingerprint);
    // A secondary fingerprint is enough to report a second key, even if no parameters for it
    // follow.
    r.flags |= FKC_FLAG_SECOND_KEY;
  }
  // A key has its certificate either in the header or by link. Both at once would leave open which
  // one counts.
  if (((p & KC_GKC_PRIMARY_CERT) && (p & KC_GKC_PRIMARY_CERT_LINK)) ||
      ((p & KC_GKC_SECONDARY_CERT) && (p & KC_GKC_SECONDARY_CERT_LINK)))
    return kErrBadContainer;
  // These must be read before the password branch below, which depends on the first of them.
  if (asn1_bits_test(&c.attributes, 0) > 0) r.flags |= FKC_FLAG_PASSWORD;
  if (asn1_bits_test(&c.attributes, 1) > 0) r.flags |= FKC_FLAG_BACKUP;
  if (asn1_bits_test(&c.attributes, 2) > 0) r.flags |= FKC_FLAG_NO_KEYS;
  if (r.protection_kind == KCAR_PROTECTION_PASSWORD && (r.flags & FKC_FLAG_PASSWORD)) {
    if (!(p & KC_GKC_PASSWORD_MAC) || c.passwordMac.numocts < 4) return kErrBadContainer;
    // With the earlier minimum this leaves exactly 8 bytes, which become the salt.
    if (c.primaryFingerprint.numocts > 8) return kErrBadContainer;
    r.password_salt_len = c.primaryFingerprint.numocts;
    std::memcpy(r.password_salt, c.primaryFingerprint.data, r.password_salt_len);
    r.password_mac_len = 4;
    std::memcpy(r.password_mac, c.passwordMac.data, 4);
  }
  if (uint32_t st = key_params_from(c.primaryKeyParameters, 0, r)) return st;
  if (p & KC_GKC_PRIMARY_CERT) r.keys[0].cert.assign(c.primaryCertificate.data, c.primaryCertificate.data + c.primaryCertificate.numocts);
  if (p & KC_GKC_SECONDARY_CERT)
    r.keys[1].cert.assign(c.secondaryCertificate.data, c.secondaryCertificate.data + c.secondaryCertificate.numocts);
  if (p & KC_GKC_SECONDARY_PARAMS) {
    r.flags |= FKC_FLAG_SECOND_KEY;
    if (uint32_t st = key_params_from(c.secondaryKeyParameters, 1, r)) return st;
    // The two keys must differ in use: one for exchange and one for signature. The next check
    // demands that they belong to the same family as well.
    if (r.keys[0].key_spec == r.keys[1].key_spec) return kErrBadContainer;
    if (!check_keys_non_hybrid(r.keys[0].alg, r.keys[1].alg)) return kErrBadContainer;
  }
  make_protection_params(r.keys[0].alg, r.keys[0].params, r.cipher_params, r.hash_params, r.protection);
  if (p & KC_GKC_EXTENSIONS) {
    int st = 0;
    r.extensions = encode(azu::asn1::enc_Extensions, c.extensions, st);
  }
  LPCRYPT_PARAMS mac_set = is_2001(r.keys[0].alg) ? set_a()
                                                 : r.cipher_params;
  uint8_t mac[4];
  // Computed over the stored content bytes and not over a new encoding of the decoded structure,
  // so a change in a byte that decoding would forgive is noticed as well.
  if (uint32_t st = get_content_imito_1_2(mac_set, ByteView(r.raw_header.data() + r.content_offset, r.content_length), mac))
    return st;
  // The length is compared first, then the bytes by a comparison whose time does not depend on
  // where they differ.
  if (h.headerMac.numocts != 4 || !azu::crypto::equal_ct(ByteView(mac, 4), ByteView(h.headerMac.data, 4)))
    return kErrHeaderMac;
  return 0;
}

// The subjectPublicKey of a DER certificate (X.509: the seventh element of the TBSCertificate when
// it has a version, the sixth otherwise).
bool certificate_public_key(const std::vector<uint8_t>& cert, std::vector<uint8_t>& out) {
  // Walks the certificate just as far as the key and does not check its signature or dates.
  azu::asn1::Arena arena;
  azu::asn1::Diag diag;
  azu::asn1::DecodeEnv env{&arena, &diag};
  azu::asn1::Reader top(cert.data(), cert.size(), &env), c, tbs;
  const uint8_t* skip = nullptr;
  size_t skip_len = 0;
  if (top.enter(ASN1_TAG_SEQUENCE, c) || c.enter(ASN1_TAG_SEQUENCE, tbs)) return false;
  // The version is the optional element with context tag 0. It is skipped if present, so the fixed
  // count below holds in both cases.
  if (tbs.next_is(ASN1_CTXC(0)) && tbs.raw(skip, skip_len)) return false;
  for (int i = 0; i < 5; ++i)  // serial, signature, issuer, validity, subject
    if (tbs.raw(skip, skip_len)) return false;
  ASN1SubjectPublicKeyInfo spki{};
  // A key whose bit count is not a multiple of 8 is rejected, so the division below loses nothing.
  if (azu::asn1::dec_SubjectPublicKeyInfo(tbs, spki) || spki.subjectPublicKey.numbits % 8) return false;
  out.assign(spki.subjectPublicKey.data, spki.subjectPublicKey.data + spki.subjectPublicKey.numbits / 8);
  return true;
}

// A certificate's public key as the key material holds it: a GOST key's point x || y little-endian
// from its OCTET STRING (RFC 4491), an ECDSA key's point 04 || X || Y turned little-endian, an RSA
// key's DER and an Ed25519 key's 32 bytes as they stand. 0x8009000D when it gives none.
uint32_t public_from_certificate(const std::vector<uint8_t>& cert, const KCAR_KEY_INFO& k, std::vector<uint8_t>& out) {
  std::vector<uint8_t> key;
  if (!certificate_public_key(cert, key)) return 0x8009000Du;
  const size_t coord = k.params && k.params->curve ? k.params->curve->coord_len : 0;
  if (is_gost_ec(k.alg)) {
    azu::asn1::Header h;
    // The OCTET STRING must fill the key field to its last byte. For a 64-byte point the field has
    // 66 bytes: 2 of header (04 40) and 64 of content.
    if (azu::asn1::parse_header(key.data(), key.size(), h, false, true) || h.tag != ASN1_TAG_OCTET_STRING ||
        h.header_len + h.content_len != key.size())
      return 0x8009000Du;
    out.assign(key.begin() + static_cast<long>(h.header_len), key.end());
  } else if (is_ecdsa(k.alg)) {
    // For 32-byte coordinates this means 65 bytes. Compressed points, which start with another
    // byte, are refused.
    if (!coord || key.size() != 1 + 2 * coord || key[0] != 0x04) return 0x8009000Du;
    // With 32-byte coordinates, X occupies bytes 1 to 32. Reading from rend() - 33 up to rend() -
    // 1 yields byte 32 down to byte 1 and leaves out the leading 04.
    out.assign(key.rend() - static_cast<long>(1 + coord), key.rend() - 1);  // X little-endian
    out.insert(out.end(), key.rbegin(), key.rbegin() + static_cast<long>(coord));  // Y little-endian
  } else {
    out = std::move(key);
  }
  return 0;
}

// Fills the public material and the fingerprint of a key from a certificate or a plain bit string.
// k.alg and k.params must already be set by key_params_from, because the expected length and the
// byte order are derived from them.
uint32_t public_from_info(const ASN1VAdaPublicKeyInfo& pi, KCAR_KEY_INFO& k) {
  std::vector<uint8_t> bits;
  if (pi.t == KC_PKI_CERTIFICATE) {
    k.cert.assign(pi.keyCertificate.data, pi.keyCertificate.data + pi.keyCertificate.numocts);
    if (uint32_t st = public_from_certificate(k.cert, k, bits)) return st;
  } else {
    bits.assign(pi.publicKey.data, pi.publicKey.data + pi.publicKey.numbits / 8);
  }
  size_t coord = k.params && k.params->curve ? k.params->curve->coord_len : 0;
  const size_t n = bits.size();
  // Ed25519 has no curve set here. Half of its 32 bytes stands in as the coordinate length, so the
  // common test for twice that length works for it too.
  if (k.alg == AZU_ALG_EDDSA) coord = azu::crypto::ED25519_PUBLIC_LEN / 2;  // the encoded point as it stands
  if (is_rsa(k.alg)) {
    // The DER RSA public key as it stands; its modulus length goes into the upper 16 key-flag bits.
    uint32_t len_bits = 0;
    if (uint32_t st = get_len_from_rsa_pubkey(bits.data(), n, len_bits)) return st;
    // The lower 16 bits are kept: flags 0x00000001 and a modulus of 2048 bits (0x0800) give
    // 0x08000001.
    k.key_flags = (k.key_flags & 0xFFFFu) | (len_bits << 16);
  } else if (!coord || n != 2 * coord) {
    return 0x8009000Du;
  }
  // Material already held is destroyed first, since its pointer is about to be overwritten.
  if (k.pub) DestroyKeyMaterial(k.pub), k.pub = nullptr;
  if (CreateKeyMaterial(bits.data(), n, KEY_MATERIAL_KIND_PUBLIC, KEY_MATERIAL_MASK_XOR, k.params, &k.pub))
    return kErrInternal;
  k.fingerprint_len = 8;
  return get_fp_from_pubkey(k.alg, bits.data(), n, k.fingerprint, 8);
}

// Applies the authentication part of a version 4 header to r. The flags and the protection
// parameters must be set beforehand: the first decide whether a salt and MAC are needed, the
// second are compared with the stored algorithm or replaced by a PBKDF2 variant.
uint32_t read_auth(const ASN1VAdaSoftAuthInfo& a, FKC_KC_READ& r) {
  if (a.authType.algorithm == oid::auth_password) {
    Asn1Ctx ctx;
    if (!ctx.ok) return kErrNoMemory;
    ASN1VAdaSoftPassword pw{};
    xd_setp(ctx.get(), a.authData.data, a.authData.numocts);
    if (asn1D_VAdaSoftPassword(ctx.get(), &pw, ASN1_EXPLICIT, 0) != 0) return kErrRefused;
    const ASN1OBJID& o = pw.protectionAlgorithm.algorithm;
    // The two PBKDF2 algorithms are chosen by the header and replace the parameters derived from
    // the key. Another algorithm has to equal the derived one, with a single exception: where
    // aes256_ccm was derived, gost28147_mac is accepted too.
    if (o == oid::auth_password_pbkdf2_russian) make_russian_pbkdf2_protection_params(r.protection);
    else if (o == oid::auth_password_pbkdf2_foreign) make_foreign_pbkdf2_protection_params(r.protection);
    else if (!r.protection.algorithm ||
             !(o == *r.protection.algorithm || (*r.protection.algorithm == oid::aes256_ccm && o == oid::gost28147_mac)))
      return kErrBadContainer;
    if (r.flags & FKC_FLAG_PASSWORD) {
      // The MAC length is tied to the algorithm just settled, so this test has to come after the
      // choice above. A salt may have at most 8 bytes.
      if (pw.passwordMac.numocts != r.protection.check_len || pw.salt.numocts > 8) return kErrBadContainer;
      r.password_salt_len = pw.salt.numocts;
      std::memcpy(r.password_salt, pw.salt.data, pw.salt.numocts);
      r.password_mac_len = pw.passwordMac.numocts;
      std::memcpy(r.password_mac, pw.passwordMac.data, pw.passwordMac.numocts);
    }
  } else if (a.authType.algorithm == oid::auth_encryption_cont) {
    // The emptiness test comes first, as the second one reads the last byte.
    if (a.authData.numocts == 0 || a.authData.data[a.authData.numocts - 1] != 0) return kErrBadContainer;
    r.protection_kind = KCAR_PROTECTION_CONTAINER;
    r.encryption_container_name.assign(reinterpret_cast<const char*>(a.authData.data), a.authData.numocts - 1);
  } else if (a.authType.algorithm == oid::auth_shared) {
    r.protection_kind = KCAR_PROTECTION_SPLIT;
    if (unpack_auth_params_nk(a.authData.data, a.authData.numocts, r.part_info)) return kErrBadContainer;
  }
  // An unknown type leaves r as it was, with password protection. read_v4 then refuses the header
  // if the password flag is set.
  return 0;
}

// Takes a decoded signed header over into r and verifies it last, with the public key the header
// itself carries. This shows that the header is consistent, not who made it. raw_header and the
// content range must be set by the caller, which must discard r on failure. check_nk2 also comes
// through here, with a header put together from a split one.
uint32_t read_v4(RZ_CALL_CTX_* call, KCAR_CURRENT_PARAMS* cp, const ASN1VAdaKeyHeader& h, FKC_KC_READ& r) {
  const ASN1TBSRzKeyHeader& t = h.tbsHeader;
  const bool on_card = cp->carrier_flags & KCAR_CARRIER_KEYS_ON_CARD;
  r.container_level = static_cast<uint32_t>(t.containerLevel);
  // A long name is a damaged header, not a memory shortage.
  if (std::strlen(t.containerName) > kMaxNameBytes) return kErrBadContainer;
  r.container_name = t.containerName;
  // A missing container type is tolerated and leaves header_version untouched. check_nk2 depends
  // on that, as it passes no type and sets the version itself.
  if (t.present & KC_TBS_CONTAINER_TYPE) {
    if (!(t.containerType.algorithm == oid::private_keys_v4)) return kErrContainerType;
    r.header_version = 4;
  }
  if (uint32_t st = secondary_check(cp, t.present & KC_TBS_SECONDARY_ENC_NAME, t.secondaryEncryptionContainerName, r))
    return st;
  if (asn1_bits_test(&t.attributes, 2) > 0) r.flags |= FKC_FLAG_NO_KEYS;
  if (!on_card) {
    if (asn1_bits_test(&t.attributes, 0) > 0) r.flags |= FKC_FLAG_PASSWORD;
    if (asn1_bits_test(&t.attributes, 1) > 0) r.flags |= FKC_FLAG_BACKUP;
  }
  if (asn1_bits_test(&t.attributes, 5) > 0) r.flags |= FKC_FLAG_GOST_FORCED;
  if (!(t.present & KC_TBS_PRIMARY_KEY)) return kErrBadContainer;
  if (uint32_t st = key_params_from(t.primaryKeyInfo.privateKeyParameters, 0, r)) return st;
  const bool symmetric = is_symmetric(r.keys[0].alg);
  // Without keys, no public material or fingerprint is produced. The description of the key, such
  // as its algorithm and flags, has been read nevertheless.
  if (r.flags & FKC_FLAG_NO_KEYS) {
    if (t.primaryKeyInfo.publicKeyInfo.t != KC_PKI_PUBLIC_KEY) return 0x8009000Du;
  } else if (symmetric) {
    const ASN1VAdaPublicKeyInfo& pi = t.primaryKeyInfo.publicKeyInfo;
    if (pi.t != KC_PKI_PUBLIC_KEY || pi.publicKey.numbits != 64) return 0x8009000Du;
    // A secret key has no public part. The field carries its 8-byte check value, which is taken as
    // the fingerprint.
    std::memcpy(r.keys[0].fingerprint, pi.publicKey.data, 8);
    r.keys[0].fingerprint_len = 8;
  } else if (uint32_t st = public_from_info(t.primaryKeyInfo.publicKeyInfo, r.keys[0])) {
    return st;
  }
  if (t.present & KC_TBS_SECONDARY_KEY) {
    r.flags |= FKC_FLAG_SECOND_KEY;
    if (uint32_t st = key_params_from(t.secondaryKeyInfo.privateKeyParameters, 1, r)) return st;
    if (r.flags & FKC_FLAG_NO_KEYS) return kErrInvalidParameter;  // no public key to take a fingerprint from
    if (uint32_t st = public_from_info(t.secondaryKeyInfo.publicKeyInfo, r.keys[1])) return st;
    if (!check_keys_non_hybrid(r.keys[0].alg, r.keys[1].alg)) return kErrBadContainer;
  }
  // Must stand before read_auth, which compares the stored algorithm with r.protection or replaces
  // it.
  if (r.flags & FKC_FLAG_GOST_FORCED) make_gost_force_protection_params(r.protection);
  else make_protection_params(r.keys[0].alg, r.keys[0].params, r.cipher_params, r.hash_params, r.protection);
  if (!on_card) {
    r.protection_kind = KCAR_PROTECTION_PASSWORD;
    const bool soft_position = (cp->auth_kind[0] & 0xFu) == 0;
    if (soft_position && (t.present & KC_TBS_AUTH_INFO)) {
      if (uint32_t st = read_auth(t.authInfo, r)) return st;
    }
    // If a password is announced, the header has to carry the matching authentication data;
    // otherwise there would be no salt and MAC to test a password with.
    if (r.protection_kind == KCAR_PROTECTION_PASSWORD && (r.flags & FKC_FLAG_PASSWORD) &&
        (!(t.present & KC_TBS_AUTH_INFO) || !(t.authInfo.authType.algorithm == oid::auth_password)))
      return kErrBadContainer;
  }
  if (t.present & KC_TBS_EXTENSIONS) {
    int es = 0;
    r.extensions = encode(azu::asn1::enc_Extensions, t.extensions, es);
    if (es < 0) return kErrBadContainer;
  }
  // Integrity over the stored tbsHeader.
  ByteView tbs(r.raw_header.data() + r.content_offset, r.content_length);
  if (!(h.present & KC_VKH_SIG_ALG) || !(h.present & KC_VKH_SIGNATURE)) return kErrBadContainer;
  const uint8_t* sig = h.headerSignature.data;
  // Rounds a bit count up to whole bytes: 512 bits give 64 bytes, 513 would give 65.
  size_t sig_len = (h.headerSignature.numbits + 7) / 8;
  if ((r.flags & FKC_FLAG_NO_KEYS) || symmetric) {
    // The reading side of the choice in sign_tbs, except that a header with the forced GOST
    // attribute is checked with Streebog-256 for a foreign cipher too.
    const bool sha = !(r.flags & FKC_FLAG_NO_KEYS) && is_foreign_symmetric(r.keys[0].alg) &&
                     !(r.flags & FKC_FLAG_GOST_FORCED);
    if (!(h.headerSignatureAlgorithm.algorithm == (sha ? id_sha256 : oid::streebog256))) return kErrBadContainer;
    azu::crypto::Bytes d;
    if (uint32_t st = azu::crypto::hash_data(sha ? hash_alg::sha256 : hash_alg::streebog256, tbs, d)) return st;
    // The exact bit count is tested as well, because rounding up would let a slightly shorter bit
    // string pass as 32 bytes.
    if (h.headerSignature.numbits != d.size() * 8 || !azu::crypto::equal_ct(d, ByteView(sig, sig_len)))
      return kErrHeaderSignature;
    return 0;
  }
  // The algorithm follows from the key, and the header must name that same one. It cannot select a
  // different method for its own verification.
  const ASN1OBJID* want = AlgID_2_SIGN_ASN1OBJID(r.keys[0].alg);
  if (!want || !(h.headerSignatureAlgorithm.algorithm == *want)) return kErrBadContainer;
  if (r.keys[0].alg == AZU_ALG_EDDSA) {
    const uint8_t* pub = nullptr;
    size_t pub_len = 0;
    if (!r.keys[0].pub || KeyMaterialPublicBytes(r.keys[0].pub, &pub, &pub_len)) return kErrHeaderSignature;
    return azu::crypto::EllipticVerifyEdDSA(pub, pub_len, tbs.data(), tbs.size(), sig, sig_len) ? kErrHeaderSignature : 0;
  }
  if (is_rsa(r.keys[0].alg)) {
    const uint8_t* pub = nullptr;
    size_t pub_len = 0;
    azu::crypto::RsaPublicKey key;
    azu::crypto::Bytes d;
    if (!r.keys[0].pub || KeyMaterialPublicBytes(r.keys[0].pub, &pub, &pub_len) || rsa_public_of(ByteView(pub, pub_len), key) ||
        azu::crypto::hash_data(hash_alg::sha256, tbs, d))
      return kErrHeaderSignature;
    // The reverse iterators run from the last stored byte to the first, undoing the order in which
    // sign_tbs stored the value.
    std::vector<uint8_t> be(std::make_reverse_iterator(sig + sig_len), std::make_reverse_iterator(sig));
    return azu::crypto::RsaVerifyPkcs1v15(key, hash_alg::sha256, d.data(), d.size(), be.data(), be.size())
               ? kErrHeaderSignature : 0;
  }
  azu::crypto::Bytes d;
  if (uint32_t st = azu::crypto::hash_data(sign_hash_of(r.keys[0].alg), tbs, d)) return st;
  const uint8_t* pub = nullptr;
  size_t pub_len = 0;
  if (!r.keys[0].pub || KeyMaterialPublicBytes(r.keys[0].pub, &pub, &pub_len)) return kErrHeaderSignature;
  uint32_t st = check_signature_internal(call, r.keys[0].params, d.data(), d.size(), pub, pub_len, sig, sig_len,
                                         !is_ecdsa(r.keys[0].alg));
  // The detailed status of the verification is folded into one code, so callers see a bad
  // signature and a failed check alike.
  return st == 0 ? 0 : kErrHeaderSignature;
}

}  // namespace

// Validates the DER of a part record and returns an unchanged copy. der is emptied first and
// filled last, so it stays empty when the record is refused.
uint32_t unpack_auth_params_nk(const uint8_t* bytes, size_t len, std::vector<uint8_t>& der) {
  der.clear();
  if (!bytes || len == 0) return kErrRefused;
  Asn1Ctx ctx;
  if (!ctx.ok) return kErrNoMemory;
  ASN1GostKeyPartInfo p{};
  xd_setp(ctx.get(), bytes, len);
  // The decoder has to stop exactly at the end; bytes after the record make it invalid.
  if (asn1D_GostKeyPartInfo(ctx.get(), &p, ASN1_EXPLICIT, 0) != 0 || xd_getpos(ctx.get()) != len) return kErrRefused;
  // Allowed are 1 to 65535 parts in total, 1 up to that total as required parts, and at least one
  // listed container per part. A total of 3 with 2 required and 3 names passes; with 2 names it is
  // refused.
  if (p.totalParts <= 0 || p.totalParts >= 65536 || p.requiredParts <= 0 || p.requiredParts > p.totalParts ||
      p.n < static_cast<uint64_t>(p.totalParts))
    return kErrRefused;
  der.assign(bytes, bytes + len);
  return 0;
}

// Maps a signature algorithm to the exchange algorithm of the same family. Other values come back
// unchanged, which includes exchange ids, so applying it twice does no harm.
ALG_ID exchange_alg_of(ALG_ID alg) {
  switch (alg) {
    case CALG_GR3410EL: return AZU_ALG_DH_GR3410EL;
    case CALG_GR3410_12_256: return AZU_ALG_DH_GR3410_12_256;
    case CALG_GR3410_12_512: return AZU_ALG_DH_GR3410_12_512;
    case CALG_ECDSA: return CALG_ECDH;
    case CALG_RSA_SIGN: return CALG_RSA_KEYX;
    default: return alg;
  }
}

// True if a and b are the signature and the exchange algorithm of one family, in either order. The
// same algorithm twice fails: CALG_ECDSA with CALG_ECDSA finds its row but no match.
bool check_keys_non_hybrid(ALG_ID a, ALG_ID b) {
  static const ALG_ID pairs[][2] = {{CALG_GR3410_12_512, AZU_ALG_DH_GR3410_12_512},
                                    {CALG_GR3410_12_256, AZU_ALG_DH_GR3410_12_256},
                                    {CALG_GR3410EL, AZU_ALG_DH_GR3410EL},
                                    {CALG_RSA_SIGN, CALG_RSA_KEYX},
                                    {CALG_ECDSA, CALG_ECDH}};
  bool known = false;
  for (const auto& p : pairs) {
    if (a == p[0] || a == p[1]) known = true;
    if ((a == p[0] && b == p[1]) || (a == p[1] && b == p[0])) return true;
  }
  // An algorithm a that appears in no row is not restricted. This looks at a alone, so the order
  // of the arguments matters for such values.
  return !known;
}

// Derives the fingerprint of a public key in its stored form. RSA keys are left to
// rsa_fingerprint; for the others a piece of the key itself is taken, without hashing.
uint32_t get_fp_from_pubkey(ALG_ID alg, const uint8_t* pub, size_t pub_len, uint8_t* out, size_t len) {
  if (!pub || !out || len == 0 || len % 4 != 0) return kErrInvalidParameter;
  if (is_rsa(alg)) return rsa_fingerprint(pub, pub_len, out, len);
  // The key must be at least twice as long as the fingerprint: 16 bytes for one of 8. This also
  // keeps the copy from the middle of an Ed25519 key within its bounds.
  if (pub_len < 2 * len) return kErrInvalidParameter;
  // For an Ed25519 key of 32 bytes and len 8 these are bytes 16 to 23; for the other keys they are
  // bytes 0 to 7, the least significant ones of X.
  std::memcpy(out, alg == AZU_ALG_EDDSA ? pub + pub_len / 2 : pub, len);
  return 0;
}

uint32_t format_header(RZ_CALL_CTX_* ctx, KCAR_CURRENT_PARAMS* cp, const KCAR_SET_INFO& set,
                       std::vector<uint8_t>& out) {
  out.clear();
  // Any version other than 4 takes the MAC-protected form. It needs no call context, because
  // nothing is signed there.
  return set.header_version == 4 ? format_v4(ctx, cp, set, out) : format_v12(cp, set, out);
}

// Finds out which form the bytes have by trying to decode them, and where the protected part lies.
// kind becomes 1 for the MAC-protected form and 2 for the signed one. The three result pointers
// may be null. Neither the MAC nor the signature is checked.
uint32_t parse_header_universal(bool try_v12, const uint8_t* bytes, size_t len, int* kind, size_t* off,
                                size_t* clen) {
  if (!bytes || len == 0 || bytes[0] != 0x30) return kErrBadContainer;
  Asn1Ctx ctx;
  if (!ctx.ok) return kErrRefused;
  auto locate = [&](const ASN1OpenType& inner) {
    // The difference of the pointers is an offset just because decoding in place, switched on
    // below, leaves inner.data inside the caller's buffer.
    if (off) *off = static_cast<size_t>(inner.data - bytes);
    if (clen) *clen = inner.numocts;
  };
  rtSetDecodeInPlace(ctx.get(), 1);
  if (try_v12) {
    ASN1GostKeyContainer h{};
    xd_setp(ctx.get(), bytes, len);
    if (asn1D_GostKeyContainer(ctx.get(), &h, ASN1_EXPLICIT, 0) == 0) {
      if (kind) *kind = 1;
      locate(h.content_der);
      return 0;
    }
  }
  ASN1VAdaKeyHeader h{};
  // The position is set back to the start, as the failed first attempt may have consumed some
  // bytes.
  xd_setp(ctx.get(), bytes, len);
  if (asn1D_VAdaKeyHeader(ctx.get(), &h, ASN1_EXPLICIT, 0) != 0) return kErrBadContainer;
  if (kind) *kind = 2;
  locate(h.tbs_der);
  return 0;
}

// Tests the structure and nothing more: a header with a wrong MAC or signature passes here and is
// caught in read_header_info.
uint32_t check_header_correctness(bool try_v12, const uint8_t* bytes, size_t len) {
  return parse_header_universal(try_v12, bytes, len, nullptr, nullptr, nullptr);
}

// Reads the header file of a carrier, recognises its form and hands the decoded structure to
// read_v12 or read_v4. The work is done in a local r, so out is either filled by a verified header
// or left empty after the release at the start.
uint32_t read_header_info(RZ_CALL_CTX_* ctx, void* hprov, KCAR_CURRENT_PARAMS* cp, FKC_KC_READ& out) {
  free_header_info(out);
  if (!cp) return kErrInvalidParameter;
  // Carriers of this kind have a reading routine of their own, and nothing below applies to them.
  if (cp->carrier_flags & KCAR_CARRIER_FKC) return read_fkc_header_info(ctx, hprov, cp, out);
  uint8_t* bytes = nullptr;
  size_t len = 0;
  uint32_t st = car_read_encoded_file(ctx, hprov, cp, RDR_FILE_HEADER, nullptr, RZ_MEM_GENERAL, &bytes, &len);
  if (st) return st;
  FKC_KC_READ r;
  // The header is kept in r because the checks run over ranges of it. The buffer from the carrier
  // can then be freed at once.
  r.raw_header.assign(bytes, bytes + len);
  rFreeMemory(ctx, bytes);
  // With the keys on a card just the signed form is considered.
  const bool try_v12 = !(cp->carrier_flags & KCAR_CARRIER_KEYS_ON_CARD);
  int kind = 0;
  st = parse_header_universal(try_v12, r.raw_header.data(), r.raw_header.size(), &kind, &r.content_offset,
                              &r.content_length);
  if (st) return st;
  Asn1Ctx actx;
  if (!actx.ok) return kErrRefused;
  rtSetDecodeInPlace(actx.get(), 1);
  // The first pass returned no more than the form and the offsets, so the header is decoded again,
  // now from the bytes held in r. They must not change while h is in use.
  xd_setp(actx.get(), r.raw_header.data(), r.raw_header.size());
  if (kind == 1) {
    ASN1GostKeyContainer h{};
    if (asn1D_GostKeyContainer(actx.get(), &h, ASN1_EXPLICIT, 0) != 0) return kErrBadContainer;
    st = read_v12(cp, h, r);
  } else {
    ASN1VAdaKeyHeader h{};
    if (asn1D_VAdaKeyHeader(actx.get(), &h, ASN1_EXPLICIT, 0) != 0) return kErrBadContainer;
    st = read_v4(ctx, cp, h, r);
  }
  if (st) {
    // The readers may have created key material before they failed, and this releases it.
    free_header_info(r);
    return st;
  }
  out = std::move(r);
  // Both structures hold the same raw pointers after the move. Clearing them here leaves out as
  // the single owner. The readers above create public material and no private one.
  r.keys[0].pub = r.keys[1].pub = nullptr;
  return 0;
}


// ---- split-container header ----

namespace {

// The key set a split container's header describes: the context's keys as they stand (borrowed).
KCAR_SET_INFO split_set_of(const KCAR_CURRENT_PARAMS* cp) {
  KCAR_SET_INFO set;
  set.header_version = 4;
  set.container_level = cp->container_level;
  set.cipher_params = cp->cipher_params;
  set.hash_params = cp->hash_params;
  set.extensions = cp->extensions;
  // A description without private material cannot be signed, so it is treated as one without keys
  // and sign_tbs stores a digest instead.
  if (!(cp->state & KCAR_STATE_HAS_KEYS) || !cp->keys[0].priv) set.flags |= KCAR_SET_NO_KEYS;
  for (int i = 0; i < 2; ++i) borrow_key(set.keys[i], cp->keys[i]);
  // A second key counts if it has both an algorithm and a spec; either one alone would give an
  // incomplete description.
  if (cp->keys[1].alg && cp->keys[1].key_spec) set.flags |= KCAR_SET_SECOND_KEY;
  return set;
}

// Bit 0 a password, bit 1 backup files, bit 2 no primary key; bits 3 to 5 clear.
ASN1NamedBits split_attributes(const KCAR_CURRENT_PARAMS* cp, bool no_keys) {
  ASN1NamedBits b{};
  // Named bits count from the most significant bit, so bit 0 is 0x80 and bit 2 is 0x20. With all
  // three set the byte is 0xE0.
  b.numbits = 6;
  if (cp->container_flags & KCAR_CONTAINER_PASSWORD) b.data[0] |= 0x80;
  if (cp->container_flags & KCAR_CONTAINER_BACKUP) b.data[0] |= 0x40;
  if (no_keys) b.data[0] |= 0x20;
  return b;
}

// Passes the status through and reports just a nonzero one, so that a public function can wrap its
// result without changing it.
uint32_t traced(const char* where, uint32_t st) {
  if (st) SUPPORT_TRACE(SUPPORT_TRACE_ERROR, "%s err: %x", where, st);
  return st;
}

// Builds the header for one part of a split container. Keys and extensions are described as in
// version 4, while the part record, the container name, the split id and the index of this part
// form the authentication data. The parts of one split share the id and differ in the index.
uint32_t format_nk2(RZ_CALL_CTX_* call, KCAR_CURRENT_PARAMS* cp, uint32_t index, std::vector<uint8_t>& out) {
  if (!cp || !cp->has_split_id) return kErrInvalidParameter;
  if (!cp->container_name) return kErrNoMemory;
  // The keys and extensions decode into the first context and the part record into the second.
  // Both stay alive until the encoders below have read the structures.
  Asn1Ctx ctx, parts;
  if (!ctx.ok || !parts.ok) return kErrNoMemory;
  const KCAR_SET_INFO set = split_set_of(cp);
  ASN1VAdaVirtualKeyHeader h{};
  ASN1TBSRzVirtualKeyHeader& t = h.tbsHeader;
  // The key description is optional in this form and is omitted if the context has no primary key.
  if (cp->keys[0].alg && cp->keys[0].key_spec) {
    bool second = false;
    if (uint32_t st = v4_key_infos(ctx.get(), set, t.primaryKeyInfo, t.secondaryKeyInfo, second)) return st;
    t.present |= KC_VTBS_PRIMARY_KEY | (second ? KC_VTBS_SECONDARY_KEY : 0u);
  }
  t.attributes = split_attributes(cp, set.flags & KCAR_SET_NO_KEYS);
  t.containerLevel = cp->container_level ? cp->container_level : 1;
  bool ext = false;
  if (uint32_t es = set_extensions(ctx.get(), set, t.extensions, ext)) return es;
  if (ext) t.present |= KC_VTBS_EXTENSIONS;
  ASN1GostVirtualKeyPartInfo info{};
  xd_setp(parts.get(), cp->part_info.data(), cp->part_info.size());
  if (cp->part_info.empty() || asn1D_GostKeyPartInfo(parts.get(), &info.partInfo, ASN1_EXPLICIT, 0) != 0)
    return kErrRefused;
  info.containerName = cp->container_name;
  info.containerId = {kSplitIdLength, cp->split_id};
  info.partIndex = index;
  int st = 0;
  // The inner record is encoded alone and then carried as opaque bytes. t refers to this vector,
  // so it has to remain until the tbsHeader is encoded.
  const std::vector<uint8_t> auth = encode(azu::asn1::enc_GostVirtualKeyPartInfo, info, st);
  if (st < 0 || auth.empty()) return kErrRefused;
  t.authInfo.authType.algorithm = oid::auth_shared_v2;
  t.authInfo.authData = {static_cast<uint32_t>(auth.size()), auth.data()};
  const std::vector<uint8_t> tbs = encode(azu::asn1::enc_TBSRzVirtualKeyHeader, t, st);
  if (st < 0 || tbs.empty()) return kErrRefused;
  std::vector<uint8_t> sig;
  // Signing works as in format_v4, since both header types have the same signature fields. For a
  // context without private material this stores the digest.
  if (uint32_t rc = sign_tbs(call, cp, set, tbs, h, sig)) return rc;
  out = encode(azu::asn1::enc_VAdaVirtualKeyHeader, h, st);
  return st < 0 || out.empty() ? kErrRefused : 0;
}

// The split record of a header: n and k in range, the names all there or none (kind 4 then, as
// when any listed name is empty).
uint32_t check_split_record(const ASN1GostKeyPartInfo& p, uint32_t& kind) {
  if (p.totalParts <= 0 || p.totalParts >= 65536 || p.requiredParts <= 0 || p.requiredParts > p.totalParts)
    return kErrBadContainer;
  // A list of names is optional, but a list that exists must cover the parts: with 3 parts, 0 or 3
  // names are accepted and 2 are not. unpack_auth_params_nk is stricter and does not accept an
  // empty list.
  if (p.n != 0 && p.n < static_cast<uint64_t>(p.totalParts)) return kErrBadContainer;
  kind = KCAR_PROTECTION_SPLIT;
  if (p.n == 0) kind = KCAR_PROTECTION_OTHER;
  for (uint32_t i = 0; i < p.n; ++i)
    if (!p.containers[i] || !p.containers[i][0]) kind = KCAR_PROTECTION_OTHER;
  return 0;
}

// A key whose use would ask the user (user-protected, protection not forced).
bool needs_window(uint32_t key_flags) { return (key_flags & 0x2u) && !(key_flags & 0x8000u); }

// Decodes a split header, checks its part record, then rewrites it as a version 4 structure so
// that read_v4 can extract the keys and verify the integrity. r may be partly filled on failure
// and has to be released by the caller; split is written at the very end, after the checks.
uint32_t check_nk2(RZ_CALL_CTX_* call, KCAR_CURRENT_PARAMS* cp, bool silent, const uint8_t* bytes, size_t len,
                   FKC_KC_READ& r, Nk2Split& split, bool index_wanted) {
  azu::asn1::Header outer;
  // A quick look at the outer form before the decoder runs: a SEQUENCE whose first element is a
  // SEQUENCE too. The length is tested before that inner byte is read.
  if (!bytes || len < 2 || azu::asn1::parse_header(bytes, len, outer, false, true) || outer.tag != ASN1_TAG_SEQUENCE ||
      outer.header_len >= len || bytes[outer.header_len] != 0x30)
    return kErrBadContainer;
  Asn1Ctx ctx, actx;
  if (!ctx.ok || !actx.ok) return kErrNoMemory;
  // Needed for the offset of the tbsHeader, which is computed below from a pointer into bytes.
  rtSetDecodeInPlace(ctx.get(), 1);
  xd_setp(ctx.get(), bytes, len);
  ASN1VAdaVirtualKeyHeader vh{};
  if (asn1D_VAdaVirtualKeyHeader(ctx.get(), &vh, ASN1_EXPLICIT, 0) != 0) return kErrBadContainer;
  const ASN1TBSRzVirtualKeyHeader& vt = vh.tbsHeader;
  if (!(vt.authInfo.authType.algorithm == oid::auth_shared_v2)) return kErrBadContainer;
  ASN1GostVirtualKeyPartInfo info{};
  xd_setp(actx.get(), vt.authInfo.authData.data, vt.authInfo.authData.numocts);
  // The id has a fixed length because it is later copied whole into split.id.
  if (!vt.authInfo.authData.numocts || asn1D_GostVirtualKeyPartInfo(actx.get(), &info, ASN1_EXPLICIT, 0) != 0 ||
      info.containerId.numocts != kSplitIdLength || !info.containerName)
    return kErrBadContainer;
  // A name longer than a container name may be is a damaged header, not a memory shortage.
  if (std::strlen(info.containerName) > kMaxNameBytes) return kErrBadContainer;
  uint32_t kind = 0;
  if (uint32_t st = check_split_record(info.partInfo, kind)) return st;
  // Parts are numbered from 0, so 3 parts allow the indexes 0 to 2. A caller that does not care
  // about the position skips this test.
  if (index_wanted && (info.partIndex < 0 || info.partIndex >= info.partInfo.totalParts)) return kErrBadContainer;
  // The key descriptions and the integrity are those of a version 4 header.
  ASN1VAdaKeyHeader h4{};
  // The copies are shallow: h4 shares its data with vh, and ctx must therefore live beyond the
  // call of read_v4.
  h4.present = vh.present;
  h4.headerSignatureAlgorithm = vh.headerSignatureAlgorithm;
  h4.headerSignature = vh.headerSignature;
  ASN1TBSRzKeyHeader& t = h4.tbsHeader;
  t.containerName = "";
  t.attributes = vt.attributes;
  t.containerLevel = vt.containerLevel;
  t.primaryKeyInfo = vt.primaryKeyInfo;
  t.secondaryKeyInfo = vt.secondaryKeyInfo;
  t.extensions = vt.extensions;
  // The presence bits are translated one by one, as the two forms define them separately. The
  // container type is deliberately not among them; the version is set after read_v4.
  if (vt.present & KC_VTBS_PRIMARY_KEY) t.present |= KC_TBS_PRIMARY_KEY;
  if (vt.present & KC_VTBS_SECONDARY_KEY) t.present |= KC_TBS_SECONDARY_KEY;
  if (vt.present & KC_VTBS_EXTENSIONS) t.present |= KC_TBS_EXTENSIONS;
  if (asn1_bits_test(&vt.attributes, 5) > 0) return kErrBadContainer;  // bits 3 to 5 stay clear
  // read_v4 checks the signature over the stored bytes, so the original header and the range of
  // its tbsHeader go into r before the call.
  r.raw_header.assign(bytes, bytes + len);
  r.content_offset = static_cast<size_t>(vh.tbs_der.data - bytes);
  r.content_length = vh.tbs_der.numocts;
  KCAR_CURRENT_PARAMS none;
  KCAR_CURRENT_PARAMS* settings = cp ? cp : &none;
  const uint32_t carrier_flags = settings->carrier_flags;
  // A split header is read as one with software keys even if the context says the keys are on a
  // card. The flag is put back directly after the call, before the status is looked at, so a
  // failure does not leave the context altered.
  settings->carrier_flags &= ~KCAR_CARRIER_KEYS_ON_CARD;
  uint32_t st = read_v4(call, settings, h4, r);
  settings->carrier_flags = carrier_flags;
  if (st) return st;
  // In silent mode a key that would open a dialog is refused now and not at its first use. A
  // missing primary key cannot ask anything and is left out of the test.
  if (silent && (((r.keys[0].key_spec && !(r.flags & FKC_FLAG_NO_KEYS)) && needs_window(r.keys[0].key_flags)) ||
                 (r.keys[1].key_spec && needs_window(r.keys[1].key_flags))))
    return kErrSilent;
  int es = 0;
  // Stored again as DER, because the decoded record disappears with its context when this function
  // returns.
  r.part_info = encode(azu::asn1::enc_GostKeyPartInfo, info.partInfo, es);
  if (es < 0 || r.part_info.empty()) return kErrRefused;
  r.header_version = 4;
  // These values are set after read_v4, which put an empty name and password protection into r.
  r.container_name = info.containerName;
  r.protection_kind = kind;
  std::memcpy(split.id, info.containerId.data, kSplitIdLength);
  split.index = info.partIndex;
  split.n = static_cast<uint32_t>(info.partInfo.totalParts);
  split.k = static_cast<uint32_t>(info.partInfo.requiredParts);
  return 0;
}

}  // namespace

uint32_t format_nk2_extension(RZ_CALL_CTX_* ctx, KCAR_CURRENT_PARAMS* cp, uint32_t part_index, std::vector<uint8_t>& out) {
  out.clear();
  return traced("format_nk2_extension", format_nk2(ctx, cp, part_index, out));
}

uint32_t make_and_check_nk2_virtual_key(RZ_CALL_CTX_* ctx, KCAR_CURRENT_PARAMS* cp, bool silent, const uint8_t* bytes,
                                        size_t len, FKC_KC_READ& out, Nk2Split& split, bool index_wanted) {
  // The outputs are cleared before anything can fail, so the caller never sees values of an
  // earlier header. Material that out still holds is destroyed here.
  free_header_info(out);
  split = Nk2Split{};
  uint32_t st = check_nk2(ctx, cp, silent, bytes, len, out, split, index_wanted);
  // check_nk2 can fail with key material already created in out; it is released so that a failed
  // call leaves nothing to free.
  if (st) free_header_info(out);
  return traced("make_and_check_nk2_virtual_key", st);
}

// Installs a split header into the context. It is checked completely first, and its name must
// match, so a refused header leaves the keys and the split id of cp as they were.
uint32_t nk2_make_header(RZ_CALL_CTX_* ctx, void* hprov, KCAR_CURRENT_PARAMS* cp, bool silent, const uint8_t* bytes,
                         size_t len) {
  (void)hprov;
  if (!cp) return kErrInvalidParameter;
  FKC_KC_READ r;
  Nk2Split split;
  if (uint32_t st = make_and_check_nk2_virtual_key(ctx, cp, silent, bytes, len, r, split, false)) return st;
  // A header of another container may be valid in itself, so the name is compared before anything
  // is taken over. On a mismatch r still owns its key material and is released.
  if (!cp->container_name || r.container_name != cp->container_name) {
    free_header_info(r);
    return traced("nk2_make_header", kErrBadContainer);
  }
  // Saved before r is handed over, so that it does not depend on what r holds afterwards.
  const uint32_t kind = r.protection_kind;
  take_header_info(ctx, cp, r);
  cp->protection_kind = kind;
  cp->header_version = 4;
  // The id and its flag are set together; format_nk2 demands the flag before it writes the id into
  // a new part.
  std::memcpy(cp->split_id, split.id, kSplitIdLength);
  cp->has_split_id = true;
  return 0;
}

}  // namespace kcont

void free_key_info(KCAR_KEY_INFO& k) {
  DestroyKeyMaterial(k.priv);
  DestroyKeyMaterial(k.pub);
  // Clears the pointers along with the other fields, so a second call does not destroy the same
  // material again.
  k = KCAR_KEY_INFO{};
}

// Releases the material of both keys and resets the rest, which leaves r ready to be filled again.
// The keys go first, as the reset would otherwise lose their pointers.
void free_header_info(FKC_KC_READ& r) {
  for (auto& k : r.keys) free_key_info(k);
  r = FKC_KC_READ{};
}
