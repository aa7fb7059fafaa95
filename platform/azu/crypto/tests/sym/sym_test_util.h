// Helpers of the symmetric-primitive suites: hex text, libgcrypt start-up.
#pragma once

#include <gcrypt.h>
#include <gtest/gtest.h>

#include <cstdint>
#include <random>
#include <string>
#include <vector>

#include "test_support.h"
#include "azu/crypto/engine.h"
#include "azu/crypto/hash.h"

namespace symtest {

using azu::crypto::Bytes;
using azu::crypto::ByteView;
using azu::crypto::MutableBytes;

inline Bytes hex(const std::string& text) { return azu::test::from_hex(text); }

inline std::string to_hex(ByteView b) { return azu::test::to_hex(b.data(), b.size()); }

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
