/*
 * Checks the azu GOST 28147-89 cipher, MAC and key wrap in three ways: fixed known answers,
 * agreement with libgcrypt, and agreement with routines loaded from the OpenSSL GOST engine
 * library. crypt runs one whole message through the code under test, while gcry, gcry_imit and
 * reference_cnt compute the same results independently, so a test compares two byte strings. These
 * helpers keep no cipher state between calls; the streaming test instead creates a Gost89Cipher or
 * Gost89Mac, feeds it pieces in order and compares with the one-call result. Random keys and data
 * come from fixed seeds, which keeps a failure repeatable.
 */
#include <dlfcn.h>

#include <cstring>
#include <vector>

#include "azu/crypto/gost89.h"
#include "azu/status.h"
#include "engine_names.h"
#include "sym_test_util.h"

using namespace azu::crypto;
using namespace symtest;

namespace {

// The S-box sets that the libgcrypt comparison loops over. That test recognises the test set by
// comparing pointers, not text, so the entries must be the gost89_sbox constants themselves and
// not copies of their strings.
const char* kSets[] = {gost89_sbox::test, gost89_sbox::arc31_1_a, gost89_sbox::arc31_2_b,
                       gost89_sbox::arc31_3_c, gost89_sbox::arc31_4_d, gost89_sbox::tc26_z};

// Uses EXPECT rather than ASSERT because a function that returns a value cannot hold a fatal gtest
// assertion. On failure the test is marked failed and the caller still gets a buffer of the
// input's length.
Bytes crypt(Gost89Mode mode, bool enc, ByteView key, ByteView iv, const char* set, bool mesh, ByteView in) {
  Bytes out(in.size());
  EXPECT_EQ(gost89_crypt(mode, enc, key, iv, set, mesh, in, MutableBytes(out)), 0u);
  return out;
}

// libgcrypt's GOST 28147-89 in a mode (ECB or CFB), optionally with the key meshing of the 1.2.643.2.2.31.1–4 sets.
Bytes gcry(int mode, bool mesh, bool enc, ByteView key, ByteView iv, const char* set, ByteView in) {
  init_gcrypt();
  gcry_cipher_hd_t h;
  EXPECT_EQ(gcry_cipher_open(&h, mesh ? GCRY_CIPHER_GOST28147_MESH : GCRY_CIPHER_GOST28147, mode, 0), 0u);
  EXPECT_EQ(gcry_cipher_setkey(h, key.data(), key.size()), 0u);
  EXPECT_EQ(gcry_cipher_ctl(h, GCRYCTL_SET_SBOX, const_cast<char*>(set), 0), 0u);
  if (!iv.empty()) {
    EXPECT_EQ(gcry_cipher_setiv(h, iv.data(), iv.size()), 0u);
  }
  Bytes out(in.size());
  gcry_error_t err = enc ? gcry_cipher_encrypt(h, out.data(), out.size(), in.data(), in.size())
                         : gcry_cipher_decrypt(h, out.data(), out.size(), in.data(), in.size());
  EXPECT_EQ(err, 0u);
  gcry_cipher_close(h);
  return out;
}

Bytes gcry_imit(ByteView key, const char* set, ByteView iv, ByteView data) {
  init_gcrypt();
  gcry_mac_hd_t h;
  EXPECT_EQ(gcry_mac_open(&h, GCRY_MAC_GOST28147_IMIT, 0, nullptr), 0u);
  EXPECT_EQ(gcry_mac_setkey(h, key.data(), key.size()), 0u);
  EXPECT_EQ(gcry_mac_ctl(h, GCRYCTL_SET_SBOX, const_cast<char*>(set), 0), 0u);
  if (!iv.empty()) {
    EXPECT_EQ(gcry_mac_setiv(h, iv.data(), iv.size()), 0u);
  }
  EXPECT_EQ(gcry_mac_write(h, data.data(), data.size()), 0u);
  Bytes out(4);
  size_t len = 4;
  EXPECT_EQ(gcry_mac_read(h, out.data(), &len), 0u);
  gcry_mac_close(h);
  return out;
}

// Counter (gamma) mode of GOST 28147-89 built from libgcrypt's ECB (no meshing): N = E(IV), then
// N1 += 0x01010101 mod 2^32, N2 += 0x01010104 mod (2^32 - 1), gamma = E(N).
Bytes reference_cnt(ByteView key, ByteView iv, const char* set, ByteView in) {
  Bytes n = gcry(GCRY_CIPHER_MODE_ECB, false, true, key, {}, set, iv);
  uint32_t n1, n2;
  std::memcpy(&n1, n.data(), 4);
  std::memcpy(&n2, n.data() + 4, 4);
  Bytes out(in.size());
  for (size_t off = 0; off < in.size(); off += 8) {
    n1 += 0x01010101u;
    // The sum is formed in 64 bits so that the carry survives for the reduction modulo 2^32 - 1.
    // With n2 = 0xfefefefb the sum is exactly 0xffffffff and becomes 0; with 0xfefefefc it is
    // 0x100000000 and becomes 1.
    uint64_t t = uint64_t(n2) + 0x01010104u;
    n2 = t >= 0xffffffffull ? uint32_t(t - 0xffffffffull) : uint32_t(t);
    Bytes blk(8);
    std::memcpy(blk.data(), &n1, 4);
    std::memcpy(blk.data() + 4, &n2, 4);
    Bytes g = gcry(GCRY_CIPHER_MODE_ECB, false, true, key, {}, set, blk);
    // The second bound cuts the last gamma block short: for 13 bytes of input, the pass at off = 8
    // uses five bytes of g and drops three.
    for (size_t i = 0; i < 8 && off + i < in.size(); ++i) out[off + i] = in[off + i] ^ g[i];
  }
  return out;
}

class Gost89 : public EngineTest {};

}  // namespace

// E_K(0) with K = 00 01 .. 1F under each S-box set.
TEST_F(Gost89, EcbZeroBlockUnderEverySet) {
  Bytes key = hex("000102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f"), zero(8, 0);
  struct Case { const char* set; const char* value; } cases[] = {
      {gost89_sbox::arc31_1_a, "973e6b2eecc6431b"}, {gost89_sbox::arc31_2_b, "fcca8c26c39247b9"},
      {gost89_sbox::arc31_3_c, "8386b4c447f3e283"}, {gost89_sbox::arc31_4_d, "4a32dce2e9fbbfc0"},
      {gost89_sbox::tc26_z, "12372cef8d0fa429"},      {gost89_sbox::test, "da72f8a9e1288372"},
  };
  for (const auto& c : cases) {
    Bytes ct = crypt(Gost89Mode::ecb, true, key, {}, c.set, false, zero);
    EXPECT_EQ(to_hex(ct), c.value) << c.set;
    EXPECT_EQ(crypt(Gost89Mode::ecb, false, key, {}, c.set, false, ct), zero) << c.set;
  }
}

// Under the Z set the cipher is Magma with another byte order (GOST R 34.12-2015 A.2): each key
// word and the block reversed.
TEST_F(Gost89, EcbZMatchesMagmaVector) {
  // The first key word, ffeeddcc in Magma's order, is written here as ccddeeff, and the block
  // fedcba9876543210 as 1032547698badcfe. The result comes out reversed in the same way.
  Bytes key = hex("ccddeeff8899aabb4455667700112233f3f2f1f0f7f6f5f4fbfaf9f8fffefdfc");
  Bytes pt = hex("1032547698badcfe");
  EXPECT_EQ(to_hex(crypt(Gost89Mode::ecb, true, key, {}, gost89_sbox::tc26_z, false, pt)), "3dcad8c2e501e94e");
}

TEST_F(Gost89, RefusesBadArguments) {
  Bytes key(32, 1), iv(8, 2), data(12, 3), out(16);
  Gost89Cipher c;
  // A key or IV of the wrong length gives 87, whereas an unknown set name gives AZU_NTE_BAD_ALGID.
  EXPECT_EQ(Gost89Cipher::create(Gost89Mode::cfb, true, Bytes(31), iv, gost89_sbox::arc31_1_a, true, c), 87u);
  EXPECT_EQ(Gost89Cipher::create(Gost89Mode::cfb, true, key, Bytes(7), gost89_sbox::arc31_1_a, true, c), 87u);
  EXPECT_EQ(Gost89Cipher::create(Gost89Mode::cfb, true, key, iv, "1.2.643.2.2.31.5", true, c), AZU_NTE_BAD_ALGID);
  ASSERT_EQ(Gost89Cipher::create(Gost89Mode::ecb, true, key, {}, gost89_sbox::arc31_1_a, false, c), 0u);
  // create cannot know the message length, so ECB reports a partial block at update: 12 bytes is
  // one 8-byte block and a half.
  EXPECT_EQ(c.update(data, MutableBytes(out)), AZU_NTE_BAD_LEN);
  uint8_t mac[5];
  EXPECT_EQ(gost89_mac(key, gost89_sbox::arc31_1_a, data, MutableBytes(mac, 5)), 87u);
}

// Differential suite against libgcrypt: ECB and CBC-free modes, CFB with and without meshing, the
// MAC (with and without an IV) up to 1 KiB, counter mode against a libgcrypt-built reference.
TEST_F(Gost89, LibgcryptModesAndMacAgree) {
  std::mt19937 rng(28147);
  for (const char* set : kSets) {
    Bytes key = random_bytes(rng, 32), iv = random_bytes(rng, 8);
    // These lengths are multiples of 8 because ECB and CBC take whole blocks. 1024 is the last one
    // without key meshing, and 1032 the first with a block beyond the 1 KiB boundary.
    for (size_t len : {8, 16, 1024, 1032, 3000, 4096}) {
      Bytes pt = random_bytes(rng, len);
      Bytes ecb = crypt(Gost89Mode::ecb, true, key, {}, set, false, pt);
      EXPECT_EQ(ecb, gcry(GCRY_CIPHER_MODE_ECB, false, true, key, {}, set, pt)) << set << " ECB " << len;
      EXPECT_EQ(crypt(Gost89Mode::ecb, false, key, {}, set, false, ecb), pt);
      for (bool mesh : {false, true}) {
        Bytes cfb = crypt(Gost89Mode::cfb, true, key, iv, set, mesh, pt);
        // libgcrypt meshes only under the sets whose parameters ask for it (not the test set).
        if (!(mesh && set == gost89_sbox::test && len > 1024)) {
          EXPECT_EQ(cfb, gcry(GCRY_CIPHER_MODE_CFB, mesh, true, key, iv, set, pt))
              << set << " CFB mesh " << mesh << " " << len;
        }
        // The round trip runs even where the comparison above is skipped, so meshed CFB under the
        // test set at 1032, 3000 and 4096 bytes is still checked against itself.
        EXPECT_EQ(crypt(Gost89Mode::cfb, false, key, iv, set, mesh, cfb), pt);
      }
      Bytes cbc = crypt(Gost89Mode::cbc, true, key, iv, set, false, pt);
      EXPECT_EQ(cbc, gcry(GCRY_CIPHER_MODE_CBC, false, true, key, iv, set, pt)) << set << " CBC " << len;
      EXPECT_EQ(crypt(Gost89Mode::cbc, false, key, iv, set, false, cbc), pt);
    }
    for (size_t len : {1, 7, 8, 9, 16, 33, 512, 1024}) {
      Bytes data = random_bytes(rng, len);
      for (bool with_iv : {false, true}) {
        Bytes mac(4);
        ASSERT_EQ(gost89_mac(key, set, data, MutableBytes(mac), with_iv ? ByteView(iv) : ByteView()), 0u);
        EXPECT_EQ(to_hex(mac), to_hex(gcry_imit(key, set, with_iv ? ByteView(iv) : ByteView(), data)))
            << set << " MAC " << len << " iv " << with_iv;
      }
    }
    for (size_t len : {1, 8, 13, 1024}) {
      Bytes pt = random_bytes(rng, len);
      // Meshing is switched on here though the reference has none; the two agree because no length
      // goes past 1024 bytes, where meshing would first take effect.
      EXPECT_EQ(crypt(Gost89Mode::cnt, true, key, iv, set, true, pt), reference_cnt(key, iv, set, pt))
          << set << " CNT " << len;
    }
  }
}

// Streaming: CFB and counter mode give the same bytes in pieces as in one call, meshing included;
// past 1 KiB meshing changes the output.
TEST_F(Gost89, StreamingAcrossMeshBoundaries) {
  std::mt19937 rng(3);
  Bytes key = random_bytes(rng, 32), iv = random_bytes(rng, 8), pt = random_bytes(rng, 5000);
  for (Gost89Mode mode : {Gost89Mode::cfb, Gost89Mode::cnt}) {
    Bytes whole = crypt(mode, true, key, iv, gost89_sbox::arc31_1_a, true, pt);
    Gost89Cipher c;
    ASSERT_EQ(Gost89Cipher::create(mode, true, key, iv, gost89_sbox::arc31_1_a, true, c), 0u);
    Bytes pieces(pt.size());
    size_t pos = 0;
    // The steps add up to 5000. The first three reach 1023, so the 3-byte piece straddles the 1024
    // boundary, and the last piece runs from 2027 to 5000 across three more (2048, 3072 and 4096).
    for (size_t step : {1, 5, 1017, 3, 1, 1000, 2973}) {
      ASSERT_EQ(c.update(ByteView(pt).subspan(pos, step), MutableBytes(pieces).subspan(pos, step)), 0u);
      pos += step;
    }
    ASSERT_EQ(pos, pt.size());
    EXPECT_EQ(pieces, whole);
    Bytes plain = crypt(mode, true, key, iv, gost89_sbox::arc31_1_a, false, pt);
    // Without meshing the first 1024 bytes match the meshed output and the very next 8-byte block
    // differs, which pins the first key change to exactly 1 KiB.
    EXPECT_TRUE(std::equal(plain.begin(), plain.begin() + 1024, whole.begin()));
    EXPECT_FALSE(std::equal(plain.begin() + 1024, plain.begin() + 1032, whole.begin() + 1024));
  }
  // The MAC meshes after 1 KiB too, and streams.
  Gost89Mac m;
  ASSERT_EQ(Gost89Mac::create(key, gost89_sbox::arc31_1_a, m, iv), 0u);
  ASSERT_EQ(m.update(ByteView(pt).subspan(0, 3)), 0u);
  ASSERT_EQ(m.update(ByteView(pt).subspan(3, 2997)), 0u);
  Bytes a(4), b(4);
  ASSERT_EQ(m.final(MutableBytes(a)), 0u);
  ASSERT_EQ(gost89_mac(key, gost89_sbox::arc31_1_a, ByteView(pt).subspan(0, 3000), MutableBytes(b), iv), 0u);
  EXPECT_EQ(a, b);
}

// RFC 4357 §6.5 diversification and §6.1/§6.3 wraps, composed from libgcrypt's CFB, ECB and IMIT.
TEST_F(Gost89, LibgcryptKeyWrapsAgree) {
  std::mt19937 rng(4357);
  for (const char* set : {gost89_sbox::arc31_1_a, gost89_sbox::tc26_z}) {
    Bytes kek = random_bytes(rng, 32), ukm = random_bytes(rng, 8), cek = random_bytes(rng, 32);
    // Diversification reference.
    Bytes k = kek;
    for (int i = 0; i < 8; ++i) {
      uint32_t s[2] = {0, 0};
      for (int j = 0; j < 8; ++j) {
        uint32_t w;
        std::memcpy(&w, k.data() + 4 * j, 4);
        // Bit j of the UKM byte chooses the sum that key word j joins: set goes to s[0], clear to
        // s[1]. For the byte 0x05, words 0 and 2 are added into s[0] and the other six into s[1].
        // Both sums wrap modulo 2^32.
        s[(ukm[i] >> j) & 1 ? 0 : 1] += w;
      }
      Bytes iv(8);
      std::memcpy(iv.data(), s, 8);
      // The round's key encrypts itself, with the two sums as the IV. gcry returns a new buffer,
      // so k is replaced only after it has been read as both key and input.
      k = gcry(GCRY_CIPHER_MODE_CFB, false, true, k, iv, set, k);
    }
    Bytes div(32);
    ASSERT_EQ(gost89_diversify_kek(kek, ukm, set, MutableBytes(div)), 0u);
    EXPECT_EQ(to_hex(div), to_hex(k));
    for (bool diversified : {false, true}) {
      const Bytes& used = diversified ? k : kek;
      // The wrapped form is the 8-byte UKM, the 32-byte encrypted key and a 4-byte MAC, 44 bytes
      // in all. The MAC covers the plain key and takes the UKM as its IV, and both steps use the
      // same key-encryption key.
      Bytes expect = ukm;
      Bytes enc = gcry(GCRY_CIPHER_MODE_ECB, false, true, used, {}, set, cek);
      Bytes mac = gcry_imit(used, set, ukm, cek);
      expect.insert(expect.end(), enc.begin(), enc.end());
      expect.insert(expect.end(), mac.begin(), mac.end());
      Bytes wrapped(kGost89WrappedKeySize);
      ASSERT_EQ(gost89_wrap_key(kek, ukm, cek, set, diversified, MutableBytes(wrapped)), 0u);
      EXPECT_EQ(to_hex(wrapped), to_hex(expect)) << set << " " << diversified;
      Bytes back(32);
      ASSERT_EQ(gost89_unwrap_key(kek, wrapped, set, diversified, MutableBytes(back)), 0u);
      EXPECT_EQ(back, cek);
    }
  }
}

TEST_F(Gost89, UnwrapRefusesTamperingAndWrongKek) {
  std::mt19937 rng(9);
  Bytes kek = random_bytes(rng, 32), ukm = random_bytes(rng, 8), cek = random_bytes(rng, 32);
  Bytes wrapped(kGost89WrappedKeySize);
  ASSERT_EQ(gost89_wrap_key(kek, ukm, cek, gost89_sbox::arc31_1_a, true, MutableBytes(wrapped)), 0u);
  // Each part is hit at its first and last byte: 0 and 7 in the UKM, 8 and 39 in the encrypted
  // key, 40 and 43 in the MAC.
  for (size_t pos : {0, 7, 8, 39, 40, 43}) {
    Bytes bad = wrapped;
    bad[pos] ^= 0x01;
    // The 0xAA fill makes a write to the output visible, so the check below can show that a
    // refused unwrap leaves the caller's buffer alone.
    Bytes out(32, 0xAA);
    EXPECT_EQ(gost89_unwrap_key(kek, bad, gost89_sbox::arc31_1_a, true, MutableBytes(out)), AZU_NTE_BAD_DATA)
        << pos;
    EXPECT_EQ(out, Bytes(32, 0xAA)) << "nothing written on failure";
  }
  Bytes other = kek;
  other[0] ^= 0x80;
  Bytes out(32);
  EXPECT_EQ(gost89_unwrap_key(other, wrapped, gost89_sbox::arc31_1_a, true, MutableBytes(out)), AZU_NTE_BAD_DATA);
  // The MAC depends on the S-box set too, so the right key with the wrong set fails like a wrong
  // key. The blob one byte short, below, is refused with a different status.
  EXPECT_EQ(gost89_unwrap_key(kek, wrapped, gost89_sbox::arc31_2_b, true, MutableBytes(out)), AZU_NTE_BAD_DATA);
  EXPECT_EQ(gost89_unwrap_key(kek, ByteView(wrapped).subspan(0, 43), gost89_sbox::arc31_1_a, true,
                              MutableBytes(out)), 87u);
}

// The engine's own diversification and wrap routines (exported by the engine library,
// looked up only here), over a generously sized cipher context of the engine.
TEST_F(Gost89, EngineOracleDiversifiedWrapAgrees) {
  void* lib = dlopen("/usr/lib/x86_64-linux-gnu/engines-3/gost.so", RTLD_NOW);
  ASSERT_NE(lib, nullptr) << dlerror();
  using Init = void (*)(void*, const void*);
  using Destroy = void (*)(void*);
  using Div = int (*)(void*, const unsigned char*, const unsigned char*, unsigned char*);
  using Wrap = int (*)(void*, const unsigned char*, const unsigned char*, const unsigned char*, unsigned char*);
  // dlsym returns untyped addresses, so the function types above are this test's own declarations;
  // they must match the library's signatures, because nothing checks them at compile time.
  auto init = reinterpret_cast<Init>(dlsym(lib, "gost_init"));
  auto destroy = reinterpret_cast<Destroy>(dlsym(lib, "gost_destroy"));
  auto div = reinterpret_cast<Div>(dlsym(lib, engine_names::kDiversify));
  auto wrap = reinterpret_cast<Wrap>(dlsym(lib, engine_names::kWrap));
  ASSERT_TRUE(init && destroy && div && wrap);
  struct Set { const char* oid; const char* sym; } sets[] = {
      {gost89_sbox::arc31_1_a, engine_names::kSboxA}, {gost89_sbox::arc31_3_c, engine_names::kSboxC},
      {gost89_sbox::tc26_z, "Gost28147_TC26ParamSetZ"}};
  std::mt19937 rng(6);
  std::vector<uint64_t> ctx(8192, 0);  // larger than the engine's context
  for (const auto& s : sets) {
    const void* box = dlsym(lib, s.sym);
    ASSERT_NE(box, nullptr) << s.sym;
    Bytes kek = random_bytes(rng, 32), ukm = random_bytes(rng, 8), cek = random_bytes(rng, 32);
    init(ctx.data(), box);
    Bytes ref_div(32), ref_wrap(44);
    div(ctx.data(), kek.data(), ukm.data(), ref_div.data());  // its answer carries no status
    // Setting the context up again keeps the wrap from depending on whatever key state div left
    // behind.
    init(ctx.data(), box);
    ASSERT_EQ(wrap(ctx.data(), kek.data(), ukm.data(), cek.data(), ref_wrap.data()), 1);
    destroy(ctx.data());
    Bytes mine_div(32), mine_wrap(44);
    ASSERT_EQ(gost89_diversify_kek(kek, ukm, s.oid, MutableBytes(mine_div)), 0u);
    ASSERT_EQ(gost89_wrap_key(kek, ukm, cek, s.oid, true, MutableBytes(mine_wrap)), 0u);
    EXPECT_EQ(to_hex(mine_div), to_hex(ref_div)) << s.oid;
    EXPECT_EQ(to_hex(mine_wrap), to_hex(ref_wrap)) << s.oid;
  }
  dlclose(lib);
}
