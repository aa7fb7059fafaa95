// The functional carriers' card core on its own: RFC 8133's example values with no host at all,
// the counters, and its keys against the openssl CLI.
#include "cards/fkc/fkc_core.h"
#include "cards/fkc/sespake_examples.h"

#include <gtest/gtest.h>

#include <openssl/bn.h>
#include <openssl/ec.h>

#include <algorithm>
#include <memory>
#include <string>

#include "cards/openssl_gost.h"
#include "test_support.h"

namespace {

using vcard::Bytes;
using vcard::fkc::FkcCardCore;
using vcard::fkc::kRoleAdmin;
using vcard::fkc::kRoleUser;

using vcard::fkc::examples::Example;
using vcard::fkc::examples::kExamples;

const Bytes kProtocolSalt = vcard::from_hex(vcard::fkc::examples::kSaltHex);

Bytes reversed(Bytes b) {
  std::reverse(b.begin(), b.end());
  return b;
}

// The test's own point arithmetic over the engine's curve (independent of the card core's).
struct Curve {
  std::unique_ptr<EC_GROUP, decltype(&EC_GROUP_free)> g;
  std::unique_ptr<BN_CTX, decltype(&BN_CTX_free)> ctx{BN_CTX_new(), &BN_CTX_free};
  std::size_t len;
  Curve(const Example& e, std::size_t n) : g(vcard::ossl::gost_curve_group(e.algorithm, e.paramset), &EC_GROUP_free), len(n) {}
  EC_POINT* point(const Bytes& xy) const {
    BIGNUM* x = BN_bin2bn(xy.data(), static_cast<int>(len), nullptr);
    BIGNUM* y = BN_bin2bn(xy.data() + len, static_cast<int>(len), nullptr);
    EC_POINT* p = EC_POINT_new(g.get());
    EXPECT_EQ(1, EC_POINT_set_affine_coordinates(g.get(), p, x, y, ctx.get()));
    BN_free(x), BN_free(y);
    return p;
  }
  Bytes xy(const EC_POINT* p) const {
    BIGNUM *x = BN_new(), *y = BN_new();
    EC_POINT_get_affine_coordinates(g.get(), p, x, y, ctx.get());
    Bytes out(2 * len);
    BN_bn2binpad(x, out.data(), static_cast<int>(len));
    BN_bn2binpad(y, out.data() + len, static_cast<int>(len));
    BN_free(x), BN_free(y);
    return out;
  }
  // a + sign * b
  Bytes add(const Bytes& a, const Bytes& b, bool subtract) const {
    EC_POINT *pa = point(a), *pb = point(b);
    if (subtract) EC_POINT_invert(g.get(), pb, ctx.get());
    EC_POINT_add(g.get(), pa, pa, pb, ctx.get());
    Bytes r = xy(pa);
    EC_POINT_free(pa), EC_POINT_free(pb);
    return r;
  }
  Bytes mul(const Bytes& p, const Bytes& k_be) const {
    EC_POINT* pp = point(p);
    BIGNUM* k = BN_bin2bn(k_be.data(), static_cast<int>(k_be.size()), nullptr);
    EC_POINT_mul(g.get(), pp, nullptr, pp, k, ctx.get());
    Bytes r = xy(pp);
    EC_POINT_free(pp), BN_free(k);
    return r;
  }
};

Bytes hx(const char* x, const char* y) {
  Bytes b = vcard::from_hex(x), c = vcard::from_hex(y);
  b.insert(b.end(), c.begin(), c.end());
  return b;
}

// The protocol form of a point: each coordinate little-endian.
Bytes protocol(const Bytes& xy) { return vcard::fkc::ordered_point(xy, vcard::fkc::Order::little); }

Bytes mac(uint8_t step, const Bytes& K, const Bytes& u1, const Bytes& u2) {
  Bytes m{step, 1};
  m.insert(m.end(), kProtocolSalt.begin(), kProtocolSalt.end());
  for (const Bytes* p : {&u1, &u2}) {
    Bytes q = protocol(*p);
    m.insert(m.end(), q.begin(), q.end());
  }
  return vcard::ossl::hmac("md_gost12_256", K.data(), K.size(), m);
}

// With no host at all: the card's verifier of the example's password and salt is the published
// Q_PW, and with the example's beta its u2 less Q_PW is the published beta*P. The example's alpha
// on the test's side then gives a K (without the cofactor, as the modules report it) whose MAC_A
// the card takes and whose MAC_B it answers, and the session that opens is keyed by that K.
TEST(sespake, CardCoreAloneGivesThePublishedVerifierAndU2) {
  for (const Example& e : kExamples) {
    SCOPED_TRACE(e.set);
    vcard::fkc::Options o = vcard::fkc::parse_options("set=" + std::to_string(e.set) + ",beta=" + e.beta);
    FkcCardCore card(o);
    vcard::fkc::Role& user = card.role(kRoleUser);
    user.set_cofactor(false);
    user.set_password(e.set, "123456", 1, reversed(kProtocolSalt));
    const std::size_t n = user.coord_len();
    Curve c(e, n);
    const Bytes qpw = hx(e.qpw_x, e.qpw_y);
    const auto& v = user.verifier().point;
    Bytes card_qpw(v.begin(), v.begin() + static_cast<long>(n));
    card_qpw.insert(card_qpw.end(), v.begin() + 64, v.begin() + 64 + static_cast<long>(n));
    EXPECT_EQ(qpw, card_qpw);

    const Bytes u1 = c.add(hx(e.ap_x, e.ap_y), qpw, true);
    auto step1 = card.first(kRoleUser, u1);
    ASSERT_EQ(0u, step1.status);
    EXPECT_EQ(hx(e.bp_x, e.bp_y), c.add(step1.data, qpw, true));

    const Bytes shared = c.mul(hx(e.bp_x, e.bp_y), vcard::from_hex(e.alpha));
    const Bytes K = vcard::ossl::digest("md_gost12_256", protocol(shared).data(), 2 * n);
    auto step2 = card.second(kRoleUser, mac(1, K, u1, step1.data));
    ASSERT_EQ(0u, step2.status);
    EXPECT_EQ(mac(2, K, u1, step1.data), step2.data);
    EXPECT_EQ(K, user.K());
    EXPECT_EQ(kRoleUser, card.session_role());
  }
}

// A wrong MAC_A costs the first two counters and leaves no session; when one reaches 0 the next
// first step is refused before any point is made; another role's counters stay.
TEST(sespake, WrongConfirmationsCountDownUntilTheRoleIsBlocked) {
  FkcCardCore card(vcard::fkc::parse_options("counters=2/10/10"));
  vcard::fkc::Role& user = card.role(kRoleUser);
  const std::size_t n = user.coord_len();
  ASSERT_EQ(32u, n);
  // Any point of the curve does for u1: the card's own Q_PW.
  Bytes u1(user.verifier().point.begin(), user.verifier().point.begin() + 32);
  u1.insert(u1.end(), user.verifier().point.begin() + 64, user.verifier().point.begin() + 96);
  for (uint32_t left : {1u, 0u}) {
    ASSERT_EQ(0u, card.first(kRoleUser, u1).status);
    EXPECT_EQ(0x8010006Bu, card.second(kRoleUser, Bytes(32, 0x11)).status);
    EXPECT_EQ(left, user.counters()[0]);
    EXPECT_EQ(8u + left, user.counters()[1]);
    EXPECT_EQ(0, card.session_role());
  }
  EXPECT_EQ(0x8010006Cu, card.first(kRoleUser, u1).status);
  EXPECT_EQ(2u, card.role(kRoleAdmin).counters()[0]);
  // A point off the curve is refused and costs nothing.
  u1.back() ^= 1;
  EXPECT_EQ(0x8010006Bu, card.first(kRoleAdmin, u1).status);
  EXPECT_EQ(2u, card.role(kRoleAdmin).counters()[0]);
}

TEST(cardcore, OptionsAreCheckedInOnePlace) {
  vcard::fkc::Options o = vcard::fkc::parse_options("user=u-1,admin=a-2,set=11,counters=3/4/5,no-admin-password,fdc=9/8",
                                                    {"fdc"});
  EXPECT_EQ("u-1", o.user);
  EXPECT_EQ("a-2", o.admin);
  EXPECT_EQ(11u, o.set);
  EXPECT_EQ(5u, o.counters[2]);
  EXPECT_TRUE(o.no_admin);
  EXPECT_FALSE(o.no_user);
  EXPECT_EQ("9/8", o.own.at("fdc"));
  FkcCardCore card(o);
  EXPECT_FALSE(card.role(kRoleAdmin).has_password());
  EXPECT_EQ(64u, card.role(kRoleUser).coord_len());
  for (const char* bad : {"set=5", "set=x", "index=2", "counters=1/2", "counters=1/2/3/4", "counters=1//3", "beta=0",
                          "fdc=1", "colour=red"})
    EXPECT_THROW(vcard::fkc::parse_options(bad), std::invalid_argument) << bad;
}

// The card's signature of a digest, given as the hash function wrote it, verifies with the
// openssl CLI over that file, and its agreement equals `pkeyutl -derive` with the same ukmhex.
TEST(cardcore, KeysAgreeWithTheOpensslCli) {
  azu::test::TempDir dir;
  FkcCardCore card(vcard::fkc::parse_options(""));
  ASSERT_TRUE(card.create_folder("c1") && card.select_folder("c1"));
  for (uint32_t curve : {2u, 4u, 10u}) {
    SCOPED_TRACE(curve);
    auto number = card.generate_key(curve);
    ASSERT_TRUE(number.has_value());
    auto key = card.key(*number);
    azu::test::write_file(dir.file("pub.pem"), key->public_pem());
    Bytes digest = vcard::ossl::digest(key->coord_len() == 32 ? "md_gost12_256" : "md_gost12_512",
                                       reinterpret_cast<const uint8_t*>("data"), 4);
    azu::test::write_file(dir.file("h.bin"), std::string(digest.begin(), digest.end()));
    Bytes rs = key->sign(digest);
    ASSERT_EQ(2 * key->coord_len(), rs.size());
    // The CLI takes s || r.
    const std::size_t half = rs.size() / 2;
    Bytes sr(rs.begin() + static_cast<long>(half), rs.end());
    sr.insert(sr.end(), rs.begin(), rs.begin() + static_cast<long>(half));
    azu::test::write_file(dir.file("sig"), std::string(sr.begin(), sr.end()));
    auto v = azu::test::run_openssl({"pkeyutl", "-verify", "-pubin", "-inkey", dir.file("pub.pem"), "-in",
                                     dir.file("h.bin"), "-sigfile", dir.file("sig")});
    EXPECT_TRUE(v.ok()) << v.output();
    if (key->coord_len() != 32) continue;
    vcard::rutoken::GostKey peer = vcard::rutoken::generate(curve == 4 ? 'E' : 'A');
    azu::test::write_file(dir.file("peer.pem"), vcard::rutoken::private_pem(peer, false));
    auto d = azu::test::run_openssl({"pkeyutl", "-derive", "-inkey", dir.file("peer.pem"), "-peerkey",
                                     dir.file("pub.pem"), "-pkeyopt", "ukmhex:0102030405060708"});
    ASSERT_TRUE(d.ok()) << d.output();
    EXPECT_EQ(Bytes(d.out.begin(), d.out.end()), key->agree(peer.pub, vcard::from_hex("0102030405060708")));
  }
  EXPECT_FALSE(card.generate_key(5).has_value());
}

}  // namespace
