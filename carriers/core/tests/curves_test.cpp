// Curve table conversions, key pairs and carrier points.
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "azu/crypto/oids.h"
#include "azu/status.h"
#include "kcar/curves.h"

namespace {

std::string text_of(LPCRYPT_PARAMS p) { return p ? p->oid_text : "<null>"; }

TEST(curves, TextOidAndReaderIdentifiers) {
  const struct {
    const char* text;
    uint32_t rdr;
  } rows[] = {{"1.2.643.2.2.35.1", 2},    {"1.2.643.2.2.35.2", 1},    {"1.2.643.2.2.35.3", 3},
              {"1.2.643.2.2.36.0", 2},    {"1.2.643.2.2.36.1", 3},    {"1.2.643.7.1.2.1.1.1", 4},
              {"1.2.643.7.1.2.1.1.2", 2}, {"1.2.643.7.1.2.1.1.3", 1}, {"1.2.643.7.1.2.1.1.4", 3},
              {"1.2.643.7.1.2.1.2.1", 9}, {"1.2.643.7.1.2.1.2.2", 10}, {"1.2.643.7.1.2.1.2.3", 11},
              {"1.2.840.10045.3.1.1", 12}, {"1.3.132.0.33", 13},      {"1.2.840.10045.3.1.7", 14},
              {"1.3.132.0.34", 15}};
  for (const auto& r : rows) {
    SCOPED_TRACE(r.text);
    const ASN1OBJID* oid = nullptr;
    ASSERT_EQ(0u, ec_str_to_oid(r.text, &oid));
    char buf[20];
    ASSERT_EQ(0u, ec_oid_to_str(oid, buf));
    EXPECT_STREQ(r.text, buf);
    uint32_t id = 0;
    ASSERT_EQ(0u, ec_oid_to_rdr_id(oid, &id));
    EXPECT_EQ(r.rdr, id);
    LPCRYPT_PARAMS p = ec_str_2_LPCRYPT_PARAMS(nullptr, r.text);
    ASSERT_NE(nullptr, p);
    EXPECT_STREQ(r.text, p->oid_text);
  }
  const ASN1OBJID* oid = nullptr;
  EXPECT_EQ(AZU_NTE_BAD_DATA, ec_str_to_oid("1.2.643.2.2.35.0", &oid));
  EXPECT_EQ(AZU_NTE_BAD_DATA, ec_str_to_oid("1.2.643.2.2.35.1 ", &oid));
  EXPECT_EQ(nullptr, ec_str_2_LPCRYPT_PARAMS(nullptr, "1.2.3"));
  // A record of its own with the arcs of a table row.
  ASN1OBJID mine{};
  ASSERT_EQ(0, asn1_objid_from_text(&mine, "1.3.132.0.34", std::strlen("1.3.132.0.34")));
  char buf[20];
  EXPECT_EQ(0u, ec_oid_to_str(&mine, buf));
  EXPECT_STREQ("1.3.132.0.34", buf);
  ASN1OBJID other{};
  ASSERT_EQ(0, asn1_objid_from_text(&other, "1.3.132.0.35", 12));
  uint32_t id;
  EXPECT_EQ(AZU_NTE_BAD_DATA, ec_oid_to_rdr_id(&other, &id));
}

TEST(curves, ReaderIdentifierToSets) {
  EXPECT_EQ("1.2.643.2.2.35.2", text_of(IDg_2_LPCRYPT_PARAMS(nullptr, 1, 0)));
  EXPECT_EQ("1.2.643.2.2.35.2", text_of(IDg_2_LPCRYPT_PARAMS(nullptr, 1, 1)));
  EXPECT_EQ("1.2.643.7.1.2.1.1.3", text_of(IDg_2_LPCRYPT_PARAMS_tc26_synonyms(nullptr, 1)));
  EXPECT_EQ("1.2.643.2.2.36.0", text_of(IDg_2_LPCRYPT_PARAMS(nullptr, 2, 1)));
  EXPECT_EQ("1.2.643.2.2.36.1", text_of(IDg_2_LPCRYPT_PARAMS(nullptr, 3, 1)));
  EXPECT_EQ("1.2.643.7.1.2.1.1.1", text_of(IDg_2_LPCRYPT_PARAMS(nullptr, 4, 1)));
  EXPECT_EQ("<null>", text_of(IDg_2_LPCRYPT_PARAMS_tc26_synonyms(nullptr, 4)));
  EXPECT_EQ("1.3.132.0.34", text_of(IDg_2_LPCRYPT_PARAMS(nullptr, 15, 0)));
  EXPECT_EQ("<null>", text_of(IDg_2_LPCRYPT_PARAMS(nullptr, 5, 0)));
  EXPECT_EQ("<null>", text_of(IDg_2_LPCRYPT_PARAMS(nullptr, 16, 0)));
}

TEST(curves, ParameterSetListForIdentifiers) {
  const uint32_t ids[] = {2, 9};
  uint32_t len = 0;
  ASSERT_EQ(0u, MakeListLPCRYPT_PARAMS_for_rdr_ID(nullptr, ids, 2, nullptr, &len));
  EXPECT_EQ(4u, len);
  LPCRYPT_PARAMS list[4] = {};
  len = 3;
  EXPECT_EQ(AZU_ERROR_MORE_DATA, MakeListLPCRYPT_PARAMS_for_rdr_ID(nullptr, ids, 2, list, &len));
  EXPECT_EQ(4u, len);
  ASSERT_EQ(0u, MakeListLPCRYPT_PARAMS_for_rdr_ID(nullptr, ids, 2, list, &len));
  EXPECT_EQ("1.2.643.2.2.35.1", text_of(list[0]));
  EXPECT_EQ("1.2.643.2.2.36.0", text_of(list[1]));
  EXPECT_EQ("1.2.643.7.1.2.1.1.2", text_of(list[2]));
  EXPECT_EQ("1.2.643.7.1.2.1.2.1", text_of(list[3]));
  const uint32_t one[] = {1};
  len = 0;
  ASSERT_EQ(0u, MakeListLPCRYPT_PARAMS_for_rdr_ID(nullptr, one, 1, nullptr, &len));
  EXPECT_EQ(2u, len);
  len = 0;
  EXPECT_EQ(0u, MakeListLPCRYPT_PARAMS_for_rdr_ID(nullptr, ids, 0, list, &len));
}

TEST(curves, KeyPairs) {
  EXPECT_EQ(1, check_keys_non_hybrid(0xAA46, 0x2E49));
  EXPECT_EQ(1, check_keys_non_hybrid(0x2E49, 0xAA46));
  EXPECT_EQ(0, check_keys_non_hybrid(0x2E49, 0xAA42));
  EXPECT_EQ(0, check_keys_non_hybrid(0x2E23, 0x2E23));
  EXPECT_EQ(1, check_keys_non_hybrid(0xA400, 0x2400));
  EXPECT_EQ(1, check_keys_non_hybrid(0x2203, 0xAA05));
  EXPECT_EQ(1, check_keys_non_hybrid(0x6610, 0x2E23));
}

std::vector<uint8_t> blob(uint32_t bits, size_t coord_bytes_total, size_t extra_header = 0) {
  std::vector<uint8_t> b(16 + extra_header + coord_bytes_total);
  b[12] = bits & 0xFF;
  b[13] = (bits >> 8) & 0xFF;
  b[14] = (bits >> 16) & 0xFF;
  b[15] = bits >> 24;
  for (size_t i = 0; i < coord_bytes_total; ++i) b[16 + extra_header + i] = static_cast<uint8_t>(i + 1);
  return b;
}

TEST(curves, PointFromBlob) {
  uint8_t point[128];
  uint32_t len = 99;
  auto b = blob(512, 64, 8);  // 32-byte coordinates, the last 64 bytes
  ASSERT_EQ(point, MakePointFromBlob(point, b.size(), b.data(), &len));
  EXPECT_EQ(32u, len);
  EXPECT_EQ(32, point[0]);  // X = bytes 1..32, reversed
  EXPECT_EQ(1, point[31]);
  EXPECT_EQ(0, point[32]);
  EXPECT_EQ(64, point[64]);  // Y = bytes 33..64, reversed
  EXPECT_EQ(33, point[95]);
  EXPECT_EQ(0, point[127]);

  auto b1024 = blob(1024, 128);
  ASSERT_EQ(point, MakePointFromBlob(point, b1024.size(), b1024.data(), &len));
  EXPECT_EQ(64u, len);
  EXPECT_EQ(64, point[0]);
  EXPECT_EQ(128, point[64]);
}

TEST(curves, PointFromBlobRefusesOverlongOrShortBlobs) {
  // A coordinate longer than 64 bytes would overflow the point; a blob shorter than its
  // coordinates would be read before its start.
  uint8_t point[128];
  uint32_t len = 99;
  auto big = blob(1040, 130);
  EXPECT_EQ(nullptr, MakePointFromBlob(point, big.size(), big.data(), &len));
  EXPECT_EQ(0u, len);
  auto small = blob(512, 40);  // needs 64 coordinate bytes
  EXPECT_EQ(nullptr, MakePointFromBlob(point, small.size(), small.data(), &len));
  auto tiny = blob(512, 0);
  EXPECT_EQ(nullptr, MakePointFromBlob(point, 10, tiny.data(), &len));
  for (uint8_t v : point) ASSERT_EQ(0, v);
}

}  // namespace
