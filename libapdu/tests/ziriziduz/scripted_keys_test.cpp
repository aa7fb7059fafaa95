// The key objects and key creation byte for byte: key sizes per algorithm, key usage, the
// selection of a key entry, deciphering after it, signatures and agreement, and creation.
#include <gtest/gtest.h>

#include "zir_fixture.h"

using namespace zirtest;
using apdutest::repeat;
using apdutest::Script;

namespace {

// A key file's selection answer: 62 { 80 length, 85 info }.
std::string keyFcp(const std::string& length, const std::string& info) {
  const Bytes l = hex(length), i = hex(info);
  Bytes in{0x80, uint8_t(l.size())};
  in.insert(in.end(), l.begin(), l.end());
  in.insert(in.end(), {0x85, uint8_t(i.size())});
  in.insert(in.end(), i.begin(), i.end());
  Bytes all{0x62, uint8_t(in.size())};
  all.insert(all.end(), in.begin(), in.end());
  return apdutest::to_hex(all) + "9000";
}
// Key entry 0201 stands for key file 0042, and key number 5 for 0046; fid is the low byte of that
// file.
std::string keySelect(uint8_t fid) {
  char b[40];
  snprintf(b, sizeof b, "80A4080C083F00300030020 0%02X00", fid);
  return b;
}

}  // namespace

// One size list per algorithm: asked once each, answered again without a command.
TEST(keybytes, KeySizesPerAlgorithm) {
  // RSA takes one command, a curve two: 80CB018003 first, then 80CB018805. The second RSA call
  // below has no exchange in the script, so its list must come from what was kept.
  ZirScript s({{"80CB018805", "0000000000" "9000"},
               {"80CB018003", "080000" "9000"},
               {"80CB018805", "00F0070000" "9000"}});
  auto& k = s.layers.keys();
  EXPECT_EQ(k.provider(0x1001).keySizes, (std::vector<uint16_t>{128, 256}));
  EXPECT_EQ(k.provider(0x1001).keySizes, (std::vector<uint16_t>{128, 256}));  // kept
  const CProviderInfo ec = k.provider(0x1007);
  EXPECT_EQ(ec.keySizes, (std::vector<uint16_t>{14, 16, 20, 24, 28, 32, 48, 66}));
  EXPECT_EQ(ec.algorithm, 0x1001);
  EXPECT_EQ(s.done(), "");
  // 000000 means no curves, and that result is not kept: the next call for 0x1007 asks again.
  // 0x1002 is refused even though the card answers 08.
  ZirScript none({{"80CB018003", "000000" "9000"},
                  {"80CB018003", "080000" "9000"},
                  {"80CB018003", "080000" "9000"},
                  {"80CB018805", "00" "9000"}});
  EXPECT_EQ(raised([&] { none.layers.keys().provider(0x1007); }), 0xFACEu);
  EXPECT_EQ(raised([&] { none.layers.keys().provider(0x1002); }), 0xFACEu);
  EXPECT_EQ(raised([&] { none.layers.keys().provider(0x1007); }), 0x6281u);  // a short answer
  EXPECT_EQ(none.done(), "");
}

// After RSA sizes were asked, a curve key is checked against the curve sizes the card gives.
TEST(keybytes, CreationAsksTheSizesOfItsOwnAlgorithm) {
  ZirScript s({{"80CB018805", "0000000000" "9000"}, {"80CB018003", "080000" "9000"}, {"80CB018805", "0000010000" "9000"}});
  auto& k = s.layers.keys();
  k.provider(0x1001);
  CCryptoInfo rsa;
  rsa.algorithm = 0x1001;
  // 100 is not among the sizes the card gives for RSA, 128 and 256. The curve key then sends its
  // own two questions, though the RSA list is already there.
  rsa.keyLength = 100;
  EXPECT_EQ(raised([&] { k.create(0x0046, rsa); }), 0x6900u);
  CCryptoInfo ec;
  ec.algorithm = 0x1007;
  ec.keyLength = 48;  // the card offers 32 only
  EXPECT_EQ(raised([&] { k.create(0x0046, ec); }), 0x6900u);
  EXPECT_EQ(raised([&] { k.create(0x3F00, ec); }), 0x6900u);
  EXPECT_EQ(s.done(), "");
}

// The first byte of 85 gives the algorithm, 05 for 0x1001 and 03 for 0x1007. The second gives the
// use: 08 or 80 is keySpec 1, 04 is 2, and both bits together, 0C or 84, are 0. Two bytes alone,
// 0384, are too short and leave both fields at 0, yet the selection goes through.
TEST(keybytes, KeyUsageOfTheKeyEntry) {
  struct Case {
    std::string info;
    uint16_t algorithm;
    uint8_t spec;
  } cases[] = {{"0508200 0A3", 0x1001, 1}, {"05042000A3", 0x1001, 2}, {"050C2000A3", 0x1001, 0},
               {"03803000A3", 0x1007, 1}, {"03043000A3", 0x1007, 2}, {"03843000A3", 0x1007, 0},
               {"0384", 0, 0}};
  for (const Case& c : cases) {
    // Selecting 0201 reads key file 0042, then its public key, then certificate 8401. Neither an
    // empty public key nor a missing certificate makes the selection fail.
    ZirScript s({{keySelect(0x42), keyFcp("0080", c.info)},
                 {"8048000000", "9000"},
                 {"80A4080C083F00300030018401 00", "6A82"}});
    s.layers.keys().select({0x3F00, 0x3000, 0x3002, 0x0201});
    const CCryptoInfo i = s.layers.keys().info();
    EXPECT_EQ(i.algorithm, c.algorithm) << c.info;
    EXPECT_EQ(i.keySpec, c.spec) << c.info;
    EXPECT_EQ(i.id, Bytes{0x01});
    EXPECT_EQ(i.keyLength, 128);
    EXPECT_EQ(s.done(), "") << c.info;
  }
}

// select leaves the certificate object current: decrypt selects the key file again first.
TEST(keybytes, DecipherSelectsTheKeyOfTheLastSelection) {
  const std::string block = repeat("5A", 128);
  // The block is wrapped in 82 81 80, three bytes and 128 making the length 83, and the answer's
  // 80 81 80 is taken off again.
  ZirScript s({{"00 2A 80 0C 83 82 81 80" + block + "00", "8081 80" + block + "9000"},
               {keySelect(0x42), keyFcp("0080", "05082000A3")},
               {"8048000000", "7F490781020102820103" "9000"},
               {"80A4080C083F00300030018401 00", "6A82"},
               {keySelect(0x42), keyFcp("0080", "05082000A3")},
               {"00 2A 80 0C 83 82 81 80" + block + "00", "8081 80" + block + "9000"}});
  auto& k = s.layers.keys();
  EXPECT_EQ(k.decrypt(hex(block)), hex(block));  // before any selection: as it is
  k.select({0x3F00, 0x3000, 0x3002, 0x0201});
  EXPECT_EQ(k.info().modulus, hex("0102"));
  EXPECT_EQ(k.decrypt(hex(block)), hex(block));
  EXPECT_EQ(s.done(), "");
}

TEST(keybytes, CurveSignatureIsAlwaysTwiceTheKeyLength) {
  // r begins with 81, whose top bit would make a DER INTEGER negative, so it carries a 00 in
  // front: 33 bytes. s has only 31. 2 + 33 + 2 + 31 is 68, the 44 after 30.
  const std::string r33 = "00" + repeat("81", 32), s31 = repeat("22", 31);
  const std::string der = "3044" "0221" + r33 + "021F" + s31;
  ZirScript s({{keySelect(0x46), keyFcp("0020", "03043000A3")},
               {"002A9E91238081 20" + repeat("AA", 32) + "00", der + "9000"},
               {keySelect(0x46), keyFcp("0020", "03043000A3")},
               {"002A9E91238081 20" + repeat("AA", 32) + "00", "3006020101020101" "9000"},
               {keySelect(0x46), keyFcp("0020", "0304")},
               {keySelect(0x46), keyFcp("0020", "03043000A3")},
               {"80 4A 00 00 41 04" + repeat("33", 64) + "20", repeat("44", 32) + "9000"}});
  auto& k = s.layers.keys();
  uint8_t n = 5;
  Bytes rs;
  EXPECT_EQ(raised([&] { rs = k.signUseHashData(n, {}, hex(repeat("AA", 32)), false); }), 0u) << s.done();
  // r loses its 00 and s gains one, so each half is 32 bytes.
  EXPECT_EQ(rs, hex(repeat("81", 32) + "00" + s31));
  EXPECT_EQ(k.signUseHashData(n, {}, hex(repeat("AA", 32)), false), hex(repeat("00", 31) + "01" + repeat("00", 31) + "01"));
  // The entry's 85 is cut short, so the call fails before any signature command.
  EXPECT_EQ(raised([&] { k.signUseHashData(n, {}, hex("AA"), false); }), 0x6281u);  // 85 of two bytes
  uint8_t kind = 0;
  // The 64 bytes of the other side's point are sent with 04 in front, which makes the length 41.
  EXPECT_EQ(k.genAgreementKey(hex(repeat("33", 64)), {}, n, kind), hex(repeat("44", 32)));
  EXPECT_EQ(s.done(), "");
}

TEST(keybytes, GenerationReferences) {
  ZirScript s(Script{{"0047000005AC03800105", "9000"}});
  auto& k = s.layers.keys();
  for (uint8_t r : {4, 18}) EXPECT_EQ(raised([&] { k.genKeyPair(r, false); }), 0x6900u);
  uint8_t r = 5;
  EXPECT_EQ(k.genKeyPair(r, false), 0);
  EXPECT_EQ(raised([&] { k.encrypt(Bytes{1}); }), 0xFACEu);
  EXPECT_EQ(raised([&] { k.select({0x3F00, 0x3000, 0x3002, 0x3F00}); }), 0x6A82u);
  EXPECT_EQ(raised([&] { k.select({}); }), 0x6A82u);
  EXPECT_EQ(s.done(), "");
}

TEST(keybytes, CreationTemplatesUnderSecureMessaging) {
  // Only the names are asked for: keyFileCommand builds the command and does not send it.
  ZirScript s(Script{{kNames, kPrivateFcp}});
  auto& k = s.layers.keys();
  CCryptoInfo rsa;
  rsa.algorithm = 0x1001;
  rsa.keyLength = 128;
  rsa.keySpec = 1;
  rsa.publicExponent = hex("010001");
  rsa.modulus = Bytes(128, 0xC1);
  rsa.privateExponent = Bytes(128, 0xD1);
  rsa.prime1 = rsa.prime2 = rsa.exponent1 = rsa.exponent2 = rsa.coefficient = Bytes(64, 0xE1);
  const Bytes c = k.keyFileCommand(0x0046, rsa);
  const std::string t = apdutest::to_hex(c);
  EXPECT_EQ(t.substr(0, 10), "00E0080000");
  EXPECT_NE(t.find("850505082000A3"), std::string::npos);
  EXPECT_NE(t.find("9003010001918180"), std::string::npos);
  EXPECT_NE(t.find("938180"), std::string::npos);
  EXPECT_NE(t.find("9481C0"), std::string::npos);
  // Eleven bytes come before the value: seven of extended header, 00E00800 00 and a two-byte
  // length, then 62 82 and its two length bytes.
  EXPECT_EQ(size_t(c[9]) << 8 | c[10], c.size() - 11);  // 62's length: the attributes, 71 82 LL and its value
  CCryptoInfo ec;
  ec.algorithm = 0x1007;
  ec.keyLength = 66;
  ec.keySpec = 0;
  ec.privateKey = Bytes(66, 0x11);
  ec.publicKey = Bytes(132, 0x22);
  const std::string e = apdutest::to_hex(k.keyFileCommand(0x0047, ec));
  EXPECT_NE(e.find("850503843000A3"), std::string::npos);
  // 85 is 133 bytes: 04 and two coordinates of 66. The public key in 97 gets the same 04 in front
  // of its 132 bytes.
  EXPECT_NE(e.find("938185"), std::string::npos);
  EXPECT_NE(e.find("97818504"), std::string::npos);
  // For 28 bytes the curve parameters 90 to 95 are sent empty and the private key follows in 96,
  // 1C being 28.
  ec.keyLength = 28;
  ec.privateKey = Bytes(28, 0x11);
  ec.publicKey = Bytes(56, 0x22);
  EXPECT_NE(apdutest::to_hex(k.keyFileCommand(0x0047, ec)).find("900091009200930094009500961C"), std::string::npos);
  // An exponent of 256 bytes is one more than a single length byte can state.
  rsa.publicExponent = Bytes(256, 1);
  EXPECT_EQ(raised([&] { k.keyFileCommand(0x0046, rsa); }), 0x6B00u);
  EXPECT_EQ(s.done(), "");
}
