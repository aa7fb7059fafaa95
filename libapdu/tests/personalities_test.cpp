// The family file systems, PIN layers and key objects against the kit's token personalities
// (model "etoken"), through the real transport and the in-process host: the carrier's container
// layout, tries, the GOST-2 must-change road, on-card keys, the faults on small fixtures, hostile
// answers and the freed-secret scans.
#include <gtest/gtest.h>

#include <random>
#include <set>

#include "cards/card.h"
#include "freed_secrets.h"
#include "libapdu/applet.h"
#include "libapdu/file_ops.h"
#include "libapdu/token.h"
#include "token_fixture.h"

using namespace apdutest;
using namespace libapdu;

namespace {

// A card that changes one answer: the n-th exchange's answer goes through the mutation.
struct Mutating : vcard::Card {
  explicit Mutating(std::unique_ptr<vcard::Card> c) : inner(std::move(c)) {}
  vcard::Bytes atr() const override { return inner->atr(); }
  void reset() override { inner->reset(); }
  void power_on() override { inner->power_on(); }
  vcard::Bytes transmit(const vcard::Bytes& capdu) override {
    vcard::Bytes a = inner->transmit(capdu);
    if (count++ == target && mutate) mutate(a);
    return a;
  }
  std::unique_ptr<vcard::Card> inner;
  size_t count = 0, target = SIZE_MAX;
  std::function<void(vcard::Bytes&)> mutate;
};

// The scan running in the library: the kit's host and card keep plain copies of what crosses
// them, so the scan pauses while the card side runs and watches the library's own buffers.
azu::test::FreedSecretScan* g_scan = nullptr;
uint32_t send_unscanned(TSupSysEContext_* ctx, const uint8_t* cmd, uint64_t len, uint8_t* resp, uint64_t* resp_len) {
  if (g_scan) g_scan->stop();
  const uint32_t st = vcard::InProcess::send_apdu(ctx, cmd, len, resp, resp_len);
  if (g_scan) g_scan->start();
  return st;
}

struct On {
  On(const std::string& spec, uint16_t type, bool fs2 = false)
      : card(vcard::make_card("etoken:" + spec)), hosted(card), type(type), fs2(fs2) {
    open();
  }
  // A fresh token object, as a new session makes one.
  void open() {
    const vcard::Bytes atr = card.atr();
    token = std::make_unique<CToken>(std::make_unique<CZudaveRozAPDUSender>(
        &send_unscanned, &vcard::InProcess::send_secure_apdu, hosted.host.context(), Bytes(atr.begin(), atr.end())));
    token->selectApplet(type);
    if (fs2) token->applet().switchToFileSystem(2);
  }
  void login(const std::string& pin = "12345678") {
    token->pin().select(token->pin().pathUser());
    token->pin().login(Bytes(pin.begin(), pin.end()));
  }
  CAdapter a() { return TokenToAdapter(*token); }
  IAppFS& fs() { return token->fs(); }
  Mutating card{nullptr};
  HostedCard hosted;
  uint16_t type;
  bool fs2;
  std::unique_ptr<CToken> token;
};

Bytes pattern(size_t n, uint8_t seed) {
  Bytes b(n);
  for (size_t i = 0; i < n; ++i) b[i] = uint8_t(seed + i * 7);
  return b;
}

struct Family {
  const char* name;
  const char* spec;
  uint16_t type;
  bool fs2;
  bool needsLogin;
};
const Family kFamilies[] = {
    {"datastore", "jacarta", applet_type::dataStore, false, true},
    {"datastore v2", "jacarta", applet_type::dataStore, true, true},
    {"gost", "jacarta-gost", applet_type::gost, false, true},
    {"gost2", "jacarta", applet_type::gost2, false, true},
    {"fkn", "jacarta-fkn,user-auth", applet_type::fkn, false, false},
};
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
    if (f.needsLogin) t.login();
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
      t.login();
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
      EXPECT_EQ(k.signUseHashData(n, {}, Bytes(32, 0x11), false).size(), 64u);
      // The peer: another key of the card; agreement kind 0 looks the kind up.
      uint8_t other = k.genKeyPair(asked, false);
      const Bytes peer = k.getPublicKey(three, other);
      uint8_t zero = 0;
      const Bytes ukm{1, 2, 3, 4, 5, 6, 7, 8};
      const Bytes kek = k.genAgreementKey(peer, ukm, n, zero);
      const Bytes back = k.genAgreementKey(pub, ukm, other, zero);
      EXPECT_EQ(kek.size(), 32u);
      EXPECT_EQ(kek, back);  // both sides agree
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
    for (size_t index = 0;; ++index) {
      bool reached = false;
      for (const auto& [name, mutate] : mutations) {
        SCOPED_TRACE(std::string(f.name) + " " + name + " at " + std::to_string(index));
        On t(f.spec, f.type, f.fs2);
        t.card.target = index + 2;  // past the selection
        t.card.mutate = mutate;
        try {
          if (f.needsLogin) t.login();
          FileCreatePath(t.a(), {0xE00E, 0xCC00}, FileMakeDirInfo(t.a()));
          t.fs().select({0xE00E, 0xCC00});
          t.fs().create(0xF002, FileMakeFileInfo(t.a(), 300, true), Bytes{});
          t.fs().select({0xE00E, 0xCC00, 0xF002});
          t.fs().write(pattern(300, 3), 0);
          Bytes b(300);
          t.fs().read(b, 0);
          t.fs().select({0xE00E, 0xCC00});
          t.fs().list(1);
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
