#include "azu/crypto/gost2015.h"

#include <cstring>

#include "azu/crypto/engine.h"
#include "azu/crypto/sym/block.h"
#include "azu/status.h"

namespace azu::crypto {

namespace {

const char* engine_ctr_name(BlockAlg alg, bool acpkm) {
  if (alg == BlockAlg::magma) return acpkm ? "magma-ctr-acpkm" : "magma-ctr";
  return acpkm ? "kuznyechik-ctr-acpkm" : "kuznyechik-ctr";
}

// Doubling in GF(2^n) for the OMAC subkeys (big-endian blocks).
void dbl(const uint8_t* in, uint8_t* out, size_t n) {
  uint8_t carry = in[0] >> 7;
  for (size_t i = 0; i + 1 < n; ++i) out[i] = uint8_t(in[i] << 1 | in[i + 1] >> 7);
  out[n - 1] = uint8_t(in[n - 1] << 1);
  if (carry) out[n - 1] ^= n == 8 ? 0x1b : 0x87;
}

}  // namespace

struct BlockCipher::Impl {
  BlockAlg alg;
  BlockMode mode;
  bool encrypt;
  size_t n;
  BlockFn fn;
  CipherCtx engine;   // GOST counter modes
  SecretVector reg;   // CBC register (z blocks) / AES counter block
  uint8_t stream[16] = {};
  size_t stream_pos = 16;
  ~Impl() { wipe(stream, sizeof stream); }
};

BlockCipher::BlockCipher() = default;
BlockCipher::~BlockCipher() = default;
BlockCipher::BlockCipher(BlockCipher&&) noexcept = default;
BlockCipher& BlockCipher::operator=(BlockCipher&&) noexcept = default;

uint32_t BlockCipher::create(BlockAlg alg, BlockMode mode, bool encrypt, ByteView key, ByteView iv,
                             BlockCipher& out, size_t section_bytes) {
  out.impl_.reset();
  const size_t n = block_size(alg);
  if (key.size() != 32) return AZU_ERROR_INVALID_PARAMETER;
  auto impl = std::make_unique<Impl>();
  impl->alg = alg;
  impl->mode = mode;
  impl->encrypt = encrypt;
  impl->n = n;
  uint32_t st;
  switch (mode) {
    case BlockMode::ecb:
      if ((st = impl->fn.init(alg, key, !encrypt)) != AZU_OK) return st;
      break;
    case BlockMode::cbc:
      if (iv.empty() || iv.size() % n != 0) return AZU_ERROR_INVALID_PARAMETER;
      if ((st = impl->fn.init(alg, key, !encrypt)) != AZU_OK) return st;
      impl->reg.assign(iv.begin(), iv.end());
      break;
    case BlockMode::ctr:
    case BlockMode::ctr_acpkm: {
      if (alg == BlockAlg::aes256) {
        if (mode != BlockMode::ctr || iv.size() != 16) return AZU_ERROR_INVALID_PARAMETER;
        if ((st = impl->fn.init(alg, key, false)) != AZU_OK) return st;
        impl->reg.assign(iv.begin(), iv.end());
        break;
      }
      if (iv.size() != n / 2) return AZU_ERROR_INVALID_PARAMETER;
      bool acpkm = mode == BlockMode::ctr_acpkm;
      if (acpkm && (section_bytes == 0 || section_bytes % n != 0 || section_bytes > 0x7fffffff))
        return AZU_ERROR_INVALID_PARAMETER;
      if (ensure_gost_engine() != AZU_OK) return AZU_NTE_FAIL;
      const EVP_CIPHER* c = EVP_get_cipherbyname(engine_ctr_name(alg, acpkm));
      if (c == nullptr || impl->engine.p == nullptr) return AZU_NTE_FAIL;
      if (EVP_CipherInit_ex(impl->engine.p, c, nullptr, key.data(), iv.data(), encrypt ? 1 : 0) != 1)
        return AZU_NTE_FAIL;
      if (acpkm && EVP_CIPHER_CTX_ctrl(impl->engine.p, EVP_CTRL_KEY_MESH, int(section_bytes), nullptr) <= 0)
        return AZU_NTE_FAIL;
      break;
    }
  }
  out.impl_ = std::move(impl);
  return AZU_OK;
}

uint32_t BlockCipher::update(ByteView in, MutableBytes out) {
  if (!impl_) return AZU_NTE_BAD_KEY_STATE;
  Impl& s = *impl_;
  if (out.size() < in.size()) return AZU_ERROR_MORE_DATA;
  if ((s.mode == BlockMode::ecb || s.mode == BlockMode::cbc) && in.size() % s.n != 0) return AZU_NTE_BAD_LEN;
  if (in.empty()) return AZU_OK;
  uint32_t st;
  const size_t n = s.n;
  if (s.mode == BlockMode::ecb) {
    for (size_t off = 0; off < in.size(); off += n) {
      uint8_t blk[16];
      std::memcpy(blk, in.data() + off, n);
      st = s.encrypt ? s.fn.encrypt(blk, out.data() + off) : s.fn.decrypt(blk, out.data() + off);
      if (st != AZU_OK) return st;
    }
    return AZU_OK;
  }
  if (s.mode == BlockMode::cbc) {
    // The register R holds z blocks; its first block chains, and each ciphertext block enters last.
    uint8_t x[16], y[16];
    for (size_t off = 0; off < in.size(); off += n) {
      std::memcpy(x, in.data() + off, n);
      if (s.encrypt) {
        for (size_t i = 0; i < n; ++i) x[i] ^= s.reg[i];
        if ((st = s.fn.encrypt(x, y)) != AZU_OK) return st;
        std::memcpy(out.data() + off, y, n);
      } else {
        if ((st = s.fn.decrypt(x, y)) != AZU_OK) return st;
        for (size_t i = 0; i < n; ++i) y[i] ^= s.reg[i];
        std::memcpy(out.data() + off, y, n);
        std::memcpy(y, x, n);  // the ciphertext block enters the register
      }
      std::memmove(s.reg.data(), s.reg.data() + n, s.reg.size() - n);
      std::memcpy(s.reg.data() + s.reg.size() - n, y, n);
    }
    wipe(x, sizeof x);
    wipe(y, sizeof y);
    return AZU_OK;
  }
  if (s.alg == BlockAlg::aes256) {
    // 64-bit counter in the low half, big-endian, wrapping within that half.
    for (size_t i = 0; i < in.size(); ++i) {
      if (s.stream_pos == 16) {
        if ((st = s.fn.encrypt(s.reg.data(), s.stream)) != AZU_OK) return st;
        s.stream_pos = 0;
        for (int j = 15; j >= 8; --j)
          if (++s.reg[j] != 0) break;
      }
      out[i] = in[i] ^ s.stream[s.stream_pos++];
    }
    return AZU_OK;
  }
  int outl = 0;
  if (EVP_CipherUpdate(s.engine.p, out.data(), &outl, in.data(), int(in.size())) != 1 || size_t(outl) != in.size())
    return AZU_NTE_FAIL;
  return AZU_OK;
}

uint32_t block_crypt(BlockAlg alg, BlockMode mode, bool encrypt, ByteView key, ByteView iv, ByteView in,
                     MutableBytes out, size_t section_bytes) {
  BlockCipher c;
  uint32_t st = BlockCipher::create(alg, mode, encrypt, key, iv, c, section_bytes);
  if (st != AZU_OK) return st;
  return c.update(in, out);
}

// OMAC. The last block (possibly complete) is held back until final.
struct Omac::Impl {
  BlockAlg alg;
  size_t n;
  SecretVector key;
  BlockFn fn;
  uint8_t k1[16] = {}, k2[16] = {};
  uint8_t c[16] = {};
  uint8_t buf[16] = {};
  size_t buf_len = 0;
  uint64_t msg_blocks = 0;  // blocks of the running message already chained
  uint64_t usage = 0;
  // OMAC-ACPKM
  size_t section = 0, master = 0;
  BlockCipher master_ctr;
  SecretVector section_key;  // K^j || K1^j of the current section
  uint64_t section_index = 0;

  ~Impl() {
    wipe(k1, 16);
    wipe(k2, 16);
    wipe(c, 16);
    wipe(buf, 16);
  }

  uint32_t start() {
    std::memset(c, 0, sizeof c);
    buf_len = 0;
    msg_blocks = 0;
    if (section == 0) return AZU_OK;
    // ACPKM-Master: the section keys come from CTR-ACPKM over zeros, IV all ones, period `master`.
    uint8_t iv[8];
    std::memset(iv, 0xff, sizeof iv);
    uint32_t st = BlockCipher::create(alg, BlockMode::ctr_acpkm, true, ByteView(key.data(), key.size()),
                                      ByteView(iv, n / 2), master_ctr, master);
    if (st != AZU_OK) return st;
    section_index = 0;
    return next_section();
  }
  uint32_t next_section() {
    section_key.assign(32 + n, 0);
    uint32_t st = master_ctr.update(ByteView(section_key.data(), section_key.size()),
                                    MutableBytes(section_key.data(), section_key.size()));
    if (st != AZU_OK) return st;
    ++section_index;
    if ((st = fn.init(alg, ByteView(section_key.data(), 32), false)) != AZU_OK) return st;
    std::memcpy(k1, section_key.data() + 32, n);
    dbl(k1, k2, n);
    return AZU_OK;
  }
  uint32_t chain(const uint8_t* blk) {
    if (section != 0 && msg_blocks * n >= section_index * section) {
      uint32_t st = next_section();
      if (st != AZU_OK) return st;
    }
    uint8_t x[16];
    for (size_t i = 0; i < n; ++i) x[i] = c[i] ^ blk[i];
    uint32_t st = fn.encrypt(x, c);
    wipe(x, sizeof x);
    ++msg_blocks;
    return st;
  }
};

Omac::Omac() = default;
Omac::~Omac() = default;
Omac::Omac(Omac&&) noexcept = default;
Omac& Omac::operator=(Omac&&) noexcept = default;

uint32_t Omac::create(BlockAlg alg, ByteView key, Omac& out, size_t section_bytes, size_t master_section_bytes) {
  out.impl_.reset();
  if (key.size() != 32) return AZU_ERROR_INVALID_PARAMETER;
  auto impl = std::make_unique<Impl>();
  impl->alg = alg;
  impl->n = block_size(alg);
  impl->key.assign(key.begin(), key.end());
  uint32_t st;
  if (section_bytes != 0) {
    const size_t d = 32 + impl->n;
    (void)d;
    if (alg == BlockAlg::aes256 || section_bytes % impl->n != 0 || master_section_bytes == 0 ||
        master_section_bytes % impl->n != 0)
      return AZU_ERROR_INVALID_PARAMETER;
    impl->section = section_bytes;
    impl->master = master_section_bytes;
  } else {
    if ((st = impl->fn.init(alg, key, false)) != AZU_OK) return st;
    uint8_t zero[16] = {}, r[16];
    if ((st = impl->fn.encrypt(zero, r)) != AZU_OK) return st;
    dbl(r, impl->k1, impl->n);
    dbl(impl->k1, impl->k2, impl->n);
    wipe(r, sizeof r);
  }
  if ((st = impl->start()) != AZU_OK) return st;
  out.impl_ = std::move(impl);
  return AZU_OK;
}

uint32_t Omac::update(ByteView data) {
  if (!impl_) return AZU_NTE_BAD_HASH_STATE;
  Impl& s = *impl_;
  uint32_t st;
  for (size_t i = 0; i < data.size();) {
    if (s.buf_len == s.n) {
      if ((st = s.chain(s.buf)) != AZU_OK) return st;
      s.buf_len = 0;
    }
    size_t take = std::min(s.n - s.buf_len, data.size() - i);
    std::memcpy(s.buf + s.buf_len, data.data() + i, take);
    s.buf_len += take;
    i += take;
  }
  return AZU_OK;
}

uint32_t Omac::final(MutableBytes out) {
  if (!impl_) return AZU_NTE_BAD_HASH_STATE;
  Impl& s = *impl_;
  if (out.empty() || out.size() > s.n) return AZU_ERROR_INVALID_PARAMETER;
  uint32_t st;
  if (s.section != 0 && s.msg_blocks * s.n >= s.section_index * s.section &&
      (st = s.next_section()) != AZU_OK)
    return st;
  uint8_t last[16] = {};
  std::memcpy(last, s.buf, s.buf_len);
  const uint8_t* k = s.k1;
  if (s.buf_len < s.n) {
    last[s.buf_len] = 0x80;
    k = s.k2;
  }
  uint8_t x[16], t[16];
  for (size_t i = 0; i < s.n; ++i) x[i] = last[i] ^ s.c[i] ^ k[i];
  if ((st = s.fn.encrypt(x, t)) != AZU_OK) return st;
  ++s.msg_blocks;
  s.buf_len = 0;
  std::memcpy(out.data(), t, out.size());
  wipe(x, sizeof x);
  wipe(t, sizeof t);
  wipe(last, sizeof last);
  reset();
  return AZU_OK;
}

void Omac::reset() {
  if (!impl_) return;
  impl_->usage += impl_->msg_blocks + (impl_->buf_len != 0 ? 1 : 0);  // every block given, a partial one too
  impl_->start();
}

uint64_t Omac::usage_blocks() const {
  return impl_ ? impl_->usage + impl_->msg_blocks + (impl_->buf_len != 0 ? 1 : 0) : 0;
}

size_t Omac::length() const { return impl_ ? impl_->n : 0; }

uint32_t omac(BlockAlg alg, ByteView key, ByteView data, MutableBytes out) {
  Omac m;
  uint32_t st = Omac::create(alg, key, m);
  if (st != AZU_OK) return st;
  if ((st = m.update(data)) != AZU_OK) return st;
  return m.final(out);
}

uint32_t kexp15(BlockAlg alg, ByteView key, ByteView mac_key, ByteView enc_key, ByteView iv, Bytes& out) {
  out.clear();
  const size_t n = block_size(alg);
  if (alg == BlockAlg::aes256 || key.empty() || iv.size() != n / 2) return AZU_ERROR_INVALID_PARAMETER;
  SecretVector buf(key.begin(), key.end());
  buf.resize(key.size() + n);
  Omac m;
  uint32_t st = Omac::create(alg, mac_key, m);
  if (st != AZU_OK || (st = m.update(iv)) != AZU_OK || (st = m.update(key)) != AZU_OK ||
      (st = m.final(MutableBytes(buf.data() + key.size(), n))) != AZU_OK)
    return st;
  Bytes res(buf.size());
  if ((st = block_crypt(alg, BlockMode::ctr, true, enc_key, iv, ByteView(buf.data(), buf.size()), MutableBytes(res))) !=
      AZU_OK)
    return st;
  out = std::move(res);
  return AZU_OK;
}

uint32_t kimp15(BlockAlg alg, ByteView exported, ByteView mac_key, ByteView enc_key, ByteView iv, MutableBytes key) {
  const size_t n = block_size(alg);
  if (alg == BlockAlg::aes256 || iv.size() != n / 2 || exported.size() <= n || key.size() != exported.size() - n)
    return AZU_ERROR_INVALID_PARAMETER;
  SecretVector buf(exported.size());
  uint32_t st = block_crypt(alg, BlockMode::ctr, false, enc_key, iv, exported, MutableBytes(buf.data(), buf.size()));
  if (st != AZU_OK) return st;
  const size_t klen = exported.size() - n;
  uint8_t mac[16];
  Omac m;
  if ((st = Omac::create(alg, mac_key, m)) != AZU_OK || (st = m.update(iv)) != AZU_OK ||
      (st = m.update(ByteView(buf.data(), klen))) != AZU_OK || (st = m.final(MutableBytes(mac, n))) != AZU_OK)
    return st;
  if (!equal_ct(ByteView(mac, n), ByteView(buf.data() + klen, n))) return AZU_NTE_BAD_DATA;
  std::memcpy(key.data(), buf.data(), klen);
  return AZU_OK;
}

}  // namespace azu::crypto
