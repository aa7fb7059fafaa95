// The Java, Zivud and PRO secure messaging: against the card side of the Java form (its MACs and
// cryptograms computed with OpenSSL directly), and byte for byte for PRO with the expected
// commands and answers computed with OpenSSL in the test.
#include <gtest/gtest.h>

#include "cards/peer/des3.h"
#include "cards/peer/java_sm.h"
#include "cards/peer/pin_keys.h"
#include "cards/peer/pro_sm.h"
#include "libapdu/crypto.h"
#include "libapdu/applets.h"
#include "libapdu/pack.h"
#include "libapdu/token_type.h"
#include "freed_secrets.h"
#include "token_fixture.h"

using namespace apdutest;
using namespace libapdu;

namespace {

// Copies between the library's byte type and the card side's, so that test data made once can
// serve both.
vcard::Bytes vb(const Bytes& b) { return vcard::Bytes(b.begin(), b.end()); }
std::string vhex(const vcard::Bytes& b) { return vcard::to_hex(b); }

// Gives repeatable 24-byte keys, with values wrapping at 256. The step of 3 keeps the three 8-byte
// parts different: for seed 1 they start with 11, 29 and 41, so mixing up the parts changes the
// result.
Bytes key_of(uint8_t seed) {
  Bytes k(24);
  for (size_t i = 0; i < k.size(); ++i) k[i] = uint8_t(seed * 17 + i * 3);
  return k;
}

// The factor 7 is odd, so the values repeat only after 256 bytes; lost, shifted or swapped data
// shows up in the comparison.
Bytes pattern(size_t n) {
  Bytes b(n);
  for (size_t i = 0; i < n; ++i) b[i] = uint8_t(i * 7 + 1);
  return b;
}

// The index is the slot number, hence the empty element 0. The seeds have to match those in
// load_keys, or host and card would work with different keys.
std::array<vcard::Bytes, 5> card_keys() {
  return {vcard::Bytes{}, vb(key_of(1)), vb(key_of(2)), vb(key_of(3)), vb(key_of(4))};
}

void load_keys(IAppPack& pack) {
  for (uint8_t slot = 1; slot <= 4; ++slot) pack.keySet(slot, key_of(slot));
}

// The last command the card got through the plain path.
vcard::Bytes last_command(vcard::InProcess& host) { return host.transcript().exchanges().back().command; }

}  // namespace

TEST(JavaSm, CommandsUnwrappedByTheCardAndAnswersChecked) {
  // With le -1 the command carries no Le and the card should see 32; otherwise it should see Le +
  // 32, as in 240 + 32 = 272. The extended field describes the wrapped command, not the one handed
  // to sm().
  struct Case { size_t data; int le; bool extended; uint32_t ne; } cases[] = {
      {0, -1, false, 32},     // no data: one padding block still goes as the cryptogram
      {200, -1, false, 32},   // short Lc, Le 32
      {300, -1, true, 32},    // a body over 254 bytes: case 4E
      {240, 240, true, 272},  // Le 240 + 32 does not fit one byte: case 4E, Lc 284
      {100, 224, false, 256}, // Le 224 + 32 = 256, written 00
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.data);
    vcard::JavaSmCard card(card_keys());
    HostedCard hosted(card);
    auto sender = hosted.sender();
    CAppletJava applet(sender.get());
    load_keys(*applet.pack());
    const Bytes data = pattern(c.data);
    Bytes command = hex("80EE0000");
    // Extended lengths are used for the input when the data needs them or an Le follows: 240 bytes
    // give 00 00 F0, then 00 F0 at the end. The row with 100 bytes and Le 224 also goes in this
    // way, yet it must come out wrapped in the short form.
    if (c.data > 255 || c.le > 0) {
      command.insert(command.end(), {0x00, uint8_t(c.data >> 8), uint8_t(c.data)});
    } else if (c.data > 0) {
      command.push_back(uint8_t(c.data));
    }
    command.insert(command.end(), data.begin(), data.end());
    if (c.le > 0) IAPDUDefinitions::add_w(command, uint16_t(c.le));
    Bytes answer;
    applet.pack()->sm(command, answer);
    // The card sends the command data back, so a match shows that encryption, decryption and
    // removal of the padding agree in both directions.
    Bytes want = data;
    want.insert(want.end(), {0x90, 0x00});
    EXPECT_EQ(to_hex(answer), to_hex(want));
    EXPECT_EQ(card.last_extended, c.extended);
    EXPECT_EQ(card.last_ne, c.ne);
    // A challenge is requested before the wrapped command, so the wrapped one is the last
    // exchange.
    const auto sent = last_command(hosted.host);
    EXPECT_EQ(sent[0], 0x84);
    if (c.data == 240) {  // 84 EE 00 00 00 01 1C ... 01 10
      EXPECT_EQ(vhex(vcard::Bytes(sent.begin() + 4, sent.begin() + 7)), "00011C");
      EXPECT_EQ(vhex(vcard::Bytes(sent.end() - 2, sent.end())), "0110");
    }
  }
}

TEST(JavaSm, RefusalsAndFailedChecks) {
  {  // the card refuses a MAC made under another slot 2 key
    vcard::JavaSmCard card(card_keys());
    HostedCard hosted(card);
    auto sender = hosted.sender();
    CAppletJava applet(sender.get());
    load_keys(*applet.pack());
    // Only the host's slot 2 is replaced; the card keeps key_of(2), and the 6900 comes from its
    // refusal.
    applet.pack()->keySet(2, key_of(9));
    EXPECT_EQ(raised([&] { Bytes a; applet.pack()->sm(hex("80EE000003010203"), a); }), 0x6900u);
  }
  {  // a spoilt answer MAC, and an answer decrypted under another slot 4 key
    vcard::JavaSmCard card(card_keys());
    card.flip_answer_mac = true;
    HostedCard hosted(card);
    auto sender = hosted.sender();
    CAppletJava applet(sender.get());
    load_keys(*applet.pack());
    EXPECT_EQ(raised([&] { Bytes a; applet.pack()->sm(hex("80EE000003010203"), a); }), 0x6281u);
    // The card's MAC is made good again, so the next failure can come only from the changed slot 4
    // key.
    card.flip_answer_mac = false;
    applet.pack()->keySet(4, key_of(9));
    EXPECT_EQ(raised([&] { Bytes a; applet.pack()->sm(hex("80EE000003010203"), a); }), 0x6281u);
    applet.pack()->keyClear();
    EXPECT_EQ(raised([&] { Bytes a; applet.pack()->sm(hex("80EE000003010203"), a); }), 0x6900u);  // no keys
  }
  // Byte-exact failures of the answer: a challenge of 7 bytes, an answer too short to carry a MAC.
  ScriptedToken short_challenge(Script{{"8017010008", "01020304050607" "9000"}});
  auto sender = short_challenge.sender();
  CAppletJava applet(sender.get());
  load_keys(*applet.pack());
  EXPECT_EQ(raised([&] { Bytes a; applet.pack()->sm(hex("80EE0000"), a); }), 0x6281u);
  EXPECT_EQ(short_challenge.card.done(), "");
  // chain() is refused with FACE on a fresh pack with no keys loaded, while sm() without keys
  // gives 6900.
  CAppletJava other(sender.get());
  Bytes unused;
  EXPECT_EQ(raised([&] { other.pack()->chain(hex("80EE0000"), unused); }), 0xFACEu);
}

TEST(JavaSm, ZivudAsksItsOwnChallenge) {
  // The second argument makes the card expect the challenge under instruction 12, where the Java
  // applet sends 17; the first exchange in the transcript is that request.
  vcard::JavaSmCard card(card_keys(), 0x12);
  HostedCard hosted(card);
  auto sender = hosted.sender();
  CAppletZivud applet(sender.get());
  load_keys(*applet.pack());
  Bytes answer;
  applet.pack()->sm(hex("80EE000002ABCD"), answer);
  EXPECT_EQ(to_hex(answer), "ABCD9000");
  EXPECT_EQ(vhex(vcard::Bytes(hosted.host.transcript().exchanges()[0].command)), "8012010008");
}

TEST(JavaSm, DecryptedAnswerLeavesNoUnwipedCopy) {
  if (!azu::test::FreedSecretScan::available()) GTEST_SKIP() << "needs the AddressSanitizer build";
  const vcard::Bytes secret = vcard::from_hex("5345435245542D616E737765722D3432");
  vcard::JavaSmCard card(card_keys());
  card.prepare_answer(secret);
  HostedCard hosted(card);
  auto sender = hosted.sender();
  CAppletJava applet(sender.get());
  load_keys(*applet.pack());
  // The string with the secret is built before start(), so the temporary copies made for it are
  // not counted. The answer buffer itself is still alive at stop() and is no hit either.
  azu::test::FreedSecretScan scan({std::string(secret.begin(), secret.end())});
  scan.start();
  Bytes answer;
  applet.pack()->sm(hex("80EE0000"), answer);
  // The comparison is reduced to a bool while the scan runs; the gtest checks come after stop(),
  // so memory they allocate and free stays out of the result.
  const bool same = answer == Bytes{0x53, 0x45, 0x43, 0x52, 0x45, 0x54, 0x2D, 0x61, 0x6E, 0x73, 0x77, 0x65,
                                    0x72, 0x2D, 0x34, 0x32, 0x90, 0x00};
  scan.stop();
  EXPECT_TRUE(same);
  EXPECT_EQ(scan.hits(), 0);
}

namespace {

// What a PRO card expects and answers, computed with OpenSSL in the test.
struct ProCard {
  // Named after the slots they are loaded into: k1 makes the MACs and k3 encrypts.
  Bytes k1 = key_of(1), k3 = key_of(3);
  // Builds the full wrapped command from a 4-byte header and the plain data. Empty data still
  // gives one 8-byte padding block. The length in the 87 object stays a single byte even above
  // 127: 231 data bytes pad to 232, and with the leading 01 the length is 233, written E9.
  std::string command(const std::string& header, const Bytes& data) const {
    const vcard::Bytes h = vcard::from_hex(header);
    const vcard::Bytes e = vcard::des3::cbc(true, vb(k3), {}, vcard::des3::pad_m2(vb(data)));
    vcard::Bytes d87{0x87, uint8_t(e.size() + 1), 0x01};
    d87.insert(d87.end(), e.begin(), e.end());
    vcard::Bytes input = h;
    input[0] |= 0x0C;
    // The MAC covers three parts, each filled with zeros to a multiple of 8: the header with its
    // changed class byte, the 87 object, and 97 01 FF. With no data that is 8 + 16 + 8 = 32 bytes.
    // The zeros go into the MAC input only and are not sent.
    input.resize(8, 0);
    input.insert(input.end(), d87.begin(), d87.end());
    input.resize((input.size() + 7) / 8 * 8, 0);
    input.insert(input.end(), {0x97, 0x01, 0xFF, 0, 0, 0, 0, 0});
    const vcard::Bytes mac = vcard::des3::retail_mac(vb(k1), vcard::des3::pad_m1(input));
    vcard::Bytes c(input.begin(), input.begin() + 4);
    // The 13 bytes beyond the 87 object are 97 01 FF (3), 8E 08 (2) and the MAC (8).
    c.push_back(uint8_t(d87.size() + 13));
    c.insert(c.end(), d87.begin(), d87.end());
    c.insert(c.end(), {0x97, 0x01, 0xFF, 0x8E, 0x08});
    c.insert(c.end(), mac.begin(), mac.end());
    c.push_back(0xFF);
    return vhex(c);
  }
  // The MAC is computed over the command's header, filled to 8 bytes, and the 87 object, which
  // ties an answer to its command. The status word is appended afterwards and is not covered.
  std::string answer(const std::string& header, const Bytes& plain, const std::string& sw, int mac_length = 8,
                     bool flip = false) const {
    vcard::Bytes h = vcard::from_hex(header);
    h[0] |= 0x0C;
    const vcard::Bytes e = vcard::des3::cbc(true, vb(k3), {}, vcard::des3::pad_m2(vb(plain)));
    vcard::Bytes v87{0x01};
    v87.insert(v87.end(), e.begin(), e.end());
    vcard::Bytes input = h;
    input.resize(8, 0);
    input.insert(input.end(), {0x87, uint8_t(v87.size())});
    input.insert(input.end(), v87.begin(), v87.end());
    vcard::Bytes mac = vcard::des3::retail_mac(vb(k1), vcard::des3::pad_m1(input));
    // The flip comes before the cut and touches the fourth byte, so it would also remain in a MAC
    // shortened to 7 bytes.
    if (flip) mac[3] ^= 0x40;
    mac.resize(size_t(mac_length));
    vcard::Bytes a{0x87, uint8_t(v87.size())};
    a.insert(a.end(), v87.begin(), v87.end());
    a.insert(a.end(), {0x8E, uint8_t(mac_length)});
    a.insert(a.end(), mac.begin(), mac.end());
    return vhex(a) + sw;
  }
};

}  // namespace

TEST(ProSm, ByteExactCommandsAndAnswers) {
  const ProCard pro;
  const Bytes atr(TTokenType::TAladdinPro42.atr, TTokenType::TAladdinPro42.atr + TTokenType::TAladdinPro42.atrLength);
  const Bytes d231 = pattern(231), d232 = pattern(232), secret = hex("0102030405060708090A");
  const std::string c231 = pro.command("00D60000", d231);
  ASSERT_EQ(c231.substr(8, 2), "F8");  // Lc 248: E of 232 bytes, 87 object of 235
  // The data field repeats the plain data inside the command because ProCard::command() needs it
  // apart from the header. The want value is compared only where code is 0.
  struct Case {
    std::string command;
    Bytes data;
    std::string answer;
    uint32_t code;
    std::string want;
  } cases[] = {
      {"00CA018100", {}, pro.answer("00CA0181", secret, "9000"), 0, to_hex(secret) + "9000"},
      {"00D60000E7" + to_hex(d231), d231, "9000", 0, "9000"},  // a bare answer is returned as it came
      {"00CA018100", {}, "6982", 0, "6982"},
      {"00CA018100", {}, pro.answer("00CA0181", secret, "9000", 7), 0x6281, ""},  // MAC element of 7 bytes
      {"00CA018100", {}, pro.answer("00CA0181", secret, "9000", 8, true), 0x6281, ""},
      {"00CA018100", {}, "8E08" + std::string(16, '0') + "9000", 0x6281, ""},  // no 87 element
      {"00CA018100", {}, "8710010203" "9000", 0x6281, ""},  // an 87 element past the body
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.command.substr(0, 10) + " -> " + c.answer.substr(0, 12));
    const std::string header = c.command.substr(0, 8);
    // The script holds one exchange, the wrapped command itself: unlike the Java form, no
    // challenge is asked for first. Each case starts with a fresh token and applet.
    ScriptedToken t(Script{{pro.command(header, c.data), c.answer}}, atr);
    auto sender = t.sender();
    CAppletPro applet(sender.get());
    applet.pack()->keySet(1, pro.k1);
    applet.pack()->keySet(3, pro.k3);
    Bytes answer;
    EXPECT_EQ(raised([&] { applet.pack()->sm(hex(c.command), answer); }), c.code);
    if (c.code == 0) {
      EXPECT_EQ(to_hex(answer), c.want);
    }
    EXPECT_EQ(t.card.done(), "");
  }
  // 232 data bytes would need Lc 256: refused before anything is sent.
  ScriptedToken nothing(Script{}, atr);
  auto sender = nothing.sender();
  CAppletPro applet(sender.get());
  applet.pack()->keySet(1, pro.k1);
  applet.pack()->keySet(3, pro.k3);
  // 232 is already a multiple of 8, so padding adds a whole block: 240 encrypted bytes, an 87
  // object of 243, and 243 + 13 = 256, one more than a single Lc byte can hold.
  EXPECT_EQ(raised([&] { Bytes a; applet.pack()->sm(hex("00D6000000" "00E8" + to_hex(d232)), a); }), 0x6B00u);
  EXPECT_EQ(nothing.card.done(), "");
}

TEST(ProSm, KeysFromThePinAgainstTheCardSide) {
  // The card derives its keys from PIN "12345678" and salt 01..14 with OpenSSL; the host from the
  // same PIN with the library's derivation.
  const std::string pin = "12345678";
  const vcard::Bytes salt = vcard::from_hex("0102030405060708090A0B0C0D0E0F1011121314");
  const Bytes atr(TTokenType::TAladdinPro42.atr, TTokenType::TAladdinPro42.atr + TTokenType::TAladdinPro42.atrLength);
  // The card gets just the keys of slots 1 and 3, the two this messaging uses, and the host loop
  // below fills the same two.
  vcard::ProSmCard card(vcard::pin_slot_key(pin, salt, 1), vcard::pin_slot_key(pin, salt, 3), vb(atr));
  HostedCard hosted(card);
  auto sender = hosted.sender();
  CAppletPro applet(sender.get());
  for (uint8_t slot : {1, 3}) {
    Bytes key(24);
    ASSERT_TRUE(crypto_etoken_pro_sha1(slot, reinterpret_cast<const uint8_t*>(pin.data()), int(pin.size()),
                                       salt.data(), int(salt.size()), key.data(), 24));
    applet.pack()->keySet(slot, key);
  }
  Bytes plain, secured;
  // The same command sent in the clear gives the reference, so the test need not know what the
  // card holds under it.
  sender->send(hex("00CA018100"), plain);
  applet.pack()->sm(hex("00CA018100"), secured);
  EXPECT_EQ(to_hex(secured), to_hex(plain));
  EXPECT_EQ(hosted.host.transcript().exchanges().back().command[0], 0x0C);
  const Bytes d231 = pattern(231);
  applet.pack()->sm(hex("80EE0000E7" + to_hex(d231)), secured);
  EXPECT_EQ(to_hex(secured), to_hex(d231) + "9000");
  EXPECT_EQ(hosted.host.transcript().exchanges().back().command[4], 248);
  // A MAC key derived otherwise: the card answers 69 88 bare, which comes back as it is.
  Bytes other = applet.pack()->keyGet(1);
  // Bit 10 really changes the key; the lowest bit of each byte is only parity, which DES ignores,
  // so flipping that one would leave the MAC valid.
  other[0] ^= 0x10;
  applet.pack()->keySet(1, other);
  // No error is raised here: a status word without protection is handed back as the answer, so a
  // caller has to look at it.
  applet.pack()->sm(hex("00CA018100"), secured);
  EXPECT_EQ(to_hex(secured), "6988");
}

TEST(JavaSm, KeysFromThePinAgainstTheCardSide) {
  const std::string pin = "1234567890";
  const vcard::Bytes salt = vcard::from_hex("0102030405060708090A0B0C0D0E0F1011121314");
  std::array<vcard::Bytes, 5> keys;
  // Slot 0 stays empty. The card side uses the same pin_slot_key as in the PRO test, while the
  // host goes through crypto_etoken_java_sha1, so the two derivations have to agree for all four
  // slots.
  for (uint8_t slot = 1; slot <= 4; ++slot) keys[slot] = vcard::pin_slot_key(pin, salt, slot);
  vcard::JavaSmCard card(keys);
  HostedCard hosted(card);
  auto sender = hosted.sender();
  CAppletJava applet(sender.get());
  for (uint8_t slot = 1; slot <= 4; ++slot) {
    Bytes key(24);
    ASSERT_TRUE(crypto_etoken_java_sha1(slot, reinterpret_cast<const uint8_t*>(pin.data()), int(pin.size()),
                                        salt.data(), int(salt.size()), key.data(), 24));
    applet.pack()->keySet(slot, key);
  }
  const Bytes d240 = pattern(240);
  Bytes answer;
  // The input is in extended form: 00 00 F0 for 240 data bytes and a closing 00 F0 for Le 240.
  applet.pack()->sm(hex("80EE0000" "0000F0" + to_hex(d240) + "00F0"), answer);
  EXPECT_EQ(to_hex(answer), to_hex(d240) + "9000");
  const auto& sent = hosted.host.transcript().exchanges();
  // The challenge is the exchange just before the wrapped command, hence the second place from the
  // end.
  EXPECT_EQ(vcard::to_hex(sent[sent.size() - 2].command), "8017010008");
  EXPECT_EQ(vcard::to_hex(sent.back().command.data(), 7), "84EE000000011C");  // Lc 284, case 4E
}
