// GOST R 34.10 signatures, key generation and the VKO key agreements.
#include <cstring>

#include <openssl/rand.h>

#include "azu/crypto/ec.h"
#include "azu/crypto/ec/internal.h"
#include "azu/crypto/hash.h"
#include "azu/status.h"

using azu::SecureBytes;
using namespace azu::crypto::ec;

namespace {

// e = hash (the curve's hash length, little-endian) mod q, 1 when 0.
Bn hash_to_e(LPCRYPT_PARAMS params, const uint32_t hash[ELLIPTIC_HASH_WORDS], const BIGNUM* q, BN_CTX* ctx) {
  uint8_t bytes[4 * ELLIPTIC_HASH_WORDS];
  for (unsigned i = 0; i < ELLIPTIC_HASH_WORDS; ++i)
    for (int b = 0; b < 4; ++b) bytes[4 * i + b] = static_cast<uint8_t>(hash[i] >> (8 * b));
  size_t n = params->curve->hash_len;
  if (n > sizeof bytes) n = sizeof bytes;
  Bn e = bn_from_le(bytes, n);
  if (!e || !BN_nnmod(e.get(), e.get(), q, ctx)) return nullptr;
  if (BN_is_zero(e.get())) BN_one(e.get());
  return e;
}

bool gost_curve(LPCRYPT_PARAMS p) { return p && p->curve && p->group && curve_math(p); }

void reverse_into(const uint8_t* in, size_t n, uint8_t* out) {
  for (size_t i = 0; i < n; ++i) out[i] = in[n - 1 - i];
}

}  // namespace

void EllipticHashToWords(const uint8_t* hash, size_t len, uint32_t words[ELLIPTIC_HASH_WORDS]) {
  std::memset(words, 0, 4 * ELLIPTIC_HASH_WORDS);
  if (!hash) return;
  if (len > 4 * ELLIPTIC_HASH_WORDS) len = 4 * ELLIPTIC_HASH_WORDS;
  for (size_t i = 0; i < len; ++i) words[i / 4] |= uint32_t(hash[i]) << (8 * (i % 4));
}

uint32_t EllipticSignatureEx(LPCRYPT_PARAMS params, uint32_t variant, const uint32_t hash[ELLIPTIC_HASH_WORDS],
                             const KEY_MATERIAL* key, const void* k, size_t k_len, uint8_t* first,
                             uint8_t* second) {
  if (!gost_curve(params) || !hash || !key || !k || !first || !second || variant > 1)
    return AZU_ERROR_INVALID_PARAMETER;
  size_t len = params->curve->coord_len;
  if (k_len != len) return AZU_ERROR_INVALID_PARAMETER;
  const CurveMath* m = curve_math(params);
  BnCtx ctx(BN_CTX_secure_new());
  Bn kb = bn_from_le(k, k_len);
  if (!ctx || !kb) return AZU_NTE_NO_MEMORY;
  if (BN_is_zero(kb.get()) || BN_cmp(kb.get(), m->q) >= 0) return AZU_ERROR_INVALID_PARAMETER;
  MaskedScalar ms;
  if (!material_scalar(key, params, ms)) return AZU_ERROR_INVALID_PARAMETER;
  Bn e = hash_to_e(params, hash, m->q, ctx.get());
  if (!e) return AZU_NTE_FAIL;
  // r = x(kP) mod q
  EcPoint c = mul_masked(params, nullptr, kb.get(), nullptr, ctx.get());
  Bn x = bn_new(), r = bn_new(), s = bn_new(), t = bn_new(), minv = bn_new();
  if (!c || !x || !r || !s || !t || !minv) return AZU_NTE_FAIL;
  if (!EC_POINT_get_affine_coordinates(params->group, c.get(), x.get(), nullptr, ctx.get())) return AZU_NTE_FAIL;
  BN_nnmod(r.get(), x.get(), m->q, ctx.get());
  if (BN_is_zero(r.get())) return AZU_NTE_FAIL;
  // r*d = r*V*M^-1 (d is never formed); s = r*d + k*e
  if (!BN_mod_inverse(minv.get(), ms.m.get(), m->q, ctx.get())) return AZU_NTE_FAIL;
  BN_mod_mul(t.get(), r.get(), ms.v.get(), m->q, ctx.get());
  BN_mod_mul(t.get(), t.get(), minv.get(), m->q, ctx.get());
  BN_mod_mul(s.get(), kb.get(), e.get(), m->q, ctx.get());
  BN_mod_add(s.get(), s.get(), t.get(), m->q, ctx.get());
  if (BN_is_zero(s.get())) return AZU_NTE_FAIL;
  if (!bn_to_le(s.get(), first, len) || !bn_to_le(r.get(), second, len)) return AZU_NTE_FAIL;
  return AZU_OK;
}

uint32_t EllipticVerifySignatureEx(LPCRYPT_PARAMS params, uint32_t variant, const uint32_t hash[ELLIPTIC_HASH_WORDS],
                                   const ELLIPTIC_POINT* q, const uint8_t* first, const uint8_t* second,
                                   int key_check) {
  if (!gost_curve(params) || !hash || !q || !first || !second || variant > 1) return AZU_ERROR_INVALID_PARAMETER;
  if (!crypt_params_equal(EllipticPointParams(q), params)) return AZU_ERROR_INVALID_PARAMETER;
  size_t len = params->curve->coord_len;
  const CurveMath* m = curve_math(params);
  if (key_check && (!IsEllipticPoint_Common(q) || !EllipticPointInSubgroup(q))) return AZU_NTE_BAD_SIGNATURE;
  BnCtx ctx(BN_CTX_new());
  Bn s(BN_lebin2bn(first, static_cast<int>(len), nullptr)), r(BN_lebin2bn(second, static_cast<int>(len), nullptr));
  if (!ctx || !s || !r) return AZU_NTE_NO_MEMORY;
  if (BN_is_zero(r.get()) || BN_is_zero(s.get()) || BN_cmp(r.get(), m->q) >= 0 || BN_cmp(s.get(), m->q) >= 0)
    return AZU_NTE_BAD_SIGNATURE;
  EcPoint pq = to_ec_point(q, ctx.get());
  if (!pq || EC_POINT_is_at_infinity(params->group, pq.get())) return AZU_NTE_BAD_SIGNATURE;
  Bn e = hash_to_e(params, hash, m->q, ctx.get());
  Bn v(BN_new()), z1(BN_new()), z2(BN_new()), x(BN_new()), rr(BN_new());
  if (!e || !BN_mod_inverse(v.get(), e.get(), m->q, ctx.get())) return AZU_NTE_FAIL;
  BN_mod_mul(z1.get(), s.get(), v.get(), m->q, ctx.get());
  BN_mod_mul(z2.get(), r.get(), v.get(), m->q, ctx.get());
  BN_sub(z2.get(), m->q, z2.get());
  EcPoint c(EC_POINT_new(params->group));
  if (!c || !EC_POINT_mul(params->group, c.get(), z1.get(), pq.get(), z2.get(), ctx.get())) return AZU_NTE_FAIL;
  if (EC_POINT_is_at_infinity(params->group, c.get())) return AZU_NTE_BAD_SIGNATURE;
  if (!EC_POINT_get_affine_coordinates(params->group, c.get(), x.get(), nullptr, ctx.get())) return AZU_NTE_FAIL;
  BN_nnmod(rr.get(), x.get(), m->q, ctx.get());
  return BN_cmp(rr.get(), r.get()) == 0 ? AZU_OK : AZU_NTE_BAD_SIGNATURE;
}

uint32_t gost3410_sign_digest(const KEY_MATERIAL* key, const uint8_t* digest, size_t digest_len,
                              std::vector<uint8_t>& sig_be) {
  sig_be.clear();
  KEY_MATERIAL_INFO info;
  if (!key || !digest || KeyMaterialGetInfo(key, &info) || !gost_curve(info.params)) return AZU_ERROR_INVALID_PARAMETER;
  LPCRYPT_PARAMS params = info.params;
  size_t len = params->curve->coord_len;
  if (digest_len == 0 || digest_len > 4 * ELLIPTIC_HASH_WORDS) return AZU_ERROR_INVALID_PARAMETER;
  uint32_t words[ELLIPTIC_HASH_WORDS];
  EllipticHashToWords(digest, digest_len, words);
  const CurveMath* m = curve_math(params);
  SecureBytes k(len), first(len), second(len);
  for (int attempt = 0; attempt < 7; ++attempt) {
    Bn kb = bn_new();
    if (!kb || BN_priv_rand_range(kb.get(), m->q) != 1) return AZU_NTE_FAIL;
    if (BN_is_zero(kb.get())) continue;
    bn_to_le(kb.get(), k.data(), len);
    uint32_t st = EllipticSignatureEx(params, 1, words, key, k.data(), len, first.data(), second.data());
    if (st == AZU_NTE_FAIL) continue;
    if (st) return st;
    sig_be.resize(2 * len);
    reverse_into(first.data(), len, sig_be.data());         // s
    reverse_into(second.data(), len, sig_be.data() + len);  // r
    return AZU_OK;
  }
  return AZU_NTE_FAIL;
}

uint32_t gost3410_verify_digest(LPCRYPT_PARAMS params, const uint8_t* pub_xy_le, size_t pub_len,
                                const uint8_t* digest, size_t digest_len, const uint8_t* sig_be, size_t sig_len) {
  if (!gost_curve(params) || !pub_xy_le || !digest || !sig_be) return AZU_ERROR_INVALID_PARAMETER;
  size_t len = params->curve->coord_len;
  if (pub_len != 2 * len || digest_len == 0 || digest_len > 4 * ELLIPTIC_HASH_WORDS)
    return AZU_ERROR_INVALID_PARAMETER;
  if (sig_len != 2 * len) return AZU_NTE_BAD_SIGNATURE;
  ELLIPTIC_POINT* q = nullptr;
  uint32_t st = CreateEllipticPoint_32(params, pub_xy_le, len, pub_xy_le + len, len, &q);
  if (st) return st;
  uint32_t words[ELLIPTIC_HASH_WORDS];
  EllipticHashToWords(digest, digest_len, words);
  std::vector<uint8_t> s(len), r(len);
  reverse_into(sig_be, len, s.data());
  reverse_into(sig_be + len, len, r.data());
  st = EllipticVerifySignatureEx(params, 1, words, q, s.data(), r.data(), 1);
  DestroyEllipticPoint(q);
  return st;
}

uint32_t GenerateEllipticKeyMaterial(LPCRYPT_PARAMS params, ALG_ID alg, KEY_MATERIAL** out) {
  if (out) *out = nullptr;
  if (!gost_curve(params) || !out) return AZU_ERROR_INVALID_PARAMETER;
  const CurveMath* m = curve_math(params);
  size_t len = params->curve->coord_len;
  SecureBytes d(len);
  Bn db = bn_new();
  do {
    if (!db || BN_priv_rand_range(db.get(), m->q) != 1) return AZU_NTE_FAIL;
  } while (BN_is_zero(db.get()));
  bn_to_le(db.get(), d.data(), len);
  return private_material_with_public(d.data(), len, params, alg, out);
}

namespace {

// (h * UKM * d mod q) * Y as x||y little-endian, d taken masked.
uint32_t vko_point(const KEY_MATERIAL* dkey, const ELLIPTIC_POINT* y, const uint8_t* ukm, size_t ukm_len,
                   bool with_cofactor, SecureBytes& xy) {
  KEY_MATERIAL_INFO info;
  if (!dkey || !y || KeyMaterialGetInfo(dkey, &info)) return AZU_ERROR_INVALID_PARAMETER;
  if (!ukm || ukm_len == 0 || ukm_len > 64) return AZU_ERROR_INVALID_PARAMETER;
  LPCRYPT_PARAMS params = info.params;
  if (!gost_curve(params) || !crypt_params_equal(EllipticPointParams(y), params)) return AZU_ERROR_INVALID_PARAMETER;
  if (!IsEllipticPoint_Common(y)) return AZU_NTE_BAD_DATA;
  const CurveMath* m = curve_math(params);
  MaskedScalar ms;
  if (!material_scalar(dkey, params, ms)) return AZU_ERROR_INVALID_PARAMETER;
  BnCtx ctx(BN_CTX_secure_new());
  Bn u = bn_from_le(ukm, ukm_len), a = bn_new(), minv = bn_new();
  if (!ctx || !u || !a || !minv) return AZU_NTE_NO_MEMORY;
  BN_nnmod(u.get(), u.get(), m->q, ctx.get());
  if (BN_is_zero(u.get())) BN_one(u.get());
  if (with_cofactor) BN_mul_word(u.get(), params->curve->cofactor);
  BN_mod_mul(a.get(), u.get(), ms.v.get(), m->q, ctx.get());
  if (!BN_mod_inverse(minv.get(), ms.m.get(), m->q, ctx.get())) return AZU_NTE_FAIL;
  // the scalar h*UKM*d mod q, applied as (h*UKM*V mod q) and then M^-1 mod q
  BN_mod_mul(a.get(), a.get(), minv.get(), m->q, ctx.get());
  EcPoint py = to_ec_point(y, ctx.get());
  if (!py) return AZU_NTE_BAD_DATA;
  EcPoint r = mul_masked(params, py.get(), a.get(), nullptr, ctx.get());
  if (!r || EC_POINT_is_at_infinity(params->group, r.get())) return AZU_NTE_BAD_DATA;
  Bn x = bn_new(), yy = bn_new();
  if (!EC_POINT_get_affine_coordinates(params->group, r.get(), x.get(), yy.get(), ctx.get())) return AZU_NTE_FAIL;
  size_t len = params->curve->coord_len;
  xy.assign(2 * len, 0);
  if (!bn_to_le(x.get(), xy.data(), len) || !bn_to_le(yy.get(), xy.data() + len, len)) return AZU_NTE_FAIL;
  return AZU_OK;
}

uint32_t hash_into(uint32_t alg, const SecureBytes& data, SecureBytes& out, const char* set) {
  azu::crypto::Hash h;
  uint32_t st = azu::crypto::Hash::create(alg, h, set);
  if (st) return st;
  if ((st = h.update(azu::crypto::ByteView(data.data(), data.size())))) return st;
  out.assign(h.length(), 0);
  return h.final(azu::crypto::MutableBytes(out.data(), out.size()));
}

}  // namespace

uint32_t vko_gost3410_2001(const KEY_MATERIAL* d, const ELLIPTIC_POINT* y, const uint8_t* ukm, size_t ukm_len,
                           SecureBytes& out) {
  out.clear();
  SecureBytes xy;
  uint32_t st = vko_point(d, y, ukm, ukm_len, true, xy);
  if (st) return st;
  return hash_into(CALG_GR3411, xy, out, "1.2.643.2.2.30.1");
}

uint32_t vko_gost3410_2012(const KEY_MATERIAL* d, const ELLIPTIC_POINT* y, const uint8_t* ukm, size_t ukm_len,
                           ALG_ID hash_alg, SecureBytes& out) {
  out.clear();
  if (hash_alg != CALG_GR3411_2012_256 && hash_alg != CALG_GR3411_2012_512) return AZU_ERROR_INVALID_PARAMETER;
  SecureBytes xy;
  uint32_t st = vko_point(d, y, ukm, ukm_len, true, xy);
  if (st) return st;
  return hash_into(hash_alg, xy, out, nullptr);
}
