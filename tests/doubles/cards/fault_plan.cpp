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
  if (colon == std::string::npos) throw std::invalid_argument("bad fault rule: " + text);
  const std::string bare_action = text.substr(colon + 1);
  const auto eq = bare_action == "pull" || bare_action == "pull-applied" ? text.size() : text.find('=', colon);
  if (eq == std::string::npos) throw std::invalid_argument("bad fault rule: " + text);
  FaultRule r;
  std::string prefix = text.substr(0, colon);
  if (const auto at = prefix.find('@'); at != std::string::npos) {
    const std::size_t from = at + 1 < prefix.size() && prefix[at + 1] == '+' ? at + 2 : at + 1;
    r.occurrence = number(prefix.substr(from), 10);
    if (r.occurrence == 0) throw std::invalid_argument("fault occurrences count from 1: " + text);
    prefix.resize(at);
  }
  if (prefix.size() % 2 != 0) throw std::invalid_argument("odd prefix in fault rule: " + text);
  for (std::size_t i = 0; i < prefix.size(); i += 2) {
    const std::string byte = prefix.substr(i, 2);
    r.prefix.push_back(byte == ".." ? -1 : int(number(byte, 16)));
  }
  const std::string action = text.substr(colon + 1, eq - colon - 1), value = eq < text.size() ? text.substr(eq + 1) : "";
  if (action == "sw") r.action = Action::sw, r.value = number(value, 16);
  else if (action == "truncate") r.action = Action::truncate, r.value = number(value, 10);
  else if (action == "extend") r.action = Action::extend, r.value = number(value, 10);
  else if (action == "fill") r.action = Action::fill, r.value = number(value, 16);
  else if (action == "transport") r.action = Action::transport, r.value = number(value, 16);
  else if (action == "pull") r.action = Action::pull;
  else if (action == "pull-applied") r.action = Action::pull_applied;
  else if (action == "tear") r.action = Action::tear, r.value = number(value, 10);
  else throw std::invalid_argument("unknown fault action: " + action);
  return r;
}

bool FaultRule::matches(const Bytes& command) const {
  if (command.size() < prefix.size()) return false;
  for (std::size_t i = 0; i < prefix.size(); ++i)
    if (prefix[i] >= 0 && command[i] != prefix[i]) return false;
  return true;
}

std::optional<Bytes> applied_part(const FaultRule& removal, const Bytes& command) {
  if (removal.action == FaultRule::Action::pull) return std::nullopt;
  if (removal.action != FaultRule::Action::tear) return command;
  auto parsed = parse(command);
  if (!parsed || parsed->data.size() <= removal.value) return command;
  if (removal.value == 0) return std::nullopt;  // not one byte reached the card
  parsed->data.resize(removal.value);
  return build(*parsed);
}

std::optional<uint32_t> FaultPlan::before(const Bytes& command) {
  firing_.clear();
  removal_ = nullptr;
  std::optional<uint32_t> transport;
  for (auto& r : rules_) {
    if (!r.matches(command)) continue;
    ++r.seen;
    if (r.occurrence != 0 && r.seen != r.occurrence) continue;
    if (r.action == FaultRule::Action::transport)
      transport = r.value;
    else if (r.removes())
      removal_ = removal_ ? removal_ : &r;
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
      default: break;
    }
  }
  firing_.clear();
  return answer;
}

FaultingCard::FaultingCard(std::shared_ptr<Card> inner, FaultPlan plan)
    : inner_(std::move(inner)), plan_(std::move(plan)) {}

Bytes FaultingCard::transmit(const Bytes& capdu) {
  std::lock_guard<std::mutex> lock(mutex_);
  plan_.before(capdu);
  if (const FaultRule* removal = plan_.removal()) {
    const auto applied = applied_part(*removal, capdu);
    plan_.after({});
    if (applied) inner_->transmit(*applied);
    throw CardPulled();
  }
  return plan_.after(inner_->transmit(capdu));
}

void FaultingCard::arm(const std::string& rule) {
  FaultRule r = FaultRule::parse(rule);
  if (r.action == FaultRule::Action::transport)
    throw std::invalid_argument("a card's fault rule cannot give a transport status: " + rule);
  std::lock_guard<std::mutex> lock(mutex_);
  plan_.add(std::move(r));
}

}  // namespace vcard
