#include "azu/crypto/hash.h"

#include <cstring>

#include <openssl/crypto.h>
#include <openssl/evp.h>

#include "azu/crypto/engine.h"
#include "azu/crypto/sym/internal.h"
#include "azu/status.h"

namespace azu::crypto {

void wipe(void* p, size_t n) {
  if (p != nullptr && n != 0) OPENSSL_cleanse(p, n);
}

bool equal_ct(ByteView a, ByteView b) {
  if (a.size() != b.size()) return false;
  if (a.empty()) return true;
  return CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

namespace {

// GOST R 34.11-94 of the empty message under hash set 30.1, as published; the engine
// answers another value for a message of no bytes.
constexpr uint8_t kGost94Empty[32] = {
    0x98, 0x1e, 0x5f, 0x3c, 0xa3, 0x0c, 0x84, 0x14, 0x87, 0x83, 0x0f, 0x84, 0xfb, 0x43, 0x3e, 0x13,
    0xac, 0x11, 0x01, 0x56, 0x9b, 0x9c, 0x13, 0x58, 0x4a, 0xc4, 0x83, 0x23, 0x4c, 0xd6, 0x56, 0xc0};

bool is_default_94_set(const char* oid) {
  return oid == nullptr || *oid == '\0' || std::strcmp(oid, kGostR3411_94_Arc30_1ParamSet) == 0;
}

}  // namespace

const EVP_MD* engine_digest(uint32_t alg) {
  if (ensure_gost_engine() != AZU_OK) return nullptr;
  switch (alg) {
    case hash_alg::streebog256: return EVP_get_digestbyname("md_gost12_256");
    case hash_alg::streebog512: return EVP_get_digestbyname("md_gost12_512");
    case hash_alg::gostr3411_94: return EVP_get_digestbyname("md_gost94");
    case hash_alg::sha1: return EVP_sha1();
    case hash_alg::sha256: return EVP_sha256();
    case hash_alg::sha384: return EVP_sha384();
    case hash_alg::sha512: return EVP_sha512();
    default: return nullptr;
  }
}

size_t hash_length(uint32_t alg) {
  switch (alg) {
    case hash_alg::streebog256:
    case hash_alg::gostr3411_94:
    case hash_alg::sha256: return 32;
    case hash_alg::streebog512:
    case hash_alg::sha512: return 64;
    case hash_alg::sha384: return 48;
    case hash_alg::sha1: return 20;
    default: return 0;
  }
}

struct Hash::Impl {
  uint32_t alg = 0;
  const EVP_MD* md = nullptr;
  EVP_MD_CTX* ctx = nullptr;
  bool finished = false;
  bool any_data = false;
  SecretVector acc;  // the accumulating hash's value

  ~Impl() { EVP_MD_CTX_free(ctx); }
};

Hash::Hash() = default;
Hash::~Hash() = default;
Hash::Hash(Hash&&) noexcept = default;
Hash& Hash::operator=(Hash&&) noexcept = default;

uint32_t Hash::create(uint32_t alg, Hash& out, const char* hash_set_oid) {
  out.impl_.reset();
  auto impl = std::make_unique<Impl>();
  impl->alg = alg;
  if (alg != hash_alg::accumulate) {
    if (alg == hash_alg::gostr3411_94 && !is_default_94_set(hash_set_oid)) return AZU_NTE_BAD_ALGID;
    impl->md = engine_digest(alg);
    if (impl->md == nullptr) return hash_length(alg) == 0 ? AZU_NTE_BAD_ALGID : AZU_NTE_FAIL;
    impl->ctx = EVP_MD_CTX_new();
    if (impl->ctx == nullptr) return AZU_NTE_NO_MEMORY;
    if (EVP_DigestInit_ex(impl->ctx, impl->md, nullptr) != 1) return AZU_NTE_FAIL;
  }
  out.impl_ = std::move(impl);
  return AZU_OK;
}

uint32_t Hash::update(ByteView data) {
  if (!impl_ || impl_->finished) return AZU_NTE_BAD_HASH_STATE;
  if (data.empty()) return AZU_OK;
  impl_->any_data = true;
  if (impl_->alg == hash_alg::accumulate) {
    impl_->acc.insert(impl_->acc.end(), data.begin(), data.end());
    return AZU_OK;
  }
  return EVP_DigestUpdate(impl_->ctx, data.data(), data.size()) == 1 ? AZU_OK : AZU_NTE_FAIL;
}

uint32_t Hash::final(MutableBytes out) {
  if (!impl_ || impl_->finished) return AZU_NTE_BAD_HASH_STATE;
  size_t n = length();
  if (out.size() < n) return AZU_ERROR_MORE_DATA;
  if (impl_->alg == hash_alg::accumulate) {
    if (n) std::memcpy(out.data(), impl_->acc.data(), n);
    impl_->finished = true;
    return AZU_OK;
  }
  unsigned int len = 0;
  uint8_t buf[EVP_MAX_MD_SIZE];
  if (EVP_DigestFinal_ex(impl_->ctx, buf, &len) != 1 || len != n) return AZU_NTE_FAIL;
  impl_->finished = true;
  if (impl_->alg == hash_alg::gostr3411_94 && !impl_->any_data) std::memcpy(buf, kGost94Empty, 32);
  std::memcpy(out.data(), buf, n);
  wipe(buf, sizeof buf);
  return AZU_OK;
}

Bytes Hash::final() {
  Bytes v(length());
  if (final(MutableBytes(v)) != AZU_OK) return {};
  return v;
}

Hash Hash::duplicate() const {
  Hash h;
  if (!impl_) return h;
  auto impl = std::make_unique<Impl>();
  impl->alg = impl_->alg;
  impl->md = impl_->md;
  impl->finished = impl_->finished;
  impl->any_data = impl_->any_data;
  impl->acc = impl_->acc;
  if (impl_->ctx != nullptr) {
    impl->ctx = EVP_MD_CTX_new();
    if (impl->ctx == nullptr || EVP_MD_CTX_copy_ex(impl->ctx, impl_->ctx) != 1) return h;
  }
  h.impl_ = std::move(impl);
  return h;
}

uint32_t Hash::alg() const { return impl_ ? impl_->alg : 0; }

size_t Hash::length() const {
  if (!impl_) return 0;
  if (impl_->alg == hash_alg::accumulate) return impl_->acc.size();
  return hash_length(impl_->alg);
}

size_t Hash::block_size() const {
  if (!impl_ || impl_->md == nullptr) return 0;
  return static_cast<size_t>(EVP_MD_get_block_size(impl_->md));
}

uint32_t hash_data(uint32_t alg, ByteView data, Bytes& out, const char* hash_set_oid) {
  Hash h;
  uint32_t st = Hash::create(alg, h, hash_set_oid);
  if (st != AZU_OK) return st;
  if ((st = h.update(data)) != AZU_OK) return st;
  out.assign(h.length(), 0);
  return h.final(MutableBytes(out));
}

// HMAC over our hash objects: K0 = key (hashed when longer than the block), padded with zeros.
struct Hmac::Impl {
  Hash inner_start;  // state after (K0 ^ ipad)
  Hash outer_start;  // state after (K0 ^ opad)
  Hash inner;
  bool finished = false;
};

Hmac::Hmac() = default;
Hmac::~Hmac() = default;
Hmac::Hmac(Hmac&&) noexcept = default;
Hmac& Hmac::operator=(Hmac&&) noexcept = default;

uint32_t Hmac::create(uint32_t hash_alg_id, ByteView key, Hmac& out, const char* hash_set_oid) {
  out.impl_.reset();
  if (hash_alg_id == hash_alg::accumulate) return AZU_NTE_BAD_ALGID;
  auto impl = std::make_unique<Impl>();
  uint32_t st = Hash::create(hash_alg_id, impl->inner_start, hash_set_oid);
  if (st != AZU_OK) return st;
  if ((st = Hash::create(hash_alg_id, impl->outer_start, hash_set_oid)) != AZU_OK) return st;
  size_t block = impl->inner_start.block_size();
  if (block == 0 || block > 256) return AZU_NTE_FAIL;
  SecretVector k0(block, 0);
  if (key.size() > block) {
    Hash kh;
    if ((st = Hash::create(hash_alg_id, kh, hash_set_oid)) != AZU_OK) return st;
    if ((st = kh.update(key)) != AZU_OK) return st;
    if ((st = kh.final(MutableBytes(k0.data(), k0.size()))) != AZU_OK) return st;
  } else if (!key.empty()) {
    std::memcpy(k0.data(), key.data(), key.size());
  }
  SecretVector pad(block);
  for (size_t i = 0; i < block; ++i) pad[i] = k0[i] ^ 0x36;
  if ((st = impl->inner_start.update(ByteView(pad.data(), pad.size()))) != AZU_OK) return st;
  for (size_t i = 0; i < block; ++i) pad[i] = k0[i] ^ 0x5c;
  if ((st = impl->outer_start.update(ByteView(pad.data(), pad.size()))) != AZU_OK) return st;
  impl->inner = impl->inner_start.duplicate();
  if (!impl->inner.valid()) return AZU_NTE_NO_MEMORY;
  out.impl_ = std::move(impl);
  return AZU_OK;
}

uint32_t Hmac::update(ByteView data) {
  if (!impl_ || impl_->finished) return AZU_NTE_BAD_HASH_STATE;
  return impl_->inner.update(data);
}

uint32_t Hmac::final(MutableBytes out) {
  if (!impl_ || impl_->finished) return AZU_NTE_BAD_HASH_STATE;
  size_t n = impl_->inner.length();
  if (out.size() < n) return AZU_ERROR_MORE_DATA;
  uint8_t ih[64];
  uint32_t st = impl_->inner.final(MutableBytes(ih, n));
  if (st != AZU_OK) return st;
  Hash outer = impl_->outer_start.duplicate();
  if (!outer.valid()) return AZU_NTE_NO_MEMORY;
  st = outer.update(ByteView(ih, n));
  wipe(ih, sizeof ih);
  if (st != AZU_OK) return st;
  if ((st = outer.final(out)) != AZU_OK) return st;
  impl_->finished = true;
  return AZU_OK;
}

uint32_t Hmac::reset() {
  if (!impl_) return AZU_NTE_BAD_HASH_STATE;
  Hash fresh = impl_->inner_start.duplicate();
  if (!fresh.valid()) return AZU_NTE_NO_MEMORY;
  impl_->inner = std::move(fresh);
  impl_->finished = false;
  return AZU_OK;
}

size_t Hmac::length() const { return impl_ ? impl_->outer_start.length() : 0; }

uint32_t hmac(uint32_t hash_alg_id, ByteView key, ByteView data, MutableBytes out,
              const char* hash_set_oid) {
  if (out.empty()) return AZU_ERROR_INVALID_PARAMETER;
  Hmac h;
  uint32_t st = Hmac::create(hash_alg_id, key, h, hash_set_oid);
  if (st != AZU_OK) return st;
  if ((st = h.update(data)) != AZU_OK) return st;
  uint8_t buf[64];
  size_t n = h.length();
  if ((st = h.final(MutableBytes(buf, n))) != AZU_OK) return st;
  std::memcpy(out.data(), buf, std::min(n, out.size()));
  wipe(buf, sizeof buf);
  return AZU_OK;
}

uint32_t pbkdf2(uint32_t hash_alg_id, ByteView password, ByteView salt, uint32_t iterations,
                MutableBytes out, const char* hash_set_oid) {
  if (iterations == 0 || out.empty() || iterations > 0x7fffffffu || out.size() > 0x7fffffffu)
    return AZU_ERROR_INVALID_PARAMETER;
  if (hash_alg_id == hash_alg::gostr3411_94 && !is_default_94_set(hash_set_oid)) return AZU_NTE_BAD_ALGID;
  const EVP_MD* md = engine_digest(hash_alg_id);
  if (md == nullptr) return hash_length(hash_alg_id) == 0 ? AZU_NTE_BAD_ALGID : AZU_NTE_FAIL;
  static const uint8_t kNone = 0;
  const char* pw = password.empty() ? reinterpret_cast<const char*>(&kNone)
                                    : reinterpret_cast<const char*>(password.data());
  const uint8_t* s = salt.empty() ? &kNone : salt.data();
  if (PKCS5_PBKDF2_HMAC(pw, static_cast<int>(password.size()), s, static_cast<int>(salt.size()),
                        static_cast<int>(iterations), md, static_cast<int>(out.size()), out.data()) != 1) {
    wipe(out.data(), out.size());
    return AZU_NTE_FAIL;
  }
  return AZU_OK;
}

}  // namespace azu::crypto
