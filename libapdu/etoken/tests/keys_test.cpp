// On-token keys on the GOST-2 applet in crypto mode: generation into a fresh container, the slots
// of the key-reference file, signatures verified by the openssl command line, key agreement with
// and without a mask, the core's key kinds, and the key pairs deleted with their folder.
#include <gtest/gtest.h>

#include <cstring>
#include <random>

#include "cards/rutoken/gost_keys.h"
#include "harness.h"
#include "libapdu/etoken/context.h"
#include "test_support.h"

namespace {

using etokentest::Bound;
using vcard::Bytes;

Bytes random_bytes(size_t n) {
  static std::mt19937 gen(2828);
  Bytes b(n);
  for (auto& x : b) x = uint8_t(gen());
  return b;
}

std::string text(const Bytes& b) { return std::string(b.begin(), b.end()); }

struct Generated {
  uint32_t status = 0;
  Bytes point;  // X || Y
};

Generated new_key(Bound& b, uint32_t slot, uint32_t kind) {
  uint8_t pub[128] = {};
  TReaderFkcKeyGen g{};
  g.value = slot;
  g.pubkey = pub;
  g.v3 = kind;
  g.v4 = 2;
  Generated out;
  out.status = b.call(READER_FUN_NEW_KEY, &g);
  out.point.assign(pub, pub + 32);
  out.point.insert(out.point.end(), pub + 64, pub + 96);
  return out;
}

uint32_t sign(Bound& b, uint32_t slot, const Bytes& hash, Bytes& rs) {
  uint8_t r[64] = {}, s[64] = {};
  TReaderFkcSignInfo info{slot, hash.data(), hash.size(), r, 0, s, 0, nullptr, 0};
  const uint32_t st = b.call(READER_FUN_SIGNATURE, &info);
  rs.assign(r, r + info.sig1_len);
  rs.insert(rs.end(), s, s + info.sig2_len);
  return st;
}

// The openssl command line's verdict on r || s over a hash given as a big-endian number.
bool openssl_verifies(const azu::test::TempDir& dir, const Bytes& point, bool old, const Bytes& hash, const Bytes& rs) {
  azu::test::write_file(dir.file("pub.pem"), vcard::rutoken::public_pem('A', point, old));
  Bytes digest(hash.rbegin(), hash.rend());
  Bytes sr(rs.begin() + 32, rs.end());
  sr.insert(sr.end(), rs.begin(), rs.begin() + 32);
  azu::test::write_file(dir.file("digest"), text(digest));
  azu::test::write_file(dir.file("sig"), text(sr));
  auto v = azu::test::run_openssl({"pkeyutl", "-verify", "-pubin", "-inkey", dir.file("pub.pem"), "-in",
                                   dir.file("digest"), "-sigfile", dir.file("sig")});
  return v.ok() && v.out.find("Signature Verified Successfully") != std::string::npos;
}

class OnTokenKeys : public ::testing::Test {
 protected:
  Bound b_{"jacarta", "jacarta,media", true};
  azu::test::TempDir dir_{"etoken-keys"};
  void SetUp() override {
    ASSERT_EQ(b_.select(1), 0u);
    ASSERT_EQ(b_.login("19283746"), 0u);
    ASSERT_EQ(b_.new_name(), "cc10") << "crypto folders start at CC10";
    ASSERT_EQ(rdr_folder_open(b_.ctx, 1, "cc10"), 0u);
  }
};

TEST_F(OnTokenKeys, BothSlotsSignVerifiably) {
  const Generated first = new_key(b_, 0, 2);
  ASSERT_EQ(first.status, 0u) << "a fresh container gets its key-reference file";
  const Generated second = new_key(b_, 1, 1);
  ASSERT_EQ(second.status, 0u);
  EXPECT_NE(first.point, second.point);
  struct Case {
    uint32_t slot;
    const Generated* key;
    bool old;
  } cases[] = {{0, &first, false}, {1, &second, true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.slot);
    const Bytes hash = random_bytes(32);
    Bytes rs;
    ASSERT_EQ(sign(b_, c.slot, hash, rs), 0u);
    ASSERT_EQ(rs.size(), 64u);
    EXPECT_TRUE(openssl_verifies(dir_, c.key->point, c.old, hash, rs));
  }
  // Another session finds the keys through the container's key-reference file.
  b_.capture();
  ASSERT_EQ(rdr_folder_open(b_.ctx, 0, "cc10"), 0u);
  const Bytes hash = random_bytes(32);
  Bytes rs;
  ASSERT_EQ(sign(b_, 0, hash, rs), 0u);
  EXPECT_TRUE(openssl_verifies(dir_, first.point, false, hash, rs));
}

TEST_F(OnTokenKeys, TheCoreKeyKindsMapToTheApplets) {
  for (uint32_t kind : {3u, 4u, 5u}) {
    SCOPED_TRACE(kind);
    const size_t before = b_.host->transcript().count();
    EXPECT_EQ(new_key(b_, 0, kind).status, 0x80090029u);
    EXPECT_EQ(b_.host->transcript().count(), before) << "refused before any command";
  }
  EXPECT_EQ(new_key(b_, 0, 0).status, 87u);
  EXPECT_EQ(new_key(b_, 0, 2).status, 0u);
}

TEST_F(OnTokenKeys, AgreementMatchesTheEngine) {
  const Generated mine = new_key(b_, 0, 2);
  ASSERT_EQ(mine.status, 0u);
  const vcard::rutoken::GostKey peer = vcard::rutoken::generate('A');
  uint8_t point[128] = {};
  memcpy(point, peer.pub.data(), 32);
  memcpy(point + 64, peer.pub.data() + 32, 32);
  // The UKM crosses the module big-endian and reaches the card as it arrives.
  const Bytes ukm = vcard::from_hex("0807060504030201");
  uint8_t out[32] = {};
  TReaderAgreeInfo a{0, point, 32, ukm.data(), 8, nullptr, 0, out, 32, 0};
  ASSERT_EQ(b_.call(READER_FUN_AGREEMENT, &a), 0u);
  ASSERT_EQ(a.result_len, 32u);
  azu::test::write_file(dir_.file("peer.key"), vcard::rutoken::private_pem(peer, false));
  azu::test::write_file(dir_.file("card.pem"), vcard::rutoken::public_pem('A', mine.point, false));
  auto d = azu::test::run_openssl({"pkeyutl", "-derive", "-inkey", dir_.file("peer.key"), "-peerkey",
                                   dir_.file("card.pem"), "-pkeyopt", "ukmhex:0102030405060708"});
  ASSERT_TRUE(d.ok()) << d.output();
  EXPECT_EQ(Bytes(d.out.begin(), d.out.end()), Bytes(out, out + 32));
  // A mask is added word by word: 0xFFFFFFFF + 2 wraps to 1.
  Bytes mask(32, 0);
  mask[0] = 2;
  uint8_t masked[32] = {};
  TReaderAgreeInfo m{0, point, 32, ukm.data(), 8, mask.data(), 32, masked, 32, 0};
  ASSERT_EQ(b_.call(READER_FUN_AGREEMENT, &m), 0u);
  uint8_t expect[32];
  etoken::TETokenContext::addMaskToAgrKey(out, mask.data(), expect, 32);
  EXPECT_EQ(Bytes(masked, masked + 32), Bytes(expect, expect + 32));
  const uint8_t ones[4] = {0xFF, 0xFF, 0xFF, 0xFF}, two[4] = {2, 0, 0, 0};
  uint8_t sum[4];
  etoken::TETokenContext::addMaskToAgrKey(ones, two, sum, 4);
  EXPECT_EQ(Bytes(sum, sum + 4), (Bytes{1, 0, 0, 0}));
  // A result larger than the caller's buffer is refused with the length it needs.
  TReaderAgreeInfo small{0, point, 32, ukm.data(), 8, nullptr, 0, out, 16, 0};
  EXPECT_EQ(b_.call(READER_FUN_AGREEMENT, &small), 234u);
  EXPECT_EQ(small.result_len, 32u);
}

TEST_F(OnTokenKeys, KeysGoWithTheirFolder) {
  ASSERT_EQ(new_key(b_, 0, 2).status, 0u);
  ASSERT_EQ(new_key(b_, 1, 2).status, 0u);
  ASSERT_EQ(rdr_folder_clear(b_.ctx), 0u);
  EXPECT_TRUE(b_.folders().empty());
  // The key slots were given back: a full token would refuse here otherwise.
  ASSERT_EQ(rdr_folder_open(b_.ctx, 1, "cc10"), 0u);
  for (int i = 0; i < 20; ++i) {
    ASSERT_EQ(new_key(b_, 0, 2).status, 0u) << i;
    ASSERT_EQ(rdr_folder_clear(b_.ctx), 0u);
    ASSERT_EQ(rdr_folder_open(b_.ctx, 1, "cc10"), 0u);
  }
}

}  // namespace
