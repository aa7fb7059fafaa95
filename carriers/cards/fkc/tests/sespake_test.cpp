// SESPAKE logins on the emulated card: the host's side of the exchange against the card's, the
// tries a wrong password costs, the PIN login the SESPAKE mode refuses, and the session a login
// opens (the core's side of secure messaging runs against it end to end in emulator-e2e.sh).
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "azu/crypto/ec.h"
#include "azu/crypto/sespake.h"
#include "carriers/cards/fkcemu/card.h"
#include "azu/crypto/key_material.h"
#include "carriers/cards/fkcemu/fkcemu.h"
#include "harness.h"

using namespace carriers::fkcemu;

namespace {

uint16_t status(const Bytes& a) { return a.size() < 2 ? 0 : static_cast<uint16_t>(a[a.size() - 2] << 8 | a.back()); }

Bytes command(uint8_t ins, uint8_t p1, uint8_t p2, const Bytes& data) {
  Bytes c{0x00, ins, p1, p2, static_cast<uint8_t>(data.size())};
  c.insert(c.end(), data.begin(), data.end());
  return c;
}

// The role's part of a SESPAKE selection answer: parameter set, point index, salt (card order).
struct Part {
  uint8_t paramset = 0, index = 0;
  Bytes salt;
};

Part part_of(const Bytes& answer, uint8_t base) {
  Part p;
  for (size_t i = 2; i + 2 <= answer.size() - 2; i += 2 + answer[i + 1]) {
    if (answer[i] == base) p.paramset = answer[i + 2];
    if (answer[i] == base + 1) p.index = answer[i + 2];
    if (answer[i] == base + 3) p.salt.assign(answer.begin() + i + 2, answer.begin() + i + 2 + answer[i + 1]);
  }
  return p;
}

class sespake : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/fkcemu-sespake-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    home = tmpl;
    setenv("VELMORAGOST_HOME", home.c_str(), 1);
    ASSERT_EQ(create_card("c1", "user-pass", "admin-pass"), 0u);
    card = std::make_unique<EmulatedCard>("c1");
    card->begin_transaction();
    const std::string id = "applet-1";
    Bytes sel{0x03, 0x01};
    sel.insert(sel.end(), id.begin(), id.end());
    sel.push_back(0);
    selection = card->transmit(command(0xA4, 0x04, 0x00, sel));
    ASSERT_EQ(status(selection), 0x9000);
  }
  void TearDown() override {
    card->end_transaction();
    card.reset();
    remove_card("c1");
    std::system(("rm -rf '" + home + "'").c_str());
    unsetenv("VELMORAGOST_HOME");
  }

  // One exchange as the host runs it; the status of the second step, and whether MAC_B matched.
  uint16_t login(uint8_t first_p1, uint8_t part_base, const std::string& password, bool& mac_b_ok) {
    mac_b_ok = false;
    const Part p = part_of(selection, part_base);
    LPCRYPT_PARAMS params = curve_params(p.paramset, false);
    EXPECT_NE(params, nullptr);
    if (params == nullptr || p.salt.size() != 16) return 0;
    const size_t n = params->curve->coord_len;
    const Bytes salt(p.salt.rbegin(), p.salt.rend());
    ELLIPTIC_POINT *qpw = nullptr, *u1 = nullptr, *u2 = nullptr;
    KEY_MATERIAL* alpha = nullptr;
    uint8_t u1r[128] = {}, u2r[128] = {};
    EXPECT_EQ(create_Qpw(password.data(), password.size(), 0, params, salt.data(), 16, p.index, &qpw), 0u);
    EXPECT_EQ(create_alpha(nullptr, params, &alpha), 0u);
    EXPECT_EQ(create_u1(params, alpha, qpw, &u1), 0u);
    EXPECT_EQ(convert_point_to_rdr(u1, ELLIPTIC_FORM_WEIERSTRASS, u1r, nullptr), 0u);
    Bytes d{1, 2, 3, 4};
    d.insert(d.end(), u1r, u1r + n);
    d.insert(d.end(), u1r + 64, u1r + 64 + n);
    const Bytes a1 = card->transmit(command(0x80, first_p1, 0x01, d));
    EXPECT_EQ(status(a1), 0x9000);
    uint16_t st = 0;
    if (a1.size() == 2 * n + 2) {
      memcpy(u2r, a1.data(), n);
      memcpy(u2r + 64, a1.data() + n, n);
      azu::SecureBytes K;
      int neutral = 0;
      uint8_t mac_a[32] = {}, want[32] = {};
      EXPECT_EQ(convert_rdr_to_point(params, ELLIPTIC_FORM_WEIERSTRASS, u2r, &u2), 0u);
      EXPECT_EQ(make_sespake_key(params, 1, qpw, u2, alpha, K, &neutral), 0u);
      EXPECT_EQ(compute_sespake_hmac(1, K, p.index, salt.data(), 16, u1, u2, n, mac_a), 0u);
      EXPECT_EQ(compute_sespake_hmac(2, K, p.index, salt.data(), 16, u1, u2, n, want), 0u);
      Bytes m{1, 2, 3, 4};
      m.insert(m.end(), mac_a, mac_a + 32);
      const Bytes a2 = card->transmit(command(0x80, first_p1 + 0x10, 0x00, m));
      st = status(a2);
      mac_b_ok = a2.size() == 34 && memcmp(a2.data(), want, 32) == 0;
    }
    DestroyEllipticPoint(qpw);
    DestroyEllipticPoint(u1);
    DestroyEllipticPoint(u2);
    DestroyKeyMaterial(alpha);
    return st;
  }

  std::string home;
  std::unique_ptr<EmulatedCard> card;
  Bytes selection;
};

TEST_F(sespake, TheSelectionNamesBothRolesVerifiersAndNoPassword) {
  for (uint8_t base : {0x20, 0x30}) {
    const Part p = part_of(selection, base);
    EXPECT_EQ(p.paramset, kSespakeParamset);
    EXPECT_EQ(p.index, 1);
    EXPECT_EQ(p.salt.size(), 16u);
  }
  EXPECT_NE(part_of(selection, 0x20).salt, part_of(selection, 0x30).salt);  // a fresh salt per role
}

TEST_F(sespake, TheRightPasswordLogsInAndConfirmsTheCard) {
  bool mac_b_ok = false;
  EXPECT_EQ(login(0x40, 0x20, "user-pass", mac_b_ok), 0x9000);
  EXPECT_TRUE(mac_b_ok);
  EXPECT_EQ(login(0x60, 0x30, "admin-pass", mac_b_ok), 0x9000);
  EXPECT_TRUE(mac_b_ok);
}

TEST_F(sespake, AWrongPasswordCostsATryAndTheRightOneRestoresThem) {
  bool mac_b_ok = true;
  EXPECT_EQ(login(0x40, 0x20, "admin-pass", mac_b_ok), 0x63C9);
  EXPECT_FALSE(mac_b_ok);
  EXPECT_EQ(login(0x40, 0x20, "wrong", mac_b_ok), 0x63C8);
  EXPECT_EQ(login(0x40, 0x20, "user-pass", mac_b_ok), 0x9000);
  EXPECT_TRUE(mac_b_ok);
  EXPECT_EQ(login(0x40, 0x20, "wrong", mac_b_ok), 0x63C9);  // back to the full count, less this one
}

TEST_F(sespake, ASecondStepWithoutAFirstAndAPinLoginAreRefused) {
  Bytes m{1, 2, 3, 4};
  m.resize(36, 0);
  EXPECT_EQ(status(card->transmit(command(0x80, 0x50, 0x00, m))), 0x6985);
  const Bytes pin{0x20, 'u', 's', 'e', 'r', '-', 'p', 'a', 's', 's'};
  EXPECT_EQ(status(card->transmit(command(0x20, 0x00, 0x00, pin))), 0x6985);
}

TEST_F(sespake, TheCardReportsTheRolesKindAndItsCounters) {
  const Bytes type = card->transmit(command(0xCA, 0x01, 0xC0, {0, 0, 0, 0x20}));
  ASSERT_EQ(type.size(), 6u);
  EXPECT_EQ(type[3], 0x23);  // the user's password, proved by an exchange
  bool mac_b_ok = false;
  EXPECT_EQ(login(0x40, 0x20, "wrong", mac_b_ok), 0x63C9);
  const Bytes counters = card->transmit(command(0xCA, 0x01, 0x80, {}));
  ASSERT_EQ(counters.size(), 14u);
  EXPECT_EQ(counters[0], 9);
  EXPECT_EQ(card->transmit(command(0xCA, 0x01, 0x40, {}))[0], 10);  // the administrator's are untouched
}

// The login holds only under its session: a plain command that needs it is refused, and a secure
// command that does not open ends the session (the host then logs in again).
TEST_F(sespake, ALoginCountsOnlyUnderItsSession) {
  const Bytes folder{0x85, 0x03, 0x01, 'f', '1'};
  Bytes forged{0x84, 0x00, 0x00, 0x00, 0x0C};
  forged.resize(17, 0x5A);
  EXPECT_EQ(card->transmit(forged), (Bytes{0x69, 0x88}));  // no session yet
  bool mac_b_ok = false;
  ASSERT_EQ(login(0x40, 0x20, "user-pass", mac_b_ok), 0x9000);
  EXPECT_EQ(status(card->transmit(command(0xE0, 0x00, 0x00, folder))), 0x6702);
  EXPECT_EQ(card->transmit(forged), (Bytes{0x69, 0x88}));
  EXPECT_EQ(card->transmit(forged), (Bytes{0x69, 0x88}));  // the session is gone
  EXPECT_EQ(status(card->transmit(command(0xCA, 0x01, 0x14, {}))), 0x9000);  // queries stay plain
}

// RFC 8133's example (password "123456", its salt, alpha and beta, curve 2001-A) through the
// Rutoken module and its card model: the host's side is the product's, the card's the kit's. The
// token takes each coordinate least significant byte first, the salt and the MACs as they are.
TEST_F(sespake, RutokenModuleAndModelFollowThePublishedExample) {
  const std::string protocol_salt = "2923BE84E16CD6AE529049F1F1BBE9EB";
  const std::string card_salt = "EBE9BBF1F1499052AED66CE184BE2329";
  const std::string qpw_x = "59495655D1E7C7424C622485F575CCF121F3122D274101E8AB734CC9C9A9B45E",
                    qpw_y = "48D1C311D33C9B701F3B03618562A4A07A044E3AF31E3999E67B487778B53C62",
                    alpha = "1F2538097D5A031FA68BBB43C84D12B3DE47B7061C0D5E24993E0C873CDBA6B3",
                    beta = "DC497D9EF6324912FD367840EE509A2032AEDB1C0A890D133B45F596FCCBD45D",
                    bp_x = "6097341C1BE388E83E7CA2DF47FAB86E2271FD942E5B7B2EB2409E49F742BC29",
                    bp_y = "C81AA48BDB4CA6FA0EF18B9788AE25FE30857AA681B3942217F9FED151BAB7D0";
  fkctest::Bound b("rutokenfkc", vcard::make_card("fkc:rutoken,set=2,user=123456,beta=" + beta + ",salt=" + card_salt));
  ASSERT_EQ(rdr_select_applet(b.ctx, 0), 0u);
  uint32_t flags = 0, set = 0, va = 0, vb = 0;
  ASSERT_EQ(rdr_all_password_flags(b.ctx, &flags), 0u);
  uint8_t salt[16], index = 0;
  ASSERT_EQ(rdr_get_sespake_full(b.ctx, 0x20, &set, salt, &index, &va, &vb), 0u);
  ASSERT_EQ(set, 2u);
  EXPECT_EQ(azu::test::to_hex(salt, 16, true), card_salt);

  LPCRYPT_PARAMS params = curve_params(2, false);
  ASSERT_NE(params, nullptr);
  const vcard::Bytes psalt = azu::test::from_hex(protocol_salt);
  ELLIPTIC_POINT *qpw = nullptr, *u1 = nullptr, *u2 = nullptr, *qa = nullptr;
  KEY_MATERIAL* a = nullptr;
  ASSERT_EQ(create_Qpw("123456", 6, 0, params, psalt.data(), 16, 1, &qpw), 0u);
  uint8_t q[128] = {}, u1r[128] = {}, u2r[128] = {}, bpr[128] = {};
  ASSERT_EQ(convert_point_to_rdr(qpw, ELLIPTIC_FORM_WEIERSTRASS, q, nullptr), 0u);
  EXPECT_EQ(azu::test::to_hex(q, 32, true) + azu::test::to_hex(q + 64, 32, true), qpw_x + qpw_y);
  vcard::Bytes alpha_le = azu::test::from_hex(alpha);
  std::reverse(alpha_le.begin(), alpha_le.end());
  ASSERT_EQ(CreateKeyMaterial(alpha_le.data(), 32, KEY_MATERIAL_KIND_PRIVATE, KEY_MATERIAL_MASK_MUL, params, &a), 0u);
  ASSERT_EQ(create_u1(params, a, qpw, &u1), 0u);
  ASSERT_EQ(convert_point_to_rdr(u1, ELLIPTIC_FORM_WEIERSTRASS, u1r, nullptr), 0u);

  // Step 1: u1 goes out reversed; the card's u2 comes back reversed, and u2 - Q_PW is beta * P.
  ASSERT_EQ(rdr_sespake_first_step(b.ctx, 0x20, 0x0A0B0C0D, u1r, u2r), 0u);
  const auto& sent = b.host->transcript().exchanges().back();
  vcard::Bytes want{0x80, 0x24, 0x03, 0x00, 0x4C, 0x67, 0x04, 0x0D, 0x0C, 0x0B, 0x0A, 0x66, 0x40};
  want.insert(want.end(), std::make_reverse_iterator(u1r + 32), std::make_reverse_iterator(u1r));
  want.insert(want.end(), std::make_reverse_iterator(u1r + 96), std::make_reverse_iterator(u1r + 64));
  want.insert(want.end(), {0x70, 0x02, 0xF0, 0x02, 0x00});
  EXPECT_EQ(azu::test::to_hex(sent.command.data(), sent.command.size(), true), azu::test::to_hex(want.data(), want.size(), true));
  ASSERT_EQ(sent.reply.size(), 68u);
  vcard::Bytes back(u2r, u2r + 32);
  std::reverse(back.begin(), back.end());
  EXPECT_EQ(azu::test::to_hex(sent.reply.data() + 2, 32, true), azu::test::to_hex(back.data(), 32, true));
  ASSERT_EQ(convert_rdr_to_point(params, ELLIPTIC_FORM_WEIERSTRASS, u2r, &u2), 0u);
  ASSERT_EQ(EllipticPointSub(u2, qpw, &qa), 0u);
  ASSERT_EQ(convert_point_to_rdr(qa, ELLIPTIC_FORM_WEIERSTRASS, bpr, nullptr), 0u);
  EXPECT_EQ(azu::test::to_hex(bpr, 32, true) + azu::test::to_hex(bpr + 64, 32, true), bp_x + bp_y);

  // Step 2: MAC_A as the host makes it; the card's MAC_B is the host's, so both hold one K.
  azu::SecureBytes K;
  int neutral = 0;
  uint8_t mac_a[32] = {}, mac_b[32] = {}, got[32] = {};
  ASSERT_EQ(make_sespake_key(params, 0, qpw, u2, a, K, &neutral), 0u);
  ASSERT_EQ(compute_sespake_hmac(1, K, 1, psalt.data(), 16, u1, u2, 32, mac_a), 0u);
  ASSERT_EQ(compute_sespake_hmac(2, K, 1, psalt.data(), 16, u1, u2, 32, mac_b), 0u);
  ASSERT_EQ(rdr_sespake_second_step(b.ctx, 0x20, 0x0A0B0C0D, mac_a, got), 0u);
  EXPECT_EQ(azu::test::to_hex(got, 32, true), azu::test::to_hex(mac_b, 32, true));
  EXPECT_EQ(azu::test::to_hex(b.host->transcript().exchanges().back().command.data() + 7, 32, true),
            azu::test::to_hex(mac_a, 32, true));
  for (ELLIPTIC_POINT* p : {qpw, u1, u2, qa}) DestroyEllipticPoint(p);
  DestroyKeyMaterial(a);
}

}  // namespace
