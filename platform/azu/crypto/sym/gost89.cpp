#include "azu/crypto/gost89.h"

#include <cstring>

#include <openssl/evp.h>

#include "azu/crypto/engine.h"
#include "azu/crypto/sym/internal.h"
#include "azu/status.h"

namespace azu::crypto {

bool gost89_sbox_known(const char* oid) {
  if (oid == nullptr) return false;
  for (const char* s : {gost89_sbox::test, gost89_sbox::arc31_1_a, gost89_sbox::arc31_2_b,
                        gost89_sbox::arc31_3_c, gost89_sbox::arc31_4_d, gost89_sbox::tc26_z})
    if (std::strcmp(s, oid) == 0) return true;
  return false;
}

namespace {

constexpr size_t kMeshPeriod = 1024;

uint32_t le32(const uint8_t* p) {
  return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24;
}
void put_le32(uint8_t* p, uint32_t v) {
  p[0] = uint8_t(v);
  p[1] = uint8_t(v >> 8);
  p[2] = uint8_t(v >> 16);
  p[3] = uint8_t(v >> 24);
}

}  // namespace

struct Gost89Cipher::Impl {
  CipherCtx ctx;
  Gost89Mode mode = Gost89Mode::ecb;
  bool encrypt = true;
  uint8_t prev[8] = {};  // ECB over CBC: the block to cancel in the next step
  ~Impl() { wipe(prev, sizeof prev); }
};

Gost89Cipher::Gost89Cipher() = default;
Gost89Cipher::~Gost89Cipher() = default;
Gost89Cipher::Gost89Cipher(Gost89Cipher&&) noexcept = default;
Gost89Cipher& Gost89Cipher::operator=(Gost89Cipher&&) noexcept = default;

uint32_t Gost89Cipher::create(Gost89Mode mode, bool encrypt, ByteView key, ByteView iv, const char* sbox_oid,
                              bool mesh, Gost89Cipher& out) {
  out.impl_.reset();
  if (key.size() != 32) return AZU_ERROR_INVALID_PARAMETER;
  if (mode != Gost89Mode::ecb && iv.size() != 8) return AZU_ERROR_INVALID_PARAMETER;
  if (!gost89_sbox_known(sbox_oid)) return AZU_NTE_BAD_ALGID;
  if (ensure_gost_engine() != AZU_OK) return AZU_NTE_FAIL;
  const char* name = mode == Gost89Mode::cfb ? "gost89" : mode == Gost89Mode::cnt ? "gost89-cnt" : "gost89-cbc";
  const EVP_CIPHER* cipher = EVP_get_cipherbyname(name);
  if (cipher == nullptr) return AZU_NTE_FAIL;
  auto impl = std::make_unique<Impl>();
  if (impl->ctx.p == nullptr) return AZU_NTE_NO_MEMORY;
  impl->mode = mode;
  impl->encrypt = encrypt;
  static const uint8_t kZeroIv[8] = {};
  const uint8_t* ivp = mode == Gost89Mode::ecb ? kZeroIv : iv.data();
  // The S-box goes on this context (never through process defaults), then the meshing choice.
  if (EVP_CipherInit_ex(impl->ctx.p, cipher, nullptr, key.data(), ivp, encrypt ? 1 : 0) != 1 ||
      EVP_CIPHER_CTX_ctrl(impl->ctx.p, EVP_CTRL_SET_SBOX, 0, const_cast<char*>(sbox_oid)) <= 0)
    return AZU_NTE_FAIL;
  bool meshing = mesh && (mode == Gost89Mode::cfb || mode == Gost89Mode::cnt);
  if (mode == Gost89Mode::cfb || mode == Gost89Mode::cnt) {
    if (EVP_CIPHER_CTX_ctrl(impl->ctx.p, EVP_CTRL_KEY_MESH, meshing ? int(kMeshPeriod) : 0, nullptr) <= 0)
      return AZU_NTE_FAIL;
  }
  EVP_CIPHER_CTX_set_padding(impl->ctx.p, 0);
  out.impl_ = std::move(impl);
  return AZU_OK;
}

uint32_t Gost89Cipher::update(ByteView in, MutableBytes out) {
  if (!impl_) return AZU_NTE_BAD_KEY_STATE;
  if (out.size() < in.size()) return AZU_ERROR_MORE_DATA;
  if ((impl_->mode == Gost89Mode::ecb || impl_->mode == Gost89Mode::cbc) && in.size() % 8 != 0)
    return AZU_NTE_BAD_LEN;
  if (in.empty()) return AZU_OK;
  int outl = 0;
  if (impl_->mode != Gost89Mode::ecb) {
    if (EVP_CipherUpdate(impl_->ctx.p, out.data(), &outl, in.data(), static_cast<int>(in.size())) != 1 ||
        static_cast<size_t>(outl) != in.size())
      return AZU_NTE_FAIL;
    return AZU_OK;
  }
  // ECB from the engine's CBC with a zero IV: cancel the chaining block by block.
  uint8_t x[8], y[8];
  for (size_t off = 0; off < in.size(); off += 8) {
    if (impl_->encrypt) {
      for (int i = 0; i < 8; ++i) x[i] = in[off + i] ^ impl_->prev[i];
      if (EVP_CipherUpdate(impl_->ctx.p, y, &outl, x, 8) != 1 || outl != 8) return AZU_NTE_FAIL;
      std::memcpy(impl_->prev, y, 8);
      std::memcpy(out.data() + off, y, 8);
    } else {
      std::memcpy(x, in.data() + off, 8);
      if (EVP_CipherUpdate(impl_->ctx.p, y, &outl, x, 8) != 1 || outl != 8) return AZU_NTE_FAIL;
      for (int i = 0; i < 8; ++i) y[i] ^= impl_->prev[i];
      std::memcpy(impl_->prev, x, 8);
      std::memcpy(out.data() + off, y, 8);
    }
  }
  wipe(x, 8);
  wipe(y, 8);
  return AZU_OK;
}

uint32_t gost89_crypt(Gost89Mode mode, bool encrypt, ByteView key, ByteView iv, const char* sbox_oid, bool mesh,
                      ByteView in, MutableBytes out) {
  Gost89Cipher c;
  uint32_t st = Gost89Cipher::create(mode, encrypt, key, iv, sbox_oid, mesh, c);
  if (st != AZU_OK) return st;
  return c.update(in, out);
}

// The MAC: the engine's gost-mac with the S-box in the MAC key (a paramset control on the signing
// context would be ignored). An IV is XORed into the first block.
struct Gost89Mac::Impl {
  EVP_PKEY* pkey = nullptr;
  EVP_MD_CTX* md = nullptr;
  uint8_t iv[8] = {};
  bool has_iv = false;
  uint8_t head[8] = {};
  size_t head_len = 0;  // bytes of the first block held back while an IV applies
  bool head_done = false;
  ~Impl() {
    EVP_MD_CTX_free(md);
    EVP_PKEY_free(pkey);
    wipe(head, sizeof head);
  }
  uint32_t start() {
    EVP_MD_CTX_free(md);
    md = EVP_MD_CTX_new();
    if (md == nullptr) return AZU_NTE_NO_MEMORY;
    const EVP_MD* mac = EVP_get_digestbyname("gost-mac");
    if (mac == nullptr || EVP_DigestSignInit(md, nullptr, mac, nullptr, pkey) != 1) return AZU_NTE_FAIL;
    head_len = 0;
    head_done = !has_iv;
    return AZU_OK;
  }
  // A short first block is padded with zeros before the IV enters it, as the MAC pads it anyway.
  uint32_t flush_head() {
    head_done = true;
    if (head_len == 0) return AZU_OK;
    for (size_t i = head_len; i < 8; ++i) head[i] = 0;
    for (size_t i = 0; i < 8; ++i) head[i] ^= iv[i];
    return EVP_DigestSignUpdate(md, head, 8) == 1 ? AZU_OK : AZU_NTE_FAIL;
  }
};

Gost89Mac::Gost89Mac() = default;
Gost89Mac::~Gost89Mac() = default;
Gost89Mac::Gost89Mac(Gost89Mac&&) noexcept = default;
Gost89Mac& Gost89Mac::operator=(Gost89Mac&&) noexcept = default;

uint32_t Gost89Mac::create(ByteView key, const char* sbox_oid, Gost89Mac& out, ByteView iv) {
  out.impl_.reset();
  if (key.size() != 32 || (!iv.empty() && iv.size() != 8)) return AZU_ERROR_INVALID_PARAMETER;
  if (!gost89_sbox_known(sbox_oid)) return AZU_NTE_BAD_ALGID;
  if (ensure_gost_engine() != AZU_OK) return AZU_NTE_FAIL;
  auto impl = std::make_unique<Impl>();
  EVP_PKEY_CTX* kctx = EVP_PKEY_CTX_new_id(NID_id_Gost28147_89_MAC, nullptr);
  if (kctx == nullptr) return AZU_NTE_FAIL;
  static const char* kHex = "0123456789abcdef";
  char hexkey[65];
  for (size_t i = 0; i < 32; ++i) {
    hexkey[2 * i] = kHex[key[i] >> 4];
    hexkey[2 * i + 1] = kHex[key[i] & 15];
  }
  hexkey[64] = 0;
  bool ok = EVP_PKEY_keygen_init(kctx) == 1 && EVP_PKEY_CTX_ctrl_str(kctx, "paramset", sbox_oid) > 0 &&
            EVP_PKEY_CTX_ctrl_str(kctx, "hexkey", hexkey) > 0 && EVP_PKEY_keygen(kctx, &impl->pkey) == 1;
  wipe(hexkey, sizeof hexkey);
  EVP_PKEY_CTX_free(kctx);
  if (!ok) return AZU_NTE_FAIL;
  if (!iv.empty()) {
    std::memcpy(impl->iv, iv.data(), 8);
    impl->has_iv = true;
  }
  uint32_t st = impl->start();
  if (st != AZU_OK) return st;
  out.impl_ = std::move(impl);
  return AZU_OK;
}

uint32_t Gost89Mac::update(ByteView data) {
  if (!impl_ || impl_->md == nullptr) return AZU_NTE_BAD_HASH_STATE;
  if (!impl_->head_done) {
    size_t take = std::min(data.size(), 8 - impl_->head_len);
    std::memcpy(impl_->head + impl_->head_len, data.data(), take);
    impl_->head_len += take;
    data = data.subspan(take);
    if (impl_->head_len < 8) return AZU_OK;
    uint32_t st = impl_->flush_head();
    if (st != AZU_OK) return st;
  }
  if (data.empty()) return AZU_OK;
  return EVP_DigestSignUpdate(impl_->md, data.data(), data.size()) == 1 ? AZU_OK : AZU_NTE_FAIL;
}

uint32_t Gost89Mac::final(MutableBytes out) {
  if (!impl_ || impl_->md == nullptr) return AZU_NTE_BAD_HASH_STATE;
  if (out.empty() || out.size() > 4) return AZU_ERROR_INVALID_PARAMETER;
  uint32_t st;
  if (!impl_->head_done && (st = impl_->flush_head()) != AZU_OK) return st;
  uint8_t mac[8];
  size_t len = sizeof mac;
  if (EVP_DigestSignFinal(impl_->md, mac, &len) != 1 || len < out.size()) return AZU_NTE_FAIL;
  std::memcpy(out.data(), mac, out.size());
  return impl_->start();
}

uint32_t Gost89Mac::reset() {
  if (!impl_) return AZU_NTE_BAD_HASH_STATE;
  return impl_->start();
}

uint32_t gost89_mac(ByteView key, const char* sbox_oid, ByteView data, MutableBytes out, ByteView iv) {
  Gost89Mac m;
  uint32_t st = Gost89Mac::create(key, sbox_oid, m, iv);
  if (st != AZU_OK) return st;
  if ((st = m.update(data)) != AZU_OK) return st;
  return m.final(out);
}

uint32_t gost89_diversify_kek(ByteView kek, ByteView ukm, const char* sbox_oid, MutableBytes out) {
  if (kek.size() != 32 || ukm.size() != 8 || out.size() != 32) return AZU_ERROR_INVALID_PARAMETER;
  SecretVector k(kek.begin(), kek.end()), next(32);
  for (int i = 0; i < 8; ++i) {
    uint32_t s1 = 0, s2 = 0;
    for (int j = 0; j < 8; ++j) {
      uint32_t w = le32(k.data() + 4 * j);
      if (ukm[i] & (1u << j)) s1 += w;
      else s2 += w;
    }
    uint8_t iv[8];
    put_le32(iv, s1);
    put_le32(iv + 4, s2);
    uint32_t st = gost89_crypt(Gost89Mode::cfb, true, ByteView(k.data(), 32), ByteView(iv, 8), sbox_oid, false,
                               ByteView(k.data(), 32), MutableBytes(next.data(), 32));
    if (st != AZU_OK) return st;
    k.swap(next);
  }
  std::memcpy(out.data(), k.data(), 32);
  return AZU_OK;
}

uint32_t gost89_wrap_key(ByteView kek, ByteView ukm, ByteView cek, const char* sbox_oid, bool diversified,
                         MutableBytes out) {
  if (kek.size() != 32 || ukm.size() != 8 || cek.size() != 32 || out.size() < kGost89WrappedKeySize)
    return AZU_ERROR_INVALID_PARAMETER;
  SecretVector k(kek.begin(), kek.end());
  uint32_t st;
  if (diversified && (st = gost89_diversify_kek(kek, ukm, sbox_oid, MutableBytes(k.data(), 32))) != AZU_OK) return st;
  uint8_t res[kGost89WrappedKeySize];
  std::memcpy(res, ukm.data(), 8);
  if ((st = gost89_crypt(Gost89Mode::ecb, true, ByteView(k.data(), 32), {}, sbox_oid, false, cek,
                         MutableBytes(res + 8, 32))) != AZU_OK ||
      (st = gost89_mac(ByteView(k.data(), 32), sbox_oid, cek, MutableBytes(res + 40, 4), ukm)) != AZU_OK)
    return st;
  std::memcpy(out.data(), res, sizeof res);
  return AZU_OK;
}

uint32_t gost89_unwrap_key(ByteView kek, ByteView wrapped, const char* sbox_oid, bool diversified, MutableBytes cek) {
  if (kek.size() != 32 || wrapped.size() != kGost89WrappedKeySize || cek.size() != 32)
    return AZU_ERROR_INVALID_PARAMETER;
  ByteView ukm = wrapped.subspan(0, 8);
  SecretVector k(kek.begin(), kek.end()), plain(32);
  uint32_t st;
  if (diversified && (st = gost89_diversify_kek(kek, ukm, sbox_oid, MutableBytes(k.data(), 32))) != AZU_OK) return st;
  uint8_t mac[4];
  if ((st = gost89_crypt(Gost89Mode::ecb, false, ByteView(k.data(), 32), {}, sbox_oid, false,
                         wrapped.subspan(8, 32), MutableBytes(plain.data(), 32))) != AZU_OK ||
      (st = gost89_mac(ByteView(k.data(), 32), sbox_oid, ByteView(plain.data(), 32), MutableBytes(mac, 4), ukm)) !=
          AZU_OK)
    return st;
  if (!equal_ct(ByteView(mac, 4), wrapped.subspan(40, 4))) return AZU_NTE_BAD_DATA;
  std::memcpy(cek.data(), plain.data(), 32);
  return AZU_OK;
}

}  // namespace azu::crypto
