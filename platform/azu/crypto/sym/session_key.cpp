#include "azu/crypto/session_key.h"

#include <cstring>
#include <variant>

#include "azu/crypto/gost2015.h"
#include "azu/crypto/gost89.h"
#include "azu/crypto/sym/internal.h"
#include "azu/status.h"

namespace azu::crypto {

struct SessionKey::Impl {
  uint32_t alg = 0;
  SecureBytes key;
  uint32_t mode = 0;
  Bytes iv;
  std::string sbox = gost89_sbox::arc31_1_a;
  bool mesh = true;
  size_t section = 0;
  // The running stream (absent between messages).
  std::variant<std::monostate, Gost89Cipher, BlockCipher> stream;
  bool stream_encrypts = true;

  BlockAlg block_alg() const {
    return alg == key_alg::magma ? BlockAlg::magma : alg == key_alg::kuznyechik ? BlockAlg::kuznyechik
                                                                                 : BlockAlg::aes256;
  }
  size_t n() const { return alg == key_alg::gost28147 || alg == key_alg::magma ? 8 : 16; }
  size_t iv_len_for(uint32_t m) const {
    if (m == key_mode::ecb) return 0;
    if (alg == key_alg::gost28147) return 8;
    if ((m == key_mode::ctr || m == key_mode::ctr_acpkm) && alg != key_alg::aes256) return n() / 2;
    return n();
  }
};

SessionKey::SessionKey() = default;
SessionKey::~SessionKey() = default;
SessionKey::SessionKey(SessionKey&&) noexcept = default;
SessionKey& SessionKey::operator=(SessionKey&&) noexcept = default;

uint32_t SessionKey::create(uint32_t alg, ByteView key, SessionKey& out) {
  out.impl_.reset();
  if (alg != key_alg::gost28147 && alg != key_alg::magma && alg != key_alg::kuznyechik && alg != key_alg::aes256)
    return AZU_NTE_BAD_ALGID;
  if (key.size() != 32) return AZU_ERROR_INVALID_PARAMETER;
  auto impl = std::make_unique<Impl>();
  impl->alg = alg;
  impl->key.assign(key.begin(), key.end());
  impl->mode = alg == key_alg::gost28147 ? key_mode::cfb : key_mode::ctr;
  impl->iv.assign(impl->iv_len_for(impl->mode), 0);
  impl->section = alg == key_alg::magma ? kAcpkmSectionMagma : kAcpkmSectionKuznyechik;
  out.impl_ = std::move(impl);
  return AZU_OK;
}

SessionKey SessionKey::duplicate() const {
  SessionKey k;
  if (!impl_) return k;
  auto impl = std::make_unique<Impl>();
  impl->alg = impl_->alg;
  impl->key = impl_->key;
  impl->mode = impl_->mode;
  impl->iv = impl_->iv;
  impl->sbox = impl_->sbox;
  impl->mesh = impl_->mesh;
  impl->section = impl_->section;
  k.impl_ = std::move(impl);
  return k;
}

uint32_t SessionKey::alg() const { return impl_ ? impl_->alg : 0; }
size_t SessionKey::block_size() const { return impl_ ? impl_->n() : 0; }
uint32_t SessionKey::mode() const { return impl_ ? impl_->mode : 0; }
const Bytes& SessionKey::iv() const {
  static const Bytes kNone;
  return impl_ ? impl_->iv : kNone;
}
const std::string& SessionKey::sbox() const {
  static const std::string kNone;
  return impl_ ? impl_->sbox : kNone;
}
const SecureBytes& SessionKey::key() const {
  static const SecureBytes kNone;
  return impl_ ? impl_->key : kNone;
}

uint32_t SessionKey::set_mode(uint32_t m) {
  if (!impl_) return AZU_NTE_BAD_KEY_STATE;
  bool ok;
  switch (impl_->alg) {
    case key_alg::gost28147:
      ok = m == key_mode::ecb || m == key_mode::cbc || m == key_mode::cnt || m == key_mode::cfb;
      break;
    case key_alg::aes256: ok = m == key_mode::ecb || m == key_mode::cbc || m == key_mode::ctr; break;
    default: ok = m == key_mode::ecb || m == key_mode::cbc || m == key_mode::ctr || m == key_mode::ctr_acpkm;
  }
  if (!ok) return AZU_NTE_BAD_FLAGS;
  if (impl_->iv_len_for(m) != impl_->iv.size()) impl_->iv.assign(impl_->iv_len_for(m), 0);
  impl_->mode = m;
  impl_->stream = std::monostate{};
  return AZU_OK;
}

uint32_t SessionKey::set_iv(ByteView iv) {
  if (!impl_) return AZU_NTE_BAD_KEY_STATE;
  size_t want = impl_->iv_len_for(impl_->mode);
  bool ok = iv.size() == want ||
            (impl_->mode == key_mode::cbc && impl_->alg != key_alg::gost28147 && impl_->alg != key_alg::aes256 &&
             !iv.empty() && iv.size() % impl_->n() == 0);
  if (!ok) return AZU_ERROR_INVALID_PARAMETER;
  impl_->iv.assign(iv.begin(), iv.end());
  impl_->stream = std::monostate{};
  return AZU_OK;
}

uint32_t SessionKey::set_sbox(const char* oid) {
  if (!impl_) return AZU_NTE_BAD_KEY_STATE;
  if (impl_->alg != key_alg::gost28147) return AZU_NTE_BAD_TYPE;
  if (!gost89_sbox_known(oid)) return AZU_NTE_BAD_ALGID;
  impl_->sbox = oid;
  impl_->stream = std::monostate{};
  return AZU_OK;
}

void SessionKey::set_mesh(bool on) {
  if (!impl_) return;
  impl_->mesh = on;
  impl_->stream = std::monostate{};
}

uint32_t SessionKey::set_acpkm_section(size_t bytes) {
  if (!impl_) return AZU_NTE_BAD_KEY_STATE;
  if (bytes == 0 || bytes % impl_->n() != 0) return AZU_ERROR_INVALID_PARAMETER;
  impl_->section = bytes;
  impl_->stream = std::monostate{};
  return AZU_OK;
}

uint32_t SessionKey::encrypt(MutableBytes data, bool final) { return crypt(data, final, true); }
uint32_t SessionKey::decrypt(MutableBytes data, bool final) { return crypt(data, final, false); }

uint32_t SessionKey::crypt(MutableBytes data, bool final, bool enc) {
  if (!impl_) return AZU_NTE_BAD_KEY_STATE;
  Impl& s = *impl_;
  if ((s.mode == key_mode::ecb || s.mode == key_mode::cbc) && data.size() % s.n() != 0) return AZU_NTE_BAD_LEN;
  uint32_t st = AZU_OK;
  if (std::holds_alternative<std::monostate>(s.stream) || s.stream_encrypts != enc) {
    ByteView key(s.key.data(), s.key.size());
    if (s.alg == key_alg::gost28147) {
      Gost89Mode m = s.mode == key_mode::ecb ? Gost89Mode::ecb
                     : s.mode == key_mode::cbc ? Gost89Mode::cbc
                     : s.mode == key_mode::cnt ? Gost89Mode::cnt
                                               : Gost89Mode::cfb;
      Gost89Cipher c;
      st = Gost89Cipher::create(m, enc, key, s.iv, s.sbox.c_str(), s.mesh, c);
      if (st == AZU_OK) s.stream = std::move(c);
    } else {
      BlockMode m = s.mode == key_mode::ecb ? BlockMode::ecb
                    : s.mode == key_mode::cbc ? BlockMode::cbc
                    : s.mode == key_mode::ctr ? BlockMode::ctr
                                              : BlockMode::ctr_acpkm;
      BlockCipher c;
      st = BlockCipher::create(s.block_alg(), m, enc, key, s.iv, c, m == BlockMode::ctr_acpkm ? s.section : 0);
      if (st == AZU_OK) s.stream = std::move(c);
    }
    if (st != AZU_OK) {
      s.stream = std::monostate{};
      return st;
    }
    s.stream_encrypts = enc;
  }
  if (auto* g = std::get_if<Gost89Cipher>(&s.stream)) st = g->update(data, data);
  else st = std::get<BlockCipher>(s.stream).update(data, data);
  if (final || st != AZU_OK) s.stream = std::monostate{};
  return st;
}

}  // namespace azu::crypto
