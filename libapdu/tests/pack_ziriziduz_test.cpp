// The ZIRiziduz chaining byte for byte, and its secure messaging against the card side of the
// form (Diffie-Hellman, masked keys, piece MACs and cryptograms computed with OpenSSL directly).
#include <gtest/gtest.h>

#include "cards/peer/ziriziduz_sm.h"
#include "libapdu/applets.h"
#include "libapdu/pack.h"
#include "freed_secrets.h"
#include "token_fixture.h"

using namespace apdutest;
using namespace libapdu;

namespace {

// Byte i is i * 5 + 3 modulo 256: 03, 08, 0D and so on. No value repeats within 256 bytes, so
// pieces that are swapped, shifted or cut wrongly change the text.
std::string pattern_hex(size_t n) {
  Bytes b(n);
  for (size_t i = 0; i < n; ++i) b[i] = uint8_t(i * 5 + 3);
  return to_hex(b);
}

// Keeps CLA, INS, P1 and P2 of each command and adds a space after each, the last one included;
// the expected strings therefore end in a space.
std::string headers(const vcard::Transcript& t) {
  std::string s;
  for (const auto& e : t.exchanges()) s += vcard::to_hex(e.command.data(), 4) + " ";
  return s;
}

// Takes the expected code from the applet's own status mapping, so the chain and secure messaging
// cases check that a status goes through it, not which number it yields.
uint32_t ziriziduz_code(uint16_t sw) { return raised([&] { CErrorZiriziduz().raiseSW(sw); }); }

}  // namespace

TEST(ZiriziduzChain, PiecesAndWaitingAnswers) {
  const std::string d225 = pattern_hex(225), d224 = pattern_hex(224);
  // Script entries pair a command with its answer; want is compared only when code is 0. With 225
  // data bytes the first 224 (448 hex digits) go under CLA 90 and the last one under CLA 80 with a
  // trailing 00. Exactly 224 bytes need no chaining. 6D03 announces three more bytes, fetched by
  // 00C0000003 and joined to the 0102 already received. The three-byte command is shorter than a
  // header and is refused before anything is sent.
  struct Case { std::string command; Script script; uint32_t code; std::string want; } cases[] = {
      {"80EE0000" "E1" + d225,
       {{"90EE0000E0" + d225.substr(0, 448), "9000"}, {"80EE000001" + d225.substr(448) + "00", "AB9000"}}, 0,
       "AB9000"},
      {"80EE0000" "E0" + d224, {{"80EE0000E0" + d224 + "00", "9000"}}, 0, "9000"},
      {"80CA0000", {{"80CA0000", "0102" "6D03"}, {"00C0000003", "030405" "9000"}}, 0, "0102030405" "9000"},
      // 6D00 is an unknown instruction: judged, not followed.
      {"80CA0000", {{"80CA0000", "6D00"}}, ziriziduz_code(0x6D00), ""},
      // A GET RESPONSE answered 6Dxx is judged too.
      {"80CA0000", {{"80CA0000", "6D03"}, {"00C0000003", "6D03"}}, ziriziduz_code(0x6D03), ""},
      {"80CA00", {}, 0x6B00, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.command.substr(0, 12));
    ScriptedToken t(c.script);
    auto sender = t.sender();
    CAppletZiriziduz applet(sender.get());
    Bytes answer;
    EXPECT_EQ(raised([&] { applet.pack()->chain(hex(c.command), answer); }), c.code);
    if (c.code == 0) {
      EXPECT_EQ(to_hex(answer), c.want);
    }
    // Checked after refusals too, where the answer itself is not compared.
    EXPECT_EQ(t.card.done(), "");
  }
}

TEST(ZiriziduzSm, CommandsReassembledByTheCard) {
  vcard::ZiriziduzSmCard card;
  HostedCard hosted(card);
  auto sender = hosted.sender();
  CAppletZiriziduz applet(sender.get());
  const std::string d300 = pattern_hex(300);
  Bytes answer;
  // 00012C is an extended length of 300, which is split into pieces of 224 and 76 bytes. CLA 9C
  // marks the piece with more to follow and 8C the last one; 80860000 agrees the keys and 8086FFFF
  // closes the channel.
  applet.pack()->sm(hex("80EE0000" "00012C" + d300), answer);
  EXPECT_EQ(to_hex(answer), d300 + "9000");
  EXPECT_EQ(headers(hosted.host.transcript()), "80480080 80860000 9CEE0000 8CEE0000 8086FFFF ");
  // The counter moves by two from one piece to the next.
  EXPECT_EQ(card.counter_blocks, (std::vector<uint8_t>{0x01, 0x03}));
  EXPECT_EQ(card.closes, 1);
  // The first piece: 224 bytes, E of 232, 87 81 E9 01 E, Lc 246.
  EXPECT_EQ(vcard::to_hex(hosted.host.transcript().exchanges()[2].command.data(), 8), "9CEE0000F68781E9");

  // Without data the command goes unprotected, inside the whole exchange.
  hosted.host.transcript().clear();
  applet.pack()->sm(hex("80EE0000"), answer);
  EXPECT_EQ(to_hex(answer), "9000");
  EXPECT_EQ(headers(hosted.host.transcript()), "80480080 80860000 80EE0000 8086FFFF ");

  // A piece refused by the card: the channel is closed, then the status raised.
  hosted.host.transcript().clear();
  card.piece_error = 0x6A80;
  // Three bytes fit one piece, so the first protected command already carries CLA 8C.
  EXPECT_EQ(raised([&] { applet.pack()->sm(hex("80EE000003010203"), answer); }), ziriziduz_code(0x6A80));
  EXPECT_EQ(headers(hosted.host.transcript()), "80480080 80860000 8CEE0000 8086FFFF ");
  // Clearing the transcript does not reset the card's count: this is one close for each of the
  // three exchanges so far, the refused one included.
  EXPECT_EQ(card.closes, 3);

  // Masked keys of 31 bytes (33 with the status word): refused before any piece.
  hosted.host.transcript().clear();
  card.masked_length = 31;
  EXPECT_EQ(raised([&] { applet.pack()->sm(hex("80EE000003010203"), answer); }), 0x6281u);
  EXPECT_EQ(headers(hosted.host.transcript()), "80480080 80860000 ");
}

TEST(ZiriziduzSm, GroupAnswersRefusedBeforeTheKeyExchange) {
  const std::string p1024 = std::string(254, 'F') + "FB";  // odd, 1024 bits
  // Builds the card's answer as three tagged values and a 9000 status. Lengths are in bytes, half
  // the hex digits: below 128 they take one byte, below 256 the prefix 81, otherwise 82 and two
  // bytes. A p of 128 bytes thus begins 81 81 80, as in the handwritten answer without Y.
  auto group = [](const std::string& g, const std::string& p, const std::string& y) {
    auto el = [](const char* tag, const std::string& v) {
      const size_t n = v.size() / 2;
      char len[8];
      std::snprintf(len, sizeof len, n < 128 ? "%02zX" : n < 256 ? "81%02zX" : "82%04zX", n);
      return std::string(tag) + len + v;
    };
    return el("80", g) + el("81", p) + el("82", y) + "9000";
  };
  // Labels are matched to answers by position and the loop runs over answers, so a new answer
  // needs its label at the same index.
  const char* cases[][2] = {
      {"weak p", ""}, {"missing Y", ""}, {"empty", ""}, {"g = 1", ""}, {"Y = p - 1", ""}, {"even p", ""}};
  const std::string answers[] = {
      group("02", std::string(126, 'F') + "FB", "03"),  // 512 bits
      "800102" "818180" + p1024 + "9000",
      "9000",
      group("01", p1024, "03"),
      group("02", p1024, std::string(254, 'F') + "FA"),
      group("02", std::string(254, 'F') + "FE", "03"),
  };
  for (size_t i = 0; i < std::size(answers); ++i) {
    SCOPED_TRACE(cases[i][0]);
    ScriptedToken t(Script{{"8048008000", answers[i]}});
    auto sender = t.sender();
    CAppletZiriziduz applet(sender.get());
    Bytes answer;
    EXPECT_EQ(raised([&] { applet.pack()->sm(hex("80EE000003010203"), answer); }), 0x6281u);
    EXPECT_EQ(t.card.done(), "");  // no 80 86, no closing command
  }
}

TEST(ZiriziduzSm, GroupBoundsAndKeySlices) {
  const std::string ff = "FF";
  auto repeat = [](const std::string& s, size_t n) {
    std::string r;
    for (size_t i = 0; i < n; ++i) r += s;
    return r;
  };
  // Code 0 means accepted. The rows pin both sides of each limit where they can: p of 2016 bits
  // passes and 2017 fails, Y = p - 2 passes while p itself fails, and 1 is too small for g as well
  // as for Y.
  struct Case { std::string g, p, y; uint32_t code; } cases[] = {
      {"02", repeat(ff, 128), "03", 0},
      {"02", repeat(ff, 252), "03", 0},                     // 2016 bits: the largest A fits Lc
      {"02", "01" + repeat(ff, 252), "03", 0x6281},         // 2017 bits
      {"02", repeat(ff, 256), "03", 0x6281},                // 2048 bits
      {"02", repeat(ff, 64), "03", 0x6281},                 // 512 bits
      {"02", repeat(ff, 127) + "FE", "03", 0x6281},         // even
      {"00", repeat(ff, 128), "03", 0x6281},
      {"01", repeat(ff, 128), "03", 0x6281},
      {repeat(ff, 127) + "FE", repeat(ff, 128), "03", 0x6281},  // g = p - 1
      {"02", repeat(ff, 128), "01", 0x6281},
      {"02", repeat(ff, 128), repeat(ff, 128), 0x6281},         // Y = p
      {"02", repeat(ff, 128), repeat(ff, 127) + "FD", 0},       // Y = p - 2
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.g.substr(0, 6) + " " + std::to_string(c.p.size() / 2) + " " + c.y.substr(0, 6));
    EXPECT_EQ(raised([&] { CPackZiriziduz::checkGroup(hex(c.g), hex(c.p), hex(c.y)); }), c.code);
  }
  // With r[i] = i and s[i] = F0 + i % 16, r[i] ^ s[i] is F0 for the first 16 bytes, the expected
  // kenc; a slice of s shifted by eight would give F8. The MAC key pairs r[16] with s[24], so its
  // first byte is 10 ^ F8 = E8.
  Bytes r(32), s(40), kenc, kmac;
  for (size_t i = 0; i < 32; ++i) r[i] = uint8_t(i);
  for (size_t i = 0; i < 40; ++i) s[i] = uint8_t(0xF0 + (i % 16));
  CPackZiriziduz::sessionKeys(r, s, kenc, kmac);
  EXPECT_EQ(to_hex(kenc), "F0F0F0F0F0F0F0F0F0F0F0F0F0F0F0F0");
  EXPECT_EQ(kmac[0], uint8_t(16 ^ s[24]));
  EXPECT_EQ(kmac[15], uint8_t(31 ^ s[39]));
  s.resize(39);
  EXPECT_EQ(raised([&] { CPackZiriziduz::sessionKeys(r, s, kenc, kmac); }), 0x6281u);
  // s gets its full length back before r is cut, so each refusal is caused by one short input
  // alone.
  s.resize(40);
  r.resize(31);
  EXPECT_EQ(raised([&] { CPackZiriziduz::sessionKeys(r, s, kenc, kmac); }), 0x6281u);
}

TEST(ZiriziduzSm, AgreedKeysWipedOnTheHost) {
  if (!azu::test::FreedSecretScan::available()) GTEST_SKIP() << "needs the AddressSanitizer build";
  vcard::ZiriziduzSmCard card;
  // The card is made to use the keys set here, because the scan has to know the bytes it searches
  // for before the exchange starts.
  card.fix_keys = true;
  card.kenc = vcard::from_hex("5EC4E75EC4E75EC4E75EC4E75EC4E711");
  card.kmac = vcard::from_hex("3AC3AC3AC3AC3AC3AC3AC3AC3AC3AC22");
  HostedCard hosted(card);
  auto sender = hosted.sender();
  CAppletZiriziduz applet(sender.get());
  azu::test::FreedSecretScan scan({std::string(card.kenc.begin(), card.kenc.end()),
                                   std::string(card.kmac.begin(), card.kmac.end())});
  scan.start();
  Bytes answer;
  applet.pack()->sm(hex("80EE000003010203"), answer);
  // The applet is still alive at this point, so the scan covers what sm itself releases, not the
  // applet's destruction.
  scan.stop();
  // Shows that the protected exchange really took place; without that, zero hits would prove
  // nothing.
  EXPECT_EQ(to_hex(answer), "0102039000");
  EXPECT_EQ(scan.hits(), 0);
}

namespace {

// A transport whose every answer is 61 01: what the chain's own GET RESPONSE loop meets when no
// transport below follows 61xx.
struct WaitingSender : ISender {
  // Ignores the command and replaces the reply, so each round promises one more byte and delivers
  // none.
  void send(const Bytes&, Bytes& reply) override {
    ++sent;
    reply = {0x61, 0x01};
  }
  Bytes atr() override { return {0x3B, 0x80, 0x80, 0x01, 0x01}; }
  int sent = 0;
};

}  // namespace

TEST(ZiriziduzChain, GetResponseRoundsAreBounded) {
  WaitingSender sender;
  CAppletZiriziduz applet(&sender);
  Bytes answer;
  EXPECT_EQ(raised([&] { applet.pack()->chain(hex("80CA0000"), answer); }), 0x6281u);
  // One send for the command itself and 256 GET RESPONSE rounds; then the chain gives up with
  // 0x6281, since this sender would never end the loop.
  EXPECT_EQ(sender.sent, 1 + 256);
}
