#include <dlfcn.h>

#include <cstring>

#include <openssl/err.h>
#include <openssl/evp.h>

#include "azu/crypto/gost2015.h"
#include "azu/status.h"
#include "sym_test_util.h"

using namespace azu::crypto;
using namespace symtest;

namespace {

// A MAC key of the engine, made by its own key generation (the hexkey control).
EVP_PKEY* engine_mac_key(int nid, ByteView key) {
  EVP_PKEY_CTX* kctx = EVP_PKEY_CTX_new_id(nid, nullptr);
  if (kctx == nullptr) return nullptr;
  EVP_PKEY* pk = nullptr;
  std::string h = to_hex(key);
  if (EVP_PKEY_keygen_init(kctx) != 1 || EVP_PKEY_CTX_ctrl_str(kctx, "hexkey", h.c_str()) <= 0 ||
      EVP_PKEY_keygen(kctx, &pk) != 1)
    pk = nullptr;
  EVP_PKEY_CTX_free(kctx);
  return pk;
}

// GOST R 34.13-2015 Appendix A.
const Bytes kKeyK = hex("8899aabbccddeeff0011223344556677fedcba98765432100123456789abcdef");
const Bytes kPlainK = hex(
    "1122334455667700ffeeddccbbaa9988" "00112233445566778899aabbcceeff0a"
    "112233445566778899aabbcceeff0a00" "2233445566778899aabbcceeff0a0011");
const Bytes kKeyM = hex("ffeeddccbbaa99887766554433221100f0f1f2f3f4f5f6f7f8f9fafbfcfdfeff");
const Bytes kPlainM = hex("92def06b3c130a59" "db54c704f8189d20" "4a98fb2e67a8024c" "8912409b17b57e41");

Bytes run(BlockAlg alg, BlockMode mode, bool enc, ByteView key, ByteView iv, ByteView in, size_t section = 0) {
  Bytes out(in.size());
  EXPECT_EQ(block_crypt(alg, mode, enc, key, iv, in, MutableBytes(out), section), 0u);
  return out;
}

// CTR-ACPKM from our ECB: the key changes after each section to E_K(80 81 .. 9F); the counter runs on.
Bytes reference_acpkm(BlockAlg alg, ByteView key, ByteView iv, size_t section, ByteView in) {
  const size_t n = block_size(alg);
  Bytes k(key.begin(), key.end());
  Bytes ctr(iv.begin(), iv.end());
  ctr.resize(n, 0);
  Bytes d(32);
  for (int i = 0; i < 32; ++i) d[i] = uint8_t(0x80 + i);
  Bytes out(in.size());
  for (size_t off = 0; off < in.size(); off += n) {
    if (off != 0 && off % section == 0) k = run(alg, BlockMode::ecb, true, k, {}, d);
    Bytes g = run(alg, BlockMode::ecb, true, k, {}, ctr);
    for (size_t i = 0; i < n && off + i < in.size(); ++i) out[off + i] = in[off + i] ^ g[i];
    for (size_t j = n; j-- > 0;)
      if (++ctr[j] != 0) break;
  }
  return out;
}

class Gost2015 : public EngineTest {};

}  // namespace

TEST_F(Gost2015, PublishedModeVectors) {
  struct Case { BlockAlg alg; BlockMode mode; const Bytes* key; const Bytes* pt; const char* iv; const char* ct; } cases[] = {
      {BlockAlg::kuznyechik, BlockMode::ecb, &kKeyK, &kPlainK, "",
       "7f679d90bebc24305a468d42b9d4edcdb429912c6e0032f9285452d76718d08bf0ca33549d247ceef3f5a5313bd4b157"
       "d0b09ccde830b9eb3a02c4c5aa8ada98"},
      {BlockAlg::kuznyechik, BlockMode::ctr, &kKeyK, &kPlainK, "1234567890abcef0",
       "f195d8bec10ed1dbd57b5fa240bda1b885eee733f6a13e5df33ce4b33c45dee4a5eae88be6356ed3d5e877f13564a3a5"
       "cb91fab1f20cbab6d1c6d15820bdba73"},
      {BlockAlg::kuznyechik, BlockMode::cbc, &kKeyK, &kPlainK,
       "1234567890abcef0a1b2c3d4e5f0011223344556677889901213141516171819",
       "689972d4a085fa4d90e52e3d6d7dcc272826e661b478eca6af1e8e448d5ea5acfe7babf1e91999e85640e8b0f49d90d0"
       "167688065a895c631a2d9a1560b63970"},
      {BlockAlg::magma, BlockMode::ecb, &kKeyM, &kPlainM, "",
       "2b073f0494f372a0de70e715d3556e4811d8d9e9eacfbc1e7c68260996c67efb"},
      {BlockAlg::magma, BlockMode::ctr, &kKeyM, &kPlainM, "12345678",
       "4e98110c97b7b93c3e250d93d6e85d69136d868807b2dbef568eb680ab52a12d"},
      {BlockAlg::magma, BlockMode::cbc, &kKeyM, &kPlainM, "1234567890abcdef234567890abcdef134567890abcdef12",
       "96d1b05eea683919aff76129abb937b95058b4a1c4bc001920b78b1a7cd7e667"},
  };
  for (const auto& c : cases) {
    Bytes iv = hex(c.iv);
    Bytes ct = run(c.alg, c.mode, true, *c.key, iv, *c.pt);
    EXPECT_EQ(to_hex(ct), c.ct) << int(c.alg) << " mode " << int(c.mode);
    EXPECT_EQ(run(c.alg, c.mode, false, *c.key, iv, ct), *c.pt) << int(c.alg) << " mode " << int(c.mode);
  }
  Bytes mac(8);
  ASSERT_EQ(omac(BlockAlg::kuznyechik, kKeyK, kPlainK, MutableBytes(mac)), 0u);
  EXPECT_EQ(to_hex(mac), "336f4d296059fbe3");
  ASSERT_EQ(omac(BlockAlg::magma, kKeyM, kPlainM, MutableBytes(mac).subspan(0, 4)), 0u);
  EXPECT_EQ(to_hex(ByteView(mac).subspan(0, 4)), "154e7210");
}

TEST_F(Gost2015, RefusesBadLengths) {
  BlockCipher c;
  EXPECT_EQ(BlockCipher::create(BlockAlg::magma, BlockMode::ctr, true, kKeyM, Bytes(8), c), 87u);
  EXPECT_EQ(BlockCipher::create(BlockAlg::kuznyechik, BlockMode::cbc, true, kKeyK, Bytes(24), c), 87u);
  EXPECT_EQ(BlockCipher::create(BlockAlg::kuznyechik, BlockMode::ctr_acpkm, true, kKeyK, Bytes(8), c, 40), 87u);
  EXPECT_EQ(BlockCipher::create(BlockAlg::aes256, BlockMode::ctr_acpkm, true, kKeyK, Bytes(16), c, 32), 87u);
  ASSERT_EQ(BlockCipher::create(BlockAlg::magma, BlockMode::ecb, true, kKeyM, {}, c), 0u);
  Bytes out(16);
  EXPECT_EQ(c.update(Bytes(12), MutableBytes(out)), AZU_NTE_BAD_LEN);
  Bytes k(16);
  EXPECT_EQ(kimp15(BlockAlg::kuznyechik, Bytes(16), kKeyK, kKeyK, Bytes(8), MutableBytes(k)), 87u);
}

// The engine's CTR-ACPKM against the key change built from our ECB, streamed in odd pieces.
TEST_F(Gost2015, CtrAcpkmMatchesReferenceAcrossSections) {
  std::mt19937 rng(1323565);
  for (BlockAlg alg : {BlockAlg::magma, BlockAlg::kuznyechik}) {
    const size_t n = block_size(alg);
    for (size_t section : {2 * n, 256ul, 1024ul, 4096ul}) {
      Bytes key = random_bytes(rng, 32), iv = random_bytes(rng, n / 2), pt = random_bytes(rng, 10000);
      Bytes ref = reference_acpkm(alg, key, iv, section, pt);
      BlockCipher c;
      ASSERT_EQ(BlockCipher::create(alg, BlockMode::ctr_acpkm, true, key, iv, c, section), 0u);
      Bytes ct(pt.size());
      for (size_t pos = 0, step = 1; pos < pt.size(); pos += step, step = step * 3 % 1000 + 1) {
        step = std::min(step, pt.size() - pos);
        ASSERT_EQ(c.update(ByteView(pt).subspan(pos, step), MutableBytes(ct).subspan(pos, step)), 0u);
      }
      EXPECT_EQ(ct, ref) << int(alg) << " section " << section;
      EXPECT_EQ(run(alg, BlockMode::ctr_acpkm, false, key, iv, ct, section), pt);
    }
  }
}

// AES-256 CTR keeps a 64-bit counter: from FF..FE the low half wraps and the high half stays.
TEST_F(Gost2015, AesCtr64WrapsWithoutCarry) {
  Bytes key(32, 0x11);
  Bytes iv = hex("0011223344556677fffffffffffffffe");
  Bytes zeros(64, 0);
  Bytes ks = run(BlockAlg::aes256, BlockMode::ctr, true, key, iv, zeros);
  Bytes ctrs = hex("0011223344556677fffffffffffffffe" "0011223344556677ffffffffffffffff"
                   "00112233445566770000000000000000" "00112233445566770000000000000001");
  EXPECT_EQ(ks, run(BlockAlg::aes256, BlockMode::ecb, true, key, {}, ctrs));
}

TEST_F(Gost2015, OmacResetKeepsKeyAndCountsUsage) {
  std::mt19937 rng(2);
  Bytes data = random_bytes(rng, 100);
  for (BlockAlg alg : {BlockAlg::magma, BlockAlg::kuznyechik, BlockAlg::aes256}) {
    const size_t n = block_size(alg);
    Omac m;
    ASSERT_EQ(Omac::create(alg, kKeyK, m), 0u);
    Bytes a(n), b(n), c(n);
    ASSERT_EQ(m.update(ByteView(data).subspan(0, 37)), 0u);
    m.reset();  // half a message thrown away
    uint64_t used = m.usage_blocks();
    EXPECT_EQ(used, (37 + n - 1) / n);
    ASSERT_EQ(m.update(data), 0u);
    ASSERT_EQ(m.final(MutableBytes(a)), 0u);
    EXPECT_EQ(m.usage_blocks(), used + (100 + n - 1) / n);
    ASSERT_EQ(m.update(ByteView(data).subspan(0, 50)), 0u);
    ASSERT_EQ(m.update(ByteView(data).subspan(50)), 0u);
    ASSERT_EQ(m.final(MutableBytes(b)), 0u);
    ASSERT_EQ(omac(alg, kKeyK, data, MutableBytes(c)), 0u);
    EXPECT_EQ(a, c);
    EXPECT_EQ(b, c);
    EXPECT_EQ(m.final(MutableBytes(a).subspan(0, 0)), 87u);
  }
}

// The engine's OMAC (magma-mac, kuznyechik-mac) over random messages, truncated as asked.
TEST_F(Gost2015, EngineOracleOmacAgrees) {
  std::mt19937 rng(13);
  struct P { BlockAlg alg; int nid; const char* md; } ps[] = {
      {BlockAlg::magma, NID_magma_mac, "magma-mac"}, {BlockAlg::kuznyechik, NID_kuznyechik_mac, "kuznyechik-mac"}};
  for (const auto& p : ps) {
    for (size_t len : {0, 1, 8, 15, 16, 17, 64, 1000}) {
      Bytes key = random_bytes(rng, 32), data = random_bytes(rng, len);
      EVP_PKEY* pk = engine_mac_key(p.nid, key);
      ASSERT_NE(pk, nullptr);
      EVP_MD_CTX* md = EVP_MD_CTX_new();
      ASSERT_EQ(EVP_DigestSignInit(md, nullptr, EVP_get_digestbyname(p.md), nullptr, pk), 1);
      const size_t n = block_size(p.alg);
      // The full block as MAC length; where the engine refuses the control it gives 8 bytes.
      size_t want = EVP_MD_CTX_ctrl(md, EVP_MD_CTRL_ALG_CTRL + 5 /* MAC length */, int(n), nullptr) > 0 ? n : 8;
      ASSERT_EQ(EVP_DigestSignUpdate(md, data.data(), data.size()), 1);
      Bytes ref(16);
      size_t rl = ref.size();
      ASSERT_EQ(EVP_DigestSignFinal(md, ref.data(), &rl), 1);
      ASSERT_GE(rl, want);
      ref.resize(want);
      EVP_MD_CTX_free(md);
      EVP_PKEY_free(pk);
      Bytes mine(want);
      ASSERT_EQ(omac(p.alg, key, data, MutableBytes(mine)), 0u);
      EXPECT_EQ(to_hex(mine), to_hex(ref)) << p.md << " " << len;
    }
  }
}

// KExp15 against the engine's own export routine; KImp15 round trip and tampering.
TEST_F(Gost2015, EngineOracleKexp15AgreesAndKimp15RefusesTampering) {
  void* lib = dlopen("/usr/lib/x86_64-linux-gnu/engines-3/gost.so", RTLD_NOW);
  ASSERT_NE(lib, nullptr) << dlerror();
  using Exp = int (*)(const unsigned char*, const int, int, const unsigned char*, int, unsigned char*,
                      const unsigned char*, const size_t, unsigned char*, int*);
  auto exp = reinterpret_cast<Exp>(dlsym(lib, "gost_kexp15"));
  ASSERT_NE(exp, nullptr);
  std::mt19937 rng(15);
  struct P { BlockAlg alg; int cnid, mnid; } ps[] = {{BlockAlg::magma, NID_magma_ctr, NID_magma_mac},
                                                     {BlockAlg::kuznyechik, NID_kuznyechik_ctr, NID_kuznyechik_mac}};
  for (const auto& p : ps) {
    const size_t n = block_size(p.alg);
    Bytes key = random_bytes(rng, 32), kmac = random_bytes(rng, 32), kenc = random_bytes(rng, 32),
          iv = random_bytes(rng, n / 2);
    Bytes mine;
    ASSERT_EQ(kexp15(p.alg, key, kmac, kenc, iv, mine), 0u);
    Bytes ref(64);
    int rl = int(ref.size());
    ERR_clear_error();
    ASSERT_EQ(exp(key.data(), 32, p.cnid, kenc.data(), p.mnid, kmac.data(), iv.data(), iv.size(), ref.data(), &rl), 1)
        << ERR_error_string(ERR_peek_error(), nullptr);
    ref.resize(rl);
    EXPECT_EQ(to_hex(mine), to_hex(ref));
    Bytes back(32);
    ASSERT_EQ(kimp15(p.alg, mine, kmac, kenc, iv, MutableBytes(back)), 0u);
    EXPECT_EQ(back, key);
    for (size_t pos : {size_t(0), size_t(31), size_t(32), mine.size() - 1}) {
      Bytes bad = mine;
      bad[pos] ^= 4;
      Bytes out(32, 0x5A);
      EXPECT_EQ(kimp15(p.alg, bad, kmac, kenc, iv, MutableBytes(out)), AZU_NTE_BAD_DATA) << pos;
      EXPECT_EQ(out, Bytes(32, 0x5A));
    }
    Bytes other_iv = iv;
    other_iv[0] ^= 1;
    EXPECT_EQ(kimp15(p.alg, mine, kmac, kenc, other_iv, MutableBytes(back)), AZU_NTE_BAD_DATA);
  }
}

// OMAC-ACPKM against the engine's kuznyechik-ctr-acpkm-omac MAC (section N by the mesh control,
// master period 4096 bytes), across many sections; streaming and reset give the same values.
TEST_F(Gost2015, EngineOracleOmacAcpkmAgrees) {
  std::mt19937 rng(8645);
  for (size_t section : {32ul, 64ul, 256ul, 1024ul, 4096ul}) {
    for (size_t len : {1ul, 16ul, 100ul, 5000ul, 10000ul}) {
      Bytes key = random_bytes(rng, 32), data = random_bytes(rng, len);
      EVP_PKEY* pk = engine_mac_key(NID_kuznyechik_ctr_acpkm_omac, key);
      ASSERT_NE(pk, nullptr);
      EVP_MD_CTX* md = EVP_MD_CTX_new();
      ASSERT_EQ(EVP_DigestSignInit(md, nullptr, EVP_get_digestbyname("kuznyechik-ctr-acpkm-omac"), nullptr, pk), 1);
      EVP_MD_CTX_ctrl(md, EVP_MD_CTRL_ALG_CTRL + 5, 16, nullptr);
      ASSERT_EQ(EVP_MD_CTX_ctrl(md, EVP_CTRL_KEY_MESH, int(section), nullptr), 1);
      ASSERT_EQ(EVP_DigestSignUpdate(md, data.data(), data.size()), 1);
      Bytes ref(16);
      size_t rl = 16;
      ASSERT_EQ(EVP_DigestSignFinal(md, ref.data(), &rl), 1);
      EVP_MD_CTX_free(md);
      EVP_PKEY_free(pk);
      Omac m;
      ASSERT_EQ(Omac::create(BlockAlg::kuznyechik, key, m, section, 4096), 0u);
      ASSERT_EQ(m.update(ByteView(data).subspan(0, len / 3)), 0u);
      ASSERT_EQ(m.update(ByteView(data).subspan(len / 3)), 0u);
      Bytes mine(16);
      ASSERT_EQ(m.final(MutableBytes(mine)), 0u);
      EXPECT_EQ(to_hex(mine), to_hex(ref)) << "section " << section << " len " << len;
      ASSERT_EQ(m.update(data), 0u);
      ASSERT_EQ(m.final(MutableBytes(mine)), 0u);
      EXPECT_EQ(to_hex(mine), to_hex(ref)) << "second message, section " << section << " len " << len;
    }
  }
}
