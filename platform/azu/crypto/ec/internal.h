// Shared helpers of the elliptic-curve sources: big numbers in little-endian form and the per-curve
// constants of the Edwards map.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>

#include <openssl/bn.h>
#include <openssl/ec.h>

#include "azu/crypto/ec.h"
#include "azu/crypto/key_material.h"
#include "azu/crypto/params.h"

namespace azu::crypto::ec {

struct BnFree {
  void operator()(BIGNUM* b) const { BN_clear_free(b); }
};
using Bn = std::unique_ptr<BIGNUM, BnFree>;
struct CtxFree {
  void operator()(BN_CTX* c) const { BN_CTX_free(c); }
};
using BnCtx = std::unique_ptr<BN_CTX, CtxFree>;
struct PointFree {
  void operator()(EC_POINT* p) const { EC_POINT_clear_free(p); }
};
using EcPoint = std::unique_ptr<EC_POINT, PointFree>;

inline Bn bn_new() {
  Bn b(BN_secure_new());
  if (b) BN_set_flags(b.get(), BN_FLG_CONSTTIME);
  return b;
}
inline Bn bn_from_le(const void* p, size_t n) {
  Bn b(BN_lebin2bn(static_cast<const unsigned char*>(p), static_cast<int>(n), BN_secure_new()));
  if (b) BN_set_flags(b.get(), BN_FLG_CONSTTIME);
  return b;
}
inline bool bn_to_le(const BIGNUM* b, void* out, size_t n) {
  return BN_bn2lebinpad(b, static_cast<unsigned char*>(out), static_cast<int>(n)) == static_cast<int>(n);
}
Bn bn_from_hex(const char* hex);

// Per-curve numbers, built once with the table.
struct CurveMath {
  const BIGNUM* p = nullptr;
  const BIGNUM* a = nullptr;
  const BIGNUM* b = nullptr;
  const BIGNUM* q = nullptr;
  // Edwards form (null when the curve has none): e, d and the map constants
  // s = (e - d) / 4, t = (e + d) / 6 (so that x = s(1+v)/(1-v) + t, y = s(1+v)/((1-v)u)).
  const BIGNUM* e = nullptr;
  const BIGNUM* d = nullptr;
  const BIGNUM* s = nullptr;
  const BIGNUM* t = nullptr;
};
const CurveMath* curve_math(LPCRYPT_PARAMS params);

// Length of q in bytes (<= coordinate length).
size_t order_len(LPCRYPT_PARAMS params);

// Weierstrass EC_POINT of a kit point (converted from the Edwards form when needed); null on
// failure (no Weierstrass image, memory).
EcPoint to_ec_point(const ELLIPTIC_POINT* p, BN_CTX* ctx);
// A kit point (form 0) of an EC_POINT of the set's group.
ELLIPTIC_POINT* from_ec_point(LPCRYPT_PARAMS params, const EC_POINT* p, BN_CTX* ctx);
// Scalar multiplication k*A (A null: base point) with k given as V and M^-1 of mode-48 material,
// i.e. V*(M^-1*A); or a plain scalar when minv is null.
EcPoint mul_masked(LPCRYPT_PARAMS params, const EC_POINT* a, const BIGNUM* v, const BIGNUM* minv, BN_CTX* ctx);

// The (V, M) numbers of mode-48 material (after a conversion into that rule when needed):
// v, m as little-endian numbers below q. False when the material is not a private key of a curve.
struct MaskedScalar {
  Bn v;
  Bn m;
};
bool material_scalar(const KEY_MATERIAL* key, LPCRYPT_PARAMS params, MaskedScalar& out);

// Private key material for alg of the little-endian scalar d_le (multiplicative mask), with its
// public half attached; nothing is left behind on failure.
uint32_t private_material_with_public(const uint8_t* d_le, size_t len, LPCRYPT_PARAMS params, ALG_ID alg,
                                      KEY_MATERIAL** out);

}  // namespace azu::crypto::ec

struct ELLIPTIC_POINT {
  LPCRYPT_PARAMS params = nullptr;
  uint32_t form = ELLIPTIC_FORM_WEIERSTRASS;
  bool neutral = false;
  azu::crypto::ec::Bn x;
  azu::crypto::ec::Bn y;
};
