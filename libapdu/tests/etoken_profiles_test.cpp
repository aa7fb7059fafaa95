// The token object over the kit's token personalities (model "etoken"): selection, probing,
// information, labels and the three secure-messaging forms, through the real transport and the
// in-process host. Slot keys come from the card's PIN and salt derived with OpenSSL directly.
#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "cards/card.h"
#include "cards/peer/pin_keys.h"
#include "libapdu/applet.h"
#include "libapdu/convert.h"
#include "libapdu/layers.h"
#include "token_fixture.h"

using namespace apdutest;
using namespace libapdu;

namespace {

// A profile served in-process, and a token over it.
struct Profile {
  // The host refers to the card and the token uses the host's sender, so the three members have to
  // be built in this order and destroyed in reverse. The spec is a profile name, with options
  // after a comma, as in "pro42,bare-sw".
  explicit Profile(const std::string& spec)
      : card(vcard::make_card("etoken:" + spec)), hosted(*card), token(std::make_unique<CToken>(hosted.sender())) {}
  std::unique_ptr<vcard::Card> card;
  HostedCard hosted;
  std::unique_ptr<CToken> token;

  // The headers of the exchanges since the last call, "80 38 20 00" each.
  std::vector<std::string> headers() {
    std::vector<std::string> out;
    const auto& ex = hosted.host.transcript().exchanges();
    // Four bytes are read from each command without a length check, so a recorded command must
    // have at least a full header.
    for (size_t i = seen; i < ex.size(); ++i) out.push_back(vcard::to_hex(ex[i].command.data(), 4, true));
    // Moving the mark lets a test call headers() and ignore the result, to drop the exchanges of
    // its setup.
    seen = ex.size();
    return out;
  }
  size_t seen = 0;
};

// The bytes 01 to 14 have to match the salt on the card's side, or the derived slot keys differ
// and secure messaging fails.
vcard::Bytes salt() {
  vcard::Bytes s(20);
  for (size_t i = 0; i < s.size(); ++i) s[i] = uint8_t(i + 1);
  return s;
}

// Slots not listed keep what they held. The PRO tests load 1 and 3, the Java tests 1 to 4.
void load_pin_keys(IAppPack& pack, const std::string& pin, std::initializer_list<uint8_t> slots) {
  for (uint8_t slot : slots) {
    const vcard::Bytes k = vcard::pin_slot_key(pin, salt(), slot);
    pack.keySet(slot, Bytes(k.begin(), k.end()));
  }
}

// A step of 13 runs through 256 different values before repeating, so pieces that are swapped or
// shifted by a few bytes show up in a comparison.
Bytes pattern(size_t n, uint8_t seed) {
  Bytes b(n);
  for (size_t i = 0; i < n; ++i) b[i] = uint8_t(seed + i * 13);
  return b;
}

Bytes with_ok(Bytes b) {
  b.insert(b.end(), {0x90, 0x00});
  return b;
}

}  // namespace

TEST(EtokenProfiles, ProbeFindsTheProfilesApplets) {
  // The order here fixes the digits in the expected strings: in "000000110" the seventh and eighth
  // are the data store and GOST-2.
  const uint16_t types[] = {applet_type::pro,   applet_type::java,  applet_type::javaManager,
                            applet_type::ziriziduz, applet_type::gost, applet_type::zivud,
                            applet_type::dataStore, applet_type::gost2, applet_type::fkn};
  struct Case { const char* profile; std::string present; } cases[] = {
      {"jacarta", "000000110"}, {"jacarta-fkn", "000000101"}, {"java", "011000000"},
      {"pro42", "100000000"},   {"ziriziduz", "000100000"},
      {"bench", "010100010"},  // its Java applet takes a SELECT with Le 00 after 6A 86
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.profile);
    Profile p(c.profile);
    std::string found;
    // The same token is probed for one type after another, so a probe must also work after earlier
    // ones that succeeded or failed.
    for (uint16_t t : types) found += p.token->checkIfExist(t) ? '1' : '0';
    EXPECT_EQ(found, c.present);
  }
}

TEST(EtokenProfiles, InformationOfEachFamily) {
  struct Case {
    const char* profile;
    uint16_t type;
    bool init;
    const char *version, *id;
    uint8_t color;
    uint32_t free, total;
  } cases[] = {
      {"jacarta", applet_type::dataStore, true, "010200", "1122334455667788", 255, 65536, 2097152},
      {"jacarta", applet_type::gost2, true, "020504", "A1A2A3A4A5A6A7A8", 255, 65536, 0xFFFFFFFF},
      {"jacarta,t0", applet_type::gost2, true, "020504", "A1A2A3A4A5A6A7A8", 255, 65536, 0xFFFFFFFF},
      {"jacarta-fkn", applet_type::fkn, false, "020504", "B1B2B3B4B5B6B7B8", 255, 65536, 0xFFFFFFFF},
      {"java", applet_type::java, true, "0100", "4A41564100000001", 2, 32768, 73728},
      {"ziriziduz", applet_type::ziriziduz, false, "01000002", "C1C2C3C4C5C6C7C8", 255, 0x4000, 0x10000},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(std::string(c.profile) + " " + std::to_string(c.type));
    Profile p(c.profile);
    // The flag picks the way in, so that the information calls are tried after both selectApplet()
    // and switchToApplet().
    if (c.init)
      p.token->selectApplet(c.type);
    else
      p.token->switchToApplet(c.type);
    IAppInfo& i = p.token->info();
    EXPECT_EQ(to_hex(i.version(0)), c.version);
    EXPECT_EQ(to_hex(i.id(0)), c.id);
    EXPECT_EQ(i.color(), c.color);
    EXPECT_FALSE(i.isFips());
    EXPECT_EQ(i.memoryFree(), c.free);
    EXPECT_EQ(i.memoryTotal(), c.total);
    if (c.type != applet_type::dataStore) EXPECT_EQ(i.rnd(40).size(), 40u);
  }
}

TEST(EtokenProfiles, TheManagerIsAskedAndTheDataStoreSelectedAgain) {
  Profile p("jacarta");
  p.token->switchToApplet(applet_type::dataStore);
  // Drops the exchanges of the selection, so that the next call shows only what memoryFree()
  // sends.
  p.headers();
  EXPECT_EQ(p.token->info().memoryFree(), 65536u);
  // The free memory is asked of another applet, which leaves that one selected on the card. The
  // second SELECT brings the data store back; without it, later commands would go to the wrong
  // applet.
  EXPECT_EQ(p.headers(), (std::vector<std::string>{"00 A4 04 00", "80 EC A2 10", "00 A4 04 00"}));
  EXPECT_EQ(vcard::to_hex(p.hosted.host.transcript().exchanges().back().command),
            "00A4040008A000000448000301");
}

TEST(EtokenProfiles, CommandLabelsReadBackWhatWasWritten) {
  Profile p("jacarta");
  p.token->switchToApplet(applet_type::dataStore);
  EXPECT_EQ(IConv::bytes2str(p.token->label().read()), "JaCarta");
  const Bytes cyrillic = IConvert::wstring_to_bytes(IConv::utf82wchar("Метка"), 2);
  p.token->label().write(cyrillic);
  // Five letters come back as five bytes, one each, in Windows-1251: CC is the capital letter at
  // the start.
  EXPECT_EQ(to_hex(p.token->label().read()), "CCE5F2EAE0");
  // Each applet keeps its own label, so the one just written to the data store does not show here.
  p.token->switchToApplet(applet_type::gost2);
  EXPECT_EQ(IConv::bytes2str(p.token->label().read()), "GOST2");
  p.token->label().write(IConv::str2bytes("Second"));
  EXPECT_EQ(IConv::bytes2str(p.token->label().read()), "Second");
}

TEST(EtokenProfiles, FknRecordsVerifiersAndSespakeFraming) {
  Profile p("jacarta-fkn");
  p.token->switchToApplet(applet_type::fkn);
  IAppInfo& i = p.token->info();
  EXPECT_EQ(i.getSespakeSMProtocol(), 2);
  EXPECT_EQ(to_hex(i.value(6)), "0001");
  i.setSespakeSMInfo(Bytes(4, 0), 2, pattern(16, 1), pattern(64, 2), 4);
  const Bytes admin = i.getSespakeSMInfo(0x0D);
  // The first four bytes are left out of the comparison. After them the record must hold exactly
  // 02 and the 16 bytes stored above; the 64-byte value is not part of it.
  EXPECT_EQ(to_hex(Bytes(admin.begin() + 4, admin.end())), to_hex(Bytes{0x02}) + to_hex(pattern(16, 1)));
  IAppSession& s = p.token->session();
  // The two steps have an order: finishing is refused until a start has been made, and the same
  // call succeeds after it.
  EXPECT_NE(raised([&] { s.finishSetZudaveRozSM(Bytes(32, 1)); }), 0u);  // before the start
  EXPECT_EQ(s.startSetZudaveRozSM(pattern(64, 3), 2).size(), 64u);
  EXPECT_EQ(s.finishSetZudaveRozSM(Bytes(32, 1)).size(), 32u);
}

TEST(EtokenProfiles, Gost2SessionsAndSmStatus) {
  Profile p("jacarta");
  p.token->switchToApplet(applet_type::gost2);
  IAppSession& s = p.token->session();
  EXPECT_EQ(s.getStatusSM(), 2);
  s.setStatusSM(3);
  EXPECT_EQ(s.getStatusSM(), 3);
  s.setStrictSession(Bytes(10, 7));
  s.setLimitedSession();
  p.headers();
  s.endSession();
  // Ending the session takes exactly one command, even though a strict and a limited session were
  // both set before.
  EXPECT_EQ(p.headers(), std::vector<std::string>{"80 AA 20 00"});
}

TEST(EtokenProfiles, ProSecureMessagingWithThePinKeys) {
  Profile p("pro42");
  p.token->switchToApplet(applet_type::pro);
  Bytes plain, secured;
  // The plain answer is the reference: the same command under secure messaging must give the same
  // bytes, 18 of data and the status word.
  p.token->sender().send(hex("00CA018100"), plain);
  load_pin_keys(*p.token->applet().pack(), "12345678", {1, 3});
  p.token->applet().pack()->sm(hex("00CA018100"), secured);
  EXPECT_EQ(to_hex(secured), to_hex(plain));
  EXPECT_EQ(plain.size(), 20u);
  // Class 0C shows that the command went out protected; equal answers alone would not prove it.
  EXPECT_EQ(p.hosted.host.transcript().exchanges().back().command[0], 0x0C);
  // A wrong MAC key: the card refuses the command bare.
  p.token->applet().pack()->keySet(1, Bytes(24, 0x11));
  // sm() returns the bare refusal here and does not raise, unlike the Java layer in the test
  // further down.
  p.token->applet().pack()->sm(hex("00CA018100"), secured);
  EXPECT_EQ(to_hex(secured), "6988");
}

TEST(EtokenProfiles, BareSwGivesOneProtectedAnswerBare) {
  Profile p("pro42,bare-sw");
  p.token->switchToApplet(applet_type::pro);
  IAppPack& pack = *p.token->applet().pack();
  load_pin_keys(pack, "12345678", {1, 3});
  Bytes first, second;
  pack.sm(hex("00CA018100"), first);
  pack.sm(hex("00CA018100"), second);
  EXPECT_EQ(to_hex(first), "9000");  // PRO takes a bare answer as the card sent it
  // Only one answer is affected. The next one unwraps in full with the same keys, so the bare
  // answer must not upset the state that both sides keep.
  EXPECT_EQ(second.size(), 20u);
}

TEST(EtokenProfiles, JavaSecureMessagingWithAnExtendedCommand) {
  // Slot 0 stands for no wrong key. A wrong key in slot 2 ends in 6900 and one in slot 4 in 6281.
  // The protected command is sent in each case, so the checks on its length apply to the failing
  // ones too.
  struct Case { uint8_t wrong_slot; uint32_t raised; } cases[] = {{0, 0}, {2, 0x6900}, {4, 0x6281}};
  for (const auto& c : cases) {
    SCOPED_TRACE(int(c.wrong_slot));
    Profile p("java");
    p.token->switchToApplet(applet_type::java);
    IAppPack& pack = *p.token->applet().pack();
    load_pin_keys(pack, "1234567890", {1, 2, 3, 4});
    if (c.wrong_slot != 0) pack.keySet(c.wrong_slot, Bytes(24, 0x22));
    const Bytes data = pattern(240, 5);
    // The zero after the header starts an extended length, 00F0 or 240. The two bytes added after
    // the data ask for 240 back, and the card returns the data it was given.
    Bytes command = hex("80EE00000000F0");
    command.insert(command.end(), data.begin(), data.end());
    command.insert(command.end(), {0x00, 0xF0});
    Bytes answer;
    EXPECT_EQ(raised([&] { pack.sm(command, answer); }), c.raised);
    if (c.raised == 0) {
      EXPECT_EQ(to_hex(answer), to_hex(with_ok(data)));
    }
    const auto& last = p.hosted.host.transcript().exchanges().back().command;
    // 84 EE 00 00, extended Lc 284 and Le 272
    EXPECT_EQ(vcard::to_hex(last.data(), 7), "84EE000000011C");
    EXPECT_EQ(vcard::to_hex(last.data() + last.size() - 2, 2), "0110");
  }
}

TEST(EtokenProfiles, ZiriziduzSecureMessagingAndItsWeakGroup) {
  const Bytes data = pattern(300, 9);
  Bytes command = hex("80EE000000012C");
  command.insert(command.end(), data.begin(), data.end());
  {
    Profile p("ziriziduz");
    p.token->switchToApplet(applet_type::ziriziduz);
    Bytes answer;
    // No slot keys are loaded for this applet: sm() first runs its own exchange with the card, the
    // 80 48 and 80 86 commands listed below.
    p.token->applet().pack()->sm(command, answer);
    EXPECT_EQ(to_hex(answer), to_hex(with_ok(data)));
    std::vector<std::string> h = p.headers();
    std::vector<std::string> without_get_response;
    // The number of GET RESPONSE commands depends on how the answers are split, so they are taken
    // out before the order is compared. The size check below still demands at least one.
    for (const auto& x : h)
      if (x != "00 C0 00 00") without_get_response.push_back(x);
    // The 300 bytes go out in two protected pieces. 9C is 8C with the chaining bit 10 set, which
    // says that more follows; the last piece has it clear.
    EXPECT_EQ(without_get_response, (std::vector<std::string>{"00 A4 04 00", "80 48 00 80", "80 86 00 00",
                                                              "9C EE 00 00", "8C EE 00 00", "80 86 FF FF"}));
    EXPECT_GT(h.size(), without_get_response.size());
  }
  {
    Profile p("ziriziduz,weak-dh");
    p.token->switchToApplet(applet_type::ziriziduz);
    Bytes answer;
    EXPECT_EQ(raised([&] { p.token->applet().pack()->sm(command, answer); }), 0x6281u);
    // The weak group has to be rejected before the key exchange starts, so no 80 86 command may
    // appear in the transcript.
    for (const auto& x : p.headers()) EXPECT_NE(x.substr(0, 5), "80 86");
  }
}

TEST(EtokenProfiles, ZiriziduzChainsALongCommandAndItsLongAnswer) {
  Profile p("ziriziduz");
  p.token->switchToApplet(applet_type::ziriziduz);
  const Bytes data = pattern(300, 3);
  Bytes command = hex("80EE000000012C");
  command.insert(command.end(), data.begin(), data.end());
  Bytes answer;
  p.token->applet().pack()->chain(command, answer);
  EXPECT_EQ(to_hex(answer), to_hex(with_ok(data)));
  const std::vector<std::string> h = p.headers();
  // The first header is the SELECT and is skipped. 300 bytes do not fit a one-byte length, so
  // chain() splits the extended command into a 90 piece, with the chaining bit set, and a final 80
  // piece.
  EXPECT_EQ(std::vector<std::string>(h.begin() + 1, h.begin() + 3), (std::vector<std::string>{"90 EE 00 00", "80 EE 00 00"}));
}

TEST(EtokenProfiles, EfReadsPlainAndUnderEachSecureMessaging) {
  const Bytes want = [] {
    Bytes b(4096);
    for (size_t i = 0; i < b.size(); ++i) b[i] = uint8_t(i);
    return b;
  }();
  // piece is the most data one answer may carry. Protection takes room in the answer, so PRO is
  // limited to 239 bytes and Java to 231, where the other two rows allow 256.
  struct Case { const char* profile; uint16_t type; const char* pin; std::initializer_list<uint8_t> slots; size_t piece; } cases[] = {
      {"bench", applet_type::gost2, nullptr, {}, 256},
      {"pro42", applet_type::pro, "12345678", {1, 3}, 239},
      {"bench", applet_type::java, "1234567890", {1, 2, 3, 4}, 231},
      {"bench", applet_type::ziriziduz, "", {}, 256},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.profile) + " " + std::to_string(c.type));
    Profile p(c.profile);
    p.token->switchToApplet(c.type);
    IAppPack* pack = p.token->applet().pack();
    // The pointer decides, not the text behind it: the ZIRiziduz row has a pin that is not null
    // and no slots, so it goes through sm() with no keys loaded.
    const bool sm = c.pin != nullptr;
    if (sm) load_pin_keys(*pack, c.pin, c.slots);
    const auto send = [&](const Bytes& command) {
      Bytes answer;
      if (sm)
        pack->sm(command, answer);
      else
        p.token->sender().send(command, answer);
      return answer;
    };
    EXPECT_EQ(to_hex(send(hex("00A4020C021001"))), "9000");
    Bytes got;
    // Java asks for the 231 bytes that fit its protected answer. The others send 00, which means
    // up to 256, and take what comes.
    const uint8_t le = c.type == applet_type::java ? 231 : 0;
    while (got.size() < want.size()) {
      // The offset is the number of bytes read so far, high byte first: after one Java piece it is
      // 00 E7, after one full piece of 256 it is 01 00. It stays below 4096, so the top bit of P1,
      // which would give the byte another meaning, is clear.
      Bytes answer = send({0x00, 0xB0, uint8_t(got.size() >> 8), uint8_t(got.size()), le});
      // Has to stop the test here, because the next lines step back two bytes from the end.
      ASSERT_GE(answer.size(), 2u);
      ASSERT_EQ(to_hex(Bytes(answer.end() - 2, answer.end())), "9000");
      ASSERT_LE(answer.size() - 2, c.piece);
      got.insert(got.end(), answer.begin(), answer.end() - 2);
    }
    // Pieces need not end at 4096: eighteen of 231 bytes make 4158. Anything past the wanted size
    // is cut off before comparing.
    got.resize(want.size());
    EXPECT_EQ(got, want);
  }
}
