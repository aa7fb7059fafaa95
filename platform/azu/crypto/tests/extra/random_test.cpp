#include "azu/crypto/random.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <set>
#include <vector>

#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/params.h>

#include "azu/crypto/engine.h"
#include "azu/status.h"

using namespace azu::crypto;
using Bytes = std::vector<unsigned char>;

namespace {

Bytes pattern(size_t n, unsigned char start) {
  Bytes b(n);
  for (size_t i = 0; i < n; ++i) b[i] = static_cast<unsigned char>(start + i * 7);
  return b;
}

// OpenSSL's own HMAC-DRBG (SHA-256) whose entropy and nonce come from TEST-RAND.
struct OsslDrbg {
  EVP_RAND_CTX* parent = nullptr;
  EVP_RAND_CTX* drbg = nullptr;

  OsslDrbg() {
    EVP_RAND* t = EVP_RAND_fetch(nullptr, "TEST-RAND", nullptr);
    EVP_RAND* h = EVP_RAND_fetch(nullptr, "HMAC-DRBG", nullptr);
    if (t && h) {
      parent = EVP_RAND_CTX_new(t, nullptr);
      unsigned int strength = 256;
      OSSL_PARAM p[] = {OSSL_PARAM_construct_uint(OSSL_RAND_PARAM_STRENGTH, &strength),
                        OSSL_PARAM_construct_end()};
      EVP_RAND_CTX_set_params(parent, p);
      EVP_RAND_instantiate(parent, 256, 0, nullptr, 0, nullptr);
      drbg = EVP_RAND_CTX_new(h, parent);
      char digest[] = "SHA256", mac[] = "HMAC";
      OSSL_PARAM q[] = {OSSL_PARAM_construct_utf8_string(OSSL_DRBG_PARAM_DIGEST, digest, 0),
                        OSSL_PARAM_construct_utf8_string(OSSL_DRBG_PARAM_MAC, mac, 0),
                        OSSL_PARAM_construct_end()};
      EVP_RAND_CTX_set_params(drbg, q);
    }
    EVP_RAND_free(t);
    EVP_RAND_free(h);
  }
  ~OsslDrbg() {
    EVP_RAND_CTX_free(drbg);
    EVP_RAND_CTX_free(parent);
  }
  bool feed(Bytes entropy, Bytes nonce) {
    OSSL_PARAM p[] = {
        OSSL_PARAM_construct_octet_string(OSSL_RAND_PARAM_TEST_ENTROPY, entropy.data(), entropy.size()),
        OSSL_PARAM_construct_octet_string(OSSL_RAND_PARAM_TEST_NONCE, nonce.data(), nonce.size()),
        OSSL_PARAM_construct_end()};
    if (nonce.empty()) p[1] = OSSL_PARAM_construct_end();
    return EVP_RAND_CTX_set_params(parent, p) == 1;
  }
};

}  // namespace

// Our generic HMAC-DRBG over SHA-256 against OpenSSL's HMAC-DRBG with the same entropy, nonce,
// personalisation, reseed and additional inputs.
TEST(HmacDrbgEngineOracle, MatchesOpenSslHmacDrbgSha256) {
  struct Case {
    size_t entropy, nonce, pers, add, out;
  };
  const Case cases[] = {{32, 16, 0, 0, 64}, {32, 16, 32, 0, 128}, {48, 24, 17, 33, 100}, {32, 16, 5, 8, 1}};
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << "entropy " << c.entropy << " pers " << c.pers << " add " << c.add);
    Bytes e1 = pattern(c.entropy, 1), n1 = pattern(c.nonce, 0x40), pers = pattern(c.pers, 0x80);
    Bytes e2 = pattern(c.entropy, 0x11), add = pattern(c.add, 0xC0);

    OsslDrbg o;
    ASSERT_NE(o.drbg, nullptr);
    ASSERT_TRUE(o.feed(e1, n1));
    ASSERT_EQ(EVP_RAND_instantiate(o.drbg, 256, 0, pers.data(), pers.size(), nullptr), 1);
    Bytes want1(c.out), want2(c.out), want3(c.out);
    ASSERT_EQ(EVP_RAND_generate(o.drbg, want1.data(), want1.size(), 256, 0, add.data(), add.size()), 1);
    ASSERT_EQ(EVP_RAND_generate(o.drbg, want2.data(), want2.size(), 256, 0, nullptr, 0), 1);
    ASSERT_TRUE(o.feed(e2, {}));
    ASSERT_EQ(EVP_RAND_reseed(o.drbg, 0, nullptr, 0, add.data(), add.size()), 1);
    ASSERT_EQ(EVP_RAND_generate(o.drbg, want3.data(), want3.size(), 256, 0, add.data(), add.size()), 1);

    // The oracle takes the whole TEST-RAND buffers, and its own personalisation when none is given.
    static const char kOracleDefaultPers[] = "OpenSSL NIST SP 800-90A DRBG";
    Bytes our_pers = pers;
    if (our_pers.empty()) our_pers.assign(kOracleDefaultPers, kOracleDefaultPers + sizeof kOracleDefaultPers);
    HmacDrbg ours(EVP_sha256());
    ASSERT_EQ(ours.instantiate(e1.data(), e1.size(), n1.data(), n1.size(), our_pers.data(), our_pers.size()),
              AZU_OK);
    Bytes got1(c.out), got2(c.out), got3(c.out);
    ASSERT_EQ(ours.generate(got1.data(), got1.size(), add.data(), add.size()), AZU_OK);
    ASSERT_EQ(ours.generate(got2.data(), got2.size()), AZU_OK);
    ASSERT_EQ(ours.reseed(e2.data(), e2.size(), add.data(), add.size()), AZU_OK);
    ASSERT_EQ(ours.generate(got3.data(), got3.size(), add.data(), add.size()), AZU_OK);
    EXPECT_EQ(got1, want1);
    EXPECT_EQ(got2, want2);
    EXPECT_EQ(got3, want3);
  }
}

TEST(Prsg, StreebogGeneratorRefusesUntilSeededThenDraws) {
  PRSG* g = CreatePRSGenerator();
  ASSERT_NE(g, nullptr);
  unsigned char buf[40] = {};
  EXPECT_EQ(PRSGGenerate(g, buf, sizeof buf), AZU_NTE_FAIL);
  EXPECT_EQ(prsg_generate(g, buf, sizeof buf), AZU_NTE_FAIL);
  EXPECT_FALSE(IsSeededPRSG(g));
  EXPECT_EQ(DSRFInitRSG(g, nullptr, 0), AZU_ERROR_INVALID_PARAMETER);

  const unsigned char seed[44] = {1, 2, 3};
  ASSERT_EQ(DSRFInitRSG(g, seed, sizeof seed), AZU_OK);
  EXPECT_TRUE(IsSeededPRSG(g));
  EXPECT_EQ(g->drbg.output_length(), 32u);
  // More than one DRBG request in one call.
  std::vector<unsigned char> big(HmacDrbg::kMaxRequest + 100);
  ASSERT_EQ(prsg_generate(g, big.data(), static_cast<uint32_t>(big.size())), AZU_OK);
  EXPECT_NE(std::count(big.begin(), big.end(), 0), static_cast<long>(big.size()));

  // The same stored seed in two generators still gives different streams (fresh system bytes).
  PRSG* h = CreatePRSGenerator();
  ASSERT_EQ(DSRFInitRSG(h, seed, sizeof seed), AZU_OK);
  unsigned char a[32], b[32];
  ASSERT_EQ(PRSGGenerate(g, a, 32), AZU_OK);
  ASSERT_EQ(PRSGGenerate(h, b, 32), AZU_OK);
  EXPECT_NE(0, std::memcmp(a, b, 32));
  DestroyPRSGenerator(g);
  DestroyPRSGenerator(h);
}

TEST(Prsg, MixSeedsTheSecondFromTheFirstAndOrderMatters) {
  PRSG* provider = CreatePRSGenerator();
  PRSG* set = CreatePRSGenerator();
  const unsigned char seed[32] = {9};
  ASSERT_EQ(DSRFInitRSG(provider, seed, sizeof seed), AZU_OK);

  // An unseeded source cannot seed anything: the order of the pair matters.
  EXPECT_EQ(MixPRSG(set, provider), AZU_NTE_FAIL);
  EXPECT_FALSE(IsSeededPRSG(set));
  ASSERT_EQ(MixPRSG(provider, set), AZU_OK);
  EXPECT_TRUE(IsSeededPRSG(set));
  EXPECT_EQ(MixPRSG(provider, provider), AZU_ERROR_INVALID_PARAMETER);
  EXPECT_EQ(MixPRSG(provider, nullptr), AZU_ERROR_INVALID_PARAMETER);

  // Init flag 4 marks a generator seeded from a carrier.
  EXPECT_FALSE(IsInitedByCarrierPRSG(provider));
  ASSERT_EQ(MixPRSG(set, provider), AZU_OK);
  ASSERT_EQ(SetPRSGInitFlags(provider, PRSG_INIT_BY_CARRIER), AZU_OK);
  EXPECT_TRUE(IsInitedByCarrierPRSG(provider));
  EXPECT_FALSE(IsInitedByCarrierPRSG(set));
  DestroyPRSGenerator(provider);
  DestroyPRSGenerator(set);
}

// Mixing is deterministic in its inputs: from equal states, mixing a into b and b into a end in
// different targets.
TEST(Prsg, MixDirectionChangesWhichGeneratorMoves) {
  auto make = [](unsigned char tag) {
    PRSG* g = CreatePRSGeneratorWithDigest(EVP_sha256());
    unsigned char e[32];
    std::memset(e, tag, sizeof e);
    g->drbg.instantiate(e, sizeof e, nullptr, 0, nullptr, 0);
    g->flags |= PRSG_INIT_SEEDED;
    return g;
  };
  auto draw = [](PRSG* g) {
    Bytes b(16);
    PRSGGenerate(g, b.data(), b.size());
    return b;
  };
  PRSG *a1 = make(1), *b1 = make(2), *a2 = make(1), *b2 = make(2);
  ASSERT_EQ(MixPRSG(a1, b1), AZU_OK);  // b1 moves
  ASSERT_EQ(MixPRSG(b2, a2), AZU_OK);  // a2 moves
  Bytes ra1 = draw(a1), rb1 = draw(b1), ra2 = draw(a2), rb2 = draw(b2);
  EXPECT_NE(rb1, rb2);
  EXPECT_NE(ra1, ra2);
  for (PRSG* g : {a1, b1, a2, b2}) DestroyPRSGenerator(g);
}

TEST(Prsg, RandomWrapPrefersTheCallContextGenerator) {
  PRSG* handle = CreatePRSGenerator();
  PRSG* call = CreatePRSGenerator();
  RZ_CALL_CTX_ ctx{};
  unsigned char trid[4];
  EXPECT_EQ(make_new_trid(&ctx, nullptr, trid), AZU_NTE_FAIL);
  EXPECT_EQ(make_new_trid(&ctx, handle, trid), AZU_NTE_FAIL);  // handle's not seeded
  const unsigned char seed[16] = {5};
  ASSERT_EQ(DSRFInitRSG(handle, seed, sizeof seed), AZU_OK);
  EXPECT_EQ(make_new_trid(&ctx, handle, trid), AZU_OK);
  EXPECT_EQ(make_new_trid(nullptr, handle, trid), AZU_OK);
  ctx.rng = call;  // unseeded: the call context's generator is taken and refuses
  EXPECT_EQ(make_random_wrap(&ctx, handle, trid, 4), AZU_NTE_FAIL);
  ASSERT_EQ(DSRFInitRSG(call, seed, sizeof seed), AZU_OK);
  EXPECT_EQ(make_random_wrap(&ctx, handle, trid, 4), AZU_OK);
  DestroyPRSGenerator(handle);
  DestroyPRSGenerator(call);
}

TEST(Random, UserKeyDataStaysInsideTheOrder) {
  // Small orders show the rejection bounds; q is little-endian.
  struct Case {
    Bytes q;
    unsigned limit;
  };
  const Case cases[] = {{{2}, 2}, {{3}, 3}, {{0x81}, 0x81}, {{0x01, 0x01}, 0x101}, {{0x00, 0x02}, 0x200}};
  PRSG* g = CreatePRSGenerator();
  const unsigned char seed[8] = {1};
  ASSERT_EQ(DSRFInitRSG(g, seed, sizeof seed), AZU_OK);
  for (const Case& c : cases) {
    std::set<unsigned> seen;
    for (int i = 0; i < 400; ++i) {
      Bytes k(c.q.size());
      ASSERT_EQ(CreateUserKeyData(g, c.q.data(), c.q.size(), k.data()), AZU_OK);
      unsigned v = k[0] + (k.size() > 1 ? k[1] * 256u : 0);
      ASSERT_GT(v, 0u);
      ASSERT_LT(v, c.limit);
      seen.insert(v);
    }
    if (c.limit <= 3) {
      EXPECT_EQ(seen.size(), c.limit - 1);
    }
  }
  const unsigned char one[1] = {1}, zero[2] = {0, 0};
  unsigned char k[2];
  EXPECT_EQ(CreateUserKeyData(g, one, 1, k), AZU_ERROR_INVALID_PARAMETER);
  EXPECT_EQ(CreateUserKeyData(g, zero, 2, k), AZU_ERROR_INVALID_PARAMETER);
  PRSG* unseeded = CreatePRSGenerator();
  const unsigned char q[1] = {200};
  EXPECT_EQ(CreateUserKeyData(unseeded, q, 1, k), AZU_NTE_FAIL);
  EXPECT_EQ(CreateUserKeyData(nullptr, q, 1, k), AZU_OK);  // system generator
  DestroyPRSGenerator(g);
  DestroyPRSGenerator(unseeded);
}
