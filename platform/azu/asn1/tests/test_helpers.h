// Small helpers of the DER suites: hex text, encoding through the C facade, prefix sweeps.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "azu/asn1/asn1.h"
#include "test_support.h"

namespace asn1test {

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

// A context freed at scope end.
struct Ctx {
  ASN1CTXT c{};
  Ctx() { EXPECT_EQ(rtInitContext(&c), ASN1_OK); }
  ~Ctx() { rtFreeContext(&c); }
  ASN1CTXT* operator&() { return &c; }
};

// Encodes rec with its C encoder into a growing buffer.
template <class T>
Bytes encode(int (*enc)(ASN1CTXT*, const T*, int), const T& rec, int* status = nullptr) {
  Ctx ctx;
  xe_setp(&ctx, nullptr, 0);
  int n = enc(&ctx, &rec, ASN1_EXPLICIT);
  if (status) *status = n < 0 ? n : 0;
  if (n < 0) return {};
  size_t len = 0;
  const uint8_t* p = xe_getp(&ctx, &len);
  EXPECT_EQ(static_cast<size_t>(n), len);
  return Bytes(p, p + len);
}

// Decodes der into rec with ctx (which keeps the decoded memory) and requires all bytes used.
template <class T>
int decode(ASN1CTXT* ctx, int (*dec)(ASN1CTXT*, T*, int, int), const Bytes& der, T& rec) {
  xd_setp(ctx, der.data(), der.size());
  int st = dec(ctx, &rec, ASN1_EXPLICIT, 0);
  if (st == ASN1_OK && xd_getpos(ctx) != der.size()) return -1000;
  return st;
}

// Every proper prefix of der must fail to decode, and the failure must be an error code of ours.
// Each prefix lives in its own exactly sized heap block so that ASan sees any over-read.
template <class T>
void expect_prefixes_fail(int (*dec)(ASN1CTXT*, T*, int, int), const Bytes& der) {
  for (size_t n = 0; n < der.size(); ++n) {
    std::unique_ptr<uint8_t[]> buf(new uint8_t[n ? n : 1]);
    std::copy(der.begin(), der.begin() + static_cast<long>(n), buf.get());
    Ctx ctx;
    xd_setp(&ctx, n ? buf.get() : nullptr, n);
    T rec{};
    int st = dec(&ctx, &rec, ASN1_EXPLICIT, 0);
    EXPECT_LT(st, 0) << "prefix of " << n << " of " << der.size() << " bytes decoded";
    EXPECT_GE(st, ASN1_E_BAD_PARAMETER) << "prefix " << n;
  }
}

}  // namespace asn1test
