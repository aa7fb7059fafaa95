// script:FILE — a card played from a script of lines:
//   atr HEX                         the ATR (default 3B 80 80 01 01)
//   PATTERN => RESP [| RESP...]     a command pattern and its answers
//   # ...                           a comment (also after a line)
// A pattern is hex bytes, ".." matching any one byte; it matches a command that begins with it,
// or, with a trailing "$", one that ends where it ends. "*" matches every command. The first
// matching line wins; its answers are given in turn and the last one repeats. A command that no
// line matches is answered 6D00.
#include <fstream>
#include <optional>
#include <sstream>
#include <stdexcept>

#include "cards/apdu.h"

namespace vcard {
namespace {

struct Rule {
  bool any = false;
  std::vector<std::optional<uint8_t>> pattern;  // nothing: any byte
  bool anchored = false;
  std::vector<Bytes> answers;
  std::size_t next = 0;

  bool matches(const Bytes& c) const {
    if (any) return true;
    if (c.size() < pattern.size() || (anchored && c.size() != pattern.size())) return false;
    for (std::size_t i = 0; i < pattern.size(); ++i)
      if (pattern[i] && *pattern[i] != c[i]) return false;
    return true;
  }
  Bytes take() {
    Bytes r = answers[next];
    if (next + 1 < answers.size()) ++next;
    return r;
  }
};

std::string trim(std::string s) {
  const char* blank = " \t\r\n";
  s.erase(0, s.find_first_not_of(blank));
  s.erase(s.find_last_not_of(blank) + 1);
  return s;
}

std::string without_blanks(const std::string& s) {
  std::string out;
  for (char c : s)
    if (c != ' ' && c != '\t') out += c;
  return out;
}

Rule parse_rule(const std::string& lhs, const std::string& rhs) {
  Rule r;
  std::string p = without_blanks(lhs);
  if (p == "*") {
    r.any = true;
  } else {
    if (!p.empty() && p.back() == '$') {
      r.anchored = true;
      p.pop_back();
    }
    if (p.empty() || p.size() % 2) throw std::invalid_argument("bad pattern \"" + lhs + "\"");
    for (std::size_t i = 0; i < p.size(); i += 2) {
      std::string unit = p.substr(i, 2);
      if (unit == "..") {
        r.pattern.emplace_back();
      } else {
        r.pattern.emplace_back(from_hex(unit)[0]);
      }
    }
  }
  std::stringstream answers(rhs);
  std::string one;
  while (std::getline(answers, one, '|')) {
    Bytes a = from_hex(one);
    if (a.size() < 2) throw std::invalid_argument("an answer needs a status word: \"" + trim(one) + "\"");
    r.answers.push_back(std::move(a));
  }
  if (r.answers.empty()) throw std::invalid_argument("no answer for \"" + lhs + "\"");
  return r;
}

class ScriptCard : public Card {
 public:
  explicit ScriptCard(const std::string& path) {
    std::ifstream in(path);
    if (!in) throw std::invalid_argument("cannot read card script " + path);
    std::string line;
    int number = 0;
    while (std::getline(in, line)) {
      ++number;
      line = trim(line.substr(0, line.find('#')));
      if (line.empty()) continue;
      try {
        auto arrow = line.find("=>");
        if (arrow == std::string::npos) {
          if (line.compare(0, 4, "atr ") != 0) throw std::invalid_argument("neither \"atr\" nor a rule");
          atr_ = from_hex(line.substr(4));
          if (atr_.empty() || atr_.size() > 33) throw std::invalid_argument("an ATR has 1 to 33 bytes");
        } else {
          rules_.push_back(parse_rule(line.substr(0, arrow), line.substr(arrow + 2)));
        }
      } catch (const std::invalid_argument& e) {
        throw std::invalid_argument(path + ":" + std::to_string(number) + ": " + e.what());
      }
    }
  }

  Bytes atr() const override { return atr_; }

  Bytes transmit(const Bytes& capdu) override {
    for (Rule& r : rules_)
      if (r.matches(capdu)) return r.take();
    return reply(sw::kInsNotSupported);
  }

 private:
  Bytes atr_ = {0x3B, 0x80, 0x80, 0x01, 0x01};
  std::vector<Rule> rules_;
};

const ModelRegistration registration("script", [](const std::string& args) -> std::unique_ptr<Card> {
  if (args.empty()) throw std::invalid_argument("script: give the script file (script:FILE)");
  return std::make_unique<ScriptCard>(args);
});

}  // namespace
}  // namespace vcard
