#include "azu/crypto/ecdsa.h"

#include <cstring>
#include <memory>
#include <vector>

#include <openssl/bn.h>
#include <openssl/crypto.h>
#include <openssl/ec.h>

#include "azu/status.h"
#include "azu/support/secure.h"

namespace {

struct BnFree {
  void operator()(BIGNUM* b) const { BN_clear_free(b); }
};
using Bn = std::unique_ptr<BIGNUM, BnFree>;
struct CtxFree {
  void operator()(BN_CTX* c) const { BN_CTX_free(c); }
};
struct PointFree {
  void operator()(EC_POINT* p) const { EC_POINT_clear_free(p); }
};
using EcPoint = std::unique_ptr<EC_POINT, PointFree>;

Bn secret_bn() {
  Bn b(BN_secure_new());
  if (b) BN_set_flags(b.get(), BN_FLG_CONSTTIME);
  return b;
}

Bn from_le(const void* p, size_t n) {
  Bn b(BN_lebin2bn(static_cast<const unsigned char*>(p), static_cast<int>(n), BN_secure_new()));
  if (b) BN_set_flags(b.get(), BN_FLG_CONSTTIME);
  return b;
}

Bn from_be(const void* p, size_t n) { return Bn(BN_bin2bn(static_cast<const unsigned char*>(p), static_cast<int>(n), nullptr)); }

bool is_ecdsa_curve(LPCRYPT_PARAMS params) {
  return params != nullptr && params->kind == CRYPT_PARAMS_CURVE_OTHER && params->curve != nullptr &&
         params->group != nullptr;
}

// e of SEC 1 4.1.3 step 5 from the word layout.
Bn hash_integer(const uint32_t hash[ELLIPTIC_HASH_WORDS], size_t hash_len, const BIGNUM* q) {
  uint8_t bytes[ELLIPTIC_HASH_WORDS * 4];
  for (size_t i = 0; i < ELLIPTIC_HASH_WORDS; ++i)
    for (int j = 0; j < 4; ++j) bytes[i * 4 + j] = static_cast<uint8_t>(hash[i] >> (8 * j));
  Bn e = from_be(bytes, hash_len);
  OPENSSL_cleanse(bytes, sizeof bytes);
  if (!e) return e;
  int qbits = BN_num_bits(q);
  if (static_cast<int>(hash_len * 8) > qbits && BN_rshift(e.get(), e.get(), static_cast<int>(hash_len * 8) - qbits) != 1)
    return Bn();
  return e;
}

}  // namespace

uint32_t EllipticSignECDSA(LPCRYPT_PARAMS params, const uint32_t hash[ELLIPTIC_HASH_WORDS], size_t hash_len,
                           const KEY_MATERIAL* key, const void* k, size_t k_len, uint8_t* first,
                           uint8_t* second) {
  if (!is_ecdsa_curve(params) || hash == nullptr || key == nullptr || k == nullptr || first == nullptr ||
      second == nullptr)
    return AZU_ERROR_INVALID_PARAMETER;
  const size_t len = params->curve->coord_len;
  if (hash_len == 0) hash_len = len;
  if (hash_len > ELLIPTIC_HASH_WORDS * 4 || k_len != len) return AZU_ERROR_INVALID_PARAMETER;

  // The key under the multiplicative rule of this curve.
  KEY_MATERIAL_INFO info{};
  if (KeyMaterialGetInfo(key, &info) != AZU_OK || info.kind == KEY_MATERIAL_KIND_PUBLIC)
    return AZU_ERROR_INVALID_PARAMETER;
  KEY_MATERIAL* copy = nullptr;
  const KEY_MATERIAL* use = key;
  if (info.mode == KEY_MATERIAL_MASK_MUL) {
    if (!crypt_params_equal(info.params, params)) return AZU_ERROR_INVALID_PARAMETER;
  } else {
    if (DuplicateKeyMaterialAndRemask(key, params, &copy) != AZU_OK) return AZU_ERROR_INVALID_PARAMETER;
    if (RemaskKeyMaterialAny(copy, KEY_MATERIAL_MASK_MUL, getQ32ByCRYPT_PARAMS(params)) != AZU_OK) {
      DestroyKeyMaterial(copy);
      return AZU_ERROR_INVALID_PARAMETER;
    }
    use = copy;
  }
  azu::SecureBytes v, m;
  uint32_t st = GetKeyMaterialMasked(use, v, m);
  DestroyKeyMaterial(copy);
  if (st != AZU_OK || v.size() != len || m.size() != len) return AZU_ERROR_INVALID_PARAMETER;

  const EC_GROUP* group = params->group;
  std::unique_ptr<BN_CTX, CtxFree> ctx(BN_CTX_secure_new());
  Bn q(BN_new()), kk = from_le(k, k_len), bv = from_le(v.data(), len), bm = from_le(m.data(), len);
  Bn r(BN_new()), s = secret_bn(), t = secret_bn(), minv = secret_bn(), kinv = secret_bn(), x(BN_new());
  if (!ctx || !q || !kk || !bv || !bm || !r || !s || !t || !minv || !kinv || !x ||
      EC_GROUP_get_order(group, q.get(), ctx.get()) != 1)
    return AZU_NTE_FAIL;
  if (BN_is_zero(kk.get()) || BN_cmp(kk.get(), q.get()) >= 0) return AZU_ERROR_INVALID_PARAMETER;
  Bn e = hash_integer(hash, hash_len, q.get());
  if (!e) return AZU_NTE_FAIL;

  // r = x(kP) mod q
  EcPoint kp(EC_POINT_new(group));
  if (!kp || EC_POINT_mul(group, kp.get(), kk.get(), nullptr, nullptr, ctx.get()) != 1 ||
      EC_POINT_get_affine_coordinates(group, kp.get(), x.get(), nullptr, ctx.get()) != 1 ||
      BN_nnmod(r.get(), x.get(), q.get(), ctx.get()) != 1)
    return AZU_NTE_FAIL;
  if (BN_is_zero(r.get())) return AZU_NTE_FAIL;
  // s = k^-1 (e + r * V * M^-1) mod q
  if (BN_mod_inverse(minv.get(), bm.get(), q.get(), ctx.get()) == nullptr ||
      BN_mod_mul(t.get(), r.get(), bv.get(), q.get(), ctx.get()) != 1 ||
      BN_mod_mul(t.get(), t.get(), minv.get(), q.get(), ctx.get()) != 1 ||
      BN_mod_add(t.get(), t.get(), e.get(), q.get(), ctx.get()) != 1 ||
      BN_mod_inverse(kinv.get(), kk.get(), q.get(), ctx.get()) == nullptr ||
      BN_mod_mul(s.get(), t.get(), kinv.get(), q.get(), ctx.get()) != 1)
    return AZU_NTE_FAIL;
  if (BN_is_zero(s.get())) return AZU_NTE_FAIL;
  if (BN_bn2binpad(s.get(), first, static_cast<int>(len)) != static_cast<int>(len) ||
      BN_bn2binpad(r.get(), second, static_cast<int>(len)) != static_cast<int>(len)) {
    OPENSSL_cleanse(first, len);
    OPENSSL_cleanse(second, len);
    return AZU_NTE_FAIL;
  }
  return AZU_OK;
}

uint32_t EllipticVerifyECDSA(LPCRYPT_PARAMS params, const uint32_t hash[ELLIPTIC_HASH_WORDS], size_t hash_len,
                             const ELLIPTIC_POINT* qpt, const uint8_t* first, const uint8_t* second) {
  if (!is_ecdsa_curve(params) || hash == nullptr || qpt == nullptr || first == nullptr || second == nullptr)
    return AZU_ERROR_INVALID_PARAMETER;
  const size_t len = params->curve->coord_len;
  if (hash_len == 0) hash_len = len;
  if (hash_len > ELLIPTIC_HASH_WORDS * 4) return AZU_ERROR_INVALID_PARAMETER;
  if (!crypt_params_equal(EllipticPointParams(qpt), params)) return AZU_NTE_BAD_SIGNATURE;

  const EC_GROUP* group = params->group;
  std::unique_ptr<BN_CTX, CtxFree> ctx(BN_CTX_new());
  Bn q(BN_new()), s = from_be(first, len), r = from_be(second, len), w(BN_new()), u1(BN_new()), u2(BN_new());
  Bn x(BN_new()), v(BN_new());
  if (!ctx || !q || !s || !r || !w || !u1 || !u2 || !x || !v || EC_GROUP_get_order(group, q.get(), ctx.get()) != 1)
    return AZU_NTE_FAIL;
  if (BN_is_zero(r.get()) || BN_is_zero(s.get()) || BN_cmp(r.get(), q.get()) >= 0 || BN_cmp(s.get(), q.get()) >= 0)
    return AZU_NTE_BAD_SIGNATURE;

  // Q as an OpenSSL point of the same group, on the curve.
  if (EllipticPointIsNeutral(qpt)) return AZU_NTE_BAD_SIGNATURE;
  ELLIPTIC_POINT* w0 = nullptr;
  if (DuplicateEllipticPoint(qpt, &w0) != AZU_OK) return AZU_NTE_FAIL;
  std::vector<uint8_t> xb(len), yb(len);
  uint32_t st = EllipticPointForm(w0) == ELLIPTIC_FORM_WEIERSTRASS ? AZU_OK : ChangeEllipticPointType(w0, ELLIPTIC_FORM_WEIERSTRASS);
  if (st == AZU_OK) st = GetEllipticPointCoordinates(w0, ELLIPTIC_FORM_WEIERSTRASS, xb.data(), yb.data());
  DestroyEllipticPoint(w0);
  if (st != AZU_OK) return AZU_NTE_BAD_SIGNATURE;
  Bn qx(BN_lebin2bn(xb.data(), static_cast<int>(len), nullptr)), qy(BN_lebin2bn(yb.data(), static_cast<int>(len), nullptr));
  EcPoint Q(EC_POINT_new(group)), R(EC_POINT_new(group));
  if (!qx || !qy || !Q || !R) return AZU_NTE_FAIL;
  if (EC_POINT_set_affine_coordinates(group, Q.get(), qx.get(), qy.get(), ctx.get()) != 1 ||
      EC_POINT_is_on_curve(group, Q.get(), ctx.get()) != 1 || EC_POINT_is_at_infinity(group, Q.get()))
    return AZU_NTE_BAD_SIGNATURE;

  Bn e = hash_integer(hash, hash_len, q.get());
  if (!e || BN_mod_inverse(w.get(), s.get(), q.get(), ctx.get()) == nullptr ||
      BN_mod_mul(u1.get(), e.get(), w.get(), q.get(), ctx.get()) != 1 ||
      BN_mod_mul(u2.get(), r.get(), w.get(), q.get(), ctx.get()) != 1 ||
      EC_POINT_mul(group, R.get(), u1.get(), Q.get(), u2.get(), ctx.get()) != 1)
    return AZU_NTE_FAIL;
  if (EC_POINT_is_at_infinity(group, R.get())) return AZU_NTE_BAD_SIGNATURE;
  if (EC_POINT_get_affine_coordinates(group, R.get(), x.get(), nullptr, ctx.get()) != 1 ||
      BN_nnmod(v.get(), x.get(), q.get(), ctx.get()) != 1)
    return AZU_NTE_FAIL;
  return BN_cmp(v.get(), r.get()) == 0 ? AZU_OK : AZU_NTE_BAD_SIGNATURE;
}
