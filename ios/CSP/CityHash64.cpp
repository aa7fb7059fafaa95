/*
 * Hashes a byte range to 64 bits, with one mix each for inputs of up to 16, 32 and 64 bytes and a
 * block loop for longer ones. The short mixes load from both ends, so their reads overlap and
 * leave no byte out. Longer inputs first take their state from the last 64 bytes and then run
 * through the data from the front in 64-byte steps. Sums and products wrap modulo 2^64, and no
 * state outlives a call.
 */
#include "ios/CSP/CityHash64.h"

#include <cstring>
#include <utility>

namespace {

constexpr uint64_t k0 = 0xc3a5c85c97cb3127ULL;
constexpr uint64_t k1 = 0xb492b66fbe98f273ULL;
constexpr uint64_t k2 = 0x9ae16a3b2f90404fULL;
constexpr uint64_t k3 = 0xc949d7c7509e6557ULL;

uint64_t load64(const unsigned char* p) {
  uint64_t v;
  // memcpy reads an unaligned address without undefined behaviour. The bytes are taken in host
  // order, so the hash depends on the machine's endianness.
  std::memcpy(&v, p, sizeof v);
  return v;
}

uint32_t load32(const unsigned char* p) {
  uint32_t v;
  std::memcpy(&v, p, sizeof v);
  return v;
}

// Shift 0 is split off because v << 64 would be undefined; rotateByAtLeast1 leaves out that test
// and needs a shift of 1 to 63.
uint64_t rotate(uint64_t v, int shift) { return shift == 0 ? v : (v >> shift) | (v << (64 - shift)); }
uint64_t rotateByAtLeast1(uint64_t v, int shift) { return (v >> shift) | (v << (64 - shift)); }
uint64_t shiftMix(uint64_t v) { return v ^ (v >> 47); }

uint64_t hashLen16(uint64_t u, uint64_t v) {
  const uint64_t mul = 0x9ddfea08eb382d69ULL;
  uint64_t a = (u ^ v) * mul;
  a ^= (a >> 47);
  uint64_t b = (v ^ a) * mul;
  b ^= (b >> 47);
  b *= mul;
  return b;
}

uint64_t hashLen0to16(const unsigned char* s, size_t len) {
  if (len > 8) {
    const uint64_t a = load64(s);
    const uint64_t b = load64(s + len - 8);
    // len is 9 to 16 here, so the rotation is never by 0.
    return hashLen16(a, rotateByAtLeast1(b + len, static_cast<int>(len))) ^ b;
  }
  if (len >= 4) {
    const uint32_t a = load32(s);
    const uint32_t b = load32(s + len - 4);
    return hashLen16(len + static_cast<uint32_t>(a << 3), b);  // the shift stays 32-bit
  }
  if (len > 0) {
    // For 1 to 3 bytes these reads reach each byte: length 1 reads index 0 three times, length 2
    // reads 0, 1, 1 and length 3 reads 0, 1, 2.
    const uint32_t y = static_cast<uint32_t>(s[0]) + (static_cast<uint32_t>(s[len >> 1]) << 8);
    const uint32_t z = static_cast<uint32_t>(len) + (static_cast<uint32_t>(s[len - 1]) << 2);
    return shiftMix(y * k2 ^ z * k3) * k2;
  }
  // Empty input gives a constant without reading s.
  return k2;
}

uint64_t hashLen17to32(const unsigned char* s, size_t len) {
  const uint64_t a = load64(s) * k1;
  const uint64_t b = load64(s + 8);
  const uint64_t c = load64(s + len - 8) * k2;
  // With 17 bytes this load starts at s + 1, with 32 at s + 16, so it stays inside the input.
  const uint64_t d = load64(s + len - 16) * k0;
  return hashLen16(rotate(a - b, 43) + rotate(c, 30) + d, a + rotate(b ^ k3, 20) - c + len);
}

std::pair<uint64_t, uint64_t> weakHashLen32WithSeeds(uint64_t w, uint64_t x, uint64_t y, uint64_t z,
                                                     uint64_t a, uint64_t b) {
  a += w;
  b = rotate(b + a + z, 21);
  const uint64_t c = a;
  a += x;
  a += y;
  b += rotate(a, 44);
  return {a + z, b + c};
}

std::pair<uint64_t, uint64_t> weakHashLen32WithSeeds(const unsigned char* s, uint64_t a, uint64_t b) {
  return weakHashLen32WithSeeds(load64(s), load64(s + 8), load64(s + 16), load64(s + 24), a, b);
}

uint64_t hashLen33to64(const unsigned char* s, size_t len) {
  uint64_t z = load64(s + 24);
  uint64_t a = load64(s) + (len + load64(s + len - 16)) * k0;
  uint64_t b = rotate(a + z, 52);
  uint64_t c = rotate(a, 37);
  a += load64(s + 8);
  c += rotate(a, 7);
  a += load64(s + 16);
  const uint64_t vf = a + z;
  const uint64_t vs = b + rotate(a, 31) + c;
  a = load64(s + 16) + load64(s + len - 32);
  z += load64(s + len - 8);
  b = rotate(a + z, 52);
  c = rotate(a, 37);
  a += load64(s + len - 24);
  c += rotate(a, 7);
  a += load64(s + len - 16);
  const uint64_t wf = a + z;
  const uint64_t ws = b + rotate(a, 31) + c;
  const uint64_t r = shiftMix((vf + ws) * k2 + (wf + vs) * k0);
  return shiftMix(r * k0 + vs) * k2;
}

}  // namespace

uint64_t cityHash64(const void* data, size_t length) {
  const unsigned char* s = static_cast<const unsigned char*>(data);
  size_t len = length;
  if (len <= 16) return hashLen0to16(s, len);
  if (len <= 32) return hashLen17to32(s, len);
  if (len <= 64) return hashLen33to64(s, len);

  uint64_t x = load64(s + len - 40);
  uint64_t y = load64(s + len - 16) + load64(s + len - 56);
  uint64_t z = hashLen16(load64(s + len - 48) + len, load64(s + len - 24));
  std::pair<uint64_t, uint64_t> v = weakHashLen32WithSeeds(s + len - 64, len, z);
  std::pair<uint64_t, uint64_t> w = weakHashLen32WithSeeds(s + len - 32, y + k1, x);
  x = x * k1 + load64(s);

  // Rounds down to whole blocks strictly below the length, as the tail is already in the state: 65
  // and 128 give 64, one round, while 129 gives 128, two rounds.
  len = (len - 1) & ~static_cast<size_t>(63);
  do {
    x = rotate(x + y + v.first + load64(s + 8), 37) * k1;
    y = rotate(y + v.second + load64(s + 48), 42) * k1;
    x ^= w.second;
    y += v.first + load64(s + 40);
    z = rotate(z + w.first, 33) * k1;
    v = weakHashLen32WithSeeds(s, v.second * k1, x + w.first);
    w = weakHashLen32WithSeeds(s + 32, z + w.second, y + load64(s + 16));
    std::swap(z, x);
    s += 64;
    len -= 64;
  } while (len != 0);
  return hashLen16(hashLen16(v.first, w.first) + shiftMix(y) * k1 + z,
                   hashLen16(v.second, w.second) + x);
}
