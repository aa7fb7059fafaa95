// Faults a host plays into the card's answers: a rule matches the commands that begin with a hex
// prefix (".." matches any byte), on its N-th occurrence (counted from 1) or on every one, and
// acts on the answer. The text form is the option "fault=PREFIX[@N]:ACTION" of every model, with
// the actions sw=XXXX, truncate=N, extend=N, fill=XX and transport=XXXXXXXX.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "cards/card.h"

namespace vcard {

struct FaultRule {
  enum class Action { sw, truncate, extend, fill, transport };
  std::vector<int> prefix;  // byte values, -1 for any byte
  unsigned occurrence = 0;  // 0: every one
  Action action = Action::sw;
  uint32_t value = 0;       // the status word, byte count, fill byte or transport status
  unsigned seen = 0;

  static FaultRule parse(const std::string& text);  // throws std::invalid_argument
  bool matches(const Bytes& command) const;
};

class FaultPlan {
 public:
  void add(FaultRule rule) { rules_.push_back(std::move(rule)); }
  void add(const std::string& text) { add(FaultRule::parse(text)); }
  bool empty() const { return rules_.empty(); }
  // A transport status to give instead of asking the card, when a rule says so for this command.
  // Counts the occurrence; call it once per command, before the card answers.
  std::optional<uint32_t> before(const Bytes& command);
  // The answer as the rules that fired for the last command change it.
  Bytes after(Bytes answer);

 private:
  std::vector<FaultRule> rules_;
  std::vector<const FaultRule*> firing_;
};

}  // namespace vcard
