// SESPAKE against RFC 8133's published values through the modules and their card models, in the
// suite that gathers every check of those values.
#include <algorithm>
#include <cstring>

#include "../harness.h"
#include "azu/crypto/ec.h"
#include "azu/crypto/key_material.h"
#include "azu/crypto/sespake.h"
#include "carriers/cards/fkcemu/state.h"

using namespace fkctest;
using carriers::fkcemu::curve_params;

namespace {

// RFC 8133's example (parameter set 2, password "123456") through the module and the model: the
// card's record gives the example's salt, the host's Q_PW is the published one, the first step
// carries u1 = alpha*P - Q_PW as it is (points cross this card unreversed), the card's u2 less
// Q_PW is the published beta*P, and the card takes MAC_A and answers the MAC_B the host expects.
TEST(sespake, SmartParkModuleAndModelGiveTheRfc8133Example) {
  const std::string protocol_salt = "2923BE84E16CD6AE529049F1F1BBE9EB";
  Bytes card_salt = azu::test::from_hex(protocol_salt);
  std::reverse(card_salt.begin(), card_salt.end());
  const Bytes qpw_pub = azu::test::from_hex(
      "59495655D1E7C7424C622485F575CCF121F3122D274101E8AB734CC9C9A9B45E"
      "48D1C311D33C9B701F3B03618562A4A07A044E3AF31E3999E67B487778B53C62");
  const Bytes alpha_be = azu::test::from_hex("1F2538097D5A031FA68BBB43C84D12B3DE47B7061C0D5E24993E0C873CDBA6B3");
  const Bytes ap_pub = azu::test::from_hex(
      "BBC77CF42DC1E62D06227935379B4AA4D14FEA4F565DDF4CB4FA4D31579F9676"
      "8E16604A4AFDF28246684D4996274781F6CB80ABBBA1414C1513EC988509DABF");
  const Bytes bp_pub = azu::test::from_hex(
      "6097341C1BE388E83E7CA2DF47FAB86E2271FD942E5B7B2EB2409E49F742BC29"
      "C81AA48BDB4CA6FA0EF18B9788AE25FE30857AA681B3942217F9FED151BAB7D0");
  Bound b("smartparkfkc", vcard::make_card("fkc:smartpark,set=2,user=123456,salt=" +
                                          azu::test::to_hex(card_salt.data(), 16) +
                                          ",beta=DC497D9EF6324912FD367840EE509A2032AEDB1C0A890D133B45F596FCCBD45D"));
  uint32_t set = 0, va = 0, vb = 0;
  uint8_t salt[16] = {}, index = 0;
  ASSERT_EQ(rdr_get_sespake_full(b.ctx, 0x20, &set, salt, &index, &va, &vb), 0u);
  ASSERT_EQ(set, 2u);
  EXPECT_EQ(Bytes(salt, salt + 16), card_salt);
  std::reverse(salt, salt + 16);
  LPCRYPT_PARAMS params = curve_params(2, false);
  ASSERT_NE(params, nullptr);
  auto xy = [](const uint8_t (&rdr)[128]) {
    Bytes v(rdr, rdr + 32);
    v.insert(v.end(), rdr + 64, rdr + 96);
    return v;
  };
  ELLIPTIC_POINT *qpw = nullptr, *u1 = nullptr, *u2 = nullptr, *a = nullptr, *bp = nullptr;
  KEY_MATERIAL* alpha = nullptr;
  uint8_t r[128] = {}, u1r[128] = {}, u2r[128] = {}, mac_a[32], want[32], mac_b[32] = {};
  const Bytes alpha_le(alpha_be.rbegin(), alpha_be.rend());
  ASSERT_EQ(create_Qpw("123456", 6, 0, params, salt, 16, index, &qpw), 0u);
  ASSERT_EQ(convert_point_to_rdr(qpw, ELLIPTIC_FORM_WEIERSTRASS, r, nullptr), 0u);
  EXPECT_EQ(xy(r), qpw_pub);
  ASSERT_EQ(CreateKeyMaterial(alpha_le.data(), 32, KEY_MATERIAL_KIND_PRIVATE, KEY_MATERIAL_MASK_MUL, params, &alpha), 0u);
  ASSERT_EQ(create_u1(params, alpha, qpw, &u1), 0u);
  ASSERT_EQ(convert_point_to_rdr(u1, ELLIPTIC_FORM_WEIERSTRASS, u1r, nullptr), 0u);
  ASSERT_EQ(EllipticPointAdd(u1, qpw, &a), 0u);
  ASSERT_EQ(convert_point_to_rdr(a, ELLIPTIC_FORM_WEIERSTRASS, r, nullptr), 0u);
  EXPECT_EQ(xy(r), ap_pub);
  ASSERT_EQ(rdr_sespake_first_step(b.ctx, 0x20, 0x01020304, u1r, u2r), 0u);
  const Bytes& sent = b.host->transcript().exchanges().back().command;
  EXPECT_EQ(Bytes(sent.begin() + 9, sent.begin() + 73), xy(u1r));  // header, Lc, the id, then u1
  ASSERT_EQ(convert_rdr_to_point(params, ELLIPTIC_FORM_WEIERSTRASS, u2r, &u2), 0u);
  ASSERT_EQ(EllipticPointSub(u2, qpw, &bp), 0u);
  ASSERT_EQ(convert_point_to_rdr(bp, ELLIPTIC_FORM_WEIERSTRASS, r, nullptr), 0u);
  EXPECT_EQ(xy(r), bp_pub);
  azu::SecureBytes K;
  int neutral = 0;
  ASSERT_EQ(make_sespake_key(params, 0, qpw, u2, alpha, K, &neutral), 0u);
  ASSERT_EQ(compute_sespake_hmac(1, K, index, salt, 16, u1, u2, 32, mac_a), 0u);
  ASSERT_EQ(compute_sespake_hmac(2, K, index, salt, 16, u1, u2, 32, want), 0u);
  ASSERT_EQ(rdr_sespake_second_step(b.ctx, 0x20, 0x01020304, mac_a, mac_b), 0u);
  EXPECT_EQ(memcmp(mac_b, want, 32), 0);
  for (ELLIPTIC_POINT* p : {qpw, u1, u2, a, bp}) DestroyEllipticPoint(p);
  DestroyKeyMaterial(alpha);
}


}  // namespace
