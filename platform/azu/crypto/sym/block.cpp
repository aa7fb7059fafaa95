#include "azu/crypto/sym/block.h"

#include <cstring>

#include "azu/crypto/engine.h"
#include "azu/status.h"

namespace azu::crypto {

size_t block_size(BlockAlg alg) { return alg == BlockAlg::magma ? 8 : 16; }

uint32_t BlockFn::init(BlockAlg alg, ByteView key, bool need_decrypt) {
  if (key.size() != 32) return AZU_ERROR_INVALID_PARAMETER;
  if (enc_.p == nullptr || dec_.p == nullptr) return AZU_NTE_NO_MEMORY;
  alg_ = alg;
  n_ = block_size(alg);
  if (ensure_gost_engine() != AZU_OK) return AZU_NTE_FAIL;
  const EVP_CIPHER* c = alg == BlockAlg::aes256 ? EVP_aes_256_ecb()
                        : EVP_get_cipherbyname(alg == BlockAlg::magma ? "magma-cbc" : "kuznyechik-ecb");
  if (c == nullptr) return AZU_NTE_FAIL;
  static const uint8_t kZero[16] = {};
  const uint8_t* iv = alg == BlockAlg::magma ? kZero : nullptr;
  if (EVP_EncryptInit_ex(enc_.p, c, nullptr, key.data(), iv) != 1) return AZU_NTE_FAIL;
  EVP_CIPHER_CTX_set_padding(enc_.p, 0);
  if (need_decrypt) {
    if (EVP_DecryptInit_ex(dec_.p, c, nullptr, key.data(), iv) != 1) return AZU_NTE_FAIL;
    EVP_CIPHER_CTX_set_padding(dec_.p, 0);
  }
  return AZU_OK;
}

uint32_t BlockFn::encrypt(const uint8_t* in, uint8_t* out) {
  int len = 0;
  if (alg_ != BlockAlg::magma)
    return EVP_EncryptUpdate(enc_.p, out, &len, in, int(n_)) == 1 && size_t(len) == n_ ? AZU_OK : AZU_NTE_FAIL;
  uint8_t x[8];
  for (int i = 0; i < 8; ++i) x[i] = in[i] ^ prev_e_[i];
  if (EVP_EncryptUpdate(enc_.p, out, &len, x, 8) != 1 || len != 8) return AZU_NTE_FAIL;
  std::memcpy(prev_e_, out, 8);
  wipe(x, 8);
  return AZU_OK;
}

uint32_t BlockFn::decrypt(const uint8_t* in, uint8_t* out) {
  int len = 0;
  if (alg_ != BlockAlg::magma)
    return EVP_DecryptUpdate(dec_.p, out, &len, in, int(n_)) == 1 && size_t(len) == n_ ? AZU_OK : AZU_NTE_FAIL;
  uint8_t x[8];
  std::memcpy(x, in, 8);
  if (EVP_DecryptUpdate(dec_.p, out, &len, x, 8) != 1 || len != 8) return AZU_NTE_FAIL;
  for (int i = 0; i < 8; ++i) out[i] ^= prev_d_[i];
  std::memcpy(prev_d_, x, 8);
  return AZU_OK;
}

}  // namespace azu::crypto
