// Helpers of the symmetric-primitive suites: hex text, libgcrypt start-up.
#pragma once

#include <gcrypt.h>
#include <gtest/gtest.h>

#include <cstdint>
#include <random>
#include <string>
#include <vector>

#include "azu/crypto/engine.h"
#include "azu/crypto/hash.h"

namespace symtest {

using azu::crypto::Bytes;
using azu::crypto::ByteView;
using azu::crypto::MutableBytes;

inline Bytes hex(const std::string& text) {
  Bytes out;
  int hi = -1;
  for (char c : text) {
    int v;
    if (c >= '0' && c <= '9') v = c - '0';
    else if (c >= 'a' && c <= 'f') v = c - 'a' + 10;
    else if (c >= 'A' && c <= 'F') v = c - 'A' + 10;
    else continue;
    if (hi < 0) hi = v;
    else { out.push_back(static_cast<uint8_t>(hi << 4 | v)); hi = -1; }
  }
  return out;
}

inline std::string to_hex(ByteView b) {
  static const char* d = "0123456789abcdef";
  std::string s;
  for (uint8_t x : b) { s += d[x >> 4]; s += d[x & 15]; }
  return s;
}

inline Bytes str(const std::string& s) { return Bytes(s.begin(), s.end()); }

inline Bytes random_bytes(std::mt19937& rng, size_t n) {
  Bytes b(n);
  for (auto& x : b) x = static_cast<uint8_t>(rng());
  return b;
}

inline void init_gcrypt() {
  static bool done = [] {
    gcry_check_version(nullptr);
    gcry_control(GCRYCTL_DISABLE_SECMEM, 0);
    gcry_control(GCRYCTL_INITIALIZATION_FINISHED, 0);
    return true;
  }();
  (void)done;
}

// A suite fixture that loads the engine (every case needs it).
class EngineTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_EQ(azu::crypto::ensure_gost_engine(), 0u) << azu::crypto::gost_engine_error(); }
};

}  // namespace symtest
