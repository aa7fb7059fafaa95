// The safetouch model: its four algorithms against the openssl CLI, chunked data, handles, and
// the scripted status word and faults.
#include <gtest/gtest.h>

#include <fstream>

#include "cards/apdu.h"
#include "test_support.h"

namespace vcard {
namespace {

Bytes command(uint8_t alg, uint8_t step, const Bytes& data, std::optional<uint8_t> le) {
  Command c;
  c.cla = 0xF0;
  c.ins = 0x01;
  c.p1 = alg;
  c.p2 = step;
  c.data = data;
  c.has_le = le.has_value();
  c.ne = le ? (*le ? *le : 256) : 0;
  c.apdu_case = data.empty() ? 2 : (le ? 4 : 3);
  return build(c);
}

// INIT, DATA in chunks of at most 224 bytes, GETVAL; the value, or the first status word that is
// not 9000.
std::string hash_on_card(Card& card, uint8_t alg, const Bytes& message) {
  Bytes r = card.transmit(command(alg, 1, {}, 0));
  if (status_of(r) != 0x9000) return to_hex(r);
  const uint8_t handle = r[0];
  for (std::size_t at = 0; at < message.size(); at += 224) {
    Bytes chunk = {handle};
    chunk.insert(chunk.end(), message.begin() + at, message.begin() + std::min(message.size(), at + 224));
    r = card.transmit(command(alg, 2, chunk, std::nullopt));
    if (status_of(r) != 0x9000) return to_hex(r);
  }
  r = card.transmit(command(alg, 3, {handle}, 0));
  if (status_of(r) != 0x9000) return to_hex(r);
  return to_hex(Bytes(r.begin(), r.end() - 2));
}

TEST(SafeTouchModel, HashesAsTheOpensslCli) {
  azu::test::TempDir dir;
  Bytes message(1000);
  for (std::size_t i = 0; i < message.size(); ++i) message[i] = static_cast<uint8_t>(i * 7 + 3);
  const std::string file = dir.file("m.bin");
  std::ofstream(file, std::ios::binary).write(reinterpret_cast<const char*>(message.data()), message.size());
  const std::pair<uint8_t, const char*> algs[] = {
      {2, "-sha1"}, {1, "-md_gost94"}, {4, "-md_gost12_256"}, {5, "-md_gost12_512"}};
  auto card = make_card("safetouch");
  for (const auto& [alg, option] : algs) {
    auto cli = azu::test::run_program({"openssl", "dgst", "-engine", "gost", option, "-r", file});
    ASSERT_TRUE(cli.ok()) << cli.output();
    std::string want = cli.out.substr(0, cli.out.find(' '));
    for (char& ch : want) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
    EXPECT_EQ(hash_on_card(*card, alg, message), want) << option;
    EXPECT_EQ(hash_on_card(*card, alg, {}).size(), want.size()) << option;
  }
}

TEST(SafeTouchModel, RefusalsStatusAndFaults) {
  auto card = make_card("safetouch");
  EXPECT_EQ(hash_on_card(*card, 3, {1, 2, 3}), "6B00");
  EXPECT_EQ(to_hex(card->transmit(command(4, 2, {0x77, 1, 2}, std::nullopt))), "6A88");  // no such handle
  EXPECT_EQ(to_hex(card->transmit(from_hex("00A4040000"))), "9000");
  // A handle is gone once its value was read.
  Bytes init = card->transmit(command(4, 1, {}, 0));
  ASSERT_EQ(init.size(), 3u);
  EXPECT_EQ(card->transmit(command(4, 3, {init[0]}, 0)).size(), 34u);
  EXPECT_EQ(to_hex(card->transmit(command(4, 3, {init[0]}, 0))), "6A88");

  EXPECT_EQ(hash_on_card(*make_card("safetouch:status=6600"), 4, {1}), "6600");
  EXPECT_EQ(hash_on_card(*make_card("safetouch:status=6A80"), 2, {1}), "6A80");
  EXPECT_EQ(to_hex(make_card("safetouch:fault=bare-init")->transmit(command(4, 1, {}, 0))), "9000");
  EXPECT_EQ(hash_on_card(*make_card("safetouch:fault=short-value"), 4, {1}).size(), 62u);
  EXPECT_THROW(make_card("safetouch:status=66"), std::invalid_argument);
  EXPECT_THROW(make_card("safetouch:fault=slow"), std::invalid_argument);
}

}  // namespace
}  // namespace vcard
