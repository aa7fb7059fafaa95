// Key objects: container keys (generated, or taken by key spec) and imported public keys; their
// parameters; the public key of a container key as CERT_PUBLIC_KEY_INFO.
#include <openssl/evp.h>
#include <openssl/x509.h>

#include "azu/asn1/objid.h"
#include "azu/crypto/ec.h"
#include "azu/crypto/engine.h"
#include "azu/crypto/engine_keys.h"
#include "core.h"
#include "kcar/fkc.h"

namespace azu::capi::prov {
namespace {

using asn1::Reader;

// What an HCRYPTKEY points to. key_spec decides how CryptGetKeyParam answers: a container key is
// looked up again by its spec through the owner's session, an imported key (spec 0) answers from
// alg and pub. No private key material is kept here.
struct Key {
  static constexpr uint32_t kMagic = 0x4B455931u;  // "KEY1"
  uint32_t magic = kMagic;
  Provider* owner = nullptr;  // one reference held
  DWORD key_spec = 0;         // container keys; 0 for imported keys
  ALG_ID alg = 0;             // known for imported and generated keys
  std::vector<uint8_t> pub;   // GOST: x LE || y LE of an imported key
};

Key* key_of(HCRYPTKEY h) {
  auto* k = reinterpret_cast<Key*>(h);
  if (!k || k->magic != Key::kMagic) {
    CSP_SetLastError(AZU_E_INVALIDARG);
    return nullptr;
  }
  return k;
}

// The reference taken here keeps the provider and its session alive while the key handle exists;
// CryptDestroyKey gives it back.
BOOL hand_out(Provider* p, Key* k, HCRYPTKEY* ph) {
  provider_ref(p);
  k->owner = p;
  *ph = reinterpret_cast<HCRYPTKEY>(k);
  return TRUE;
}

// The parameter set of a new key: the exchange set XchA for 2001 and 2012-256 exchange keys, 35.1
// for their signature keys, tc26-512-A for 512-bit keys.
LPCRYPT_PARAMS new_key_params(DWORD type, DWORD key_spec) {
  // The type is tested first, so both keys of a 512-bit provider share one set; the key spec
  // matters for the other types.
  const char* oid = type == PROV_GOST_2012_512 ? "1.2.643.7.1.2.1.2.1"
                    : key_spec == AT_KEYEXCHANGE ? "1.2.643.2.2.36.0"
                                                 : "1.2.643.2.2.35.1";
  std::optional<ASN1OBJID> o = asn1::oid_from_text(oid);
  return o ? crypt_params_curve_by_oid(&*o) : nullptr;
}

DWORD public_bytes(const KEY_MATERIAL* pub, std::vector<uint8_t>& out) {
  const uint8_t* b = nullptr;
  size_t n = 0;
  if (pub == nullptr || KeyMaterialPublicBytes(pub, &b, &n)) return AZU_NTE_BAD_KEY;
  // A copy, so callers can destroy the key material straight after.
  out.assign(b, b + n);
  return 0;
}

// The GOST public-key OIDs and their key algorithms.
ALG_ID gost_key_alg_of_oid(const std::string& oid) {
  // These OIDs do not tell exchange keys from signature keys, so an imported key gets the
  // signature algorithm of its family.
  if (oid == "1.2.643.2.2.19") return 0x2E23u;
  if (oid == "1.2.643.7.1.1.1.1") return 0x2E49u;
  if (oid == "1.2.643.7.1.1.1.2") return 0x2E3Du;
  return 0;
}

// The curve of GOST key parameters SEQUENCE { publicKeyParamSet, ... }.
LPCRYPT_PARAMS gost_params_of(const CRYPT_OBJID_BLOB& b) {
  Input in(b.pbData, b.cbData);
  Reader seq;
  if (in.r.enter(ASN1_TAG_SEQUENCE, seq)) return nullptr;
  ASN1OBJID oid{};
  // Only the first OID, the curve, is read; what follows it in the sequence is not looked at.
  if (asn1::get_oid(seq, oid)) return nullptr;
  return crypt_params_curve_by_oid(&oid);
}

// x LE || y LE from the OCTET STRING inside the key's BIT STRING.
bool gost_point_of(const CRYPT_BIT_BLOB& b, size_t coord_len, std::vector<uint8_t>& out) {
  Input in(b.pbData, b.cbData);
  const uint8_t* p = nullptr;
  size_t n = 0;
  // The point must fill the octet string exactly, with nothing after it: 64 bytes for 32-byte
  // coordinates, 128 for 64-byte ones.
  if (in.r.primitive(ASN1_TAG_OCTET_STRING, p, n) || !in.r.at_end() || n != 2 * coord_len) return false;
  out.assign(p, p + n);
  return true;
}

}  // namespace

BOOL public_key_info_of_der(const std::vector<uint8_t>& der, PCERT_PUBLIC_KEY_INFO info, DWORD* pcb) {
  Input in(der.data(), der.size());
  Reader seq;
  AlgId alg;
  const uint8_t* p = nullptr;
  size_t n = 0;
  BitBlob bits;
  // The encoding is parsed before deliver is called, so a malformed one answers NTE_FAIL even when
  // only the size is asked for.
  if (in.r.enter(ASN1_TAG_SEQUENCE, seq) || get_algid(seq, alg) || seq.primitive(ASN1_TAG_BIT_STRING, p, n) ||
      dec_bitblob(seq, p, n, bits))
    return fail(AZU_NTE_FAIL);
  return deliver(info, pcb, [&](Flat& f) {
    auto* out = f.make<CERT_PUBLIC_KEY_INFO>();
    put_algid(f, out->Algorithm, alg);
    out->PublicKey.cbData = static_cast<DWORD>(bits.bits.n);
    out->PublicKey.pbData = f.bytes(bits.bits);
    out->PublicKey.cUnusedBits = bits.unused;
  });
}

DWORD gost_public_key_of(const CERT_PUBLIC_KEY_INFO& spki, ALG_ID& alg, LPCRYPT_PARAMS& params,
                         std::vector<uint8_t>& xy_le) {
  alg = spki.Algorithm.pszObjId ? gost_key_alg_of_oid(spki.Algorithm.pszObjId) : 0;
  // NTE_BAD_ALGID means another kind of key, NTE_BAD_DATA a GOST key that does not parse.
  // CryptImportPublicKeyInfo relies on the difference: it goes on after the first and stops at the
  // second.
  if (alg == 0) return AZU_NTE_BAD_ALGID;
  params = gost_params_of(spki.Algorithm.Parameters);
  // The parameters come first because the curve's coordinate length fixes the size the point must
  // have.
  if (params == nullptr || params->curve == nullptr || !gost_point_of(spki.PublicKey, params->curve->coord_len, xy_le))
    return AZU_NTE_BAD_DATA;
  return 0;
}

DWORD gost_spki_der(LPCRYPT_PARAMS params, ALG_ID alg, const uint8_t* xy_le, size_t len, std::vector<uint8_t>& out) {
  // xy_le must be exactly two coordinates: with 32-byte coordinates len is 64, x is bytes 0 to 31
  // and y starts at half, which is 32.
  if (params == nullptr || params->curve == nullptr || len != 2 * params->curve->coord_len) return AZU_NTE_BAD_KEY;
  if (uint32_t e = crypto::ensure_gost_engine()) return e;
  const size_t half = len / 2;
  EVP_PKEY* key = make_engine_pubkey(params, xy_le, xy_le + half, half, alg);
  if (key == nullptr) return AZU_NTE_BAD_KEY;
  unsigned char* der = nullptr;
  // With der null, i2d_PUBKEY allocates the buffer itself, so it is copied out and then freed with
  // OPENSSL_free.
  int n = i2d_PUBKEY(key, &der);
  EVP_PKEY_free(key);
  if (n <= 0) return AZU_NTE_FAIL;
  out.assign(der, der + n);
  OPENSSL_free(der);
  return 0;
}

}  // namespace azu::capi::prov

using namespace azu::capi;
using namespace azu::capi::prov;

namespace {

// A key made on the card: a carrier with a weak generator gets 32 seed bytes of the provider's.
BOOL gen_card_key(Provider* p, Session* s, ALG_ID alg, DWORD spec, LPCRYPT_PARAMS params, DWORD flags, HCRYPTKEY* ph) {
  Call c(s->tc);
  uint32_t weak = 0;
  if (uint32_t r = kcar_is_bad_rng(*c, &s->handle, &weak)) return fail(r);
  // The seed stays empty for a carrier whose own generator is not weak, and then goes to the card
  // call as null with length 0.
  azu::SecureBytes seed(weak ? 32 : 0);
  if (weak && azu::crypto::system_random(seed.data(), seed.size()) != 0) return fail(AZU_NTE_FAIL);
  const uint32_t key_flags = (flags & CRYPT_EXPORTABLE) ? 0x1u : 0u;
  KEY_MATERIAL* pub = nullptr;
  if (uint32_t r = kcar_fkc_create_user_key(*c, &s->handle, nullptr, key_flags, params, alg, spec, nullptr,
                                            seed.empty() ? nullptr : seed.data(), static_cast<uint32_t>(seed.size()), &pub))
    return fail(r);
  auto* k = new (std::nothrow) Key;
  if (k == nullptr || public_bytes(pub, k->pub) != 0) {
    DestroyKeyMaterial(pub);
    delete k;
    return fail(AZU_NTE_NO_MEMORY);
  }
  DestroyKeyMaterial(pub);
  k->key_spec = spec;
  k->alg = alg;
  return hand_out(p, k, ph);
}

// The public key of a card key as DER SubjectPublicKeyInfo.
DWORD card_public_key_der(Session* s, DWORD spec, std::vector<uint8_t>& der) {
  Call c(s->tc);
  KEY_MATERIAL* pub = nullptr;
  LPCRYPT_PARAMS params = nullptr;
  if (!kcar_get_public_key(*c, &s->handle, spec, &pub, &params)) return c.error();
  KEY_MATERIAL_INFO mi{};
  std::vector<uint8_t> xy;
  DWORD e = KeyMaterialGetInfo(pub, &mi);
  if (e == 0) e = public_bytes(pub, xy);
  // xy and mi were filled before this, so the material can go whether or not those steps failed.
  DestroyKeyMaterial(pub);
  if (e == 0) e = gost_spki_der(params, mi.algorithm, xy.data(), xy.size(), der);
  return e;
}

}  // namespace

extern "C" {

BOOL CryptGenKey(HCRYPTPROV h, ALG_ID spec, DWORD flags, HCRYPTKEY* ph) {
  if (ph == nullptr) return fail(AZU_E_INVALIDARG);
  *ph = 0;
  Provider* p = nullptr;
  Session* s = session_of(h, true, &p);
  if (s == nullptr) return FALSE;
  if (spec != AT_KEYEXCHANGE && spec != AT_SIGNATURE) return fail(AZU_NTE_BAD_ALGID);
  // The algorithm follows from the provider type and the spec, not from the caller: AT_KEYEXCHANGE
  // on a PROV_GOST_2012_256 handle gives 0xAA46.
  const ALG_ID alg = key_alg_of(s->tc->type, spec);
  if (alg == 0) return fail(AZU_NTE_BAD_ALGID);
  LPCRYPT_PARAMS params = new_key_params(s->tc->type, spec);
  if (params == nullptr) return fail(AZU_NTE_BAD_ALGID);
  // A carrier that keeps keys on the card makes the pair itself; the path below makes it in memory
  // and then writes it to the container.
  if (kcar_keys_on_card(s->carrier())) return gen_card_key(p, s, alg, spec, params, flags, ph);
  KEY_MATERIAL* m = nullptr;
  if (uint32_t e = GenerateEllipticKeyMaterial(params, alg, &m)) return fail(e);
  auto* k = new (std::nothrow) Key;
  // The handle object and the public copy are ready before kcar_set_material, so running out of
  // memory here leaves the container untouched.
  if (k == nullptr || public_bytes(KeyMaterialGetPublic(m), k->pub) != 0) {
    DestroyKeyMaterial(m);
    delete k;
    return fail(AZU_NTE_NO_MEMORY);
  }
  Call c(s->tc);
  const uint32_t key_flags = (flags & CRYPT_EXPORTABLE) ? 0x1u : 0u;  // the upper half is not read
  const int ok = kcar_set_material(*c, &s->handle, s->carrier(), m, key_flags, params, alg, spec, nullptr, nullptr, 0);
  // The pair in memory is destroyed at once, whether or not the container took it.
  DestroyKeyMaterial(m);
  if (!ok) {
    delete k;
    return c.fail_last();
  }
  k->key_spec = spec;
  k->alg = alg;
  return hand_out(p, k, ph);
}

BOOL CryptGetUserKey(HCRYPTPROV h, DWORD spec, HCRYPTKEY* ph) {
  if (ph == nullptr) return fail(AZU_E_INVALIDARG);
  *ph = 0;
  Provider* p = nullptr;
  Session* s = session_of(h, true, &p);
  if (s == nullptr) return FALSE;
  if (spec != AT_KEYEXCHANGE && spec != AT_SIGNATURE) return fail(AZU_NTE_NO_KEY);
  // The header tells whether the key is there; the keys themselves are not loaded.
  uint8_t fp[8];
  if (DWORD e = container_fingerprint(s, spec, fp)) return fail(e);
  auto* k = new (std::nothrow) Key;
  if (k == nullptr) return fail(AZU_NTE_NO_MEMORY);
  // Only the spec is recorded here; alg stays 0 and pub empty, and CryptGetKeyParam asks the
  // container instead.
  k->key_spec = spec;
  return hand_out(p, k, ph);
}

BOOL CryptGetKeyParam(HCRYPTKEY hk, DWORD param, BYTE* pb, DWORD* pcb, DWORD flags) {
  Key* k = key_of(hk);
  if (k == nullptr) return FALSE;
  if (pcb == nullptr) return fail(AZU_E_INVALIDARG);
  if (flags) return fail(AZU_NTE_BAD_FLAGS);
  auto* s = static_cast<Session*>(k->owner->core);
  switch (param) {
    case KP_ALGID: {
      ALG_ID alg = k->alg;
      // For a container key the container's answer replaces k->alg, which is 0 in a handle from
      // CryptGetUserKey.
      if (k->key_spec != 0) {
        Call c(s->tc);
        if (!kcar_get_key_alg_id(*c, &s->handle, &alg, k->key_spec)) {
          DWORD e = c.error();
          return fail(e == AZU_NTE_BAD_KEYSET ? AZU_NTE_NO_KEY : e);
        }
      }
      return put_value(reinterpret_cast<const uint8_t*>(&alg), sizeof(alg), pb, pcb);
    }
    case KP_CERTIFICATE: {
      if (k->key_spec == 0) return fail(AZU_NTE_BAD_TYPE);
      Call c(s->tc);
      // A null pb asks for the size, so whatever *pcb holds is not passed on as a buffer length.
      uint32_t len = pb ? *pcb : 0;
      if (!kcar_get_certificate(*c, &s->handle, &len, pb, k->key_spec)) {
        DWORD e = c.error();
        // A short buffer gets the needed size back; other failures leave *pcb alone.
        if (e == AZU_ERROR_MORE_DATA) *pcb = len;
        return fail(e);
      }
      *pcb = len;
      return TRUE;
    }
    case KP_KEY_FP: {
      uint8_t fp[8];
      if (k->key_spec != 0) {
        if (DWORD e = container_fingerprint(s, k->key_spec, fp)) return fail(e);
      } else {
        // Imported RSA and ECDSA keys have no GOST fingerprint and no point in pub, so they stop
        // here.
        if (gost_family(k->alg) == 0) return fail(AZU_NTE_BAD_KEY);
        if (uint32_t r = kcont::get_fp_from_pubkey(k->alg, k->pub.data(), k->pub.size(), fp, sizeof(fp))) return fail(r);
      }
      return put_value(fp, sizeof(fp), pb, pcb);
    }
    default: return fail(AZU_NTE_BAD_TYPE);
  }
}

BOOL CryptSetKeyParam(HCRYPTKEY hk, DWORD param, const BYTE* pb, DWORD flags) {
  Key* k = key_of(hk);
  if (k == nullptr) return FALSE;
  // An imported key has no container to store a certificate in.
  if (param != KP_CERTIFICATE || k->key_spec == 0) return fail(AZU_NTE_BAD_TYPE);
  if (flags) return fail(AZU_NTE_BAD_FLAGS);
  if (pb == nullptr) return fail(AZU_E_INVALIDARG);
  // The certificate's own length, from its outer header.
  azu::asn1::Header hd;
  if (azu::asn1::parse_header(pb, 16, hd, false, false) || hd.tag != ASN1_TAG_SEQUENCE) return fail(AZU_NTE_BAD_DATA);
  // Header and content together: a certificate that starts 30 82 03 10 has a 4-byte header and 784
  // content bytes, so 788 bytes are stored.
  const auto len = static_cast<uint32_t>(hd.header_len + hd.content_len);
  auto* s = static_cast<Session*>(k->owner->core);
  Call c(s->tc);
  if (!kcar_set_certificate(*c, &s->handle, k, len, pb, k->key_spec)) return c.fail_last();
  return TRUE;
}

BOOL CryptDestroyKey(HCRYPTKEY hk) {
  Key* k = key_of(hk);
  if (k == nullptr) return FALSE;
  // The owner is read before the key is deleted, and its reference is given back last, as that may
  // end the provider.
  Provider* p = k->owner;
  k->magic = 0;
  delete k;
  if (p) provider_unref(p);
  return TRUE;
}

BOOL CryptExportPublicKeyInfo(HCRYPTPROV h, DWORD spec, DWORD enc, PCERT_PUBLIC_KEY_INFO info, DWORD* pcb) {
  if (pcb == nullptr) return fail(AZU_E_INVALIDARG);
  if (!encoding_ok(enc)) return fail(AZU_E_INVALIDARG);
  Session* s = session_of(h, true);
  if (s == nullptr) return FALSE;
  // This path reads the public key alone; the one below has to take a private copy too and
  // destroys it early.
  if (kcar_keys_on_card(s->carrier())) {
    std::vector<uint8_t> der;
    if (DWORD e = card_public_key_der(s, spec, der)) return fail(e);
    return public_key_info_of_der(der, info, pcb);
  }
  KEY_MATERIAL* priv = nullptr;
  KEY_MATERIAL* pub = nullptr;
  DWORD e = container_key_material(s, spec, &priv, &pub);
  // Only the public key is wanted: the private copy goes at once (its algorithm is the key's; the
  // public material may not carry one).
  KEY_MATERIAL_INFO key_info{};
  if (e == 0) e = KeyMaterialGetInfo(priv, &key_info);
  DestroyKeyMaterial(priv);
  // Tested only after the private copy is gone, so a failure does not leave it in memory.
  if (e) {
    DestroyKeyMaterial(pub);
    return fail(e);
  }
  KEY_MATERIAL_INFO mi{};
  std::vector<uint8_t> xy, der;
  e = KeyMaterialGetInfo(pub, &mi);
  if (e == 0) e = public_bytes(pub, xy);
  const ALG_ID alg = key_info.algorithm;
  DestroyKeyMaterial(pub);
  // The public material may come without parameters; those of the private key describe the same
  // curve.
  if (mi.params == nullptr) mi.params = key_info.params;
  if (e == 0) e = gost_spki_der(mi.params, alg, xy.data(), xy.size(), der);
  if (e) return fail(e);
  return public_key_info_of_der(der, info, pcb);
}

BOOL CryptImportPublicKeyInfo(HCRYPTPROV h, DWORD enc, PCERT_PUBLIC_KEY_INFO info, HCRYPTKEY* ph) {
  if (ph == nullptr || info == nullptr || info->Algorithm.pszObjId == nullptr) return fail(AZU_E_INVALIDARG);
  *ph = 0;
  if (!encoding_ok(enc)) return fail(AZU_E_INVALIDARG);
  Provider* p = nullptr;
  // A session is enough and no container is needed, so a CRYPT_VERIFYCONTEXT handle of a GOST type
  // can import a key.
  if (session_of(h, false, &p) == nullptr) return FALSE;
  const std::string oid = info->Algorithm.pszObjId;
  auto* k = new (std::nothrow) Key;
  if (k == nullptr) return fail(AZU_NTE_NO_MEMORY);
  LPCRYPT_PARAMS params = nullptr;
  const DWORD gost = gost_public_key_of(*info, k->alg, params, k->pub);
  if (gost == AZU_NTE_BAD_DATA) {
    delete k;
    return fail(gost);
  }
  // k->alg was set to 0 by gost_public_key_of. RSA and EC keys now get their algorithm from the
  // OID, with pub left empty, and other OIDs are refused.
  if (gost != 0) {
    // Other keys are known by their algorithm only (a certificate of theirs binds no container).
    k->alg = oid == "1.2.840.113549.1.1.1" ? CALG_RSA_KEYX : oid == "1.2.840.10045.2.1" ? CALG_ECDSA : 0;
    if (k->alg == 0) {
      delete k;
      return fail(AZU_NTE_BAD_ALGID);
    }
  }
  return hand_out(p, k, ph);
}

}  // extern "C"
