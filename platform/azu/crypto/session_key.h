// Session keys of the provider core: a symmetric key of one algorithm with its mode, IV and (for
// GOST 28147-89) S-box set, encrypting and decrypting in place, streamed across calls.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "azu/crypto/hash.h"
#include "azu/support/secure.h"

namespace azu::crypto {

namespace key_alg {
inline constexpr uint32_t gost28147 = 0x661E;
inline constexpr uint32_t magma = 0x6630;
inline constexpr uint32_t kuznyechik = 0x6631;
inline constexpr uint32_t aes256 = 0x6610;
}  // namespace key_alg

namespace key_mode {
inline constexpr uint32_t cbc = 1;
inline constexpr uint32_t ecb = 2;
inline constexpr uint32_t cnt = 3;   // GOST 28147-89 counter (gamma) mode
inline constexpr uint32_t cfb = 4;   // GOST 28147-89 CFB
inline constexpr uint32_t ctr = 32;  // GOST R 34.13-2015 CTR; AES-256 CTR with a 64-bit counter
inline constexpr uint32_t ctr_acpkm = 33;  // GOST R 34.13-2015 CTR with ACPKM key change
}  // namespace key_mode

class SessionKey {
 public:
  SessionKey();
  ~SessionKey();
  SessionKey(SessionKey&&) noexcept;
  SessionKey& operator=(SessionKey&&) noexcept;

  // A 32-byte key of the algorithm (else 87; unknown algorithm 0x80090008). Defaults: GOST 28147-89
  // in CFB with S-box A and meshing, Magma/Kuznyechik/AES in CTR; the IV is zero.
  static uint32_t create(uint32_t alg, ByteView key, SessionKey& out);
  // An independent copy (same key, mode, IV and set; the stream starts afresh).
  SessionKey duplicate() const;

  uint32_t alg() const;
  size_t block_size() const;
  // Modes: GOST 28147-89 ecb/cbc/cnt/cfb; Magma, Kuznyechik ecb/cbc/ctr/ctr_acpkm; AES ecb/cbc/ctr.
  // Another mode: 0x80090009 (bad flags). Changing mode, IV, set or meshing restarts the stream.
  uint32_t set_mode(uint32_t mode);
  uint32_t mode() const;
  // IV length: 8 for GOST 28147-89; half a block for the GOST counter modes; a block (or whole
  // blocks for GOST CBC) otherwise; ECB has none. Wrong length: 87.
  uint32_t set_iv(ByteView iv);
  const Bytes& iv() const;
  // GOST 28147-89 only (else 0x8009000A); unknown set 0x80090008.
  uint32_t set_sbox(const char* oid);
  const std::string& sbox() const;
  void set_mesh(bool on);             // GOST 28147-89 CFB/counter meshing (default on)
  uint32_t set_acpkm_section(size_t bytes);  // ctr_acpkm section (default 4 KiB / 1 KiB)

  // In place. ECB and CBC take whole blocks (else 0x80090004). The stream continues across calls;
  // after a call with final set the next call starts again from the IV.
  uint32_t encrypt(MutableBytes data, bool final);
  uint32_t decrypt(MutableBytes data, bool final);

  // The key bytes (for key export by the provider core).
  const SecureBytes& key() const;
  bool valid() const { return impl_ != nullptr; }

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
  uint32_t crypt(MutableBytes data, bool final, bool encrypt);
};

}  // namespace azu::crypto
