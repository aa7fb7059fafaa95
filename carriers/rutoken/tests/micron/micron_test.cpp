// The 2151 through the module on the card model's two applets: keys made in the Micron applet
// that sign verifiably, the command sequence of a Micron operation from the Rutoken applet and
// back, both applets' PINs kept in step by logins and changes, what the 2151 refuses, and a card
// pulled inside a Micron operation.
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "azu/support/registry.h"
#include "cards/rutoken/micron_applet.h"
#include "carriers/rutoken/apdu/processor.h"
#include "carriers/rutoken/micron/funcs.h"
#include "../rig.h"

using vcard::Bytes;

namespace {

std::string g_saved;  // the user PIN the key carrier core keeps for the context

uint32_t saved_pin(CARRIER_PROVIDER_INFO, uint32_t role, TCarrierPasswordBuffer* b) {
  if (role != 0x22 || g_saved.empty()) return SUPSYS_ERR_NOT_FOUND;
  if (b->buffer != nullptr) {
    if (b->length <= g_saved.size()) return SUPSYS_ERR_MORE_DATA;
    memcpy(b->buffer, g_saved.c_str(), g_saved.size() + 1);
  }
  b->length = g_saved.size();
  return 0;
}

// The commands of a transcript (GET RESPONSE left out), headers only or whole.
std::vector<std::string> commands(const vcard::Transcript& t, bool headers = true) {
  std::vector<std::string> out;
  for (const auto& e : t.exchanges()) {
    if (e.command.size() >= 2 && e.command[1] == 0xC0) continue;
    std::string hex = vcard::to_hex(e.command);
    out.push_back(headers ? hex.substr(0, 8) : hex);
  }
  return out;
}

const std::vector<uint16_t> kPublicKeys = {0x3F02, 0x3F01, 0x0001, 0x1000, 0x6001};

class Micron : public ::testing::Test {
 protected:
  void SetUp() override {
    g_saved.clear();
    support_registry_put_long("\\config\\parameters\\EnableNativeTokenCryptMode", 1);
    support_registry_put_string("\\config\\KeyCarriers\\RutokenECPM\\Default\\folders", "0A00\\0B00\\0C00");
  }
  void TearDown() override { g_saved.clear(); }

  static void bind(rttest::Rig& rig) {
    TReaderInfoProviderInfo p{};
    p.callbacks.Carrier_GetCachedPassword = reinterpret_cast<Carrier_Callback_fn>(reinterpret_cast<void (*)()>(saved_pin));
    ASSERT_EQ(rig.call(READER_FUN_PROVIDER_INFO, &p), 0u);
  }
  // The crypt applet selected and the user logged in, the PIN kept as the core keeps it.
  static void open(rttest::Rig& rig, const std::string& pin = "12345678") {
    bind(rig);
    ASSERT_EQ(rig.select(1), 0u);
    ASSERT_EQ(rig.login(pin), 0u);
    g_saved = pin;
  }
  static std::unique_ptr<rttest::Rig> token(const std::string& options = "") {
    auto rig = std::make_unique<rttest::Rig>("2151,user-pin=12345678" + options, rutokenecpm_media_get_table());
    open(*rig);
    return rig;
  }

  azu::test::TempHome home_;
  azu::test::TempDir dir_{"rutoken-micron"};
};

}  // namespace

TEST_F(Micron, EveryLetterSignsVerifiablyAndReadsBackItsKey) {
  for (auto [curve, letter] : {std::pair<uint32_t, char>{2, 'A'}, {1, 'B'}, {3, 'C'}}) {
    SCOPED_TRACE(letter);
    auto rig = token();
    ASSERT_EQ(rig->folder_open(std::string("m") + letter, true), 0u);
    rttest::Generated g = rttest::new_key(*rig, curve, 2, false);
    ASSERT_EQ(g.status, 0u);
    const uint16_t id = rig->context()->slots[g.slot].id;
    EXPECT_EQ(id, 0x8002u);  // the first key of a token: 02, kept with 8000
    vcard::rutoken::Node* stored = rig->card().micron()->find({0x3F02, 0x3F01, 0x0001, 0x1000, 0x6001, 0x0002});
    ASSERT_NE(stored, nullptr);
    EXPECT_EQ(stored->data, g.point);
    uint8_t x[32], y[32];
    ASSERT_EQ(rig->context()->processor->GetGost3410KeyPairPubKey(static_cast<uint8_t>(id), 32, x, y), 0u);
    EXPECT_EQ(Bytes(x, x + 32), Bytes(g.point.begin(), g.point.begin() + 32));
    // A new context opens the container by its name and signs.
    rig->renew();
    open(*rig);
    ASSERT_EQ(rig->folder_open(std::string("m") + letter, false), 0u);
    Bytes hash(32), rs;
    for (size_t i = 0; i < hash.size(); ++i) hash[i] = static_cast<uint8_t>(i * 13 + 1);
    ASSERT_EQ(rttest::sign(*rig, g.slot, hash, rs), 0u);
    EXPECT_TRUE(vcard::rutoken::verify(letter, g.point, hash, rs));
    EXPECT_TRUE(rttest::openssl_verifies(dir_, letter, g.point, hash, rs));
  }
}

// From the Rutoken applet's resting state: the parameter read, then the signature, each leaving
// the Rutoken applet, and each ending with its VERIFY of the saved user PIN; without a saved PIN
// the Micron login is the core's to ask for and no Rutoken VERIFY is sent.
TEST_F(Micron, ASignatureLeavesAndComesBackLoggedIn) {
  auto rig = token();
  ASSERT_EQ(rig->folder_open("m", true), 0u);
  rttest::Generated g = rttest::new_key(*rig, 2, 2, false);
  ASSERT_EQ(g.status, 0u);
  rig->host().transcript().clear();
  Bytes hash(32, 0x11), rs;
  ASSERT_EQ(rttest::sign(*rig, g.slot, hash, rs), 0u);
  EXPECT_EQ(commands(rig->host().transcript()),
            (std::vector<std::string>{"00A4040C", "00A4080C", "00A40904", "00468182", "00A4040C", "00200002",
                                      "00A4040C", "00A4080C", "00200009", "00A4080C", "002241B6", "002A9E9A",
                                      "0020FF09", "00A4040C", "00200002"}));
  EXPECT_EQ(commands(rig->host().transcript(), false).back(), "0020000208" + vcard::to_hex(Bytes{'1', '2', '3', '4', '5', '6', '7', '8'}));
  // The signature's own commands whole: the private-key folder below the applet root, the key
  // reference with the signing bit, the 32-byte hash (over T=0 no Le: the answer comes by GET RESPONSE).
  const std::vector<std::string> whole = commands(rig->host().transcript(), false);
  EXPECT_EQ(whole[9], "00A4080C0A3F023F01000110006002");
  EXPECT_EQ(whole[10], "002241B603830142");
  EXPECT_EQ(whole[11], "002A9E9A20" + vcard::to_hex(hash));
  g_saved.clear();
  rig->host().transcript().clear();
  EXPECT_EQ(rttest::sign(*rig, g.slot, hash, rs), 0x252D1220u);
  for (const std::string& c : commands(rig->host().transcript())) EXPECT_NE(c, "00200002");
}

// Over T=1 the commands that want no answer carry no Le.
TEST_F(Micron, NoAnswerCommandsCarryNoLe) {
  auto rig = token();
  rig->host().set_protocol(2);
  ASSERT_EQ(rig->folder_open("m", true), 0u);
  ASSERT_EQ(rttest::new_key(*rig, 2, 2, false).status, 0u);
  rig->host().transcript().clear();
  Bytes hash(32, 0x22), rs;
  ASSERT_EQ(rttest::sign(*rig, 0, hash, rs), 0u);
  for (const std::string& c : commands(rig->host().transcript(), false)) {
    SCOPED_TRACE(c);
    if (c.size() <= 10) continue;
    const size_t lc = std::stoul(c.substr(8, 2), nullptr, 16);
    if (c.rfind("00A4080C", 0) == 0 || c.rfind("00A4040C0CF0", 0) == 0 || c.rfind("00200002", 0) == 0) {
      EXPECT_EQ(c.size(), 2 * (5 + lc));
    }
  }
}

// A login presents the PIN to both applets: a wrong one costs a try in each.
TEST_F(Micron, LoginsKeepBothCountersInStep) {
  vcard::rutoken::RutokenCard* card = nullptr;
  auto rig = std::make_unique<rttest::Rig>("2151,user-pin=12345678,tries=5", rutokenecpm_media_get_table());
  card = &rig->card();
  bind(*rig);
  ASSERT_EQ(rig->select(1), 0u);
  rig->host().transcript().clear();
  uint32_t tries = 0;
  EXPECT_EQ(rig->login("11111111", 0x20, &tries), 0x8010006Bu);
  EXPECT_EQ(tries, 4u);
  EXPECT_EQ(card->micron()->tries(0x09), 4u);
  // After the token's PIN template and the dropping of the rights: the Micron VERIFY, the way back
  // and the Rutoken VERIFY of the same PIN, then the tries query.
  auto sent = commands(rig->host().transcript());
  ASSERT_GE(sent.size(), 2u);
  EXPECT_EQ(std::vector<std::string>(sent.begin() + 2, sent.end()),
            (std::vector<std::string>{"00A4040C", "00A4080C", "00200009", "00A4040C", "00200002", "00200002"}));
  EXPECT_EQ(rig->login("12345678"), 0u);
  EXPECT_EQ(card->micron()->tries(0x09), 5u);
}

// A PIN change leaves one PIN in both applets: a Micron failure after the Rutoken change sets the
// Rutoken PIN back when its old value is known; the administrator's change is completed by
// repeating it.
TEST_F(Micron, APinChangeKeepsBothApplets) {
  {
    SCOPED_TRACE("the user changes the PIN");
    auto rig = token();
    rig->host().faults().add("00240109@1:sw=6A84");
    TReaderInfoChangePin c{0x20, 8, "55556666", 0x20, 8, "12345678"};
    EXPECT_EQ(rig->call(READER_FUN_CHANGE_PIN, &c), 0x80090023u);
    EXPECT_EQ(rig->card().micron()->pin(0x09), "12345678");
    rig->renew();
    open(*rig, "12345678");  // both applets take the old PIN
    EXPECT_EQ(rig->call(READER_FUN_CHANGE_PIN, &c), 0u);
    EXPECT_EQ(rig->card().micron()->pin(0x09), "55556666");
    rig->renew();
    open(*rig, "55556666");
  }
  {
    SCOPED_TRACE("the administrator sets the user PIN");
    auto rig = token();
    rig->host().faults().add("00240109@1:sw=6A84");
    TReaderInfoChangePin c{0x20, 8, "77778888", 0x10, 8, "87654321"};
    // The card applied the change and its answer was lost: repeating the change completes it.
    EXPECT_EQ(rig->call(READER_FUN_CHANGE_PIN, &c), 0x80090023u);
    EXPECT_EQ(rig->call(READER_FUN_CHANGE_PIN, &c), 0u);
    EXPECT_EQ(rig->card().micron()->pin(0x09), "77778888");
    rig->renew();
    open(*rig, "77778888");
  }
}

// What the 2151 refuses before any command: a key import, the 512-bit and the E curves, an
// agreement (the key's own attribute, not a blanket yes), the tries reset of CLEAR_TRIES.
TEST_F(Micron, RefusalsSendNothing) {
  auto rig = token();
  ASSERT_EQ(rig->folder_open("m", true), 0u);
  rig->host().transcript().clear();
  Bytes key(32, 1), pub(64, 2);
  TReaderInfoKeySet k{};
  k.step = 1;
  k.p1 = key.data();
  k.v2 = 32;
  k.p3 = pub.data();
  k.v4 = 2;
  k.v6 = 2;
  EXPECT_EQ(rig->call(READER_FUN_KEY_SET, &k), 50u);
  for (uint32_t curve : {4u, 9u, 10u, 11u}) EXPECT_EQ(rttest::new_key(*rig, curve, 3, false).status, 87u);
  TReaderInfoValue32 clear{0x20};
  EXPECT_EQ(rig->call(READER_FUN_CLEAR_TRIES, &clear), 50u);
  EXPECT_TRUE(rig->host().transcript().exchanges().empty());
  EXPECT_EQ(rttest::new_key(*rig, 2, 2, true).status, 0x80090020u);  // agreement is not offered
  rttest::Generated g = rttest::new_key(*rig, 2, 2, false);
  ASSERT_EQ(g.status, 0u);
  ASSERT_EQ(rig->folder_open("m", false), 0u);
  EXPECT_EQ(rig->context()->slots[g.slot].agree, 0u);
  rig->host().transcript().clear();
  uint8_t peer[128] = {1}, out[32];
  uint8_t ukm[8] = {1, 2, 3, 4, 5, 6, 7, 8};
  TReaderAgreeInfo a{};
  a.key = g.slot;
  a.peer = peer;
  a.coord_len = 32;
  a.ukm = ukm;
  a.ukm_len = 8;
  a.result = out;
  a.result_len = 32;
  a.param = 2;
  EXPECT_EQ(rig->call(READER_FUN_AGREEMENT, &a), 0x80090029u);
  EXPECT_TRUE(rig->host().transcript().exchanges().empty());
}

// The 2151's model rows: a PIN minimum of 0 from the token means a non-empty PIN.
TEST_F(Micron, PinLimitsAndPasswordFlags) {
  rttest::Rig rig("2151,user-pin=12345678,pin-min=0", rutokenecpm_media_get_table());
  bind(rig);
  ASSERT_EQ(rig.select(1), 0u);
  TReaderInfoAuthInfo info{};
  info.role = 0x20;
  ASSERT_EQ(rig.call(READER_FUN_GET_AUTH_INFO, &info), 0u);
  EXPECT_EQ(info.b.min_len, 1u);
  EXPECT_EQ(rig.login("12345678"), 0u);
  TReaderInfoGetParam p{};
  p.type = 5;
  ASSERT_EQ(rig.call(READER_FUN_GET_PARAM, &p), 0u);
  EXPECT_EQ(p.u.value & 0x4400u, 0x4000u);  // not the factory PIN: 0x4000 alone
}

// A card pulled before or after any command of a signature: the process goes on, and after the
// reinsertion the next signature works from the Rutoken applet with both PINs still one.
TEST_F(Micron, APullInsideASignatureLeavesTheTokenUsable) {
  Bytes point;
  uint32_t slot = 0;
  auto setup = [&](rttest::Rig& rig) {
    open(rig);
    ASSERT_EQ(rig.folder_open("m", true), 0u);
    rttest::Generated g = rttest::new_key(rig, 2, 2, false);
    ASSERT_EQ(g.status, 0u);
    point = g.point;
    slot = g.slot;
  };
  const Bytes hash(32, 0x33);
  size_t count = 0;
  {
    rttest::Rig rig("2151,user-pin=12345678", rutokenecpm_media_get_table());
    setup(rig);
    size_t before = rig.host().transcript().count();
    Bytes rs;
    ASSERT_EQ(rttest::sign(rig, slot, hash, rs), 0u);
    count = rig.host().transcript().count() - before;
  }
  for (size_t k = 1; k <= count; ++k) {
    for (const char* action : {"pull", "pull-applied"}) {
      SCOPED_TRACE(std::string(action) + " at " + std::to_string(k));
      rttest::Rig rig("2151,user-pin=12345678", rutokenecpm_media_get_table());
      setup(rig);
      rig.host().faults().add("@" + std::to_string(k) + ":" + action);
      // A pull after the signature came back (inside the way back) leaves it good.
      Bytes rs;
      if (rttest::sign(rig, slot, hash, rs) == 0) {
        EXPECT_TRUE(vcard::rutoken::verify('A', point, hash, rs));
      }
      EXPECT_TRUE(rig.host().removed());
      rig.host().insert();
      rig.renew();
      open(rig);
      EXPECT_EQ(rig.card().micron()->pin(0x09), "12345678");
      ASSERT_EQ(rig.folder_open("m", false), 0u);
      ASSERT_EQ(rttest::sign(rig, slot, hash, rs), 0u);
      EXPECT_TRUE(vcard::rutoken::verify('A', point, hash, rs));
    }
  }
}

// The initialisation path on a blank Micron applet (no applet root yet, so a wrapper's entry
// fails and the applet is selected by hand): formatting creates the root with both PINs and the
// key folders, and the applet then takes a key that signs verifiably.
TEST_F(Micron, FormattingABlankAppletMakesItUsable) {
  namespace m = carriers::rutoken::micron;
  auto rig = std::make_unique<rttest::Rig>("2151,user-pin=12345678,micron-blank", rutokenecpm_media_get_table());
  bind(*rig);
  ASSERT_EQ(rig->select(1), 0u);
  auto* ctx = static_cast<carriers::rutoken::TRuTokenContext_*>(rig->ctx());
  m::MicronAPDU apdu(ctx);
  const m::Bytes user{'1', '2', '3', '4', '5', '6', '7', '8'}, admin{'8', '7', '6', '5', '4', '3', '2', '1'};
  {
    m::MicronWrapper w(ctx, &apdu, 2);
    EXPECT_EQ(w.status(), SUPSYS_ERR_INVALID_PARAMETER);
    ASSERT_EQ(apdu.switchToMicron(), 0u);
    EXPECT_EQ(w.format(admin, 0x0A, user, 0x0A, 2), 0u);
    EXPECT_EQ(apdu.switchToRutoken(), 0u);
  }
  vcard::rutoken::MicronApplet* applet = rig->card().micron();
  EXPECT_EQ(applet->pin(0x09), "12345678");
  EXPECT_EQ(applet->pin(0x0B), "87654321");
  ASSERT_EQ(rig->login("12345678"), 0u);
  g_saved = "12345678";
  ASSERT_EQ(rig->folder_open("m", true), 0u);
  rttest::Generated g = rttest::new_key(*rig, 2, 2, false);
  ASSERT_EQ(g.status, 0u);
  Bytes hash(32, 0x5A), rs;
  ASSERT_EQ(rttest::sign(*rig, g.slot, hash, rs), 0u);
  EXPECT_TRUE(rttest::openssl_verifies(dir_, 'A', g.point, hash, rs));
}

// Type 9 (2151-sc) is type 8 on another reader: a key generation and a signature send the same
// commands on both.
TEST_F(Micron, BothModelsSendTheSameCommands) {
  std::vector<std::string> seen[2];
  int i = 0;
  for (const char* model : {"2151", "2151-sc"}) {
    auto rig = std::make_unique<rttest::Rig>(std::string(model) + ",user-pin=12345678", rutokenecpm_media_get_table());
    open(*rig);
    ASSERT_EQ(rig->folder_open("m", true), 0u);
    rig->host().transcript().clear();
    rttest::Generated g = rttest::new_key(*rig, 2, 2, false);
    ASSERT_EQ(g.status, 0u);
    Bytes hash(32, 0x33), rs;
    ASSERT_EQ(rttest::sign(*rig, g.slot, hash, rs), 0u);
    seen[i++] = commands(rig->host().transcript());
  }
  EXPECT_FALSE(seen[0].empty());
  EXPECT_EQ(seen[0], seen[1]);
}

// A free key identifier: the first gap above the reserved 01, 05, 07, 09 and 0B and the keys in
// either key folder, or past the highest; none above 3F, which a key generation answers as no room.
TEST_F(Micron, FreeIdentifiersSkipTheReservedOnes) {
  namespace m = carriers::rutoken::micron;
  auto rig = token();
  vcard::rutoken::Node& root = rig->card().micron()->root();
  auto key = [&](uint16_t folder, uint16_t id) {
    auto n = std::make_unique<vcard::rutoken::Node>();
    n->id = id;
    n->descriptor = 0x11;
    vcard::rutoken::add_child(vcard::rutoken::find_path(&root, {0x3F02, 0x3F01, 0x0001, 0x1000, folder}), std::move(n));
  };
  m::MicronFuncs funcs(static_cast<carriers::rutoken::TRuTokenContext_*>(rig->ctx()));
  uint16_t id = 0;
  ASSERT_EQ(funcs.GetFreeId4KeyOnMicron(id), 0u);
  EXPECT_EQ(id, 0x8002);
  for (uint16_t k : {0x0002, 0x0003, 0x0004}) key(0x6002, k);
  ASSERT_EQ(funcs.GetFreeId4KeyOnMicron(id), 0u);
  EXPECT_EQ(id, 0x8006);
  key(0x6001, 0x0006);  // a public key alone holds its identifier too
  ASSERT_EQ(funcs.GetFreeId4KeyOnMicron(id), 0u);
  EXPECT_EQ(id, 0x8008);
  for (uint16_t k = 0x08; k <= 0x3F; ++k)
    if (k != 0x09 && k != 0x0B) key(0x6002, k);
  EXPECT_EQ(funcs.GetFreeId4KeyOnMicron(id), 14u);
  // At the slot that is "no room".
  ASSERT_EQ(rig->folder_open("m", true), 0u);
  EXPECT_EQ(rttest::new_key(*rig, 2, 2, false).status, 0x80090023u);
}

// A card pulled before or after any command of a key generation: afterwards both applets still
// take the PIN, and a fresh container's key signs verifiably.
TEST_F(Micron, APullInsideAKeyGenerationLeavesTheTokenUsable) {
  size_t count = 0;
  {
    rttest::Rig rig("2151,user-pin=12345678", rutokenecpm_media_get_table());
    open(rig);
    ASSERT_EQ(rig.folder_open("m", true), 0u);
    size_t before = rig.host().transcript().count();
    ASSERT_EQ(rttest::new_key(rig, 2, 2, false).status, 0u);
    count = rig.host().transcript().count() - before;
  }
  const Bytes hash(32, 0x44);
  for (size_t k = 1; k <= count; ++k) {
    for (const char* action : {"pull", "pull-applied"}) {
      SCOPED_TRACE(std::string(action) + " at " + std::to_string(k));
      rttest::Rig rig("2151,user-pin=12345678", rutokenecpm_media_get_table());
      open(rig);
      ASSERT_EQ(rig.folder_open("m", true), 0u);
      rig.host().faults().add("@" + std::to_string(k) + ":" + action);
      rttest::new_key(rig, 2, 2, false);
      EXPECT_TRUE(rig.host().removed());
      rig.host().insert();
      rig.renew();
      open(rig);
      EXPECT_EQ(rig.card().micron()->pin(0x09), "12345678");
      ASSERT_EQ(rig.folder_open("n", true), 0u);
      rttest::Generated g = rttest::new_key(rig, 2, 2, false);
      ASSERT_EQ(g.status, 0u);
      Bytes rs;
      ASSERT_EQ(rttest::sign(rig, g.slot, hash, rs), 0u);
      EXPECT_TRUE(vcard::rutoken::verify('A', g.point, hash, rs));
    }
  }
}

// A card pulled before or after any command of a user PIN change: both applets hold the same
// PIN afterwards, old or new, except when the pull falls between the Rutoken applet's taking
// the new PIN and the Micron applet's; then the administrator's setting the user PIN makes them
// equal. A key made before
// signs with the PIN both hold.
TEST_F(Micron, APullInsideAPinChangeLeavesOnePinOrAnAdministratorsWayBack) {
  Bytes point;
  uint32_t slot = 0;
  auto setup = [&](rttest::Rig& rig) {
    open(rig);
    ASSERT_EQ(rig.folder_open("m", true), 0u);
    rttest::Generated g = rttest::new_key(rig, 2, 2, false);
    ASSERT_EQ(g.status, 0u);
    point = g.point;
    slot = g.slot;
  };
  TReaderInfoChangePin c{0x20, 8, "55556666", 0x20, 8, "12345678"};
  size_t count = 0;
  {
    rttest::Rig rig("2151,user-pin=12345678", rutokenecpm_media_get_table());
    setup(rig);
    size_t before = rig.host().transcript().count();
    ASSERT_EQ(rig.call(READER_FUN_CHANGE_PIN, &c), 0u);
    count = rig.host().transcript().count() - before;
  }
  const Bytes hash(32, 0x55);
  for (size_t k = 1; k <= count; ++k) {
    for (const char* action : {"pull", "pull-applied"}) {
      SCOPED_TRACE(std::string(action) + " at " + std::to_string(k));
      rttest::Rig rig("2151,user-pin=12345678", rutokenecpm_media_get_table());
      setup(rig);
      rig.host().faults().add("@" + std::to_string(k) + ":" + action);
      rig.call(READER_FUN_CHANGE_PIN, &c);
      rig.host().insert();
      rig.renew();
      std::string now = rig.card().pin(2);
      if (rig.card().micron()->pin(0x09) != now) {
        // The one window: the Rutoken applet took the new PIN, the card went before the Micron
        // applet did, so nothing could set it back. The administrator setting the user PIN joins
        // them again.
        EXPECT_EQ(now + "," + rig.card().micron()->pin(0x09), "55556666,12345678");
        open(rig, now);
        TReaderInfoChangePin a{0x20, 8, "99990000", 0x10, 8, "87654321"};
        ASSERT_EQ(rig.call(READER_FUN_CHANGE_PIN, &a), 0u);
        now = "99990000";
        EXPECT_EQ(rig.card().pin(2), now);
        EXPECT_EQ(rig.card().micron()->pin(0x09), now);
        rig.renew();
      }
      open(rig, now);
      ASSERT_EQ(rig.folder_open("m", false), 0u);
      Bytes rs;
      ASSERT_EQ(rttest::sign(rig, slot, hash, rs), 0u);
      EXPECT_TRUE(vcard::rutoken::verify('A', point, hash, rs));
    }
  }
}
