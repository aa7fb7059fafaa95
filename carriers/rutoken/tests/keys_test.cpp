// Native keys of the crypt applet: generation for every parameter set, signatures and agreement
// checked by the card model's own OpenSSL side and by the openssl command line, the public-key
// parameters, and the deletion of a container.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <random>
#include <string>

#include "azu/support/registry.h"
#include "freed_secrets.h"
#include "rig.h"
#include "test_support.h"

namespace rt = carriers::rutoken;
using vcard::Bytes;
using rttest::Generated;
using rttest::new_key;
using rttest::openssl_verifies;
using rttest::sign;
using rttest::text;

namespace {

Bytes random_bytes(size_t n) {
  static std::mt19937 gen(12345);
  Bytes b(n);
  for (auto& x : b) x = static_cast<uint8_t>(gen());
  return b;
}

class NativeKeys : public ::testing::Test {
 protected:
  void SetUp() override {
    support_registry_put_long("\\config\\parameters\\EnableNativeTokenCryptMode", 1);
    support_registry_put_string("\\config\\KeyCarriers\\RutokenECP\\Default\\folders", "0A00\\0B00\\0C00\\0D00");
  }
  azu::test::TempHome home_;
  azu::test::TempDir dir_{"rutoken-keys"};
};

}  // namespace

TEST_F(NativeKeys, EveryParameterSetSignsVerifiably) {
  struct Case {
    uint32_t curve;
    uint32_t kind;
    char letter;
  } cases[] = {{2, 1, 'A'}, {1, 1, 'B'}, {3, 2, 'C'}, {4, 2, 'E'}};  // F, G and H: the next test
  rttest::Rig rig("ecp,user-pin=12345678");
  ASSERT_EQ(rig.select(1), 0u);
  ASSERT_EQ(rig.login("12345678"), 0u);
  for (const Case& k : cases) {
    SCOPED_TRACE(k.letter);
    ASSERT_EQ(rig.folder_open(std::string("c") + k.letter, true), 0u);
    Generated g = new_key(rig, k.curve, k.kind, false);
    ASSERT_EQ(g.status, 0u);
    EXPECT_EQ(g.slot, 0u);
    Bytes hash = random_bytes(vcard::rutoken::key_size(k.letter));
    Bytes rs;
    ASSERT_EQ(sign(rig, 0, hash, rs), 0u);
    EXPECT_TRUE(vcard::rutoken::verify(k.letter, g.point, hash, rs));
    EXPECT_TRUE(openssl_verifies(dir_, k.letter, g.point, hash, rs));
    // The public-key parameters report what was made.
    uint8_t point[128] = {};
    char oid[64] = {};
    TReaderInfoPubkeyParams p{1, 1 | 2 | 4 | 8 | 16, point, 0, 0, oid, 9, 0};
    ASSERT_EQ(rig.call(READER_FUN_PUBKEY_PARAMS, &p), 0u);
    EXPECT_EQ(Bytes(point, point + g.point.size() / 2), Bytes(g.point.begin(), g.point.begin() + g.point.size() / 2));
    EXPECT_EQ(p.paramset, k.curve);
    EXPECT_EQ(p.able_dh, 0u);
    EXPECT_EQ(p.algid, k.kind == 1 ? 0xAA24u : k.kind == 2 ? 0xAA46u : 0xAA42u);
  }
}

TEST_F(NativeKeys, LargeKeysOfEveryLetterOnAFreshToken) {
  for (auto [curve, letter] : {std::pair<uint32_t, char>{9, 'F'}, {10, 'G'}, {11, 'H'}}) {
    SCOPED_TRACE(letter);
    rttest::Rig rig("ecp,user-pin=12345678");
    ASSERT_EQ(rig.select(1), 0u);
    ASSERT_EQ(rig.login("12345678"), 0u);
    ASSERT_EQ(rig.folder_open("big", true), 0u);
    Generated g = new_key(rig, curve, 3, false);
    ASSERT_EQ(g.status, 0u);
    Bytes hash = random_bytes(64), rs;
    ASSERT_EQ(sign(rig, 0, hash, rs), 0u);
    EXPECT_TRUE(openssl_verifies(dir_, letter, g.point, hash, rs));
    Bytes short_hash = random_bytes(32);
    EXPECT_EQ(sign(rig, 0, short_hash, rs), 0x80090004u);
  }
  rttest::Rig old("ecp,user-pin=12345678,properties=00000000,version=18");
  ASSERT_EQ(old.select(1), 0u);
  ASSERT_EQ(old.login("12345678"), 0u);
  ASSERT_EQ(old.folder_open("big", true), 0u);
  EXPECT_EQ(new_key(old, 9, 3, false).status, 0x80090029u);
}

TEST_F(NativeKeys, SlotsSignaturesAndAgreementAgainstOpenssl) {
  for (uint32_t kind : {1u, 2u}) {
    SCOPED_TRACE(kind);
    bool old = kind == 1;
    rttest::Rig rig("ecp,user-pin=12345678");
    ASSERT_EQ(rig.select(1), 0u);
    ASSERT_EQ(rig.login("12345678"), 0u);
    ASSERT_EQ(rig.folder_open("nk1", true), 0u);
    Generated kx = new_key(rig, 2, kind, true);
    ASSERT_EQ(kx.status, 0u);
    EXPECT_EQ(kx.slot, 0u);
    Generated sig = new_key(rig, 2, kind, false);
    ASSERT_EQ(sig.status, 0u);
    EXPECT_EQ(sig.slot, 1u);
    EXPECT_EQ(new_key(rig, 2, kind, false).status, 0x80090020u);
    // Reopened in a new context, both keys are found again through the name file.
    rttest::Rig* same = &rig;
    ASSERT_EQ(same->call(READER_FUN_FOLDER_CLOSE, nullptr), 0u);
    ASSERT_EQ(same->folder_open("nk1", false), 0u);
    EXPECT_EQ(rig.context()->slots[0].agree, 1u);
    EXPECT_EQ(rig.context()->slots[1].agree, 0u);
    Bytes hash = random_bytes(32), rs;
    ASSERT_EQ(sign(rig, 1, hash, rs), 0u);
    EXPECT_TRUE(openssl_verifies(dir_, 'A', sig.point, hash, rs));
    // Agreement: the card's VKO value equals openssl's derivation from the peer's side.
    vcard::rutoken::GostKey peer = vcard::rutoken::generate('A');
    azu::test::write_file(dir_.file("peer.key"), vcard::rutoken::private_pem(peer, old));
    azu::test::write_file(dir_.file("card.pem"), vcard::rutoken::public_pem('A', kx.point, old));
    uint8_t point[128] = {};
    memcpy(point, peer.pub.data(), 32);
    memcpy(point + 64, peer.pub.data() + 32, 32);
    // The UKM crosses the module big-endian: openssl's ukmhex bytes reversed.
    const Bytes ukm = vcard::from_hex("0807060504030201");
    uint8_t out[32] = {};
    TReaderAgreeInfo a{0, point, 32, ukm.data(), 8, nullptr, 0, out, 32, 1};
    ASSERT_EQ(rig.call(READER_FUN_AGREEMENT, &a), 0u);
    EXPECT_EQ(a.result_len, 32u);
    auto d = azu::test::run_openssl({"pkeyutl", "-derive", "-inkey", dir_.file("peer.key"), "-peerkey",
                                     dir_.file("card.pem"), "-pkeyopt", "ukmhex:0102030405060708"});
    ASSERT_TRUE(d.ok()) << d.output();
    EXPECT_EQ(Bytes(d.out.begin(), d.out.end()), Bytes(out, out + 32));
    // The signature key does not agree; a zero UKM, a UKM of another length and a short result
    // buffer are refused.
    TReaderAgreeInfo no{1, point, 32, ukm.data(), 8, nullptr, 0, out, 32, 2};
    EXPECT_EQ(rig.call(READER_FUN_AGREEMENT, &no), 0x80090029u);
    const Bytes zero(8, 0), sixteen(16, 1);
    TReaderAgreeInfo z{0, point, 32, zero.data(), 8, nullptr, 0, out, 32, 1};
    EXPECT_EQ(rig.call(READER_FUN_AGREEMENT, &z), 87u);
    TReaderAgreeInfo l{0, point, 32, sixteen.data(), 16, nullptr, 0, out, 32, 1};
    EXPECT_EQ(rig.call(READER_FUN_AGREEMENT, &l), 0x80090029u);
    TReaderAgreeInfo small{0, point, 32, ukm.data(), 8, nullptr, 0, out, 31, 1};
    EXPECT_EQ(rig.call(READER_FUN_AGREEMENT, &small), 234u);
  }
}

TEST_F(NativeKeys, AnswersOfTheWrongLengthAreRefused) {
  struct Case {
    const char* name;
    const char* prefix;
    size_t keep;
    bool extend;
    uint32_t status;
  } cases[] = {
      {"short signature", "002A9E9A", 63, false, 0xFFFE0001u},
      {"long signature", "002A9E9A", 0, true, 0xFFFE0001u},
      {"short agreement", "002A8086", 31, false, 0xFFFE0001u},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    rttest::Rig rig("ecp,user-pin=12345678");
    ASSERT_EQ(rig.select(1), 0u);
    ASSERT_EQ(rig.login("12345678"), 0u);
    ASSERT_EQ(rig.folder_open("c", true), 0u);
    ASSERT_EQ(new_key(rig, 2, 2, true).status, 0u);
    if (k.extend) rig.host().faults().add(std::string(k.prefix) + ":extend=1");
    else rig.tap().editor = rttest::keep_data(k.prefix, k.keep);
    if (std::string(k.prefix) == "002A9E9A") {
      Bytes rs;
      EXPECT_EQ(sign(rig, 0, random_bytes(32), rs), k.status);
    } else {
      vcard::rutoken::GostKey peer = vcard::rutoken::generate('A');
      uint8_t point[128] = {};
      memcpy(point, peer.pub.data(), 32);
      memcpy(point + 64, peer.pub.data() + 32, 32);
      const Bytes ukm = vcard::from_hex("0102030405060708");
      uint8_t out[32] = {};
      TReaderAgreeInfo a{0, point, 32, ukm.data(), 8, nullptr, 0, out, 32, 1};
      EXPECT_EQ(rig.call(READER_FUN_AGREEMENT, &a), k.status);
    }
  }
}

TEST_F(NativeKeys, DeletionUnlistsTheContainerFirst) {
  rttest::Rig rig("ecp,user-pin=12345678");
  ASSERT_EQ(rig.select(1), 0u);
  ASSERT_EQ(rig.login("12345678"), 0u);
  ASSERT_EQ(rig.folder_open("gone", true), 0u);
  ASSERT_EQ(new_key(rig, 2, 2, false).status, 0u);
  ASSERT_EQ(rig.file_open(RDR_FILE_HEADER, true, "header.key"), 0u);
  // The core writes a fresh container's name file here too: a token file beside the header.
  ASSERT_EQ(rig.file_open(RDR_FILE_NAME, true, "name.key"), 0u);
  ASSERT_EQ(rig.write("0\x04\x16\x02nm"), 0u);
  std::string back;
  ASSERT_EQ(rig.read(back, 6), 0u);
  EXPECT_EQ(back, std::string("0\x04\x16\x02nm"));
  const uint16_t folder = rig.context()->current_folder;
  ASSERT_NE(rig.card().find({0x1000, 0x1004, folder, 0x0007}), nullptr);
  rig.host().transcript().clear();
  ASSERT_EQ(rig.call(READER_FUN_FOLDER_CLEAR, nullptr), 0u);
  // The first DELETE is the name file's.
  std::string first_delete;
  for (const auto& e : rig.host().transcript().exchanges()) {
    std::string hex = vcard::to_hex(e.command);
    if (hex.rfind("00E4", 0) == 0) {
      first_delete = hex;
      break;
    }
  }
  EXPECT_EQ(first_delete, "00E40000020001");
  EXPECT_EQ(rig.card().find({0x1000, 0x1004, 0x0002}), nullptr);
  EXPECT_EQ(rig.card().find({0x1000, 0x1000, 0x6003, 0x0002}), nullptr);
  EXPECT_EQ(rig.card().find({0x1000, 0x1000, 0x6004, 0x0002}), nullptr);
  EXPECT_EQ(rig.card().find({0x1000, 0x1004, folder}), nullptr);
  EXPECT_EQ(rig.context()->current_folder, 0x3F00);
  // The place is free again.
  ASSERT_EQ(rig.folder_open("next", true), 0u);
  ASSERT_EQ(new_key(rig, 2, 2, false).status, 0u);
}

namespace {

// Masks a big-endian key word by word the core's way (32-bit big-endian words, modulo 2^32).
Bytes masked(const Bytes& key, const Bytes& mask) {
  Bytes out(key.size());
  for (size_t i = 0; i < key.size(); i += 4) {
    uint32_t k = uint32_t(key[i]) << 24 | uint32_t(key[i + 1]) << 16 | uint32_t(key[i + 2]) << 8 | key[i + 3];
    uint32_t m = uint32_t(mask[i]) << 24 | uint32_t(mask[i + 1]) << 16 | uint32_t(mask[i + 2]) << 8 | mask[i + 3];
    uint32_t v = k + m;
    for (int b = 0; b < 4; ++b) out[i + b] = static_cast<uint8_t>(v >> (24 - 8 * b));
  }
  return out;
}

uint32_t key_set(rttest::Rig& rig, uint32_t step, Bytes data, Bytes pub, uint32_t curve, uint32_t kind,
                 uint32_t* slot = nullptr, uint32_t spec = 2) {
  TReaderInfoKeySet k{};
  k.step = step;
  k.p1 = data.data();
  k.v2 = static_cast<uint32_t>(data.size());
  k.p3 = step == 1 ? pub.data() : nullptr;
  k.v4 = curve;
  k.v6 = kind;
  k.v7 = spec;
  uint32_t st = rig.call(READER_FUN_KEY_SET, &k);
  if (slot != nullptr) *slot = k.v11;
  return st;
}

}  // namespace

TEST_F(NativeKeys, ImportUnmasksWithCarriesAndChecksThePublicKey) {
  for (auto [curve, kind, letter] : {std::tuple<uint32_t, uint32_t, char>{2, 2, 'A'}, {9, 3, 'F'}}) {
    SCOPED_TRACE(letter);
    rttest::Rig rig("ecp,user-pin=12345678");
    ASSERT_EQ(rig.select(1), 0u);
    ASSERT_EQ(rig.login("12345678"), 0u);
    ASSERT_EQ(rig.folder_open("imp", true), 0u);
    vcard::rutoken::GostKey key = vcard::rutoken::generate(letter);
    const size_t n = key.priv.size();
    // Every word of this mask carries out of its word when added (FFFFFFFF + k for k > 0).
    Bytes mask(n, 0xFF);
    Bytes wrong = mask;
    wrong[n - 1] ^= 0x01;
    Bytes swapped(key.pub.begin() + static_cast<long>(n), key.pub.end());
    swapped.insert(swapped.end(), key.pub.begin(), key.pub.begin() + static_cast<long>(n));
    struct Refused {
      const char* name;
      const Bytes& pub;
      const Bytes& mask;
    } refused[] = {{"wrong mask", key.pub, wrong}, {"swapped halves", swapped, mask}};
    for (const Refused& r : refused) {
      SCOPED_TRACE(r.name);
      ASSERT_EQ(key_set(rig, 1, masked(key.priv, mask), r.pub, curve, kind), 0u);
      rig.host().transcript().clear();
      EXPECT_EQ(key_set(rig, 2, r.mask, {}, curve, kind), 0x80090003u);
      EXPECT_TRUE(rig.host().transcript().exchanges().empty());
      // The import buffer is empty again: a second step 2 has nothing to unmask.
      EXPECT_EQ(key_set(rig, 2, mask, {}, curve, kind), 87u);
    }
    // Lengths the import buffer cannot take are refused in step 1.
    EXPECT_EQ(key_set(rig, 1, Bytes(68, 1), Bytes(136, 1), curve, kind), 87u);
    EXPECT_EQ(key_set(rig, 1, Bytes(30, 1), Bytes(60, 1), curve, kind), 87u);
    // The right mask: the key lands on the token and signs verifiably.
    ASSERT_EQ(key_set(rig, 1, masked(key.priv, mask), key.pub, curve, kind), 0u);
    uint32_t slot = 9;
    ASSERT_EQ(key_set(rig, 2, mask, {}, curve, kind, &slot), 0u);
    EXPECT_EQ(slot, 0u);
    Bytes hash = random_bytes(n), rs;
    ASSERT_EQ(sign(rig, 0, hash, rs), 0u);
    EXPECT_TRUE(openssl_verifies(dir_, letter, key.pub, hash, rs));
    EXPECT_EQ(rig.context()->import_private_len, 0u);
    EXPECT_TRUE(std::all_of(std::begin(rig.context()->import_private), std::end(rig.context()->import_private),
                            [](uint8_t b) { return b == 0; }));
  }
}

// On the PIN-pad an imported key goes to the slot of its use and takes the device's attributes, as
// a generated one does: read back from the token, both keys ask for the user's confirmation.
TEST_F(NativeKeys, APinPadImportTakesTheDeviceAttributes) {
  rttest::Rig rig("pinpad,user-pin=12345678", rutokenpinpad_media_get_table());
  ASSERT_EQ(rig.select(1), 0u);
  ASSERT_EQ(rig.login("12345678"), 0u);
  ASSERT_EQ(rig.folder_open("imp", true), 0u);
  const Bytes mask(32, 0x5A);
  vcard::rutoken::GostKey keys[] = {vcard::rutoken::generate('A'), vcard::rutoken::generate('A')};
  // The signature key first: it is key number 0, the exchange key that follows number 1.
  const uint32_t specs[] = {2, 1};
  for (uint32_t i = 0; i < 2; ++i) {
    ASSERT_EQ(key_set(rig, 1, masked(keys[i].priv, mask), keys[i].pub, 2, 2), 0u);
    uint32_t number = 9;
    ASSERT_EQ(key_set(rig, 2, mask, {}, 2, 2, &number, specs[i]), 0u);
    EXPECT_EQ(number, i);
  }
  ASSERT_EQ(key_set(rig, 1, masked(keys[0].priv, mask), keys[0].pub, 2, 2), 0u);
  EXPECT_EQ(key_set(rig, 2, mask, {}, 2, 2, nullptr, 2), 0x80090020u);  // the slot holds a key
  rig.renew();
  ASSERT_EQ(rig.select(1), 0u);
  ASSERT_EQ(rig.login("12345678"), 0u);
  ASSERT_EQ(rig.folder_open("imp", false), 0u);
  for (int slot = 0; slot < 2; ++slot) {
    SCOPED_TRACE(slot);
    EXPECT_NE(rig.context()->slots[slot].id, 0u);
    EXPECT_EQ(rig.context()->slots[slot].confirm, 1u);
  }
}

// The scan runs over the module's own frees only: the transport and the card model below it keep
// their copies of the commands, so the scan pauses while a command is away.
namespace {
azu::test::FreedSecretScan* g_scan = nullptr;
TSendSimpleAPDU g_send = nullptr;

uint32_t paused_send(TSupSysEContext_* reader, uint32_t secure, TStatusWordMap map, const uint8_t* header,
                     const uint8_t* data, uint64_t len, uint8_t* resp, uint64_t* resp_len, void* arg) {
  g_scan->stop();
  uint32_t st = g_send(reader, secure, map, header, data, len, resp, resp_len, arg);
  g_scan->start();
  return st;
}
}  // namespace

// No freed heap block of the module's own holds a PIN or key bytes: the login, a PIN change and a
// key import run with the canaries while every free is scanned (the AddressSanitizer build only).
TEST_F(NativeKeys, NoFreedBlockHoldsAPinOrAKey) {
  if (!azu::test::FreedSecretScan::available()) GTEST_SKIP() << "needs the AddressSanitizer build";
  const std::string pin = "Qx8Canary27z", pin2 = "Jm4Canary63w";
  rttest::Rig rig("ecp,user-pin=" + pin);
  ASSERT_EQ(rig.select(1), 0u);
  vcard::rutoken::GostKey key = vcard::rutoken::generate('A');
  Bytes mask(32, 0x5A);
  Bytes value = masked(key.priv, mask);
  azu::test::FreedSecretScan scan({pin, pin2, text(key.priv)});
  g_scan = &scan;
  g_send = rig.context()->send_simple;
  rig.context()->send_simple = paused_send;
  scan.start();
  EXPECT_EQ(rig.login(pin), 0u);
  TReaderInfoChangePin change{0x20, static_cast<uint32_t>(pin2.size()), pin2.c_str(), 0x20,
                              static_cast<uint32_t>(pin.size()), pin.c_str()};
  EXPECT_EQ(rig.call(READER_FUN_CHANGE_PIN, &change), 0u);
  EXPECT_EQ(rig.login(pin2), 0u);
  EXPECT_EQ(rig.folder_open("imp", true), 0u);
  EXPECT_EQ(key_set(rig, 1, value, key.pub, 2, 2), 0u);
  EXPECT_EQ(key_set(rig, 2, mask, {}, 2, 2), 0u);
  scan.stop();
  rig.context()->send_simple = g_send;
  EXPECT_EQ(scan.hits(), 0);
}
