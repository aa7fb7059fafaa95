#include "cards/scripted_card.h"

#include <algorithm>

#include "cards/apdu.h"
#include "cards/transcript.h"

namespace vcard {

ScriptedCard::ScriptedCard(std::vector<std::pair<std::string, std::string>> script, Bytes atr) : atr_(std::move(atr)) {
  for (const auto& [command, answer] : script) {
    const bool prefix = !command.empty() && command.back() == '*';
    script_.push_back(Step{from_hex(prefix ? command.substr(0, command.size() - 1) : command), from_hex(answer), prefix});
  }
}

Bytes ScriptedCard::transmit(const Bytes& capdu) {
  if (!failure_.empty()) return reply(0x6F00);
  if (next_ >= script_.size()) {
    failure_ = "command " + std::to_string(next_) + " not in the script: " + to_hex(capdu, true);
    return reply(0x6F00);
  }
  const auto& [want, answer, prefix] = script_[next_];
  const bool matches = prefix ? capdu.size() >= want.size() && std::equal(want.begin(), want.end(), capdu.begin())
                              : capdu == want;
  if (!matches) {
    failure_ = "command " + std::to_string(next_) + ": " + byte_difference(capdu, want);
    return reply(0x6F00);
  }
  ++next_;
  return answer;
}

std::string ScriptedCard::done() const {
  if (!failure_.empty()) return failure_;
  if (next_ != script_.size())
    return "only " + std::to_string(next_) + " of " + std::to_string(script_.size()) + " commands were sent";
  return "";
}

}  // namespace vcard
