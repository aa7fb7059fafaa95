// Helpers of the elliptic-curve suites: hex, byte order, engine sign/verify/derive.
#pragma once
#define OPENSSL_SUPPRESS_DEPRECATED 1

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <string>
#include <vector>

#include <openssl/ec.h>
#include <openssl/evp.h>
#include <openssl/rand.h>

#include "test_support.h"
#include "azu/crypto/ec.h"
#include "azu/crypto/engine.h"
#include "azu/crypto/engine_keys.h"
#include "azu/crypto/key_material.h"
#include "azu/crypto/oids.h"
#include "azu/crypto/params.h"
#include "azu/status.h"

namespace ectest {

using Bytes = std::vector<uint8_t>;

inline Bytes hex(std::string_view h) { return azu::test::from_hex(h); }
inline std::string to_hex(const uint8_t* p, size_t n) { return azu::test::to_hex(p, n); }
template <class C>
std::string to_hex(const C& c) {
  return to_hex(reinterpret_cast<const uint8_t*>(c.data()), c.size());
}
inline Bytes rev(Bytes b) {
  std::reverse(b.begin(), b.end());
  return b;
}
inline Bytes random_bytes(size_t n) {
  Bytes b(n);
  RAND_bytes(b.data(), static_cast<int>(n));
  return b;
}
// Big-endian hex of a number -> little-endian bytes of len.
inline Bytes le(std::string_view h, size_t len) {
  Bytes b = rev(hex(h));
  b.resize(len, 0);
  return b;
}

inline LPCRYPT_PARAMS curve(const ASN1OBJID& oid) { return crypt_params_curve_by_oid(&oid); }

// The GOST curves of the table that the engine knows.
inline std::vector<LPCRYPT_PARAMS> engine_gost_curves() {
  std::vector<LPCRYPT_PARAMS> out;
  for (LPCRYPT_PARAMS p : crypt_params_table())
    if (p->curve && p->kind != CRYPT_PARAMS_CURVE_OTHER && p->engine_name) out.push_back(p);
  return out;
}

// Engine signature of a digest (s||r big-endian) and verification.
inline Bytes engine_sign(EVP_PKEY* pk, const Bytes& digest) {
  EVP_PKEY_CTX* c = EVP_PKEY_CTX_new(pk, nullptr);
  size_t n = 0;
  Bytes sig;
  if (c && EVP_PKEY_sign_init(c) == 1 && EVP_PKEY_sign(c, nullptr, &n, digest.data(), digest.size()) == 1) {
    sig.resize(n);
    if (EVP_PKEY_sign(c, sig.data(), &n, digest.data(), digest.size()) != 1) sig.clear();
    else sig.resize(n);
  }
  EVP_PKEY_CTX_free(c);
  return sig;
}
inline bool engine_verify(EVP_PKEY* pk, const Bytes& digest, const Bytes& sig) {
  EVP_PKEY_CTX* c = EVP_PKEY_CTX_new(pk, nullptr);
  bool ok = c && EVP_PKEY_verify_init(c) == 1 &&
            EVP_PKEY_verify(c, sig.data(), sig.size(), digest.data(), digest.size()) == 1;
  EVP_PKEY_CTX_free(c);
  return ok;
}

struct PkeyFree {
  void operator()(EVP_PKEY* p) const { EVP_PKEY_free(p); }
};
using Pkey = std::unique_ptr<EVP_PKEY, PkeyFree>;
struct KmFree {
  void operator()(KEY_MATERIAL* p) const { DestroyKeyMaterial(p); }
};
using Km = std::unique_ptr<KEY_MATERIAL, KmFree>;
struct PtFree {
  void operator()(ELLIPTIC_POINT* p) const { DestroyEllipticPoint(p); }
};
using Pt = std::unique_ptr<ELLIPTIC_POINT, PtFree>;

inline Bytes public_bytes(const KEY_MATERIAL* key) {
  const uint8_t* b = nullptr;
  size_t n = 0;
  KeyMaterialPublicBytes(KeyMaterialGetPublic(key), &b, &n);
  return Bytes(b, b + n);
}

inline Pt public_point(LPCRYPT_PARAMS p, const Bytes& xy) {
  ELLIPTIC_POINT* q = nullptr;
  size_t len = p->curve->coord_len;
  EXPECT_EQ(CreateEllipticPoint_32(p, xy.data(), len, xy.data() + len, len, &q), AZU_OK);
  return Pt(q);
}

}  // namespace ectest

// Parameter sets print as their OID in test names.
inline void PrintTo(const CRYPT_PARAMS* p, std::ostream* os) { *os << (p ? p->oid_text : "null"); }
