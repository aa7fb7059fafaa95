// Single-block encryption and decryption for Magma, Kuznyechik and AES-256 (internal).
#pragma once

#include "azu/crypto/gost2015.h"
#include "azu/crypto/sym/internal.h"

namespace azu::crypto {

class BlockFn {
 public:
  uint32_t init(BlockAlg alg, ByteView key, bool need_decrypt);
  uint32_t encrypt(const uint8_t* in, uint8_t* out);
  uint32_t decrypt(const uint8_t* in, uint8_t* out);
  size_t n() const { return n_; }

  ~BlockFn() { wipe(prev_e_, sizeof prev_e_); wipe(prev_d_, sizeof prev_d_); }

 private:
  BlockAlg alg_ = BlockAlg::kuznyechik;
  size_t n_ = 16;
  CipherCtx enc_, dec_;
  // Magma has no ECB in the engine: its CBC with a zero IV, the chaining cancelled per block.
  uint8_t prev_e_[8] = {}, prev_d_[8] = {};
};

}  // namespace azu::crypto
