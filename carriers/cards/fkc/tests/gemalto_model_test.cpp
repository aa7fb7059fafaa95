// RFC 8133's example through the Gemalto and NXP modules and their card models: the host's side
// of the product with the example's alpha, the card's with its beta, on every parameter set the
// modules offer. The wire carries big-endian points, the card's u2 less Q_PW is the published
// beta*P, both sides end with one K, and the card's MAC_B is the one the host expects.
#include <algorithm>
#include <cstring>

#include "azu/crypto/ec.h"
#include "azu/crypto/key_material.h"
#include "azu/crypto/sespake.h"
#include "cards/fkc/gemalto_card.h"
#include "cards/fkc/sespake_examples.h"
#include "carriers/cards/fkcemu/state.h"
#include "harness.h"

using namespace fkctest;
using vcard::fkc::examples::Example;
using vcard::fkc::examples::kExamples;

namespace {

Bytes hx(const char* x, const char* y) {
  Bytes b = vcard::from_hex(x), c = vcard::from_hex(y);
  b.insert(b.end(), c.begin(), c.end());
  return b;
}
// X || Y, big-endian, of a point.
Bytes xy(const ELLIPTIC_POINT* p, size_t n) {
  uint8_t r[128] = {};
  EXPECT_EQ(convert_point_to_rdr(p, ELLIPTIC_FORM_WEIERSTRASS, r, nullptr), 0u);
  Bytes b(r, r + n);
  b.insert(b.end(), r + 64, r + 64 + n);
  return b;
}

struct Round {
  TSupSysContext_* ctx;
  uint32_t id;
  uint32_t status = 0;
};
uint32_t first_round(void* user, const uint8_t u1[128], uint32_t, uint8_t u2[128]) {
  auto* r = static_cast<Round*>(user);
  r->status = rdr_sespake_first_step(r->ctx, 0x20, r->id, const_cast<uint8_t*>(u1), u2);
  return r->status;
}

struct Points {
  ELLIPTIC_POINT *qpw = nullptr, *u1 = nullptr, *u2 = nullptr, *d = nullptr;
  KEY_MATERIAL* alpha = nullptr;
  ~Points() {
    for (ELLIPTIC_POINT* p : {qpw, u1, u2, d}) DestroyEllipticPoint(p);
    DestroyKeyMaterial(alpha);
  }
};

TEST(GemaltoModel, TheRfcExampleLogsInThroughTheModuleAndTheModel) {
  const Bytes salt_le = vcard::from_hex(vcard::fkc::examples::kSaltHex);
  const Bytes salt_card(salt_le.rbegin(), salt_le.rend());
  for (const char* kind : {"gemalto", "nxp"}) {
    for (const Example& e : kExamples) {
      if (e.set == 4 || e.set == 11) continue;  // not among the modules' parameter sets
      SCOPED_TRACE(std::string(kind) + " set " + std::to_string(e.set));
      auto card = vcard::fkc::make_gemalto_family(kind, "");
      vcard::fkc::Role& role = card->core().role(vcard::fkc::kRoleUser);
      role.set_password(e.set, vcard::fkc::examples::kPassword, 1, salt_card);
      role.set_beta(vcard::from_hex(e.beta));
      const bool gemalto = std::string(kind) == "gemalto";
      Bound b(gemalto ? "gemfkc" : "nxpfkc", std::move(card));
      ASSERT_EQ(rdr_select_applet(b.ctx, 0), 0u);

      uint32_t set = 0, cofactor = 9, prehash = 9;
      uint8_t salt[16] = {}, index = 0;
      ASSERT_EQ(rdr_get_sespake_full(b.ctx, 0x20, &set, salt, &index, &cofactor, &prehash), 0u);
      ASSERT_EQ(set, e.set);
      EXPECT_EQ(Bytes(salt, salt + 16), salt_card);
      std::reverse(salt, salt + 16);  // as the core turns it
      LPCRYPT_PARAMS params = carriers::fkcemu::curve_params(static_cast<uint8_t>(set), false);
      ASSERT_NE(params, nullptr);
      const size_t n = params->curve->coord_len;

      Points p;
      const char* pw = vcard::fkc::examples::kPassword;
      ASSERT_EQ(create_Qpw(pw, strlen(pw), prehash ? 1 : 0, params, salt, 16, index, &p.qpw), 0u);
      EXPECT_EQ(xy(p.qpw, n), hx(e.qpw_x, e.qpw_y));
      const Bytes alpha_be = vcard::from_hex(e.alpha);
      const Bytes alpha_le(alpha_be.rbegin(), alpha_be.rend());
      ASSERT_EQ(CreateKeyMaterial(alpha_le.data(), n, KEY_MATERIAL_KIND_PRIVATE, KEY_MATERIAL_MASK_MUL, params, &p.alpha),
                0u);
      ASSERT_EQ(create_u1(params, p.alpha, p.qpw, &p.u1), 0u);
      Round round{b.ctx, 0x01020304};
      ASSERT_EQ(perform_step1_sespake(p.u1, ELLIPTIC_FORM_WEIERSTRASS, first_round, &round, &p.u2), 0u);

      // The card was sent the session id and u1 as the host has it, and answered u2 after its
      // platform's leading byte; u2 less Q_PW is the published beta*P.
      const auto& step1 = b.host->transcript().exchanges().back();
      Bytes sent(step1.command.begin() + 5, step1.command.begin() + 5 + 4 + 2 * n);
      Bytes want{0x04, 0x03, 0x02, 0x01};
      const Bytes u1 = xy(p.u1, n), u2 = xy(p.u2, n);
      want.insert(want.end(), u1.begin(), u1.end());
      EXPECT_EQ(sent, want);
      EXPECT_EQ(Bytes(step1.reply.begin() + (gemalto ? 1 : 0), step1.reply.end() - 2), u2);
      ASSERT_EQ(EllipticPointSub(p.u2, p.qpw, &p.d), 0u);
      EXPECT_EQ(xy(p.d, n), hx(e.bp_x, e.bp_y));

      azu::SecureBytes K;
      int neutral = 0;
      ASSERT_EQ(make_sespake_key(params, cofactor ? 1 : 0, p.qpw, p.u2, p.alpha, K, &neutral), 0u);
      uint8_t mac_a[32], mac_b[32] = {}, expect_b[32];
      ASSERT_EQ(compute_sespake_hmac(1, K, index, salt, 16, p.u1, p.u2, static_cast<uint32_t>(n), mac_a), 0u);
      ASSERT_EQ(rdr_sespake_second_step(b.ctx, 0x20, round.id, mac_a, mac_b), 0u);
      ASSERT_EQ(compute_sespake_hmac(2, K, index, salt, 16, p.u1, p.u2, static_cast<uint32_t>(n), expect_b), 0u);
      EXPECT_EQ(Bytes(mac_b, mac_b + 32), Bytes(expect_b, expect_b + 32));
      EXPECT_EQ(Bytes(K.data(), K.data() + K.size()), role.K());
    }
  }
}

}  // namespace
