// A card fed an ordered list of (expected command, answer) pairs: the strict form for byte-exact
// cases. The first command that differs from its pair ends the script with a verdict naming the
// pair and the first differing byte (the card then answers 6F 00 to everything).
#pragma once

#include <string>
#include <utility>
#include <vector>

#include "cards/card.h"

namespace vcard {

class ScriptedCard : public Card {
 public:
  // Pairs of hex texts; blanks are allowed. A command ending in "*" matches every command that
  // begins with its bytes (random data such as a change marker's).
  explicit ScriptedCard(std::vector<std::pair<std::string, std::string>> script, Bytes atr = {0x3B, 0x80, 0x80, 0x01, 0x01});
  Bytes atr() const override { return atr_; }
  Bytes transmit(const Bytes& capdu) override;
  // Empty when every pair was used and nothing differed; else what went wrong.
  std::string done() const;

 private:
  struct Step {
    Bytes command, answer;
    bool prefix = false;
  };
  std::vector<Step> script_;
  Bytes atr_;
  std::size_t next_ = 0;
  std::string failure_;
};

}  // namespace vcard
