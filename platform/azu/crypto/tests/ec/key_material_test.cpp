// Masked key material: the four rules under every operation, the refusals of the multiplicative
// rule, the word-wise additive rule, the wipe.
#include "azu/support/testing.h"
#include "ec_test_util.h"

using namespace ectest;

namespace {

struct Rule {
  const char* name;
  uint32_t mode;
  size_t len;
};
const Rule kRules[] = {
    {"Add32", KEY_MATERIAL_MASK_ADD32, 32},
    {"Xor", KEY_MATERIAL_MASK_XOR, 32},
    {"Mul", KEY_MATERIAL_MASK_MUL, 32},
    {"Add8", KEY_MATERIAL_MASK_ADD8, 32},
};

LPCRYPT_PARAMS curve_a() { return curve(id_GostR3410_2001_ZudaveRoz_A_ParamSet); }

// A key below q of curve A (top byte cleared).
Bytes key_bytes(size_t len) {
  Bytes k = random_bytes(len);
  k[len - 1] &= 0x3F;
  k[0] |= 1;
  return k;
}

Bytes unmask(const KEY_MATERIAL* m) {
  azu::SecureBytes k;
  EXPECT_EQ(UnmaskKeyMaterial(m, k), AZU_OK);
  return Bytes(k.begin(), k.end());
}

std::pair<Bytes, Bytes> masked(const KEY_MATERIAL* m) {
  azu::SecureBytes v, mk;
  EXPECT_EQ(GetKeyMaterialMasked(m, v, mk), AZU_OK);
  return {Bytes(v.begin(), v.end()), Bytes(mk.begin(), mk.end())};
}

class MaskRule : public ::testing::TestWithParam<Rule> {};

TEST_P(MaskRule, EveryOperationKeepsTheKey) {
  const Rule& r = GetParam();
  Bytes k = key_bytes(r.len);
  KEY_MATERIAL* m = nullptr;
  ASSERT_EQ(CreateKeyMaterial(k.data(), k.size(), KEY_MATERIAL_KIND_PRIVATE, r.mode, curve_a(), &m), AZU_OK);
  Km hold(m);
  EXPECT_EQ(CheckKeyMaterial(m), AZU_OK);
  // create / unmask: the value held is not the key
  EXPECT_EQ(unmask(m), k);
  auto [v0, m0] = masked(m);
  EXPECT_NE(v0, k);
  // duplicate + remask: V and M change, k stays
  KEY_MATERIAL* dup = nullptr;
  ASSERT_EQ(DuplicateKeyMaterialAndRemask(m, nullptr, &dup), AZU_OK);
  Km hd(dup);
  auto [v1, m1] = masked(dup);
  EXPECT_NE(v1, v0);
  EXPECT_NE(m1, m0);
  EXPECT_EQ(unmask(dup), k);
  // convert into every rule and back
  for (const Rule& to : kRules) {
    ASSERT_EQ(RemaskKeyMaterialAny(dup, to.mode, getQ32ByCRYPT_PARAMS(curve_a())), AZU_OK) << to.name;
    KEY_MATERIAL_INFO info;
    KeyMaterialGetInfo(dup, &info);
    EXPECT_EQ(info.mode, to.mode);
    EXPECT_EQ(unmask(dup), k) << r.name << " -> " << to.name;
    EXPECT_EQ(CheckKeyMaterial(dup), AZU_OK);
  }
  ASSERT_EQ(RemaskKeyMaterialAny(dup, r.mode, nullptr), AZU_OK);
  // set mask: the stored mask is the one given, k stays
  Bytes mask = key_bytes(r.len);
  ASSERT_EQ(SetKeyMaterialMask(dup, mask.data(), mask.size()), AZU_OK);
  auto [v2, m2] = masked(dup);
  EXPECT_EQ(m2, mask);
  EXPECT_EQ(unmask(dup), k);
  // the stored pair re-creates the key
  KEY_MATERIAL* again = nullptr;
  ASSERT_EQ(CreateKeyMaterialMasked(v2.data(), m2.data(), v2.size(), r.mode, curve_a(), &again), AZU_OK);
  Km ha(again);
  EXPECT_EQ(unmask(again), k);
  // truncate: the first 16 bytes of k ("cut"); the multiplicative rule goes to XOR
  ASSERT_EQ(TruncateKeyMaterial(again, 16), AZU_OK);
  EXPECT_EQ(unmask(again), Bytes(k.begin(), k.begin() + 16));
  KEY_MATERIAL_INFO info;
  KeyMaterialGetInfo(again, &info);
  EXPECT_EQ(info.mode, r.mode == KEY_MATERIAL_MASK_MUL ? KEY_MATERIAL_MASK_XOR : r.mode);
  EXPECT_EQ(info.length, 16u);
  EXPECT_EQ(CheckKeyMaterial(again), AZU_OK);
  EXPECT_EQ(TruncateKeyMaterial(again, 17), AZU_ERROR_INVALID_PARAMETER);
}

// The material, its stored value and mask, and every copy of k handed out lie in the secure arena.
TEST_P(MaskRule, MaterialAndItsCopiesLieInTheSecureArena) {
  const Rule& r = GetParam();
  Bytes k = key_bytes(r.len);
  KEY_MATERIAL* m = nullptr;
  ASSERT_EQ(CreateKeyMaterial(k.data(), k.size(), KEY_MATERIAL_KIND_PRIVATE, r.mode, curve_a(), &m), AZU_OK);
  Km hold(m);
  EXPECT_TRUE(support::testing::in_secure_arena(m));
  azu::SecureBytes v, mk, plain;
  ASSERT_EQ(GetKeyMaterialMasked(m, v, mk), AZU_OK);
  ASSERT_EQ(UnmaskKeyMaterial(m, plain), AZU_OK);
  for (const azu::SecureBytes* b : {&v, &mk, &plain}) EXPECT_TRUE(support::testing::in_secure_arena(b->data()));
}

INSTANTIATE_TEST_SUITE_P(KeyMaterial, MaskRule, ::testing::ValuesIn(kRules),
                         [](const auto& info) { return std::string(info.param.name); });

// The multiplicative rule holds only 0 < k < q with an invertible mask.
TEST(KeyMaterial, MultiplicativeRuleRefusesKeysOutsideTheGroupOrder) {
  LPCRYPT_PARAMS p = curve_a();
  Bytes q = rev(hex(p->curve->q));
  Bytes q_minus_1 = q;
  q_minus_1[0] -= 1;
  Bytes zero(32, 0), ff(32, 0xFF);
  KEY_MATERIAL* m = nullptr;
  EXPECT_EQ(CreateKeyMaterial(q.data(), 32, KEY_MATERIAL_KIND_PRIVATE, KEY_MATERIAL_MASK_MUL, p, &m),
            AZU_ERROR_INVALID_PARAMETER);
  EXPECT_EQ(CreateKeyMaterial(ff.data(), 32, KEY_MATERIAL_KIND_PRIVATE, KEY_MATERIAL_MASK_MUL, p, &m),
            AZU_ERROR_INVALID_PARAMETER);
  EXPECT_EQ(CreateKeyMaterial(zero.data(), 32, KEY_MATERIAL_KIND_PRIVATE, KEY_MATERIAL_MASK_MUL, p, &m),
            AZU_ERROR_INVALID_PARAMETER);
  EXPECT_EQ(CreateKeyMaterial(q_minus_1.data(), 32, KEY_MATERIAL_KIND_PRIVATE, KEY_MATERIAL_MASK_MUL, nullptr, &m),
            AZU_ERROR_INVALID_PARAMETER);  // no curve
  EXPECT_EQ(m, nullptr);
  ASSERT_EQ(CreateKeyMaterial(q_minus_1.data(), 32, KEY_MATERIAL_KIND_PRIVATE, KEY_MATERIAL_MASK_MUL, p, &m), AZU_OK);
  Km hold(m);
  EXPECT_EQ(unmask(m), q_minus_1);
  EXPECT_EQ(SetKeyMaterialMask(m, zero.data(), 32), AZU_ERROR_INVALID_PARAMETER);
  EXPECT_EQ(SetKeyMaterialMask(m, q.data(), 32), AZU_ERROR_INVALID_PARAMETER);
  EXPECT_EQ(unmask(m), q_minus_1);  // a refused mask changes nothing
  KEY_MATERIAL* bad = nullptr;
  EXPECT_EQ(CreateKeyMaterialMasked(q_minus_1.data(), zero.data(), 32, KEY_MATERIAL_MASK_MUL, p, &bad),
            AZU_ERROR_INVALID_PARAMETER);
  // an XOR key at or above q cannot become multiplicative
  KEY_MATERIAL* x = nullptr;
  ASSERT_EQ(CreateKeyMaterial(ff.data(), 32, KEY_MATERIAL_KIND_PRIVATE, KEY_MATERIAL_MASK_XOR, p, &x), AZU_OK);
  Km hx(x);
  EXPECT_EQ(RemaskKeyMaterialAny(x, KEY_MATERIAL_MASK_MUL, nullptr), AZU_ERROR_INVALID_PARAMETER);
  EXPECT_EQ(unmask(x), ff);
}

// Word-wise additive masking: FFFFFFFF + 00000001 wraps inside its word and carries nothing into
// the next one, in both directions (the token import subtracts word by word).
TEST(KeyMaterial, AdditiveRuleCarriesNothingBetweenWords) {
  Bytes k = hex("FFFFFFFF 00000000 12345678 FFFFFFFF");
  Bytes mask = hex("01000000 00000000 00000000 01000000");
  KEY_MATERIAL* m = nullptr;
  ASSERT_EQ(CreateKeyMaterial(k.data(), k.size(), KEY_MATERIAL_KIND_PRIVATE, KEY_MATERIAL_MASK_ADD32, nullptr, &m),
            AZU_OK);
  Km hold(m);
  ASSERT_EQ(SetKeyMaterialMask(m, mask.data(), mask.size()), AZU_OK);
  auto [v, mk] = masked(m);
  EXPECT_EQ(to_hex(v), "00000000000000001234567800000000");
  KEY_MATERIAL* back = nullptr;
  ASSERT_EQ(CreateKeyMaterialMasked(v.data(), mask.data(), v.size(), KEY_MATERIAL_MASK_ADD32, nullptr, &back), AZU_OK);
  Km hb(back);
  EXPECT_EQ(unmask(back), k);
  // a trailing partial word wraps on its own bytes
  Bytes k6 = hex("FFFFFFFF FFFF"), m6 = hex("01000000 0100");
  KEY_MATERIAL* p6 = nullptr;
  ASSERT_EQ(CreateKeyMaterial(k6.data(), 6, KEY_MATERIAL_KIND_PRIVATE, KEY_MATERIAL_MASK_ADD32, nullptr, &p6), AZU_OK);
  Km h6(p6);
  ASSERT_EQ(SetKeyMaterialMask(p6, m6.data(), 6), AZU_OK);
  EXPECT_EQ(to_hex(masked(p6).first), "000000000000");
  EXPECT_EQ(unmask(p6), k6);
}

TEST(KeyMaterial, DestroyWipesValueAndMask) {
  size_t before = support::testing::wiped_bytes();
  KEY_MATERIAL* m = nullptr;
  Bytes k = key_bytes(32);
  ASSERT_EQ(CreateKeyMaterial(k.data(), 32, KEY_MATERIAL_KIND_PRIVATE, KEY_MATERIAL_MASK_MUL, curve_a(), &m), AZU_OK);
  size_t created = support::testing::wiped_bytes();
  DestroyKeyMaterial(m);
  EXPECT_GE(support::testing::wiped_bytes() - created, 64u);  // V and M
  EXPECT_GT(created, before);  // the working copy of k was wiped as well
}

TEST(KeyMaterial, PublicKeyDerivedAndChecked) {
  LPCRYPT_PARAMS p = curve(id_tc26_gost_3410_2012_256_paramSetA);
  KEY_MATERIAL* key = nullptr;
  ASSERT_EQ(GenerateEllipticKeyMaterial(p, CALG_GR3410_12_256, &key), AZU_OK);
  Km hold(key);
  EXPECT_EQ(CheckKeyMaterial(key), AZU_OK);
  // the same key under the additive rule derives the same public key
  KEY_MATERIAL* add = nullptr;
  ASSERT_EQ(DuplicateKeyMaterialAndRemask(key, nullptr, &add), AZU_OK);
  Km ha(add);
  ASSERT_EQ(RemaskKeyMaterialAny(add, KEY_MATERIAL_MASK_ADD32, nullptr), AZU_OK);
  KEY_MATERIAL* pub = nullptr;
  ASSERT_EQ(public_from_private(add, &pub), AZU_OK);
  Km hp(pub);
  const uint8_t* b;
  size_t n;
  ASSERT_EQ(KeyMaterialPublicBytes(pub, &b, &n), AZU_OK);
  EXPECT_EQ(Bytes(b, b + n), public_bytes(key));
  // a public key of another key is found out
  KEY_MATERIAL* other = nullptr;
  ASSERT_EQ(GenerateEllipticKeyMaterial(p, CALG_GR3410_12_256, &other), AZU_OK);
  Km ho(other);
  KEY_MATERIAL* wrong = nullptr;
  ASSERT_EQ(DuplicateKeyMaterialAndRemask(KeyMaterialGetPublic(other), nullptr, &wrong), AZU_OK);
  KeyMaterialSetPublic(key, wrong);
  EXPECT_EQ(CheckKeyMaterial(key), AZU_NTE_BAD_DATA);
}

}  // namespace
