#include "azu/crypto/gost2015.h"
#include "azu/crypto/gost89.h"
#include "azu/crypto/mac.h"
#include "azu/crypto/session_key.h"
#include "azu/status.h"
#include "sym_test_util.h"

using namespace azu::crypto;
using namespace symtest;

namespace {
class SessionKeys : public EngineTest {};
}  // namespace

// Each algorithm and mode: pieces equal one call, a final call restarts from the IV, decryption
// inverts, and a duplicate runs on its own.
TEST_F(SessionKeys, StreamsRestartAndInvert) {
  struct Case { uint32_t alg, mode; size_t iv; } cases[] = {
      {key_alg::gost28147, key_mode::cfb, 8}, {key_alg::gost28147, key_mode::cnt, 8},
      {key_alg::gost28147, key_mode::cbc, 8}, {key_alg::gost28147, key_mode::ecb, 0},
      {key_alg::magma, key_mode::ctr, 4},     {key_alg::magma, key_mode::ctr_acpkm, 4},
      {key_alg::magma, key_mode::cbc, 16},    {key_alg::kuznyechik, key_mode::ctr, 8},
      {key_alg::kuznyechik, key_mode::ecb, 0}, {key_alg::kuznyechik, key_mode::ctr_acpkm, 8},
      {key_alg::aes256, key_mode::ctr, 16},   {key_alg::aes256, key_mode::cbc, 16},
  };
  std::mt19937 rng(111);
  for (const auto& c : cases) {
    Bytes key = random_bytes(rng, 32), iv = random_bytes(rng, c.iv), pt = random_bytes(rng, 4096 + 1024);
    SessionKey k;
    ASSERT_EQ(SessionKey::create(c.alg, key, k), 0u);
    ASSERT_EQ(k.set_mode(c.mode), 0u);
    if (c.iv) {
      ASSERT_EQ(k.set_iv(iv), 0u);
    }
    Bytes whole = pt;
    ASSERT_EQ(k.encrypt(MutableBytes(whole), true), 0u);
    EXPECT_NE(whole, pt);
    Bytes pieces = pt;
    ASSERT_EQ(k.encrypt(MutableBytes(pieces).subspan(0, 1024), false), 0u);
    SessionKey dup = k.duplicate();
    ASSERT_EQ(k.encrypt(MutableBytes(pieces).subspan(1024), true), 0u);
    EXPECT_EQ(pieces, whole) << std::hex << c.alg << " mode " << std::dec << c.mode;
    // The duplicate starts from the IV, not from where the original stood.
    Bytes again = pt;
    ASSERT_EQ(dup.encrypt(MutableBytes(again), true), 0u);
    EXPECT_EQ(again, whole);
    ASSERT_EQ(k.decrypt(MutableBytes(whole), true), 0u);
    EXPECT_EQ(whole, pt);
  }
}

TEST_F(SessionKeys, RefusesWhatTheAlgorithmLacks) {
  SessionKey k;
  EXPECT_EQ(SessionKey::create(0x6699, Bytes(32), k), AZU_NTE_BAD_ALGID);
  EXPECT_EQ(SessionKey::create(key_alg::magma, Bytes(16), k), 87u);
  ASSERT_EQ(SessionKey::create(key_alg::magma, Bytes(32, 1), k), 0u);
  EXPECT_EQ(k.set_mode(key_mode::cfb), AZU_NTE_BAD_FLAGS);
  EXPECT_EQ(k.set_iv(Bytes(8)), 87u);
  EXPECT_EQ(k.set_sbox(gost89_sbox::tc26_z), AZU_NTE_BAD_TYPE);
  ASSERT_EQ(k.set_mode(key_mode::ecb), 0u);
  Bytes data(12);
  EXPECT_EQ(k.encrypt(MutableBytes(data), true), AZU_NTE_BAD_LEN);
  SessionKey g;
  ASSERT_EQ(SessionKey::create(key_alg::gost28147, Bytes(32, 2), g), 0u);
  EXPECT_EQ(g.sbox(), gost89_sbox::arc31_1_a);
  EXPECT_EQ(g.set_sbox("1.2.643.2.2.31.9"), AZU_NTE_BAD_ALGID);
  EXPECT_EQ(g.set_mode(key_mode::ctr), AZU_NTE_BAD_FLAGS);
  MacObject m;
  EXPECT_EQ(MacObject::create(mac_alg::cmac, g, m), AZU_NTE_BAD_TYPE);
  EXPECT_EQ(MacObject::create(mac_alg::gr3413, g, m), AZU_NTE_BAD_TYPE);
  EXPECT_EQ(MacObject::create(0x8099, g, m), AZU_NTE_BAD_ALGID);
}

// The session key follows its S-box set: counter mode under Z equals the primitive under Z.
TEST_F(SessionKeys, Gost89KeyUsesItsOwnSet) {
  Bytes key(32, 0x24), iv(8, 0), pt(100, 0x55);
  SessionKey k;
  ASSERT_EQ(SessionKey::create(key_alg::gost28147, key, k), 0u);
  ASSERT_EQ(k.set_mode(key_mode::cnt), 0u);
  ASSERT_EQ(k.set_sbox(gost89_sbox::tc26_z), 0u);
  Bytes a = pt, b(pt.size()), c(pt.size());
  ASSERT_EQ(k.encrypt(MutableBytes(a), true), 0u);
  ASSERT_EQ(gost89_crypt(Gost89Mode::cnt, true, key, iv, gost89_sbox::tc26_z, true, pt, MutableBytes(b)), 0u);
  ASSERT_EQ(gost89_crypt(Gost89Mode::cnt, true, key, iv, gost89_sbox::arc31_1_a, true, pt, MutableBytes(c)), 0u);
  EXPECT_EQ(a, b);
  EXPECT_NE(a, c);
}

// MAC objects: the value of the primitive, truncation, reset keeping the key and counting blocks.
TEST_F(SessionKeys, MacObjectsResetAndCountUsage) {
  std::mt19937 rng(222);
  struct Case { uint32_t mac, alg; size_t n; } cases[] = {
      {mac_alg::gost28147, key_alg::gost28147, 4}, {mac_alg::gr3413, key_alg::magma, 8},
      {mac_alg::gr3413, key_alg::kuznyechik, 16}, {mac_alg::cmac, key_alg::aes256, 16}};
  for (const auto& c : cases) {
    Bytes key = random_bytes(rng, 32), data = random_bytes(rng, 70);
    SessionKey k;
    ASSERT_EQ(SessionKey::create(c.alg, key, k), 0u);
    MacObject m;
    ASSERT_EQ(MacObject::create(c.mac, k, m), 0u);
    EXPECT_EQ(m.length(), c.n);
    Bytes ref(c.n);
    if (c.alg == key_alg::gost28147) {
      ASSERT_EQ(gost89_mac(key, gost89_sbox::arc31_1_a, data, MutableBytes(ref)), 0u);
    } else {
      BlockAlg b = c.alg == key_alg::magma ? BlockAlg::magma : c.alg == key_alg::kuznyechik ? BlockAlg::kuznyechik
                                                                                             : BlockAlg::aes256;
      ASSERT_EQ(omac(b, key, data, MutableBytes(ref)), 0u);
    }
    ASSERT_EQ(m.update(ByteView(data).subspan(0, 40)), 0u);
    m.reset();
    uint64_t after_reset = m.usage_blocks();
    EXPECT_GT(after_reset, 0u);
    Bytes v(c.n);
    ASSERT_EQ(m.update(data), 0u);
    ASSERT_EQ(m.final(MutableBytes(v)), 0u);
    EXPECT_EQ(to_hex(v), to_hex(ref)) << std::hex << c.mac;
    const size_t block = c.alg == key_alg::gost28147 ? 8 : c.n;
    EXPECT_EQ(m.usage_blocks(), after_reset + (70 + block - 1) / block);
    Bytes shorter(c.n / 2);
    ASSERT_EQ(m.update(data), 0u);
    ASSERT_EQ(m.final(MutableBytes(shorter)), 0u);
    EXPECT_EQ(to_hex(shorter), to_hex(ByteView(ref).subspan(0, c.n / 2)));
    Bytes too_long(c.n + 1);
    EXPECT_EQ(m.final(MutableBytes(too_long)), 87u);
  }
}
