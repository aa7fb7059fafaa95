// The functional carriers' card core on its own: RFC 8133's example values with no host at all,
// the counters, and its keys against the openssl CLI.
#include "cards/fkc/fkc_core.h"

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

// RFC 8133 appendix B: Q_PW of PW "123456" with the salt below and Q_1, the products alpha*P and
// beta*P of the example's alpha and beta (big-endian hexadecimal), per curve of the carriers'
// parameter-set numbering.
struct Example {
  uint32_t set;
  const char *algorithm, *paramset;
  const char *qpw_x, *qpw_y, *alpha, *ap_x, *ap_y, *beta, *bp_x, *bp_y;
};

const Example kExamples[] = {
    {2, "gost2001", "A", "59495655D1E7C7424C622485F575CCF121F3122D274101E8AB734CC9C9A9B45E",
     "48D1C311D33C9B701F3B03618562A4A07A044E3AF31E3999E67B487778B53C62",
     "1F2538097D5A031FA68BBB43C84D12B3DE47B7061C0D5E24993E0C873CDBA6B3",
     "BBC77CF42DC1E62D06227935379B4AA4D14FEA4F565DDF4CB4FA4D31579F9676",
     "8E16604A4AFDF28246684D4996274781F6CB80ABBBA1414C1513EC988509DABF",
     "DC497D9EF6324912FD367840EE509A2032AEDB1C0A890D133B45F596FCCBD45D",
     "6097341C1BE388E83E7CA2DF47FAB86E2271FD942E5B7B2EB2409E49F742BC29",
     "C81AA48BDB4CA6FA0EF18B9788AE25FE30857AA681B3942217F9FED151BAB7D0"},
    {1, "gost2001", "B", "6DC2AE26BC691FCA5A73D9C452790D15E34BA5404D92955B914C8D2662ABB985",
     "3B02AAA9DD65AE30C335CED12F3154BBAC059F66B088306747453EDF6E5DB077",
     "499D72B90299CAB0DA1F8BE19D9122F622A13B32B730C46BD0664044F2144FAD",
     "61D6F916DB717222D74877F179F7EBEF7CD4D24D8C1F523C048E34A1DF30F8DD",
     "3EC48863049CFCFE662904082E78503F4973A4E105E2F1B18C69A5E7FB209000",
     "0F69FF614957EF83668EDC2D7ED614BE76F7B253DB23C5CC9C52BF7DF8F4669D",
     "33BC6F7E9C0BA10CFB2B72546C327171295508EA97F8C8BA9F890F2478AB4D6C",
     "75D57B396C396F492F057E9222CCC686437A2AAD464E452EF426FC8EEED1A4A6"},
    {3, "gost2001", "C", "945821DAF91E158B839939630655A3B21FF3E146D27041E86C05650EB3B46B59",
     "3A0C2816AC97421FA0E879605F17F0C9C3EB734CFF196937F6284438D70BDC48",
     "3A54AC3F19AD9D0B1EAC8ACDCEA70E581F1DAC33D13FEAFD81E762378639C1A8",
     "96B7F09C94D297C257A7DA48364C0076E59E48D221CBA604AE111CA3933B446A",
     "54E4953D86B77ECCEB578500931E822300F7E091F79592CA202A020D762C34A6",
     "448781782BF7C0E52A1DD9E6758FD3482D90D3CFCCF42232CF357E59A4D49FD4",
     "4B9C0AB55A938121F282F48A2CC4396EB16E7E0068B495B0C1DD4667786A3EB7",
     "223460AA8E09383E9DF9844C5A0F2766484738E5B30128A171B69A77D9509B96"},
    {9, "gost2012_512", "A",
     "0C0AB53D0E0A9C607CAD758F558915A0A7DC5DC87B45E9A58FDDF30EC3385960283E030CD322D9E46B070637785FD49D2CD711F46807A24C40AF9A42C8E2D740",
     "DF93A8012B86D3A3D4F8A4D487DA15FC739EB31B20B3B0E8C8C032AAF8072C6337CF7D5B404719E5B4407C41D9A3216A08CA69C271484E9ED72B8AAA52E28B8B",
     "3CE54325DB52FE798824AEAD11BB16FA766857D04A4AF7D468672F16D90E7396046A46F815693E85B1CE5464DA9270181F82333B0715057BBE8D61D400505F0E",
     "B93093EB0FCC463239B7DF276E09E592FCFC9B635504EA4531655D76A0A3078E2B4E51CFE2FA400CC5DE9FBE369DB204B3E8ED7EDD85EE5CCA654C1AED70E396",
     "809770B8D910EA30BD2FA89736E91DC31815D2D9B31128077EEDC371E9F69466F497DC64DD5B1FADC587F860EE256109138C4A9CD96B628E65A8F590520FC882",
     "B5C286A79AA8E97EC0E19BC1959A1D15F12F8C97870BA9D68CC12811A56A3BB11440610825796A49D468CDC9C2D02D76598A27973D5960C5F50BCE28D8D345F4",
     "238B38644E440452A99FA6B93D9FD7DA0CB83C32D3C1E3CFE5DF5C3EB0F9DB91E588DAEDC849EA2FB867AE855A21B4077353C0794716A6480995113D8C20C7AF",
     "B2273D5734C1897F8D15A7008B862938C8C74CA7E877423D95243EB7EBD02FD2C456CF9FC956F078A59AA86F19DD1075E5167E4ED35208718EA93161C530ED14"},
    {10, "gost2012_512", "B",
     "7D03E65B8050D1E12CBB601A17B9273B0E728F5021CD47C8A4DD822E4627BA5F9C696286A2CDDA9A065509866B4DEDEDC4A118409604AD549F87A60AFA621161",
     "16037DAD45421EC50B00D50BDC6AC3B85348BC1D3A2F85DB27C3373580FEF87C2C743B7ED30F22BE22958044E716F93A61CA3213A361A2797A16A3AE62957377",
     "715E893FA639BF341296E0623E6D29DADF26B163C278767A7982A989462A3863FE12AEF8BD403D59C4DC4720570D4163DB0805C7C10C4E818F9CB785B04B9997",
     "10C479EA1C04D3C2C02B0576A9C42D96226FF033C1191436777F66916030D87D02FB93738ED7669D07619FFCE7C1F3C4DB5E5DF49E2186D6FA1E2EB5767602B9",
     "039F6044191404E707F26D59D979136A831CCE43E1C5F0600D1DDF8F39D0CA3D52FBD943BF04DDCED1AA2CE8F5EBD7487ACDEF239C07D015084D796784F35436",
     "30FA8C2B4146C2DBBE82BED04D7378877E8C06753BD0A0FF71EBF2BEFE8DA8F3DC0836468E2CE7C5C961281B6505140F8407413F03C2CB1D201EA1286CE30E6D",
     "34C0149E7BB91AE377B02573FCC48AF7BFB7B16DEB8F9CE870F384688E3241A3A868588CC0EF4364CCA67D17E3260CD82485C202ADC76F895D5DF673B1788E67",
     "608E944929BD643569ED5189DB871453F13333A1EAF82B2FE1BE8100E775F13DD9925BD317B63BFAF05024D4A738852332B64501195C1B2EF789E34F23DDAFC5"},
    {4, "gost2012_256", "TCA", "DBF99827078956812FA48C6E695DF589DEF1D18A2D4D35A96D75BF6854237629",
     "9FDDD48BFBC57BEE1DA0CFF282884F284D471B388893C48F5ECB02FC18D67589",
     "147B72F6684FB8FD1B418A899F7DBECAF5FCE60B13685BAA95328654A7F0707F",
     "33FBAC14EAE538275A769417829C431BD9FA622B6F02427EF55BD60EE6BC2888",
     "22F2EBCF960A82E6CDB4042D3DDDA511B2FBA925383C2273D952EA2D406EAE46",
     "30D5CFADAA0E31B405E6734C03EC4C5DF0F02F4BA25C9A3B320EE6453567B4CB",
     "2B2D89FAB735433970564F2F28CFA1B57D640CB902BC6334A538F44155022CB2",
     "10EF6A82EEF1E70F942AA81D6B4CE5DEC0DDB9447512962874870E6F2849A96F"},
    {11, "gost2012_512", "C",
     "0185AE6271A81BB7F236A955F7CAA26FB63849813C0287D96C83A15AE6B6A86467AB13B6D88CE8CD7DC2E5B97FF5F28FAC2C108F2A3CF3DB5515C9E6D7D210E8",
     "ED0220F92EF771A71C64ECC77986DB7C03D37B3E2AB3E83F32CE5E074A762EC08253C9E2102B87532661275C4B1D16D2789CDABC58ACFDF7318DE70AB64F09B8",
     "332F930421D14CFE260042159F18E49FD5A54167E94108AD80B1DE60B13DE7999A34D611E63F3F870E5110247DF8EC7466E648ACF385E52CCB889ABF491EDFF0",
     "561655966D52952E805574F4281F1ED3A2D498932B00CBA9DECB42837F09835BFFBFE2D84D6B6B242FE7B57F92E1A6F2413E12DDD6383E4437E13D72693469AD",
     "F6B18328B2715BD7F4178615273A36135BC0BF62F7D8BB9F080164AD36470AD03660F51806C64C6691BADEF30F793720F8E3FEAED631D6A54A4C372DCBF80E82",
     "38481771E7D054F96212686B613881880BD8A6C89DDBC656178F014D2C093432A033EE10415F13A160D44C2AD61E6E2E05A7F7EC286BCEA3EA4D4D53F8634FA2",
     "B7C5818687083433BC1AFF61CB5CA79E38232025E0C1F123B8651E62173CE6873F3E6FFE7281C2E45F4F524F66B0C263616ED08FD210AC4355CA3292B51D71C3",
     "497F14205DBDC89BDDAF50520ED3B1429AD30777310186BE5E68070F016A44E0C766DB08E8AC23FBDFDE6D675AA4DF591EB18BA0D348DF7AA40973A2F1DCFA55"},
};

const Bytes kProtocolSalt = vcard::from_hex("2923BE84E16CD6AE529049F1F1BBE9EB");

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
