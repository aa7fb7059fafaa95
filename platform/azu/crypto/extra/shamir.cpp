#include "azu/crypto/shamir.h"

#include <cstring>
#include <memory>
#include <vector>

#include <openssl/bn.h>
#include <openssl/crypto.h>

#include "azu/status.h"
#include "azu/support/secure.h"

using azu::SecureBytes;
using azu::crypto::PRSG;

namespace {

constexpr size_t kMaxLen = 4096;

struct BnFree {
  void operator()(BIGNUM* b) const { BN_clear_free(b); }
};
using Bn = std::unique_ptr<BIGNUM, BnFree>;
struct CtxFree {
  void operator()(BN_CTX* c) const { BN_CTX_free(c); }
};

Bn secret_bn() {
  Bn b(BN_secure_new());
  if (b) BN_set_flags(b.get(), BN_FLG_CONSTTIME);
  return b;
}

uint32_t draw(PRSG* gen, void* out, size_t len) {
  return gen != nullptr ? azu::crypto::PRSGGenerate(gen, out, len) : azu::crypto::system_random(out, len);
}

// GF(2^8) with x^8 + x^4 + x^3 + x + 1, without tables or branches on the values.
uint8_t gf_mul(uint8_t a, uint8_t b) {
  uint8_t r = 0;
  for (int i = 0; i < 8; ++i) {
    r ^= static_cast<uint8_t>(-(b & 1) & a);
    uint8_t hi = static_cast<uint8_t>(-(a >> 7));
    a = static_cast<uint8_t>((a << 1) ^ (hi & 0x1B));
    b >>= 1;
  }
  return r;
}

uint8_t gf_inv(uint8_t a) {  // a^254
  uint8_t r = 1, p = a;
  for (int e = 254; e > 0; e >>= 1) {
    if (e & 1) r = gf_mul(r, p);
    p = gf_mul(p, p);
  }
  return r;
}

bool is_curve(LPCRYPT_PARAMS p) { return p != nullptr && crypt_params_is_curve(p) && p->curve != nullptr; }

bool indices_ok(uint32_t n, uint32_t count, const uint32_t* indices) {
  if (indices == nullptr) return false;
  for (uint32_t i = 0; i < count; ++i) {
    if (indices[i] == 0 || indices[i] > n) return false;
    for (uint32_t j = 0; j < i; ++j)
      if (indices[j] == indices[i]) return false;
  }
  return true;
}

bool order_of(LPCRYPT_PARAMS params, BIGNUM* q) {
  const Q32* q32 = getQ32ByCRYPT_PARAMS(params);
  if (q32 == nullptr || q32->count == 0) return false;
  uint8_t le[64];
  for (uint32_t i = 0; i < q32->count; ++i)
    for (int j = 0; j < 4; ++j) le[i * 4 + j] = static_cast<uint8_t>(q32->words[i] >> (8 * j));
  return BN_lebin2bn(le, static_cast<int>(q32->count * 4), q) != nullptr;
}

void destroy_all(KEY_MATERIAL** shares, uint32_t n) {
  for (uint32_t i = 0; i < n; ++i) {
    DestroyKeyMaterial(shares[i]);
    shares[i] = nullptr;
  }
}

uint32_t make_share(const SecureBytes& bytes, uint32_t mode, LPCRYPT_PARAMS params, const KEY_MATERIAL_INFO& like,
                    KEY_MATERIAL** out) {
  KEY_MATERIAL* m = nullptr;
  uint32_t st = CreateKeyMaterial(bytes.data(), bytes.size(), KEY_MATERIAL_KIND_PRIVATE, mode, params, &m);
  if (st != AZU_OK) return st;
  KeyMaterialSetAlgorithm(m, like.algorithm);
  KeyMaterialSetAttribute(m, like.attribute);
  *out = m;
  return AZU_OK;
}

}  // namespace

uint32_t TestSharedSecret_1(uint32_t n, uint32_t k, LPCRYPT_PARAMS params, size_t len) {
  if (k < 1 || k > n || n > 255 || len < 1 || len > kMaxLen) return AZU_ERROR_INVALID_PARAMETER;
  if (is_curve(params) && len != params->curve->coord_len) return AZU_ERROR_INVALID_PARAMETER;
  return AZU_OK;
}

uint32_t CreateSharedSecret_1(uint32_t n, uint32_t k, LPCRYPT_PARAMS params, const KEY_MATERIAL* key,
                              const uint32_t* indices, KEY_MATERIAL** shares, PRSG* gen) {
  if (key == nullptr || shares == nullptr || !indices_ok(n, n, indices)) return AZU_ERROR_INVALID_PARAMETER;
  KEY_MATERIAL_INFO info{};
  if (KeyMaterialGetInfo(key, &info) != AZU_OK || info.kind == KEY_MATERIAL_KIND_PUBLIC)
    return AZU_ERROR_INVALID_PARAMETER;
  const bool over_q = info.mode == KEY_MATERIAL_MASK_MUL;
  if (over_q && (!is_curve(params) || !crypt_params_equal(info.params, params))) return AZU_ERROR_INVALID_PARAMETER;
  if (TestSharedSecret_1(n, k, over_q ? params : nullptr, info.length) != AZU_OK) return AZU_ERROR_INVALID_PARAMETER;
  for (uint32_t i = 0; i < n; ++i) shares[i] = nullptr;

  SecureBytes secret;
  if (UnmaskKeyMaterial(key, secret) != AZU_OK) return AZU_ERROR_INVALID_PARAMETER;
  const size_t len = secret.size();

  if (!over_q) {
    // One polynomial per byte: coefficients[j * len + b] is a_{j+1} of byte b.
    SecureBytes coef((k - 1) * len);
    if (!coef.empty() && draw(gen, coef.data(), coef.size()) != AZU_OK) return AZU_NTE_FAIL;
    SecureBytes y(len);
    for (uint32_t i = 0; i < n; ++i) {
      const uint8_t x = static_cast<uint8_t>(indices[i]);
      for (size_t b = 0; b < len; ++b) {
        uint8_t acc = 0;  // Horner from the highest coefficient
        for (uint32_t j = k - 1; j >= 1; --j) acc = gf_mul(static_cast<uint8_t>(acc ^ coef[(j - 1) * len + b]), x);
        y[b] = static_cast<uint8_t>(acc ^ secret[b]);
      }
      uint32_t st = make_share(y, KEY_MATERIAL_MASK_XOR, params, info, &shares[i]);
      if (st != AZU_OK) {
        destroy_all(shares, n);
        return st;
      }
    }
    return AZU_OK;
  }

  std::unique_ptr<BN_CTX, CtxFree> ctx(BN_CTX_secure_new());
  Bn q(BN_new()), s(BN_lebin2bn(secret.data(), static_cast<int>(len), BN_secure_new()));
  if (!ctx || !q || !s || !order_of(params, q.get())) return AZU_NTE_FAIL;
  std::vector<uint8_t> q_le(len);
  if (BN_bn2lebinpad(q.get(), q_le.data(), static_cast<int>(len)) != static_cast<int>(len)) return AZU_NTE_FAIL;
  BN_set_flags(s.get(), BN_FLG_CONSTTIME);
  // A share of 0 cannot be held as mode-48 material: draw the polynomial again (probability ~k/q).
  for (int attempt = 0; attempt < 8; ++attempt) {
    // Coefficients 0 < a_j < q from the generator.
    std::vector<Bn> a;
    SecureBytes c(len);
    bool ok = true;
    for (uint32_t j = 1; j < k && ok; ++j) {
      ok = azu::crypto::CreateUserKeyData(gen, q_le.data(), len, c.data()) == AZU_OK;
      Bn b(ok ? BN_lebin2bn(c.data(), static_cast<int>(len), BN_secure_new()) : nullptr);
      ok = ok && b != nullptr;
      if (ok) BN_set_flags(b.get(), BN_FLG_CONSTTIME);
      a.push_back(std::move(b));
    }
    if (!ok) return AZU_NTE_FAIL;
    bool zero_share = false;
    SecureBytes y(len);
    for (uint32_t i = 0; i < n && ok; ++i) {
      Bn acc = secret_bn(), x(BN_new());
      ok = acc && x && BN_set_word(x.get(), indices[i]);
      if (ok) BN_zero(acc.get());
      for (uint32_t j = k - 1; j >= 1 && ok; --j)
        ok = BN_mod_add(acc.get(), acc.get(), a[j - 1].get(), q.get(), ctx.get()) == 1 &&
             BN_mod_mul(acc.get(), acc.get(), x.get(), q.get(), ctx.get()) == 1;
      ok = ok && BN_mod_add(acc.get(), acc.get(), s.get(), q.get(), ctx.get()) == 1;
      if (!ok) break;
      if (BN_is_zero(acc.get())) {
        zero_share = true;
        break;
      }
      ok = BN_bn2lebinpad(acc.get(), y.data(), static_cast<int>(len)) == static_cast<int>(len) &&
           make_share(y, KEY_MATERIAL_MASK_MUL, params, info, &shares[i]) == AZU_OK;
    }
    if (!ok) {
      destroy_all(shares, n);
      return AZU_NTE_FAIL;
    }
    if (!zero_share) return AZU_OK;
    destroy_all(shares, n);
  }
  return AZU_NTE_FAIL;
}

uint32_t PrepareSecretShared_1(uint32_t n, uint32_t k, LPCRYPT_PARAMS params, const uint32_t* indices,
                               KEY_MATERIAL* const* shares, KEY_MATERIAL** key) {
  if (shares == nullptr || key == nullptr || k < 1 || k > n || n > 255 || !indices_ok(n, k, indices))
    return AZU_ERROR_INVALID_PARAMETER;
  KEY_MATERIAL_INFO first{};
  if (shares[0] == nullptr || KeyMaterialGetInfo(shares[0], &first) != AZU_OK) return AZU_ERROR_INVALID_PARAMETER;
  const bool over_q = first.mode == KEY_MATERIAL_MASK_MUL;
  if (over_q && (!is_curve(params) || !crypt_params_equal(first.params, params))) return AZU_ERROR_INVALID_PARAMETER;
  std::vector<SecureBytes> y(k);
  for (uint32_t i = 0; i < k; ++i) {
    KEY_MATERIAL_INFO info{};
    if (shares[i] == nullptr || KeyMaterialGetInfo(shares[i], &info) != AZU_OK || info.kind == KEY_MATERIAL_KIND_PUBLIC ||
        info.length != first.length || (info.mode == KEY_MATERIAL_MASK_MUL) != over_q ||
        (over_q && !crypt_params_equal(info.params, params)) || UnmaskKeyMaterial(shares[i], y[i]) != AZU_OK ||
        y[i].size() != first.length)
      return AZU_ERROR_INVALID_PARAMETER;
  }
  if (TestSharedSecret_1(n, k, over_q ? params : nullptr, first.length) != AZU_OK) return AZU_ERROR_INVALID_PARAMETER;
  const size_t len = first.length;
  SecureBytes secret(len, 0);

  if (!over_q) {
    // Lagrange at 0: secret = sum y_i * prod_{j != i} x_j / (x_j - x_i); minus is XOR.
    for (uint32_t i = 0; i < k; ++i) {
      uint8_t num = 1, den = 1;
      const uint8_t xi = static_cast<uint8_t>(indices[i]);
      for (uint32_t j = 0; j < k; ++j) {
        if (j == i) continue;
        const uint8_t xj = static_cast<uint8_t>(indices[j]);
        num = gf_mul(num, xj);
        den = gf_mul(den, static_cast<uint8_t>(xj ^ xi));
      }
      const uint8_t l = gf_mul(num, gf_inv(den));
      for (size_t b = 0; b < len; ++b) secret[b] ^= gf_mul(y[i][b], l);
    }
  } else {
    std::unique_ptr<BN_CTX, CtxFree> ctx(BN_CTX_secure_new());
    Bn q(BN_new()), acc = secret_bn();
    bool ok = ctx && q && acc && order_of(params, q.get());
    if (ok) BN_zero(acc.get());
    for (uint32_t i = 0; i < k && ok; ++i) {
      Bn num(BN_new()), den(BN_new()), t(BN_new()), yi(BN_lebin2bn(y[i].data(), static_cast<int>(len), BN_secure_new()));
      ok = num && den && t && yi && BN_one(num.get()) && BN_one(den.get());
      for (uint32_t j = 0; j < k && ok; ++j) {
        if (j == i) continue;
        ok = BN_set_word(t.get(), indices[j]) && BN_mod_mul(num.get(), num.get(), t.get(), q.get(), ctx.get()) &&
             BN_set_word(t.get(), indices[j]) && BN_sub_word(t.get(), indices[i]) == 1 &&
             BN_nnmod(t.get(), t.get(), q.get(), ctx.get()) && BN_mod_mul(den.get(), den.get(), t.get(), q.get(), ctx.get());
      }
      ok = ok && BN_mod_inverse(den.get(), den.get(), q.get(), ctx.get()) != nullptr &&
           BN_mod_mul(num.get(), num.get(), den.get(), q.get(), ctx.get()) &&
           BN_mod_mul(yi.get(), yi.get(), num.get(), q.get(), ctx.get()) &&
           BN_mod_add(acc.get(), acc.get(), yi.get(), q.get(), ctx.get());
    }
    if (!ok || BN_is_zero(acc.get()) ||
        BN_bn2lebinpad(acc.get(), secret.data(), static_cast<int>(len)) != static_cast<int>(len))
      return ok ? AZU_ERROR_INVALID_PARAMETER : AZU_NTE_FAIL;
  }
  KEY_MATERIAL* m = nullptr;
  uint32_t st = CreateKeyMaterial(secret.data(), len, KEY_MATERIAL_KIND_PRIVATE, first.mode,
                                  over_q ? params : first.params, &m);
  if (st != AZU_OK) return st == AZU_ERROR_INVALID_PARAMETER ? st : AZU_NTE_FAIL;
  KeyMaterialSetAlgorithm(m, first.algorithm);
  KeyMaterialSetAttribute(m, first.attribute);
  *key = m;
  return AZU_OK;
}
