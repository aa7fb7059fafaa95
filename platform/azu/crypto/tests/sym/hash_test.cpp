/*
 * Checks the azu hashes, HMAC, PBKDF2 and the GOST key derivation functions against fixed vectors,
 * libgcrypt, OpenSSL's HMAC and the KDF tree exported by the GOST engine library. digest is the
 * one-call path through hash_data; the streaming test compares it with a Hash fed piece by piece,
 * so both routes must give the same value. The KDFs are tied back to HMAC through messages written
 * out by hand. Random input comes from fixed seeds, so a failing case can be repeated.
 */
#include <dlfcn.h>

#include <openssl/evp.h>
#include <openssl/hmac.h>

#include "azu/crypto/hash.h"
#include "azu/crypto/kdf.h"
#include "azu/status.h"
#include "sym_test_util.h"

using namespace azu::crypto;
using namespace symtest;

namespace {

// 63 bytes, one short of Streebog's 64-byte block, so the message and its padding byte fill a
// single block exactly.
const std::string kM1 = "012345678901234567890123456789012345678901234567890123456789012";
// 72 bytes, a full 64-byte block and 8 more, which takes the hash through its whole-block path and
// its padding.
const Bytes kM2 = hex(
    "d1e520e2e5f2f0e82c20d1f2f0e8e1eee6e820e2edf3f6e82c20e2e5fef2fa20f120eceef0ff20f1f2f0e5ebe0ece820ede0"
    "20f5f0e0e1f0fbff20efebfaeafb20c8e3eef0e5e2fb");

Bytes digest(uint32_t alg, ByteView data) {
  Bytes out;
  EXPECT_EQ(hash_data(alg, data, out), 0u);
  return out;
}

class Hashes : public EngineTest {};

}  // namespace

TEST_F(Hashes, PublishedVectors) {
  struct Case { uint32_t alg; Bytes msg; const char* value; } cases[] = {
      {hash_alg::streebog512, str(kM1),
       "1b54d01a4af5b9d5cc3d86d68d285462b19abc2475222f35c085122be4ba1ffa00ad30f8767b3a82384c6574f024c311e2a481332b08ef7f41797891c1646f48"},
      {hash_alg::streebog256, str(kM1), "9d151eefd8590b89daa6ba6cb74af9275dd051026bb149a452fd84e5e57b5500"},
      {hash_alg::streebog512, kM2,
       "1e88e62226bfca6f9994f1f2d51569e0daf8475a3b0fe61a5300eee46d961376035fe83549ada2b8620fcd7c496ce5b33f0cb9dddc2b6460143b03dabac9fb28"},
      {hash_alg::streebog256, kM2, "9dd2fe4e90409e5da87f53976d7405b0c0cac628fc669a741d50063c557e8f50"},
      // GOST R 34.11-94 under hash set 30.1; the empty message is where the engine differs.
      {hash_alg::gostr3411_94, {}, "981e5f3ca30c841487830f84fb433e13ac1101569b9c13584ac483234cd656c0"},
      {hash_alg::gostr3411_94, str("abc"), "b285056dbf18d7392d7677369524dd14747459ed8143997e163b2986f92fd42c"},
      {hash_alg::gostr3411_94, str("message digest"), "bc6041dd2aa401ebfa6e9886734174febdb4729aa972d60f549ac39b29721ba0"},
      {hash_alg::sha256, str("abc"), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
      {hash_alg::sha1, str("abc"), "a9993e364706816aba3e25717850c26c9cd0d89d"},
  };
  for (const auto& c : cases) EXPECT_EQ(to_hex(digest(c.alg, c.msg)), c.value) << std::hex << c.alg;
}

TEST_F(Hashes, ManyUpdatesEqualOneAndDuplicateForks) {
  std::mt19937 rng(7);
  Bytes data = random_bytes(rng, 3000);
  for (uint32_t alg : {hash_alg::streebog256, hash_alg::streebog512, hash_alg::gostr3411_94, hash_alg::sha512,
                       hash_alg::accumulate}) {
    Hash h;
    ASSERT_EQ(Hash::create(alg, h), 0u);
    size_t pos = 0;
    // 1 + 63 fills a 64-byte block from two pieces, 64 passes a whole block with nothing buffered,
    // and 65 leaves one byte over. The steps end at 1393, which is 49 bytes into a block, so
    // duplicate has to carry over buffered input as well as the running state.
    for (size_t step : {0, 1, 63, 64, 65, 200, 1000}) {
      ASSERT_EQ(h.update(ByteView(data).subspan(pos, step)), 0u);
      pos += step;
    }
    Hash fork = h.duplicate();
    ASSERT_TRUE(fork.valid());
    ASSERT_EQ(h.update(ByteView(data).subspan(pos)), 0u);
    Bytes whole = h.final();
    // accumulate does not compress: its result is the bytes fed in, so it is compared with the
    // data itself.
    if (alg == hash_alg::accumulate) EXPECT_EQ(whole, data);
    else EXPECT_EQ(whole, digest(alg, data));
    // The fork continues independently of the original.
    ASSERT_EQ(fork.update(ByteView(data).subspan(pos)), 0u);
    EXPECT_EQ(fork.final(), whole);
    uint8_t more = 0;
    EXPECT_EQ(h.update(ByteView(&more, 1)), AZU_NTE_BAD_HASH_STATE);
  }
}

TEST_F(Hashes, RefusesUnknownAlgorithmsSetsAndShortBuffers) {
  Hash h;
  EXPECT_EQ(Hash::create(0x8099, h), AZU_NTE_BAD_ALGID);
  EXPECT_EQ(Hash::create(hash_alg::gostr3411_94, h, "1.2.643.2.2.30.0"), AZU_NTE_BAD_ALGID);
  EXPECT_EQ(Hash::create(hash_alg::gostr3411_94, h, "1.2.643.2.2.30.1"), 0u);
  uint8_t small[31];
  EXPECT_EQ(h.final(MutableBytes(small, sizeof small)), AZU_ERROR_MORE_DATA);
  Hmac m;
  // HMAC needs a digest of fixed size, which accumulate does not give. The PBKDF2 call below is
  // refused because its iteration count is zero.
  EXPECT_EQ(Hmac::create(hash_alg::accumulate, {}, m), AZU_NTE_BAD_ALGID);
  uint8_t out[64];
  EXPECT_EQ(pbkdf2(hash_alg::sha256, str("p"), str("salt"), 0, MutableBytes(out, 32)), AZU_ERROR_INVALID_PARAMETER);
}

// R 50.1.113-2016 / RFC 7836 §A: HMAC, KDF_256 and KDF_TREE over K = 00..1F.
TEST_F(Hashes, Gost2012HmacAndKdfVectors) {
  Bytes key = hex("000102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f");
  // t is the message that KDF_256 builds from the label and seed below: 01, label 26bdb878, 00,
  // seed af21434145656378, then 0100, the output length of 256 bits. Hence the HMAC over t and the
  // KDF call must give the same 32 bytes.
  Bytes t = hex("0126bdb87800af214341456563780100");
  Bytes label = hex("26bdb878"), seed = hex("af21434145656378");
  uint8_t out[64];
  ASSERT_EQ(hmac(hash_alg::streebog256, key, t, MutableBytes(out, 32)), 0u);
  EXPECT_EQ(to_hex(ByteView(out, 32)), "a1aa5f7de402d7b3d323f2991c8d4534013137010a83754fd0af6d7cd4922ed9");
  ASSERT_EQ(hmac(hash_alg::streebog512, key, t, MutableBytes(out, 64)), 0u);
  EXPECT_EQ(to_hex(ByteView(out, 64)),
            "a59bab22ecae19c65fbde6e5f4e9f5d8549d31f037f9df9b905500e171923a773d5f1530f2ed7e964cb2eedc29e9ad2f"
            "3afe93b2814f79f5000ffc0366c251e6");
  ASSERT_EQ(kdf_gostr3411_2012_256(key, label, seed, MutableBytes(out, 32)), 0u);
  EXPECT_EQ(to_hex(ByteView(out, 32)), "a1aa5f7de402d7b3d323f2991c8d4534013137010a83754fd0af6d7cd4922ed9");
  // Asking for 64 bytes makes two blocks, and the length in each block's message becomes 512 bits,
  // so the first half is not the KDF_256 value above.
  ASSERT_EQ(kdf_tree_gostr3411_2012_256(key, label, seed, 1, MutableBytes(out, 64)), 0u);
  EXPECT_EQ(to_hex(ByteView(out, 64)),
            "22b6837845c6bef65ea71672b265831086d3c76aebe6dae91cad51d83f79d16b"
            "074c9330599d7f8d712fca54392f4ddde93751206b3584c8f43f9e6dc51531f9");
  // The counter may be 1 to 4 bytes wide, so 0 and 5 are refused; the plain KDF has a single
  // 32-byte block and refuses a 64-byte request.
  EXPECT_EQ(kdf_tree_gostr3411_2012_256(key, label, seed, 0, MutableBytes(out, 64)), AZU_ERROR_INVALID_PARAMETER);
  EXPECT_EQ(kdf_tree_gostr3411_2012_256(key, label, seed, 5, MutableBytes(out, 64)), AZU_ERROR_INVALID_PARAMETER);
  EXPECT_EQ(kdf_gostr3411_2012_256(key, label, seed, MutableBytes(out, 64)), AZU_ERROR_INVALID_PARAMETER);
  // A one-byte counter numbers at most 255 blocks.
  Bytes big(256 * 32);
  EXPECT_EQ(kdf_tree_gostr3411_2012_256(key, label, seed, 1, MutableBytes(big)), AZU_ERROR_INVALID_PARAMETER);
  EXPECT_EQ(kdf_tree_gostr3411_2012_256(key, label, seed, 2, MutableBytes(big)), 0u);
}

// The foreign variant is the same tree over HMAC-SHA-256: checked against OpenSSL's HMAC().
TEST_F(Hashes, KdfTreeSha256MatchesHmacOfItsDefinition) {
  Bytes key(32, 0x42), label = str("level1"), seed = hex("0000000000201000");
  uint8_t out[64];
  ASSERT_EQ(kdf_tree(hash_alg::sha256, key, label, seed, 1, MutableBytes(out, 64)), 0u);
  for (uint8_t i : {1, 2}) {
    // Braces make a message of one byte with the value i; parentheses would make i zero bytes. The
    // message then grows to counter, label, 00, seed and 02 00, the 512-bit output length with its
    // high byte first.
    Bytes msg{i};
    msg.insert(msg.end(), label.begin(), label.end());
    msg.push_back(0);
    msg.insert(msg.end(), seed.begin(), seed.end());
    msg.push_back(0x02);
    msg.push_back(0x00);
    unsigned char mac[32];
    unsigned int len = 0;
    HMAC(EVP_sha256(), key.data(), 32, msg.data(), msg.size(), mac, &len);
    EXPECT_EQ(to_hex(ByteView(out + 32 * (i - 1), 32)), to_hex(ByteView(mac, 32)));
  }
}

TEST_F(Hashes, Pbkdf2Vectors) {
  // pw and salt are std::string so that they can hold zero bytes; the entries that do so give
  // their lengths, 9 and 5, since a literal would otherwise end at the first zero.
  struct Case { uint32_t alg; std::string pw, salt; uint32_t c; const char* dk; } cases[] = {
      // R 50.1.111-2016, HMAC-Streebog-512.
      {hash_alg::streebog512, "password", "salt", 1,
       "64770af7f748c3b1c9ac831dbcfd85c26111b30a8a657ddc3056b80ca73e040d2854fd36811f6d825cc4ab66ec0a68a4"
       "90a9e5cf5156b3a2b7eecddbf9a16b47"},
      {hash_alg::streebog512, "password", "salt", 2,
       "5a585bafdfbb6e8830d6d68aa3b43ac00d2e4aebce01c9b31c2caed56f0236d4d34b2b8fbd2c4e89d54d46f50e47d45b"
       "bac301571743119e8d3c42ba66d348de"},
      {hash_alg::streebog512, "password", "salt", 4096,
       "e52deb9a2d2aaff4e2ac9d47a41f34c20376591c67807f0477e32549dc341bc7867c09841b6d58e29d0347c996301d55"
       "df0d34e47cf68f4e3c2cdaf1d9ab86c3"},
      {hash_alg::streebog512, std::string("pass\0word", 9), std::string("sa\0lt", 5), 4096,
       "50df062885b69801a3c10248eb0a27ab6e522ffeb20c991c660f001475d73a4e167f782c18e97e92976d9c1d970831ea"
       "78ccb879f67068cdac1910740844e830"},
      // RFC 7914 §11, HMAC-SHA-256.
      {hash_alg::sha256, "passwd", "salt", 1,
       "55ac046e56e3089fec1691c22544b605f94185216dde0465e68b9d57c20dacbc49ca9cccf179b645991664b39d77ef31"
       "7c71b845b1e30bd509112041d3a19783"},
      {hash_alg::sha256, "Password", "NaCl", 80000,
       "4ddcd8f60b98be21830cee5ef22701f9641a4418d04c0414aeff08876b34ab56a1d425a1225833549adb841b51c9b317"
       "6a272bdebba1d078478f62b397f33c8d"},
  };
  for (const auto& c : cases) {
    // 64 bytes is one block for Streebog-512 but two for SHA-256, so the SHA-256 rows also check
    // the block index.
    Bytes dk(64);
    ASSERT_EQ(pbkdf2(c.alg, str(c.pw), str(c.salt), c.c, MutableBytes(dk)), 0u);
    EXPECT_EQ(to_hex(dk), c.dk) << c.pw << " " << c.c;
  }
  // 100 bytes is one 64-byte block plus 36 bytes of a second, which checks that the last block is
  // cut short.
  Bytes dk(100);
  ASSERT_EQ(pbkdf2(hash_alg::streebog512, str("passwordPASSWORDpassword"),
                   str("saltSALTsaltSALTsaltSALTsaltSALTsalt"), 4096, MutableBytes(dk)), 0u);
  EXPECT_EQ(to_hex(dk),
            "b2d8f1245fc4d29274802057e4b54e0a0753aa22fc53760b301cf008679e58fe4bee9addcae99ba2b0b20f431a9c5e50"
            "f395c89387d0945aedeca6eb4015dfc2bd2421ee9bb71183ba882ceebfef259f33f9e27dc6178cb89dc37428cf9cc52a"
            "2baa2d3a");
}

// Differential suite: random messages and keys against libgcrypt's Streebog, GOST R 34.11-94
// (hash set 30.1), HMAC and PBKDF2.
TEST_F(Hashes, LibgcryptDigestsHmacAndPbkdf2Agree) {
  init_gcrypt();
  std::mt19937 rng(11);
  struct Pair { uint32_t ours; int theirs; } pairs[] = {
      {hash_alg::streebog256, GCRY_MD_STRIBOG256},
      {hash_alg::streebog512, GCRY_MD_STRIBOG512},
      {hash_alg::gostr3411_94, GCRY_MD_GOSTR3411_CP},
  };
  for (const auto& p : pairs) {
    for (size_t len : {0, 1, 31, 32, 33, 63, 64, 65, 127, 128, 1000, 4097}) {
      Bytes msg = random_bytes(rng, len);
      Bytes theirs(gcry_md_get_algo_dlen(p.theirs));
      gcry_md_hash_buffer(p.theirs, theirs.data(), msg.data(), msg.size());
      EXPECT_EQ(to_hex(digest(p.ours, msg)), to_hex(theirs)) << std::hex << p.ours << std::dec << " len " << len;

      // The key length follows from len: none for 0, otherwise len % 100 + 1. So 63 gives a key of
      // exactly 64 bytes, and 64 gives 65, longer than Streebog's block, where HMAC hashes the key
      // first; 4097 gives 98.
      Bytes key = random_bytes(rng, len % 100 + (len == 0 ? 0 : 1));
      gcry_md_hd_t hd;
      ASSERT_EQ(gcry_md_open(&hd, p.theirs, GCRY_MD_FLAG_HMAC), 0u);
      ASSERT_EQ(gcry_md_setkey(hd, key.data(), key.size()), 0u);
      gcry_md_write(hd, msg.data(), msg.size());
      // The first read finishes the MAC and later reads return the same buffer. That buffer
      // belongs to hd, so its bytes are copied before the handle is closed.
      Bytes ref(gcry_md_read(hd, p.theirs), gcry_md_read(hd, p.theirs) + theirs.size());
      gcry_md_close(hd);
      Bytes mine(theirs.size());
      ASSERT_EQ(hmac(p.ours, key, msg, MutableBytes(mine)), 0u);
      EXPECT_EQ(to_hex(mine), to_hex(ref)) << "HMAC " << std::hex << p.ours << std::dec << " len " << len;
    }
    // 48 bytes takes one and a half blocks from the 32-byte hashes and three quarters of one from
    // Streebog-512, so both end in a truncated block.
    Bytes salt = random_bytes(rng, 16), mine(48), ref(48);
    ASSERT_EQ(pbkdf2(p.ours, str("пароль"), salt, 2000, MutableBytes(mine)), 0u);
    std::string pw = "пароль";
    ASSERT_EQ(gcry_kdf_derive(pw.data(), pw.size(), GCRY_KDF_PBKDF2, p.theirs, salt.data(), salt.size(), 2000,
                              ref.size(), ref.data()), 0u);
    EXPECT_EQ(to_hex(mine), to_hex(ref)) << "PBKDF2 " << std::hex << p.ours;
  }
}

// The engine's own KDF tree (exported by the engine library; looked up only here).
TEST_F(Hashes, EngineOracleKdfTreeAgrees) {
  // RTLD_NOLOAD returns a handle only if the library is already in the process, so a loaded copy
  // is reused; otherwise the next line loads it. Either way one reference is taken, and dlclose at
  // the end gives it back.
  void* lib = dlopen("/usr/lib/x86_64-linux-gnu/engines-3/gost.so", RTLD_NOW | RTLD_NOLOAD);
  if (lib == nullptr) lib = dlopen("/usr/lib/x86_64-linux-gnu/engines-3/gost.so", RTLD_NOW);
  ASSERT_NE(lib, nullptr) << dlerror();
  using Fn = int (*)(unsigned char*, size_t, const unsigned char*, size_t, const unsigned char*, size_t,
                     const unsigned char*, size_t, const size_t);
  auto fn = reinterpret_cast<Fn>(dlsym(lib, "gost_kdftree2012_256"));
  ASSERT_NE(fn, nullptr);
  std::mt19937 rng(5);
  for (unsigned r = 1; r <= 4; ++r) {
    for (size_t len : {32, 64, 96}) {
      // Label and seed grow with r, so the counter width is tested together with different message
      // lengths; 32, 64 and 96 bytes ask for one, two and three blocks.
      Bytes key = random_bytes(rng, 32), label = random_bytes(rng, 1 + r * 3), seed = random_bytes(rng, 8 * r);
      Bytes mine(len), ref(len);
      ASSERT_EQ(kdf_tree_gostr3411_2012_256(key, label, seed, r, MutableBytes(mine)), 0u);
      ASSERT_EQ(fn(ref.data(), ref.size(), key.data(), key.size(), label.data(), label.size(), seed.data(),
                   seed.size(), r), 1);
      EXPECT_EQ(to_hex(mine), to_hex(ref)) << "R " << r << " len " << len;
    }
  }
  dlclose(lib);
}
