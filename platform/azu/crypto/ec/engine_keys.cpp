// Kit keys as engine keys and back. The engine offers its GOST keys only as EC_KEY objects.
#define OPENSSL_SUPPRESS_DEPRECATED 1
#include "azu/crypto/engine_keys.h"

#include <openssl/ec.h>
#include <openssl/evp.h>
#include <openssl/objects.h>

#include "azu/crypto/ec.h"
#include "azu/crypto/ec/internal.h"
#include "azu/crypto/engine.h"
#include "azu/status.h"

using azu::SecureBytes;
using namespace azu::crypto::ec;

namespace {

constexpr int kCtrlGostParamset = EVP_PKEY_ALG_CTRL + 1;

int engine_key_nid(LPCRYPT_PARAMS params, ALG_ID alg) {
  switch (alg) {
    case CALG_GR3410EL: case AZU_ALG_DH_GR3410EL: return NID_id_GostR3410_2001;
    case CALG_GR3410_12_256: case AZU_ALG_DH_GR3410_12_256: return NID_id_GostR3410_2012_256;
    case CALG_GR3410_12_512: case AZU_ALG_DH_GR3410_12_512: return NID_id_GostR3410_2012_512;
    default: break;
  }
  return params->kind == CRYPT_PARAMS_CURVE_2012_512 ? NID_id_GostR3410_2012_512 : NID_id_GostR3410_2012_256;
}

// An engine key of the set with no key values yet (GOST), or a fresh EC_KEY (other curves).
EVP_PKEY* new_key(LPCRYPT_PARAMS params, ALG_ID alg) {
  if (!params || !params->curve || azu::crypto::ensure_gost_engine() != AZU_OK) return nullptr;
  if (params->kind == CRYPT_PARAMS_CURVE_OTHER) {
    EC_KEY* ec = EC_KEY_new_by_curve_name(params->engine_nid);
    EVP_PKEY* pk = EVP_PKEY_new();
    if (!ec || !pk || EVP_PKEY_assign_EC_KEY(pk, ec) != 1) {
      EC_KEY_free(ec);
      EVP_PKEY_free(pk);
      return nullptr;
    }
    return pk;
  }
  int nid = engine_key_nid(params, alg);
  EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new_id(nid, nullptr);
  EVP_PKEY* pk = nullptr;
  if (ctx && EVP_PKEY_paramgen_init(ctx) == 1 &&
      EVP_PKEY_CTX_ctrl(ctx, nid, EVP_PKEY_OP_PARAMGEN, kCtrlGostParamset, params->engine_nid, nullptr) > 0)
    EVP_PKEY_paramgen(ctx, &pk);
  EVP_PKEY_CTX_free(ctx);
  return pk;
}

EC_KEY* ec_of(EVP_PKEY* pk) {
  int id = EVP_PKEY_base_id(pk);
  if (id == EVP_PKEY_EC) return const_cast<EC_KEY*>(EVP_PKEY_get0_EC_KEY(pk));
  return static_cast<EC_KEY*>(EVP_PKEY_get0(pk));
}

}  // namespace

EVP_PKEY* make_engine_pkey(LPCRYPT_PARAMS params, const uint8_t* scalar_le, size_t len, ALG_ID alg) {
  if (!params || !params->curve || !scalar_le || len != params->curve->coord_len) return nullptr;
  EVP_PKEY* pk = new_key(params, alg);
  EC_KEY* ec = pk ? ec_of(pk) : nullptr;
  if (!ec) {
    EVP_PKEY_free(pk);
    return nullptr;
  }
  const EC_GROUP* g = EC_KEY_get0_group(ec);
  Bn d = bn_from_le(scalar_le, len);
  BnCtx ctx(BN_CTX_new());
  EcPoint q(EC_POINT_new(g));
  if (!d || !q || BN_is_zero(d.get()) || BN_cmp(d.get(), EC_GROUP_get0_order(g)) >= 0 ||
      EC_KEY_set_private_key(ec, d.get()) != 1 || !EC_POINT_mul(g, q.get(), d.get(), nullptr, nullptr, ctx.get()) ||
      EC_KEY_set_public_key(ec, q.get()) != 1) {
    EVP_PKEY_free(pk);
    return nullptr;
  }
  return pk;
}

EVP_PKEY* make_engine_pkey_from_material(const KEY_MATERIAL* key) {
  KEY_MATERIAL_INFO info;
  if (!key || KeyMaterialGetInfo(key, &info) || !info.params || !info.params->curve) return nullptr;
  SecureBytes d;
  if (UnmaskKeyMaterial(key, d)) return nullptr;
  return make_engine_pkey(info.params, d.data(), d.size(), info.algorithm);
}

EVP_PKEY* make_engine_pubkey(LPCRYPT_PARAMS params, const uint8_t* x_le, const uint8_t* y_le, size_t len, ALG_ID alg) {
  if (!params || !params->curve || !x_le || !y_le || len != params->curve->coord_len) return nullptr;
  EVP_PKEY* pk = new_key(params, alg);
  EC_KEY* ec = pk ? ec_of(pk) : nullptr;
  Bn x(BN_lebin2bn(x_le, static_cast<int>(len), nullptr)), y(BN_lebin2bn(y_le, static_cast<int>(len), nullptr));
  if (!ec || !x || !y || EC_KEY_set_public_key_affine_coordinates(ec, x.get(), y.get()) != 1) {
    EVP_PKEY_free(pk);
    return nullptr;
  }
  return pk;
}

LPCRYPT_PARAMS engine_pkey_params(EVP_PKEY* pkey) {
  if (!pkey) return nullptr;
  EC_KEY* ec = ec_of(pkey);
  if (!ec) return nullptr;
  const EC_GROUP* g = EC_KEY_get0_group(ec);
  if (!g) return nullptr;
  BnCtx ctx(BN_CTX_new());
  bool k512 = EVP_PKEY_base_id(pkey) == NID_id_GostR3410_2012_512;
  int name = EC_GROUP_get_curve_name(g);
  // the set the engine names first, then any set of the same curve
  for (const CRYPT_PARAMS* p : crypt_params_table())
    if (p->group && name != NID_undef && p->engine_nid == name && OBJ_txt2nid(p->oid_text) == name) return p;
  for (const CRYPT_PARAMS* p : crypt_params_table())
    if (p->group && (p->kind == CRYPT_PARAMS_CURVE_2012_512) == k512 && EC_GROUP_cmp(p->group, g, ctx.get()) == 0)
      return p;
  return nullptr;
}

uint32_t engine_pkey_public(EVP_PKEY* pkey, std::vector<uint8_t>& xy_le) {
  xy_le.clear();
  LPCRYPT_PARAMS params = engine_pkey_params(pkey);
  if (!params) return AZU_NTE_BAD_DATA;
  EC_KEY* ec = ec_of(pkey);
  const EC_POINT* q = EC_KEY_get0_public_key(ec);
  if (!q) return AZU_NTE_BAD_DATA;
  BnCtx ctx(BN_CTX_new());
  Bn x(BN_new()), y(BN_new());
  if (!EC_POINT_get_affine_coordinates(EC_KEY_get0_group(ec), q, x.get(), y.get(), ctx.get())) return AZU_NTE_BAD_DATA;
  size_t len = params->curve->coord_len;
  xy_le.resize(2 * len);
  if (!bn_to_le(x.get(), xy_le.data(), len) || !bn_to_le(y.get(), xy_le.data() + len, len)) return AZU_NTE_BAD_DATA;
  return AZU_OK;
}

uint32_t engine_pkey_to_material(EVP_PKEY* pkey, KEY_MATERIAL** out) {
  if (out) *out = nullptr;
  if (!pkey || !out) return AZU_ERROR_INVALID_PARAMETER;
  int id = EVP_PKEY_base_id(pkey);
  ALG_ID alg;
  if (id == NID_id_GostR3410_2001) alg = CALG_GR3410EL;
  else if (id == NID_id_GostR3410_2012_256) alg = CALG_GR3410_12_256;
  else if (id == NID_id_GostR3410_2012_512) alg = CALG_GR3410_12_512;
  else if (id == EVP_PKEY_EC) alg = CALG_ECDSA;
  else return AZU_NTE_BAD_ALGID;
  LPCRYPT_PARAMS params = engine_pkey_params(pkey);
  if (!params) return AZU_NTE_BAD_DATA;
  EC_KEY* ec = ec_of(pkey);
  const BIGNUM* d = ec ? EC_KEY_get0_private_key(ec) : nullptr;
  if (!d) return AZU_ERROR_INVALID_PARAMETER;
  size_t len = params->curve->coord_len;
  SecureBytes dle(len);
  if (!bn_to_le(d, dle.data(), len)) return AZU_NTE_BAD_DATA;
  return private_material_with_public(dle.data(), len, params, alg, out);
}
