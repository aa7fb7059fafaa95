#include "azu/crypto/aes.h"

#include <openssl/evp.h>

#include "azu/crypto/engine.h"
#include "azu/crypto/sym/internal.h"
#include "azu/status.h"

namespace azu::crypto {

namespace {
// The engine is loaded before any OpenSSL use, as everywhere in the kit: loaded later it leaves
// its MAC digests misbehaving in a process that already ran OpenSSL ciphers.
bool engine_ready() { return ensure_gost_engine() == AZU_OK; }
}  // namespace

uint32_t aes256_cbc_encrypt(ByteView key, ByteView iv, ByteView data, Bytes& out, bool pkcs7) {
  out.clear();
  if (key.size() != 32 || iv.size() != 16) return AZU_ERROR_INVALID_PARAMETER;
  if (!pkcs7 && data.size() % 16 != 0) return AZU_NTE_BAD_LEN;
  if (!engine_ready()) return AZU_NTE_FAIL;
  CipherCtx c;
  if (c.p == nullptr) return AZU_NTE_NO_MEMORY;
  Bytes res(data.size() + 16);
  int l1 = 0, l2 = 0;
  if (EVP_EncryptInit_ex(c.p, EVP_aes_256_cbc(), nullptr, key.data(), iv.data()) != 1) return AZU_NTE_FAIL;
  EVP_CIPHER_CTX_set_padding(c.p, pkcs7 ? 1 : 0);
  if (EVP_EncryptUpdate(c.p, res.data(), &l1, data.data(), int(data.size())) != 1 ||
      EVP_EncryptFinal_ex(c.p, res.data() + l1, &l2) != 1)
    return AZU_NTE_FAIL;
  res.resize(size_t(l1 + l2));
  out = std::move(res);
  return AZU_OK;
}

uint32_t aes256_cbc_decrypt(ByteView key, ByteView iv, ByteView data, SecureBytes& out, bool pkcs7) {
  out.clear();
  if (key.size() != 32 || iv.size() != 16) return AZU_ERROR_INVALID_PARAMETER;
  if (data.size() % 16 != 0 || (pkcs7 && data.empty())) return AZU_NTE_BAD_LEN;
  if (!engine_ready()) return AZU_NTE_FAIL;
  CipherCtx c;
  if (c.p == nullptr) return AZU_NTE_NO_MEMORY;
  SecureBytes res(data.size() + 16);
  int l1 = 0, l2 = 0;
  if (EVP_DecryptInit_ex(c.p, EVP_aes_256_cbc(), nullptr, key.data(), iv.data()) != 1) return AZU_NTE_FAIL;
  EVP_CIPHER_CTX_set_padding(c.p, pkcs7 ? 1 : 0);
  if (EVP_DecryptUpdate(c.p, res.data(), &l1, data.data(), int(data.size())) != 1) return AZU_NTE_FAIL;
  if (EVP_DecryptFinal_ex(c.p, res.data() + l1, &l2) != 1) return AZU_NTE_BAD_DATA;
  res.resize(size_t(l1 + l2));
  out = std::move(res);
  return AZU_OK;
}

uint32_t aes256_gcm_encrypt(ByteView key, ByteView nonce, ByteView aad, ByteView data, Bytes& out,
                            MutableBytes tag) {
  out.clear();
  if (key.size() != 32 || nonce.size() != 12 || tag.size() != 16) return AZU_ERROR_INVALID_PARAMETER;
  if (!engine_ready()) return AZU_NTE_FAIL;
  CipherCtx c;
  if (c.p == nullptr) return AZU_NTE_NO_MEMORY;
  Bytes res(data.size());
  int l = 0;
  if (EVP_EncryptInit_ex(c.p, EVP_aes_256_gcm(), nullptr, nullptr, nullptr) != 1 ||
      EVP_CIPHER_CTX_ctrl(c.p, EVP_CTRL_GCM_SET_IVLEN, 12, nullptr) != 1 ||
      EVP_EncryptInit_ex(c.p, nullptr, nullptr, key.data(), nonce.data()) != 1)
    return AZU_NTE_FAIL;
  if (!aad.empty() && EVP_EncryptUpdate(c.p, nullptr, &l, aad.data(), int(aad.size())) != 1) return AZU_NTE_FAIL;
  if (!data.empty() && EVP_EncryptUpdate(c.p, res.data(), &l, data.data(), int(data.size())) != 1)
    return AZU_NTE_FAIL;
  uint8_t fin[16];
  if (EVP_EncryptFinal_ex(c.p, fin, &l) != 1 ||
      EVP_CIPHER_CTX_ctrl(c.p, EVP_CTRL_GCM_GET_TAG, 16, tag.data()) != 1)
    return AZU_NTE_FAIL;
  out = std::move(res);
  return AZU_OK;
}

uint32_t aes256_gcm_decrypt(ByteView key, ByteView nonce, ByteView aad, ByteView data, ByteView tag,
                            SecureBytes& out) {
  out.clear();
  if (key.size() != 32 || nonce.size() != 12 || tag.size() != 16) return AZU_ERROR_INVALID_PARAMETER;
  if (!engine_ready()) return AZU_NTE_FAIL;
  CipherCtx c;
  if (c.p == nullptr) return AZU_NTE_NO_MEMORY;
  SecureBytes res(data.size());
  int l = 0;
  if (EVP_DecryptInit_ex(c.p, EVP_aes_256_gcm(), nullptr, nullptr, nullptr) != 1 ||
      EVP_CIPHER_CTX_ctrl(c.p, EVP_CTRL_GCM_SET_IVLEN, 12, nullptr) != 1 ||
      EVP_DecryptInit_ex(c.p, nullptr, nullptr, key.data(), nonce.data()) != 1)
    return AZU_NTE_FAIL;
  if (!aad.empty() && EVP_DecryptUpdate(c.p, nullptr, &l, aad.data(), int(aad.size())) != 1) return AZU_NTE_FAIL;
  if (!data.empty() && EVP_DecryptUpdate(c.p, res.data(), &l, data.data(), int(data.size())) != 1)
    return AZU_NTE_FAIL;
  uint8_t t[16];
  std::copy(tag.begin(), tag.end(), t);
  if (EVP_CIPHER_CTX_ctrl(c.p, EVP_CTRL_GCM_SET_TAG, 16, t) != 1) return AZU_NTE_FAIL;
  uint8_t fin[16];
  if (EVP_DecryptFinal_ex(c.p, fin, &l) != 1) return AZU_NTE_BAD_DATA;
  out = std::move(res);
  return AZU_OK;
}

namespace {

const EVP_CIPHER* wrap_cipher(size_t kek_len, bool padded) {
  switch (kek_len) {
    case 16: return padded ? EVP_aes_128_wrap_pad() : EVP_aes_128_wrap();
    case 24: return padded ? EVP_aes_192_wrap_pad() : EVP_aes_192_wrap();
    case 32: return padded ? EVP_aes_256_wrap_pad() : EVP_aes_256_wrap();
    default: return nullptr;
  }
}

template <class Out>
uint32_t run_wrap(ByteView kek, ByteView in, Out& out, bool padded, bool enc) {
  const EVP_CIPHER* cipher = wrap_cipher(kek.size(), padded);
  if (cipher == nullptr) return AZU_ERROR_INVALID_PARAMETER;
  if (!engine_ready()) return AZU_NTE_FAIL;
  CipherCtx c;
  if (c.p == nullptr) return AZU_NTE_NO_MEMORY;
  EVP_CIPHER_CTX_set_flags(c.p, EVP_CIPHER_CTX_FLAG_WRAP_ALLOW);
  if (EVP_CipherInit_ex(c.p, cipher, nullptr, kek.data(), nullptr, enc ? 1 : 0) != 1) return AZU_NTE_FAIL;
  Out res(in.size() + 16);
  int l1 = 0, l2 = 0;
  if (EVP_CipherUpdate(c.p, res.data(), &l1, in.data(), int(in.size())) != 1 ||
      EVP_CipherFinal_ex(c.p, res.data() + l1, &l2) != 1)
    return enc ? AZU_NTE_FAIL : AZU_NTE_BAD_DATA;
  res.resize(size_t(l1 + l2));
  out = std::move(res);
  return AZU_OK;
}

}  // namespace

uint32_t aes_key_wrap(ByteView kek, ByteView key, Bytes& out, bool padded) {
  out.clear();
  if (key.empty() || (!padded && (key.size() < 16 || key.size() % 8 != 0))) return AZU_ERROR_INVALID_PARAMETER;
  return run_wrap(kek, key, out, padded, true);
}

uint32_t aes_key_unwrap(ByteView kek, ByteView wrapped, SecureBytes& key, bool padded) {
  key.clear();
  if (wrapped.size() < 16 || wrapped.size() % 8 != 0) return AZU_NTE_BAD_DATA;
  return run_wrap(kek, wrapped, key, padded, false);
}

uint32_t aes256_cmac(ByteView key, ByteView data, MutableBytes out) {
  return omac(BlockAlg::aes256, key, data, out);
}

}  // namespace azu::crypto
