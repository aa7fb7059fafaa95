// Keys on the card of the test carrier: generation and import through the carrier core, card
// signatures in the byte order of every key kind (checked with the kit's verification), a card
// answering a wrong signature, the carrier's hash, agreement, the UKM bound and the random test.
#include <gtest/gtest.h>
#include <openssl/bn.h>
#include <openssl/rsa.h>

#include <cstring>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "azu/asn1/objid.h"
#include "azu/crypto/ec.h"
#include "azu/crypto/hash.h"
#include "azu/crypto/oids.h"
#include "azu/status.h"
#include "carriers/abi.h"
#include "kcar/carrier.h"
#include "kcar/extensions.h"
#include "kcar/fkc.h"
#include "kcar/keyset.h"
#include "kcar/lifecycle.h"
#include "kcar/params.h"
#include "kcar/services.h"
#include "kcar_test.h"
#include "kcont/format.h"
#include "testcar.h"

namespace {

using kcartest::Env;
using Bytes = std::vector<uint8_t>;

constexpr const char* kCard = "TESTCAR2";

// A keys-on-card carrier without header files (options 0x0100): agreement mode 2 on both GOST
// families, import allowed.
struct CardEnv {
  Env env;
  CONTAINER_HANDLE* h = nullptr;
  KCAR_CURRENT_PARAMS* cp = nullptr;
  explicit CardEnv(uint32_t options = 0x0100u | 0x0002u | 0x0040u | 0x0200u | 0x0400u | 0x4000u | 0x0004u)
      : env(testcar::config({kCard})) {
    testcar::reset();
    testcar::with(kCard, [&](testcar::Carrier& c) {
      c.keys_on_card = true;
      c.universal_flags = 0x0F;
      c.fkc_flags = options;
      // The user role's card PIN (kind 2) and no software password; no PIN is set up, so no login
      // is asked.
      c.password_flags = 0x2;
      c.role_codes = {{0x20, 0x22}};
    });
    EXPECT_NE(nullptr, env.manager());
  }
  ~CardEnv() { close(); }
  RZ_CALL_CTX_* c() { return env.call(); }
  uint32_t open(const char* name = "\\\\.\\TESTCAR2\\k1", uint32_t flags = PROV_FLAG_NEWKEYSET) {
    h = env.p->handle(flags);
    if (!kcar_open(c(), h, name, flags, &cp)) return rGetLastError(c());
    h->carrier = cp;
    return 0;
  }
  void close() {
    if (cp != nullptr) kcar_close(c(), h, cp);
    cp = nullptr;
  }
  // Generates a key on the card; the public key (x || y little-endian) comes back.
  uint32_t generate(ALG_ID alg, uint32_t spec, LPCRYPT_PARAMS params, Bytes* pub = nullptr) {
    KEY_MATERIAL* m = nullptr;
    uint32_t r = kcar_fkc_create_user_key(c(), h, nullptr, 0, params, alg, spec, nullptr, nullptr, 0, &m);
    if (r == 0 && pub != nullptr) {
      const uint8_t* p = nullptr;
      size_t n = 0;
      KeyMaterialPublicBytes(m, &p, &n);
      pub->assign(p, p + n);
    }
    DestroyKeyMaterial(m);
    return r;
  }
  uint32_t sign(const Bytes& hash, ALG_ID hash_alg, uint32_t spec, Bytes& sig) {
    sig.assign(128, 0);
    size_t len = sig.size();
    RZ_CALL_CTX_* call = c();
    if (!kcar_create_full_fkc_signature(call, h, hash.data(), hash.size(), hash_alg, nullptr, spec, sig.data(), &len))
      return rGetLastError(call);
    sig.resize(len);
    return 0;
  }
};

Bytes digest(uint32_t alg, const std::string& text) {
  azu::crypto::Bytes d;
  EXPECT_EQ(0u, azu::crypto::hash_data(alg, azu::crypto::ByteView(reinterpret_cast<const uint8_t*>(text.data()), text.size()), d));
  return Bytes(d.begin(), d.end());
}

struct KindCase {
  const char* name;
  ALG_ID alg;
  uint32_t spec;
  const ASN1OBJID* curve;
  uint32_t hash_alg;
};

// Every key kind: the key is made on the card, the card signs, and the signature verifies with the
// public key the card gave, in the provider's own byte order (GOST little-endian, ECDSA big-endian);
// after the container is opened again, the key comes from the card's answers alone.
TEST(fkc, CardSignatureVerifiesWithTheCardsPublicKeyForEveryKind) {
  const KindCase cases[] = {{"gost2001", 0x2E23u, 2, &id_GostR3410_2001_ZudaveRoz_A_ParamSet, 0x801Eu},
                            {"gost2012_256", 0x2E49u, 2, &id_tc26_gost_3410_2012_256_paramSetA, 0x8021u},
                            {"gost2012_512", 0x2E3Du, 2, &id_tc26_gost_3410_2012_512_paramSetA, 0x8022u},
                            {"ecdsa", 0x2203u, 2, &prime256v1, 0x800Cu}};
  for (const KindCase& k : cases) {
    SCOPED_TRACE(k.name);
    CardEnv e;
    ASSERT_EQ(0u, e.open());
    LPCRYPT_PARAMS params = crypt_params_curve_by_oid(k.curve);
    ASSERT_NE(nullptr, params);
    Bytes pub;
    ASSERT_EQ(0u, e.generate(k.alg, k.spec, params, &pub));
    ASSERT_EQ(2 * params->curve->coord_len, pub.size());
    const Bytes hash = digest(k.hash_alg, "signed on the card");
    const size_t signed_len = std::min(hash.size(), size_t(params->curve->coord_len));
    const bool gost = k.alg != 0x2203u;
    for (int round = 0; round < 2; ++round) {
      Bytes sig;
      ASSERT_EQ(0u, e.sign(hash, k.hash_alg, k.spec, sig));
      EXPECT_EQ(0u, check_signature_internal(e.c(), params, hash.data(), signed_len, pub.data(), pub.size(), sig.data(),
                                             sig.size(), gost));
      KEY_MATERIAL* again = nullptr;
      ASSERT_TRUE(kcar_get_public_key(e.c(), e.h, k.spec, &again, nullptr));
      const uint8_t* p = nullptr;
      size_t n = 0;
      KeyMaterialPublicBytes(again, &p, &n);
      EXPECT_EQ(pub, Bytes(p, p + n));
      DestroyKeyMaterial(again);
      e.close();
      ASSERT_EQ(0u, e.open("\\\\.\\TESTCAR2\\k1", 0));
    }
    // No key file was ever opened: the keys live on the card.
    for (const testcar::Call& call : testcar::calls(kCard))
      if (call.code == READER_FUN_FILE_OPEN) {
        const uint32_t file = static_cast<uint32_t>(std::stoul(call.arg));
        EXPECT_TRUE(file != 1 && file != 2 && file != 4 && file != 5) << call.arg;
      }
  }
}

TEST(fkc, AWrongCardSignatureNeverLeaves) {
  CardEnv e;
  ASSERT_EQ(0u, e.open());
  ASSERT_EQ(0u, e.generate(0x2E49u, 2, crypt_params_curve_by_oid(&id_tc26_gost_3410_2012_256_paramSetA)));
  testcar::with(kCard, [](testcar::Carrier& c) { c.wrong_signature = true; });
  const Bytes hash = digest(0x8021u, "tampered");
  Bytes sig(64, 0xEE);
  size_t len = sig.size();
  RZ_CALL_CTX_* call = e.c();
  EXPECT_FALSE(kcar_create_full_fkc_signature(call, e.h, hash.data(), hash.size(), 0x8021u, nullptr, 2, sig.data(), &len));
  EXPECT_EQ(AZU_NTE_BAD_KEY, rGetLastError(call));
  EXPECT_EQ(Bytes(64, 0xEE), sig);
}

TEST(fkc, SigningRules) {
  CardEnv e;
  ASSERT_EQ(0u, e.open());
  ASSERT_EQ(0u, e.generate(0x2E49u, 2, crypt_params_curve_by_oid(&id_tc26_gost_3410_2012_256_paramSetA)));
  Bytes sig;
  // A 2012 key signs only its own hash algorithm; a key spec without a key fails.
  EXPECT_EQ(AZU_NTE_BAD_ALGID, e.sign(digest(0x801Eu, "x"), 0x801Eu, 2, sig));
  EXPECT_EQ(AZU_NTE_FAIL, e.sign(digest(0x8021u, "x"), 0x8021u, 1, sig));
  // The length is asked with a null buffer.
  const Bytes hash = digest(0x8021u, "x");
  size_t len = 0;
  EXPECT_TRUE(kcar_create_full_fkc_signature(e.c(), e.h, hash.data(), hash.size(), 0x8021u, nullptr, 2, nullptr, &len));
  EXPECT_EQ(64u, len);
  // Key spec and algorithm identifier rules of creation.
  KEY_MATERIAL* m = nullptr;
  EXPECT_EQ(AZU_NTE_BAD_ALGID, kcar_fkc_create_user_key(e.c(), e.h, nullptr, 0, nullptr, 0x6610u, 1, nullptr, nullptr, 0, &m));
  EXPECT_EQ(AZU_NTE_BAD_ALGID, kcar_fkc_create_user_key(e.c(), e.h, nullptr, 0, nullptr, 0x2E49u, 3, nullptr, nullptr, 0, &m));
}

TEST(fkc, ImportNeedsTheCarriersPermission) {
  LPCRYPT_PARAMS params = crypt_params_curve_by_oid(&id_tc26_gost_3410_2012_256_paramSetA);
  KEY_MATERIAL* key = nullptr;
  ASSERT_EQ(0u, GenerateEllipticKeyMaterial(params, 0xAA46u, &key));
  const uint8_t* p = nullptr;
  size_t n = 0;
  KeyMaterialPublicBytes(KeyMaterialGetPublic(key), &p, &n);
  const Bytes expected(p, p + n);
  {
    CardEnv refused(0x0100u | 0x0002u);
    ASSERT_EQ(0u, refused.open());
    KEY_MATERIAL* pub = nullptr;
    EXPECT_EQ(0x80100022u, kcar_fkc_create_user_key(refused.c(), refused.h, key, 0, params, 0xAA46u, 1, nullptr, nullptr, 0, &pub));
    EXPECT_EQ(0u, testcar::with(kCard, [](testcar::Carrier& c) { return c.keys[0].size(); }) == 0 ? 0u :
              testcar::with(kCard, [](testcar::Carrier& c) { return static_cast<uint32_t>(c.keys[0].begin()->second.size()); }));
  }
  CardEnv e;
  ASSERT_EQ(0u, e.open());
  KEY_MATERIAL* pub = nullptr;
  ASSERT_EQ(0u, kcar_fkc_create_user_key(e.c(), e.h, key, 0, params, 0xAA46u, 1, nullptr, nullptr, 0, &pub));
  KeyMaterialPublicBytes(pub, &p, &n);
  EXPECT_EQ(expected, Bytes(p, p + n));
  DestroyKeyMaterial(pub);
  // The card holds the same private value: its signature verifies with the imported public key.
  const Bytes hash = digest(0x8021u, "imported");
  Bytes sig;
  ASSERT_EQ(0u, e.sign(hash, 0x8021u, 1, sig));
  EXPECT_EQ(0u, check_signature_internal(e.c(), params, hash.data(), hash.size(), expected.data(), expected.size(),
                                         sig.data(), sig.size(), true));
  DestroyKeyMaterial(key);
}

TEST(fkc, AgreementMatchesTheSoftwareSideAndTheUkmIsBounded) {
  CardEnv e;
  ASSERT_EQ(0u, e.open());
  LPCRYPT_PARAMS params = crypt_params_curve_by_oid(&id_tc26_gost_3410_2012_256_paramSetA);
  Bytes card_pub;
  ASSERT_EQ(0u, e.generate(0xAA46u, 1, params, &card_pub));
  uint32_t mode = 9;
  ASSERT_TRUE(kcar_is_able_dh(e.c(), e.h, 1, &mode));
  EXPECT_EQ(2u, mode);
  KEY_MATERIAL* peer = nullptr;
  ASSERT_EQ(0u, GenerateEllipticKeyMaterial(params, 0xAA46u, &peer));
  const uint8_t* pp = nullptr;
  size_t pn = 0;
  KeyMaterialPublicBytes(KeyMaterialGetPublic(peer), &pp, &pn);
  // The peer's blob: a 16-byte header whose bit length field (offset 12) is 16 times the coordinate length.
  Bytes blob(16, 0);
  const uint32_t bits = static_cast<uint32_t>(pn * 8);
  std::memcpy(blob.data() + 12, &bits, 4);
  blob.insert(blob.end(), pp, pp + pn);
  const Bytes ukm = {1, 2, 3, 4, 5, 6, 7, 8};
  Bytes mask(32), out(32);
  for (size_t i = 0; i < mask.size(); ++i) mask[i] = static_cast<uint8_t>(0xA5 + 7 * i);
  ASSERT_EQ(0u, kcar_perform_dh(e.c(), e.h, 1, ukm.data(), ukm.size(), blob.data(), static_cast<uint32_t>(blob.size()),
                                out.size(), mask.data(), out.data()));
  // The software side of the same agreement.
  ELLIPTIC_POINT* y = nullptr;
  ASSERT_EQ(0u, CreateEllipticPoint_32(params, card_pub.data(), 32, card_pub.data() + 32, 32, &y));
  azu::SecureBytes k;
  ASSERT_EQ(0u, vko_gost3410_2012(peer, y, ukm.data(), ukm.size(), 0x8021u, k));
  DestroyEllipticPoint(y);
  for (size_t i = 0; i < 32; i += 4) {
    uint32_t v, m, kk;
    std::memcpy(&v, out.data() + i, 4);
    std::memcpy(&m, mask.data() + i, 4);
    std::memcpy(&kk, k.data() + i, 4);
    EXPECT_EQ(kk + m, v) << "word " << i / 4;
  }
  // A UKM over 16 bytes is refused before the card is asked.
  testcar::calls(kCard, true);
  const Bytes long_ukm(17, 1);
  EXPECT_EQ(AZU_ERROR_INVALID_PARAMETER,
            kcar_perform_dh(e.c(), e.h, 1, long_ukm.data(), long_ukm.size(), blob.data(),
                            static_cast<uint32_t>(blob.size()), out.size(), mask.data(), out.data()));
  for (uint32_t code : testcar::codes(kCard)) EXPECT_NE(READER_FUN_AGREEMENT, code);
  DestroyKeyMaterial(peer);
}

TEST(fkc, AgreementModes) {
  // Mode 2 listing only class 1: an 0xAA46 exchange key gets 0, a 2001 exchange key 2, a 2012
  // signature key without flag 0x2000 0.
  struct Case {
    ALG_ID alg;
    uint32_t spec;
    const ASN1OBJID* curve;
    uint32_t mode;
  };
  for (const Case& k : {Case{0xAA46u, 1, &id_tc26_gost_3410_2012_256_paramSetA, 0},
                        Case{0xAA24u, 1, &id_GostR3410_2001_ZudaveRoz_XchA_ParamSet, 2},
                        Case{0x2E49u, 2, &id_tc26_gost_3410_2012_256_paramSetA, 0}}) {
    CardEnv e(0x0100u | 0x0002u | 0x0040u | 0x0200u);
    ASSERT_EQ(0u, e.open());
    ASSERT_EQ(0u, e.generate(k.alg, k.spec, crypt_params_curve_by_oid(k.curve)));
    uint32_t mode = 9;
    ASSERT_TRUE(kcar_is_able_dh(e.c(), e.h, k.spec, &mode));
    EXPECT_EQ(k.mode, mode) << std::hex << k.alg;
  }
}

TEST(fkc, CarrierHashOfManyPiecesEqualsOnePiece) {
  CardEnv e;
  ASSERT_EQ(0u, e.open());
  Bytes data(300000);
  for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<uint8_t>(i * 31 + 7);
  kcar_op_lock(e.cp);
  void* h = nullptr;
  ASSERT_EQ(0u, car_hash_init(e.c(), e.h->prov, e.cp, 0x8021u, &h));
  for (size_t at = 0; at < data.size(); at += 70000) {
    size_t taken = 0;
    const size_t n = std::min<size_t>(70000, data.size() - at);
    ASSERT_EQ(0u, car_hash_data(e.c(), e.h->prov, e.cp, h, data.data() + at, n, &taken));
    EXPECT_EQ(n, taken);
  }
  uint8_t value[64];
  size_t len = sizeof value;
  ASSERT_EQ(0u, car_hash_getval(e.c(), e.h->prov, e.cp, h, value, &len));
  car_hash_destroy(e.c(), e.h->prov, e.cp, h);
  kcar_release_context(e.cp);
  EXPECT_EQ(digest(0x8021u, std::string(data.begin(), data.end())), Bytes(value, value + len));
}

TEST(fkc, RandomStatisticalTest) {
  Bytes counter(2048), zeros(2048, 0), good(2048);
  for (size_t i = 0; i < counter.size(); ++i) counter[i] = static_cast<uint8_t>(i);
  // A fixed sample from a well-mixed generator: a true random one fails the check now and then.
  std::mt19937 g(2048);
  for (uint8_t& b : good) b = static_cast<uint8_t>(g() >> 24);
  EXPECT_EQ(0, isGoodRandom(counter.data(), counter.size()));  // every value 8 times: the nibble test fails
  EXPECT_EQ(0, isGoodRandom(zeros.data(), zeros.size()));
  EXPECT_EQ(1, isGoodRandom(good.data(), good.size()));
  EXPECT_EQ(0, isGoodRandom(good.data(), 100));  // not a multiple of 128
}

TEST(fkc, CheckOfTheCardsGenerator) {
  struct Case {
    const char* rng;
    uint32_t block;
    uint32_t expected;
  };
  for (const Case& k : {Case{"good", 300, 0}, Case{"good", 256, 0}, Case{"counter", 256, AZU_NTE_PROVIDER_DLL_FAIL},
                        Case{"zero", 256, AZU_NTE_PROVIDER_DLL_FAIL}, Case{"good", 0, 0}}) {
    CardEnv e;
    ASSERT_EQ(0u, e.open());
    testcar::with(kCard, [&](testcar::Carrier& c) {
      c.rng = k.rng;
      c.rng_block = k.block;
    });
    testcar::calls(kCard, true);
    kcar_op_lock(e.cp);
    EXPECT_EQ(k.expected, check_card_rng(e.c(), e.h->prov, e.cp)) << k.rng << " " << k.block;
    kcar_release_context(e.cp);
    // A block that does not divide 2048 still fills exactly 2048 bytes a sample: the last request is
    // shorter. A true random sample fails the check now and then, so one or two more samples may follow.
    if (k.block == 300) {
      uint64_t asked = 0;
      for (const testcar::Call& call : testcar::calls(kCard))
        if (call.code == READER_FUN_GET_RANDOM) asked += std::stoul(call.arg);
      EXPECT_EQ(0u, asked % 2048) << asked;
      EXPECT_LE(asked, 3u * 2048);
      EXPECT_GE(asked, 2048u);
    }
  }
}

}  // namespace

namespace {

Bytes header_of() {
  return testcar::with(kCard, [](testcar::Carrier& c) { return c.data[0]["k1"][RDR_FILE_HEADER]; });
}

// A card with header files (no option 0x0100): the header is signed on the card, the key comes
// back from it after a reopen, and a header write that fails leaves the old header.key.
TEST(fkc, HeaderLayoutSignsTheHeaderOnTheCardAndKeepsItOnAFailedWrite) {
  CardEnv e(0x0002u | 0x0040u | 0x0400u);
  ASSERT_EQ(0u, e.open());
  LPCRYPT_PARAMS xch = crypt_params_curve_by_oid(&id_tc26_gost_3410_2012_256_paramSetA);
  Bytes pub;
  ASSERT_EQ(0u, e.generate(0xAA46u, 1, xch, &pub));
  const Bytes first = header_of();
  ASSERT_FALSE(first.empty());
  e.close();
  ASSERT_EQ(0u, e.open("\\\\.\\TESTCAR2\\k1", 0));
  KEY_MATERIAL* again = nullptr;
  ASSERT_TRUE(kcar_get_public_key(e.c(), e.h, 1, &again, nullptr));
  const uint8_t* p = nullptr;
  size_t n = 0;
  KeyMaterialPublicBytes(again, &p, &n);
  EXPECT_EQ(pub, Bytes(p, p + n));
  DestroyKeyMaterial(again);
  const Bytes hash = digest(0x8021u, "header layout");
  Bytes sig;
  ASSERT_EQ(0u, e.sign(hash, 0x8021u, 1, sig));
  EXPECT_EQ(0u, check_signature_internal(e.c(), xch, hash.data(), hash.size(), pub.data(), pub.size(), sig.data(),
                                         sig.size(), true));
  // The second key's header write fails on the card: the first header stays.
  testcar::Fault full;
  full.status = 0x70u;
  testcar::fault(kCard, READER_FUN_FILE_WRITE, full);
  EXPECT_NE(0u, e.generate(0x2E49u, 2, xch));
  EXPECT_EQ(first, header_of());
}

}  // namespace

namespace {

// A carrier without header files keeps the container's extensions in file 10: written when they
// are set, read back after a reopen, removed with the last of them; a damaged file fails the
// container's reading rather than reading as none.
TEST(fkc, ExtensionsLiveInFileTenOnACarrierWithoutHeaderFiles) {
  CardEnv e;
  ASSERT_EQ(0u, e.open());
  LPCRYPT_PARAMS sig = crypt_params_curve_by_oid(&id_tc26_gost_3410_2012_256_paramSetA);
  ASSERT_EQ(0u, e.generate(0xAA46u, 2, sig));
  auto file_ten = [] {
    return testcar::with(kCard, [](testcar::Carrier& c) {
      auto& folder = c.data[0]["k1"];
      auto it = folder.find(RDR_FILE_EXTENSIONS);
      return it == folder.end() ? std::optional<Bytes>() : std::optional<Bytes>(it->second);
    });
  };
  EXPECT_FALSE(file_ten());
  const uint8_t value[] = {0x04, 0x02, 0xAB, 0xCD};
  const KCAR_EXTENSION_ITEM set{"1.2.643.2.2.49.2", sizeof value, value};
  ASSERT_TRUE(kcar_set_extension(e.c(), e.h, &set, 1)) << std::hex << rGetLastError(e.c());
  ASSERT_TRUE(file_ten());
  std::vector<kcont::FileExtension> entries;
  ASSERT_EQ(0u, kcont::parse_extensions_file(file_ten()->data(), file_ten()->size(), entries));
  ASSERT_EQ(1u, entries.size());
  EXPECT_EQ("1.2.643.2.2.49.2", entries[0].oid_text);
  EXPECT_EQ(Bytes(value, value + sizeof value), entries[0].value);
  e.close();
  ASSERT_EQ(0u, e.open("\\\\.\\TESTCAR2\\k1", 0));
  KCAR_ENUM_EXTENSIONS* en = kcar_enum_extensions_open(e.c(), e.h);
  ASSERT_NE(nullptr, en);
  ASSERT_NE(KCAR_ENUM_EXTENSIONS_FAILED, en);
  ASN1OBJID oid{};
  uint32_t n = sizeof value;
  uint8_t got[sizeof value] = {};
  EXPECT_TRUE(kcar_enum_extensions_next(e.c(), en, &oid, &n, got));
  EXPECT_EQ("1.2.643.2.2.49.2", azu::asn1::oid_to_text(oid));
  EXPECT_EQ(Bytes(value, value + sizeof value), Bytes(got, got + n));
  kcar_enum_extensions_close(en);
  const KCAR_EXTENSION_ITEM remove{"1.2.643.2.2.49.2", 0, nullptr};
  ASSERT_TRUE(kcar_set_extension(e.c(), e.h, &remove, 1)) << std::hex << rGetLastError(e.c());
  EXPECT_FALSE(file_ten());
  e.close();
  testcar::with(kCard, [](testcar::Carrier& c) { c.data[0]["k1"][RDR_FILE_EXTENSIONS] = {0x05, 0x00, 0x00, 0x00, 0x01}; });
  ASSERT_EQ(0u, e.open("\\\\.\\TESTCAR2\\k1", 0));
  EXPECT_EQ(KCAR_ENUM_EXTENSIONS_FAILED, kcar_enum_extensions_open(e.c(), e.h));
  EXPECT_NE(0u, rGetLastError(e.c()));
}

// RSA keys on the card: a length outside the carrier's range and step is refused, the private
// operation answers what the public key turns back into the input (checked here with OpenSSL), a
// card answering a wrong block is caught by the completion check and nothing leaves, and the key
// comes back from the card after a reopen.
TEST(fkc, RsaPrivateOperationOnTheCardPassesTheCompletionCheck) {
  CardEnv e;
  ASSERT_EQ(0u, e.open());
  KEY_MATERIAL* pub = nullptr;
  EXPECT_EQ(0x80100022u, kcar_fkc_create_user_key(e.c(), e.h, nullptr, 1536u << 16, nullptr, 0xA400u, 1, nullptr,
                                                  nullptr, 0, &pub));
  ASSERT_EQ(0u, kcar_fkc_create_user_key(e.c(), e.h, nullptr, 1024u << 16, nullptr, 0xA400u, 1, nullptr, nullptr, 0,
                                         &pub));
  const uint8_t* der = nullptr;
  size_t der_len = 0;
  ASSERT_EQ(0u, KeyMaterialPublicBytes(pub, &der, &der_len));
  const Bytes spki(der, der + der_len);
  DestroyKeyMaterial(pub);
  const unsigned char* p = spki.data();
  RSA* rsa = d2i_RSAPublicKey(nullptr, &p, static_cast<long>(spki.size()));
  ASSERT_NE(nullptr, rsa);
  const BIGNUM *n = nullptr, *pe = nullptr;
  RSA_get0_key(rsa, &n, &pe, nullptr);
  ASSERT_EQ(128, BN_num_bytes(n));
  Bytes in(128, 0);
  for (size_t i = 1; i < in.size(); ++i) in[i] = static_cast<uint8_t>(i * 7 + 3);
  Bytes out(128, 0);
  ASSERT_TRUE(kcar_fkc_rsa_exptmod(e.c(), e.h, 1, nullptr, 0, in.data(), out.data(), out.size()))
      << std::hex << rGetLastError(e.c());
  BN_CTX* bn = BN_CTX_new();
  BIGNUM* s = BN_bin2bn(out.data(), static_cast<int>(out.size()), nullptr);
  BIGNUM* back = BN_new();
  ASSERT_EQ(1, BN_mod_exp(back, s, pe, n, bn));
  Bytes got(128, 0);
  BN_bn2binpad(back, got.data(), static_cast<int>(got.size()));
  EXPECT_EQ(in, got);
  BN_free(back);
  BN_free(s);
  BN_CTX_free(bn);
  RSA_free(rsa);
  testcar::with(kCard, [](testcar::Carrier& c) { c.wrong_signature = true; });
  Bytes wrong(128, 0xEE);
  EXPECT_FALSE(kcar_fkc_rsa_exptmod(e.c(), e.h, 1, nullptr, 0, in.data(), wrong.data(), wrong.size()));
  EXPECT_EQ(AZU_NTE_FAIL, rGetLastError(e.c()));
  EXPECT_EQ(Bytes(128, 0), wrong);
  testcar::with(kCard, [](testcar::Carrier& c) { c.wrong_signature = false; });
  e.close();
  ASSERT_EQ(0u, e.open("\\\\.\\TESTCAR2\\k1", 0));
  KEY_MATERIAL* again = nullptr;
  ASSERT_TRUE(kcar_get_public_key(e.c(), e.h, 1, &again, nullptr)) << std::hex << rGetLastError(e.c());
  ASSERT_EQ(0u, KeyMaterialPublicBytes(again, &der, &der_len));
  EXPECT_EQ(spki, Bytes(der, der + der_len));
  DestroyKeyMaterial(again);
}

// Option 0x1000: the card signs in two steps under one transaction identifier; the signature
// verifies as a plain one does, and the plain signature call is never made.
TEST(fkc, TwoStepSignature) {
  CardEnv e(0x0100u | 0x0002u | 0x1000u);
  ASSERT_EQ(0u, e.open());
  LPCRYPT_PARAMS params = crypt_params_curve_by_oid(&id_tc26_gost_3410_2012_256_paramSetA);
  Bytes pub;
  ASSERT_EQ(0u, e.generate(0x2E49u, 2, params, &pub));
  testcar::calls(kCard, true);
  const Bytes hash = digest(0x8021u, "two steps");
  Bytes sig;
  ASSERT_EQ(0u, e.sign(hash, 0x8021u, 2, sig));
  EXPECT_EQ(0u, check_signature_internal(e.c(), params, hash.data(), hash.size(), pub.data(), pub.size(), sig.data(),
                                         sig.size(), true));
  std::vector<uint32_t> steps;
  for (uint32_t code : testcar::codes(kCard))
    if (code == READER_FUN_SIGNATURE || code == READER_FUN_WEAK_SIGNATURE_1 || code == READER_FUN_WEAK_SIGNATURE_2)
      steps.push_back(code);
  EXPECT_EQ((std::vector<uint32_t>{READER_FUN_WEAK_SIGNATURE_1, READER_FUN_WEAK_SIGNATURE_2}), steps);
}

}  // namespace

namespace {

// The carrier's parameters through the core: the parameter sets for new keys (from its curve
// identifiers, which it answers instead of an OID list), its hardware store flags (0x80090029
// when it has none) and a container parameter.
TEST(fkc, CarrierParametersReachTheCard) {
  CardEnv e;
  ASSERT_EQ(0u, e.open());
  ASSERT_EQ(0u, e.generate(0x2E49u, 2, crypt_params_curve_by_oid(&id_tc26_gost_3410_2012_256_paramSetA)));
  uint32_t count = 0;
  ASSERT_EQ(0u, kcar_get_key_oids(e.c(), e.h, nullptr, &count));
  EXPECT_GE(count, 4u);
  std::vector<LPCRYPT_PARAMS> sets(count);
  uint32_t short_count = 1;
  EXPECT_EQ(AZU_ERROR_MORE_DATA, kcar_get_key_oids(e.c(), e.h, sets.data(), &short_count));
  EXPECT_EQ(count, short_count);
  ASSERT_EQ(0u, kcar_get_key_oids(e.c(), e.h, sets.data(), &count));
  for (LPCRYPT_PARAMS p : sets) EXPECT_NE(nullptr, p);

  uint32_t flags = 0;
  EXPECT_EQ(AZU_NTE_NOT_SUPPORTED, kcar_get_hardware_store_flags(e.c(), e.h, &flags));
  testcar::with(kCard, [](testcar::Carrier& c) { c.has_store_flags = true; });
  ASSERT_EQ(0u, kcar_set_hardware_store_flags(e.c(), e.h, 5));
  ASSERT_EQ(0u, kcar_get_hardware_store_flags(e.c(), e.h, &flags));
  EXPECT_EQ(5u, flags);

  const uint8_t value[4] = {7, 0, 0, 0};
  ASSERT_EQ(0u, kcar_set_container_param(e.c(), e.h, 8, value, sizeof value));
  EXPECT_EQ(4u, testcar::with(kCard, [](testcar::Carrier& c) { return c.container_params[8]; }));
  EXPECT_EQ(AZU_NTE_BAD_KEYSET_PARAM, kcar_set_container_param(e.c(), e.h, 11, value, sizeof value));
  EXPECT_EQ(AZU_NTE_BAD_KEYSET_PARAM, kcar_set_container_param(e.c(), e.h, 8, value, 3));
}

}  // namespace
