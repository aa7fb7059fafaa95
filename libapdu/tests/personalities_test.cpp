// The family file systems, PIN layers and key objects against the kit's token personalities
// (model "etoken"), through the real transport and the in-process host: the carrier's container
// layout, tries, the GOST-2 must-change road, on-card keys, the faults on small fixtures, hostile
// answers and the freed-secret scans.
#include <gtest/gtest.h>

#include <random>
#include <set>

#include "cards/card.h"
#include "cards/etoken/token_state.h"
#include "freed_secrets.h"
#include "libapdu/applet.h"
#include "libapdu/file_ops.h"
#include "libapdu/pin_etoken.h"
#include "libapdu/token.h"
#include "token_fixture.h"
#include "personality_fixture.h"

using namespace apdutest;
using namespace libapdu;

namespace {

Bytes pattern(size_t n, uint8_t seed) {
  Bytes b(n);
  for (size_t i = 0; i < n; ++i) b[i] = uint8_t(seed + i * 7);
  return b;
}

// A container with a private file of 300 bytes: made, written, read back and listed.
void containerWalk(On& t) {
  FileCreatePath(t.a(), {0xE00E, 0xCC00}, FileMakeDirInfo(t.a()));
  t.fs().select({0xE00E, 0xCC00});
  t.fs().create(0xF002, FileMakeFileInfo(t.a(), 300, true), Bytes{});
  t.fs().select({0xE00E, 0xCC00, 0xF002});
  t.fs().write(pattern(300, 3), 0);
  Bytes b(300);
  t.fs().read(b, 0);
  t.fs().select({0xE00E, 0xCC00});
  t.fs().list(1);
}

struct Family {
  const char* name;
  const char* spec;
  uint16_t type;
  bool fs2;
  bool needsLogin;
  const char* pin = "12345678";
};
const Family kFamilies[] = {
    {"datastore", "jacarta", applet_type::dataStore, false, true},
    {"datastore v2", "jacarta", applet_type::dataStore, true, true},
    {"gost", "jacarta-gost", applet_type::gost, false, true},
    {"gost2", "jacarta", applet_type::gost2, false, true},
    {"fkn", "jacarta-fkn,user-auth", applet_type::fkn, false, false},
    {"java", "java", applet_type::java, false, true, "1234567890"},
    {"java fips", "java,fips", applet_type::java, false, true, "1234567890"},
    {"zivud", "zivud", applet_type::zivud, false, true, "1234567890"},
    {"pro16", "pro16", applet_type::pro, false, true},
    {"pro42", "pro42", applet_type::pro, false, true},
    {"pro42 fips", "pro42,fips", applet_type::pro, false, true},
};
// The families whose hostile-answer runs cover the file system alone (the challenge-response
// families run their own script in etoken_layers_test.cpp).
bool fileSystemOnly(const Family& f) {
  return f.type != applet_type::java && f.type != applet_type::zivud && f.type != applet_type::pro;
}
const Path kContainer{0xE00E, 0x0B00, 0xCC00};
const std::pair<uint16_t, uint16_t> kFiles[] = {{0xF001, 88}, {0xF002, 80}, {0xF003, 4096}, {0xF004, 88},
                                                {0xF005, 80}, {0xF006, 296}, {0xF007, 8}};
Path in(uint16_t fid) {
  Path p = kContainer;
  p.push_back(fid);
  return p;
}

void writeLayout(On& t) {
  FileCreatePath(t.a(), kContainer, FileMakeDirInfo(t.a()));
  for (auto [fid, size] : kFiles) {
    t.fs().select(kContainer);
    t.fs().create(fid, FileMakeFileInfo(t.a(), size, fid == 0xF001 || fid == 0xF002), Bytes{});
  }
  t.fs().select(in(0xF003));
  t.fs().write(pattern(4096, 1), 0);
  t.fs().select(in(0xF002));
  t.fs().write(pattern(80, 2), 0);
}

}  // namespace

TEST(fs, ContainerLayoutOnEveryFamily) {
  for (const Family& f : kFamilies) {
    SCOPED_TRACE(f.name);
    On t(f.spec, f.type, f.fs2);
    if (f.needsLogin) t.login(f.pin);
    writeLayout(t);
    t.fs().select(kContainer);
    std::vector<uint16_t> want;
    for (auto [fid, size] : kFiles) want.push_back(fid);
    EXPECT_EQ(t.fs().list(1), want);
    t.fs().select(in(0xF003));
    EXPECT_EQ(FileRead(t.a()), pattern(4096, 1));
    t.fs().write(pattern(10, 9), 4000);  // a part rewritten
    Bytes part(12);
    t.fs().read(part, 3999);
    EXPECT_EQ(part[0], pattern(4096, 1)[3999]);
    EXPECT_EQ(Bytes(part.begin() + 1, part.begin() + 11), pattern(10, 9));
    // A new session without a login: the private file is refused, the tree is there.
    t.card.reset();
    t.open();
    t.fs().select({0xE00E, 0x0B00});
    EXPECT_EQ(t.fs().list(2), std::vector<uint16_t>{0xCC00});
    t.fs().select(in(0xF002));
    EXPECT_NE(t.fs().info().readAccess, 0);
    Bytes b(80);
    if (f.needsLogin) {
      EXPECT_EQ(raised([&] { t.fs().read(b, 0); }), 0x6900u);
      t.login(f.pin);
      t.fs().select(in(0xF002));  // a challenge-response login reads the salt file
    }
    t.fs().read(b, 0);
    EXPECT_EQ(b, pattern(80, 2));
    FileDeletePath(t.a(), kContainer);
    t.fs().select({0xE00E, 0x0B00});
    EXPECT_TRUE(t.fs().list(2).empty());
  }
}

TEST(fs, StateAfterOperationsOnThePersonalities) {
  // DataStore: after remove, info still reports the removed file.
  On d("jacarta", applet_type::dataStore);
  d.login();
  FileCreatePath(d.a(), {0xE00E}, FileMakeDirInfo(d.a()));
  d.fs().select({0xE00E});
  d.fs().create(0xF001, FileMakeFileInfo(d.a(), 20, false), Bytes{});
  d.fs().select({0xE00E, 0xF001});
  d.fs().remove();
  EXPECT_EQ(d.fs().info().size, 20);
  EXPECT_EQ(raised([&] { d.fs().select({0xE00E, 0xF001}); }), 0x6A82u);
  // GOST-2: a select answer that is no 7-byte record leaves a reset description.
  On g("jacarta,fault=804C8002@1:truncate=1", applet_type::gost2);
  g.login();
  FileCreatePath(g.a(), {0xE00E}, FileMakeDirInfo(g.a()));  // its first select is cut to 6 bytes
  g.fs().select({0xE00E});
  EXPECT_EQ(g.fs().info().type, 2);
  // Before any select the PIN layers report the reset value.
  On p("jacarta", applet_type::gost2);
  EXPECT_EQ(p.token->pin().info().triesLeft, 255);
}

TEST(fs, FaultsMendedOnPersonalities) {
  // Records numbered from 256: the root's children would alias, so they are refused.
  On d("jacarta,record-base=256", applet_type::dataStore);
  d.login();
  EXPECT_EQ(raised([&] { FileCreatePath(d.a(), {0xE00E}, FileMakeDirInfo(d.a())); }), 0x6400u);
  // The second format holds record numbers below 512 only.
  On v("jacarta,record-base=512", applet_type::dataStore, true);
  v.login();
  EXPECT_EQ(raised([&] { FileCreatePath(v.a(), {0xE00E}, FileMakeDirInfo(v.a())); }), 0x6400u);
  v.card.reset();
  v.open();
  v.fs().select({});  // the record was deleted again: an empty root
  EXPECT_TRUE(v.fs().list(2).empty());
}

TEST(pin, TriesFallBlockAndResetOnEveryFamily) {
  struct Case { const char* spec; uint16_t type; uint32_t wrong, blocked; } cases[] = {
      {"jacarta,tries=3", applet_type::dataStore, 0x6300, 0x6983},
      {"jacarta-gost,tries=3", applet_type::gost, 0x6300, 0x6983},
      {"jacarta,tries=3", applet_type::gost2, 0x6300, 0x6983},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.type);
    On t(c.spec, c.type);
    IAppPin& p = t.token->pin();
    EXPECT_EQ(p.info().verified, 16);
    EXPECT_EQ(raised([&] { t.login("99999999"); }), c.wrong);
    EXPECT_EQ(p.info().triesLeft, 2);
    p.select(p.pathUser());
    EXPECT_EQ(p.info().triesLeft, 2);
    t.login();
    EXPECT_EQ(p.info().triesLeft, 3);
    EXPECT_EQ(p.info().verified, 255);
    p.logout();
    p.select(p.pathUser());
    EXPECT_EQ(p.info().verified, 0);
    EXPECT_EQ(raised([&] { t.login("99999999"); }), c.wrong);
    EXPECT_EQ(raised([&] { t.login("99999999"); }), c.wrong);
    EXPECT_EQ(raised([&] { t.login("99999999"); }), c.blocked);
    EXPECT_EQ(raised([&] { t.login(); }), c.blocked);
    t.card.reset();  // the counters are card state
    t.open();
    EXPECT_EQ(raised([&] { t.login(); }), c.blocked);
  }
}

TEST(pin, Gost2MustChangeAndGostDoubleChange) {
  On g("jacarta,must-change", applet_type::gost2);
  EXPECT_EQ(raised([&] { g.login(); }), 0x671Fu);
  IAppPin& p = g.token->pin();
  p.select(p.pathUser());
  EXPECT_EQ(p.info().verified, 255);
  p.change(Bytes{'2', '2', '2', '2', '2', '2', '2', '2'});
  g.card.reset();
  g.open();
  g.login("22222222");
  EXPECT_EQ(g.token->pin().info().verified, 255);

  On o("jacarta-gost", applet_type::gost);
  o.login();
  o.token->pin().change(Bytes{'2', '2', '2', '2', '2', '2', '2', '2'});
  o.token->pin().change(Bytes{'3', '3', '3', '3', '3', '3', '3', '3'});
  o.card.reset();
  o.open();
  o.login("33333333");
  o.token->pin().logout();
  EXPECT_EQ(raised([&] { o.token->pin().logout(); }), 0u);  // 6E01: nobody was logged in
}

// The kit's byte vectors are plain ones.
vcard::Bytes plain(const Bytes& b) { return vcard::Bytes(b.begin(), b.end()); }
Bytes wiped(const vcard::Bytes& b) { return Bytes(b.begin(), b.end()); }

TEST(keys, OnCardKeysOfBothKindsOnGost2AndFkn) {
  struct Case { const char* spec; uint16_t type; bool login; } cases[] = {
      {"jacarta", applet_type::gost2, true}, {"jacarta-fkn,user-auth", applet_type::fkn, false}};
  for (auto& c : cases) {
    SCOPED_TRACE(c.type);
    On t(c.spec, c.type);
    if (c.login) t.login();
    IAppCrypto& k = t.token->crypto();
    for (uint8_t kind : {1, 2}) {
      uint8_t asked = kind;
      uint8_t n = k.genKeyPair(asked, false);
      uint8_t three = 3;
      const Bytes pub = k.getPublicKey(three, n);
      EXPECT_EQ(pub.size(), 64u);
      const Bytes list = k.getListCryptObjects(three, n);
      ASSERT_GE(list.size(), 4u);
      EXPECT_EQ(list[0], n);
      EXPECT_EQ(list[1], kind);
      // The engine verifies the card's r||s of the big-endian hash with the card's x||y.
      Bytes hash(32);
      for (size_t i = 0; i < hash.size(); ++i) hash[i] = uint8_t(0x11 + 7 * i);
      Bytes sig = k.signUseHashData(n, {}, hash, false);
      ASSERT_EQ(sig.size(), 64u);
      EXPECT_TRUE(vcard::etoken::GostKey::verify(kind, plain(pub), plain(hash), plain(sig)));
      sig[5] ^= 0x01;
      EXPECT_FALSE(vcard::etoken::GostKey::verify(kind, plain(pub), plain(hash), plain(sig)));
      // The peer: a key of the engine's own; agreement kind 0 looks the card key's kind up, and
      // the engine recomputes the key from the peer's side.
      const auto peer = vcard::etoken::GostKey::generate(kind);
      uint8_t zero = 0;
      const Bytes ukm{1, 2, 3, 4, 5, 6, 7, 8};
      const Bytes kek = k.genAgreementKey(wiped(peer->publicKey()), ukm, n, zero);
      EXPECT_EQ(kek.size(), 32u);
      EXPECT_EQ(kek, wiped(peer->agree(plain(pub), plain(ukm))));
      // Two keys of the card agree with each other too.
      uint8_t other = k.genKeyPair(asked, false);
      EXPECT_EQ(k.genAgreementKey(k.getPublicKey(three, other), ukm, n, zero),
                k.genAgreementKey(pub, ukm, other, zero));
      k.removeKeyPair(n, 3);
      k.removeKeyPair(other, 3);
      EXPECT_EQ(raised([&] { k.getPublicKey(three, n); }), 0x6A82u);
    }
  }
  // Without the user PIN nothing is generated.
  On g("jacarta", applet_type::gost2);
  uint8_t kind = 2;
  EXPECT_EQ(raised([&] { g.token->crypto().genKeyPair(kind, false); }), 0x6900u);
}

TEST(fs, HostileAnswersRaiseOnlyLibraryStatuses) {
  const std::set<uint32_t> allowed{0x6200, 0x6281, 0x6282, 0x6283, 0x6286, 0x6300, 0x6400, 0x6900, 0x6983,
                                   0x6A82, 0x6A89, 0x6B00, 0x6F00, 0xFFFF, 0x6A80, 0x6A84, 0x671F, 0xFACE};
  std::mt19937 rng(25);
  using Mutation = std::function<void(vcard::Bytes&)>;
  const std::vector<std::pair<const char*, Mutation>> mutations = {
      {"cut to 0", [](vcard::Bytes& a) { a.clear(); }},
      {"cut to 1", [](vcard::Bytes& a) { a.resize(std::min<size_t>(a.size(), 1)); }},
      {"cut to 2", [](vcard::Bytes& a) { a.resize(std::min<size_t>(a.size(), 2)); }},
      {"one short", [](vcard::Bytes& a) { if (a.size() > 2) a.erase(a.end() - 3); }},
      {"one long", [](vcard::Bytes& a) { a.insert(a.end() - std::min<size_t>(a.size(), 2), 0x5A); }},
      {"flipped", [&rng](vcard::Bytes& a) { if (!a.empty()) a[rng() % a.size()] ^= 0x41; }},
      {"status", [&rng](vcard::Bytes& a) { a = {uint8_t(0x60 + rng() % 16), uint8_t(rng())}; }},
  };
  for (const Family& f : kFamilies) {
    if (!fileSystemOnly(f)) continue;
    for (size_t index = 0;; ++index) {
      bool reached = false;
      for (const auto& [name, mutate] : mutations) {
        SCOPED_TRACE(std::string(f.name) + " " + name + " at " + std::to_string(index));
        On t(f.spec, f.type, f.fs2);
        t.card.target = index + 2;  // past the selection
        t.card.mutate = mutate;
        try {
          if (f.needsLogin) t.login();
          containerWalk(t);
          if (f.type == applet_type::gost2 || f.type == applet_type::fkn) {
            uint8_t kind = 2, three = 3;
            uint8_t n = t.token->crypto().genKeyPair(kind, false);
            t.token->crypto().getPublicKey(three, n);
            t.token->crypto().signUseHashData(n, {}, Bytes(32, 1), false);
          }
          if (f.needsLogin) t.token->pin().logout();
        } catch (const CAException& e) {
          // Reader statuses pass unchanged: the host's "more data" for an answer longer than the
          // reply buffer, and those from 0x10000 up.
          EXPECT_TRUE(allowed.count(e.code) != 0 || e.code == 0xEA || e.code >= 0x10000) << std::hex << e.code;
        }
        reached = reached || t.card.count > t.card.target;
      }
      if (!reached) break;  // the script ran out of commands before the index
    }
  }
}

TEST(pin, NoFreedBlockHoldsAPinAKeyOrAFile) {
  if (!azu::test::FreedSecretScan::available()) GTEST_SKIP() << "needs the AddressSanitizer build";
  const std::string canary = "Zq7!pW3#", next = "Kd9$mX2&";
  struct Case { const char* spec; uint16_t type; } cases[] = {
      {"jacarta", applet_type::dataStore}, {"jacarta-gost", applet_type::gost}, {"jacarta", applet_type::gost2}};
  for (auto& c : cases) {
    SCOPED_TRACE(c.type);
    On t(c.spec, c.type);
    t.login();
    t.token->pin().change(Bytes(canary.begin(), canary.end()));
    t.card.reset();
    t.open();
    azu::test::FreedSecretScan scan({canary, next, std::string("\x5C\x3A\x77\x19\xE2\x04\xB6\x8D", 8)});
    g_scan = &scan;
    scan.start();
    t.login(canary);
    t.token->pin().change(Bytes(next.begin(), next.end()));
    FileCreatePath(t.a(), kContainer, FileMakeDirInfo(t.a()));
    t.fs().select(kContainer);
    t.fs().create(0xF002, FileMakeFileInfo(t.a(), 80, true), Bytes{});
    t.fs().select(in(0xF002));
    Bytes secret(80, 0);
    for (size_t i = 0; i < 80; i += 8) std::copy_n("\x5C\x3A\x77\x19\xE2\x04\xB6\x8D", 8, secret.begin() + long(i));
    t.fs().write(secret, 0);
    Bytes back(80);
    t.fs().read(back, 0);
    EXPECT_EQ(back, secret);
    t.token->pin().logout();
    scan.stop();
    g_scan = nullptr;
    EXPECT_EQ(scan.hits(), 0);
  }
}

// ---- The challenge-response families: Java, Zivud, PRO ----

namespace {

const std::string kJavaPin = "1234567890", kProPin = "12345678", kAdminPin = "87654321", kNewPin = "2468013579";

Bytes bytes(const std::string& s) { return Bytes(s.begin(), s.end()); }

// The second user PIN of the Java, Zivud and PRO layers.
const Path& secondUser(IAppPin& p) {
  if (auto* j = dynamic_cast<CPinJavaBase*>(&p)) return j->pathUser2();
  return dynamic_cast<CPinPro&>(p).pathUser2();
}

struct Challenge {
  const char* spec;
  uint16_t type;
  std::string pin;
};
const Challenge kJavaFips{"java,fips", applet_type::java, kJavaPin}, kZivudFips{"zivud,fips", applet_type::zivud, kJavaPin},
    kProFips{"pro42,fips", applet_type::pro, kProPin};

}  // namespace

TEST(pin, ChallengeFamiliesCountTriesAsTheCardOrTheRecordFileKeepsThem) {
  const Challenge cases[] = {{"java", applet_type::java, kJavaPin},  {"zivud", applet_type::zivud, kJavaPin},
                             {"pro16", applet_type::pro, kProPin},   {"pro42", applet_type::pro, kProPin},
                             {"java,fips", applet_type::java, kJavaPin}, {"pro42,fips", applet_type::pro, kProPin}};
  for (const Challenge& c : cases) {
    SCOPED_TRACE(c.spec);
    On t(c.spec, c.type);
    IAppPin& p = t.token->pin();
    EXPECT_EQ(raised([&] { t.login("99999999"); }), 0x6300u);
    EXPECT_EQ(p.info().triesLeft, 9);
    // A refused PIN leaves no keys for secure messaging.
    EXPECT_EQ(raised([&] { t.token->applet().pack()->keyGet(1); }), 0x6900u);
    p.select(p.pathUser());
    EXPECT_EQ(p.info().triesLeft, 9);
    EXPECT_EQ(p.info().verified, 0);
    t.login(c.pin);
    EXPECT_EQ(p.info().triesLeft, 10);
    EXPECT_EQ(p.info().verified, 255);
    p.select(p.pathUser());
    EXPECT_EQ(p.info().verified, 255);
    EXPECT_EQ(p.info().triesLeft, 10);
    EXPECT_EQ(t.token->applet().pack()->keyGet(1).size(), 24u);
    p.logout();
    EXPECT_EQ(raised([&] { t.token->applet().pack()->keyGet(1); }), 0x6900u);
  }
  // The Java card blocks its PIN; the administrator's MD5 key unblocks it.
  On j("java,tries=3", applet_type::java);
  for (int i = 0; i < 2; ++i) EXPECT_EQ(raised([&] { j.login("99999999"); }), 0x6300u);
  EXPECT_EQ(raised([&] { j.login("99999999"); }), 0x6983u);
  EXPECT_EQ(raised([&] { j.login(kJavaPin); }), 0x6983u);
  IAppPin& p = j.token->pin();
  EXPECT_EQ(raised([&] { p.unblock(bytes(kNewPin)); }), 0x6900u);  // not without the administrator
  p.select(p.pathAdmin());
  p.login(bytes(kAdminPin));
  p.unblock(bytes(kNewPin));
  j.card.reset();
  j.open();
  j.login(kNewPin);
  EXPECT_EQ(j.token->pin().info().triesLeft, 3);
}

TEST(pin, FipsTwoPhaseChangesMoveTheUserAndLeaveTheShadowSetRandom) {
  for (const Challenge& c : {kJavaFips, kZivudFips, kProFips}) {
    SCOPED_TRACE(c.spec);
    On t(c.spec, c.type);
    t.login(c.pin);
    t.token->pin().change(bytes(kNewPin));
    EXPECT_EQ(t.token->pin().info().verified, 255);
    t.token->pin().logout();
    t.card.reset();
    t.open();
    EXPECT_EQ(raised([&] { t.login(c.pin); }), 0x6300u);
    IAppPin& p = t.token->pin();
    p.select(secondUser(p));
    EXPECT_EQ(raised([&] { p.login(bytes(kNewPin)); }), 0x6300u);
    t.login(kNewPin);
    EXPECT_EQ(p.info().verified, 255);
  }
}

TEST(pin, FaultsMendedOnTheChallengeFamilies) {
  // A refused FIPS login empties the slots: secure messaging then fails on the host (0x6900 from
  // the empty slot), not at the card with a MAC of the refused PIN's keys.
  On j("java,fips", applet_type::java);
  EXPECT_EQ(raised([&] { j.login("99999999"); }), 0x6300u);
  Bytes answer;
  EXPECT_EQ(raised([&] { j.token->applet().pack()->sm(hex("80 0C 03 31 02 10 00 00"), answer); }), 0x6900u);
  // A counter write the card refuses after an accepted PIN: the login stands.
  On r("pro42,fault=00D60000@2:sw=6982", applet_type::pro);
  EXPECT_EQ(raised([&] { r.login("99999999"); }), 0x6300u);
  r.login(kProPin);
  EXPECT_EQ(r.token->pin().info().verified, 255);
  // Changes that name the user PIN are refused with another PIN selected.
  On a("pro42", applet_type::pro);
  IAppPin& ap = a.token->pin();
  ap.select(ap.pathAdmin());
  ap.login(bytes(kAdminPin));
  EXPECT_EQ(raised([&] { ap.change(bytes(kNewPin)); }), 0x6B00u);
  On f("java,fips", applet_type::java);
  IAppPin& fp = f.token->pin();
  fp.select(fp.pathAdmin());
  fp.login(bytes(kAdminPin));
  EXPECT_EQ(raised([&] { fp.change(bytes(kNewPin)); }), 0x6B00u);
  // The PRO unblock: refused on a FIPS token, and for an empty PIN.
  On u("pro42,fips", applet_type::pro);
  u.login(kProPin);
  EXPECT_EQ(raised([&] { u.token->pin().unblock(bytes(kNewPin)); }), 0xFACEu);
  On e("pro42", applet_type::pro);
  EXPECT_EQ(raised([&] { e.token->pin().unblock(Bytes{}); }), 0x6300u);
  // An empty PIN path names no PIN.
  EXPECT_EQ(raised([&] { e.token->pin().select(Path{}); }), 0x6B00u);
  // remove of 3F00, or before any select, deletes nothing.
  for (const Challenge& c : {Challenge{"java", applet_type::java, kJavaPin}, Challenge{"pro42", applet_type::pro, kProPin}}) {
    On t(c.spec, c.type);
    EXPECT_EQ(raised([&] { t.fs().remove(); }), 0x6900u);
    t.fs().select({0x3F00});
    EXPECT_EQ(raised([&] { t.fs().remove(); }), 0x6900u);
    t.fs().select({0x3F00, 0x6666});
    EXPECT_EQ(t.fs().list(2).empty(), false);
  }
}

TEST(fs, ResizeOnJavaOnlyAndTheCoreCasesOnTheRealFileSystems) {
  On j("java", applet_type::java);
  j.login(kJavaPin);
  FileCreatePath(j.a(), kContainer, FileMakeDirInfo(j.a()));
  j.fs().select(kContainer);
  j.fs().create(0xF003, FileMakeFileInfo(j.a(), 10, false), Bytes{});
  j.fs().select(in(0xF003));
  j.fs().resize(20);
  j.fs().select(in(0xF003));
  EXPECT_EQ(j.fs().info().size, 20);
  EXPECT_EQ(raised([&] { j.fs().resize(0x8000); }), 0x6400u);
  On z("zivud", applet_type::zivud);
  EXPECT_EQ(raised([&] { z.fs().resize(20); }), 0xFACEu);
  // The information layers find the FIPS state through the real file systems; labels too.
  for (const Challenge& c : {Challenge{"java", applet_type::java, kJavaPin}, kJavaFips,
                             Challenge{"pro42", applet_type::pro, kProPin}, kProFips}) {
    SCOPED_TRACE(c.spec);
    On t(c.spec, c.type);
    EXPECT_EQ(t.token->applet().info()->isFips(), std::string(c.spec).find("fips") != std::string::npos);
    t.login(c.pin);
    t.token->applet().label()->write(bytes("Token 7"));
    Bytes label = t.token->applet().label()->read();
    while (!label.empty() && label.back() == 0x00) label.pop_back();  // the PRO label file keeps 32 bytes
    EXPECT_EQ(label, bytes("Token 7"));
  }
}

TEST(pin, HostileAnswersOnTheChallengeFamilies) {
  const std::set<uint32_t> allowed{0x6200, 0x6281, 0x6282, 0x6283, 0x6286, 0x6300, 0x6400, 0x6900, 0x6983,
                                   0x6A82, 0x6A89, 0x6B00, 0x6F00, 0xFFFF, 0x6A80, 0x6A84, 0xFACE};
  std::mt19937 rng(26);
  using Mutation = std::function<void(vcard::Bytes&)>;
  const std::vector<Mutation> mutations = {
      [](vcard::Bytes& a) { a.clear(); },
      [](vcard::Bytes& a) { a.resize(std::min<size_t>(a.size(), 1)); },
      [](vcard::Bytes& a) { a.resize(std::min<size_t>(a.size(), 2)); },
      [](vcard::Bytes& a) { if (a.size() > 2) a.erase(a.end() - 3); },
      [](vcard::Bytes& a) { a.insert(a.end() - std::min<size_t>(a.size(), 2), 0x5A); },
      [&rng](vcard::Bytes& a) { if (!a.empty()) a[rng() % a.size()] ^= 0x41; },
      [&rng](vcard::Bytes& a) { a = {uint8_t(0x60 + rng() % 16), uint8_t(rng())}; },
  };
  for (const Challenge& c : {Challenge{"java", applet_type::java, kJavaPin}, Challenge{"pro42", applet_type::pro, kProPin}}) {
    for (size_t index = 0;; ++index) {
      bool reached = false;
      for (size_t m = 0; m < mutations.size(); ++m) {
        SCOPED_TRACE(std::string(c.spec) + " mutation " + std::to_string(m) + " at " + std::to_string(index));
        On t(c.spec, c.type);
        t.card.target = index + 2;
        t.card.mutate = mutations[m];
        try {
          IAppPin& p = t.token->pin();
          p.select(p.pathUser());
          t.login(c.pin);
          containerWalk(t);
          t.token->crypto().list(0);
          p.change(bytes(c.pin));
          p.logout();
        } catch (const CAException& e) {
          EXPECT_TRUE(allowed.count(e.code) != 0 || e.code == 0xEA || e.code >= 0x10000) << std::hex << e.code;
        }
        reached = reached || t.card.count > t.card.target;
      }
      if (!reached) break;
    }
  }
}

TEST(pin, NoFreedBlockHoldsAChallengeFamilyPin) {
  if (!azu::test::FreedSecretScan::available()) GTEST_SKIP() << "needs the AddressSanitizer build";
  const std::string canary = "Zq7!pW3#Lm", next = "Kd9$mX2&Rt";
  for (const Challenge& c : {Challenge{"java", applet_type::java, kJavaPin}, Challenge{"zivud", applet_type::zivud, kJavaPin},
                             Challenge{"pro42", applet_type::pro, kProPin}, kJavaFips, kProFips}) {
    SCOPED_TRACE(c.spec);
    On t(c.spec, c.type);
    t.login(c.pin);
    t.token->pin().change(bytes(canary));
    t.token->pin().logout();
    t.card.reset();
    t.open();
    azu::test::FreedSecretScan scan({canary, next});
    g_scan = &scan;
    scan.start();
    t.login(canary);
    t.token->pin().change(bytes(next));
    if (c.type == applet_type::java && std::string(c.spec) == "java") {
      IAppPin& p = t.token->pin();
      p.select(p.pathAdmin());
      p.login(bytes(kAdminPin));
      p.unblock(bytes(canary));
    }
    t.token->pin().logout();
    scan.stop();
    g_scan = nullptr;
    EXPECT_EQ(scan.hits(), 0);
  }
}
