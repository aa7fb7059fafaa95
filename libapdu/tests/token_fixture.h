// A token over a card in the same process: the real transport over the kit's in-process host.
#pragma once

#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "cards/inprocess/inprocess.h"
#include "cards/scripted_card.h"
#include "libapdu/exception.h"
#include "libapdu/sender.h"
#include "libapdu/token.h"
#include "libapdu/token_type.h"
#include "test_support.h"

namespace apdutest {

using libapdu::Bytes;

inline Bytes hex(const std::string& t) {
  auto v = azu::test::from_hex(t);
  return Bytes(v.begin(), v.end());
}
// The ATR of a known token model.
inline Bytes atr_of(const libapdu::TTokenType& t) { return Bytes(t.atr, t.atr + t.atrLength); }

// A hex text repeated n times ("AB" x 3 gives "ABABAB"), for answers of a given length.
inline std::string repeat(const std::string& hexBytes, size_t n) {
  std::string s;
  for (size_t i = 0; i < n; ++i) s += hexBytes;
  return s;
}

inline std::string to_hex(const Bytes& b) { return azu::test::to_hex(b.data(), b.size(), true); }

// 0 when fn returns, else the code of the CAException it raised.
template <class Fn>
uint32_t raised(Fn&& fn) {
  try {
    fn();
    return 0;
  } catch (const libapdu::CAException& e) {
    return e.code;
  }
}

using Script = std::vector<std::pair<std::string, std::string>>;

// A scripted card, its host and a sender over them.
struct ScriptedToken {
  explicit ScriptedToken(Script script, Bytes atr = {0x3B, 0x80, 0x80, 0x01, 0x01})
      : card(std::move(script), vcard::Bytes(atr.begin(), atr.end())), host(card) {}

  std::unique_ptr<libapdu::CZudaveRozAPDUSender> sender() {
    return std::make_unique<libapdu::CZudaveRozAPDUSender>(&vcard::InProcess::send_apdu,
                                                           &vcard::InProcess::send_secure_apdu, host.context(),
                                                           atr_of_card());
  }
  Bytes atr_of_card() const {
    const vcard::Bytes a = card.atr();
    return Bytes(a.begin(), a.end());
  }
  std::unique_ptr<libapdu::IToken> token() {
    std::unique_ptr<libapdu::ISender> s = sender();
    return libapdu::IToken::create(s);
  }

  ScriptedToken(const ScriptedToken&) = delete;
  vcard::ScriptedCard card;
  vcard::InProcess host;
};

// The real transport over any card of the kit, through the in-process host.
struct HostedCard {
  explicit HostedCard(vcard::Card& card) : host(card) {}
  std::unique_ptr<libapdu::CZudaveRozAPDUSender> sender() {
    const vcard::Bytes a = host.card().atr();
    return std::make_unique<libapdu::CZudaveRozAPDUSender>(&vcard::InProcess::send_apdu,
                                                           &vcard::InProcess::send_secure_apdu, host.context(),
                                                           Bytes(a.begin(), a.end()));
  }
  vcard::InProcess host;
};

}  // namespace apdutest
