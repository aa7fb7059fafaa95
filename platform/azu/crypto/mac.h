// MAC objects of the provider core, keyed with a session key: the GOST 28147-89 MAC (0x801F),
// the GOST R 34.13-2015 MAC over a Magma or Kuznyechik key (0x803C) and the AES-256 CMAC (0x803E).
#pragma once

#include <cstdint>
#include <memory>

#include "azu/crypto/session_key.h"

namespace azu::crypto {

namespace mac_alg {
inline constexpr uint32_t gost28147 = 0x801F;
inline constexpr uint32_t gr3413 = 0x803C;
inline constexpr uint32_t cmac = 0x803E;
}  // namespace mac_alg

class MacObject {
 public:
  MacObject();
  ~MacObject();
  MacObject(MacObject&&) noexcept;
  MacObject& operator=(MacObject&&) noexcept;

  // 0x801F takes a GOST 28147-89 key (its S-box set), 0x803C a Magma or Kuznyechik key, 0x803E an
  // AES-256 key; another pairing 0x8009000A, an unknown MAC 0x80090008.
  static uint32_t create(uint32_t mac_alg, const SessionKey& key, MacObject& out);
  uint32_t update(ByteView data);
  // The first out.size() bytes (1 to length()) of the value; then a new message begins (as reset).
  uint32_t final(MutableBytes out);
  // A new message under the same key; blocks processed so far go to usage_blocks().
  void reset();
  uint64_t usage_blocks() const;
  // Full value length: 4 (GOST 28147-89), 8 (Magma), 16 (Kuznyechik, AES).
  size_t length() const;
  uint32_t alg() const;
  bool valid() const { return impl_ != nullptr; }

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace azu::crypto
