// Helpers of the container suites: hex text and encoding through the records' C codecs.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "azu/asn1/asn1.h"
#include "kcar/services.h"
#include "kcar_fake.h"
#include "test_support.h"

namespace ctest {

using Bytes = std::vector<uint8_t>;

inline Bytes hex(const std::string& s) { return azu::test::from_hex(s); }

inline std::string to_hex(const uint8_t* p, size_t n) {
  static const char* d = "0123456789ABCDEF";
  std::string s;
  for (size_t i = 0; i < n; ++i) {
    if (i) s += ' ';
    s += d[p[i] >> 4];
    s += d[p[i] & 15];
  }
  return s;
}
inline std::string to_hex(const Bytes& b) { return to_hex(b.data(), b.size()); }

struct Ctx {
  ASN1CTXT c{};
  Ctx() { EXPECT_EQ(rtInitContext(&c), ASN1_OK); }
  ~Ctx() { rtFreeContext(&c); }
  Ctx(const Ctx&) = delete;
  ASN1CTXT* get() { return &c; }
};

template <class T>
Bytes encode(int (*enc)(ASN1CTXT*, const T*, int), const T& rec, int* status = nullptr) {
  Ctx ctx;
  xe_setp(ctx.get(), nullptr, 0);
  int n = enc(ctx.get(), &rec, ASN1_EXPLICIT);
  if (status) *status = n < 0 ? n : 0;
  if (n < 0) return {};
  size_t len = 0;
  const uint8_t* p = xe_getp(ctx.get(), &len);
  return Bytes(p, p + len);
}

// Decodes the whole of der (every byte must be used).
template <class T>
int decode(ASN1CTXT* ctx, int (*dec)(ASN1CTXT*, T*, int, int), const Bytes& der, T& rec) {
  xd_setp(ctx, der.data(), der.size());
  int st = dec(ctx, &rec, ASN1_EXPLICIT, 0);
  if (st == ASN1_OK && xd_getpos(ctx) != der.size()) return -1000;
  return st;
}

// A loaded curve key signs a digest that the public key of its header verifies (gost: GOST R
// 34.10 and its byte order, else ECDSA).
inline void expect_key_signs(const KCAR_KEY_INFO& k, bool gost) {
  uint8_t digest[32] = {9, 8, 7};
  uint8_t sig[64];
  size_t len = sizeof sig;
  ASSERT_EQ(create_signature_internal(nullptr, k.params, nullptr, digest, 32, k.priv, sig, &len, gost), 0u);
  const uint8_t* pub = nullptr;
  size_t pub_len = 0;
  ASSERT_EQ(KeyMaterialPublicBytes(k.pub, &pub, &pub_len), 0u);
  EXPECT_EQ(check_signature_internal(nullptr, k.params, digest, 32, pub, pub_len, sig, len, gost), 0u);
}

// A fresh fake for each case.
struct FakeCase : ::testing::Test {
  void SetUp() override { kcar_fake::reset(); }
  void TearDown() override {
    EXPECT_TRUE(kcar_fake::balanced()) << "reader captures and releases do not balance";
    kcar_fake::reset();
  }
};

}  // namespace ctest
