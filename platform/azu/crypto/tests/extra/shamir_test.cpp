#include "azu/crypto/shamir.h"

#include <gtest/gtest.h>

#include <vector>

#include "azu/crypto/ec.h"
#include "azu/crypto/oids.h"
#include "azu/status.h"

using Bytes = std::vector<uint8_t>;

namespace {

struct KeyCase {
  const char* name;
  uint32_t mode;
  size_t len;
  bool curve;
};

// The keys a container splits: a GOST R 34.10 private key (GF(q)) and symmetric keys (GF(2^8)).
const KeyCase kKeys[] = {{"curve key", KEY_MATERIAL_MASK_MUL, 32, true},
                         {"Kuznyechik key", KEY_MATERIAL_MASK_XOR, 32, false},
                         {"28147 key", KEY_MATERIAL_MASK_ADD32, 32, false},
                         {"odd-length secret", KEY_MATERIAL_MASK_XOR, 13, false}};

LPCRYPT_PARAMS curve() { return crypt_params_curve_by_oid(&id_GostR3410_2001_ZudaveRoz_A_ParamSet); }

KEY_MATERIAL* make_key(const KeyCase& c) {
  KEY_MATERIAL* key = nullptr;
  if (c.curve) {
    GenerateEllipticKeyMaterial(curve(), 0x2E49, &key);
  } else {
    Bytes k(c.len);
    for (size_t i = 0; i < c.len; ++i) k[i] = static_cast<uint8_t>(0xF0 + i * 37);
    CreateKeyMaterial(k.data(), k.size(), KEY_MATERIAL_KIND_PRIVATE, c.mode, nullptr, &key);
    KeyMaterialSetAlgorithm(key, 0x6631);
  }
  return key;
}

Bytes value(const KEY_MATERIAL* m) {
  azu::SecureBytes s;
  EXPECT_EQ(UnmaskKeyMaterial(m, s), AZU_OK);
  return Bytes(s.begin(), s.end());
}

struct Shares {
  std::vector<KEY_MATERIAL*> m;
  ~Shares() {
    for (auto* s : m) DestroyKeyMaterial(s);
  }
};

}  // namespace

// Every k-subset of the n shares rebuilds the key; the same subset with one share fewer (taken
// as a k-1 threshold) gives another value.
TEST(Shamir, EveryThresholdSubsetRebuildsAndOneShareFewerDoesNot) {
  for (const KeyCase& c : kKeys) {
    SCOPED_TRACE(c.name);
    LPCRYPT_PARAMS params = c.curve ? curve() : nullptr;
    KEY_MATERIAL* key = make_key(c);
    ASSERT_NE(key, nullptr);
    const Bytes want = value(key);
    for (uint32_t n : {1u, 2u, 3u, 5u}) {
      for (uint32_t k = 1; k <= n; ++k) {
        SCOPED_TRACE(testing::Message() << "n " << n << " k " << k);
        ASSERT_EQ(TestSharedSecret_1(n, k, params, want.size()), AZU_OK);
        std::vector<uint32_t> idx(n);
        for (uint32_t i = 0; i < n; ++i) idx[i] = i + 1;
        Shares sh;
        sh.m.assign(n, nullptr);
        ASSERT_EQ(CreateSharedSecret_1(n, k, params, key, idx.data(), sh.m.data()), AZU_OK);
        for (KEY_MATERIAL* s : sh.m) {
          KEY_MATERIAL_INFO info{};
          ASSERT_EQ(KeyMaterialGetInfo(s, &info), AZU_OK);
          EXPECT_EQ(info.length, want.size());  // shares are as long as the key
          EXPECT_EQ(info.mode, c.curve ? KEY_MATERIAL_MASK_MUL : KEY_MATERIAL_MASK_XOR);
        }
        for (uint32_t set = 1; set < (1u << n); ++set) {
          if (static_cast<uint32_t>(__builtin_popcount(set)) != k) continue;
          std::vector<uint32_t> pick;
          std::vector<KEY_MATERIAL*> pm;
          for (uint32_t i = 0; i < n; ++i)
            if (set & (1u << i)) pick.push_back(idx[i]), pm.push_back(sh.m[i]);
          KEY_MATERIAL* back = nullptr;
          ASSERT_EQ(PrepareSecretShared_1(n, k, params, pick.data(), pm.data(), &back), AZU_OK);
          EXPECT_EQ(value(back), want) << "subset " << set;
          DestroyKeyMaterial(back);
          if (k >= 2) {
            back = nullptr;
            uint32_t st = PrepareSecretShared_1(n, k - 1, params, pick.data() + 1, pm.data() + 1, &back);
            if (st == AZU_OK) {
              EXPECT_NE(value(back), want) << "subset " << set;
            }
            DestroyKeyMaterial(back);
          }
        }
      }
    }
    DestroyKeyMaterial(key);
  }
}

TEST(Shamir, RefusesBadArgumentsDuplicateIndicesAndAnUnseededGenerator) {
  struct Check {
    uint32_t n, k;
    size_t len;
    bool curve;
    uint32_t want;
  };
  const Check checks[] = {{1, 1, 32, false, AZU_OK},     {255, 255, 1, false, AZU_OK},
                          {256, 1, 32, false, 87},       {2, 3, 32, false, 87},
                          {2, 0, 32, false, 87},         {0, 0, 32, false, 87},
                          {3, 2, 0, false, 87},          {3, 2, 32, true, AZU_OK},
                          {3, 2, 31, true, 87}};
  for (const Check& c : checks)
    EXPECT_EQ(TestSharedSecret_1(c.n, c.k, c.curve ? curve() : nullptr, c.len), c.want)
        << c.n << " " << c.k << " " << c.len;

  for (const KeyCase& kc : {kKeys[0], kKeys[1]}) {
    SCOPED_TRACE(kc.name);
    LPCRYPT_PARAMS params = kc.curve ? curve() : nullptr;
    KEY_MATERIAL* key = make_key(kc);
    Shares sh;
    sh.m.assign(3, nullptr);
    const uint32_t dup[3] = {1, 2, 2}, zero[3] = {0, 1, 2}, big[3] = {1, 2, 4}, ok[3] = {3, 1, 2};
    EXPECT_EQ(CreateSharedSecret_1(3, 2, params, key, dup, sh.m.data()), AZU_ERROR_INVALID_PARAMETER);
    EXPECT_EQ(CreateSharedSecret_1(3, 2, params, key, zero, sh.m.data()), AZU_ERROR_INVALID_PARAMETER);
    EXPECT_EQ(CreateSharedSecret_1(3, 2, params, key, big, sh.m.data()), AZU_ERROR_INVALID_PARAMETER);
    for (auto* s : sh.m) EXPECT_EQ(s, nullptr);

    azu::crypto::PRSG* unseeded = azu::crypto::CreatePRSGenerator();
    EXPECT_EQ(CreateSharedSecret_1(3, 2, params, key, ok, sh.m.data(), unseeded), AZU_NTE_FAIL);
    for (auto* s : sh.m) EXPECT_EQ(s, nullptr);
    const uint8_t seed[44] = {1, 2, 3};
    ASSERT_EQ(azu::crypto::DSRFInitRSG(unseeded, seed, sizeof seed), AZU_OK);
    ASSERT_EQ(CreateSharedSecret_1(3, 2, params, key, ok, sh.m.data(), unseeded), AZU_OK);
    azu::crypto::DestroyPRSGenerator(unseeded);

    // Rebuilding with a repeated index (the same share twice) is refused.
    KEY_MATERIAL* back = nullptr;
    const uint32_t twice[2] = {3, 3};
    KEY_MATERIAL* pair[2] = {sh.m[0], sh.m[0]};
    EXPECT_EQ(PrepareSecretShared_1(3, 2, params, twice, pair, &back), AZU_ERROR_INVALID_PARAMETER);
    EXPECT_EQ(back, nullptr);
    // Indices given out of order still rebuild (index 3 is the first share).
    const uint32_t order[2] = {2, 3};
    KEY_MATERIAL* pair2[2] = {sh.m[2], sh.m[0]};
    ASSERT_EQ(PrepareSecretShared_1(3, 2, params, order, pair2, &back), AZU_OK);
    EXPECT_EQ(value(back), value(key));
    DestroyKeyMaterial(back);
    DestroyKeyMaterial(key);
  }
}
