#include "azu/crypto/sespake.h"

#include <cstring>
#include <memory>
#include <vector>

#include <openssl/bn.h>
#include <openssl/crypto.h>

#include "azu/crypto/hash.h"
#include "azu/crypto/oids.h"
#include "azu/status.h"

using azu::SecureBytes;

namespace {

struct QindPoint {
  const ASN1OBJID* oids[3];
  const char* x;  // big-endian hexadecimal, Weierstrass form
  const char* y;
};

// Q_1 of RFC 8133 appendix A.
const QindPoint kQ1[] = {
    {{&id_GostR3410_2001_ZudaveRoz_A_ParamSet, &id_GostR3410_2001_ZudaveRoz_XchA_ParamSet,
      &id_tc26_gost_3410_2012_256_paramSetB},
     "a69d51caf1a309fa9e9b66187759b0174c274e080356f23cfcbfe84d396ad7bb",
     "5d26f29ecc2e9ac0404dcf7986fa55fe94986362170f54b9616426a659786dac"},
    {{&id_GostR3410_2001_ZudaveRoz_B_ParamSet, &id_tc26_gost_3410_2012_256_paramSetC, nullptr},
     "3d715a874a4b17cb3b517893a9794a2b36c89d2ffc693f01ee4cc27e7f49e399",
     "1c5a641fcf7ce7e87cdf8cea38f3db3096eace2fad158384b53953365f4fe7fe"},
    {{&id_GostR3410_2001_ZudaveRoz_C_ParamSet, &id_GostR3410_2001_ZudaveRoz_XchB_ParamSet,
      &id_tc26_gost_3410_2012_256_paramSetD},
     "1e36383e43bb6cfa2917167d71b7b5dd3d6d462b43d7c64282ae67dfbec2559d",
     "137478a9f721c73932ea06b45cf72e37eb78a63f29a542e563c614650c8b6399"},
    {{&id_tc26_gost_3410_2012_256_paramSetA, nullptr, nullptr},
     "b51adf93a40ab15792164fad3352f95b66369eb2a4ef5efae32829320363350e",
     "74a358cc08593612f5955d249c96afb7e8b0bb6d8bd2bbe491046650d822be18"},
    {{&id_tc26_gost_3410_2012_512_paramSetA, nullptr, nullptr},
     "2a17f8833a32795327478871b5c5e88aefb91126c64b4b8327289bea62559425"
     "d18198f133f400874328b220c74497cd240586cb249e158532cb8090776cd61c",
     "728f0c4a73b48da41ce928358fad26b47a6e094e9362bae82559f83cddc4ec3a"
     "4676bd3707edeaf4cd85e99695c64c241edc622be87dc0cf87f51f4367f723c5"},
    {{&id_tc26_gost_3410_2012_512_paramSetB, nullptr, nullptr},
     "7e1fae8285e035bec244bef2d0e5ebf436633cf50e55231dea9c9cf21d4c8c33"
     "df85d4305de92971f0a4b4c07e00d87bdbc720eb66e49079285aaf12e0171149",
     "2cc89998b875d4463805ba0d858a196592db20ab161558ff2f4ef7a85725d209"
     "53967ae621afdeae89bb77c83a2528ef6fce02f68bda4679d7f2704947dbc408"},
    {{&id_tc26_gost_3410_2012_512_paramSetC, nullptr, nullptr},
     "489c91784e02e98f19a803abca319917f37689e5a18965251ce2ff4e8d8b298f"
     "5ba7470f9e0e713487f96f4a8397b3d09a270c9d367eb5e0e6561adeeb51581d",
     "684ea885aca64eaf1b3fee36c0852a3be3bd8011b0ef18e203ff87028d6eb5db"
     "2c144a0dcc71276542bfd72ca2a43fa4f4939da66d9a60793c704a8c94e16f18"},
};

bool hex_to_le(const char* hex, std::vector<uint8_t>& out) {
  size_t n = std::strlen(hex);
  if (n % 2 != 0) return false;
  out.assign(n / 2, 0);
  for (size_t i = 0; i < n / 2; ++i) {
    unsigned v = 0;
    for (int j = 0; j < 2; ++j) {
      char c = hex[2 * i + j];
      v <<= 4;
      if (c >= '0' && c <= '9') v |= static_cast<unsigned>(c - '0');
      else if (c >= 'a' && c <= 'f') v |= static_cast<unsigned>(c - 'a' + 10);
      else if (c >= 'A' && c <= 'F') v |= static_cast<unsigned>(c - 'A' + 10);
      else return false;
    }
    out[n / 2 - 1 - i] = static_cast<uint8_t>(v);
  }
  return true;
}

struct PointGuard {
  ELLIPTIC_POINT* p = nullptr;
  ~PointGuard() { DestroyEllipticPoint(p); }
  ELLIPTIC_POINT* release() {
    ELLIPTIC_POINT* r = p;
    p = nullptr;
    return r;
  }
};

bool curve_ok(LPCRYPT_PARAMS params) {
  return params != nullptr && crypt_params_is_curve(params) && params->curve != nullptr &&
         params->curve->coord_len >= 16 && params->curve->coord_len <= 64;
}

// The order q as little-endian bytes of the coordinate length.
bool order_le(LPCRYPT_PARAMS params, std::vector<uint8_t>& q) {
  const Q32* q32 = getQ32ByCRYPT_PARAMS(params);
  const size_t len = params->curve->coord_len;
  if (q32 == nullptr || q32->count == 0 || q32->count * 4 < len) return false;
  q.assign(len, 0);
  for (size_t i = 0; i < len; ++i) q[i] = static_cast<uint8_t>(q32->words[i / 4] >> (8 * (i % 4)));
  return true;
}

// The Streebog-256 value of secret data, held as a secret.
bool streebog256_secret(const SecureBytes& data, SecureBytes& out) {
  using namespace azu::crypto;
  SecureBytes h(32);
  Hash hs;
  if (Hash::create(hash_alg::streebog256, hs) != AZU_OK || hs.update(ByteView(data.data(), data.size())) != AZU_OK ||
      hs.final(MutableBytes(h.data(), h.size())) != AZU_OK)
    return false;
  out = std::move(h);
  return true;
}

}  // namespace

uint32_t sespake_point_Qind(LPCRYPT_PARAMS params, uint32_t ind, ELLIPTIC_POINT** out) {
  if (!curve_ok(params) || out == nullptr || ind != 1 || params->oid == nullptr) return AZU_ERROR_INVALID_PARAMETER;
  for (const QindPoint& q : kQ1) {
    bool match = false;
    for (const ASN1OBJID* oid : q.oids)
      if (oid != nullptr && asn1_objid_equal(oid, params->oid)) match = true;
    if (!match) continue;
    std::vector<uint8_t> x, y;
    if (!hex_to_le(q.x, x) || !hex_to_le(q.y, y) || x.size() != params->curve->coord_len) return AZU_NTE_FAIL;
    return CreateEllipticPoint_32(params, x.data(), x.size(), y.data(), y.size(), out, ELLIPTIC_FORM_WEIERSTRASS);
  }
  return AZU_ERROR_INVALID_PARAMETER;
}

uint32_t create_Qpw(const void* password, size_t password_len, int prehash, LPCRYPT_PARAMS params,
                    const uint8_t* salt, size_t salt_len, uint32_t ind, ELLIPTIC_POINT** qpw) {
  using namespace azu::crypto;
  if (qpw == nullptr || !curve_ok(params) || (password == nullptr && password_len) || (salt == nullptr && salt_len))
    return AZU_ERROR_INVALID_PARAMETER;
  PointGuard q;
  uint32_t st = sespake_point_Qind(params, ind, &q.p);
  if (st != AZU_OK) return st;
  SecureBytes pw(static_cast<const uint8_t*>(password), static_cast<const uint8_t*>(password) + password_len);
  if (prehash && !streebog256_secret(pw, pw)) return AZU_NTE_FAIL;
  SecureBytes f(64);
  if (pbkdf2(hash_alg::streebog512, ByteView(pw.data(), pw.size()), ByteView(salt, salt_len),
             SESPAKE_PBKDF2_ITERATIONS, MutableBytes(f.data(), f.size())) != AZU_OK)
    return AZU_NTE_FAIL;
  ELLIPTIC_POINT* r = nullptr;
  st = EllipticPointMul(params, q.p, f.data(), params->curve->coord_len, &r);
  if (st != AZU_OK) return st == AZU_ERROR_INVALID_PARAMETER ? st : AZU_NTE_FAIL;
  *qpw = r;
  return AZU_OK;
}

uint32_t create_alpha(azu::crypto::PRSG* gen, LPCRYPT_PARAMS params, KEY_MATERIAL** alpha) {
  if (alpha == nullptr || !curve_ok(params)) return AZU_ERROR_INVALID_PARAMETER;
  std::vector<uint8_t> q;
  if (!order_le(params, q)) return AZU_ERROR_INVALID_PARAMETER;
  SecureBytes a(q.size());
  uint32_t st = azu::crypto::CreateUserKeyData(gen, q.data(), q.size(), a.data());
  if (st != AZU_OK) return st;
  return CreateKeyMaterial(a.data(), a.size(), KEY_MATERIAL_KIND_PRIVATE, KEY_MATERIAL_MASK_MUL, params, alpha);
}

uint32_t create_u1(LPCRYPT_PARAMS params, const KEY_MATERIAL* alpha, const ELLIPTIC_POINT* qpw, ELLIPTIC_POINT** u1) {
  if (!curve_ok(params) || alpha == nullptr || qpw == nullptr || u1 == nullptr) return AZU_ERROR_INVALID_PARAMETER;
  PointGuard ap;
  uint32_t st = EllipticPointMulMaterial(params, nullptr, alpha, &ap.p);
  if (st != AZU_OK) return st;
  return EllipticPointSub(ap.p, qpw, u1);
}

uint32_t perform_step1_sespake(const ELLIPTIC_POINT* u1, uint32_t form, sespake_round_fn round, void* user,
                               ELLIPTIC_POINT** u2) {
  if (u1 == nullptr || round == nullptr || u2 == nullptr) return AZU_ERROR_INVALID_PARAMETER;
  LPCRYPT_PARAMS params = EllipticPointParams(u1);
  if (!curve_ok(params)) return AZU_ERROR_INVALID_PARAMETER;
  if (form != ELLIPTIC_FORM_WEIERSTRASS && form != ELLIPTIC_FORM_EDWARDS && form != ELLIPTIC_FORM_EDWARDS_EXT)
    return AZU_ERROR_NOT_SUPPORTED;
  uint8_t out[128], in[128];
  uint32_t coord_len = 0;
  uint32_t st = convert_point_to_rdr(u1, form, out, &coord_len);
  if (st != AZU_OK) return st;
  std::memset(in, 0, sizeof in);
  st = round(user, out, coord_len, in);
  if (st != AZU_OK) return st;
  PointGuard p;
  st = convert_rdr_to_point(params, form, in, &p.p);
  if (st != AZU_OK) return AZU_NTE_BAD_DATA;
  if (!IsEllipticPoint_Common(p.p)) return AZU_NTE_BAD_DATA;
  if (EllipticPointForm(p.p) != ELLIPTIC_FORM_WEIERSTRASS &&
      ChangeEllipticPointType(p.p, ELLIPTIC_FORM_WEIERSTRASS) != AZU_OK)
    return AZU_NTE_BAD_DATA;
  if (!IsEllipticPoint_Common(p.p)) return AZU_NTE_BAD_DATA;
  *u2 = p.release();
  return AZU_OK;
}

uint32_t make_sespake_key(LPCRYPT_PARAMS params, int cofactor, const ELLIPTIC_POINT* qpw, const ELLIPTIC_POINT* u2,
                          const KEY_MATERIAL* alpha, SecureBytes& K, int* neutral) {
  using namespace azu::crypto;
  K.clear();
  if (neutral != nullptr) *neutral = 0;
  if (!curve_ok(params) || qpw == nullptr || u2 == nullptr || alpha == nullptr) return AZU_ERROR_INVALID_PARAMETER;
  if (!IsEllipticPoint_Common(u2)) return AZU_NTE_BAD_DATA;
  const size_t len = params->curve->coord_len;
  const uint32_t m_over_q = params->curve->cofactor == 0 ? 1 : params->curve->cofactor;

  PointGuard qa, check;
  uint32_t st = EllipticPointSub(u2, qpw, &qa.p);
  if (st != AZU_OK) return st;
  // (m/q) * Q_A = O ends the exchange before any confirmation (RFC 8133).
  uint8_t c = static_cast<uint8_t>(m_over_q);
  st = EllipticPointMul(params, qa.p, &c, 1, &check.p);
  if (st != AZU_OK) return st;
  if (EllipticPointIsNeutral(check.p)) {
    if (neutral != nullptr) *neutral = 1;
    return AZU_NTE_BAD_DATA;
  }

  // s = c * alpha mod q, formed from the masked alpha as c*V*M^-1 mod q.
  SecureBytes v, m;
  if (GetKeyMaterialMasked(alpha, v, m) != AZU_OK || v.size() != len || m.size() != len)
    return AZU_ERROR_INVALID_PARAMETER;
  KEY_MATERIAL_INFO info{};
  if (KeyMaterialGetInfo(alpha, &info) != AZU_OK || info.mode != KEY_MATERIAL_MASK_MUL) return AZU_ERROR_INVALID_PARAMETER;
  std::vector<uint8_t> qle;
  if (!order_le(params, qle)) return AZU_ERROR_INVALID_PARAMETER;
  BN_CTX* ctx = BN_CTX_secure_new();
  BIGNUM *q = BN_lebin2bn(qle.data(), static_cast<int>(len), nullptr);
  BIGNUM *bv = BN_lebin2bn(v.data(), static_cast<int>(len), BN_secure_new());
  BIGNUM *bm = BN_lebin2bn(m.data(), static_cast<int>(len), BN_secure_new());
  BIGNUM *s = BN_secure_new(), *mi = BN_secure_new(), *bc = BN_new();
  SecureBytes sb(len);
  bool ok = ctx && q && bv && bm && s && mi && bc;
  if (ok) {
    BN_set_flags(bv, BN_FLG_CONSTTIME);
    BN_set_flags(bm, BN_FLG_CONSTTIME);
    BN_set_flags(s, BN_FLG_CONSTTIME);
    BN_set_flags(mi, BN_FLG_CONSTTIME);
    ok = BN_set_word(bc, cofactor ? m_over_q : 1) && BN_mod_inverse(mi, bm, q, ctx) != nullptr &&
         BN_mod_mul(s, bv, mi, q, ctx) && BN_mod_mul(s, s, bc, q, ctx) &&
         BN_bn2lebinpad(s, sb.data(), static_cast<int>(len)) == static_cast<int>(len);
  }
  BN_clear_free(bv), BN_clear_free(bm), BN_clear_free(s), BN_clear_free(mi), BN_free(bc), BN_free(q);
  BN_CTX_free(ctx);
  if (!ok) return AZU_NTE_FAIL;

  PointGuard z;
  st = EllipticPointMul(params, qa.p, sb.data(), sb.size(), &z.p);
  if (st != AZU_OK) return AZU_NTE_FAIL;
  if (EllipticPointIsNeutral(z.p)) {
    if (neutral != nullptr) *neutral = 1;
    return AZU_NTE_BAD_DATA;
  }
  SecureBytes xy(2 * len);
  if (GetEllipticPointCoordinates(z.p, ELLIPTIC_FORM_WEIERSTRASS, xy.data(), xy.data() + len) != AZU_OK)
    return AZU_NTE_FAIL;
  if (!streebog256_secret(xy, K)) return AZU_NTE_FAIL;
  return AZU_OK;
}

uint32_t compute_sespake_hmac(uint32_t step, const SecureBytes& K, uint32_t ind, const uint8_t* salt, size_t salt_len,
                              const ELLIPTIC_POINT* u1, const ELLIPTIC_POINT* u2, uint32_t coord_len, uint8_t out[32]) {
  using namespace azu::crypto;
  if ((step != 1 && step != 2) || K.empty() || ind > 255 || (salt == nullptr && salt_len) || u1 == nullptr ||
      u2 == nullptr || out == nullptr || coord_len == 0 || coord_len > 64)
    return AZU_ERROR_INVALID_PARAMETER;
  LPCRYPT_PARAMS p1 = EllipticPointParams(u1);
  if (!curve_ok(p1) || p1->curve->coord_len != coord_len || EllipticPointParams(u2) != p1)
    return AZU_ERROR_INVALID_PARAMETER;
  std::vector<uint8_t> msg;
  msg.push_back(static_cast<uint8_t>(step));
  msg.push_back(static_cast<uint8_t>(ind));
  msg.insert(msg.end(), salt, salt + salt_len);
  for (const ELLIPTIC_POINT* p : {u1, u2}) {
    std::vector<uint8_t> x(coord_len), y(coord_len);
    if (GetEllipticPointCoordinates(p, ELLIPTIC_FORM_WEIERSTRASS, x.data(), y.data()) != AZU_OK)
      return AZU_ERROR_INVALID_PARAMETER;
    msg.insert(msg.end(), x.begin(), x.end());
    msg.insert(msg.end(), y.begin(), y.end());
  }
  return hmac(hash_alg::streebog256, ByteView(K.data(), K.size()), ByteView(msg.data(), msg.size()),
              MutableBytes(out, 32));
}

int CmpMemory(const void* a, const void* b, size_t len) {
  if (len == 0) return 0;
  if (a == nullptr || b == nullptr) return 1;
  return CRYPTO_memcmp(a, b, len) == 0 ? 0 : 1;
}
