// Tag-and-length headers: writing, reading and the refusals.
#include <gtest/gtest.h>

#include <fstream>
#include <string>
#include <vector>

#include "common/excep.h"
#include "test_support.h"
#include "utils/asn1_utils.h"

namespace {

TEST(AsnUtilsTest, MakeHeaderTable) {
  const struct {
    unsigned long length;
    std::vector<unsigned char> header;
  } cases[] = {
      {0, {0x30, 0x00}},
      {0x7F, {0x30, 0x7F}},
      {0x80, {0x30, 0x81, 0x80}},
      {0xFF, {0x30, 0x81, 0xFF}},
      {0x100, {0x30, 0x82, 0x01, 0x00}},
      {0xFFFF, {0x30, 0x82, 0xFF, 0xFF}},
      {0x10000, {0x30, 0x83, 0x01, 0x00, 0x00}},
      {0xFFFFFF, {0x30, 0x83, 0xFF, 0xFF, 0xFF}},
      {0x1000000, {0x30, 0x84, 0x01, 0x00, 0x00, 0x00}},
      {0xFFFFFFFE, {0x30, 0x84, 0xFF, 0xFF, 0xFF, 0xFE}},
      {AsnUtils::kIndefinite, {0x30, 0x80}},
  };
  for (const auto& c : cases) {
    unsigned char out[8] = {};
    const int n = AsnUtils::makeHeader(out, 0x130, c.length);  // only the low 8 bits of the tag
    EXPECT_EQ(std::vector<unsigned char>(out, out + n), c.header) << std::hex << c.length;
  }
  unsigned char out[8];
  for (unsigned long bad : {0xFFFFFFFFUL, 0x100000000UL}) {
    try {
      AsnUtils::makeHeader(out, 0x30, bad);
      ADD_FAILURE() << bad;
    } catch (KorvaneHandle<Exception>& e) {
      EXPECT_EQ(e->description().substr(0, e->description().find('\n')), "makeHeader Invalid param");
    }
  }
}

TEST(AsnUtilsTest, ParseHeaderTable) {
  std::vector<unsigned char> big = {0x30, 0x82, 0x01, 0x00};
  big.resize(4 + 256, 0xAA);
  const struct {
    std::vector<unsigned char> data;
    unsigned long size;  // 0: the data's own size
    int tag;             // -1: the parse fails
    unsigned long offset = 0, length = 0, total = 0;
  } cases[] = {
      {big, 0, 0x30, 4, 256, 260},
      {{0x02, 0x01, 0x05}, 0, 0x02, 2, 1, 3},
      {{0xA0, 0x00}, 0, 0xA0, 2, 0, 2},
      {{0x30, 0x80}, 0, 0x30, 2, AsnUtils::kIndefinite, 1},
      {{0x31, 0x81, 0x01, 0x00}, 0, 0x31, 3, 1, 4},
      {{0x1F, 0x02, 0xAA, 0xBB}, 0, 0x1F, 2, 2, 4},  // a high tag number reads its second byte as length
      {{0x04, 0x03, 0x01, 0x02, 0x03, 0xFF}, 0, 0x04, 2, 3, 5},  // bytes after the element are the caller's
      // Refusals.
      {{0x30, 0x82, 0x01, 0x00}, 0, -1},       // the content does not fit
      {{0x30, 0x03, 0x01}, 0, -1},
      {{0x30, 0x89, 1, 1, 1, 1, 1, 1, 1, 1, 1}, 0, -1},  // nine length bytes
      {{0x30, 0x84, 0x01}, 3, -1},
      {{0x30, 0x88, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF}, 0, -1},  // wraps modulo 2^64
      {{0x30}, 1, -1},
  };
  for (const auto& c : cases) {
    const unsigned long size = c.size ? c.size : c.data.size();
    const unsigned char* content = nullptr;
    unsigned long length = 0, total = 0;
    if (c.tag < 0) {
      try {
        AsnUtils::parseHeader(c.data.data(), size, &content, &length, &total);
        ADD_FAILURE() << "parsed " << c.data.size() << " bytes";
      } catch (KorvaneHandle<Exception>& e) {
        // One exception, no inner one: the first text stays in the log.
        const std::string d = e->description();
        EXPECT_EQ(d.substr(0, d.find('\n')), "parseHeader Asn1 parse failed");
        EXPECT_TRUE(e->inner().isEmpty());
        EXPECT_NE(d.find("\nios/include/wrapper/src/utils/asn1_utils:"), std::string::npos);
      }
      continue;
    }
    EXPECT_EQ(AsnUtils::parseHeader(c.data.data(), size, &content, &length, &total), c.tag);
    EXPECT_EQ(content, c.data.data() + c.offset);
    EXPECT_EQ(length, c.length);
    EXPECT_EQ(total, c.total);
    EXPECT_EQ(AsnUtils::parseHeader(c.data.data(), size, nullptr, nullptr, nullptr), c.tag);
  }
  EXPECT_THROW(AsnUtils::parseHeader(nullptr, 4, nullptr, nullptr, nullptr), KorvaneHandle<Exception>);
}

TEST(AsnUtilsTest, TheFirstFailureTextIsOnlyLogged) {
  azu::test::TempDir dir("wrapper-asn1");
  Logger::GetLogger()->start(dir.file("log").c_str(), 1);
  const unsigned char data[] = {0x30, 0x05, 0x00};
  EXPECT_THROW(AsnUtils::parseHeader(data, 3, nullptr, nullptr, nullptr), KorvaneHandle<Exception>);
  EXPECT_THROW(AsnUtils::parseHeader(nullptr, 3, nullptr, nullptr, nullptr), KorvaneHandle<Exception>);
  Logger::GetLogger()->stop();
  const std::string log = azu::test::read_file(dir.file("log"));
  EXPECT_NE(log.find("parseHeader: Asn1 invalid len\n"), std::string::npos) << log;
  EXPECT_NE(log.find("parseHeader: Invalid param\n"), std::string::npos) << log;
  EXPECT_NE(log.find("parseHeader: Asn1 parse failed\n"), std::string::npos) << log;
}

}  // namespace
