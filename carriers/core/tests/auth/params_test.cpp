// Container parameters, header versions, key getters, signature confirmation and the presence
// check on the test carrier.
#include <gtest/gtest.h>

#include <vector>

#include "azu/crypto/ec.h"
#include "azu/status.h"
#include "kcar/carrier.h"
#include "kcar/keyset.h"
#include "kcar/lifecycle.h"
#include "kcar/params.h"
#include "../kcar_test.h"
#include "testcar.h"

namespace {

using kcartest::Env;
using Bytes = std::vector<uint8_t>;

struct ParamEnv {
  Env env;
  CONTAINER_HANDLE* h = nullptr;
  explicit ParamEnv(const std::string& extra = "") : env(testcar::config({"TESTCAR1"}) + extra) {
    testcar::reset();
    testcar::with("TESTCAR1", [](testcar::Carrier& c) {
      c.password_flags = 0x4;
      c.data[0]["s1.000"][3] = Bytes(16, 0);
    });
    EXPECT_NE(nullptr, env.manager());
  }
  ~ParamEnv() { close(); }
  RZ_CALL_CTX_* c() { return env.call(); }
  uint32_t open(uint32_t flags) {
    close();
    h = env.p->handle(flags);
    KCAR_CURRENT_PARAMS* cp = nullptr;
    RZ_CALL_CTX_* call = c();
    if (!kcar_open(call, h, "alpha", flags, &cp)) return rGetLastError(call);
    h->carrier = cp;
    return (flags & PROV_FLAG_NEWKEYSET) ? kcartest::set_new_password(call, h) : 0;
  }
  void close() {
    if (h != nullptr && h->carrier != nullptr) kcar_close(c(), h, h->carrier);
    h = nullptr;
  }
  uint32_t put_key(ALG_ID alg, uint32_t spec, LPCRYPT_PARAMS params = nullptr, uint32_t attributes2 = 0) {
    if (params == nullptr) params = get_def_curve_params_by_algid(nullptr, alg);
    KEY_MATERIAL* key = nullptr;
    if (GenerateEllipticKeyMaterial(params, alg, &key) != 0) return AZU_NTE_FAIL;
    RZ_CALL_CTX_* call = c();
    int ok = kcar_set_material(call, h, h->carrier, key, 0x1, params, alg, spec, nullptr, nullptr,
                               static_cast<uint64_t>(attributes2) << 32);
    DestroyKeyMaterial(key);
    return ok ? 0 : rGetLastError(call);
  }
  // The writes of container files since the last clear.
  size_t writes() {
    size_t n = 0;
    for (const testcar::Call& call : testcar::calls("TESTCAR1"))
      if (call.code == READER_FUN_FILE_WRITE) ++n;
    return n;
  }
};

TEST(params, KeySetListingAndKeyGetters) {
  ParamEnv t;
  ASSERT_EQ(0u, t.open(PROV_FLAG_NEWKEYSET));
  ASSERT_EQ(0u, t.put_key(CALG_GR3410_12_256, 2, nullptr, 0xAB00u));
  ASSERT_EQ(0u, t.put_key(0xAA46u, 1));
  ASSERT_EQ(0u, t.open(0));
  KCAR_KEYSET_ENUM e{};
  ASSERT_EQ(0u, kcar_get_keyset_enum(t.c(), t.h, &e));
  ASSERT_EQ(2u, e.count);
  EXPECT_EQ(1u, e.keys[0].kind);
  EXPECT_EQ(0xAA46u, e.keys[0].alg);
  EXPECT_EQ(2u, e.keys[1].kind);
  EXPECT_EQ(CALG_GR3410_12_256, e.keys[1].alg);
  ALG_ID alg = 0;
  EXPECT_TRUE(kcar_get_key_alg_id(t.c(), t.h, &alg, 2));
  EXPECT_EQ(CALG_GR3410_12_256, alg);
  uint32_t len = 0;
  EXPECT_TRUE(kcar_get_priv_keylen(t.c(), t.h, 2, &len));
  EXPECT_EQ(256u, len);
  uint32_t a = 0xF0F0F0F0u, b = 0;
  EXPECT_TRUE(kcar_get_attributes(t.c(), t.h, 2, 0xFu, &a, 0xFFFFFFFFu, &b));
  EXPECT_EQ(0xF0F0F0F1u, a);
  RZ_CALL_CTX_* call = t.c();
  EXPECT_FALSE(kcar_get_key_alg_id(call, t.h, &alg, 3));
  EXPECT_EQ(AZU_NTE_BAD_KEYSET, rGetLastError(call));
  // A false answer always carries a reason.
  call = t.c();
  EXPECT_FALSE(kcar_get_key_param(call, nullptr, 2, nullptr));
  EXPECT_EQ(AZU_ERROR_INVALID_PARAMETER, rGetLastError(call));
  LPCRYPT_PARAMS cipher = nullptr;
  EXPECT_EQ(0u, kcar_get_container_cipher_params(t.c(), t.h, &cipher));
  EXPECT_NE(nullptr, cipher);
  EXPECT_EQ(1, kcar_is_old_csp(t.c(), t.h));
}

TEST(params, HeaderVersions) {
  ParamEnv t;
  ASSERT_EQ(0u, t.open(PROV_FLAG_NEWKEYSET));
  ASSERT_EQ(0u, t.put_key(CALG_GR3410_12_256, 2));
  ASSERT_EQ(0u, t.open(0));
  uint32_t v = 0;
  ASSERT_EQ(0u, kcar_get_container_version(t.c(), t.h, &v));
  testcar::calls("TESTCAR1", true);
  EXPECT_EQ(0u, kcar_set_container_version(t.c(), t.h, v));
  EXPECT_EQ(0u, t.writes());
  EXPECT_EQ(AZU_NTE_BAD_DATA, kcar_set_container_version(t.c(), t.h, 1));
  const uint32_t other = v == 4 ? 2 : 4;
  ASSERT_EQ(0u, kcar_set_container_version(t.c(), t.h, other));
  ASSERT_EQ(0u, t.open(0));
  ASSERT_EQ(0u, kcar_get_container_version(t.c(), t.h, &v));
  EXPECT_EQ(other, v);
  // The key still signs after the rewrite.
  KEY_MATERIAL* priv = nullptr;
  KEY_MATERIAL* pub = nullptr;
  ASSERT_TRUE(kcar_get_material_with_public(t.c(), t.h, t.h->carrier, &priv, &pub, 2));
  EXPECT_EQ(0u, CheckKeyMaterial(priv));
  DestroyKeyMaterial(priv);
  DestroyKeyMaterial(pub);
}

TEST(params, EcdsaKeyKeepsVersionFour) {
  ParamEnv t;
  ASSERT_EQ(0u, t.open(PROV_FLAG_NEWKEYSET));
  static const ASN1OBJID p256 = azu::asn1::oid("1.2.840.10045.3.1.7");
  LPCRYPT_PARAMS curve = crypt_params_by_oid(CRYPT_PARAMS_CURVE_OTHER, &p256);
  ASSERT_NE(nullptr, curve);
  ASSERT_EQ(0u, t.put_key(CALG_ECDSA, 2, curve));
  ASSERT_EQ(0u, t.open(0));
  EXPECT_EQ(AZU_NTE_BAD_DATA, kcar_set_container_version(t.c(), t.h, 2));
}

TEST(params, CacheSizeLimits) {
  ParamEnv t;
  EXPECT_EQ(AZU_NTE_BAD_DATA, kcar_cache_size_set(t.c(), nullptr, 257, 0));
  uint32_t before[3];
  ASSERT_EQ(0u, kcar_cache_size_get(t.c(), nullptr, before));
  EXPECT_EQ(256u, before[1]);
  EXPECT_EQ(0u, kcar_cache_size_set(t.c(), nullptr, 256, 0x2000));
  uint32_t after[3];
  ASSERT_EQ(0u, kcar_cache_size_get(t.c(), nullptr, after));
  EXPECT_EQ(before[0], after[0]);
}

TEST(params, ContainerParameterChecks) {
  ParamEnv t;
  ASSERT_EQ(0u, t.open(PROV_FLAG_NEWKEYSET));
  const uint8_t text[] = "abc";
  const uint8_t four[4] = {1, 2, 3, 4};
  EXPECT_EQ(AZU_NTE_BAD_KEYSET_PARAM, kcar_set_container_param(t.c(), t.h, 11, four, 4));
  EXPECT_EQ(AZU_NTE_BAD_KEYSET_PARAM, kcar_set_container_param(t.c(), t.h, 1, text, 3));
  EXPECT_EQ(AZU_NTE_BAD_KEYSET_PARAM, kcar_set_container_param(t.c(), t.h, 8, four, 3));
  EXPECT_EQ(AZU_NTE_BAD_KEYSET_PARAM, kcar_set_container_param(t.c(), t.h, 0, four, 4));
  EXPECT_EQ(AZU_ERROR_INVALID_PARAMETER, kcar_set_container_param(t.c(), t.h, 8, nullptr, 4));
  uint8_t flags = 0xFF;
  ASSERT_EQ(0u, kcar_get_carrier_flags(t.c(), t.h, &flags));
  EXPECT_EQ(0u, flags & 0x08u);
}

// Signature confirmation: a hash that cannot be shown is refused, the data hash is taken, and a
// carrier without a display lets the signature go on.
TEST(params, ConfirmationOfSignatures) {
  ParamEnv t;
  ASSERT_EQ(0u, t.open(PROV_FLAG_NEWKEYSET));
  ASSERT_EQ(0u, t.put_key(CALG_GR3410_12_256, 2));
  ASSERT_EQ(0u, t.open(0));
  const Bytes long_hash(129, 1), hash(32, 2);
  EXPECT_EQ(0u, kcar_confirm_signature(t.c(), t.h, nullptr, CALG_GR3411_2012_256, long_hash.data(), 129));
  t.env.manager()->dtbs_display = 1;
  EXPECT_EQ(AZU_NTE_FAIL, kcar_confirm_signature(t.c(), t.h, nullptr, CALG_GR3411_2012_256, long_hash.data(), 129));
  EXPECT_EQ(0u, kcar_confirm_signature(t.c(), t.h, nullptr, 0x8054u, long_hash.data(), 129));
  EXPECT_EQ(0u, kcar_confirm_signature(t.c(), t.h, nullptr, CALG_GR3411_2012_256, hash.data(), 32));
  t.env.manager()->dtbs_display = 0;
  EXPECT_EQ(AZU_ERROR_INVALID_PARAMETER, kcar_confirm_signature(t.c(), nullptr, nullptr, 0, nullptr, 0));
}

// A removed carrier: checked containers ask for it (not inserted meanwhile), unless the
// configuration lets keys work without their carrier.
TEST(params, PresenceCheck) {
  struct Case {
    const char* config;
    uint32_t status;
  } cases[] = {
      {"", AZU_SCARD_W_REMOVED_CARD},
      {"[CONFIG\\Parameters]\nAllowWorkWithoutCarrier = long:1\n", 0},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.config);
    ParamEnv t(k.config);
    testcar::with("TESTCAR1", [](testcar::Carrier& c) { c.support_flags |= 0x1; });
    ASSERT_EQ(0u, t.open(PROV_FLAG_NEWKEYSET));
    kcar_op_lock(t.h->carrier);
    testcar::fault("TESTCAR1", READER_FUN_CONNECT_CARRIER, testcar::Fault{testcar::Fault::Status, 0x80100069u, 0, {}, true});
    testcar::fault("TESTCAR1", READER_FUN_LOCK, testcar::Fault{testcar::Fault::Status, 0x80100069u, 0, {}, true});
    EXPECT_EQ(k.status, int_kcar_check_carrier(t.c(), t.h, t.h->carrier));
    kcar_release_context(t.h->carrier);
    testcar::with("TESTCAR1", [](testcar::Carrier& c) { c.faults.clear(); });
  }
}

}  // namespace
