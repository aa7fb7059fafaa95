// Block ciphers of GOST R 34.12-2015 (Magma, Kuznyechik) and AES-256 in the modes of
// GOST R 34.13-2015 / NIST SP 800-38A: ECB, CBC, CTR, CTR-ACPKM; OMAC (CMAC) and OMAC-ACPKM;
// the KExp15/KImp15 key export of R 1323565.1.017-2018.
#pragma once

#include <cstdint>
#include <memory>

#include "azu/crypto/hash.h"

namespace azu::crypto {

enum class BlockAlg { magma, kuznyechik, aes256 };

// Block length in bytes: 8 for Magma, 16 for Kuznyechik and AES-256.
size_t block_size(BlockAlg alg);

enum class BlockMode {
  ecb,        // whole blocks
  cbc,        // IV of z whole blocks (z >= 1), GOST R 34.13-2015 §5.4 (z = 1: SP 800-38A); no padding
  ctr,        // GOST: IV of half a block, counter over the whole block; AES: 16-byte IV, the counter
              // is the low 64 bits (big-endian) and wraps without carrying into the high half
  ctr_acpkm,  // GOST only: CTR with the ACPKM key change after every section (section_bytes)
};

// Default ACPKM sections: 4 KiB for Kuznyechik, 1 KiB for Magma (the engine's defaults).
inline constexpr size_t kAcpkmSectionKuznyechik = 4096;
inline constexpr size_t kAcpkmSectionMagma = 1024;

class BlockCipher {
 public:
  BlockCipher();
  ~BlockCipher();
  BlockCipher(BlockCipher&&) noexcept;
  BlockCipher& operator=(BlockCipher&&) noexcept;

  // key: 32 bytes. section_bytes: ctr_acpkm only, a non-zero multiple of the block length.
  // Errors: 87 (lengths, mode not offered for the cipher), 0x80090020 (engine).
  static uint32_t create(BlockAlg alg, BlockMode mode, bool encrypt, ByteView key, ByteView iv,
                         BlockCipher& out, size_t section_bytes = 0);
  // out.size() >= in.size(); in place allowed. ECB/CBC take whole blocks (else 0x80090004); the
  // counter modes stream any length across calls.
  uint32_t update(ByteView in, MutableBytes out);
  bool valid() const { return impl_ != nullptr; }

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// One-shot form.
uint32_t block_crypt(BlockAlg alg, BlockMode mode, bool encrypt, ByteView key, ByteView iv, ByteView in,
                     MutableBytes out, size_t section_bytes = 0);

// OMAC1 / CMAC (GOST R 34.13-2015 §5.6, SP 800-38B), and OMAC-ACPKM (R 1323565.1.017-2018) when
// section_bytes is non-zero (both section sizes multiples of the block length; master_section_bytes
// is the ACPKM period of the master key that yields the section keys).
class Omac {
 public:
  Omac();
  ~Omac();
  Omac(Omac&&) noexcept;
  Omac& operator=(Omac&&) noexcept;

  static uint32_t create(BlockAlg alg, ByteView key, Omac& out, size_t section_bytes = 0,
                         size_t master_section_bytes = 0);
  uint32_t update(ByteView data);
  // Writes the first out.size() bytes (1 to the block length) of the MAC, then starts a new message
  // (as reset()).
  uint32_t final(MutableBytes out);
  // A new message under the same key; the blocks processed so far are added to usage_blocks().
  void reset();
  // Blocks processed under this key: every finished or reset message plus the running one.
  uint64_t usage_blocks() const;
  size_t length() const;  // full MAC length (the block length)
  bool valid() const { return impl_ != nullptr; }

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

uint32_t omac(BlockAlg alg, ByteView key, ByteView data, MutableBytes out);

// KExp15: CTR_{K_enc, IV}(K || OMAC_{K_mac}(IV || K)); IV of half a block (4 Magma, 8 Kuznyechik).
// out: key.size() + block length bytes.
uint32_t kexp15(BlockAlg alg, ByteView key, ByteView mac_key, ByteView enc_key, ByteView iv, Bytes& out);
// KImp15: the inverse into key (exported.size() - block length bytes, else 87); a MAC mismatch
// (constant-time check) answers 0x80090005 and writes nothing.
uint32_t kimp15(BlockAlg alg, ByteView exported, ByteView mac_key, ByteView enc_key, ByteView iv, MutableBytes key);

}  // namespace azu::crypto
