/*
 * Turns text rules into faults on the traffic of a card double: altered answers, answers split
 * over several commands, and removals. FaultingCard::transmit first offers a command to
 * kept_answer(), then calls before() to pick the rules that fire, then passes the card's answer
 * through after(). before() must come first, since after() works on the list it leaves. Split
 * answers are held in kept_ between commands. Write rules take another path: arm() parses them and
 * hands them to the inner card.
 */
#include "cards/fault_plan.h"

#include <algorithm>
#include <stdexcept>

#include "cards/apdu.h"

namespace vcard {

namespace {

// The whole text has to be consumed, so "12x" throws; empty text already throws inside stoul.
uint32_t number(const std::string& text, int base) {
  std::size_t used = 0;
  const unsigned long v = std::stoul(text, &used, base);
  if (used != text.size()) throw std::invalid_argument("bad number in fault rule: " + text);
  return uint32_t(v);
}

}  // namespace

// Reads prefix[@N]:action[=value]. For example "00B0..@2:sw=6982" gives the prefix {00, B0, -1},
// occurrence 2, action sw and value 0x6982.
FaultRule FaultRule::parse(const std::string& text) {
  const auto colon = text.find(':');
  if (colon == std::string::npos) throw std::invalid_argument("bad fault rule: " + text);
  const std::string bare_action = text.substr(colon + 1);
  const bool bare = bare_action == "pull" || bare_action == "pull-applied" || bare_action == "6c";
  // A bare action has no "=", so eq is placed at the end of the text; the action then runs to the
  // end and the value stays empty.
  const auto eq = bare ? text.size() : text.find('=', colon);
  if (eq == std::string::npos) throw std::invalid_argument("bad fault rule: " + text);
  FaultRule r;
  std::string prefix = text.substr(0, colon);
  if (const auto at = prefix.find('@'); at != std::string::npos) {
    // The plus sign is optional: "@3" and "@+3" mean the same.
    const std::size_t from = at + 1 < prefix.size() && prefix[at + 1] == '+' ? at + 2 : at + 1;
    r.occurrence = number(prefix.substr(from), 10);
    // before() reads occurrence 0 as firing on each match, so a written 0 is refused.
    if (r.occurrence == 0) throw std::invalid_argument("fault occurrences count from 1: " + text);
    prefix.resize(at);
  }
  if (prefix.size() % 2 != 0) throw std::invalid_argument("odd prefix in fault rule: " + text);
  for (std::size_t i = 0; i < prefix.size(); i += 2) {
    const std::string byte = prefix.substr(i, 2);
    // -1 stands for any byte; matches() compares only entries from 0 up.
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
  else if (action == "pieces") r.action = Action::pieces, r.value = number(value, 10);
  else if (action == "6c") r.action = Action::six_c;
  else throw std::invalid_argument("unknown fault action: " + action);
  // Zero is refused because a Kept with piece 0 means a 6C answer. 256 is the largest length a
  // 61xx status can announce, as 6100.
  if (r.action == Action::pieces && (r.value == 0 || r.value > 256))
    throw std::invalid_argument("pieces are 1 to 256 bytes: " + text);
  return r;
}

// A command shorter than the prefix does not match; an empty prefix matches any command.
bool FaultRule::matches(const Bytes& command) const {
  if (command.size() < prefix.size()) return false;
  for (std::size_t i = 0; i < prefix.size(); ++i)
    if (prefix[i] >= 0 && command[i] != prefix[i]) return false;
  return true;
}

// What the card still receives when it is removed: nothing for pull, the whole command for
// pull-applied, the first data bytes for tear. With tear=4, a command with 10 data bytes is
// rebuilt with 4.
std::optional<Bytes> applied_part(const FaultRule& removal, const Bytes& command) {
  if (removal.action == FaultRule::Action::pull) return std::nullopt;
  if (removal.action != FaultRule::Action::tear) return command;
  auto parsed = parse(command);
  // This test precedes the one for zero, so a command without data arrives whole even under
  // tear=0.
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
    // Matches are counted even when the rule does not fire; a numbered rule thus fires once, at
    // exactly its Nth match. If several fire, the last transport status and the first removal win.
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

namespace {

bool is_get_response(const Bytes& command) {
  return command.size() == 5 && command[0] == 0x00 && command[1] == 0xC0 && command[2] == 0x00 && command[3] == 0x00;
}

// Builds the repeat of a command that a 6Cxx answer asks for. Adding Le moves case 1 to 2 and case
// 3 to 4.
Bytes with_le(const Bytes& command, std::size_t le) {
  auto parsed = parse(command);
  if (!parsed) return {};
  parsed->ne = uint32_t(le);
  parsed->has_le = true;
  if (parsed->apdu_case == 1) parsed->apdu_case = 2;
  if (parsed->apdu_case == 3) parsed->apdu_case = 4;
  return build(*parsed);
}

Bytes more_data(std::size_t n) { return reply(uint16_t(0x6100 | (n >= 256 ? 0 : n))); }

}  // namespace

// Needs kept_ to be set. With 10 data bytes and pieces of 4, after() answers 6104, then this gives
// 4 bytes with 6104, 4 with 6102, and 2 with the card's own status.
Bytes FaultPlan::next_piece() {
  Kept& k = *kept_;
  const std::size_t n = std::min(k.piece, k.data.size());
  Bytes piece(k.data.begin(), k.data.begin() + std::ptrdiff_t(n));
  k.data.erase(k.data.begin(), k.data.begin() + std::ptrdiff_t(n));
  if (k.data.empty()) {
    piece.push_back(uint8_t(k.sw >> 8));
    piece.push_back(uint8_t(k.sw));
    // k refers into kept_, so the status must be copied out before this reset.
    kept_.reset();
    return piece;
  }
  const Bytes more = more_data(std::min(k.piece, k.data.size()));
  piece.insert(piece.end(), more.begin(), more.end());
  return piece;
}

// Serves the rest of a held answer without reaching the card. A command other than the expected
// one drops what is held and goes on as usual.
std::optional<Bytes> FaultPlan::kept_answer(const Bytes& command) {
  if (!kept_) return std::nullopt;
  if (kept_->piece != 0 && is_get_response(command)) return next_piece();
  if (kept_->piece == 0 && command == kept_->resend) {
    Bytes answer = std::move(kept_->data);
    answer.push_back(uint8_t(kept_->sw >> 8));
    answer.push_back(uint8_t(kept_->sw));
    kept_.reset();
    return answer;
  }
  kept_.reset();
  return std::nullopt;
}

// Rules apply in plan order, each to the answer the previous one left.
Bytes FaultPlan::after(const Bytes& command, Bytes answer) {
  for (const FaultRule* r : firing_) {
    switch (r->action) {
      case FaultRule::Action::sw: answer = reply(uint16_t(r->value)); break;
      // N data bytes off the answer, its status word kept.
      case FaultRule::Action::truncate: {
        const std::size_t data = answer.size() < 2 ? 0 : answer.size() - 2;
        // With 10 data bytes and truncate=3, bytes 7 to 9 go and the status stays; the minimum
        // stops a larger count from reaching past the data.
        answer.erase(answer.begin() + std::ptrdiff_t(data - std::min<std::size_t>(data, r->value)),
                     answer.begin() + std::ptrdiff_t(data));
        break;
      }
      // N bytes 00 before the status word.
      case FaultRule::Action::extend: answer.insert(answer.end() - std::min<std::size_t>(2, answer.size()), r->value, 0x00); break;
      case FaultRule::Action::fill:
        // Adding 2 to i, rather than subtracting it from the size, avoids unsigned wraparound on
        // answers under two bytes.
        for (std::size_t i = 0; i + 2 < answer.size(); ++i) answer[i] = uint8_t(r->value);
        break;
      case FaultRule::Action::pieces:
      case FaultRule::Action::six_c: {
        // A bare status has no data to hold back, so it passes unchanged.
        if (answer.size() <= 2) break;
        const std::size_t data = answer.size() - 2;
        Kept k{Bytes(answer.begin(), answer.end() - 2), status_of(answer), r->action == FaultRule::Action::pieces ? r->value : 0, {}};
        if (k.piece == 0) {
          const auto parsed = parse(command);
          // If Le already equals the data length, there is nothing for 6Cxx to correct and the
          // answer passes.
          if (!parsed || (parsed->has_le && parsed->ne == data)) break;
          k.resend = with_le(command, data);
        }
        kept_ = std::move(k);
        answer = r->action == FaultRule::Action::pieces ? more_data(std::min<std::size_t>(r->value, data))
                                                        : reply(uint16_t(0x6C00 | (data >= 256 ? 0 : data)));
        break;
      }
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
  // Held answers come before before(), so follow-up commands do not advance the rules' counts.
  if (auto kept = plan_.kept_answer(capdu)) return std::move(*kept);
  plan_.before(capdu);
  if (const FaultRule* removal = plan_.removal()) {
    const auto applied = applied_part(*removal, capdu);
    // Called to empty the firing list; its answer is discarded.
    plan_.after(capdu, {});
    // The card's state changes here although the caller sees only CardPulled.
    if (applied) inner_->transmit(*applied);
    throw CardPulled();
  }
  return plan_.after(capdu, inner_->transmit(capdu));
}

// Returns nothing for text that is not a write rule, which lets arm() try FaultRule.
// "remove-after-write:3000#2" gives file 0x3000 and occurrence 2.
std::optional<WriteFault> WriteFault::parse(const std::string& text) {
  WriteFault w;
  std::string rest;
  for (const auto& [prefix, before] : {std::pair<const char*, bool>{"remove-after-write:", false},
                                       {"remove-before-write:", true}}) {
    if (text.rfind(prefix, 0) == 0) {
      w.before = before;
      rest = text.substr(std::string(prefix).size());
      break;
    }
  }
  if (rest.empty()) {
    if (text.rfind("remove-", 0) == 0 && text.find("-write:") != std::string::npos)
      throw std::invalid_argument("a write rule names a file: " + text);
    return std::nullopt;
  }
  const size_t hash = rest.find('#');
  const std::string file = rest.substr(0, hash);
  if (hash != std::string::npos) {
    const std::string n = rest.substr(hash + 1);
    // The digit check comes first because stoul would accept a sign or leading spaces.
    if (n.empty() || n.find_first_not_of("0123456789") != std::string::npos || std::stoul(n) == 0)
      throw std::invalid_argument("a write rule counts from 1: " + text);
    w.occurrence = unsigned(std::stoul(n));
  }
  if (file != "*") {
    if (file.size() != 4 || file.find_first_not_of("0123456789abcdefABCDEF") != std::string::npos)
      throw std::invalid_argument("a write rule names a file by four hex digits or *: " + text);
    w.fid = uint16_t(std::stoul(file, nullptr, 16));
  }
  return w;
}

// Writes to other files are not counted, and equality makes the rule fire once.
bool WriteFault::fires(uint16_t written) {
  if (fid && *fid != written) return false;
  return ++seen == occurrence;
}

void FaultingCard::arm(const std::string& rule) {
  if (auto w = WriteFault::parse(rule)) {
    auto* sink = dynamic_cast<WriteFaultSink*>(inner_.get());
    if (sink == nullptr) throw std::invalid_argument("this card counts no writes: " + rule);
    std::lock_guard<std::mutex> lock(mutex_);
    sink->arm_write_fault(*w);
    return;
  }
  FaultRule r = FaultRule::parse(rule);
  // transmit() can only return bytes or throw, and it ignores the status from before().
  if (r.action == FaultRule::Action::transport)
    throw std::invalid_argument("a card's fault rule cannot give a transport status: " + rule);
  // transmit() holds this same lock while it uses pointers into the rules, so none is added
  // midway.
  std::lock_guard<std::mutex> lock(mutex_);
  plan_.add(std::move(r));
}

}  // namespace vcard
