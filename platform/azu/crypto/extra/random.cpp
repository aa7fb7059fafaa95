#include "azu/crypto/random.h"

#include <cstring>
#include <limits>
#include <new>

#include <openssl/bn.h>
#include <openssl/crypto.h>
#include <openssl/hmac.h>
#include <openssl/rand.h>

#include "azu/crypto/engine.h"
#include "azu/status.h"

// HMAC_CTX is deprecated in OpenSSL 3 yet is the road that takes engine digests as they are.
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"

namespace azu::crypto {

uint32_t system_random(void* out, size_t len) {
  if (len == 0) return AZU_OK;
  if (out == nullptr) return AZU_NTE_FAIL;
  unsigned char* p = static_cast<unsigned char*>(out);
  while (len > 0) {
    int chunk = len > (1u << 30) ? (1 << 30) : static_cast<int>(len);
    if (RAND_bytes(p, chunk) != 1) return AZU_NTE_FAIL;
    p += chunk;
    len -= static_cast<size_t>(chunk);
  }
  return AZU_OK;
}

// ---------------------------------------------------------------------------------------------
// HMAC-DRBG

HmacDrbg::HmacDrbg(const EVP_MD* md) : md_(md) {}

HmacDrbg::~HmacDrbg() { clear(); }

void HmacDrbg::clear() {
  if (!key_.empty()) OPENSSL_cleanse(key_.data(), key_.size());
  if (!v_.empty()) OPENSSL_cleanse(v_.data(), v_.size());
  key_.clear();
  v_.clear();
  reseed_counter_ = 0;
  instantiated_ = false;
}

// HMAC(key, d1 || [sep] || d2 || d3 || d4) into out (output_length bytes).
bool HmacDrbg::hmac(const unsigned char* key, const unsigned char* d1, size_t l1, unsigned char sep,
                    bool with_sep, const unsigned char* d2, size_t l2, const unsigned char* d3,
                    size_t l3, const unsigned char* d4, size_t l4, unsigned char* out) {
  HMAC_CTX* ctx = HMAC_CTX_new();
  if (ctx == nullptr) return false;
  unsigned int out_len = 0;
  bool ok = HMAC_Init_ex(ctx, key, static_cast<int>(key_.size()), md_, nullptr) == 1 &&
            (l1 == 0 || HMAC_Update(ctx, d1, l1) == 1) &&
            (!with_sep || HMAC_Update(ctx, &sep, 1) == 1) &&
            (l2 == 0 || HMAC_Update(ctx, d2, l2) == 1) &&
            (l3 == 0 || HMAC_Update(ctx, d3, l3) == 1) &&
            (l4 == 0 || HMAC_Update(ctx, d4, l4) == 1) && HMAC_Final(ctx, out, &out_len) == 1 &&
            out_len == v_.size();
  HMAC_CTX_free(ctx);
  return ok;
}

// HMAC_DRBG_Update (SP 800-90A 10.1.2.2) with provided data a || b || c.
bool HmacDrbg::update(const unsigned char* a, size_t alen, const unsigned char* b, size_t blen,
                      const unsigned char* c, size_t clen) {
  const size_t n = v_.size();
  azu::SecureBytes k(n);
  // K = HMAC(K, V || 0x00 || provided_data); V = HMAC(K, V)
  if (!hmac(key_.data(), v_.data(), n, 0x00, true, a, alen, b, blen, c, clen, k.data())) return false;
  std::memcpy(key_.data(), k.data(), n);
  if (!hmac(key_.data(), v_.data(), n, 0, false, nullptr, 0, nullptr, 0, nullptr, 0, k.data()))
    return false;
  std::memcpy(v_.data(), k.data(), n);
  if (alen + blen + clen == 0) return true;
  // K = HMAC(K, V || 0x01 || provided_data); V = HMAC(K, V)
  if (!hmac(key_.data(), v_.data(), n, 0x01, true, a, alen, b, blen, c, clen, k.data())) return false;
  std::memcpy(key_.data(), k.data(), n);
  if (!hmac(key_.data(), v_.data(), n, 0, false, nullptr, 0, nullptr, 0, nullptr, 0, k.data()))
    return false;
  std::memcpy(v_.data(), k.data(), n);
  return true;
}

uint32_t HmacDrbg::instantiate(const void* entropy, size_t entropy_len, const void* nonce,
                               size_t nonce_len, const void* pers, size_t pers_len) {
  clear();
  if (md_ == nullptr) return AZU_NTE_FAIL;
  int n = EVP_MD_get_size(md_);
  if (n <= 0) return AZU_NTE_FAIL;
  if ((entropy_len && !entropy) || (nonce_len && !nonce) || (pers_len && !pers)) return AZU_NTE_FAIL;
  key_.assign(static_cast<size_t>(n), 0x00);
  v_.assign(static_cast<size_t>(n), 0x01);
  if (!update(static_cast<const unsigned char*>(entropy), entropy_len,
              static_cast<const unsigned char*>(nonce), nonce_len,
              static_cast<const unsigned char*>(pers), pers_len)) {
    clear();
    return AZU_NTE_FAIL;
  }
  reseed_counter_ = 1;
  instantiated_ = true;
  return AZU_OK;
}

uint32_t HmacDrbg::reseed(const void* entropy, size_t entropy_len, const void* add,
                          size_t add_len) {
  if (!instantiated_) return AZU_NTE_FAIL;
  if ((entropy_len && !entropy) || (add_len && !add)) return AZU_NTE_FAIL;
  if (!update(static_cast<const unsigned char*>(entropy), entropy_len,
              static_cast<const unsigned char*>(add), add_len, nullptr, 0)) {
    clear();
    return AZU_NTE_FAIL;
  }
  reseed_counter_ = 1;
  return AZU_OK;
}

uint32_t HmacDrbg::generate(void* out, size_t len, const void* add, size_t add_len) {
  if (!instantiated_ || reseed_counter_ > kReseedInterval) return AZU_NTE_FAIL;
  if (len > kMaxRequest || (len && !out) || (add_len && !add)) return AZU_NTE_FAIL;
  const unsigned char* a = static_cast<const unsigned char*>(add);
  if (add_len != 0 && !update(a, add_len, nullptr, 0, nullptr, 0)) {
    clear();
    return AZU_NTE_FAIL;
  }
  const size_t n = v_.size();
  azu::SecureBytes t(n);
  unsigned char* p = static_cast<unsigned char*>(out);
  size_t left = len;
  while (left > 0) {
    if (!hmac(key_.data(), v_.data(), n, 0, false, nullptr, 0, nullptr, 0, nullptr, 0, t.data())) {
      OPENSSL_cleanse(out, len);
      clear();
      return AZU_NTE_FAIL;
    }
    std::memcpy(v_.data(), t.data(), n);
    size_t take = left < n ? left : n;
    std::memcpy(p, v_.data(), take);
    p += take;
    left -= take;
  }
  if (!update(a, add_len, nullptr, 0, nullptr, 0)) {
    OPENSSL_cleanse(out, len);
    clear();
    return AZU_NTE_FAIL;
  }
  ++reseed_counter_;
  return AZU_OK;
}

// ---------------------------------------------------------------------------------------------
// PRSG

PRSG* CreatePRSGeneratorWithDigest(const EVP_MD* md) {
  if (md == nullptr) return nullptr;
  return new (std::nothrow) PRSG(md);
}

PRSG* CreatePRSGenerator() {
  if (ensure_gost_engine() != AZU_OK) return nullptr;
  return CreatePRSGeneratorWithDigest(EVP_get_digestbyname("md_gost12_256"));
}

void DestroyPRSGenerator(PRSG* gen) {
  if (gen == nullptr) return;
  {
    std::lock_guard<std::mutex> guard(gen->lock);
    gen->drbg.clear();
    gen->flags = 0;
  }
  delete gen;
}

namespace {

constexpr size_t kFreshBytes = 32;

// Seeds drbg from entropy (instantiate when unseeded, else reseed with extra as additional input).
uint32_t seed_locked(PRSG* gen, const unsigned char* entropy, size_t entropy_len,
                     const unsigned char* extra, size_t extra_len) {
  uint32_t st = gen->drbg.instantiated()
                    ? gen->drbg.reseed(entropy, entropy_len, extra, extra_len)
                    : gen->drbg.instantiate(entropy, entropy_len, nullptr, 0, extra, extra_len);
  if (st != AZU_OK) {
    gen->flags = 0;
    return st;
  }
  gen->flags |= PRSG_INIT_SEEDED;
  return AZU_OK;
}

uint32_t generate_locked(PRSG* gen, unsigned char* out, size_t len) {
  if (!gen->drbg.instantiated() || (gen->flags & PRSG_INIT_SEEDED) == 0) return AZU_NTE_FAIL;
  while (len > 0) {
    size_t take = len < HmacDrbg::kMaxRequest ? len : HmacDrbg::kMaxRequest;
    uint32_t st = gen->drbg.generate(out, take);
    if (st != AZU_OK) return st;
    out += take;
    len -= take;
  }
  return AZU_OK;
}

}  // namespace

uint32_t DSRFInitRSG(PRSG* gen, const void* seed, size_t len) {
  if (gen == nullptr || seed == nullptr || len == 0) return AZU_ERROR_INVALID_PARAMETER;
  azu::SecureBytes fresh(kFreshBytes);
  if (system_random(fresh.data(), fresh.size()) != AZU_OK) return AZU_NTE_FAIL;
  std::lock_guard<std::mutex> guard(gen->lock);
  return seed_locked(gen, fresh.data(), fresh.size(), static_cast<const unsigned char*>(seed), len);
}

uint32_t MixPRSG(PRSG* source, PRSG* target) {
  if (source == nullptr || target == nullptr || source == target) return AZU_ERROR_INVALID_PARAMETER;
  azu::SecureBytes drawn(kFreshBytes);
  {
    std::lock_guard<std::mutex> guard(source->lock);
    uint32_t st = generate_locked(source, drawn.data(), drawn.size());
    if (st != AZU_OK) return st;
  }
  std::lock_guard<std::mutex> guard(target->lock);
  return seed_locked(target, drawn.data(), drawn.size(), nullptr, 0);
}

uint32_t SetPRSGInitFlags(PRSG* gen, uint32_t flags) {
  if (gen == nullptr) return AZU_ERROR_INVALID_PARAMETER;
  std::lock_guard<std::mutex> guard(gen->lock);
  gen->flags |= flags;
  return AZU_OK;
}

bool IsInitedByCarrierPRSG(const PRSG* gen) {
  if (gen == nullptr) return false;
  std::lock_guard<std::mutex> guard(const_cast<PRSG*>(gen)->lock);
  return (gen->flags & PRSG_INIT_BY_CARRIER) != 0;
}

bool IsSeededPRSG(const PRSG* gen) {
  if (gen == nullptr) return false;
  std::lock_guard<std::mutex> guard(const_cast<PRSG*>(gen)->lock);
  return (gen->flags & PRSG_INIT_SEEDED) != 0 && gen->drbg.instantiated();
}

uint32_t PRSGGenerate(PRSG* gen, void* out, size_t len) {
  if (len == 0) return AZU_OK;
  if (gen == nullptr || out == nullptr) return AZU_NTE_FAIL;
  std::lock_guard<std::mutex> guard(gen->lock);
  uint32_t st = generate_locked(gen, static_cast<unsigned char*>(out), len);
  if (st != AZU_OK) OPENSSL_cleanse(out, len);
  return st;
}

extern "C" uint32_t prsg_generate(void* user, unsigned char* out, uint32_t len) {
  return PRSGGenerate(static_cast<PRSG*>(user), out, len);
}

uint32_t make_random_wrap(RZ_CALL_CTX_* ctx, PRSG* handle_gen, void* out, size_t len) {
  PRSG* gen = (ctx != nullptr && ctx->rng != nullptr) ? static_cast<PRSG*>(ctx->rng) : handle_gen;
  if (gen == nullptr) return AZU_NTE_FAIL;
  return PRSGGenerate(gen, out, len);
}

uint32_t make_new_trid(RZ_CALL_CTX_* ctx, PRSG* handle_gen, unsigned char out[4]) {
  return make_random_wrap(ctx, handle_gen, out, 4);
}

uint32_t CreateUserKeyData(PRSG* gen, const unsigned char* q_le, size_t len, unsigned char* k_le) {
  if (q_le == nullptr || k_le == nullptr || len == 0 || len > 256) return AZU_ERROR_INVALID_PARAMETER;
  // q as a number: the top byte decides how many bits a draw needs.
  size_t top = len;
  while (top > 0 && q_le[top - 1] == 0) --top;
  if (top == 0 || (top == 1 && q_le[0] < 2)) return AZU_ERROR_INVALID_PARAMETER;
  unsigned char top_byte = q_le[top - 1];
  unsigned char top_mask = 0xFF;
  while ((top_mask >> 1) >= top_byte && top_mask > 1) top_mask >>= 1;
  azu::SecureBytes k(len, 0);
  for (int attempt = 0; attempt < 128; ++attempt) {
    uint32_t st = gen != nullptr ? PRSGGenerate(gen, k.data(), top) : system_random(k.data(), top);
    if (st != AZU_OK) return st;
    k[top - 1] &= top_mask;
    // k < q, compared from the most significant byte; and k != 0.
    int cmp = 0;
    bool zero = true;
    for (size_t i = top; i-- > 0;) {
      if (cmp == 0 && k[i] != q_le[i]) cmp = k[i] < q_le[i] ? -1 : 1;
      if (k[i] != 0) zero = false;
    }
    if (cmp < 0 && !zero) {
      std::memcpy(k_le, k.data(), len);
      return AZU_OK;
    }
  }
  return AZU_NTE_FAIL;
}

}  // namespace azu::crypto
