#include "azu/crypto/rsa.h"

#include <cstring>
#include <memory>

#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/param_build.h>
#include <openssl/rsa.h>

#include "azu/status.h"

namespace azu::crypto {
namespace {

struct BnFree {
  void operator()(BIGNUM* b) const { BN_clear_free(b); }
};
using Bn = std::unique_ptr<BIGNUM, BnFree>;

Bn bn(const uint8_t* p, size_t n) { return Bn(BN_bin2bn(n ? p : nullptr, static_cast<int>(n), nullptr)); }
template <class V>
Bn bn(const V& v) {
  return bn(v.data(), v.size());
}

template <class V>
bool bn_out(const BIGNUM* b, V& out) {
  out.assign(static_cast<size_t>(BN_num_bytes(b)), 0);
  return out.empty() || BN_bn2bin(b, out.data()) == static_cast<int>(out.size());
}

// DER prefixes of DigestInfo (RFC 8017 9.2 note 1).
struct DigestInfoPrefix {
  uint32_t alg;
  size_t hash_len;
  const uint8_t* der;
  size_t der_len;
};
const uint8_t kSha1[] = {0x30, 0x21, 0x30, 0x09, 0x06, 0x05, 0x2b, 0x0e, 0x03, 0x02, 0x1a, 0x05, 0x00, 0x04, 0x14};
const uint8_t kSha256[] = {0x30, 0x31, 0x30, 0x0d, 0x06, 0x09, 0x60, 0x86, 0x48, 0x01, 0x65,
                           0x03, 0x04, 0x02, 0x01, 0x05, 0x00, 0x04, 0x20};
const uint8_t kSha384[] = {0x30, 0x41, 0x30, 0x0d, 0x06, 0x09, 0x60, 0x86, 0x48, 0x01, 0x65,
                           0x03, 0x04, 0x02, 0x02, 0x05, 0x00, 0x04, 0x30};
const uint8_t kSha512[] = {0x30, 0x51, 0x30, 0x0d, 0x06, 0x09, 0x60, 0x86, 0x48, 0x01, 0x65,
                           0x03, 0x04, 0x02, 0x03, 0x05, 0x00, 0x04, 0x40};
const DigestInfoPrefix kPrefixes[] = {{0x8004, 20, kSha1, sizeof kSha1},
                                      {0x800C, 32, kSha256, sizeof kSha256},
                                      {0x800D, 48, kSha384, sizeof kSha384},
                                      {0x800E, 64, kSha512, sizeof kSha512}};

size_t stripped_len(const uint8_t* p, size_t n) {
  size_t i = 0;
  while (i < n && p[i] == 0) ++i;
  return n - i;
}

// An EVP_PKEY of the private numbers; OpenSSL's private operation blinds by default.
EVP_PKEY* private_pkey(const RsaPrivateKey& key) {
  Bn n = bn(key.n), e = bn(key.e), d = bn(key.d);
  if (!n || !e || !d) return nullptr;
  OSSL_PARAM_BLD* b = OSSL_PARAM_BLD_new();
  if (b == nullptr) return nullptr;
  bool ok = OSSL_PARAM_BLD_push_BN(b, OSSL_PKEY_PARAM_RSA_N, n.get()) &&
            OSSL_PARAM_BLD_push_BN(b, OSSL_PKEY_PARAM_RSA_E, e.get()) &&
            OSSL_PARAM_BLD_push_BN(b, OSSL_PKEY_PARAM_RSA_D, d.get());
  Bn p, q, dp, dq, qinv;
  if (ok && !key.p.empty() && !key.q.empty() && !key.dp.empty() && !key.dq.empty() && !key.qinv.empty()) {
    p = bn(key.p), q = bn(key.q), dp = bn(key.dp), dq = bn(key.dq), qinv = bn(key.qinv);
    ok = p && q && dp && dq && qinv && OSSL_PARAM_BLD_push_BN(b, OSSL_PKEY_PARAM_RSA_FACTOR1, p.get()) &&
         OSSL_PARAM_BLD_push_BN(b, OSSL_PKEY_PARAM_RSA_FACTOR2, q.get()) &&
         OSSL_PARAM_BLD_push_BN(b, OSSL_PKEY_PARAM_RSA_EXPONENT1, dp.get()) &&
         OSSL_PARAM_BLD_push_BN(b, OSSL_PKEY_PARAM_RSA_EXPONENT2, dq.get()) &&
         OSSL_PARAM_BLD_push_BN(b, OSSL_PKEY_PARAM_RSA_COEFFICIENT1, qinv.get());
  }
  OSSL_PARAM* params = ok ? OSSL_PARAM_BLD_to_param(b) : nullptr;
  OSSL_PARAM_BLD_free(b);
  if (params == nullptr) return nullptr;
  EVP_PKEY* pkey = nullptr;
  EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new_from_name(nullptr, "RSA", nullptr);
  if (ctx == nullptr || EVP_PKEY_fromdata_init(ctx) != 1 ||
      EVP_PKEY_fromdata(ctx, &pkey, EVP_PKEY_KEYPAIR, params) != 1)
    pkey = nullptr;
  EVP_PKEY_CTX_free(ctx);
  for (OSSL_PARAM* q = params; q->key != nullptr; ++q)
    if (q->data != nullptr) OPENSSL_cleanse(q->data, q->data_size);
  OSSL_PARAM_free(params);
  return pkey;
}

}  // namespace

size_t RsaModulusLength(const std::vector<uint8_t>& n) { return stripped_len(n.data(), n.size()); }

uint32_t RsaGenerateKey(unsigned bits, uint32_t e, RsaPrivateKey& out) {
  if (e == 0) e = 65537;
  if (bits < 1024 || bits > 16384 || bits % 8 != 0 || e < 3 || (e & 1) == 0) return AZU_ERROR_INVALID_PARAMETER;
  EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new_from_name(nullptr, "RSA", nullptr);
  EVP_PKEY* pkey = nullptr;
  Bn be(BN_new());
  bool ok = ctx != nullptr && be && BN_set_word(be.get(), e) && EVP_PKEY_keygen_init(ctx) == 1 &&
            EVP_PKEY_CTX_set_rsa_keygen_bits(ctx, static_cast<int>(bits)) == 1 &&
            EVP_PKEY_CTX_set1_rsa_keygen_pubexp(ctx, be.get()) == 1 && EVP_PKEY_keygen(ctx, &pkey) == 1;
  EVP_PKEY_CTX_free(ctx);
  if (!ok) return AZU_NTE_FAIL;
  const char* names[] = {OSSL_PKEY_PARAM_RSA_N, OSSL_PKEY_PARAM_RSA_E, OSSL_PKEY_PARAM_RSA_D,
                         OSSL_PKEY_PARAM_RSA_FACTOR1, OSSL_PKEY_PARAM_RSA_FACTOR2, OSSL_PKEY_PARAM_RSA_EXPONENT1,
                         OSSL_PKEY_PARAM_RSA_EXPONENT2, OSSL_PKEY_PARAM_RSA_COEFFICIENT1};
  Bn v[8];
  for (int i = 0; i < 8 && ok; ++i) {
    BIGNUM* b = nullptr;
    ok = EVP_PKEY_get_bn_param(pkey, names[i], &b) == 1;
    v[i].reset(b);
  }
  EVP_PKEY_free(pkey);
  if (!ok) return AZU_NTE_FAIL;
  RsaPrivateKey k;
  ok = bn_out(v[0].get(), k.n) && bn_out(v[1].get(), k.e) && bn_out(v[2].get(), k.d) && bn_out(v[3].get(), k.p) &&
       bn_out(v[4].get(), k.q) && bn_out(v[5].get(), k.dp) && bn_out(v[6].get(), k.dq) &&
       bn_out(v[7].get(), k.qinv);
  if (!ok) return AZU_NTE_FAIL;
  out = std::move(k);
  return AZU_OK;
}

uint32_t RsaPrivateRaw(const RsaPrivateKey& key, const uint8_t* in, size_t in_len, azu::SecureBytes& out) {
  size_t k = RsaModulusLength(key.n);
  if (k == 0 || in == nullptr || in_len != k || key.d.empty() || key.e.empty()) return AZU_ERROR_INVALID_PARAMETER;
  const uint8_t* n = key.n.data() + (key.n.size() - k);
  if (std::memcmp(in, n, k) >= 0) return AZU_ERROR_INVALID_PARAMETER;
  EVP_PKEY* pkey = private_pkey(key);
  if (pkey == nullptr) return AZU_NTE_FAIL;
  EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new_from_pkey(nullptr, pkey, nullptr);
  azu::SecureBytes res(k);
  size_t len = k;
  bool ok = ctx != nullptr && EVP_PKEY_decrypt_init(ctx) == 1 &&
            EVP_PKEY_CTX_set_rsa_padding(ctx, RSA_NO_PADDING) == 1 &&
            EVP_PKEY_decrypt(ctx, res.data(), &len, in, in_len) == 1 && len == k;
  EVP_PKEY_CTX_free(ctx);
  EVP_PKEY_free(pkey);
  if (!ok) return AZU_NTE_FAIL;
  out = std::move(res);
  return AZU_OK;
}

uint32_t RsaPublicRaw(const RsaPublicKey& key, const uint8_t* in, size_t in_len, std::vector<uint8_t>& out) {
  size_t k = RsaModulusLength(key.n);
  if (k == 0 || in == nullptr || in_len != k || key.e.empty()) return AZU_ERROR_INVALID_PARAMETER;
  Bn n = bn(key.n), e = bn(key.e), x = bn(in, in_len), y(BN_new());
  BN_CTX* ctx = BN_CTX_new();
  bool ok = ctx && n && e && x && y && BN_cmp(x.get(), n.get()) < 0 && !BN_is_zero(e.get());
  if (!ok) {
    BN_CTX_free(ctx);
    return ctx ? AZU_ERROR_INVALID_PARAMETER : AZU_NTE_FAIL;
  }
  ok = BN_mod_exp(y.get(), x.get(), e.get(), n.get(), ctx) == 1;
  BN_CTX_free(ctx);
  if (!ok) return AZU_NTE_FAIL;
  out.assign(k, 0);
  return BN_bn2binpad(y.get(), out.data(), static_cast<int>(k)) == static_cast<int>(k) ? AZU_OK : AZU_NTE_FAIL;
}

uint32_t RsaEmsaPkcs1v15(uint32_t hash_alg, const uint8_t* hash, size_t hash_len, size_t em_len,
                         std::vector<uint8_t>& em) {
  const DigestInfoPrefix* pre = nullptr;
  for (const auto& p : kPrefixes)
    if (p.alg == hash_alg) pre = &p;
  if (pre == nullptr || hash == nullptr || hash_len != pre->hash_len) return AZU_ERROR_INVALID_PARAMETER;
  size_t t_len = pre->der_len + hash_len;
  if (em_len < t_len + 11) return AZU_NTE_BAD_LEN;
  em.assign(em_len, 0xFF);
  em[0] = 0x00;
  em[1] = 0x01;
  em[em_len - t_len - 1] = 0x00;
  std::memcpy(em.data() + em_len - t_len, pre->der, pre->der_len);
  std::memcpy(em.data() + em_len - hash_len, hash, hash_len);
  return AZU_OK;
}

uint32_t RsaSignPkcs1v15(const RsaPrivateKey& key, uint32_t hash_alg, const uint8_t* hash, size_t hash_len,
                         std::vector<uint8_t>& sig) {
  size_t k = RsaModulusLength(key.n);
  if (k == 0) return AZU_ERROR_INVALID_PARAMETER;
  std::vector<uint8_t> em;
  uint32_t st = RsaEmsaPkcs1v15(hash_alg, hash, hash_len, k, em);
  if (st != AZU_OK) return st;
  azu::SecureBytes s;
  st = RsaPrivateRaw(key, em.data(), em.size(), s);
  if (st != AZU_OK) return st;
  // Check the result before it leaves: a faulty private operation must not leak the key.
  RsaPublicKey pub{key.n, key.e};
  std::vector<uint8_t> back;
  if (RsaPublicRaw(pub, s.data(), s.size(), back) != AZU_OK || back != em) return AZU_NTE_FAIL;
  sig.assign(s.begin(), s.end());
  return AZU_OK;
}

uint32_t RsaVerifyPkcs1v15(const RsaPublicKey& key, uint32_t hash_alg, const uint8_t* hash, size_t hash_len,
                           const uint8_t* sig, size_t sig_len) {
  size_t k = RsaModulusLength(key.n);
  if (k == 0 || sig == nullptr) return AZU_ERROR_INVALID_PARAMETER;
  std::vector<uint8_t> em;
  uint32_t st = RsaEmsaPkcs1v15(hash_alg, hash, hash_len, k, em);
  if (st == AZU_ERROR_INVALID_PARAMETER) return st;
  if (st != AZU_OK || sig_len != k) return AZU_NTE_BAD_SIGNATURE;
  std::vector<uint8_t> m;
  if (RsaPublicRaw(key, sig, sig_len, m) != AZU_OK) return AZU_NTE_BAD_SIGNATURE;
  return CRYPTO_memcmp(m.data(), em.data(), k) == 0 ? AZU_OK : AZU_NTE_BAD_SIGNATURE;
}

}  // namespace azu::crypto
