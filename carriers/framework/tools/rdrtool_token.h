// rdrtool's token commands: the token library's crypto functions (no reader needed) and the token
// object over a reader's card. Failures raise libapdu::CAException with the status to print.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "carriers/abi.h"
#include "libapdu/bytes.h"

namespace rdrtool {

// token-crypto FUNC ...: args[0] is "token-crypto".
void token_crypto(const std::vector<std::string>& args);

// token READER [--atr HEX] [--trace] CMD ...: args[0] is "token", args[1] the reader, which the
// caller has locked; card is its card context, card_atr reads the card's ATR (called only without
// --atr).
void token(TSupSysEContext_* card, const std::function<libapdu::Bytes()>& card_atr,
           const std::vector<std::string>& args);

}  // namespace rdrtool
