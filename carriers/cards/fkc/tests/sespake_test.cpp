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
#include "carriers/cards/fkcemu/fkcemu.h"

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

}  // namespace
