// The known token models, recognised by their ATR.
#pragma once

#include <cstdint>

#include "libapdu/bytes.h"

namespace libapdu {

struct TTokenType {
  uint8_t vendor;
  uint8_t line;
  uint8_t model;
  uint8_t atrLength;
  uint8_t atr[36];
  uint8_t atrMask[36];
  uint8_t kind;  // 1 the PRO models, 2 the others

  // The first record whose ATR of exactly this length matches under its mask; TUnknown otherwise.
  // Records are told apart by identity.
  static const TTokenType& fromAtr(const Bytes& atr);

  static const TTokenType TUnknown, TAladdinPro16, TAladdinPro32, TAladdinPro42, TAladdinPro42b,
      TAladdinJava10, TAladdinJava10b, TVuraroZIRiziduz, TVuraroJacarta, TVuraroJacartaEMVT1, TVuraroJacartaEMVT0,
      TVuraroJacartaLT, TJacartaNFC, TJacartaNFCShortATR;
};

}  // namespace libapdu
