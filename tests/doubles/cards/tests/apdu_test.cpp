// The kit's C-APDU parser over the case grid, the answer builders, BER-TLV and the T=0 chain.
#include <gtest/gtest.h>

#include "cards/apdu.h"
#include "cards/t0.h"
#include "cards/tlv.h"

namespace vcard {
namespace {

Bytes filled(std::size_t n) {
  Bytes b(n);
  for (std::size_t i = 0; i < n; ++i) b[i] = static_cast<uint8_t>(i);
  return b;
}

Bytes cat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const Bytes& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

TEST(Parse, CaseGrid) {
  const Bytes h = {0x00, 0xB0, 0x01, 0x02};
  struct Row {
    const char* what;
    Bytes apdu;
    int apdu_case;
    std::size_t nc;
    uint32_t ne;
    bool extended;
  };
  const Row rows[] = {
      {"case 1", h, 1, 0, 0, false},
      {"case 2S", cat({h, {0x10}}), 2, 0, 16, false},
      {"case 2S, Le 00 is 256", cat({h, {0x00}}), 2, 0, 256, false},
      {"case 3S", cat({h, {0x03}, filled(3)}), 3, 3, 0, false},
      {"case 3S, 255 bytes", cat({h, {0xFF}, filled(255)}), 3, 255, 0, false},
      {"case 4S", cat({h, {0x02}, filled(2), {0x05}}), 4, 2, 5, false},
      {"case 4S, Le 00 is 256", cat({h, {0x02}, filled(2), {0x00}}), 4, 2, 256, false},
      {"case 2E", cat({h, {0x00, 0x01, 0x2C}}), 2, 0, 300, true},
      {"case 2E, 0000 is 65536", cat({h, {0x00, 0x00, 0x00}}), 2, 0, 65536, true},
      {"case 3E", cat({h, {0x00, 0x01, 0x2C}, filled(300)}), 3, 300, 0, true},
      {"case 3E, 1 byte", cat({h, {0x00, 0x00, 0x01}, filled(1)}), 3, 1, 0, true},
      {"case 4E", cat({h, {0x00, 0x01, 0x00}, filled(256), {0xFF, 0xFF}}), 4, 256, 65535, true},
      {"case 4E, 0000 is 65536", cat({h, {0x00, 0x01, 0x00}, filled(256), {0x00, 0x00}}), 4, 256, 65536, true},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.what);
    auto c = parse(r.apdu);
    ASSERT_TRUE(c);
    EXPECT_EQ(c->apdu_case, r.apdu_case);
    EXPECT_EQ(c->data.size(), r.nc);
    EXPECT_EQ(c->ne, r.ne);
    EXPECT_EQ(c->has_le, r.ne != 0);
    EXPECT_EQ(c->extended, r.extended);
    EXPECT_EQ(c->header(), h);
    if (r.nc) {
      EXPECT_EQ(c->data, filled(r.nc));
    }
    EXPECT_EQ(build(*c), r.apdu);
  }
}

TEST(Parse, RefusesMalformed) {
  const Bytes h = {0x00, 0xA4, 0x04, 0x00};
  const std::pair<const char*, Bytes> rows[] = {
      {"empty", {}},
      {"three bytes", {0x00, 0xA4, 0x04}},
      {"Lc longer than the data", cat({h, {0x05}, filled(4)})},
      {"two bytes past Lc", cat({h, {0x02}, filled(4)})},
      {"00 then one byte", cat({h, {0x00, 0x01}})},
      {"extended Lc 0 with data", cat({h, {0x00, 0x00, 0x00}, filled(1)})},
      {"extended Lc past the data", cat({h, {0x00, 0x00, 0x05}, filled(4)})},
      {"extended with a one-byte Le", cat({h, {0x00, 0x00, 0x02}, filled(2), {0x10}})},
      {"extended with three trailing bytes", cat({h, {0x00, 0x00, 0x02}, filled(2), {1, 2, 3}})},
  };
  for (const auto& [what, apdu] : rows) EXPECT_FALSE(parse(apdu)) << what;
}

TEST(Reply, AppendsTheStatusWord) {
  EXPECT_EQ(reply(0x6A82), (Bytes{0x6A, 0x82}));
  EXPECT_EQ(reply(Bytes{1, 2}, 0x9000), (Bytes{1, 2, 0x90, 0x00}));
  EXPECT_EQ(status_of(reply(Bytes{1}, 0x6283)), 0x6283);
  EXPECT_EQ(status_of(Bytes{0x90}), 0);
}

TEST(Hex, ReadsAndWrites) {
  EXPECT_EQ(from_hex("80 84\t01 01\n"), (Bytes{0x80, 0x84, 0x01, 0x01}));
  EXPECT_EQ(to_hex(Bytes{0x80, 0x84, 0x0a}, true), "80 84 0A");
  EXPECT_EQ(to_hex(Bytes{0x80, 0x84, 0x0a}), "80840A");
  EXPECT_THROW(from_hex("8"), std::invalid_argument);
  EXPECT_THROW(from_hex("8G"), std::invalid_argument);
}

TEST(Tlv, LengthFormsAndTags) {
  const std::pair<std::size_t, Bytes> lengths[] = {
      {0, {0x00}}, {127, {0x7F}}, {128, {0x81, 0x80}}, {255, {0x81, 0xFF}}, {256, {0x82, 0x01, 0x00}},
      {65536, {0x83, 0x01, 0x00, 0x00}}};
  for (const auto& [n, encoded] : lengths) {
    EXPECT_EQ(tlv_length(n), encoded) << n;
    Bytes object = tlv(0x5F2D, filled(n));
    std::size_t pos = 0;
    auto t = read_tlv(object.data(), object.size(), pos);
    ASSERT_TRUE(t) << n;
    EXPECT_EQ(t->tag, 0x5F2Du);
    EXPECT_EQ(t->value, filled(n));
    EXPECT_EQ(pos, object.size());
    EXPECT_EQ(t->encoded_size, object.size());
  }
  EXPECT_TRUE(tag_is_constructed(0x7F49));
  EXPECT_FALSE(tag_is_constructed(0x87));
}

TEST(Tlv, SequencesAndRefusals) {
  Bytes seq = cat({tlv(0x87, {1, 2}), tlv(0x99, {0x90, 0x00}), tlv(0x8E, filled(4))});
  auto objects = read_tlvs(seq);
  ASSERT_TRUE(objects);
  ASSERT_EQ(objects->size(), 3u);
  ASSERT_NE(find_tlv(*objects, 0x99), nullptr);
  EXPECT_EQ(find_tlv(*objects, 0x99)->value, (Bytes{0x90, 0x00}));
  EXPECT_EQ(find_tlv(*objects, 0x97), nullptr);

  const std::pair<const char*, Bytes> bad[] = {
      {"value past the end", {0x87, 0x03, 1, 2}},
      {"indefinite length", {0x87, 0x80, 1}},
      {"five length bytes", {0x87, 0x85, 0, 0, 0, 0, 1}},
      {"tag longer than four bytes", {0x5F, 0x81, 0x81, 0x81, 0x01, 0x00}},
      {"tag without length", {0x5F, 0x2D}},
  };
  for (const auto& [what, b] : bad) {
    std::size_t pos = 0;
    EXPECT_FALSE(read_tlv(b.data(), b.size(), pos)) << what;
    EXPECT_EQ(pos, 0u) << what;
    EXPECT_FALSE(read_tlvs(b)) << what;
  }
}

TEST(GetResponseChain, ServesLongAnswersIn256ByteSteps) {
  GetResponseChain chain;
  EXPECT_EQ(chain.begin({}, 0x9000), (Bytes{0x90, 0x00}));
  EXPECT_EQ(chain.begin(filled(600), 0x6282), (Bytes{0x61, 0x00}));
  const Command get = *parse({0x00, 0xC0, 0x00, 0x00, 0x00});
  Bytes got;
  std::vector<uint16_t> statuses;
  while (chain.pending()) {
    Bytes r = *chain.answer(get);
    statuses.push_back(status_of(r));
    got.insert(got.end(), r.begin(), r.end() - 2);
  }
  EXPECT_EQ(got, filled(600));
  EXPECT_EQ(statuses, (std::vector<uint16_t>{0x6100, 0x6158, 0x6282}));
  EXPECT_EQ(*chain.answer(get), (Bytes{0x69, 0x85}));
}

TEST(GetResponseChain, ShortLeAndOtherCommands) {
  GetResponseChain chain;
  EXPECT_EQ(chain.begin(filled(4)), (Bytes{0x61, 0x04}));
  EXPECT_EQ(*chain.answer(*parse({0x00, 0xC0, 0x00, 0x00, 0x03})), (Bytes{0, 1, 2, 0x61, 0x01}));
  EXPECT_FALSE(chain.answer(*parse({0x00, 0xA4, 0x00, 0x00})));
  EXPECT_FALSE(chain.pending());
}

}  // namespace
}  // namespace vcard
