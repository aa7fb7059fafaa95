// Hash objects of the provider kit: GOST R 34.11-2012 (Streebog), GOST R 34.11-94, SHA family and
// the accumulating hash whose value is the data itself; HMAC over any of them; PBKDF2.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <vector>

namespace azu::crypto {

using ByteView = std::span<const uint8_t>;
using MutableBytes = std::span<uint8_t>;
using Bytes = std::vector<uint8_t>;

// Hash algorithm identifiers understood by Hash, Hmac and pbkdf2.
namespace hash_alg {
inline constexpr uint32_t gostr3411_94 = 0x801E;   // with a hash parameter set (only 1.2.643.2.2.30.1)
inline constexpr uint32_t streebog256 = 0x8021;
inline constexpr uint32_t streebog512 = 0x8022;
inline constexpr uint32_t sha1 = 0x8004;
inline constexpr uint32_t sha256 = 0x800C;
inline constexpr uint32_t sha384 = 0x800D;
inline constexpr uint32_t sha512 = 0x800E;
inline constexpr uint32_t accumulate = 0x8054;     // no hashing: the value is the data given
}  // namespace hash_alg

// The hash parameter set of GOST R 34.11-94 that the engine implements.
inline constexpr const char* kGostR3411_94_Arc30_1ParamSet = "1.2.643.2.2.30.1";

// Output length of a hash algorithm (0 for unknown or accumulating).
size_t hash_length(uint32_t alg);

// A hash computation. Many updates give the same value as one update over the concatenation.
// Movable, not copyable (duplicate() makes an independent copy of the running state).
class Hash {
 public:
  Hash();
  ~Hash();
  Hash(Hash&&) noexcept;
  Hash& operator=(Hash&&) noexcept;
  Hash(const Hash&) = delete;
  Hash& operator=(const Hash&) = delete;

  // Creates a hash of the given algorithm. For gostr3411_94 the hash set is an OID text; null or
  // empty takes the default 1.2.643.2.2.30.1, any other set answers 0x80090008. The other
  // algorithms ignore the set. Unknown algorithm: 0x80090008.
  static uint32_t create(uint32_t alg, Hash& out, const char* hash_set_oid = nullptr);

  uint32_t update(ByteView data);
  // Writes the value (length() bytes) into out, which must hold at least length() bytes (else 234).
  // After final the object refuses further updates and finals (0x8009000C).
  uint32_t final(MutableBytes out);
  // Convenience: the value as a vector (empty on failure).
  Bytes final();
  // An independent copy of the running state (invalid object on failure).
  Hash duplicate() const;

  bool valid() const { return impl_ != nullptr; }
  uint32_t alg() const;
  // Value length in bytes; for the accumulating hash the number of bytes given so far.
  size_t length() const;
  // Input block size in bytes (for HMAC); 0 for the accumulating hash.
  size_t block_size() const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// One-shot hash into out (resized to the hash length).
uint32_t hash_data(uint32_t alg, ByteView data, Bytes& out, const char* hash_set_oid = nullptr);

// HMAC (RFC 2104) over one of the hashes (not the accumulating one). The key is wiped on destruction.
class Hmac {
 public:
  Hmac();
  ~Hmac();
  Hmac(Hmac&&) noexcept;
  Hmac& operator=(Hmac&&) noexcept;
  Hmac(const Hmac&) = delete;
  Hmac& operator=(const Hmac&) = delete;

  static uint32_t create(uint32_t hash_alg, ByteView key, Hmac& out, const char* hash_set_oid = nullptr);
  uint32_t update(ByteView data);
  uint32_t final(MutableBytes out);  // out holds at least length() bytes
  // Starts a new message under the same key.
  uint32_t reset();
  size_t length() const;
  bool valid() const { return impl_ != nullptr; }

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// One-shot HMAC; out must hold hash_length(hash_alg) bytes (the first out.size() bytes are written
// when out is shorter; 87 when it is empty).
uint32_t hmac(uint32_t hash_alg, ByteView key, ByteView data, MutableBytes out,
              const char* hash_set_oid = nullptr);

// PBKDF2 of RFC 8018 with HMAC over the hash; fills out entirely. iterations >= 1, else 87.
uint32_t pbkdf2(uint32_t hash_alg, ByteView password, ByteView salt, uint32_t iterations,
                MutableBytes out, const char* hash_set_oid = nullptr);

// Wipes a buffer (not optimised away).
void wipe(void* p, size_t n);

// Constant-time comparison of two equal-length buffers; false when the lengths differ.
bool equal_ct(ByteView a, ByteView b);

}  // namespace azu::crypto
