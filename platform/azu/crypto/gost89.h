// GOST 28147-89 (RFC 5830) with its S-box chosen per context: ECB, CFB, counter (gamma) and CBC
// modes, the 4-byte MAC, the KEK diversification of RFC 4357 §6.5 and the key wraps of §6.1/§6.3.
#pragma once

#include <cstdint>
#include <memory>

#include "azu/crypto/hash.h"

namespace azu::crypto {

// The six S-box (cipher parameter) sets, by OID text.
namespace gost89_sbox {
inline constexpr const char* test = "1.2.643.2.2.31.0";
inline constexpr const char* arc31_1_a = "1.2.643.2.2.31.1";
inline constexpr const char* arc31_2_b = "1.2.643.2.2.31.2";
inline constexpr const char* arc31_3_c = "1.2.643.2.2.31.3";
inline constexpr const char* arc31_4_d = "1.2.643.2.2.31.4";
inline constexpr const char* tc26_z = "1.2.643.7.1.2.5.1.1";
}  // namespace gost89_sbox

// True for one of the six OID texts above.
bool gost89_sbox_known(const char* oid);

enum class Gost89Mode { ecb, cfb, cnt, cbc };

// Key meshing of RFC 4357 §2.3 every 1024 bytes (CFB and counter mode; ECB and CBC never mesh).
inline constexpr bool kMesh = true;

// A GOST 28147-89 cipher context. The key is 32 bytes, the IV 8 bytes (ignored for ECB).
// ECB and CBC take whole 8-byte blocks; CFB and counter mode stream any length across calls.
class Gost89Cipher {
 public:
  Gost89Cipher();
  ~Gost89Cipher();
  Gost89Cipher(Gost89Cipher&&) noexcept;
  Gost89Cipher& operator=(Gost89Cipher&&) noexcept;

  // Errors: 87 for a key or IV of the wrong length, 0x80090008 for an unknown S-box set.
  static uint32_t create(Gost89Mode mode, bool encrypt, ByteView key, ByteView iv, const char* sbox_oid,
                         bool mesh, Gost89Cipher& out);
  // out.size() >= in.size(); in and out may be the same buffer. ECB/CBC: in.size() % 8 == 0, else
  // 0x80090004.
  uint32_t update(ByteView in, MutableBytes out);
  bool valid() const { return impl_ != nullptr; }

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// One-shot forms (out.size() >= in.size()).
uint32_t gost89_crypt(Gost89Mode mode, bool encrypt, ByteView key, ByteView iv, const char* sbox_oid, bool mesh,
                      ByteView in, MutableBytes out);

// The GOST 28147-89 MAC (imitovstavka) of the data: a streaming object. An IV of 8 bytes may be
// given (it enters the first block); the key is meshed after each 1024 bytes (RFC 4357).
class Gost89Mac {
 public:
  Gost89Mac();
  ~Gost89Mac();
  Gost89Mac(Gost89Mac&&) noexcept;
  Gost89Mac& operator=(Gost89Mac&&) noexcept;

  static uint32_t create(ByteView key, const char* sbox_oid, Gost89Mac& out, ByteView iv = {});
  uint32_t update(ByteView data);
  // Writes out.size() bytes (1 to 4) of the 4-byte MAC; the object then starts a new message.
  uint32_t final(MutableBytes out);
  // Starts a new message under the same key and IV.
  uint32_t reset();
  bool valid() const { return impl_ != nullptr; }

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// One-shot 4-byte MAC into out (1 to 4 bytes).
uint32_t gost89_mac(ByteView key, const char* sbox_oid, ByteView data, MutableBytes out, ByteView iv = {});

// RFC 4357 §6.5: the KEK diversified by an 8-byte UKM (32 bytes out).
uint32_t gost89_diversify_kek(ByteView kek, ByteView ukm, const char* sbox_oid, MutableBytes out);

// RFC 4357 §6.1 (plain) and the RFC 4357 §6.3 wrap (diversified key) of a 32-byte key:
// out = UKM (8) || ENC (32) || MAC (4), 44 bytes.
inline constexpr size_t kGost89WrappedKeySize = 44;
uint32_t gost89_wrap_key(ByteView kek, ByteView ukm, ByteView cek, const char* sbox_oid, bool diversified,
                         MutableBytes out);
// Inverse; the MAC is compared in constant time (mismatch: 0x80090005, nothing written).
uint32_t gost89_unwrap_key(ByteView kek, ByteView wrapped, const char* sbox_oid, bool diversified, MutableBytes cek);

}  // namespace azu::crypto
