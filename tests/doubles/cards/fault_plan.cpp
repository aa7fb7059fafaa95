#include "cards/fault_plan.h"

#include <algorithm>
#include <stdexcept>

#include "cards/apdu.h"

namespace vcard {

namespace {

uint32_t number(const std::string& text, int base) {
  std::size_t used = 0;
  const unsigned long v = std::stoul(text, &used, base);
  if (used != text.size()) throw std::invalid_argument("bad number in fault rule: " + text);
  return uint32_t(v);
}

}  // namespace

FaultRule FaultRule::parse(const std::string& text) {
  const auto colon = text.find(':');
  const auto eq = text.find('=', colon == std::string::npos ? 0 : colon);
  if (colon == std::string::npos || eq == std::string::npos) throw std::invalid_argument("bad fault rule: " + text);
  FaultRule r;
  std::string prefix = text.substr(0, colon);
  if (const auto at = prefix.find('@'); at != std::string::npos) {
    r.occurrence = number(prefix.substr(at + 1), 10);
    if (r.occurrence == 0) throw std::invalid_argument("fault occurrences count from 1: " + text);
    prefix.resize(at);
  }
  if (prefix.size() % 2 != 0) throw std::invalid_argument("odd prefix in fault rule: " + text);
  for (std::size_t i = 0; i < prefix.size(); i += 2) {
    const std::string byte = prefix.substr(i, 2);
    r.prefix.push_back(byte == ".." ? -1 : int(number(byte, 16)));
  }
  const std::string action = text.substr(colon + 1, eq - colon - 1), value = text.substr(eq + 1);
  if (action == "sw") r.action = Action::sw, r.value = number(value, 16);
  else if (action == "truncate") r.action = Action::truncate, r.value = number(value, 10);
  else if (action == "extend") r.action = Action::extend, r.value = number(value, 10);
  else if (action == "fill") r.action = Action::fill, r.value = number(value, 16);
  else if (action == "transport") r.action = Action::transport, r.value = number(value, 16);
  else throw std::invalid_argument("unknown fault action: " + action);
  return r;
}

bool FaultRule::matches(const Bytes& command) const {
  if (command.size() < prefix.size()) return false;
  for (std::size_t i = 0; i < prefix.size(); ++i)
    if (prefix[i] >= 0 && command[i] != prefix[i]) return false;
  return true;
}

std::optional<uint32_t> FaultPlan::before(const Bytes& command) {
  firing_.clear();
  std::optional<uint32_t> transport;
  for (auto& r : rules_) {
    if (!r.matches(command)) continue;
    ++r.seen;
    if (r.occurrence != 0 && r.seen != r.occurrence) continue;
    if (r.action == FaultRule::Action::transport)
      transport = r.value;
    else
      firing_.push_back(&r);
  }
  return transport;
}

Bytes FaultPlan::after(Bytes answer) {
  for (const FaultRule* r : firing_) {
    switch (r->action) {
      case FaultRule::Action::sw: answer = reply(uint16_t(r->value)); break;
      // N data bytes off the answer, its status word kept.
      case FaultRule::Action::truncate: {
        const std::size_t data = answer.size() < 2 ? 0 : answer.size() - 2;
        answer.erase(answer.begin() + std::ptrdiff_t(data - std::min<std::size_t>(data, r->value)),
                     answer.begin() + std::ptrdiff_t(data));
        break;
      }
      // N bytes 00 before the status word.
      case FaultRule::Action::extend: answer.insert(answer.end() - std::min<std::size_t>(2, answer.size()), r->value, 0x00); break;
      case FaultRule::Action::fill:
        for (std::size_t i = 0; i + 2 < answer.size(); ++i) answer[i] = uint8_t(r->value);
        break;
      case FaultRule::Action::transport: break;
    }
  }
  firing_.clear();
  return answer;
}

}  // namespace vcard
