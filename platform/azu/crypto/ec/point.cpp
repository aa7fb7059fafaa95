// Points of the kit's curves: creation, form changes (short Weierstrass and twisted Edwards),
// checks, carrier encoding and arithmetic.
#include <cstring>
#include <new>

#include <openssl/crypto.h>

#include "azu/crypto/ec.h"
#include "azu/crypto/ec/internal.h"
#include "azu/status.h"

using namespace azu::crypto::ec;

namespace {

bool form_known(LPCRYPT_PARAMS params, uint32_t form) {
  if (form == ELLIPTIC_FORM_WEIERSTRASS) return true;
  if (form == ELLIPTIC_FORM_EDWARDS || form == ELLIPTIC_FORM_EDWARDS_EXT) {
    const CurveMath* m = curve_math(params);
    return m && m->e;
  }
  return false;
}

bool is_edwards(uint32_t form) { return form == ELLIPTIC_FORM_EDWARDS || form == ELLIPTIC_FORM_EDWARDS_EXT; }

// (x, y) Weierstrass -> (u, v) Edwards: u = (x - t)/y, v = (x - t - s)/(x - t + s).
bool w_to_e(const CurveMath& m, const BIGNUM* x, const BIGNUM* y, BIGNUM* u, BIGNUM* v, BN_CTX* ctx) {
  Bn xt(BN_new()), num(BN_new()), den(BN_new());
  BN_mod_sub(xt.get(), x, m.t, m.p, ctx);
  if (BN_is_zero(y)) {
    if (!BN_is_zero(xt.get())) return false;
    BN_zero(u);  // the point of order 2
    BN_sub(v, m.p, BN_value_one());
    return true;
  }
  BN_mod_add(den.get(), xt.get(), m.s, m.p, ctx);
  if (BN_is_zero(den.get())) return false;  // an exceptional point of the Edwards form
  if (!BN_mod_inverse(den.get(), den.get(), m.p, ctx)) return false;
  BN_mod_sub(num.get(), xt.get(), m.s, m.p, ctx);
  BN_mod_mul(v, num.get(), den.get(), m.p, ctx);
  Bn yi(BN_mod_inverse(nullptr, y, m.p, ctx));
  if (!yi) return false;
  BN_mod_mul(u, xt.get(), yi.get(), m.p, ctx);
  return true;
}

// (u, v) Edwards -> (x, y): x = s(1+v)/(1-v) + t, y = s(1+v)/((1-v)u). (0, 1) is the neutral
// point (answered by *neutral), (0, -1) is (t, 0).
bool e_to_w(const CurveMath& m, const BIGNUM* u, const BIGNUM* v, BIGNUM* x, BIGNUM* y, bool* neutral, BN_CTX* ctx) {
  *neutral = false;
  Bn one_v(BN_new()), one_plus(BN_new()), tmp(BN_new());
  BN_mod_sub(one_v.get(), BN_value_one(), v, m.p, ctx);
  if (BN_is_zero(u)) {
    if (BN_is_zero(one_v.get())) {
      *neutral = true;
      return true;
    }
    BN_mod_add(tmp.get(), v, BN_value_one(), m.p, ctx);
    if (!BN_is_zero(tmp.get())) return false;
    BN_copy(x, m.t);
    BN_zero(y);
    return true;
  }
  if (BN_is_zero(one_v.get())) return false;
  BN_mod_add(one_plus.get(), BN_value_one(), v, m.p, ctx);
  Bn inv(BN_mod_inverse(nullptr, one_v.get(), m.p, ctx));
  if (!inv) return false;
  BN_mod_mul(tmp.get(), m.s, one_plus.get(), m.p, ctx);  // s(1+v)
  BN_mod_mul(tmp.get(), tmp.get(), inv.get(), m.p, ctx);  // s(1+v)/(1-v)
  BN_mod_add(x, tmp.get(), m.t, m.p, ctx);
  Bn ui(BN_mod_inverse(nullptr, u, m.p, ctx));
  if (!ui) return false;
  BN_mod_mul(y, tmp.get(), ui.get(), m.p, ctx);
  return true;
}

ELLIPTIC_POINT* new_point(LPCRYPT_PARAMS params, uint32_t form) {
  auto* p = new (std::nothrow) ELLIPTIC_POINT;
  if (!p) return nullptr;
  p->params = params;
  p->form = form;
  p->x = bn_new();
  p->y = bn_new();
  if (!p->x || !p->y) {
    delete p;
    return nullptr;
  }
  return p;
}

// Big-endian coordinate copy into the carrier half (MSB first from the start, zero-filled after).
void put_rdr(const BIGNUM* v, size_t len, uint8_t* half) {
  std::memset(half, 0, 64);
  BN_bn2binpad(v, half, static_cast<int>(len));
}

}  // namespace

namespace azu::crypto::ec {

EcPoint to_ec_point(const ELLIPTIC_POINT* p, BN_CTX* ctx) {
  if (!p || !p->params || !p->params->group) return nullptr;
  const EC_GROUP* g = p->params->group;
  EcPoint r(EC_POINT_new(g));
  if (!r) return nullptr;
  if (p->neutral) {
    EC_POINT_set_to_infinity(g, r.get());
    return r;
  }
  if (!is_edwards(p->form)) {
    if (!EC_POINT_set_affine_coordinates(g, r.get(), p->x.get(), p->y.get(), ctx)) return nullptr;
    return r;
  }
  const CurveMath* m = curve_math(p->params);
  if (!m || !m->e) return nullptr;
  Bn x(BN_new()), y(BN_new());
  bool neutral;
  if (!e_to_w(*m, p->x.get(), p->y.get(), x.get(), y.get(), &neutral, ctx)) return nullptr;
  if (neutral) {
    EC_POINT_set_to_infinity(g, r.get());
    return r;
  }
  if (!EC_POINT_set_affine_coordinates(g, r.get(), x.get(), y.get(), ctx)) return nullptr;
  return r;
}

ELLIPTIC_POINT* from_ec_point(LPCRYPT_PARAMS params, const EC_POINT* e, BN_CTX* ctx) {
  ELLIPTIC_POINT* p = new_point(params, ELLIPTIC_FORM_WEIERSTRASS);
  if (!p) return nullptr;
  if (EC_POINT_is_at_infinity(params->group, e)) {
    p->neutral = true;
    return p;
  }
  if (!EC_POINT_get_affine_coordinates(params->group, e, p->x.get(), p->y.get(), ctx)) {
    DestroyEllipticPoint(p);
    return nullptr;
  }
  return p;
}

EcPoint mul_masked(LPCRYPT_PARAMS params, const EC_POINT* a, const BIGNUM* v, const BIGNUM* minv, BN_CTX* ctx) {
  const EC_GROUP* g = params->group;
  EcPoint base(EC_POINT_new(g)), r(EC_POINT_new(g));
  if (!base || !r) return nullptr;
  if (!EC_POINT_copy(base.get(), a ? a : EC_GROUP_get0_generator(g))) return nullptr;
  if (minv) {
    if (!EC_POINT_mul(g, base.get(), nullptr, base.get(), minv, ctx)) return nullptr;
  }
  if (!EC_POINT_mul(g, r.get(), nullptr, base.get(), v, ctx)) return nullptr;
  return r;
}

}  // namespace azu::crypto::ec

uint32_t CreateEllipticPoint_32(LPCRYPT_PARAMS params, const void* x, size_t x_len, const void* y, size_t y_len,
                                ELLIPTIC_POINT** out, uint32_t form) {
  if (out) *out = nullptr;
  if (!params || !params->curve || !x || !y || !out) return AZU_ERROR_INVALID_PARAMETER;
  size_t len = params->curve->coord_len;
  if (x_len != len || y_len != len) return AZU_ERROR_INVALID_PARAMETER;
  if (!form_known(params, form)) return AZU_ERROR_NOT_SUPPORTED;
  ELLIPTIC_POINT* p = new_point(params, form);
  if (!p) return AZU_NTE_NO_MEMORY;
  p->x = bn_from_le(x, len);
  p->y = bn_from_le(y, len);
  if (!p->x || !p->y) {
    DestroyEllipticPoint(p);
    return AZU_NTE_NO_MEMORY;
  }
  *out = p;
  return AZU_OK;
}

uint32_t CreateEllipticBasePoint(LPCRYPT_PARAMS params, ELLIPTIC_POINT** out) {
  if (!out || !params || !params->group) return AZU_ERROR_INVALID_PARAMETER;
  BnCtx ctx(BN_CTX_new());
  *out = from_ec_point(params, EC_GROUP_get0_generator(params->group), ctx.get());
  return *out ? AZU_OK : AZU_NTE_NO_MEMORY;
}

uint32_t CreateEllipticNeutralPoint(LPCRYPT_PARAMS params, ELLIPTIC_POINT** out) {
  if (!out || !params || !params->group) return AZU_ERROR_INVALID_PARAMETER;
  *out = new_point(params, ELLIPTIC_FORM_WEIERSTRASS);
  if (!*out) return AZU_NTE_NO_MEMORY;
  (*out)->neutral = true;
  return AZU_OK;
}

uint32_t DuplicateEllipticPoint(const ELLIPTIC_POINT* p, ELLIPTIC_POINT** out) {
  if (!p || !out) return AZU_ERROR_INVALID_PARAMETER;
  ELLIPTIC_POINT* r = new_point(p->params, p->form);
  if (!r) return AZU_NTE_NO_MEMORY;
  r->neutral = p->neutral;
  if (!BN_copy(r->x.get(), p->x.get()) || !BN_copy(r->y.get(), p->y.get())) {
    DestroyEllipticPoint(r);
    return AZU_NTE_NO_MEMORY;
  }
  *out = r;
  return AZU_OK;
}

void DestroyEllipticPoint(ELLIPTIC_POINT* p) { delete p; }  // Bn clears on free

uint32_t ChangeEllipticPointType(ELLIPTIC_POINT* p, uint32_t form) {
  if (!p) return AZU_ERROR_INVALID_PARAMETER;
  if (!form_known(p->params, form)) return AZU_ERROR_NOT_SUPPORTED;
  if (p->neutral) {
    p->form = form;
    return AZU_OK;
  }
  if (is_edwards(form) == is_edwards(p->form)) {
    p->form = form;
    return AZU_OK;
  }
  const CurveMath* m = curve_math(p->params);
  BnCtx ctx(BN_CTX_new());
  Bn a(BN_new()), b(BN_new());
  if (is_edwards(form)) {
    if (!w_to_e(*m, p->x.get(), p->y.get(), a.get(), b.get(), ctx.get())) return AZU_NTE_BAD_DATA;
  } else {
    bool neutral;
    if (!e_to_w(*m, p->x.get(), p->y.get(), a.get(), b.get(), &neutral, ctx.get())) return AZU_NTE_BAD_DATA;
    if (neutral) {
      p->neutral = true;
      BN_zero(p->x.get());
      BN_zero(p->y.get());
      p->form = form;
      return AZU_OK;
    }
  }
  BN_copy(p->x.get(), a.get());
  BN_copy(p->y.get(), b.get());
  p->form = form;
  return AZU_OK;
}

int IsEllipticPoint_Common(const ELLIPTIC_POINT* p) {
  if (!p || p->neutral || !p->params) return 0;
  const CurveMath* m = curve_math(p->params);
  if (!m) return 0;
  const BIGNUM* x = p->x.get();
  const BIGNUM* y = p->y.get();
  if (BN_is_negative(x) || BN_is_negative(y) || BN_cmp(x, m->p) >= 0 || BN_cmp(y, m->p) >= 0) return 0;
  BnCtx ctx(BN_CTX_new());
  Bn l(BN_new()), r(BN_new()), t(BN_new());
  if (!is_edwards(p->form)) {
    // y^2 = x^3 + a x + b
    BN_mod_sqr(l.get(), y, m->p, ctx.get());
    BN_mod_sqr(r.get(), x, m->p, ctx.get());
    BN_mod_add(r.get(), r.get(), m->a, m->p, ctx.get());
    BN_mod_mul(r.get(), r.get(), x, m->p, ctx.get());
    BN_mod_add(r.get(), r.get(), m->b, m->p, ctx.get());
  } else {
    if (!m->e) return 0;
    // e u^2 + v^2 = 1 + d u^2 v^2; (0, 1) is the neutral point
    if (BN_is_zero(x) && BN_is_one(y)) return 0;
    Bn u2(BN_new()), v2(BN_new());
    BN_mod_sqr(u2.get(), x, m->p, ctx.get());
    BN_mod_sqr(v2.get(), y, m->p, ctx.get());
    BN_mod_mul(l.get(), m->e, u2.get(), m->p, ctx.get());
    BN_mod_add(l.get(), l.get(), v2.get(), m->p, ctx.get());
    BN_mod_mul(r.get(), u2.get(), v2.get(), m->p, ctx.get());
    BN_mod_mul(r.get(), r.get(), m->d, m->p, ctx.get());
    BN_mod_add(r.get(), r.get(), BN_value_one(), m->p, ctx.get());
  }
  return BN_cmp(l.get(), r.get()) == 0 ? 1 : 0;
}

uint32_t NormalizeElPoint(ELLIPTIC_POINT* p) {
  if (!p) return AZU_ERROR_INVALID_PARAMETER;
  if (p->form != ELLIPTIC_FORM_WEIERSTRASS) return AZU_ERROR_NOT_SUPPORTED;
  return AZU_OK;  // coordinates are kept affine and reduced
}

uint32_t NormalizeElPointToWeierstrass(ELLIPTIC_POINT* p) {
  if (!p) return AZU_ERROR_INVALID_PARAMETER;
  if (!is_edwards(p->form)) return AZU_ERROR_NOT_SUPPORTED;
  return ChangeEllipticPointType(p, ELLIPTIC_FORM_WEIERSTRASS);
}

namespace {

// A copy of p in form; the neutral point, as given or after the change, is bad data.
uint32_t copy_in_form(const ELLIPTIC_POINT* p, uint32_t form, ELLIPTIC_POINT** out) {
  if (p->neutral) return AZU_NTE_BAD_DATA;
  ELLIPTIC_POINT* c = nullptr;
  uint32_t st = DuplicateEllipticPoint(p, &c);
  if (st) return st;
  st = ChangeEllipticPointType(c, form);
  if (st == AZU_OK && c->neutral) st = AZU_NTE_BAD_DATA;
  if (st) {
    DestroyEllipticPoint(c);
    return st;
  }
  *out = c;
  return AZU_OK;
}

}  // namespace

uint32_t convert_point_to_rdr(const ELLIPTIC_POINT* p, uint32_t form, uint8_t out[128], uint32_t* coord_len) {
  if (!p || !out) return AZU_ERROR_INVALID_PARAMETER;
  ELLIPTIC_POINT* c = nullptr;
  uint32_t st = copy_in_form(p, form, &c);
  if (st) return st;
  size_t len = p->params->curve->coord_len;
  put_rdr(c->x.get(), len, out);
  put_rdr(c->y.get(), len, out + 64);
  if (coord_len) *coord_len = static_cast<uint32_t>(len);
  DestroyEllipticPoint(c);
  return AZU_OK;
}

uint32_t convert_rdr_to_point(LPCRYPT_PARAMS params, uint32_t form, const uint8_t in[128], ELLIPTIC_POINT** out) {
  if (out) *out = nullptr;
  if (!params || !params->curve || !in || !out) return AZU_ERROR_INVALID_PARAMETER;
  if (!form_known(params, form)) return AZU_ERROR_NOT_SUPPORTED;
  size_t len = params->curve->coord_len;
  ELLIPTIC_POINT* p = new_point(params, form);
  if (!p) return AZU_NTE_NO_MEMORY;
  if (!BN_bin2bn(in, static_cast<int>(len), p->x.get()) || !BN_bin2bn(in + 64, static_cast<int>(len), p->y.get())) {
    DestroyEllipticPoint(p);
    return AZU_NTE_NO_MEMORY;
  }
  *out = p;
  return AZU_OK;
}

uint32_t EllipticPointForm(const ELLIPTIC_POINT* p) { return p ? p->form : 0; }
LPCRYPT_PARAMS EllipticPointParams(const ELLIPTIC_POINT* p) { return p ? p->params : nullptr; }
int EllipticPointIsNeutral(const ELLIPTIC_POINT* p) { return p && p->neutral ? 1 : 0; }

uint32_t GetEllipticPointCoordinates(const ELLIPTIC_POINT* p, uint32_t form, uint8_t* x, uint8_t* y) {
  if (!p || !x || !y) return AZU_ERROR_INVALID_PARAMETER;
  ELLIPTIC_POINT* c = nullptr;
  uint32_t st = copy_in_form(p, form, &c);
  if (st) return st;
  size_t len = p->params->curve->coord_len;
  if (!bn_to_le(c->x.get(), x, len) || !bn_to_le(c->y.get(), y, len)) st = AZU_NTE_BAD_DATA;
  DestroyEllipticPoint(c);
  return st;
}

int EllipticPointsEqual(const ELLIPTIC_POINT* a, const ELLIPTIC_POINT* b) {
  if (!a || !b || !a->params || !crypt_params_equal(a->params, b->params)) return 0;
  BnCtx ctx(BN_CTX_new());
  EcPoint pa = to_ec_point(a, ctx.get()), pb = to_ec_point(b, ctx.get());
  if (!pa || !pb) return 0;
  return EC_POINT_cmp(a->params->group, pa.get(), pb.get(), ctx.get()) == 0 ? 1 : 0;
}

uint32_t EllipticPointMul(LPCRYPT_PARAMS params, const ELLIPTIC_POINT* a, const void* k, size_t k_len,
                          ELLIPTIC_POINT** out) {
  if (out) *out = nullptr;
  if (!params || !params->group || !k || k_len == 0 || k_len > 64 || !out) return AZU_ERROR_INVALID_PARAMETER;
  BnCtx ctx(BN_CTX_new());
  EcPoint base;
  if (a) {
    base = to_ec_point(a, ctx.get());
    if (!base) return AZU_NTE_BAD_DATA;
  }
  Bn kb = bn_from_le(k, k_len);
  if (!kb) return AZU_NTE_NO_MEMORY;
  EcPoint r = mul_masked(params, base.get(), kb.get(), nullptr, ctx.get());
  if (!r) return AZU_NTE_FAIL;
  *out = from_ec_point(params, r.get(), ctx.get());
  return *out ? AZU_OK : AZU_NTE_NO_MEMORY;
}

uint32_t EllipticPointMulMaterial(LPCRYPT_PARAMS params, const ELLIPTIC_POINT* a, const KEY_MATERIAL* k,
                                  ELLIPTIC_POINT** out) {
  if (out) *out = nullptr;
  if (!params || !params->group || !k || !out) return AZU_ERROR_INVALID_PARAMETER;
  MaskedScalar ms;
  if (!material_scalar(k, params, ms)) return AZU_ERROR_INVALID_PARAMETER;
  BnCtx ctx(BN_CTX_new());
  EcPoint base;
  if (a) {
    base = to_ec_point(a, ctx.get());
    if (!base) return AZU_NTE_BAD_DATA;
  }
  const CurveMath* m = curve_math(params);
  Bn minv(BN_secure_new());
  BN_set_flags(minv.get(), BN_FLG_CONSTTIME);
  if (!BN_mod_inverse(minv.get(), ms.m.get(), m->q, ctx.get())) return AZU_NTE_FAIL;
  EcPoint r = mul_masked(params, base.get(), ms.v.get(), minv.get(), ctx.get());
  if (!r) return AZU_NTE_FAIL;
  *out = from_ec_point(params, r.get(), ctx.get());
  return *out ? AZU_OK : AZU_NTE_NO_MEMORY;
}

static uint32_t add_sub(const ELLIPTIC_POINT* a, const ELLIPTIC_POINT* b, bool sub, ELLIPTIC_POINT** out) {
  if (out) *out = nullptr;
  if (!a || !b || !out || !crypt_params_equal(a->params, b->params)) return AZU_ERROR_INVALID_PARAMETER;
  BnCtx ctx(BN_CTX_new());
  EcPoint pa = to_ec_point(a, ctx.get()), pb = to_ec_point(b, ctx.get());
  if (!pa || !pb) return AZU_NTE_BAD_DATA;
  const EC_GROUP* g = a->params->group;
  if (sub && !EC_POINT_invert(g, pb.get(), ctx.get())) return AZU_NTE_FAIL;
  EcPoint r(EC_POINT_new(g));
  if (!r || !EC_POINT_add(g, r.get(), pa.get(), pb.get(), ctx.get())) return AZU_NTE_FAIL;
  *out = from_ec_point(a->params, r.get(), ctx.get());
  return *out ? AZU_OK : AZU_NTE_NO_MEMORY;
}

uint32_t EllipticPointAdd(const ELLIPTIC_POINT* a, const ELLIPTIC_POINT* b, ELLIPTIC_POINT** out) {
  return add_sub(a, b, false, out);
}
uint32_t EllipticPointSub(const ELLIPTIC_POINT* a, const ELLIPTIC_POINT* b, ELLIPTIC_POINT** out) {
  return add_sub(a, b, true, out);
}

int EllipticPointInSubgroup(const ELLIPTIC_POINT* a) {
  if (!a || !a->params || !a->params->group) return 0;
  BnCtx ctx(BN_CTX_new());
  EcPoint pa = to_ec_point(a, ctx.get());
  if (!pa) return 0;
  const EC_GROUP* g = a->params->group;
  EcPoint r(EC_POINT_new(g));
  if (!r || !EC_POINT_mul(g, r.get(), nullptr, pa.get(), EC_GROUP_get0_order(g), ctx.get())) return 0;
  return EC_POINT_is_at_infinity(g, r.get()) ? 1 : 0;
}
