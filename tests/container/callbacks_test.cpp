// The carrier crypto callbacks over sessions of the stand-in core's session cache: argument and
// size rules, the IV words and MAC prefixes of each session type, and the counter.
#include <cstring>

#include "azu/crypto/aes.h"
#include "azu/crypto/gost2015.h"
#include "azu/crypto/gost89.h"
#include "helpers.h"
#include "kcar/services.h"
#include "kcont/callbacks.h"
#include "kcont/format.h"

namespace {

using namespace ctest;
using namespace kcont;
namespace kc = azu::crypto;

// Holds one fake carrier context and two different keys, so that a MAC made with the encryption
// key, or the reverse, cannot match a reference value.
struct ContainerCallbacks : FakeCase {
  KCAR_CURRENT_PARAMS* cp = nullptr;
  RZ_CALL_CTX_ call{};
  int provider = 0;
  Bytes key = Bytes(32, 0x11);
  Bytes mac_key = Bytes(32, 0x22);
  void SetUp() override {
    FakeCase::SetUp();
    cp = kcar_fake::open_context("c");
  }
  // Built anew for each call from the fixture's members; the callbacks find their session through
  // cp's sm_session_id. provider serves only as a non-null address, since a null provider_ctx is
  // refused.
  CARRIER_PROVIDER_INFO info() {
    CARRIER_PROVIDER_INFO i{};
    i.call_ctx = &call;
    i.carrier_ctx = cp;
    i.provider_ctx = &provider;
    return i;
  }
  // Points the context at identifier 7 and adds a session under it. Tests that call this more than
  // once rely on the newest session being the one found. global puts it in the process-wide cache,
  // whose reads take a lock.
  KCAR_SM_SESSION* session(uint32_t type, uint32_t enc_alg, uint32_t mac_alg, uint32_t mac_len, bool global = false) {
    cp->sm_session_id = 7;
    KCAR_SM_SESSION* s = kcar_fake::add_session(7, global);
    s->type = type;
    s->mac_len = mac_len;
    EXPECT_EQ(kc::SessionKey::create(enc_alg, key, s->enc_key), 0u);
    kc::SessionKey mk;
    EXPECT_EQ(kc::SessionKey::create(enc_alg == kc::key_alg::aes256 ? kc::key_alg::aes256 : enc_alg, mac_key, mk), 0u);
    EXPECT_EQ(kc::MacObject::create(mac_alg, mk, s->mac_key), 0u);
    return s;
  }
};

TEST_F(ContainerCallbacks, ArgumentsSizesAndSessions) {
  uint8_t in[16] = {1}, out[16];
  uint64_t len = sizeof out;
  CARRIER_PROVIDER_INFO bad = info();
  bad.provider_ctx = nullptr;
  EXPECT_EQ(Carrier_Encrypt(bad, in, 16, out, &len, nullptr), kErrInvalidParameter);
  EXPECT_EQ(Carrier_Encrypt(info(), in, 0, out, &len, nullptr), kErrInvalidParameter);
  // No session identifier, or one the cache does not know.
  EXPECT_EQ(Carrier_Encrypt(info(), in, 16, out, &len, nullptr), RDR_STATUS_SM_LOST);
  EXPECT_EQ(Carrier_Decrypt(info(), in, 16, out, &len), RDR_STATUS_SM_LOST);
  uint8_t mac[16];
  uint64_t mac_len = 16;
  EXPECT_EQ(Carrier_ComputeMac(info(), in, 16, mac, &mac_len), RDR_STATUS_SM_LOST);
  // An identifier is now set, but no session was added under it; the answer is the same as with
  // none.
  cp->sm_session_id = 99;
  EXPECT_EQ(Carrier_ComputeMac(info(), in, 16, mac, &mac_len), RDR_STATUS_SM_LOST);
  // Length queries and short buffers.
  session(2, kc::key_alg::magma, kc::mac_alg::gr3413, 8);
  // A null output buffer asks for the length: the call succeeds and writes the size needed,
  // whatever len held before.
  len = 0;
  EXPECT_EQ(Carrier_Encrypt(info(), in, 16, nullptr, &len, nullptr), 0u);
  EXPECT_EQ(len, 16u);
  // One byte short: the call fails, but len is set to the 16 needed, so the caller can retry with
  // it.
  len = 15;
  EXPECT_EQ(Carrier_Encrypt(info(), in, 16, out, &len, nullptr), kErrMoreData);
  EXPECT_EQ(len, 16u);
  mac_len = 0;
  EXPECT_EQ(Carrier_ComputeMac(info(), in, 16, nullptr, &mac_len), 0u);
  EXPECT_EQ(mac_len, 8u);
  // Two different refusals: 3 bytes is no acceptable MAC length at all, while 4 is acceptable but
  // below this session's 8, so only the latter reports the size needed.
  mac_len = 3;
  EXPECT_EQ(Carrier_ComputeMac(info(), in, 16, mac, &mac_len), kErrInvalidParameter);
  mac_len = 4;
  EXPECT_EQ(Carrier_ComputeMac(info(), in, 16, mac, &mac_len), kErrMoreData);
  EXPECT_EQ(mac_len, 8u);
  mac_len = 8;
  EXPECT_EQ(Carrier_ComputeMac(info(), nullptr, 0, mac, &mac_len), kErrInvalidParameter);
}

TEST_F(ContainerCallbacks, ProcessWideCacheIsReadLocked) {
  session(0, kc::key_alg::gost28147, kc::mac_alg::gost28147, 4, true);
  uint8_t in[8] = {1, 2, 3}, out[8];
  uint64_t len = 8;
  ASSERT_EQ(Carrier_Encrypt(info(), in, 8, out, &len, nullptr), 0u);
  // One call takes the lock once, and the count of locks held must be back at zero when it
  // returns.
  EXPECT_EQ(kcar_fake::cache_lock_calls(), 1u);
  EXPECT_EQ(kcar_fake::cache_locks_held(), 0);
  // When the lock cannot be taken, both callbacks return the error 170 and must not release a lock
  // they never got; the held count would then leave zero.
  kcar_fake::set_cache_lock_failure(true);
  EXPECT_EQ(Carrier_Encrypt(info(), in, 8, out, &len, nullptr), 170u);
  uint64_t mac_len = 4;
  uint8_t mac[4];
  EXPECT_EQ(Carrier_ComputeMac(info(), in, 8, mac, &mac_len), 170u);
  EXPECT_EQ(kcar_fake::cache_locks_held(), 0);
}

TEST_F(ContainerCallbacks, TypeTwoIvWordsAndMacPrefixes) {
  KCAR_SM_SESSION* s = session(2, kc::key_alg::magma, kc::mac_alg::gr3413, 8);
  ASSERT_EQ(s->enc_key.set_mode(kc::key_mode::ctr), 0u);
  s->counter = 5;
  // 20 bytes are two and a half Magma blocks, so the test also covers a partial last block in CTR
  // mode.
  Bytes plain(20, 0xA5), enc(20), dec(20);
  uint64_t len = 20;
  // Starts at 1 so that the 0 checked below proves Carrier_Encrypt wrote it.
  uint32_t flag = 1;
  ASSERT_EQ(Carrier_Encrypt(info(), plain.data(), 20, enc.data(), &len, &flag), 0u);
  EXPECT_EQ(flag, 0u);
  // Magma CTR with the IV word 5 >> 1 = 2, no direction bit.
  Bytes want(20);
  ASSERT_EQ(kc::block_crypt(kc::BlockAlg::magma, kc::BlockMode::ctr, true, key, hex("02 00 00 00"), plain, want), 0u);
  EXPECT_EQ(enc, want);
  // Decryption sets the direction bit; the counter does not move.
  ASSERT_EQ(Carrier_Decrypt(info(), enc.data(), 20, dec.data(), &len), 0u);
  ASSERT_EQ(kc::block_crypt(kc::BlockAlg::magma, kc::BlockMode::ctr, false, key, hex("02 00 00 01"), enc, want), 0u);
  EXPECT_EQ(dec, want);
  EXPECT_EQ(s->counter, 5u);
  // Two MACs in a row: prefixes with (5 is odd) and without (6) the direction bit.
  const char* prefixes[] = {"02 00 00 01", "03 00 00 00"};
  for (const char* p : prefixes) {
    uint8_t mac[8];
    uint64_t mac_len = 8;
    ASSERT_EQ(Carrier_ComputeMac(info(), plain.data(), 20, mac, &mac_len), 0u);
    Bytes data = hex(p);
    data.insert(data.end(), plain.begin(), plain.end());
    uint8_t ref[8];
    ASSERT_EQ(kc::omac(kc::BlockAlg::magma, mac_key, data, kc::MutableBytes(ref, 8)), 0u);
    EXPECT_EQ(to_hex(mac, 8), to_hex(ref, 8)) << p;
  }
  EXPECT_EQ(s->counter, 7u);
}

// Checks each session type against values computed directly with azu::crypto. Every block adds its
// own session under the same identifier, so no counter or key carries over from the block before.
TEST_F(ContainerCallbacks, TypeZeroOneAndThree) {
  Bytes plain(16, 0x3C);
  // Type 0: GOST 28147-89 MAC of the data, 4 bytes, counter untouched.
  {
    KCAR_SM_SESSION* s = session(0, kc::key_alg::gost28147, kc::mac_alg::gost28147, 4);
    uint8_t mac[4];
    uint64_t mac_len = 4;
    ASSERT_EQ(Carrier_ComputeMac(info(), plain.data(), 16, mac, &mac_len), 0u);
    uint8_t ref[4];
    ASSERT_EQ(kc::gost89_mac(mac_key, kc::gost89_sbox::arc31_1_a, plain, kc::MutableBytes(ref, 4)), 0u);
    EXPECT_EQ(to_hex(mac, 4), to_hex(ref, 4));
    EXPECT_EQ(s->counter, 0u);
  }
  // Type 1: the MAC covers the counter as 8 bytes, most significant first.
  {
    KCAR_SM_SESSION* s = session(1, kc::key_alg::kuznyechik, kc::mac_alg::gr3413, 8);
    // Two different low bytes make the byte order visible: most significant first ends in 01 02,
    // the reverse would begin with 02 01.
    s->counter = 0x0102;
    uint8_t mac[8];
    uint64_t mac_len = 8;
    ASSERT_EQ(Carrier_ComputeMac(info(), plain.data(), 16, mac, &mac_len), 0u);
    Bytes data = hex("00 00 00 00 00 00 01 02");
    data.insert(data.end(), plain.begin(), plain.end());
    // Kuznyechik's OMAC fills a 16-byte block; the session's mac_len of 8 keeps its first 8 bytes,
    // so only those are compared.
    uint8_t ref[16];
    ASSERT_EQ(kc::omac(kc::BlockAlg::kuznyechik, mac_key, data, kc::MutableBytes(ref, 16)), 0u);
    EXPECT_EQ(to_hex(mac, 8), to_hex(ref, 8));
    EXPECT_EQ(s->counter, 0x0103u);
    // Encryption with a fresh copy each call: two calls give the same bytes.
    Bytes a(16), b(16);
    uint64_t len = 16;
    ASSERT_EQ(Carrier_Encrypt(info(), plain.data(), 16, a.data(), &len, nullptr), 0u);
    ASSERT_EQ(Carrier_Encrypt(info(), plain.data(), 16, b.data(), &len, nullptr), 0u);
    EXPECT_EQ(a, b);
  }
  // Type 3: AES CMAC over the counter word and the data; the IV is zeroed around the word.
  {
    KCAR_SM_SESSION* s = session(3, kc::key_alg::aes256, kc::mac_alg::cmac, 16);
    // A non-zero IV is planted on purpose: the expected IV is the counter word followed by 12 zero
    // bytes, so any 0xEE left over would change the output.
    ASSERT_EQ(s->enc_key.set_iv(Bytes(16, 0xEE)), 0u);
    // 4 >> 1 = 2 gives the word 02 00 00 00; 4 is even, so the MAC's prefix carries no direction
    // bit.
    s->counter = 4;
    Bytes enc(16);
    uint64_t len = 16;
    ASSERT_EQ(Carrier_Encrypt(info(), plain.data(), 16, enc.data(), &len, nullptr), 0u);
    Bytes want(16);
    ASSERT_EQ(kc::block_crypt(kc::BlockAlg::aes256, kc::BlockMode::ctr, true, key, hex("02 00 00 00" + std::string(24, '0')),
                              plain, want), 0u);
    EXPECT_EQ(enc, want);
    uint8_t mac[16];
    uint64_t mac_len = 16;
    ASSERT_EQ(Carrier_ComputeMac(info(), plain.data(), 16, mac, &mac_len), 0u);
    // The MAC's prefix is the 4-byte word alone, without the zeros that fill up the IV.
    Bytes data = hex("02 00 00 00");
    data.insert(data.end(), plain.begin(), plain.end());
    uint8_t ref[16];
    ASSERT_EQ(kc::aes256_cmac(mac_key, data, kc::MutableBytes(ref, 16)), 0u);
    EXPECT_EQ(to_hex(mac, 16), to_hex(ref, 16));
    // Only the MAC moved the counter, from 4 to 5; the encryption before it left it alone.
    EXPECT_EQ(s->counter, 5u);
  }
  // An unknown session type.
  KCAR_SM_SESSION* s = session(9, kc::key_alg::gost28147, kc::mac_alg::gost28147, 4);
  (void)s;
  // The buffers are large enough for both calls, so only the type 9 can cause the errors, and each
  // callback has its own code for it.
  uint8_t out[16], mac[4];
  uint64_t len = 16, mac_len = 4;
  EXPECT_EQ(Carrier_Encrypt(info(), plain.data(), 16, out, &len, nullptr), 0x80090008u);
  EXPECT_EQ(Carrier_ComputeMac(info(), plain.data(), 16, mac, &mac_len), 0x80090029u);
}

}  // namespace
