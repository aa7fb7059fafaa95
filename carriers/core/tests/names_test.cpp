// Container name grammar, the name CRC, unique and fully qualified names.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "azu/status.h"
#include "kcar/names.h"

namespace {

struct Ctx {
  RZ_CALL_CTX_ c;
  Ctx() { rInitCallCtx(&c, nullptr, nullptr, 0); }
  ~Ctx() { rDoneCallCtx(&c); }
};

std::string s(const char* p) { return p ? p : "<none>"; }

struct GrammarCase {
  const char* text;
  uint32_t status;
  const char* reader;
  const char* type;
  const char* unique;
  const char* folder;
  const char* name;
  int crc;  // -1: no CRC
};

void check_case(const GrammarCase& c) {
  SCOPED_TRACE(std::string(c.text).substr(0, 40));
  Ctx ctx;
  SEARCH_PATTERN* p = nullptr;
  ASSERT_EQ(c.status, search_pattern_create(&ctx.c, c.text, &p)) << c.text;
  if (c.status != 0) {
    EXPECT_EQ(nullptr, p);
    return;
  }
  ASSERT_NE(nullptr, p);
  EXPECT_EQ(c.text, p->text);
  EXPECT_EQ(s(c.reader), s(p->reader));
  EXPECT_EQ(std::string(c.type ? c.type : ""), std::string(p->names.media_type));
  EXPECT_EQ(s(c.unique), s(p->names.unique));
  EXPECT_EQ(s(c.folder), s(p->names.folder));
  EXPECT_EQ(s(c.name), s(p->names.name));
  if (c.crc < 0) {
    EXPECT_EQ(0, p->names.name_flags & KCAR_NAME_CRC_VALID);
  } else {
    EXPECT_EQ(KCAR_NAME_CRC_VALID, p->names.name_flags & KCAR_NAME_CRC_VALID);
    EXPECT_EQ(c.crc, p->names.name_crc);
  }
  search_pattern_destroy(&ctx.c, p);
}

const std::string k255(255, 'T');
const std::string k256(256, 'T');
const std::string n260(260, 'n');
const std::string n261(261, 'n');
const std::string r255 = "\\\\.\\" + std::string(255, 'r');
const std::string r256 = "\\\\.\\" + std::string(256, 'r');
const std::string t255 = k255 + "\\u";
const std::string t256 = k256 + "\\u";
const std::string u256 = "T\\" + std::string(256, 'u');
const std::string u257 = "T\\" + std::string(257, 'u');

TEST(names, GrammarTable) {
  const GrammarCase cases[] = {
    GrammarCase{"abc", 0, nullptr, nullptr, nullptr, nullptr, "abc", -1},
    GrammarCase{"\\\\.\\Reader1", 0, "Reader1", nullptr, nullptr, nullptr, nullptr, -1},
    GrammarCase{"\\\\.\\Reader1\\", 0, "Reader1", nullptr, nullptr, nullptr, nullptr, -1},
    GrammarCase{"\\\\.\\Reader1\\abc", 0, "Reader1", nullptr, nullptr, nullptr, "abc", -1},
    GrammarCase{"TOKEN\\0A1B2C", 0, nullptr, "TOKEN", "0A1B2C", nullptr, nullptr, -1},
    GrammarCase{"TOKEN\\0A1B2C\\abc", 0, nullptr, "TOKEN", "0A1B2C", nullptr, "abc", -1},
    GrammarCase{"TOKEN\\\\abc", 0, nullptr, "TOKEN", nullptr, nullptr, "abc", -1},
    GrammarCase{"TOKEN\\0A1B2C\\alpha.000\\3897", 0, nullptr, "TOKEN", "0A1B2C", "alpha.000", nullptr, 0x9738},
    GrammarCase{"TOKEN\\0A1B2C\\alpha.000\\3a9f", 0, nullptr, "TOKEN", "0A1B2C", "alpha.000", nullptr, 0x9F3A},
    GrammarCase{"\\\\.\\Reader1\\TOKEN\\\\alpha.000\\3897", 0, "Reader1", "TOKEN", nullptr, "alpha.000", nullptr, 0x9738},
    GrammarCase{"\\0A1B2C", 0, nullptr, nullptr, "0A1B2C", nullptr, nullptr, -1},
    GrammarCase{"", 0, nullptr, nullptr, nullptr, nullptr, nullptr, -1},
    GrammarCase{"C:\\abc", AZU_SCARD_E_CARD_UNSUPPORTED, nullptr, nullptr, nullptr, nullptr, nullptr, -1},
    GrammarCase{"TOKEN\\0A1B2C\\\\3897", AZU_SCARD_E_CARD_UNSUPPORTED, nullptr, nullptr, nullptr, nullptr, nullptr, -1},
    GrammarCase{"TOKEN\\0A1B2C\\alpha.000\\389", AZU_NTE_BAD_KEYSET_PARAM, nullptr, nullptr, nullptr, nullptr, nullptr, -1},
    GrammarCase{"TOKEN\\0A1B2C\\alpha.000\\38970", AZU_NTE_BAD_KEYSET_PARAM, nullptr, nullptr, nullptr, nullptr, nullptr, -1},
    GrammarCase{"TOKEN\\0A1B2C\\alpha.000\\38G7", AZU_SCARD_E_CARD_UNSUPPORTED, nullptr, nullptr, nullptr, nullptr, nullptr, -1},
    GrammarCase{t255.c_str(), 0, nullptr, k255.c_str(), "u", nullptr, nullptr, -1},
    GrammarCase{t256.c_str(), AZU_SCARD_E_CARD_UNSUPPORTED, nullptr, nullptr, nullptr, nullptr, nullptr, -1},
    GrammarCase{n260.c_str(), 0, nullptr, nullptr, nullptr, nullptr, n260.c_str(), -1},
    GrammarCase{n261.c_str(), AZU_NTE_BAD_KEYSET_PARAM, nullptr, nullptr, nullptr, nullptr, nullptr, -1},
    GrammarCase{r255.c_str(), 0, r255.c_str() + 4, nullptr, nullptr, nullptr, nullptr, -1},
    GrammarCase{r256.c_str(), AZU_NTE_BAD_KEYSET_PARAM, nullptr, nullptr, nullptr, nullptr, nullptr, -1},
    GrammarCase{u256.c_str(), 0, nullptr, "T", u256.c_str() + 2, nullptr, nullptr, -1},
    GrammarCase{u257.c_str(), AZU_NTE_BAD_KEYSET_PARAM, nullptr, nullptr, nullptr, nullptr, nullptr, -1}};
  for (const auto& c : cases) check_case(c);
}

TEST(names, NullTextIsAnEmptyPattern) {
  Ctx ctx;
  SEARCH_PATTERN* p = nullptr;
  ASSERT_EQ(0u, search_pattern_create(&ctx.c, nullptr, &p));
  EXPECT_EQ(nullptr, p->text);
  EXPECT_EQ(nullptr, p->names.name);
  search_pattern_destroy(&ctx.c, p);
}

uint16_t crc(const char* n) {
  uint16_t v = 0;
  CRC16l(&v, n);
  return v;
}
uint16_t crc_broken(const char* n) {
  uint16_t v = 0;
  CRC16l_broken(&v, n);
  return v;
}

TEST(names, Crc16lFoldsLatinAndCyrillic) {
  EXPECT_EQ(0x9738, crc("abc"));
  EXPECT_EQ(0x9738, crc("ABC"));
  EXPECT_EQ(0x9738, crc("Abc"));
  char suffix[5];
  kcar_crc_suffix(crc("ABC"), suffix);
  EXPECT_STREQ("3897", suffix);
  // Windows-1251: 0xC0-0xDF capitals fold onto 0xE0-0xFF; 0xA8 (U+0401) onto 0xB8 (U+0451).
  EXPECT_EQ(crc("\xEA\xEB\xFE\xF7"), crc("\xCA\xCB\xDE\xD7"));
  EXPECT_EQ(crc("\xB8"), crc("\xA8"));
  // U+0402 (0x80) and U+0452 (0x90) are other letters of U+0400-U+040F: no folding.
  EXPECT_NE(crc("\x80"), crc("\x90"));
  // The undefined byte 0x98 ends the name.
  EXPECT_EQ(crc("ab"), crc("ab\x98" "cd"));
  // Empty name: the value stays.
  uint16_t v = 0x1234;
  CRC16l(&v, "");
  EXPECT_EQ(0x1234, v);
}

TEST(names, Crc16lMatchesArcOverUtf8) {
  // CRC-16/ARC("\xD0\xBA") computed bit by bit, against CRC16l of Windows-1251 0xEA (U+043A).
  uint16_t ref = 0;
  for (unsigned char b : std::string("\xD0\xBA")) {
    ref ^= b;
    for (int k = 0; k < 8; ++k) ref = (ref & 1) ? (ref >> 1) ^ 0xA001 : ref >> 1;
  }
  EXPECT_EQ(ref, crc("\xEA"));
  EXPECT_EQ(ref, crc("\xCA"));
}

TEST(names, BrokenCrcKeepsTheFirstByte) {
  EXPECT_EQ(0x9738, crc_broken("abc"));
  EXPECT_EQ(0x9738, crc_broken("aBC"));
  EXPECT_NE(0x9738, crc_broken("ABC"));
  EXPECT_NE(crc_broken("\xEA"), crc_broken("\xCA"));  // Cyrillic never folded
}

TEST(names, UniqueNamesParseBack) {
  Ctx ctx;
  struct Case {
    const char* type;
    const char* unique;
    const char* folder;
    const char* name;
    const char* expect;
  } cases[] = {
      {"TOKEN", nullptr, "alpha.000", "abc", "TOKEN\\\\alpha.000\\3897"},
      {"TOKEN", "0A1B2C", "alpha.000", "ABC", "TOKEN\\0A1B2C\\alpha.000\\3897"},
      {"TOKEN", "0A1B2C", nullptr, "abc", "TOKEN\\0A1B2C\\abc"},
      {"HDIMAGE", nullptr, "road-g1.000", "\xCA\xEB\xFE\xF7", nullptr},
  };
  for (const auto& c : cases) {
    CARRIER_NAMES* n = carrier_names_new(&ctx.c);
    std::strcpy(n->media_type, c.type);
    n->unique = kcar_strdup(&ctx.c, c.unique);
    n->folder = kcar_strdup(&ctx.c, c.folder);
    n->name = kcar_strdup(&ctx.c, c.name);
    char* u = nullptr;
    ASSERT_EQ(0u, make_unique_name(&ctx.c, n, &u));
    if (c.expect) {
      EXPECT_STREQ(c.expect, u);
    }
    SEARCH_PATTERN* p = nullptr;
    ASSERT_EQ(0u, search_pattern_create(&ctx.c, u, &p)) << u;
    EXPECT_STREQ(c.type, p->names.media_type);
    EXPECT_EQ(s(c.unique), s(p->names.unique));
    EXPECT_EQ(s(c.folder), s(p->names.folder));
    if (c.folder) {
      EXPECT_EQ(crc(c.name), p->names.name_crc);
      EXPECT_EQ(nullptr, p->names.name);
    } else {
      EXPECT_STREQ(c.name, p->names.name);
    }
    CARRIER_NAMES* copy = nullptr;
    ASSERT_EQ(0u, carrier_names_copy(&ctx.c, n, &copy));
    EXPECT_STREQ(n->name, copy->name);
    EXPECT_NE(n->name, copy->name);
    carrier_names_free(&ctx.c, copy);
    search_pattern_destroy(&ctx.c, p);
    rFreeMemory(&ctx.c, u);
    carrier_names_free(&ctx.c, n);
  }
}

TEST(names, UniqueAndFqcnErrors) {
  Ctx ctx;
  CARRIER_NAMES n{};
  char* out = nullptr;
  EXPECT_EQ(AZU_ERROR_INVALID_PARAMETER, make_unique_name(&ctx.c, &n, &out));
  char name[] = "abc";
  n.name = name;
  EXPECT_EQ(AZU_NTE_BAD_KEY_STATE, make_unique_name(&ctx.c, &n, &out));
  ASSERT_EQ(0u, make_fqcn_name(&ctx.c, "HDIMAGE", "road-g1", &out));
  EXPECT_STREQ("\\\\.\\HDIMAGE\\road-g1", out);
  rFreeMemory(&ctx.c, out);
  ASSERT_EQ(0u, make_fqcn_name(&ctx.c, "HDIMAGE", nullptr, &out));
  EXPECT_STREQ("\\\\.\\HDIMAGE", out);
  rFreeMemory(&ctx.c, out);
  EXPECT_EQ(AZU_ERROR_INVALID_PARAMETER, make_fqcn_name(&ctx.c, nullptr, "x", &out));
}

TEST(names, LengthProtocol) {
  char buf[8];
  uint32_t len = 0;
  EXPECT_EQ(0u, kcar_text_out("abc", buf, &len));  // buffer with length 0: asks
  EXPECT_EQ(4u, len);
  len = 99;
  EXPECT_EQ(0u, kcar_text_out("abc", nullptr, &len));
  EXPECT_EQ(4u, len);
  len = 3;
  EXPECT_EQ(AZU_ERROR_MORE_DATA, kcar_text_out("abc", buf, &len));
  EXPECT_EQ(4u, len);
  len = sizeof(buf);
  EXPECT_EQ(0u, kcar_text_out("abc", buf, &len));
  EXPECT_STREQ("abc", buf);
  EXPECT_EQ(4u, len);
  std::string big(4095, 'x');
  len = 0;
  EXPECT_EQ(0u, kcar_text_out(big.c_str(), nullptr, &len));
  EXPECT_EQ(4096u, len);
  big += 'x';
  EXPECT_EQ(AZU_NTE_BAD_KEY_STATE, kcar_text_out(big.c_str(), nullptr, &len));
}

TEST(names, StoredNameLimits) {
  Ctx ctx;
  EXPECT_EQ(nullptr, asn_get_container_name(&ctx.c, ""));
  EXPECT_EQ(nullptr, asn_get_container_name(&ctx.c, std::string(261, 'a').c_str()));
  char* p = asn_get_container_name(&ctx.c, std::string(260, 'a').c_str());
  ASSERT_NE(nullptr, p);
  EXPECT_EQ(260u, std::strlen(p));
  rFreeMemory(&ctx.c, p);
}

}  // namespace
