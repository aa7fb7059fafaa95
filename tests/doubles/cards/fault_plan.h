// Faults a host plays into the card's answers: a rule matches the commands that begin with a hex
// prefix (".." matches any byte), on its N-th occurrence (counted from 1) or on every one, and
// acts on the answer. The text form is the option "fault=PREFIX[@N]:ACTION" of every model, with
// the actions sw=XXXX, truncate=N, extend=N, fill=XX and transport=XXXXXXXX, and the removals
// pull (the card is taken out before it answers; the command is not applied), pull-applied (the
// card applies the command, then is taken out without answering) and tear=N (the card applies the
// first N data bytes of the command, then is taken out). Two actions keep the card's answer and give
// it later, as a T=0 card does: pieces=K answers 61xx and hands the data out K bytes to a GET
// RESPONSE, the last piece carrying the card's status word; 6c answers 6C with the data length when
// the command's Le differs from it, and the command sent again with that Le gets the kept answer.
// Any other command makes the card forget what it kept. "@+N" is the same as "@N": a rule counts
// from the moment it is added, which for a rule armed on a running card is "from now".
// Other faults are rules of these actions: every GET RESPONSE answered 61 01 is "00C0:sw=6101", a
// secured command answered with a bare status word is "0C:sw=XXXX", and a card dropped after N
// commands is "@M:pull" with M = N + 1 (an empty prefix matches every command).
#pragma once

#include <cstdint>
#include <exception>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "cards/card.h"

namespace vcard {

struct FaultRule {
  enum class Action { sw, truncate, extend, fill, transport, pull, pull_applied, tear, pieces, six_c };
  std::vector<int> prefix;  // byte values, -1 for any byte
  unsigned occurrence = 0;  // 0: every one
  Action action = Action::sw;
  uint32_t value = 0;       // the status word, byte count, fill byte or transport status
  unsigned seen = 0;

  static FaultRule parse(const std::string& text);  // throws std::invalid_argument
  bool matches(const Bytes& command) const;
  bool removes() const { return action == Action::pull || action == Action::pull_applied || action == Action::tear; }
};

// A removal tied to the writes into one file: "remove-after-write:FID[#N]" takes the card out right
// after it applied the N-th write (default the first) into the elementary file FID since the rule
// was armed, "remove-before-write:FID[#N]" instead of applying it; FID "*" matches any file. What
// counts as one write is the card family's: an UPDATE BINARY, a file-system write command, or the
// commit of a record.
struct WriteFault {
  bool before = false;
  std::optional<uint16_t> fid;  // none: any file
  unsigned occurrence = 1;
  unsigned seen = 0;

  // The rule of the text; none for a text of another kind. Throws std::invalid_argument on a
  // malformed write rule.
  static std::optional<WriteFault> parse(const std::string& text);
  // Counts a write into the file; true when this one is the rule's.
  bool fires(uint16_t written);
};

// Thrown by a card's transmit when a rule took the card out: there is no answer, and the carrier
// (a vpcd link, an in-process host) treats the card as removed until it is inserted again.
struct CardPulled : std::exception {
  const char* what() const noexcept override { return "the card was pulled"; }
};

// The command a removal lets the card see: nothing for pull, the whole command for pull-applied,
// the command with only its first N data bytes (Lc set to match) for tear=N.
std::optional<Bytes> applied_part(const FaultRule& removal, const Bytes& command);

class FaultPlan {
 public:
  void add(FaultRule rule) { rules_.push_back(std::move(rule)); }
  void add(const std::string& text) { add(FaultRule::parse(text)); }
  bool empty() const { return rules_.empty(); }
  // A transport status to give instead of asking the card, when a rule says so for this command.
  // Counts the occurrence; call it once per command, before the card answers.
  std::optional<uint32_t> before(const Bytes& command);
  // The removal rule that fired for the last command, if any (the first in the plan's order).
  const FaultRule* removal() const { return removal_; }
  // The answer a rule kept for this command (the next piece to a GET RESPONSE, the whole answer to
  // the resend with the announced Le), if any; consult it first, instead of asking the card.
  std::optional<Bytes> kept_answer(const Bytes& command);
  // The answer as the rules that fired for the last command change it.
  Bytes after(const Bytes& command, Bytes answer);

 private:
  std::vector<FaultRule> rules_;
  std::vector<const FaultRule*> firing_;
  const FaultRule* removal_ = nullptr;
  // What a pieces or 6c rule holds back: the data still to give, the card's status word, the
  // piece size (0 for 6c) and, for 6c, the command to be sent again.
  struct Kept {
    Bytes data;
    uint16_t sw = 0;
    std::size_t piece = 0;
    Bytes resend;
  };
  std::optional<Kept> kept_;
  Bytes next_piece();
};

// A card that counts the writes into its files and pulls itself by write rules.
class WriteFaultSink {
 public:
  virtual ~WriteFaultSink() = default;
  virtual void arm_write_fault(const WriteFault& rule) = 0;
};

// A model with fault rules played into its answers; rules can be armed while it serves (the vcard
// program's "fault RULE"). A removal throws CardPulled after letting the card see what it applies.
class FaultingCard : public Card {
 public:
  explicit FaultingCard(std::shared_ptr<Card> inner, FaultPlan plan = {});
  Bytes atr() const override { return inner_->atr(); }
  Bytes transmit(const Bytes& capdu) override;
  void power_on() override { inner_->power_on(); }
  void reset() override { inner_->reset(); }
  void power_off() override { inner_->power_off(); }
  std::string digest() const override { return inner_->digest(); }
  // Adds a rule counting from now. Throws std::invalid_argument on a bad rule or a transport one;
  // a write rule goes to a card that counts its writes (a WriteFaultSink), else it is refused.
  void arm(const std::string& rule);
  Card& inner() { return *inner_; }

 private:
  std::shared_ptr<Card> inner_;
  std::mutex mutex_;
  FaultPlan plan_;
};

}  // namespace vcard
