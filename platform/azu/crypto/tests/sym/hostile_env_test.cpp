// Proof that the hostile re-run is hostile: the provider is loaded and the engine defaults moved,
// while the kit's per-context parameters still decide.
#include <openssl/evp.h>
#include <openssl/provider.h>

#include <cstdlib>

#include "azu/crypto/gost89.h"
#include "sym_test_util.h"

using namespace azu::crypto;
using namespace symtest;

namespace {
class HostileEnvironment : public EngineTest {};
}  // namespace

TEST_F(HostileEnvironment, DefaultsMovedButContextsDecide) {
  if (std::getenv("AZU_HOSTILE_ENVIRONMENT") == nullptr) GTEST_SKIP() << "only in the hostile re-run";
  EXPECT_EQ(OSSL_PROVIDER_available(nullptr, "gostprov"), 1);
  // The engine's own default S-box follows CRYPT_PARAMS (set B) ...
  Bytes key(32, 0x31), iv(8, 0x13), pt(64, 0x77), raw(64), a(64), b(64);
  EVP_CIPHER_CTX* c = EVP_CIPHER_CTX_new();
  int l = 0;
  ASSERT_EQ(EVP_EncryptInit_ex(c, EVP_get_cipherbyname("gost89"), nullptr, key.data(), iv.data()), 1);
  ASSERT_EQ(EVP_EncryptUpdate(c, raw.data(), &l, pt.data(), 64), 1);
  EVP_CIPHER_CTX_free(c);
  ASSERT_EQ(gost89_crypt(Gost89Mode::cfb, true, key, iv, gost89_sbox::arc31_2_b, true, pt, MutableBytes(b)), 0u);
  EXPECT_EQ(raw, b);
  // ... and a context that names set A still gets A.
  ASSERT_EQ(gost89_crypt(Gost89Mode::cfb, true, key, iv, gost89_sbox::arc31_1_a, true, pt, MutableBytes(a)), 0u);
  EXPECT_NE(a, b);
}
