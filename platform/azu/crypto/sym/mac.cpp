#include "azu/crypto/mac.h"

#include <variant>

#include "azu/crypto/gost2015.h"
#include "azu/crypto/gost89.h"
#include "azu/status.h"

namespace azu::crypto {

struct MacObject::Impl {
  uint32_t alg = 0;
  size_t n = 0;
  std::variant<Gost89Mac, Omac> mac;
  uint64_t bytes = 0;       // GOST 28147-89: bytes of the running message
  uint64_t usage = 0;       // GOST 28147-89: blocks of finished or reset messages
};

MacObject::MacObject() = default;
MacObject::~MacObject() = default;
MacObject::MacObject(MacObject&&) noexcept = default;
MacObject& MacObject::operator=(MacObject&&) noexcept = default;

uint32_t MacObject::create(uint32_t alg, const SessionKey& key, MacObject& out) {
  out.impl_.reset();
  if (!key.valid()) return AZU_NTE_BAD_KEY;
  if (alg != mac_alg::gost28147 && alg != mac_alg::gr3413 && alg != mac_alg::cmac) return AZU_NTE_BAD_ALGID;
  ByteView k(key.key().data(), key.key().size());
  auto impl = std::make_unique<Impl>();
  impl->alg = alg;
  uint32_t st;
  if (alg == mac_alg::gost28147) {
    if (key.alg() != key_alg::gost28147) return AZU_NTE_BAD_TYPE;
    Gost89Mac m;
    if ((st = Gost89Mac::create(k, key.sbox().c_str(), m)) != AZU_OK) return st;
    impl->mac = std::move(m);
    impl->n = 4;
  } else {
    BlockAlg b;
    if (alg == mac_alg::gr3413 && key.alg() == key_alg::magma) b = BlockAlg::magma;
    else if (alg == mac_alg::gr3413 && key.alg() == key_alg::kuznyechik) b = BlockAlg::kuznyechik;
    else if (alg == mac_alg::cmac && key.alg() == key_alg::aes256) b = BlockAlg::aes256;
    else return AZU_NTE_BAD_TYPE;
    Omac m;
    if ((st = Omac::create(b, k, m)) != AZU_OK) return st;
    impl->mac = std::move(m);
    impl->n = block_size(b);
  }
  out.impl_ = std::move(impl);
  return AZU_OK;
}

uint32_t MacObject::update(ByteView data) {
  if (!impl_) return AZU_NTE_BAD_HASH_STATE;
  if (auto* g = std::get_if<Gost89Mac>(&impl_->mac)) {
    impl_->bytes += data.size();
    return g->update(data);
  }
  return std::get<Omac>(impl_->mac).update(data);
}

uint32_t MacObject::final(MutableBytes out) {
  if (!impl_) return AZU_NTE_BAD_HASH_STATE;
  if (out.empty() || out.size() > impl_->n) return AZU_ERROR_INVALID_PARAMETER;
  if (auto* g = std::get_if<Gost89Mac>(&impl_->mac)) {
    uint32_t st = g->final(out);
    if (st == AZU_OK) {
      impl_->usage += (impl_->bytes + 7) / 8;
      impl_->bytes = 0;
    }
    return st;
  }
  return std::get<Omac>(impl_->mac).final(out);
}

void MacObject::reset() {
  if (!impl_) return;
  if (auto* g = std::get_if<Gost89Mac>(&impl_->mac)) {
    impl_->usage += (impl_->bytes + 7) / 8;
    impl_->bytes = 0;
    g->reset();
    return;
  }
  std::get<Omac>(impl_->mac).reset();
}

uint64_t MacObject::usage_blocks() const {
  if (!impl_) return 0;
  if (std::holds_alternative<Gost89Mac>(impl_->mac)) return impl_->usage + (impl_->bytes + 7) / 8;
  return std::get<Omac>(impl_->mac).usage_blocks();
}

size_t MacObject::length() const { return impl_ ? impl_->n : 0; }
uint32_t MacObject::alg() const { return impl_ ? impl_->alg : 0; }

}  // namespace azu::crypto
