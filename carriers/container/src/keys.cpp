// Key and mask files of the GOST and new formats.
#include "kcont/keys.h"

#include <cstring>

#include "azu/asn1/der.h"
#include "azu/crypto/aes.h"
#include "azu/crypto/ec.h"
#include "azu/crypto/eddsa.h"
#include "azu/crypto/gost2015.h"
#include "azu/crypto/gost89.h"
#include "azu/crypto/kdf.h"
#include "azu/crypto/random.h"
#include "kcar/services.h"
#include "kcont/asn1.h"
#include "kcont/format.h"
#include "kcont/header.h"
#include "kcont/password.h"
#include "key_files.h"

namespace kcont {

using azu::SecureBytes;
using azu::asn1::Writer;
using azu::crypto::ByteView;
using azu::crypto::MutableBytes;

namespace detail {

// A failing make_random_wrap is not reported: control falls through to system_random, and its
// status is the one the caller sees. Callers must check it, because the buffer holds no usable
// random bytes otherwise.
uint32_t draw(RZ_CALL_CTX_* ctx, const KCAR_SET_INFO& set, uint8_t* out, size_t n) {
  if (make_random_wrap(ctx, set.prsg, out, n) == 0) return 0;
  return azu::crypto::system_random(out, n);
}

// The buffer is wiped over its full length n before it goes back to the context that owns the
// memory, so file bytes do not linger in freed memory. A read that left p null needs no release.
FileBytes::~FileBytes() {
  if (p) {
    azu::crypto::wipe(p, n);
    rFreeMemory(ctx, p);
  }
}

}  // namespace detail

using namespace detail;

namespace {

// Upper bound on the draws format_gost makes while looking for a mask that the masking rule
// accepts. When all 64 are refused the write ends with kErrInternal instead of looping on.
constexpr int kMaskTries = 64;
// The smallest mask buffer of the new format: bytes 0..31 serve as password salt and as MAC key,
// and bytes 32..43 give the longest IV in use, 12 bytes for AES-GCM (KExp15 takes 8 of them). It
// is also the least seed that init_prsg_in_carrier accepts, which the GOST format meets with 32
// mask bytes plus 12 bytes of randomStatus.
constexpr size_t kMinVadaMask = 44;

// The masking rule key material of the algorithm is loaded under: additive words for GOST 28147-89
// and Magma keys, XOR for the other secret keys and for Ed25519 and RSA keys, multiplicative for the
// curve keys.
uint32_t key_material_kind(ALG_ID a) {
  // These two are tested before is_secret_alg, so they get the additive rule whether or not that
  // function counts them as secret. The answer must agree with the rule the key was masked under
  // when written, since the GOST key file does not record it.
  if (a == AZU_ALG_G28147 || a == AZU_ALG_MAGMA) return KEY_MATERIAL_MASK_ADD32;
  if (is_secret_alg(a) || a == AZU_ALG_EDDSA || a == CALG_RSA_SIGN || a == CALG_RSA_KEYX) return KEY_MATERIAL_MASK_XOR;
  return KEY_MATERIAL_MASK_MUL;
}

// Whether a stored key value has the length of its algorithm: the GOST R 34.10 keys 32 or 64
// bytes, the secret keys their cipher's key length (ranges for the variable ones); any other
// algorithm takes the length as it is.
bool length_fits(ALG_ID a, size_t n) {
  switch (a) {
    case CALG_GR3410EL: case AZU_ALG_DH_GR3410EL: case CALG_GR3410_12_256: case AZU_ALG_DH_GR3410_12_256:
    case CALG_AES_256: case AZU_ALG_G28147: case AZU_ALG_MAGMA: case AZU_ALG_KUZNYECHIK:
      return n == 32;
    case CALG_GR3410_12_512: case AZU_ALG_DH_GR3410_12_512: case AZU_ALG_HYBRID_SECRET:
      return n == 64;
    case CALG_DES: return n == 8;
    case CALG_3DES: case CALG_AES_192: return n == 24;
    case CALG_3DES_112: case CALG_AES_128: return n == 16;
    case CALG_RC2: case CALG_RC4: return n >= 5 && n <= 16;
    case AZU_ALG_GENERIC_SECRET: return n >= 1 && n <= 600;
    case AZU_ALG_GOST_GENERIC_SECRET: return n >= 8 && n <= 512;
    // Ed25519 and RSA keys end up here, so for them just an empty value is refused. A wrong length
    // shows later, when verify_fp derives the public key and compares it.
    default:
      return n > 0;
  }
}

// Null material is an error here, so callers can chain this directly after a duplication. On
// failure n keeps its earlier value.
uint32_t key_length(const KEY_MATERIAL* m, size_t& n) {
  KEY_MATERIAL_INFO info{};
  if (!m || KeyMaterialGetInfo(m, &info)) return kErrRefused;
  n = info.length;
  return 0;
}

// Encrypts or decrypts the stored key values in place under the password key of the GOST format:
// Magma and Kuznyechik in CTR mode, GOST 28147-89 in ECB mode for whole blocks, else in counter
// mode; the IV is the head of randomStatus.
uint32_t crypt_gost_values(const KCAR_PROTECTION_PARAMS& prot, const char* text, uint32_t form,
                           ByteView random_status, bool encrypt, std::initializer_list<MutableBytes> values,
                           ByteView container_key = {}, LPCRYPT_PARAMS container_cipher = nullptr) {
  // A non-empty container_key switches both the key and the cipher set to those of the protecting
  // container; the password text is then ignored. The null check below covers whichever set was
  // chosen.
  LPCRYPT_PARAMS cipher = container_key.empty() ? prot.cipher_params : container_cipher;
  if (!cipher) return kErrInternal;
  SecureBytes key;
  if (!container_key.empty()) {
    if (container_key.size() < 32) return kErrRefused;
    key.assign(container_key.begin(), container_key.begin() + 32);  // the protecting key cut to 32 bytes
  } else if (uint32_t st = EvaluateTxtPassWord(text, form, random_status, prot.hash_params, key)) {
    return st;
  }
  // prot is const, so a copy carries the chosen cipher set into the S-box lookup below.
  KCAR_PROTECTION_PARAMS p = prot;
  p.cipher_params = cipher;
  ALG_ID alg = cipher_of_set(cipher);
  for (MutableBytes v : values) {
    // An empty value stands for an absent second key, so callers can pass both buffers without
    // testing for one.
    if (v.empty()) continue;
    uint32_t st = 0;
    if (alg == AZU_ALG_G28147) {
      // A set that is not a GOST 28147-89 one has no S-box name to offer, so a fixed default is
      // taken. Writer and reader both pass here and therefore agree on it.
      const char* sbox = crypt_params_is_28147(p.cipher_params) ? p.cipher_params->oid_text
                                                                : azu::crypto::gost89_sbox::arc31_1_a;
      // A 32-byte value is four whole 8-byte blocks and goes through ECB; a 13-byte one leaves a
      // remainder of 5 and needs the counter mode. The length does not change under encryption, so
      // decryption picks the same mode.
      auto mode = v.size() % 8 == 0 ? azu::crypto::Gost89Mode::ecb : azu::crypto::Gost89Mode::cnt;
      st = azu::crypto::gost89_crypt(mode, encrypt, key, random_status.first(8), sbox, azu::crypto::kMesh, v, v);
    } else {
      auto b = alg == AZU_ALG_MAGMA ? azu::crypto::BlockAlg::magma : azu::crypto::BlockAlg::kuznyechik;
      // CTR takes half a block as its IV: 8 bytes for Kuznyechik with its 16-byte block, 4 for
      // Magma with its 8-byte block. Both fit in the 12 bytes of randomStatus.
      size_t iv = azu::crypto::block_size(b) / 2;
      st = azu::crypto::block_crypt(b, azu::crypto::BlockMode::ctr, encrypt, key, random_status.first(iv), v, v);
    }
    // While writing, every cipher failure is folded into kErrRefused; while loading, the cipher's
    // own status is passed on. Values handled before the failure have already been changed in
    // place, so the caller must drop the buffers.
    if (st) return encrypt ? kErrRefused : st;
  }
  return 0;
}

// The layer of a secondary encryption container over the stored values of the GOST format: its
// exchange key, the new-format modes, the head of randomStatus as IV. Nothing without one.
uint32_t crypt_secondary_layer(KCAR_CURRENT_PARAMS* secondary, const KCAR_PROTECTION_PARAMS& prot, ByteView random_status,
                               bool encrypt, SecureBytes& v0, SecureBytes& v1) {
  // Without a secondary container the values stay as they are and the call succeeds, so both
  // format_gost and load_gost can call this unconditionally.
  if (!secondary) return 0;
  SecureBytes key;
  ALG_ID alg = 0;
  LPCRYPT_PARAMS cipher = nullptr;
  if (uint32_t st = container_key(secondary, key, alg, cipher)) return st;
  // The null text is not used for a derivation, because the container's exchange key is handed in
  // and takes precedence over it.
  return crypt_gost_values(prot, nullptr, KCAR_TEXT_BYTES, random_status, encrypt,
                           {MutableBytes(v0.data(), v0.size()), MutableBytes(v1.data(), v1.size())}, key, cipher);
}

// A copy of a slot's key under a mask taken from masks (redrawn when the rule refuses it).
uint32_t remask_to(KEY_MATERIAL* copy, const uint8_t* mask, size_t n) { return SetKeyMaterialMask(copy, mask, n); }

}  // namespace

namespace detail {

const char* password_text(KCAR_CURRENT_PARAMS* cp, const KCAR_SET_INFO& set, const KCAR_SAVED_PASSWORD* pw) {
  // A position is soft when the low four bits of auth_kind[0] are zero, so 0x10 counts as soft and
  // 0x01 does not. With no container parameters at all the position counts as soft too.
  const bool soft_position = !cp || (cp->auth_kind[0] & 0xFu) == 0;
  // The text is used just when the protection is by password, the position is soft, the set
  // carries the password flag and a saved password was given. If one of these is missing the
  // result is null. The pointer belongs to pw and must not outlive it.
  if (set.protection_kind == KCAR_PROTECTION_PASSWORD && soft_position && (set.flags & KCAR_SET_PASSWORD) && pw)
    return pw->text;
  return nullptr;
}

// A missing password or a form of zero means KCAR_TEXT_BYTES. GetPasswordForLoadKey applies the
// same default, and the two must stay alike or a stored key would be derived differently on load
// than on write.
uint32_t password_form(const KCAR_SAVED_PASSWORD* pw) {
  return pw && pw->text_form ? pw->text_form : KCAR_TEXT_BYTES;
}

// The raw exchange key of a protecting container (its loaded private key), its algorithm and its
// cipher set.
uint32_t container_key(KCAR_CURRENT_PARAMS* other, SecureBytes& raw, ALG_ID& alg, LPCRYPT_PARAMS& cipher) {
  if (!other) return kErrWrongPassword;
  for (const KCAR_KEY_INFO& k : other->keys) {
    // The slots are searched in order and the first exchange key with private material is taken; a
    // signature key does not qualify. The protecting container must therefore have its keys loaded
    // before this call.
    if (k.priv && k.key_spec == kKeySpecExchange) {
      // raw receives the unmasked key. It lives in a SecureBytes of the caller, who should keep it
      // no longer than the derivation needs.
      if (UnmaskKeyMaterial(k.priv, raw)) return kErrRefused;
      alg = k.alg;
      cipher = other->cipher_params;
      return 0;
    }
  }
  return kErrRefused;
}

}  // namespace detail

namespace {

// Builds both records from one random buffer r: its first L bytes mask the keys and its last 12
// become randomStatus. The masked values are encrypted into the key record, while the masks,
// randomStatus and a 4-byte MAC go into the mask record. Neither record alone gives the keys back,
// so the two files have to be written as a pair. load_gost undoes these steps in reverse order.
uint32_t format_gost(RZ_CALL_CTX_* ctx, KCAR_CURRENT_PARAMS* cp, const KCAR_SET_INFO& set,
                     const KCAR_SAVED_PASSWORD* pw, std::vector<uint8_t>& key_rec, std::vector<uint8_t>& mask_rec) {
  if (!set.protection.cipher_params) return kErrInternal;
  SecureBytes other_key;
  ALG_ID other_alg = 0;
  LPCRYPT_PARAMS other_cipher = nullptr;
  if (set.protection_kind == KCAR_PROTECTION_CONTAINER)
    if (uint32_t st = container_key(set.encryption_carrier, other_key, other_alg, other_cipher)) return st;
  // The second key takes part when the set asks for it and its private material is present; the
  // flag without material gives a record with one key.
  const bool two = (set.flags & KCAR_SET_SECOND_KEY) && set.keys[1].priv;
  Copies c;
  size_t n0 = 0, n1 = 0;
  if (set.protection_kind == KCAR_PROTECTION_SPLIT) {
    // A split part keeps no key of its own in its key files: each used slot gets a fresh key.
    for (int i = 0; i < (two ? 2 : 1); ++i) {
      SecureBytes fresh(32);
      if (uint32_t st = draw(ctx, set, fresh.data(), fresh.size())) return st;
      if (CreateKeyMaterial(fresh.data(), fresh.size(), KEY_MATERIAL_KIND_PRIVATE, KEY_MATERIAL_MASK_XOR, nullptr, &c.k[i]))
        return kErrRefused;
    }
    n0 = 32;
    n1 = two ? 32 : 0;
  } else {
    // The work is done on duplicates, so the masks of the caller's keys stay untouched and Copies
    // destroys the duplicates on every return.
    if (DuplicateKeyMaterialAndRemask(set.keys[0].priv, nullptr, &c.k[0]) || key_length(c.k[0], n0)) return kErrRefused;
    if (two && (DuplicateKeyMaterialAndRemask(set.keys[1].priv, nullptr, &c.k[1]) || key_length(c.k[1], n1)))
      return kErrRefused;
  }
  // Both values share one mask and the record has no separate length rule, so unequal keys cannot
  // be written. load_gost refuses them in the same way.
  if (two && n0 != n1) return kErrInternal;
  // key_material_kind, which picks the rule on load, does not know the bytewise additive mask. A
  // copy under that rule is moved to the 32-bit one, otherwise the reader would combine value and
  // mask differently and get another key.
  for (KEY_MATERIAL* m : c.k) {
    KEY_MATERIAL_INFO info{};
    if (m && !KeyMaterialGetInfo(m, &info) && info.mode == KEY_MATERIAL_MASK_ADD8 &&
        RemaskKeyMaterialAny(m, KEY_MATERIAL_MASK_ADD32, nullptr))
      return kErrInternal;
  }
  // L is the mask length, at least 32 because the MAC key is cut from its end. A 32-byte key gives
  // a buffer of 44 bytes, a 64-byte key 76; a 16-byte key still gets 32 mask bytes, of which the
  // first 16 mask it. load_gost insists on exactly this length.
  const size_t L = std::max<size_t>(n0, 32);
  SecureBytes r(L + 12);
  uint32_t st = kErrInternal;
  // Each round redraws the whole buffer, so masks and randomStatus come from the same draw. If the
  // first key takes the mask and the second refuses it, the next round masks both again, which
  // keeps them under one common mask.
  for (int t = 0; t < kMaskTries; ++t) {
    if (uint32_t rs = draw(ctx, set, r.data(), r.size())) return rs;
    st = remask_to(c.k[0], r.data(), n0);
    if (!st && two) st = remask_to(c.k[1], r.data(), n1);
    if (st != kErrInvalidParameter) break;  // 87: a mask the rule cannot take (0 or not below q)
  }
  // Reached with an error either after the last try or after a failure other than a refused mask;
  // both are reported alike.
  if (st) return kErrInternal;
  ByteView masks(r.data(), L), random_status(r.data() + L, 12);
  azu::crypto::Bytes mac;
  // The MAC key is the last 32 mask bytes: all of a 32-byte mask, bytes 32..63 of a 64-byte one.
  // seed_from_gost_masks repeats the same choice, so the two must change together.
  if (uint32_t ms = get_imito_4(masks.last(32), cipher_of_set(set.protection.cipher_params), set.protection.cipher_params,
                                random_status, {}, mac))
    return ms;
  SecureBytes v0, m0, v1, m1;
  // v0 and v1 receive the masked values, which are what gets encrypted. The masks returned in m0
  // and m1 are not needed, since r already holds them for the mask record.
  if (GetKeyMaterialMasked(c.k[0], v0, m0) || (two && GetKeyMaterialMasked(c.k[1], v1, m1))) return kErrRefused;
  // The secondary layer goes on first and lies innermost, so load_gost has to take it off last.
  if (uint32_t es = crypt_secondary_layer(set.secondary_encryption_carrier, set.protection, random_status, true, v0, v1))
    return es;
  if (uint32_t es = crypt_gost_values(set.protection, password_text(cp, set, pw), password_form(pw), random_status, true,
                                      {MutableBytes(v0.data(), v0.size()), MutableBytes(v1.data(), v1.size())},
                                      other_key, other_cipher))
    return es;
  ASN1GostPrivateKeys keys{};
  // The ASN.1 structures hold pointers into v0, v1 and r, not copies. Those buffers must stay
  // alive and unresized until encode has run.
  keys.primaryKey = {static_cast<uint32_t>(v0.size()), v0.data()};
  if (two) {
    keys.present |= KC_GPK_SECONDARY;
    keys.secondaryKey = {static_cast<uint32_t>(v1.size()), v1.data()};
  }
  ASN1GostPrivateMasks masks_rec{};
  masks_rec.masks = {static_cast<uint32_t>(L), r.data()};
  masks_rec.randomStatus.numocts = 12;
  std::memcpy(masks_rec.randomStatus.data, random_status.data(), 12);
  masks_rec.masksMac.numocts = 4;
  // The record has room for 4 bytes of the MAC, and seed_from_gost_masks compares just as many.
  std::memcpy(masks_rec.masksMac.data, mac.data(), 4);
  int es = 0;
  key_rec = encode(azu::asn1::enc_GostPrivateKeys, keys, es);
  if (es < 0) return kErrRefused;
  mask_rec = encode(azu::asn1::enc_GostPrivateMasks, masks_rec, es);
  // randomStatus was copied into a plain structure on the stack, so it is wiped by hand. The masks
  // are merely pointed to and stay in the SecureBytes r.
  azu::crypto::wipe(masks_rec.randomStatus.data, sizeof masks_rec.randomStatus.data);
  return es < 0 ? kErrRefused : 0;
}

// Writes the new format. The keys are brought under XOR masks taken from the start of one random
// buffer m, their masked values are joined and encrypted in one or two layers, and each layer
// draws its salt and IV from m as well. The mask record holds m, the counters and seeds of
// container layers and a MAC. The key record holds the ciphertext and, for two keys, their lengths
// with a second MAC.
uint32_t format_vada(RZ_CALL_CTX_* ctx, KCAR_CURRENT_PARAMS* cp, const KCAR_SET_INFO& set,
                     const KCAR_SAVED_PASSWORD* pw, std::vector<uint8_t>& key_rec, std::vector<uint8_t>& mask_rec) {
  if (set.protection_kind != KCAR_PROTECTION_PASSWORD && set.protection_kind != KCAR_PROTECTION_CONTAINER)
    return kErrRefused;
  const bool by_container = set.protection_kind == KCAR_PROTECTION_CONTAINER;
  // A copy, because protection by a container replaces the parameter set below while set must stay
  // unchanged.
  KCAR_PROTECTION_PARAMS prot = set.protection;
  SecureBytes other_key;
  ALG_ID other_alg = 0;
  LPCRYPT_PARAMS other_cipher = nullptr;
  if (by_container) {
    if (uint32_t st = container_key(set.encryption_carrier, other_key, other_alg, other_cipher)) return st;
    make_pbkdf2_protection_params(other_alg, prot);  // the protecting key's algorithm decides the set
  }
  const bool two = (set.flags & KCAR_SET_SECOND_KEY) && set.keys[1].priv;
  Copies c;
  size_t n0 = 0, n1 = 0;
  // Every key is stored under XOR here, whatever rule its algorithm works with. load_vada opens it
  // as XOR and converts it afterwards.
  if (DuplicateKeyMaterialAndRemask(set.keys[0].priv, nullptr, &c.k[0]) || key_length(c.k[0], n0) ||
      RemaskKeyMaterialAny(c.k[0], KEY_MATERIAL_MASK_XOR, nullptr))
    return kErrInternal;
  if (two && (DuplicateKeyMaterialAndRemask(set.keys[1].priv, nullptr, &c.k[1]) || key_length(c.k[1], n1) ||
              RemaskKeyMaterialAny(c.k[1], KEY_MATERIAL_MASK_XOR, nullptr)))
    return kErrInternal;
  // One buffer serves as mask for both keys and as salt, so it must cover the longest of them: two
  // 32-byte keys give 44 bytes, a 64-byte key gives 64.
  SecureBytes m(std::max({kMinVadaMask, n0, n1}));
  if (uint32_t st = draw(ctx, set, m.data(), m.size())) return st;
  // Unlike in format_gost, a refused mask is not redrawn but ends the write. Both keys are masked
  // from the start of m, not from consecutive parts of it.
  if (remask_to(c.k[0], m.data(), n0) || (two && remask_to(c.k[1], m.data(), n1))) return kErrInternal;
  SecureBytes p, v, mm;
  if (GetKeyMaterialMasked(c.k[0], v, mm)) return kErrInternal;
  // The masked values are joined without a separator, first key first. With two keys the lengths
  // stored further down are what lets the reader split them again.
  p.insert(p.end(), v.begin(), v.end());
  if (two) {
    if (GetKeyMaterialMasked(c.k[1], v, mm)) return kErrInternal;
    p.insert(p.end(), v.begin(), v.end());
  }
  SecureBytes enc;
  std::vector<uint8_t> enc_params, primary_params;
  int es = 0;
  if (set.secondary_encryption_carrier) {
    // The secondary layer first, with the salt buffer from M[20] on.
    SecureBytes key2, layered;
    ALG_ID alg2 = 0;
    LPCRYPT_PARAMS cipher2 = nullptr;
    if (uint32_t st = container_key(set.secondary_encryption_carrier, key2, alg2, cipher2)) return st;
    // The upper bound is 2^26, so the counter less one always fits the 26 bits that
    // make_enc2_encryption_key splits between its two levels. The lower bound keeps that
    // subtraction from wrapping. load_vada checks the same range.
    if (set.secondary_encryption_counter < 1 || set.secondary_encryption_counter > 0x4000000u) return kErrRefused;
    // Starting at M[20] keeps this layer's salt apart from that of a container's primary layer,
    // which uses M[0..19]. The shortest buffer of 44 bytes leaves 24 here, and a container layer
    // needs 20.
    if (uint32_t st = encrypt_key_data_container(key2, is_foreign_alg(alg2), ByteView(set.secondary_encryption_seed, 64),
                                                 set.secondary_encryption_counter - 1, ByteView(m).subspan(20), p,
                                                 layered))
      return st;
    // From here on p is the encoded record of the inner layer, not the bare key values, and the
    // primary layer encrypts that record as a whole.
    p.swap(layered);
  }
  if (by_container) {
    if (set.encryption_counter < 1 || set.encryption_counter > 0x4000000u) return kErrRefused;
    // The counter is stored as it is, from 1 upwards, while the derivation takes it less one. The
    // loader must subtract again: a stored 1 is derived as 0.
    ASN1VAdaPrivateMasksEncV2Params ep{set.encryption_counter, {64, set.encryption_seed}};
    primary_params = encode(azu::asn1::enc_VAdaPrivateMasksEncV2Params, ep, es);
    if (es < 0) return kErrRefused;
    if (uint32_t st = encrypt_key_data_container(other_key, is_foreign_alg(other_alg), ByteView(set.encryption_seed, 64),
                                                 set.encryption_counter - 1, m, p, enc))
      return st;
  } else if (uint32_t st = encrypt_key_data(prot, m, password_text(cp, set, pw), password_form(pw), p, enc)) {
    return st;
  }
  // encryptionParams has three shapes: a wrapper with the secondary parameters and, under a
  // container, the primary ones inside it; the bare primary parameters; or nothing, for a password
  // alone. load_vada tells them apart by the container's own settings, not by the bytes.
  if (set.secondary_encryption_carrier) {
    ASN1VAdaPrivateMasksProtectedParams pp{};
    pp.secondaryEncParams = {set.secondary_encryption_counter, {64, set.secondary_encryption_seed}};
    if (by_container) {
      pp.present |= KC_VPP_PRIMARY;
      pp.primaryEncParams = {static_cast<uint32_t>(primary_params.size()), primary_params.data()};
    }
    enc_params = encode(azu::asn1::enc_VAdaPrivateMasksProtectedParams, pp, es);
    if (es < 0) return kErrRefused;
  } else {
    enc_params = primary_params;
  }
  ASN1VAdaPrivateMasks masks{};
  masks.masksAlgorithm.algorithm = oid::private_keys_v4;
  masks.masks = {static_cast<uint32_t>(m.size()), m.data()};
  // An empty vector means that the optional field is left out; the loader takes its absence as
  // protection by password without a secondary layer.
  if (!enc_params.empty()) {
    masks.present |= KC_VPM_ENC_PARAMS;
    masks.encryptionParams = {static_cast<uint32_t>(enc_params.size()), enc_params.data()};
  }
  uint8_t mask_mac[16], key_mac[16];
  const ASN1OBJID* mac_alg = nullptr;
  // M[0..31] is the key and the rest of m is the data, followed by the encryption parameters, so a
  // changed counter or seed breaks the MAC as well. With a 44-byte buffer the data part is 12
  // bytes.
  if (uint32_t st = make_new_universal_cmac(prot, ByteView(m.data(), 32), ByteView(m.data() + 32, m.size() - 32),
                                            enc_params, mac_alg, mask_mac))
    return st;
  masks.present |= KC_VPM_MAC_ALG | KC_VPM_MAC;
  masks.macAlgorithm.algorithm = *mac_alg;
  // The stored MAC is cut to check_len bytes, which must not exceed the 16 that mask_mac holds.
  // The structure points at the local array, so it has to be encoded before this method returns.
  masks.mac = {prot.check_len, mask_mac};
  ASN1VAdaPrivateKeys keys{};
  keys.keysAlgorithm.algorithm = oid::private_keys_v4;
  keys.encryptedKeys = {static_cast<uint32_t>(enc.size()), enc.data()};
  std::vector<uint8_t> lp;
  // A single key needs no lengths, as the decrypted data is exactly that key. For two, the lengths
  // are given in bits: 32-byte keys are stored as 256 and 256.
  if (two) {
    ASN1VAdaPrivateKeysLengthParams l{static_cast<int64_t>(n0 * 8), static_cast<int64_t>(n1 * 8)};
    lp = encode(azu::asn1::enc_VAdaPrivateKeysLengthParams, l, es);
    if (es < 0) return kErrRefused;
    // This MAC covers the ciphertext and then the encoded lengths, so the border between the two
    // keys cannot shift unnoticed.
    if (uint32_t st = make_new_universal_cmac(prot, ByteView(m.data(), 32), enc, lp, mac_alg, key_mac)) return st;
    keys.present |= KC_VPK_LENGTH_PARAMS | KC_VPK_MAC_ALG | KC_VPK_MAC;
    keys.lengthParams = {static_cast<uint32_t>(lp.size()), lp.data()};
    keys.macAlgorithm.algorithm = *mac_alg;
    keys.mac = {prot.check_len, key_mac};
  }
  key_rec = encode(azu::asn1::enc_VAdaPrivateKeys, keys, es);
  if (es < 0) return kErrRefused;
  mask_rec = encode(azu::asn1::enc_VAdaPrivateMasks, masks, es);
  return es < 0 ? kErrRefused : 0;
}

// ---- loading ----

}  // namespace

namespace detail {

// The container password for loading: authenticates the position and takes the saved text.
uint32_t GetPasswordForLoadKey(RZ_CALL_CTX_* ctx, void* hprov, KCAR_CURRENT_PARAMS* cp, SecureBytes& text,
                               uint32_t& form, bool& have) {
  // A return of 0 with have still false means that no password was found or none applies. It is
  // not an error here; the loaders compare it with the container's password flag and turn it into
  // need_password where one is required.
  have = false;
  const bool soft_position = (cp->auth_kind[0] & 0xFu) == 0;
  if (!soft_position || cp->protection_kind != KCAR_PROTECTION_PASSWORD || !(cp->container_flags & KCAR_CONTAINER_PASSWORD))
    return 0;
  // Authentication comes before the saved password is asked for, and its failure ends the load
  // with its own status.
  if (uint32_t st = PerformAuth(ctx, hprov, cp, KCAR_POSITION_CONTAINER)) return st;
  KCAR_SAVED_PASSWORD* pw = nullptr;
  // An entry without text counts as no password, but it was still handed over and has to be
  // deleted.
  if (GetMyPassword(ctx, hprov, cp, KCAR_POSITION_CONTAINER, &pw) != 0 || !pw || !pw->text) {
    if (pw) DeletePassword(ctx, pw);
    return 0;
  }
  size_t n = std::strlen(pw->text);
  // The terminating zero is copied too, because the loaders pass these bytes on as a C string. The
  // copy must be made before DeletePassword gives up the entry that owns the text.
  text.assign(pw->text, pw->text + n + 1);
  form = pw->text_form ? pw->text_form : KCAR_TEXT_BYTES;
  have = true;
  DeletePassword(ctx, pw);
  return 0;
}


// Derives the public key from the loaded private one and compares it with what the header
// recorded. This is how the loaders notice a key that decrypted to wrong bytes, for instance under
// a wrong password in the GOST format.
uint32_t verify_fp(KCAR_KEY_INFO& k, const KEY_MATERIAL* priv) {
  // A secret key has no public key; its stored check value is the core's, and the key files'
  // MACs (new and foreign formats) vouch for its bytes.
  if (is_secret_alg(k.alg)) return 0;
  KEY_MATERIAL* pub = nullptr;
  if (get_public_material_from_private(k.alg, priv, &pub)) return kErrRefused;
  const uint8_t* p = nullptr;
  size_t n = 0;
  uint32_t st = KeyMaterialPublicBytes(pub, &p, &n) ? kErrRefused : 0;
  if (!st) {
    // The fingerprint as get_fp_from_pubkey takes it (the second half of an Ed25519 key), at most
    // 8 bytes of a longer stored one.
    uint8_t fp[8];
    // The length is capped at 8 and rounded down to a multiple of 4: a stored 20 compares 8 bytes,
    // a stored 6 compares 4. Fewer than 4 bytes are refused, since an empty comparison would
    // accept any key.
    size_t len = std::min<size_t>(k.fingerprint_len, sizeof fp);
    if (len < 4 || get_fp_from_pubkey(k.alg, p, n, fp, len & ~size_t{3}) ||
        !azu::crypto::equal_ct(ByteView(fp, len & ~size_t{3}), ByteView(k.fingerprint, len & ~size_t{3})))
      st = kErrRefused;
  }
  // The header's public key is optional. When it is there it must match in length and in every
  // byte, which is stricter than the short fingerprint.
  if (!st && k.pub) {
    const uint8_t* q = nullptr;
    size_t qn = 0;
    if (KeyMaterialPublicBytes(k.pub, &q, &qn) || qn != n || !azu::crypto::equal_ct(ByteView(p, n), ByteView(q, qn)))
      st = kErrRefused;
  }
  // The derived material belongs to this method and is released for a match and a mismatch alike.
  DestroyKeyMaterial(pub);
  return st;
}

// Takes ownership of both pointers. The old private material of each slot is destroyed first, and
// a null k1 leaves slot 1 empty. Callers holding the pointers in Copies must clear them
// afterwards, or they would be destroyed a second time.
void install(KCAR_CURRENT_PARAMS* cp, KEY_MATERIAL* k0, KEY_MATERIAL* k1) {
  KEY_MATERIAL* in[2] = {k0, k1};
  for (int i = 0; i < 2; ++i) {
    KCAR_KEY_INFO& k = cp->keys[i];
    DestroyKeyMaterial(k.priv);
    k.priv = in[i];
    // The mark tells clear_unmasked_keys_info which slots it may destroy; an emptied slot is not
    // marked.
    k.loaded_copy = in[i] != nullptr;
  }
}

}  // namespace detail

namespace {

// Reads and decodes the mask file of the GOST format: all three fields, masks of at least 32 bytes,
// randomStatus of 12 and masksMac of 4; else 0x80100065.
uint32_t read_gost_mask(RZ_CALL_CTX_* ctx, void* hprov, KCAR_CURRENT_PARAMS* cp, bool second, FileBytes& mf, Asn1Ctx& actx,
                        ASN1GostPrivateMasks& masks) {
  // The file buffer and the decoding context belong to the caller, because the decoded masks can
  // refer to memory of either. Both have to live as long as masks is used.
  if (uint32_t st = car_read_linear_file(ctx, hprov, cp, second ? RDR_FILE_MASKS2 : RDR_FILE_MASKS, RZ_MEM_MASK, &mf.p, &mf.n))
    return st;
  if (!actx.ok) return kErrNoMemory;
  xd_setp(actx.get(), mf.p, mf.n);
  if (asn1D_GostPrivateMasks(actx.get(), &masks, ASN1_EXPLICIT, 0) != 0 || masks.masks.numocts < 32 ||
      masks.randomStatus.numocts < 12 || masks.masksMac.numocts < 4)
    return kErrBadKeyFile;
  return 0;
}

// The mask MAC holds before the random state seeds anything: the MAC of randomStatus under the last
// 32 mask bytes (0x8009000B when it differs); then those 32 bytes and randomStatus seed the generator.
uint32_t seed_from_gost_masks(KCAR_CURRENT_PARAMS* cp, const ASN1GostPrivateMasks& masks) {
  ByteView m(masks.masks.data, masks.masks.numocts);
  ByteView rs(masks.randomStatus.data, masks.randomStatus.numocts);
  azu::crypto::Bytes mac;
  // The same key and data as in format_gost. For a 64-byte mask the key is bytes 32..63, not the
  // first half.
  if (uint32_t st = get_imito_4(m.last(32), cipher_of_set(cp->protection.cipher_params), cp->protection.cipher_params, rs, {}, mac))
    return st;
  if (!azu::crypto::equal_ct(ByteView(mac.data(), 4), ByteView(masks.masksMac.data, 4))) return kErrRefused;
  // 32 mask bytes plus the 12 of randomStatus make 44, just the least that init_prsg_in_carrier
  // accepts; read_gost_mask has already refused shorter fields.
  SecureBytes seed(m.end() - 32, m.end());
  seed.insert(seed.end(), rs.begin(), rs.end());
  return init_prsg_in_carrier(cp, seed);
}

// Checks the lengths, reads and authenticates the mask file, obtains the password or container
// key, takes off the layers and rebuilds the masked keys. The slots in cp change at the very end,
// so a failed load leaves the earlier keys in place, though the generator may already have been
// seeded.
uint32_t load_gost(RZ_CALL_CTX_* ctx, void* hprov, KCAR_CURRENT_PARAMS* cp, bool second, const ASN1GostPrivateKeys& keys) {
  const size_t n0 = keys.primaryKey.numocts;
  if (!length_fits(cp->keys[0].alg, n0)) return kErrRefused;
  const bool two = keys.present & KC_GPK_SECONDARY;
  // Lengths are checked before the mask file is read or a password asked for. Equal lengths are
  // required because one mask serves both values, and the copy of the second value below relies on
  // n0.
  if (two) {
    if (!length_fits(cp->keys[1].alg, keys.secondaryKey.numocts)) return kErrRefused;
    if (keys.secondaryKey.numocts != n0) return kErrInternal;
  }
  FileBytes mf(ctx);
  Asn1Ctx actx;
  ASN1GostPrivateMasks masks{};
  if (uint32_t st = read_gost_mask(ctx, hprov, cp, second, mf, actx, masks)) return st;
  // Exactly the length format_gost writes. It also guarantees that the mask covers the key, which
  // CreateKeyMaterialMasked needs since it is given just one length for both.
  if (masks.masks.numocts != std::max<size_t>(n0, 32)) return kErrRefused;
  if (uint32_t st = seed_from_gost_masks(cp, masks)) return st;
  ByteView m(masks.masks.data, masks.masks.numocts);
  ByteView rs(masks.randomStatus.data, masks.randomStatus.numocts);
  SecureBytes text;
  uint32_t form = KCAR_TEXT_BYTES;
  bool have = false;
  uint32_t ps = 0;
  SecureBytes other_key;
  ALG_ID other_alg = 0;
  LPCRYPT_PARAMS other_cipher = nullptr;
  if (cp->protection_kind == KCAR_PROTECTION_PASSWORD) {
    ps = GetPasswordForLoadKey(ctx, hprov, cp, text, form, have);
    // A container flagged as having a password stops here if none was found. Without the flag the
    // load goes on with a null text, the no-password derivation.
    if (ps || (!have && (cp->container_flags & KCAR_CONTAINER_PASSWORD))) return need_password(ps);
  } else if (cp->protection_kind == KCAR_PROTECTION_CONTAINER) {
    if (uint32_t st = container_key(cp->encryption_carrier, other_key, other_alg, other_cipher)) return st;
  }
  // The values are copied because decryption works in place and the decoded record should not be
  // overwritten. v1 stays empty without a second key and is then skipped.
  SecureBytes v0(keys.primaryKey.data, keys.primaryKey.data + n0), v1;
  if (two) v1.assign(keys.secondaryKey.data, keys.secondaryKey.data + n0);
  // The primary layer comes off first and the secondary one after it, the reverse of format_gost.
  if (uint32_t st = crypt_gost_values(cp->protection, have ? reinterpret_cast<const char*>(text.data()) : nullptr, form,
                                      rs.first(12), false,
                                      {MutableBytes(v0.data(), v0.size()), MutableBytes(v1.data(), v1.size())},
                                      other_key, other_cipher))
    return st;
  if (uint32_t st = crypt_secondary_layer(cp->secondary_encryption_carrier, cp->protection, rs.first(12), false, v0, v1))
    return st;
  Copies c;
  for (int i = 0; i < (two ? 2 : 1); ++i) {
    const SecureBytes& v = i == 0 ? v0 : v1;
    // The record does not say how the value was masked, so the rule follows from the algorithm in
    // the header.
    uint32_t mode = key_material_kind(cp->keys[i].alg);
    if (CreateKeyMaterialMasked(v.data(), m.data(), v.size(), mode, cp->keys[i].params, &c.k[i])) return kErrRefused;
    KeyMaterialSetAlgorithm(c.k[i], cp->keys[i].alg);
    // If the second key fails, the first is dropped as well: Copies destroys both and neither
    // reaches the container.
    if (verify_fp(cp->keys[i], c.k[i])) return kErrRefused;
  }
  install(cp, c.k[0], c.k[1]);
  // install now owns the material, so the pointers are cleared to keep the destructor of Copies
  // away from it.
  c.k[0] = c.k[1] = nullptr;
  return 0;
}

// Reads the mask file, settles which parameters belong to which layer, removes the primary layer,
// checks the MACs, removes the secondary layer, then splits and rebuilds the keys. Changes to cp
// wait until the keys have been verified, so an early failure leaves the slots, counters and seeds
// as they were.
uint32_t load_vada(RZ_CALL_CTX_* ctx, void* hprov, KCAR_CURRENT_PARAMS* cp, bool second, const ASN1VAdaPrivateKeys& keys) {
  FileBytes mf(ctx);
  if (uint32_t st = car_read_linear_file(ctx, hprov, cp, second ? RDR_FILE_MASKS2 : RDR_FILE_MASKS, RZ_MEM_MASK, &mf.p, &mf.n))
    return st;
  Asn1Ctx actx;
  if (!actx.ok) return kErrNoMemory;
  ASN1VAdaPrivateMasks masks{};
  xd_setp(actx.get(), mf.p, mf.n);
  if (asn1D_VAdaPrivateMasks(actx.get(), &masks, ASN1_EXPLICIT, 0) != 0 ||
      !(masks.masksAlgorithm.algorithm == oid::private_keys_v4))
    return kErrBadKeyFile;
  // The minimum of 44 bytes underpins the fixed offsets used further down: 32 for the MAC data, 20
  // for the secondary salt and the last 44 for the generator seed.
  if (masks.masks.numocts < kMinVadaMask || keys.encryptedKeys.numocts == 0) return kErrRefused;
  const bool by_container = cp->protection_kind == KCAR_PROTECTION_CONTAINER;
  const bool secondary = cp->secondary_encryption_carrier != nullptr;
  if (!by_container && cp->protection_kind != KCAR_PROTECTION_PASSWORD) return kErrRefused;
  ByteView m(masks.masks.data, masks.masks.numocts);
  KCAR_PROTECTION_PARAMS prot = cp->protection;
  SecureBytes plain;
  ASN1VAdaPrivateMasksEncV2Params ep{};
  ASN1VAdaPrivateMasksProtectedParams pp{};
  ByteView primary_params;
  // Which structure encryptionParams holds depends on the container's setting, not on the file.
  // With a secondary container it must be the wrapper, whose optional inner field carries the
  // primary parameters.
  if (secondary) {
    if (!(masks.present & KC_VPM_ENC_PARAMS)) return kErrRefused;
    xd_setp(actx.get(), masks.encryptionParams.data, masks.encryptionParams.numocts);
    if (asn1D_VAdaPrivateMasksProtectedParams(actx.get(), &pp, ASN1_EXPLICIT, 0) != 0) return kErrInternal;
    const ASN1VAdaPrivateMasksEncV2Params& sp = pp.secondaryEncParams;
    if (sp.seed.numocts != 64 || sp.keyCounter < 1 || sp.keyCounter > 67108864) return kErrRefused;
    if (pp.present & KC_VPP_PRIMARY) primary_params = ByteView(pp.primaryEncParams.data, pp.primaryEncParams.numocts);
  } else if (masks.present & KC_VPM_ENC_PARAMS) {
    primary_params = ByteView(masks.encryptionParams.data, masks.encryptionParams.numocts);
  }
  // Primary parameters must be there exactly when the protection is by container. A
  // password-protected file that carries them is refused, and so is a container-protected one
  // without them.
  if (by_container != !primary_params.empty()) return kErrRefused;
  if (by_container) {
    xd_setp(actx.get(), primary_params.data(), primary_params.size());
    if (asn1D_VAdaPrivateMasksEncV2Params(actx.get(), &ep, ASN1_EXPLICIT, 0) != 0) return kErrInternal;
    if (ep.seed.numocts != 64 || ep.keyCounter < 1 || ep.keyCounter > 67108864) return kErrRefused;
    SecureBytes other_key;
    ALG_ID other_alg = 0;
    LPCRYPT_PARAMS other_cipher = nullptr;
    if (uint32_t st = container_key(cp->encryption_carrier, other_key, other_alg, other_cipher)) return st;
    // The protecting key's algorithm picks the parameter set, as in format_vada. This has to
    // happen before check_mac runs, because the lambda takes the MAC algorithm and length from
    // prot.
    make_pbkdf2_protection_params(other_alg, prot);
    if (uint32_t st = decrypt_key_data_container(other_key, is_foreign_alg(other_alg), ByteView(ep.seed.data, 64),
                                                 static_cast<uint32_t>(ep.keyCounter - 1), m,
                                                 ByteView(keys.encryptedKeys.data, keys.encryptedKeys.numocts), plain))
      return st;
  } else {
    SecureBytes text;
    uint32_t form = KCAR_TEXT_BYTES;
    bool have = false;
    uint32_t ps = GetPasswordForLoadKey(ctx, hprov, cp, text, form, have);
    if (ps || (!have && (cp->container_flags & KCAR_CONTAINER_PASSWORD))) return need_password(ps);
    if (uint32_t st = decrypt_key_data(prot, m, have ? reinterpret_cast<const char*>(text.data()) : nullptr, form,
                                       ByteView(keys.encryptedKeys.data, keys.encryptedKeys.numocts), plain))
      return st;
  }
  auto check_mac = [&](ByteView data, ByteView data2, const ASN1AlgorithmIdentifier& alg, const ASN1DynOctStr& stored) {
    // The length is compared for equality, so a MAC cut short is refused instead of being checked
    // over fewer bytes. The algorithm identifier must match too, not just the value.
    if (stored.numocts != prot.check_len) return kErrRefused;
    uint8_t mac[16];
    const ASN1OBJID* used = nullptr;
    if (make_new_universal_cmac(prot, m.first(32), data, data2, used, mac)) return kErrRefused;
    if (!(alg.algorithm == *used) || !azu::crypto::equal_ct(ByteView(mac, stored.numocts), ByteView(stored.data, stored.numocts)))
      return kErrRefused;
    return 0u;
  };
  if (masks.present & KC_VPM_MAC)
    if (uint32_t st = check_mac(m.subspan(32), ByteView(masks.encryptionParams.data, masks.encryptionParams.numocts),
                                masks.macAlgorithm, masks.mac))
      return st;
  if (secondary) {
    SecureBytes key2, inner;
    ALG_ID alg2 = 0;
    LPCRYPT_PARAMS cipher2 = nullptr;
    if (uint32_t st = container_key(cp->secondary_encryption_carrier, key2, alg2, cipher2)) return st;
    const ASN1VAdaPrivateMasksEncV2Params& sp = pp.secondaryEncParams;
    // plain is still the inner layer's record at this point, and it is opened with the salt from
    // M[20] on, as format_vada sealed it.
    if (uint32_t st = decrypt_key_data_container(key2, is_foreign_alg(alg2), ByteView(sp.seed.data, 64),
                                                 static_cast<uint32_t>(sp.keyCounter - 1), m.subspan(20), plain, inner))
      return st;
    plain.swap(inner);
  }
  // Without length parameters the whole plaintext is the first key and there is no second one.
  size_t n0 = plain.size(), n1 = 0;
  if (keys.present & KC_VPK_LENGTH_PARAMS) {
    if (keys.present & KC_VPK_MAC)
      if (uint32_t st = check_mac(ByteView(keys.encryptedKeys.data, keys.encryptedKeys.numocts),
                                  ByteView(keys.lengthParams.data, keys.lengthParams.numocts), keys.macAlgorithm, keys.mac))
        return st;
    ASN1VAdaPrivateKeysLengthParams lp{};
    xd_setp(actx.get(), keys.lengthParams.data, keys.lengthParams.numocts);
    if (asn1D_VAdaPrivateKeysLengthParams(actx.get(), &lp, ASN1_EXPLICIT, 0) != 0) return kErrRefused;
    // Negative values and broken bytes are refused before the conversion to unsigned, and the two
    // lengths must add up exactly to the plaintext. For example, 256 and 256 bits need 64 bytes
    // and give n0 = n1 = 32.
    if (lp.primaryKeyBits < 0 || lp.secondaryKeyBits < 0 || lp.primaryKeyBits % 8 || lp.secondaryKeyBits % 8 ||
        static_cast<uint64_t>(lp.primaryKeyBits / 8 + lp.secondaryKeyBits / 8) != plain.size())
      return kErrRefused;
    n0 = static_cast<size_t>(lp.primaryKeyBits / 8);
    n1 = static_cast<size_t>(lp.secondaryKeyBits / 8);
  }
  if (!length_fits(cp->keys[0].alg, n0) || (n1 && !length_fits(cp->keys[1].alg, n1))) return kErrRefused;
  // Both keys are unmasked from the start of m, so each may be at most as long as m; a longer one
  // would read past its end.
  if (n0 > m.size() || n1 > m.size()) return kErrRefused;
  Copies c;
  for (int i = 0; i < (n1 ? 2 : 1); ++i) {
    // The second value starts right behind the first, at offset n0.
    const uint8_t* v = plain.data() + (i == 0 ? 0 : n0);
    size_t n = i == 0 ? n0 : n1;
    if (CreateKeyMaterialMasked(v, m.data(), n, KEY_MATERIAL_MASK_XOR, cp->keys[i].params, &c.k[i])) return kErrRefused;
    KeyMaterialSetAlgorithm(c.k[i], cp->keys[i].alg);
    const uint32_t kind = key_material_kind(cp->keys[i].alg);
    // The key was stored under XOR and is now moved to the rule its algorithm works with, such as
    // the multiplicative one for curve keys. Algorithms that use XOR anyway skip the step.
    if (kind != KEY_MATERIAL_MASK_XOR && RemaskKeyMaterialAny(c.k[i], kind, nullptr)) return kErrRefused;
    if (verify_fp(cp->keys[i], c.k[i])) return kErrRefused;
  }
  // Every MAC holds: the random state may seed the generator now.
  if (uint32_t st = init_prsg_in_carrier(cp, m.last(kMinVadaMask))) return st;
  // The counter and seed from the file replace those in cp once the keys are verified, so cp
  // describes the container layer that the loaded files really use.
  if (by_container) {
    cp->encryption_counter = static_cast<uint32_t>(ep.keyCounter);
    std::memcpy(cp->encryption_seed, ep.seed.data, 64);
  }
  if (secondary) {
    cp->secondary_encryption_counter = static_cast<uint32_t>(pp.secondaryEncParams.keyCounter);
    std::memcpy(cp->secondary_encryption_seed, pp.secondaryEncParams.seed.data, 64);
  }
  install(cp, c.k[0], c.k[1]);
  c.k[0] = c.k[1] = nullptr;
  return 0;
}

}  // namespace

// The new format is tested first and so wins over the foreign one. An RSA key under password
// protection with header version 4 goes to vada on a soft position whose reader does not report
// the flag; with another header version it goes to foreign. load_master makes its own choice from
// the header version and the file's content, so changes here must stay readable there.
KeyFormat choose_key_format(KCAR_CURRENT_PARAMS* cp, const KCAR_SET_INFO& set) {
  int flag0 = 0;
  // A null container or a failing query counts as the flag not being set, which leaves the new
  // format possible.
  bool support0 = cp && rdr_get_support_flag(cp->reader, 0, &flag0) == 0 && flag0 != 0;
  const bool soft_position = !cp || (cp->auth_kind[0] & 0xFu) == 0;
  if (soft_position && !support0 &&
      (set.protection_kind == KCAR_PROTECTION_PASSWORD || set.protection_kind == KCAR_PROTECTION_CONTAINER) &&
      set.header_version == 4)
    return KeyFormat::vada;
  if (is_foreign_alg(set.keys[0].alg)) return KeyFormat::foreign;
  return KeyFormat::gost;
}

uint32_t format_master(RZ_CALL_CTX_* ctx, KCAR_CURRENT_PARAMS* cp, const KCAR_SET_INFO& set,
                       const KCAR_SAVED_PASSWORD* password, std::vector<uint8_t>& key_record,
                       std::vector<uint8_t>& mask_record) {
  // Both records are emptied first, so a call refused early does not leave the content of a
  // previous one behind.
  key_record.clear();
  mask_record.clear();
  // Slot 0 must hold private material for every format, even for a split container, whose key file
  // then receives a fresh key instead.
  if (!set.keys[0].priv) return kErrRefused;
  switch (choose_key_format(cp, set)) {
    case KeyFormat::vada: return format_vada(ctx, cp, set, password, key_record, mask_record);
    case KeyFormat::gost: return format_gost(ctx, cp, set, password, key_record, mask_record);
    default: return format_foreign(ctx, cp, set, password, key_record, mask_record);
  }
}

// Hashes a seed of any length from 44 bytes up to the 32 bytes of Streebog-256 and seeds the
// container's generator with them. The generator is created on first use and stays with cp; later
// calls seed the same one again.
uint32_t init_prsg_in_carrier(KCAR_CURRENT_PARAMS* cp, ByteView seed) {
  if (seed.size() < kMinVadaMask) return kErrInvalidParameter;
  if (!cp->prsg) {
    cp->prsg = azu::crypto::CreatePRSGenerator();
    if (!cp->prsg) return kErrInternal;
  }
  azu::crypto::Bytes d;
  if (azu::crypto::hash_data(azu::crypto::hash_alg::streebog256, seed, d)) return kErrInternal;
  uint32_t st = azu::crypto::DSRFInitRSG(cp->prsg, d.data(), d.size());
  // The digest determines the generator's state, so it is wiped whether or not seeding succeeded.
  azu::crypto::wipe(d.data(), d.size());
  return st ? kErrInternal : 0;
}

// The password algorithm of the protection selects the MAC: Kuznyechik for the Russian set,
// AES-256 for the foreign one. data and data2 are processed as one message without a separator.
// mac_alg and the full 16 bytes of out are set on success; shortening the MAC is left to the
// callers.
uint32_t make_new_universal_cmac(const KCAR_PROTECTION_PARAMS& protection, ByteView key, ByteView data, ByteView data2,
                                 const ASN1OBJID*& mac_alg, uint8_t out[16]) {
  if (!protection.algorithm || !out || key.size() != 32) return kErrInvalidParameter;
  if (*protection.algorithm == oid::auth_password_pbkdf2_russian) {
    azu::crypto::Bytes mac;
    if (uint32_t st = get_imito_4(key, AZU_ALG_KUZNYECHIK, protection.cipher_params, data, data2, mac)) return st;
    std::memcpy(out, mac.data(), 16);
    mac_alg = &oid::cipher_kuznyechik;
    return 0;
  }
  if (*protection.algorithm == oid::auth_password_pbkdf2_foreign) {
    azu::crypto::Omac mac;
    if (azu::crypto::Omac::create(azu::crypto::BlockAlg::aes256, key, mac)) return kErrInternal;
    // Empty parts are left out, so an absent second part gives the same MAC as a message of data
    // alone.
    if ((!data.empty() && mac.update(data)) || (!data2.empty() && mac.update(data2))) return kErrInternal;
    if (mac.final(MutableBytes(out, 16))) return kErrInternal;
    // This identifier is written into the records and check_mac compares it on load, so a
    // different value here would make existing files unreadable.
    mac_alg = &oid::aes256_ccm;
    return 0;
  }
  return kErrInvalidParameter;
}

namespace {

// One export record: KExp15 with Kuznyechik under a 64-byte key (MAC key, then encryption key) and
// an 8-byte IV, or AES-256-GCM under a 32-byte key and a 12-byte nonce.
uint32_t wrap_record(bool gost, ByteView key, ByteView iv, ByteView data, SecureBytes& out) {
  if (data.empty()) return kErrInvalidParameter;
  ASN1GostKeyTransportKExp15 rec{};
  azu::crypto::Bytes enc;
  uint8_t tag[16];
  if (gost) {
    if (key.size() != 64 || iv.size() != 8) return kErrInternal;
    // kexp15 returns the ciphertext with its 16-byte MAC appended. For 32 bytes of data, enc has
    // bytes 0..31 for the data field and 32..47 for the MAC field.
    if (uint32_t st = azu::crypto::kexp15(azu::crypto::BlockAlg::kuznyechik, data, key.first(32), key.subspan(32, 32), iv, enc))
      return st;
    rec.iv = {8, iv.data()};
    rec.data = {static_cast<uint32_t>(data.size()), enc.data()};
    rec.mac = {16, enc.data() + data.size()};
  } else {
    if (key.size() != 32 || iv.size() != 12) return kErrInternal;
    if (uint32_t st = azu::crypto::aes256_gcm_encrypt(key, iv, {}, data, enc, MutableBytes(tag, 16))) return st;
    rec.iv = {12, iv.data()};
    rec.data = {static_cast<uint32_t>(enc.size()), enc.data()};
    rec.mac = {16, tag};
  }
  int st = 0;
  // rec points into enc and tag, so the encoding must be finished before enc is wiped.
  std::vector<uint8_t> der = encode(azu::asn1::enc_GostKeyTransportKExp15, rec, st);
  azu::crypto::wipe(enc.data(), enc.size());
  if (st < 0) return kErrInternal;
  out.assign(der.begin(), der.end());
  return 0;
}

// The inverse; own_iv is the key's initial vector (the AES-GCM import decrypts with it).
uint32_t unwrap_record(bool gost, ByteView key, ByteView own_iv, ByteView blob, SecureBytes& out) {
  Asn1Ctx actx;
  if (!actx.ok) return kErrNoMemory;
  ASN1GostKeyTransportKExp15 rec{};
  xd_setp(actx.get(), blob.data(), blob.size());
  // The record has to fill the blob completely; bytes left over after it are treated as bad data.
  if (asn1D_GostKeyTransportKExp15(actx.get(), &rec, ASN1_EXPLICIT, 0) != 0 || xd_getpos(actx.get()) != blob.size())
    return 0x80090005u;
  if (rec.data.numocts == 0 || rec.mac.numocts != 16) return 0x80090005u;
  if (gost) {
    if (rec.iv.numocts != 8) return 0x80090005u;
    // kimp15 expects ciphertext and MAC in one piece, so the two fields are joined again in the
    // order kexp15 produced them.
    SecureBytes joined(rec.data.data, rec.data.data + rec.data.numocts);
    joined.insert(joined.end(), rec.mac.data, rec.mac.data + 16);
    out.assign(rec.data.numocts, 0);
    return azu::crypto::kimp15(azu::crypto::BlockAlg::kuznyechik, joined, key.first(32), key.subspan(32, 32),
                               ByteView(rec.iv.data, 8), MutableBytes(out.data(), out.size()));
  }
  if (rec.iv.numocts != 12) return 0x80090005u;
  // The IV from the record is checked for its length, but decryption runs with own_iv, so the salt
  // buffer must be the one used for writing.
  return azu::crypto::aes256_gcm_decrypt(key, own_iv, {}, ByteView(rec.data.data, rec.data.numocts),
                                         ByteView(rec.mac.data, 16), out);
}

}  // namespace

// Derives a layer key in four steps: an HMAC of the seed under the container key, one tree step
// with the high counter bits, one with the low bits, and a last one with the first 8 salt bytes.
// The result is 64 bytes for the GOST record (MAC key, then encryption key) or 32 for AES-GCM.
uint32_t make_enc2_encryption_key(ByteView container_key, bool foreign, ByteView seed, uint32_t counter_minus_one,
                                  ByteView salt, SecureBytes& out) {
  if (container_key.empty() || seed.size() != 64 || salt.size() < 8) return kErrInternal;
  uint8_t h[64];
  if (azu::crypto::hmac(foreign ? azu::crypto::hash_alg::sha512 : azu::crypto::hash_alg::streebog512, container_key, seed,
                        MutableBytes(h, 64)))
    return kErrInternal;
  const uint32_t prf = foreign ? azu::crypto::hash_alg::sha256 : azu::crypto::hash_alg::streebog256;
  // Just the first half of the 64-byte HMAC value becomes the root key; the plain array is then
  // wiped.
  SecureBytes k0(h, h + 32), k1(32), k2(32);
  azu::crypto::wipe(h, sizeof h);
  auto level_seed = [](uint32_t v) {
    // Four zero bytes, then the value with its least significant byte first: 0x2000 becomes 00 00
    // 00 00 00 20 00 00. The layout enters the derivation, so changing it changes every key.
    std::vector<uint8_t> s(8, 0);
    for (int i = 0; i < 4; ++i) s[4 + i] = static_cast<uint8_t>(v >> (8 * i));
    return s;
  };
  static const uint8_t l1[] = {'l', 'e', 'v', 'e', 'l', '1'}, l2[] = {'l', 'e', 'v', 'e', 'l', '2'},
                       ex[] = {'e', 'x', 'p', 'o', 'r', 't'};
  // The two masks cut the 26-bit value into 13 high and 13 low bits. For 0x2005 level 1 takes
  // 0x2000 and level 2 takes 5, so 8192 neighbouring counters share one level 1 key.
  if (azu::crypto::kdf_tree(prf, k0, ByteView(l1, 6), level_seed(counter_minus_one & 0x3FFE000u), 1, MutableBytes(k1.data(), 32)) ||
      azu::crypto::kdf_tree(prf, k1, ByteView(l2, 6), level_seed(counter_minus_one & 0x1FFFu), 1, MutableBytes(k2.data(), 32)))
    return kErrInternal;
  out.assign(foreign ? 32 : 64, 0);
  if (azu::crypto::kdf_tree(prf, k2, ByteView(ex, 6), salt.first(8), 1, MutableBytes(out.data(), out.size()))) {
    // out was already sized for the result, so it is emptied to keep a caller from taking zeros
    // for a key.
    out.clear();
    return kErrInternal;
  }
  return 0;
}

// A container layer reads the seed at salt[0..7] and the IV from salt[8] on (12 bytes at most).
constexpr size_t kContainerSalt = 20;

uint32_t encrypt_key_data_container(ByteView container_key, bool foreign, ByteView seed, uint32_t counter_minus_one,
                                    ByteView salt, ByteView data, SecureBytes& out) {
  // The salt is read up to offset 8 + 12, so shorter buffers are refused before any subspan is
  // taken.
  if (salt.size() < kContainerSalt) return kErrInternal;
  SecureBytes key;
  if (uint32_t st = make_enc2_encryption_key(container_key, foreign, seed, counter_minus_one, salt, key)) return st;
  // The IV is 12 bytes for AES-GCM and 8 for KExp15, in both cases directly behind the 8 salt
  // bytes used for the key.
  return wrap_record(!foreign, key, salt.subspan(8, foreign ? 12 : 8), data, out);
}

uint32_t decrypt_key_data_container(ByteView container_key, bool foreign, ByteView seed, uint32_t counter_minus_one,
                                    ByteView salt, ByteView blob, SecureBytes& out) {
  if (salt.size() < kContainerSalt) return kErrInternal;
  SecureBytes key;
  if (uint32_t st = make_enc2_encryption_key(container_key, foreign, seed, counter_minus_one, salt, key)) return st;
  // Twelve bytes are passed in either case. The GOST branch ignores them and takes the 8-byte IV
  // from the record itself.
  return unwrap_record(!foreign, key, salt.subspan(8, 12), blob, out);
}

// The password counterpart of encrypt_key_data_container: it produces the same kind of record, but
// the key comes from PBKDF2 with M[0..31] as salt and the IV starts at M[32]. A null password is
// handed on to the derivation as it is.
uint32_t encrypt_key_data(const KCAR_PROTECTION_PARAMS& protection, ByteView salt, const char* password, uint32_t form,
                          ByteView data, SecureBytes& out) {
  if (salt.size() < kMinVadaMask) return kErrInternal;
  if (data.empty()) return kErrInvalidParameter;
  ASN1GostKeyTransportKExp15 rec{};
  SecureBytes key;
  azu::crypto::Bytes enc;
  uint8_t tag[16];
  if (protection.algorithm && *protection.algorithm == oid::auth_password_pbkdf2_russian) {
    // One derivation yields 64 bytes, of which the first half is the MAC key and the second the
    // encryption key.
    if (uint32_t st = EvaluatePBKDF2TxtPassWord(password, form, salt.first(32), AZU_ALG_SECRET_512, key)) return st;
    ByteView iv = salt.subspan(32, 8);
    if (uint32_t st = azu::crypto::kexp15(azu::crypto::BlockAlg::kuznyechik, data, ByteView(key.data(), 32),
                                          ByteView(key.data() + 32, 32), iv, enc))
      return st;
    rec.iv = {8, iv.data()};
    rec.data = {static_cast<uint32_t>(data.size()), enc.data()};
    rec.mac = {16, enc.data() + data.size()};
  } else if (protection.algorithm && *protection.algorithm == oid::auth_password_pbkdf2_foreign) {
    if (uint32_t st = EvaluatePBKDF2TxtPassWord(password, form, salt.first(32), CALG_AES_256, key)) return st;
    ByteView nonce = salt.subspan(32, 12);
    if (uint32_t st = azu::crypto::aes256_gcm_encrypt(key, nonce, {}, data, enc, MutableBytes(tag, 16))) return st;
    rec.iv = {12, nonce.data()};
    rec.data = {static_cast<uint32_t>(enc.size()), enc.data()};
    rec.mac = {16, tag};
  } else {
    // An unset or unknown password algorithm has no record form; decrypt_key_data answers with the
    // same code.
    return 0x8009000Du;
  }
  int st = 0;
  std::vector<uint8_t> der = encode(azu::asn1::enc_GostKeyTransportKExp15, rec, st);
  azu::crypto::wipe(enc.data(), enc.size());
  if (st < 0) return kErrInternal;
  out.assign(der.begin(), der.end());
  return 0;
}

// The same split by algorithm as in encrypt_key_data; salt must be the buffer the record was made
// with, since the key and the AES-GCM nonce come from it and not from the record.
uint32_t decrypt_key_data(const KCAR_PROTECTION_PARAMS& protection, ByteView salt, const char* password, uint32_t form,
                          ByteView blob, SecureBytes& out) {
  if (salt.size() < kMinVadaMask) return kErrInternal;
  Asn1Ctx actx;
  if (!actx.ok) return kErrNoMemory;
  ASN1GostKeyTransportKExp15 rec{};
  xd_setp(actx.get(), blob.data(), blob.size());
  if (asn1D_GostKeyTransportKExp15(actx.get(), &rec, ASN1_EXPLICIT, 0) != 0 || xd_getpos(actx.get()) != blob.size())
    return 0x80090005u;
  if (rec.data.numocts == 0 || rec.mac.numocts != 16) return 0x80090005u;
  SecureBytes key;
  if (protection.algorithm && *protection.algorithm == oid::auth_password_pbkdf2_russian) {
    // The form of the record is checked before the password derivation, so a malformed one fails
    // without that work.
    if (rec.iv.numocts != 8) return 0x80090005u;
    if (uint32_t st = EvaluatePBKDF2TxtPassWord(password, form, salt.first(32), AZU_ALG_SECRET_512, key)) return st;
    SecureBytes joined(rec.data.data, rec.data.data + rec.data.numocts);
    joined.insert(joined.end(), rec.mac.data, rec.mac.data + 16);
    // KExp15 does not change the length, so out is sized from the data field and kimp15 fills it
    // in place.
    out.assign(rec.data.numocts, 0);
    return azu::crypto::kimp15(azu::crypto::BlockAlg::kuznyechik, joined, ByteView(key.data(), 32),
                               ByteView(key.data() + 32, 32), ByteView(rec.iv.data, 8), MutableBytes(out.data(), out.size()));
  }
  if (protection.algorithm && *protection.algorithm == oid::auth_password_pbkdf2_foreign) {
    if (rec.iv.numocts != 12) return 0x80090005u;
    if (uint32_t st = EvaluatePBKDF2TxtPassWord(password, form, salt.first(32), CALG_AES_256, key)) return st;
    // The nonce is the key's own (the salt buffer's), as it was when the record was made.
    return azu::crypto::aes256_gcm_decrypt(key, salt.subspan(32, 12), {}, ByteView(rec.data.data, rec.data.numocts),
                                           ByteView(rec.mac.data, 16), out);
  }
  return 0x8009000Du;
}

// Reads the key file and works out its format: with header version 4 the new one is tried first,
// then the foreign one if the algorithm allows it, and finally the GOST one. The chosen loader
// reads the mask file itself. kf and actx live until it returns, as the decoded structures may
// refer to their memory.
uint32_t load_master(RZ_CALL_CTX_* ctx, void* hprov, KCAR_CURRENT_PARAMS* cp, bool second) {
  if (!cp) return kErrInvalidParameter;
  if (cp->header_version == 1) return kErrRefused;
  if (cp->protection_kind == KCAR_PROTECTION_SPLIT || cp->protection_kind == KCAR_PROTECTION_OTHER) return kErrBadContainer;
  FileBytes kf(ctx);
  if (uint32_t st = car_read_linear_file(ctx, hprov, cp, second ? RDR_FILE_PRIMARY2 : RDR_FILE_PRIMARY, RZ_MEM_KEY, &kf.p, &kf.n))
    return st;
  if (kf.n == 0) return kErrBadContainer;
  Asn1Ctx actx;
  if (!actx.ok) return kErrNoMemory;
  rtSetDecodeInPlace(actx.get(), 1);
  if (cp->header_version == 4) {
    ASN1VAdaPrivateKeys v{};
    xd_setp(actx.get(), kf.p, kf.n);
    // A file that does not decode as the new format is no error yet, since the other formats are
    // tried next. One that does decode but names another algorithm identifier is rejected at once.
    if (asn1D_VAdaPrivateKeys(actx.get(), &v, ASN1_EXPLICIT, 0) == 0) {
      if (!(v.keysAlgorithm.algorithm == oid::private_keys_v4)) return kErrBadKeyFile;
      return load_vada(ctx, hprov, cp, second, v);
    }
  }
  if (is_foreign_alg(cp->keys[0].alg) && !(cp->container_flags & KCAR_CONTAINER_GOST_FORCED)) {
    uint32_t st = 0;
    // st tells a foreign file with unusable content from a good one; in the first case the load
    // ends here and does not fall back to the GOST format.
    if (is_foreign_key_file(kf.p, kf.n, st)) return st ? st : load_foreign(ctx, hprov, cp, second, kf.p, kf.n);
  }
  ASN1GostPrivateKeys g{};
  // The context was used by the earlier attempt, so it is set back to the start of the file.
  xd_setp(actx.get(), kf.p, kf.n);
  if (asn1D_GostPrivateKeys(actx.get(), &g, ASN1_EXPLICIT, 0) != 0) return kErrBadKeyFile;
  if ((g.present & KC_GPK_MAC) && g.keysMac.numocts < 4) return kErrBadKeyFile;
  // The header announces a second key that the file does not contain. This gets its own status, so
  // that callers can tell it from a damaged file.
  if (!(g.present & KC_GPK_SECONDARY) && cp->keys[1].key_spec != 0) return kErrNoSecondaryKey;
  return load_gost(ctx, hprov, cp, second, g);
}

// On success the caller owns *pub and must destroy it. RSA and Ed25519 have their own derivations;
// all other algorithms go through public_from_private.
uint32_t get_public_material_from_private(ALG_ID alg, const KEY_MATERIAL* priv, KEY_MATERIAL** pub) {
  if (!priv || !pub) return kErrInternal;
  *pub = nullptr;
  if (alg == CALG_RSA_SIGN || alg == CALG_RSA_KEYX) return rsa_public_material(priv, pub);
  if (alg != AZU_ALG_EDDSA) return public_from_private(priv, pub) ? kErrInternal : 0;
  SecureBytes seed;
  uint8_t point[azu::crypto::ED25519_PUBLIC_LEN];
  // The private value is unmasked into a SecureBytes just for the point computation. The chain
  // stops at the first failure, and the three cases share one status.
  if (UnmaskKeyMaterial(priv, seed) ||
      azu::crypto::EllipticEdDSAPublicKey(seed.data(), seed.size(), point) ||
      CreateKeyMaterial(point, sizeof point, KEY_MATERIAL_KIND_PUBLIC, KEY_MATERIAL_MASK_XOR, nullptr, pub))
    return kErrInternal;
  KeyMaterialSetAlgorithm(*pub, alg);
  return 0;
}

// Seeds the generator from the GOST mask file alone: the key file is not read and no password is
// asked for. The masks still have to pass their MAC before they are used.
uint32_t load_random(RZ_CALL_CTX_* ctx, void* hprov, KCAR_CURRENT_PARAMS* cp, bool second) {
  if (!cp) return kErrInvalidParameter;
  FileBytes mf(ctx);
  Asn1Ctx actx;
  ASN1GostPrivateMasks masks{};
  if (uint32_t st = read_gost_mask(ctx, hprov, cp, second, mf, actx, masks)) return st;
  return seed_from_gost_masks(cp, masks);
}

// The counterpart of install: it destroys the copies that a load put into the slots and leaves
// private keys that came from elsewhere alone. Clearing the pointer and the mark makes a second
// call harmless.
void clear_unmasked_keys_info(KCAR_CURRENT_PARAMS* cp) {
  if (!cp) return;
  for (KCAR_KEY_INFO& k : cp->keys) {
    if (k.loaded_copy) {
      DestroyKeyMaterial(k.priv);
      k.priv = nullptr;
      k.loaded_copy = false;
    }
  }
}

}  // namespace kcont
