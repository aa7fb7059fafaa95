// The private-key operations of container keys: signatures (certificates and requests here, the
// message encoders through their seam) and the recipient key agreement of enveloped messages.
#include <algorithm>

#include "azu/crypto/ec.h"
#include "azu/crypto/hash.h"
#include "core.h"
#include "kcar/fkc.h"

namespace azu::capi::prov {
namespace {

// The signature algorithm OIDs of GOST R 34.10 with their hash and key family.
struct SignatureOid {
  const char* oid;
  ALG_ID hash;
  int family;
  // In bytes: r and s of 32 bytes each, or of 64 each for the 512-bit family.
  DWORD sig_len;
};
constexpr SignatureOid kSignatureOids[] = {
    {"1.2.643.2.2.3", CALG_GR3411, 1, 64},
    {"1.2.643.7.1.1.3.2", CALG_GR3411_2012_256, 2, 64},
    {"1.2.643.7.1.1.3.3", CALG_GR3411_2012_512, 3, 128},
};

const SignatureOid* signature_oid(LPCSTR oid) {
  if (oid == nullptr) return nullptr;
  for (const SignatureOid& s : kSignatureOids)
    if (std::strcmp(s.oid, oid) == 0) return &s;
  return nullptr;
}

ALG_ID hash_of_family(int family) {
  switch (family) {
    case 1: return CALG_GR3411;
    case 2: return CALG_GR3411_2012_256;
    case 3: return CALG_GR3411_2012_512;
    default: return 0;
  }
}

DWORD digest_of(ALG_ID alg, const std::vector<uint8_t>& data, std::vector<uint8_t>& out) {
  crypto::Hash h;
  if (uint32_t e = crypto::Hash::create(alg, h)) return e;
  if (uint32_t e = h.update({data.data(), data.size()})) return e;
  out.assign(h.length(), 0);
  return h.final({out.data(), out.size()});
}

DWORD encode_tbs(DWORD enc, LPCSTR type, const void* info, std::vector<uint8_t>& out) {
  DWORD n = 0;
  if (!CryptEncodeObject(enc, type, info, nullptr, &n)) return CSP_GetLastError();
  out.assign(n, 0);
  if (!CryptEncodeObject(enc, type, info, out.data(), &n)) return CSP_GetLastError();
  // The first call gave the size to allocate; the second sets n to the bytes written, and out is
  // cut to that.
  out.resize(n);
  return 0;
}

// SEQUENCE { tbs, AlgorithmIdentifier (OID, parameters absent), BIT STRING signature }.
std::vector<uint8_t> signed_encoding(const std::vector<uint8_t>& tbs, LPCSTR oid, const std::vector<uint8_t>& sig) {
  std::vector<uint8_t> oid_bytes;
  oid_contents(oid, oid_bytes);
  std::vector<uint8_t> alg = tlv(0x30, tlv(0x06, oid_bytes));
  // A BIT STRING starts with the count of unused bits, here 0, so a 64-byte signature has 65 bytes
  // of contents.
  std::vector<uint8_t> bits(1, 0);
  bits.insert(bits.end(), sig.begin(), sig.end());
  std::vector<uint8_t> body = tbs;
  body.insert(body.end(), alg.begin(), alg.end());
  std::vector<uint8_t> b = tlv(0x03, bits);
  body.insert(body.end(), b.begin(), b.end());
  return tlv(0x30, body);
}

}  // namespace

// The caller owns what comes back and must destroy it; pass a null pub when only the private key
// is wanted. On failure the outputs are null, so nothing is left to destroy.
DWORD container_key_material(Session* s, DWORD key_spec, KEY_MATERIAL** priv, KEY_MATERIAL** pub) {
  *priv = nullptr;
  if (pub) *pub = nullptr;
  if (key_spec != AT_KEYEXCHANGE && key_spec != AT_SIGNATURE) return AZU_NTE_NO_KEY;
  Call c(s->tc);
  // The carrier is checked before the key is read, so a failed check hands out no material.
  if (s->handle.check_carrier && !kcar_check_carrier(*c, &s->handle)) return c.error();
  if (!kcar_get_material_with_public(*c, &s->handle, s->carrier(), priv, pub, key_spec)) {
    DestroyKeyMaterial(*priv);
    *priv = nullptr;
    if (pub) {
      DestroyKeyMaterial(*pub);
      *pub = nullptr;
    }
    return c.error();
  }
  return 0;
}

DWORD sign_with_material(const KEY_MATERIAL* key, ALG_ID hash_alg, const uint8_t* digest, size_t digest_len,
                         std::vector<uint8_t>& sig) {
  KEY_MATERIAL_INFO mi{};
  if (key == nullptr || KeyMaterialGetInfo(key, &mi)) return AZU_NTE_NO_KEY;
  const int family = gost_family(mi.algorithm);
  // This comes before the hash test because hash_of_family gives 0 for an unknown family, and a
  // hash_alg of 0 would then match.
  if (family == 0) return AZU_NTE_BAD_KEY;
  // Key and hash must be of the same family: a 256-bit 2012 key with CALG_GR3411_2012_512 ends as
  // NTE_BAD_ALGID.
  if (hash_of_family(family) != hash_alg) return AZU_NTE_BAD_ALGID;
  return gost3410_sign_digest(key, digest, digest_len, sig);
}

DWORD sign_with_container_key(HCRYPTPROV prov, DWORD key_spec, ALG_ID hash_alg, const uint8_t* digest,
                              size_t digest_len, std::vector<uint8_t>& sig) {
  Session* s = session_of(prov, true);
  if (s == nullptr) return CSP_GetLastError();
  {
    Call c(s->tc);
    // Confirmation comes first on both paths, card or container, so a refusal ends the call before
    // the key is used. The inner scope ends this Call before the next one is made.
    uint32_t r = kcar_confirm_signature(*c, &s->handle, nullptr, hash_alg, digest, static_cast<uint32_t>(digest_len));
    if (r) return r;
  }
  if (kcar_keys_on_card(s->carrier())) {
    // The card signs (r || s little-endian, verified before it leaves); s || r big-endian here.
    Call c(s->tc);
    // 128 bytes fit the longest signature; len goes in as the room and comes back as the length,
    // 64 for a 256-bit key.
    std::vector<uint8_t> made(128);
    size_t len = made.size();
    if (!kcar_create_full_fkc_signature(*c, &s->handle, digest, digest_len, hash_alg, nullptr, key_spec, made.data(), &len))
      return c.error();
    sig.assign(made.begin(), made.begin() + static_cast<std::ptrdiff_t>(len));
    // One reversal of the whole buffer swaps the halves and turns the bytes of each: r0..r31
    // s0..s31 becomes s31..s0 r31..r0.
    std::reverse(sig.begin(), sig.end());
    return 0;
  }
  KEY_MATERIAL* priv = nullptr;
  if (DWORD e = container_key_material(s, key_spec, &priv, nullptr)) return e;
  DWORD e = sign_with_material(priv, hash_alg, digest, digest_len, sig);
  // Destroyed before the status is handed back, so a failed signature leaves no key material
  // behind either.
  DestroyKeyMaterial(priv);
  return e;
}

namespace {

// The agreement on the card: the peer's point as a public key blob, the mask the carrier's mode asks
// for, and the agreed key with the mask taken off again (32-bit words modulo 2^32).
DWORD agree_on_card(Session* s, DWORD key_spec, const ELLIPTIC_POINT* peer, const uint8_t* ukm_le, size_t ukm_len,
                    RecipientAgreement kind, azu::SecureBytes& out) {
  LPCRYPT_PARAMS params = EllipticPointParams(peer);
  if (params == nullptr || params->curve == nullptr) return AZU_NTE_BAD_DATA;
  const size_t len = params->curve->coord_len;
  // A 16-byte header, then x, then y. For 32-byte coordinates that is 80 bytes, and bits is 512
  // (0x200), so header bytes 12 to 15 are 00 02 00 00; the first twelve stay zero.
  std::vector<uint8_t> blob(16 + 2 * len, 0);
  const uint32_t bits = static_cast<uint32_t>(16 * len);
  for (int i = 0; i < 4; ++i) blob[12 + i] = static_cast<uint8_t>(bits >> (8 * i));
  if (GetEllipticPointCoordinates(peer, ELLIPTIC_FORM_WEIERSTRASS, blob.data() + 16, blob.data() + 16 + len) != 0)
    return AZU_NTE_BAD_DATA;
  Call c(s->tc);
  uint32_t mode = 0;
  if (!kcar_is_able_dh(*c, &s->handle, key_spec, &mode)) return c.error();
  // Mode 0 is refused as a key that cannot do the agreement. Mode 2 gets a random mask; for
  // another mode the mask goes in as zeros.
  if (mode == 0) return AZU_NTE_BAD_KEY;
  const size_t result = kind == RecipientAgreement::vko2012_512 ? 64 : 32;
  azu::SecureBytes mask(result), value(result);
  if (mode == 2 && crypto::system_random(mask.data(), mask.size()) != 0) return AZU_NTE_FAIL;
  if (uint32_t r = kcar_perform_dh(*c, &s->handle, key_spec, ukm_le, ukm_len, blob.data(), static_cast<uint32_t>(blob.size()),
                                   result, mask.data(), value.data()))
    return r;
  // Each word is unmasked on its own, with no borrow into the next: 5 minus 7 gives 0xFFFFFFFE.
  // memcpy is used because the byte buffers need not be aligned for 32-bit reads.
  for (size_t i = 0; i + 4 <= result; i += 4) {
    uint32_t v = 0, m = 0;
    std::memcpy(&v, value.data() + i, 4);
    std::memcpy(&m, mask.data() + i, 4);
    v -= m;
    std::memcpy(value.data() + i, &v, 4);
  }
  out = std::move(value);
  return 0;
}

}  // namespace

DWORD agree_with_material(const KEY_MATERIAL* key, const ELLIPTIC_POINT* peer, const uint8_t* ukm_le, size_t ukm_len,
                          RecipientAgreement kind, azu::SecureBytes& out) {
  KEY_MATERIAL_INFO mi{};
  if (key == nullptr || KeyMaterialGetInfo(key, &mi)) return AZU_NTE_NO_KEY;
  // The peer's point must use the key's own curve parameters; an agreement across two curves has
  // no meaning.
  if (!crypt_params_equal(EllipticPointParams(peer), mi.params)) return AZU_NTE_BAD_DATA;
  const int family = gost_family(mi.algorithm);
  switch (kind) {
    case RecipientAgreement::vko2001:
      if (family != 1) return AZU_NTE_BAD_KEY;
      return vko_gost3410_2001(key, peer, ukm_le, ukm_len, out);
    case RecipientAgreement::vko2012_256:
      // A 512-bit key may also agree on a 256-bit result, so families 2 and 3 both pass; the
      // 512-bit result below needs family 3.
      if (family != 2 && family != 3) return AZU_NTE_BAD_KEY;
      return vko_gost3410_2012(key, peer, ukm_le, ukm_len, CALG_GR3411_2012_256, out);
    case RecipientAgreement::vko2012_512:
      if (family != 3) return AZU_NTE_BAD_KEY;
      return vko_gost3410_2012(key, peer, ukm_le, ukm_len, CALG_GR3411_2012_512, out);
  }
  return AZU_NTE_BAD_KEY;
}

DWORD agree_with_container_key(HCRYPTPROV prov, DWORD key_spec, const ELLIPTIC_POINT* peer, const uint8_t* ukm_le,
                               size_t ukm_len, RecipientAgreement kind, azu::SecureBytes& out) {
  Session* s = session_of(prov, true);
  if (s == nullptr) return CSP_GetLastError();
  if (kcar_keys_on_card(s->carrier())) return agree_on_card(s, key_spec, peer, ukm_le, ukm_len, kind, out);
  KEY_MATERIAL* priv = nullptr;
  if (DWORD e = container_key_material(s, key_spec, &priv, nullptr)) return e;
  DWORD e = agree_with_material(priv, peer, ukm_le, ukm_len, kind, out);
  DestroyKeyMaterial(priv);
  return e;
}

DWORD sign_and_encode(DWORD enc, LPCSTR type, const void* info, LPCSTR sig_oid, const TbsSigner& signer,
                      std::vector<uint8_t>& out) {
  out.clear();
  if (info == nullptr || !encoding_ok(enc)) return AZU_E_INVALIDARG;
  // These types are small integers cast to LPCSTR, so they are compared as pointers; reading them
  // as text would touch an invalid address.
  if (type != X509_CERT_TO_BE_SIGNED && type != X509_CERT_REQUEST_TO_BE_SIGNED) return AZU_E_INVALIDARG;
  const SignatureOid* so = signature_oid(sig_oid);
  if (so == nullptr) return AZU_NTE_BAD_ALGID;
  std::vector<uint8_t> tbs;
  if (DWORD e = encode_tbs(enc, type, info, tbs)) return e;
  // GOST signatures have a fixed size, so the total is known before anything is signed.
  std::vector<uint8_t> sig(so->sig_len, 0);
  const auto total = static_cast<DWORD>(signed_encoding(tbs, so->oid, sig).size());
  std::vector<uint8_t> digest;
  if (DWORD e = digest_of(so->hash, tbs, digest)) return e;
  // The signer gets the total first and can turn the call down before the key is touched.
  // CryptSignAndEncodeCertificate uses this for size queries and short buffers.
  if (DWORD e = signer(so->hash, digest, total, sig)) return e;
  // Another length would make the total already given to the signer wrong.
  if (sig.size() != so->sig_len) return AZU_NTE_BAD_ALGID;
  out = signed_encoding(tbs, so->oid, sig);
  return 0;
}

}  // namespace azu::capi::prov

using namespace azu::capi;
using namespace azu::capi::prov;

extern "C" {

BOOL CryptSignAndEncodeCertificate(HCRYPTPROV h, DWORD spec, DWORD enc, LPCSTR type, const void* info,
                                   PCRYPT_ALGORITHM_IDENTIFIER sig_alg, const void* aux, BYTE* pb, DWORD* pcb) {
  if (pcb == nullptr || sig_alg == nullptr || aux != nullptr) return fail(AZU_E_INVALIDARG);
  if (session_of(h, true) == nullptr) return FALSE;
  std::vector<uint8_t> out;
  const bool size_only = pb == nullptr;
  DWORD need = 0;
  DWORD e = sign_and_encode(enc, type, info, sig_alg->pszObjId,
                            [&](ALG_ID hash, const std::vector<uint8_t>& digest, DWORD total, std::vector<uint8_t>& sig) {
                              need = total;
                              if (size_only || *pcb < total) return DWORD{AZU_ERROR_MORE_DATA};
                              return sign_with_container_key(h, spec, hash, digest.data(), digest.size(), sig);
                            },
                            out);
  // A nonzero need shows that the signer was reached and the total is known; the same status from
  // an earlier step leaves need at 0 and is reported as a failure.
  if (e == AZU_ERROR_MORE_DATA && need != 0) {
    *pcb = need;
    return size_only ? TRUE : fail(e);
  }
  if (e) return fail(e);
  // pb is not null here, since a size query has returned above, and out has the total length that
  // was checked against *pcb.
  std::memcpy(pb, out.data(), out.size());
  *pcb = static_cast<DWORD>(out.size());
  return TRUE;
}

}  // extern "C"
