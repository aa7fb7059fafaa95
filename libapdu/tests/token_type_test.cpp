#include "libapdu/token_type.h"

#include <gtest/gtest.h>

#include <string>

#include "test_support.h"

using namespace libapdu;

namespace {
Bytes hex(const std::string& t) {
  auto v = azu::test::from_hex(t);
  return Bytes(v.begin(), v.end());
}
}  // namespace

TEST(TokenModels, RecognisedByAtrUnderTheirMasks) {
  struct Case { const char* atr; const TTokenType* model; } cases[] = {
      {"3BE200FFC11031FE55C8029C", &TTokenType::TAladdinPro16},
      {"3BF2180077C10A31FE55C806AB", &TTokenType::TAladdinPro42},  // bytes 4 and 12 are free
      {"3BF2180002C10A31FE58C80975", &TTokenType::TAladdinPro42b},
      {"3BD518FF8091FE1FC38073C821100B", &TTokenType::TVuraroZIRiziduz},
      {"3BD5AAFF8F91FE1FC38073C8211FEE", &TTokenType::TVuraroZIRiziduz},  // bytes 2, 14; low bits of 4, 13
      {"3BD518FF7091FE1FC38073C821100B", &TTokenType::TUnknown},          // the high bits of byte 4 count
      {"3B80800101", &TTokenType::TJacartaNFCShortATR},
      {"3B6C00FF8073C8211366010611590001", &TTokenType::TVuraroJacartaEMVT0},
      {"", &TTokenType::TUnknown},
      {"3BE200FFC11031FE55C8029C00", &TTokenType::TUnknown}};
  for (const auto& c : cases) EXPECT_EQ(&TTokenType::fromAtr(hex(c.atr)), c.model) << c.atr;
}

// A 269-byte input must not be taken for a 13-byte record through a length cut to one byte.
TEST(TokenModels, OverlongAtrMatchesNothing) {
  Bytes atr = hex("3BF2180002C10A31FE58C80975");
  atr.resize(269, 0x00);
  EXPECT_EQ(&TTokenType::fromAtr(atr), &TTokenType::TUnknown);
}
