// rdrtool's token commands: the token library's crypto functions (no reader needed) and the token
// object over a reader's card. Failures raise libapdu::CAException with the status to print.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "carriers/abi.h"
#include "libapdu/bytes.h"

namespace libapdu {
class CToken;
}

namespace rdrtool {

// token-crypto FUNC ...: args[0] is "token-crypto".
void token_crypto(const std::vector<std::string>& args);

// token READER [--atr HEX] [--trace] CMD ...: args[0] is "token", args[1] the reader, which the
// caller has locked; card is its card context, card_atr reads the card's ATR (called only without
// --atr).
void token(TSupSysEContext_* card, const std::function<libapdu::Bytes()>& card_atr,
           const std::vector<std::string>& args);

// token READER ... session TYPE ...: args are those after TYPE (rdrtool_session.cpp); with trace
// each step is announced on stderr.
void session(libapdu::CToken& token, uint16_t type, std::vector<std::string> args, bool trace);

// True for a token command line that runs a session, whose reader is released with a reset.
bool is_session(const std::vector<std::string>& args);

}  // namespace rdrtool
